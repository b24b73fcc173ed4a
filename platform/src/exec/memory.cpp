// Memory: AllocVec blocks, item pools, and the system objects made by
// AllocSysObject.
//
// The object table is an open-addressing hash table, keyed by address,
// of every live object the platform has handed out (blocks, pools, requests,
// ports), guarded by objects_lock. Frees look the address up before they
// touch the memory, so a double free, or a free of something never handed
// out, is reported instead of corrupting the heap. New memory that is not
// asked to be cleared, and freed memory, are filled with poison patterns.
//
// Small blocks (up to SMALL_MAX bytes) are carved, in the order they are
// asked for, from slabs of their size class (a multiple of 16 bytes), so
// blocks of one size allocated one after another lie next to each other
// whatever else the program allocates meanwhile: a list of records made
// one per thread is then walked through memory in order. A freed small
// block goes on its class's free list (under slab_lock) and is the next
// one of that class handed out; slabs are kept for the program's life.
// Under AddressSanitizer every block comes from malloc, so that an overrun
// of one block into the next is still reported.
//
// An item pool carries its own lock; its chunks are malloc'd arrays of
// ITEMS_PER_CHUNK items with one byte of state per item, and freed items go
// on a free list threaded through their first word.

#include "../entry.h"
#include "../io.h"
#include "../misuse.h"
#include "../objects.h"
#include "../ports.h"
#include "../services.h"
#include "../sync.h"
#include "../tags.h"

#include <exec/exectags.h>

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

