// Command tables of user modules (module service numbers 65686 to 65689):
// kernel copies of the tables a module registers, requests handed to the
// module's callback thread through its request buffer, and the responses
// the module sends back.
//
// What a module names is copied in with the memory layer's ownership
// checks while its request runs; the diagnostic task later touches only the
// copies and the request buffer, which the module-stop hook takes away
// (under the same lock) before the module's memory can go.
#include <cstring>

#include "diag_internal.h"
#include "diag_module.h"
#include "diagpkt_internal.h"
#include "txm_module.h"
#include "zvrt_callback.h"
#include "zvrt_guard.h"
#include "zvrt_mem.h"

namespace diag_internal {
namespace {

constexpr uint32_t kMaxPending = 16;   // requests modules have not answered yet

struct Entry {
    uint16_t lo, hi;
    uint32_t handler;
};

struct ModuleTable {
    bool used;
    txm_module_instance *module;
    uint32_t key;
    uint32_t table_va;
    uint16_t delay_flag, cmd_code, subsysid, count, proc_id;
    Entry *entries;           // general heap
    zvrt_callback_trampoline trampoline;
    uint32_t buffer_va, buffer_size;
    uint8_t *buffer;          // the kernel's view of the request buffer
    uint16_t delayed_id;      // of its latest request
    uint32_t stamp;           // when it had its latest request
};

// A request sent to a module and not answered yet (type 1 or an error).
struct Pending {
    txm_module_instance *module;
    uint8_t code;
    uint32_t stamp;
};

struct ModuleTables {
    zvrt::LazyMutex lock;
    ModuleTable tables[DIAG_MODULE_TBL_MAX];
    Pending pending[kMaxPending];
    uint32_t stamp;
};
ModuleTables g_mod;

// ---- registration (the module's thread) ------------------------------------------------

// One callback object per module carries the requests of all its tables;
// its object word is the module's base, which no other loaded module has.
uint32_t callback_object(const txm_module_instance *m) { return m->code_start; }

// Lets the module's callback object go once it has no table left.
void release_callback_if_unused(txm_module_instance *m) {
    {
        zvrt::MutexGuard held(g_mod.lock.get());
        for (const ModuleTable &t : g_mod.tables)
            if (t.used && t.module == m) return;
    }
    uintptr_t pair[2] = {0, 0};
    zvrt_callback_object_set(DIAG_MODULE_CALLBACK_ID, callback_object(m), ZVRT_CALLBACK_KIND_ZVCB, 0, pair);
}

// Frees the copy and empties the slot (lock held).
void drop(ModuleTable &t, bool general_heap_gone = false) {
    if (t.entries != nullptr && !general_heap_gone) sys_free(t.entries);
    t = ModuleTable{};
}

int32_t register_table(uint32_t table_va, uint32_t key, uint32_t dispatch_fn, uint32_t buffer_va,
                       uint32_t buffer_size) {
    txm_module_instance *m = txm_module_current();
    if (m == nullptr || table_va == 0 || buffer_va == 0 || buffer_size == 0) return -1;
    diag_module_table head;
    if (zvrt_copy_from_user(&head, sizeof head, table_va, sizeof head) != 0) return -1;
    if (head.count == 0 || head.count > DIAG_MODULE_TBL_MAX_ENTRIES || head.entries == 0) return -1;
    uint8_t *buffer = static_cast<uint8_t *>(zvrt_user_range_host(buffer_va, buffer_size));
    if (buffer == nullptr) return -1;
    const uint32_t bytes = head.count * uint32_t(sizeof(diag_module_table_entry));
    auto *raw = static_cast<diag_module_table_entry *>(sys_malloc(bytes));
    auto *entries = static_cast<Entry *>(sys_malloc(head.count * sizeof(Entry)));
    bool ok = raw != nullptr && entries != nullptr && zvrt_copy_from_user(raw, bytes, head.entries, bytes) == 0;
    for (uint32_t i = 0; ok && i < head.count; ++i) {
        const diag_module_table_entry e = raw[i];
        // The kernel only ever hands the handler back to the module, but it
        // must be the module's code, not an address the module picked.
        if (e.handler != 0 && !zvrt_is_user_code_address(e.handler)) ok = false;
        entries[i] = {e.cmd_code_lo, e.cmd_code_hi, e.handler};
    }
    if (raw != nullptr) sys_free(raw);
    zvrt_callback_trampoline trampoline = nullptr;
    // The callback object is made outside the tables' lock: the module
    // manager's mutex, which it takes, is held around the stop hook, which
    // takes the tables' lock.
    if (ok)
        ok = zvrt_zvapi_callback_configure(DIAG_MODULE_CALLBACK_ID, callback_object(m), 0, 0, dispatch_fn,
                                           &trampoline, 0) == 0 &&
             trampoline != nullptr;
    bool placed = false;
    if (ok) {
        zvrt::MutexGuard held(g_mod.lock.get());
        ModuleTable *slot = nullptr;
        for (ModuleTable &t : g_mod.tables)
            if (t.used && t.module == m && t.table_va == table_va) slot = &t;   // registered again
        for (ModuleTable &t : g_mod.tables)
            if (slot == nullptr && !t.used) slot = &t;
        if (slot != nullptr) {
            drop(*slot);
            *slot = ModuleTable{true, m, key, table_va, head.delay_flag, head.cmd_code, head.subsysid, head.count,
                                uint16_t(head.proc_id == DIAGPKT_PROC_UNSET ? DIAGPKT_PROC_LOCAL : head.proc_id),
                                entries, trampoline, buffer_va, buffer_size, buffer, 0, 0};
            placed = true;
        }
    }
    if (placed) return 0;
    // All slots taken (or a refusal): nothing stays, and the module learns it.
    if (entries != nullptr) sys_free(entries);
    if (trampoline != nullptr) release_callback_if_unused(m);
    return -1;
}

int32_t remove_tables(uint32_t key) {
    txm_module_instance *m = txm_module_current();
    if (m == nullptr) return -1;
    uint32_t n = 0;
    {
        zvrt::MutexGuard held(g_mod.lock.get());
        for (ModuleTable &t : g_mod.tables) {
            if (!t.used || t.module != m || t.key != key) continue;
            drop(t);
            ++n;
        }
    }
    if (n == 0) return -1;
    release_callback_if_unused(m);
    return 0;
}

// ---- responses (the module's thread) ------------------------------------------------------

// The oldest unanswered request of the module with the command code
// answered (lock held).
Pending *pending_of(txm_module_instance *m, uint8_t code) {
    Pending *found = nullptr;
    for (Pending &p : g_mod.pending)
        if (p.module == m && p.code == code && (found == nullptr || p.stamp < found->stamp)) found = &p;
    return found;
}

// Copies the module's buffer into a packet of the general heap.
void *copy_response(uint8_t code, uint32_t buffer_va, uint32_t length) {
    auto *p = static_cast<uint8_t *>(rsp_alloc_general(code, length));
    if (p == nullptr) return nullptr;
    if (zvrt_copy_from_user(p, length, buffer_va, length) != 0) {
        diagpkt_free(p);
        return nullptr;
    }
    return p;
}

int32_t send_response(uint32_t buffer_va, uint32_t length, uint32_t type) {
    txm_module_instance *m = txm_module_current();
    if (m == nullptr || !g.initialised.load(std::memory_order_acquire)) return -1;
    if (buffer_va == 0 && length != 0) return -1;
    if (type == DIAG_MODULE_RSP_NORMAL) {
        if (length == 0) return -1;
        auto *p = static_cast<uint8_t *>(copy_response(0, buffer_va, length));
        if (p == nullptr) return -1;
        const uint8_t code = p[0];
        bool ok = (code != DIAGPKT_SUBSYS_CMD || length >= sizeof(diagpkt_subsys_hdr_type)) &&
                  (code != DIAGPKT_SUBSYS_CMD_V2 || length >= sizeof(diagpkt_subsys_hdr_v2_type));
        if (ok) {
            zvrt::MutexGuard held(g_mod.lock.get());
            Pending *q = pending_of(m, code);
            if (q != nullptr) *q = Pending{};
            ok = q != nullptr;
        }
        if (!ok) {
            diagpkt_free(p);
            return -1;
        }
        diagpkt_commit(p);
        return 0;
    }
    if (type == DIAG_MODULE_RSP_DELAYED) {
        if (length < sizeof(diagpkt_subsys_hdr_v2_type) || length > DIAGPKT_MAX_DELAYED_RSP) return -1;
        void *p = diagpkt_subsys_alloc_v2_delay(0, 0, 0, length);
        if (p == nullptr) return -1;
        if (zvrt_copy_from_user(p, length, buffer_va, length) != 0) {
            diagpkt_free(p);
            return -1;
        }
        diagpkt_set_cmd_code(p, DIAGPKT_SUBSYS_CMD_V2);
        diagpkt_delay_commit(p);
        return 0;
    }
    // An error response: {type, the first bytes of the buffer}.
    if (type > 0xFF) return -1;
    const uint32_t echo = length < DIAGPKT_ERR_ECHO_MAX ? length : DIAGPKT_ERR_ECHO_MAX;
    auto *p = static_cast<uint8_t *>(rsp_alloc_general(uint8_t(type), 1 + echo));
    if (p == nullptr) return -1;
    if (echo != 0 && zvrt_copy_from_user(p + 1, echo, buffer_va, echo) != 0) {
        diagpkt_free(p);
        return -1;
    }
    if (echo != 0) {
        // It answers the request it echoes.
        zvrt::MutexGuard held(g_mod.lock.get());
        if (Pending *q = pending_of(m, p[1])) *q = Pending{};
    }
    diagpkt_commit(p);
    return 0;
}

uint32_t latest_delayed_id() {
    txm_module_instance *m = txm_module_current();
    zvrt::MutexGuard held(g_mod.lock.get());
    const ModuleTable *latest = nullptr;
    for (const ModuleTable &t : g_mod.tables)
        if (t.used && t.module == m && t.stamp != 0 && (latest == nullptr || t.stamp > latest->stamp)) latest = &t;
    return latest != nullptr ? latest->delayed_id : 0;
}

int32_t module_service(uint32_t id, uint32_t word0, uint32_t word1, const uint32_t *a) {
    switch (id) {
    case DIAG_MODULE_TBL_REG:
        return register_table(word0, word1, a[0], a[1], a[2]);
    case DIAG_MODULE_DELAYED_ID:
        return int32_t(latest_delayed_id());
    case DIAG_MODULE_RSP_SEND:
        return send_response(word0, word1, a[0]);
    case DIAG_MODULE_TBL_DEREG:
        return remove_tables(word0);
    default:
        return -1;
    }
}

// A stopping module loses its tables (its callback objects are already
// gone with it); the manager's mutex is held.
void on_module_stop(txm_module_instance *m) {
    zvrt::MutexGuard held(g_mod.lock.get());
    for (ModuleTable &t : g_mod.tables)
        if (t.used && t.module == m) drop(t);
    for (Pending &p : g_mod.pending)
        if (p.module == m) p = Pending{};
}

}  // namespace

void module_tables_init() {
    diag_module_set_part(DIAG_MODULE_TBL_REG, DIAG_MODULE_TBL_DEREG, module_service);
    txm_module_stop_hook_add(on_module_stop);
}

void module_tables_clear(bool general_heap_gone) {
    zvrt::MutexGuard held(g_mod.lock.get());
    for (ModuleTable &t : g_mod.tables)
        if (t.used) drop(t, general_heap_gone);
    for (Pending &p : g_mod.pending) p = Pending{};
    g_mod.stamp = 0;
}

// The diagnostic task: the first module table whose entry covers the code.
ModuleDispatch module_tables_dispatch(const uint8_t *request, uint16_t length, uint16_t table_cmd,
                                      uint16_t subsys, uint16_t code) {
    zvrt::MutexGuard held(g_mod.lock.get());
    for (ModuleTable &t : g_mod.tables) {
        if (!t.used || t.subsysid != subsys || t.cmd_code != table_cmd) continue;
        if (t.proc_id != DIAGPKT_PROC_LOCAL && t.proc_id != DIAGPKT_PROC_FWD) continue;
        const Entry *e = nullptr;
        for (uint16_t i = 0; i < t.count && e == nullptr; ++i)
            if (code >= t.entries[i].lo && code <= t.entries[i].hi) e = &t.entries[i];
        if (e == nullptr) continue;
        if (e->handler == 0) return ModuleDispatch::kNoHandler;
        if (length > t.buffer_size) return ModuleDispatch::kTooLong;
        std::memcpy(t.buffer, request, length);
        t.delayed_id = t.delay_flag != 0 && request[0] == DIAGPKT_SUBSYS_CMD_V2 ? diagpkt_next_delayed_id() : 0;
        t.stamp = ++g_mod.stamp;
        // The oldest unanswered request makes room when all are waiting.
        Pending *slot = &g_mod.pending[0];
        for (Pending &p : g_mod.pending) {
            if (p.module == nullptr) {
                slot = &p;
                break;
            }
            if (p.stamp < slot->stamp) slot = &p;
        }
        *slot = Pending{t.module, request[0], t.stamp};
        t.trampoline(e->handler, t.buffer_va, length, t.key, t.delayed_id, 0, 0, 0);
        return ModuleDispatch::kSent;
    }
    return ModuleDispatch::kNotCovered;
}

}  // namespace diag_internal
