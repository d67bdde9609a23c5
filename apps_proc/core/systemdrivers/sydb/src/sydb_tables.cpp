// The dump tables: built at start-up, found again through the root table,
// and extended by the components that want regions in the dump.
#include <cstring>

#include "chipinfo.h"
#include "err.h"
#include "hw_io.h"
#include "msg.h"
#include "sydb_internal.h"
#include "tmc.h"
#include "zvrt_guard.h"

namespace sydb {

State g;

namespace {

using L = TablesLayout;

// The debug region takes the largest of these that the memory service can
// give at the trace memory's address.
constexpr uint32_t kRegionSizes[] = {0x80000, 0x40000, 0x20000, 0x10000};

volatile uint32_t *cookie_word() {
    uint8_t *imem = shared_imem_block();
    if (imem == nullptr) ERR_FATAL(0, 0, 0);
    return reinterpret_cast<volatile uint32_t *>(imem + SYDB_COOKIE_OFFSET);
}

struct View {
    uint8_t *host;
    uint32_t virt;
    uint32_t phys;
};

// Where a mapped region is: fatal when it has no host view or no physical
// address.
View region_view(zvrt_mem_region region) {
    zvrt_mem_region_attr attr;
    if (zvrt_mem_region_attr_get(region, &attr) != ZVRT_EOK) ERR_FATAL(0, 0, 0);
    View v{static_cast<uint8_t *>(sim_phys_to_virt(attr.virtaddr)), attr.virtaddr,
           zvrt_lookup_physaddr(attr.virtaddr)};
    if (v.host == nullptr || v.phys == 0) ERR_FATAL(attr.virtaddr, v.phys, attr.size);
    return v;
}

// The tables live in a memory region of their own, so that each has a
// physical address the dump collector can follow; zeroed, as the root table
// starts empty.
void tables_create() {
    zvrt_mem_pool pool = nullptr;
    if (zvrt_mem_pool_attach("DEFAULT_PHYSPOOL", &pool) != ZVRT_EOK) ERR_FATAL(0, 0, 0);
    zvrt_mem_region_attr attr;
    zvrt_mem_region_attr_init(&attr);
    zvrt_mem_region region = nullptr;
    const zvrt_result rc = zvrt_mem_region_create(&region, L::kSize, pool, &attr);
    if (rc != ZVRT_EOK) ERR_FATAL(rc, L::kSize, 0);
    const View v = region_view(region);
    g.tables = v.host;
    g.tables_virt = v.virt;
    g.tables_phys = v.phys;
    std::memset(g.tables, 0, L::kSize);
}

sydb_table *table_at(uint32_t offset) { return reinterpret_cast<sydb_table *>(g.tables + offset); }

void entry_set(sydb_table_entry &e, uint32_t id, uint32_t type, uint64_t address) {
    e = sydb_table_entry{};
    e.id = id;
    e.type = type;
    e.address = address;
}

void clean(uint32_t offset, uint32_t size) {
    zvrt_mem_cache_clean(g.tables_virt + offset, size, ZVRT_CACHE_OP_CLEAN, ZVRT_CACHE_DATA);
}

// This processor's table with its first entry: a region descriptor.
void tables_fill() {
    sydb_table *proc = table_at(L::kProc);
    proc->version = SYDB_TABLE_VERSION;
    sydb_table *root = table_at(L::kRoot);
    root->version = SYDB_TABLE_VERSION;
    root->count = 1;
    entry_set(root->entries[0], 0, SYDB_TYPE_TABLE, g.tables_phys + L::kProc);

    auto *descriptor = reinterpret_cast<uint32_t *>(g.tables + L::kDescriptor);
    descriptor[SYDB_DESCRIPTOR_ADDRESS_WORD] = g.tables_phys + L::kBuffer;
    descriptor[SYDB_DESCRIPTOR_LENGTH_WORD] = SYDB_PRODUCT_BUFFER_SIZE;
    entry_set(proc->entries[0], 0, SYDB_TYPE_REGION, g.tables_phys + L::kDescriptor);
    proc->count = 1;
    g.built = proc;

    clean(L::kRoot, L::kRootSize);
    clean(L::kProc, L::kProcSize);
}

bool region_create() {
    zvrt_mem_pool pool = nullptr;
    if (zvrt_mem_pool_attach(TMC_TRACE_MEMORY_POOL, &pool) != ZVRT_EOK) return false;
    for (uint32_t size : kRegionSizes) {
        zvrt_mem_region_attr attr;
        zvrt_mem_region_attr_init(&attr);
        // Uncached device memory at the trace memory's own address: the
        // trace hardware writes it behind the processor's back.
        attr.kind = ZVRT_MEM_REGION_KIND_PHYS;
        attr.cache_mode = ZVRT_MEM_CACHE_MODE_DEVICE_NONSHARED;
        attr.cache_attr = ZVRT_CACHE_NONSHARED_DEVICE;
        attr.perm = ZVRT_PERM_READ | ZVRT_PERM_WRITE | ZVRT_PERM_EXECUTE;
        attr.physaddr = TMC_TRACE_MEMORY_PHYS;
        zvrt_mem_region region = nullptr;
        if (zvrt_mem_region_create(&region, size, pool, &attr) != ZVRT_EOK) continue;
        const View v = region_view(region);
        g.region = region;
        g.region_virt = v.host;
        g.region_phys = v.phys;
        g.region_size = size;
        return true;
    }
    return false;
}

// This processor's table, when the cookie leads to a root table that points
// at the one built at start-up. Only that table is ever written: an address
// read from memory is never followed.
sydb_table *proc_table_find() {
    const uint32_t cookie = *cookie_word();
    if (cookie == SYDB_MAGIC || cookie == 0 || g.tables == nullptr) return nullptr;
    const sydb_table *root = table_at(L::kRoot);
    const uint32_t count = root->count < 1 ? root->count : 1;
    for (uint32_t i = 0; i < count; ++i) {
        const sydb_table_entry &e = root->entries[i];
        if (e.id == 0 && e.type == SYDB_TYPE_TABLE && e.address != 0 && g.built != nullptr &&
            e.address == g.tables_phys + L::kProc)
            return g.built;
    }
    return nullptr;
}

}  // namespace

zvrt_mutex *lock() { return g.lock.get(); }

}  // namespace sydb

