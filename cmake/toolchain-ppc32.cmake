# 32-bit big-endian PowerPC Linux, with Debian's cross compilers
# (g++-powerpc-linux-gnu). Programs run under qemu-user with the cross
# C library's root as their library prefix.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(GTHR_PPC32_TRIPLE powerpc-linux-gnu)
set(GTHR_PPC32_SYSROOT /usr/${GTHR_PPC32_TRIPLE})

set(CMAKE_C_COMPILER ${GTHR_PPC32_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${GTHR_PPC32_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH ${GTHR_PPC32_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc -L ${GTHR_PPC32_SYSROOT})
