/*
 * The CPU profiler of the Net group ("txprofile"): shares of processor
 * time of the IP stack's tasks, CoAP, the LwM2M client, AT forwarding,
 * tethering, the idle accounting and the console thread, printed every
 * 1.2 s in descending order until the group's quit flag is set.
 */
#pragma once

#include <stdint.h>

#include "zvcli.h"
#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CPU_PROFILE_ENTRIES_MAX 15u
#define CPU_PROFILE_PERIOD_TICKS 120u
/* The idle entry's thread. */
#define CPU_PROFILE_IDLE_MARK ((zvrt_thread)(uintptr_t)0xFFFFu)

typedef struct cpu_profile_entry {
    const char *name;
    uint8_t selected;      /* 1: measured by the periodic update */
    zvrt_thread thread;    /* CPU_PROFILE_IDLE_MARK for the idle entry */
    double percent;        /* last share of the elapsed time */
} cpu_profile_entry;

typedef struct cpu_profile_table {
    cpu_profile_entry entries[CPU_PROFILE_ENTRIES_MAX];
    uint8_t count;
    uint8_t started;       /* set by the first "start", never cleared */
} cpu_profile_table;

/* The group it prints on and the quit flag its loops watch (the Net
 * group's). */
void cpu_profile_attach(zvcli_group_handle group, volatile uint32_t *quit_flag);

/* The "txprofile" row (runs inline in the console thread): 0, 1, 2. */
int32_t cpu_profile_command(uint32_t count, zvcli_parameter *params);

/* The operations of the command. */
cpu_profile_table *cpu_profile_table_get(void);
void cpu_profile_build_table(void);
/* Adds an entry (not selected) while there is room; 0, or -1 when full. */
int32_t cpu_profile_add(const char *name, zvrt_thread thread);
void cpu_profile_update(void);
void cpu_profile_sort(void);
void cpu_profile_print(void);

/* Texts without a terminating NUL: the count written, 0 when it does not
 * fit or for a null buffer. */
int32_t int64_to_text(int64_t value, char *buffer, uint32_t length);
int32_t double_to_text(double value, char *buffer, uint32_t length);
int32_t double_to_text_copy(double value, char **destination);

#ifdef __cplusplus
}
#endif
