// I/O requests: the record before each request and its states (exec/io.cpp,
// exec/memory.cpp).

#ifndef PLATFORM_SRC_IO_H
#define PLATFORM_SRC_IO_H

#include <exec/io.h>

#include <stdint.h>

namespace host {

constexpr uint32 IO_MAGIC = 0x494F5251u;  // "IORQ"

// Request states, in HostIO::state (a futex word):
//   IO_IDLE     never sent, or collected by WaitIO
//   IO_RUNNING  sent, not replied yet (in flight); IO_WAITER is or'ed in
//               while WaitIO sleeps on the word, IO_REPLYING once the reply
//               has begun (CheckIO reports it complete from then on)
//   IO_DONE     replied: on its reply port until WaitIO or GetMsg takes it
constexpr uint32 IO_IDLE = 0;
constexpr uint32 IO_RUNNING = 1;
constexpr uint32 IO_DONE = 2;
constexpr uint32 IO_WAITER = 4;
constexpr uint32 IO_REPLYING = 8;

struct alignas(16) HostIO {  // the request that follows stays 16-byte aligned
    uint32 magic;
    uint32 state;
    uint32 size;        // of the request that follows
    BOOL queued;        // on the timer's queue, under the timer lock
    HostIO *queue_next;
    HostIO *queue_prev;
    uint64_t deadline_ns;
};

inline struct IORequest *request_of(HostIO *io)
{
    return reinterpret_cast<struct IORequest *>(io + 1);
}
inline HostIO *io_of(struct IORequest *request)
{
    return reinterpret_cast<HostIO *>(request) - 1;
}
HostIO *checked_io(struct IORequest *request, const char *service);
// Replies a completed request: on its reply port, port bit raised, then
// the completion word.
void complete_request(HostIO *io, int8 error);

}  // namespace host

#endif
