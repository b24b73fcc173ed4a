#ifndef GTHR_TEST_WATCHDOG_H
#define GTHR_TEST_WATCHDOG_H

// A hang guard for test programs. While a test case runs, a watchdog thread
// waits for it to end; if it does not within the limit, the watchdog writes
// which test hung and one line per platform task (what it waits for, which
// semaphores it holds) to standard error, and aborts the program.
//
// Every program that links this file's object gets it for all its test
// cases (a listener installed before main). The watchdog thread stops across
// fork() and starts again in the parent afterwards, so a forked child begins
// single-threaded and without a watchdog: a child that wants one arms its
// own. Under qemu-user a forked child may still hang in the emulator (see
// self_exec.h): tests start fresh processes by exec instead, which leaves
// the thread running.

#include <chrono>
#include <string>

namespace gthr_test {

// The limit each test case gets: well below the test driver's own timeout,
// so that a hang is reported with the task states rather than killed.
std::chrono::seconds watchdog_default_limit();

// (Re)starts the clock for the running test case with the given limit.
// Also usable in a forked child, which then gets a watchdog of its own.
void watchdog_arm(std::chrono::milliseconds limit);

// The same, naming what runs as what (in a child that runs no test case).
void watchdog_arm(std::chrono::milliseconds limit, const std::string &what);

// Stops the clock; nothing fires until the next arm.
void watchdog_disarm();

// Forces the object into a program that does not otherwise refer to it.
bool watchdog_linked();

}  // namespace gthr_test

#endif
