// The host's synchronisation machinery, under every service: atomic access
// to plain fields, the futex calls, the small lock of the platform's own
// lists, and the bounds of spinning (futex.cpp).

#ifndef PLATFORM_SRC_SYNC_H
#define PLATFORM_SRC_SYNC_H

#include <exec/types.h>

#include <atomic>

namespace host {

// ---- atomics ----------------------------------------------------------

template <class T>
inline std::atomic_ref<T> at(T &object)
{
    return std::atomic_ref<T>(object);
}

// ---- futex ------------------------------------------------------------

constexpr uint32 FUTEX_ALL = 0xFFFFFFFFu;

// Sleeps while *word == expected, until a wake whose bitset meets bitset.
// Returns at once when the value differs; may return spuriously.
void futex_wait(uint32 *word, uint32 expected, uint32 bitset = FUTEX_ALL);
void futex_wake(uint32 *word, int count, uint32 bitset = FUTEX_ALL);

// A small lock for the platform's own lists (ports, pools): Drepper's 0/1/2
// futex mutex (0 free, 1 locked, 2 locked and maybe waited for).
struct Lock {
    uint32 word;
};
void lock(Lock *l);
void unlock(Lock *l);

// ---- spinning ---------------------------------------------------------

// Bounded spins before Wait's futex sleep (a pause is about 25-30 ns on a
// current x86-64). WAIT_SPINS covers a partner that sleeps, is woken and
// answers (a futex wake takes the woken task some microseconds to run);
// WAIT_PROBE_SPINS is the probe of a task that has stopped spinning, still
// long enough for such an answer.
constexpr uint32 WAIT_SPINS = 1000;
constexpr uint32 WAIT_PROBE_SPINS = 250;

// Spinning pays only when the partner can run on another CPU while the
// spinner looks; with one CPU it only delays the partner. Returns spins,
// or 0 when the process may use one CPU only.
uint32 spin_limit(uint32 spins);
uint32 cpu_count();  // the CPUs the process may use, read once

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__powerpc__)
    __asm__ __volatile__("or 27,27,27" ::: "memory");
#endif
}

}  // namespace host

#endif
