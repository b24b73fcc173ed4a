// libstdc++'s thread classes in a program compiled with the layer's
// include directory ahead of the system headers: each class that goes
// through the threading header runs on the layer (the platform counts the
// semaphore, signal and timer calls it makes), with threads made by
// __gthread_create and by pthread_create; the classes that libstdc++.so
// builds keep the layout it was compiled with.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include <ext/concurrence.h>

#include <gtest/gtest.h>

#include "caller.h"
#include "gthr-amigaos.h"
#include "host_layout.h"
#include "platform/testing.h"
#include "support.h"

// The layer's header took the place of the host's.
static_assert(std::is_same_v<std::mutex::native_handle_type, __gthread_mutex_t *>);
// Pins the handle types to the layer's own pointers. If the include order let the host's threading
// header win, these would be pointers to pthread types and the build would stop here instead of
// the tests running against the wrong implementation.
static_assert(std::is_same_v<std::recursive_mutex::native_handle_type, __gthread_recursive_mutex_t *>);
static_assert(std::is_same_v<std::timed_mutex::native_handle_type, __gthread_mutex_t *>);
static_assert(std::is_same_v<std::condition_variable::native_handle_type, __gthread_cond_t *>);
// A once_flag must hold the once record and nothing more. The first CallOnce test depends on this
// when it copies the flag's bytes and reads them as the record.
static_assert(sizeof(std::once_flag) == sizeof(__gthread_once_t));
static_assert(std::is_same_v<std::thread::native_handle_type, __gthread_t>);

namespace {

using namespace std::chrono_literals;
using cxx_test::Caller;

// The timed-lock tests loop over this to run the same scenario once from each kind of thread.
const Caller callers[] = {Caller::created, Caller::host};

// n threads, alternately made by __gthread_create and by pthread_create,
// each running body(index); all joined before returning.
void run_mixed(int n, const std::function<void(int)> &body, bool created_only = false)
{
    // Each Thread gives the new thread the address of its own body_, and it can be neither copied
    // nor moved. Holding them by pointer lets the vector grow without disturbing a thread that is
    // already running.
    std::vector<std::unique_ptr<cxx_test::Thread>> threads;
    for (int i = 0; i < n; i++) {
        // Even indexes are made by __gthread_create and odd ones by pthread_create, so with n = 4
        // threads 0 and 2 are created and 1 and 3 are host threads. created_only overrides this
        // for bodies that a host thread can't run.
        Caller caller = created_only || i % 2 == 0 ? Caller::created : Caller::host;
        // body is captured by reference and so must outlive the threads, which holds because they
        // are joined before this function ends. The index is captured by value since i changes on
        // the next pass.
        threads.push_back(std::make_unique<cxx_test::Thread>(caller, [&body, i] { body(i); }));
        // A failed assertion returns from run_mixed only, not from the test that called it.
        // Threads already started are still joined then, by the destructors that run as the vector
        // goes away.
        ASSERT_EQ(threads.back()->create_result(), 0);
    }
    // Joining explicitly lets the result be checked. The destructors call join() again later,
    // which does nothing because joined_ is set by then.
    for (auto &thread : threads)
        EXPECT_EQ(thread->join(), 0);
}

// ---- layout of what libstdc++.so builds ----------------------------------

TEST(LibraryLayout, ClassesBuiltByLibstdcxxKeepTheHostLayout)
{
    // Sizes and alignments as this program sees them, with the layer's types inside the classes.
    // They are compared by name with the values recorded in host_layouts.
    const cxx_test::Layout ours[] = {
        {"std::filebuf", sizeof(std::filebuf), alignof(std::filebuf)},
        {"std::ifstream", sizeof(std::ifstream), alignof(std::ifstream)},
        {"std::ofstream", sizeof(std::ofstream), alignof(std::ofstream)},
        {"std::fstream", sizeof(std::fstream), alignof(std::fstream)},
        {"std::wfilebuf", sizeof(std::wfilebuf), alignof(std::wfilebuf)},
    };
    for (const auto &layout : ours) {
        auto host = std::find_if(std::begin(cxx_test::host_layouts), std::end(cxx_test::host_layouts),
                                 [&](const cxx_test::Layout &h) { return std::string(h.name) == layout.name; });
        // Must stay an assertion that leaves the test: the lines below dereference host, which is
        // the end iterator when the name isn't found.
        ASSERT_NE(host, std::end(cxx_test::host_layouts)) << layout.name;
        EXPECT_EQ(layout.size, host->size) << layout.name;
        EXPECT_EQ(layout.align, host->align) << layout.name;
    }
    // Its shared_mutex, the last member, is ours and larger: the library's
    // code stays inside the object.
    const auto &pool = cxx_test::host_layouts[cxx_test::host_synchronized_pool_resource];
    // Only growth is accepted. A smaller object would let the library's code, built for the
    // recorded size, write past its end.
    EXPECT_GE(sizeof(std::pmr::synchronized_pool_resource), pool.size);
    EXPECT_EQ(alignof(std::pmr::synchronized_pool_resource), pool.align);
}

TEST(LibraryLayout, FileStreamsWriteAndReadBack)
{
    // Has to be a writable array, because mkstemp replaces the X characters in place with the name
    // it chose.
    char path[] = "/tmp/gthr-cxx-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the name is needed from here on. The empty file stays on disk and the streams below
    // open it by path.
    close(fd);
    {
        std::ofstream out(path);
        ASSERT_TRUE(out.is_open());
        out << "semaphore " << 48 << '\n';
    }
    {
        std::fstream io(path, std::ios::in | std::ios::out);
        ASSERT_TRUE(io.is_open());
        std::string word;
        int number = 0;
        // The newline written after 48 ends the number before the end of the file is reached.
        // Without it the read would set eofbit, and the write below would fail on a stream that is
        // no longer good.
        io >> word >> number;
        EXPECT_EQ(word, "semaphore");
        EXPECT_EQ(number, 48);
        // A file stream needs a seek between reading and writing. Going back to 0 also makes the
        // write replace the first letter in place, turning "semaphore 48" into "Semaphore 48".
        io.seekp(0);
        io << "S";
    }
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "Semaphore 48");
    std::remove(path);
}

