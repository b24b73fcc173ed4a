// Messages and ports (exec/ports.cpp), for the services that send and reply.

#ifndef PLATFORM_SRC_PORTS_H
#define PLATFORM_SRC_PORTS_H

#include <exec/ports.h>
#include <exec/tasks.h>

namespace host {

// Adds the message to the port, then raises the port's signal.
void put_message(struct MsgPort *port, struct Message *message, uint8 type);
// Takes the message off its list if it is on one; returns whether it was.
bool remove_message(struct MsgPort *port, struct Message *message);
bool message_on_list(struct MsgPort *port, struct Message *message);
void init_port(struct MsgPort *port, struct Task *task, uint8 sigbit);

}  // namespace host

#endif
