/*
 * Packet buffers. A packet is a chain of dsm_items (pkt_ptr) taken from
 * fixed-size pools; an item may share another item's data (dup_ptr) so that
 * packets can be split, shared or trimmed without copying.
 *
 * Every operation that takes, changes or releases items records the caller's
 * file and line in them, so a leaked or doubly freed item names its last
 * user. Call through the DSM_* macros below to pass your own position.
 *
 * Operations marked (16) count in 16 bits; their _long forms in 32 bits.
 * A packet belongs to one thread at a time: packet operations take no lock,
 * only taking and returning items does (per pool).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dsm_pool.h"
#include "queue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dsm_item {
    q_link link;                /* first item of a queued packet; null otherwise */
    struct dsm_item *pkt_ptr;   /* next item of the packet */
    struct dsm_item *dup_ptr;   /* owner of the data this item shares */
    uint8_t *data_ptr;          /* first payload byte */
    uint32_t app_field;         /* user's; low 16 bits: bit length */
    void *app_ptr;              /* user's */
    dsm_pool *pool;
    uint16_t size;              /* bytes from data_ptr to the end of the data area */
    uint16_t used;              /* payload bytes at data_ptr */
    uint8_t references;         /* 0 while free */
    uint8_t kind;
    int8_t priority;            /* DSM_HIGHEST goes ahead on watermark queues */
    const char *last_file;
    uint32_t last_line;
    uint32_t header_guard;      /* DSM_HEADER_GUARD; the data area follows */
} dsm_item;

#define DSM_HIGHEST 127

/* Pad that puts every data area on a 32-byte boundary with the least slack. */
#define DSM_ITEM_DEFAULT_PAD \
    ((((sizeof(dsm_item) + 4u + 8u + 31u) / 32u) * 32u) - sizeof(dsm_item) - 4u)
/* Bytes an item costs besides its data: pad, header, trailer guard and its
 * free-stack entry (68 on a 32-bit build). */
#define DSM_ITEM_OVERHEAD \
    (DSM_ITEM_DEFAULT_PAD + sizeof(dsm_item) + 4u + sizeof(dsm_item *))
/* Block size that holds 'count' items of 'item_size' bytes (a multiple of
 * 32) wherever the block lies: the first item starts 4 bytes past the next
 * 64-byte boundary and the free stack is pointer-aligned. */
#define DSM_POOL_MEM_SIZE(count, item_size) \
    ((size_t)(count) * ((size_t)(item_size) + DSM_ITEM_OVERHEAD) + 63u + 4u + sizeof(void *))

/* The pools the start-up hook creates. */
#define DSM_SMALL_ITEM_SIZE 128u
#define DSM_LARGE_ITEM_SIZE 1024u
#define DSM_POOL_ITEM_COUNT 100u
/* Requests above this size prefer large items. */
#define DSM_SMALL_ITEM_LIMIT 512u

extern dsm_pool dsm_small_item_pool;
extern dsm_pool dsm_large_item_pool;
extern dsm_pool dsm_dup_item_pool;

/* Start-up hook: creates the three pools and their memory levels. */
void dsm_init(void);

/* Where the pools' events go (event 1926, low memory, from
 * dsm_new_buffer_if_available): the event service gives its
 * event_report_payload at its start-up. Null: not reported. */
typedef int (*dsm_event_fn)(uint32_t id, uint8_t length, const void *payload);
void dsm_set_event_reporter(dsm_event_fn fn);

/* ---- items ------------------------------------------------------------- */
/* Null when the pool is empty. */
dsm_item *dsm_new_buffer(dsm_pool *pool, const char *file, uint32_t line);
/* data_ptr moved 'offset' bytes in; null when offset exceeds the item size. */
dsm_item *dsm_new_buffer_reserved(dsm_pool *pool, uint32_t offset, const char *file,
                                  uint32_t line);
dsm_item *dsm_new_buffer_flexible(dsm_pool *pool, uint32_t size, int allow_small,
                                  const char *file, uint32_t line);
dsm_item *dsm_new_buffer_by_size(uint32_t size, int allow_small, const char *file,
                                 uint32_t line);
/* A large item when more than 'need' are free, else (allow_small) a small one. */
dsm_item *dsm_new_buffer_if_available(int allow_small, uint32_t need, const char *file,
                                      uint32_t line);
