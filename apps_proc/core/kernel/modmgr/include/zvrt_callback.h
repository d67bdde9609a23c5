/*
 * Module callbacks: a kernel service that must report to a user module later
 * asks for a callback object, a slot that binds the module's function to a
 * kernel-side trampoline. The service hands the trampoline to its driver as
 * an ordinary callback; calling it runs the module's function in the
 * module's own thread.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A trampoline takes eight words, which reach the module's function. */
typedef void (*zvrt_callback_trampoline)(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                                         uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8);

#define ZVRT_CALLBACK_BAD_ARGUMENT (-1)
#define ZVRT_CALLBACK_NOT_MODULE_MEMORY 3

/* For the module making the current request: binds module_function (and the
 * optional auxiliary function, both in its code area) to a trampoline,
 * written to *trampoline. -1 for an id outside 32..1999 and 10000..11999 or
 * a null output or module function; 3 when a function is not in the
 * module's code area; otherwise 0, with a null trampoline when no object
 * could be made (the caller is not a started module, or no slot is free).
 * The same id and object again update the existing object. */
int32_t zvrt_zvapi_callback_configure(uint32_t callback_id, uint32_t object, uint32_t unused,
                                      uint32_t aux_function, uint32_t module_function,
                                      zvrt_callback_trampoline *trampoline, uint32_t completion);

#ifdef __cplusplus
}
#endif
