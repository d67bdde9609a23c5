// The core OS layer's state: pools, tracked blocks, DMA blocks, jobs and the
// job thread.
#pragma once

#include "hsu_os_abstract.h"
#include "jos.h"

namespace jos {

constexpr uint32_t kHeadGuard = 0x2B1A11CCu;
constexpr uint32_t kHeadGuardEnd = 0xD4E5EE33u;
constexpr uint32_t kTailGuard0 = 0x3C2B22DDu;
constexpr uint32_t kTailGuard1 = 0xC3D4DD22u;
constexpr uint32_t kDmaFreeMarker = 0xAABB00CCu;
constexpr uint32_t kPage = 4096;

// Header of a tracked block. The user area follows it; the two trailing
// guards lie at (requested size rounded down to 4) + 4 into the user area.
struct BlockHeader {
    uint32_t guard;
    uint32_t line;
    const char *file;
    uint32_t requested;
    uint32_t block_size;      // header included
    BlockHeader *self;
    void *user;
    uint32_t freed;
    uint32_t number;          // allocation number
    BlockHeader *next;        // live list, or its free list
    BlockHeader *prev;
    uint32_t klass;           // size class; JOS_MEM_CLASSES above them
    uint32_t guard_end;
};
static_assert(sizeof(BlockHeader) % 8 == 0, "user areas stay 8-byte aligned");
static_assert(sizeof(BlockHeader) + 4 + 8 <= JOS_MEM_OVERHEAD, "the overhead holds header and guards");

struct Pool {
    uint8_t *base;
    uint32_t phys;
    uint32_t size;
    uint32_t used;
};

}  // namespace jos

// DMA block record (free list and trace list).
struct jdma_block {
    uint8_t *virt;
    uint32_t phys;
    uint32_t size;
    uint16_t alignment;
    uint16_t flags;           // bit 0 cached kind, 1 in one page, 2 has owner, 3 placeholder
    uintptr_t owner;
    jdma_block *next;         // free list
    jdma_block *trace_next;   // live blocks
};

struct jtask {
    jtask *next;              // pending list, by due time
    hsu_os_time due;
    uint8_t thread_index;
    jtask_fn fn;
    void *arg;
    uint8_t state;
    const char *file;         // of the last scheduling
    uint32_t line;
};

struct jinterrupt {
    uint32_t bus;
    hsu_os_isr_fn isr;
    void *isr_arg;
    jtask_fn dsr;
    void *dsr_arg;
    jtask *job;
};

namespace jos {

constexpr uint16_t kDmaCached = 0x1, kDmaOnePage = 0x2, kDmaOwner = 0x4, kDmaPlaceholder = 0x8;

enum : uint8_t { kIdle = 0, kRunning = 1, kPending = 2, kPendingAgain = 3, kStopping = 4 };

struct JobThread {
    uint32_t sync;
    zvrt_thread thread;
    uint8_t flags;            // bit 0 initialised, 1 created, 2 run, 3 exited, 4 woken
    uint8_t wait_state;       // 1 waiting, 2 running a job
    uint32_t wakeups;
    jtask *current;
    jtask *pending;           // the pending list
};
constexpr uint8_t kThreadInit = 0x1, kThreadCreated = 0x2, kThreadRun = 0x4, kThreadExited = 0x8,
                  kThreadWoken = 0x10;

struct State {
    Pool pools[JOS_MEM_POOLS];
    BlockHeader *free_lists[JOS_MEM_CLASSES];
    BlockHeader *large_free;
    BlockHeader *live;
    uint32_t next_number;
    jos_mem_stats stats;
    uint32_t ram_max;         // high-water of tracked bytes, for the report
    jdma_block *dma_free;
    jdma_block *dma_live;
    JobThread jobs;
    uint32_t registry_mutex;
    bool registry_created;
    uint8_t debug_levels[JOS_DEBUG_MODULES];
};
extern State g;

// Raw memory from the pools (8-byte rounded); null when none is left.
void *pool_alloc(uint32_t size);
uint32_t phys_of(const void *p);
uint32_t class_size(uint32_t klass);

// The job layer's start and stop (jos_init/jos_uninit).
int jobs_start();
void jobs_stop();

// Tests: everything back to the state of a fresh process.
void reset();

}  // namespace jos
