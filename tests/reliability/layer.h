#ifndef GTHR_RELIABILITY_LAYER_H
#define GTHR_RELIABILITY_LAYER_H

// The layer's public header for test files that also use the C++ standard
// library. The host's libstdc++ brings its own POSIX __gthread_ types and
// inline functions at global scope, which clash with ours; so ours are
// declared in namespace layer (the functions keep their C names and reach
// the layer), and the tests are written inside that namespace, where its
// names hide the host's.
//
// Include this after every standard header: the host's headers expand
// their __GTHREAD_ macros where they are included, and these are replaced
// here by ours.

#include <stdint.h>

#include <mutex>
#include <thread>

#undef __GTHREADS
#undef __GTHREAD_ONCE_INIT
#undef __GTHREAD_MUTEX_INIT_FUNCTION
#undef __GTHREAD_RECURSIVE_MUTEX_INIT_FUNCTION
#undef __GTHREAD_COND_INIT_FUNCTION
#undef __GTHREAD_HAS_COND
#undef __GTHREADS_CXX0X

namespace layer {
#include "gthr-amigaos.h"
}

#endif
