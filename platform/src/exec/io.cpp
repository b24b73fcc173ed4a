// Devices and I/O requests.
//
// A request made by AllocSysObject(ASOT_IOREQUEST) is preceded by a HostIO
// whose state word (IO_IDLE, IO_RUNNING, IO_DONE; see io.h) says where
// it is. A reply, by the device or by AbortIO, marks it IO_REPLYING (from
// then on CheckIO reports it complete), puts it on its reply port and
// raises the port's bit, then sets IO_DONE (so the owner, who may
// free everything once it sees IO_DONE, is never touched after it) and
// wakes a WaitIO that sleeps on the state word: WaitIO never sleeps on, or clears, the port's
// signal bit, so a signal that arrived stays pending for the task's Wait.
// The only device is timer.device (devices/timer.cpp).

#include "../clock.h"
#include "../entry.h"
#include "../io.h"
#include "../misuse.h"
#include "../ports.h"
#include "../services.h"
#include "../sync.h"
#include "../timer_queue.h"

#include <exec/errors.h>

#include <string.h>

namespace host {

void complete_request(HostIO *io, int8 error)
{
    struct IORequest *request = request_of(io);
    at(io->state).fetch_or(IO_REPLYING, std::memory_order_relaxed);
    request->io_Error = error;
    struct MsgPort *port = request->io_Message.mn_ReplyPort;
    if (port)
        put_message(port, &request->io_Message, NT_REPLYMSG);
    else
        request->io_Message.mn_Node.ln_Type = NT_FREEMSG;
    // Last: from here the owner may collect and free the request, delete the
    // port and end; the wake touches no memory of theirs.
    if (at(io->state).exchange(IO_DONE, std::memory_order_acq_rel) & IO_WAITER)
        futex_wake(&io->state, 0x7FFFFFFF);
}

LONG OpenDevice(CONST_STRPTR name, uint32 unit, struct IORequest *request, uint32)
{
    count(PS_OpenDevice);
    HostIO *io = checked_io(request, "OpenDevice");
    if (request->io_Device)
        misuse("exec", "OpenDevice", "request %p already has a device open on it", (void *)request);
    request->io_Device = nullptr;
    request->io_Unit = nullptr;
    if (should_fail(PS_OpenDevice)) {
        request->io_Error = IOERR_OPENFAIL;
        return IOERR_OPENFAIL;
    }
    bool timer = name && strcmp(name, TIMERNAME) == 0 &&
                 (unit == UNIT_MICROHZ || unit == UNIT_VBLANK) &&
                 io->size >= sizeof(struct TimeRequest);
    if (!timer) {
        request->io_Error = IOERR_OPENFAIL;
        return IOERR_OPENFAIL;
    }
    request->io_Device = &timer_device;
    request->io_Error = 0;
    live_add(PO_OpenDevice, 1);
    return 0;
}

APTR CloseDevice(struct IORequest *request)
{
    count(PS_CloseDevice);
    HostIO *io = checked_io(request, "CloseDevice");
    if (!request->io_Device)
        misuse("exec", "CloseDevice", "request %p has no device open on it", (void *)request);
    if (at(io->state).load(std::memory_order_acquire) & IO_RUNNING)
        misuse("exec", "CloseDevice", "request %p is still in flight", (void *)request);
    request->io_Device = nullptr;
    request->io_Unit = nullptr;
    live_add(PO_OpenDevice, -1);
    return nullptr;
}

static void begin_io(HostIO *io, const char *service)
{
    struct IORequest *request = request_of(io);
    if (!request->io_Device)
        misuse("exec", service, "request %p has no device open on it", (void *)request);
    uint32 s = at(io->state).load(std::memory_order_acquire);
    if (s & IO_RUNNING)
        misuse("exec", service, "request %p is already running", (void *)request);
    struct MsgPort *port = request->io_Message.mn_ReplyPort;
    if (s == IO_DONE && port && message_on_list(port, &request->io_Message))
        misuse("exec", service, "request %p is still on its reply port (WaitIO or GetMsg it first)",
               (void *)request);
    at(io->state).store(IO_RUNNING, std::memory_order_relaxed);
    request->io_Error = 0;
    request->io_Message.mn_Node.ln_Type = NT_MESSAGE;
    struct TimeRequest *tr = reinterpret_cast<struct TimeRequest *>(request);
    switch (request->io_Command) {
    case TR_ADDREQUEST:
        timer_add(io, (uint64_t)tr->Time.Seconds * 1000000u + tr->Time.Microseconds);
        return;
    case TR_GETSYSTIME: {
        uint64_t now = clock_now_ns() / 1000u;
        tr->Time.Seconds = (uint32)(now / 1000000u);
        tr->Time.Microseconds = (uint32)(now % 1000000u);
        complete_request(io, 0);
        return;
    }
    default:
        complete_request(io, IOERR_NOCMD);
        return;
    }
}

void SendIO(struct IORequest *request)
{
    count(PS_SendIO);
    begin_io(checked_io(request, "SendIO"), "SendIO");
}

static int8 wait_io(HostIO *io)
{
    std::atomic_ref<uint32> state = at(io->state);
    uint32 s = state.load(std::memory_order_acquire);
    while (s & IO_RUNNING) {
        if (!(s & IO_WAITER) &&
            !state.compare_exchange_weak(s, s | IO_WAITER, std::memory_order_acquire))
            continue;
        futex_wait(&io->state, s | IO_WAITER);
        s = state.load(std::memory_order_acquire);
    }
    struct IORequest *request = request_of(io);
    if (s == IO_DONE) {
        if (struct MsgPort *port = request->io_Message.mn_ReplyPort)
            remove_message(port, &request->io_Message);
        state.store(IO_IDLE, std::memory_order_relaxed);
    }
    return request->io_Error;
}

int8 DoIO(struct IORequest *request)
{
    count(PS_DoIO);
    HostIO *io = checked_io(request, "DoIO");
    begin_io(io, "DoIO");
    return wait_io(io);
}

struct IORequest *CheckIO(struct IORequest *request)
{
    count(PS_CheckIO);
    HostIO *io = checked_io(request, "CheckIO");
    uint32 s = at(io->state).load(std::memory_order_acquire);
    return (s & IO_RUNNING) && !(s & IO_REPLYING) ? nullptr : request;
}

void AbortIO(struct IORequest *request)
{
    count(PS_AbortIO);
    HostIO *io = checked_io(request, "AbortIO");
    uint32 s = at(io->state).load(std::memory_order_acquire);
    if (!(s & IO_RUNNING) || (s & IO_REPLYING))
        return;
    if (timer_abort(io))
        complete_request(io, IOERR_ABORTED);
}

int8 WaitIO(struct IORequest *request)
{
    count(PS_WaitIO);
    return wait_io(checked_io(request, "WaitIO"));
}

}  // namespace host
