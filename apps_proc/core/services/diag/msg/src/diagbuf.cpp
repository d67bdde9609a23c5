// The diagnostic output ring: lock-free allocation, commit, shortening and
// the single drainer that frames committed records into transmit items.
#include "diagbuf.h"

#include <atomic>
#include <cstring>

#include "byteorder.h"
#include "diagbuf_internal.h"
#include "err.h"
#include "msg.h"

namespace {

// Ring positions run over two laps of 16-bit offsets, so equal head and tail mean empty, while
// positions that differ by the lap bit alone are a whole lap apart. Producers move head by
// compare-and-swap and the drainer moves tail behind it.
constexpr uint32_t kPosMask = 0x1FFFF;   // 16-bit offset and a lap bit
constexpr uint32_t kOffMask = 0xFFFF;
constexpr uint32_t kLapBit = 0x10000;
constexpr uint8_t kTrailer0 = 0xDE;
constexpr uint8_t kTrailer1 = 0xAD;
constexpr int kExpanders = 6;
constexpr uint8_t kFreeSlot = 0xFF;

// A slot is free while its code is kFreeSlot. A slot with a real code but a null function counts
// as no expander, and the record then goes out through diagbuf_write_piece.
struct Expander {
    uint8_t code;
    diagbuf_expander_fn fn;
};

// The record the drainer is working on.
struct Current {
    // Stays set when a drain returns blocked in the middle of a record, so that the next
    // diagbuf_drain goes on with the same piece instead of reading the header again.
    bool active;
    uint32_t off;          // offset of its header
    uint32_t size;         // header + payload + trailer + pad
    uint8_t stream;
    diagbuf_expander_fn expander;
    // Its first pointer moves forward as bytes are encoded, so it also records how much of the
    // record has gone out.
    diagbuf_piece piece;
};

struct Diagbuf {
    alignas(4) uint8_t buf[DIAGBUF_SIZE];
    std::atomic<uint32_t> head;
    std::atomic<uint32_t> tail;
    // Payload bytes committed since the drainer was last signalled at the threshold. Despite the
    // name, bytes of records still being written are not in it.
    std::atomic<uint32_t> uncommitted;
    std::atomic<uint32_t> commit_threshold;
    std::atomic<int> initialized;
    Expander expanders[kExpanders];
    const diagbuf_tx_ops *ops;
    Current cur;
    diagbuf_encoder enc[2];        // data and response frames in progress
    uint32_t throttle_bytes;
    uint32_t throttle_pause_ms;
    uint32_t throttle_count;
    std::atomic<uint32_t> log_ok, log_fail, msg_ok, msg_fail;
    // Items obtained from the alloc operation, and items sent early because the next packet did
    // not fit in them.
    uint32_t tx_taken, tx_filled;
    // Framing flags; zero is the start state (HDLC on, no non-HDLC mode).
    std::atomic<bool> hdlc_off;
    std::atomic<bool> nonhdlc_mode;
    std::atomic<bool> switch_pending;
    bool pair_open;                // an id record's frame waits for its packet
};

Diagbuf g_db;
const diagbuf_tx_ops g_no_ops = {};

// The unsigned difference under the mask stays right across the wrap of the position: head 0x00008
// and tail 0x1FFF0 give 0x18, 24 bytes in use.
uint32_t pos_used(uint32_t head, uint32_t tail) { return (head - tail) & kPosMask; }

void bump(std::atomic<uint32_t> &c) {
    // Statistics saturate instead of wrapping back to small numbers.
    uint32_t v = c.load(std::memory_order_relaxed);
    // A failed exchange reloads v, so the saturation test is made again on the fresh value.
    while (v != 0xFFFFFFFFu &&
           !c.compare_exchange_weak(v, v + 1, std::memory_order_relaxed)) {
    }
}

uint8_t *rec_at(uint32_t off) { return &g_db.buf[off]; }

// The acquire pairs with the release store in diagbuf_commit: a drainer that sees the committed
// status also sees the header and payload written before it.
uint8_t status_load(uint32_t off) {
    return __atomic_load_n(&g_db.buf[off], __ATOMIC_ACQUIRE);
}
void status_store(uint8_t *rec, uint8_t v, int order) { __atomic_store_n(rec, v, order); }


void check_positions(uint32_t head, uint32_t tail) {
    if (head > kPosMask || tail > kPosMask || pos_used(head, tail) > DIAGBUF_SIZE)
        ERR_FATAL_IN("diagbuf.c", head, tail, 0);
}

// Each consumed 4-byte word gets status 0, so that a stale word of an
// earlier lap never reads as committed before its producer writes a header.
void clear_status(uint32_t off, uint32_t size) {
    // Any 4-byte word may become a header in a later lap, so the first byte of each one is
    // cleared, not just that of the old header. Only the low four bits hold the status; the upper
    // bits are kept.
    for (uint32_t i = 0; i < size; i += 4) __atomic_store_n(&g_db.buf[off + i], uint8_t(g_db.buf[off + i] & 0xF0), __ATOMIC_RELAXED);
}

// Byte 0 holds the status in bits 0-3, the companion in bits 4-5 and the pair in bits 6-7. Byte 1
// holds the pad count in its low three bits and the stream mask above them, preset to stream 1.
// Bytes 2-3 hold the payload length, low byte first.
void write_header(uint8_t *rec, uint8_t status, uint8_t companion, uint8_t pair,
                  uint32_t length, uint32_t slot) {
    // The pad is what remains of the slot after 4 header bytes, the payload and 2 trailer bytes:
    // length 5 in a slot of 12 gives 1.
    rec[1] = uint8_t(((slot - length - 6) & 7) | (1u << 3));
    le16_put(rec + 2, length);
    status_store(rec, uint8_t(status | ((companion & 3) << 4) | ((pair & 3) << 6)),
                 __ATOMIC_RELAXED);
}

diagbuf_expander_fn find_expander(uint8_t code) {
    for (auto &e : g_db.expanders)
        if (e.code == code && e.fn) return e.fn;
    return nullptr;
}

}  // namespace

