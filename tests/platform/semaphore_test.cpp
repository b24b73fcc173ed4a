// Signal semaphores: nesting (exclusive, shared, shared under exclusive,
// attempt), exclusion between tasks, the queueing of shared obtainers
// behind an exclusive one, and the misuse reports.

#include "platform_test.h"

#include <atomic>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using ptest::Event;
using ptest::exec;

namespace {

static_assert(sizeof(struct SignalSemaphore) <= 40, "a semaphore plus two bytes must fit 48");
static_assert(alignof(struct SignalSemaphore) <= 8);
struct Embedding {
    struct SignalSemaphore sem;
    uint8 a, b;
};
static_assert(sizeof(Embedding) <= 48);

// The task another thread publishes once it has one.
struct Task *task_of(std::atomic<struct Task *> &slot)
{
    EXPECT_TRUE(gthr_test::wait_until([&] { return slot.load() != nullptr; }));
    return slot.load();
}

class Semaphore : public ::testing::Test {
protected:
    void SetUp() override { exec()->InitSemaphore(&sem); }
    struct SignalSemaphore sem;
};

// Runs f on another host thread and returns whether it succeeded in
// attempting each kind of hold (non-zero results).
uint32 attempt_elsewhere(struct SignalSemaphore *sem, bool shared)
{
    uint32 got = 0;
    std::thread t([&] {
        got = shared ? exec()->AttemptSemaphoreShared(sem) : exec()->AttemptSemaphore(sem);
        if (got)
            exec()->ReleaseSemaphore(sem);
    });
    t.join();
    return got;
}

TEST_F(Semaphore, ExclusiveNestsAndIsFreeOnlyAfterTheLastRelease)
{
    exec()->ObtainSemaphore(&sem);
    exec()->ObtainSemaphore(&sem);
    EXPECT_NE(exec()->AttemptSemaphore(&sem), 0u);         // third level
    exec()->ObtainSemaphoreShared(&sem);                    // shared under exclusive: fourth
    EXPECT_NE(exec()->AttemptSemaphoreShared(&sem), 0u);   // fifth
    for (int level = 5; level > 0; level--) {
        EXPECT_EQ(attempt_elsewhere(&sem, false), 0u) << "level " << level;
        EXPECT_EQ(attempt_elsewhere(&sem, true), 0u) << "level " << level;
        exec()->ReleaseSemaphore(&sem);
    }
    EXPECT_NE(attempt_elsewhere(&sem, false), 0u);
    EXPECT_NE(attempt_elsewhere(&sem, true), 0u);
}

TEST_F(Semaphore, SharedHoldersHoldTogetherAndKeepExclusiveOut)
{
    Event held, release;
    std::thread other([&] {
        exec()->ObtainSemaphoreShared(&sem);
        held.set();
        release.wait();
        exec()->ReleaseSemaphore(&sem);
    });
    held.wait();
    exec()->ObtainSemaphoreShared(&sem);  // beside the other holder
    exec()->ObtainSemaphoreShared(&sem);  // nested
    EXPECT_EQ(exec()->AttemptSemaphore(&sem), 0u);
    EXPECT_NE(attempt_elsewhere(&sem, true), 0u);
    exec()->ReleaseSemaphore(&sem);
    exec()->ReleaseSemaphore(&sem);
    EXPECT_EQ(attempt_elsewhere(&sem, false), 0u);  // the other still holds it
    release.set();
    other.join();
    EXPECT_NE(exec()->AttemptSemaphore(&sem), 0u);
    exec()->ReleaseSemaphore(&sem);
}

// One task holds several semaphores shared, one of them twice, and lets
// them go in different orders: each stays held until its own last release,
// whichever hold was taken last.
TEST(SharedHolds, EachEndsWithItsOwnLastReleaseInAnyOrder)
{
    constexpr int n = 3;
    const std::vector<std::vector<int>> orders = {
        {2, 1, 1, 0},  // the last hold first
        {0, 1, 2, 1},  // the first hold first
        {1, 2, 1, 0},
        {1, 0, 1, 2},
    };
    for (const auto &order : orders) {
        struct SignalSemaphore sems[n];
        int depth[n] = {1, 2, 1};
        for (auto &s : sems)
            exec()->InitSemaphore(&s);
        exec()->ObtainSemaphoreShared(&sems[0]);
        exec()->ObtainSemaphoreShared(&sems[1]);
        exec()->ObtainSemaphoreShared(&sems[1]);
        exec()->ObtainSemaphoreShared(&sems[2]);
        std::string done;
        for (int i : order) {
            exec()->ReleaseSemaphore(&sems[i]);
            depth[i]--;
            done += std::to_string(i);
            for (int j = 0; j < n; j++)
                EXPECT_EQ(attempt_elsewhere(&sems[j], false) != 0, depth[j] == 0)
                    << "semaphore " << j << " after releases " << done;
        }
    }
}

TEST_F(Semaphore, ObtainWaitsForTheOwnerAndThenOwnsIt)
{
    exec()->ObtainSemaphore(&sem);
    std::atomic<struct Task *> waiter{nullptr};
    std::atomic<bool> obtained{false};
    std::thread other([&] {
        waiter = exec()->FindTask(nullptr);
        exec()->ObtainSemaphore(&sem);
        obtained = true;
        exec()->ReleaseSemaphore(&sem);
    });
    ptest::wait_until_blocked_on(task_of(waiter), &sem);
    EXPECT_FALSE(obtained.load());
    exec()->ReleaseSemaphore(&sem);
    other.join();
    EXPECT_TRUE(obtained.load());
}

TEST_F(Semaphore, SharedHolderGetsItAgainWhileAnExclusiveObtainerQueues)
{
    exec()->ObtainSemaphoreShared(&sem);
    std::atomic<struct Task *> writer{nullptr}, reader{nullptr};
    std::atomic<int> order{0};
    std::atomic<int> writer_turn{0}, reader_turn{0};
    std::thread w([&] {
        writer = exec()->FindTask(nullptr);
        exec()->ObtainSemaphore(&sem);
        writer_turn = ++order;
        exec()->ReleaseSemaphore(&sem);
    });
    ptest::wait_until_blocked_on(task_of(writer), &sem);

    // Held shared already: granted at once, though a writer waits.
    exec()->ObtainSemaphoreShared(&sem);
    EXPECT_NE(exec()->AttemptSemaphoreShared(&sem), 0u);

    // A new shared obtainer queues behind the writer.
    std::thread r([&] {
        reader = exec()->FindTask(nullptr);
        exec()->ObtainSemaphoreShared(&sem);
        reader_turn = ++order;
        exec()->ReleaseSemaphore(&sem);
    });
    ptest::wait_until_blocked_on(task_of(reader), &sem);

    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(order.load(), 0);
        exec()->ReleaseSemaphore(&sem);
    }
    w.join();
    r.join();
    EXPECT_EQ(writer_turn.load(), 1);
    EXPECT_EQ(reader_turn.load(), 2);
}

