// The standard streams of DOS (dos/streams.cpp).

#ifndef PLATFORM_SRC_STREAMS_H
#define PLATFORM_SRC_STREAMS_H

#include <dos/dos.h>

namespace host {

BPTR std_stream(int fd);
void close_stream(BPTR fh, const char *service);

}  // namespace host

#endif
