/*
 * Declares the greeting with C linkage, so C and C++ callers link to one symbol.
 */
#ifndef HELLO_H
#define HELLO_H
#ifdef __cplusplus
extern "C" {
#endif
void hello(void);
#ifdef __cplusplus
}
#endif
#endif
