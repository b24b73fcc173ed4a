/* The public header compiled as strict C11 (no GNU dialect, pedantic,
   warnings are errors). */

#include <stddef.h>

#include "gthr-amigaos.h"

#include "header_view.h"

#define VIEW_NAME gthr_c_view
#define ALIGNOF(type) _Alignof(type)
#define FUNCTION(f) (void (*)(void))(f)
#include "header_view.inc"
