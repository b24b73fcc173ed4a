/* The end of a std::thread on the layer, shared by the support library's
   sources. */

#ifndef GTHR_AMIGAOS_CXX_THREAD_END_H
#define GTHR_AMIGAOS_CXX_THREAD_END_H

namespace gthr_cxx {

/* Has run(arg) called at the end of the calling std::thread, after its
   thread_local destructors and before join() returns. False when the
   caller is not a std::thread's function (or no memory is left): the
   caller then makes its own arrangement. */
bool after_thread_local_destructors(void (*run)(void *), void *arg);

} // namespace gthr_cxx

#endif
