// The binding of the exec and DOS interfaces: however many threads make
// their first call into the layer at the same moment, and through whichever
// operation, dos.library is opened and its interface obtained exactly once.
// Each instance runs in a fresh process, so the race is over a fresh
// libs_once; the threads that lose it wait before anything is bound.

#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <exec/execbase.h>
#include <proto/exec.h>

#include "platform/testing.h"
#include "support.h"

#include "layer_api.h"  // last: see there

namespace layer {
namespace {

struct EntryPoint {
    const char *name;
    // Called once by each racing thread, t counting from 0; returns what
    // the operation returned (or a fixed 0 where it returns nothing useful).
    intptr_t (*call)(int t);
    intptr_t expected;
    bool makes_keys;
};

__gthread_mutex_t mutexes[16];
__gthread_recursive_mutex_t recursive_mutexes[16];
__gthread_key_t keys[16];

const EntryPoint entry_points[] = {
    {"mutex_init", [](int t) -> intptr_t { return __gthread_mutex_init(&mutexes[t]); }, 0,
     false},
    {"recursive_mutex_init",
     [](int t) -> intptr_t { return __gthread_recursive_mutex_init(&recursive_mutexes[t]); }, 0,
     false},
    {"key_create",
     [](int t) -> intptr_t { return __gthread_key_create(&keys[t], nullptr); }, 0, true},
    {"getspecific",
     [](int) -> intptr_t { return reinterpret_cast<intptr_t>(__gthread_getspecific({0})); }, 0,
     false},
    {"setspecific", [](int) -> intptr_t { return __gthread_setspecific({0}, &keys[0]); }, 22,
     false},
    {"key_delete", [](int) -> intptr_t { return __gthread_key_delete({0}); }, 22, false},
    {"yield", [](int) -> intptr_t { return __gthread_yield(); }, 0, false},
};

class Binding : public ::testing::TestWithParam<EntryPoint> {};

TEST_P(Binding, RunsOnceWhenManyThreadsArriveFirstAtOnce)
{
    const EntryPoint &entry = GetParam();
    const int threads = static_cast<int>(gthr_test::scaled(8, 2));
    ASSERT_LE(threads, 16);
    const uint32 open_library = platform_calls(PS_OpenLibrary);
    const uint32 get_interface = platform_calls(PS_GetInterface);
    const uint32 system_objects = platform_calls(PS_AllocSysObject);

    std::atomic<int> ready{0};
    std::vector<intptr_t> results(threads, -1);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            ready++;
            while (ready.load() < threads)
                std::this_thread::yield();
            results[t] = entry.call(t);
        });
    }
    for (auto &th : pool)
        th.join();

    for (int t = 0; t < threads; t++)
        EXPECT_EQ(results[t], entry.expected) << "thread " << t;
    EXPECT_EQ(platform_calls(PS_OpenLibrary) - open_library, 1u);
    EXPECT_EQ(platform_calls(PS_GetInterface) - get_interface, 1u);
    if (entry.makes_keys) {
        // The key store came up once too: the racing creations got the
        // ids 0, 1, 2, ... between them.
        std::set<uint32_t> ids;
        for (int t = 0; t < threads; t++)
            ids.insert(keys[t].id);
        EXPECT_EQ(ids.size(), static_cast<size_t>(threads));
        EXPECT_EQ(*ids.begin(), 0u);
        EXPECT_EQ(*ids.rbegin(), static_cast<uint32_t>(threads - 1));
        EXPECT_EQ(platform_calls(PS_AllocSysObject) - system_objects, 1u);  // one entry pool
    }

    // Later calls, from any thread, find the binding done.
    EXPECT_EQ(entry.call(threads - 1), entry.expected);
    std::thread([&] { EXPECT_EQ(entry.call(threads - 1), entry.expected); }).join();
    EXPECT_EQ(platform_calls(PS_OpenLibrary) - open_library, 1u);
    EXPECT_EQ(platform_calls(PS_GetInterface) - get_interface, 1u);
}

