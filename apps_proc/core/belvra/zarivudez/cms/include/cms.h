/*
 * Configuration store of the device application: key=value files.
 *
 * Only the integer forms are declared so far; the store is not built yet
 * (cms_pending.cpp stands in for it).
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* 0 with *value set when the key is in the file, -1 otherwise. */
int cms_get_int(const char *path, const char *key, int *value);
/* 0 once stored; non-zero when an argument is null. */
int cms_set_int(const char *path, const char *key, int value);

#ifdef __cplusplus
}
#endif
