#ifndef GTHR_TEST_DOS_LIBRARY_H
#define GTHR_TEST_DOS_LIBRARY_H

// dos.library's interface as a test reaches it: opened on first use and
// kept for the program. Opening counts an OpenLibrary and a GetInterface
// call, so a test that counts those calls makes its first use beforehand.

#include <exec/execbase.h>
#include <proto/dos.h>
#include <proto/exec.h>

namespace gthr_test {

inline struct DOSIFace *dos_library()
{
    static struct DOSIFace *iface = [] {
        struct ExecIFace *exec = (struct ExecIFace *)AbsExecBase->MainInterface;
        struct Library *base = exec->OpenLibrary("dos.library", 0);
        return reinterpret_cast<struct DOSIFace *>(exec->GetInterface(base, "main", 1, nullptr));
    }();
    return iface;
}

}  // namespace gthr_test

#endif
