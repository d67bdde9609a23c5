/*
 * The journal: the page-table updates that the log has made durable but
 * that no tree page holds yet. An ordered map on (level byte, key), both
 * unsigned, kept balanced as a red-black tree over preallocated arrays
 * indexed by 16-bit entry numbers (0 is the empty link).
 *
 * Two walks visit entries in (level byte, key) order: the tag walk
 * returns the entries of one tag (the low 8 bits of the log page that
 * produced them), the range walk those of one level byte between two keys.
 * Either may remove the entry it returned last; an entry removed while a
 * walk is about to visit it is stepped over.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fs_journal_walk {
    uint16_t next;
    uint16_t current;
} fs_journal_walk;

typedef struct fs_journal {
    uint32_t capacity;
    uint32_t *key;
    int32_t *value;
    uint8_t *level;
    uint8_t *tag;
    uint16_t *left;
    uint16_t *right;
    uint16_t *parent;
    uint8_t *red;           /* colour bitmap: bit set = red */
    uint16_t root;
    uint16_t free_head;     /* free entries chained through their left links */
    uint32_t count;
    /* the tag walk */
    uint8_t walk_tag;
    fs_journal_walk tag_walk;
    /* the range walk */
    uint8_t range_level;
    uint32_t range_low;
    uint32_t range_high;
    fs_journal_walk range_walk;
} fs_journal;

/* Arrays from fs_malloc; capacity - 1 entries are usable. */
void fs_journal_create(fs_journal *j, uint32_t capacity);
/* The same (key, level byte) gets the new value and tag; the count. A
 * full journal is fatal. */
uint32_t fs_journal_insert(fs_journal *j, uint32_t key, uint8_t level, int32_t value, uint8_t tag);
int fs_journal_find(const fs_journal *j, uint32_t key, uint8_t level, int32_t *value, uint8_t *tag);

void fs_journal_walk_tag_start(fs_journal *j, uint8_t tag);
/* 1 while an entry of the tag remains (it becomes current); with remove,
 * the current entry is removed first. */
int fs_journal_walk_tag_next(fs_journal *j, int remove_previous);
/* The current entry of the tag walk (none: fatal). */
void fs_journal_walk_get(const fs_journal *j, uint32_t *key, uint8_t *level, int32_t *value, uint8_t *tag);

void fs_journal_range_start(fs_journal *j, uint8_t level, uint32_t low, uint32_t high);
int fs_journal_range_next(fs_journal *j, int remove_previous);
void fs_journal_range_get(const fs_journal *j, uint32_t *key, uint8_t *level, int32_t *value, uint8_t *tag);

uint32_t fs_journal_free_count(const fs_journal *j);
uint32_t fs_journal_capacity(const fs_journal *j);
uint32_t fs_journal_count(const fs_journal *j);

#ifdef __cplusplus
}
#endif
