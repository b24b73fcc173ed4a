// Tasks and signals: FindTask and adoption, pending signals, Wait clearing
// only what it returns, SetSignal's old state, signal allocation over bits
// 16-31, and the misuse reports.

#include "platform_test.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

using ptest::exec;

namespace {

// The Signal and Wait tests use these two as plain bits, without AllocSignal: a task can be sent,
// and can wait for, a bit it never allocated.
constexpr uint32 BIT16 = 1u << 16;
constexpr uint32 BIT20 = 1u << 20;

TEST(Task, FindTaskIsStablePerThreadAndAdoptsPlainThreads)
{
    struct Task *me = exec()->FindTask(nullptr);
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(exec()->FindTask(nullptr), me);
    struct Task *other = nullptr, *other_again = nullptr;
    BPTR out = 0;
    std::thread t([&] {
        other = exec()->FindTask(nullptr);
        other_again = exec()->FindTask(nullptr);
        out = ptest::dos()->Output();
    });
    // The join orders the thread's plain writes to other, other_again and out before the checks
    // below, so none of them needs to be atomic.
    t.join();
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, me);
    EXPECT_EQ(other, other_again);
    EXPECT_EQ(out, ptest::dos()->Output());  // both the standard output
    // Asked after the adopted thread has ended: its end must leave the shared output stream open.
    EXPECT_TRUE(platform_stream_is_open(out));
    EXPECT_EQ(me->tc_Node.ln_Type, NT_PROCESS);
}

TEST(Task, AnEndedThreadsAddressIsNotHandedOut)
{
    // Each thread is joined before the next starts, so a freed task's address would be likely to
    // come back. insert().second is false for an address already in the set. The pointers are only
    // compared, never followed.
    std::set<struct Task *> seen;
    for (int i = 0; i < 20; i++) {
        struct Task *task = nullptr;
        std::thread t([&] { task = exec()->FindTask(nullptr); });
        t.join();
        EXPECT_TRUE(seen.insert(task).second) << "task address handed out twice: " << task;
    }
}

TEST(Task, FindTaskByName)
{
    struct Task *me = exec()->FindTask(nullptr);
    EXPECT_EQ(exec()->FindTask("no such task"), nullptr);
    struct Task *found = exec()->FindTask(me->tc_Node.ln_Name);
    // Asks only that some task of that name is found, not that it is the caller.
    EXPECT_NE(found, nullptr);
}

TEST(Signal, StaysPendingUntilWaitConsumesIt)
{
    struct Task *me = exec()->FindTask(nullptr);
    // Clears every pending bit, since signals left by an earlier test on this same thread would
    // spoil the checks. SetSignal(0, 0) further down changes nothing and so serves to read the
    // pending set.
    exec()->SetSignal(0, ~0u);
    exec()->Signal(me, SIGF_SINGLE);
    EXPECT_EQ(exec()->SetSignal(0, 0) & SIGF_SINGLE, SIGF_SINGLE);
    EXPECT_EQ(exec()->Wait(SIGF_SINGLE), SIGF_SINGLE);  // returns at once
    EXPECT_EQ(exec()->SetSignal(0, 0) & SIGF_SINGLE, 0u);
}

TEST(Signal, WaitReturnsAndClearsOnlyTheBitsOfItsMask)
{
    struct Task *me = exec()->FindTask(nullptr);
    exec()->SetSignal(0, ~0u);
    exec()->Signal(me, SIGF_SINGLE | SIGBREAKF_CTRL_F | BIT20);
    // BIT16 is in the mask but was never sent, so it is missing from the result. CTRL_F was sent
    // but is outside the mask, so it must still be pending on the next line.
    EXPECT_EQ(exec()->Wait(SIGF_SINGLE | BIT20 | BIT16), SIGF_SINGLE | BIT20);
    EXPECT_EQ(exec()->SetSignal(0, 0), SIGBREAKF_CTRL_F);
    EXPECT_EQ(exec()->Wait(SIGBREAKF_CTRL_F), SIGBREAKF_CTRL_F);
}

