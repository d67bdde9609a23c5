// The log service: records in the output ring (command 16), the masks
// that decide which codes are enabled, the drain-time check that drops a
// record whose code was disabled after its commit, and the logs on demand.
#include <cstring>

#include "byteorder.h"
#include "diag.h"
#include "diagbuf.h"
#include "err.h"
#include "log_internal.h"
#include "time_of_day.h"
#include "zvrt_guard.h"

namespace log_internal {

// Shared by the entry points here, the ring's expander and the host commands in log_cmds.cpp. A
// code's bit in mask decides whether its record is allocated and, later, whether it leaves the
// ring; state gates both, and last_committed tells the expander which record ends a flush or a
// stop.
State g;

namespace {

constexpr uint8_t kCmdLog = 16;
constexpr uint32_t kPacketHead = 4;   // {16, more-to-follow, 16-bit record length}
// A record of up to 6172 bytes plus the 4-byte head.
constexpr uint32_t kMaxPacket = 6176;

// The highest item of each equipment, fixed by the build.
constexpr uint16_t kHighest[LOG_EQUIP_COUNT] = {0, 3210, 0, 0, 0, 0, 0, 0, 0, 0, 906, 769, 0, 511, 0, 0};

// The codes this build logs: what the valid-item bitmaps show the host.
constexpr uint16_t kBuiltCodes[] = {
    0x115F,   // the stress test's log
    0x15A8,   // time-of-day changes
};

// The record the drainer is on (its log header), kept across the calls of
// one record.
const uint8_t *g_draining;

uint8_t *packet_of(void *record) { return static_cast<uint8_t *>(record) - kPacketHead; }

// The length is stored twice, at byte 2 of the packet and at the start of the record, and the two
// must agree. Both packets of a pair get stream bits 1, matching the bit that expand tests in its
// stream mask.
void fill(uint8_t *packet, uint16_t code, uint32_t length) {
    packet[0] = kCmdLog;
    packet[1] = 0;
    le16_put(packet + 2, uint16_t(length));
    auto *h = reinterpret_cast<log_hdr_type *>(packet + kPacketHead);   // the record's log_hdr
    h->len = uint16_t(length);
    h->code = code;
    log_set_timestamp(h);
    diagbuf_set_stream_bits(packet, 1);
    if (void *first = diagbuf_pair_first(packet)) diagbuf_set_stream_bits(first, 1);
}

// The shortest length depends on the caller: a plain submit may be a bare 12-byte header, one with
// an id block needs 13 bytes. The longest is 6172, since 6172 + 4 = 6176.
bool length_ok(const char *who, uint32_t length, uint32_t shortest) {
    if (length < shortest) {
        MSG_LOG(MSG_LVL_HIGH, "%s: log length %u too short", who, length);
        return false;
    }
    if (length + kPacketHead > kMaxPacket) {
        MSG_LOG(MSG_LVL_HIGH, "%s: log length %u exceeds %u", who, length + kPacketHead, kMaxPacket);
        return false;
    }
    return true;
}

// Skips a piece without writing it: first moves past last, so nothing of it is left to send.
void consume(diagbuf_piece *piece) {
    piece->first = piece->last + 1;
    piece->state = DIAGBUF_PIECE_DONE;
}

// The drainer reached a committed log: the last one ends a flush or a stop.
void drained(const void *record) {
    const void *expected = record;
    // The exchange succeeds only while last_committed still names this record. If a later log was
    // committed meanwhile, it fails and the flush or stop goes on waiting for that one.
    if (!g.last_committed.compare_exchange_strong(expected, nullptr)) return;
    const uint8_t s = g.state.load();
    if (s == kStateFlushing || s == kStateStopping) {
        // The mask is cleared before the state moves on; in the other order, a flush ending in
        // kStateReady would briefly let new records in under the old mask.
        log_set_mask_bit(LOG_ALL_CODES, 0, 0, MSG_STREAM_ID);
        g.state.store(s == kStateFlushing ? kStateReady : kStateOff);
    }
}

// Items are packed least significant bit first from the equipment's byte offset. Code 0x115F is
// equipment 1, item 351: with offset 1 that is byte 1 + 43 = 44, bit 7.
bool bit_of(const std::atomic<uint8_t> *mask, uint8_t e, uint32_t item) {
    return (mask[g.offset[e] + (item >> 3)].load(std::memory_order_relaxed) >> (item & 7)) & 1;
}

// bit_of has no bounds check, so its callers test this first. For equipment 1, item 3210 passes
// and 3211 does not.
bool code_in_range(uint16_t code) {
    const uint8_t e = equip_of(code);
    return e < kEquipMasked && item_of(code) <= g.highest[e];
}

// A committed log still goes out while a flush or a stop waits for it:
// only its mask bit counts.
bool enabled_for_drain(uint16_t code) {
    return g.state.load(std::memory_order_relaxed) != kStateOff && code_in_range(code) &&
           bit_of(g.mask, equip_of(code), item_of(code));
}

// The ring's expander of command 16.
int expand(diagbuf_piece *piece, uint8_t stream_mask) {
    const int part = diagbuf_pair_part(piece->first);
    if (part == 1) {
        // An id block goes out only with its log: the log follows 16 bytes
        // further, its code 6 bytes into its packet.
        if (piece->state == DIAGBUF_PIECE_START &&
            (!(stream_mask & 1) || !enabled_for_drain(le16_get(piece->first + 16 + 6)))) {
            consume(piece);
            return 0;
        }
        return diagbuf_write_pair_piece(piece, stream_mask);
    }
    // Taken at the first call for a record, because piece->first may have moved on by a later one.
    if (piece->state == DIAGBUF_PIECE_START) g_draining = piece->first + kPacketHead;
    const uint8_t *record = g_draining;
    // A log whose id block is out already closes that frame whatever its
    // mask says now.
    if (piece->state == DIAGBUF_PIECE_START && !diagbuf_pair_open() &&
        !enabled_for_drain(le16_get(record + 2))) {
        consume(piece);
        drained(record);
        return 0;
    }
    const int r = diagbuf_write_pair_piece(piece, stream_mask);
    // 0 is also what a dropped piece returns: the ring is done with the record, so a flush or stop
    // waiting for it may end.
    if (r == 0) drained(record);
    return r;
}

}  // namespace

// The caller provides equip_bytes(equipment) bytes; for an equipment out of range they stay
// untouched. Code 0x15A8, item 1448, sets bit 0 of byte 181.
void valid_items(uint8_t equipment, uint8_t *out) {
    if (equipment >= LOG_EQUIP_COUNT) return;
    std::memset(out, 0, equip_bytes(equipment));
    for (uint16_t c : kBuiltCodes)
        if (equip_of(c) == equipment && item_of(c) <= g.highest[equipment])
            out[item_of(c) >> 3] |= uint8_t(1u << (item_of(c) & 7));
}

// Stricter than enabled_for_drain: the state must be kStateReady, so new records are refused once
// a flush or stop is under way, while committed ones still go out.
bool enabled_for_alloc(uint16_t code) {
    return g.state.load(std::memory_order_relaxed) == kStateReady && code_in_range(code) &&
           bit_of(g.mask, equip_of(code), item_of(code));
}

// Atomic or/and on the byte keeps a change to one item from losing a concurrent change to another
// item in the same byte. Items above the equipment's highest are ignored.
void set_item(uint8_t e, uint32_t item, bool on) {
    if (e >= kEquipMasked || item > g.highest[e]) return;
    std::atomic<uint8_t> &b = g.mask[g.offset[e] + (item >> 3)];
    const uint8_t m = uint8_t(1u << (item & 7));
    if (on) b.fetch_or(m);
    else b.fetch_and(uint8_t(~m));
}

// Bounded by LOG_FWD_ITEMS and not by this build's highest item, so the forwarding mask can hold
// items unknown here. The item count grows even when a bit is cleared, and one change turns an
// all-on or all-off status into a list.
void set_fwd_item(uint8_t e, uint32_t item, bool on) {
    if (e >= kEquipMasked || item >= LOG_FWD_ITEMS) return;
    const uint8_t m = uint8_t(1u << (item & 7));
    if (on) g.fwd[e][item >> 3] |= m;
    else g.fwd[e][item >> 3] &= uint8_t(~m);
    if (item + 1 > g.fwd_items[e]) g.fwd_items[e] = uint16_t(item + 1);
    g.fwd_changed[e] = true;
    g.fwd_status = kFwdList;
}

// To be called after g.mask has changed; first and count are in mask bytes, not items. A count of
// 0 copies nothing but still renews the vote and, with announce, sends the notifications.
void mask_changed(uint32_t first, uint32_t count, bool announce) {
    // Only stream 1 exists: the OR over the streams is its copy.
    for (uint32_t i = first; i < first + count && i < LOG_MASK_BYTES; ++i)
        g.or_mask[i].store(g.mask[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    log_update_vote();
    if (announce) {
        diag_mask_notify(DIAG_MASK_LOG);
        diag_set_internal_sigs(DIAG_INT_FWD_MASKS);
    }
}

}  // namespace log_internal

using namespace log_internal;

extern "C" {

void *log_alloc(uint16_t code, uint32_t length) { return log_alloc_ext(code, length, 0, nullptr); }

// Callers must expect null, the ordinary result for a disabled code. The time stamp is taken here,
// not at the commit, and the returned pointer is 4 bytes into the packet, which is what packet_of
// undoes.
void *log_alloc_ext(uint16_t code, uint32_t length, uint32_t version, const uint32_t *id) {
    if (version > 1 || (version == 1 && id == nullptr)) return nullptr;
    if (length <= LOG_HDR_SIZE) return nullptr;
    if (length + kPacketHead > kMaxPacket) {
        MSG_LOG(MSG_LVL_HIGH, "log_alloc: log of %u bytes exceeds %u", length + kPacketHead, kMaxPacket);
        return nullptr;
    }
    if (!enabled_for_alloc(code)) return nullptr;
    auto *p = static_cast<uint8_t *>(version == 1 ? diagbuf_alloc_pair(kCmdLog, length + kPacketHead, *id)
                                                  : diagbuf_alloc(kCmdLog, length + kPacketHead, 0,
                                                                  DIAGBUF_KIND_LOG, 0, 0));
    if (p == nullptr) return nullptr;
    fill(p, code, length);
    return p + kPacketHead;
}

// Shrinks a record that is not yet committed, keeping the record header, the packet head and the
// ring in step. A length under 12, or not below the present one, changes nothing.
void log_shorten(void *record, uint32_t length) {
    if (record == nullptr) return;
    auto *h = static_cast<log_hdr_type *>(record);
    if (length < LOG_HDR_SIZE || length >= h->len) return;
    h->len = uint16_t(length);
    uint8_t *p = packet_of(record);
    le16_put(p + 2, uint16_t(length));
    diagbuf_shorten(p, length + kPacketHead);
}

void log_commit(void *record) {
    if (record == nullptr) return;
    uint8_t *p = packet_of(record);
    // Stored before the commit: from then on the drainer may reach the record, and drained must
    // find it here or a flush would wait for a record already gone.
    g.last_committed.store(record);
    if (void *first = diagbuf_pair_first(p)) diagbuf_commit(first);
    diagbuf_commit(p);
}

// The record still has to be committed, at length 0, for the ring to move past it. last_committed
// is left alone, so a flush does not wait for a freed record.
void log_free(void *record) {
    if (record == nullptr) return;
    uint8_t *p = packet_of(record);
    void *first = diagbuf_pair_first(p);
    diagbuf_shorten(p, 0);   // the id block goes with it
    if (first) diagbuf_commit(first);
    diagbuf_commit(p);
}

uint8_t log_submit(const void *record) { return log_submit_ext(record, 0, nullptr); }

uint8_t log_submit_ext(const void *record, uint32_t version, const uint32_t *id) {
    if (record == nullptr || version > 1 || (version == 1 && id == nullptr)) return 0;
    const auto *h = static_cast<const log_hdr_type *>(record);
    const uint32_t length = h->len;
    if (!length_ok(version ? "log_submit_ext" : "log_submit", length, version ? LOG_HDR_SIZE + 1 : LOG_HDR_SIZE))
        return 0;
    if (!enabled_for_alloc(h->code)) return 0;
    auto *p = static_cast<uint8_t *>(version == 1 ? diagbuf_alloc_pair(kCmdLog, length + kPacketHead, *id)
                                                  : diagbuf_alloc(kCmdLog, length + kPacketHead, 0,
                                                                  DIAGBUF_KIND_LOG, 0, 0));
    if (p == nullptr) return 0;
    p[0] = kCmdLog;
    p[1] = 0;
    le16_put(p + 2, uint16_t(length));
    // The caller's header is copied as it stands, its time stamp included; nothing is stamped here
    // as it is in log_alloc.
    std::memcpy(p + kPacketHead, record, length);
    diagbuf_set_stream_bits(p, 1);
    void *first = diagbuf_pair_first(p);
    if (first) diagbuf_set_stream_bits(first, 1);
    g.last_committed.store(p + kPacketHead);
    if (first) diagbuf_commit(first);
    diagbuf_commit(p);
    return 1;
}

// Changes the record header alone; the length in the packet head and the ring's own size stay as
// allocated. log_shorten changes the three together.
void log_set_length(void *record, uint32_t length) {
    if (record) static_cast<log_hdr_type *>(record)->len = uint16_t(length);
}

void log_set_code(void *record, uint16_t code) {
    if (record) static_cast<log_hdr_type *>(record)->code = code;
}

void log_set_timestamp(void *record) {
    if (!record) return;
    time_timestamp ts = 0;
    time_get(&ts);
    auto *h = static_cast<log_hdr_type *>(record);
    h->ts_lo = uint32_t(ts);
    h->ts_hi = uint32_t(ts >> 32);
}

uint32_t log_get_length(const void *record) {
    return record ? static_cast<const log_hdr_type *>(record)->len : 0;
}

uint16_t log_get_code(const void *record) {
    return record ? static_cast<const log_hdr_type *>(record)->code : 0;
}

// Reads the copy over the streams, which mask_changed brings up to date, where allocation reads
// g.mask itself.
uint8_t log_status(uint16_t code) {
    return g.state.load(std::memory_order_relaxed) == kStateReady && code_in_range(code) &&
                   bit_of(g.or_mask, equip_of(code), item_of(code))
               ? 1
               : 0;
}

void log_set_mask_bit(int32_t code, int on, uint8_t selector, uint8_t stream) {
    if (selector != 0 || stream != MSG_STREAM_ID) return;
    if (code == LOG_ALL_CODES) {
        for (uint8_t e = 0; e < kEquipMasked; ++e) {
            for (uint32_t i = 0; i < equip_bytes(e); ++i) g.mask[g.offset[e] + i].store(0);
            // Set item by item so that the spare bits of the last byte stay 0: for equipment 1,
            // item 3210 is bit 2 of its last byte, and bits 3 to 7 are unused.
            if (on)
                for (uint32_t item = 0; item <= g.highest[e]; ++item) set_item(e, item, true);
        }
        mask_changed(0, LOG_MASK_BYTES, false);
        return;
    }
    const uint16_t c = uint16_t(code);
    set_item(equip_of(c), item_of(c), on != 0);
    mask_changed(g.offset[equip_of(c)] + (item_of(c) >> 3), 1, false);
}

void log_set_fwd_mask_bit(int32_t code, int on, uint8_t selector, uint8_t stream) {
    if (selector != 0 || stream != MSG_STREAM_ID) return;
    if (code == LOG_ALL_CODES) {
        for (uint8_t e = 0; e < kEquipMasked; ++e) {
            std::memset(g.fwd[e], on ? 0xFF : 0, sizeof g.fwd[e]);
            g.fwd_changed[e] = true;
        }
        g.fwd_status = on ? kFwdAllOn : kFwdAllOff;
        return;
    }
    const uint16_t c = uint16_t(code);
    set_fwd_item(equip_of(c), item_of(c), on != 0);
}

// Reads the build's table and not g.highest, so the answer is right even before log_init.
uint16_t log_highest_item(uint8_t equipment) {
    return equipment < LOG_EQUIP_COUNT ? kHighest[equipment] : 0;
}

// One set bit in the whole mask is enough to vote 0; an empty mask votes 1.
void log_update_vote(void) {
    bool any = false;
    for (const auto &b : g.mask) any = any || b.load(std::memory_order_relaxed) != 0;
    diag_activity_vote(DIAG_VOTE_LOG, any ? 0 : 1);
}

uint8_t log_on_demand_add(uint16_t code, log_on_demand_handler fn) {
    // The state is tested before the lock is entered, because log_init sets up the lock and stores
    // kStateReady afterwards.
    if (g.state.load() == kStateOff || fn == nullptr) return 0;
    diag_crit_enter(&g.on_demand_cs);
    uint8_t ok = 0;
    for (uint32_t i = 0; i < g.on_demand_count; ++i)
        if (g.on_demand[i].code == code) ok = 1;   // there already: kept as it is
    if (!ok && g.on_demand_count < LOG_ON_DEMAND_SLOTS) {
        g.on_demand[g.on_demand_count++] = OnDemand{code, fn};
        ok = 1;
    }
    diag_crit_exit(&g.on_demand_cs);
    return ok;
}

uint8_t log_on_demand_remove(uint16_t code) {
    if (g.state.load() == kStateOff) return 0;
    diag_crit_enter(&g.on_demand_cs);
    uint8_t found = 0;
    for (uint32_t i = 0; i < g.on_demand_count; ++i)
        if (g.on_demand[i].code == code) {
            // The last entry fills the gap, so the table stays dense but does not keep its order.
            g.on_demand[i] = g.on_demand[--g.on_demand_count];
            found = 1;
            break;
        }
    diag_crit_exit(&g.on_demand_cs);
    return found;
}

uint8_t log_on_demand_register(uint16_t code, log_on_demand_handler fn) { return log_on_demand_add(code, fn); }

uint8_t log_on_demand_unregister(uint16_t code) { return log_on_demand_remove(code); }

void log_init(void) {
    uint16_t at = 0;
    for (uint32_t e = 0; e < LOG_EQUIP_COUNT; ++e) {
        g.highest[e] = kHighest[e];
        g.offset[e] = at;
        at = uint16_t(at + g.highest[e] / 8 + 1);
    }
    // The offsets pack the equipments back to back, highest / 8 + 1 bytes each: 1 for equipment 0,
    // 402 for equipment 1, 689 in total with the present table. A larger kHighest must still fit
    // LOG_MASK_BYTES.
    if (at > LOG_MASK_BYTES) ERR_FATAL_IN("log.c", at, LOG_MASK_BYTES, 0);
    for (auto &b : g.mask) b.store(0);
    for (auto &b : g.or_mask) b.store(0);
    std::memset(g.fwd, 0, sizeof g.fwd);
    std::memset(g.fwd_items, 0, sizeof g.fwd_items);
    std::memset(g.fwd_changed, 0, sizeof g.fwd_changed);
    g.fwd_status = kFwdUnset;
    g.last_committed.store(nullptr);
    g.range_updates = 0;
    g_draining = nullptr;
    g.on_demand_count = 0;
    diag_activity_vote(DIAG_VOTE_LOG, 1);
    if (!diagbuf_register_expander(kCmdLog, expand)) ERR_FATAL_IN("log.c", kCmdLog, 0, 0);
    if (osal_init_crit_sect(&g.on_demand_cs, "MUTEX_LOG_ON_DEMAND") != OSAL_SUCCESS ||
        osal_init_crit_sect(&g.preset_cs, "MUTEX_LOG_PRESET_MASK_CS") != OSAL_SUCCESS)
        ERR_FATAL_IN("log.c", 0, 0, 0);
    cmds_register();
    module_register();
    // Last on purpose: until this store, allocation is refused, so no record enters the ring
    // before its expander, masks and locks are ready.
    g.state.store(kStateReady);
}

// With no committed log outstanding there is nothing to wait for and the state stays as it is.
// Otherwise drained ends the flush at the last committed record.
void log_flush_begin(void) {
    uint8_t ready = kStateReady;
    if (g.last_committed.load() != nullptr) g.state.compare_exchange_strong(ready, kStateFlushing);
}

// Goes off at once when the ring holds no committed log; otherwise drained makes the final step to
// kStateOff.
void log_stop(void) {
    if (g.last_committed.load() == nullptr) g.state.store(kStateOff);
    else g.state.store(kStateStopping);
}

uint8_t log_state(void) { return g.state.load(); }

}  // extern "C"
