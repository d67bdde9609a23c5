/*
 * The form of a start-up table, for whoever builds one (the image's table,
 * tests), and the call that gives the framework the table it works from.
 *
 * A table is its records' index sorted by name (ascending byte order), the
 * index of its policies' names (sorted the same way) and the policies, each
 * a null-terminated list of records per group in run order.
 */
#pragma once

#include <stdint.h>

#include "rcinit.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef const rcinit_info *const *rcinit_group_list;

typedef struct rcinit_index_entry {
    const char *name;
    const rcinit_info *record;
} rcinit_index_entry;

typedef struct rcinit_policy_name {
    const char *name;
    uint32_t index;
} rcinit_policy_name;

typedef struct rcinit_policy {
    rcinit_group_list groups[RCINIT_GROUP_MAX];
} rcinit_policy;

typedef struct rcinit_table {
    const rcinit_index_entry *index;
    uint32_t count;
    const rcinit_policy_name *policy_names;
    uint32_t policy_count;
    const rcinit_policy *policies;         /* rcinit_policy_table */
    const char *const *policy_name_list;   /* null-terminated, for policy functions */
} rcinit_table;

/* The table the framework works from, from the next look-up on; null: none
 * (every look-up answers "not found"). The image gives the system's table
 * before the kernel starts; tests give their own. */
void rcinit_table_use(const rcinit_table *table);

#ifdef __cplusplus
}
#endif
