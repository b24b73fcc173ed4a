// platform_hold_mode: how a task holds a semaphore, for its own task and,
// while that task stands still, for another.

#include <gtest/gtest.h>

#include <exec/execbase.h>
#include <proto/exec.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/testing.h"

namespace {

// Replays a short list of semaphore calls on the test's own task, then checks the hold mode
// reported from three sides: by that task, by a second thread asking about it, and for the second
// kind of thread itself, which took nothing. Each case brings its steps and the mode expected
// after the last one. The steps run on one task, so an obtain there never waits for another
// holder.
struct ExecIFace *exec()
{
    return (struct ExecIFace *)AbsExecBase->MainInterface;
}

enum Step { OBTAIN, OBTAIN_SHARED, ATTEMPT, ATTEMPT_SHARED, RELEASE };

struct HoldCase {
    // Becomes the test's name suffix, so it must be unique and hold only letters, digits or
    // underscores.
    const char *name;
    std::vector<Step> steps;
    enum platform_hold mode;
};

// Returns void because ASSERT_TRUE can only be used in a function that does.
void apply(struct SignalSemaphore *sem, Step step)
{
    switch (step) {
    case OBTAIN: exec()->ObtainSemaphore(sem); break;
    case OBTAIN_SHARED: exec()->ObtainSemaphoreShared(sem); break;
    case ATTEMPT: ASSERT_TRUE(exec()->AttemptSemaphore(sem)); break;
    case ATTEMPT_SHARED: ASSERT_TRUE(exec()->AttemptSemaphoreShared(sem)); break;
    case RELEASE: exec()->ReleaseSemaphore(sem); break;
    }
}

class HoldMode : public ::testing::TestWithParam<HoldCase> {};

TEST_P(HoldMode, IsWhatTheTaskDidAndOtherTasksSeeIt)
{
    const HoldCase &c = GetParam();
    struct SignalSemaphore sem;
    exec()->InitSemaphore(&sem);
    struct Task *me = exec()->FindTask(nullptr);
    // Net count of holds: obtain, obtain, release gives 1, 2, 1, which leaves one release for the
    // loop at the end.
    int held = 0;
    for (Step s : c.steps) {
        apply(&sem, s);
        held += s == RELEASE ? -1 : 1;
    }
    EXPECT_EQ(platform_hold_mode(me, &sem), c.mode);
    enum platform_hold seen = PLATFORM_HOLD_EXCLUSIVE;
    // The join keeps this task still while the thread asks about it, and makes the result ready to
    // read.
    std::thread([&] { seen = platform_hold_mode(me, &sem); }).join();
    EXPECT_EQ(seen, c.mode) << "as another thread sees it";
    // Starts at a mode other than the expected one, so the check passes only if the thread stored
    // its answer.
    enum platform_hold other = PLATFORM_HOLD_EXCLUSIVE;
    // FindTask runs inside the lambda, so it finds the new thread's task and not the holder.
    std::thread([&] { other = platform_hold_mode(exec()->FindTask(nullptr), &sem); }).join();
    EXPECT_EQ(other, PLATFORM_HOLD_NONE) << "a task that took nothing";
    for (; held > 0; held--)
        exec()->ReleaseSemaphore(&sem);
    EXPECT_EQ(platform_hold_mode(me, &sem), PLATFORM_HOLD_NONE);
}

INSTANTIATE_TEST_SUITE_P(
    , HoldMode,
    ::testing::Values(
        HoldCase{"Nothing", {}, PLATFORM_HOLD_NONE},
        HoldCase{"Shared", {OBTAIN_SHARED}, PLATFORM_HOLD_SHARED},
        HoldCase{"SharedNested", {OBTAIN_SHARED, ATTEMPT_SHARED}, PLATFORM_HOLD_SHARED},
        HoldCase{"SharedNestedThenOneReleased", {OBTAIN_SHARED, OBTAIN_SHARED, RELEASE},
                 PLATFORM_HOLD_SHARED},
        HoldCase{"Exclusive", {OBTAIN}, PLATFORM_HOLD_EXCLUSIVE},
        HoldCase{"Attempted", {ATTEMPT}, PLATFORM_HOLD_EXCLUSIVE},
        HoldCase{"ExclusiveOwnerAsksShared", {OBTAIN, OBTAIN_SHARED}, PLATFORM_HOLD_EXCLUSIVE},
        HoldCase{"SharedAttempted", {ATTEMPT_SHARED}, PLATFORM_HOLD_SHARED},
        HoldCase{"TakenAndGivenBack", {OBTAIN, RELEASE, OBTAIN_SHARED, RELEASE},
                 PLATFORM_HOLD_NONE}),
    [](const ::testing::TestParamInfo<HoldCase> &info) { return std::string(info.param.name); });

}  // namespace
