// State of the dump tables and the trace save area.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dal.h"
#include "msg.h"
#include "sydb.h"
#include "zvrt.h"
#include "zvrt_guard.h"

// The subsystem id of the tables' F3 messages.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

static_assert(sizeof(sydb_table_entry) == 48);
static_assert(offsetof(sydb_table_entry, name) == 4);
static_assert(offsetof(sydb_table_entry, type) == 36);
static_assert(offsetof(sydb_table_entry, address) == 40);
static_assert(offsetof(sydb_table, count) == 4);
static_assert(offsetof(sydb_table, entries) == 8);
static_assert(SYDB_TABLE_SIZE(SYDB_PROC_TABLE_ENTRIES) == 1544);
static_assert(sizeof(trace_save_area) == 24);
static_assert(offsetof(trace_save_area, magic) == 4);
static_assert(offsetof(trace_save_area, length) == 20);

namespace sydb {

// The one memory region that holds the root table, this processor's table,
// the first entry's region descriptor and the region it describes.
struct TablesLayout {
    static constexpr uint32_t kRoot = 0;
    static constexpr uint32_t kRootSize = SYDB_TABLE_SIZE(1);
    static constexpr uint32_t kProc = 64;
    static constexpr uint32_t kProcSize = SYDB_TABLE_SIZE(SYDB_PROC_TABLE_ENTRIES);
    static constexpr uint32_t kDescriptor = kProc + kProcSize;
    static constexpr uint32_t kDescriptorSize = SYDB_DESCRIPTOR_WORDS * 4;
    static constexpr uint32_t kBuffer = kDescriptor + kDescriptorSize;
    static constexpr uint32_t kSize = kBuffer + SYDB_PRODUCT_BUFFER_SIZE;
};
static_assert(TablesLayout::kRootSize <= TablesLayout::kProc);
static_assert(TablesLayout::kDescriptorSize == 56);
static_assert(TablesLayout::kProc % 8 == 0 && TablesLayout::kDescriptor % 8 == 0);

struct SaveArea {
    trace_save_area *header;
    uint8_t *data;
};

struct State {
    zvrt::LazyMutex lock;      // the processor table and the debug region

    // Built by product_buffer_init.
    uint8_t *tables;           // host view of the tables' region
    uint32_t tables_virt;
    uint32_t tables_phys;
    sydb_table *built;         // this processor's table, when it was built
    // The table sydb_add_entry writes: found by sydb_init through the root.
    sydb_table *proc;

    // The debug region (sydb_init).
    bool ready;
    zvrt_mem_region region;
    uint8_t *region_virt;
    uint32_t region_phys;
    uint32_t region_size;

    // The trace save area (trace_save_area_init), read by the crash callback.
    bool save_started;
    int32_t save_result;
    bool save_laid_out;
    dal_device_handle tmc;
    SaveArea areas[TRACE_SAVE_AREAS];
};

extern State g;

// The dump mutex, made on first use.
zvrt_mutex *lock();

}  // namespace sydb