// Data and response frames keep separate encoder states, so a frame of one sort can be in progress
// while one of the other is built.
diagbuf_encoder *diagbuf_encoder_for(int response) { return &g_db.enc[response ? 1 : 0]; }

// Puts everything back to the start state, including the transmit operations and the expanders, so
// these must be set after this call. Allocation stays refused until
// diagbuf_set_service_initialized turns it on. No record may be outstanding and no drain running
// meanwhile.
extern "C" void diagbuf_init(void) {
    g_db.initialized.store(0);
    std::memset(g_db.buf, 0, sizeof g_db.buf);
    g_db.buf[0] = DIAGBUF_EMPTY_MARK;
    g_db.head.store(0);
    g_db.tail.store(0);
    g_db.uncommitted.store(0);
    g_db.commit_threshold.store(DIAGBUF_COMMIT_THRESHOLD);
    for (auto &e : g_db.expanders) e = {kFreeSlot, nullptr};
    g_db.ops = &g_no_ops;
    g_db.cur = {};
    std::memset(g_db.enc, 0, sizeof g_db.enc);
    g_db.throttle_bytes = 0;
    g_db.throttle_pause_ms = 0;
    g_db.throttle_count = 0;
    g_db.log_ok = 0;
    g_db.log_fail = 0;
    g_db.msg_ok = 0;
    g_db.msg_fail = 0;
    g_db.tx_taken = 0;
    g_db.tx_filled = 0;
    g_db.hdlc_off = false;
    g_db.nonhdlc_mode = false;
    g_db.switch_pending = false;
    g_db.pair_open = false;
}

extern "C" void diagbuf_set_service_initialized(int initialized) {
    // The release pairs with the acquire in diagbuf_alloc, so a producer that sees the flag set
    // also sees the setup done before it.
    g_db.initialized.store(initialized ? 1 : 0, std::memory_order_release);
}

extern "C" int diagbuf_service_initialized(void) {
    return g_db.initialized.load(std::memory_order_acquire);
}

