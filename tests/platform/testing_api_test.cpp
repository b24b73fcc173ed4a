// The test-only API itself: call counts summed over live and ended tasks,
// their reset, debug output and its capture, service names.

#include "platform_test.h"

#include <atomic>
#include <thread>
#include <vector>

using ptest::dos;
using ptest::exec;

namespace {

TEST(Counts, SumCallsOfEveryTaskLiveOrEnded)
{
    // The totals below are exact, so calls made before this test must not be in them.
    platform_reset_calls();
    struct SignalSemaphore sem;
    exec()->InitSemaphore(&sem);
    const int threads = 3;
    const int each = 100;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&] {
            for (int i = 0; i < each; i++) {
                exec()->ObtainSemaphore(&sem);
                exec()->ReleaseSemaphore(&sem);
            }
        });
    for (auto &t : pool)
        t.join();  // their tasks have ended: the counts stay
    for (int i = 0; i < 5; i++)
        exec()->FindTask(nullptr);
    // Three tasks of 100 rounds each give 300, although the tasks that made the calls no longer
    // exist.
    EXPECT_EQ(platform_calls(PS_ObtainSemaphore), (uint32)(threads * each));
    EXPECT_EQ(platform_calls(PS_ReleaseSemaphore), (uint32)(threads * each));
    EXPECT_EQ(platform_calls(PS_InitSemaphore), 1u);
    EXPECT_EQ(platform_calls(PS_FindTask), 5u);
    // Nothing in this test calls AllocVec, so zero shows that the other services' calls are not
    // booked under it.
    EXPECT_EQ(platform_calls(PS_AllocVec), 0u);
    platform_reset_calls();
    EXPECT_EQ(platform_calls(PS_ObtainSemaphore), 0u);
}

// Runs as a process of its own and pairs one AllocVec with one FreeVec, so a process that ends
// adds exactly one to both counts.
int32 count_in_process(STRPTR, int32, APTR)
{
    void *p = exec()->AllocVec(8, 0);
    exec()->FreeVec(p);
    return 0;
}

TEST(Counts, IncludeProcessesThatEnded)
{
    platform_reset_calls();
    for (int i = 0; i < 3; i++)
        ASSERT_NE(dos()->CreateNewProcTags(NP_Entry, (Tag)count_in_process, TAG_DONE), nullptr);
    // The processes run independently of their creator; without this wait the counts could be read
    // before the last of them has made its calls.
    platform_wait_processes_ended();
    // Calls through the tag form, CreateNewProcTags, are counted under PS_CreateNewProc.
    EXPECT_EQ(platform_calls(PS_CreateNewProc), 3u);
    EXPECT_EQ(platform_calls(PS_AllocVec), 3u);
    EXPECT_EQ(platform_calls(PS_FreeVec), 3u);
}

TEST(Counts, EveryServiceHasItsName)
{
    EXPECT_STREQ(platform_service_name(PS_AllocVec), "AllocVec");
    EXPECT_STREQ(platform_service_name(PS_ObtainSemaphoreShared), "ObtainSemaphoreShared");
    EXPECT_STREQ(platform_service_name(PS_WaitIO), "WaitIO");
    EXPECT_STREQ(platform_service_name(PS_Delay), "Delay");
    // Runs up to PS_COUNT, so a service added to the enum later is checked for a name without a
    // change here.
    for (int s = 0; s < PS_COUNT; s++)
        EXPECT_NE(platform_service_name((enum platform_service)s), nullptr);
}

TEST(Debug, CaptureCollectsFormattedOutput)
{
    platform_capture_debug_begin();
    exec()->DebugPrintF("threadimpl: plain line.\n");
    exec()->DebugPrintF("value %d, %s\n", 42, "text");
    platform_capture_debug_end();
    exec()->DebugPrintF("%s", "");  // not captured any more: goes to stderr
    // The captured text stays readable after the capture has ended, and the line printed since
    // then is not in it.
    EXPECT_STREQ(platform_captured_debug(), "threadimpl: plain line.\nvalue 42, text\n");
    // Beginning a new capture drops the text of the previous one, which is why the buffer reads as
    // empty before anything is printed.
    platform_capture_debug_begin();
    EXPECT_STREQ(platform_captured_debug(), "");
    platform_capture_debug_end();
}

TEST(Debug, WritesToStandardErrorWhenNotCapturing)
{
    ::testing::internal::CaptureStderr();
    exec()->DebugPrintF("to stderr %u\n", 7u);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "to stderr 7\n");
}

TEST(Debug, CaptureKeepsWholeLinesFromManyTasks)
{
    platform_capture_debug_begin();
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; t++)
        pool.emplace_back([t] {
            for (int i = 0; i < 50; i++)
                exec()->DebugPrintF("line from %d\n", t);
        });
    for (auto &t : pool)
        t.join();
    platform_capture_debug_end();
    std::string text = platform_captured_debug();
    size_t lines = 0;
    // "line from " has 10 characters and the task number, 0 to 3, is one digit, so the newline
    // must sit at pos + 11. Output mixed in from another task would upset this check or the count.
    for (size_t pos = 0; (pos = text.find("line from ", pos)) != std::string::npos; pos++) {
        EXPECT_EQ(text[pos + 11], '\n');
        lines++;
    }
    // Four tasks with 50 lines each.
    EXPECT_EQ(lines, 200u);
}

}  // namespace
