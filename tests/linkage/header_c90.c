/* The public header compiled as strict C90 (pedantic, warnings are
   errors): the oldest C a caller may use. */

#include <stddef.h>

#include "gthr-amigaos.h"

#include "header_view.h"

#define VIEW_NAME gthr_c90_view
#define ALIGNOF(type) __alignof__(type)
#define FUNCTION(f) (void (*)(void))(f)
#include "header_view.inc"
