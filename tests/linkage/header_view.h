#ifndef GTHR_TEST_HEADER_VIEW_H
#define GTHR_TEST_HEADER_VIEW_H

/* The public header as one compiler sees it: the layout of its types and
   what its macros expand to. Filled in by header_c11.c (strict C11), header_cxx.cpp
   (pedantic C++), header_c90.c and header_cxx98.cpp (the oldest
   standards); the test compares them.

   This header does not include gthr-amigaos.h: a file that uses GoogleTest
   brings in the host's own C++ threading header, whose __gthread_ names
   clash with ours. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { GTHR_VIEW_TYPES = 7 };

struct gthr_header_view {
    /* once, key, mutex, recursive mutex, cond, thread, time */
    const char *names[GTHR_VIEW_TYPES];
    size_t sizes[GTHR_VIEW_TYPES];
    size_t aligns[GTHR_VIEW_TYPES];
    size_t once_data2_offset;
    size_t time_nanoseconds_offset;
    int gthreads;                        /* __GTHREADS */
    const void *once_init;               /* a record made by __GTHREAD_ONCE_INIT */
    void (*init_functions[3])(void);     /* mutex, recursive mutex, cond */
};

extern const struct gthr_header_view gthr_c_view;
extern const struct gthr_header_view gthr_cxx_view;
extern const struct gthr_header_view gthr_c90_view;
extern const struct gthr_header_view gthr_cxx98_view;

#ifdef __cplusplus
}
#endif

#endif