/* Releases one item; returns the rest of its packet. Null does nothing. */
dsm_item *dsm_free_buffer(dsm_item *item, const char *file, uint32_t line);

/* ---- packets ----------------------------------------------------------- */
/* Releases every item; *packet becomes null. */
void dsm_free_packet(dsm_item **packet, const char *file, uint32_t line);
uint32_t dsm_length_packet(const dsm_item *packet);
/* Links *tail behind *packet and clears *tail. */
void dsm_append(dsm_item **packet, dsm_item **tail, const char *file, uint32_t line);

/* Prepend / append bytes (null bytes: reserve without copying); return the
 * count written, short when 'pool' runs out. */
uint16_t dsm_pushdown(dsm_item **packet, const void *bytes, uint16_t count, dsm_pool *pool,
                      const char *file, uint32_t line);
uint32_t dsm_pushdown_long(dsm_item **packet, const void *bytes, uint32_t count,
                           dsm_pool *pool, const char *file, uint32_t line);
uint16_t dsm_pushdown_packed(dsm_item **packet, const void *bytes, uint16_t count,
                             dsm_pool *pool, const char *file, uint32_t line);
uint32_t dsm_pushdown_packed_long(dsm_item **packet, const void *bytes, uint32_t count,
                                  dsm_pool *pool, const char *file, uint32_t line);
uint16_t dsm_pushdown_tail(dsm_item **packet, const void *bytes, uint16_t count,
                           dsm_pool *pool, const char *file, uint32_t line);
uint32_t dsm_pushdown_tail_long(dsm_item **packet, const void *bytes, uint32_t count,
                                dsm_pool *pool, const char *file, uint32_t line);

/* Remove bytes from the front / back into buffer (null: drop them); items
 * that become empty are released. Return the count removed. */
uint32_t dsm_pullup(dsm_item **packet, void *buffer, uint32_t count, const char *file,
                    uint32_t line);
uint16_t dsm_pullup_short(dsm_item **packet, void *buffer, uint16_t count, const char *file,
                          uint32_t line);
uint16_t dsm_pull_tail(dsm_item **packet, void *buffer, uint16_t count, const char *file,
                       uint32_t line);
uint32_t dsm_pull_tail_long(dsm_item **packet, void *buffer, uint32_t count,
                            const char *file, uint32_t line);
/* -1 when empty. */
int32_t dsm_pull_u8(dsm_item **packet, const char *file, uint32_t line);
/* -1 when fewer than two bytes (those are consumed). */
int32_t dsm_pull_be16(dsm_item **packet, const char *file, uint32_t line);
/* 0 when fewer than four bytes (those are consumed). */
uint32_t dsm_pull_be32(dsm_item **packet, const char *file, uint32_t line);

/* Copy without removing. */
uint16_t dsm_extract(const dsm_item *packet, uint32_t offset, void *buffer, uint16_t count);
uint32_t dsm_extract_long(const dsm_item *packet, uint32_t offset, void *buffer,
                          uint32_t count);
/* 1 and the byte when one exists at the offset, else 0. */
int dsm_peek_byte(const dsm_item *packet, uint32_t offset, uint8_t *byte);
/* Seeks *packet to the item holding *offset (and *offset into it), and with
 * a buffer and count copies *count bytes from there; see dsm.cpp. */
int dsm_seek_extract(dsm_item **packet, uint32_t *offset, void *buffer, uint32_t *count);

/* Cuts *packet after 'offset' bytes; the rest goes to *tail (must be null).
 * Returns the bytes left in the head, 0 when 'pool' had no item. */
uint32_t dsm_split_packet(dsm_item **packet, dsm_item **tail, uint32_t offset,
                          dsm_pool *pool, const char *file, uint32_t line);
/* Builds *copy from items of 'pool' that share 'count' bytes of 'packet'
 * from 'offset' on; returns the bytes shared. */
uint16_t dsm_share_packet(dsm_item **copy, dsm_pool *pool, const dsm_item *packet,
                          uint32_t offset, uint16_t count, const char *file, uint32_t line);
uint32_t dsm_share_packet_long(dsm_item **copy, dsm_pool *pool, const dsm_item *packet,
                               uint32_t offset, uint32_t count, const char *file,
                               uint32_t line);
/* Appends items of a data-less pool that point at caller memory; returns
 * the bytes wrapped, 0 (nothing added) when the pool runs out. */
uint16_t dsm_wrap_external_buffer(dsm_item **packet, dsm_pool *pool, const void *address,
                                  uint16_t length, const char *file, uint32_t line);
