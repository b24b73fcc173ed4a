#ifndef GTHR_TEST_NEWLIB_ERRNO_H
#define GTHR_TEST_NEWLIB_ERRNO_H

// The error numbers the layer returns, as the target's C library, newlib,
// numbers them. The host's <cerrno> numbers some of them differently and
// defines its names as macros, hence names of their own.

namespace gthr_test {

enum NewlibErrno {
    kESRCH = 3,
    kENOMEM = 12,
    kEBUSY = 16,
    kEINVAL = 22,
    kEDEADLK = 45,
    kETIMEDOUT = 116,
};

}  // namespace gthr_test

#endif
