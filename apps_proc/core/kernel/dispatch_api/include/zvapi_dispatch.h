/*
 * Service registry of the numbered requests that user modules make: ids
 * 0x10000 to 0x104E6 (1,255 slots) are bound to handlers by the serving
 * subsystems, at start-up or later. A slot, once bound, stays bound.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVAPI_DISPATCH_FIRST_ID 0x10000u
#define ZVAPI_DISPATCH_SLOTS 1255u
#define ZVAPI_DISPATCH_END_ID (ZVAPI_DISPATCH_FIRST_ID + ZVAPI_DISPATCH_SLOTS) /* 66791 */
/* Answer to an id in the table that nothing serves. */
#define ZVAPI_DISPATCH_UNBOUND 29
/* Third request word meaning "no argument block": the handler gets ten 0s. */
#define ZVAPI_NO_ARG_BLOCK_WORD 0x4E415247u
#define ZVAPI_NO_ARG_BLOCK ((const uint32_t *)(uintptr_t)ZVAPI_NO_ARG_BLOCK_WORD)
#define ZVAPI_ARG_WORDS 10u

/* A request: its id, the first two request words (by convention an object
 * or handle, and a callback) and the ten words of the argument block. */
typedef int32_t (*zvapi_handler)(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0,
                                 uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                                 uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9);

/* Start-up ("kernel_root", before the start-up groups): creates the
 * registry's mutex, clears the table and binds the built-in rows. */
void zvapi_dispatch_init(void);

/* Binds [first_id, first_id + count) in order, stopping at the first id
 * that is bound already (the ids before it stay bound). 0 when all were
 * bound; -1 when it stopped, or for first_id below 0x10000, a range ending
 * beyond 66790, count above 1,255 or a null handler. */
int32_t zvapi_dispatch_register(uint32_t first_id, uint32_t count, zvapi_handler handler);
int32_t zvapi_dispatch_register_entry(uint32_t first_id, uint32_t count, zvapi_handler handler);
/* The same, without the log line; used for the built-in rows. */
int32_t zvapi_dispatch_register_builtin(uint32_t first_id, uint32_t count, zvapi_handler handler);

/* Serves one request: index = id - 0x10000; block points at the ten
 * argument words (already in kernel memory) or is ZVAPI_NO_ARG_BLOCK.
 * -1 for an index outside the table or a null block; 29 for an unbound id;
 * otherwise the handler's result. */
int32_t zvapi_dispatch_call(uint32_t index, uint32_t word0, uint32_t word1,
                            const uint32_t *block);
/* The same for a request as a module makes it: block_word is the third
 * request word, the module's own address of the argument block (or
 * ZVAPI_NO_ARG_BLOCK_WORD). The ten words are copied in through the memory
 * map's user-access checks; -1 for a null address, -9 when they cannot be
 * copied (a range that wraps or lies outside the calling module's memory),
 * and the handler is not called. */
int32_t zvapi_dispatch_module_call(uint32_t index, uint32_t word0, uint32_t word1,
                                   uint32_t block_word);
/* The kernel's dispatcher for module requests from 0x10000 (what the
 * kernel-call page calls): ids 0x20000 to 0x2FFFF go unchanged to the
 * device application's function-id dispatcher (not bound, 29, until it is
 * given), the others to the registry (word2 is the argument block's module
 * address). */
int32_t module_service_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t word2);
/* The device application gives its function-id dispatcher at its start
 * (null takes it back). */
typedef int32_t (*zvapi_fid_handler)(uint32_t id, uint32_t word0, uint32_t word1, uint32_t word2);
void zvapi_dispatch_set_fid_handler(zvapi_fid_handler handler);

#ifdef __cplusplus
}
#endif
