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

/* A kernel completion function, called with the module's answer (word 2 of
 * its response). Requests name one by the token this gives (0 when the table
 * of 16 is full); any other word names none, so a module cannot have the
 * kernel call an address it chose. */
typedef void (*zvrt_callback_completion)(uint32_t value);
uint32_t zvrt_callback_completion_token(zvrt_callback_completion fn);

/* The kind word zvrt_zvapi_callback_configure passes: "ZVCB". */
#define ZVRT_CALLBACK_KIND_ZVCB 0x5A564342u
#define ZVRT_CALLBACK_SLOTS 128u
#define ZVRT_CALLBACK_TRAMPOLINES 124u

/* The manager's operation behind it: with a module function, creates or
 * updates the object for the calling module and returns its trampoline in
 * pair[0] (pair carried the auxiliary and completion functions in, for a
 * callback id above 31 with the ZVCB kind); with none, releases it. Returns
 * the kind word itself for a ZVCB request with a null pair, else 0. */
uint32_t zvrt_callback_object_set(uint32_t callback_id, uint32_t object, uint32_t kind,
                                  uint32_t module_function, uintptr_t *pair);
/* Releases a slot (by its index). */
void zvrt_callback_object_release(uint32_t slot);

/* Slot words in callback messages are tokens: kernel addresses never reach
 * a module. */
#define ZVRT_CALLBACK_SLOT_TOKEN(n) (0xCB000000u | ((uint32_t)(n) << 4))

/* Counters for the report: objects in use, their high-water mark, refused
 * configurations and empty or foreign responses, and calls refused because
 * their object already held ZVRT_CALLBACK_CALLS_QUEUED unanswered ones. */
typedef struct zvrt_callback_stats {
    uint32_t used;
    uint32_t high_water;
    uint32_t failures;
    uint32_t refused;
} zvrt_callback_stats;
void zvrt_callback_stats_get(zvrt_callback_stats *out);
/* Calls of a trampoline reach the module one at a time, each with its own
 * arguments and in the order made; the next is sent when the module answered
 * the one before. An object keeps up to this many unanswered calls. */
#define ZVRT_CALLBACK_CALLS_QUEUED 16u
/* The pending count of the object behind a trampoline, its calls not yet
 * answered (-1: none). */
int32_t zvrt_callback_pending(zvrt_callback_trampoline trampoline);

#ifdef __cplusplus
}
#endif
