// The platform's own protocols under every schedule, with their fast paths
// on: reader bias (slot publish, re-check, the end of the bias, the drain,
// the marked slot's wake), the exclusive back-off, Wait's spin, and Signal's
// wake hand-offs. Every task here is a scenario thread on the platform
// alone. Invariants: a writer's data never changes under a reader, and no
// two writers meet (the exclusion checker of debug builds reports any hold
// that meets an exclusive one the moment it is granted); attempts fail only
// when a hold in the way exists; no wake-up is lost (a lost one leaves a
// task asleep for good: the explorer reports the deadlock) and none is
// delivered twice.

#include "explore.h"

namespace layer {
namespace schedule_test {
namespace {

// ---- semaphores ------------------------------------------------------------------

struct SignalSemaphore sem;
int first_half, second_half;    // written by writers in two steps, a switch between
std::atomic<int> readers_in;    // readers between their obtain and their release
std::atomic<int> writers_in;    // writers likewise
std::atomic<int> writers_busy;  // writers from before their obtain to after their release
std::atomic<int> writes;

void reset_semaphore()
{
    exec()->InitSemaphore(&sem);
    first_half = second_half = 0;
    readers_in = writers_in = writers_busy = writes = 0;
}

void write_once()
{
    writers_busy++;
    exec()->ObtainSemaphore(&sem);
    SCENARIO_CHECK(readers_in == 0 && writers_in == 0, "a writer got in beside %d reader(s), %d writer(s)",
                   readers_in.load(), writers_in.load());
    writers_in++;
    first_half++;
    exec()->Reschedule();
    second_half++;
    writes++;
    writers_in--;
    exec()->ReleaseSemaphore(&sem);
    writers_busy--;
}

// A reader's look at the data, nested depth levels deep.
void read_nested(int depth)
{
    exec()->ObtainSemaphoreShared(&sem);
    readers_in++;
    SCENARIO_CHECK(writers_in == 0, "a reader got in beside a writer");
    SCENARIO_CHECK(first_half == second_half, "a reader saw a write half done (%d, %d)", first_half,
                   second_half);
    if (depth > 1)
        read_nested(depth - 1);
    exec()->Reschedule();
    SCENARIO_CHECK(first_half == second_half, "the data changed under a reader");
    readers_in--;
    exec()->ReleaseSemaphore(&sem);
}

void reader(void *)
{
    read_nested(1);
}

void nested_reader(void *)
{
    read_nested(2);
}

void writer(void *)
{
    write_once();
}

void wait_all(std::initializer_list<struct Task *> tasks)
{
    for (struct Task *t : tasks)
        platform_scenario_wait(t);
}

// Two readers, one of them nested, and a writer on a semaphore that turns
// biased at the first shared obtain: the writer ends the bias and drains
// the readers' slots.
BOOL readers_and_writer(void *)
{
    reset_semaphore();
    struct Task *r1 = platform_scenario_thread(nested_reader, nullptr);
    struct Task *r2 = platform_scenario_thread(reader, nullptr);
    struct Task *w = platform_scenario_thread(writer, nullptr);
    wait_all({r1, r2, w});
    return writes == 1 && first_half == 1 && second_half == 1;
}

// Attempts against readers that hold through their slots: an exclusive
// attempt succeeds only when nobody holds it, a shared one fails only while
// a writer is on its way in or out.
void attempter(void *)
{
    for (int i = 0; i < 2; i++) {
        if (exec()->AttemptSemaphore(&sem)) {
            SCENARIO_CHECK(readers_in == 0 && writers_in == 0,
                           "an exclusive attempt got in beside %d reader(s)", readers_in.load());
            writers_in++;
            exec()->Reschedule();
            writers_in--;
            exec()->ReleaseSemaphore(&sem);
        }
        if (exec()->AttemptSemaphoreShared(&sem)) {
            readers_in++;
            SCENARIO_CHECK(writers_in == 0, "a shared attempt got in beside a writer");
            readers_in--;
            exec()->ReleaseSemaphore(&sem);
        } else {
            SCENARIO_CHECK(writers_busy > 0, "a shared attempt failed with no writer about");
        }
    }
}

BOOL attempts_against_slot_holders(void *)
{
    reset_semaphore();
    struct Task *r1 = platform_scenario_thread(nested_reader, nullptr);
    struct Task *a = platform_scenario_thread(attempter, nullptr);
    reader(nullptr);
    struct Task *w = platform_scenario_thread(writer, nullptr);
    wait_all({r1, a, w});
    return writes == 1;
}

// The bias turns on around exclusive holds: readers arrive while a writer
// holds the semaphore and while a second one queues; the first writer reads
// once it is through, and a late reader comes after both.
void write_then_read(void *)
{
    write_once();
    read_nested(1);
}

BOOL bias_around_exclusive_holds(void *)
{
    reset_semaphore();
    exec()->ObtainSemaphore(&sem);
    writers_in++;
    struct Task *r = platform_scenario_thread(nested_reader, nullptr);
    struct Task *w = platform_scenario_thread(write_then_read, nullptr);
    exec()->Reschedule();
    writers_in--;
    exec()->ReleaseSemaphore(&sem);
    read_nested(2);
    struct Task *late = platform_scenario_thread(reader, nullptr);
    wait_all({r, w, late});
    return writes == 1;
}

// Three readers on one line of reader slots (the slot of a semaphore is the
// same for all: one publishes there, the others count in the word) and a
// writer, which must wait for both kinds of holds.
BOOL readers_sharing_a_line(void *)
{
    reset_semaphore();
    struct Task *r1 = platform_scenario_thread(nested_reader, nullptr);
    struct Task *r2 = platform_scenario_thread(reader, nullptr);
    struct Task *w = platform_scenario_thread(writer, nullptr);
    reader(nullptr);
    wait_all({r1, r2, w});
    return writes == 1;
}

// Two writers and a reader: the exclusive back-off's tries against an owner
// that lets go and one that takes it again.
void write_twice(void *)
{
    write_once();
    write_once();
}

BOOL writers_backing_off(void *)
{
    reset_semaphore();
    struct Task *w1 = platform_scenario_thread(write_twice, nullptr);
    struct Task *w2 = platform_scenario_thread(writer, nullptr);
    reader(nullptr);
    wait_all({w1, w2});
    return writes == 3 && first_half == 3 && second_half == 3;
}

// Two semaphores, each with a reader that holds it through its slot and a
// writer that drains it: both drainers sleep on the one gate, so the
// release of either reader wakes both, and the other must sleep again.
struct SignalSemaphore other_sem;
std::atomic<int> other_readers_in;

void read_other(void *)
{
    exec()->ObtainSemaphoreShared(&other_sem);
    other_readers_in++;
    exec()->Reschedule();
    other_readers_in--;
    exec()->ReleaseSemaphore(&other_sem);
}

void write_other(void *)
{
    exec()->ObtainSemaphore(&other_sem);
    SCENARIO_CHECK(other_readers_in == 0, "a writer got in beside a reader");
    exec()->ReleaseSemaphore(&other_sem);
}

BOOL two_drains_share_the_gate(void *)
{
    reset_semaphore();
    exec()->InitSemaphore(&other_sem);
    other_readers_in = 0;
    struct Task *r1 = platform_scenario_thread(reader, nullptr);
    struct Task *r2 = platform_scenario_thread(read_other, nullptr);
    struct Task *w1 = platform_scenario_thread(writer, nullptr);
    struct Task *w2 = platform_scenario_thread(write_other, nullptr);
    wait_all({r1, r2, w1, w2});
    return writes == 1;
}

// ---- signals ---------------------------------------------------------------------

constexpr int SLEEPERS = 5;
std::atomic<int> wakes[SLEEPERS];
std::atomic<struct Task *> sleeper_task[SLEEPERS];

struct Sleeper {
    int index;
    int sleeps;
};
Sleeper sleepers[SLEEPERS];

void sleep_and_count(void *arg)
{
    const Sleeper *s = static_cast<const Sleeper *>(arg);
    sleeper_task[s->index] = exec()->FindTask(nullptr);
    for (int i = 0; i < s->sleeps; i++) {
        uint32 got = exec()->Wait(SIGF_SINGLE);
        SCENARIO_CHECK(got == SIGF_SINGLE, "Wait returned 0x%x", (unsigned)got);
        wakes[s->index]++;
    }
    SCENARIO_CHECK(!wake_bit_pending(), "sleeper %d got a wake-up nobody sent", s->index);
}

struct Task *start_sleeper(int index, int sleeps)
{
    sleepers[index] = {index, sleeps};
    wakes[index] = 0;
    sleeper_task[index] = nullptr;
    return platform_scenario_thread(sleep_and_count, &sleepers[index]);
}

// Gives the others their turn until the sleeper has woken `woken` times and
// waits again (or still spins: its Wait has begun).
void yield_until_waiting(int index, int woken)
{
    while (wakes[index] != woken || !sleeper_task[index].load() ||
           !platform_waiting_signals(sleeper_task[index].load()))
        exec()->Reschedule();
}

// Three sleepers signalled in a row, twice: the wakes go along hand-off
// chains, and every sleep ends and a new one begins while the signaller
// still remembers the sleeps it ended.
BOOL handoff_chains(void *)
{
    struct Task *t[3];
    for (int i = 0; i < 3; i++)
        t[i] = start_sleeper(i, 2);
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 3; i++)
            yield_until_waiting(i, round);
        for (int i = 0; i < 3; i++)
            exec()->Signal(t[i], SIGF_SINGLE);
    }
    wait_all({t[0], t[1], t[2]});
    return wakes[0] == 2 && wakes[1] == 2 && wakes[2] == 2;
}

// Two sleepers end as soon as they wake, racing the rest of the Signal
// that woke them; three more sleep on the bodies they leave (and a fresh
// one), which the signaller's chains still name, so its hand-offs meet
// later sleeps and must be taken back: the fresh one must wake before the
// others are signalled.
BOOL signal_racing_sleep_end_and_exit(void *)
{
    struct Task *a = start_sleeper(0, 1);
    struct Task *b = start_sleeper(1, 1);
    yield_until_waiting(0, 0);
    yield_until_waiting(1, 0);
    exec()->Signal(a, SIGF_SINGLE);
    exec()->Signal(b, SIGF_SINGLE);
    wait_all({a, b});
    struct Task *c = start_sleeper(2, 1);
    struct Task *d = start_sleeper(3, 1);
    struct Task *e = start_sleeper(4, 1);
    for (int i = 2; i < 5; i++)
        yield_until_waiting(i, 0);
    exec()->Signal(e, SIGF_SINGLE);
    while (wakes[4] == 0)  // a hand-off left in a later sleep would wait for c or d
        exec()->Reschedule();
    exec()->Signal(c, SIGF_SINGLE);
    exec()->Signal(d, SIGF_SINGLE);
    wait_all({c, d, e});
    for (int i = 0; i < 5; i++)
        SCENARIO_CHECK(wakes[i] == 1, "sleeper %d woke %d time(s)", i, wakes[i].load());
    return TRUE;
}

// ---- the smallest cases -----------------------------------------------------------
// Small enough for the exhaustive search to run every schedule within its
// bound: one reader against one writer on a biased semaphore, and one
// Signal against one sleeper's spin, sleep and wake.

BOOL reader_meets_writer(void *)
{
    reset_semaphore();
    struct Task *w = platform_scenario_thread(writer, nullptr);
    reader(nullptr);
    platform_scenario_wait(w);
    return writes == 1;
}

BOOL signal_one_sleeper(void *)
{
    struct Task *t = start_sleeper(0, 1);
    exec()->Signal(t, SIGF_SINGLE);
    platform_scenario_wait(t);
    return wakes[0] == 1;
}

const Scenario scenarios[] = {
    {"ReaderMeetsWriter", reader_meets_writer, nullptr, 3000, 0, fast_paths()},
    {"SignalOneSleeper", signal_one_sleeper, nullptr, 3000, 0, fast_paths()},
    {"ReadersAndWriter", readers_and_writer, nullptr, 3000, 0, fast_paths()},
    {"AttemptsAgainstSlotHolders", attempts_against_slot_holders, nullptr, 3000, 0, fast_paths()},
    {"BiasAroundExclusiveHolds", bias_around_exclusive_holds, nullptr, 3000, 0, fast_paths()},
    {"ReadersSharingALine", readers_sharing_a_line, nullptr, 3000, 0, fast_paths(1)},
    {"WritersBackingOff", writers_backing_off, nullptr, 3000, 0, fast_paths()},
    {"TwoDrainsShareTheGate", two_drains_share_the_gate, nullptr, 3000, 0, fast_paths()},
    {"HandoffChains", handoff_chains, nullptr, 3000, 0, fast_paths()},
    {"SignalRacingSleepEndAndExit", signal_racing_sleep_end_and_exit, nullptr, 3000, 0,
     fast_paths()},
};

SCHEDULE_SCENARIOS(ProtocolSchedules, scenarios);

// ---- when an exclusive obtainer backs off ------------------------------------------
// Each back-off try is a switch point, so the switch points of an
// exploration show whether its obtainers backed off: one that meets a
// semaphore another task holds does; one that finds a semaphore free but
// biased (its readers gone) ends the bias at once, and its run takes as many
// switch points with the back-off on as with it off.

BOOL obtain_free_biased(void *)
{
    reset_semaphore();
    read_nested(1);  // turns the bias on, and leaves it on
    write_once();
    return writes == 1;
}

BOOL obtain_held(void *)
{
    reset_semaphore();
    struct Task *w = platform_scenario_thread(writer, nullptr);
    write_once();
    platform_scenario_wait(w);
    return writes == 2;
}

uint64_t switch_points(BOOL (*scenario)(void *), bool backoff)
{
    struct platform_explore_options options = {};
    options.strategy = PLATFORM_EXHAUSTIVE;
    options.preemptions = 2;
    options.max_steps = 20000;
    options.paths.bias = TRUE;
    options.paths.backoff = backoff ? TRUE : FALSE;
    static struct platform_explore_result result;
    EXPECT_TRUE(platform_explore(scenario, nullptr, &options, &result)) << result.message;
    EXPECT_TRUE(result.exhausted);
    return result.steps;
}

TEST(Backoff, OnlyWhenTheSemaphoreIsHeld)
{
    EXPECT_EQ(switch_points(obtain_free_biased, true), switch_points(obtain_free_biased, false));
    EXPECT_GT(switch_points(obtain_held, true), switch_points(obtain_held, false));
}

}  // namespace
}  // namespace schedule_test
}  // namespace layer
