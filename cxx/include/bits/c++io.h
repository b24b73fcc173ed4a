/* The stdio basis of libstdc++'s file streams, with the lock type that
   libstdc++.so was compiled with.

   basic_filebuf embeds a __c_lock, which the host's header defines as
   __gthread_mutex_t. With the layer's 48-byte mutex in its place the file
   streams would be laid out differently from the code in libstdc++.so
   that builds and runs them, and the __basic_file constructor would be
   looked for under another name. The lock is never locked, so the host's
   pthread_mutex_t keeps both the layout and the name. */

#ifndef GTHR_AMIGAOS_CXX_CXX_IO_H
#define GTHR_AMIGAOS_CXX_CXX_IO_H

#pragma GCC system_header

#include <bits/gthr.h>
#include <pthread.h>

typedef pthread_mutex_t __gthr_amigaos_host_c_lock;

#define __gthread_mutex_t __gthr_amigaos_host_c_lock
#include_next <bits/c++io.h>
#undef __gthread_mutex_t

#endif
