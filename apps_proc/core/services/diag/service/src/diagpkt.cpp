// Command tables and the dispatcher: local tables in registration order,
// the tables a peripheral reported, the routing of requests between this
// processor and the peripheral, and the peripheral's control messages.
#include <cstring>

#include "byteorder.h"
#include "diag_internal.h"
#include "diagpkt_internal.h"
#include "err.h"
#include "event.h"
#include "log.h"
#include "zvrt_guard.h"

namespace diag_internal {
namespace {

// Routes a diagnostic request by a key built from its first bytes, trying the local tables, then
// the modules' tables, then the tables the peripheral reported. The request ends in a handler
// call, a hand-over to a module, a forward or an error response. Control messages fill and empty
// the peripheral's tables and update its feature bytes, and both steer the routing of later
// requests. All of this state lives in g_tbl, with one lock for the local tables and one for the
// peripheral's; handlers run with neither held by the dispatcher. A request's callback waits in
// pending_cb only while its handler runs.
constexpr uint8_t kCmdLegacyMsg = 31;
constexpr uint8_t kCmdLogOnDemand = 41;
constexpr uint8_t kCmdVersion = 0;
constexpr uint8_t kCmdExtBuildId = 124;
constexpr uint8_t kCmdStatus = 12;
constexpr uint8_t kCmdLogConfig = 115;
constexpr uint8_t kCmdLogMask = 93;
constexpr uint8_t kCmdEventReport = 96;
constexpr uint8_t kCmdEventMask = 129;
constexpr uint8_t kCmdEventMaskSet = 130;
constexpr uint8_t kCmdExtMsgConfig = 125;
constexpr uint8_t kFeature0Bit4 = 0x10;
constexpr uint8_t kFeature1Bit3 = 0x08;
// Bounds the allocation that a reported count can cause; a full table of 512 entries needs a
// record of 12 + 8 * 512 = 4,108 bytes.
constexpr uint32_t kMaxPeripheralEntries = 512;

// A table the peripheral reported.
struct PeripheralTable {
    // While set, ranges points to count entries that the slot owns; removal frees them and resets
    // the whole slot.
    bool used;
    uint16_t proc_id;
    uint16_t delay_flag;
    uint16_t cmd_code;
    uint16_t subsysid;
    uint16_t count;
    // Both ends are inclusive, so a single code has first equal to last.
    struct Range {
        uint16_t first, last;
    } * ranges;
};

struct Tables {
    zvrt::LazyMutex master_lock;    // "MUTEX_DIAG_MASTER_TBL_REG"
    zvrt::LazyMutex slave_lock;     // "MUTEX_DIAG_SLAVE_TBL_REG"
    // Holds the registrants' own pointers, not copies, so a table must outlive its registration.
    // Slots 0 to local_count - 1 are filled without gaps.
    diagpkt_user_table_type *local[DIAGPKT_MAX_TABLES];
    uint32_t local_count;
    PeripheralTable peripheral[DIAGPKT_MAX_TABLES];
    // The number of used slots, not a loop bound: removals leave gaps, so searches scan the whole
    // array.
    uint32_t peripheral_count;
    // The peripheral answers these instead of this processor.
    bool answers_status, answers_4_14, answers_8_2, answers_50_3, answers_87_14;
    diagpkt_peripheral_info info;
    diagpkt_forward_fn forward;
    // The request being dispatched.
    diagpkt_rsp_func_type pending_cb;
    void *pending_data;
    // The delay flag of the table whose handler is running, false between handlers.
    bool delayed_table;
};
Tables g_tbl;

// The bytes 75, 50, 3, 0 give table_cmd 255, subsys 50 and code 3; a plain command 12 gives 255,
// 255 and 12. The bytes 128, 18, 6, 2 give 128, 18 and 518.
struct Key {
    uint8_t cmd;          // the request's command code
    uint16_t table_cmd;   // 255 plain and 75 tables, 128 version-2 tables
    uint16_t subsys;      // 255 for plain commands
    uint16_t code;        // the code the entries hold
};

// The entry of a component's table (diagpkt_user_table) that holds the key.
const diagpkt_user_table_entry_type *find_entry(const diagpkt_user_table_type *t, const Key &k) {
    if (t->subsysid != k.subsys || t->cmd_code != k.table_cmd) return nullptr;
    // A table registered through diagpkt_tbl_reg with its processor id still unset is passed over
    // here; diagpkt_tbl_reg_local fills that id in.
    if (t->proc_id != DIAGPKT_PROC_LOCAL && t->proc_id != DIAGPKT_PROC_FWD) return nullptr;
    for (uint16_t i = 0; i < t->count; ++i) {
        const diagpkt_user_table_entry_type &e = t->user_table[i];
        // The first entry that fits wins, so with overlapping ranges the order inside the table
        // decides.
        if (k.code >= e.cmd_code_lo && k.code <= e.cmd_code_hi) return &e;
    }
    return nullptr;
}

bool peripheral_covers(const Key &k) {
    zvrt::MutexGuard held(g_tbl.slave_lock.get());
    for (const PeripheralTable &t : g_tbl.peripheral) {
        if (!t.used || t.subsysid != k.subsys || t.cmd_code != k.table_cmd) continue;
        for (uint16_t i = 0; i < t.count; ++i)
            if (k.code >= t.ranges[i].first && k.code <= t.ranges[i].last) return true;
    }
    return false;
}

// Drops the request silently when no peripheral is connected or no function is set, so the
// dispatcher checks both before it relies on a forward.
void forward(const void *request, uint16_t length) {
    if (g_tbl.info.connected && g_tbl.forward) g_tbl.forward(request, length);
}

// A null response is ignored and its callback not called, which leaves that case to the caller.
// The callback is attached before the commit, since the commit hands the packet over.
void commit_with_callback(void *rsp, diagpkt_rsp_func_type cb, void *cb_data) {
    if (rsp == nullptr) return;
    if (cb) rsp_take_callback(rsp, cb, cb_data);
    diagpkt_commit(rsp);
}

void error_response(uint8_t code, const void *request, uint16_t length, diagpkt_rsp_func_type cb,
                    void *cb_data) {
    // No callback left from a handler may go to the packet allocated next.
    g_tbl.pending_cb = nullptr;
    void *rsp = diagpkt_err_rsp(code, request, length);
    // Without memory for the packet the requester still hears back, through a callback with null
    // and length 0.
    if (rsp == nullptr && cb) cb(nullptr, 0, cb_data);
    commit_with_callback(rsp, cb, cb_data);
}

// A byte past the end reads as 0, so a short request takes the branch for 0: command 115 alone,
// one byte long, counts as operation 0 in share_of.
uint8_t byte_at(const void *request, uint16_t length, uint16_t i) {
    return i < length ? static_cast<const uint8_t *>(request)[i] : 0;
}

// How a request of a table offered to the peripherals (processor id 2) is
// shared between them and this processor.
enum class Share { kLocal, kPeripheralAnswers, kIfPeripheralAnswers, kBoth };

// Needs at least one byte. A nonzero mask_kinds means that the handler's work here concerns masks:
// the dispatcher then signals for the masks to be forwarded and does not forward the request
// itself.
Share share_of(const uint8_t *r, uint16_t len, uint32_t *mask_kinds) {
    *mask_kinds = 0;
    const uint8_t sub = byte_at(r, len, 1);
    switch (r[0]) {
    case kCmdLegacyMsg:
        *mask_kinds = 1u << DIAG_MASK_MSG;
        return Share::kLocal;
    case kCmdLogMask:
        // One nonzero byte among bytes 4 to 7 is enough to keep the request here; a request that
        // ends before byte 4 counts as all zero and is the peripheral's to answer.
        if (byte_at(r, len, 4) | byte_at(r, len, 5) | byte_at(r, len, 6) | byte_at(r, len, 7)) {
            *mask_kinds = 1u << DIAG_MASK_LOG;
            return Share::kLocal;
        }
        return Share::kPeripheralAnswers;
    case kCmdEventMask:
        return Share::kPeripheralAnswers;
    case kCmdEventReport:
    case kCmdEventMaskSet:
        *mask_kinds = 1u << DIAG_MASK_EVENT;
        return Share::kLocal;
    case kCmdLogConfig: {
        const uint8_t op = byte_at(r, len, 4);
        if (op == 0 || op == 3) {
            *mask_kinds = 1u << DIAG_MASK_LOG;
            return Share::kLocal;
        }
        // Operations 1, 2 and 4 are answered by the peripheral; a value above 4 goes to both
        // sides.
        return op == 1 || op == 2 || op == 4 ? Share::kPeripheralAnswers : Share::kBoth;
    }
    case kCmdExtMsgConfig:
        if (sub >= 1 && sub <= 3) return Share::kPeripheralAnswers;
        if (sub == 4 || sub == 5) {
            *mask_kinds = 1u << DIAG_MASK_MSG;
            return Share::kLocal;
        }
        return Share::kBoth;
    case DIAGPKT_SUBSYS_CMD: {
        // Bytes 2 to 4 are read directly below, so a shorter request has to leave here.
        if (sub != kSsidDiag || len < 5) return Share::kBoth;
        const uint16_t cmd = uint16_t(r[2] | r[3] << 8);
        const uint8_t op = r[4];
        if (cmd == 96) return op == 1 ? Share::kPeripheralAnswers : (op == 2 || op == 3 ? Share::kLocal : Share::kBoth);
        if (cmd == 97) {
            // The request may be just 5 bytes long; the missing byte then reads as 0 and the
            // request stays local.
            const uint8_t s = byte_at(r, len, 5);
            return s >= 1 && s <= 3 ? Share::kPeripheralAnswers : Share::kLocal;
        }
        if (cmd == 98) {
            if (op == 1) return Share::kPeripheralAnswers;
            // The dispatcher treats this like kPeripheralAnswers: for either value it forwards
            // only when peripheral_would_answer holds.
            if (op == 2 || op == 4) return Share::kIfPeripheralAnswers;
            if (op == 0 || op == 3) return Share::kLocal;
        }
        return Share::kBoth;
    }
    default:
        return Share::kBoth;
    }
}

// With compressing set, feature bytes 0x10, 0x00 give true and 0x00, 0x00 give false. Bit 3 of the
// second byte gives false whatever the rest says.
bool peripheral_would_answer() {
    const diagpkt_peripheral_info &p = g_tbl.info;
    return !((p.features[1] & kFeature1Bit3) ||
             (p.compressing && !(p.features[0] & kFeature0Bit4)));
}

}  // namespace

// Clearing pending_cb keeps a second response of the same handler from taking the callback again,
// and tells diagpkt_process_request that the callback now travels with a packet.
void diagpkt_pending_first_alloc(void *payload) {
    if (g_tbl.pending_cb == nullptr) return;
    rsp_take_callback(payload, g_tbl.pending_cb, g_tbl.pending_data);
    g_tbl.pending_cb = nullptr;
}

bool current_delayed_table() { return g_tbl.delayed_table; }

// Of g_tbl only the state of a running request is reset, so tables registered before this call
// stay.
void diagpkt_init() {
    rsp_state_init();
    g_tbl.pending_cb = nullptr;
    g_tbl.delayed_table = false;
}

// Forgets every table (a service started afresh in a test).
void tables_clear(bool general_heap_gone) {
    // Runs before the two locks below are taken, because it takes the module tables' own lock.
    module_tables_clear(general_heap_gone);
    // Both table locks are held together here and nowhere else in the dispatcher; code that comes
    // to need both must keep this order, master first.
    zvrt::MutexGuard a(g_tbl.master_lock.get());
    zvrt::MutexGuard b(g_tbl.slave_lock.get());
    g_tbl.local_count = 0;
    for (auto *&t : g_tbl.local) t = nullptr;
    for (PeripheralTable &t : g_tbl.peripheral) {
        // When the general heap is already gone, the ranges went with it and must not be freed.
        if (t.used && !general_heap_gone) sys_free(t.ranges);
        t = PeripheralTable{};
    }
    g_tbl.peripheral_count = 0;
    g_tbl.answers_status = g_tbl.answers_4_14 = g_tbl.answers_8_2 = g_tbl.answers_50_3 =
        g_tbl.answers_87_14 = false;
    g_tbl.info = {};
    g_tbl.forward = nullptr;
}

}  // namespace diag_internal