TEST_F(Semaphore, AttemptNeverWaits)
{
    Event held, release;
    std::thread owner([&] {
        exec()->ObtainSemaphore(&sem);
        held.set();
        release.wait();
        exec()->ReleaseSemaphore(&sem);
    });
    held.wait();
    EXPECT_EQ(exec()->AttemptSemaphore(&sem), 0u);
    EXPECT_EQ(exec()->AttemptSemaphoreShared(&sem), 0u);
    release.set();
    owner.join();
}

TEST_F(Semaphore, ExcludesUnderContention)
{
    const int threads = 4;
    const long rounds = gthr_test::scaled(20000, 20);
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            for (long i = 0; i < rounds; i++) {
                if ((i + t) % 4 == 0) {
                    exec()->ObtainSemaphoreShared(&sem);
                    if (inside.load() != 0)
                        overlap = true;
                    exec()->ReleaseSemaphore(&sem);
                    continue;
                }
                exec()->ObtainSemaphore(&sem);
                if (inside.fetch_add(1) != 0)
                    overlap = true;
                counter++;
                inside.fetch_sub(1);
                exec()->ReleaseSemaphore(&sem);
            }
        });
    for (auto &t : pool)
        t.join();
    EXPECT_FALSE(overlap.load());
    long expected = 0;
    for (int t = 0; t < threads; t++)
        for (long i = 0; i < rounds; i++)
            expected += (i + t) % 4 != 0;
    EXPECT_EQ(counter, expected);
}

