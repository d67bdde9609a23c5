/*
 * The power-saving-mode interface of user modules: requests 66586 to 66605
 * (20 ids), bound at start by the module-call registry.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVAPI_PSM_FIRST_ID 66586u
#define ZVAPI_PSM_ID_COUNT 20u

int32_t zvapi_PSM_Handler(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1, uint32_t a2,
                          uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9);

#ifdef __cplusplus
}
#endif