// The pool keeps each thread's pools under a key of libstdc++.so's POSIX
// threads, whose destructor takes the pool's lock when the thread's host
// thread ends. A joined layer thread may not have got that far yet, so the
// pool outlives every thread here: it is made once and never destroyed.
std::pmr::synchronized_pool_resource &shared_pool()
{
    // Initialisation of a function's static runs once even with concurrent callers. Since only a
    // pointer is static, no destructor runs for the pool at program exit.
    static auto *pool = new std::pmr::synchronized_pool_resource;
    return *pool;
}

TEST(LibraryLayout, SynchronizedPoolServesThreadsOfBothKinds)
{
    std::pmr::synchronized_pool_resource &pool = shared_pool();
    const int blocks = static_cast<int>(gthr_test::scaled(200));
    std::atomic<int> corrupted{0};
    run_mixed(4, [&](int index) {
        // All of a thread's blocks are held at once before the first goes back, so the four
        // threads have many live blocks in the pool together.
        std::vector<unsigned char *> held;
        for (int i = 0; i < blocks; i++) {
            auto *p = static_cast<unsigned char *>(pool.allocate(48, 8));
            // The block is filled with its owner's index. If the pool gave overlapping memory to
            // two threads, one would find the other's number in the first or last byte, p[0] or
            // p[47], when it checks.
            std::memset(p, index, 48);
            held.push_back(p);
        }
        for (unsigned char *p : held) {
            if (p[0] != index || p[47] != index)
                corrupted++;
            pool.deallocate(p, 48, 8);
        }
    });
    EXPECT_EQ(corrupted.load(), 0);
}

// ---- exclusion -----------------------------------------------------------

template <class M>
class Exclusive : public ::testing::Test {};

using ExclusiveTypes = ::testing::Types<std::mutex, std::recursive_mutex, std::timed_mutex,
                                        std::recursive_timed_mutex, std::shared_mutex,
                                        std::shared_timed_mutex, __gnu_cxx::__mutex,
                                        __gnu_cxx::__recursive_mutex>;
TYPED_TEST_SUITE(Exclusive, ExclusiveTypes);

// Condition-variable based mutexes block in condition waits, which need a
// registry record: their contenders are all made by __gthread_create.
template <class M>
constexpr bool waits_on_conditions = std::is_same_v<M, std::shared_mutex> ||
                                     std::is_same_v<M, std::shared_timed_mutex>;

