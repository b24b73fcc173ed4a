#!/bin/sh
# Builds GCC's libstdc++-v3 (with libsupc++) from GCC's source tarball the
# way the target has it: the layer's gthr-amigaos.h as bits/gthr-default.h,
# no Linux futexes, none of glibc's threading shortcuts (pthread clock
# waits, pthread rwlocks, __cxa_thread_atexit_impl, sys/single_threaded.h,
# POSIX semaphores). Static libraries only.
#
# The target's compiler has emulated TLS, so there libstdc++'s per-thread
# state lives in keys of the layer. GCC decides that when the compiler is
# built (there is no option for it), and the host's compilers have native
# TLS; the library is configured without TLS instead, which puts the same
# state (exception globals) on the layer's keys directly.
#
#   build-target-libstdcxx.sh TARBALL HEADER CC CXX HOST OUT
#
# HOST is the triplet the compilers make code for (x86_64-linux-gnu,
# powerpc-linux-gnu). The result goes to OUT/<key>, where key is a hash of
# every input (the tarball, the header, this script, the compilers'
# identities); OUT/current names the last one built, and older builds are
# removed. A run whose key has been built already does nothing, so the
# build is made once per set of inputs. OUT/current/flags holds the include
# flags of a program built against the result, OUT/current/libs the
# library it links.
#
# Changes to GCC's files are made here, on the extracted copy:
#   - libstdc++'s configure takes "amigaos" as GCC's thread model (the
#     host compiler says "posix") and gthr-amigaos.h as its header;
#   - gnu-linux/os_defines.h loses _GLIBCXX_NATIVE_THREAD_ID, which is
#     pthread_self() there: the thread id comes from the threading header.
set -eu

if [ $# -ne 6 ]; then
    echo "usage: $0 TARBALL HEADER CC CXX HOST OUT" >&2
    exit 2
fi
tarball=$1 header=$2 cc=$3 cxx=$4 host=$5 out=$6
jobs=${GTHR_LIBSTDCXX_JOBS:-$(nproc 2>/dev/null || echo 2)}
flags="-O2"

key=$( {
    echo "$flags"
    sha256sum <"$tarball"
    sha256sum <"$header"
    sha256sum <"$0"
    "$cc" -v 2>&1 | tail -n 1
    "$cxx" -v 2>&1 | tail -n 1
} | sha256sum | cut -c1-16)
dir=$out/$key

if [ -f "$dir/done" ]; then
    ln -sfn "$key" "$out/current"
    exit 0
fi

echo "building the target-configured libstdc++ for $host in $dir"
rm -rf "$dir"
mkdir -p "$dir/src" "$dir/build/libgcc" "$dir/build/libstdc++-v3"
log=$dir/log
start=$(date +%s)

# The library's sources and what its configure and build read outside it;
# not its tests or documentation.
top=$(tar -tJf "$tarball" | head -n 1 | cut -d/ -f1)
tar -xJf "$tarball" -C "$dir/src" --strip-components=1 --wildcards \
    --exclude="$top/libstdc++-v3/testsuite/*/*" --exclude="$top/libstdc++-v3/doc/html/*" \
    --exclude="$top/libstdc++-v3/doc/xml/*" \
    "$top/libstdc++-v3/*" "$top/libgcc/*.h" \
    "$top/config/*" "$top/include/*" "$top/libiberty/cp-demangle.[ch]" \
    "$top/gcc/BASE-VER" "$top/gcc/DATESTAMP" "$top/gcc/DEV-PHASE" \
    "$top/config.guess" "$top/config.sub" "$top/config.rpath" "$top/config-ml.in" "$top/install-sh" \
    "$top/ltmain.sh" "$top/missing" "$top/mkinstalldirs" "$top/move-if-change" \
    "$top/depcomp" "$top/compile"
src=$dir/src
build=$(sh "$src/config.guess")

cp "$header" "$src/libgcc/gthr-amigaos.h"
cp "$header" "$dir/build/libgcc/gthr-default.h"
configure=$src/libstdc++-v3/configure
sed -i -e 's/^\( *target_thread_file=\)`$CXX -v.*`$/\1amigaos/' \
    -e 's/^\( *\)posix)\(\t*thread_header=gthr-posix.h ;;\)$/\1amigaos)\tthread_header=gthr-amigaos.h ;;\n&/' \
    "$configure"
if [ "$(grep -c '^ *target_thread_file=amigaos$' "$configure")" -ne 2 ] ||
    ! grep -q 'thread_header=gthr-amigaos.h' "$configure"; then
    echo "libstdc++'s configure does not read the thread model as expected" >&2
    exit 1
fi
os_defines=$src/libstdc++-v3/config/os/gnu-linux/os_defines.h
sed -i -e '/^#if __GLIBC_PREREQ(2, 27)$/,/^#endif$/d' "$os_defines"
if grep -q _GLIBCXX_NATIVE_THREAD_ID "$os_defines"; then
    echo "could not take _GLIBCXX_NATIVE_THREAD_ID out of $os_defines" >&2
    exit 1
fi

# Configure's answers for what the target lacks.
(
    cd "$dir/build/libstdc++-v3"
    CC=$cc CXX=$cxx CFLAGS=$flags CXXFLAGS=$flags \
    glibcxx_cv_PTHREAD_COND_CLOCKWAIT=no \
    glibcxx_cv_PTHREAD_MUTEX_CLOCKLOCK=no \
    glibcxx_cv_PTHREAD_RWLOCK_CLOCKLOCK=no \
    ac_cv_type_pthread_rwlock_t=no \
    ac_cv_func___cxa_thread_atexit_impl=no \
    ac_cv_header_sys_single_threaded_h=no \
    ac_cv_header_semaphore_h=no \
    "$configure" --host="$host" --build="$build" --target="$host" \
        --disable-multilib --disable-shared --enable-static --disable-nls \
        --disable-libstdcxx-pch --disable-libstdcxx-debug --disable-linux-futex \
        --enable-libstdcxx-threads --disable-tls --disable-libstdcxx-backtrace \
        --disable-libstdcxx-filesystem-ts \
        --prefix="$dir/unused"
) >"$log" 2>&1 || { tail -n 40 "$log" >&2; echo "configure failed: $log" >&2; exit 1; }
configured=$(date +%s)

make -C "$dir/build/libstdc++-v3" -j "$jobs" >>"$log" 2>&1 ||
    { grep -B2 -A10 'error' "$log" | head -n 60 >&2; echo "build failed: $log" >&2; exit 1; }

lib=$dir/build/libstdc++-v3/src/.libs
includes=$(sh "$dir/build/libstdc++-v3/scripts/testsuite_flags" --build-includes)
echo "$includes" >"$dir/flags"
echo "$lib/libstdc++.a" >"$dir/libs"
end=$(date +%s)
echo "configure $((configured - start)) s, build $((end - configured)) s at -j$jobs" | tee -a "$log"
touch "$dir/done"
ln -sfn "$key" "$out/current"
for old in "$out"/*; do
    [ "$old" = "$dir" ] || [ "$old" = "$out/current" ] || rm -rf "$old"
done
