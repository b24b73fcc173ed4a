// DOS streams: host records of a file descriptor and an open flag, handed
// out as BPTRs. The three standard streams are constant records for fds
// 0-2; closing one marks it closed and leaves the descriptor alone. A
// record stays allocated after Close (so that a closed stream is reported
// as such, never reused; they stay listed in opened_streams); the open flag is atomic because any task may ask.

#include "../entry.h"
#include "../misuse.h"
#include "../services.h"
#include "../streams.h"
#include "../sync.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace host {

// Implements stream handles, which are the addresses of Stream records cast to BPTR. Calls that
// use a handle turn it back through stream_of, which checks the magic, and writers go on through
// open_stream, which also requires the open flag. The Input and Select families do neither: they
// read or swap the handles kept in the calling task's Process. Output is unbuffered, going
// straight to the descriptor.
constexpr uint32 STREAM_MAGIC = 0x46494C45u;  // "FILE"

struct Stream {
    uint32 magic;
    int32 fd;
    uint32 open;
    BOOL standard;
    Stream *next;  // every stream Open made, under streams_lock
};

// Indexed by descriptor, so std_stream accepts only 0, 1 and 2.
static constinit Stream standard_streams[3] = {
    {STREAM_MAGIC, 0, 1, TRUE, nullptr},
    {STREAM_MAGIC, 1, 1, TRUE, nullptr},
    {STREAM_MAGIC, 2, 1, TRUE, nullptr},
};
static constinit pthread_mutex_t streams_lock = PTHREAD_MUTEX_INITIALIZER;
static constinit Stream *opened_streams = nullptr;

BPTR std_stream(int fd)
{
    return reinterpret_cast<BPTR>(&standard_streams[fd]);
}

// Accepts closed streams too, so that close_stream and platform_stream_is_open can judge the flag
// themselves.
static Stream *stream_of(BPTR fh, const char *service)
{
    Stream *s = reinterpret_cast<Stream *>(fh);
    if (!s || s->magic != STREAM_MAGIC)
        misuse("dos", service, "%p is not a stream", (void *)s);
    return s;
}

static Stream *open_stream(BPTR fh, const char *service)
{
    Stream *s = stream_of(fh, service);
    if (!at(s->open).load(std::memory_order_acquire))
        misuse("dos", service, "stream %p is closed", (void *)s);
    return s;
}

void close_stream(BPTR fh, const char *service)
{
    Stream *s = stream_of(fh, service);
    // The exchange lets just one of two concurrent closers see 1 and go on to close the
    // descriptor; the other is reported. A plain load and store could let both through.
    if (!at(s->open).exchange(0, std::memory_order_acq_rel))
        misuse("dos", service, "stream %p is already closed", (void *)s);
    if (!s->standard)
        close(s->fd);
}

BPTR Input()
{
    return count(PS_Input)->proc.pr_CIS;
}

BPTR Output()
{
    return count(PS_Output)->proc.pr_COS;
}

BPTR ErrorOutput()
{
    return count(PS_ErrorOutput)->proc.pr_CES;
}

// The new handle is stored unchecked and the old one is returned still open, so the caller can
// restore or close it.
static BPTR select(BPTR *slot, BPTR fh)
{
    BPTR old = *slot;
    *slot = fh;
    return old;
}

BPTR SelectInput(BPTR fh)
{
    return select(&count(PS_SelectInput)->proc.pr_CIS, fh);
}

BPTR SelectOutput(BPTR fh)
{
    return select(&count(PS_SelectOutput)->proc.pr_COS, fh);
}

BPTR SelectErrorOutput(BPTR fh)
{
    return select(&count(PS_SelectErrorOutput)->proc.pr_CES, fh);
}

BPTR Open(CONST_STRPTR name, int32 mode)
{
    count(PS_Open);
    if (!name)
        return 0;
    int fd;
    if (mode == MODE_NEWFILE)
        fd = open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    else if (mode == MODE_OLDFILE) {
        fd = open(name, O_RDWR | O_CLOEXEC);
        // A file that cannot be opened for writing is still opened for reading; a later Write on
        // it then returns -1.
        if (fd < 0)
            fd = open(name, O_RDONLY | O_CLOEXEC);
    } else
        misuse("dos", "Open", "unknown mode %ld for \"%s\"", (long)mode, name);
    if (fd < 0)
        return 0;
    Stream *s = static_cast<Stream *>(malloc(sizeof(Stream)));
    if (!s) {
        // Without a record nothing else would hold the descriptor, so it is closed here.
        close(fd);
        return 0;
    }
    pthread_mutex_lock(&streams_lock);
    *s = {STREAM_MAGIC, fd, 1, FALSE, opened_streams};
    opened_streams = s;
    pthread_mutex_unlock(&streams_lock);
    return reinterpret_cast<BPTR>(s);
}

int32 Close(BPTR fh)
{
    count(PS_Close);
    // Closing a zero handle succeeds and does nothing.
    if (!fh)
        return TRUE;
    close_stream(fh, "Close");
    return TRUE;
}

int32 Write(BPTR fh, CONST_APTR buffer, int32 length)
{
    count(PS_Write);
    Stream *s = open_stream(fh, "Write");
    if (length < 0)
        misuse("dos", "Write", "negative length %ld", (long)length);
    const char *p = static_cast<const char *>(buffer);
    int32 done = 0;
    // write may take fewer bytes than asked: if 600 of 1000 go out, the next round sends 400 from
    // p + 600. An error returns -1 even when earlier rounds wrote something.
    while (done < length) {
        ssize_t n = write(s->fd, p + done, (size_t)(length - done));
        if (n < 0)
            return -1;
        done += (int32)n;
    }
    return done;
}

// Returns 0 on success, not a length, and adds no newline.
int32 FPuts(BPTR fh, CONST_STRPTR text)
{
    count(PS_FPuts);
    Stream *s = open_stream(fh, "FPuts");
    size_t length = strlen(text);
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(s->fd, text + done, length - done);
        if (n < 0)
            return -1;
        done += (size_t)n;
    }
    return 0;
}

}  // namespace host

extern "C" BOOL platform_stream_is_open(BPTR fh)
{
    host::Stream *s = host::stream_of(fh, "platform_stream_is_open");
    return host::at(s->open).load(std::memory_order_acquire) ? TRUE : FALSE;
}