TYPED_TEST(Exclusive, ThreadsTakeTurns)
{
    const int threads = 4;
    const int rounds = static_cast<int>(gthr_test::scaled(2000));
    TypeParam m;
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    // Counted before the threads start, so that only the difference matters. Unsigned subtraction
    // keeps that difference right even if the counter wraps in between.
    const uint32 obtains = platform_calls(PS_ObtainSemaphore);
    run_mixed(threads, [&](int) {
        for (int i = 0; i < rounds; i++) {
            std::lock_guard<TypeParam> hold(m);
            // fetch_add returns the value before the addition, so anything but 0 means another
            // thread was between lock and unlock at the same time.
            if (inside.fetch_add(1) != 0)
                overlaps++;
            // Deliberately dependent on the mutex alone: counter is a plain long, so if two
            // threads got in together an increment could be lost and the total would fall short.
            counter++;
            inside.fetch_sub(1);
        }
    }, waits_on_conditions<TypeParam>);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, long(threads) * rounds);
    // Each turn must cost at least one ObtainSemaphore. With 4 threads and 2000 rounds, the
    // counter has to rise by 8000 or more, which shows that the locks really went through the
    // layer.
    EXPECT_GE(platform_calls(PS_ObtainSemaphore) - obtains, uint32(threads * rounds));
}

// ---- recursion -----------------------------------------------------------

template <class M>
class Recursive : public ::testing::Test {};

using RecursiveTypes = ::testing::Types<std::recursive_mutex, std::recursive_timed_mutex>;
TYPED_TEST_SUITE(Recursive, RecursiveTypes);

template <class M>
bool try_lock_elsewhere(M &m)
{
    // The question has to be asked from another thread, since the owner of a recursive mutex would
    // simply be let in again. run_in joins before it returns, so a plain bool is enough to carry
    // the answer.
    bool got = false;
    cxx_test::run_in(Caller::host, [&] {
        got = m.try_lock();
        // Released by the same thread that took it, before that thread ends, so that asking leaves
        // the mutex as it was found.
        if (got)
            m.unlock();
    });
    return got;
}

TYPED_TEST(Recursive, HeldUntilEveryLevelIsReleased)
{
    // More levels than a single byte can count: a depth kept in 8 bits would wrap after 255 and
    // free the mutex too early.
    const int depth = 300;
    TypeParam m;
    for (int i = 0; i < depth; i++) {
        // Has to be decided at compile time because std::recursive_mutex has no try_lock_for. For
        // the timed type, levels 0 to 4 are taken by try_lock, try_lock_for, lock, try_lock_for
        // and lock.
        if constexpr (std::is_same_v<TypeParam, std::recursive_timed_mutex>) {
            if (i % 2 == 1) {
                ASSERT_TRUE(m.try_lock_for(1s));
                continue;
            }
        }
        if (i % 3 == 0)
            ASSERT_TRUE(m.try_lock());
        else
            m.lock();
    }
    EXPECT_FALSE(try_lock_elsewhere(m));
    // 299 releases out of 300 leave one level held, so the other thread must still be refused. The
    // unlock after the check is the one that frees the mutex.
    for (int i = 0; i < depth - 1; i++)
        m.unlock();
    EXPECT_FALSE(try_lock_elsewhere(m));
    m.unlock();
    EXPECT_TRUE(try_lock_elsewhere(m));
}

// ---- timed locks ---------------------------------------------------------

template <class M>
class Timed : public ::testing::Test {};

using TimedTypes = ::testing::Types<std::timed_mutex, std::recursive_timed_mutex,
                                    std::shared_timed_mutex>;
TYPED_TEST_SUITE(Timed, TimedTypes);

TYPED_TEST(Timed, ExpiresNoEarlierThanAsked)
{
    TypeParam m;
    // Held by this thread through both passes of the loop, so each timed attempt below can end
    // only by running out of time.
    m.lock();
    for (Caller caller : callers) {
        SCOPED_TRACE(cxx_test::caller_name(caller));
        const uint32 attempts = platform_calls(PS_AttemptSemaphore);
        // The results start as true, the value that fails the checks, so a call that didn't report
        // a timeout can't pass unnoticed.
        bool for_result = true, steady_result = true, system_result = true;
        std::chrono::steady_clock::duration waited{};
        bool steady_reached = false, system_reached = false;
        cxx_test::run_in(caller, [&] {
            auto start = std::chrono::steady_clock::now();
            for_result = m.try_lock_for(50ms);
            waited = std::chrono::steady_clock::now() - start;
            // The deadline is kept in a variable so that the check after the call compares with
            // the very time point that was asked for. The system clock gets the same treatment
            // below.
            auto steady_deadline = std::chrono::steady_clock::now() + 30ms;
            steady_result = m.try_lock_until(steady_deadline);
            steady_reached = std::chrono::steady_clock::now() >= steady_deadline;
            auto system_deadline = std::chrono::system_clock::now() + 30ms;
            system_result = m.try_lock_until(system_deadline);
            system_reached = std::chrono::system_clock::now() >= system_deadline;
        });
        EXPECT_FALSE(for_result);
        EXPECT_GE(waited, 50ms);
        EXPECT_FALSE(steady_result);
        EXPECT_TRUE(steady_reached);
        EXPECT_FALSE(system_result);
        EXPECT_TRUE(system_reached);
        // Three timed calls that made more than three attempts in all mean that at least one of
        // them tried again before giving up. Condition-based mutexes are left out because they
        // don't wait by repeated attempts.
        if (!waits_on_conditions<TypeParam>)
            EXPECT_GT(platform_calls(PS_AttemptSemaphore), attempts + 3);
    }
    m.unlock();
}

