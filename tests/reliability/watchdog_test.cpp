// The watchdog turns a hang into a failure that shows every task's state.
// Two threads made by the layer take two mutexes in opposite orders and
// deadlock; the main thread joins one of them and waits for ever. The
// watchdog, armed for one second, must name the test, list each thread
// waiting for the mutex the other holds, and abort. The deadlock runs in a
// new run of the program (a death test that re-executes it).

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing.h"
#include "self_exec.h"
#include "watchdog.h"
#include "layer_api.h"

namespace layer {
namespace {

__gthread_mutex_t first, second;
std::atomic<int> holding{0};

struct Order {
    __gthread_mutex_t *take, *then;
};
Order forward = {&first, &second}, backward = {&second, &first};

void *lock_in_order(void *arg)
{
    auto *order = static_cast<Order *>(arg);
    __gthread_mutex_lock(order->take);
    holding++;
    while (holding.load() < 2)
        __gthread_yield();
    __gthread_mutex_lock(order->then);
    __gthread_mutex_unlock(order->then);
    __gthread_mutex_unlock(order->take);
    return nullptr;
}

// The report names the mutexes by their addresses, and the death test's
// child is a new run of the program with addresses of its own: it states
// them first.
void deadlock()
{
    fprintf(stderr, "mutexes %p %p\n", (void *)&first, (void *)&second);
    __gthread_mutex_init(&first);
    __gthread_mutex_init(&second);
    __gthread_t a, b;
    __gthread_create(&a, lock_in_order, &forward);
    __gthread_create(&b, lock_in_order, &backward);
    __gthread_join(a, nullptr);
}

MATCHER(ListsEachThreadWaitingForTheMutexTheOtherHolds, "")
{
    const size_t stated = arg.find("mutexes ");
    char f[32], s[32];
    if (stated == std::string::npos || sscanf(arg.c_str() + stated, "mutexes %31s %31s", f, s) != 2) {
        *result_listener << "the child did not state its mutexes";
        return false;
    }
    const std::string task = "\"process\" \\(process\\): [^\n]*waits for semaphore ";
    using testing::ContainsRegex;
    using testing::ExplainMatchResult;
    return ExplainMatchResult(ContainsRegex(task + s + "; holds: " + f + " exclusive\n"), arg,
                              result_listener) &&
           ExplainMatchResult(ContainsRegex(task + f + "; holds: " + s + " exclusive\n"), arg,
                              result_listener);
}

TEST(Watchdog, ADeadlockEndsInAFailureThatShowsEveryTask)
{
    using testing::AllOf;
    using testing::HasSubstr;
    gthr_test::use_reexecuting_death_tests();
    EXPECT_EXIT(
        {
            gthr_test::watchdog_arm(std::chrono::seconds(1));
            deadlock();
        },
        testing::KilledBySignal(SIGABRT),
        AllOf(HasSubstr("watchdog: Watchdog.ADeadlockEndsInAFailureThatShowsEveryTask has not "
                        "finished after 1000 ms; tasks:\n"),
              ListsEachThreadWaitingForTheMutexTheOtherHolds(),
              HasSubstr("\nwatchdog: aborting\n")));
}

}  // namespace
}  // namespace layer