uint32_t dsm_wrap_external_buffer_long(dsm_item **packet, dsm_pool *pool, const void *address,
                                       uint32_t length, const char *file, uint32_t line);
/* Keeps the first 'length' bytes, releases the rest. */
void dsm_keep_head(dsm_item **packet, uint32_t length, const char *file, uint32_t line);
/* Overwrites from 'offset' (shared data is copied first), appending past
 * the end; returns the count written. */
uint16_t dsm_write_at_offset(dsm_item **packet, dsm_pool *pool, uint32_t offset,
                             const void *bytes, uint16_t count, const char *file,
                             uint32_t line);
uint32_t dsm_write_at_offset_long(dsm_item **packet, dsm_pool *pool, uint32_t offset,
                                  const void *bytes, uint32_t count, const char *file,
                                  uint32_t line);

/* Calls callback for each contiguous piece of the range until one returns
 * non-zero; returns the last result (0 when none was called). */
typedef int (*dsm_walk_cb)(void *user, const uint8_t *address, uint32_t length);
int dsm_walk_bytes(const dsm_item *packet, uint32_t offset, uint32_t count, void *user,
                   dsm_walk_cb callback);

/* ---- convenience over the small and large pools ------------------------ */
/* Empty items enough to hold 'length'; null (nothing kept) on shortage. */
dsm_item *dsm_new_chain(dsm_pool *pool, uint32_t length, const char *file, uint32_t line);
dsm_item *dsm_new_chain_by_size(uint32_t length, const char *file, uint32_t line);
/* Small items whose 'used' covers 'length'. */
dsm_item *dsm_new_chain_sized(uint32_t length, const char *file, uint32_t line);
dsm_item *dsm_bytes_to_packet(const void *bytes, uint32_t count, const char *file,
                              uint32_t line);
dsm_item *dsm_bits_to_packet(const void *bytes, uint16_t bits, const char *file,
                             uint32_t line);
/* Pull at most 'size' bytes; bytes that do not fit stay in the packet.
 * Return the bytes / bits pulled. */
uint32_t dsm_packet_to_bytes(dsm_item **packet, void *buffer, uint32_t size, const char *file,
                             uint32_t line);
uint32_t dsm_packet_to_bits(dsm_item **packet, void *buffer, uint32_t size, const char *file,
                            uint32_t line);

#ifdef __cplusplus
}
#endif

/* ---- call-site macros: pass this file and line --------------------------- */
#ifdef __FILE_NAME__
#define DSM_FILE __FILE_NAME__
#else
#define DSM_FILE __FILE__
#endif

#define DSM_INIT_POOL(pool, block, block_size, item_size, pad_size, value) \
    dsm_init_pool((pool), (block), (block_size), (item_size), (pad_size), (value), DSM_FILE, __LINE__)
#define DSM_NEW_BUFFER(pool) dsm_new_buffer((pool), DSM_FILE, __LINE__)
#define DSM_NEW_BUFFER_RESERVED(pool, offset) \
    dsm_new_buffer_reserved((pool), (offset), DSM_FILE, __LINE__)
#define DSM_NEW_BUFFER_FLEXIBLE(pool, size, allow_small) \
    dsm_new_buffer_flexible((pool), (size), (allow_small), DSM_FILE, __LINE__)
#define DSM_NEW_BUFFER_BY_SIZE(size, allow_small) \
    dsm_new_buffer_by_size((size), (allow_small), DSM_FILE, __LINE__)
#define DSM_NEW_BUFFER_IF_AVAILABLE(allow_small, need) \
    dsm_new_buffer_if_available((allow_small), (need), DSM_FILE, __LINE__)
#define DSM_FREE_BUFFER(item) dsm_free_buffer((item), DSM_FILE, __LINE__)
#define DSM_FREE_PACKET(pp) dsm_free_packet((pp), DSM_FILE, __LINE__)
#define DSM_APPEND(pp, tail) dsm_append((pp), (tail), DSM_FILE, __LINE__)
#define DSM_PUSHDOWN(pp, bytes, count, pool) \
    dsm_pushdown((pp), (bytes), (count), (pool), DSM_FILE, __LINE__)
#define DSM_PUSHDOWN_LONG(pp, bytes, count, pool) \
    dsm_pushdown_long((pp), (bytes), (count), (pool), DSM_FILE, __LINE__)
