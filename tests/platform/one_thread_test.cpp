// Signal semaphores in a process that has never made a thread, where their
// fast paths move the word with plain loads and stores, and across the start
// of its first thread, where the locked path takes over a word the plain one
// wrote. GoogleTest's run has a thread (the watchdog's) by the time a test
// starts, so each case runs in a new run of this program with
// GTHR_ONE_THREAD_CASE=<case> in its environment: the case runs from a
// static initialiser, before main, writes "fail: ..." lines and "done" to
// standard error and exits; the test beside it checks what the run wrote
// and how it ended.

#include "platform_test.h"

#include <gmock/gmock.h>

#include <poll.h>
#include <signal.h>
#include <sys/single_threaded.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using ptest::exec;

namespace {

// ---- the cases, run in the child ----------------------------------------------

bool child_failed = false;

#define CHILD_CHECK(cond)                                                          \
    do {                                                                           \
        if (!(cond)) {                                                             \
            fprintf(stderr, "fail: %s:%d: %s\n", __FILE__, __LINE__, #cond);       \
            child_failed = true;                                                   \
        }                                                                          \
    } while (0)

// The calls of each semaphore service since the last reset.
struct Calls {
    uint32 obtain, shared, attempt, attempt_shared, release;
};

Calls calls()
{
    return {platform_calls(PS_ObtainSemaphore), platform_calls(PS_ObtainSemaphoreShared),
            platform_calls(PS_AttemptSemaphore), platform_calls(PS_AttemptSemaphoreShared),
            platform_calls(PS_ReleaseSemaphore)};
}

bool same(const Calls &a, const Calls &b)
{
    return a.obtain == b.obtain && a.shared == b.shared && a.attempt == b.attempt &&
           a.attempt_shared == b.attempt_shared && a.release == b.release;
}

// Nesting of every kind, the counts, and attempts that must fail, all
// before the first thread; then semaphores held across its start, which
// other threads find held, and which end free.
void holds_and_the_first_thread()
{
    struct SignalSemaphore a, b;
    exec()->InitSemaphore(&a);
    exec()->InitSemaphore(&b);
    platform_reset_calls();

    exec()->ObtainSemaphore(&a);
    exec()->ObtainSemaphore(&a);
    CHILD_CHECK(exec()->AttemptSemaphore(&a) != 0);
    exec()->ObtainSemaphoreShared(&a);  // shared under exclusive
    CHILD_CHECK(exec()->AttemptSemaphoreShared(&a) != 0);
    CHILD_CHECK(platform_hold_mode(exec()->FindTask(nullptr), &a) == PLATFORM_HOLD_EXCLUSIVE);
    for (int level = 0; level < 5; level++)
        exec()->ReleaseSemaphore(&a);
    CHILD_CHECK(platform_hold_mode(exec()->FindTask(nullptr), &a) == PLATFORM_HOLD_NONE);

    exec()->ObtainSemaphoreShared(&b);
    exec()->ObtainSemaphoreShared(&b);
    CHILD_CHECK(exec()->AttemptSemaphoreShared(&b) != 0);
    CHILD_CHECK(exec()->AttemptSemaphore(&b) == 0);  // its own shared hold is in the way
    CHILD_CHECK(platform_hold_mode(exec()->FindTask(nullptr), &b) == PLATFORM_HOLD_SHARED);
    for (int level = 0; level < 3; level++)
        exec()->ReleaseSemaphore(&b);
    CHILD_CHECK(exec()->AttemptSemaphore(&b) != 0);  // free again
    exec()->ReleaseSemaphore(&b);
    CHILD_CHECK(same(calls(), Calls{2, 3, 3, 2, 9}));
    CHILD_CHECK(__libc_single_threaded);

    // Held across the start of the first thread: a exclusively, b shared.
    exec()->ObtainSemaphore(&a);
    exec()->ObtainSemaphoreShared(&b);
    std::thread first([&] {
        CHILD_CHECK(!__libc_single_threaded);
        CHILD_CHECK(exec()->AttemptSemaphore(&a) == 0);
        CHILD_CHECK(exec()->AttemptSemaphoreShared(&a) == 0);
        CHILD_CHECK(exec()->AttemptSemaphore(&b) == 0);
        CHILD_CHECK(exec()->AttemptSemaphoreShared(&b) != 0);  // beside main's hold
        exec()->ReleaseSemaphore(&b);
    });
    first.join();
    // The second obtains a, waiting for main's release if it comes first.
    std::thread second([&] {
        exec()->ObtainSemaphore(&a);
        exec()->ReleaseSemaphore(&a);
    });
    exec()->ReleaseSemaphore(&a);
    exec()->ReleaseSemaphore(&b);
    second.join();
    std::thread third([&] {
        CHILD_CHECK(exec()->AttemptSemaphore(&a) != 0);
        CHILD_CHECK(exec()->AttemptSemaphore(&b) != 0);
        exec()->ReleaseSemaphore(&b);
        exec()->ReleaseSemaphore(&a);
    });
    third.join();
    CHILD_CHECK(exec()->AttemptSemaphore(&a) != 0 && exec()->AttemptSemaphore(&b) != 0);
}

struct SignalSemaphore misused;

void release_without_holding()
{
    exec()->ReleaseSemaphore(&misused);
}

void release_once_too_often()
{
    exec()->ObtainSemaphore(&misused);
    exec()->ObtainSemaphoreShared(&misused);
    exec()->ReleaseSemaphore(&misused);
    exec()->ReleaseSemaphore(&misused);
    exec()->ReleaseSemaphore(&misused);
}

void release_shared_once_too_often()
{
    exec()->ObtainSemaphoreShared(&misused);
    exec()->ReleaseSemaphore(&misused);
    exec()->ReleaseSemaphore(&misused);
}

void exclusive_while_holding_shared()
{
    exec()->ObtainSemaphoreShared(&misused);
    exec()->ObtainSemaphore(&misused);
}

void too_many_shared_holds()
{
    static struct SignalSemaphore many[65];
    for (struct SignalSemaphore &s : many) {
        exec()->InitSemaphore(&s);
        exec()->ObtainSemaphoreShared(&s);
    }
}

struct Case {
    const char *name;
    void (*run)();
    const char *report;  // the misuse report that ends the run; null: it ends well
};

const Case cases[] = {
    {"HoldsAndTheFirstThread", holds_and_the_first_thread, nullptr},
    {"ReleaseWithoutHolding", release_without_holding,
     "exec: ReleaseSemaphore: task 0x[0-9a-f]+ does not hold semaphore 0x[0-9a-f]+"},
    {"ReleaseOnceTooOften", release_once_too_often, "exec: ReleaseSemaphore: .* does not hold"},
    {"ReleaseSharedOnceTooOften", release_shared_once_too_often,
     "exec: ReleaseSemaphore: .* does not hold"},
    {"ExclusiveWhileHoldingShared", exclusive_while_holding_shared,
     "exec: ObtainSemaphore: task .* holds semaphore .* shared and asks for it exclusively"},
    {"TooManySharedHolds", too_many_shared_holds,
     "exec: ObtainSemaphoreShared: task .* holds more than 64 semaphores shared"},
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// Runs the case the environment names, if any, and ends the run.
const bool child_ran = [] {
    const char *name = getenv("GTHR_ONE_THREAD_CASE");
    if (!name)
        return false;
    if (!__libc_single_threaded) {
        fprintf(stderr, "not one thread\n");
        _exit(3);
    }
    for (const Case &c : cases) {
        if (strcmp(c.name, name) != 0)
            continue;
        exec()->InitSemaphore(&misused);
        fprintf(stderr, "running\n");
        c.run();
        fprintf(stderr, "done\n");
        _exit(child_failed ? 1 : 0);
    }
    fprintf(stderr, "no case %s\n", name);
    _exit(2);
}();

// ---- the tests, run in the parent -----------------------------------------------

gthr_test::SelfRun run_case(const char *name)
{
    return gthr_test::run_self({}, std::string("GTHR_ONE_THREAD_CASE=") + name, 2);
}

class OneThread : public ::testing::TestWithParam<Case> {};

TEST_P(OneThread, RunsAsTheThreadedPathDoes)
{
    const Case &c = GetParam();
    gthr_test::SelfRun run = run_case(c.name);
    if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 3)
        GTEST_SKIP() << "this build's run has a thread before main (" << run.output << ")";
    ASSERT_NE(run.output.find("running\n"), std::string::npos) << run.output;
    if (!c.report) {
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
        EXPECT_NE(run.output.find("done\n"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("fail:"), std::string::npos) << run.output;
        return;
    }
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT)
        << "status " << run.status << "\n"
        << run.output;
    EXPECT_THAT(run.output, ::testing::ContainsRegex(c.report));
    EXPECT_EQ(run.output.find("done\n"), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(, OneThread, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
