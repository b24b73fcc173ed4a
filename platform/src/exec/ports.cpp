// Message ports and messages.
//
// A port's list, mp_MsgList, is guarded by the port's own lock (mp_Lock).
// lh_Head and lh_TailPred point at the first and last message (null when
// the list is empty). A listed message's ln_Succ and ln_Pred point at its
// neighbours, or at the list itself (an end marker, never dereferenced) at
// either end; a message on no list has a null ln_Succ. A port created by
// CreateMsgPort owns one signal bit (16-31) of the creating task and raises
// it in that task whenever a message arrives, before the port is unlocked.

#include "../entry.h"
#include "../misuse.h"
#include "../objects.h"
#include "../ports.h"
#include "../services.h"
#include "../sync.h"
#include "../tasks.h"

#include <stdlib.h>
#include <string.h>

namespace host {

constexpr uint32 PORT_MAGIC = 0x504F5254u;  // "PORT"

static struct Node *end_marker(struct List *list)
{
    return reinterpret_cast<struct Node *>(list);
}

static void add_tail(struct List *list, struct Node *node)
{
    struct Node *last = list->lh_TailPred;
    node->ln_Succ = end_marker(list);
    node->ln_Pred = last ? last : end_marker(list);
    if (last)
        last->ln_Succ = node;
    else
        list->lh_Head = node;
    list->lh_TailPred = node;
}

static void unlink(struct List *list, struct Node *node)
{
    struct Node *end = end_marker(list);
    if (node->ln_Pred == end)
        list->lh_Head = node->ln_Succ == end ? nullptr : node->ln_Succ;
    else
        node->ln_Pred->ln_Succ = node->ln_Succ;
    if (node->ln_Succ == end)
        list->lh_TailPred = node->ln_Pred == end ? nullptr : node->ln_Pred;
    else
        node->ln_Succ->ln_Pred = node->ln_Pred;
    node->ln_Succ = nullptr;
    node->ln_Pred = nullptr;
}

void init_port(struct MsgPort *port, struct Task *task, uint8 sigbit)
{
    memset(port, 0, sizeof *port);
    port->mp_Node.ln_Type = NT_MSGPORT;
    port->mp_Flags = PA_SIGNAL;
    port->mp_SigBit = sigbit;
    port->mp_SigTask = task;
    port->mp_Magic = PORT_MAGIC;
}

static struct MsgPort *checked_port(struct MsgPort *port, const char *service)
{
    if (!port || port->mp_Magic != PORT_MAGIC)
        misuse("exec", service, "%p is not a live message port", (void *)port);
    return port;
}

static Lock *port_lock(struct MsgPort *port)
{
    return reinterpret_cast<Lock *>(&port->mp_Lock);
}

void put_message(struct MsgPort *port, struct Message *message, uint8 type)
{
    lock(port_lock(port));
    if (message->mn_Node.ln_Succ) {
        unlock(port_lock(port));
        misuse("exec", type == NT_REPLYMSG ? "ReplyMsg" : "PutMsg",
               "message %p is already on a port", (void *)message);
    }
    message->mn_Node.ln_Type = type;
    add_tail(&port->mp_MsgList, &message->mn_Node);
    // Signalled under the lock: the receiver cannot take the message, delete
    // the port and end before its signal is in.
    if (port->mp_Flags == PA_SIGNAL && port->mp_SigTask)
        signal_task(task_of(static_cast<struct Task *>(port->mp_SigTask)), 1u << port->mp_SigBit);
    unlock(port_lock(port));
}

bool remove_message(struct MsgPort *port, struct Message *message)
{
    lock(port_lock(port));
    bool listed = message->mn_Node.ln_Succ != nullptr;
    if (listed)
        unlink(&port->mp_MsgList, &message->mn_Node);
    unlock(port_lock(port));
    return listed;
}

bool message_on_list(struct MsgPort *port, struct Message *message)
{
    lock(port_lock(port));
    bool listed = message->mn_Node.ln_Succ != nullptr;
    unlock(port_lock(port));
    return listed;
}

struct MsgPort *CreateMsgPort()
{
    HostTask *me = count(PS_CreateMsgPort);
    if (should_fail(PS_CreateMsgPort))
        return nullptr;
    int8 bit = alloc_signal(me, -1);
    if (bit < 0)
        return nullptr;
    struct MsgPort *port = static_cast<struct MsgPort *>(malloc(sizeof(struct MsgPort)));
    if (!port) {
        free_signal(me, bit, "CreateMsgPort");
        return nullptr;
    }
    init_port(port, &me->proc.pr_Task, (uint8)bit);
    object_add(port, OBJ_MSGPORT, 0);
    live_add(PO_MsgPort, 1);
    return port;
}

void DeleteMsgPort(struct MsgPort *port)
{
    count(PS_DeleteMsgPort);
    if (!port)
        return;
    if (object_kind(port) != OBJ_MSGPORT)
        misuse("exec", "DeleteMsgPort", "%p is not a live port from CreateMsgPort", (void *)port);
    lock(port_lock(port));
    struct Node *first = port->mp_MsgList.lh_Head;
    unlock(port_lock(port));
    if (first)
        misuse("exec", "DeleteMsgPort", "port %p still has messages on it (first: %p)", (void *)port,
               (void *)first);
    object_remove(port, OBJ_MSGPORT, nullptr);
    free_signal(task_of(static_cast<struct Task *>(port->mp_SigTask)), port->mp_SigBit,
                "DeleteMsgPort");
    memset(port, PLATFORM_POISON_FREED, sizeof *port);
    free(port);
    live_add(PO_MsgPort, -1);
}

void PutMsg(struct MsgPort *port, struct Message *message)
{
    count(PS_PutMsg);
    put_message(checked_port(port, "PutMsg"), message, NT_MESSAGE);
}

struct Message *GetMsg(struct MsgPort *port)
{
    count(PS_GetMsg);
    checked_port(port, "GetMsg");
    lock(port_lock(port));
    struct Node *first = port->mp_MsgList.lh_Head;
    if (first)
        unlink(&port->mp_MsgList, first);
    unlock(port_lock(port));
    return reinterpret_cast<struct Message *>(first);
}

void ReplyMsg(struct Message *message)
{
    count(PS_ReplyMsg);
    struct MsgPort *port = message->mn_ReplyPort;
    if (!port) {
        message->mn_Node.ln_Type = NT_FREEMSG;
        return;
    }
    put_message(checked_port(port, "ReplyMsg"), message, NT_REPLYMSG);
}

struct Message *WaitPort(struct MsgPort *port)
{
    HostTask *me = count(PS_WaitPort);
    checked_port(port, "WaitPort");
    if (port->mp_SigTask != &me->proc.pr_Task)
        misuse("exec", "WaitPort", "port %p signals task %p, not the caller %p", (void *)port,
               (void *)port->mp_SigTask, (void *)me);
    for (;;) {
        lock(port_lock(port));
        struct Node *first = port->mp_MsgList.lh_Head;
        unlock(port_lock(port));
        if (first)
            return reinterpret_cast<struct Message *>(first);
        Wait(1u << port->mp_SigBit);
    }
}

}  // namespace host
