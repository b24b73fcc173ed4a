#ifndef GTHR_TESTS_KEYS_KEY_HELPERS_H
#define GTHR_TESTS_KEYS_KEY_HELPERS_H

// What the key store's tests share: the calling task as the platform sees
// it, a closure run in a thread made with __gthread_create (CreatedThread,
// from created_thread.h), processes made straight through DOS (tasks the
// layer did not create), and destructors that write down what they were
// called with.

#include <array>
#include <functional>
#include <mutex>
#include <ostream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <exec/execbase.h>
#include <dos/dostags.h>
#include <proto/dos.h>
#include <proto/exec.h>

#include "created_thread.h"
#include "dos_library.h"
#include "layer_api.h"
#include "platform/testing.h"

namespace layer {
namespace keys_test {

inline struct Task *task_self()
{
    return ((struct ExecIFace *)AbsExecBase->MainInterface)->FindTask(nullptr);
}

inline uint64_t all_service_calls()
{
    uint64_t sum = 0;
    for (int s = 0; s < PS_COUNT; s++)
        sum += platform_calls(static_cast<platform_service>(s));
    return sum;
}

// Runs body in a created thread and returns once the thread has been joined.
inline void in_created_thread(std::function<void()> body)
{
    CreatedThread thread(std::move(body));
    EXPECT_EQ(thread.join(), 0);
}

// Runs body in a DOS process made without __gthread_create and returns
// once every process has ended; gives the process's task.
inline struct Task *in_foreign_process(std::function<void()> body)
{
    struct DOSIFace *dos = gthr_test::dos_library();
    struct Job {
        std::function<void()> body;
        struct Task *task;
    } job{std::move(body), nullptr};
    auto entry = [](STRPTR, int32, APTR) -> int32 {
        Job *j = static_cast<Job *>(task_self()->tc_UserData);
        j->task = task_self();
        j->body();
        return 0;
    };
    int32 (*entry_fn)(STRPTR, int32, APTR) = entry;
    struct Process *p = dos->CreateNewProcTags(NP_Entry, (Tag)entry_fn, NP_UserData, (Tag)&job,
                                               TAG_DONE);
    EXPECT_NE(p, nullptr);
    platform_wait_processes_ended();
    return job.task;
}

struct DestructorCall {
    int destructor;  // which of the logged destructors was called
    void *value;
    struct Task *task;
    bool operator==(const DestructorCall &o) const
    {
        return destructor == o.destructor && value == o.value && task == o.task;
    }
};

inline std::ostream &operator<<(std::ostream &os, const DestructorCall &c)
{
    return os << "{destructor " << c.destructor << ", value " << c.value << ", task "
              << static_cast<void *>(c.task) << "}";
}

inline std::mutex destructor_log_lock;
inline std::vector<DestructorCall> destructor_log;
// Called, if set, after a logged destructor has written its entry; it gets
// the destructor's number and value.
inline std::function<void(int, void *)> on_destructor;

inline std::vector<DestructorCall> destructor_calls()
{
    std::lock_guard<std::mutex> hold(destructor_log_lock);
    return destructor_log;
}

template <int N>
void logged_destructor(void *value)
{
    {
        std::lock_guard<std::mutex> hold(destructor_log_lock);
        destructor_log.push_back({N, value, task_self()});
    }
    if (on_destructor)
        on_destructor(N, value);
}

constexpr int kLoggedDestructors = 64;

template <int... N>
constexpr std::array<void (*)(void *), sizeof...(N)> destructor_table(
    std::integer_sequence<int, N...>)
{
    return {&logged_destructor<N>...};
}

// The destructor numbered n (0 <= n < kLoggedDestructors).
inline void (*destructor(int n))(void *)
{
    static constexpr auto table =
        destructor_table(std::make_integer_sequence<int, kLoggedDestructors>());
    return table[n];
}

// Distinct non-null values to store.
inline void *value(int n)
{
    static char storage[1024];
    return &storage[n];
}

}  // namespace keys_test
}  // namespace layer

#endif
