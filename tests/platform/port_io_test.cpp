// Message ports and I/O requests on timer.device: port bits, messages and
// replies, SendIO/CheckIO/AbortIO/WaitIO (WaitIO leaves the port's bit
// pending), delays, failure injection and misuse reports.

#include "platform_test.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using ptest::exec;

namespace {

// Timer joins a reply port to a TimeRequest: open() attaches timer.device, send() starts a delay,
// and the destructor undoes it all. A request is sent, replied to the port with the port's signal
// bit raised, and collected by WaitIO or GetMsg before it may be sent again. The port signals the
// task that made it, so a Timer is used in the thread that constructs it. A running request must
// be aborted and collected before its Timer ends, because closing the device under it is reported
// as misuse.
struct Timer {
    struct MsgPort *port = nullptr;
    struct TimeRequest *req = nullptr;

    Timer()
    {
        port = exec()->CreateMsgPort();
        req = static_cast<struct TimeRequest *>(exec()->AllocSysObjectTags(
            ASOT_IOREQUEST, ASOIOR_Size, (Tag)sizeof(struct TimeRequest), ASOIOR_ReplyPort,
            (Tag)port, TAG_DONE));
    }
    ~Timer()
    {
        // io_Device is null if the device was never opened or the test closed it already. An open
        // one must be closed before the request is freed, or FreeSysObject reports it.
        if (req->Request.io_Device)
            exec()->CloseDevice(&req->Request);
        exec()->FreeSysObject(ASOT_IOREQUEST, req);
        exec()->DeleteMsgPort(port);
    }
    bool open() { return exec()->OpenDevice(TIMERNAME, UNIT_MICROHZ, &req->Request, 0) == 0; }
    // mp_SigBit is a bit number, so bit 20 gives 0x100000. The 1 is unsigned because the number
    // can be 31.
    uint32 mask() const { return 1u << port->mp_SigBit; }
    // Returns without waiting for the delay. The device must be open and the last reply collected,
    // or SendIO ends the process with a report.
    void send(uint32 seconds, uint32 micros)
    {
        req->Request.io_Command = TR_ADDREQUEST;
        req->Time.Seconds = seconds;
        req->Time.Microseconds = micros;
        exec()->SendIO(&req->Request);
    }
};

// Setting no bits under an empty mask changes nothing and returns the task's signals. Unlike Wait,
// this leaves them pending.
uint32 pending()
{
    return exec()->SetSignal(0, 0);
}

TEST(MsgPort, TakesFreeBitsFrom16To31AndFailsWhenNoneIsLeft)
{
    struct Task *me = exec()->FindTask(nullptr);
    std::vector<struct MsgPort *> ports;
    uint32 bits = 0;
    // Bits 16 to 31 make 16 ports, so the test needs all of them free in its task at the start.
    for (int i = 0; i < 16; i++) {
        struct MsgPort *p = exec()->CreateMsgPort();
        ASSERT_NE(p, nullptr) << i;
        EXPECT_GE(p->mp_SigBit, 16);
        EXPECT_LE(p->mp_SigBit, 31);
        EXPECT_EQ(p->mp_SigTask, me);
        EXPECT_EQ(bits & (1u << p->mp_SigBit), 0u);
        bits |= 1u << p->mp_SigBit;
        ports.push_back(p);
    }
    EXPECT_EQ(exec()->CreateMsgPort(), nullptr);
    // Ports and AllocSignal draw on the same bits: asking for any free one fails too.
    EXPECT_EQ(exec()->AllocSignal(-1), -1);
    EXPECT_EQ(platform_live(PO_MsgPort), 16u);
    // Read before the port is deleted. It is then the only free bit, so the next port must get it.
    uint8 freed = ports.back()->mp_SigBit;
    exec()->DeleteMsgPort(ports.back());
    ports.pop_back();
    struct MsgPort *again = exec()->CreateMsgPort();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->mp_SigBit, freed);
    ports.push_back(again);
    for (auto *p : ports)
        exec()->DeleteMsgPort(p);
    EXPECT_EQ(platform_live(PO_MsgPort), 0u);
}