// Claims a slot and returns its payload, with the code already in the first byte; null means not
// initialized, a bad length or too little room. The record blocks the drainer, and all records
// behind it, until the caller commits it or shortens it to zero.
extern "C" void *diagbuf_alloc(uint8_t code, uint32_t length, uint32_t reserve, uint8_t kind,
                               uint8_t companion, uint8_t pair) {
    if (!g_db.initialized.load(std::memory_order_acquire)) return nullptr;
    if (length > DIAGBUF_MAX_PAYLOAD) {
        MSG_LOG(MSG_LVL_HIGH, "diagbuf_alloc: payload of %u bytes refused", length);
        return nullptr;
    }
    if (length == 0) return nullptr;
    // Event reports are counted by the event service, not here.
    const bool counted = kind == DIAGBUF_KIND_LOG || kind == DIAGBUF_KIND_MSG;
    std::atomic<uint32_t> &ok = kind == DIAGBUF_KIND_LOG ? g_db.log_ok : g_db.msg_ok;
    std::atomic<uint32_t> &fail = kind == DIAGBUF_KIND_LOG ? g_db.log_fail : g_db.msg_fail;
    // Header, payload and trailer take length + 6 bytes, rounded up to a multiple of 4: length 5
    // needs 11 and gets 12, length 10 needs exactly 16.
    const uint32_t slot = (length + 9) & ~3u;
    uint32_t head, next_head, wrap_at;
    for (;;) {
        head = g_db.head.load(std::memory_order_acquire);
        uint32_t tail = g_db.tail.load(std::memory_order_acquire);
        // Head and tail must belong together. If head moved between the loads, tail may already
        // have passed the old head, and check_positions would take that for corruption and stop
        // the system.
        if (g_db.head.load(std::memory_order_acquire) != head) continue;
        check_positions(head, tail);
        uint32_t free = DIAGBUF_SIZE - pos_used(head, tail);
        // The free space must exceed the reserve plus the margin before the slot is taken, which
        // lets a caller leave room for others. The second test catches huge reserves whose sum
        // with the margin would overflow and look small.
        if (free <= reserve + DIAGBUF_MARGIN || reserve > DIAGBUF_SIZE) {
            if (counted) bump(fail);
            return nullptr;
        }
        uint32_t start = head;
        wrap_at = kPosMask + 1;   // none
        // Only with tail at or below head does the free space run to the end of the buffer and go
        // on at its start. A record that would end exactly at the end moves to the next lap too,
        // so head never comes to rest on the end itself.
        if ((tail & kOffMask) <= (head & kOffMask) && (head & kOffMask) + slot >= DIAGBUF_SIZE) {
            // Not enough room before the end of the buffer: the rest of this
            // lap stays empty and the record starts the next lap.
            wrap_at = head & kOffMask;
            // Offset 0 with the lap bit flipped: head 0x0FFF0 gives start 0x10000. Free space is
            // then measured from there, so the skipped bytes count as used.
            start = ((head & kLapBit) ^ kLapBit);
            free = DIAGBUF_SIZE - pos_used(start, tail);
            // The subtraction is unsigned; a used count above the size would otherwise turn into a
            // huge free count and pass the next test.
            if (pos_used(start, tail) > DIAGBUF_SIZE) free = 0;
        }
        if (free < slot) {
            if (counted) bump(fail);
            return nullptr;
        }
        next_head = (start + slot) & kPosMask;
        // Winning this exchange makes the range from start to next_head this producer's own. After
        // a loss everything is worked out again, since both the room and the wrap decision depend
        // on head.
        if (g_db.head.compare_exchange_weak(head, next_head, std::memory_order_acq_rel)) {
            head = start;
            break;
        }
    }
    // Written only after the exchange, because until then the word may go to another producer. In
    // between the drainer finds the cleared status there and waits.
    if (wrap_at <= kOffMask) status_store(rec_at(wrap_at), DIAGBUF_WRAP, __ATOMIC_RELEASE);
    uint8_t *rec = rec_at(head & kOffMask);
    write_header(rec, DIAGBUF_UNCOMMIT, companion, pair, length, slot);
    // The two trailer bytes sit directly behind the payload, where diagbuf_commit checks them to
    // detect a producer that wrote too far.
    rec[4 + length] = kTrailer0;
    rec[5 + length] = kTrailer1;
    rec[4] = code;
    if (counted) bump(ok);
    return rec + 4;
}

extern "C" void *diagbuf_alloc_pair(uint8_t code, uint32_t length, uint32_t id) {
    return diagbuf_alloc_pair_kind(code, length, id, DIAGBUF_KIND_LOG);
}

