// SMSM: the shared state words, their masks and the local callbacks.
#include "smsm_internal.h"

#include <atomic>
#include <new>

#include "err.h"
#include "memheap.h"
#include "msg.h"
#include "shm_access.h"
#include "sim_cpu.h"
#include "smem.h"
#include "zvrt_guard.h"

namespace smsm {

state g;

namespace {

constexpr const char *kFile = "smsm.c";
constexpr const char *kOsFile = "smsm_zvrt.c";
constexpr uint32_t kDefaultHosts = 5, kDefaultEntries = 8;
constexpr uint32_t kVersion = 1, kVersionMask = 0xFFFFFFFF;
// Entry i (0..3) belongs to host i; 4..7 to nobody.
constexpr uint32_t kOwners[SMSM_MAX_ENTRIES] = {0, 1, 2, 3, kNoHost, kNoHost, kNoHost, kNoHost};

// The processor's data memory barrier: it also orders the shared memory.
void dmb() { sim_cpu_barrier(SIM_BARRIER_DMB); }

void check_entry(uint32_t entry) {
    if (entry >= g.entries || entry >= SMSM_MAX_ENTRIES) ERR_FATAL_IN(kFile, entry, g.entries, 0);
}

// The shared words, read and written whole: an entry's state, and the
// mask of the bits a host is interrupted for.
uint32_t load_state(uint32_t entry) { return shm_load32(&g.states[entry]); }
void store_state(uint32_t entry, uint32_t v) { shm_store32(&g.states[entry], v); }
volatile uint32_t *mask_at(uint32_t entry, uint32_t host) { return &g.masks[entry * g.hosts + host]; }
uint32_t load_mask(uint32_t entry, uint32_t host) { return shm_load32(mask_at(entry, host)); }
void store_mask(uint32_t entry, uint32_t host, uint32_t v) { shm_store32(mask_at(entry, host), v); }

// Callbacks of the entry whose mask covers a changed bit, in registration
// order; the caller holds the lock.
void notify(uint32_t entry, uint32_t old_state, uint32_t new_state) {
    const uint32_t changed = old_state ^ new_state;
    // A callback may deregister itself: its successor is taken first.
    for (cb_record *r = g.cbs[entry], *next; r != nullptr; r = next) {
        next = r->next;
        if (r->mask & changed) r->cb(entry, old_state, new_state, r->data);
    }
}

// Interrupts every other wired host whose mask for entry covers a changed bit.
void interrupt_watchers(uint32_t entry, uint32_t changed) {
    const uint32_t hosts = g.hosts < kInterruptHosts ? g.hosts : kInterruptHosts;
    for (uint32_t h = 0; h < hosts; ++h) {
        const intr_record &r = g.intr[h];
        if (h == g.this_host || r.source == kNoHost || r.destination == kNoHost) continue;
        if (load_mask(entry, h) & changed) intr_send(h);
    }
}

void recompute_mask(uint32_t entry) {
    uint32_t mask = 0;
    for (cb_record *r = g.cbs[entry]; r != nullptr; r = r->next) mask |= r->mask;
    store_mask(entry, g.this_host, mask);
    dmb();
}

}  // namespace

void reset() {
    if (g.intc != nullptr) dal_device_detach(g.intc);
    if (g.ipc != nullptr) dal_device_detach(g.ipc);
    g.~state();
    new (&g) state{};
}

void process_host(uint32_t host) {
    const uint32_t rows = g.entries < SMSM_MAX_ENTRIES ? g.entries : SMSM_MAX_ENTRIES;
    for (uint32_t e = 0; e < rows; ++e) {
        if (g.ent[e].owner != host) continue;
        zvrt::MutexGuard lock(&g.mutex);
        uint32_t last = g.ent[e].last;
        const uint32_t now = load_state(e);
        g.ent[e].last = now;
        if (last == now) continue;
        MSG_LOG(MSG_LVL_HIGH, "SMSM: host %d entry %d state 0x%08x -> 0x%08x", host, e,
            last, now);
        // A change of the error bit is reported on its own, before the rest.
        if ((last ^ now) & SMSM_IN_ERROR) {
            notify(e, last, last ^ SMSM_IN_ERROR);
            last ^= SMSM_IN_ERROR;
        }
        if (last != now) notify(e, last, now);
    }
}

}  // namespace smsm

using namespace smsm;

