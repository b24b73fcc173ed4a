// AllocVec and FreeVec, item pools, and the system objects of
// AllocSysObject: contents, poisoning, live counts, failure injection and
// misuse reports.

#include "platform_test.h"

#include <cstring>
#include <set>

using ptest::exec;

namespace {

// The tests take blocks, pool items and system objects through exec(), check their bytes with
// all_bytes, and compare the platform's live counts before and after giving them back. Failure
// tests arm a service before its first call in the test, so call numbers count from there.
// MemoryMisuse tests make the wrong call inside EXPECT_DEATH, which runs it in a child process;
// the parent's objects stay as they were and are still freed afterwards.
bool all_bytes(const void *p, size_t n, unsigned char value)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i] != value)
            return false;
    return true;
}

TEST(AllocVec, ClearedOrPoisonedAndCounted)
{
    // Baselines: the checks below compare differences, so blocks already alive do not matter.
    uint32 blocks = platform_live(PO_Memory);
    uint64_t bytes = platform_live_bytes();
    void *cleared = exec()->AllocVec(100, MEMF_CLEAR);
    void *poisoned = exec()->AllocVec(37, MEMF_ANY);
    ASSERT_NE(cleared, nullptr);
    ASSERT_NE(poisoned, nullptr);
    EXPECT_TRUE(all_bytes(cleared, 100, 0));
    EXPECT_TRUE(all_bytes(poisoned, 37, PLATFORM_POISON_NEW));
    EXPECT_EQ(platform_last_allocvec_size(), 37u);
    EXPECT_EQ(platform_live(PO_Memory), blocks + 2);
    // 100 + 37 = 137: the count holds the sizes asked for, with no rounding or header added.
    EXPECT_EQ(platform_live_bytes(), bytes + 137);
    exec()->FreeVec(cleared);
    exec()->FreeVec(poisoned);
    // Freeing null is accepted and changes neither count, as the two checks below show.
    exec()->FreeVec(nullptr);
    EXPECT_EQ(platform_live(PO_Memory), blocks);
    EXPECT_EQ(platform_live_bytes(), bytes);
}

TEST(AllocVec, ManyBlocksStayDistinctAndFreeInAnyOrder)
{
    std::vector<void *> blocks;
    for (int i = 0; i < 2000; i++) {
        // Sizes run from 8 (i = 0) to 71 (i = 63) and start again at 8, so the 8 marked bytes fit
        // in the smallest block.
        void *p = exec()->AllocVec(8 + i % 64, MEMF_CLEAR);
        ASSERT_NE(p, nullptr);
        // The mark is the low byte of i, so neighbouring blocks differ and an overlap would show;
        // it repeats after 256 blocks.
        std::memset(p, i & 0xFF, 8);
        blocks.push_back(p);
    }
    // The even blocks go first, leaving holes between live ones. The odd blocks must still carry
    // their marks after that: blocks[257] holds 1.
    for (size_t i = 0; i < blocks.size(); i += 2)
        exec()->FreeVec(blocks[i]);
    for (size_t i = 1; i < blocks.size(); i += 2) {
        EXPECT_TRUE(all_bytes(blocks[i], 8, i & 0xFF));
        exec()->FreeVec(blocks[i]);
    }
    // An absolute zero, so no block may be alive from before the test.
    EXPECT_EQ(platform_live(PO_Memory), 0u);
}

TEST(AllocVec, FailsOnTheArmedCallOnly)
{
    platform_fail_call(PS_AllocVec, 2);
    void *first = exec()->AllocVec(16, 0);
    void *second = exec()->AllocVec(16, 0);
    void *third = exec()->AllocVec(16, 0);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    exec()->FreeVec(first);
    exec()->FreeVec(third);
}

TEST(AllocVec, FailsFromTheArmedCallOn)
{
    // Unlike platform_fail_call this stays in force: calls 2 and 3 both fail, whatever their
    // flags, until it is disarmed.
    platform_fail_from(PS_AllocVec, 2);
    void *first = exec()->AllocVec(16, 0);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(exec()->AllocVec(16, 0), nullptr);
    EXPECT_EQ(exec()->AllocVec(16, MEMF_CLEAR), nullptr);
    // Zero disarms the service, so the next call succeeds.
    platform_fail_from(PS_AllocVec, 0);
    void *again = exec()->AllocVec(16, 0);
    EXPECT_NE(again, nullptr);
    exec()->FreeVec(first);
    exec()->FreeVec(again);
}

