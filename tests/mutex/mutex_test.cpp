// Plain and recursive mutexes: ownership, the refusal of a second lock of a
// plain mutex by its holder (and the one debug line it writes), waiting and
// hand-over between threads, nesting, destroy, and the bounds of the
// caller's 48 bytes.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mutex_kinds.h"
#include "host_thread.h"
#include "platform/testing.h"
#include "support.h"

#include "layer_api.h"  // last: see there

namespace layer {
namespace {

// Compared with the whole captured text, newline included, so an extra line or a changed word
// fails a case.
const char kTwiceLine[] =
    "threadimpl: non-recursive mutex_lock() called twice on the same thread.\n";

// Adds up the call counters of the platform services. Equal sums before and after a step show that
// the step used none of them.
uint64_t all_service_calls()
{
    uint64_t sum = 0;
    for (int s = 0; s < PS_COUNT; s++)
        sum += platform_calls(static_cast<platform_service>(s));
    return sum;
}

// What the debug output received while fn ran.
template <class Fn>
std::string debug_output_of(Fn fn)
{
    platform_capture_debug_begin();
    // Only the text is returned, so fn hands its own results out through variables it captures by
    // reference.
    fn();
    platform_capture_debug_end();
    return platform_captured_debug();
}

// The other thread takes the mutex with trylock and gives it back: true if
// the mutex was free for it.
bool free_for(gthr_test::HostThread &other, const MutexKind &kind, void *m)
{
    // The trylock has to run on the other thread: a recursive mutex grants one to its own holder,
    // which would say nothing about being free. A successful try is undone on that same thread, so
    // the check leaves the mutex as it found it.
    return other.run([&] {
        int r = kind.trylock(m);
        if (r == 0)
            kind.unlock(m);
        return r;
    }) == 0;
}

// The other thread looks after each step, so a lock that returns 0 without taking the mutex, or an
// unlock that returns 0 without releasing it, is caught. The second half repeats the cycle with
// trylock as the way in.
TEST(Mutex, FreshStorageLocksUnlocksAndIsFreeAfterwards)
{
    gthr_test::HostThread other;
    for (const MutexKind *kind : both_kinds) {
        SCOPED_TRACE(kind->name);
        __gthread_mutex_t m;
        EXPECT_EQ(kind->init(&m), 0);
        EXPECT_TRUE(free_for(other, *kind, &m));
        EXPECT_EQ(kind->lock(&m), 0);
        EXPECT_FALSE(free_for(other, *kind, &m));
        EXPECT_EQ(kind->unlock(&m), 0);
        EXPECT_TRUE(free_for(other, *kind, &m));
        EXPECT_EQ(kind->trylock(&m), 0);
        EXPECT_FALSE(free_for(other, *kind, &m));
        EXPECT_EQ(kind->unlock(&m), 0);
        EXPECT_TRUE(free_for(other, *kind, &m));
    }
}

// Init must not depend on what the storage held before. Each pattern is copied into the storage,
// init runs over it, and the mutex then has to be free, lockable once, refused the second time and
// free again after one unlock.
TEST(Mutex, InitOnArbitraryBytesGivesAFreePlainMutex)
{
    gthr_test::HostThread other;
    struct Pattern {
        const char *what;
        unsigned char bytes[sizeof(__gthread_mutex_t)];
    };
    std::vector<Pattern> patterns;
    // Copies the bytes at once, so a source mutex can be unlocked and go out of scope while its
    // image lives on in patterns. The plain type's size is read from recursive sources as well.
    auto add = [&](const char *what, const void *image) {
        Pattern p;
        p.what = what;
        std::memcpy(p.bytes, image, sizeof p.bytes);
        patterns.push_back(p);
    };
    for (unsigned char fill : {0x00, 0xff, 0xa5, 0x01}) {
        unsigned char raw[sizeof(__gthread_mutex_t)];
        std::memset(raw, fill, sizeof raw);
        add("filled", raw);
    }
    {
        // The fixed seed gives the same bytes in each run, so a failure can be repeated.
        std::mt19937 gen(12345);
        unsigned char raw[sizeof(__gthread_mutex_t)];
        for (auto &b : raw)
            b = static_cast<unsigned char>(gen());
        add("random", raw);
    }
    {
        __gthread_recursive_mutex_t source;
        __gthread_recursive_mutex_init(&source);
        add("image of a free recursive mutex", &source);
    }
    {
        __gthread_mutex_t source;
        __gthread_mutex_init(&source);
        // The image is taken while the lock is held, so it carries this thread's ownership. If
        // init kept any of that, the free check or the first lock in the loop below would fail.
        __gthread_mutex_lock(&source);
        add("image of a plain mutex held by this thread", &source);
        __gthread_mutex_unlock(&source);
    }
    {
        __gthread_recursive_mutex_t source;
        __gthread_recursive_mutex_init(&source);
        // Leaves the source at depth two, owned by the other thread, while the image is taken. The
        // two unlocks afterwards run on that thread too, because it is the owner.
        other.run([&] {
            __gthread_recursive_mutex_lock(&source);
            return __gthread_recursive_mutex_lock(&source);
        });
        add("image of a recursive mutex held twice by another thread", &source);
        other.run([&] {
            __gthread_recursive_mutex_unlock(&source);
            return __gthread_recursive_mutex_unlock(&source);
        });
    }

    for (const Pattern &p : patterns) {
        SCOPED_TRACE(p.what);
        __gthread_mutex_t m;
        std::memcpy(&m, p.bytes, sizeof m);
        EXPECT_EQ(__gthread_mutex_init(&m), 0);
        EXPECT_TRUE(free_for(other, plain_mutex, &m));
        EXPECT_EQ(__gthread_mutex_lock(&m), 0);
        // Starts at -1, which is neither 0 nor 16, so a lambda that never ran cannot pass for a
        // result.
        int again = -1;
        std::string text = debug_output_of([&] { again = __gthread_mutex_lock(&m); });
        EXPECT_EQ(again, 16);
        EXPECT_EQ(text, kTwiceLine);
        EXPECT_EQ(__gthread_mutex_unlock(&m), 0);
        EXPECT_TRUE(free_for(other, plain_mutex, &m));
    }
}

// A refused lock must leave no trace in the mutex: after one granted and one refused lock, a
// single unlock has to free it. The second round shows that an earlier refusal does not change how
// later ones behave.
TEST(Mutex, SecondLockByHolderIsRefusedWithOneDebugLine)
{
    gthr_test::HostThread other;
    __gthread_mutex_t m;
    ASSERT_EQ(__gthread_mutex_init(&m), 0);
    ASSERT_EQ(__gthread_mutex_lock(&m), 0);

    // The counter covers what the text cannot: a line written in several pieces would read the
    // same but count as more than one call.
    const uint32 prints = platform_calls(PS_DebugPrintF);
    int again = -1;
    std::string text = debug_output_of([&] { again = __gthread_mutex_lock(&m); });
    EXPECT_EQ(again, 16);
    EXPECT_EQ(text, std::string(kTwiceLine));
    EXPECT_EQ(platform_calls(PS_DebugPrintF) - prints, 1u);

    // Still held, once: the other thread cannot have it, one unlock frees it.
    EXPECT_FALSE(free_for(other, plain_mutex, &m));
    EXPECT_EQ(__gthread_mutex_unlock(&m), 0);
    EXPECT_TRUE(free_for(other, plain_mutex, &m));

    // And it works as before: lock, refused again (one more line), unlock.
    EXPECT_EQ(__gthread_mutex_lock(&m), 0);
    // Both refusals fall into one capture, so the expected text is the line twice in a row.
    text = debug_output_of([&] {
        again = __gthread_mutex_lock(&m);
        EXPECT_EQ(__gthread_mutex_lock(&m), 16);
    });
    EXPECT_EQ(again, 16);
    EXPECT_EQ(text, std::string(kTwiceLine) + kTwiceLine);
    EXPECT_EQ(__gthread_mutex_unlock(&m), 0);
    EXPECT_TRUE(free_for(other, plain_mutex, &m));
}

// Trylock gives the holder the same 16 as lock does, but without the debug line. Both ways of
// taking the mutex are tried, since the refusal must not depend on which call made this thread the
// holder.
TEST(Mutex, TrylockByHolderOfPlainMutexIsRefusedSilently)
{
    gthr_test::HostThread other;
    struct Case {
        const char *what;
        bool first_by_trylock;
    };
    for (const Case &c : {Case{"held through lock", false}, Case{"held through trylock", true}}) {
        SCOPED_TRACE(c.what);
        __gthread_mutex_t m;
        ASSERT_EQ(__gthread_mutex_init(&m), 0);
        ASSERT_EQ(c.first_by_trylock ? __gthread_mutex_trylock(&m) : __gthread_mutex_lock(&m), 0);
        const uint32 prints = platform_calls(PS_DebugPrintF);
        int again = -1;
        std::string text = debug_output_of([&] { again = __gthread_mutex_trylock(&m); });
        EXPECT_EQ(again, 16);
        EXPECT_EQ(text, "");
        EXPECT_EQ(platform_calls(PS_DebugPrintF), prints);
        EXPECT_FALSE(free_for(other, plain_mutex, &m));
        EXPECT_EQ(__gthread_mutex_unlock(&m), 0);
        EXPECT_TRUE(free_for(other, plain_mutex, &m));
    }
}

// Here the calling thread is the one refused. Neither family may let it in, since recursion is
// granted to the owner only.
TEST(Mutex, TrylockOnMutexHeldByAnotherThreadIsRefusedAtOnce)
{
    gthr_test::HostThread holder;
    for (const MutexKind *kind : both_kinds) {
        SCOPED_TRACE(kind->name);
        __gthread_mutex_t m;
        ASSERT_EQ(kind->init(&m), 0);
        ASSERT_EQ(holder.run([&] { return kind->lock(&m); }), 0);
        const uint32 prints = platform_calls(PS_DebugPrintF);
        // Returning at all while the holder keeps the mutex shows it did not
        // wait.
        EXPECT_EQ(kind->trylock(&m), 16);
        EXPECT_EQ(kind->trylock(&m), 16);
        EXPECT_EQ(platform_calls(PS_DebugPrintF), prints);
        // Runs on the holder's thread, which owns the mutex; only then may the calling thread's
        // trylock succeed.
        ASSERT_EQ(holder.run([&] { return kind->unlock(&m); }), 0);
        EXPECT_EQ(kind->trylock(&m), 0);
        EXPECT_EQ(kind->unlock(&m), 0);
        EXPECT_TRUE(free_for(holder, *kind, &m));
    }
}

// Returns once the other threads have entered ObtainSemaphore this many
// times in all, and then gives them a moment to go to sleep in it.
void await_obtains(uint32 baseline, uint32 count)
{
    // The unsigned difference stays right if the counter wraps: a baseline of 4294967295 and a
    // counter of 1 give 2. A failed ASSERT_TRUE leaves only this helper, so the calling test goes
    // on with its own checks.
    ASSERT_TRUE(gthr_test::wait_until(
        [&] { return platform_calls(PS_ObtainSemaphore) - baseline >= count; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Covers the blocking path: a waiter must stay inside lock until the holder unlocks, then return 0
// as the new owner. Part one has a single waiter that keeps the mutex, part two has two waiters
// that pass it on.
TEST(Mutex, WaiterInLockGetsZeroWhenTheHolderUnlocks)
{
    gthr_test::HostThread first, second;
    for (const MutexKind *kind : both_kinds) {
        SCOPED_TRACE(kind->name);
        __gthread_mutex_t m;
        ASSERT_EQ(kind->init(&m), 0);
        ASSERT_EQ(kind->lock(&m), 0);

        // Read before the waiter starts. Taken later, the baseline could already include the
        // waiter's call, and the wait for one more would fail.
        const uint32 obtains = platform_calls(PS_ObtainSemaphore);
        first.start([&] { return kind->lock(&m); });
        await_obtains(obtains, 1);
        EXPECT_FALSE(first.done()) << "lock returned while another thread held the mutex";
        EXPECT_EQ(kind->unlock(&m), 0);
        EXPECT_EQ(first.result(), 0);

        // Now the waiter holds it, once: this thread is refused, a single
        // unlock by the waiter frees it.
        EXPECT_EQ(kind->trylock(&m), 16);
        EXPECT_EQ(first.run([&] { return kind->unlock(&m); }), 0);
        EXPECT_EQ(kind->trylock(&m), 0);

        // Two waiters: each gets 0 in turn, the second once the first has
        // unlocked.
        const uint32 obtains2 = platform_calls(PS_ObtainSemaphore);
        // Each waiter gives the mutex back on its own thread. Without that the second one would
        // never get its turn and its result would not arrive.
        auto lock_then_unlock = [&] {
            int r = kind->lock(&m);
            if (r == 0)
                kind->unlock(&m);
            return r;
        };
        first.start(lock_then_unlock);
        second.start(lock_then_unlock);
        // Both waiters must have entered before the unlock, or the case would not show two threads
        // queued at once. Which of them goes first is left open.
        await_obtains(obtains2, 2);
        EXPECT_FALSE(first.done());
        EXPECT_FALSE(second.done());
        EXPECT_EQ(kind->unlock(&m), 0);
        EXPECT_EQ(first.result(), 0);
        EXPECT_EQ(second.result(), 0);
        EXPECT_TRUE(free_for(first, *kind, &m));
    }
}

TEST(RecursiveMutex, DepthThreeWithAnyMixOfLockAndTrylock)
{
    gthr_test::HostThread other;
    for (unsigned mix = 0; mix < 8; mix++) {
        SCOPED_TRACE("trylock at levels (bits): " + std::to_string(mix));
        __gthread_recursive_mutex_t m;
        ASSERT_EQ(__gthread_recursive_mutex_init(&m), 0);
        for (int level = 0; level < 3; level++) {
            // Bit number level of mix picks the call for that level: mix 5 is binary 101, so
            // levels 0 and 2 use trylock and level 1 uses lock. The eight values cover each
            // combination, from lock only (0) to trylock only (7).
            bool by_trylock = (mix >> level) & 1;
            EXPECT_EQ(by_trylock ? __gthread_recursive_mutex_trylock(&m)
                                 : __gthread_recursive_mutex_lock(&m),
                      0);
        }
        // Checks before each unlock, at depths 3, 2 and 1, so a mutex that came free too early
        // shows the depth at which it happened.
        for (int level = 3; level > 0; level--) {
            EXPECT_FALSE(free_for(other, recursive_mutex, &m)) << "depth " << level;
            EXPECT_EQ(__gthread_recursive_mutex_unlock(&m), 0);
        }
        EXPECT_TRUE(free_for(other, recursive_mutex, &m));
    }
}

TEST(RecursiveMutex, ThreeHundredLevelsDeep)
{
    gthr_test::HostThread other;
    // More than an 8-bit counter can hold: 300 would wrap to 44, and the mutex would come free
    // after 44 unlocks instead of 300.
    const int depth = 300;
    __gthread_recursive_mutex_t m;
    ASSERT_EQ(__gthread_recursive_mutex_init(&m), 0);
    for (int level = 0; level < depth; level++) {
        // Levels 2, 5, 8 and so on go through trylock, so both calls have to add to the same
        // depth.
        int r = level % 3 == 2 ? __gthread_recursive_mutex_trylock(&m)
                               : __gthread_recursive_mutex_lock(&m);
        ASSERT_EQ(r, 0) << "level " << level;
    }
    // Stops with one level left: 299 unlocks against 300 locks.
    for (int level = depth; level > 1; level--)
        ASSERT_EQ(__gthread_recursive_mutex_unlock(&m), 0);
    // Around the 256 boundary and at the last level it is still held.
    EXPECT_FALSE(free_for(other, recursive_mutex, &m));
    EXPECT_EQ(__gthread_recursive_mutex_unlock(&m), 0);
    EXPECT_TRUE(free_for(other, recursive_mutex, &m));

    // And the same from the other direction, with a check at each crossing
    // of 256 levels: the mutex stays held.
    for (int level = 0; level < depth; level++)
        ASSERT_EQ(__gthread_recursive_mutex_lock(&m), 0);
    for (int level = depth; level > 0; level--) {
        // The checks sit where a short counter would slip. At depth 256, 44 unlocks have been
        // made, which would bring a wrapped count of 44 to zero; at depth 44, 256 unlocks have
        // been made; depth 1 is the last level still held.
        if (level == 256 || level == 255 || level == 44 || level == 1)
            EXPECT_FALSE(free_for(other, recursive_mutex, &m)) << "depth " << level;
        ASSERT_EQ(__gthread_recursive_mutex_unlock(&m), 0);
    }
    EXPECT_TRUE(free_for(other, recursive_mutex, &m));
}

TEST(Mutex, DestroyChangesNothingFreeOrHeld)
{
    gthr_test::HostThread other;
    for (const MutexKind *kind : both_kinds) {
        // Depth 2 is for the recursive kind only, because a plain mutex refuses its holder's
        // second lock.
        for (int depth : {0, 1, 2}) {
            if (depth == 2 && !kind->recursive)
                continue;
            SCOPED_TRACE(std::string(kind->name) + " held at depth " + std::to_string(depth));
            __gthread_mutex_t m;
            ASSERT_EQ(kind->init(&m), 0);
            for (int i = 0; i < depth; i++)
                ASSERT_EQ(kind->lock(&m), 0);
            // A byte copy catches any change destroy makes to the storage, even one that the later
            // lock checks would not reveal.
            unsigned char image[sizeof m];
            std::memcpy(image, &m, sizeof m);
            const uint64_t calls = all_service_calls();
            EXPECT_EQ(kind->destroy(&m), 0);
            EXPECT_EQ(std::memcmp(image, &m, sizeof m), 0);
            EXPECT_EQ(all_service_calls(), calls);
            // Destroy neither frees a held mutex nor takes a free one, and the unlocks that follow
            // still count down from the same depth.
            EXPECT_EQ(free_for(other, *kind, &m), depth == 0);
            for (int i = 0; i < depth; i++)
                EXPECT_EQ(kind->unlock(&m), 0);
            EXPECT_TRUE(free_for(other, *kind, &m));
        }
    }
}

// The storage is never initialised here, only filled with a pattern. Destroy must still return 0,
// leave the bytes alone and call no platform service, so it cannot rely on an earlier init.
TEST(Mutex, DestroyAsTheFirstCallBindsNothing)
{
    unsigned char raw[sizeof(__gthread_mutex_t)];
    std::memset(raw, 0x6b, sizeof raw);
    __gthread_mutex_t plain;
    __gthread_recursive_mutex_t recursive;
    std::memcpy(&plain, raw, sizeof raw);
    std::memcpy(&recursive, raw, sizeof raw);
    const uint64_t calls = all_service_calls();
    EXPECT_EQ(__gthread_mutex_destroy(&plain), 0);
    EXPECT_EQ(__gthread_recursive_mutex_destroy(&recursive), 0);
    EXPECT_EQ(all_service_calls(), calls);
    EXPECT_EQ(std::memcmp(&plain, raw, sizeof raw), 0);
    EXPECT_EQ(std::memcmp(&recursive, raw, sizeof raw), 0);
}

// 48 bytes of mutex storage that end where an inaccessible page begins,
// with a known pattern in front of them.
class GuardedStorage {
public:
    // Maps two pages, closes the second to all access and fills the first with the pattern. The
    // fill covers one page only, since touching the second would fault.
    GuardedStorage()
    {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        base_ = static_cast<unsigned char *>(p);
        EXPECT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
        std::memset(base_, kCanary, page_);
    }
    ~GuardedStorage() { munmap(base_, 2 * page_); }
    // With 4096-byte pages the storage starts at offset 4048 and its 48 bytes end exactly at 4096,
    // so an access one byte past the end faults at once.
    void *mutex() { return base_ + page_ - sizeof(__gthread_mutex_t); }
    // Looks only at the bytes before the storage, 0 to 4047 with 4096-byte pages. The far side
    // needs no check, as the closed page stops the program there.
    bool front_intact() const
    {
        for (size_t i = 0; i < page_ - sizeof(__gthread_mutex_t); i++)
            if (base_[i] != kCanary)
                return false;
        return true;
    }

private:
    static constexpr unsigned char kCanary = 0xc3;
    size_t page_ = 0;
    unsigned char *base_ = nullptr;
};

// Takes one mutex through init, nested or refused locks, a wait with hand-over, and destroy, and
// looks at the surroundings at the end. An overrun faults on the spot, while a write in front
// shows in the pattern.
TEST(Mutex, NothingIsWrittenOutsideTheStorage)
{
    gthr_test::HostThread other;
    for (const MutexKind *kind : both_kinds) {
        SCOPED_TRACE(kind->name);
        GuardedStorage guarded;
        void *m = guarded.mutex();
        EXPECT_EQ(kind->init(m), 0);
        EXPECT_EQ(kind->lock(m), 0);
        std::string text = debug_output_of([&] {
            EXPECT_EQ(kind->lock(m), kind->recursive ? 0 : 16);
            EXPECT_EQ(kind->trylock(m), kind->recursive ? 0 : 16);
        });
        EXPECT_EQ(text, kind->recursive ? "" : kTwiceLine);
        if (kind->recursive) {
            for (int i = 0; i < 300; i++)
                ASSERT_EQ(kind->lock(m), 0);
            // The lock before the capture, the two calls inside it and the 300 here make depth
            // 303. After 302 unlocks one level is left, so both kinds enter the next part held
            // exactly once.
            for (int i = 0; i < 302; i++)
                ASSERT_EQ(kind->unlock(m), 0);
        }
        const uint32 obtains = platform_calls(PS_ObtainSemaphore);
        other.start([&] { return kind->lock(m); });
        await_obtains(obtains, 1);
        EXPECT_EQ(kind->unlock(m), 0);
        EXPECT_EQ(other.result(), 0);
        // The refusal shows that ownership has passed to the other thread, which is why the next
        // unlock runs there.
        EXPECT_EQ(kind->trylock(m), 16);
        EXPECT_EQ(other.run([&] { return kind->unlock(m); }), 0);
        EXPECT_EQ(kind->destroy(m), 0);
        EXPECT_TRUE(guarded.front_intact());
    }
}

}  // namespace
}  // namespace layer