TYPED_TEST(Timed, WaiterGetsTheMutexOnceReleased)
{
    for (Caller caller : callers) {
        SCOPED_TRACE(cxx_test::caller_name(caller));
        TypeParam m;
        m.lock();
        // -1 means that the waiter hasn't finished, 0 that it timed out and 1 that it got the
        // mutex. The -1 is what shows below that it is still waiting.
        std::atomic<int> got{-1};
        std::atomic<bool> started{false};
        std::atomic<uint32> calls_before{0};
        // Waiting shows as failed attempts on the semaphore, or, for the
        // condition-based mutex, as a sleep in Wait; a host thread cannot
        // queue on the condition and polls instead, taking the mutex back
        // after every nap, while the holder can still unlock.
        const bool polls = waits_on_conditions<TypeParam> && caller == Caller::host;
        // Chooses the platform call whose count reveals that the waiter is blocked:
        // AttemptSemaphore for semaphore-based mutexes, ObtainSemaphore for a host thread that
        // polls, and Wait for a created thread asleep on the condition.
        const enum platform_service waiting = !waits_on_conditions<TypeParam> ? PS_AttemptSemaphore
                                              : polls                         ? PS_ObtainSemaphore
                                                                              : PS_Wait;
        cxx_test::Thread waiter(caller, [&] {
            // The baseline must be stored before started is set. The main thread looks at started
            // first and would otherwise compare with the initial 0, taking earlier calls for the
            // waiter's.
            calls_before = platform_calls(waiting);
            started = true;
            bool r = m.try_lock_for(60s);
            got = r ? 1 : 0;
            if (r)
                m.unlock();
        });
        ASSERT_EQ(waiter.create_result(), 0);
        // One Wait is the whole sleep of a condition wait; a polling waiter
        // has failed twice once it has made two more attempts.
        const uint32 enough = waits_on_conditions<TypeParam> && !polls ? 1 : 2;
        ASSERT_TRUE(gthr_test::wait_until(
            [&] { return started && platform_calls(waiting) >= calls_before + enough; }));
        // The mutex is still held here, so a value other than -1 would mean that the waiter got in
        // or gave up early.
        EXPECT_EQ(got.load(), -1);
        m.unlock();
        waiter.join();
        EXPECT_EQ(got.load(), 1);
    }
}

TEST(UniqueLock, DeferTryAndTimedConstruction)
{
    std::timed_mutex m;
    std::unique_lock<std::timed_mutex> deferred(m, std::defer_lock);
    EXPECT_FALSE(deferred.owns_lock());
    deferred.lock();
    // Both start as true so that only a real refusal in the other thread turns them false. After
    // that, timed becomes true again only if the last attempt succeeds.
    bool tried = true, timed = true;
    cxx_test::run_in(Caller::created, [&] {
        std::unique_lock<std::timed_mutex> attempt(m, std::try_to_lock);
        tried = attempt.owns_lock();
        std::unique_lock<std::timed_mutex> timed_attempt(m, 20ms);
        timed = timed_attempt.owns_lock();
    });
    EXPECT_FALSE(tried);
    EXPECT_FALSE(timed);
    deferred.unlock();
    cxx_test::run_in(Caller::host, [&] {
        // Nobody holds the mutex any more, so the second is only an upper limit. The unique_lock
        // lets go of the mutex in the thread that took it.
        std::unique_lock<std::timed_mutex> timed_attempt(m, 1s);
        timed = timed_attempt.owns_lock();
    });
    EXPECT_TRUE(timed);
}

