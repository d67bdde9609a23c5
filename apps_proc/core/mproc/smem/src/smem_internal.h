// Shared memory's state and the layouts it reads and writes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "dal.h"
#include "err.h"
#include "shm_access.h"
#include "sim_cpu.h"
#include "smem.h"
#include "smem_log.h"
#include "spinlock.h"
#include "zvrt.h"
#include "zvrt_mem.h"
#include "msg.h"

// The subsystem id of the component's F3 messages.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace smem {

// ---- layouts shared with the other processors ----------------------------

struct heap_info {
    uint32_t initialised;
    uint32_t free_offset;
    uint32_t remaining;
    uint32_t reserved;
};
static_assert(sizeof(heap_info) == 16);

struct alloc_entry {
    uint32_t allocated;
    uint32_t offset;
    uint32_t size;
    uint32_t region;   // 0 main block; above 3: secondary region's base ORed in
};
static_assert(sizeof(alloc_entry) == 16 && offsetof(alloc_entry, region) == 12);

struct toc_entry {
    uint32_t offset;
    uint32_t size;
    uint32_t flags;
    uint16_t host0;
    uint16_t host1;
    uint32_t cache_line;
    uint8_t reserved[28];
};
static_assert(sizeof(toc_entry) == 48 && offsetof(toc_entry, host0) == 12 &&
              offsetof(toc_entry, cache_line) == 16);

struct toc_header {
    uint32_t magic;
    uint32_t version;
    uint32_t entries;
    uint8_t reserved[20];
};
static_assert(sizeof(toc_header) == 32);

struct partition_header {
    uint32_t magic;
    uint16_t host0;
    uint16_t host1;
    uint32_t size;
    uint32_t uncached_free;
    uint32_t cached_free;
    uint8_t reserved[12];
};
static_assert(sizeof(partition_header) == 32 && offsetof(partition_header, cached_free) == 16);

struct item_header {
    uint16_t canary;
    uint16_t id;
    uint32_t stored_size;
    uint16_t data_padding;
    uint16_t header_padding;
    uint32_t reserved;
};
static_assert(sizeof(item_header) == 16 && offsetof(item_header, data_padding) == 8);

static_assert(sizeof(smem_target_info) == 16 && offsetof(smem_target_info, phys_base) == 8);
static_assert(sizeof(smem_log_record) == 20 && offsetof(smem_log_record, data) == 8);

constexpr uint32_t kTocMagic = 0x434F5424;        // "$TOC"
constexpr uint32_t kPartitionMagic = 0x54525024;  // "$PRT"
constexpr uint16_t kCanary = 0xA5A5;
constexpr uint32_t kTocSize = 4096;
constexpr uint32_t kTocMaxEntries = 7;
constexpr uint32_t kPage = 4096;
constexpr uint32_t kHostCommon = 0xFFFE;
constexpr uint32_t kThisProcessorVersionWord = 8;

// Cache attributes of the pages shared memory maps.
constexpr uint32_t kUncached = 9, kCached = 4, kPerm = 6;

// The fixed area: items in the order they are laid out.
struct fixed_item {
    uint32_t id, size, offset;
};
constexpr fixed_item kFixed[] = {
    {0, 64, 0}, {3, 128, 64}, {1, 16, 192}, {2, 8192, 208}, {4, 8, 8400},
    {5, 4, 8408}, {6, 200, 8412}, {7, 32, 8612}, {8, 4, 8644},
};
constexpr uint32_t kFixedEnd = 8648;

// ---- this processor's state ----------------------------------------------

// What this processor knows of one remote host's partition.
struct slot {
    partition_header *header;
    uint32_t size;
    uint32_t cache_line;
    uint32_t uncached_free;
    uint32_t cached_free;
    uint32_t uncached_mapped_end;   // offsets from the header
    uint32_t cached_mapped_start;
    uint32_t uncached_items;
    uint32_t cached_items;
};

struct log_state {
    smem_log_record *records;
    volatile uint32_t *index;
    volatile uint32_t *wrap;      // null: no wrap counter
    uint64_t read_total;          // records the reader has passed
};

struct state {
    // Found before everything else (fixed items work before bring-up).
    bool located;
    uint32_t phys_base;
    uint32_t size;
    uint8_t *base;                // this processor's address of the block
    const smem_target_info *target_info;
    dal_device_handle hwio;
    uint32_t csr_base;            // "CORE_TOP_CSR"

    std::atomic<int> up;          // 0 down, 1 coming up, 2 up
    zvrt_mem_region region;
    uint32_t virt_base;           // the block's reserved virtual range
    heap_info *heap;
    alloc_entry *table;
    volatile uint32_t *barrier;
    slot slots[SMEM_NUM_HOSTS];

    // The secondary region: its allocation state lives only here.
    uint32_t sec_base;
    uint32_t sec_size;
    uint32_t sec_free;
    uint8_t *sec_host;

    // Spinlock layer.
    bool spin_ready;
    zvrt_mutex spin_mutex;
    uint32_t spin_count;
    volatile uint32_t *spin_words;   // item 7: recorded, the hardware mutexes are used
    uint32_t priority_word;          // nesting << 16 | the holder's own (base) priority
    uint32_t nesting[SPINLOCK_COUNT];
    bool owned[SPINLOCK_COUNT];

    // Event log.
    dal_device_handle log_timer;
    log_state logs[2];
};

extern state g;

// The processor's data memory barrier: it also orders the shared memory
// (shm_access.h).
inline void dmb() { sim_cpu_barrier(SIM_BARRIER_DMB); }

inline uint32_t round_up(uint32_t v, uint32_t to) { return (v + to - 1) / to * to; }

// A word the other processors write too: read and written whole.
inline uint32_t load(const volatile uint32_t *p) { return shm_load32(p); }
inline uint32_t load(const uint32_t &w) { return shm_load(w); }
inline uint16_t load(const uint16_t &w) { return shm_load(w); }
inline void store(uint32_t &w, uint32_t v) { shm_store(w, v); }
inline void store(uint16_t &w, uint16_t v) { shm_store(w, v); }
inline void store(volatile uint32_t *p, uint32_t v) { shm_store32(p, v); }

// Locating the block ("smem_dal.c").
void locate();
// Mapping ("smem_mapping_zvrt.c"): reserves the block's virtual range and
// maps [offset, offset + len) with the cache attribute; the length mapped,
// rounded out to whole pages.
void map_reserve();
uint32_t map_range(uint32_t offset, uint32_t len, uint32_t cache);
// Partitions ("smem_partition.c").
void partitions_scan();
// Under spinlock 3: 0 found, -4 not found.
int32_t partition_lookup(uint32_t host, uint32_t id, void **addr, uint32_t *size, uint32_t *flags);
int32_t partition_alloc(uint32_t host, uint32_t id, uint32_t size, bool cached, void **addr,
                        uint32_t *size_out, uint32_t *flags);
// Legacy heap, spinlock 3 held.
void *legacy_alloc_locked(uint32_t id, uint32_t size, bool secondary);
void *legacy_lookup_locked(uint32_t id, uint32_t *size);
// Spinlock layer set-up and the raw hardware mutex.
void spin_setup(volatile uint32_t *words, uint32_t count);
void hw_mutex_acquire(uint32_t n);
void hw_mutex_release(uint32_t n);
// Brings shared memory up unless it is.
void ensure_up();
// Lets the devices go and forgets everything (a test's fresh chip).
void reset();

}  // namespace smem
