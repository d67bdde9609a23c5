// Global context: records in shared-memory item 404 under a cross-processor
// lock (hardware mutex register and a lock word in the area).
#include "dal_glb_ctx.h"

#include <cstring>

#include "chipinfo.h"
#include "dal.h"
#include "err.h"
#include "hw_io.h"
#include "hwio.h"
#include "shm_access.h"
#include "sim_cpu.h"
#include "smem.h"
#include "zvrt.h"

namespace {

static_assert(sizeof(dal_glb_ctx_header) == 32);
static_assert(offsetof(dal_glb_ctx_header, lock) == 16);

constexpr char k_spinlock_name[] = "dalspinlock";
constexpr uint32_t k_name_cmp = 11;
constexpr uint32_t k_retries = 500;
constexpr xo_ticks k_one_ms = 19200;
constexpr uint32_t k_mutex_block = 0x5000;
constexpr uint32_t k_mutex_stride = 0x1000;

struct glb_state {
    bool ready;
    zvrt_mutex local;
    uint8_t *item;       // shared-memory item the records live in
    uint8_t *area;
    uint32_t hw_mutex;   // register address; 0: software lock alone
};

glb_state g_glb;

dal_glb_ctx_header *first() { return reinterpret_cast<dal_glb_ctx_header *>(g_glb.area); }

bool name_matches(const dal_glb_ctx_header *rec, const char *name) {
    // Names are kept to 11 characters; a shorter name must end where the
    // record's does, so that "DAL" does not find "DALTLMM".
    return std::strncmp(rec->name, name, k_name_cmp) == 0;
}

int32_t soft_lock() {
    uint32_t &word = first()->lock;
    for (uint32_t i = 0; shm_load(word) != 0; ++i) {
        if (i == k_retries) return -1;
        zvrt_sleep(k_one_ms);
    }
    shm_store(word, 1u);
    sim_cpu_barrier(SIM_BARRIER_DMB);   // the lock is seen taken before the records are read
    return 0;
}

void soft_unlock() {
    sim_cpu_barrier(SIM_BARRIER_DMB);   // the records are written before the lock is seen free
    shm_store(first()->lock, 0u);
}

int32_t xproc_lock() {
    if (g_glb.hw_mutex != 0) {
        for (uint32_t i = 0;; ++i) {
            out_dword(g_glb.hw_mutex, 1);
            if ((in_dword(g_glb.hw_mutex) & 0xFFu) == 1) break;
            if (i == k_retries) return -1;
            zvrt_sleep(k_one_ms);
        }
    }
    if (soft_lock() != 0) {
        if (g_glb.hw_mutex != 0) out_dword(g_glb.hw_mutex, 0);
        return -1;
    }
    return 0;
}

void xproc_unlock() {
    soft_unlock();
    if (g_glb.hw_mutex != 0) out_dword(g_glb.hw_mutex, 0);
}

// Older families below version 2 have no hardware mutex for this.
uint32_t choose_hw_mutex() {
    dal_device_handle chip = nullptr;
    if (dal_device_attach(DAL_DEVICE_ID_CHIP_INFO, &chip) != DAL_SUCCESS) ERR_FATAL(0, 0, 0);
    uint32_t family = 0, version = 0;
    chipinfo_get_chip_family(chip, &family);
    chipinfo_get_chip_version(chip, &version);
    dal_device_detach(chip);
    if ((family == CHIPINFO_FAMILY_OLD_A || family == CHIPINFO_FAMILY_OLD_B) &&
        version < 0x00020000u) {
        return 0;
    }
    dal_prop_handle global{};
    dal_prop_value v{};
    if (dal_sys_get_property_handle(0, &global) != 0 ||
        dal_sys_get_property_value(&global, "GlbCtxtHWMutexNumber", 0, &v) != 0) {
        return 0;
    }
    dal_device_handle hwio = nullptr;
    uint32_t base = 0;
    if (dal_device_attach(DAL_DEVICE_ID_HWIO, &hwio) != DAL_SUCCESS) ERR_FATAL(1, 0, 0);
    if (hwio_map_named_region(hwio, "CORE_TOP_CSR", &base) != DAL_SUCCESS) ERR_FATAL(2, 0, 0);
    dal_device_detach(hwio);
    return base + k_mutex_block + v.val.number * k_mutex_stride;
}

// Walks the records: the one named name, or (name null) free space of at
// least want bytes at the end of the used part.
uint8_t *walk(const char *name, uint32_t want) {
    uint8_t *p = g_glb.area;
    uint32_t left = DAL_GLB_CTX_AREA_SIZE;
    while (left >= sizeof(dal_glb_ctx_header)) {
        auto *rec = reinterpret_cast<dal_glb_ctx_header *>(p);
        if (rec->size == 0 || rec->size > left) break;
        if (name != nullptr && name_matches(rec, name)) return p;
        left -= rec->size;
        p += rec->size;
    }
    if (name == nullptr && left >= want) return p;
    return nullptr;
}

}  // namespace

