// The public header compiled as pedantic C++98 (warnings are errors), as
// libstdc++ compiles its C++98 sources with it as its threading header.

#include <cstddef>

#include "gthr-amigaos.h"

#include "header_view.h"

#define VIEW_NAME gthr_cxx98_view
#define ALIGNOF(type) __alignof__(type)
#define FUNCTION(f) reinterpret_cast<void (*)(void)>(&f)
extern "C" {
#include "header_view.inc"
}
