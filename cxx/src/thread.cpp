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

   A std::thread ends as the standard orders it: its thread_local objects
   are destroyed, and the actions of notify_all_at_thread_exit run, before
   the layer marks the thread finished, so before join() returns. The
   compiler registers each thread_local destructor with
   __cxa_thread_atexit, which the program takes from here too: while a
   std::thread's function runs, the destructors are kept in lists of the
   thread's own, run when the function has returned and its state is gone;
   on any other thread (the main thread, host threads, threads made by
   __gthread_create) they go to the C library's list, which the host runs
   when the host thread ends. A promise's set_value_at_thread_exit (and
   the other *_at_thread_exit members of the futures) makes its future
   ready from the same list, after the destructors: the program's inline
   code calls _Make_ready::_M_set, defined here as well.

   The layer numbers its errors as newlib does; libstdc++ reports them as
   the host's <cerrno> numbers, so the two are translated before they are
   thrown. On the target the table maps each number to itself. */

#include <future>
#include <thread>

#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "thread_end.h"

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

/* ---- the end of a std::thread ------------------------------------------- */

extern "C" int __cxa_thread_atexit_impl(void (*func)(void *), void *obj, void *dso_symbol);

namespace {

struct EndAction {
    void (*run)(void *);
    void *arg;
    EndAction *next;
};

/* Newest first; each list runs in that order, the destructors first. */
struct ThreadEnd {
    EndAction *destructors = nullptr;
    EndAction *after_destructors = nullptr;
};

/* Set while the calling thread runs a std::thread's function. */
constinit thread_local ThreadEnd *running_thread_end = nullptr;

bool push_end_action(EndAction **list, void (*run)(void *), void *arg)
{
    EndAction *action = new (std::nothrow) EndAction{run, arg, *list};
    if (action == nullptr)
        return false;
    *list = action;
    return true;
}

void run_end_actions(EndAction **list)
{
    while (EndAction *action = *list) {
        *list = action->next;
        action->run(action->arg);
        delete action;
    }
}

/* A destructor may construct another thread_local or register a
   notification: whatever is added meanwhile runs in its turn. */
void end_thread(ThreadEnd &end)
{
    while (end.destructors != nullptr || end.after_destructors != nullptr) {
        run_end_actions(&end.destructors);
        run_end_actions(&end.after_destructors);
    }
}

} // namespace

/* Without memory for the record, the C library's list still runs the
   destructor, at the host thread's end. */
extern "C" int __cxa_thread_atexit(void (*dtor)(void *), void *obj, void *dso_symbol) noexcept
{
    ThreadEnd *end = running_thread_end;
    if (end != nullptr && push_end_action(&end->destructors, dtor, obj))
        return 0;
    return __cxa_thread_atexit_impl(dtor, obj, dso_symbol);
}

bool gthr_cxx::after_thread_local_destructors(void (*run)(void *), void *arg)
{
    ThreadEnd *end = running_thread_end;
    return end != nullptr && push_end_action(&end->after_destructors, run, arg);
}

namespace std {

/* The future's state made ready once the thread's destructors have run,
   as libstdc++.so's _S_run does it. */
void __future_base::_State_baseV2::_Make_ready::_S_run(void *p)
{
    unique_ptr<_Make_ready> ready{static_cast<_Make_ready *>(p)};
    if (auto state = ready->_M_shared_state.lock())
        state->_M_status._M_store_notify_all(_Status::__ready, memory_order_release);
}

/* On a std::thread, into its own list; on any other thread, and without
   memory for the record, libstdc++.so's, which runs at the host thread's
   end. */
void __future_base::_State_baseV2::_Make_ready::_M_set()
{
    _M_cb = &_Make_ready::_S_run;
    if (gthr_cxx::after_thread_local_destructors(_M_cb, this))
        return;
    using set_fn = void (*)(_Make_ready *);
    static const set_fn library_set = reinterpret_cast<set_fn>(
        dlsym(RTLD_NEXT, "_ZNSt13__future_base13_State_baseV211_Make_ready6_M_setEv"));
    if (library_set == nullptr)
        __throw_future_error(int(future_errc::broken_promise));
    library_set(this);
}

} // namespace std

extern "C" {
/* An exception that leaves the thread's function ends the program here,
   not in the layer's frames, which have no unwind tables. */
static void *run_thread_state(void *state) noexcept
{
    ThreadEnd end;
    running_thread_end = &end;
    {
        std::thread::_State_ptr owned(static_cast<std::thread::_State *>(state));
        owned->_M_run();
    }
    end_thread(end);
    running_thread_end = nullptr;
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
