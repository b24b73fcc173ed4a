#!/bin/sh
# Checks that the Debian packages the build needs are installed. Run as root
# where apt-get is available, it installs the missing ones; otherwise it
# prints the command that does and fails.
set -eu

# GCC's sources of the compiler's own version hold the libstdc++ tests that
# tests/libstdcxx runs (Debian 12's g++ is GCC 12), and the libstdc++ it
# builds as the target's: its tarball needs xz, its configure and build
# nothing beyond make and the compilers. python3 runs tests/sdk's check of
# the platform's SDK-named headers.
gcc_major=$(g++ -dumpversion 2>/dev/null | cut -d. -f1 || true)
packages="cmake ninja-build make g++ pkg-config googletest libbenchmark-dev
g++-powerpc-linux-gnu qemu-user gcc-${gcc_major:-12}-source xz-utils python3"

missing=""
if command -v dpkg-query >/dev/null 2>&1; then
    for package in $packages; do
        status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
        [ "$status" = installed ] || missing="$missing $package"
    done
else
    echo "deps.sh: no dpkg-query here; this build expects Debian (12 or later) with:" >&2
    echo "  apt-get install" $packages >&2
    exit 1
fi

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "deps.sh: installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    # shellcheck disable=SC2086
    apt-get install -y -q $missing
    exit 0
fi

echo "deps.sh: missing Debian packages:$missing" >&2
echo "install them with:" >&2
echo "  sudo apt-get install$missing" >&2
exit 1
