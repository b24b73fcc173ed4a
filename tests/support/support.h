#ifndef GTHR_TEST_SUPPORT_H
#define GTHR_TEST_SUPPORT_H

// Small helpers shared by the test programs.

#include <chrono>
#include <thread>

namespace gthr_test {

// True in the 32-bit PowerPC build, which runs under qemu-user and is many
// times slower: stress counts shrink there.
constexpr bool slow_target()
{
#if defined(__powerpc__) || defined(__PPC__)
    return true;
#else
    return false;
#endif
}

// n on the host, n / divisor (at least 1) on the slow target.
constexpr long scaled(long n, long divisor = 10)
{
    return slow_target() ? (n / divisor > 0 ? n / divisor : 1) : n;
}

// Polls pred until it holds; returns false if it did not within the limit
// (generous: a limit is a hang guard, never a measurement).
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

} // namespace gthr_test

#endif
