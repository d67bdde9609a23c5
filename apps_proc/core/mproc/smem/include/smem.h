/*
 * Shared memory: the block every processor of the chip maps, divided into
 * numbered items. The first processor to allocate an item fixes its size
 * and place; later ones find it.
 *
 * Items 0 to 8 lie in the fixed area at the start of the block; higher ids
 * are allocated in the legacy heap (smem_alloc) or, through the extended
 * calls, in the partition this processor shares with a remote host. The
 * last 4 KB of the block hold the partitions' table of contents.
 *
 * Addresses handed out are addresses of this processor; sizes are bytes.
 * Structural faults of the shared layout are fatal errors; a size mismatch
 * or an exhausted heap is an F3 message and a null (or negative) result.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Item ids 0 to 497; 498 ends the id space and is never valid. */
typedef uint32_t smem_item_id;
#define SMEM_ITEM_COUNT 498u
#define SMEM_INVALID_ITEM 498u
#define SMEM_FIXED_ITEM_LAST 8u

/* Fixed items and the ids this system uses. */
enum {
    SMEM_ITEM_HEAP_INFO = 1,
    SMEM_ITEM_ALLOCATION_TABLE = 2,
    SMEM_ITEM_VERSION_INFO = 3,
    SMEM_ITEM_SPINLOCK_ARRAY = 7,
    SMEM_ITEM_BARRIER = 8,
    SMEM_ITEM_SMEM_LOG_IDX = 78,
    SMEM_ITEM_SMEM_LOG_EVENTS = 79,
    SMEM_ITEM_SMSM_SHARED_STATE = 85,
    SMEM_ITEM_SMD_VERSION = 107,
    SMEM_ITEM_SMSM_VERSION = 109,
    SMEM_ITEM_SMSM_INTR_MASK = 333,
    SMEM_ITEM_SMEM_LOG_WRAP = 417,
    SMEM_ITEM_SMSM_SIZE_INFO = 419,
    SMEM_ITEM_SMP2P_OUT_BASE = 427,   /* + remote host */
};

/* Hosts of the extended calls: this processor is 0; 0xFFFF asks for the
 * legacy heap. */
#define SMEM_HOST_APPS 0u
#define SMEM_HOST_MODEM 1u
#define SMEM_HOST_RPM 6u
#define SMEM_HOST_LEGACY 0xFFFFu
#define SMEM_NUM_HOSTS 7u

/* Request flags: bit 31 asks for (in) and reports (out) a cached item;
 * callers pass SMEM_FLAG_DEFAULT. */
#define SMEM_FLAG_CACHED 0x80000000u
#define SMEM_FLAG_DEFAULT 0x40000000u

/* Results of the extended calls. */
enum {
    SMEM_OK = 0,
    SMEM_ERROR = -1,          /* the legacy allocation failed */
    SMEM_INVALID_PARAM = -2,
    SMEM_NO_ROOM = -3,        /* the partition has no room (cached: gives no cache line) */
    SMEM_NOT_FOUND = -4,
    SMEM_SIZE_MISMATCH = -6,  /* exists with another size; address and size filled */
};

typedef struct smem_request {
    uint16_t remote_host;   /* 0..6, or SMEM_HOST_LEGACY */
    uint16_t item_id;
    uint32_t size;          /* in: requested; out: the item's size */
    void *addr;             /* out */
    uint32_t flags;
} smem_request;

/* Where the boot loader says shared memory is (written before this
 * processor starts). */
typedef struct smem_target_info {
    uint32_t magic;         /* SMEM_TARGET_INFO_MAGIC */
    uint32_t size;
    uint32_t phys_base;
    uint32_t reserved;
} smem_target_info;
#define SMEM_TARGET_INFO_MAGIC 0x49494953u   /* "SIII" */

/* Start-up hook "smem": brings shared memory up. */
void smem_init(void);
/* The target-information record (mapped once), or null when the register
 * block cannot be mapped or its address register holds 0. */
const smem_target_info *smem_target_info_map(void);
/* The size of the whole shared-memory region in bytes; a missing record or
 * one without the magic is fatal. */
uint32_t smem_get_total_size(void);

/* Ids 0..8: the fixed item when size equals its size (works before
 * smem_init, needs no lock), else null. Ids above 8: the legacy item,
 * allocated when absent; null on a size mismatch or an exhausted heap.
 * An id above 497 is fatal. */
void *smem_alloc(smem_item_id id, uint32_t size);
/* The item and its size, or null and size 0 when absent. Fatal above 497. */
void *smem_get_addr(smem_item_id id, uint32_t *size);
/* Allocates in the remote host's partition (legacy heap for host 0, 0xFFFF
 * and hosts without one): SMEM_OK, or the results above. */
int32_t smem_alloc_ex(smem_request *request);
/* Finds an item: SMEM_OK with address, size and flags; -2; -4. */
int32_t smem_get_addr_ex(smem_request *request);
/* Size of the partition shared with host (0: none). */
uint32_t smem_partition_size(uint32_t host);
/* Version items (3 and 107..131): ORs (version & mask) into this
 * processor's word and returns 1 when every other non-zero masked word
 * agrees, else 0 (and 0 for any other id). */
uint32_t smem_version_check(smem_item_id id, uint32_t version, uint32_t mask);
/* As smem_alloc for ids above 8, in the secondary region; null for 0..8. */
void *smem_alloc_secondary(smem_item_id id, uint32_t size);
uint32_t smem_host_count(void);
void smem_barrier_reset(void);

#ifdef __cplusplus
}
#endif
