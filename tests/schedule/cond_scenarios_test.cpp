// Condition variables under every schedule: signal and broadcast against
// waits and timed waits, a time-out racing a signal, a waiter leaving from
// the middle of the list, and the timer's bit after a timed wait. Every
// waiter is a thread made by __gthread_create (the scenario's main task is
// unknown to the registry). Invariants: no lost wake-up (a lost one leaves
// a waiter asleep for good: the explorer reports the deadlock), nothing
// woken twice (no wake-up bit is pending once a waiter is through and
// every signal has been sent), no waiter left on the list, and a timed wait
// that nobody signals lasts until its deadline.

#include "explore.h"

namespace layer {
namespace schedule_test {
namespace {

__gthread_cond_t cond;
__gthread_mutex_t mutex;
bool flag;                      // under mutex
std::atomic<bool> all_sent;     // the main task has sent every signal
std::atomic<int> woken;
std::atomic<int> returns;       // of the untimed waits

void reset()
{
    __gthread_cond_init(&cond);
    __gthread_mutex_init(&mutex);
    flag = false;
    all_sent = false;
    woken = 0;
    returns = 0;
}

// After an untimed waiter's waits: once every signal is out, none may be
// pending (it would have been taken off the list twice). A timed wait may
// leave one behind (a signal that took the waiter off the list as it timed
// out); the next wait clears it as it queues.
void no_late_wake()
{
    yield_until(all_sent);
    SCENARIO_CHECK(!wake_bit_pending(), "a wake-up arrived after the waiter was through");
}

void *wait_for_flag(void *)
{
    __gthread_mutex_lock(&mutex);
    while (!flag) {
        SCENARIO_CHECK(__gthread_cond_wait(&cond, &mutex) == 0, "cond_wait failed");
        returns++;
    }
    __gthread_mutex_unlock(&mutex);
    woken++;
    no_late_wake();
    return nullptr;
}

void set_flag()
{
    __gthread_mutex_lock(&mutex);
    flag = true;
    __gthread_mutex_unlock(&mutex);
}

// Waiters wait for the flag; the main task sets it, then wakes them with
// one signal each or with one broadcast: every waiter wakes, none is lost
// to another, and none is left on the list.
BOOL waiters_woken(int waiters, bool broadcast)
{
    reset();
    __gthread_t w[2];
    for (int i = 0; i < waiters; i++)
        w[i] = create(wait_for_flag, nullptr);
    set_flag();
    if (broadcast)
        __gthread_cond_broadcast(&cond);
    else
        for (int i = 0; i < waiters; i++)
            __gthread_cond_signal(&cond);
    all_sent = true;
    for (int i = 0; i < waiters; i++)
        join(w[i]);
    return woken == waiters && returns <= waiters && !cond_has_waiters(&cond);
}

BOOL signal_one_waiter(void *)
{
    return waiters_woken(1, false);
}

BOOL signal_two_waiters(void *)
{
    return waiters_woken(2, false);
}

BOOL broadcast_two_waiters(void *)
{
    return waiters_woken(2, true);
}

void *wait_once(void *)
{
    __gthread_mutex_lock(&mutex);
    SCENARIO_CHECK(__gthread_cond_wait(&cond, &mutex) == 0, "cond_wait failed");
    __gthread_mutex_unlock(&mutex);
    woken++;
    return nullptr;
}

// A signal sent once the waiter is on the list (seen without any lock, so
// possibly while the waiter is still queueing) must wake it: the waiter's
// wake-up bit is cleared in the same hold that queues it, never after.
BOOL signal_queued_waiter(void *)
{
    reset();
    __gthread_t w = create(wait_once, nullptr);
    while (!cond_has_waiters(&cond))
        exec()->Reschedule();
    __gthread_cond_signal(&cond);
    join(w);
    return woken == 1 && !cond_has_waiters(&cond);
}

// A timed wait first (1 ms), then waits for the flag. The main task
// signals outside the mutex, so the signal may meet the waiter queued,
// timing out, gone, or already in its second wait.
void *timed_then_wait(void *)
{
    __gthread_mutex_lock(&mutex);
    __gthread_time_t soon = deadline_in(1000);
    SCENARIO_CHECK(__gthread_cond_timedwait(&cond, &mutex, &soon) == 0, "timedwait failed");
    while (!flag)
        SCENARIO_CHECK(__gthread_cond_wait(&cond, &mutex) == 0, "cond_wait failed");
    __gthread_mutex_unlock(&mutex);
    woken++;
    return nullptr;
}

BOOL timeout_racing_signal(void *)
{
    reset();
    __gthread_t w = create(timed_then_wait, nullptr);
    __gthread_cond_signal(&cond);
    set_flag();
    __gthread_cond_signal(&cond);
    all_sent = true;
    join(w);
    return woken == 1 && !cond_has_waiters(&cond);
}

std::atomic<struct Task *> waiter_task;
std::atomic<bool> waiter_through;

// One timed wait that ends, by its time-out or by the signal, then exits.
void *timed_wait_once(void *)
{
    waiter_task = exec()->FindTask(nullptr);
    __gthread_mutex_lock(&mutex);
    __gthread_time_t soon = deadline_in(1000);
    SCENARIO_CHECK(__gthread_cond_timedwait(&cond, &mutex, &soon) == 0, "timedwait failed");
    __gthread_mutex_unlock(&mutex);
    waiter_through = true;
    return nullptr;
}

// Gives the others their turn until the waiter sleeps in its wait (or is
// through it already: its time-out may come first).
void yield_until_waiting()
{
    while (!waiter_through && (!waiter_task.load() || !platform_waiting_signals(waiter_task.load())))
        exec()->Reschedule();
}

// Once the waiter sleeps, the signal may come after the deadline, before
// the waiter has taken itself off the list: it then takes the waiter off
// and wakes it; the waiter must find nothing left to remove, and the wake
// must reach it before it has gone.
BOOL wake_after_deadline(int32_t (*wake)(__gthread_cond_t *))
{
    reset();
    waiter_task = nullptr;
    waiter_through = false;
    __gthread_t w = create(timed_wait_once, nullptr);
    yield_until_waiting();
    wake(&cond);
    all_sent = true;
    join(w);
    return !cond_has_waiters(&cond);
}

BOOL signal_after_deadline(void *)
{
    return wake_after_deadline(__gthread_cond_signal);
}

BOOL broadcast_after_deadline(void *)
{
    return wake_after_deadline(__gthread_cond_broadcast);
}

std::atomic<bool> middle_gone;

void *timed_wait_middle(void *arg)
{
    timed_wait_once(arg);
    middle_gone = true;
    return nullptr;
}

// Three waiters; the middle one of the list times out and leaves it; a
// broadcast must still reach the other two.
BOOL removal_from_middle(void *)
{
    reset();
    middle_gone = false;
    __gthread_t w1 = create(wait_for_flag, nullptr);
    __gthread_t w2 = create(timed_wait_middle, nullptr);
    __gthread_t w3 = create(wait_for_flag, nullptr);
    yield_until(middle_gone);
    set_flag();
    __gthread_cond_broadcast(&cond);
    all_sent = true;
    join(w1);
    join(w2);
    join(w3);
    return woken == 2 && !cond_has_waiters(&cond);
}

__gthread_cond_t unsignalled;

// A timed wait that a signal may end, then one on a condition that nobody
// signals: the second must last until its deadline (no bit of the first
// one's timer left to end it early), with the timer reused.
void *two_timed_waits(void *)
{
    __gthread_cond_init(&unsignalled);
    __gthread_mutex_lock(&mutex);
    __gthread_time_t soon = deadline_in(1000);
    __gthread_cond_timedwait(&cond, &mutex, &soon);
    __gthread_time_t later = deadline_in(50000);
    __gthread_cond_timedwait(&unsignalled, &mutex, &later);
    int64_t late_ns = (int64_t)later.seconds * 1000000000 + later.nanoseconds;
    SCENARIO_CHECK(now_us() * 1000 >= late_ns / 1000 * 1000,
                   "the second timed wait ended %lld us before its deadline",
                   (long long)(late_ns / 1000 - now_us()));
    __gthread_mutex_unlock(&mutex);
    return nullptr;
}

BOOL stale_timer_bit(void *)
{
    reset();
    __gthread_t w = create(two_timed_waits, nullptr);
    __gthread_cond_signal(&cond);
    join(w);
    return !cond_has_waiters(&cond);
}

void warm_up()
{
    __gthread_self();  // the registry, with this thread as identifier 0
}

const Scenario scenarios[] = {
    {"SignalOneWaiter", signal_one_waiter, warm_up, 3000},
    {"SignalTwoWaiters", signal_two_waiters, warm_up, 3000},
    {"SignalQueuedWaiter", signal_queued_waiter, warm_up, 3000},
    {"BroadcastTwoWaiters", broadcast_two_waiters, warm_up, 3000},
    {"TimeoutRacingSignal", timeout_racing_signal, warm_up, 3000},
    {"SignalAfterDeadline", signal_after_deadline, warm_up, 3000},
    {"BroadcastAfterDeadline", broadcast_after_deadline, warm_up, 3000},
    {"RemovalFromMiddle", removal_from_middle, warm_up, 3000},
    {"StaleTimerBit", stale_timer_bit, warm_up, 3000},
    // With the platform's fast paths on: the registry lock's reader bias,
    // the wakes' hand-offs, Wait's spin.
    {"SignalTwoWaitersFastPaths", signal_two_waiters, warm_up, 3000, 0, fast_paths()},
    {"BroadcastTwoWaitersFastPaths", broadcast_two_waiters, warm_up, 3000, 0, fast_paths()},
    {"TimeoutRacingSignalFastPaths", timeout_racing_signal, warm_up, 3000, 0, fast_paths()},
};

SCHEDULE_SCENARIOS(CondSchedules, scenarios);

}  // namespace
}  // namespace schedule_test
}  // namespace layer