// Shared holds are listed always; an exclusive hold is listed once a task
// waits for it, which is when it matters.
TEST_F(Semaphore, TaskDumpShowsHoldsAndWaits)
{
    struct SignalSemaphore other;
    exec()->InitSemaphore(&other);
    exec()->ObtainSemaphoreShared(&other);
    exec()->ObtainSemaphore(&sem);
    std::atomic<struct Task *> blocked{nullptr};
    std::thread t([&] {
        blocked = exec()->FindTask(nullptr);
        exec()->ObtainSemaphore(&sem);
        exec()->ReleaseSemaphore(&sem);
    });
    ptest::wait_until_blocked_on(task_of(blocked), &sem);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    platform_dump_tasks(fds[1]);
    close(fds[1]);
    char buf[8192];
    ssize_t n, total = 0;
    while ((n = read(fds[0], buf + total, sizeof buf - 1 - total)) > 0)
        total += n;
    buf[total] = '\0';
    close(fds[0]);
    std::string dump(buf);
    char me_holds[128], waits[128];
    snprintf(me_holds, sizeof me_holds, "%p shared x1 %p exclusive", (void *)&other, (void *)&sem);
    snprintf(waits, sizeof waits, "waits for semaphore %p", (void *)&sem);
    EXPECT_NE(dump.find(me_holds), std::string::npos) << dump;
    EXPECT_NE(dump.find(waits), std::string::npos) << dump;

    exec()->ReleaseSemaphore(&other);
    exec()->ReleaseSemaphore(&sem);
    t.join();
}

// A semaphore many tasks hold shared at once: the platform lets readers of
// such a semaphore hold it without writing the semaphore itself, and an
// exclusive obtainer must still wait for every one of them. Crowding: one
// task holds it shared while another obtains and releases it shared many
// times (far more than the platform needs to see before it changes how
// readers hold the semaphore), so that every obtain meets another holder.
void crowd(struct SignalSemaphore *sem)
{
    Event held, done;
    std::thread holder([&] {
        exec()->ObtainSemaphoreShared(sem);
        held.set();
        done.wait();
        exec()->ReleaseSemaphore(sem);
    });
    held.wait();
    for (int i = 0; i < 1000; i++) {
        exec()->ObtainSemaphoreShared(sem);
        exec()->ReleaseSemaphore(sem);
    }
    done.set();
    holder.join();
}

class CrowdedSemaphore : public Semaphore {
protected:
    void SetUp() override
    {
        Semaphore::SetUp();
        crowd(&sem);
    }
};

// Readers that hold the semaphore, each on its own thread, until told to
// let go.
class Readers {
public:
    Readers(struct SignalSemaphore *sem, int n) : release_(n)
    {
        for (int i = 0; i < n; i++)
            threads_.emplace_back([this, sem, i] {
                exec()->ObtainSemaphoreShared(sem);
                held_++;
                release_[i].wait();
                exec()->ReleaseSemaphore(sem);
            });
        EXPECT_TRUE(gthr_test::wait_until([&] { return held_.load() == n; }));
    }
    void release(int i) { release_[i].set(); }
    ~Readers()
    {
        for (auto &e : release_)
            e.set();
        for (auto &t : threads_)
            t.join();
    }

private:
    std::atomic<int> held_{0};
    std::vector<Event> release_;
    std::vector<std::thread> threads_;
};

class CrowdedSemaphoreReaders : public CrowdedSemaphore,
                                public ::testing::WithParamInterface<int> {};

TEST_P(CrowdedSemaphoreReaders, ExclusiveObtainerWaitsForTheLastReader)
{
    const int n = GetParam();
    Readers readers(&sem, n);
    std::atomic<struct Task *> writer{nullptr};
    std::atomic<bool> obtained{false};
    Event writer_release;
    std::thread w([&] {
        writer = exec()->FindTask(nullptr);
        exec()->ObtainSemaphore(&sem);
        obtained = true;
        writer_release.wait();
        exec()->ReleaseSemaphore(&sem);
    });
    ptest::wait_until_blocked_on(task_of(writer), &sem);
    for (int i = 0; i < n; i++) {
        EXPECT_FALSE(obtained.load()) << "obtained with " << n - i << " readers left";
        readers.release(i);
    }
    EXPECT_TRUE(gthr_test::wait_until([&] { return obtained.load(); }));
    EXPECT_EQ(attempt_elsewhere(&sem, true), 0u);  // the writer holds it now
    EXPECT_EQ(attempt_elsewhere(&sem, false), 0u);
    writer_release.set();
    w.join();
    EXPECT_NE(attempt_elsewhere(&sem, false), 0u);
}

// 40: more readers at once than the lines the drain tells apart, so that
// some hold it through the lines it scans as one group.
INSTANTIATE_TEST_SUITE_P(Readers, CrowdedSemaphoreReaders, ::testing::Values(1, 3, 8, 40));

