// Threads, once, mutexes and keys under every schedule. Invariants: a new
// thread knows itself at once, with the identifier its creator got, and
// with its creator's streams; joins see the thread's result however they
// race its end, and so do several joiners; a once initialiser runs once
// and everyone returns after it; a mutex admits one holder at a time and
// trylock refuses a held one; key values and destructors go with their
// thread, whatever a deletion races; readers (getspecific, __gthread_self)
// never wait for one another.

#include "explore.h"

namespace layer {
namespace schedule_test {
namespace {

void warm_up()
{
    __gthread_self();
    dos_library();
}

// ---- create, self, join ----------------------------------------------------

std::atomic<__gthread_t> seen_self, seen_variable;
__gthread_t created_id;  // the creator's variable: written before the child starts

void *record_self(void *)
{
    seen_self = __gthread_self();
    seen_variable = created_id;
    return (void *)(intptr_t)0x5e1f;
}

// The child knows itself at its first instruction, and its creator's
// variable (a std::thread's id) already holds its identifier.
BOOL child_knows_itself(void *)
{
    seen_self = -2;
    created_id = -2;
    SCENARIO_CHECK(__gthread_create(&created_id, record_self, nullptr) == 0, "create failed");
    const __gthread_t id = created_id;
    SCENARIO_CHECK(join(id) == (void *)(intptr_t)0x5e1f, "wrong result");
    SCENARIO_CHECK(seen_self == id, "the child saw itself as %d, its creator got %d",
                   (int)seen_self.load(), (int)id);
    SCENARIO_CHECK(seen_variable == id, "the child found its creator's variable at %d, not %d",
                   (int)seen_variable.load(), (int)id);
    return TRUE;
}

BPTR streams[3];

void open_streams()
{
    warm_up();
    for (BPTR &s : streams)
        if (!s)
            s = dos_library()->Open("/dev/null", MODE_OLDFILE);
}

std::atomic<bool> streams_match;

void *compare_streams(void *)
{
    struct DOSIFace *dos = dos_library();
    streams_match = dos->Input() == streams[0] && dos->Output() == streams[1] &&
                    dos->ErrorOutput() == streams[2];
    return nullptr;
}

// The creator's three streams, each its own, reach the child as they are.
BOOL child_has_creators_streams(void *)
{
    struct DOSIFace *dos = dos_library();
    BPTR old[3] = {dos->SelectInput(streams[0]), dos->SelectOutput(streams[1]),
                   dos->SelectErrorOutput(streams[2])};
    streams_match = false;
    join(create(compare_streams, nullptr));
    dos->SelectInput(old[0]);
    dos->SelectOutput(old[1]);
    dos->SelectErrorOutput(old[2]);
    return streams_match.load();
}

void *result_of(void *arg)
{
    return arg;
}

__gthread_t joined;
std::atomic<int> joiners_done;

void *join_it(void *)
{
    SCENARIO_CHECK(join(joined) == (void *)0x7e57, "a joiner got the wrong result");
    joiners_done++;
    return nullptr;
}

// Two joiners and the creator race the thread's end.
BOOL several_joiners(void *)
{
    joiners_done = 0;
    joined = create(result_of, (void *)0x7e57);
    __gthread_t j1 = create(join_it, nullptr);
    __gthread_t j2 = create(join_it, nullptr);
    SCENARIO_CHECK(join(joined) == (void *)0x7e57, "the creator got the wrong result");
    join(j1);
    join(j2);
    return joiners_done == 2;
}

// Written and read by scenario tasks, which run one at a time.
int64_t ended_us, woke_us;
decltype(DOSIFace::Delay) real_delay;

void *note_end(void *)
{
    ended_us = now_us();
    return (void *)(intptr_t)0x71c;
}

template <typename Ticks>
void noting_delay(Ticks ticks)
{
    real_delay(ticks);
    woke_us = now_us();
}

// A join returns at once for a thread that has finished, and otherwise
// right as a tick it sleeps through ends: the first one after the thread's
// end, or the one the thread ended at. Nothing passes from the ending
// thread to its joiner: no signal goes out, and a wake-up bit pending in
// the joiner is still pending afterwards.
BOOL join_returns_at_a_tick(void *)
{
    struct DOSIFace *dos = dos_library();
    real_delay = dos->Delay;
    dos->Delay = noting_delay;
    exec()->Signal(exec()->FindTask(nullptr), SIGF_SINGLE);
    __gthread_t id = create(note_end, nullptr);
    const uint32 signals = platform_calls(PS_Signal);
    const uint32 delays = platform_calls(PS_Delay);
    void *result = join(id);
    const int64_t returned = now_us();
    dos->Delay = real_delay;
    SCENARIO_CHECK(result == (void *)(intptr_t)0x71c, "wrong result");
    const int64_t late = returned - ended_us;
    if (platform_calls(PS_Delay) == delays)
        SCENARIO_CHECK(late == 0, "the join returned %lld us after the end", (long long)late);
    else
        SCENARIO_CHECK(returned == woke_us && late >= 0 && late <= 1000000 / TICKS_PER_SECOND,
                       "the join returned %lld us after the thread's end, %lld us after its "
                       "last tick",
                       (long long)late, (long long)(returned - woke_us));
    SCENARIO_CHECK(platform_calls(PS_Signal) == signals, "a signal went out");
    SCENARIO_CHECK(wake_bit_pending(), "the join took the pending wake-up");
    exec()->SetSignal(0, SIGF_SINGLE);
    return TRUE;
}

// ---- once ---------------------------------------------------------------------

__gthread_once_t once;
std::atomic<int> once_runs;

void count_once()
{
    exec()->Reschedule();  // others arrive while it runs
    once_runs++;
}

void *call_once(void *)
{
    SCENARIO_CHECK(__gthread_once(&once, count_once) == 0, "once failed");
    SCENARIO_CHECK(once_runs == 1, "returned from once with %d runs", once_runs.load());
    return nullptr;
}

BOOL once_racing(void *)
{
    once = __GTHREAD_ONCE_INIT;
    once_runs = 0;
    __gthread_t a = create(call_once, nullptr);
    __gthread_t b = create(call_once, nullptr);
    call_once(nullptr);
    join(a);
    join(b);
    return once_runs == 1;
}

// ---- mutexes ------------------------------------------------------------------

__gthread_mutex_t mutex;
int counter;  // under mutex, updated in two steps with a switch between

void *add_one(void *)
{
    SCENARIO_CHECK(__gthread_mutex_lock(&mutex) == 0, "lock failed");
    struct Task *me = exec()->FindTask(nullptr);
    SCENARIO_CHECK(platform_hold_mode(me, (struct SignalSemaphore *)&mutex) ==
                       PLATFORM_HOLD_EXCLUSIVE,
                   "a mutex holder does not hold its semaphore exclusively");
    int seen = counter;
    exec()->Reschedule();
    counter = seen + 1;
    SCENARIO_CHECK(__gthread_mutex_trylock(&mutex) == kEBUSY, "a plain mutex admitted its holder");
    SCENARIO_CHECK(__gthread_mutex_unlock(&mutex) == 0, "unlock failed");
    return nullptr;
}

// Two threads hand the mutex over; the main task tries it meanwhile.
BOOL mutex_handoff_and_trylock(void *)
{
    __gthread_mutex_init(&mutex);
    counter = 0;
    __gthread_t a = create(add_one, nullptr);
    __gthread_t b = create(add_one, nullptr);
    int32_t r = __gthread_mutex_trylock(&mutex);
    SCENARIO_CHECK(r == 0 || r == kEBUSY, "trylock returned %d", (int)r);
    if (r == 0) {
        SCENARIO_CHECK(__gthread_mutex_trylock(&mutex) == kEBUSY, "trylock admitted its holder");
        __gthread_mutex_unlock(&mutex);
    }
    join(a);
    join(b);
    return counter == 2;
}

__gthread_mutex_t timed;
std::atomic<bool> timed_held;

void *hold_for_a_while(void *)
{
    __gthread_mutex_lock(&timed);
    timed_held = true;
    struct DOSIFace *dos = dos_library();
    dos->Delay(2);  // 40 ms
    __gthread_mutex_unlock(&timed);
    return nullptr;
}

// A timed lock against a holder: it either gets the mutex or reports the
// time-out only once its deadline has passed; the timer it naps on is
// opened, reused and closed with the thread. The deadline falls half a
// millisecond after one of its naps would end, before the holder lets go.
void *timed_lock(void *)
{
    yield_until(timed_held);
    __gthread_time_t deadline = deadline_in(39500);
    int32_t r = __gthread_mutex_timedlock(&timed, &deadline);
    if (r == 0) {
        __gthread_mutex_unlock(&timed);
        return nullptr;
    }
    SCENARIO_CHECK(r == kETIMEDOUT, "timedlock returned %d", (int)r);
    int64_t at_us = ((int64_t)deadline.seconds * 1000000000 + deadline.nanoseconds) / 1000;
    SCENARIO_CHECK(now_us() >= at_us, "timed out %lld us early", (long long)(at_us - now_us()));
    return nullptr;
}

BOOL timedlock_against_holder(void *)
{
    __gthread_mutex_init(&timed);
    timed_held = false;
    __gthread_t a = create(hold_for_a_while, nullptr);
    __gthread_t b = create(timed_lock, nullptr);
    join(a);
    join(b);
    return TRUE;
}

// ---- keys ---------------------------------------------------------------------

const Scenario &scenarios_key_schedules();

// Keys are made once (the key store only grows); each schedule takes a
// fresh one, so that values left by an earlier schedule cannot count.
constexpr int KEYS = 8192;
__gthread_key_t keys[KEYS];
int keys_made;
int next_key;
std::atomic<int> destroyed;
std::atomic<void *> destroyed_value;

__gthread_key_t key;

// A destructor may use the key functions; the lookup is also a point where
// another task may run while the destructor pass is under way.
void count_destroy(void *value)
{
    __gthread_getspecific(key);
    destroyed++;
    destroyed_value = value;
}

uint32 entries_wanted;

// One value under each of the first keys: the thread's end keeps every
// entry for the threads to come.
void *leave_entries(void *)
{
    for (uint32 i = 0; i < entries_wanted; i++)
        __gthread_setspecific(keys[i], (void *)1);
    return nullptr;
}

void make_keys()
{
    warm_up();
    for (; keys_made < KEYS; keys_made++)
        if (__gthread_key_create(&keys[keys_made], count_destroy) != 0)
            break;
}

// A deletion drops the values of threads still running, and their entries
// with them; the entries of threads that end are kept for the next ones.
// Enough kept entries for every schedule's threads mean that no schedule
// asks the pool for more, as none would in a fresh program: the replay of
// a schedule meets the state its first run met.
void make_keys_and_entries()
{
    make_keys();
    entries_wanted = 2 * (case_schedules(scenarios_key_schedules()) + 2);
    if (entries_wanted > (uint32)keys_made)
        entries_wanted = (uint32)keys_made;
    __gthread_t t;
    __gthread_create(&t, leave_entries, nullptr);
    __gthread_join(t, nullptr);
    destroyed = 0;
}

std::atomic<int> values_set;

void *set_and_exit(void *)
{
    SCENARIO_CHECK(__gthread_getspecific(key) == nullptr, "a new thread sees a value");
    SCENARIO_CHECK(__gthread_setspecific(key, (void *)0xbee) == 0, "setspecific failed");
    SCENARIO_CHECK(__gthread_getspecific(key) == (void *)0xbee, "its own value is lost");
    values_set++;
    return nullptr;
}

// Two threads' values, their destructors at the threads' ends, and the
// key's deletion racing those ends (once both values are set): each
// destructor runs at most once, with its thread's value, and none after
// the deletion.
BOOL key_values_against_exit(void *)
{
    SCENARIO_CHECK(next_key < keys_made && 2u * (uint32)next_key + 2u <= entries_wanted,
                   "out of keys or kept entries: fewer schedules per program");
    key = keys[next_key++];
    destroyed = 0;
    destroyed_value = nullptr;
    values_set = 0;
    __gthread_t a = create(set_and_exit, nullptr);
    __gthread_t b = create(set_and_exit, nullptr);
    SCENARIO_CHECK(__gthread_getspecific(key) == nullptr, "the main task sees a thread's value");
    while (values_set < 2)
        exec()->Reschedule();
    SCENARIO_CHECK(__gthread_key_delete(key) == 0, "delete failed");
    int at_delete = destroyed;
    join(a);
    join(b);
    SCENARIO_CHECK(destroyed == at_delete,
                   "a destructor ran after the key was deleted (%d at deletion, %d at the end)",
                   at_delete, destroyed.load());
    SCENARIO_CHECK(destroyed <= 2, "%d destructor calls for two values", destroyed.load());
    SCENARIO_CHECK(destroyed == 0 || destroyed_value == (void *)0xbee, "wrong value destroyed");
    return TRUE;
}

// ---- readers ------------------------------------------------------------------

void read_twice(void *)
{
    for (int i = 0; i < 2; i++) {
        __gthread_getspecific(keys[0]);
        __gthread_self();
    }
}

// Lookups only: getspecific holds the key store's lock shared and
// __gthread_self the registry's, so no reader ever waits for another.
BOOL readers_never_wait(void *)
{
    struct Task *a = platform_scenario_thread(read_twice, nullptr);
    struct Task *b = platform_scenario_thread(read_twice, nullptr);
    read_twice(nullptr);
    platform_scenario_wait(a);
    platform_scenario_wait(b);
    uint32 waits = platform_scenario_semaphore_waits();
    SCENARIO_CHECK(waits == 0, "a reader waited %u time(s) for a semaphore", (unsigned)waits);
    return TRUE;
}

const Scenario scenarios[] = {
    {"ChildKnowsItself", child_knows_itself, warm_up, 3000},
    {"ChildHasCreatorsStreams", child_has_creators_streams, open_streams, 300},
    {"SeveralJoiners", several_joiners, warm_up, 3000},
    {"JoinReturnsAtATick", join_returns_at_a_tick, warm_up, 3000},
    {"OnceRacing", once_racing, warm_up, 3000},
    {"MutexHandoffAndTrylock", mutex_handoff_and_trylock, warm_up, 3000},
    {"TimedlockAgainstHolder", timedlock_against_holder, warm_up, 3000},
    {"KeyValuesAgainstExit", key_values_against_exit, make_keys_and_entries, 3000, KEYS / 2 - 2},
    {"ReadersNeverWait", readers_never_wait, make_keys, 3000},
    // With the platform's fast paths on: the mutex's back-off, the
    // registry's and key store's reader bias.
    {"SeveralJoinersFastPaths", several_joiners, warm_up, 3000, 0, fast_paths()},
    {"MutexHandoffAndTrylockFastPaths", mutex_handoff_and_trylock, warm_up, 3000, 0,
     fast_paths()},
    {"ReadersNeverWaitFastPaths", readers_never_wait, make_keys, 3000, 0, fast_paths()},
};

const Scenario &scenarios_key_schedules()
{
    for (const Scenario &s : scenarios)
        if (strcmp(s.name, "KeyValuesAgainstExit") == 0)
            return s;
    return scenarios[0];
}

SCHEDULE_SCENARIOS(ThreadSchedules, scenarios);

}  // namespace
}  // namespace schedule_test
}  // namespace layer
