// The settings of an exploration's paths. A schedule found with the fast
// paths on replays in a fresh program the way it ran: the same failure, after the same switch points. The scenario
// fails on purpose in the schedules where the writer gets in after exactly
// one of the two readers has looked, which turns on the order of steps
// inside the reader bias (a reader's slot publish and re-check against the
// writer's end of the bias and its drain) and inside Wait and Signal.

#include "explore.h"
#include "self_exec.h"

namespace layer {
namespace schedule_test {
namespace {

struct SignalSemaphore sem;
std::atomic<int> looked;
std::atomic<struct Task *> main_task;

void look(void *)
{
    exec()->ObtainSemaphoreShared(&sem);
    exec()->ObtainSemaphoreShared(&sem);
    looked++;
    exec()->ReleaseSemaphore(&sem);
    exec()->ReleaseSemaphore(&sem);
    exec()->Signal(main_task.load(), SIGF_SINGLE);
}

void write(void *)
{
    exec()->ObtainSemaphore(&sem);
    int seen = looked;
    exec()->ReleaseSemaphore(&sem);
    SCENARIO_CHECK(seen != 1, "the writer got in between the readers");
}

BOOL writer_between_readers(void *)
{
    exec()->InitSemaphore(&sem);
    looked = 0;
    main_task = exec()->FindTask(nullptr);
    exec()->SetSignal(0, SIGF_SINGLE);
    struct Task *r1 = platform_scenario_thread(look, nullptr);
    struct Task *r2 = platform_scenario_thread(look, nullptr);
    struct Task *w = platform_scenario_thread(write, nullptr);
    for (int i = 0; i < 2; i++)
        if (looked < 2)
            exec()->Wait(SIGF_SINGLE);
    platform_scenario_wait(r1);
    platform_scenario_wait(w);
    platform_scenario_wait(r2);
    exec()->SetSignal(0, SIGF_SINGLE);
    return TRUE;
}

// What identifies a failed schedule: its message and the line of the dump
// that counts its switch points.
std::string failure_of(const struct platform_explore_result &result)
{
    std::string dump = result.dump;
    size_t at = dump.find("virtual clock");
    std::string steps = at == std::string::npos ? "" : dump.substr(at, dump.find('\n', at) - at);
    return std::string(result.message) + " | " + steps;
}

bool explore_once(const char *replay, struct platform_explore_result *result)
{
    struct platform_explore_options options = {};
    options.strategy = PLATFORM_EXHAUSTIVE;
    options.schedules = 3000;
    options.preemptions = 2;
    options.max_steps = 20000;
    options.replay = replay;
    options.paths = fast_paths();
    return platform_explore(writer_between_readers, nullptr, &options, result);
}

// Runs this program's replay case with the replay string; returns its
// output.
std::string run_replay(const std::string &replay)
{
    return gthr_test::run_self({"--gtest_filter=Replay.DISABLED_PrintsTheFailureOfItsSchedule",
                                "--gtest_also_run_disabled_tests"},
                               "GTHR_REPLAY_OF=" + replay, 1)
        .output;
}

TEST(Replay, OfAScheduleFoundWithTheFastPathsFailsTheSameWay)
{
    static struct platform_explore_result found;
    ASSERT_FALSE(explore_once(nullptr, &found)) << "no schedule puts the writer between readers";
    printf("found: %s, replayed by %s\n", failure_of(found).c_str(), found.replay);
    std::string output = run_replay(found.replay);
    EXPECT_NE(output.find("replayed: " + failure_of(found) + "\n"), std::string::npos)
        << "the exploration's failure: " << failure_of(found) << "\nthe replay printed:\n"
        << output;
}

// The replay half, run only by the case above, in a program of its own.
TEST(Replay, DISABLED_PrintsTheFailureOfItsSchedule)
{
    const char *replay = getenv("GTHR_REPLAY_OF");
    ASSERT_NE(replay, nullptr);
    static struct platform_explore_result replayed;
    EXPECT_FALSE(explore_once(replay, &replayed));
    printf("replayed: %s\n", failure_of(replayed).c_str());
    fflush(stdout);
}

// A scenario's requests run on its virtual clock: the timer thread cannot
// be one of its paths.
TEST(Paths, TheTimerThreadIsRefused)
{
    gthr_test::use_reexecuting_death_tests();
    struct platform_explore_options options = {};
    options.paths = fast_paths();
    options.paths.timer_thread = TRUE;
    static struct platform_explore_result result;
    EXPECT_DEATH(platform_explore(writer_between_readers, nullptr, &options, &result),
                 "platform: platform_explore: a scenario's requests run on its virtual clock");
}

}  // namespace
}  // namespace schedule_test
}  // namespace layer
