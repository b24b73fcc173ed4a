// The public header compiled as pedantic C++ (warnings are errors), apart
// from any standard header that could bring in the host's own threading
// header.

#include <cstddef>

#include "gthr-amigaos.h"

#include "header_view.h"

#define VIEW_NAME gthr_cxx_view
#define ALIGNOF(type) alignof(type)
#define FUNCTION(f) reinterpret_cast<void (*)(void)>(&f)
extern "C" {
#include "header_view.inc"
}
