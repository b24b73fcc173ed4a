// Reports of misuse (misuse.cpp): the platform is strict, and a misuse is
// one clear line on standard error and an abort.

#ifndef PLATFORM_SRC_MISUSE_H
#define PLATFORM_SRC_MISUSE_H

namespace host {

// Writes "library: service: message" on standard error and aborts.
[[noreturn]] void misuse(const char *library, const char *service, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace host

#endif
