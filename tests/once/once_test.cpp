// __gthread_active_p and __gthread_once: the record's two bytes, the
// refusal of null arguments, and the race of many threads on one record.
// Every case runs in a fresh process, so the layer is unbound at its start.

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing.h"
#include "support.h"

#include "layer_api.h"  // last: see there

namespace layer {
namespace {

uint64_t all_service_calls()
{
    uint64_t sum = 0;
    for (int s = 0; s < PS_COUNT; s++)
        sum += platform_calls(static_cast<platform_service>(s));
    return sum;
}

__gthread_once_t record_of(std::initializer_list<unsigned char> bytes)
{
    unsigned char raw[sizeof(__gthread_once_t)] = {};
    size_t i = 0;
    for (unsigned char b : bytes)
        raw[i++] = b;
    __gthread_once_t once;
    std::memcpy(&once, raw, sizeof once);
    return once;
}

bool same_bytes(const __gthread_once_t &a, const __gthread_once_t &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

std::atomic<int> runs{0};
void count_run() { runs++; }

TEST(ActiveP, IsOneBeforeAnyOtherCallAndUsesNoService)
{
    const uint64_t before = all_service_calls();
    EXPECT_EQ(__gthread_active_p(), 1);
    EXPECT_EQ(__gthread_active_p(), 1);
    EXPECT_EQ(all_service_calls(), before);
}

TEST(Once, NullRecordOrFunctionIsRefusedAndNothingIsCalled)
{
    struct Case {
        const char *what;
        bool with_record;
        bool with_function;
    };
    const Case cases[] = {
        {"null record", false, true},
        {"null function", true, false},
        {"both null", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        __gthread_once_t once = record_of({0, 0, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a});
        const __gthread_once_t image = once;
        const uint64_t calls = all_service_calls();
        EXPECT_EQ(__gthread_once(c.with_record ? &once : nullptr,
                                 c.with_function ? count_run : nullptr),
                  22);
        EXPECT_EQ(runs.load(), 0);
        EXPECT_TRUE(same_bytes(once, image));
        EXPECT_EQ(all_service_calls(), calls);
    }
    // The record refused above is still fresh.
    __gthread_once_t once = __GTHREAD_ONCE_INIT;
    EXPECT_EQ(__gthread_once(&once, count_run), 0);
    EXPECT_EQ(runs.load(), 1);
}

TEST(Once, FirstCallRunsTheFunctionLaterCallsDoNot)
{
    // The unused six bytes carry a pattern the layer must leave alone.
    __gthread_once_t once = record_of({0, 0, 1, 2, 3, 4, 5, 6});
    const uint64_t open_library = platform_calls(PS_OpenLibrary);
    EXPECT_EQ(__gthread_once(&once, count_run), 0);
    EXPECT_EQ(runs.load(), 1);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(__gthread_once(&once, count_run), 0);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(same_bytes(once, record_of({1, 1, 1, 2, 3, 4, 5, 6})));
    // __gthread_once is not an operation that binds the interfaces.
    EXPECT_EQ(platform_calls(PS_OpenLibrary), open_library);
}

TEST(Once, RecordWhoseDoneByteIsSetNeverRuns)
{
    const std::vector<__gthread_once_t> done_records = {
        record_of({1, 0}),
        record_of({1, 1}),
        record_of({0x80, 0}),
        record_of({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
    };
    for (size_t i = 0; i < done_records.size(); i++) {
        SCOPED_TRACE(i);
        __gthread_once_t once = done_records[i];
        EXPECT_EQ(__gthread_once(&once, count_run), 0);
        EXPECT_EQ(__gthread_once(&once, count_run), 0);
        EXPECT_TRUE(same_bytes(once, done_records[i]));
    }
    EXPECT_EQ(runs.load(), 0);
}

__gthread_once_t outer_once = __GTHREAD_ONCE_INIT;
__gthread_once_t inner_once = __GTHREAD_ONCE_INIT;
std::atomic<int> outer_runs{0};
std::atomic<int> inner_runs{0};
void inner_init() { inner_runs++; }
void outer_init()
{
    outer_runs++;
    EXPECT_EQ(__gthread_once(&inner_once, inner_init), 0);
    EXPECT_EQ(inner_runs.load(), 1);
}

TEST(Once, InitialiserMayRunOnceStepsOnOtherRecords)
{
    EXPECT_EQ(__gthread_once(&outer_once, outer_init), 0);
    EXPECT_EQ(__gthread_once(&outer_once, outer_init), 0);
    EXPECT_EQ(__gthread_once(&inner_once, inner_init), 0);
    EXPECT_EQ(outer_runs.load(), 1);
    EXPECT_EQ(inner_runs.load(), 1);
}

// The race: the winner's function does not return before every other
// thread has arrived and at least one of them is seen waiting (yielding the
// processor through Reschedule). Its effects are plain memory; a loser that
// returned early would read them unsynchronised.
namespace race {

__gthread_once_t once = __GTHREAD_ONCE_INIT;
int threads = 0;
std::atomic<int> arrived{0};
std::atomic<int> function_runs{0};
std::atomic<bool> function_returned{false};
uint32 reschedules_before = 0;
int effect[64];

void slow_init()
{
    function_runs++;
    EXPECT_TRUE(gthr_test::wait_until([] { return arrived.load() == threads; }));
    EXPECT_TRUE(gthr_test::wait_until(
        [] { return platform_calls(PS_Reschedule) > reschedules_before; }));
    for (int i = 0; i < 64; i++)
        effect[i] = i * 7;
    function_returned = true;
}

}  // namespace race

TEST(Once, ManyThreadsOnOneFreshRecordAsTheirFirstCall)
{
    race::threads = static_cast<int>(gthr_test::scaled(8, 2));
    ASSERT_GE(race::threads, 2);
    race::reschedules_before = platform_calls(PS_Reschedule);
    std::atomic<bool> go{false};
    std::vector<int> results(race::threads, -1);
    std::vector<char> saw_return(race::threads, 0);
    std::vector<int> effect_sum(race::threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < race::threads; t++) {
        pool.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            race::arrived++;
            results[t] = __gthread_once(&race::once, race::slow_init);
            saw_return[t] = race::function_returned.load();
            for (int i = 0; i < 64; i++)
                effect_sum[t] += race::effect[i];
        });
    }
    go = true;
    for (auto &th : pool)
        th.join();
    EXPECT_EQ(race::function_runs.load(), 1);
    for (int t = 0; t < race::threads; t++) {
        SCOPED_TRACE(t);
        EXPECT_EQ(results[t], 0);
        EXPECT_TRUE(saw_return[t]);
        EXPECT_EQ(effect_sum[t], 7 * 63 * 64 / 2);
    }
}

}  // namespace
}  // namespace layer