extern "C" {

void smsm_init(void) {
    if (g.up) return;
    reset();
    g.this_host = kThisHost;
    auto *size_info = static_cast<volatile uint32_t *>(smem_alloc(SMEM_ITEM_SMSM_SIZE_INFO, 16));
    if (size_info == nullptr) ERR_FATAL_IN(kFile, 0, 0, 0);
    g.hosts = shm_load32(&size_info[0]);
    g.entries = shm_load32(&size_info[1]);
    if (g.hosts == 0) {
        g.hosts = kDefaultHosts;
        g.entries = kDefaultEntries;
    }
    if (g.hosts > kMaxHosts || g.hosts == 0 || g.entries < g.hosts)
        ERR_FATAL_IN(kFile, g.hosts, g.entries, 0);

    // The counts are the modem's: the item sizes are worked out in 64 bits,
    // so a count whose product passes 32 bits cannot name a small item that
    // the state and mask words would then overrun.
    const uint64_t states_size = uint64_t{g.entries} * 4;
    const uint64_t masks_size = uint64_t{g.hosts} * 4 * g.entries;
    if (masks_size > 0xFFFFFFFFull) ERR_FATAL_IN(kFile, g.hosts, g.entries, 0);

    zvrt_mutex_init(&g.mutex);
    g.states = static_cast<volatile uint32_t *>(
        smem_alloc(SMEM_ITEM_SMSM_SHARED_STATE, static_cast<uint32_t>(states_size)));
    g.masks = static_cast<volatile uint32_t *>(
        smem_alloc(SMEM_ITEM_SMSM_INTR_MASK, static_cast<uint32_t>(masks_size)));
    if (g.states == nullptr || g.masks == nullptr) ERR_FATAL_IN(kFile, g.hosts, g.entries, 0);
    const uint32_t rows = g.entries < SMSM_MAX_ENTRIES ? g.entries : SMSM_MAX_ENTRIES;
    for (uint32_t e = 0; e < rows; ++e) store_mask(e, g.this_host, 0);

    for (uint32_t e = 0; e < SMSM_MAX_ENTRIES; ++e) g.ent[e] = entry_record{e, kOwners[e], 0};
    intr_setup();

    for (uint32_t e = 0; e < rows; ++e) g.ent[e].last = load_state(e);
    g.up = true;
    if ((load_state(SMSM_APPS_STATE) & SMSM_STARTED) == 0)
        smsm_state_modify(SMSM_APPS_STATE, 0xFFFFFFFFu, SMSM_STARTED_FROM_RESET | SMSM_STARTED);
    if (smem_version_check(SMEM_ITEM_SMSM_VERSION, kVersion, kVersionMask) != 1)
        ERR_FATAL_IN(kFile, kVersion, 0, 0);
}

uint32_t smsm_state_get(uint32_t entry) {
    if (!g.up) ERR_FATAL_IN(kFile, entry, 0, 0);
    check_entry(entry);
    return load_state(entry);
}

void smsm_state_modify(uint32_t entry, uint32_t clear_mask, uint32_t set_mask) {
    if (!g.up) ERR_FATAL_IN(kFile, entry, 0, 0);
    check_entry(entry);
    if (g.ent[entry].owner != g.this_host) ERR_FATAL_IN(kFile, entry, g.ent[entry].owner, 0);
    zvrt::MutexGuard lock(&g.mutex);
    const uint32_t old_state = load_state(entry);
    const uint32_t new_state = (old_state & ~clear_mask) | set_mask;
    store_state(entry, new_state);
    g.ent[entry].last = new_state;
    dmb();
    if (old_state == new_state) return;
    interrupt_watchers(entry, old_state ^ new_state);
    notify(entry, old_state, new_state);
}

void smsm_state_set(uint32_t entry, uint32_t bits) { smsm_state_modify(entry, 0, bits); }
void smsm_state_clear(uint32_t entry, uint32_t bits) { smsm_state_modify(entry, bits, 0); }

uint32_t smsm_cb_register(uint32_t entry, uint32_t mask, smsm_cb_type cb, void *data) {
    if (!g.up) ERR_FATAL_IN(kFile, entry, 0, 0);
    check_entry(entry);
    if (cb == nullptr) ERR_FATAL_IN(kFile, entry, mask, 0);
    zvrt::MutexGuard lock(&g.mutex);
    uint32_t result = 2;
    cb_record *r = g.cbs[entry];
    while (r != nullptr && !(r->cb == cb && r->data == data)) r = r->next;
    if (r != nullptr) {
        r->mask |= mask;
    } else {
        r = static_cast<cb_record *>(sys_malloc(sizeof(cb_record)));
        if (r == nullptr) ERR_FATAL_IN(kOsFile, entry, mask, 0);
        *r = cb_record{mask, cb, data, nullptr};
        cb_record **tail = &g.cbs[entry];
        while (*tail != nullptr) tail = &(*tail)->next;
        *tail = r;
        // The newly watched bits start from their current values, so no
        // stale change is reported.
        const uint32_t now = load_state(entry);
        g.ent[entry].last = (mask & now) | (g.ent[entry].last & ~mask);
        result = 1;
    }
    store_mask(entry, g.this_host, load_mask(entry, g.this_host) | r->mask);
    dmb();
    return result;
}

uint32_t smsm_cb_deregister(uint32_t entry, uint32_t mask, smsm_cb_type cb) {
    if (!g.up) ERR_FATAL_IN(kFile, entry, 0, 0);
    check_entry(entry);
    zvrt::MutexGuard lock(&g.mutex);
    for (cb_record **pp = &g.cbs[entry]; *pp != nullptr; pp = &(*pp)->next) {
        cb_record *r = *pp;
        if (r->cb != cb) continue;
        r->mask &= ~mask;
        uint32_t result = 1;
        if (r->mask == 0) {
            *pp = r->next;
            sys_free(r);
            result = 2;
        }
        recompute_mask(entry);
        return result;
    }
    return 0;
}

uint32_t smsm_get_host(uint32_t flag) {
    if (!g.up) ERR_FATAL_IN(kFile, flag, 0, 0);
    if (flag) return g.this_host;
    if (g.this_host == 0) return 1;
    if (g.this_host == 1) return 0;
    return 9;
}

void smsm_state_set_on_error(uint32_t bits) {
    if (!g.up) return;
    const uint32_t entry = g.this_host;
    const uint32_t old_state = load_state(entry);
    const uint32_t new_state = (old_state & ~bits) | SMSM_IN_ERROR;
    store_state(entry, new_state);
    g.ent[entry].last = new_state;
    dmb();
    interrupt_watchers(entry, old_state ^ new_state);
}

uint32_t smsm_state_get_cached(uint32_t entry) {
    if (entry >= SMSM_MAX_ENTRIES) ERR_FATAL_IN(kFile, entry, 0, 0);
    return g.ent[entry].last;
}

}  // extern "C"
