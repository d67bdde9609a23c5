/*
 * What the stand-in for the wake-up controller recorded, for tests of the
 * drivers that program it (until the wake-up controller's driver exists).
 */
#pragma once

#include <stdint.h>

#include "mpmint.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mpmint_pending_input {
    uint32_t edge;
    uint32_t high;
    int enabled;
    uint32_t processor;
} mpmint_pending_input;

/* A wake-up input by line (mpmint_*) or, for mpmint_*_gpio, by GPIO: 0, or
 * -1 out of range. */
int mpmint_pending_line(uint32_t line, mpmint_pending_input *out);
int mpmint_pending_gpio(uint32_t gpio, mpmint_pending_input *out);
void mpmint_pending_reset(void);

#ifdef __cplusplus
}
#endif
