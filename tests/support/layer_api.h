#ifndef GTHR_TEST_LAYER_API_H
#define GTHR_TEST_LAYER_API_H

// The layer's public header for test and benchmark files that use the C++
// standard library. The host's libstdc++ declares its own POSIX __gthread_ types,
// functions and macros at global scope; ours go into namespace layer (the
// functions keep their C names, so calls reach the layer), and the tests
// are written inside that namespace, where its names hide the host's.
//
// The standard headers that use the host's __GTHREAD_ macros are included
// here first, so that none of them is read after the macros are replaced.

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <shared_mutex>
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