// Tells from the header in front of the payload whether this is the first (1) or second (2) record
// of a pair, or 0 for an unpaired record.
extern "C" int diagbuf_pair_part(const void *payload) {
    if (!payload) return 0;
    const uint8_t b0 = static_cast<const uint8_t *>(payload)[-4];
    if ((b0 >> 6) == 0) return 0;
    const uint8_t companion = (b0 >> 4) & 3;
    return companion == 1 || companion == 2 ? companion : 0;
}

// Makes two adjacent records from one allocation, so no other producer can get in between. The
// caller receives the second payload and reaches the first through diagbuf_pair_first; each has
// its own status and needs its own commit.
extern "C" void *diagbuf_alloc_pair_kind(uint8_t code, uint32_t length, uint32_t id, uint8_t kind) {
    if (length == 0 || length > DIAGBUF_MAX_PAYLOAD - 16) {
        if (length != 0) MSG_LOG(MSG_LVL_HIGH, "diagbuf_alloc_pair: payload of %u bytes refused", length);
        return nullptr;
    }
    constexpr uint8_t kFirst = 1, kSecond = 2, kPaired = 1;
    auto *first = static_cast<uint8_t *>(
        diagbuf_alloc(code, length + 16, 0, kind, kFirst, kPaired));
    if (!first) return nullptr;
    // Cut the first record to its 8-byte id payload (pad 2: header, 8 bytes,
    // trailer and pad make the 16 bytes before the second header) and lay
    // the second record out behind it, still uncommitted.
    uint8_t *rec = first - 4;
    // The same rounding as in diagbuf_alloc for length + 16. For length 10 the slot is 32: 16
    // bytes for the id record and 16 for the second one, 4 + 10 + 2 with no pad.
    const uint32_t slot = (length + 16 + 9) & ~3u;
    rec[1] = uint8_t((rec[1] & 0xF8) | 2);
    le16_put(rec + 2, 8);
    first[0] = code;
    first[1] = 1;
    first[2] = 1;
    first[3] = 0;
    for (int i = 0; i < 4; ++i) first[4 + i] = uint8_t(id >> (8 * i));
    first[8] = kTrailer0;
    first[9] = kTrailer1;
    uint8_t *second = rec + 16;
    // The drainer cannot reach this header yet, since the first record is still uncommitted and
    // stands before it.
    write_header(second, DIAGBUF_UNCOMMIT, kSecond, kPaired, length, slot - 16);
    second[4 + length] = kTrailer0;
    second[5 + length] = kTrailer1;
    second[4] = code;
    return second + 4;
}

// Steps back the fixed 16 bytes of the id record, after checking that this header is marked as the
// second of a pair.
extern "C" void *diagbuf_pair_first(void *second) {
    if (!second) return nullptr;
    uint8_t *rec = static_cast<uint8_t *>(second) - 4;
    if (((rec[0] >> 4) & 3) != 2 || (rec[0] >> 6) == 0) return nullptr;
    return rec - 16 + 4;
}

