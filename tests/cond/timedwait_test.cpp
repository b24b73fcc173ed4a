// The timed condition wait: the delay worked out from the gettimeofday
// clock (on a clock this program controls), passed deadlines, the request
// aborted and collected when a signal comes first, the waiter taking itself
// off the list after a time-out, the races between the two endings, the
// timer port's bit left clear for the next timed wait, and a timer that is
// reused rather than made again. Every case runs in a fresh process.

#include <cstdint>

#include <time.h>

#include "cond_harness.h"
#include "newlib_errno.h"

// ---- the clock the layer reads ----------------------------------------------
// The layer asks the C library's gettimeofday for the time; this program's
// own definition takes its place, giving a fixed time while a test has set
// one and the real time otherwise.

namespace {
std::atomic<bool> clock_fixed{false};
std::atomic<int32_t> fixed_seconds{0};
std::atomic<int32_t> fixed_micros{0};

void fix_clock(int32_t seconds, int32_t micros)
{
    fixed_seconds.store(seconds);
    fixed_micros.store(micros);
    clock_fixed.store(true);
}
void release_clock() { clock_fixed.store(false); }
}  // namespace

extern "C" int gettimeofday(struct timeval *__restrict tv, void *__restrict) __THROW
{
    if (clock_fixed.load()) {
        tv->tv_sec = fixed_seconds.load();
        tv->tv_usec = fixed_micros.load();
        return 0;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
    return 0;
}

static bool operator==(const struct TimeVal &a, const struct TimeVal &b)
{
    return a.Seconds == b.Seconds && a.Microseconds == b.Microseconds;
}
static std::ostream &operator<<(std::ostream &out, const struct TimeVal &t)
{
    return out << t.Seconds << " s " << t.Microseconds << " us";
}

namespace layer {
namespace {

using namespace cond_test;

const __gthread_time_t long_ago = {1, 0};

TEST(TimedWaitClock, ThisProgramControlsTheClockTheLayerReads)
{
    fix_clock(1000, 250000);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    EXPECT_EQ(tv.tv_sec, 1000);
    EXPECT_EQ(tv.tv_usec, 250000);
    release_clock();
    gettimeofday(&tv, nullptr);
    EXPECT_GT(tv.tv_sec, 1000000000);  // the real clock again
}

// The delay the request is sent with, for a fixed "now". The waiter is this
// thread, which must be known to the registry; a helper takes the mutex
// once the waiter has given it up (so the request has been sent), reads
// the delay and signals.
struct TimeVal sent_delay(CondAndMutex &cm, int32_t now_seconds, int32_t now_micros,
                          const __gthread_time_t &deadline)
{
    struct TimeVal sent = {12345, 12345};
    EXPECT_EQ(__gthread_mutex_lock(&cm.mutex), 0);
    fix_clock(now_seconds, now_micros);
    std::thread signaller([&] {
        EXPECT_EQ(__gthread_mutex_lock(&cm.mutex), 0);
        sent = platform_last_timer_delay();
        EXPECT_EQ(__gthread_cond_signal(&cm.cond), 0);
        EXPECT_EQ(__gthread_mutex_unlock(&cm.mutex), 0);
    });
    EXPECT_EQ(__gthread_cond_timedwait(&cm.cond, &cm.mutex, &deadline), 0);
    release_clock();
    EXPECT_EQ(__gthread_mutex_unlock(&cm.mutex), 0);
    signaller.join();
    return sent;
}

// A deadline means seconds * 10^9 + nanoseconds nanoseconds after 1970,
// whatever the range of nanoseconds; one before 1970 has passed even on a
// clock that reads earlier still.
TEST(TimedWaitDelay, TheDeadlineBecomesADelayFromNow)
{
    struct Case {
        const char *what;
        int32_t now_seconds, now_micros;
        __gthread_time_t deadline;
        struct TimeVal delay;
    };
    const Case cases[] = {
        {"microseconds borrow a second", 1000, 500000, {1001, 300000000}, {0, 800000}},
        {"nanoseconds below a microsecond are dropped", 1000, 200000, {1002, 700000500},
         {2, 500000}},
        {"deadline within the current microsecond", 1000, 300000, {1000, 300000999}, {0, 0}},
        {"exactly now", 1000, 500000, {1000, 500000000}, {0, 0}},
        {"one nanosecond short of now: passed", 1000, 300000, {1000, 299999999}, {0, 1}},
        {"far in the past", 1000, 500000, {10, 0}, {0, 1}},
        {"INT32_MIN seconds: before 1970", 1000, 500000, {INT32_MIN, 0}, {0, 1}},
        {"-1 s: before 1970", 1000, 500000, {-1, 0}, {0, 1}},
        {"-1 s on a clock before 1970", -100, 0, {-1, 0}, {0, 1}},
        {"a nanosecond before 1970", 1000, 500000, {0, -1}, {0, 1}},
        {"INT32_MAX seconds", 1000, 500000, {INT32_MAX, 0}, {2147482646, 500000}},
        {"INT32_MAX seconds and nanoseconds", 1000, 500000, {INT32_MAX, INT32_MAX},
         {2147482648, 647483}},
        {"negative nanoseconds borrow from the seconds", 1000, 500000, {1002, -250000000},
         {1, 250000}},
        {"a nanosecond short of a second", 1000, 500000, {1001, -1}, {0, 499999}},
        {"negative nanoseconds that put it before now", 1000, 500000, {1001, -600000000},
         {0, 1}},
        {"INT32_MIN nanoseconds", 1000, 500000, {1003, INT32_MIN}, {0, 352516}},
        {"INT32_MIN nanoseconds before now", 1000, 500000, {1000, INT32_MIN}, {0, 1}},
        {"a second and a half of nanoseconds carry", 1000, 500000, {1000, 1500000000}, {1, 0}},
        {"INT32_MAX nanoseconds", 1000, 500000, {999, INT32_MAX}, {0, 647483}},
    };
    CondAndMutex cm;
    ASSERT_EQ(__gthread_self(), 0);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(sent_delay(cm, k.now_seconds, k.now_micros, k.deadline), k.delay);
    }
}

// Over every pairing of awkward seconds and nanoseconds: a deadline that
// has passed is the shortest request, and any other is (deadline - now)
// with the nanoseconds below a microsecond dropped, never longer.
TEST(TimedWaitDelay, NoDeadlineGivesADelayPastItself)
{
    const int32_t seconds[] = {INT32_MIN, -1, 0, 999, 1000, 1001, 2000000000, INT32_MAX};
    const int32_t nanoseconds[] = {INT32_MIN, -1000000000, -500000001, -1,         0,
                                   1,         500000000,   999999999,  1000000000, INT32_MAX};
    const int32_t now_seconds = 1000, now_micros = 500000;
    const int64_t now_ns = int64_t(now_seconds) * 1000000000 + int64_t(now_micros) * 1000;
    CondAndMutex cm;
    ASSERT_EQ(__gthread_self(), 0);
    for (int32_t s : seconds) {
        for (int32_t ns : nanoseconds) {
            SCOPED_TRACE(testing::Message() << "deadline " << s << " s " << ns << " ns");
            const struct TimeVal sent = sent_delay(cm, now_seconds, now_micros, {s, ns});
            const int64_t left_ns = int64_t(s) * 1000000000 + ns - now_ns;
            EXPECT_LT(sent.Microseconds, 1000000u);
            if (left_ns < 0) {
                EXPECT_EQ(sent, (TimeVal{0, 1}));
                continue;
            }
            const int64_t sent_ns = (int64_t(sent.Seconds) * 1000000 + sent.Microseconds) * 1000;
            EXPECT_LE(sent_ns, left_ns);
            EXPECT_GT(sent_ns + 1000, left_ns);
        }
    }
}

TEST(TimedWait, PassedDeadlineReturnsZeroWithTheMutexHeldAndTheWaiterOffTheList)
{
    struct Case {
        const char *what;
        __gthread_time_t deadline;
    };
    const Case cases[] = {{"long ago", long_ago}, {"a millisecond ago", deadline_in(-1000)}};
    ExecSpy spy;
    CondAndMutex cm;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(__gthread_mutex_lock(&cm.mutex), 0);
        EXPECT_EQ(__gthread_cond_timedwait(&cm.cond, &cm.mutex, &k.deadline), 0);
        EXPECT_EQ(platform_last_timer_delay(), (TimeVal{0, 1}));
        EXPECT_EQ(trylock_elsewhere(&cm.mutex), 16);
        EXPECT_EQ(platform_calls(PS_SendIO), platform_calls(PS_WaitIO));
        const size_t sent = spy.wakeups().size();
        EXPECT_EQ(__gthread_cond_signal(&cm.cond), 0);
        EXPECT_EQ(spy.wakeups().size(), sent);
        EXPECT_EQ(__gthread_mutex_unlock(&cm.mutex), 0);
    }
}

TEST(TimedWait, SignalBeforeTheDeadlineAbortsAndCollectsTheRequestBeforeTheRelock)
{
    ExecSpy spy;
    CondAndMutex cm;
    std::atomic<uint32> port_bits_after{~0u};
    Waiter w("W", &cm.cond, &cm.mutex, nullptr, [&](__gthread_cond_t *c, __gthread_mutex_t *m) {
        const __gthread_time_t deadline = deadline_in(60 * 1000000);
        const int r = __gthread_cond_timedwait(c, m, &deadline);
        port_bits_after.store(pending_signals() & PORT_SIGNALS);
        return r;
    });
    w.queued_keep_mutex();
    EXPECT_EQ(__gthread_cond_signal(&cm.cond), 0);
    EXPECT_EQ(spy.wakeups(), tasks_of({&w}));
    // The waiter woke and now waits for the mutex we hold.
    ASSERT_TRUE(gthr_test::wait_until([&] { return blocked_on(w.task(), cm.mutex); }));

    const std::vector<Event> ev = spy.events_of("W");
    const int send = find_event(ev, 0, [](const Event &e) { return e.call == Call::SendIO; });
    ASSERT_GE(send, 0);
    const void *request = ev[send].arg;
    const int woke = find_event(ev, send, [](const Event &e) { return e.call == Call::WaitDone; });
    ASSERT_GE(woke, 0);
    EXPECT_EQ(ev[woke].value, SIGF_SINGLE);
    const int check = find_event(ev, woke, [](const Event &e) { return e.call == Call::CheckIO; });
    const int abort = find_event(ev, woke, [](const Event &e) { return e.call == Call::AbortIO; });
    const int collect = find_event(ev, woke, [](const Event &e) { return e.call == Call::WaitIO; });
    const int relock = find_event(ev, woke, [&](const Event &e) {
        return e.call == Call::Obtain && inside(e.arg, cm.mutex);
    });
    ASSERT_GE(check, 0);
    EXPECT_EQ(ev[check].value, 0u) << "CheckIO saw the request still running";
    ASSERT_GE(abort, 0);
    ASSERT_GE(collect, 0);
    ASSERT_GE(relock, 0);
    EXPECT_LT(check, abort);
    EXPECT_LT(abort, collect);
    EXPECT_LT(collect, relock);
    EXPECT_EQ(ev[abort].arg, request);
    EXPECT_EQ(ev[collect].arg, request);
    EXPECT_EQ(platform_calls(PS_SendIO), platform_calls(PS_WaitIO)) << "a request is in flight";

    EXPECT_EQ(__gthread_mutex_unlock(&cm.mutex), 0);
    ASSERT_TRUE(w.wait_returned());
    w.join();
    EXPECT_EQ(w.result(), 0);
    EXPECT_EQ(port_bits_after.load(), 0u) << "the aborted request's reply left its bit pending";
}

// A timed waiter whose deadline passes takes itself off the list, wherever
// it is on it: the signals that follow go to the other waiters only. The
// timed waiter is held at its Wait (by the spy) until all three are
// queued, so that it cannot leave the list before then.
TEST(TimedWait, TimeOutTakesTheWaiterOffTheListWhereverItIs)
{
    struct Case {
        const char *what;
        int timed_position;  // 0 oldest, 2 newest
    };
    const Case cases[] = {{"oldest", 0}, {"middle", 1}, {"newest", 2}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ExecSpy spy;
        std::atomic<bool> all_queued{false};
        spy.before_wait("T", [&](uint32) {
            EXPECT_TRUE(gthr_test::wait_until([&] { return all_queued.load(); }));
        });
        CondAndMutex cm;
        auto timed = [](__gthread_cond_t *c, __gthread_mutex_t *m) {
            const __gthread_time_t deadline = deadline_in(1000);
            return __gthread_cond_timedwait(c, m, &deadline);
        };
        std::vector<std::unique_ptr<Waiter>> waiters;
        const Waiter *timed_waiter = nullptr;
        std::vector<const Waiter *> untimed;
        for (int pos = 0; pos < 3; pos++) {
            if (pos == k.timed_position) {
                waiters.push_back(std::make_unique<Waiter>("T", &cm.cond, &cm.mutex, nullptr, timed));
                timed_waiter = waiters.back().get();
            } else {
                const char *name = untimed.empty() ? "U1" : "U2";
                waiters.push_back(std::make_unique<Waiter>(name, &cm.cond, &cm.mutex));
                untimed.insert(untimed.begin(), waiters.back().get());  // newest first
            }
            waiters.back()->queued();
        }
        all_queued.store(true);
        ASSERT_TRUE(timed_waiter->wait_returned());
        EXPECT_EQ(timed_waiter->result(), 0);
        EXPECT_TRUE(spy.wakeups().empty());

        for (const Waiter *u : untimed) {
            EXPECT_EQ(__gthread_cond_signal(&cm.cond), 0);
            EXPECT_TRUE(u->wait_returned()) << u->name();
        }
        EXPECT_EQ(__gthread_cond_signal(&cm.cond), 0);  // nobody left
        EXPECT_EQ(spy.wakeups(), tasks_of({untimed[0], untimed[1]}));
        waiters.clear();
    }
}

// Both bits in what Wait returns: the waiter was signalled (and so taken
// off the list by the signaller) and its request completed too. It returns
// 0 and leaves the list, where an older waiter still waits, alone.
TEST(TimedWait, SignalAndTimeOutTogetherLeaveTheListAlone)
{
    ExecSpy spy;
    CondAndMutex cm;
    std::atomic<bool> hooked{false};
    // Inside the timed waiter's Wait, before it sleeps: signal the
    // condition (the waiter heads the list), then let its 1 us request
    // complete.
    spy.before_wait("T", [&](uint32 mask) {
        const uint32 timer = mask & ~SIGF_SINGLE;
        if (!(mask & SIGF_SINGLE) || timer == 0 || hooked.exchange(true))
            return;
        EXPECT_EQ(__gthread_cond_signal(&cm.cond), 0);
        std::atomic_ref<uint32> received(self_task()->tc_SigRecvd);
        EXPECT_TRUE(gthr_test::wait_until([&] { return (received.load() & timer) != 0; }));
    });
    Waiter u("U", &cm.cond, &cm.mutex);
    u.queued();
    Waiter t("T", &cm.cond, &cm.mutex, nullptr, [](__gthread_cond_t *c, __gthread_mutex_t *m) {
        return __gthread_cond_timedwait(c, m, &long_ago);
    });
    ASSERT_TRUE(t.wait_returned());
    t.join();
    EXPECT_EQ(t.result(), 0);
    ASSERT_TRUE(hooked.load());
    EXPECT_EQ(spy.wakeups(), tasks_of({&t}));

    const std::vector<Event> ev = spy.events_of("T");
    const int woke = find_event(ev, 0, [](const Event &e) { return e.call == Call::WaitDone; });
    ASSERT_GE(woke, 0);
    EXPECT_NE(ev[woke].value & SIGF_SINGLE, 0u);
    EXPECT_NE(ev[woke].value & ~SIGF_SINGLE, 0u);
    for (size_t i = size_t(woke); i < ev.size(); i++)
        EXPECT_FALSE(ev[i].call == Call::Obtain && !inside(ev[i].arg, cm.mutex))
            << "a lock other than the mutex was taken after the wake-up";

    EXPECT_FALSE(u.returned());
    EXPECT_EQ(__gthread_cond_signal(&cm.cond), 0);
    EXPECT_TRUE(u.wait_returned());
    EXPECT_EQ(spy.wakeups(), tasks_of({&t, &u}));
}

// The deadline passes; before the waiter has the mutex back (we hold it) a
// signal takes it off the list. Its removal then finds nothing, it returns
// 0 with the wake-up bit left pending, and its next wait clears that bit
// and sleeps until a new signal. The older waiter is woken by neither.
TEST(TimedWait, SignalAfterTheDeadlineBeforeTheRemovalLeavesABitTheNextWaitClears)
{
    ExecSpy spy;
    CondAndMutex cm;
    // The timed waiter is held at its Wait until we hold the mutex, so that
    // its re-lock after the time-out must wait for us.
    std::atomic<bool> at_wait{false}, mutex_taken{false};
    spy.before_wait("T", [&](uint32 mask) {
        if (mask == SIGF_SINGLE)
            return;  // the untimed wait that follows
        at_wait.store(true);
        EXPECT_TRUE(gthr_test::wait_until([&] { return mutex_taken.load(); }));
    });
    std::atomic<int> timed_result{-100};
    std::atomic<uint32> leftover{0};
    Waiter u("U", &cm.cond, &cm.mutex);
    u.queued();
    Waiter t("T", &cm.cond, &cm.mutex, nullptr, [&](__gthread_cond_t *c, __gthread_mutex_t *m) {
        timed_result.store(__gthread_cond_timedwait(c, m, &long_ago));
        leftover.store(pending_signals() & SIGF_SINGLE);
        return __gthread_cond_wait(c, m);
    });
    ASSERT_TRUE(gthr_test::wait_until([&] { return at_wait.load(); }));
    ASSERT_EQ(__gthread_mutex_lock(&cm.mutex), 0);
    mutex_taken.store(true);
    ASSERT_TRUE(gthr_test::wait_until([&] { return blocked_on(t.task(), cm.mutex); }));
    {
        const std::vector<Event> ev = spy.events_of("T");
        const int woke = find_event(ev, 0, [](const Event &e) { return e.call == Call::WaitDone; });
        ASSERT_GE(woke, 0);
        EXPECT_EQ(ev[woke].value & SIGF_SINGLE, 0u) << "the timer, not a signal, ended the wait";
    }
    EXPECT_EQ(__gthread_cond_signal(&cm.cond), 0);
    EXPECT_EQ(spy.wakeups(), tasks_of({&t}));
    EXPECT_EQ(__gthread_mutex_unlock(&cm.mutex), 0);

    ASSERT_TRUE(t.wait_asleep()) << "the next wait ended at once on the leftover bit";
    EXPECT_EQ(timed_result.load(), 0);
    EXPECT_EQ(leftover.load(), SIGF_SINGLE);
    EXPECT_FALSE(u.returned());

    EXPECT_EQ(__gthread_cond_signal(&cm.cond), 0);
    EXPECT_TRUE(t.wait_returned());
    EXPECT_EQ(t.result(), 0);
    EXPECT_FALSE(u.returned());
    EXPECT_EQ(__gthread_cond_signal(&cm.cond), 0);
    EXPECT_TRUE(u.wait_returned());
    EXPECT_EQ(spy.wakeups(), tasks_of({&t, &t, &u}));
}

// A timed wait that a signal ends aborts its request, whose reply raises
// the timer port's bit. That bit must not end the thread's next timed wait
// early: a 200 ms wait that nobody signals lasts until its deadline.
TEST(TimedWait, AfterAWaitEndedBySignalTheNextTimedWaitLastsUntilItsDeadline)
{
    CondAndMutex cm;
    int first = -100, second = -100;
    uint32 port_bits = ~0u;
    __gthread_time_t deadline = {0, 0};
    struct timeval returned_at = {0, 0};
    Waiter w("W", &cm.cond, &cm.mutex, nullptr, [&](__gthread_cond_t *c, __gthread_mutex_t *m) {
        const __gthread_time_t far = deadline_in(60 * 1000000);
        first = __gthread_cond_timedwait(c, m, &far);
        port_bits = pending_signals() & PORT_SIGNALS;
        deadline = deadline_in(200 * 1000);
        second = __gthread_cond_timedwait(c, m, &deadline);
        gettimeofday(&returned_at, nullptr);
        return 0;
    });
    w.queued();
    EXPECT_EQ(__gthread_cond_signal(&cm.cond), 0);
    ASSERT_TRUE(w.wait_returned());
    w.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(port_bits, 0u);
    EXPECT_EQ(second, 0);
    EXPECT_GE(micros_of(returned_at), micros_of(deadline))
        << "returned " << micros_of(deadline) - micros_of(returned_at) << " us early";
}

TEST(TimedWait, TimedWaitsAfterTheFirstAllocateAndOpenNothing)
{
    const platform_service making[] = {PS_AllocVec,     PS_AllocSysObject, PS_ItemPoolAlloc,
                                       PS_CreateMsgPort, PS_OpenDevice,     PS_AllocSignal,
                                       PS_OpenLibrary,   PS_GetInterface};
    const platform_object objects[] = {PO_Memory, PO_IORequest, PO_MsgPort, PO_OpenDevice};
    CondAndMutex cm;
    ASSERT_EQ(__gthread_self(), 0);
    ASSERT_EQ(__gthread_mutex_lock(&cm.mutex), 0);

    const uint32 ports = platform_live(PO_MsgPort);
    const uint32 requests = platform_live(PO_IORequest);
    const uint32 devices = platform_live(PO_OpenDevice);
    EXPECT_EQ(__gthread_cond_timedwait(&cm.cond, &cm.mutex, &long_ago), 0);
    EXPECT_EQ(platform_live(PO_MsgPort), ports + 1);
    EXPECT_EQ(platform_live(PO_IORequest), requests + 1);
    EXPECT_EQ(platform_live(PO_OpenDevice), devices + 1);

    uint32 made[std::size(making)];
    for (size_t i = 0; i < std::size(making); i++)
        made[i] = platform_calls(making[i]);
    uint32 live[std::size(objects)];
    for (size_t i = 0; i < std::size(objects); i++)
        live[i] = platform_live(objects[i]);
    const uint64_t bytes = platform_live_bytes();

    for (int n = 0; n < 3; n++) {
        SCOPED_TRACE("timed wait " + std::to_string(n + 2));
        const uint32 sends = platform_calls(PS_SendIO);
        const uint32 waits = platform_calls(PS_Wait);
        EXPECT_EQ(__gthread_cond_timedwait(&cm.cond, &cm.mutex, &long_ago), 0);
        EXPECT_EQ(platform_calls(PS_SendIO), sends + 1);
        EXPECT_EQ(platform_calls(PS_Wait), waits + 1);
        for (size_t i = 0; i < std::size(making); i++)
            EXPECT_EQ(platform_calls(making[i]), made[i]) << platform_service_name(making[i]);
        for (size_t i = 0; i < std::size(objects); i++)
            EXPECT_EQ(platform_live(objects[i]), live[i]) << "object kind " << objects[i];
        EXPECT_EQ(platform_live_bytes(), bytes);
    }
    EXPECT_EQ(__gthread_mutex_unlock(&cm.mutex), 0);
}

// The timer cannot be opened: -1 before anything is sent or queued, the
// mutex held throughout, nothing left behind; the thread's next timed wait
// opens it.
TEST(TimedWait, TimerThatCannotBeOpenedGivesMinusOneWithTheMutexHeld)
{
    const platform_service failing[] = {PS_CreateMsgPort, PS_AllocSysObject, PS_OpenDevice};
    ASSERT_EQ(__gthread_self(), 0);
    for (platform_service service : failing) {
        SCOPED_TRACE(platform_service_name(service));
        CondAndMutex cm;
        const uint32 ports = platform_live(PO_MsgPort);
        const uint32 requests = platform_live(PO_IORequest);
        const uint32 devices = platform_live(PO_OpenDevice);
        int refused = -100, held = -100, later = -100;
        uint32 sends_during = ~0u;
        {
            CreatedThread t([&] {
                ASSERT_EQ(__gthread_mutex_lock(&cm.mutex), 0);
                const uint32 sends = platform_calls(PS_SendIO);
                platform_fail_call(service, 1);
                refused = __gthread_cond_timedwait(&cm.cond, &cm.mutex, &long_ago);
                platform_fail_call(service, 0);
                sends_during = platform_calls(PS_SendIO) - sends;
                held = trylock_elsewhere(&cm.mutex);
                later = __gthread_cond_timedwait(&cm.cond, &cm.mutex, &long_ago);
                EXPECT_EQ(__gthread_mutex_unlock(&cm.mutex), 0);
            });
        }
        EXPECT_EQ(refused, -1);
        EXPECT_EQ(sends_during, 0u);
        EXPECT_EQ(held, 16);
        EXPECT_EQ(later, 0);
        // The thread has ended and closed its timer.
        EXPECT_EQ(platform_live(PO_MsgPort), ports);
        EXPECT_EQ(platform_live(PO_IORequest), requests);
        EXPECT_EQ(platform_live(PO_OpenDevice), devices);
    }
}

// ---- timed locks ---------------------------------------------------------------

// The naps a timed lock sends from this thread, in order. The mutex is held
// by another task; the first nap releases it, so a lock that naps at all
// then takes it.
class NapLog {
public:
    NapLog()
    {
        current_ = this;
        saved_ = exec()->SendIO;
        exec()->SendIO = &send_io;
    }
    NapLog(const NapLog &) = delete;
    NapLog &operator=(const NapLog &) = delete;
    ~NapLog()
    {
        exec()->SendIO = saved_;
        current_ = nullptr;
    }
    void watch(struct Task *napper, std::atomic<bool> *on_first_nap)
    {
        std::lock_guard<std::mutex> hold(lock_);
        napper_ = napper;
        on_first_nap_ = on_first_nap;
        naps_.clear();
    }
    std::vector<struct TimeVal> naps() const
    {
        std::lock_guard<std::mutex> hold(lock_);
        return naps_;
    }

private:
    static void send_io(struct IORequest *io)
    {
        NapLog *log = current_;
        {
            std::lock_guard<std::mutex> hold(log->lock_);
            if (self_task() == log->napper_ && io->io_Command == TR_ADDREQUEST) {
                log->naps_.push_back(reinterpret_cast<struct TimeRequest *>(io)->Time);
                log->on_first_nap_->store(true);
            }
        }
        log->saved_(io);
    }

    static inline NapLog *current_ = nullptr;
    void (*saved_)(struct IORequest *) = nullptr;
    mutable std::mutex lock_;
    struct Task *napper_ = nullptr;
    std::atomic<bool> *on_first_nap_ = nullptr;
    std::vector<struct TimeVal> naps_;
};

// The timed lock reads a deadline as the timed wait does: one that has
// passed (or lies before 1970) ends at the first failed attempt, without a
// nap; before any other, no nap reaches past the deadline.
TEST(TimedLockDeadline, ReadLikeTheTimedWaitsAndNeverNappedPast)
{
    using gthr_test::kETIMEDOUT;
    struct Case {
        const char *what;
        int32_t now_seconds, now_micros;
        __gthread_time_t deadline;
        int result;
        uint32 first_nap_us;  // when the lock naps
    };
    const Case cases[] = {
        {"INT32_MIN seconds", 1000, 500000, {INT32_MIN, 0}, kETIMEDOUT, 0},
        {"-1 s", 1000, 500000, {-1, 0}, kETIMEDOUT, 0},
        {"-1 s on a clock before 1970", -100, 0, {-1, 0}, kETIMEDOUT, 0},
        {"a nanosecond before 1970", 1000, 500000, {0, -1}, kETIMEDOUT, 0},
        {"exactly now", 1000, 500000, {1000, 500000000}, kETIMEDOUT, 0},
        {"negative nanoseconds that put it before now", 1000, 500000, {1001, -600000000},
         kETIMEDOUT, 0},
        {"INT32_MIN nanoseconds before now", 1000, 500000, {1000, INT32_MIN}, kETIMEDOUT, 0},
        {"INT32_MAX seconds", 1000, 500000, {INT32_MAX, 0}, 0, 1000},
        {"INT32_MAX seconds and nanoseconds", 1000, 500000, {INT32_MAX, INT32_MAX}, 0, 1000},
        {"400 us ahead", 1000, 500000, {1000, 500400000}, 0, 400},
        {"a nanosecond ahead", 1000, 500000, {1000, 500000001}, 0, 1},
        {"negative nanoseconds, 300 ns ahead", 1000, 500000, {1001, -499999700}, 0, 1},
        {"nanoseconds past a second, 400 ns ahead", 1000, 500000, {999, 1500000400}, 0, 1},
        {"INT32_MAX nanoseconds", 1000, 500000, {999, INT32_MAX}, 0, 1000},
    };
    ASSERT_EQ(__gthread_self(), 0);  // naps on its own timer
    NapLog log;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        __gthread_mutex_t mutex;
        ASSERT_EQ(__gthread_mutex_init(&mutex), 0);
        std::atomic<bool> held{false}, napped{false}, done{false};
        log.watch(self_task(), &napped);
        std::thread holder([&] {
            EXPECT_EQ(__gthread_mutex_lock(&mutex), 0);
            held.store(true);
            EXPECT_TRUE(gthr_test::wait_until([&] { return napped.load() || done.load(); }));
            EXPECT_EQ(__gthread_mutex_unlock(&mutex), 0);
        });
        ASSERT_TRUE(gthr_test::wait_until([&] { return held.load(); }));
        const uint32 delays = platform_calls(PS_Delay);
        fix_clock(k.now_seconds, k.now_micros);
        const int r = __gthread_mutex_timedlock(&mutex, &k.deadline);
        release_clock();
        done.store(true);
        holder.join();
        EXPECT_EQ(r, k.result);
        if (r == 0)
            EXPECT_EQ(__gthread_mutex_unlock(&mutex), 0);
        EXPECT_EQ(platform_calls(PS_Delay), delays);
        const std::vector<struct TimeVal> naps = log.naps();
        if (k.result != 0) {
            EXPECT_TRUE(naps.empty()) << naps.size() << " naps, the first " << naps[0];
            continue;
        }
        ASSERT_FALSE(naps.empty());
        EXPECT_EQ(naps[0], (TimeVal{0, k.first_nap_us}));
        // The clock stands still: a nap shorter than the first is never
        // followed by a longer one.
        const uint64_t longest_us = k.first_nap_us < 1000 ? k.first_nap_us : 8000;
        for (const struct TimeVal &nap : naps)
            EXPECT_LE(uint64_t(nap.Seconds) * 1000000 + nap.Microseconds, longest_us);
    }
}

}  // namespace
}  // namespace layer
