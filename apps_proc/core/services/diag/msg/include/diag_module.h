/*
 * Diagnostic services for user modules: the kernel-side handler of module
 * service numbers 65686 to 65735, bound in the module service registry.
 *
 * Every module address is checked and copied with the memory layer's
 * ownership checks before use (it must lie in the calling module's memory,
 * not merely be mapped), and nothing the module owns is read later: a
 * module's message is complete with its texts when it enters the ring.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DIAG_MODULE_FIRST_ID 65686u
#define DIAG_MODULE_ID_COUNT 50u
#define DIAG_MODULE_MSG_SEND_N 65702u      /* word0 descriptor, word1 count, a0.. arguments */
#define DIAG_MODULE_MSG_SPRINTF_N 65703u   /* the same; "%s" arguments are module strings */

#define DIAG_MODULE_LOG_SUBMIT 65718u      /* word0 record */
#define DIAG_MODULE_LOG_SET_LENGTH 65719u  /* word0 header, word1 length */
#define DIAG_MODULE_LOG_SET_CODE 65720u    /* word0 header, word1 code */
#define DIAG_MODULE_LOG_SET_TIME 65721u    /* word0 header */
#define DIAG_MODULE_LOG_STATUS 65722u      /* word0 code: 0 enabled, else -1 */
#define DIAG_MODULE_EVENT 65734u           /* word0 id */
#define DIAG_MODULE_EVENT_PAYLOAD 65735u   /* word0 id, word1 length, a0 payload */

/* The services above the message service (logs, events) serve their
 * numbers through a handler they give at their start-up: first..last go to
 * fn(id, word0, word1, a0). */
typedef int32_t (*diag_module_part_fn)(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0);
void diag_module_set_part(uint32_t first, uint32_t last, diag_module_part_fn fn);

/* A message descriptor as a module lays it out (32-bit addresses). */
typedef struct __attribute__((packed)) msg_module_const {
    uint16_t line;
    uint16_t ss_id;
    uint32_t ss_mask;
    uint32_t fmt;     /* module address of the format */
    uint32_t fname;   /* module address of the file name (0: none) */
} msg_module_const;

/* handler(id, word0, word1, a0 .. a9) of the registry: 0 on success, -1
 * for a null or foreign module pointer and for numbers not served. */
int32_t diag_module_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0,
                             uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                             uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9);

#ifdef __cplusplus
}

static_assert(sizeof(msg_module_const) == 16);
static_assert(offsetof(msg_module_const, ss_mask) == 4);
static_assert(offsetof(msg_module_const, fmt) == 8);
static_assert(offsetof(msg_module_const, fname) == 12);
#endif