using namespace diag_internal;

extern "C" {

// Duplicates are not looked for: a table registered twice takes two slots, and the first is the
// one found. A full array is only logged, as the caller gets no result.
void diagpkt_tbl_reg(diagpkt_user_table_type *table) {
    if (table == nullptr || table->count == 0 || table->user_table == nullptr) return;
    zvrt::MutexGuard held(g_tbl.master_lock.get());
    if (g_tbl.local_count == DIAGPKT_MAX_TABLES) {
        MSG_LOG(MSG_LVL_ERROR, "diagpkt_tbl_reg: all %u table slots are taken", DIAGPKT_MAX_TABLES);
        return;
    }
    g_tbl.local[g_tbl.local_count++] = table;
}

void diagpkt_tbl_reg_local(diagpkt_user_table_type *table) {
    if (table == nullptr) return;
    // Writes into the caller's table, which therefore cannot be constant; an id that is already
    // set is kept.
    if (table->proc_id == DIAGPKT_PROC_UNSET) table->proc_id = DIAGPKT_PROC_LOCAL;
    diagpkt_tbl_reg(table);
}

uint32_t diagpkt_tbl_count(void) { return g_tbl.local_count; }

// A subsystem request must have at least 2 readable bytes, since no length is passed. Other
// requests give 0xFF.
uint8_t diagpkt_subsys_get_id(const void *request) {
    const auto *r = static_cast<const uint8_t *>(request);
    if (r == nullptr || (r[0] != DIAGPKT_SUBSYS_CMD && r[0] != DIAGPKT_SUBSYS_CMD_V2)) return 0xFF;
    return r[1];
}

// Needs 4 readable bytes for a subsystem request. The low byte comes first: 6 and 2 give 6 + 2 *
// 256 = 518.
uint16_t diagpkt_subsys_get_cmd_code(const void *request) {
    const auto *r = static_cast<const uint8_t *>(request);
    if (r == nullptr || (r[0] != DIAGPKT_SUBSYS_CMD && r[0] != DIAGPKT_SUBSYS_CMD_V2)) return 0xFFFF;
    return uint16_t(r[2] | r[3] << 8);
}

void diagpkt_set_peripheral_info(const diagpkt_peripheral_info *info) {
    if (info == nullptr) return;
    // Has to be worked out before the copy below overwrites the old state. Only the step from
    // connected to not connected drops the tables.
    const bool gone = g_tbl.info.connected && !info->connected;
    g_tbl.info = *info;
    if (!gone) return;
    // A peripheral that goes takes its tables with it.
    zvrt::MutexGuard held(g_tbl.slave_lock.get());
    for (PeripheralTable &t : g_tbl.peripheral) {
        if (t.used) sys_free(t.ranges);
        t = PeripheralTable{};
    }
    g_tbl.peripheral_count = 0;
    // These flags came from the tables just dropped; a leftover answers_50_3 could keep that
    // request from the local tables with no peripheral to answer it.
    g_tbl.answers_status = g_tbl.answers_4_14 = g_tbl.answers_8_2 = g_tbl.answers_50_3 =
        g_tbl.answers_87_14 = false;
}

void diagpkt_get_peripheral_info(diagpkt_peripheral_info *out) {
    if (out) *out = g_tbl.info;
}

void diagpkt_set_forward(diagpkt_forward_fn fn) { g_tbl.forward = fn; }

uint32_t diagpkt_peripheral_tbl_count(void) { return g_tbl.peripheral_count; }

// The steps run in order and the first one that takes the request ends the call. The replay
// argument matters to log-on-demand requests alone.
void diagpkt_process_request(void *request, uint16_t length, diagpkt_rsp_func_type cb,
                             void *cb_data, int replay) {
    if (request == nullptr || length == 0) {
        if (cb) cb(nullptr, 0, cb_data);
        return;
    }
    const auto *r = static_cast<const uint8_t *>(request);
    // A reference, not a copy: a change a handler makes to the peripheral's state is seen by the
    // steps after it.
    const diagpkt_peripheral_info &p = g_tbl.info;
    // The early steps only clear these two switches; local also governs the modules' tables.
    bool local = true, offer_peripheral = true;

    // Step 1: log-on-demand requests.
    if (replay && r[0] == kCmdLogOnDemand) {
        // The bytes 41, 2, 0 stay here, while 41, 2, 1 and 41, 3 go to the peripheral. Exactly one
        // side is offered the request.
        local = byte_at(r, length, 1) == 2 || byte_at(r, length, 1) == 6 ? byte_at(r, length, 2) == 0 : false;
        offer_peripheral = !local;
    }
    // Step 2: the key.
    Key k{r[0], 255, DIAGPKT_NO_SUBSYS, r[0]};
    if (r[0] == DIAGPKT_SUBSYS_CMD || r[0] == DIAGPKT_SUBSYS_CMD_V2) {
        // Checked before the subsystem and code are read, which would otherwise run past a
        // truncated request.
        if (length < sizeof(diagpkt_subsys_hdr_type)) {   // the whole diagpkt_subsys_hdr
            error_response(DIAG_BAD_LEN_F, request, length, cb, cb_data);
            return;
        }
        // Version-2 requests search their own tables, so the same subsystem and code can have a
        // different handler in each form.
        k.table_cmd = r[0] == DIAGPKT_SUBSYS_CMD_V2 ? DIAGPKT_SUBSYS_CMD_V2 : 255;
        k.subsys = r[1];
        k.code = uint16_t(r[2] | r[3] << 8);
    }
    // Step 3: what the peripheral answers instead.
    const bool bit4 = p.features[0] & kFeature0Bit4;
    if (k.cmd == kCmdVersion || k.cmd == kCmdExtBuildId) {
        // Only a peripheral whose tables answer them takes the version
        // commands from this processor's own tables.
        if (((bit4 && p.after_features == 1) || !p.compressing) && p.connected && peripheral_covers(k))
            local = false;
    } else if (k.cmd == kCmdStatus) {
        // With the offer withdrawn, a status request that no table here covers ends as a bad
        // command.
        if (!bit4) offer_peripheral = false;
    } else if (k.cmd == DIAGPKT_SUBSYS_CMD) {
        const bool s4_14 = k.subsys == 4 && k.code == 14, s8_2 = k.subsys == 8 && k.code == 2;
        // Without bit 4, a compressing peripheral is not offered 4/14 and 8/2, and 50/3 keeps its
        // local handler.
        if (!bit4 && p.compressing) {
            if (s4_14 || s8_2) offer_peripheral = false;
        } else if (k.subsys == 50 && k.code == 3 && g_tbl.answers_50_3) {
            local = false;
        }
    }

    // Step 4: the local tables, in slot order.
    if (local) {
        const diagpkt_user_table_type *table = nullptr;
        const diagpkt_user_table_entry_type *entry = nullptr;
        {
            // The lock covers the search alone, so a handler can itself register tables. The
            // pointers found stay usable afterwards because registered tables are not removed one
            // by one.
            zvrt::MutexGuard held(g_tbl.master_lock.get());
            for (uint32_t i = 0; i < g_tbl.local_count && entry == nullptr; ++i) {
                entry = find_entry(g_tbl.local[i], k);
                if (entry) table = g_tbl.local[i];
            }
        }
        if (entry != nullptr) {
            // A covering entry without a handler ends the search: neither the modules nor the
            // peripheral get the request.
            if (entry->func_ptr == nullptr) {
                error_response(DIAG_BAD_CMD_F, request, length, cb, cb_data);
                return;
            }
            g_tbl.pending_cb = cb;
            g_tbl.pending_data = cb_data;
            g_tbl.delayed_table = table->delay_flag != 0;
            void *rsp = entry->func_ptr(request, length);
            // Read before the reset below: still set means that no response allocated by the
            // handler took the callback.
            const bool callback_pending = g_tbl.pending_cb != nullptr;
            g_tbl.pending_cb = nullptr;
            g_tbl.delayed_table = false;
            // Step 5: requests the peripherals share.
            if (table->proc_id == DIAGPKT_PROC_FWD) {
                uint32_t kinds = 0;
                const Share share = share_of(r, length, &kinds);
                if (kinds) {
                    // Raised whether or not a peripheral is connected.
                    diag_set_internal_sigs(DIAG_INT_FWD_MASKS);
                } else if (p.connected && g_tbl.forward) {
                    const bool answers = peripheral_would_answer();
                    if (share == Share::kBoth) {
                        // The handler's response is kept as well, so both sides may answer.
                        forward(request, length);
                    } else if (share != Share::kLocal && answers) {
                        forward(request, length);
                        // The peripheral answers in place of the handler, whose response is
                        // dropped so the requester does not get two; the null keeps the freed
                        // packet from the commit below.
                        diagpkt_free(rsp);
                        rsp = nullptr;
                    }
                }
            }
            // The handler left neither a response nor a packet carrying the callback, so the
            // callback runs here.
            if (rsp == nullptr && callback_pending && cb) cb(nullptr, 0, cb_data);
            // Step 7.
            diagpkt_commit(rsp);
            return;
        }
        // The modules' tables, after the system's own.
        switch (module_tables_dispatch(r, length, k.table_cmd, k.subsys, k.code)) {
        case ModuleDispatch::kSent:
            // The module answers later, without the request's callback.
            if (cb) cb(nullptr, 0, cb_data);
            return;
        case ModuleDispatch::kNoHandler:
            error_response(DIAG_BAD_CMD_F, request, length, cb, cb_data);
            return;
        case ModuleDispatch::kTooLong:
            error_response(DIAG_BAD_LEN_F, request, length, cb, cb_data);
            return;
        // Only this result lets the request go on to the peripheral's tables.
        case ModuleDispatch::kNotCovered:
            break;
        }
    }
    // Step 6: the peripheral's tables.
    if (offer_peripheral && p.connected && g_tbl.forward && peripheral_covers(k)) {
        // The peripheral's answer does not come back through this call, so the callback is
        // released at once with null.
        forward(request, length);
        if (cb) cb(nullptr, 0, cb_data);
        return;
    }
    error_response(DIAG_BAD_CMD_F, request, length, cb, cb_data);
}

}  // extern "C"