TEST(ItemPool, ItemsArePoisonedDistinctAndFreedWithThePool)
{
    APTR pool = exec()->AllocSysObjectTags(ASOT_ITEMPOOL, ASOITEM_ItemSize, (Tag)12, TAG_DONE);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(platform_live(PO_ItemPool), 1u);
    std::set<void *> items;
    for (int i = 0; i < 300; i++) {
        void *item = exec()->ItemPoolAlloc(pool);
        ASSERT_NE(item, nullptr);
        EXPECT_TRUE(all_bytes(item, 12, PLATFORM_POISON_NEW));
        // Items are aligned for a pointer even though 12 is no multiple of 8; with 8-byte pointers
        // they start at least 16 bytes apart.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(item) % sizeof(void *), 0u);
        std::memset(item, 0, 12);
        // The second member is false for a pointer already in the set, so an item handed out twice
        // fails here.
        EXPECT_TRUE(items.insert(item).second);
    }
    // None of the 300 items was freed singly: the pool may go with live items in it.
    exec()->FreeSysObject(ASOT_ITEMPOOL, pool);
    EXPECT_EQ(platform_live(PO_ItemPool), 0u);
}

TEST(ItemPool, FreedItemComesBackPoisoned)
{
    APTR pool = exec()->AllocSysObjectTags(ASOT_ITEMPOOL, ASOITEM_ItemSize, (Tag)24, TAG_DONE);
    void *a = exec()->ItemPoolAlloc(pool);
    // Overwrites the poison of the first allocation, so poison found below must have been written
    // again.
    std::memset(a, 0x11, 24);
    exec()->ItemPoolFree(pool, a);
    void *b = exec()->ItemPoolAlloc(pool);
    // A freed item is the next one handed out. The poison check relies on this, as it must look at
    // the bytes that held 0x11.
    EXPECT_EQ(a, b);
    EXPECT_TRUE(all_bytes(b, 24, PLATFORM_POISON_NEW));
    exec()->FreeSysObject(ASOT_ITEMPOOL, pool);
}

TEST(ItemPool, AllocFailsOnTheArmedCall)
{
    APTR pool = exec()->AllocSysObjectTags(ASOT_ITEMPOOL, ASOITEM_ItemSize, (Tag)12, TAG_DONE);
    platform_fail_call(PS_ItemPoolAlloc, 1);
    EXPECT_EQ(exec()->ItemPoolAlloc(pool), nullptr);
    // Proves the arming was used up by one call. This item is not kept, as it goes with the pool.
    EXPECT_NE(exec()->ItemPoolAlloc(pool), nullptr);
    exec()->FreeSysObject(ASOT_ITEMPOOL, pool);
}

TEST(SysObject, IORequestHasItsSizeAndReplyPort)
{
    struct MsgPort *port = exec()->CreateMsgPort();
    ASSERT_NE(port, nullptr);
    auto *req = static_cast<struct TimeRequest *>(exec()->AllocSysObjectTags(
        ASOT_IOREQUEST, ASOIOR_Size, (Tag)sizeof(struct TimeRequest), ASOIOR_ReplyPort, (Tag)port,
        TAG_DONE));
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->Request.io_Message.mn_ReplyPort, port);
    EXPECT_EQ(req->Request.io_Device, nullptr);
    // The part after the embedded IORequest is cleared too, not poisoned as an AllocVec block
    // without MEMF_CLEAR is.
    EXPECT_TRUE(all_bytes(&req->Time, sizeof req->Time, 0));
    EXPECT_EQ(platform_live(PO_IORequest), 1u);
    exec()->FreeSysObject(ASOT_IOREQUEST, req);
    EXPECT_EQ(platform_live(PO_IORequest), 0u);
    exec()->DeleteMsgPort(port);
}

TEST(SysObject, TagListFormFollowsIgnoreMoreAndSkip)
{
    struct MsgPort *port = exec()->CreateMsgPort();
    struct TagItem rest[] = {{ASOIOR_ReplyPort, (Tag)port}, {TAG_DONE, 0}};
    // The walk passes over the TAG_IGNORE item, then TAG_SKIP and the one item after it, so size 3
    // is not used. It takes the real size, and TAG_MORE carries on in rest, where the reply port
    // is.
    struct TagItem tags[] = {{TAG_IGNORE, 0},
                             {TAG_SKIP, 1},
                             {ASOIOR_Size, 3},  // skipped
                             {ASOIOR_Size, (Tag)sizeof(struct TimeRequest)},
                             {TAG_MORE, (Tag)rest}};
    auto *req = static_cast<struct IORequest *>(exec()->AllocSysObject(ASOT_IOREQUEST, tags));
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->io_Message.mn_ReplyPort, port);
    exec()->FreeSysObject(ASOT_IOREQUEST, req);
    exec()->DeleteMsgPort(port);
}

