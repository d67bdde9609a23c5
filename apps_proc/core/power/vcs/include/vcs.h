/*
 * Voltage rails (driver-framework device "VCS"): the digital rail "/vdd/cx",
 * the memory rail "/vdd/mx" and the CPU rail "/vdd/cpu" as power resources
 * in units "VReg Corner". Votes for corners (0 "OFF" .. 9 "TURBO") are
 * aggregated per rail, raised to the rail's floor and to the next corner
 * its board table lists, and passed on to the rail's dependency, which for
 * this board is the power processor's rail resource (each corner sent as
 * its level, 7 "NOMINAL" as 256).
 */
#pragma once

#include <stdint.h>

#include "dal.h"
#include "vcs_bsp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VCS_DEVICE_NAME "VCS"

/* Results besides DAL_SUCCESS. */
#define VCS_ERROR_FAILED (-3)
#define VCS_ERROR_BAD_ARGUMENT (-24)
#define VCS_ERROR_UNSUPPORTED (-42)

#define VCS_CORNER_COUNT 10u
#define VCS_MAX_CPUS 6u

/* Rail queries (npa_query_by_name on a rail). */
#define VCS_QUERY_CORNER_COUNT 4096u      /* entries of the corner list */
#define VCS_QUERY_VOLTAGE 4097u           /* uV of the current corner */
#define VCS_QUERY_CORNER 4098u            /* the current corner */
#define VCS_QUERY_ENTRY_CORNER 4099u      /* + n: the corner of entry n */
#define VCS_QUERY_ENTRY_VOLTAGE 4131u     /* + n: the first value (uV) of entry n */
#define VCS_QUERY_ENTRY_VALUE2 4163u      /* + n: the second value of entry n */

typedef struct dal_vcs_interface {
    dal_interface base;
    dal_result (*reserved10)(dal_device_handle h);                                     /* 10: -42 */
    dal_result (*reserved11)(dal_device_handle h);                                     /* 11: -42 */
    dal_result (*set_cpu_corner)(dal_device_handle h, uint32_t cpu, uint32_t corner);  /* 12 */
} dal_vcs_interface;

extern const dal_driver_info dal_vcs_driver_info;

/* A CPU's corner on its rail (through its suppressible client there):
 * -24 for a CPU above 5 or a corner above 9, -42 for a CPU the board does
 * not have, 0 when unchanged or set. */
dal_result VCS_SetCPUCorner(dal_device_handle h, uint32_t cpu, uint32_t corner);

/* Start-up: "vcs" attaches the device (the driver's initialisation, fatal
 * when it fails); "vcs_cpr" lets the rails whose start-up flags clear
 * follow their votes from state 0; "vcs_thermal" drops the thermal
 * start-up corners. */
void vcs(void);
void vcs_cpr(void);
void vcs_thermal(void);

/* The corner's name ("OFF" .. "TURBO") and the level the power processor
 * takes for it; null and 0 above 9. */
const char *vcs_corner_name(uint32_t corner);
uint32_t vcs_corner_level(uint32_t corner);

#ifdef __cplusplus
}
#endif