TEST(Signal, SetSignalReturnsTheOldStateAndChangesOnlyTheMask)
{
    exec()->SetSignal(0, ~0u);
    // The pending set goes from 0 to SINGLE and BIT20, then to BIT20 alone, stays there under the
    // empty mask although the new bits are all ones, and ends at 0. Each call returns the set as
    // it was before that call.
    EXPECT_EQ(exec()->SetSignal(SIGF_SINGLE | BIT20, SIGF_SINGLE | BIT20), 0u);
    EXPECT_EQ(exec()->SetSignal(0, SIGF_SINGLE), SIGF_SINGLE | BIT20);
    EXPECT_EQ(exec()->SetSignal(~0u, 0), BIT20);  // empty mask: nothing changes
    EXPECT_EQ(exec()->SetSignal(0, ~0u), BIT20);
    EXPECT_EQ(exec()->SetSignal(0, 0), 0u);
}

TEST(Signal, WakesATaskSleepingInWait)
{
    // Atomic because this thread polls it while the other runs; got is read only after the join
    // and can be plain.
    std::atomic<struct Task *> sleeper{nullptr};
    uint32 got = 0;
    std::thread t([&] {
        sleeper = exec()->FindTask(nullptr);
        got = exec()->Wait(SIGBREAKF_CTRL_C | SIGBREAKF_CTRL_D);
    });
    ASSERT_TRUE(gthr_test::wait_until([&] { return sleeper.load() != nullptr; }));
    ptest::wait_until_waiting(sleeper);
    EXPECT_EQ(platform_waiting_signals(sleeper), SIGBREAKF_CTRL_C | SIGBREAKF_CTRL_D);
    // Sent ahead of CTRL_D, so that a Wait ending on a bit outside its mask would show in got.
    exec()->Signal(sleeper, SIGF_SINGLE);  // not waited for: stays pending
    exec()->Signal(sleeper, SIGBREAKF_CTRL_D);
    t.join();
    EXPECT_EQ(got, SIGBREAKF_CTRL_D);
}

TEST(Signal, PingPongKeepsEveryRound)
{
    const long rounds = gthr_test::scaled(20000, 20);
    struct Task *main_task = exec()->FindTask(nullptr);
    std::atomic<struct Task *> partner{nullptr};
    std::thread t([&] {
        partner = exec()->FindTask(nullptr);
        // Signals are bits and do not count: two sent before a Wait merge into one. Strict
        // alternation prevents that here, as each side sends again only after the other has
        // answered. A signal that comes before the Wait stays pending, so neither side needs to be
        // asleep first.
        for (long i = 0; i < rounds; i++) {
            exec()->Wait(SIGBREAKF_CTRL_E);
            exec()->Signal(main_task, SIGBREAKF_CTRL_F);
        }
    });
    ASSERT_TRUE(gthr_test::wait_until([&] { return partner.load() != nullptr; }));
    for (long i = 0; i < rounds; i++) {
        exec()->Signal(partner, SIGBREAKF_CTRL_E);
        ASSERT_EQ(exec()->Wait(SIGBREAKF_CTRL_F), SIGBREAKF_CTRL_F);
    }
    t.join();
}

