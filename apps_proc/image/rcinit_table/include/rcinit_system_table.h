/*
 * The start-up table of this system: 135 records, one per name, and the
 * policy "default" that puts each of them in one group. The image gives it
 * to the start-up framework (rcinit_table_use) before the kernel starts.
 */
#pragma once

#include "rcinit_table.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const rcinit_table rcinit_system_table;

#ifdef __cplusplus
}
#endif
