#ifndef GTHR_TESTS_SCHEDULE_EXPLORE_H
#define GTHR_TESTS_SCHEDULE_EXPLORE_H

// What the scenario programs share: a table of scenarios, each run under
// every strategy (a test case per scenario and strategy), and the few
// things scenario tasks do again and again.
//
// The environment steers a run (make explore sets these):
//   GTHR_SCHEDULE=<replay>   runs only that schedule (as printed on failure)
//   GTHR_SCHEDULES=<n>       schedules per case instead of the case's own
//   GTHR_SEED=<n>            the random and PCT seed
// A failing schedule prints the command that replays it.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dos_library.h"
#include "layer_api.h"
#include "newlib_errno.h"

#include <gtest/gtest.h>

#include <proto/dos.h>
#include <exec/execbase.h>
#include <proto/exec.h>

#include "platform/testing.h"

namespace layer {
namespace schedule_test {

inline struct ExecIFace *exec()
{
    return (struct ExecIFace *)AbsExecBase->MainInterface;
}

// dos_library() (first called from a scenario's set-up, before any schedule
// runs) and the results as newlib numbers them.
using namespace gthr_test;

[[noreturn]] __attribute__((format(printf, 4, 5))) inline void check_failed(
    const char *file, int line, const char *cond, const char *format, ...)
{
    char why[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(why, sizeof why, format, ap);
    va_end(ap);
    platform_scenario_fail("%s:%d: %s: %s", file, line, cond, why);
}

// Fails the schedule unless cond holds.
#define SCENARIO_CHECK(cond, ...)                                 \
    do {                                                          \
        if (!(cond))                                              \
            check_failed(__FILE__, __LINE__, #cond, __VA_ARGS__); \
    } while (0)

// A thread made by __gthread_create running fn(arg).
inline __gthread_t create(void *(*fn)(void *), void *arg)
{
    __gthread_t id = -1;
    int32_t err = __gthread_create(&id, fn, arg);
    SCENARIO_CHECK(err == 0, "create returned %d", (int)err);
    return id;
}

inline void *join(__gthread_t id)
{
    void *value = nullptr;
    int32_t err = __gthread_join(id, &value);
    SCENARIO_CHECK(err == 0, "join(%d) returned %d", (int)id, (int)err);
    return value;
}

// Gives other tasks their turn until flag is set (a scenario's barrier).
inline void yield_until(const std::atomic<bool> &flag)
{
    while (!flag.load())
        exec()->Reschedule();
}

// The absolute deadline `micros` from now on the layer's clock.
inline __gthread_time_t deadline_in(long micros)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    int64_t ns = ((int64_t)now.tv_sec * 1000000 + now.tv_usec + micros) * 1000;
    __gthread_time_t t;
    t.seconds = (decltype(t.seconds))(ns / 1000000000);
    t.nanoseconds = (decltype(t.nanoseconds))(ns % 1000000000);
    return t;
}

inline int64_t now_us()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return (int64_t)now.tv_sec * 1000000 + now.tv_usec;
}

// A condition's wait list is its first word (the waiter that queued last).
inline bool cond_has_waiters(__gthread_cond_t *cond)
{
    void *first;
    memcpy(&first, cond, sizeof first);
    return first != nullptr;
}

// The calling task's wake-up signal is pending: something woke it that no
// wait consumed.
inline bool wake_bit_pending()
{
    return (exec()->SetSignal(0, 0) & SIGF_SINGLE) != 0;
}

struct Scenario {
    const char *name;
    BOOL (*run)(void *);
    void (*setup)();     // once per program, before exploring (may be null)
    uint32 schedules;    // per strategy, on the host; a third under ASan, a tenth
                         // under qemu and TSan
    uint32 most;         // the most schedules one program can run (0: no limit)
    struct platform_paths paths;  // the fast paths it runs (none when left out)
};

// Every fast path a scenario can run; the reader slots shared by lines of
// `lines` tasks when lines is not 0.
constexpr struct platform_paths fast_paths(uint32 lines = 0)
{
    return {TRUE, TRUE, TRUE, TRUE, TRUE, FALSE, lines};
}

enum class Strategy { Exhaustive, Pct, Random };

inline const char *strategy_name(Strategy s)
{
    return s == Strategy::Exhaustive ? "Exhaustive" : s == Strategy::Pct ? "Pct" : "Random";
}

inline uint32 env_number(const char *name, uint32 fallback)
{
    const char *v = getenv(name);
    return v && *v ? (uint32)strtoul(v, nullptr, 0) : fallback;
}

inline uint32 case_schedules(const Scenario &s)
{
#if defined(__powerpc__) || defined(__PPC__) || defined(__SANITIZE_THREAD__)
    uint32 own = s.schedules / 10 > 0 ? s.schedules / 10 : 1;
#elif defined(__SANITIZE_ADDRESS__)
    uint32 own = s.schedules / 3 > 0 ? s.schedules / 3 : 1;
#else
    uint32 own = s.schedules;
#endif
    uint32 n = env_number("GTHR_SCHEDULES", own);
    return s.most && n > s.most ? s.most : n;
}

// Explores the scenario and reports a failing schedule with its replay.
inline void explore(const Scenario &s, Strategy strategy)
{
    if (s.setup)
        s.setup();
    platform_wait_processes_ended();  // the set-up's threads are out of the way
    struct platform_explore_options options = {};
    options.strategy = strategy == Strategy::Exhaustive ? PLATFORM_EXHAUSTIVE
                       : strategy == Strategy::Pct      ? PLATFORM_PCT
                                                        : PLATFORM_RANDOM;
    options.schedules = case_schedules(s);
    options.seed = env_number("GTHR_SEED", 12);
    options.depth = 3;
    options.preemptions = 2;
    options.max_steps = 20000;  // a hundred times what a scenario takes
    options.replay = getenv("GTHR_SCHEDULE");
    options.paths = s.paths;
    static struct platform_explore_result result;
    BOOL ok = platform_explore(s.run, nullptr, &options, &result);
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    EXPECT_TRUE(ok) << result.message << "\nafter " << result.schedules
                    << " schedule(s); the tasks then:\n"
                    << result.dump << "replay: GTHR_SCHEDULE=" << result.replay << " "
                    << GTHR_TEST_PROGRAM << " --gtest_filter=" << info->test_suite_name() << "."
                    << info->name();
    EXPECT_GE(result.schedules, 1u);
    printf("%s under %s: %u schedule(s)%s, %llu switch points\n", s.name,
           strategy_name(strategy), (unsigned)result.schedules,
           result.exhausted ? " (all within the bound)" : "",
           (unsigned long long)result.steps);
}

// The test cases: every scenario of the table under every strategy.
#define SCHEDULE_SCENARIOS(suite, table)                                                      \
    class suite : public ::testing::TestWithParam<std::tuple<int, Strategy>> {};              \
    TEST_P(suite, HoldsInEverySchedule)                                                       \
    {                                                                                         \
        explore(table[std::get<0>(GetParam())], std::get<1>(GetParam()));                     \
    }                                                                                         \
    INSTANTIATE_TEST_SUITE_P(                                                                 \
        , suite,                                                                              \
        ::testing::Combine(::testing::Range(0, (int)(sizeof table / sizeof table[0])),        \
                           ::testing::Values(Strategy::Exhaustive, Strategy::Pct,             \
                                             Strategy::Random)),                              \
        [](const ::testing::TestParamInfo<std::tuple<int, Strategy>> &info) {                 \
            return std::string(table[std::get<0>(info.param)].name) + "_" +                   \
                   strategy_name(std::get<1>(info.param));                                    \
        })

}  // namespace schedule_test
}  // namespace layer

#endif