// Four senders, each with its own bit, signal one receiver and wait for its
// answer; the receiver answers every bit its Wait returns. The senders'
// signals come while the receiver runs, spins or sleeps, in any mix: a
// signal that found the receiver not yet asleep must still end its Wait.
TEST(Signal, EverySenderIsHeardWhetherTheReceiverRunsOrSleeps)
{
    const long rounds = gthr_test::scaled(5000, 20);
    const uint32 bits[4] = {SIGBREAKF_CTRL_C, SIGBREAKF_CTRL_D, SIGBREAKF_CTRL_E, BIT16};
    struct Task *receiver = exec()->FindTask(nullptr);
    std::atomic<struct Task *> senders[4] = {};
    std::vector<std::thread> pool;
    for (int i = 0; i < 4; i++)
        pool.emplace_back([&, i] {
            senders[i] = exec()->FindTask(nullptr);
            for (long r = 0; r < rounds; r++) {
                // Each sender has at most one unanswered signal, so two of its rounds never merge
                // into one bit and heard can be compared with rounds exactly.
                exec()->Signal(receiver, bits[i]);
                exec()->Wait(SIGBREAKF_CTRL_F);
            }
        });
    // The receiver answers through these pointers, so all four must be set before its loop starts.
    for (auto &s : senders)
        ASSERT_TRUE(gthr_test::wait_until([&] { return s.load() != nullptr; }));
    long heard[4] = {};
    // Counts answered bits, not Waits: a Wait that returns two senders' bits takes two off left.
    for (long left = 4 * rounds; left > 0;) {
        uint32 got = exec()->Wait(bits[0] | bits[1] | bits[2] | bits[3]);
        for (int i = 0; i < 4; i++)
            if (got & bits[i]) {
                heard[i]++;
                left--;
                exec()->Signal(senders[i], SIGBREAKF_CTRL_F);
            }
    }
    for (auto &t : pool)
        t.join();
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(heard[i], rounds) << "sender " << i;
}

// Returns void because ASSERT_TRUE can only be used in a function that does.
void wait_until_asleep(struct Task *task)
{
    ASSERT_TRUE(gthr_test::wait_until([&] { return platform_asleep_in_wait(task) != FALSE; }));
}

// One task signals eight sleepers one after another, round after round:
// whoever takes the next sleeper's wake along, every sleeper wakes.
TEST(Signal, EverySleeperSignalledInARowWakes)
{
    const int sleepers = 8;
    const long rounds = gthr_test::scaled(300, 10);
    std::atomic<struct Task *> tasks[sleepers] = {};
    std::atomic<long> woken{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < sleepers; i++)
        pool.emplace_back([&, i] {
            tasks[i] = exec()->FindTask(nullptr);
            for (long r = 0; r < rounds; r++) {
                exec()->Wait(SIGBREAKF_CTRL_C);
                woken.fetch_add(1);
            }
        });
    for (auto &t : tasks)
        ASSERT_TRUE(gthr_test::wait_until([&] { return t.load() != nullptr; }));
    for (long r = 0; r < rounds; r++) {
        // All must be asleep before the first signal goes out; one still running would find its
        // signal pending and need no wake. The signals then follow in a loop of their own, with no
        // waiting between them.
        for (auto &t : tasks)
            wait_until_asleep(t);
        for (auto &t : tasks)
            exec()->Signal(t, SIGBREAKF_CTRL_C);
        // woken runs on over the rounds: 8 after round 0, 16 after round 1. Waiting for the full
        // count also keeps the next round's signal from merging with this one.
        ASSERT_TRUE(gthr_test::wait_until([&] { return woken.load() == sleepers * (r + 1); }))
            << "round " << r << ": " << woken.load() - sleepers * r << " of " << sleepers
            << " woke";
    }
    for (auto &t : pool)
        t.join();
}