// ---- several mutexes -----------------------------------------------------

TEST(LockSeveral, OppositeOrdersDoNotDeadlock)
{
    const int rounds = static_cast<int>(gthr_test::scaled(2000));
    std::mutex a;
    std::recursive_mutex b;
    std::timed_mutex c;
    long both = 0;
    const uint32 attempts = platform_calls(PS_AttemptSemaphore);
    run_mixed(4, [&](int index) {
        for (int i = 0; i < rounds; i++) {
            // run_mixed makes even indexes with __gthread_create and odd ones with pthread_create,
            // so the two kinds of thread also take the mutexes in opposite orders: created threads
            // as a, b, c and host threads as c, b, a.
            if (index % 2 == 0) {
                std::scoped_lock hold(a, b, c);
                both++;
            } else {
                std::unique_lock<std::timed_mutex> lc(c, std::defer_lock);
                std::unique_lock<std::recursive_mutex> lb(b, std::defer_lock);
                std::unique_lock<std::mutex> la(a, std::defer_lock);
                // The three locks are deferred so that std::lock can take them together, backing
                // off when one is busy instead of waiting while holding the others. Each
                // unique_lock then owns its mutex and frees it at the end of the pass.
                std::lock(lc, lb, la);
                both++;
            }
        }
    });
    // both is a plain long raised with all three mutexes held, so a missing count would mean that
    // two threads got through together.
    EXPECT_EQ(both, 4L * rounds);
    EXPECT_GT(platform_calls(PS_AttemptSemaphore), attempts + uint32(rounds));
}

TEST(LockSeveral, TryLockGivesBackWhatItTook)
{
    std::mutex a, b;
    std::unique_lock<std::mutex> hold_b(b);
    // std::try_lock returns -1 on success and otherwise the position of the mutex that failed, so
    // -2 can only mean that it didn't run. With b held, the expected answer is 1.
    int failed = -2;
    cxx_test::run_in(Caller::created, [&] { failed = std::try_lock(a, b); });
    EXPECT_EQ(failed, 1);
    // The other thread took a before it failed on b. This succeeds only if a was given back.
    EXPECT_TRUE(a.try_lock());
    a.unlock();
    hold_b.unlock();
    cxx_test::run_in(Caller::host, [&] {
        failed = std::try_lock(a, b);
        // On success std::try_lock leaves both mutexes locked with no guard object, so the thread
        // that took them has to release them itself before it ends.
        if (failed == -1) {
            a.unlock();
            b.unlock();
        }
    });
    EXPECT_EQ(failed, -1);
}

// ---- call_once -----------------------------------------------------------

TEST(CallOnce, RunsOnceAndEveryCallerSeesItDone)
{
    const int threads = 6;
    std::once_flag flag;
    std::atomic<int> arrived{0};
    std::atomic<int> runs{0};
    std::atomic<int> saw_done{0};
    run_mixed(threads, [&](int) {
        // Counted before call_once, as the thread that runs the callback waits until all six have
        // arrived. Counting afterwards would leave it waiting for threads that are themselves
        // blocked on it.
        arrived++;
        std::call_once(flag, [&] {
            // Let every other caller reach call_once while this one runs.
            gthr_test::wait_until([&] { return arrived.load() == threads; });
            // Having arrived only means that a thread is about to enter call_once. The pause gives
            // the others time to get inside while the callback is still running.
            std::this_thread::sleep_for(10ms);
            // Raised as the last step, so a caller let through before the callback had finished
            // would read 0 and not be counted in saw_done.
            runs++;
        });
        if (runs.load() == 1)
            saw_done++;
    });
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(saw_done.load(), threads);
    // The flag is the layer's once record, done and started.
    unsigned char bytes[sizeof(flag)];
    std::memcpy(bytes, &flag, sizeof(bytes));
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 1);
}

TEST(CallOnce, PassesArgumentsAndSeparateFlagsRunSeparately)
{
    std::once_flag first, second;
    int sum = 0;
    auto add = [&](int a, int b) { sum += a + b; };
    run_mixed(4, [&](int) {
        // No thread reaches the second flag until the first callback has finished, so the two
        // additions to the plain int can't overlap. One run of each gives 3 + 30 = 33, while a
        // repeated one would give 36 or 63.
        std::call_once(first, add, 1, 2);
        std::call_once(second, add, 10, 20);
    });
    EXPECT_EQ(sum, 33);
}

// ---- condition variables -------------------------------------------------

