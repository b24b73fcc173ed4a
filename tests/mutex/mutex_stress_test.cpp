// Several threads hammering one mutex: mutual exclusion holds (a plain
// counter guarded by the mutex comes out exact, and ThreadSanitizer sees
// every access ordered by the mutex), every lock returns 0 and no debug line
// is written, whichever mix of lock, trylock and nesting the threads use.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mutex_kinds.h"
#include "platform/testing.h"
#include "support.h"

#include "layer_api.h"  // last: see there

namespace layer {
namespace {

TEST(MutexStress, ThreadsContendingKeepMutualExclusion)
{
    const int threads = 4;
    const int rounds = static_cast<int>(gthr_test::scaled(20000, 20));
    for (const MutexKind *kind : both_kinds) {
        SCOPED_TRACE(kind->name);
        __gthread_mutex_t m;
        ASSERT_EQ(kind->init(&m), 0);
        long counter = 0;
        int inside = 0;
        std::atomic<int> failures{0};
        const uint32 prints = platform_calls(PS_DebugPrintF);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++) {
            pool.emplace_back([&, t] {
                for (int i = 0; i < rounds; i++) {
                    // Thread 0 and 1 lock; 2 and 3 spin on trylock.
                    if (t < 2) {
                        if (kind->lock(&m) != 0)
                            failures++;
                    } else {
                        while (kind->trylock(&m) != 0)
                            std::this_thread::yield();
                    }
                    if (kind->recursive && i % 2 == 0 && kind->lock(&m) != 0)
                        failures++;
                    if (++inside != 1)
                        failures++;
                    counter++;
                    inside--;
                    if (kind->recursive && i % 2 == 0)
                        kind->unlock(&m);
                    kind->unlock(&m);
                }
            });
        }
        for (auto &th : pool)
            th.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(counter, static_cast<long>(threads) * rounds);
        EXPECT_EQ(platform_calls(PS_DebugPrintF), prints);
        EXPECT_EQ(kind->trylock(&m), 0);
        EXPECT_EQ(kind->unlock(&m), 0);
    }
}

}  // namespace
}  // namespace layer