// A task signals A and then B, round after round; A waits again at once
// every time it wakes, as a condition waiter does, so the sleep that a
// signal to A ended is often over, and A asleep again, by the time B is
// signalled. B wakes every round all the same.
TEST(Signal, TheNextSleeperWakesWhileTheFirstWaitsAgainAtOnce)
{
    const long rounds = gthr_test::scaled(20000, 20);
    std::atomic<struct Task *> first{nullptr}, second{nullptr};
    std::atomic<long> second_wakes{0};
    std::atomic<bool> stop{false};
    std::thread a([&] {
        first = exec()->FindTask(nullptr);
        while (!stop.load())
            exec()->Wait(SIGBREAKF_CTRL_C);
    });
    std::thread b([&] {
        second = exec()->FindTask(nullptr);
        for (long r = 0; r < rounds; r++) {
            exec()->Wait(SIGBREAKF_CTRL_C);
            second_wakes.fetch_add(1);
        }
    });
    ASSERT_TRUE(gthr_test::wait_until([&] { return first.load() && second.load(); }));
    for (long r = 0; r < rounds; r++) {
        // Only the second task is waited for. The first may be running or asleep, and its wakes
        // are not counted, since signals to it can merge.
        ASSERT_TRUE(gthr_test::wait_until([&] { return platform_waiting_signals(second) != 0; }));
        exec()->Signal(first, SIGBREAKF_CTRL_C);
        exec()->Signal(second, SIGBREAKF_CTRL_C);
        ASSERT_TRUE(gthr_test::wait_until([&] { return second_wakes.load() == r + 1; }))
            << "round " << r << ": the second sleeper never woke";
    }
    // stop must be set before the last signal. The other way round, the first task could consume
    // the signal, still read stop as false and wait for ever. If it is just between its check and
    // its Wait, the signal stays pending and ends that Wait.
    stop = true;
    exec()->Signal(first, SIGBREAKF_CTRL_C);
    a.join();
    b.join();
}

// The task signalled first no longer sleeps the sleep that signal ended:
// it was woken and sleeps again, or the signal was not one it waits for.
// The next sleeper signalled wakes all the same.
struct SignalledBefore {
    const char *name;
    // Must not be CTRL_E, which ends the first task's loop.
    uint32 first_signal;  // sent to the first task, which waits for CTRL_C
    // Must agree with first_signal: true only for a signal the first task waits for, as the test
    // then expects exactly one wake.
    bool first_sleeps_again;
};

class SignalAfterAnother : public ::testing::TestWithParam<SignalledBefore> {};

