// timer.device: relative delays (TR_ADDREQUEST) to the microsecond.
//
// One platform thread, started by the first request that has to wait, runs
// every request (so a program whose requests all come due at once never
// pays for the thread: starting one costs milliseconds under qemu). The
// queue is a list of HostIO sorted by deadline, guarded by timer_lock; the
// thread sleeps on timer_cond until the first deadline (or until a request
// with an earlier one arrives), then replies the requests whose deadline
// has passed, outside the lock. AbortIO takes a request off the queue under
// the lock, so exactly one of the thread and AbortIO replies it. The thread
// runs with a timer slack of 1 ns, so its replies come no later than a
// host timed wait of the same length would return; all its sleeps and clock
// readings go through the clock seam.
//
// A request due within the unit's resolution (at most 1 us: the shortest
// request, which a timed wait sends for a deadline that has passed) is
// never queued. A trip through the timer thread would cost tens of times
// its delay, so SendIO waits the delay out on the clock and replies it at
// once, in the caller; it still comes no earlier than its delay.

#include "../clock.h"
#include "../io.h"
#include "../misuse.h"
#include "../timer_queue.h"

#include <devices/timer.h>

#include <sys/prctl.h>

namespace host {

constinit struct Device timer_device = {
    {{nullptr, nullptr, NT_DEVICE, 0, const_cast<STRPTR>(TIMERNAME)}, 53, 0,
     "timer 53.0 (host platform)"}};

static constinit pthread_mutex_t timer_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t timer_cond;
static constinit pthread_once_t timer_once = PTHREAD_ONCE_INIT;
static constinit bool timer_running = false;
static constinit HostIO *queue_head = nullptr;
static constinit struct TimeVal last_delay = {0, 0};

static const uint64_t REPLY_AT_ONCE_US = 1;

static void *timer_main(void *)
{
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    pthread_mutex_lock(&timer_lock);
    for (;;) {
        if (!queue_head) {
            clock_cond_wait_until(&timer_cond, &timer_lock, CLOCK_NEVER);
            continue;
        }
        uint64_t now = clock_now_ns();
        HostIO *io = queue_head;
        if (io->deadline_ns > now) {
            clock_cond_wait_until(&timer_cond, &timer_lock, io->deadline_ns);
            continue;
        }
        queue_head = io->queue_next;
        if (queue_head)
            queue_head->queue_prev = nullptr;
        io->queued = FALSE;
        pthread_mutex_unlock(&timer_lock);
        complete_request(io, 0);
        pthread_mutex_lock(&timer_lock);
    }
    return nullptr;
}

static void start_timer_thread()
{
    clock_cond_init(&timer_cond);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    timer_running = pthread_create(&thread, &attr, timer_main, nullptr) == 0;
    pthread_attr_destroy(&attr);
}

static void timer_start()
{
    pthread_once(&timer_once, start_timer_thread);
    if (!timer_running)
        misuse("timer.device", "SendIO", "the host could not start the timer's thread");
}

void queue_insert(HostIO **head, HostIO *io)
{
    HostIO *prev = nullptr;
    HostIO *next = *head;
    while (next && next->deadline_ns <= io->deadline_ns) {
        prev = next;
        next = next->queue_next;
    }
    io->queue_prev = prev;
    io->queue_next = next;
    if (next)
        next->queue_prev = io;
    if (prev)
        prev->queue_next = io;
    else
        *head = io;
    io->queued = TRUE;
}

bool queue_remove(HostIO **head, HostIO *io)
{
    bool queued = io->queued;
    if (queued) {
        if (io->queue_prev)
            io->queue_prev->queue_next = io->queue_next;
        else
            *head = io->queue_next;
        if (io->queue_next)
            io->queue_next->queue_prev = io->queue_prev;
        io->queued = FALSE;
    }
    return queued;
}

void timer_add(HostIO *io, uint64_t delay_us)
{
    struct TimeRequest *tr = reinterpret_cast<struct TimeRequest *>(request_of(io));
    if (clock_timer_add(io, delay_us)) {
        pthread_mutex_lock(&timer_lock);
        last_delay = tr->Time;
        pthread_mutex_unlock(&timer_lock);
        return;
    }
    const bool at_once = delay_us <= REPLY_AT_ONCE_US;
    if (!at_once)
        timer_start();
    io->deadline_ns = clock_now_ns() + delay_us * 1000u;
    pthread_mutex_lock(&timer_lock);
    last_delay = tr->Time;
    if (at_once) {
        pthread_mutex_unlock(&timer_lock);
        while (clock_now_ns() < io->deadline_ns) {
        }
        complete_request(io, 0);
        return;
    }
    queue_insert(&queue_head, io);
    if (!io->queue_prev)
        pthread_cond_signal(&timer_cond);
    pthread_mutex_unlock(&timer_lock);
}

bool timer_abort(HostIO *io)
{
    bool removed;
    if (clock_timer_abort(io, &removed))
        return removed;
    pthread_mutex_lock(&timer_lock);
    bool queued = queue_remove(&queue_head, io);
    pthread_mutex_unlock(&timer_lock);
    return queued;
}

}  // namespace host

extern "C" struct TimeVal platform_last_timer_delay(void)
{
    pthread_mutex_lock(&host::timer_lock);
    struct TimeVal delay = host::last_delay;
    pthread_mutex_unlock(&host::timer_lock);
    return delay;
}
