/*
 * Runs the greeting once and exits with 0 even when hello reports no threading layer.
 */
#include "hello.h"

int main()
{
    hello();
    return 0;
}
