/*
 * The file system's start-up allocator and its format-upgrade flags.
 *
 * fs_malloc bumps through one static arena of FS_MALLOC_ARENA_SIZE bytes
 * that is open only while the file system starts: the lower layers take
 * their long-lived buffers (page buffers, the journal's arrays) from it
 * then, and nothing is ever freed. Allocating while it is closed is fatal.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FS_MALLOC_ARENA_SIZE 121216u
#define FS_PAGE_BUFFER_ALIGN 128u   /* page buffers handed to the flash */

/* Non-zero for a page buffer the flash can take: not null, aligned. */
static inline int fs_page_buffer_ok(const void *p) {
    return p != 0 && ((uintptr_t)p & (FS_PAGE_BUFFER_ALIGN - 1)) == 0;
}

/* Opens the arena from its start (what an earlier start took is reused). */
void fs_malloc_open(void);
void fs_malloc_close(void);
/* size bytes at an offset rounded up to alignment (0 or a power of two,
 * else fatal); null when they do not fit. */
void *fs_malloc(uint32_t size, uint32_t alignment);
/* 128-byte aligned; failure fatal. */
void *fs_align_malloc(uint32_t size);
/* 128-byte aligned; null when it does not fit. */
void *fs_align_malloc_try(uint32_t size);
/* No alignment; failure fatal. */
void *fs_malloc_unaligned(uint32_t size);
/* Bytes handed out since the arena was opened. */
uint32_t fs_malloc_used(void);

/* ---- format-upgrade flags: one word, steps are bits (n above 31 fatal) -- */
extern uint32_t fs_upgrade_flags;
void fs_upgrade_set(uint32_t n);
void fs_upgrade_clear(uint32_t n);
int fs_upgrade_test(uint32_t n);         /* 1 when step n is pending */
int fs_upgrade_all_clear(void);          /* 1 when no step is pending */
void fs_upgrade_reset(void);             /* clears every step */

#ifdef __cplusplus
}
#endif