#define DSM_PUSHDOWN_PACKED(pp, bytes, count, pool) \
    dsm_pushdown_packed((pp), (bytes), (count), (pool), DSM_FILE, __LINE__)
#define DSM_PUSHDOWN_PACKED_LONG(pp, bytes, count, pool) \
    dsm_pushdown_packed_long((pp), (bytes), (count), (pool), DSM_FILE, __LINE__)
#define DSM_PUSHDOWN_TAIL(pp, bytes, count, pool) \
    dsm_pushdown_tail((pp), (bytes), (count), (pool), DSM_FILE, __LINE__)
#define DSM_PUSHDOWN_TAIL_LONG(pp, bytes, count, pool) \
    dsm_pushdown_tail_long((pp), (bytes), (count), (pool), DSM_FILE, __LINE__)
#define DSM_PULLUP(pp, buffer, count) dsm_pullup((pp), (buffer), (count), DSM_FILE, __LINE__)
#define DSM_PULLUP_SHORT(pp, buffer, count) \
    dsm_pullup_short((pp), (buffer), (count), DSM_FILE, __LINE__)
#define DSM_PULL_TAIL(pp, buffer, count) \
    dsm_pull_tail((pp), (buffer), (count), DSM_FILE, __LINE__)
#define DSM_PULL_TAIL_LONG(pp, buffer, count) \
    dsm_pull_tail_long((pp), (buffer), (count), DSM_FILE, __LINE__)
#define DSM_PULL_U8(pp) dsm_pull_u8((pp), DSM_FILE, __LINE__)
#define DSM_PULL_BE16(pp) dsm_pull_be16((pp), DSM_FILE, __LINE__)
#define DSM_PULL_BE32(pp) dsm_pull_be32((pp), DSM_FILE, __LINE__)
#define DSM_SPLIT_PACKET(pp, tail, offset, pool) \
    dsm_split_packet((pp), (tail), (offset), (pool), DSM_FILE, __LINE__)
#define DSM_SHARE_PACKET(copy, pool, packet, offset, count) \
    dsm_share_packet((copy), (pool), (packet), (offset), (count), DSM_FILE, __LINE__)
#define DSM_SHARE_PACKET_LONG(copy, pool, packet, offset, count) \
    dsm_share_packet_long((copy), (pool), (packet), (offset), (count), DSM_FILE, __LINE__)
#define DSM_WRAP_EXTERNAL_BUFFER(pp, pool, address, length) \
    dsm_wrap_external_buffer((pp), (pool), (address), (length), DSM_FILE, __LINE__)
#define DSM_WRAP_EXTERNAL_BUFFER_LONG(pp, pool, address, length) \
    dsm_wrap_external_buffer_long((pp), (pool), (address), (length), DSM_FILE, __LINE__)
#define DSM_KEEP_HEAD(pp, length) dsm_keep_head((pp), (length), DSM_FILE, __LINE__)
#define DSM_WRITE_AT_OFFSET(pp, pool, offset, bytes, count) \
    dsm_write_at_offset((pp), (pool), (offset), (bytes), (count), DSM_FILE, __LINE__)
#define DSM_WRITE_AT_OFFSET_LONG(pp, pool, offset, bytes, count) \
    dsm_write_at_offset_long((pp), (pool), (offset), (bytes), (count), DSM_FILE, __LINE__)
#define DSM_NEW_CHAIN(pool, length) dsm_new_chain((pool), (length), DSM_FILE, __LINE__)
#define DSM_NEW_CHAIN_BY_SIZE(length) dsm_new_chain_by_size((length), DSM_FILE, __LINE__)
#define DSM_NEW_CHAIN_SIZED(length) dsm_new_chain_sized((length), DSM_FILE, __LINE__)
#define DSM_BYTES_TO_PACKET(bytes, count) \
    dsm_bytes_to_packet((bytes), (count), DSM_FILE, __LINE__)
#define DSM_BITS_TO_PACKET(bytes, bits) dsm_bits_to_packet((bytes), (bits), DSM_FILE, __LINE__)
#define DSM_PACKET_TO_BYTES(pp, buffer, size) \
    dsm_packet_to_bytes((pp), (buffer), (size), DSM_FILE, __LINE__)
#define DSM_PACKET_TO_BITS(pp, buffer, size) \
    dsm_packet_to_bits((pp), (buffer), (size), DSM_FILE, __LINE__)