TEST_F(CrowdedSemaphore, AttemptFailsWhileAReaderHoldsItAndTheReaderKeepsIt)
{
    {
        Readers readers(&sem, 1);
        EXPECT_EQ(exec()->AttemptSemaphore(&sem), 0u);
        EXPECT_EQ(attempt_elsewhere(&sem, false), 0u);  // the reader still holds it
        EXPECT_NE(attempt_elsewhere(&sem, true), 0u);   // beside the reader
    }
    EXPECT_NE(exec()->AttemptSemaphore(&sem), 0u);
    EXPECT_EQ(attempt_elsewhere(&sem, true), 0u);
    exec()->ReleaseSemaphore(&sem);
}

TEST_F(CrowdedSemaphore, ReaderGetsItAgainWhileAnExclusiveObtainerQueues)
{
    exec()->ObtainSemaphoreShared(&sem);
    std::atomic<struct Task *> writer{nullptr};
    std::atomic<bool> obtained{false};
    std::thread w([&] {
        writer = exec()->FindTask(nullptr);
        exec()->ObtainSemaphore(&sem);
        obtained = true;
        exec()->ReleaseSemaphore(&sem);
    });
    ptest::wait_until_blocked_on(task_of(writer), &sem);
    exec()->ObtainSemaphoreShared(&sem);  // nested: at once
    EXPECT_NE(exec()->AttemptSemaphoreShared(&sem), 0u);
    exec()->ReleaseSemaphore(&sem);
    exec()->ReleaseSemaphore(&sem);
    EXPECT_FALSE(obtained.load());
    exec()->ReleaseSemaphore(&sem);
    w.join();
    EXPECT_TRUE(obtained.load());
}

// One task's holds of many crowded semaphores cannot all have reader slots
// of their own; every one of them still keeps exclusive obtainers out.
TEST(CrowdedSemaphores, AReaderOfManyKeepsEachOneHeld)
{
    constexpr int n = 24;
    struct SignalSemaphore sems[n];
    for (auto &s : sems) {
        exec()->InitSemaphore(&s);
        crowd(&s);
    }
    Event held, release;
    std::thread reader([&] {
        for (auto &s : sems)
            exec()->ObtainSemaphoreShared(&s);
        held.set();
        release.wait();
        for (auto &s : sems)
            exec()->ReleaseSemaphore(&s);
    });
    held.wait();
    for (int i = 0; i < n; i++)
        EXPECT_EQ(attempt_elsewhere(&sems[i], false), 0u) << "semaphore " << i;
    release.set();
    reader.join();
    for (int i = 0; i < n; i++)
        EXPECT_NE(attempt_elsewhere(&sems[i], false), 0u) << "semaphore " << i;
}

// Readers come and go while a writer obtains it again and again; the
// writer's data never changes under a reader, and no release is lost.
TEST_F(CrowdedSemaphore, WritersAndReadersExcludeEachOther)
{
    long a = 0, b = 0;
    std::atomic<bool> stop{false}, broken{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; r++)
        readers.emplace_back([&] {
            while (!stop.load()) {
                exec()->ObtainSemaphoreShared(&sem);
                if (a != b)
                    broken = true;
                exec()->ReleaseSemaphore(&sem);
            }
        });
    const long rounds = gthr_test::scaled(2000, 20);
    for (long i = 0; i < rounds; i++) {
        exec()->ObtainSemaphore(&sem);
        a++;
        b++;
        exec()->ReleaseSemaphore(&sem);
    }
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_FALSE(broken.load());
    EXPECT_EQ(a, rounds);
    EXPECT_NE(exec()->AttemptSemaphore(&sem), 0u);
    exec()->ReleaseSemaphore(&sem);
}

class SemaphoreMisuse : public ptest::DeathTest {
protected:
    void SetUp() override
    {
        DeathTest::SetUp();
        exec()->InitSemaphore(&sem);
    }
    struct SignalSemaphore sem;
};

TEST_F(SemaphoreMisuse, ReleaseWithoutHolding)
{
    EXPECT_DEATH(exec()->ReleaseSemaphore(&sem),
                 "exec: ReleaseSemaphore: task 0x[0-9a-f]+ does not hold semaphore 0x[0-9a-f]+");
}

TEST_F(SemaphoreMisuse, ReleaseOfAnotherTasksHold)
{
    Event held, release;
    std::thread owner([&] {
        exec()->ObtainSemaphore(&sem);
        held.set();
        release.wait();
        exec()->ReleaseSemaphore(&sem);
    });
    held.wait();
    EXPECT_DEATH(exec()->ReleaseSemaphore(&sem), "exec: ReleaseSemaphore: .* does not hold");
    release.set();
    owner.join();
}