class Conditions : public ::testing::Test {
protected:
    // The registry comes up with this thread as its first record, so it can
    // wait too.
    void SetUp() override { ASSERT_EQ(__gthread_self(), 0); }
};

TEST_F(Conditions, ConsumersSleepUntilNotified)
{
    const int items = static_cast<int>(gthr_test::scaled(300));
    std::mutex m;
    std::condition_variable cv;
    std::deque<int> queue;
    bool closed = false;
    std::atomic<long> consumed{0};
    // The first consumer to lock notes the Wait count once both have
    // started (so their start-up is behind them) and just before it
    // sleeps: a rise then means a consumer is queued on the condition.
    std::atomic<int> started{0};
    std::atomic<uint32> waits{0};
    std::atomic<bool> counted{false};
    std::vector<std::unique_ptr<cxx_test::Thread>> consumers;
    for (int i = 0; i < 2; i++) {
        consumers.push_back(std::make_unique<cxx_test::Thread>(Caller::created, [&] {
            started++;
            gthr_test::wait_until([&] { return started.load() == 2; });
            std::unique_lock<std::mutex> hold(m);
            // Checked and set with m held, so only one of the two consumers records the baseline.
            // waits is stored before counted because the main thread reads them in the opposite
            // order.
            if (!counted) {
                waits = platform_calls(PS_Wait);
                counted = true;
            }
            for (;;) {
                cv.wait(hold, [&] { return closed || !queue.empty(); });
                // The wait ends when the queue has items or is closed, so an empty queue here
                // means closed. Items still queued at closing time are therefore consumed before a
                // consumer leaves.
                if (queue.empty())
                    return;
                consumed += queue.front();
                queue.pop_front();
            }
        }));
        ASSERT_EQ(consumers.back()->create_result(), 0);
    }
    ASSERT_TRUE(gthr_test::wait_until([&] { return counted && platform_calls(PS_Wait) > waits; }));
    // Taken once a consumer is known to have slept, so that a rise by the end shows notifications
    // reaching a sleeper through Signal.
    const uint32 signals = platform_calls(PS_Signal);
    for (int i = 1; i <= items; i++) {
        {
            std::lock_guard<std::mutex> hold(m);
            queue.push_back(i);
        }
        cv.notify_one();
    }
    {
        std::lock_guard<std::mutex> hold(m);
        // Changed with the mutex held. Otherwise a consumer could find the queue open, miss the
        // notification and only then go to sleep for good.
        closed = true;
    }
    cv.notify_all();
    for (auto &consumer : consumers)
        consumer->join();
    // The items are the numbers 1 to n, so a lost or doubled one changes the sum. For 300 items it
    // is 300 * 301 / 2 = 45150.
    EXPECT_EQ(consumed.load(), long(items) * (items + 1) / 2);
    EXPECT_GT(platform_calls(PS_Signal), signals);
}

// A thread asleep in any kind of wait is woken by a notification sent
// once it sleeps, whether the notifier still holds the mutex or has let it
// go. A notification that missed its waiter would leave it asleep for good
// (the timed waits' deadlines lie an hour away).
enum class WaitKind { plain, predicate, wait_for, wait_until, any };

