/*
 * The clock driver's board tables (properties of device 0x2000145): the
 * sources, the domains with their frequency configurations, the branch
 * clocks and power domains, the start-up flags, the log's size and the
 * UART's corner table. Lists end with a zero id, frequency or kind, or a
 * null name.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Chip applicability: family 0 and a null id list mean any; versions are
 * major << 16 | minor, min <= v < max (both 0: any). The id list ends with
 * CLOCK_CHIP_ID_END. */
#define CLOCK_CHIP_ID_END 389u
typedef struct ClockChipApplicability {
    uint8_t min_major, min_minor, max_major, max_minor;
    uint32_t family;
    const uint32_t *ids;
} ClockChipApplicability;
/* Whether a row applies to the chip of that family, id and version (other
 * drivers' board tables use the same record and rule). */
int clock_chip_applies(const ClockChipApplicability *a, uint32_t family, uint32_t id, uint32_t version);

/* A PLL's configuration: its output rate and the multiplier making it. */
typedef struct ClockSourceFreqConfig {
    uint32_t freq;          /* Hz; 0 ends the list */
    uint32_t l, alpha;
    uint8_t corner;
    ClockChipApplicability chip;
} ClockSourceFreqConfig;

/* Source ids 14..17 are external inputs. */
#define CLOCK_SOURCE_EXTERNAL_FIRST 14u
#define CLOCK_SOURCE_EXTERNAL_LAST 17u
#define CLOCK_SOURCE_IDS 23u   /* ids 0..22 */

/* The hardware setting of a domain. */
typedef struct ClockMuxConfig {
    uint32_t source;        /* source id */
    uint32_t div2;          /* twice the divisor (0, 1, 2: undivided) */
    uint32_t m, n, d2;      /* M/N counter (n 0: unused) */
} ClockMuxConfig;

typedef struct ClockFreqConfig {
    uint32_t freq;          /* Hz; 0 ends the list */
    ClockMuxConfig mux;
    uint8_t corner;         /* 0..9 */
    ClockChipApplicability chip;
    const ClockSourceFreqConfig *source_config;   /* the source set first, or null */
} ClockFreqConfig;

/* How a source is driven. */
#define CLOCK_SOURCE_HW_FIXED 0u     /* always running (oscillator, sleep clock, external) */
#define CLOCK_SOURCE_HW_PLL 1u       /* enabled through its output bit */
#define CLOCK_SOURCE_HW_PLL_VOTE 2u  /* enabled through the PLL vote register */
typedef struct ClockSourceDef {
    uint32_t id;            /* 1..22; 0 ends the list */
    const char *name;
    uint32_t hw;            /* CLOCK_SOURCE_HW_* */
    uint32_t pll;           /* PLL index for the PLL kinds */
    uint32_t select;        /* the domains' source select value */
    uint32_t fixed_hz;      /* rate of a fixed source */
    uint32_t parent;        /* source id, 0 none */
    const char *resource;   /* NPA resource voted while it is enabled, or null */
    const ClockSourceFreqConfig *configs;   /* null for a fixed source */
} ClockSourceDef;

typedef struct ClockDomainDef {
    const char *name;       /* null ends the list */
    uint32_t hw;            /* domain index of the controller */
    const ClockFreqConfig *configs;   /* null: not configurable */
} ClockDomainDef;

typedef struct ClockBranchDef {
    const char *name;       /* null ends the list */
    uint32_t hw;            /* branch index of the controller */
    uint32_t domain;        /* index in the domain list */
    uint32_t caps;          /* CLOCK_CAP_* */
} ClockBranchDef;
#define CLOCK_CAP_STATUS 0x1u    /* reports whether it runs */
#define CLOCK_CAP_INVERT 0x2u
#define CLOCK_CAP_RESET 0x4u
#define CLOCK_CAP_DIVIDER 0x8u
#define CLOCK_CAP_MEASURE 0x10u

typedef struct ClockPowerDomainDef {
    const char *name;       /* null ends the list */
    uint32_t hw;
} ClockPowerDomainDef;

/* "ClockInitFlags" rows. */
#define CLOCK_NODE_CLOCK 1u
#define CLOCK_NODE_DOMAIN 2u
#define CLOCK_NODE_SOURCE 3u
#define CLOCK_NODE_POWER_DOMAIN 4u
typedef struct ClockInitFlag {
    uint8_t kind;           /* CLOCK_NODE_*; 0 ends the list */
    const char *name;
    uint32_t flags;
} ClockInitFlag;

