/*
 * The module calls of the location interface: ids 65536 .. 65584, bound at
 * start-up by the init function "init_location_hal_test".
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVAPI_LOCATION_FIRST_ID 65536u
#define ZVAPI_LOCATION_ID_COUNT 49u
/* The ids that reach the interface: 65536 .. 65559. */
#define ZVAPI_LOCATION_LAST_ID 65559u
/* Callback ids of the ten module callbacks: 42 + the slot. */
#define ZVAPI_LOCATION_CALLBACK_ID_BASE 42u

void init_location_hal_test(void);
/* The handler bound to the range (what a module call reaches). */
int32_t zvapi_location_dispatch(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5);

#ifdef __cplusplus
}
#endif