TEST_F(SemaphoreMisuse, ReleaseOnceTooOften)
{
    exec()->ObtainSemaphoreShared(&sem);
    exec()->ObtainSemaphoreShared(&sem);
    exec()->ReleaseSemaphore(&sem);
    exec()->ReleaseSemaphore(&sem);
    EXPECT_DEATH(exec()->ReleaseSemaphore(&sem), "exec: ReleaseSemaphore: .* does not hold");
}

TEST_F(SemaphoreMisuse, NotInitialised)
{
    struct SignalSemaphore raw;
    memset(&raw, 0, sizeof raw);
    EXPECT_DEATH(exec()->ObtainSemaphore(&raw),
                 "exec: ObtainSemaphore: semaphore 0x[0-9a-f]+ was not initialised");
}

TEST_F(SemaphoreMisuse, ExclusiveWhileHoldingShared)
{
    exec()->ObtainSemaphoreShared(&sem);
    EXPECT_DEATH(exec()->ObtainSemaphore(&sem),
                 "exec: ObtainSemaphore: task .* holds semaphore .* shared and asks for it exclusively");
    EXPECT_EQ(exec()->AttemptSemaphore(&sem), 0u);
    exec()->ReleaseSemaphore(&sem);
}

}  // namespace

namespace {

// The reports stay the same for a semaphore whose readers hold it without
// writing it.
TEST_F(SemaphoreMisuse, ACrowdedSemaphoreReportsTheSameMisuse)
{
    crowd(&sem);
    exec()->ObtainSemaphoreShared(&sem);
    EXPECT_DEATH(exec()->ObtainSemaphore(&sem),
                 "exec: ObtainSemaphore: task .* holds semaphore .* shared and asks for it exclusively");
    exec()->ReleaseSemaphore(&sem);
    EXPECT_DEATH(exec()->ReleaseSemaphore(&sem), "exec: ReleaseSemaphore: .* does not hold");
}

}  // namespace

namespace {

// The exclusion checker of debug builds: a semaphore whose protocol lets a
// second holder in beside an exclusive one (here its word and owner wiped
// by hand while another thread holds it) is reported as the second hold is
// granted.
struct BrokenExclusion {
    const char *name;
    bool first_shared;   // the other thread's hold
    bool second_shared;  // the hold that meets it
    const char *report;
};

class ExclusionChecker : public ptest::DeathTest,
                         public ::testing::WithParamInterface<BrokenExclusion> {};

TEST_P(ExclusionChecker, ReportsAHoldThatMeetsAnExclusiveOne)
{
    if (!platform_exclusion_checked())
        GTEST_SKIP() << "the exclusion checker is compiled into debug builds only";
    const BrokenExclusion &c = GetParam();
    struct SignalSemaphore sem;
    exec()->InitSemaphore(&sem);
    Event held, release;
    std::thread other([&] {
        if (c.first_shared)
            exec()->ObtainSemaphoreShared(&sem);
        else
            exec()->ObtainSemaphore(&sem);
        held.set();
        release.wait();
    });
    held.wait();
    sem.ss_State = 0;
    sem.ss_Owner = nullptr;
    EXPECT_DEATH(c.second_shared ? exec()->ObtainSemaphoreShared(&sem)
                                 : exec()->ObtainSemaphore(&sem),
                 c.report);
    release.set();
    other.join();
}

INSTANTIATE_TEST_SUITE_P(
    , ExclusionChecker,
    ::testing::Values(
        BrokenExclusion{"ExclusiveMeetsExclusive", false, false,
                        "exec: ObtainSemaphore: exclusion broken: task 0x[0-9a-f]+ holds semaphore "
                        "0x[0-9a-f]+ exclusively while task 0x[0-9a-f]+ holds it exclusively too"},
        BrokenExclusion{"SharedMeetsExclusive", false, true,
                        "exec: ObtainSemaphoreShared: exclusion broken: task .* holds semaphore .* "
                        "shared while task 0x[0-9a-f]+ holds it exclusively"},
        BrokenExclusion{"ExclusiveMeetsShared", true, false,
                        "exec: ObtainSemaphore: exclusion broken: task .* holds semaphore .* "
                        "exclusively while 1 shared level\\(s\\) of it are held"}),
    [](const ::testing::TestParamInfo<BrokenExclusion> &info) {
        return std::string(info.param.name);
    });

}  // namespace