TEST_P(SignalAfterAnother, StillWakesTheNextSleeper)
{
    const SignalledBefore &c = GetParam();
    std::atomic<struct Task *> first{nullptr}, second{nullptr};
    std::atomic<int> first_wakes{0};
    std::atomic<bool> second_woke{false};
    std::thread a([&] {
        first = exec()->FindTask(nullptr);
        // Only CTRL_E alone ends the loop. Returned together with CTRL_C it would count as a wake
        // and be used up, so CTRL_E may be sent only once an earlier CTRL_C has been taken.
        while (exec()->Wait(SIGBREAKF_CTRL_C | SIGBREAKF_CTRL_E) != SIGBREAKF_CTRL_E)
            first_wakes.fetch_add(1);
    });
    std::thread b([&] {
        second = exec()->FindTask(nullptr);
        exec()->Wait(SIGBREAKF_CTRL_C);
        second_woke = true;
    });
    ASSERT_TRUE(gthr_test::wait_until([&] { return first.load() && second.load(); }));
    wait_until_asleep(first);
    wait_until_asleep(second);
    exec()->Signal(first, c.first_signal);
    if (c.first_sleeps_again) {
        // The wake is awaited before the sleep, because being asleep could still mean the sleep
        // from before the signal.
        ASSERT_TRUE(gthr_test::wait_until([&] { return first_wakes.load() == 1; }));
        wait_until_asleep(first);
    }
    exec()->Signal(second, SIGBREAKF_CTRL_C);
    EXPECT_TRUE(gthr_test::wait_until([&] { return second_woke.load(); }));
    exec()->Signal(first, SIGBREAKF_CTRL_E);
    a.join();
    b.join();
    EXPECT_EQ(first_wakes.load(), c.first_sleeps_again ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Signal, SignalAfterAnother,
                         ::testing::Values(SignalledBefore{"WokenAndAsleepAgain", SIGBREAKF_CTRL_C, true},
                                           SignalledBefore{"NotWaitedFor", SIGBREAKF_CTRL_D, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AllocSignal, HandsOutBits16To31ThenRunsOut)
{
    uint32 seen = 0;
    // Needs a task with none of these bits allocated. Sixteen distinct results within 16 to 31 are
    // the whole range, so the next request must fail.
    for (int i = 0; i < 16; i++) {
        int8 bit = exec()->AllocSignal(-1);
        ASSERT_GE(bit, 16);
        ASSERT_LE(bit, 31);
        EXPECT_EQ(seen & (1u << bit), 0u);
        seen |= 1u << bit;
    }
    EXPECT_EQ(exec()->AllocSignal(-1), -1);
    // With the other fifteen taken, 23 is the only possible answer, whatever order AllocSignal
    // searches in.
    exec()->FreeSignal(23);
    EXPECT_EQ(exec()->AllocSignal(-1), 23);
    // Gives all sixteen back, as later tests on this thread allocate from the same bits.
    for (int bit = 16; bit < 32; bit++)
        exec()->FreeSignal((int8)bit);
}

TEST(AllocSignal, SpecificBitsAndSystemBits)
{
    EXPECT_EQ(exec()->AllocSignal(SIGB_SINGLE), -1);
    EXPECT_EQ(exec()->AllocSignal(SIGBREAKB_CTRL_F), -1);
    EXPECT_EQ(exec()->AllocSignal(20), 20);
    EXPECT_EQ(exec()->AllocSignal(20), -1);
    // A new signal starts cleared.
    exec()->FreeSignal(20);
    // Sent while bit 20 is free, so it is pending when the next line allocates it; the check after
    // that shows the allocation cleared it.
    exec()->Signal(exec()->FindTask(nullptr), BIT20);
    EXPECT_EQ(exec()->AllocSignal(20), 20);
    EXPECT_EQ(exec()->SetSignal(0, 0) & BIT20, 0u);
    exec()->FreeSignal(20);
    exec()->FreeSignal(-1);  // allowed, does nothing
}

TEST(Reschedule, Returns)
{
    uint32 before = platform_calls(PS_Reschedule);
    exec()->Reschedule();
    // Compares with the count taken just before, so earlier calls do not matter, but no other
    // thread may call Reschedule in between.
    EXPECT_EQ(platform_calls(PS_Reschedule), before + 1);
}

class SignalMisuse : public ptest::DeathTest {};

TEST_F(SignalMisuse, FreeingASignalNotAllocated)
{
    // 25 lies in the allocatable range but is not allocated, while SIGB_SINGLE lies outside it,
    // and each case has its own report. EXPECT_DEATH runs the call in a child process, so the test
    // goes on to the second.
    EXPECT_DEATH(exec()->FreeSignal(25), "exec: FreeSignal: signal 25 of task .* is not allocated");
    EXPECT_DEATH(exec()->FreeSignal(SIGB_SINGLE), "exec: FreeSignal: signal 4 is not an allocatable");
}

TEST_F(SignalMisuse, WaitOnNothing)
{
    EXPECT_DEATH(exec()->Wait(0), "exec: Wait: an empty mask would wait forever");
}

TEST_F(SignalMisuse, SignalToAnEndedTask)
{
    struct Task *ended = nullptr;
    std::thread t([&] { ended = exec()->FindTask(nullptr); });
    t.join();
    // The pointer outlives its task, and Signal must recognise that from the address.
    EXPECT_DEATH(exec()->Signal(ended, SIGF_SINGLE), "exec: Signal: 0x[0-9a-f]+ is not a live task");
}

TEST_F(SignalMisuse, SignalToSomethingThatIsNoTask)
{
    // Static, so it is zero-initialised instead of holding whatever was on the stack.
    static struct Task not_a_task;
    EXPECT_DEATH(exec()->Signal(&not_a_task, 1),
                 "exec: Signal: 0x[0-9a-f]+ is not a live task");
}

}  // namespace
