/*
 * Register mapping: the chip's named register regions and their addresses.
 * Drivers name a region (or a sub-region, with a leading "+") or give a
 * physical address and get the address at which to reach its registers.
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hwio_sub_region {
    const char *name;      /* null ends a list */
    uint32_t offset;       /* from the region's start */
    uint32_t size;
} hwio_sub_region;

typedef struct hwio_region {
    const char *name;      /* null ends the table */
    uint32_t phys;
    uint32_t size;
    uint32_t virt_fixed;   /* 0: mapped on demand */
    const hwio_sub_region *subs;
} hwio_region;

typedef struct dal_hwio_interface {
    dal_interface base;
    dal_result (*map_named_region)(dal_device_handle h, const char *name, uint32_t *out);
    dal_result (*map_region_by_address)(dal_device_handle h, uint32_t phys, uint32_t *out);
    dal_result (*unmap_region)(dal_device_handle h, uint32_t virt);
    dal_result (*map_all_regions)(dal_device_handle h);
} dal_hwio_interface;

extern const dal_driver_info dal_hwio_driver_info;

dal_result hwio_map_named_region(dal_device_handle h, const char *name, uint32_t *out);
dal_result hwio_map_region_by_address(dal_device_handle h, uint32_t phys, uint32_t *out);
dal_result hwio_unmap_region(dal_device_handle h, uint32_t virt);
dal_result hwio_map_all_regions(dal_device_handle h);

/* Address at which to reach [phys, phys + size): 0 with *out set. Register
 * and memory ranges are reached at their physical addresses here. */
int32_t hwio_map_region(uint32_t phys, uint32_t size, int static_pool, uint32_t *out);

/* Reports of the "HWIO Log" go here (until it is a ULog). */
typedef void (*hwio_log_hook)(const char *text);
void hwio_log_hook_set(hwio_log_hook hook);

#ifdef __cplusplus
}
#endif