TEST(SysObject, FailsOnTheArmedCallAndUnknownTypesGiveNull)
{
    platform_fail_call(PS_AllocSysObject, 1);
    EXPECT_EQ(exec()->AllocSysObjectTags(ASOT_ITEMPOOL, ASOITEM_ItemSize, (Tag)12, TAG_DONE), nullptr);
    // The same arguments as the failed call, so only the arming can have made that one return
    // null.
    APTR pool = exec()->AllocSysObjectTags(ASOT_ITEMPOOL, ASOITEM_ItemSize, (Tag)12, TAG_DONE);
    EXPECT_NE(pool, nullptr);
    exec()->FreeSysObject(ASOT_ITEMPOOL, pool);
    // A type that is not known gives null and no misuse report, so callers can test for it.
    EXPECT_EQ(exec()->AllocSysObjectTags(77, TAG_DONE), nullptr);
}

// The fixture's SetUp selects death tests that run the program anew. The child repeats the test
// from its start up to the EXPECT_DEATH, so addresses can differ between runs and the patterns
// match them loosely.
class MemoryMisuse : public ptest::DeathTest {};

TEST_F(MemoryMisuse, FreeVecTwice)
{
    void *p = exec()->AllocVec(16, 0);
    exec()->FreeVec(p);
    EXPECT_DEATH(exec()->FreeVec(p), "exec: FreeVec: 0x[0-9a-f]+ is not a live block from AllocVec");
}

TEST_F(MemoryMisuse, FreeVecOfForeignMemory)
{
    static char not_ours[32];
    EXPECT_DEATH(exec()->FreeVec(not_ours + 8), "exec: FreeVec: .* never allocated");
    void *p = exec()->AllocVec(64, 0);
    // A pointer into a live block is refused as well; only the block's start may be freed. The
    // parent's p is untouched and is freed below.
    EXPECT_DEATH(exec()->FreeVec(static_cast<char *>(p) + 16), "exec: FreeVec: ");
    exec()->FreeVec(p);
}

TEST_F(MemoryMisuse, ItemPoolFreeTwiceOrForeign)
{
    APTR pool = exec()->AllocSysObjectTags(ASOT_ITEMPOOL, ASOITEM_ItemSize, (Tag)16, TAG_DONE);
    void *item = exec()->ItemPoolAlloc(pool);
    exec()->ItemPoolFree(pool, item);
    EXPECT_DEATH(exec()->ItemPoolFree(pool, item), "exec: ItemPoolFree: .* is not a live item of pool");
    // A live item is needed here, so that the bad address lies inside one and not in freed memory.
    void *other = exec()->ItemPoolAlloc(pool);
    EXPECT_DEATH(exec()->ItemPoolFree(pool, static_cast<char *>(other) + 4),
                 "exec: ItemPoolFree: ");
    exec()->FreeSysObject(ASOT_ITEMPOOL, pool);
}

TEST_F(MemoryMisuse, FreeSysObjectOfTheWrongKindOrTwice)
{
    APTR pool = exec()->AllocSysObjectTags(ASOT_ITEMPOOL, ASOITEM_ItemSize, (Tag)16, TAG_DONE);
    // The kind given is checked against the object's real kind, and the report names both. The
    // doubled backslashes make the parentheses literal in the pattern.
    EXPECT_DEATH(exec()->FreeSysObject(ASOT_IOREQUEST, pool),
                 "exec: FreeSysObject: 0x[0-9a-f]+ is not a live I/O request \\(it is an item pool\\)");
    exec()->FreeSysObject(ASOT_ITEMPOOL, pool);
    EXPECT_DEATH(exec()->FreeSysObject(ASOT_ITEMPOOL, pool),
                 "exec: FreeSysObject: 0x[0-9a-f]+ is not a live item pool");
}

TEST_F(MemoryMisuse, RequestSmallerThanAnIORequest)
{
    EXPECT_DEATH(exec()->AllocSysObjectTags(ASOT_IOREQUEST, ASOIOR_Size, (Tag)8, TAG_DONE),
                 "exec: AllocSysObject: ASOIOR_Size 8 is smaller than an IORequest");
}

TEST_F(MemoryMisuse, OnlyBreakableServicesCanBeArmed)
{
    // FreeVec returns nothing, so it has no way to tell its caller of a failure. The report comes
    // from the arming itself, before any FreeVec call.
    EXPECT_DEATH(platform_fail_call(PS_FreeVec, 1), "platform: platform_fail_call: FreeVec cannot be made to fail");
}

}  // namespace
