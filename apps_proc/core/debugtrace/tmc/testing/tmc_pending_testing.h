// Tests give the stand-in trace memory controller its behaviour: the four
// operations the crash path uses. Until they do, "DALDEVICEID_TMC" cannot be
// attached, as on a chip without the controller's driver.
#pragma once

#include <stdint.h>

#include "dal.h"

typedef struct tmc_pending_ops {
    dal_result (*get_mode)(uint32_t *mode);
    dal_result (*flush)(uint32_t flags);
    /* set 0: the on-chip buffer's registers, 1: the router's. */
    dal_result (*register_snapshot)(uint32_t set, uint8_t *buffer, uint32_t size);
    dal_result (*read)(uint8_t *buffer, uint32_t size, uint32_t *count);
} tmc_pending_ops;

/* Serves the device with these operations from the next attach on; null
 * withdraws them. */
void tmc_pending_register(const tmc_pending_ops *ops);
