/*
 * The fenwa compression layers of the modem static image, as the delta
 * modem upgrade meets them: the meta record that places both layers in an
 * image, the table of component files the upgrade decompresses into and
 * compresses from, and the two layers' commands.
 *
 *   fenwafota("decompress", "/belvra_fw/delta_modem_old_meta", "modem0", "modem1");
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Positions are byte offsets in the modem static image; little-endian. */
typedef struct blv_fenwa_meta {
    uint32_t pairs_pos, pairs_len;           /* first layer: line pairs (multiple of 128) */
    uint32_t ovf1_pos, ovf1_len;             /* low overflow region 1 (64-byte units) */
    uint32_t ovf2_pos, ovf2_len;             /* low overflow region 2 (32-byte units) */
    uint32_t high_ovf_pos, high_ovf_len;     /* high overflow word table */
    uint32_t dict_pos, dict_len;             /* three tables of 2048 words */
    uint32_t last_pos, last_len;             /* the layer ends at last_pos + last_len */
    uint32_t f2_data_pos, f2_data_len;       /* second layer: data area */
    uint32_t f2_index_pos, f2_index_len;     /* block index */
    uint32_t unused64[10];
    uint32_t high_size;                      /* first layer: uncompressed high stream */
    uint32_t low_size;                       /* uncompressed low stream */
    uint32_t f2_size;                        /* second layer: uncompressed size */
    uint32_t f2_seed[4];
    uint32_t unused132[4];
    uint32_t f2_slots[4];                    /* 16-, 32-, 48-, 64-byte slots */
    uint32_t f2_list_cap[4];                 /* free-slot list capacities */
} blv_fenwa_meta;

#define BLV_FENWA_META_SIZE 180u
#define BLV_FENWA_FILES 6u
#define BLV_FENWA_TEXT 48u

/* Components: 0 high stream, 1 low stream, 2 dictionaries, 3 first layer
 * compressed, 4 second layer uncompressed, 5 second layer compressed. */
typedef struct blv_fenwa_file {
    char name[BLV_FENWA_TEXT];
    char location[BLV_FENWA_TEXT];    /* partition alias */
    uint8_t md5[16];
    uint32_t position;
    uint32_t size;
} blv_fenwa_file;

/* Sets the given fields of entry id (none / 0: kept): 0, or -1 for an id
 * above 5 (printed). */
int blv_fenwa_file_set(uint32_t id, const char *name, const char *location, const uint8_t *md5,
                       uint32_t position, uint32_t size);
/* The defaults: names and locations "none", sizes 0, positions 0, 0x600000,
 * 0xa00000, 0, 0x680000, 0x680000. */
void blv_fenwa_file_init(void);
/* The entry (id 0..5), or none. */
const blv_fenwa_file *blv_fenwa_file_get(uint32_t id);
/* 0 when position + size stays below next, else -1. */
int blv_fenwa_size_fits(uint32_t position, uint32_t size, uint32_t next);

/* action "compress" or "decompress"; 0 or -1. */
int fenwafota(const char *action, const char *meta, const char *source, const char *dest);
int fenwa2fota(const char *action, const char *meta, const char *source, const char *dest);

#ifdef __cplusplus
}

static_assert(sizeof(blv_fenwa_meta) == BLV_FENWA_META_SIZE, "meta record");
static_assert(offsetof(blv_fenwa_meta, f2_index_len) == 60);
static_assert(offsetof(blv_fenwa_meta, high_size) == 104);
static_assert(offsetof(blv_fenwa_meta, f2_seed) == 116);
static_assert(offsetof(blv_fenwa_meta, f2_slots) == 148);
static_assert(offsetof(blv_fenwa_meta, f2_list_cap) == 164);
#endif

#ifdef __cplusplus
extern "C" {
#endif
/* Second layer, one 64-byte block: 0 with the 16 words in out; 2 size above
 * 64 or not a multiple of 16, 1 the code does not fill its size, 3 a result
 * of all zeros. */
int fenwa2_block_decode(const uint8_t *code, uint32_t size, const uint32_t seed[4], uint8_t out[64]);
/* The block's code into out (64 bytes) and its size: 0 (all zeros), 16, 32,
 * 48, or 64 (stored raw). */
void fenwa2_block_encode(const uint8_t in[64], const uint32_t seed[4], uint8_t out[64], uint32_t *size);
#ifdef __cplusplus
}
#endif