INSTANTIATE_TEST_SUITE_P(FirstCall, Binding, ::testing::ValuesIn(entry_points),
                         [](const ::testing::TestParamInfo<EntryPoint> &info) {
                             return std::string(info.param.name);
                         });

// The binding is held up inside OpenLibrary until the other threads are
// seen waiting for it; none of them may make its own first system call
// (InitSemaphore, for mutex_init) before the binding has returned.
namespace slow_binding {
struct Library *(*real_open_library)(CONST_STRPTR, uint32) = nullptr;
uint32 reschedules_before = 0;
std::atomic<uint32> inits_when_bound{~0u};
struct Library *open_library(CONST_STRPTR name, uint32 version)
{
    EXPECT_TRUE(gthr_test::wait_until(
        [] { return platform_calls(PS_Reschedule) > reschedules_before; }));
    return real_open_library(name, version);
}
struct Interface *(*real_get_interface)(struct Library *, CONST_STRPTR, uint32,
                                        struct TagItem *) = nullptr;
uint32 inits_before = 0;
struct Interface *get_interface(struct Library *base, CONST_STRPTR name, uint32 version,
                                struct TagItem *tags)
{
    struct Interface *iface = real_get_interface(base, name, version, tags);
    inits_when_bound = platform_calls(PS_InitSemaphore) - inits_before;
    return iface;
}
}  // namespace slow_binding

TEST(Binding, ThreadsThatLoseTheRaceWaitUntilItIsDone)
{
    struct ExecIFace *exec = (struct ExecIFace *)AbsExecBase->MainInterface;
    slow_binding::real_open_library = exec->OpenLibrary;
    slow_binding::real_get_interface = exec->GetInterface;
    slow_binding::reschedules_before = platform_calls(PS_Reschedule);
    slow_binding::inits_before = platform_calls(PS_InitSemaphore);
    exec->OpenLibrary = slow_binding::open_library;
    exec->GetInterface = slow_binding::get_interface;

    const int threads = static_cast<int>(gthr_test::scaled(8, 2));
    std::vector<int> results(threads, -1);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] { results[t] = __gthread_mutex_init(&mutexes[t]); });
    for (auto &th : pool)
        th.join();
    exec->OpenLibrary = slow_binding::real_open_library;
    exec->GetInterface = slow_binding::real_get_interface;

    for (int t = 0; t < threads; t++)
        EXPECT_EQ(results[t], 0) << "thread " << t;
    EXPECT_EQ(slow_binding::inits_when_bound.load(), 0u);
    EXPECT_EQ(platform_calls(PS_InitSemaphore) - slow_binding::inits_before,
              static_cast<uint32>(threads));
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(__gthread_mutex_trylock(&mutexes[t]), 0) << "mutex " << t;
}

TEST(Binding, OperationsThatMakeNoSystemCallDoNotBind)
{
    __gthread_mutex_t mutex;
    __gthread_recursive_mutex_t recursive;
    __gthread_cond_t cond;
    __gthread_once_t once = __GTHREAD_ONCE_INIT;
    const uint32 open_library = platform_calls(PS_OpenLibrary);
    const uint32 get_interface = platform_calls(PS_GetInterface);
    EXPECT_EQ(__gthread_active_p(), 1);
    EXPECT_EQ(__gthread_once(&once, [] {}), 0);
    EXPECT_EQ(__gthread_equal(3, 3), 1);
    EXPECT_EQ(__gthread_mutex_destroy(&mutex), 0);
    EXPECT_EQ(__gthread_recursive_mutex_destroy(&recursive), 0);
    EXPECT_EQ(__gthread_cond_init(&cond), 0);
    EXPECT_EQ(__gthread_cond_destroy(&cond), 0);
    EXPECT_EQ(platform_calls(PS_OpenLibrary), open_library);
    EXPECT_EQ(platform_calls(PS_GetInterface), get_interface);

    EXPECT_EQ(__gthread_mutex_init(&mutex), 0);
    EXPECT_EQ(platform_calls(PS_OpenLibrary) - open_library, 1u);
    EXPECT_EQ(platform_calls(PS_GetInterface) - get_interface, 1u);
}

}  // namespace
}  // namespace layer
