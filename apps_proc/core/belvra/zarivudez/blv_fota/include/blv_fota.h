/*
 * Firmware images and full upgrades. Every image the module handles ends in
 * a 260-byte header that stands at the start of the 2048-byte page after its
 * data; a partition or a file is recognised by reading it from the start
 * until a page holds a header whose data length is the bytes before it and
 * whose digest is theirs. Full images are written into the inactive slot,
 * checked there, and the selection in the firmware environment flipped; a
 * boot-chain bundle is split into its boot-loader, power-processor and
 * secure-world images and the changed ones rewritten; the boot loader keeps
 * a backup copy at 512 KB.
 *
 *   blv_image_header h;
 *   if (blv_image_header_find("apps1", &h) == 0) ...      // scan a slot
 *   blv_upgrade_apps(NULL);                                // flip to it
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "md5.h"
#include "zvapi_ftl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BLV_IMAGE_MAGIC "#BELVRA#"
#define BLV_IMAGE_PAGE 2048u
#define BLV_IMAGE_HEADER_SIZE 260u
#define BLV_IMAGE_TEXT 48u

/* Image types. */
#define BLV_IMAGE_APPS 1u
#define BLV_IMAGE_MODEM 2u
#define BLV_IMAGE_SBL 4u
#define BLV_IMAGE_RPM 5u
#define BLV_IMAGE_TZ 6u
#define BLV_IMAGE_LLOS_BUNDLE 7u
#define BLV_IMAGE_DELTA_BUNDLE 14u
#define BLV_IMAGE_PAGING 15u
#define BLV_IMAGE_TYPE_LIMIT 25u

/* The trailing header; integers little-endian, texts NUL-terminated within
 * their field. */
typedef struct blv_image_header {
    char magic[8];                   /* "#BELVRA#" */
    uint32_t data_length;            /* bytes of data before the header's page */
    uint8_t check_flag;              /* 1: version_check is valid */
    uint8_t image_type;
    uint8_t version_check[2];        /* first two bytes of MD5(version) */
    char version[BLV_IMAGE_TEXT];
    uint8_t data_md5[16];            /* MD5 of the data_length bytes */
    char bootchain_version[BLV_IMAGE_TEXT];
    uint8_t bootchain_check[2];      /* first two bytes of MD5(bootchain_version) */
    char base_version[BLV_IMAGE_TEXT];
    char target_version[BLV_IMAGE_TEXT];
    uint8_t base_md5[16];            /* image digests of delta images */
    uint8_t target_md5[16];
    uint8_t unused[2];
} blv_image_header;

/* ---- headers and scans -------------------------------------------------- */
/* 1 when valid, else 0. Checks magic; data length (expected 0 = any); type
 * (0 = any); the version check bytes when the flag is 1; the version text
 * against version (none = any, at most 48 characters); and, with ctx, the
 * data digest against a finalised copy of ctx (ctx itself stays usable). */
int blv_image_header_check(const blv_image_header *h, const md5_context *ctx, uint32_t data_length,
                           const char *version, uint32_t type);
/* Reads n bytes at offset of an image source into buf: n, or -1. */
typedef int64_t (*blv_read_fn)(void *ctx, uint64_t offset, uint8_t *buf, uint32_t n);
/* The scan under the two below, over any source of size bytes: reads pages
 * from offset 0 until one holds the header of the bytes before it (and of
 * the type and version when given, 0 / none: any). The header's offset with
 * *out and the image digest (data and header page) in image_md5 (either
 * may be null); -1 when none, -2 on a read failure. Reads stay within size. */
int64_t blv_image_scan(blv_read_fn read, void *ctx, uint64_t size, uint32_t type, const char *version,
                       blv_image_header *out, uint8_t image_md5[16]);
/* 0 and the header of the image in the raw partition (alias or name), -1. */
int blv_image_header_find(const char *partition, blv_image_header *out);
/* The same over a file of the file system. */
int blv_image_header_find_file(const char *path, blv_image_header *out);
/* 0 when the partition holds an image of the type and version (none: any). */
int blv_partition_image_verify(const char *partition, const char *version, uint32_t type);
/* 0 and the first n (at most 16) bytes of the image digest (data pages and
 * the whole header page), -1. */
