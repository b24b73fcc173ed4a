// Every call the layer makes to a platform service that can fail is made to
// fail, one at a time, each in a fresh process.
//
// A scenario is a setup (run without faults), an action (the part that is
// swept) and the checks that go with it. A counting run of the scenario in
// a fresh process learns how often the action calls each breakable service
// and what the platform holds once the action has succeeded; then, for each
// service and each call index up to that count, a fresh process runs the
// setup, makes that one call fail, runs the action and checks:
//
//   - the action reports the failure with its documented result;
//   - nothing it made is left behind (the platform's live objects are as
//     before the action, unless the action brought up a store, which is
//     then allowed to stay);
//   - the layer is left as documented: a registry or key store that could
//     not be made is gone for good (the action keeps failing, nothing is
//     tried again, nothing is left allocated); anything else is tried again
//     by the next call, which then succeeds and leaves the process in the
//     very state the counting run ended in (same results, same identifiers,
//     same live objects: a failed call leaves no trace).
//
// Each run is a new run of this program, started by exec rather than by
// fork. A child that crashes, hangs (its watchdog dumps the tasks), or leaks
// memory in the AddressSanitizer build (LeakSanitizer runs at its exit)
// fails the combination. New call sites in the layer are swept without
// changing this file: the combinations come from the counting run.
//
// One scenario starts from a layer that has bound nothing, so that the
// binding's own calls (OpenLibrary, GetInterface) are swept too: a DOS that
// could not be bound stays unbound, thread creation keeps reporting 12, and
// the parts that need no DOS work.

#include <sys/time.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "newlib_errno.h"
#include "platform/testing.h"
#include "layer_api.h"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer waits a second at every exit by default; the sweep exits
// one child per combination.
extern "C" const char *__tsan_default_options()
{
    return "atexit_sleep_ms=0";
}
#endif

namespace layer {
namespace {

using reliability::ChildResult;
using reliability::Findings;

using gthr_test::kEBUSY;
using gthr_test::kEINVAL;
using gthr_test::kENOMEM;
using gthr_test::kESRCH;

// The services the platform can be told to fail.
constexpr platform_service breakable[] = {
    PS_AllocVec,    PS_ItemPoolAlloc, PS_AllocSysObject, PS_CreateMsgPort,
    PS_OpenDevice,  PS_CreateNewProc, PS_OpenLibrary,    PS_GetInterface,
};

// ---- what the platform holds -------------------------------------------

struct Live {
    uint32 objects[PO_OBJECT_COUNT] = {};
    uint64_t bytes = 0;

