/*
 * The customer module's file calls (at_fopen ... at_ftruncate) with their
 * own result codes, over the application file interface; an existence
 * test, the module image checksum and the switch that suspends all file
 * access. Also called directly by the firmware upgrade and the device
 * tests.
 *
 * Results (0 success): 1 bad argument; 3 truncation failed; 4 no space or
 * already (not) suspended; 5 exists; 6 missing; 7 bad descriptor; 8 path
 * too long; 9 unsupported open mode; 10 not a regular file; 11 close
 * failed; 16 access refused or busy; 255 any other failure.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Open modes. */
#define AT_FILE_READ 0u         /* read only; must exist */
#define AT_FILE_READWRITE 1u    /* read and write; must exist */
#define AT_FILE_CREATE 2u       /* new file; must not exist */
#define AT_FILE_REPLACE 3u      /* an existing file is removed first */
#define AT_FILE_APPEND 4u       /* appends; a missing file is created */
#define AT_FILE_UNSUPPORTED 5u

/* Seek origins. */
#define AT_SEEK_START 1u
#define AT_SEEK_END 2u
#define AT_SEEK_CURRENT 3u

/* The module checksum's start value. */
#define AT_VERIFY_SEED 0x10000u

/* 1 regular file, -1 exists as something else, 0 missing (or null). */
int file_exist(const char *path);
uint32_t at_fopen(int32_t *descriptor, const char *path, uint8_t mode);
uint32_t at_fclose(int32_t descriptor);
/* *count elements of size bytes; on success *count becomes the number of
 * whole elements transferred. */
uint32_t at_fread(void *buffer, uint32_t size, uint32_t *count, int32_t descriptor);
uint32_t at_fwrite(const void *data, uint32_t size, uint32_t *count, int32_t descriptor);
uint32_t at_fseek(int32_t descriptor, uint8_t origin, int32_t offset);
uint32_t at_ftell(int32_t descriptor, uint32_t *position);
uint32_t at_rename(const char *old_path, const char *new_path);
uint32_t at_fgetLength(const char *path, uint32_t *size);
uint32_t at_remove(const char *path);
uint32_t at_ftruncate(int32_t descriptor, uint32_t length);
uint32_t at_fs_lock(void);
uint32_t at_fs_unlock(void);
uint32_t at_fs_islock(void);
/* 1 when the file's last 4 bytes hold, little-endian, AT_VERIFY_SEED plus
 * the sum of all its other bytes (mod 2^32); 0 otherwise. */
uint32_t at_verify(const char *path);

/* Makes the location directories and turns the location service off
 * (enable 0) or on (1) in "/location/location.conf": 0 when every file it
 * had to write was written. */
int blv_location_files_init(int enable);
/* Creates or truncates path and writes length bytes of text: 0, or 1. */
int blv_file_write_all(const char *text, uint32_t length, const char *path);

#ifdef __cplusplus
}
#endif
