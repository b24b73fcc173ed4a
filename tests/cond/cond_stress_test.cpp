// Load on the condition variables: producers and consumers on one
// condition, broadcast storms, and timed waits with short random deadlines
// racing signals. Each checks that nothing was lost or doubled, that every
// timer request was collected, and that the threads' timers were closed.

#include <deque>
#include <random>

#include "cond_harness.h"

namespace layer {
namespace {

using namespace cond_test;

struct TimerObjects {
    uint32 ports = platform_live(PO_MsgPort);
    uint32 requests = platform_live(PO_IORequest);
    uint32 devices = platform_live(PO_OpenDevice);
};

void expect_timers_closed(const TimerObjects &before)
{
    EXPECT_EQ(platform_live(PO_MsgPort), before.ports);
    EXPECT_EQ(platform_live(PO_IORequest), before.requests);
    EXPECT_EQ(platform_live(PO_OpenDevice), before.devices);
    EXPECT_EQ(platform_calls(PS_SendIO), platform_calls(PS_WaitIO)) << "a request was left running";
}

// 4 producers push their items and signal once per item; 4 consumers wait
// while the queue is empty. Every item arrives exactly once.
TEST(CondStress, ProducersAndConsumersOnOneCondition)
{
    constexpr int producers = 4, consumers = 4;
    const long items = gthr_test::scaled(1000000, 5);
    const long per_producer = items / producers;
    const long total = per_producer * producers;

    CondAndMutex cm;
    std::deque<uint32_t> queue;
    bool producers_done = false;
    std::vector<uint8_t> seen(size_t(total), 0);
    struct Tally {
        long count = 0;
        uint64_t sum = 0;
        uint64_t mix = 0;  // order-independent checksum
    };
    std::vector<Tally> tallies(consumers);
    auto mix_of = [](uint64_t v) {
        v = (v ^ (v >> 31)) * 0x7fb5d329728ea185ull;
        return v ^ (v >> 27);
    };
    const TimerObjects timers;
    {
        std::vector<std::unique_ptr<CreatedThread>> threads;
        for (int c = 0; c < consumers; c++) {
            threads.push_back(std::make_unique<CreatedThread>([&, c] {
                Tally &t = tallies[c];
                std::vector<uint32_t> got;
                EXPECT_EQ(__gthread_mutex_lock(&cm.mutex), 0);
                for (;;) {
                    while (queue.empty() && !producers_done)
                        EXPECT_EQ(__gthread_cond_wait(&cm.cond, &cm.mutex), 0);
                    if (queue.empty())
                        break;
                    // Take a few at a time, as a consumer that keeps up would.
                    for (int n = 0; n < 8 && !queue.empty(); n++) {
                        got.push_back(queue.front());
                        queue.pop_front();
                    }
                    EXPECT_EQ(__gthread_mutex_unlock(&cm.mutex), 0);
                    for (uint32_t v : got) {
                        t.count++;
                        t.sum += v;
                        t.mix += mix_of(v);
                        seen[v]++;  // items are disjoint, so no two consumers share a slot
                    }
                    got.clear();
                    EXPECT_EQ(__gthread_mutex_lock(&cm.mutex), 0);
                }
                EXPECT_EQ(__gthread_mutex_unlock(&cm.mutex), 0);
            }));
        }
        std::vector<std::unique_ptr<CreatedThread>> makers;
        for (int p = 0; p < producers; p++) {
            makers.push_back(std::make_unique<CreatedThread>([&, p] {
                for (long i = 0; i < per_producer; i++) {
                    EXPECT_EQ(__gthread_mutex_lock(&cm.mutex), 0);
                    queue.push_back(uint32_t(p * per_producer + i));
                    EXPECT_EQ(__gthread_cond_signal(&cm.cond), 0);
                    EXPECT_EQ(__gthread_mutex_unlock(&cm.mutex), 0);
                }
            }));
        }
        makers.clear();  // joined
        EXPECT_EQ(__gthread_mutex_lock(&cm.mutex), 0);
        producers_done = true;
        EXPECT_EQ(__gthread_cond_broadcast(&cm.cond), 0);
        EXPECT_EQ(__gthread_mutex_unlock(&cm.mutex), 0);
    }

    Tally all;
    for (const Tally &t : tallies) {
        all.count += t.count;
        all.sum += t.sum;
        all.mix += t.mix;
    }
    uint64_t want_sum = 0, want_mix = 0;
    for (long v = 0; v < total; v++) {
        want_sum += uint64_t(v);
        want_mix += mix_of(uint64_t(v));
    }
    EXPECT_EQ(all.count, total);
    EXPECT_EQ(all.sum, want_sum);
    EXPECT_EQ(all.mix, want_mix);
    long missing = 0, doubled = 0;
    for (uint8_t s : seen) {
        missing += s == 0;
        doubled += s > 1;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(doubled, 0);
    EXPECT_TRUE(queue.empty());
    expect_timers_closed(timers);
}

// Rounds of one broadcast to 8 waiters, half of them in timed waits with a
// far deadline (so every one of their wake-ups aborts a request). The
// broadcaster waits on a second condition until all 8 have seen the round;
// each waiter must see every round exactly once.
TEST(CondStress, BroadcastStorms)
{
    constexpr int waiters = 8;
    const long rounds = gthr_test::scaled(5000, 5);
    ASSERT_EQ(__gthread_self(), 0);  // this thread waits too
    CondAndMutex cm;
    __gthread_cond_t all_seen;
    ASSERT_EQ(__gthread_cond_init(&all_seen), 0);
    long round = 0;
    int arrived = 0;
    bool stop = false;
    std::vector<long> rounds_seen(waiters, 0);
    std::vector<long> skipped(waiters, 0);
    const TimerObjects timers;
    {
        std::vector<std::unique_ptr<CreatedThread>> threads;
        for (int w = 0; w < waiters; w++) {
            const bool timed = w % 2 == 1;
            threads.push_back(std::make_unique<CreatedThread>([&, w, timed] {
                long last = 0;
                EXPECT_EQ(__gthread_mutex_lock(&cm.mutex), 0);
                while (!stop) {
                    while (round == last && !stop) {
                        if (timed) {
                            const __gthread_time_t far = deadline_in(30 * 1000000);
                            EXPECT_EQ(__gthread_cond_timedwait(&cm.cond, &cm.mutex, &far), 0);
                        } else {
                            EXPECT_EQ(__gthread_cond_wait(&cm.cond, &cm.mutex), 0);
                        }
                    }
                    if (stop)
                        break;
                    skipped[w] += round - last - 1;
                    last = round;
                    rounds_seen[w]++;
                    if (++arrived == waiters)
                        EXPECT_EQ(__gthread_cond_signal(&all_seen), 0);
                }
                EXPECT_EQ(__gthread_mutex_unlock(&cm.mutex), 0);
            }));
        }
        EXPECT_EQ(__gthread_mutex_lock(&cm.mutex), 0);
        for (long r = 1; r <= rounds; r++) {
            round = r;
            arrived = 0;
            EXPECT_EQ(__gthread_cond_broadcast(&cm.cond), 0);
            while (arrived < waiters)
                EXPECT_EQ(__gthread_cond_wait(&all_seen, &cm.mutex), 0);
            EXPECT_EQ(arrived, waiters) << "round " << r;
        }
        stop = true;
        EXPECT_EQ(__gthread_cond_broadcast(&cm.cond), 0);
        EXPECT_EQ(__gthread_mutex_unlock(&cm.mutex), 0);
    }
    for (int w = 0; w < waiters; w++) {
        EXPECT_EQ(rounds_seen[w], rounds) << "waiter " << w;
        EXPECT_EQ(skipped[w], 0) << "waiter " << w;
    }
    expect_timers_closed(timers);
}

// Signallers hand out numbered tickets, one signal each (a broadcast now
// and then); timed waiters with deadlines from just passed to 2 ms ahead
// and untimed waiters take them. Time-outs and wake-ups race all the time:
// a wake-up can reach a waiter that has just timed out, which then takes a
// ticket itself. Every ticket is taken exactly once, and no list is left
// corrupt (a waiter left on a list after its return would be signalled
// while waiting elsewhere, or hang the end).
TEST(CondStress, TimedWaitsWithShortDeadlinesRacingSignals)
{
    constexpr int timed_waiters = 4, untimed_waiters = 2, signallers = 2;
    const long tickets = gthr_test::scaled(20000, 4);
    const long per_signaller = tickets / signallers;
    const long total = per_signaller * signallers;

    CondAndMutex cm;
    std::deque<uint32_t> queue;
    bool done = false;
    std::atomic<long> taken{0};
    std::vector<uint8_t> seen(size_t(total), 0);
    std::atomic<long> by_signal{0}, by_timeout{0};
    const TimerObjects timers;
    {
        std::vector<std::unique_ptr<CreatedThread>> threads;
        for (int w = 0; w < timed_waiters + untimed_waiters; w++) {
            const bool timed = w < timed_waiters;
            threads.push_back(std::make_unique<CreatedThread>([&, w, timed] {
                std::minstd_rand rng(uint32_t(w) * 7919u + 1u);
                std::uniform_int_distribution<int> offset_us(-200, 2000);
                EXPECT_EQ(__gthread_mutex_lock(&cm.mutex), 0);
                for (;;) {
                    while (queue.empty() && !done) {
                        if (timed) {
                            const __gthread_time_t deadline = deadline_in(offset_us(rng));
                            EXPECT_EQ(__gthread_cond_timedwait(&cm.cond, &cm.mutex, &deadline), 0);
                            struct timeval now;
                            gettimeofday(&now, nullptr);
                            (micros_of(now) >= micros_of(deadline) ? by_timeout : by_signal)++;
                        } else {
                            EXPECT_EQ(__gthread_cond_wait(&cm.cond, &cm.mutex), 0);
                        }
                    }
                    if (queue.empty())
                        break;
                    seen[queue.front()]++;
                    queue.pop_front();
                    taken++;
                }
                EXPECT_EQ(__gthread_mutex_unlock(&cm.mutex), 0);
            }));
        }
        std::vector<std::unique_ptr<CreatedThread>> makers;
        for (int s = 0; s < signallers; s++) {
            makers.push_back(std::make_unique<CreatedThread>([&, s] {
                std::minstd_rand rng(uint32_t(s) + 101u);
                std::uniform_int_distribution<int> pause(0, 3);
                for (long i = 0; i < per_signaller; i++) {
                    EXPECT_EQ(__gthread_mutex_lock(&cm.mutex), 0);
                    queue.push_back(uint32_t(s * per_signaller + i));
                    if (i % 16 == 15)
                        EXPECT_EQ(__gthread_cond_broadcast(&cm.cond), 0);
                    else
                        EXPECT_EQ(__gthread_cond_signal(&cm.cond), 0);
                    EXPECT_EQ(__gthread_mutex_unlock(&cm.mutex), 0);
                    for (int n = pause(rng); n > 0; n--)
                        __gthread_yield();
                }
            }));
        }
        makers.clear();
        // The timed waiters keep coming back, so the last tickets are taken
        // even if their wake-ups went to waiters that had timed out.
        EXPECT_TRUE(gthr_test::wait_until([&] { return taken.load() == total; }));
        EXPECT_EQ(__gthread_mutex_lock(&cm.mutex), 0);
        done = true;
        EXPECT_EQ(__gthread_cond_broadcast(&cm.cond), 0);
        EXPECT_EQ(__gthread_mutex_unlock(&cm.mutex), 0);
    }
    EXPECT_EQ(taken.load(), total);
    long missing = 0, doubled = 0;
    for (uint8_t s : seen) {
        missing += s == 0;
        doubled += s > 1;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(doubled, 0);
    RecordProperty("timed_waits_ended_before_deadline", std::to_string(by_signal.load()));
    RecordProperty("timed_waits_timed_out", std::to_string(by_timeout.load()));
    expect_timers_closed(timers);
}

}  // namespace
}  // namespace layer
