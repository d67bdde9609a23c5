/*
 * The package list a firmware-update session fetches ("/Packages": text
 * records of "Key: value" lines, each record begun by a "Package:" line),
 * the version comparison that decides what is newer, and the joint header
 * at the front of a "MODEM" package (the modem images it carries).
 *
 *   blv_fota_package *p; uint32_t n;
 *   if (blv_fota_parse_packages("/Packages", &p, &n) == 0) {
 *       int r = blv_fota_check_packages(p, n);   // 2 install, 3 none, 0 refused
 *       blv_fota_packages_free(p);
 *   }
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLV_FOTA_LIST_MAX 2048u
#define BLV_FOTA_URL_MAX 256u
#define BLV_FOTA_VERSION_MAX 64u

/* Package kinds by name. */
#define BLV_FOTA_KIND_APPS 0
#define BLV_FOTA_KIND_MODEM 1
#define BLV_FOTA_KIND_LLOS 2
#define BLV_FOTA_KIND_DELTA_APPS 6
#define BLV_FOTA_KIND_DELTA_MODEM 7
#define BLV_FOTA_KIND_DELTA_LLOS 8
#define BLV_FOTA_KIND_UNKNOWN 9
/* Record states: 0 nothing decided, 2 to be installed, 3 up to date or
 * skipped. */
#define BLV_FOTA_PKG_INSTALL 2
#define BLV_FOTA_PKG_SKIP 3

typedef struct blv_fota_package {
    char name[BLV_FOTA_URL_MAX];
    char url[BLV_FOTA_URL_MAX];
    char version[BLV_FOTA_VERSION_MAX];
    char md5[33];
    uint32_t size;             /* "PKG_LEN:" */
    int32_t kind;
    int32_t state;
    int32_t force;             /* "isForce:" non-zero */
    int64_t server_size;       /* by the server, -1 unknown */
    char base_version[BLV_FOTA_VERSION_MAX];
    char target_version[BLV_FOTA_VERSION_MAX];
} blv_fota_package;

/* Debian's version order: negative, 0 or positive; none counts as "". */
int verrevcmp(const char *a, const char *b);

/* The records of a list of len bytes into out (cap records): the number of
 * "Package:" lines (records past cap are counted, not filled). */
uint32_t blv_fota_packages_from_text(const char *text, uint32_t len, blv_fota_package *out, uint32_t cap);
/* The list file read whole (at most 2048 bytes) into records allocated
 * here: 0, or -1 with its message. */
int blv_fota_parse_packages(const char *path, blv_fota_package **out, uint32_t *count);
void blv_fota_packages_free(blv_fota_package *p);
/* Kinds and states set by the stored versions: 2 when some record is to be
 * installed, 3 when none, 0 when a delta's base is not what runs. */
int blv_fota_check_packages(blv_fota_package *p, uint32_t count);

/* ---- the joint header of a MODEM package -------------------------------- */
#define BLV_JOINT_MAX_ENTRIES 16u
#define BLV_JOINT_HEADER_MIN 92u
#define BLV_JOINT_HEADER_MAX 2048u

typedef struct blv_joint_entry {
    uint32_t image_type;       /* 2 modem static image, 15 paging image */
    uint32_t length;
} blv_joint_entry;

typedef struct blv_joint_header {
    char magic[16];            /* "#BELVRA JOINT#" */
    uint32_t header_version;   /* 1 */
    uint8_t unused20[16];
    char version[48];
    uint8_t check[4];          /* MD5(version text)[0..3] */
    uint32_t count;            /* at most 16 */
    blv_joint_entry entries[BLV_JOINT_MAX_ENTRIES];
} blv_joint_header;

/* The header from size bytes: 0, or -1 with its message. */
int blv_fota_joint_header_parse(const uint8_t *bytes, uint32_t size, blv_joint_header *out);
/* The header file ("/modem_pkg_joint_header", 92 to 2048 bytes): 0 or -1. */
int blv_fota_joint_header_read(const char *file, blv_joint_header *out);

#ifdef __cplusplus
}
static_assert(sizeof(blv_joint_entry) == 8);
static_assert(offsetof(blv_joint_header, header_version) == 16);
static_assert(offsetof(blv_joint_header, version) == 36);
static_assert(offsetof(blv_joint_header, check) == 84);
static_assert(offsetof(blv_joint_header, count) == 88);
static_assert(offsetof(blv_joint_header, entries) == 92);
#endif