TEST(MsgPort, CreateFailsOnTheArmedCall)
{
    platform_fail_call(PS_CreateMsgPort, 1);
    EXPECT_EQ(exec()->CreateMsgPort(), nullptr);
    struct MsgPort *p = exec()->CreateMsgPort();
    ASSERT_NE(p, nullptr);
    exec()->DeleteMsgPort(p);
}

TEST(MsgPort, MessagesArriveInOrderAndRaiseThePortBit)
{
    struct MsgPort *port = exec()->CreateMsgPort();
    // Clears every pending signal of this task, so the bit seen below can only come from PutMsg.
    exec()->SetSignal(0, ~0u);
    struct Message a = {}, b = {};
    exec()->PutMsg(port, &a);
    exec()->PutMsg(port, &b);
    EXPECT_EQ(pending() & (1u << port->mp_SigBit), 1u << port->mp_SigBit);
    // A message is already there, so this returns without sleeping.
    EXPECT_EQ(exec()->WaitPort(port), &a);  // first one, left on the port
    EXPECT_EQ(exec()->GetMsg(port), &a);
    EXPECT_EQ(exec()->GetMsg(port), &b);
    EXPECT_EQ(exec()->GetMsg(port), nullptr);
    EXPECT_EQ(a.mn_Node.ln_Type, NT_MESSAGE);
    exec()->DeleteMsgPort(port);
}

TEST(MsgPort, ReplyFromAnotherTaskRaisesTheBitInThePortsTask)
{
    struct MsgPort *reply_port = exec()->CreateMsgPort();
    exec()->SetSignal(0, ~0u);
    struct Message msg = {};
    msg.mn_ReplyPort = reply_port;
    std::atomic<struct MsgPort *> server_port{nullptr};
    std::thread server([&] {
        // Made inside the thread, so its bit belongs to that thread's task, which is the one that
        // waits on it. The atomic then hands the port to the main thread.
        struct MsgPort *mine = exec()->CreateMsgPort();
        server_port = mine;
        struct Message *m = exec()->WaitPort(mine);
        // WaitPort left the message on the port. It has to come off before ReplyMsg puts it on
        // another one, and before the port is deleted.
        EXPECT_EQ(exec()->GetMsg(mine), m);
        exec()->ReplyMsg(m);
        exec()->DeleteMsgPort(mine);
    });
    ASSERT_TRUE(gthr_test::wait_until([&] { return server_port.load() != nullptr; }));
    exec()->PutMsg(server_port, &msg);
    // Sleeps until ReplyMsg has followed mn_ReplyPort and signalled this task; Wait also clears
    // the bit it returns.
    uint32 got = exec()->Wait(1u << reply_port->mp_SigBit);
    EXPECT_EQ(got, 1u << reply_port->mp_SigBit);
    EXPECT_EQ(exec()->GetMsg(reply_port), &msg);
    EXPECT_EQ(msg.mn_Node.ln_Type, NT_REPLYMSG);
    server.join();
    exec()->DeleteMsgPort(reply_port);
}

TEST(TimerDevice, OpensOnlyTheMicroHzUnitOfTimerDevice)
{
    Timer t;
    // A wrong device name, a wrong unit of the right device, and no name at all.
    struct {
        const char *name;
        uint32 unit;
    } refused[] = {{"serial.device", UNIT_MICROHZ}, {TIMERNAME, UNIT_WAITUNTIL}, {nullptr, 0}};
    for (auto &r : refused) {
        EXPECT_NE(exec()->OpenDevice(r.name, r.unit, &t.req->Request, 0), 0) << r.name;
        EXPECT_EQ(t.req->Request.io_Device, nullptr);
    }
    EXPECT_EQ(platform_live(PO_OpenDevice), 0u);
    ASSERT_TRUE(t.open());
    EXPECT_NE(t.req->Request.io_Device, nullptr);
    EXPECT_EQ(platform_live(PO_OpenDevice), 1u);
    // Closing sets io_Device to null, which keeps the destructor from closing a second time.
    exec()->CloseDevice(&t.req->Request);
    EXPECT_EQ(t.req->Request.io_Device, nullptr);
    EXPECT_EQ(platform_live(PO_OpenDevice), 0u);
}