extern "C" {

// dal_glbctxt_init: finds or lays out the shared area and its lock.
int32_t dal_glb_ctx_init(void) {
    if (g_glb.ready) {
        // The records follow the item: shared memory laid out afresh (a new
        // chip under a test) no longer holds it where it was found.
        uint32_t size = 0;
        if (smem_get_addr(DAL_GLB_CTX_SMEM_ID, &size) == g_glb.item) return 0;
        g_glb = glb_state{};
    }
    zvrt_mutex_init(&g_glb.local);
    zvrt_mutex_lock(&g_glb.local);
    uint8_t *item = static_cast<uint8_t *>(smem_alloc(DAL_GLB_CTX_SMEM_ID, DAL_GLB_CTX_SMEM_SIZE));
    if (item == nullptr) {
        zvrt_mutex_unlock(&g_glb.local);
        zvrt_mutex_destroy(&g_glb.local);
        return -1;
    }
    const uint32_t skew = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(item) % 4096u);
    const uint32_t distance = skew != 0 ? 4096u - skew : 0u;
    if (distance != 0) std::memcpy(item, &distance, sizeof distance);
    g_glb.item = item;
    g_glb.area = item + distance;
    g_glb.hw_mutex = choose_hw_mutex();
    if (xproc_lock() != 0) {
        zvrt_mutex_unlock(&g_glb.local);
        return -1;
    }
    if (std::strncmp(first()->name, k_spinlock_name, k_name_cmp) != 0) {
        std::memset(g_glb.area, 0, DAL_GLB_CTX_AREA_SIZE);
        first()->size = sizeof(dal_glb_ctx_header);
        std::memcpy(first()->name, k_spinlock_name, sizeof k_spinlock_name);
        first()->lock = 1;   // held by us until the release below
    }
    xproc_unlock();
    g_glb.ready = true;
    zvrt_mutex_unlock(&g_glb.local);
    return 0;
}

int32_t dal_glb_ctx_lock(void) {
    if (!g_glb.ready) return -1;
    zvrt_mutex_lock(&g_glb.local);
    if (xproc_lock() != 0) {
        zvrt_mutex_unlock(&g_glb.local);
        return -1;
    }
    return 0;
}

void dal_glb_ctx_unlock(void) {
    xproc_unlock();
    zvrt_mutex_unlock(&g_glb.local);
}

int32_t dal_glb_ctx_alloc(const char *name, uint32_t size, uint32_t, dal_glb_ctx_header **out) {
    // A record smaller than its header would overlap the next one.
    if (name == nullptr || out == nullptr || size < sizeof(dal_glb_ctx_header) ||
        size > DAL_GLB_CTX_AREA_SIZE) {
        return -1;
    }
    if (dal_glb_ctx_init() != 0) return -1;
    size = (size + 15u) & ~15u;
    if (dal_glb_ctx_lock() != 0) return -1;
    uint8_t *rec = walk(name, 0);
    if (rec == nullptr) {
        rec = walk(nullptr, size);
        if (rec != nullptr) {
            auto *h = reinterpret_cast<dal_glb_ctx_header *>(rec);
            std::memset(h, 0, sizeof *h);
            h->size = size;
            std::strncpy(h->name, name, k_name_cmp);
        }
    }
    dal_glb_ctx_unlock();
    *out = reinterpret_cast<dal_glb_ctx_header *>(rec);
    return rec != nullptr ? 0 : -1;
}

int32_t dal_glb_ctx_find(const char *name, dal_glb_ctx_header **out) {
    if (name == nullptr || out == nullptr) return -1;
    if (dal_glb_ctx_init() != 0) return -1;
    if (dal_glb_ctx_lock() != 0) return -1;
    uint8_t *rec = walk(name, 0);
    dal_glb_ctx_unlock();
    *out = reinterpret_cast<dal_glb_ctx_header *>(rec);
    return rec != nullptr ? 0 : -1;
}

}  // extern "C"