int blv_image_digest_file(const char *path, uint8_t *out, uint32_t n);
int blv_image_digest_partition(const char *partition, uint8_t *out, uint32_t n);
/* 0 when the boot-chain version check bytes match its text, else -1. */
int blv_image_header_bootchain_check(const blv_image_header *h);
/* "%s checksum:%s\r\n" with the bytes in hex (at most 16 of them). */
void blv_checksum_print(const char *label, const uint8_t *bytes, uint32_t n);

/* "N-rest" texts: the byte comparison of the rests, -1 without a number and
 * a dash. */
int blv_version_text_cmp(const char *a, const char *b);
/* "MAJOR-MINOR-rest": 1 when a is newer, 0 otherwise, -1 when either lacks
 * the two numbers. */
int blv_version_num_cmp(const char *a, const char *b);

/* The flash partition an alias names ("apps0" -> "apps", "modem1" ->
 * "zvdsp_1", "zvdsp_paging0" -> "zvdsp_paging"); other names as given. */
const char *blv_partition_name(const char *alias);

/* Erase blocks of an open partition: 0 when equal / the first failure or
 * difference; -2 no memory. */
int ftl_block_compare(zvapi_FTL_handle h, const zvapi_FTL_info *info, uint32_t a, uint32_t b);
/* Erases dst and copies src's pages onto it from the last to the first. */
int ftl_block_copy(zvapi_FTL_handle h, const zvapi_FTL_info *info, uint32_t src, uint32_t dst);
/* Copies only when the blocks differ; -1 only when that copy fails. */
int ftl_block_sync(zvapi_FTL_handle h, const zvapi_FTL_info *info, uint32_t src, uint32_t dst);

/* ---- signatures ---------------------------------------------------------- */
/* An image is signed in its header page's padding, which the header's
 * readers skip: at BLV_IMAGE_SIGNATURE_AT the magic, the signature's length
 * (32-bit little-endian, 1 to BLV_IMAGE_SIGNATURE_MAX) and the ECDSA P-256
 * signature (DER, zero-padded) over the SHA-256 of the data pages followed
 * by the header page's first BLV_IMAGE_SIGNATURE_AT bytes. A bundle's
 * header page (data length 0) is signed the same way over itself. The
 * secure world checks the signature against the key it trusts for images. */
#define BLV_IMAGE_SIGNATURE_AT 1964u
#define BLV_IMAGE_SIGNATURE_MAGIC "#IMGSIG#"
#define BLV_IMAGE_SIGNATURE_MAX 72u
/* The development setting (firmware environment, integer, default 0): 1 or
 * more lets images without a signature install, with a warning. */
#define BLV_FOTA_ALLOW_UNSIGNED "fota_allow_unsigned"
/* 0 when the image in the file, or in the raw partition, carries a
 * signature the trusted key verifies (or, under the development setting,
 * none); -1 with the reason printed ("fail: WHAT is not signed" ...). */
int blv_image_signature_check_file(const char *path);
int blv_image_signature_check_partition(const char *partition);
/* At start-up: says so when the development setting lets unsigned images
 * install. */
void blv_image_signing_notice(void);

/* ---- version records ---------------------------------------------------- */
/* The build version of the running apps image ("N-N-text"). */
const char *blv_apps_build_version(void);
/* "apps_version": the version of the image in the running apps slot, or
 * the build version when that slot holds no apps image. */
void blv_apps_version_sync(void);
/* The application's version record (72 bytes). at_getBinVersionEx writes
 * its first six bytes: the modem's, the boot chain's and the application's
 * version numbers (the bytes of firmware_type, low first; 255 for a debug
 * build), a zero byte, and the development kit's version (the low 16 bits
 * of sdk_version, little-endian); the rest stays as the caller left it.
 * Nothing is written while one of the three numbers is unknown. */