// Must be called before the commit. The length can only go down; the freed words become a hole
// that the drainer skips. From 20 to 5 the slot shrinks from 28 to 12, leaving a 16-byte hole with
// 12 in its length field.
extern "C" void diagbuf_shorten(void *payload, uint32_t new_length) {
    // The record belongs to its producer until it is committed, so nobody
    // else touches the bytes changed here.
    if (!payload) return;
    uint8_t *rec = static_cast<uint8_t *>(payload) - 4;
    uint32_t old_length = le16_get(rec + 2);
    if (old_length > 65530) ERR_FATAL_IN("diagbuf.c", old_length, 0, 0);
    uint32_t slot = (old_length + 9) & ~3u;
    if (new_length == 0) {
        // The second record of a pair takes its id record with it.
        if (uint8_t *first = static_cast<uint8_t *>(diagbuf_pair_first(payload))) {
            uint8_t *frec = first - 4;
            le16_put(frec + 2, 12);
            status_store(frec, uint8_t((frec[0] & 0xF0) | DIAGBUF_HOLE), __ATOMIC_RELEASE);
        }
        // A hole's length field counts everything after its 4-byte header, so the drainer's 4 +
        // length comes to the whole slot again.
        le16_put(rec + 2, slot - 4);
        status_store(rec, uint8_t((rec[0] & 0xF0) | DIAGBUF_HOLE), __ATOMIC_RELEASE);
        if (g_db.ops->signal_drain) g_db.ops->signal_drain();
        return;
    }
    // The slot was sized for the old length, so a request to grow is ignored.
    if (new_length >= old_length) return;
    uint32_t new_slot = (new_length + 9) & ~3u;
    // The 4 header bytes do not affect the rounding, so payload plus trailer decide the pad: for 5
    // bytes, -(5 + 2) & 3 is 1. The stream bits above it are kept.
    rec[1] = uint8_t((rec[1] & 0xF8) | ((0u - (new_length + 2)) & 3));
    le16_put(rec + 2, new_length);
    rec[4 + new_length] = kTrailer0;
    rec[5 + new_length] = kTrailer1;
    // Both slots are multiples of 4, so the difference is either 0 or large enough for a hole
    // header. The header must be in place before the commit, as the drainer lands on it right
    // after this record.
    if (slot - new_slot > 3) {
        uint8_t *hole = rec + new_slot;
        hole[1] = 0;
        le16_put(hole + 2, slot - new_slot - 4);
        status_store(hole, DIAGBUF_HOLE, __ATOMIC_RELEASE);
    }
}

extern "C" void diagbuf_commit(void *payload) {
    if (!payload) return;
    uint8_t *rec = static_cast<uint8_t *>(payload) - 4;
    uint8_t b0 = rec[0];
    if ((b0 & 0xF) == DIAGBUF_HOLE) {
        // A record shortened to nothing stays a hole: the drainer skips it.
        if (g_db.ops->signal_drain) g_db.ops->signal_drain();
        return;
    }
    uint32_t length = le16_get(rec + 2);
    if (length > DIAGBUF_MAX_PAYLOAD || rec[4 + length] != kTrailer0 ||
        rec[5 + length] != kTrailer1) {
        // Someone wrote past the end of their packet: nothing after it can
        // be trusted.
        g_db.tail.store(g_db.head.load());
        ERR_FATAL_IN("diagbuf.c", rec[4], length, 0);
    }
    // Hands the record to the drainer, so the producer must not touch it afterwards. The upper
    // bits are kept because the pair functions still read them.
    status_store(rec, uint8_t((b0 & 0xF0) | DIAGBUF_COMMIT), __ATOMIC_RELEASE);
    // fetch_add returns the old value, so length is added again to get the new sum. With a
    // threshold of 1000, commits of 600 and 500 bytes start the timer first, then reach 1100,
    // reset the count and signal.
    uint32_t total = g_db.uncommitted.fetch_add(length, std::memory_order_acq_rel) + length;
    if (total >= g_db.commit_threshold.load(std::memory_order_relaxed)) {
        g_db.uncommitted.store(0, std::memory_order_relaxed);
        if (g_db.ops->signal_drain) g_db.ops->signal_drain();
    } else if (g_db.ops->start_drain_timer) {
        g_db.ops->start_drain_timer();
    }
}

// Replaces the stream mask and keeps the pad bits below it. It must be set before the commit,
// since the drainer copies the mask when it picks up the record; without bit 0 diagbuf_write_piece
// discards the record.
extern "C" void diagbuf_set_stream_bits(void *payload, uint8_t stream_mask) {
    if (!payload) return;
    uint8_t *rec = static_cast<uint8_t *>(payload) - 4;
    rec[1] = uint8_t((rec[1] & 7) | ((stream_mask & 0x1F) << 3));
}

extern "C" uint8_t diagbuf_get_stream_bits(const void *payload) {
    if (!payload) return 0;
    return uint8_t(static_cast<const uint8_t *>(payload)[-3] >> 3);
}

// With a threshold of 0 each commit of a record signals the drainer.
extern "C" void diagbuf_set_commit_threshold(uint32_t bytes) {
    g_db.commit_threshold.store(bytes, std::memory_order_relaxed);
}

// A byte count of 0 turns the pause off; otherwise the drainer sleeps once that many encoded bytes
// have gone into items.
extern "C" void diagbuf_set_tx_throttle(uint32_t bytes, uint32_t pause_ms) {
    g_db.throttle_bytes = bytes;
    g_db.throttle_pause_ms = pause_ms;
    g_db.throttle_count = 0;
}

