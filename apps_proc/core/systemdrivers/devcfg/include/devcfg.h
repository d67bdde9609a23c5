/*
 * Device configuration: named, typed properties of every device, read from a
 * read-only database built into the image. Devices are found by 32-bit id or
 * by name; the same database carries the table through which the driver
 * framework attaches devices by name.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t dal_device_id;
typedef int32_t dal_result;

struct dal_driver_info;

/* A named device: its section in the property blob and the driver that
 * serves it (none for property-only devices). Names sharing a hash list
 * each other's indexes in their collision lists. */
typedef struct dal_string_device {
    const char *name;
    uint32_t hash;
    uint32_t offset;
    const struct dal_driver_info *driver;
    uint32_t num_collisions;
    const uint32_t *collisions;
} dal_string_device;

/* Structure properties hold an index into this table. */
typedef struct dal_prop_struct_entry {
    uint32_t size;
    const void *ptr;
} dal_prop_struct_entry;

typedef struct dal_props_db {
    const void *blob;                 /* word-aligned */
    const dal_prop_struct_entry *structs;
    uint32_t num_string_devices;
    const dal_string_device *string_devices;
} dal_props_db;

/* Database selection: the chip number is bits 31..16 of the SoC hardware
 * version register; the table ends with an entry whose db is null. */
typedef struct dal_db_select {
    uint32_t chip;
    const dal_props_db *db;
    uint32_t reserved[2];
} dal_db_select;

typedef struct dal_prop_handle {
    const dal_props_db *db;
    uint32_t offset;
} dal_prop_handle;

/* Stored kinds (in the blob). */
#define DAL_PROP_STORED_NUMBER 0x02u
#define DAL_PROP_STORED_INLINE_STRING 0x08u
#define DAL_PROP_STORED_STRING 0x11u
#define DAL_PROP_STORED_STRUCT 0x12u
#define DAL_PROP_STORED_ARRAY 0x14u
#define DAL_PROP_STORED_BYTES 0x18u

/* Returned kinds (in dal_prop_value.kind). */
#define DAL_PROP_TYPE_NUMBER 0x02u
#define DAL_PROP_TYPE_STRING_PTR 0x10u
#define DAL_PROP_TYPE_BYTES_PTR 0x11u   /* inline strings and byte sequences */
#define DAL_PROP_TYPE_STRUCT_PTR 0x12u  /* structures and number arrays */

#define DAL_PROP_END_OF_SECTION 0xFF00FF00u
#define DAL_SOC_HW_VERSION_ADDR 0x0194D000u

typedef struct dal_prop_value {
    uint32_t kind;
    uint32_t length;
    union {
        uint32_t number;
        const char *string;
        const uint8_t *bytes;
        const uint32_t *numbers;
        const void *structure;
    } val;
} dal_prop_value;

/* djb2 over the name's bytes; an empty name hashes to 5381. */
uint32_t dal_sys_hash_name(const char *name);

dal_result dal_sys_get_property_handle(dal_device_id id, dal_prop_handle *out);
dal_result dal_sys_get_property_handle_str(const char *name, dal_prop_handle *out);
/* By name, or by number when name is null. */
dal_result dal_sys_get_property_value(const dal_prop_handle *handle, const char *name,
                                      uint32_t number, dal_prop_value *out);

/* The named device of the current database, for attach by name; null when
 * absent. */
const dal_string_device *dal_sys_find_string_device(const char *name);

/* Installs the selection table of the image (done by dalsys before anything
 * looks a property up); the database is chosen on the next lookup. */
void dal_sys_config_set(const dal_db_select *table);
/* The selection table installed last (null before any). */
const dal_db_select *dal_sys_config_get(void);

/* Reports of failed lookups go here (until they become F3 messages). */
typedef void (*dal_sys_log_hook)(const char *text);
void dal_sys_log_hook_set(dal_sys_log_hook hook);

#ifdef __cplusplus
}
#endif
