#include "hello.h"

#include <stdio.h>

#include "gthr-amigaos.h"

void hello(void)
{
    printf("hello: threading layer active: %d\n", (int)__gthread_active_p());
}