extern "C" int diagbuf_register_expander(uint8_t code, diagbuf_expander_fn fn) {
    // Codes already present are looked for first, so registering again replaces the function and
    // does not use up a second slot. The result is 0 when the table is full.
    for (auto &e : g_db.expanders)
        if (e.code == code) {
            e.fn = fn;
            return 1;
        }
    for (auto &e : g_db.expanders)
        if (e.code == kFreeSlot) {
            e = {code, fn};
            return 1;
        }
    return 0;
}

// Only the pointer is kept, so the table must outlive its use here.
extern "C" void diagbuf_set_tx_ops(const diagbuf_tx_ops *ops) { g_db.ops = ops ? ops : &g_no_ops; }

extern "C" void diagbuf_set_hdlc_on(int on) { g_db.hdlc_off.store(on == 0); }

extern "C" int diagbuf_hdlc_on(void) { return g_db.hdlc_off.load() ? 0 : 1; }

// The switch does not happen here: the response announcing it still goes out in HDLC, and
// diagbuf_hdlc_packet_closed changes the mode once that frame is complete.
extern "C" void diagbuf_arm_nonhdlc_switch(void) { g_db.switch_pending.store(true); }

extern "C" void diagbuf_leave_nonhdlc_mode(void) {
    // An armed switch is dropped as well, or a later response could bring the mode back.
    g_db.switch_pending.store(false);
    g_db.nonhdlc_mode.store(false);
}

extern "C" int diagbuf_nonhdlc_mode(void) { return g_db.nonhdlc_mode.load() ? 1 : 0; }

// The HDLC encoder asks for the form only at the start of a frame, so a change never alters a
// frame half-way. The non-HDLC mode wins over the HDLC-off flag.
diagbuf_form diagbuf_hdlc_encoder_form() {
    if (g_db.nonhdlc_mode.load()) return diagbuf_form::nonhdlc;
    return g_db.hdlc_off.load() ? diagbuf_form::length_only : diagbuf_form::hdlc;
}

void diagbuf_hdlc_packet_closed(const uint8_t *head, uint32_t length) {
    // The switch command's response: subsystem 18, command 536, request byte 1.
    static constexpr uint8_t kSwitchResponse[6] = {75, 18, 536 & 0xFF, 536 >> 8, 1, 0};
    // The length is that of the unescaped payload and must match exactly, so a longer packet with
    // the same first six bytes does not switch the mode.
    if (length != sizeof kSwitchResponse || !g_db.switch_pending.load() ||
        std::memcmp(head, kSwitchResponse, sizeof kSwitchResponse) != 0)
        return;
    g_db.switch_pending.store(false);
    g_db.nonhdlc_mode.store(true);
}

