/*
 * The rails' board table ("VCSBSPConfig" of the device "VCS"): the rails,
 * each with its power-processor mappings and per-chip corner
 * configurations, and the CPUs on them.
 */
#pragma once

#include <stdint.h>

#include "clock_bsp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An entry of a rail's corner list: the corner, its voltage in uV and a
 * second value kept for the rail's users. */
typedef struct VCSCornerEntry {
    uint32_t corner;
    uint32_t uv;
    uint32_t value2;
} VCSCornerEntry;

typedef struct VCSRailConfig {
    uint8_t min_corner, max_corner, init_corner;
    uint8_t thermal_corner;             /* held until vcs_thermal; 0 none */
    const VCSCornerEntry *corners;
    uint32_t corner_count;              /* at most 9 */
    ClockChipApplicability chip;         /* as the clock tables' rows */
} VCSRailConfig;

/* A resource a rail is mapped to: a power-processor resource {type, id}
 * reached over "/protocol/rpm/rpm" (key: the first four characters of
 * units), or a local resource of that name when rpm_type is null. */
typedef struct VCSRailMapping {
    const char *name;
    const char *rpm_type;               /* four characters, or null */
    uint32_t rpm_id;
    const char *units;
} VCSRailMapping;

typedef struct VCSRailDef {
    uint8_t id;
    const char *name;                   /* the rail resource: "/vdd/cx" */
    const char *node;                   /* its node: "/node/vdd/cx" */
    VCSRailMapping own;                 /* local: the active floor; null name: none */
    VCSRailMapping dependency;          /* what the rail's corners go to */
    const VCSRailConfig *configs;
    uint32_t config_count;
    uint8_t cpr;                        /* 0: the rail waits for nothing at start-up */
    uint8_t scaling;                    /* 0: the rail stays at its maximum corner */
} VCSRailDef;

typedef struct VCSCPUDef {
    uint32_t index;                     /* 0..5 */
    const char *name;                   /* its client on the rail */
    uint8_t rail;                       /* rail id */
} VCSCPUDef;

typedef struct VCSBSPConfig {
    const VCSRailDef *rails;
    uint32_t rail_count;
    const VCSCPUDef *cpus;
    uint32_t cpu_count;
} VCSBSPConfig;

#ifdef __cplusplus
}
#endif
