// The host platform beside the host's POSIX primitives doing the same work:
// uncontended exclusive and shared semaphore holds, an exclusive hold after
// other tasks' shared ones, a signal round trip between two tasks, and a
// 1 ms timer.device request.

#include <devices/timer.h>
#include <dos/dos.h>
#include <exec/exec.h>
#include <exec/execbase.h>
#include <exec/exectags.h>
#include <proto/dos.h>
#include <proto/exec.h>

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "rows.h"

namespace {

// Times exec semaphores, signals and timer requests beside pthread locks, conditions and timed
// waits. Each platform body fetches the exec interface here once, before its loop, so the lookup
// stays out of the timing. Registration runs at static initialisation: bodies that stay on the
// benchmark thread go through uncontended_row, while those that start a thread use row_pair or
// BENCHMARK. Two-thread bodies keep their shared state on the benchmark function's stack, so the
// partner must be joined before that function returns.
struct ExecIFace *exec()
{
    return (struct ExecIFace *)AbsExecBase->MainInterface;
}

// ---- uncontended exclusive hold ----------------------------------------

void platform_semaphore_obtain_release_ours(benchmark::State &state)
{
    struct ExecIFace *iexec = exec();
    struct SignalSemaphore sem;
    iexec->InitSemaphore(&sem);
    for (auto _ : state) {
        iexec->ObtainSemaphore(&sem);
        iexec->ReleaseSemaphore(&sem);
    }
    state.SetItemsProcessed(state.iterations());
}

void platform_semaphore_obtain_release_posix(benchmark::State &state)
{
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- uncontended shared hold ----------------------------------------------

void platform_semaphore_shared_ours(benchmark::State &state)
{
    struct ExecIFace *iexec = exec();
    struct SignalSemaphore sem;
    iexec->InitSemaphore(&sem);
    for (auto _ : state) {
        iexec->ObtainSemaphoreShared(&sem);
        // The same call ends a shared hold and an exclusive one.
        iexec->ReleaseSemaphore(&sem);
    }
    state.SetItemsProcessed(state.iterations());
}

void platform_semaphore_shared_posix(benchmark::State &state)
{
    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
    for (auto _ : state) {
        pthread_rwlock_rdlock(&lock);
        pthread_rwlock_unlock(&lock);
    }
    state.SetItemsProcessed(state.iterations());
}

// The constant exists only so that its initialiser runs the registration before main.
const bool uncontended_registered = [] {
    // These bodies run again in the one-thread process, so they must not create a thread: the
    // check after the body would fail the row.
    layer::uncontended_row("platform_semaphore_obtain_release",
                           platform_semaphore_obtain_release_ours,
                           platform_semaphore_obtain_release_posix);
    layer::uncontended_row("platform_semaphore_shared", platform_semaphore_shared_ours,
                           platform_semaphore_shared_posix);
    return true;
}();

// ---- an exclusive hold after readers ---------------------------------------------
// Before each timed obtain and release (not timed): the semaphore is made
// anew, held shared by the benchmark thread while a partner obtains and
// releases it shared `readers` times, then released. 64 crowded shared
// obtains turn the platform's semaphore biased, 8 do not; the row with 8 is
// the same drain of a cache line another CPU wrote, without the bias. POSIX:
// a rwlock read-locked the same way, then write-locked.

struct Readers {
    std::atomic<int> rounds{0};  // asked for by the benchmark thread
    std::atomic<int> done{0};    // finished by the partner
    std::atomic<bool> stop{false};
    // Declared last, because members are initialised in order and the thread reads the atomics
    // above as soon as it starts.
    std::thread partner;

    template <class Read>
    explicit Readers(Read read)
        : partner([this, read] {
              for (int seen = 0;;) {
                  // Spins until a round is asked for; stop is looked at only while none is
                  // pending. The acquire pairs with run_once, so whatever the benchmark thread did
                  // to the lock beforehand is visible to read().
                  while (rounds.load(std::memory_order_acquire) == seen)
                      if (stop.load(std::memory_order_relaxed))
                          return;
                  // Moves on by one round, which is enough because run_once never asks for another
                  // before this one is done. First round: rounds goes 0 to 1, seen becomes 1,
                  // read() runs, done becomes 1 and run_once returns.
                  seen++;
                  read();
                  done.store(seen, std::memory_order_release);
              }
          })
    {
    }
    void run_once()
    {
        // fetch_add returns the old count, so adding 1 gives this round's number, the value done
        // must reach. Only one thread may call this: a second caller could push done past the n
        // that the first one waits for.
        int n = rounds.fetch_add(1, std::memory_order_acq_rel) + 1;
        while (done.load(std::memory_order_acquire) != n) {
        }
    }
    ~Readers()
    {
        stop = true;
        partner.join();
    }
};

void platform_semaphore_exclusive_after_readers_ours(benchmark::State &state)
{
    struct ExecIFace *iexec = exec();
    const int readers = (int)state.range(0);
    struct SignalSemaphore sem;
    // Declared after sem and readers, which the lambda uses by reference, so that its destructor
    // joins the thread while both still exist.
    Readers partner([&] {
        for (int i = 0; i < readers; i++) {
            iexec->ObtainSemaphoreShared(&sem);
            iexec->ReleaseSemaphore(&sem);
        }
    });
    for (auto _ : state) {
        state.PauseTiming();
        // The partner is idle here, since the last run_once returned only after its reads were
        // finished; nobody else touches the semaphore while it is set up again.
        iexec->InitSemaphore(&sem);
        iexec->ObtainSemaphoreShared(&sem);
        // Both sides hold the semaphore shared, so the partner gets in. An exclusive hold here
        // would deadlock: the partner would wait for the semaphore and this thread for the
        // partner.
        partner.run_once();
        iexec->ReleaseSemaphore(&sem);
        state.ResumeTiming();
        iexec->ObtainSemaphore(&sem);
        iexec->ReleaseSemaphore(&sem);
    }
}

void platform_semaphore_exclusive_after_readers_posix(benchmark::State &state)
{
    const int readers = (int)state.range(0);
    pthread_rwlock_t lock;
    // Initialised before the loop because each iteration begins by destroying the lock; the
    // destroy after the loop ends the last one.
    pthread_rwlock_init(&lock, nullptr);
    Readers partner([&] {
        for (int i = 0; i < readers; i++) {
            pthread_rwlock_rdlock(&lock);
            pthread_rwlock_unlock(&lock);
        }
    });
    for (auto _ : state) {
        state.PauseTiming();
        pthread_rwlock_destroy(&lock);
        pthread_rwlock_init(&lock, nullptr);
        pthread_rwlock_rdlock(&lock);
        partner.run_once();
        pthread_rwlock_unlock(&lock);
        state.ResumeTiming();
        pthread_rwlock_wrlock(&lock);
        pthread_rwlock_unlock(&lock);
    }
    pthread_rwlock_destroy(&lock);
}

const bool after_readers_registered = [] {
    // row_pair rather than uncontended_row, since Readers starts a thread.
    layer::row_pair("platform_semaphore_exclusive_after_readers",
                    platform_semaphore_exclusive_after_readers_ours,
                    platform_semaphore_exclusive_after_readers_posix,
                    [](benchmark::internal::Benchmark *b) {
                        // The arguments reach the bodies as state.range(0), the number of shared
                        // obtains per round.
                        b->Arg(8)->Arg(64)->Iterations(2000)->UseRealTime();
                    });
    return true;
}();

// ---- signal round trip --------------------------------------------------------
// The partner waits for CTRL_E and answers with CTRL_F; CTRL_D stops it.

void platform_signal_round_trip_ours(benchmark::State &state)
{
    struct ExecIFace *iexec = exec();
    struct Task *me = iexec->FindTask(nullptr);
    // Clears a CTRL_F left pending from earlier, which would end the first Wait before the partner
    // had answered.
    iexec->SetSignal(0, SIGBREAKF_CTRL_F);
    std::atomic<struct Task *> partner{nullptr};
    std::thread t([&] {
        partner = iexec->FindTask(nullptr);
        for (;;) {
            uint32 got = iexec->Wait(SIGBREAKF_CTRL_E | SIGBREAKF_CTRL_D);
            if (got & SIGBREAKF_CTRL_D)
                return;
            iexec->Signal(me, SIGBREAKF_CTRL_F);
        }
    });
    // The partner's task pointer is known only once its thread runs. It need not have reached Wait
    // yet: a signal sent earlier stays pending.
    while (!partner.load())
        std::this_thread::yield();
    struct Task *other = partner.load();
    for (auto _ : state) {
        iexec->Signal(other, SIGBREAKF_CTRL_E);
        // One answer is taken for each request, so signals, which do not count, cannot merge two
        // rounds into one.
        iexec->Wait(SIGBREAKF_CTRL_F);
    }
    iexec->Signal(other, SIGBREAKF_CTRL_D);
    t.join();
    state.SetItemsProcessed(state.iterations());
}
// Real time, because much of a round trip passes while this thread sleeps and its CPU time would
// miss it.
BENCHMARK(platform_signal_round_trip_ours)->Name("platform_signal_round_trip/ours")->UseRealTime();

void platform_signal_round_trip_posix(benchmark::State &state)
{
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t to_partner = PTHREAD_COND_INITIALIZER;
    pthread_cond_t to_main = PTHREAD_COND_INITIALIZER;
    int turn = 0;  // 0: main's, 1: partner's, 2: stop
    std::thread t([&] {
        pthread_mutex_lock(&mutex);
        for (;;) {
            // Testing turn before waiting covers a request made before this thread first took the
            // mutex, as well as spurious wake-ups.
            while (turn == 0)
                pthread_cond_wait(&to_partner, &mutex);
            // Leaves by break, not return, so that the mutex is unlocked below.
            if (turn == 2)
                break;
            turn = 0;
            // The mutex is still held here; the benchmark thread can go on only when the next
            // pthread_cond_wait releases it.
            pthread_cond_signal(&to_main);
        }
        pthread_mutex_unlock(&mutex);
    });
    for (auto _ : state) {
        pthread_mutex_lock(&mutex);
        turn = 1;
        pthread_cond_signal(&to_partner);
        while (turn != 0)
            pthread_cond_wait(&to_main, &mutex);
        pthread_mutex_unlock(&mutex);
    }
    pthread_mutex_lock(&mutex);
    // The last round left turn at 0, so no unanswered request is overwritten.
    turn = 2;
    pthread_cond_signal(&to_partner);
    pthread_mutex_unlock(&mutex);
    t.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(platform_signal_round_trip_posix)->Name("platform_signal_round_trip/posix")->UseRealTime();

// ---- a 1 ms timed wait ----------------------------------------------------------
// Mean wall time per wait: SendIO, Wait for the port's bit, WaitIO, beside
// a pthread_cond_timedwait that runs out after 1 ms.

constexpr int TIMER_ITERATIONS = 400;

void platform_timer_1ms_ours(benchmark::State &state)
{
    struct ExecIFace *iexec = exec();
    struct MsgPort *port = iexec->CreateMsgPort();
    auto *req = static_cast<struct TimeRequest *>(iexec->AllocSysObjectTags(
        ASOT_IOREQUEST, ASOIOR_Size, (Tag)sizeof(struct TimeRequest), ASOIOR_ReplyPort, (Tag)port,
        TAG_DONE));
    if (!port || !req || iexec->OpenDevice(TIMERNAME, UNIT_MICROHZ, &req->Request, 0) != 0) {
        state.SkipWithError("no timer.device");
        return;
    }
    // mp_SigBit is a bit number and Wait takes a mask: bit 20 would give 0x100000.
    uint32 mask = 1u << port->mp_SigBit;
    for (auto _ : state) {
        // The one request is reused, so its command and time are filled in again before each send.
        req->Request.io_Command = TR_ADDREQUEST;
        req->Time.Seconds = 0;
        req->Time.Microseconds = 1000;
        iexec->SendIO(&req->Request);
        iexec->Wait(mask);
        // Takes the reply off the port, which must happen before the request is sent again. Should
        // the bit have been set early, this still waits for the request itself.
        iexec->WaitIO(&req->Request);
    }
    // The device is closed through the request, and the request names the port for its replies,
    // hence this order.
    iexec->CloseDevice(&req->Request);
    iexec->FreeSysObject(ASOT_IOREQUEST, req);
    iexec->DeleteMsgPort(port);
}
BENCHMARK(platform_timer_1ms_ours)
    ->Name("platform_timer_1ms/ours")
    ->UseRealTime()
    ->Iterations(TIMER_ITERATIONS)
    ->Unit(benchmark::kMicrosecond);

void platform_timer_1ms_posix(benchmark::State &state)
{
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    // Held across the whole loop; pthread_cond_timedwait gives it up while waiting and has it
    // again on return.
    pthread_mutex_lock(&mutex);
    for (auto _ : state) {
        timespec until;
        // A condition with default attributes measures its absolute deadline on CLOCK_REALTIME.
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 1000000;
        // tv_nsec must stay below one second or the wait fails with EINVAL. From 999,500,000 the
        // sum is 1,000,500,000, which carries to one more second and 500,000 ns.
        if (until.tv_nsec >= 1000000000) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000;
        }
        // Nobody signals cond, so 0 means a spurious wake-up. Waiting again does not lengthen the
        // wait, because the deadline is absolute; the timeout's non-zero result ends the loop.
        while (pthread_cond_timedwait(&cond, &mutex, &until) == 0) {
        }
    }
    pthread_mutex_unlock(&mutex);
}
BENCHMARK(platform_timer_1ms_posix)
    ->Name("platform_timer_1ms/posix")
    ->UseRealTime()
    ->Iterations(TIMER_ITERATIONS)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
