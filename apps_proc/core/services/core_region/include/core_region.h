/*
 * The protected-path registry. A component that owns private directories
 * registers them with a callback; before the file system lets a caller
 * touch a path below one of them it asks that callback (access check).
 *
 *   static const char *const kDirs[] = {"/.efs_private", "/safe"};
 *   core_region_cb_register(kDirs, 2, my_check);   // my_check(path, op): 0 refuses
 *   if (!core_region_access_check("/safe/x", op)) ...refused...
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CORE_REGION_ENTRIES 15u
#define CORE_REGION_PATH_MAX 256u

/* Non-zero allows the operation on the (normalised) path. */
typedef int (*core_region_cb)(const char *path, uint32_t operation);

/* Registers paths (count of them; a null list: every path) with callback.
 * The entry already holding the same callback has its list replaced; a
 * null callback, or a 16th distinct one, is ignored. */
void core_region_cb_register(const char *const *paths, uint32_t count, core_region_cb callback);

/* 1 to allow, 0 to refuse: a null path or one of more than 256
 * characters is refused; the path is normalised ("." dropped, ".."
 * removes the component before it, runs of "/" as one), then every entry
 * is asked in order: one without paths for every path, one with paths
 * when one of its directories holds the path; the first 0 refuses. */
int core_region_access_check(const char *path, uint32_t operation);

/* Entries in use. */
uint32_t core_region_count(void);
/* Forgets every entry (for tests and a new start). */
void core_region_reset(void);

#ifdef __cplusplus
}
#endif