typedef struct blv_bin_version {
    uint32_t firmware_type;
    uint32_t sdk_version;
    uint32_t major_revision;
    uint32_t minor_revision;
    char apps_version[24];
    char modem_version[16];
    char boot_version[16];
} blv_bin_version;
void at_getBinVersionEx(blv_bin_version *version);
/* Those six bytes from the firmware environment's version texts: 0, or -1
 * (nothing written) while one of the numbers is unknown. */
#define BLV_VERSION_NUMBERS_SIZE 6u
int blv_version_numbers_get(uint8_t out[BLV_VERSION_NUMBERS_SIZE]);
void blv_llos_version_sync(void);
/* "modem_version" from the modem (asked up to 10 times, the waits between
 * growing to 10 s) and "zvdsp_paging_version" from the running paging slot. */
void blv_modem_version_sync(void);
/* Starts the thread that finishes a pending delta modem upgrade and
 * restarts: 0, or -1. */
int blv_delta_modem_thread(void);

/* ---- bundles ------------------------------------------------------------ */
/* Where a split puts the parts of a bundle: begin opens a part, page takes
 * each of its 2048-byte pages (the header page too), end closes it with its
 * header. Each returns 0 to go on; anything else stops the split. */
typedef struct blv_bundle_sink {
    int (*begin)(void *ctx);
    int (*page)(void *ctx, const uint8_t *page);
    int (*end)(void *ctx, const blv_image_header *h);
    void *ctx;
} blv_bundle_sink;
/* Splits a bundle of size bytes: its first page must hold a header of type
 * bundle_type and the version (none: any); it goes to *bundle. Each part
 * ends at the first page that holds the header of the part's pages before
 * it. 0 at the end of the bundle (a last part without its header is left
 * open: its end is never called), -1 for a bad bundle header, a read
 * failure or a sink that stopped. */
int blv_bundle_split(blv_read_fn read, void *ctx, uint64_t size, uint32_t bundle_type, const char *version,
                     blv_image_header *bundle, const blv_bundle_sink *sink);

/* ---- full upgrades ------------------------------------------------------ */
int blv_upgrade_apps(const char *version);
int blv_upgrade_modem(const char *version);
int blv_upgrade_llos(const char *version, const char *path);
/* Writes the file (which must hold a valid image) into the partition. */
int blv_flash_image(const char *path, const char *partition);
/* Kind 0 apps, 1 modem, 4 paging: the inactive slot's alias; else "". */
const char *blv_fota_target_partition(int kind);
/* 0 "boot_select", 1 "modem_select": 1 (true) or 0. */
int blv_fota_toggle_select(int which);

/* ---- the boot loader's copies ------------------------------------------- */
int blv_sbl_upgrade(const char *path);
/* 0 at start-up (bring the other copies in line with the first valid one),
 * 1 before a reset (restore copy 0 from the backup when it is broken). */
int blv_sbl_sync(int mode);
void blv_sbl_dump(void);

/* ---- an interrupted boot-chain upgrade ---------------------------------- */
/* The thread body: finishes what "image_upgrading" names, clears it and
 * asks for a restart. */
void blv_upgrade_resume(void *arg);
/* Starts "Image Upgrade Thread" (priority 152) on blv_upgrade_resume; 0, or
 * -1 after asking for a restart. */
int blv_upgrade_resume_thread_start(void);

#ifdef __cplusplus
}

static_assert(sizeof(blv_image_header) == 260, "image header");
static_assert(offsetof(blv_image_header, data_length) == 8);
static_assert(offsetof(blv_image_header, check_flag) == 12);
static_assert(offsetof(blv_image_header, image_type) == 13);
static_assert(offsetof(blv_image_header, version_check) == 14);
static_assert(offsetof(blv_image_header, version) == 16);
static_assert(offsetof(blv_image_header, data_md5) == 64);
static_assert(offsetof(blv_image_header, bootchain_version) == 80);
static_assert(offsetof(blv_image_header, bootchain_check) == 128);
static_assert(offsetof(blv_image_header, base_version) == 130);
static_assert(offsetof(blv_image_header, target_version) == 178);
static_assert(offsetof(blv_image_header, base_md5) == 226);
static_assert(offsetof(blv_image_header, target_md5) == 242);
static_assert(offsetof(blv_image_header, unused) == 258);
#endif
