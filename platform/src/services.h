// The services, as the interfaces' tables reach them (exec/base.cpp) and
// as the platform calls them itself, and the libraries' bases.

#ifndef PLATFORM_SRC_SERVICES_H
#define PLATFORM_SRC_SERVICES_H

#include <dos/dos.h>
#include <dos/dosextens.h>
#include <exec/execbase.h>
#include <exec/interfaces.h>
#include <exec/io.h>
#include <exec/ports.h>
#include <exec/semaphores.h>
#include <utility/tagitem.h>

#include <stdarg.h>

namespace host {

// Declares the Exec and DOS calls as plain functions in one namespace, from memory and semaphores
// to device I/O and process creation. The groups lean on each other: a message port owns a signal
// bit that Wait can sleep on, and a finished IORequest comes back as a message on its reply port.
// What one call hands out goes back through its partner, such as AllocVec with FreeVec or
// OpenLibrary with CloseLibrary.
APTR AllocVec(uint32 size, uint32 attributes);
void FreeVec(APTR memory);
APTR AllocSysObject(uint32 type, const struct TagItem *tags);
// The arguments are tag and value pairs ended by TAG_DONE. Each half is read as a pointer-wide
// Tag, so a narrower argument needs a cast.
APTR AllocSysObjectTags(uint32 type, Tag tag1, ...);
void FreeSysObject(uint32 type, APTR object);
APTR ItemPoolAlloc(APTR pool);
void ItemPoolFree(APTR pool, APTR item);

void InitSemaphore(struct SignalSemaphore *sem);
void ObtainSemaphore(struct SignalSemaphore *sem);
void ObtainSemaphoreShared(struct SignalSemaphore *sem);
// Does not wait: the result is nonzero if the semaphore was obtained, and only then is a
// ReleaseSemaphore due.
LONG AttemptSemaphore(struct SignalSemaphore *sem);
LONG AttemptSemaphoreShared(struct SignalSemaphore *sem);
void ReleaseSemaphore(struct SignalSemaphore *sem);

struct Task *FindTask(CONST_STRPTR name);
void Signal(struct Task *task, uint32 signals);
uint32 Wait(uint32 signals);
// Only the bits in mask take their value from new_signals, and the old set is returned, so
// SetSignal(0, 0) just reads.
uint32 SetSignal(uint32 new_signals, uint32 mask);
BYTE AllocSignal(LONG bit);
void FreeSignal(LONG bit);
void Reschedule();

struct Library *OpenLibrary(CONST_STRPTR name, uint32 version);
void CloseLibrary(struct Library *library);
struct Interface *GetInterface(struct Library *library, CONST_STRPTR name, uint32 version,
                               struct TagItem *tags);
void DropInterface(struct Interface *iface);

struct MsgPort *CreateMsgPort();
void DeleteMsgPort(struct MsgPort *port);
void PutMsg(struct MsgPort *port, struct Message *message);
struct Message *GetMsg(struct MsgPort *port);
void ReplyMsg(struct Message *message);
// Leaves the message on the port; GetMsg takes it off.
struct Message *WaitPort(struct MsgPort *port);

LONG OpenDevice(CONST_STRPTR name, uint32 unit, struct IORequest *request, uint32 flags);
APTR CloseDevice(struct IORequest *request);
void SendIO(struct IORequest *request);
int8 DoIO(struct IORequest *request);
// Null while the request is still running. A non-null result does not collect the request; WaitIO
// does.
struct IORequest *CheckIO(struct IORequest *request);
void AbortIO(struct IORequest *request);
int8 WaitIO(struct IORequest *request);

void DebugPrintF(CONST_STRPTR format, ...);
void debug_vprintf(const char *format, va_list ap);

BPTR Input();
BPTR Output();
BPTR ErrorOutput();
BPTR SelectInput(BPTR fh);
BPTR SelectOutput(BPTR fh);
BPTR SelectErrorOutput(BPTR fh);
BPTR Open(CONST_STRPTR name, int32 mode);
int32 Close(BPTR fh);
int32 Write(BPTR fh, CONST_APTR buffer, int32 length);
int32 FPuts(BPTR fh, CONST_STRPTR text);
struct Process *CreateNewProc(const struct TagItem *tags);
struct Process *CreateNewProcTags(Tag tag1, ...);
void Delay(LONG ticks);

extern struct ExecBase exec_base;
extern struct Library dos_base;

}  // namespace host

#endif
