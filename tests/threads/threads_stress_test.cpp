// Many threads at once: records are linked while other tasks look
// identifiers up without a lock (join, detach) and created threads look
// themselves up by process. Run under ThreadSanitizer, this is the test of
// how records are published.

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "thread_helpers.h"

namespace threads_test {
namespace {

// Each thread hands back what it believes its identifier is.
void *report_self(void *)
{
    __gthread_yield();
    return reinterpret_cast<void *>((intptr_t)__gthread_self());
}

TEST(ThreadsStress, CreatingWhileOthersJoinAndDetachByIdentifier)
{
    ASSERT_EQ(__gthread_self(), 0);
    const int per_creator = (int)gthr_test::scaled(40, 4);
    const int creators = 2;
    const int total = per_creator * creators;

    // Creators: the main process and one created thread, side by side.
    std::atomic<int> create_failures{0};
    auto create_some = [&] {
        for (int i = 0; i < per_creator; i++) {
            __gthread_t id = -1;
            if (__gthread_create(&id, report_self, nullptr) != 0)
                create_failures++;
        }
    };
    std::atomic<bool> go{false};
    __gthread_t second_creator = spawn([&]() -> void * {
        while (!go)
            __gthread_yield();
        create_some();
        return nullptr;
    });
    const __gthread_t first = second_creator + 1;
    const __gthread_t last = first + total - 1;

    // Joiners: host threads that take every identifier in turn, before it
    // exists and after, detaching as they go.
    const int joiners = 3;
    std::vector<std::vector<void *>> results(joiners, std::vector<void *>(total));
    std::vector<int> unexpected(joiners, 0);
    std::vector<std::thread> threads;
    for (int j = 0; j < joiners; j++)
        threads.emplace_back([&, j] {
            for (__gthread_t id = first; id <= last; id++) {
                void *result = nullptr;
                for (;;) {
                    int r = __gthread_join(id, &result);
                    if (r == 0)
                        break;
                    if (r != kESRCH)
                        unexpected[j]++;
                    int d = __gthread_detach(id);
                    if (d != 0 && d != kESRCH)
                        unexpected[j]++;
                    std::this_thread::yield();
                }
                if (__gthread_detach(id) != 0)
                    unexpected[j]++;
                results[j][id - first] = result;
            }
        });
    go = true;
    create_some();
    join(second_creator);
    for (std::thread &t : threads)
        t.join();

    EXPECT_EQ(create_failures, 0);
    for (int j = 0; j < joiners; j++) {
        EXPECT_EQ(unexpected[j], 0) << "joiner " << j;
        for (int i = 0; i < total; i++)
            EXPECT_EQ(results[j][i], reinterpret_cast<void *>((intptr_t)(first + i)))
                << "joiner " << j << ", thread " << first + i;
    }
    // Every identifier was issued once: the next is right after the last.
    __gthread_t next = -1;
    ASSERT_EQ(__gthread_create(&next, report_self, nullptr), 0);
    EXPECT_EQ(next, last + 1);
    EXPECT_EQ(join(next), reinterpret_cast<void *>((intptr_t)next));
}

}  // namespace
}  // namespace threads_test
