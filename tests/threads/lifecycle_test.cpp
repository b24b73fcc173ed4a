// Created threads from start to join: identifiers, the start handshake,
// results, join and detach in all their forms, equality and yield, the
// streams a thread inherits, and the key destructors that end it.

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"
#include "thread_helpers.h"

namespace threads_test {
namespace {

// Drives threads made with __gthread_create from creation to join, and checks identifiers,
// results, inherited streams and key destructors from both the creating and the created side.
// Tests that depend on identifiers first call __gthread_self(), so that the test's own task takes
// 0 and created threads count from 1. Ordering comes from gates, atomic flags and the platform's
// call counters rather than from timing. Where a step inside creation has to be observed, a test
// replaces an entry of the exec or DOS interface table with a function that records or delays the
// call, then puts the real one back. Those replacements are plain function pointers, so their
// state lives at namespace scope.
constexpr __gthread_t kNoId = -77;

void *return_arg(void *arg)
{
    return arg;
}

// The thread's first act: ask who it is.
void *record_self(void *slot)
{
    *static_cast<__gthread_t *>(slot) = __gthread_self();
    // Handing the slot back lets the joiner check from the result alone that it got the right
    // thread's end.
    return slot;
}

TEST(Lifecycle, IdentifiersCountFromZeroAndEachThreadKnowsItsOwnAtOnce)
{
    // Has to come before the first creation: this call claims identifier 0 for the test's task,
    // which is why thread i is expected to be i + 1 below.
    EXPECT_EQ(__gthread_self(), 0);
    const int n = 8;
    __gthread_t ids[n];
    __gthread_t seen[n];
    for (int i = 0; i < n; i++) {
        // Both slots start from a value no thread is given, so a creation or a thread that wrote
        // nothing cannot pass by accident.
        ids[i] = kNoId;
        seen[i] = kNoId;
        ASSERT_EQ(__gthread_create(&ids[i], record_self, &seen[i]), 0);
        EXPECT_EQ(ids[i], i + 1);
    }
    // seen[i] is read only after join(ids[i]), which is what makes the thread's plain write to it
    // visible here.
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(join(ids[i]), &seen[i]);
        EXPECT_EQ(seen[i], ids[i]) << "thread " << ids[i] << " asked first thing";
    }
    EXPECT_EQ(__gthread_self(), 0);
}

// ---- the start handshake ----------------------------------------------------

// DOS's CreateNewProcTags, swapped for one that returns only once the new
// process has gone to sleep, or has started its thread function: so the
// function would run before the creator links the record if nothing held
// it back.
struct Handshake {
    // The real CreateNewProc, saved by the test. It takes an array of tags, which a variadic
    // replacement can build; it could not pass its own argument list on to another variadic
    // function.
    struct Process *(*create_new_proc)(const struct TagItem *) = nullptr;
    std::atomic<bool> function_started{false};
    // The signals the new process was waiting for when the replacement looked, or 0 if it was not
    // asleep.
    uint32 sleeps_on = 0;
};
Handshake handshake;

struct Process *slow_create_new_proc_tags(Tag tag1, ...)
{
    struct TagItem items[32];
    va_list ap;
    va_start(ap, tag1);
    int n = 0;
    // Stops at 31 pairs, so that items[31] is still free for the terminator. Each round takes two
    // arguments, the tag and its data; TAG_DONE has no data and ends the loop before any is read.
    for (Tag tag = tag1; tag != TAG_DONE && n < 31; tag = va_arg(ap, Tag)) {
        items[n].ti_Tag = tag;
        items[n].ti_Data = va_arg(ap, Tag);
        n++;
    }
    va_end(ap);
    items[n].ti_Tag = TAG_DONE;
    items[n].ti_Data = 0;
    struct Process *p = handshake.create_new_proc(items);
    if (p != nullptr) {
        // Either outcome ends the wait: asleep means the process was held back, function_started
        // means it was not. Waiting for sleep alone would stall in the second case.
        EXPECT_TRUE(gthr_test::wait_until([&] {
            return platform_waiting_signals(&p->pr_Task) != 0 || handshake.function_started;
        }));
        // Sampled before returning, because the creator goes on to link the record and wake the
        // process as soon as it has p.
        handshake.sleeps_on = platform_waiting_signals(&p->pr_Task);
    }
    return p;
}

void *note_start_and_self(void *slot)
{
    // Asks for the identifier before raising the flag. The flag releases the creator, so in the
    // other order the record could be linked in between and an early start would go unnoticed.
    __gthread_t self = __gthread_self();
    handshake.function_started = true;
    *static_cast<__gthread_t *>(slot) = self;
    return nullptr;
}

TEST(Lifecycle, TheThreadFunctionWaitsUntilTheRecordIsLinked)
{
    ASSERT_EQ(__gthread_self(), 0);
    handshake.create_new_proc = dos()->CreateNewProc;
    __gthread_t seen = kNoId;
    __gthread_t id = kNoId;
    {
        // The replacement stays in place for the whole block, until the thread has been joined and
        // its process has ended.
        Swap<struct Process *(*)(Tag, ...)> swap(dos()->CreateNewProcTags, slow_create_new_proc_tags);
        ASSERT_EQ(__gthread_create(&id, note_start_and_self, &seen), 0);
        join(id);
        platform_wait_processes_ended();
    }
    // An exact match: a process that never slept leaves 0, and one that waits for further signals
    // as well has more bits set. Both fail.
    EXPECT_EQ(handshake.sleeps_on, 0x8000u) << "the new process did not sleep on the start signal";
    EXPECT_EQ(seen, id);
    // -1 is the answer for a task without a record, which is what a function that ran before the
    // link would have seen.
    EXPECT_NE(seen, -1);
}

// ---- results and joins ----------------------------------------------------------

TEST(Lifecycle, WhatTheFunctionReturnsReachesEveryJoinerUnchanged)
{
    int token = 0;
    // Null, a real address, 1 and all bits set: the values most easily confused with "no result"
    // or an error code if join gave them a meaning of their own.
    void *const results[] = {nullptr, &token, reinterpret_cast<void *>(uintptr_t{1}),
                             reinterpret_cast<void *>(~uintptr_t{0})};
    for (void *result : results) {
        SCOPED_TRACE(result);
        __gthread_t id = kNoId;
        ASSERT_EQ(__gthread_create(&id, return_arg, result), 0);
        EXPECT_EQ(join(id), result);
        EXPECT_EQ(join(id), result) << "second join";
        // The result pointer is optional; a joiner that only wants to wait passes null.
        EXPECT_EQ(__gthread_join(id, nullptr), 0);
        HostThread other;
        EXPECT_EQ(other.run([&] { return join(id); }), result) << "join from another task";
    }
}

TEST(Lifecycle, SeveralTasksJoiningAtOnceAllGetTheResult)
{
    ASSERT_EQ(__gthread_self(), 0);
    // Keeps the target running until the joiners are inside join; otherwise they would find it
    // finished and never wait together.
    Gate gate;
    int token = 0;
    __gthread_t id = spawn([&]() -> void * {
        gate.wait();
        return &token;
    });

    const int hosts = 3, created = 2;
    // Sized in advance, with one slot per joiner: host threads use 0 to 2, created ones 3 and 4.
    // Nothing reallocates and no two tasks share a slot, so no lock is needed.
    std::vector<void *> got(hosts + created, nullptr);
    std::vector<std::thread> host_joiners;
    for (int i = 0; i < hosts; i++)
        host_joiners.emplace_back([&, i] { got[i] = join(id); });
    std::vector<__gthread_t> created_joiners;
    for (int i = 0; i < created; i++)
        created_joiners.push_back(spawn([&, i]() -> void * {
            got[hosts + i] = join(id);
            return nullptr;
        }));
    // Every joiner has polled at least once: all of them are inside join.
    EXPECT_TRUE(gthr_test::wait_until(
        [] { return platform_calls(PS_Delay) >= (uint32)(hosts + created); }));
    gate.open();

    for (std::thread &t : host_joiners)
        t.join();
    for (__gthread_t joiner : created_joiners)
        join(joiner);
    for (void *r : got)
        EXPECT_EQ(r, &token);
    EXPECT_EQ(join(id), &token);
}

// A join of a running thread polls its finished flag once per DOS tick:
// nothing passes between the ending thread and its joiner, so a wake-up
// bit the joiner has pending (a timed wait's late signaller can leave one)
// is still pending afterwards, and no signal is sent. The thread ends only
// once its joiner has slept a tick.
TEST(Lifecycle, AJoinOfARunningThreadPollsTicksAndSendsNoSignal)
{
    ASSERT_EQ(__gthread_self(), 0);
    // Makes the wake-up bit pending on the joiner before the join starts.
    exec()->Signal(task_self(), SIGF_SINGLE);
    // Read before the thread exists, so that the thread's wait for a higher count can be met only
    // by a delay that comes later.
    const uint32 delays = platform_calls(PS_Delay);
    int token = 0;
    __gthread_t id = spawn([&]() -> void * {
        EXPECT_TRUE(gthr_test::wait_until([&] { return platform_calls(PS_Delay) > delays; }));
        return &token;
    });
    // Read after spawn, since creation itself sends the start signal. Taken earlier, the count
    // would include it and the equality below would fail.
    const uint32 signals = platform_calls(PS_Signal);
    EXPECT_EQ(join(id), &token);
    EXPECT_GT(platform_calls(PS_Delay), delays);
    EXPECT_EQ(platform_calls(PS_Signal), signals) << "the thread's end signalled";
    // SetSignal returns the previous signals and clears those in the mask, so this line both
    // checks the bit and leaves none pending.
    EXPECT_EQ(exec()->SetSignal(0, SIGF_SINGLE) & SIGF_SINGLE, SIGF_SINGLE)
        << "the join took the pending wake-up";
}

// The calls a creation makes itself, in order, once the registry and the
// key store are up: the record and its identifier under the registry lock,
// the creator's three streams, the process (CreateNewProcTags, not spied
// on), the record's link under the registry lock and the start signal.
// The key store is the new thread's business.
namespace create_spy {
std::mutex lock;
std::vector<std::string> calls;
// Atomic because the new thread also passes through the spies and reads it while the creator
// resets it.
std::atomic<struct Task *> creator;
struct Task *(*find_task)(CONST_STRPTR);

// Records a call only if the creator made it, so the new thread's own calls through the same
// tables stay out of the list. Once creator is null, no task matches and recording is off.
void note(const char *name)
{
    if (find_task(nullptr) != creator)
        return;
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back(name);
}

// Left undefined: only the specialization for function pointers is usable, and it splits the
// field's type into result and arguments.
template <typename Fn>
struct Spy;
template <typename R, typename... A>
struct Spy<R (*)(A...)> {
    // The address of the saved pointer and the name are template arguments, so each spied field
    // gets a distinct plain function of exactly the field's type, which can be stored in the
    // table.
    template <R (**real)(A...), const char *name>
    static R call(A... args)
    {
        note(name);
        return (*real)(args...);
    }
};
}  // namespace create_spy

// Needs a vector called restore in scope. The real entry is saved before the field is overwritten,
// and the variables are static because their addresses serve as template arguments.
#define SPY_ON(iface, field)                                                                    \
    static decltype(iface->field) real_##field = iface->field;                                 \
    static const char name_##field[] = #field;                                                  \
    iface->field = &create_spy::Spy<decltype(iface->field)>::call<&real_##field, name_##field>; \
    restore.push_back([=] { iface->field = real_##field; })

TEST(Lifecycle, CreateMakesItsStepsAndNoOtherCalls)
{
    ASSERT_EQ(__gthread_self(), 0);
    // The key and the throwaway thread bring the key store and the registry up, so that their
    // one-time allocations do not appear in the recorded list.
    __gthread_key_t key;
    ASSERT_EQ(__gthread_key_create(&key, nullptr), 0);
    join(spawn([]() -> void * { return nullptr; }));
    struct ExecIFace *e = exec();
    struct DOSIFace *d = dos();
    // Set before any spy goes in, because note() uses both on its first call.
    create_spy::find_task = e->FindTask;
    create_spy::creator = task_self();
    std::vector<std::function<void()>> restore;
    SPY_ON(e, AllocVec);
    SPY_ON(e, ObtainSemaphore);
    SPY_ON(e, ObtainSemaphoreShared);
    SPY_ON(e, AttemptSemaphore);
    SPY_ON(e, ReleaseSemaphore);
    SPY_ON(e, Signal);
    SPY_ON(d, Input);
    SPY_ON(d, Output);
    SPY_ON(d, ErrorOutput);
    __gthread_t id = kNoId;
    // The result is kept and asserted only after the spies are undone: a failing ASSERT returns at
    // once and would leave the tables pointing at them.
    const int created = __gthread_create(&id, return_arg, nullptr);
    // Ends the recording before the join, whose own calls are not part of a creation.
    create_spy::creator = nullptr;
    if (created == 0)
        join(id);
    // Once the new thread is done with the interface tables.
    for (auto &undo : restore)
        undo();
    ASSERT_EQ(created, 0);
    std::lock_guard<std::mutex> hold(create_spy::lock);
    EXPECT_EQ(create_spy::calls,
              (std::vector<std::string>{"AllocVec", "ObtainSemaphore", "ReleaseSemaphore", "Input",
                                        "Output", "ErrorOutput", "ObtainSemaphore",
                                        "ReleaseSemaphore", "Signal"}));
}

#undef SPY_ON

// A std::thread's id is the creation's out variable, and its function
// may read it first thing: the variable holds the identifier before the
// start signal goes out. The spy lets the signal through, then holds the
// creator until the new thread has read the variable.
namespace start_spy {
void (*real_signal)(struct Task *, uint32);
std::atomic<bool> read{false};
__gthread_t variable;
__gthread_t seen;

void signal(struct Task *task, uint32 signals)
{
    // The real signal goes first; if the wait came before it, the thread could not start and the
    // variable would not be read.
    real_signal(task, signals);
    if (signals == SIGBREAKF_CTRL_F)
        gthr_test::wait_until([] { return read.load(); });
}

void *read_variable(void *)
{
    // Copies the variable before setting the flag, while the creator is still held inside Signal
    // and cannot store anything.
    seen = variable;
    read = true;
    return nullptr;
}
}  // namespace start_spy

TEST(Lifecycle, TheCreatorsVariableHoldsTheIdentifierWhenTheThreadStarts)
{
    ASSERT_EQ(__gthread_self(), 0);
    struct ExecIFace *e = exec();
    start_spy::real_signal = e->Signal;
    start_spy::variable = kNoId;
    start_spy::seen = kNoId;
    e->Signal = start_spy::signal;
    const int created = __gthread_create(&start_spy::variable, start_spy::read_variable, nullptr);
    if (created == 0)
        join(start_spy::variable);
    e->Signal = start_spy::real_signal;
    ASSERT_EQ(created, 0);
    EXPECT_TRUE(start_spy::read.load());
    // Had the identifier been stored after the signal, seen would still hold -77 while variable
    // holds the new number.
    EXPECT_EQ(start_spy::seen, start_spy::variable);
}

TEST(Lifecycle, ADetachedThreadRunsToItsEndAndCanStillBeJoined)
{
    // Keeps the thread running through both detaches, so they act on a live thread; the detach
    // after the join covers a finished one.
    Gate gate;
    int token = 0;
    std::atomic<bool> ran_on{false};
    __gthread_t id = spawn([&]() -> void * {
        gate.wait();
        ran_on = true;
        return &token;
    });
    EXPECT_EQ(__gthread_detach(id), 0);
    EXPECT_EQ(__gthread_detach(id), 0);
    gate.open();
    EXPECT_EQ(join(id), &token);
    EXPECT_TRUE(ran_on);
    EXPECT_EQ(__gthread_detach(id), 0);
    EXPECT_EQ(join(id), &token);
}

TEST(Lifecycle, JoinsThatCouldNeverReturnAreRefused)
{
    ASSERT_EQ(__gthread_self(), 0);
    // Points at itself, an address no thread here returns, so any write by a refused join shows.
    void *untouched = &untouched;
    void *value = untouched;
    EXPECT_EQ(__gthread_join(0, &value), kEDEADLK) << "the first process joining itself";
    EXPECT_EQ(value, untouched);

    int own = -1, zero = -1;
    void *own_value = untouched;
    __gthread_t id = spawn([&]() -> void * {
        // A created thread joining itself gets the deadlock error, while joining 0 from any other
        // task is an invalid argument: record 0 has no thread function and never finishes.
        own = __gthread_join(__gthread_self(), &own_value);
        zero = __gthread_join(0, nullptr);
        return nullptr;
    });
    join(id);
    EXPECT_EQ(own, kEDEADLK);
    EXPECT_EQ(own_value, untouched);
    EXPECT_EQ(zero, kEINVAL);

    HostThread stranger;
    EXPECT_EQ(stranger.run([] { return __gthread_join(0, nullptr); }), kEINVAL);
    // Once the thread has finished its identifier is an ordinary join for anyone.
    EXPECT_EQ(stranger.run([&] { return __gthread_join(id, nullptr); }), 0);
}

TEST(Lifecycle, EqualComparesIdentifiersAndYieldSucceedsAnywhere)
{
    // Comparison is purely numeric: -1 and INT_MIN name no thread, yet equal values still give 1
    // and different ones 0.
    struct Case {
        __gthread_t a, b;
        int equal;
    };
    const Case cases[] = {
        {0, 0, 1}, {1, 1, 1}, {-1, -1, 1}, {1, 2, 0}, {0, -1, 0}, {INT_MIN, INT_MAX, 0},
        {INT_MAX, INT_MAX, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(__gthread_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;

    EXPECT_EQ(__gthread_yield(), 0);
    int in_thread = -1;
    join(spawn([&]() -> void * {
        in_thread = __gthread_yield();
        return nullptr;
    }));
    EXPECT_EQ(in_thread, 0);
    HostThread stranger;
    EXPECT_EQ(stranger.run([] { return __gthread_yield(); }), 0);
    uint32 before = platform_calls(PS_Reschedule);
    __gthread_yield();
    EXPECT_EQ(platform_calls(PS_Reschedule), before + 1);
}

// ---- streams --------------------------------------------------------------------

std::string contents_of(const std::string &path)
{
    // A file that cannot be opened yields an empty string, which then fails the caller's searches.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Lifecycle, ThreadsUseTheCreatorsStreamsAndLeaveThemOpen)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir_template[] = "/tmp/gthr-streams-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string names[3] = {dir + "/in", dir + "/out", dir + "/err"};
    BPTR streams[3];
    for (int i = 0; i < 3; i++) {
        streams[i] = dos()->Open(names[i].c_str(), MODE_NEWFILE);
        ASSERT_NE(streams[i], 0);
    }
    // The previous streams are kept and selected again before the test closes its own, so the task
    // is never left with a closed stream as its current one.
    BPTR saved_in = dos()->SelectInput(streams[0]);
    BPTR saved_out = dos()->SelectOutput(streams[1]);
    BPTR saved_err = dos()->SelectErrorOutput(streams[2]);

    struct Seen {
        BPTR in = 0, out = 0, err = 0;
    };
    const int n = 2;
    Seen seen[n];
    __gthread_t ids[n];
    for (int i = 0; i < n; i++)
        ids[i] = spawn([&seen, i]() -> void * {
            seen[i].in = dos()->Input();
            seen[i].out = dos()->Output();
            seen[i].err = dos()->ErrorOutput();
            std::string line = "thread " + std::to_string(i) + "\n";
            dos()->Write(seen[i].out, line.data(), (int32)line.size());
            return nullptr;
        });
    for (__gthread_t id : ids)
        join(id);
    // A join can return while the process is still shutting down, and that is when it would close
    // its streams; checking earlier could miss it.
    platform_wait_processes_ended();

    for (int i = 0; i < n; i++) {
        EXPECT_EQ(seen[i].in, streams[0]);
        EXPECT_EQ(seen[i].out, streams[1]);
        EXPECT_EQ(seen[i].err, streams[2]);
    }
    for (BPTR fh : streams)
        EXPECT_TRUE(platform_stream_is_open(fh)) << "a thread's end closed its creator's stream";
    const char *last = "creator\n";
    EXPECT_EQ(dos()->Write(streams[1], last, (int32)strlen(last)), (int32)strlen(last));
    // Searched line by line rather than compared whole, since the two threads may write in either
    // order.
    std::string out = contents_of(names[1]);
    EXPECT_NE(out.find("thread 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("thread 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find(last), std::string::npos) << out;

    dos()->SelectInput(saved_in);
    dos()->SelectOutput(saved_out);
    dos()->SelectErrorOutput(saved_err);
    for (int i = 0; i < 3; i++) {
        dos()->Close(streams[i]);
        unlink(names[i].c_str());
    }
    rmdir(dir.c_str());
}

// ---- key destructors at thread end ------------------------------------------------

struct Destroyed {
    int key;
    void *value;
    struct Task *task;
    bool operator==(const Destroyed &) const = default;
};
std::mutex destroyed_lock;
std::vector<Destroyed> destroyed;

void note_destroyed(int key, void *value)
{
    std::lock_guard<std::mutex> hold(destroyed_lock);
    destroyed.push_back({key, value, task_self()});
}
// A destructor receives only the value, so each key gets a function of its own that supplies the
// number.
void destroy_0(void *value)
{
    note_destroyed(0, value);
}
void destroy_2(void *value)
{
    // Slow on purpose: a join that returned before the pass ended would
    // find this entry missing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    note_destroyed(2, value);
}
// Belongs to the key whose value is set back to null, so an entry with key 3 means a null value
// was destroyed.
void destroy_3(void *value)
{
    note_destroyed(3, value);
}

// Returns a copy made under the lock, so the caller can compare it while other threads may still
// add entries.
std::vector<Destroyed> destroyed_so_far()
{
    std::lock_guard<std::mutex> hold(destroyed_lock);
    return destroyed;
}

std::ostream &operator<<(std::ostream &out, const Destroyed &d)
{
    return out << "{key " << d.key << ", " << d.value << ", task " << d.task << "}";
}

TEST(Lifecycle, AThreadsEndRunsItsDestructorsInKeyOrderBeforeJoinReturns)
{
    ASSERT_EQ(__gthread_self(), 0);
    __gthread_key_t keys[4];
    ASSERT_EQ(__gthread_key_create(&keys[0], destroy_0), 0);
    ASSERT_EQ(__gthread_key_create(&keys[1], nullptr), 0);
    ASSERT_EQ(__gthread_key_create(&keys[2], destroy_2), 0);
    ASSERT_EQ(__gthread_key_create(&keys[3], destroy_3), 0);

    int mine[4], a_values[4], b_values[4];
    // The creator's own values under the same keys; they must survive the end of both threads.
    ASSERT_EQ(__gthread_setspecific(keys[0], &mine[0]), 0);
    ASSERT_EQ(__gthread_setspecific(keys[2], &mine[2]), 0);

    // b holds values of its own while a ends.
    Gate b_may_end;
    std::atomic<bool> b_set{false};
    struct Task *b_task = nullptr;
    bool b_kept_its_values = false;
    __gthread_t b = spawn([&]() -> void * {
        // Written before b_set is raised and read by the test only after join(b), so it needs no
        // atomic of its own.
        b_task = task_self();
        __gthread_setspecific(keys[0], &b_values[0]);
        __gthread_setspecific(keys[2], &b_values[2]);
        b_set = true;
        b_may_end.wait();
        b_kept_its_values = __gthread_getspecific(keys[0]) == &b_values[0] &&
                            __gthread_getspecific(keys[2]) == &b_values[2];
        return nullptr;
    });
    // a must not start until b's values are in place, or its end would not show that another
    // thread's values are left alone.
    ASSERT_TRUE(gthr_test::wait_until([&] { return b_set.load(); }));

    struct Task *a_task = nullptr;
    __gthread_t a = spawn([&]() -> void * {
        a_task = task_self();
        // Set in falling key order, so that a pass in the order of setting would give 2, 0. The
        // expected order is 0, 2: key 3 is null again and key 1 has no destructor.
        __gthread_setspecific(keys[3], &a_values[3]);
        __gthread_setspecific(keys[3], nullptr);  // a null value is not destroyed
        __gthread_setspecific(keys[2], &a_values[2]);
        __gthread_setspecific(keys[1], &a_values[1]);
        __gthread_setspecific(keys[0], &a_values[0]);
        return nullptr;
    });
    join(a);
    EXPECT_EQ(destroyed_so_far(),
              (std::vector<Destroyed>{{0, &a_values[0], a_task}, {2, &a_values[2], a_task}}));
    EXPECT_EQ(__gthread_getspecific(keys[0]), &mine[0]);
    EXPECT_EQ(__gthread_getspecific(keys[2]), &mine[2]);

    b_may_end.open();
    join(b);
    EXPECT_TRUE(b_kept_its_values);
    // b's entries follow a's because b was held at its gate until a had been joined; a's entries
    // appear once, so b's end did not run them again.
    EXPECT_EQ(destroyed_so_far(),
              (std::vector<Destroyed>{{0, &a_values[0], a_task},
                                      {2, &a_values[2], a_task},
                                      {0, &b_values[0], b_task},
                                      {2, &b_values[2], b_task}}));
    EXPECT_EQ(__gthread_getspecific(keys[0]), &mine[0]);
    EXPECT_EQ(__gthread_getspecific(keys[2]), &mine[2]);
}

}  // namespace
}  // namespace threads_test
