// The thread registry: who gets which identifier, which identifiers name
// nothing, records that outlive their threads, a new process at a finished
// thread's address (also when it was the first one's), and what creation
// leaves behind when memory, the registry itself or DOS's process creation
// fails, alone or overtaken by another creation.

#include <atomic>
#include <climits>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "support.h"
#include "thread_helpers.h"

namespace threads_test {
namespace {

void *const kUntouched = reinterpret_cast<void *>(uintptr_t{0xfeed});
constexpr __gthread_t kNoId = -77;

void *return_arg(void *arg)
{
    return arg;
}

TEST(Registry, TheFirstProcessToNeedItIsZeroWhoeverItIs)
{
    HostThread first;
    EXPECT_EQ(first.run([] { return __gthread_self(); }), 0);
    EXPECT_EQ(__gthread_self(), -1) << "the main thread came second and was never registered";

    __gthread_t a = kNoId, b = kNoId;
    ASSERT_EQ(__gthread_create(&a, return_arg, nullptr), 0);
    ASSERT_EQ(__gthread_create(&b, return_arg, nullptr), 0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    join(a);
    join(b);

    // Record 0 has no thread function: its own process may not join it,
    // and nobody else can ever see it finish.
    EXPECT_EQ(first.run([] { return __gthread_join(0, nullptr); }), kEDEADLK);
    EXPECT_EQ(__gthread_join(0, nullptr), kEINVAL);
}

TEST(Registry, JoinAndDetachBeforeAnyRegistryFindNothing)
{
    void *value = kUntouched;
    EXPECT_EQ(__gthread_join(0, &value), kESRCH);
    EXPECT_EQ(__gthread_detach(0), kESRCH);
    EXPECT_EQ(value, kUntouched);
    // Neither brought the registry up: the caller still becomes 0.
    EXPECT_EQ(__gthread_self(), 0);
}

TEST(Registry, IdentifiersNoRecordHoldsAreRefused)
{
    ASSERT_EQ(__gthread_self(), 0);
    __gthread_t made = kNoId;
    ASSERT_EQ(__gthread_create(&made, return_arg, nullptr), 0);
    ASSERT_EQ(made, 1);
    join(made);

    for (__gthread_t id : {-1, 2, 3, 1000, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(id);
        void *value = kUntouched;
        EXPECT_EQ(__gthread_join(id, &value), kESRCH);
        EXPECT_EQ(value, kUntouched);
        EXPECT_EQ(__gthread_detach(id), kESRCH);
        EXPECT_EQ(__gthread_join(id, nullptr), kESRCH);
    }
}

TEST(Registry, ARecordOutlivesItsThread)
{
    int token = 0;
    __gthread_t id = kNoId;
    ASSERT_EQ(__gthread_create(&id, return_arg, &token), 0);
    EXPECT_EQ(join(id), &token);
    platform_wait_processes_ended();

    EXPECT_EQ(join(id), &token);
    EXPECT_EQ(__gthread_detach(id), 0);
    EXPECT_EQ(join(id), &token);
    // Its identifier is not handed out again.
    __gthread_t next = kNoId;
    ASSERT_EQ(__gthread_create(&next, return_arg, nullptr), 0);
    EXPECT_EQ(next, id + 1);
    join(next);
}

// What a process that the registry does not know saw of the layer.
// A process the registry does not know also has its untimed condition
// wait refused, at once and with its mutex still held.
struct Probe {
    struct Task *task = nullptr;
    __gthread_t self = kNoId;
    int timed_wait = 0;
    int wait = 0;
    int trylock_after_wait = 0;
};

int32 probe_entry(STRPTR, int32, APTR)
{
    Probe *probe = static_cast<Probe *>(task_self()->tc_UserData);
    probe->task = task_self();
    probe->self = __gthread_self();
    probe->timed_wait = timed_wait_past();
    if (probe->self == -1) {
        __gthread_mutex_t mutex;
        __gthread_cond_t cond;
        __gthread_mutex_init(&mutex);
        __gthread_cond_init(&cond);
        EXPECT_EQ(__gthread_mutex_lock(&mutex), 0);
        probe->wait = __gthread_cond_wait(&cond, &mutex);
        probe->trylock_after_wait = trylock_elsewhere(&mutex);
        EXPECT_EQ(__gthread_mutex_unlock(&mutex), 0);
    }
    return 0;
}

// A process made straight through DOS, not through __gthread_create.
Probe run_probe()
{
    Probe probe;
    struct Process *p = dos()->CreateNewProcTags(NP_Entry, (Tag)&probe_entry,
                                                  NP_UserData, (Tag)&probe, TAG_DONE);
    EXPECT_NE(p, nullptr);
    platform_wait_processes_ended();
    return probe;
}

TEST(Registry, ANewProcessAtAFinishedThreadsAddressIsNotTakenForIt)
{
    dos();
    ASSERT_EQ(__gthread_self(), 0);
    platform_reuse_process_addresses(TRUE);

    struct Task *first_task = nullptr;
    int token = 0;
    __gthread_t first = spawn([&]() -> void * {
        first_task = task_self();
        return &token;
    });
    EXPECT_EQ(join(first), &token);
    platform_wait_processes_ended();

    platform_reset_calls();
    Probe stranger = run_probe();
    ASSERT_EQ(stranger.task, first_task) << "the platform did not reuse the address";
    EXPECT_EQ(stranger.self, -1);
    EXPECT_EQ(stranger.timed_wait, -1);
    EXPECT_EQ(stranger.wait, kEINVAL) << "the wait was queued on the finished thread's record";
    EXPECT_EQ(stranger.trylock_after_wait, kEBUSY) << "the refused wait let go of the mutex";
    EXPECT_EQ(platform_calls(PS_CreateMsgPort), 0u) << "a timer was opened on someone's record";

    // A thread created at the same address is known by its own record.
    struct Task *second_task = nullptr;
    __gthread_t second_self = kNoId;
    int second_wait = -2;
    __gthread_t second = spawn([&]() -> void * {
        second_task = task_self();
        second_self = __gthread_self();
        second_wait = timed_wait_past();
        return nullptr;
    });
    EXPECT_EQ(join(second), nullptr);
    ASSERT_EQ(second_task, first_task) << "the platform did not reuse the address";
    EXPECT_EQ(second_self, second);
    EXPECT_EQ(second_wait, 0);

    EXPECT_EQ(join(first), &token);
    platform_wait_processes_ended();
    platform_reuse_process_addresses(FALSE);
}

// The first record's process may end without the layer knowing. A thread
// created at its address shows that it has: from then on no task there is
// taken for identifier 0.
TEST(Registry, AProcessAtTheAddressOfAnEndedFirstProcessIsNotTakenForIt)
{
    dos();
    platform_reuse_process_addresses(TRUE);
    Probe first = run_probe();
    ASSERT_EQ(first.self, 0) << "the probe was not the registry's first user";

    struct Task *created_task = nullptr;
    __gthread_t created_self = kNoId;
    __gthread_t created = spawn([&]() -> void * {
        created_task = task_self();
        created_self = __gthread_self();
        return nullptr;
    });
    EXPECT_EQ(join(created), nullptr);
    platform_wait_processes_ended();
    ASSERT_EQ(created_task, first.task) << "the platform did not reuse the address";
    EXPECT_EQ(created, 1);
    EXPECT_EQ(created_self, created);

    platform_reset_calls();
    Probe stranger = run_probe();
    ASSERT_EQ(stranger.task, first.task) << "the platform did not reuse the address";
    EXPECT_EQ(stranger.self, -1);
    EXPECT_EQ(stranger.timed_wait, -1);
    EXPECT_EQ(stranger.wait, kEINVAL) << "the wait was queued on record 0";
    EXPECT_EQ(stranger.trylock_after_wait, kEBUSY) << "the refused wait let go of the mutex";
    EXPECT_EQ(platform_calls(PS_CreateMsgPort), 0u) << "a timer was opened on record 0";

    // Record 0 keeps its identifier and still has no thread to join.
    EXPECT_EQ(__gthread_join(0, nullptr), kEINVAL);
    EXPECT_EQ(__gthread_self(), -1);
    platform_reuse_process_addresses(FALSE);
}

// AllocVec calls when the registry first comes up: 1 the registry, 2 the
// record of the first process. Either failing leaves no registry for the
// rest of the run.
class NoRegistry : public testing::TestWithParam<uint32> {};

TEST_P(NoRegistry, EveryOperationReportsItAndNothingIsRetried)
{
    __gthread_mutex_t mutex;
    __gthread_mutex_init(&mutex);
    EXPECT_EQ(__gthread_yield(), 0);  // binds the interfaces, needs no registry
    uint32 blocks = platform_live(PO_Memory);
    uint64_t bytes = platform_live_bytes();
    platform_reset_calls();

    platform_fail_call(PS_AllocVec, GetParam());
    EXPECT_EQ(__gthread_self(), -1);
    platform_fail_call(PS_AllocVec, 0);
    EXPECT_EQ(platform_calls(PS_AllocVec), GetParam());
    EXPECT_EQ(platform_live(PO_Memory), blocks);
    EXPECT_EQ(platform_live_bytes(), bytes);

    // Without a registry, self and the timed wait's timer look for the
    // caller's task and take no lock.
    platform_reset_calls();
    EXPECT_EQ(__gthread_self(), -1);
    ASSERT_EQ(__gthread_mutex_lock(&mutex), 0);
    EXPECT_EQ(timed_wait_past(&mutex), -1);
    EXPECT_EQ(__gthread_mutex_unlock(&mutex), 0);
    EXPECT_EQ(platform_calls(PS_FindTask), 2u);
    EXPECT_EQ(platform_calls(PS_ObtainSemaphoreShared), 0u);
    EXPECT_EQ(platform_calls(PS_ObtainSemaphore), 1u) << "the mutex";

    platform_reset_calls();
    for (int round = 0; round < 2; round++) {
        __gthread_t id = kNoId;
        EXPECT_EQ(__gthread_create(&id, return_arg, nullptr), kENOMEM);
        EXPECT_EQ(id, kNoId);
        EXPECT_EQ(__gthread_self(), -1);
        for (__gthread_t any : {-1, 0, 1}) {
            void *value = kUntouched;
            EXPECT_EQ(__gthread_join(any, &value), kESRCH);
            EXPECT_EQ(value, kUntouched);
            EXPECT_EQ(__gthread_detach(any), kESRCH);
        }
        ASSERT_EQ(__gthread_mutex_lock(&mutex), 0);
        EXPECT_EQ(timed_wait_past(&mutex), -1);
        EXPECT_EQ(trylock_elsewhere(&mutex), kEBUSY) << "the failed timed wait let go of the mutex";
        EXPECT_EQ(__gthread_mutex_unlock(&mutex), 0);
    }
    EXPECT_EQ(platform_calls(PS_AllocVec), 0u);
    EXPECT_EQ(platform_calls(PS_CreateNewProc), 0u);
    EXPECT_EQ(platform_calls(PS_CreateMsgPort), 0u);
    EXPECT_EQ(platform_live(PO_Memory), blocks);
}

INSTANTIATE_TEST_SUITE_P(FailedAllocation, NoRegistry, testing::Values(1u, 2u),
                         [](const testing::TestParamInfo<uint32> &info) {
                             return info.param == 1 ? "Registry" : "FirstRecord";
                         });

// dos.library could not be opened when the interfaces were bound: the
// registry still comes up on exec alone, but no process can be created.
TEST(Registry, WithoutDOSEveryCreateReportsNoMemory)
{
    platform_fail_call(PS_OpenLibrary, 1);
    EXPECT_EQ(__gthread_self(), 0);
    platform_fail_call(PS_OpenLibrary, 0);
    platform_reset_calls();
    for (int round = 0; round < 2; round++) {
        __gthread_t id = kNoId;
        EXPECT_EQ(__gthread_create(&id, return_arg, nullptr), kENOMEM);
        EXPECT_EQ(id, kNoId);
    }
    EXPECT_EQ(platform_calls(PS_AllocVec), 0u) << "a record was made for a process never created";
    EXPECT_EQ(platform_calls(PS_OpenLibrary), 0u) << "the binding was tried again";
    EXPECT_EQ(platform_calls(PS_CreateNewProc), 0u);
    EXPECT_EQ(__gthread_join(1, nullptr), kESRCH);
    EXPECT_EQ(__gthread_self(), 0);
}

TEST(Registry, NoMemoryForARecordLeavesTheNextIdentifierInOrder)
{
    ASSERT_EQ(__gthread_self(), 0);
    uint64_t bytes = platform_live_bytes();
    platform_reset_calls();

    __gthread_t id = kNoId;
    platform_fail_call(PS_AllocVec, 1);
    EXPECT_EQ(__gthread_create(&id, return_arg, nullptr), kENOMEM);
    platform_fail_call(PS_AllocVec, 0);
    EXPECT_EQ(id, kNoId);
    EXPECT_EQ(platform_calls(PS_CreateNewProc), 0u);
    EXPECT_EQ(platform_live_bytes(), bytes);
    EXPECT_EQ(__gthread_join(1, nullptr), kESRCH);

    int token = 0;
    ASSERT_EQ(__gthread_create(&id, return_arg, &token), 0);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(join(id), &token);
}

TEST(Registry, AProcessDOSCouldNotCreateLeavesTheRegistryAsItWas)
{
    ASSERT_EQ(__gthread_self(), 0);
    uint32 blocks = platform_live(PO_Memory);
    uint64_t bytes = platform_live_bytes();
    platform_reset_calls();

    __gthread_t id = kNoId;
    platform_fail_call(PS_CreateNewProc, 1);
    EXPECT_EQ(__gthread_create(&id, return_arg, nullptr), kENOMEM);
    platform_fail_call(PS_CreateNewProc, 0);
    EXPECT_EQ(id, kNoId);
    EXPECT_EQ(platform_calls(PS_CreateNewProc), 1u);
    EXPECT_EQ(platform_calls(PS_Signal), 0u) << "a start signal went out";
    EXPECT_EQ(platform_live(PO_Process), 0u);
    EXPECT_EQ(platform_live(PO_Memory), blocks) << "the record was not freed";
    EXPECT_EQ(platform_live_bytes(), bytes);
    EXPECT_EQ(__gthread_join(1, nullptr), kESRCH) << "the record was linked";
    EXPECT_EQ(__gthread_detach(1), kESRCH);

    int token = 0;
    ASSERT_EQ(__gthread_create(&id, return_arg, &token), 0);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(join(id), &token);
}

// A failed creation gives its identifier back only while it is the last one
// taken. When another creation took a later one meanwhile, the failed one's
// is skipped for good: it names no record, and identifiers stay unique and
// in the order they were taken.
namespace gap {
__gthread_t nested = kNoId;
int nested_result = -1;
bool in_nested = false;
BPTR (*real_input)(void) = nullptr;

// Runs between the outer creation taking its identifier and its call of
// CreateNewProcTags: another creation, start to end.
BPTR input_with_a_creation_inside()
{
    if (!in_nested) {
        in_nested = true;
        nested_result = __gthread_create(&nested, return_arg, &nested);
        in_nested = false;
    }
    return real_input();
}
}  // namespace gap

TEST(Registry, AFailedCreationOvertakenByAnotherLeavesAGapInTheIdentifiers)
{
    ASSERT_EQ(__gthread_self(), 0);
    gap::real_input = dos()->Input;
    __gthread_t id = kNoId;
    {
        Swap<BPTR (*)(void)> swap(dos()->Input, gap::input_with_a_creation_inside);
        platform_fail_call(PS_CreateNewProc, 2);  // the outer creation's
        EXPECT_EQ(__gthread_create(&id, return_arg, nullptr), kENOMEM);
        platform_fail_call(PS_CreateNewProc, 0);
    }
    EXPECT_EQ(id, kNoId);
    ASSERT_EQ(gap::nested_result, 0);
    EXPECT_EQ(gap::nested, 2);
    EXPECT_EQ(join(gap::nested), &gap::nested);
    EXPECT_EQ(__gthread_join(1, nullptr), kESRCH);
    EXPECT_EQ(__gthread_detach(1), kESRCH);

    ASSERT_EQ(__gthread_create(&id, return_arg, nullptr), 0);
    EXPECT_EQ(id, 3);
    EXPECT_EQ(join(id), nullptr);
}

}  // namespace
}  // namespace threads_test