// Encodes a piece into transmit items, returning 0 when it is done. On a blocked return the piece
// keeps its position and state, and the caller must pass the same piece again to continue.
extern "C" int diagbuf_write_piece(diagbuf_piece *piece, uint8_t stream_mask) {
    const diagbuf_tx_ops *ops = g_db.ops;
    if (!(stream_mask & 1)) {   // only stream 1 exists
        // A record for no existing stream is marked as consumed, so the drainer releases it
        // without output.
        piece->first = piece->last + 1;
        piece->state = DIAGBUF_PIECE_DONE;
        return 0;
    }
    if (!ops->last_item || !ops->alloc) return DIAGBUF_DRAIN_BLOCKED;
    const int resp = piece->response ? 1 : 0;
    while (piece->state != DIAGBUF_PIECE_DONE) {
        diagbuf_tx_item *item = ops->last_item(resp);
        if (!item || item->used >= item->size) {
            item = ops->alloc(resp);
            if (!item) return DIAGBUF_DRAIN_BLOCKED;
            ++g_db.tx_taken;
        }
        uint32_t limit = item->size < DIAGBUF_TX_LIMIT ? item->size : DIAGBUF_TX_LIMIT;
        if (piece->state == DIAGBUF_PIECE_START && item->used > 0) {
            // Start a packet in a fresh item when this one cannot take it
            // with its framing; a frame in progress never leaves an item
            // half-written on the wire.
            uint32_t len = uint32_t(piece->last - piece->first + 1);
            // In a short packet each byte may need escaping, which adds len, and the escaped
            // checksum with its flag adds up to 5 more. A 6-byte packet thus asks for 20 bytes.
            // Longer packets use a fixed allowance and may still run over into a chained item.
            uint32_t overhead = len < DIAGBUF_FRAME_OVERHEAD ? len + 8 : DIAGBUF_FRAME_OVERHEAD;
            if (item->used + len + overhead > limit) {
                if (ops->send) ops->send(resp);
                ++g_db.tx_filled;
                continue;
            }
        }
        uint8_t *out = item->data + item->used;
        uint8_t *const start = out;
        if (piece->hdlc)
            diagbuf_hdlc_encode(piece, &out, item->data + (item->used < limit ? limit : item->used));
        else
            diagbuf_nonhdlc_encode(piece, &out, item->data + (item->used < limit ? limit : item->used));
        uint32_t n = uint32_t(out - start);
        item->used += n;
        g_db.throttle_count += n;
        // No progress is the test, not a full item: an escape pair does not fit in a single
        // remaining byte, so an item can be finished with one byte unused.
        if (piece->state != DIAGBUF_PIECE_DONE && n == 0) {
            // This item is full: chain another for the rest of the frame.
            diagbuf_tx_item *more = ops->alloc(resp);
            if (!more) return DIAGBUF_DRAIN_BLOCKED;
            ++g_db.tx_taken;
        }
    }
    // A finished response is sent at once, while data frames stay in the item so that more can
    // join them.
    if (piece->last_piece && resp && ops->send) ops->send(resp);
    if (g_db.throttle_bytes && g_db.throttle_count >= g_db.throttle_bytes) {
        g_db.throttle_count = 0;
        if (ops->sleep_ms) ops->sleep_ms(g_db.throttle_pause_ms);
    }
    return 0;
}

// Joins the two records of a pair into one frame. The id record goes out with last_piece cleared,
// which leaves out the checksum and closing flag; the second then enters the encoder in the
// continuing state and carries on the same checksum.
extern "C" int diagbuf_write_pair_piece(diagbuf_piece *piece, uint8_t stream_mask) {
    constexpr uint8_t kIdPrefix = 152;
    const int part = diagbuf_pair_part(piece->first);
    if (piece->state == DIAGBUF_PIECE_START) {
        if (part == 1 && (stream_mask & 1)) {
            // The drainer owns a committed record: the prefix code is
            // written in place as the block goes out.
            const_cast<uint8_t *>(piece->first)[0] = kIdPrefix;
            piece->last_piece = 0;
        } else if (part == 2 && g_db.pair_open) {
            piece->state = DIAGBUF_PIECE_CONT;
        }
    }
    const int r = diagbuf_write_piece(piece, stream_mask);
    if (r == 0) g_db.pair_open = part == 1 && (stream_mask & 1);
    return r;
}

extern "C" int diagbuf_pair_open(void) { return g_db.pair_open ? 1 : 0; }

