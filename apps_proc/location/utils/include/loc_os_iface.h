/*
 * The location services' only ways to the file system (LocFSIface), the
 * clock and the time bases (LocOSIface), and their key=value store files
 * (LocDBIface): lines "key=value" ended by LF.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "time_svc.h"

// ---- files ------------------------------------------------------------------
// The size, or -1 when missing or on another error.
int32_t LocFSIface_getFileSize(const char *path);
// Up to count items of size bytes; the bytes read (-1 when it cannot open).
int32_t LocFSIface_readFile(void *buffer, uint32_t size, uint32_t count, const char *path);
// Created when missing (mode 0660), appended to or written from its start;
// the bytes written, -1 when it cannot open.
int32_t LocFSIface_writeFile(const void *buffer, uint32_t size, uint32_t count, const char *path,
                             bool append);
int LocFSIface_deleteFile(const char *path);
// 0 also when the directory exists.
int LocFSIface_mkdir(const char *path, uint32_t mode);
int LocFSIface_chmod(const char *path, uint32_t mode);
int LocFSIface_chown(const char *path, int32_t user, int32_t group);
// One line of up to size - 1 characters, its LF kept; null on a read error
// or at the end of the file with nothing read.
char *loc_efs_gets(char *buffer, int size, int fd);

// ---- key=value stores ---------------------------------------------------------
// The start of the line whose key (the text before its "=") is key, or null.
const char *LocDBIface_searchKey(const char *buffer, size_t length, const char *key);
// The value of key in a store's text: 0 with out filled (NUL-terminated,
// cut to out_size - 1), -1 when absent or its line has no LF.
int LocDBIface_parseEntry(const char *buffer, size_t length, const char *key, char *out,
                          size_t out_size);
int LocDBIface_getEntry(const char *path, const char *key, char *out, size_t out_size);
// Adds or replaces the key's line. The new text is written under a
// temporary name and renamed over the store, so a failure leaves the old
// store whole. Keys and values may not hold "=" or LF or be blank. 0 or -1.
int LocDBIface_setEntry(const char *path, const char *key, const char *value);

// ---- time -------------------------------------------------------------------
// Milliseconds of the time of day since 1980-01-06 (the time service's count).
uint64_t LocOSIface_getTimeMs();
// Set once the count passed 315360000 ms.
bool LocOSIface_isTimeValid();
// Since 1970-01-01, 0 while the time is not valid.
uint64_t LocOSIface_getUtcTimeMs();
typedef struct loc_timeval {
    uint64_t tv_sec;
    uint32_t tv_usec;
} loc_timeval;
void LocOSIface_getTimeOfDay(loc_timeval *tv);
uint64_t LocOSIface_getTimeSec();
uint64_t LocOSIface_getUptimeMs();
// The calendar of now, or of a Unix time in seconds when one is given.
void LocOSIface_getJulianTime(time_julian *out);
void LocOSIface_getJulianTime(time_julian *out, uint64_t unix_secs);
void LocOSIface_getThreadName(char *buffer, uint8_t size);

enum {
    LOC_TIME_SOURCE_POSITION = 1,   // from a position report: at most every 30 minutes
    LOC_TIME_SOURCE_NETWORK = 2,
};
constexpr uint32_t LOC_TIME_BASE_GPS = 7;
constexpr uint64_t LOC_GPS_EPOCH_UNIX_MS = 315964800000ull;
// Sets time base 7 from a Unix time in ms, unless the file turned it off.
void LocOSIface_injectTime(uint64_t unix_ms, int source);
// For tests: the last injected time forgotten.
void LocOSIface_testing_forget();
