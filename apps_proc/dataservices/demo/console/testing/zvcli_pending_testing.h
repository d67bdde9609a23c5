/* What tests see of the console shell's stand-in: the groups registered
 * with it, and a shell that refuses every group. */
#pragma once

#include <stdint.h>

#include "zvcli.h"

#ifdef __cplusplus
extern "C" {
#endif

uint32_t zvcli_pending_group_count(void);
/* 1: every registration is refused. */
void zvcli_pending_refuse(int refuse);
/* Forgets every group. */
void zvcli_pending_reset(void);

#ifdef __cplusplus
}
#endif