    bool operator==(const Live &other) const
    {
        for (int i = 0; i < PO_OBJECT_COUNT; i++) {
            if (objects[i] != other.objects[i])
                return false;
        }
        return bytes == other.bytes;
    }
    std::string str() const
    {
        static const char *const names[PO_OBJECT_COUNT] = {"memory",   "item pools",
                                                           "requests", "ports",
                                                           "devices",  "processes"};
        std::ostringstream text;
        for (int i = 0; i < PO_OBJECT_COUNT; i++)
            text << names[i] << " " << objects[i] << ", ";
        text << "bytes " << bytes;
        return text.str();
    }
};

Live live_now()
{
    Live live;
    for (int i = 0; i < PO_OBJECT_COUNT; i++)
        live.objects[i] = platform_live((platform_object)i);
    live.bytes = platform_live_bytes();
    return live;
}

// ---- the pieces scenarios are made of --------------------------------------

void *give_back(void *arg)
{
    return arg;
}

int value_a, value_b, value_c, value_d, value_e;
int *const values[] = {&value_a, &value_b, &value_c, &value_d, &value_e};

void ignore(void *)
{
}

__gthread_key_t key = {0xDEAD};
__gthread_t thread = 0x7777;
__gthread_mutex_t mutex;
__gthread_cond_t cond;

void bind(Findings &)
{
    __gthread_yield();
}

__gthread_time_t in_microseconds(long us)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    long long ns = ((long long)now.tv_usec + us) * 1000;
    __gthread_time_t deadline;
    deadline.seconds = (int32_t)(now.tv_sec + ns / 1000000000);
    deadline.nanoseconds = (int32_t)(ns % 1000000000);
    return deadline;
}

// The key store or the registry, gone for good: every operation reports
// what it reports without one, and nothing is made.
void key_store_is_gone(Findings &f)
{
    __gthread_key_t k = {0xBEEF};
    f.check(__gthread_key_create(&k, ignore) == kENOMEM && k.id == 0xBEEF,
            "a later key creation did not report 12 or wrote the key");
    const __gthread_key_t first = {0};
    f.check(__gthread_setspecific(first, &value_a) == kEINVAL, "setspecific without a store is not 22");
    f.check(__gthread_getspecific(first) == nullptr, "getspecific without a store is not null");
    f.check(__gthread_key_delete(first) == kEINVAL, "key_delete without a store is not 22");
}

void registry_is_gone(Findings &f)
{
    __gthread_t t = 0x5555;
    f.check(__gthread_create(&t, give_back, nullptr) == kENOMEM && t == 0x5555,
            "a later creation did not report 12 or wrote the identifier");
    f.check(__gthread_self() == -1, "self without a registry is not -1");
    f.check(__gthread_join(0, nullptr) == kESRCH, "join(0) without a registry is not 3");
    f.check(__gthread_join(1, nullptr) == kESRCH, "join(1) without a registry is not 3");
    f.check(__gthread_detach(1) == kESRCH, "detach(1) without a registry is not 3");
    __gthread_mutex_t m;
    __gthread_cond_t c;
    __gthread_mutex_init(&m);
    __gthread_cond_init(&c);
    __gthread_mutex_lock(&m);
    f.check(__gthread_cond_wait(&c, &m) == kEINVAL, "cond_wait without a registry is not 22");
    __gthread_time_t soon = in_microseconds(1000);
    f.check(__gthread_cond_timedwait(&c, &m, &soon) == -1,
            "cond_timedwait without a registry is not -1");
    f.check(__gthread_mutex_trylock(&m) == kEBUSY, "the caller lost its mutex");
    __gthread_mutex_unlock(&m);
    f.check(__gthread_cond_signal(&c) == 0 && __gthread_cond_broadcast(&c) == 0,
            "signal or broadcast without a registry is not 0");
}

// DOS could not be bound: nothing that needs it works, ever; the rest of
// the layer does.
void dos_is_unbound(Findings &f)
{
    f.check(platform_live(PO_Process) == 0, "a process was made without DOS");
    f.check(__gthread_self() == 0, "the first process is not thread 0");
    f.check(__gthread_join(1, nullptr) == kESRCH, "join of a thread never made is not 3");
    __gthread_key_t k;
    f.check(__gthread_key_create(&k, ignore) == 0 && __gthread_setspecific(k, &value_d) == 0 &&
                __gthread_getspecific(k) == &value_d,
            "keys do not work without DOS");
    __gthread_mutex_t m;
    __gthread_mutex_init(&m);
    f.check(__gthread_mutex_lock(&m) == 0 && __gthread_mutex_unlock(&m) == 0,
            "mutexes do not work without DOS");
}

// A timed wait that times out, with the checks every timed wait shares: the
// caller holds its mutex afterwards, whatever the result.
int timed_wait(Findings &f)
{
    __gthread_mutex_lock(&mutex);
    __gthread_time_t soon = in_microseconds(2000);
    int result = __gthread_cond_timedwait(&cond, &mutex, &soon);
    f.check(__gthread_mutex_trylock(&mutex) == kEBUSY,
            "after a timed wait that gave %d the caller does not hold its mutex", result);
    __gthread_mutex_unlock(&mutex);
    return result;
}

void timed_waits_work(Findings &f)
{
    f.check(__gthread_self() == 0, "the first process is not thread 0");
}

void thread_joins(Findings &f, __gthread_t expected)
{
    f.check(thread == expected, "the new thread is %d, not %d", (int)thread, (int)expected);
    void *result = nullptr;
    f.check(__gthread_join(thread, &result) == 0 && result == &value_b,
            "joining the new thread failed");
    f.check(__gthread_self() == 0, "the first process is not thread 0");
    platform_wait_processes_ended();
}

struct Scenario {
    const char *name;
    // The action is the first to need the registry or the key store: a
    // failure may leave that store gone for good.
    bool brings_up_store;
    int failure;                        // what the action returns when a call fails
    void (*setup)(Findings &);          // run without faults
    int (*action)(Findings &);          // swept
    void (*after_failure)(Findings &);  // the failed action changed nothing visible
    void (*after_success)(Findings &);  // the action's effects, once it succeeded
    void (*when_gone)(Findings &);      // the store is gone for good
    // The action is the first call into the layer, which binds DOS: a DOS
    // that could not be bound stays unbound, and these checks then hold.
    void (*without_dos)(Findings &) = nullptr;
};

const Scenario scenarios[] = {
    {
        "FirstKeyCreation", true, kENOMEM,
        bind,
        [](Findings &) { return (int)__gthread_key_create(&key, ignore); },
        [](Findings &f) { f.check(key.id == 0xDEAD, "a failed creation wrote the key"); },
        [](Findings &f) {
            f.check(key.id == 0, "the first key is %u", key.id);
            f.check(__gthread_setspecific(key, &value_a) == 0 && __gthread_getspecific(key) == &value_a,
                    "the first key does not hold a value");
        },
        key_store_is_gone,
    },
    {
        "KeyGrowth", false, kENOMEM,
        [](Findings &f) {
            // Four keys fill the first array; the fifth makes it grow.
            bind(f);
            for (int i = 0; i < 4; i++) {
                __gthread_key_t k;
                f.check(__gthread_key_create(&k, ignore) == 0 && k.id == (uint32)i, "setup key %d", i);
                f.check(__gthread_setspecific(k, values[i]) == 0, "setup value %d", i);
            }
        },
        [](Findings &) { return (int)__gthread_key_create(&key, ignore); },
        [](Findings &f) {
            f.check(key.id == 0xDEAD, "a failed creation wrote the key");
            for (uint32 i = 0; i < 4; i++) {
                f.check(__gthread_getspecific(__gthread_key_t{i}) == values[i],
                        "key %u lost its value in a failed growth", i);
            }
        },
        [](Findings &f) {
            f.check(key.id == 4, "the fifth key is %u: a failed growth used up an id", key.id);
            f.check(__gthread_setspecific(key, values[4]) == 0, "the fifth key takes no value");
            for (uint32 i = 0; i < 5; i++) {
                f.check(__gthread_getspecific(__gthread_key_t{i}) == values[i],
                        "key %u does not hold its value after the growth", i);
            }
        },
        nullptr,
    },
    {
        "FirstValue", false, kENOMEM,
        [](Findings &f) {
            bind(f);
            f.check(__gthread_key_create(&key, ignore) == 0, "setup key");
        },
        [](Findings &) { return (int)__gthread_setspecific(key, &value_c); },
        [](Findings &f) {
            f.check(__gthread_getspecific(key) == nullptr, "a failed setspecific stored a value");
        },
        [](Findings &f) {
            f.check(__gthread_getspecific(key) == &value_c, "the value did not arrive");
        },
        nullptr,
    },
    {
        "FirstThreadCreation", true, kENOMEM,
        bind,
        [](Findings &) { return (int)__gthread_create(&thread, give_back, &value_b); },
        [](Findings &f) {
            f.check(thread == 0x7777, "a failed creation wrote the identifier");
        },
        [](Findings &f) { thread_joins(f, 1); },
        registry_is_gone,
    },
    {
        "ThreadCreationAsTheFirstCallOfAll", true, kENOMEM,
        [](Findings &) {},
        [](Findings &) { return (int)__gthread_create(&thread, give_back, &value_b); },
        [](Findings &f) {
            f.check(thread == 0x7777, "a failed creation wrote the identifier");
        },
        [](Findings &f) { thread_joins(f, 1); },
        registry_is_gone,
        dos_is_unbound,
    },
    {
        "LaterThreadCreation", false, kENOMEM,
        [](Findings &f) {
            bind(f);
            __gthread_t first;
            f.check(__gthread_create(&first, give_back, nullptr) == 0 && first == 1, "setup thread");
            f.check(__gthread_join(first, nullptr) == 0, "setup join");
            platform_wait_processes_ended();
        },
        [](Findings &) { return (int)__gthread_create(&thread, give_back, &value_b); },
        [](Findings &f) {
            f.check(thread == 0x7777, "a failed creation wrote the identifier");
        },
        [](Findings &f) { thread_joins(f, 2); },
        nullptr,
    },
    {
        "FirstTimedWait", true, -1,
        [](Findings &f) {
            bind(f);
            __gthread_mutex_init(&mutex);
            __gthread_cond_init(&cond);
        },
        timed_wait,
        [](Findings &) {},
        timed_waits_work,
        registry_is_gone,
    },
    {
        "TimedWaitAfterAFailedOne", false, -1,
        [](Findings &f) {
            bind(f);
            __gthread_mutex_init(&mutex);
            __gthread_cond_init(&cond);
            platform_fail_call(PS_CreateMsgPort, 1);
            f.check(timed_wait(f) == -1, "setup: the timed wait did not fail");
            platform_fail_call(PS_CreateMsgPort, 0);
        },
        timed_wait,
        [](Findings &) {},
        timed_waits_work,
        nullptr,
    },
};

// ---- the runs -------------------------------------------------------------

std::string calls_key(platform_service service)
{
    return std::string("calls ") + platform_service_name(service);
}

// The counting run: the action succeeds; prints its breakable calls and
// what the platform holds afterwards.
void counting_run(const Scenario &s, Findings &f)
{
    s.setup(f);
    uint32 before[PS_COUNT];
    for (platform_service service : breakable)
        before[service] = platform_calls(service);
    int result = s.action(f);
    for (platform_service service : breakable)
        f.note("%s %u", calls_key(service).c_str(), platform_calls(service) - before[service]);
    f.check(result == 0, "without faults the action gives %d", result);
    s.after_success(f);
    Live live = live_now();
    for (int i = 0; i < PO_OBJECT_COUNT; i++)
        f.note("live %d %u", i, live.objects[i]);
    f.note("live_bytes %llu", (unsigned long long)live.bytes);
}

void failing_run(const Scenario &s, platform_service service, uint32 n, const Live &reference,
                 Findings &f)
{
    s.setup(f);
    const Live base = live_now();
    platform_fail_call(service, n);
    int result = s.action(f);
    platform_fail_call(service, 0);
    f.check(result == s.failure, "the action gave %d, not %d", result, s.failure);
    const Live after = live_now();
    s.after_failure(f);

    if (s.without_dos != nullptr && (service == PS_OpenLibrary || service == PS_GetInterface)) {
        // Binding is never tried again; failing again and again leaves
        // nothing behind.
        for (int i = 0; i < 3; i++)
            f.check(s.action(f) == s.failure, "the action works although DOS was never bound");
        const Live end = live_now();
        f.check(end == after, "failing again left objects behind: after the first %s; now %s",
                after.str().c_str(), end.str().c_str());
        s.without_dos(f);
        f.note("outcome unbound");
        return;
    }
    if (!s.brings_up_store) {
        f.check(after == base, "the failed action left objects behind: before %s; after %s",
                base.str().c_str(), after.str().c_str());
    }
    if (s.brings_up_store && after == base) {
        // The store was never made: it is gone for good.
        f.check(s.action(f) == s.failure, "the store was made on a second attempt");
        f.check(s.action(f) == s.failure, "the store was made on a third attempt");
        s.when_gone(f);
        const Live end = live_now();
        f.check(end == base, "without its store the layer holds objects: before %s; now %s",
                base.str().c_str(), end.str().c_str());
        f.note("outcome gone");
        return;
    }
    int again = s.action(f);
    f.check(again == 0, "the next attempt gave %d, not 0", again);
    s.after_success(f);
    const Live end = live_now();
    f.check(end == reference, "the state differs from a run without the fault: expected %s; got %s",
            reference.str().c_str(), end.str().c_str());
    f.note("outcome recovered");
}

// ---- the children -----------------------------------------------------------
//
// Each run is a new run of this program (child.h), told what to do by its
// arguments: the scenario's name; for a failing run also the service, the
// call index and the reference state of the counting run.

const Scenario *find_scenario(const std::string &name)
{
    for (const Scenario &s : scenarios) {
        if (name == s.name)
            return &s;
    }
    return nullptr;
}

bool find_service(const std::string &name, platform_service *service)
{
    for (platform_service candidate : breakable) {
        if (name == platform_service_name(candidate)) {
            *service = candidate;
            return true;
        }
    }
    return false;
}

reliability::Arguments live_arguments(const Live &live)
{
    reliability::Arguments args;
    for (uint32 objects : live.objects)
        args.push_back(std::to_string(objects));
    args.push_back(std::to_string(live.bytes));
    return args;
}

const reliability::ChildEntry counting_child("fault-sweep-count", [](Findings &f,
                                                                    const reliability::Arguments &args) {
    const Scenario *s = args.size() == 1 ? find_scenario(args[0]) : nullptr;
    if (f.check(s != nullptr, "counting run: bad arguments"))
        counting_run(*s, f);
});

const reliability::ChildEntry failing_child("fault-sweep-fail", [](Findings &f,
                                                                  const reliability::Arguments &args) {
    const Scenario *s = nullptr;
    platform_service service = PS_COUNT;
    Live reference;
    if (args.size() == 3 + PO_OBJECT_COUNT + 1 && (s = find_scenario(args[0])) != nullptr &&
        find_service(args[1], &service)) {
        for (int i = 0; i < PO_OBJECT_COUNT; i++)
            reference.objects[i] = (uint32)std::stoul(args[3 + i]);
        reference.bytes = std::stoull(args[3 + PO_OBJECT_COUNT]);
    }
    if (f.check(s != nullptr && service != PS_COUNT, "failing run: bad arguments"))
        failing_run(*s, service, (uint32)std::stoul(args[2]), reference, f);
});

void PrintTo(const Scenario &s, std::ostream *os)
{
    *os << s.name;
}

class FaultSweep : public testing::TestWithParam<Scenario> {};

TEST_P(FaultSweep, EveryFailingCallIsReportedAndLeavesTheLayerAsDocumented)
{
    const Scenario &s = GetParam();
    const auto limit = reliability::child_limit();

    ChildResult counting = reliability::run_in_child("fault-sweep-count", {s.name}, limit);
    ASSERT_TRUE(counting.ok()) << "counting run: " << counting.describe();
    Live reference;
    for (int i = 0; i < PO_OBJECT_COUNT; i++)
        reference.objects[i] = (uint32)reliability::find_value(counting.output, "live " + std::to_string(i));
    reference.bytes = (uint64_t)reliability::find_value(counting.output, "live_bytes");

    int combinations = 0;
    std::map<std::string, int> outcomes;
    std::ostringstream summary;
    for (platform_service service : breakable) {
        long calls = reliability::find_value(counting.output, calls_key(service));
        ASSERT_GE(calls, 0) << "no count for " << platform_service_name(service);
        if (calls > 0)
            summary << " " << platform_service_name(service) << " x" << calls;
        for (uint32 n = 1; n <= (uint32)calls; n++) {
            reliability::Arguments args = {s.name, platform_service_name(service),
                                           std::to_string(n)};
            const reliability::Arguments live = live_arguments(reference);
            args.insert(args.end(), live.begin(), live.end());
            ChildResult run = reliability::run_in_child("fault-sweep-fail", args, limit);
            combinations++;
            EXPECT_TRUE(run.ok()) << platform_service_name(service) << " call " << n
                                  << " failing: " << run.describe();
            if (run.output.find("outcome gone") != std::string::npos)
                outcomes["gone for good"]++;
            else if (run.output.find("outcome recovered") != std::string::npos)
                outcomes["recovered"]++;
            else if (run.output.find("outcome unbound") != std::string::npos)
                outcomes["DOS unbound"]++;
        }
    }
    std::ostringstream tally;
    for (auto &[outcome, count] : outcomes)
        tally << " " << outcome << " " << count;
    printf("%s: %d combinations (%s ); outcomes:%s\n", s.name, combinations, summary.str().c_str(),
           tally.str().c_str());
    RecordProperty("combinations", combinations);
    // Every action reaches at least one breakable service; a scenario that
    // sweeps nothing has lost its point.
    EXPECT_GT(combinations, 0);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultSweep, testing::ValuesIn(scenarios),
                         [](const testing::TestParamInfo<Scenario> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace layer
