/*
 * Binary delta patches: a patch in the bsdiff format ("BSDIFF40", then three
 * bzip2 streams: control, difference, extra) turns an old image read from a
 * raw partition into the new one, written to a file, a partition or a
 * buffer. Delta files are the file-system handles the patches and the
 * compression layers' work files are read and written through; the FOTA
 * pool gives the large buffers of the modem upgrade.
 *
 *   bspatch("apps0", 0, "apps1", 0, "/belvra_fw/delta", BSPATCH_TO_PARTITION);
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- delta files -------------------------------------------------------- */
typedef struct blv_delta_file {
    int32_t fd;     /* of the file interface */
} blv_delta_file;

/* mode with "w": create, truncate, write; else "r": read; else "a": create
 * and append. None (printed) for another mode, a directory, a failed open or
 * no memory. */
blv_delta_file *delta_fopen(const char *path, const char *mode);
/* Closes and frees: 0, -1 when the close fails (the handle is freed). */
int delta_fclose(blv_delta_file *f);
/* size x count bytes, repeating short transfers until done or one moves
 * nothing: the bytes moved; 0 for a zero length (the file untouched); -1 on
 * an error or a missing argument. */
int64_t delta_fread(void *buf, size_t size, size_t count, blv_delta_file *f);
int64_t delta_fwrite(const void *buf, size_t size, size_t count, blv_delta_file *f);
/* whence 0 start, 1 current, 2 end: the new position, or -1. */
int64_t delta_fseek(blv_delta_file *f, int64_t offset, int whence);
/* The position of the end, or -1. */
int64_t delta_fsize(blv_delta_file *f);
/* Unlinks: 0, -1 (also for a missing path). */
int delta_remove(const char *path);

/* Checked forms: print "Error opening file: %s", "Writeout error" or
 * "FileRead error: requested %d B, returned %d B" and fail unless all of it
 * was done. offset -1: the current position. */
blv_delta_file *delta_open_checked(const char *path, const char *mode);
int delta_write_exact(const void *data, uint32_t n, blv_delta_file *f);
int delta_read_at(void *buf, int64_t offset, uint32_t n, blv_delta_file *f);
struct FFILE;
int partition_write_exact(const void *data, uint32_t n, struct FFILE *f);
int partition_read_at(void *buf, int64_t offset, uint32_t n, struct FFILE *f);

/* ---- the FOTA pool ------------------------------------------------------ */
/* A zero-filled block of the 18.5 MiB pool (made at the first call), or none
 * ("Error: malloc fail"). */
void *fota_malloc(uint32_t size);
/* Returns a block; none and blocks before the pool exists are ignored. */
void fota_free(void *p);

/* ---- the patch applier -------------------------------------------------- */
#define BSPATCH_TO_FILE 0
#define BSPATCH_TO_PARTITION 1
#define BSPATCH_TO_BUFFER 2

/* Applies the patch file to the old image at old_offset of the raw partition
 * old_partition. mode 0: dst is a file path; 1: a raw-partition alias; 2: a
 * buffer (uint8_t *) of dst_size bytes, which must hold the new image (a
 * larger new size is refused before anything is written). 0 when the new
 * image is complete, else -1 with a message. */
int bspatch(const char *old_partition, int64_t old_offset, void *dst, uint32_t dst_size,
            const char *patch, int mode);

#ifdef __cplusplus
}
#endif

/* ---- delta upgrades ----------------------------------------------------- */
#ifdef __cplusplus
extern "C" {
#endif

/* kind "apps": patches the running apps slot into the other one, checks the
 * result against the patch's target version and digest and flips
 * "boot_select". 0 or -1; the patch file is always removed. */
int blv_delta_apps_upgrade(const char *kind, const char *patch);
/* name "sbl", "rpm" or "tz": patches the partition into "/belvra_fw/<name>"
 * and checks it. 0 or -1; the patch file is always removed. */
int blv_delta_single_upgrade(const char *name, const char *patch);
/* kind "llos": splits the bundle, patches and writes the changed parts;
 * kind "modem": accepts the bundle for the next boot ("fota_cookie" 3).
 * 0 or -1. */
int blv_delta_multi_upgrade(const char *kind, const char *path);
/* Splits the accepted modem bundle into its nine part files: 0 or -1. */
int blv_delta_modem_split(const char *bundle);
/* The pending modem delta, run by "Delta MODEM Thread": 0 or -1. */
int blv_upgrade_delta_modem(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif
/* Exactly length bytes from the start of a meta or offsets part file (types
 * 17, 18, 23): 0 or -1. */
int blv_delta_meta_read(void *buf, uint32_t length, const char *file);
/* 0 when the partition's image digest is the modem or paging patch's base
 * digest. */
int blv_delta_modem_base_check(const char *partition, const char *patch);
/* Patches one component (target_meta given) or image of the modem delta
 * from source into dest: 0 or -1. */
int blv_delta_modem_patch(const char *source, const char *dest, const char *patch, const void *target_meta);
/* length bytes of the partition at offset into buf + at: 0 or -1. */
int blv_partition_read_into(uint8_t *buf, uint32_t at, const char *partition, uint32_t offset, uint32_t length);
#ifdef __cplusplus
}
#endif
