// Misuse of the platform is reported, never absorbed: each kind ends the
// program at the fault with one line on standard error ("library: service:
// what") and SIGABRT, and nothing else is written. The first kind is
// reached the way a program reaches it, through the layer; the others have
// no path through the layer and are made with the services directly.

#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include <devices/timer.h>
#include <exec/execbase.h>
#include <exec/exectags.h>
#include <proto/exec.h>

#include "platform/testing.h"
#include "layer_api.h"
#include "self_exec.h"

namespace layer {
namespace {

struct ExecIFace *exec()
{
    return (struct ExecIFace *)AbsExecBase->MainInterface;
}

// A timer request with the device open on it, and a delay of an hour.
struct TimeRequest *running_request()
{
    struct MsgPort *port = exec()->CreateMsgPort();
    auto *io = static_cast<struct TimeRequest *>(exec()->AllocSysObjectTags(
        ASOT_IOREQUEST, ASOIOR_Size, (Tag)sizeof(struct TimeRequest), ASOIOR_ReplyPort, (Tag)port,
        TAG_DONE));
    if (exec()->OpenDevice(TIMERNAME, UNIT_MICROHZ, &io->Request, 0) != 0)
        return nullptr;
    io->Request.io_Command = TR_ADDREQUEST;
    io->Time.Seconds = 3600;
    io->Time.Microseconds = 0;
    exec()->SendIO(&io->Request);
    return io;
}

struct Misuse {
    const char *name;
    void (*commit)();
    const char *report;  // the line, as a regular expression
};

const Misuse misuses[] = {
    {"UnlockingAMutexNobodyHolds",
     [] {
         __gthread_mutex_t m;
         __gthread_mutex_init(&m);
         __gthread_mutex_unlock(&m);
     },
     "exec: ReleaseSemaphore: task 0x[0-9a-f]+ does not hold semaphore 0x[0-9a-f]+"},
    {"FreeingMemoryTwice",
     [] {
         void *p = exec()->AllocVec(16, MEMF_CLEAR);
         exec()->FreeVec(p);
         exec()->FreeVec(p);
     },
     "exec: FreeVec: 0x[0-9a-f]+ is not a live block from AllocVec[^\n]*"},
    {"FreeingMemoryTheAllocatorNeverGave",
     [] {
         static char not_ours[64];
         exec()->FreeVec(not_ours + 16);
     },
     "exec: FreeVec: 0x[0-9a-f]+ [^\n]*never allocated[^\n]*"},
    {"FreeingARequestInFlight",
     [] { exec()->FreeSysObject(ASOT_IOREQUEST, running_request()); },
     "exec: FreeSysObject: request 0x[0-9a-f]+ is still in flight[^\n]*"},
    {"DeletingAPortWithMessagesOnIt",
     [] {
         struct MsgPort *port = exec()->CreateMsgPort();
         static struct Message message;
         exec()->PutMsg(port, &message);
         exec()->DeleteMsgPort(port);
     },
     "exec: DeleteMsgPort: port 0x[0-9a-f]+ still has messages on it[^\n]*"},
    {"SendingARequestThatIsRunning",
     [] { exec()->SendIO(&running_request()->Request); },
     "exec: SendIO: request 0x[0-9a-f]+ is already running[^\n]*"},
};

// Each misuse runs in a new run of the program, never in a forked copy of
// this one, whose threads (the watchdog's) may hold locks at the fork.
class PlatformMisuse : public testing::TestWithParam<Misuse> {
protected:
    void SetUp() override { gthr_test::use_reexecuting_death_tests(); }
};

// Under qemu-user the emulator adds a line of its own about the signal.
#if defined(__powerpc__)
const char *const emulator_line = "(qemu: [^\n]*\n)?";
#else
const char *const emulator_line = "";
#endif

TEST_P(PlatformMisuse, IsReportedInOneLineAndAborts)
{
    const Misuse &m = GetParam();
    EXPECT_EXIT(m.commit(), testing::KilledBySignal(SIGABRT),
                std::string("^") + m.report + "\n" + emulator_line + "$");
}

void PrintTo(const Misuse &m, std::ostream *os)
{
    *os << m.name;
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlatformMisuse, testing::ValuesIn(misuses),
                         [](const testing::TestParamInfo<Misuse> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace layer