TEST(TimerDevice, OpenFailsOnTheArmedCallLeavingNoDevice)
{
    Timer t;
    platform_fail_call(PS_OpenDevice, 1);
    EXPECT_EQ(exec()->OpenDevice(TIMERNAME, UNIT_MICROHZ, &t.req->Request, 0), IOERR_OPENFAIL);
    EXPECT_EQ(t.req->Request.io_Device, nullptr);
    // The request can be used again after a failed open. The destructor closes this one.
    EXPECT_TRUE(t.open());
}

TEST(TimerDevice, ReplyComesNotBeforeTheDelayAndRaisesThePortBit)
{
    Timer t;
    ASSERT_TRUE(t.open());
    // A bit left pending would end the first Wait at once, before the delay is over.
    exec()->SetSignal(0, ~0u);
    struct {
        uint32 seconds, micros;
    } delays[] = {{0, 1500}, {0, 30000}, {0, 1}};
    for (auto &d : delays) {
        // Taken before the send, so the measured time covers the whole delay. Only the lower bound
        // is checked, since a busy host can make the wake-up late.
        auto start = std::chrono::steady_clock::now();
        t.send(d.seconds, d.micros);
        EXPECT_EQ(platform_last_timer_delay().Microseconds, d.micros);
        // Takes the bit, so the next round starts with it clear.
        EXPECT_EQ(exec()->Wait(t.mask()), t.mask());
        auto waited = std::chrono::steady_clock::now() - start;
        // The ull makes the product 64 bits wide; in 32 bits it would overflow from 4295 seconds
        // on.
        EXPECT_GE(waited, std::chrono::microseconds(d.seconds * 1000000ull + d.micros));
        EXPECT_EQ(exec()->CheckIO(&t.req->Request), &t.req->Request);
        EXPECT_EQ(exec()->WaitIO(&t.req->Request), 0);
        EXPECT_EQ(exec()->GetMsg(t.port), nullptr);  // WaitIO took it off the port
    }
}

// The shortest requests (what a timed wait sends for a deadline that has
// passed) come due before the timer's own thread could reply them: they are
// complete, on their port and signalled when SendIO returns, and a longer
// request is not.
TEST(TimerDevice, RequestsWithinAMicrosecondAreRepliedBySendIO)
{
    Timer t;
    ASSERT_TRUE(t.open());
    exec()->SetSignal(0, ~0u);
    const struct {
        uint32 micros;
        bool at_once;
    } cases[] = {{0, true}, {1, true}, {2000, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.micros);
        t.send(0, c.micros);
        // CheckIO only looks: a replied request stays on its port until WaitIO takes it off below.
        const bool replied = exec()->CheckIO(&t.req->Request) != nullptr;
        EXPECT_EQ(replied, c.at_once);
        if (c.at_once)
            EXPECT_EQ(pending() & t.mask(), t.mask());
        EXPECT_EQ(exec()->WaitIO(&t.req->Request), 0);
        // WaitIO left the bit set, so this returns at once. It also clears the bit, which would
        // otherwise pass for the next round's signal.
        EXPECT_EQ(exec()->Wait(t.mask()), t.mask());
        EXPECT_EQ(exec()->GetMsg(t.port), nullptr);
    }
}

