// The trace save area: three areas in the debug region where a crash
// callback saves the trace memory controller's registers and buffer, so
// that they appear in the dump.
#include <cstring>

#include "err.h"
#include "sydb_internal.h"
#include "tmc.h"
#include "zvrt_guard.h"

namespace sydb {
namespace {

struct AreaPlace {
    uint32_t header;     // offset in the debug region
    uint32_t data;
    uint32_t capacity;
    uint32_t id;         // in the processor table
};
// Area 1: the on-chip buffer's registers, area 2: the router's, area 3: the
// on-chip buffer's contents.
constexpr AreaPlace kAreas[TRACE_SAVE_AREAS] = {
    {0x1000, 0x2000, TMC_REGISTER_SNAPSHOT_SIZE, TRACE_SAVE_ID_ETB_REGISTERS},
    {0x3000, 0x4000, TMC_REGISTER_SNAPSHOT_SIZE, TRACE_SAVE_ID_ETR_REGISTERS},
    {0x5000, 0x6000, 0xC000, TRACE_SAVE_ID_ETB_DATA},
};
static_assert(kAreas[2].data + kAreas[2].capacity <= TRACE_SAVE_FREE_OFFSET);

// The region's header; word 1 is the trace component's to set.
constexpr uint32_t kRegionHeader[TRACE_SAVE_REGION_HEADER_WORDS] = {
    TRACE_SAVE_REGION_MAGIC, 0, 1024, 4096, 0x3000, 0x5000, TRACE_SAVE_FREE_OFFSET, 0x12000,
    0x14000};

// The order in which the areas go into the processor table.
constexpr uint32_t kEntryOrder[TRACE_SAVE_AREAS] = {1, 0, 2};

void lay_out() {
    auto *words = reinterpret_cast<uint32_t *>(g.region_virt);
    for (uint32_t i = 0; i < TRACE_SAVE_REGION_HEADER_WORDS; ++i)
        if (i != 1) words[i] = kRegionHeader[i];
    for (uint32_t i = 0; i < TRACE_SAVE_AREAS; ++i) {
        const AreaPlace &p = kAreas[i];
        SaveArea &a = g.areas[i];
        a.header = reinterpret_cast<trace_save_area *>(g.region_virt + p.header);
        a.data = g.region_virt + p.data;
        *a.header = trace_save_area{};
        a.header->data_address = g.region_phys + p.data;
        a.header->capacity = p.capacity;
    }
    g.save_laid_out = true;
}

void mark(SaveArea &a, uint32_t length) {
    a.header->length = length;
    a.header->magic = SYDB_MAGIC;
}

using Snapshot = dal_result (*)(dal_device_handle, uint8_t *, uint32_t);

void save_registers(SaveArea &a, Snapshot snapshot) {
    if (a.header->magic == SYDB_MAGIC) return;
    if (snapshot(g.tmc, a.data, TMC_REGISTER_SNAPSHOT_SIZE) == DAL_SUCCESS)
        mark(a, TMC_REGISTER_SNAPSHOT_SIZE);
}

// On the fatal path, interrupts off: no locks, and every step skipped whose
// prerequisites are missing. An area already marked keeps what it holds.
void crash_save() {
    if (!g.save_laid_out || g.tmc == nullptr) return;
    uint32_t mode = 0;
    if (tmc_get_mode(g.tmc, &mode) != DAL_SUCCESS) return;
    if (mode != TMC_MODE_ETB && mode != TMC_MODE_ETR_MEMORY) return;
    tmc_flush(g.tmc, TMC_FLUSH_STOP);
    save_registers(g.areas[0], tmc_etb_register_snapshot);
    save_registers(g.areas[1], tmc_etr_register_snapshot);
    SaveArea &buffer = g.areas[2];
    if (mode != TMC_MODE_ETB || buffer.header->magic == SYDB_MAGIC) return;
    uint32_t length = 0;
    if (tmc_read(g.tmc, buffer.data, buffer.header->capacity, &length) != DAL_SUCCESS) return;
    // A length beyond the area would send the collector past it.
    mark(buffer, length < buffer.header->capacity ? length : buffer.header->capacity);
}

int32_t init_once() {
    const int32_t ready = sydb_init();
    if (ready != 1) return ready;
    if (g.region_size < TRACE_SAVE_FREE_OFFSET) return SYDB_ERROR;   // the areas would not fit
    lay_out();
    // Without the controller's driver the areas stay empty but are dumped.
    if (dal_string_device_attach(TMC_DEVICE_NAME, &g.tmc) != DAL_SUCCESS) g.tmc = nullptr;
    if (err_crash_cb_register(crash_save) != 1) return SYDB_ERROR;
    for (uint32_t i : kEntryOrder) {
        const sydb_entry e = {kAreas[i].id, SYDB_TYPE_REGION, g.region_phys + kAreas[i].header};
        const int32_t rc = sydb_add_entry(&e);
        if (rc != SYDB_SUCCESS) return rc;
    }
    return SYDB_SUCCESS;
}

}  // namespace
}  // namespace sydb

using namespace sydb;

extern "C" int32_t trace_save_area_init(void) {
    zvrt::MutexGuard guard(lock());
    if (!g.save_started) {
        g.save_started = true;
        g.save_result = init_once();
    }
    return g.save_result;
}