using namespace sydb;

extern "C" {

void product_buffer_init(void) {
    // Once per boot: whatever an earlier kernel left is forgotten.
    g = State{};
    zvrt::MutexGuard guard(lock());
    volatile uint32_t *cookie = cookie_word();
    tables_create();
    if (*cookie != SYDB_MAGIC) {
        // No dump collector asked: the tables stay empty.
        *cookie = SYDB_MAGIC;
    } else {
        tables_fill();
    }
    *cookie = g.tables_phys + L::kRoot;
}

int32_t sydb_init(void) {
    zvrt::MutexGuard guard(lock());
    if (g.ready) return 1;
    if (!region_create()) {
        MSG_LOG(MSG_LVL_ERROR, "sydb_init: no debug region at 0x%08x",
            TMC_TRACE_MEMORY_PHYS);
        return SYDB_ERROR;
    }
    g.proc = proc_table_find();
    if (g.proc == nullptr)
        MSG_LOG(MSG_LVL_HIGH, "sydb_init: no dump table of this processor");
    g.ready = true;
    return 1;
}

int32_t sydb_get_region(zvrt_mem_region *region_out, uint8_t **virt_out, uint32_t *phys_out) {
    if (region_out == nullptr || virt_out == nullptr || phys_out == nullptr) return SYDB_ERROR_NULL;
    zvrt::MutexGuard guard(lock());
    if (!g.ready) return SYDB_ERROR_NOT_READY;
    *region_out = g.region;
    *virt_out = g.region_virt;
    *phys_out = g.region_phys;
    return SYDB_SUCCESS;
}

int32_t sydb_add_entry(const sydb_entry *entry) {
    if (entry == nullptr) return SYDB_ERROR_NULL;
    zvrt::MutexGuard guard(lock());
    if (!g.ready || g.proc == nullptr) return SYDB_ERROR_NOT_READY;
    if (g.proc->count >= SYDB_PROC_TABLE_ENTRIES) return SYDB_ERROR_FULL;
    entry_set(g.proc->entries[g.proc->count], entry->id, entry->type, entry->address);
    ++g.proc->count;
    return SYDB_SUCCESS;
}

}  // extern "C"
