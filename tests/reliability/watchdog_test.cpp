// The watchdog turns a hang into a failure that shows every task's state.
// Two threads made by the layer take two mutexes in opposite orders and
// deadlock; the main thread joins one of them and waits for ever. The
// watchdog, armed for one second, must name the test, list each thread
// waiting for the mutex the other holds, and abort.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing.h"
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

void deadlock()
{
    __gthread_mutex_init(&first);
    __gthread_mutex_init(&second);
    __gthread_t a, b;
    __gthread_create(&a, lock_in_order, &forward);
    __gthread_create(&b, lock_in_order, &backward);
    __gthread_join(a, nullptr);
}

std::string address(const void *p)
{
    char text[32];
    snprintf(text, sizeof text, "%p", p);
    return text;
}

TEST(Watchdog, ADeadlockEndsInAFailureThatShowsEveryTask)
{
    using testing::AllOf;
    using testing::ContainsRegex;
    using testing::HasSubstr;
    const std::string f = address(&first), s = address(&second);
    EXPECT_EXIT(
        {
            gthr_test::watchdog_arm(std::chrono::seconds(1));
            deadlock();
        },
        testing::KilledBySignal(SIGABRT),
        AllOf(HasSubstr("watchdog: Watchdog.ADeadlockEndsInAFailureThatShowsEveryTask has not "
                        "finished after 1000 ms; tasks:\n"),
              ContainsRegex("\"process\" \\(process\\): [^\n]*waits for semaphore " + s +
                            "; holds: " + f + " exclusive\n"),
              ContainsRegex("\"process\" \\(process\\): [^\n]*waits for semaphore " + f +
                            "; holds: " + s + " exclusive\n"),
              HasSubstr("\nwatchdog: aborting\n")));
}

}  // namespace
}  // namespace layer
