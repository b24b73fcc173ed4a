// Load on the platform's waiting paths: semaphores with mixed holders, and
// timed requests raced by AbortIO, from several tasks at once.

#include "platform_test.h"

#include <atomic>
#include <thread>
#include <vector>

using ptest::exec;

namespace {

// Six tasks share one semaphore: odd t only reads, even t only writes. A reader that ever sees a
// and b differ has overlapped a writer.
TEST(Stress, ReadersAndWritersKeepTheInvariant)
{
    struct SignalSemaphore sem;
    exec()->InitSemaphore(&sem);
    long a = 0, b = 0;  // equal whenever the semaphore is free
    // Readers hold the semaphore shared, so several may set this at once and it must be atomic; a
    // and b change only under exclusive ownership.
    std::atomic<bool> broken{false};
    const long rounds = gthr_test::scaled(30000, 30);
    std::vector<std::thread> pool;
    for (int t = 0; t < 6; t++)
        pool.emplace_back([&, t] {
            for (long i = 0; i < rounds; i++) {
                if (t % 2) {
                    exec()->ObtainSemaphoreShared(&sem);
                    // In rounds 0, 7, 14 and so on the inner release must leave the outer shared
                    // hold in place, because a and b are compared right after it.
                    if (i % 7 == 0)
                        exec()->ObtainSemaphoreShared(&sem), exec()->ReleaseSemaphore(&sem);
                    if (a != b)
                        broken = true;
                    exec()->ReleaseSemaphore(&sem);
                } else if (i % 3 == 0 && exec()->AttemptSemaphore(&sem)) {
                    // Tried in rounds 0, 3, 6 and so on. A failed attempt holds nothing and takes
                    // the blocking branch below, so both counters still grow by one.
                    a++;
                    b++;
                    exec()->ReleaseSemaphore(&sem);
                } else {
                    exec()->ObtainSemaphore(&sem);
                    exec()->ObtainSemaphoreShared(&sem);  // nested under exclusive
                    a++;
                    b++;
                    // Two obtains need two releases; after one alone this task would still own the
                    // semaphore and block the others.
                    exec()->ReleaseSemaphore(&sem);
                    exec()->ReleaseSemaphore(&sem);
                }
            }
        });
    for (auto &t : pool)
        t.join();
    EXPECT_FALSE(broken.load());
    EXPECT_EQ(a, b);
}

TEST(Stress, TimedRequestsRacedByAbort)
{
    const long rounds = gthr_test::scaled(300, 10);
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; t++)
        pool.emplace_back([&, t] {
            struct MsgPort *port = exec()->CreateMsgPort();
            auto *req = static_cast<struct TimeRequest *>(exec()->AllocSysObjectTags(
                ASOT_IOREQUEST, ASOIOR_Size, (Tag)sizeof(struct TimeRequest), ASOIOR_ReplyPort,
                (Tag)port, TAG_DONE));
            ASSERT_EQ(exec()->OpenDevice(TIMERNAME, UNIT_MICROHZ, &req->Request, 0), 0);
            uint32 mask = 1u << port->mp_SigBit;
            for (long i = 0; i < rounds; i++) {
                req->Request.io_Command = TR_ADDREQUEST;
                req->Time.Seconds = 0;
                // Spreads the delays over 0 to 299 microseconds, so an abort may come before or
                // after expiry: t = 2, i = 10 gives (370 + 22) % 300 = 92.
                req->Time.Microseconds = (uint32)((i * 37 + t * 11) % 300);
                exec()->SendIO(&req->Request);
                if (i % 2)
                    exec()->AbortIO(&req->Request);
                // Collects the request whether it expired or was aborted; it must be finished
                // before the next round fills it in again.
                int8 err = exec()->WaitIO(&req->Request);
                EXPECT_TRUE(err == 0 || err == IOERR_ABORTED);
                EXPECT_NE(exec()->CheckIO(&req->Request), nullptr);
                // A reply that arrived before WaitIO was called can leave the port's signal bit
                // set; clearing it keeps it out of the next round.
                exec()->SetSignal(0, mask);
            }
            // The device is closed through the request, so the request has to outlive that call.
            exec()->CloseDevice(&req->Request);
            exec()->FreeSysObject(ASOT_IOREQUEST, req);
            exec()->DeleteMsgPort(port);
        });
    for (auto &t : pool)
        t.join();
    EXPECT_EQ(platform_live(PO_IORequest), 0u);
    EXPECT_EQ(platform_live(PO_OpenDevice), 0u);
}

}  // namespace
