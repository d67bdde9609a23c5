/*
 * The start-up step "zvmesa": the application module kept in
 * "/core/zvmesa.bin", loaded, mapped and started when the file is there.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVMESA_PATH "/core/zvmesa.bin"
#define ZVMESA_NAME "zvmesa"

/* The first failing step's result (the loader's: 32 when the file cannot
 * be read), logged; 0 when the module runs. */
int32_t zvmesa(void);

#ifdef __cplusplus
}
#endif
