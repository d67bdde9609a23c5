/*
 * The interface version table: applications and modules read the version
 * of an interface category (0..4).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVAPI_VERSION_FIRST_ID 66383u
#define ZVAPI_VERSION_ID_COUNT 5u
#define ZVAPI_VERSION_CATEGORIES 5u
#define ZVAPI_VERSION_TEXT_LEN 21u

typedef struct zvapi_version {
    uint16_t major;
    uint16_t minor;
    uint8_t patch;
    char text[ZVAPI_VERSION_TEXT_LEN];   /* zero-terminated */
} zvapi_version;

/* 0 with *out filled; -1 for a category above 4 or a null record. */
int32_t ver_get_kernel_version(uint32_t category, zvapi_version *out);
/* Start-up: binds the five module-call numbers from 66383. */
void register_zvapi_version_handler_txm(void);
/* 66383: (category 8b, record) into the calling module's memory; the other
 * numbers answer -1. */
int32_t zvapi_version_handler(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1, uint32_t a2,
                              uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8,
                              uint32_t a9);

#ifdef __cplusplus
}
#endif
