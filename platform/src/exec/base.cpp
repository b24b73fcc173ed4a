// The exec base, the interface tables and the library services.
//
// Everything here is constant-initialised: the exec base, with its main
// interface, is in place before the program's first instruction and can be
// read by any thread before anything is bound. The platform has no static
// constructor; each part starts on first use.

#include "../entry.h"
#include "../misuse.h"
#include "../schedule/schedule.h"
#include "../services.h"
#include "../tags.h"

#include <proto/dos.h>
#include <proto/exec.h>

#include <sched.h>
#include <string.h>

namespace host {

// ---- tag lists -------------------------------------------------------------

const struct TagItem *next_tag(const struct TagItem **cursor)
{
    // The cursor holds the place to resume from, just past the item last returned. At the end it
    // becomes null, so further calls keep returning null, as does a null list.
    const struct TagItem *item = *cursor;
    while (item) {
        switch (item->ti_Tag) {
        case TAG_DONE:
            *cursor = nullptr;
            return nullptr;
        case TAG_IGNORE:
            item++;
            break;
        // Continues in another array; whatever follows TAG_MORE in this one is not read. A null
        // pointer there ends the list.
        case TAG_MORE:
            item = reinterpret_cast<const struct TagItem *>(item->ti_Data);
            break;
        case TAG_SKIP:
            // Steps over the skip item and ti_Data items after it: at index 2 with ti_Data 3,
            // reading resumes at index 6.
            item += 1 + item->ti_Data;
            break;
        default:
            *cursor = item + 1;
            return item;
        }
    }
    *cursor = nullptr;
    return nullptr;
}

// The first match wins. The optional found flag lets a caller tell a tag whose value equals the
// fallback from a missing one.
Tag get_tag(const struct TagItem *tags, Tag tag, Tag fallback, bool *found)
{
    const struct TagItem *cursor = tags;
    const struct TagItem *item;
    while ((item = next_tag(&cursor)))
        if (item->ti_Tag == tag) {
            if (found)
                *found = true;
            return item->ti_Data;
        }
    if (found)
        *found = false;
    return fallback;
}

// Copies variable arguments into an array that next_tag can walk. Control tags are stored like any
// other pair and take effect only when the array is read. The ending TAG_DONE needs no value after
// it, since none is fetched.
void collect_tags(va_list ap, Tag first, struct TagItem *items, int max, const char *library,
                  const char *service)
{
    Tag tag = first;
    int n = 0;
    while (tag != TAG_DONE) {
        // One element is reserved for the terminator: with max 65, 64 pairs fit and a 65th is
        // reported.
        if (n == max - 1)
            misuse(library, service, "tag list longer than %d items", max - 1);
        items[n].ti_Tag = tag;
        items[n].ti_Data = va_arg(ap, Tag);
        n++;
        tag = va_arg(ap, Tag);
    }
    items[n].ti_Tag = TAG_DONE;
    items[n].ti_Data = 0;
}

// ---- libraries -------------------------------------------------------------

// The interface tables (below), each also seen as the struct Interface that
// the exec base and GetInterface hand out: the same head at one address.
union ExecTable {
    struct Interface iface;
    struct ExecIFace exec;
};
union DOSTable {
    struct Interface iface;
    struct DOSIFace dos;
};
extern union ExecTable exec_table;
extern union DOSTable dos_table;

constexpr uint16 EXEC_VERSION = 53;
constexpr uint16 DOS_VERSION = 53;

// A null name matches nothing.
static bool is_name(CONST_STRPTR name, const char *expected)
{
    return name && strcmp(name, expected) == 0;
}

// The version is a minimum: 53 or lower succeeds, 54 returns null. The bases are static objects,
// so nothing is allocated, and a caller must be ready for null from an injected failure too.
struct Library *OpenLibrary(CONST_STRPTR name, uint32 version)
{
    count(PS_OpenLibrary);
    if (should_fail(PS_OpenLibrary))
        return nullptr;
    if (is_name(name, "dos.library") && version <= DOS_VERSION)
        return &dos_base;
    if (is_name(name, "exec.library") && version <= EXEC_VERSION)
        return &exec_base.LibNode;
    return nullptr;
}

void CloseLibrary(struct Library *library)
{
    count(PS_CloseLibrary);
    // Null is accepted, so a failed OpenLibrary needs no special case. Any other pointer has to be
    // one of the two bases; there is no open count to lower.
    if (library && library != &dos_base && library != &exec_base.LibNode)
        misuse("exec", "CloseLibrary", "%p is not an open library", (void *)library);
}

struct Interface *GetInterface(struct Library *library, CONST_STRPTR name, uint32 version,
                               struct TagItem *)
{
    count(PS_GetInterface);
    if (should_fail(PS_GetInterface))
        return nullptr;
    if (!is_name(name, "main") || version > 1)
        return nullptr;
    if (library == &dos_base)
        return &dos_table.iface;
    if (library == &exec_base.LibNode)
        return &exec_table.iface;
    return nullptr;
}

void DropInterface(struct Interface *iface)
{
    count(PS_DropInterface);
    if (iface && iface != &dos_table.iface && iface != &exec_table.iface)
        misuse("exec", "DropInterface", "%p is not an interface", (void *)iface);
}

void Reschedule()
{
    count(PS_Reschedule);  // in a scenario, the switch point is the yield
    if (paths().yield)
        sched_yield();
}

// ---- the tables --------------------------------------------------------------

static constexpr struct InterfaceData interface_head(struct Library *library)
{
    return {{nullptr, nullptr, NT_UNKNOWN, 0, const_cast<STRPTR>("main")}, library, 0, 1, 0};
}

constinit union ExecTable exec_table = {.exec = {
    interface_head(&exec_base.LibNode),
    AllocVec,
    FreeVec,
    AllocSysObject,
    AllocSysObjectTags,
    FreeSysObject,
    ItemPoolAlloc,
    ItemPoolFree,
    InitSemaphore,
    ObtainSemaphore,
    ObtainSemaphoreShared,
    AttemptSemaphore,
    AttemptSemaphoreShared,
    ReleaseSemaphore,
    FindTask,
    Signal,
    Wait,
    SetSignal,
    AllocSignal,
    FreeSignal,
    Reschedule,
    OpenLibrary,
    CloseLibrary,
    GetInterface,
    DropInterface,
    CreateMsgPort,
    DeleteMsgPort,
    PutMsg,
    GetMsg,
    ReplyMsg,
    WaitPort,
    OpenDevice,
    CloseDevice,
    SendIO,
    DoIO,
    CheckIO,
    AbortIO,
    WaitIO,
    DebugPrintF,
}};

constinit struct ExecBase exec_base = {
    {{nullptr, nullptr, NT_LIBRARY, 0, const_cast<STRPTR>("exec.library")}, EXEC_VERSION, 0,
     "exec 53.0 (host platform)"},
    &exec_table.iface,
};

constinit struct Library dos_base = {
    {nullptr, nullptr, NT_LIBRARY, 0, const_cast<STRPTR>("dos.library")}, DOS_VERSION, 0,
    "dos 53.0 (host platform)"};

constinit union DOSTable dos_table = {.dos = {
    interface_head(&dos_base),
    Input,
    Output,
    ErrorOutput,
    SelectInput,
    SelectOutput,
    SelectErrorOutput,
    Open,
    Close,
    Write,
    FPuts,
    CreateNewProc,
    CreateNewProcTags,
    Delay,
}};

}  // namespace host

// Declared in exec/execbase.h, for C and C++ alike (a variable's name is not
// mangled).
constinit struct ExecBase *const host_abs_exec_base = &host::exec_base;