TEST(TimerDevice, WaitIOLeavesThePortBitPending)
{
    Timer t;
    ASSERT_TRUE(t.open());
    exec()->SetSignal(0, ~0u);
    t.send(0, 2000);
    EXPECT_EQ(exec()->WaitIO(&t.req->Request), 0);  // sleeps on the request, not the bit
    EXPECT_EQ(exec()->GetMsg(t.port), nullptr);
    // pending() does not consume the bit, so the Wait below still finds it and returns at once.
    EXPECT_EQ(pending() & t.mask(), t.mask());
    EXPECT_EQ(exec()->Wait(t.mask()), t.mask());
}

// The port may go before the request that names it: the request was
// collected, so it is on no list, and freeing it must not look at the
// deleted port.
TEST(TimerDevice, ARequestCanBeFreedAfterItsReplyPort)
{
    uint32 live = platform_live(PO_IORequest);
    struct MsgPort *port = exec()->CreateMsgPort();
    auto *req = static_cast<struct TimeRequest *>(exec()->AllocSysObjectTags(
        ASOT_IOREQUEST, ASOIOR_Size, (Tag)sizeof(struct TimeRequest), ASOIOR_ReplyPort, (Tag)port,
        TAG_DONE));
    ASSERT_EQ(exec()->OpenDevice(TIMERNAME, UNIT_MICROHZ, &req->Request, 0), 0);
    req->Request.io_Command = TR_ADDREQUEST;
    req->Time.Seconds = 0;
    req->Time.Microseconds = 1;
    exec()->SendIO(&req->Request);
    // Takes the reply off the port. Without this, DeleteMsgPort would report a message still on
    // it.
    exec()->WaitIO(&req->Request);
    exec()->CloseDevice(&req->Request);
    exec()->DeleteMsgPort(port);
    exec()->FreeSysObject(ASOT_IOREQUEST, req);
    EXPECT_EQ(platform_live(PO_IORequest), live);
}

TEST(TimerDevice, AbortRepliesARunningRequestAtOnce)
{
    Timer t;
    ASSERT_TRUE(t.open());
    exec()->SetSignal(0, ~0u);
    // An hour, so the request cannot come due by itself while the test runs.
    t.send(3600, 0);
    EXPECT_EQ(exec()->CheckIO(&t.req->Request), nullptr);
    exec()->AbortIO(&t.req->Request);
    // The reply is made before AbortIO returns. It still has to be collected, and WaitIO hands
    // back the same io_Error.
    EXPECT_EQ(exec()->CheckIO(&t.req->Request), &t.req->Request);
    EXPECT_EQ(t.req->Request.io_Error, IOERR_ABORTED);
    EXPECT_EQ(pending() & t.mask(), t.mask());
    EXPECT_EQ(exec()->WaitIO(&t.req->Request), IOERR_ABORTED);
    // Aborting a request that is not running does nothing.
    exec()->AbortIO(&t.req->Request);
    // The second AbortIO put no further reply on the port.
    EXPECT_EQ(exec()->GetMsg(t.port), nullptr);
}

TEST(TimerDevice, GetMsgCollectsTheReplyToo)
{
    Timer t;
    ASSERT_TRUE(t.open());
    t.send(0, 500);
    exec()->Wait(t.mask());
    EXPECT_EQ(exec()->GetMsg(t.port), &t.req->Request.io_Message);
    // The reply is already off the port, so WaitIO has only the result to return and must not
    // sleep.
    EXPECT_EQ(exec()->WaitIO(&t.req->Request), 0);
    t.send(0, 500);  // may be sent again
    EXPECT_EQ(exec()->WaitIO(&t.req->Request), 0);
}

TEST(TimerDevice, RequestsOfManyTasksEachComeBack)
{
    const int tasks = 6;
    std::vector<std::thread> pool;
    std::atomic<int> done{0};
    for (int i = 0; i < tasks; i++)
        pool.emplace_back([&, i] {
            Timer t;
            // A failed ASSERT returns from the lambda only. That thread then does not count itself
            // in done, and the last check fails.
            ASSERT_TRUE(t.open());
            for (int round = 0; round < 5; round++) {
                // Delays run from 200 to 3700 microseconds. Within a round the six tasks all
                // differ, and each moves on by one step a round: task 5 waits 3700 in round 0 and
                // 200 in round 1, so the order of replies changes.
                t.send(0, 200 + 700 * ((i + round) % tasks));
                exec()->Wait(t.mask());
                EXPECT_EQ(exec()->WaitIO(&t.req->Request), 0);
            }
            done++;
        });
    for (auto &t : pool)
        t.join();
    EXPECT_EQ(done.load(), tasks);
}