// ---- control messages of a peripheral -----------------------------------

namespace {

constexpr uint32_t kCtrlRegTable = 1;
constexpr uint32_t kCtrlMode = 3;
constexpr uint32_t kCtrlFeatures = 8;
constexpr uint32_t kCtrlState = 12;
constexpr uint32_t kCtrlLastEventId = 22;
constexpr uint32_t kCtrlLogMask = 9;
constexpr uint32_t kCtrlLogMaskPreset = 14;
constexpr uint32_t kCtrlEventMask = 10;
constexpr uint32_t kCtrlEventMaskPreset = 15;
constexpr uint32_t kCtrlLogItems = 23;
constexpr uint32_t kCtrlRemoveTable = 27;
// Nine 32-bit values of 4 bytes each.
constexpr uint32_t kModeRecordLen = 36;

// Takes no lock, unlike peripheral_covers; the caller holds slave_lock.
bool covers(const PeripheralTable &t, uint16_t table_cmd, uint16_t subsys, uint16_t code) {
    if (t.cmd_code != table_cmd || t.subsysid != subsys) return false;
    for (uint16_t i = 0; i < t.count; ++i)
        if (code >= t.ranges[i].first && code <= t.ranges[i].last) return true;
    return false;
}

// A table of the peripheral: {32-bit version, 16-bit command, 16-bit
// subsystem, 16-bit count, 16-bit processor id, count entries {16-bit
// first, 16-bit last, 32-bit}}.
bool register_peripheral_table(const uint8_t *d, uint32_t len) {
    if (len < 12) return false;
    const uint16_t count = le16_get(d + 8);
    // The length must match exactly: 3 entries need 12 + 8 * 3 = 36 bytes. Refusing a count of 0
    // also guarantees that ranges[0] exists in a used slot.
    if (len != 12u + 8u * count || count == 0 || count > kMaxPeripheralEntries) return false;
    zvrt::MutexGuard held(g_tbl.slave_lock.get());
    PeripheralTable *slot = nullptr;
    for (PeripheralTable &t : g_tbl.peripheral)
        if (!t.used) {
            slot = &t;
            break;
        }
    if (slot == nullptr) return false;
    // The slot is marked used only once the ranges are filled, so a failed allocation leaves it
    // free.
    auto *ranges = static_cast<PeripheralTable::Range *>(sys_malloc(count * sizeof(PeripheralTable::Range)));
    if (ranges == nullptr) return false;
    // Entry 1 has its first code at offset 20 and its last at 22; the final 4 bytes of each entry
    // are skipped.
    for (uint16_t i = 0; i < count; ++i) ranges[i] = {le16_get(d + 12 + 8 * i), le16_get(d + 14 + 8 * i)};
    *slot = PeripheralTable{true, le16_get(d + 10), 0, le16_get(d + 4), le16_get(d + 6), count, ranges};
    ++g_tbl.peripheral_count;
    const PeripheralTable &t = *slot;
    if (covers(t, 255, DIAGPKT_NO_SUBSYS, kCmdStatus)) g_tbl.answers_status = true;
    if (covers(t, 255, 4, 14)) g_tbl.answers_4_14 = true;
    if (covers(t, 255, 8, 2)) g_tbl.answers_8_2 = true;
    // Step 3 of the dispatcher reads this flag instead of searching the tables.
    if (covers(t, 255, 50, 3)) g_tbl.answers_50_3 = true;
    if (covers(t, 255, 87, 14)) g_tbl.answers_87_14 = true;
    return true;
}

bool remove_peripheral_table(const uint8_t *d, uint32_t len) {
    if (len < 12) return false;
    const uint16_t cmd = le16_get(d + 4), subsys = le16_get(d + 6);
    // A record that ends before this field matches only a table whose first range starts at 0.
    const uint16_t first = len >= 14 ? le16_get(d + 12) : 0;
    zvrt::MutexGuard held(g_tbl.slave_lock.get());
    for (PeripheralTable &t : g_tbl.peripheral) {
        // Removes one table per message, the first in slot order that matches.
        if (!t.used || t.cmd_code != cmd || t.subsysid != subsys || t.ranges[0].first != first) continue;
        sys_free(t.ranges);
        t = PeripheralTable{};
        --g_tbl.peripheral_count;
        return true;
    }
    return false;
}

// Mode change: {version, sleep-vote enable, real-time flag, explicit
// values flag, commit threshold, throttle bytes, throttle pause, drain
// timer period, event stale timer}.
bool mode_change(const uint8_t *d, uint32_t len) {
    // Checked before the first setter runs, so a short record changes nothing.
    if (len < kModeRecordLen) return false;
    const uint32_t vote_enable = le32_get(d + 4), realtime = le32_get(d + 8), explicit_values = le32_get(d + 12);
    // Explicit values take precedence over the real-time flag, which is then not looked at.
    if (explicit_values) {
        diagbuf_set_commit_threshold(le32_get(d + 16));
        diagbuf_set_tx_throttle(le32_get(d + 20), le32_get(d + 24));
        diag_set_drain_timer_period(le32_get(d + 28));
        event_set_stale_time(le32_get(d + 32));
        event_set_limits(1000, 1024, 8042);
    } else if (realtime == 0) {
        diagbuf_set_tx_throttle(32768, 5);
        diagbuf_set_commit_threshold(32768);
        diag_set_drain_timer_period(0);
        event_set_stale_time(0);
        event_set_limits(1000, 1024, 8042);
    } else if (realtime == 1) {
        diagbuf_set_tx_throttle(16384, 10);
        diagbuf_set_commit_threshold(DIAGBUF_COMMIT_THRESHOLD);
        diag_set_drain_timer_period(200);
        event_set_stale_time(1000);
        event_set_limits(128, 50, 512);
    }
    // Applies in each mode, even for a real-time flag other than 0 or 1, which changes no setting
    // above. A nonzero value casts no vote.
    if (vote_enable == 0) diag_activity_vote(DIAG_VOTE_WORK, 1);
    return true;
}

}  // namespace

