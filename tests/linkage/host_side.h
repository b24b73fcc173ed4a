#ifndef GTHR_TEST_HOST_SIDE_H
#define GTHR_TEST_HOST_SIDE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The eight exported functions' addresses as the program itself sees
   them, in the order of exports.list. */
void host_exported_addresses(void (*out[8])(void));

/* Key operations of the program's layer; keys are passed as their id. */
int32_t host_make_key(uint32_t *id, void *value);
int32_t host_set(uint32_t id, void *value);
void *host_get(uint32_t id);

#ifdef __cplusplus
}
#endif

#endif