TEST(TimerDevice, DoIOWaitsForTheReply)
{
    Timer t;
    ASSERT_TRUE(t.open());
    // Filled in by hand because Timer::send would start the request with SendIO.
    t.req->Request.io_Command = TR_ADDREQUEST;
    t.req->Time.Seconds = 0;
    t.req->Time.Microseconds = 1000;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exec()->DoIO(&t.req->Request), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(1000));
}

// As in the other misuse fixtures, the child runs the test anew up to the fatal call, while the
// parent goes on and cleans up its own objects.
class PortMisuse : public ptest::DeathTest {};

TEST_F(PortMisuse, DeletingAPortWithMessages)
{
    struct MsgPort *port = exec()->CreateMsgPort();
    struct Message msg = {};
    exec()->PutMsg(port, &msg);
    EXPECT_DEATH(exec()->DeleteMsgPort(port), "exec: DeleteMsgPort: port .* still has messages on it");
    // In the parent the message is still on the port and has to come off before the real delete.
    exec()->GetMsg(port);
    exec()->DeleteMsgPort(port);
}

TEST_F(PortMisuse, SendingARequestThatIsRunning)
{
    Timer t;
    ASSERT_TRUE(t.open());
    t.send(3600, 0);
    EXPECT_DEATH(t.send(0, 1), "exec: SendIO: request 0x[0-9a-f]+ is already running");
    // The parent's request is still running its hour. Ending and collecting it lets the destructor
    // close the device.
    exec()->AbortIO(&t.req->Request);
    exec()->WaitIO(&t.req->Request);
}

TEST_F(PortMisuse, SendingARequestStillOnItsPort)
{
    Timer t;
    ASSERT_TRUE(t.open());
    t.send(3600, 0);
    exec()->AbortIO(&t.req->Request);  // replied before it returns
    // Replied is not enough: until WaitIO or GetMsg takes the request off the port, it cannot be
    // sent again.
    EXPECT_DEATH(t.send(0, 1), "exec: SendIO: request .* is still on its reply port");
    exec()->WaitIO(&t.req->Request);
}

TEST_F(PortMisuse, FreeingOrClosingARequestInFlight)
{
    Timer t;
    ASSERT_TRUE(t.open());
    t.send(3600, 0);
    // The device is open as well, yet the report names the request in flight, so that check comes
    // first.
    EXPECT_DEATH(exec()->FreeSysObject(ASOT_IOREQUEST, t.req),
                 "exec: FreeSysObject: request 0x[0-9a-f]+ is still in flight");
    EXPECT_DEATH(exec()->CloseDevice(&t.req->Request),
                 "exec: CloseDevice: request 0x[0-9a-f]+ is still in flight");
    exec()->AbortIO(&t.req->Request);
    exec()->WaitIO(&t.req->Request);
}

TEST_F(PortMisuse, SendingWithoutADevice)
{
    Timer t;
    EXPECT_DEATH(t.send(0, 1), "exec: SendIO: request .* has no device open on it");
}

TEST_F(PortMisuse, FreeingARequestWithTheDeviceOpen)
{
    Timer t;
    ASSERT_TRUE(t.open());
    // The request was never sent, so the open device is all that stands in the way. The destructor
    // closes it before freeing.
    EXPECT_DEATH(exec()->FreeSysObject(ASOT_IOREQUEST, t.req),
                 "exec: FreeSysObject: request .* still has a device open on it");
}

}  // namespace