extern "C" {

// The buffer holds records of {32-bit id, 32-bit length, data} back to back: a record with 4 data
// bytes at offset 0 puts the next one at 12.
void diagpkt_ctrl_msg(const uint8_t *messages, uint32_t length, uint32_t peripheral) {
    uint32_t at = 0;
    // Lengths are compared with the bytes left rather than added to the position, so a huge length
    // cannot wrap around, and the step at the end never passes length.
    while (messages != nullptr && at < length) {
        // The peripheral's bytes are checked like any outside input: a
        // record that does not hold together ends the buffer, not the system.
        if (length - at < 8 || le32_get(messages + at + 4) > length - at - 8) {
            MSG_LOG(MSG_LVL_ERROR, "control message of peripheral %u cut at %u of %u bytes",
                    peripheral, at, length);
            return;
        }
        const uint32_t id = le32_get(messages + at);
        const uint32_t len = le32_get(messages + at + 4);
        const uint8_t *d = messages + at + 8;
        bool ok = true;
        switch (id) {
        case kCtrlRegTable:
            ok = register_peripheral_table(d, len);
            break;
        case kCtrlMode:
            ok = mode_change(d, len);
            break;
        case kCtrlFeatures:
            // Each byte is updated only if the record holds it; a one-byte record leaves the
            // second as it was.
            if (len >= 1) g_tbl.info.features[0] = d[0];
            if (len >= 2) g_tbl.info.features[1] = d[1];
            diag_set_internal_sigs(DIAG_INT_FWD_WORK | DIAG_INT_FWD_MASKS);
            break;
        case kCtrlState:
            // Kept by the transport.
            break;
        case kCtrlLogMask:
        case kCtrlLogMaskPreset:
        case kCtrlLogItems:
            // These calls return 0 for success, turned here into the true that the other cases
            // use.
            ok = log_ctrl_msg(id, d, len) == 0;
            break;
        case kCtrlEventMask:
        case kCtrlEventMaskPreset:
        case kCtrlLastEventId:
            ok = event_ctrl_msg(id, d, len) == 0;
            break;
        case MSG_CTRL_RANGES:
        case MSG_CTRL_RANGES_WITH_MASKS:
            ok = msg_range_report(id, d, len) == 0;
            break;
        case kCtrlRemoveTable:
            ok = remove_peripheral_table(d, len);
            break;
        default:
            MSG_LOG(MSG_LVL_MED, "control message %u of peripheral %u not handled", id, peripheral);
            break;
        }
        // A refused record is logged and skipped, and the records after it are still handled,
        // unlike after a broken length.
        if (!ok) MSG_LOG(MSG_LVL_ERROR, "control message %u of %u bytes refused", id, len);
        at += 8 + len;
    }
}

uint32_t diagpkt_count_tables(uint8_t selector) {
    if (selector == 1) return g_tbl.local_count;
    if (selector == 0) return g_tbl.peripheral_count;
    return 0;
}

// An unknown selector, or no tables at all, still sends one response with an empty list.
void diagpkt_report_tables(uint8_t selector, uint16_t delayed_rsp_id) {
    // Each table as {16-bit command, 16-bit subsystem, 16-bit count, 16-bit
    // processor id, count {16-bit first, 16-bit last}}, in responses of at
    // most 6,176 bytes of tables.
    constexpr uint32_t kHead = sizeof(diagpkt_subsys_hdr_v2_type);
    constexpr uint32_t kRoom = DIAGPKT_MAX_DELAYED_RSP - kHead;
    constexpr uint16_t kCmdReport = 518;
    struct Item {
        uint16_t cmd, subsys, count, proc;
        const diagpkt_user_table_entry_type *local;
        const PeripheralTable::Range *ranges;
    };
    auto item = [&](uint32_t i, Item *out) {
        if (selector == 1) {
            if (i >= g_tbl.local_count) return false;
            const diagpkt_user_table_type *t = g_tbl.local[i];
            *out = {t->cmd_code, t->subsysid, t->count, t->proc_id, t->user_table, nullptr};
            return true;
        }
        if (selector != 0) return false;
        for (const PeripheralTable &t : g_tbl.peripheral) {
            if (!t.used) continue;
            // Counts down over used slots only: with slots 0, 2 and 3 in use, index 1 is slot 2.
            if (i-- == 0) {
                *out = {t.cmd_code, t.subsysid, t.count, t.proc_id, nullptr, t.ranges};
                return true;
            }
        }
        return false;
    };
    uint8_t buf[DIAGPKT_MAX_DELAYED_RSP];
    uint32_t used = 0, sent = 0, i = 0;
    Item it;
    bool more = item(0, &it);
    while (more) {
        const uint32_t size = 8u + 4u * it.count;
        // With an empty buffer the table is written anyway, as another response would offer no
        // more room.
        if (used != 0 && used + size > kRoom) {
            // The next one does not fit: this response goes, one follows.
            auto *h = static_cast<diagpkt_subsys_hdr_v2_type *>(
                diagpkt_subsys_alloc_v2_delay(kSsidDiag, kCmdReport, delayed_rsp_id, kHead + used));
            // Ends the report early; the responses already committed stand, and none marked as the
            // last follows.
            if (h == nullptr) return;
            std::memcpy(reinterpret_cast<uint8_t *>(h) + kHead, buf, used);
            // The top bit says that more follows and the rest is the running number: three
            // responses carry 0x8001, 0x8002 and 3.
            h->rsp_cnt = uint16_t(0x8000u | ++sent);
            diagpkt_delay_commit(h);
            used = 0;
        }
        uint8_t *p = buf + used;
        const uint16_t fields[4] = {it.cmd, it.subsys, it.count, it.proc};
        for (uint16_t f : fields) {
            le16_put(p, f);
            p += 2;
        }
        // Keeps the writes inside buf: from an empty buffer at most (6,176 - 8) / 4 = 1,542
        // entries fit.
        const uint32_t fit = (kRoom - used - 8) / 4;
        for (uint32_t e = 0; e < it.count && e < fit; ++e, p += 4) {
            // item fills exactly one of the two pointers, which tells where the codes come from.
            const uint16_t first = it.local ? it.local[e].cmd_code_lo : it.ranges[e].first;
            const uint16_t last = it.local ? it.local[e].cmd_code_hi : it.ranges[e].last;
            le16_put(p, first);
            le16_put(p + 2, last);
        }
        used = uint32_t(p - buf);
        more = item(++i, &it);
    }
    auto *h = static_cast<diagpkt_subsys_hdr_v2_type *>(
        diagpkt_subsys_alloc_v2_delay(kSsidDiag, kCmdReport, delayed_rsp_id, kHead + used));
    if (h == nullptr) return;
    if (used) std::memcpy(reinterpret_cast<uint8_t *>(h) + kHead, buf, used);
    h->rsp_cnt = uint16_t(++sent);
    diagpkt_delay_commit(h);
}

}  // extern "C"