TEST_F(Conditions, ASleepingWaiterIsWokenInEveryKindOfWait)
{
    // Each case names the kind of wait, whether notify_all or notify_one is used, and whether the
    // notifier still holds the mutex when it notifies.
    const struct {
        WaitKind kind;
        bool all;
        bool holding;
    } cases[] = {
        {WaitKind::plain, false, true},       {WaitKind::plain, false, false},
        {WaitKind::plain, true, false},       {WaitKind::predicate, false, false},
        {WaitKind::predicate, true, true},    {WaitKind::wait_for, false, false},
        {WaitKind::wait_for, true, true},     {WaitKind::wait_until, false, true},
        {WaitKind::wait_until, true, false},  {WaitKind::any, false, false},
        {WaitKind::any, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << (c.all ? ", all" : ", one")
                                        << (c.holding ? ", mutex held" : ", mutex let go"));
        std::mutex m;
        std::condition_variable cv;
        std::condition_variable_any cv_any;
        bool ready = false;
        bool woken = false;
        std::atomic<bool> waiting{false};
        std::atomic<uint32> waits_before{0};
        cxx_test::Thread waiter(Caller::created, [&] {
            std::unique_lock<std::mutex> hold(m);
            // Read with the mutex held and before waiting is set, so a later rise in the count
            // can't come from this thread's own start-up or locking.
            waits_before = platform_calls(PS_Wait);
            waiting = true;
            auto is_ready = [&] { return ready; };
            switch (c.kind) {
            case WaitKind::plain:
                // The plain wait may return without a notification, so the condition is tested
                // again in a loop. The other kinds do that through their predicate.
                while (!ready)
                    cv.wait(hold);
                break;
            case WaitKind::predicate:
                cv.wait(hold, is_ready);
                break;
            case WaitKind::wait_for:
                // The predicate form returns the predicate's value, so true means that the waiter
                // saw ready rather than running into the one-hour limit.
                EXPECT_TRUE(cv.wait_for(hold, 1h, is_ready));
                break;
            case WaitKind::wait_until:
                EXPECT_TRUE(cv.wait_until(hold, std::chrono::system_clock::now() + 1h, is_ready));
                break;
            case WaitKind::any:
                cv_any.wait(hold, is_ready);
                break;
            }
            // Written after the wait has taken the mutex back, and read by the main thread only
            // after the join, so a plain bool is enough.
            woken = ready;
        });
        ASSERT_EQ(waiter.create_result(), 0);
        // The waiter holds the mutex until it is queued, and Wait comes after that.
        ASSERT_TRUE(gthr_test::wait_until(
            [&] { return waiting.load() && platform_calls(PS_Wait) > waits_before.load(); }));
        auto notify = [&] {
            if (c.kind == WaitKind::any)
                c.all ? cv_any.notify_all() : cv_any.notify_one();
            else
                c.all ? cv.notify_all() : cv.notify_one();
        };
        {
            // This lock can be had only because the waiting thread gave up the mutex when it went
            // to sleep.
            std::unique_lock<std::mutex> hold(m);
            ready = true;
            if (c.holding)
                notify();
        }
        if (!c.holding)
            notify();
        waiter.join();
        EXPECT_TRUE(woken);
    }
}