// Takes records strictly in ring order until the ring is empty, a record is uncommitted, no item
// is to be had or a stop is asked for. It must have a single caller at a time, as cur and the
// encoders have no locking.
extern "C" int diagbuf_drain(uint32_t stop_mask) {
    const diagbuf_tx_ops *ops = g_db.ops;
    if (ops->may_drain && !ops->may_drain()) {
        MSG_LOG(MSG_LVL_ERROR, "diagbuf_drain called off the diagnostic task");
        return DIAGBUF_DRAIN_BLOCKED;
    }
    Current &cur = g_db.cur;
    for (;;) {
        if (ops->ready && !ops->ready()) {
            // A record half sent still counts as work, so empty is reported only when nothing is
            // in progress either.
            const bool empty = !cur.active && g_db.tail.load() == g_db.head.load();
            return empty ? DIAGBUF_DRAIN_EMPTY : DIAGBUF_DRAIN_STOPPED;
        }
        if (!cur.active) {
            uint32_t tail = g_db.tail.load(std::memory_order_relaxed);
            uint32_t head = g_db.head.load(std::memory_order_acquire);
            check_positions(head, tail);
            if (tail == head) return DIAGBUF_DRAIN_EMPTY;
            const uint32_t off = tail & kOffMask;
            const uint8_t b0 = status_load(off);
            const uint8_t *rec = rec_at(off);
            switch (b0 & 0xF) {
            case DIAGBUF_COMMIT: {
                uint32_t length = le16_get(rec + 2);
                // Rebuilds the slot size from the header; length 5 with pad 1 gives 12 again. Tail
                // moves by this amount, so a wrong pad would land it off the next header.
                uint32_t size = 4 + length + 2 + (rec[1] & 7);
                if (length == 0 || off + size > DIAGBUF_SIZE || pos_used(head, tail) < size)
                    ERR_FATAL_IN("diagbuf.c", off, length, head);
                cur.active = true;
                cur.off = off;
                cur.size = size;
                cur.stream = uint8_t(rec[1] >> 3);
                cur.expander = find_expander(rec[4]);
                // The last pointer is inclusive, hence the - 1.
                cur.piece = {rec + 4, rec + 4 + length - 1, DIAGBUF_PIECE_START, 1, 0, 0};
                break;
            }
            case DIAGBUF_WRAP:
                clear_status(off, 4);
                // Moves tail to offset 0 of the other lap, the same position the producer worked
                // out as its start.
                g_db.tail.store(((tail & kLapBit) ^ kLapBit), std::memory_order_release);
                continue;
            case DIAGBUF_HOLE: {
                uint32_t size = 4 + le16_get(rec + 2);
                if ((size & 3) || off + size > DIAGBUF_SIZE || pos_used(head, tail) < size)
                    ERR_FATAL_IN("diagbuf.c", off, size, head);
                clear_status(off, size);
                g_db.tail.store((tail + size) & kPosMask, std::memory_order_release);
                continue;
            }
            default:
                // Later records may already be committed, but they wait so that the output keeps
                // the order of allocation.
                return DIAGBUF_DRAIN_BLOCKED;   // not committed yet
            }
        }
        int r = cur.expander ? cur.expander(&cur.piece, cur.stream)
                             : diagbuf_write_piece(&cur.piece, cur.stream);
        if (r != 0) return DIAGBUF_DRAIN_BLOCKED;
        // The words must be cleared before tail moves, because the release store gives them back
        // to the producers, who may write new headers there at once.
        clear_status(cur.off, cur.size);
        uint32_t tail = g_db.tail.load(std::memory_order_relaxed);
        g_db.tail.store((tail + cur.size) & kPosMask, std::memory_order_release);
        cur.active = false;
        // A stop is asked for only between records, after the finished one has been released.
        if (g_db.ops->stop && g_db.ops->stop(stop_mask)) return DIAGBUF_DRAIN_STOPPED;
    }
}

extern "C" void diagbuf_get_stats(diagbuf_stats_type *out) {
    if (!out) return;
    out->log_alloc_ok = g_db.log_ok.load();
    out->log_alloc_fail = g_db.log_fail.load();
    out->msg_alloc_ok = g_db.msg_ok.load();
    out->msg_alloc_fail = g_db.msg_fail.load();
    out->tx_items_taken = g_db.tx_taken;
    out->tx_items_filled = g_db.tx_filled;
}

extern "C" void diagbuf_reset_alloc_stats(void) {
    g_db.log_ok = 0;
    g_db.log_fail = 0;
    g_db.msg_ok = 0;
    g_db.msg_fail = 0;
}

extern "C" void diagbuf_reset_kind_stats(uint8_t kind) {
    // Any kind other than a log clears the message counters.
    std::atomic<uint32_t> &ok = kind == DIAGBUF_KIND_LOG ? g_db.log_ok : g_db.msg_ok;
    std::atomic<uint32_t> &fail = kind == DIAGBUF_KIND_LOG ? g_db.log_fail : g_db.msg_fail;
    ok = 0;
    fail = 0;
}

extern "C" void diagbuf_reset_tx_stats(void) {
    g_db.tx_taken = 0;
    g_db.tx_filled = 0;
}

// Counts all claimed bytes, including uncommitted records, holes and the part skipped at the end
// of a lap.
extern "C" uint32_t diagbuf_used(void) {
    return pos_used(g_db.head.load(), g_db.tail.load());
}