namespace host {

// ---- the object table--------------------------------------------------------

struct ObjectEntry {
    uintptr_t key;   // 0: empty, 1: removed
    ObjectKind kind;
    uint32 size;
};

static constinit pthread_mutex_t objects_lock = PTHREAD_MUTEX_INITIALIZER;
static constinit ObjectEntry *objects_table = nullptr;
static constinit uint32 objects_capacity = 0;  // a power of two
static constinit uint32 objects_used = 0;      // live and removed entries
static constinit uint32 objects_live = 0;
static constinit uint64_t live_memory_bytes = 0;

constexpr uintptr_t SLOT_EMPTY = 0;
constexpr uintptr_t SLOT_REMOVED = 1;

static uint32 slot_of(uintptr_t key, uint32 capacity)
{
    uint32 h = (uint32)(key >> 4) ^ (uint32)((uint64_t)key >> 32);
    h *= 0x9E3779B1u;
    return h & (capacity - 1);
}

static ObjectEntry *objects_find(uintptr_t key)
{
    if (!objects_table)
        return nullptr;
    for (uint32 i = slot_of(key, objects_capacity);; i = (i + 1) & (objects_capacity - 1)) {
        ObjectEntry *e = &objects_table[i];
        if (e->key == key)
            return e;
        if (e->key == SLOT_EMPTY)
            return nullptr;
    }
}

static void objects_grow()
{
    uint32 capacity = objects_capacity ? objects_capacity : 256;
    if (objects_live * 4 >= capacity)
        capacity *= 2;
    ObjectEntry *table = static_cast<ObjectEntry *>(calloc(capacity, sizeof *table));
    if (!table)
        misuse("exec", "AllocVec", "host out of memory for the object table");
    for (uint32 i = 0; i < objects_capacity; i++) {
        ObjectEntry *e = &objects_table[i];
        if (e->key == SLOT_EMPTY || e->key == SLOT_REMOVED)
            continue;
        uint32 j = slot_of(e->key, capacity);
        while (table[j].key != SLOT_EMPTY)
            j = (j + 1) & (capacity - 1);
        table[j] = *e;
    }
    free(objects_table);
    objects_table = table;
    objects_capacity = capacity;
    objects_used = objects_live;
}

void object_add(const void *object, ObjectKind kind, uint32 size)
{
    uintptr_t key = reinterpret_cast<uintptr_t>(object);
    pthread_mutex_lock(&objects_lock);
    if ((objects_used + 1) * 2 > objects_capacity)
        objects_grow();
    uint32 i = slot_of(key, objects_capacity);
    while (objects_table[i].key != SLOT_EMPTY && objects_table[i].key != SLOT_REMOVED)
        i = (i + 1) & (objects_capacity - 1);
    if (objects_table[i].key == SLOT_EMPTY)
        objects_used++;
    objects_table[i] = {key, kind, size};
    objects_live++;
    if (kind == OBJ_MEMORY)
        live_memory_bytes += size;
    pthread_mutex_unlock(&objects_lock);
}

ObjectKind object_remove(const void *object, ObjectKind kind, uint32 *size)
{
    pthread_mutex_lock(&objects_lock);
    ObjectEntry *e = objects_find(reinterpret_cast<uintptr_t>(object));
    ObjectKind found = e ? e->kind : OBJ_NONE;
    if (found == kind) {
        if (size)
            *size = e->size;
        if (kind == OBJ_MEMORY)
            live_memory_bytes -= e->size;
        e->key = SLOT_REMOVED;
        objects_live--;
    }
    pthread_mutex_unlock(&objects_lock);
    return found;
}

ObjectKind object_kind(const void *object)
{
    pthread_mutex_lock(&objects_lock);
    ObjectEntry *e = objects_find(reinterpret_cast<uintptr_t>(object));
    ObjectKind found = e ? e->kind : OBJ_NONE;
    pthread_mutex_unlock(&objects_lock);
    return found;
}

static const char *kind_name(ObjectKind kind)
{
    switch (kind) {
    case OBJ_MEMORY:
        return "a block from AllocVec";
    case OBJ_ITEMPOOL:
        return "an item pool";
    case OBJ_IOREQUEST:
        return "an I/O request";
    case OBJ_MSGPORT:
        return "a message port";
    default:
        return "nothing the platform handed out";
    }
}

// ---- AllocVec, FreeVec ---------------------------------------------------------

static constinit std::atomic<uint32> last_allocvec_size{0};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool USE_SLABS = false;
#else
constexpr bool USE_SLABS = true;
#endif
constexpr uint32 SMALL_MAX = 256;
constexpr uint32 SMALL_GRAIN = 16;
constexpr uint32 SLAB_BYTES = 64 * 1024;

struct SmallClass {
    void *free_blocks;      // through each block's first word
    unsigned char *next;    // the rest of the newest slab
    unsigned char *end;
};

struct Slab {
    Slab *older;
};

static constinit Lock slab_lock = {0};
static constinit SmallClass small_classes[SMALL_MAX / SMALL_GRAIN + 1];
static constinit Slab *slabs = nullptr;  // every slab, so they stay reachable

static bool is_small(uint32 size)
{
    return USE_SLABS && size <= SMALL_MAX;
}

static SmallClass *class_of(uint32 size)
{
    return &small_classes[(size + SMALL_GRAIN - 1) / SMALL_GRAIN];
}

static uint32 class_bytes(uint32 size)
{
    uint32 rounded = (size + SMALL_GRAIN - 1) / SMALL_GRAIN * SMALL_GRAIN;
    return rounded ? rounded : SMALL_GRAIN;
}

static void *small_alloc(uint32 size)
{
    SmallClass *c = class_of(size);
    uint32 bytes = class_bytes(size);
    lock(&slab_lock);
    void *block = c->free_blocks;
    if (block) {
        c->free_blocks = *static_cast<void **>(block);
    } else {
        if ((size_t)(c->end - c->next) < bytes) {
            constexpr size_t head = (sizeof(Slab) + SMALL_GRAIN - 1) / SMALL_GRAIN * SMALL_GRAIN;
            Slab *slab = static_cast<Slab *>(aligned_alloc(SMALL_GRAIN, SLAB_BYTES));
            if (!slab) {
                unlock(&slab_lock);
                return nullptr;
            }
            slab->older = slabs;
            slabs = slab;
            c->next = reinterpret_cast<unsigned char *>(slab) + head;
            c->end = reinterpret_cast<unsigned char *>(slab) + SLAB_BYTES;
        }
        block = c->next;
        c->next += bytes;
    }
    unlock(&slab_lock);
    return block;
}

static void small_free(void *block, uint32 size)
{
    SmallClass *c = class_of(size);
    lock(&slab_lock);
    *static_cast<void **>(block) = c->free_blocks;
    c->free_blocks = block;
    unlock(&slab_lock);
}

APTR AllocVec(uint32 size, uint32 attributes)
{
    count(PS_AllocVec);
    last_allocvec_size.store(size, std::memory_order_relaxed);
    if (should_fail(PS_AllocVec))
        return nullptr;
    void *block = is_small(size) ? small_alloc(size) : malloc(size ? size : 1);
    if (!block)
        return nullptr;
    memset(block, (attributes & MEMF_CLEAR) ? 0 : PLATFORM_POISON_NEW, size);
    object_add(block, OBJ_MEMORY, size);
    live_add(PO_Memory, 1);
    return block;
}

void FreeVec(APTR memory)
{
    count(PS_FreeVec);
    if (!memory)
        return;
    uint32 size = 0;
    ObjectKind found = object_remove(memory, OBJ_MEMORY, &size);
    if (found != OBJ_MEMORY)
        misuse("exec", "FreeVec",
               "%p is not a live block from AllocVec (freed twice, or never allocated; it is %s)",
               memory, kind_name(found));
    memset(memory, PLATFORM_POISON_FREED, size);
    if (is_small(size))
        small_free(memory, size);
    else
        free(memory);
    live_add(PO_Memory, -1);
}

// ---- item pools -------------------------------------------------------------------

constexpr uint32 POOL_MAGIC = 0x504F4F4Cu;  // "POOL"
constexpr uint32 ITEMS_PER_CHUNK = 64;

struct PoolChunk {
    PoolChunk *next;
    uint32 used;                    // items handed out from this chunk so far
    uint8 live[ITEMS_PER_CHUNK];    // 1 while the item is allocated
    alignas(16) unsigned char items[1];
};

struct ItemPool {
    uint32 magic;
    uint32 item_size;   // rounded up to the alignment of a pointer
    Lock lock;
    PoolChunk *chunks;
    void *free_items;
};

static APTR make_item_pool(const struct TagItem *tags)
{
    bool found;
    Tag item_size = get_tag(tags, ASOITEM_ItemSize, 0, &found);
    if (!found || item_size == 0 || item_size > 0x10000u)
        misuse("exec", "AllocSysObject", "ASOT_ITEMPOOL needs ASOITEM_ItemSize (1..65536), got %lu",
               (unsigned long)item_size);
    ItemPool *pool = static_cast<ItemPool *>(calloc(1, sizeof(ItemPool)));
    if (!pool)
        return nullptr;
    pool->magic = POOL_MAGIC;
    uint32 align = sizeof(void *) > 8 ? sizeof(void *) : 8;
    pool->item_size = ((uint32)item_size + align - 1) / align * align;
    object_add(pool, OBJ_ITEMPOOL, 0);
    live_add(PO_ItemPool, 1);
    return pool;
}

static ItemPool *checked_pool(APTR object, const char *service)
{
    if (object_kind(object) != OBJ_ITEMPOOL)
        misuse("exec", service, "%p is not a live item pool", object);
    return static_cast<ItemPool *>(object);
}

APTR ItemPoolAlloc(APTR object)
{
    count(PS_ItemPoolAlloc);
    ItemPool *pool = checked_pool(object, "ItemPoolAlloc");
    if (should_fail(PS_ItemPoolAlloc))
        return nullptr;
    lock(&pool->lock);
    void *item = pool->free_items;
    if (item) {
        pool->free_items = *static_cast<void **>(item);
    } else {
        PoolChunk *chunk = pool->chunks;
        if (!chunk || chunk->used == ITEMS_PER_CHUNK) {
            chunk = static_cast<PoolChunk *>(
                calloc(1, sizeof(PoolChunk) + (size_t)pool->item_size * ITEMS_PER_CHUNK));
            if (!chunk) {
                unlock(&pool->lock);
                return nullptr;
            }
            chunk->next = pool->chunks;
            pool->chunks = chunk;
        }
        item = chunk->items + (size_t)chunk->used++ * pool->item_size;
    }
    for (PoolChunk *c = pool->chunks; c; c = c->next) {
        unsigned char *p = static_cast<unsigned char *>(item);
        if (p >= c->items && p < c->items + (size_t)pool->item_size * ITEMS_PER_CHUNK) {
            c->live[(p - c->items) / pool->item_size] = 1;
            break;
        }
    }
    memset(item, PLATFORM_POISON_NEW, pool->item_size);
    unlock(&pool->lock);
    return item;
}

void ItemPoolFree(APTR object, APTR item)
{
    count(PS_ItemPoolFree);
    ItemPool *pool = checked_pool(object, "ItemPoolFree");
    if (!item)
        return;
    lock(&pool->lock);
    unsigned char *p = static_cast<unsigned char *>(item);
    uint8 *state = nullptr;
    for (PoolChunk *c = pool->chunks; c && !state; c = c->next) {
        if (p < c->items || p >= c->items + (size_t)pool->item_size * c->used)
            continue;
        size_t offset = (size_t)(p - c->items);
        if (offset % pool->item_size == 0)
            state = &c->live[offset / pool->item_size];
    }
    if (!state || !*state) {
        unlock(&pool->lock);
        misuse("exec", "ItemPoolFree", "%p is not a live item of pool %p (freed twice, or not from it)",
               item, object);
    }
    *state = 0;
    memset(item, PLATFORM_POISON_FREED, pool->item_size);
    *static_cast<void **>(item) = pool->free_items;
    pool->free_items = item;
    unlock(&pool->lock);
}

static void free_item_pool(ItemPool *pool)
{
    PoolChunk *c = pool->chunks;
    while (c) {
        PoolChunk *next = c->next;
        memset(c, PLATFORM_POISON_FREED, sizeof(PoolChunk) + (size_t)pool->item_size * ITEMS_PER_CHUNK);
        free(c);
        c = next;
    }
    pool->magic = 0;
    free(pool);
    live_add(PO_ItemPool, -1);
}

// ---- I/O requests --------------------------------------------------------------------

static APTR make_io_request(const struct TagItem *tags)
{
    Tag size = get_tag(tags, ASOIOR_Size, sizeof(struct IORequest));
    if (size < sizeof(struct IORequest) || size > 0x10000u)
        misuse("exec", "AllocSysObject", "ASOIOR_Size %lu is smaller than an IORequest (%u) or too large",
               (unsigned long)size, (unsigned)sizeof(struct IORequest));
    HostIO *io = static_cast<HostIO *>(calloc(1, sizeof(HostIO) + size));
    if (!io)
        return nullptr;
    io->magic = IO_MAGIC;
    io->size = (uint32)size;
    struct IORequest *request = request_of(io);
    request->io_Message.mn_ReplyPort =
        reinterpret_cast<struct MsgPort *>(get_tag(tags, ASOIOR_ReplyPort, 0));
    request->io_Message.mn_Length = (uint16)(size > 0xFFFF ? 0xFFFF : size);
    object_add(request, OBJ_IOREQUEST, (uint32)size);
    live_add(PO_IORequest, 1);
    return request;
}

static void free_io_request(struct IORequest *request)
{
    HostIO *io = io_of(request);
    uint32 state = at(io->state).load(std::memory_order_acquire);
    if (state & IO_RUNNING)
        misuse("exec", "FreeSysObject", "request %p is still in flight", (void *)request);
    if (request->io_Device)
        misuse("exec", "FreeSysObject", "request %p still has a device open on it (CloseDevice first)",
               (void *)request);
    // A reply port already deleted holds no messages (DeleteMsgPort refuses
    // to delete one that does), and its memory is gone: only a live port is
    // looked at.
    struct MsgPort *port = request->io_Message.mn_ReplyPort;
    if (port && object_kind(port) == OBJ_MSGPORT && message_on_list(port, &request->io_Message))
        misuse("exec", "FreeSysObject", "request %p is still on its reply port", (void *)request);
    if (object_remove(request, OBJ_IOREQUEST, nullptr) != OBJ_IOREQUEST)
        misuse("exec", "FreeSysObject", "%p is not a live I/O request", (void *)request);
    uint32 size = io->size;
    memset(io, PLATFORM_POISON_FREED, sizeof(HostIO) + size);
    free(io);
    live_add(PO_IORequest, -1);
}

HostIO *checked_io(struct IORequest *request, const char *service)
{
    if (!request || object_kind(request) != OBJ_IOREQUEST)
        misuse("exec", service, "%p is not a live I/O request from AllocSysObject", (void *)request);
    return io_of(request);
}

// ---- AllocSysObject, FreeSysObject -------------------------------------------------------

static APTR alloc_sys_object(uint32 type, const struct TagItem *tags)
{
    if (should_fail(PS_AllocSysObject))
        return nullptr;
    switch (type) {
    case ASOT_ITEMPOOL:
        return make_item_pool(tags);
    case ASOT_IOREQUEST:
        return make_io_request(tags);
    default:
        return nullptr;
    }
}

APTR AllocSysObject(uint32 type, const struct TagItem *tags)
{
    count(PS_AllocSysObject);
    return alloc_sys_object(type, tags);
}

APTR AllocSysObjectTags(uint32 type, Tag tag1, ...)
{
    count(PS_AllocSysObject);
    struct TagItem items[33];
    va_list ap;
    va_start(ap, tag1);
    collect_tags(ap, tag1, items, 33, "exec", "AllocSysObjectTags");
    va_end(ap);
    return alloc_sys_object(type, items);
}

void FreeSysObject(uint32 type, APTR object)
{
    count(PS_FreeSysObject);
    if (!object)
        return;
    ObjectKind kind = object_kind(object);
    switch (type) {
    case ASOT_ITEMPOOL:
        if (kind != OBJ_ITEMPOOL || object_remove(object, OBJ_ITEMPOOL, nullptr) != OBJ_ITEMPOOL)
            misuse("exec", "FreeSysObject", "%p is not a live item pool (it is %s)", object,
                   kind_name(kind));
        free_item_pool(static_cast<ItemPool *>(object));
        return;
    case ASOT_IOREQUEST:
        if (kind != OBJ_IOREQUEST)
            misuse("exec", "FreeSysObject", "%p is not a live I/O request (it is %s)", object,
                   kind_name(kind));
        free_io_request(static_cast<struct IORequest *>(object));
        return;
    default:
        misuse("exec", "FreeSysObject", "unknown object type %u for %p", (unsigned)type, object);
    }
}

}  // namespace host

extern "C" uint64_t platform_live_bytes(void)
{
    pthread_mutex_lock(&host::objects_lock);
    uint64_t bytes = host::live_memory_bytes;
    pthread_mutex_unlock(&host::objects_lock);
    return bytes;
}

extern "C" uint32 platform_last_allocvec_size(void)
{
    return host::last_allocvec_size.load(std::memory_order_relaxed);
}