TEST_F(Conditions, TimedWaitTimesOutAtItsDeadline)
{
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> hold(m);
    // A timed wait arms its timer with SendIO, so a rise in this count shows that the timeouts
    // below came from the timer.
    const uint32 sends = platform_calls(PS_SendIO);
    auto start = std::chrono::steady_clock::now();
    // The predicate stays false, so only the deadline can end the wait, and the false it returns
    // is the predicate's last value.
    EXPECT_FALSE(cv.wait_for(hold, 40ms, [] { return false; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    auto deadline = std::chrono::system_clock::now() + 30ms;
    EXPECT_FALSE(cv.wait_until(hold, deadline, [] { return false; }));
    EXPECT_GE(std::chrono::system_clock::now(), deadline);
    // A wait that times out must take the mutex back before it returns, just as one that is
    // notified does.
    EXPECT_TRUE(hold.owns_lock());
    EXPECT_GT(platform_calls(PS_SendIO), sends);
}

TEST_F(Conditions, HostThreadWaitsWithAPredicate)
{
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    bool seen = false;
    cxx_test::Thread host(Caller::host, [&] {
        std::unique_lock<std::mutex> hold(m);
        // Nothing here makes sure that the thread is waiting before ready is set. If the main
        // thread comes first, the predicate is already true and the wait returns at once, so both
        // orders end well.
        cv.wait(hold, [&] { return ready; });
        seen = ready;
    });
    ASSERT_EQ(host.create_result(), 0);
    {
        std::lock_guard<std::mutex> hold(m);
        ready = true;
    }
    cv.notify_all();
    host.join();
    EXPECT_TRUE(seen);
}

TEST_F(Conditions, AnyConditionOverARecursiveMutex)
{
    std::recursive_mutex m;
    std::condition_variable_any cv;
    // Carries the hand-over: 1 means the waiter is running, 2 that the main thread has answered
    // and 3 that the waiter has seen the answer. It is read and written with m held, so a plain
    // int will do.
    int stage = 0;
    cxx_test::Thread waiter(Caller::created, [&] {
        std::unique_lock<std::recursive_mutex> hold(m);
        stage = 1;
        cv.notify_all();
        cv.wait(hold, [&] { return stage == 2; });
        stage = 3;
        cv.notify_all();
    });
    ASSERT_EQ(waiter.create_result(), 0);
    {
        std::unique_lock<std::recursive_mutex> hold(m);
        // If the waiter has already set stage 1, the predicate holds and this doesn't block. If
        // not, the wait frees m so that the waiter can get in to set it.
        cv.wait(hold, [&] { return stage == 1; });
        stage = 2;
        cv.notify_all();
        EXPECT_TRUE(cv.wait_for(hold, 60s, [&] { return stage == 3; }));
    }
    waiter.join();
    std::unique_lock<std::recursive_mutex> hold(m);
    EXPECT_FALSE(cv.wait_for(hold, 20ms, [] { return false; }));
}

TEST_F(Conditions, GnuConditionWaitsOnARecursiveMutex)
{
    __gnu_cxx::__recursive_mutex m;
    __gnu_cxx::__cond cond;
    std::atomic<bool> ready{false};
    std::atomic<bool> waiting{false};
    std::atomic<bool> done{false};
    cxx_test::Thread waiter(Caller::created, [&] {
        m.lock();
        // Locked twice on purpose, so that the test can show what a wait does to a mutex held at
        // more than one level.
        m.lock();
        waiting = true;
        while (!ready)
            cond.wait_recursive(&m);
        m.unlock();
        m.unlock();
        done = true;
    });
    ASSERT_EQ(waiter.create_result(), 0);
    ASSERT_TRUE(gthr_test::wait_until([&] { return waiting.load(); }));
    // One of its two levels stays with the waiter while it waits.
    int busy = -1;
    cxx_test::run_in(Caller::host,
                     [&] { busy = __gthread_recursive_mutex_trylock(m.gthread_recursive_mutex()); });
    EXPECT_EQ(busy, 16);
    // The main thread can't take the mutex to set this, because the waiter keeps a level of it.
    // That is why ready is atomic.
    ready = true;
    // Without the mutex there is no telling whether the waiter is queued yet, and a single
    // broadcast could come too early and be lost. It is therefore repeated until the waiter
    // reports that it is done.
    ASSERT_TRUE(gthr_test::wait_until([&] {
        cond.broadcast();
        return done.load();
    }));
    waiter.join();
}

// ---- shared locks --------------------------------------------------------

TEST_F(Conditions, SharedMutexReadersShareAndWritersExclude)
{
    std::shared_mutex m;
    std::atomic<int> stage{0};
    cxx_test::Thread reader(Caller::created, [&] {
        std::shared_lock<std::shared_mutex> hold(m);
        stage = 1;
        // Keeps the shared lock held while the main thread makes its attempts, until stage 2 lets
        // the reader go.
        gthr_test::wait_until([&] { return stage.load() == 2; });
    });
    ASSERT_EQ(reader.create_result(), 0);
    ASSERT_TRUE(gthr_test::wait_until([&] { return stage.load() == 1; }));
    EXPECT_TRUE(m.try_lock_shared());
    m.unlock_shared();
    // One reader is still inside, although this thread has given back its own shared lock, so a
    // writer must be refused.
    EXPECT_FALSE(m.try_lock());
    stage = 2;
    reader.join();
    EXPECT_TRUE(m.try_lock());
    // Starts as true so that only an actual refusal passes. The attempt is made in another thread
    // because the thread that owns the mutex exclusively must not ask for it again.
    bool shared_while_written = true;
    cxx_test::run_in(Caller::created, [&] { shared_while_written = m.try_lock_shared(); });
    EXPECT_FALSE(shared_while_written);
    m.unlock();
}

TEST_F(Conditions, WriterWaitsForReaders)
{
    std::shared_timed_mutex m;
    m.lock_shared();
    std::atomic<int> got{-1};
    cxx_test::Thread writer(Caller::created, [&] {
        got = m.try_lock_for(60s) ? 1 : 0;
        if (got == 1)
            m.unlock();
    });
    ASSERT_EQ(writer.create_result(), 0);
    // The writer blocks new readers once it queues.
    ASSERT_TRUE(gthr_test::wait_until([&] {
        // A new reader is let in until the writer has announced itself, so the first refusal shows
        // that the writer is queued. An admitted probe is undone at once, or it would hold the
        // writer up after the final unlock.
        bool reader_admitted = m.try_lock_shared();
        if (reader_admitted)
            m.unlock_shared();
        return !reader_admitted;
    }));
    // The main thread's first shared lock is still held, so the writer can have neither got the
    // mutex nor, within its 60 seconds, given up.
    EXPECT_EQ(got.load(), -1);
    // The last reader leaves here, which is what lets the queued writer through.
    m.unlock_shared();
    writer.join();
    EXPECT_EQ(got.load(), 1);
}

} // namespace
