/*
 * The USB platform's answers about the board: which platform record was
 * chosen and what its controller can do.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Platform kinds of the platform records: 0 the production chip; 4 and 5
 * emulation boards. */
#define HSU_PLATFORM_PRODUCTION 0u
#define HSU_PLATFORM_EMULATION_4 4u
#define HSU_PLATFORM_EMULATION_5 5u
uint8_t hsu_platform_kind(void);
/* 1: the controller runs at high speed at most (always here). */
int hsu_platform_is_hs_only(void);

#ifdef __cplusplus
}
#endif
