/* std::thread on the layer.

   libstdc++.so compiles std::thread's start, join and detach for POSIX
   threads, with a pthread_t in the object. A program compiled with this
   directory's headers lays std::thread out over the layer's __gthread_t,
   so it takes those members from here: the linker prefers them to the
   shared library's, and the link check of bits/gthr-default.h makes a
   program that forgot this library fail to link. Everything else of
   std::thread, std::jthread, std::async and the futures is inline on
   these members.

   The object also registers the program's main thread before the
   program's own constructors run, so that it holds identifier 0 however
   the first thread is started, and gives this_thread::get_id() its value.

   The layer numbers its errors as newlib does; libstdc++ reports them as
   the host's <cerrno> numbers, so the two are translated before they are
   thrown. On the target the table maps each number to itself. */

#include <thread>

#include <cerrno>
#include <cstdint>

extern "C" {
const int __gthr_amigaos_cxx_thread = 1;
}

namespace {

struct LayerError {
    int32_t layer;
    int host;
};

const LayerError layer_errors[] = {
    {3, ESRCH},
    {12, ENOMEM},
    {16, EBUSY},
    {22, EINVAL},
    {45, EDEADLK},
    {116, ETIMEDOUT},
};

int host_error(int32_t layer)
{
    for (const LayerError &e : layer_errors) {
        if (e.layer == layer)
            return e.host;
    }
    return layer;
}

[[noreturn]] void throw_layer_error(int32_t layer)
{
    std::__throw_system_error(host_error(layer));
}

/* Priority 101, the first after the implementation's own: ahead of every
   constructor of the program, whatever the link order. */
__attribute__((__constructor__(101))) void register_main_thread()
{
    __gthread_self();
}

const __gthread_t FIRST_UNREGISTERED_ID = -2;

__gthread_t next_unregistered_id = FIRST_UNREGISTERED_ID;

/* 0 until the thread first asks. */
thread_local __gthread_t cached_id = 0;

__gthread_t look_up_thread_id()
{
    __gthread_t self = __gthread_self();
    if (self >= 0)
        return __gthread_cxx_thread_id(self);
    return __atomic_fetch_sub(&next_unregistered_id, 1, __ATOMIC_RELAXED);
}

} // namespace

extern "C" __gthread_t __gthr_amigaos_cxx_thread_id(void)
{
    if (cached_id == 0)
        cached_id = look_up_thread_id();
    return cached_id;
}

extern "C" {
/* An exception that leaves the thread's function ends the program here,
   not in the layer's frames, which have no unwind tables. */
static void *run_thread_state(void *state) noexcept
{
    std::thread::_State_ptr owned(static_cast<std::thread::_State *>(state));
    owned->_M_run();
    return nullptr;
}
}

namespace std {

void thread::_M_start_thread(_State_ptr state, void (*)())
{
    int32_t error = __gthread_create(&_M_id._M_thread, run_thread_state, state.get());
    if (error != 0)
        throw_layer_error(error);
    state.release();
}

void thread::join()
{
    int32_t error = 22;
    if (joinable())
        error = __gthread_join(_M_id._M_thread, nullptr);
    if (error != 0)
        throw_layer_error(error);
    _M_id = id();
}

void thread::detach()
{
    int32_t error = 22;
    if (joinable())
        error = __gthread_detach(_M_id._M_thread);
    if (error != 0)
        throw_layer_error(error);
    _M_id = id();
}

} // namespace std