typedef struct ClockLogDefaults {
    uint32_t log_size;
    uint32_t global_flags;
} ClockLogDefaults;

/* "UARTClockConfig": the corner a UART rate up to freq needs. */
typedef struct ClockUARTConfig {
    uint32_t freq;          /* 0 ends the list */
    uint8_t corner;
} ClockUARTConfig;

/* "ClockBIST": the self-test of every clock at start-up. */
typedef struct ClockBISTConfig {
    uint32_t enable;
    uint32_t log_size;      /* 0: 65,536 */
} ClockBISTConfig;

/* "ClockImageBSP": the CPU clock. Its levels are rows of the CPU domain's
 * list; a per-chip entry picks the lowest and highest level the CPU runs
 * at (indexes in the rows) and the level it sleeps at. */
typedef struct ClockCPUChipConfig {
    ClockChipApplicability chip;
    uint32_t min_level, max_level;
    uint32_t sleep_level;
} ClockCPUChipConfig;
typedef struct ClockImageBSPConfig {
    const char *cpu_clock;              /* the CPU's clock */
    const ClockFreqConfig *levels;      /* the CPU domain's rows */
    const char *rail;                   /* the CPU rail resource */
    const ClockCPUChipConfig *chips;
    uint32_t chip_count;
    uint32_t boot_level, run_level;     /* indexes in levels */
    uint32_t npa_plan;                  /* 1: the CPU follows "/clk/cpu"; else its highest level */
    uint32_t bist;                      /* 1: the CPU's self-test at start-up */
    uint32_t bist_log_size;             /* 0: 65,536 */
    uint8_t extra_corner;               /* answered by query 4163 */
} ClockImageBSPConfig;

/* Everything the driver reads, for a test that gives its own. */
typedef struct ClockBSP {
    const ClockSourceDef *sources;
    const ClockDomainDef *domains;
    const ClockBranchDef *clocks;
    const ClockPowerDomainDef *power_domains;
    const ClockInitFlag *init_flags;
    const ClockLogDefaults *log_defaults;
    const ClockUARTConfig *uart;
    const ClockBISTConfig *bist;
    const ClockImageBSPConfig *image;
} ClockBSP;

/* Clock flags. */
#define CLOCK_FLAG_LOG_STATE 0x1u
#define CLOCK_FLAG_LOG_FREQ 0x2u
#define CLOCK_FLAG_LOG_DIVIDER 0x4u
#define CLOCK_FLAG_LOG_RESET 0x8u
#define CLOCK_FLAG_LOG_INVERT 0x10u
#define CLOCK_FLAG_NEVER_DISABLE 0x100u
#define CLOCK_FLAG_SUSPENDABLE 0x200u
#define CLOCK_FLAG_INTERNAL 0x4000u    /* not controllable by clients */
/* Domain flags. */
#define CLOCK_DOMAIN_SUSPENDABLE 0x200u
#define CLOCK_DOMAIN_NO_VOLTAGE 0x400u
#define CLOCK_DOMAIN_ALLOCATED 0x800u
#define CLOCK_DOMAIN_WAIT_UPDATE 0x100000u
/* Source flags. */
#define CLOCK_SOURCE_NEVER_DISABLE 0x100u
#define CLOCK_SOURCE_SLEWABLE 0x8000u
#define CLOCK_SOURCE_CONFIGURED 0x10000u
#define CLOCK_SOURCE_NOT_CONTROLLED 0x40000u
/* Global flags. */
#define CLOCK_GLOBAL_LOG_ENABLES 0x1u
#define CLOCK_GLOBAL_LOG_FREQ 0x2u
#define CLOCK_GLOBAL_LOG_DIVIDER 0x4u
#define CLOCK_GLOBAL_LOG_RESET 0x8u
#define CLOCK_GLOBAL_LOG_SOURCES 0x10u
#define CLOCK_GLOBAL_LOG_POWER 0x20u
#define CLOCK_GLOBAL_NEVER_DISABLE 0x100u
#define CLOCK_GLOBAL_NEVER_DISABLE_SOURCES 0x200u
#define CLOCK_GLOBAL_NEVER_DISABLE_POWER 0x400u
#define CLOCK_GLOBAL_LOG_INVERT 0x1000u

#ifdef __cplusplus
}
#endif
