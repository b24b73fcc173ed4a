// The futex seam, the platform's own lock and the CPUs it may use.
//
// futex_wait and futex_wake are the platform's only kernel sleeps and
// wakes apart from the clock's (clock.cpp): while a scenario runs, its
// tasks' calls go to the schedule instead (schedule.cpp). Lock is
// Drepper's 0/1/2 futex mutex on them (see sync.h).

#include "schedule/schedule.h"
#include "sync.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace host {

void futex_wait(uint32 *word, uint32 expected, uint32 bitset)
{
    if (__builtin_expect(scenario_running(), 0) &&
        sched_futex_wait(word, expected, bitset))
        return;
    syscall(SYS_futex, word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected, nullptr,
            nullptr, bitset);
}

void futex_wake(uint32 *word, int count, uint32 bitset)
{
    if (__builtin_expect(scenario_running(), 0) &&
        sched_futex_wake(word, count, bitset))
        return;
    syscall(SYS_futex, word, FUTEX_WAKE_BITSET | FUTEX_PRIVATE_FLAG, count, nullptr, nullptr,
            bitset);
}

uint32 cpu_count()
{
    static constinit std::atomic<uint32> cpus{0};
    uint32 n = cpus.load(std::memory_order_relaxed);
    if (n == 0) {
        cpu_set_t set;
        n = sched_getaffinity(0, sizeof set, &set) == 0 ? (uint32)CPU_COUNT(&set) : 1;
        cpus.store(n, std::memory_order_relaxed);
    }
    return n;
}

uint32 spin_limit(uint32 spins)
{
    return cpu_count() > 1 ? spins : 0;
}

void lock(Lock *l)
{
    uint32 c = 0;
    if (at(l->word).compare_exchange_strong(c, 1, std::memory_order_acquire))
        return;
    if (c != 2)
        c = at(l->word).exchange(2, std::memory_order_acquire);
    while (c != 0) {
        futex_wait(&l->word, 2);
        c = at(l->word).exchange(2, std::memory_order_acquire);
    }
}

void unlock(Lock *l)
{
    if (at(l->word).exchange(0, std::memory_order_release) == 2)
        futex_wake(&l->word, 1);
}

}  // namespace host
