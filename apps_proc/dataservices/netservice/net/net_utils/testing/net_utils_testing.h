// What tests need of the module pool list's stand-in: one record it finds.
#pragma once

#include "net_utils.h"

#ifdef __cplusplus
extern "C" {
#endif
/* The record net_shm_region_find answers for its handle and type; null:
 * none again. */
void net_utils_testing_set_region(const net_shm_region *region);
#ifdef __cplusplus
}
#endif
