// The compressed buffer of forwarding modes 1 and 2: staged input bytes
// compressed into LZ4 blocks, kept in a ring of 4-byte-aligned records
// until the forwarding task sends them to the host, one HDLC frame per
// block {0x9B, 16-bit compressed length, format 1, 0, 1, 0, the block}.
// Mode 1 keeps blocks until sent and refuses a block that does not fit
// (counted); mode 2 overwrites the oldest.
//
// The task "diag_compress_task" feeds it from the modem receive queue.
#include <cstring>

#include "byteorder.h"
#include "diagcomm.h"
#include "diagcomm_internal.h"
#include "diagcomm_modem.h"
#include "err.h"
#include "msg.h"
#include "zv_lz4.h"
#include "zvrt_guard.h"

MSG_SSID_REGISTER(MSG_SSID_DIAG);

namespace diagcomm_modem {
namespace {

constexpr uint8_t kReady = 0xA0, kWrap = 0xA1, kSent = 0xA2, kWriting = 0xA3;
constexpr uint8_t kBlockMark = 0x9B, kFormatLz4 = 1;
constexpr uint32_t kHeader = 8;
constexpr uint32_t kStartSig = 0x1, kWakeSig = 0x10;

struct Cbuf {
    zvrt::LazyMutex lock;    // "MUTEX_COMPRESSION_TAIL": the ring and the stage
    uint8_t stage[kStageSize];
    uint32_t staged;
    alignas(4) uint8_t ring[kRingSize];
    uint32_t write_off, read_off, used;
    uint32_t last_len, wraps, reserve_ok, reserve_fail, total;
    bool reset_pending;
};
Cbuf g_b;

uint32_t record_size(uint32_t clen) { return (clen + 11) & ~3u; }

// Room for size bytes at the write offset: the offset, or -1 (refused).
int32_t reserve(uint32_t size) {
    const uint8_t m = mode();
    if (size > kRingSize) return -1;
    auto drop_oldest = [&] {
        const uint8_t mk = g_b.ring[g_b.read_off];
        if (mk == kWrap) {
            g_b.used -= kRingSize - g_b.read_off;
            g_b.read_off = 0;
            return;
        }
        const uint32_t sz = record_size(le16_get(g_b.ring + g_b.read_off + 2));
        g_b.used -= sz;
        g_b.read_off = (g_b.read_off + sz) % kRingSize;
    };
    if (g_b.write_off + size > kRingSize) {
        const uint32_t tail = kRingSize - g_b.write_off;
        if (m == 1 && g_b.used + tail + size > kRingSize) return -1;
        while (m == 2 && g_b.used + tail > kRingSize) drop_oldest();
        g_b.ring[g_b.write_off] = kWrap;
        g_b.used += tail;
        g_b.write_off = 0;
        ++g_b.wraps;
    }
    if (kRingSize - g_b.used < size) {
        if (m == 1) return -1;
        while (g_b.used != 0 && kRingSize - g_b.used < size) drop_oldest();
    }
    if (g_b.used == 0) g_b.read_off = g_b.write_off;
    g_b.ring[g_b.write_off] = kWriting;
    return int32_t(g_b.write_off);
}

uint32_t compress_staged() {
    if (g_b.staged == 0) return 0;
    const uint32_t bound = g_b.staged + g_b.staged / 255 + 16;
    const int32_t off = reserve(record_size(bound));
    if (off < 0) {
        ++g_b.reserve_fail;
        // The staged bytes stay: nothing queued is lost, the drain makes
        // room.
        osal_set_sigs(compress_tcb(), kStartSig);
        fwd_signal(kFwdSigCbuf);
        return 0;
    }
    ++g_b.reserve_ok;
    uint8_t *rec = g_b.ring + off;
    const uint32_t clen = zv_lz4_compress(g_b.stage, g_b.staged, rec + kHeader, bound);
    if (clen == 0) ERR_FATAL_IN("diag_compress.c", g_b.staged, bound, 0);
    rec[1] = kBlockMark;
    le16_put(rec + 2, uint16_t(clen));
    rec[4] = kFormatLz4;
    rec[5] = 0;
    rec[6] = 1;
    rec[7] = 0;
    const uint32_t size = record_size(clen);
    const uint32_t t = g_b.total + size;
    g_b.total = t < g_b.total ? 0xFFFFFFFFu : t;
    g_b.last_len = clen;
    g_b.write_off = (uint32_t(off) + size) % kRingSize;
    g_b.used += size;
    rec[0] = kReady;
    const uint32_t n = g_b.staged;
    g_b.staged = 0;
    return n;
}

}  // namespace

uint32_t cbuf_stage(const uint8_t *bytes, uint32_t count, bool flush) {
    if (mode() == 0) {
        g_b.reset_pending = true;
        return 0;
    }
    zvrt::MutexGuard held(g_b.lock.get());
    if (bytes != nullptr && count != 0) {
        if (g_b.staged + count > kStageSize) {
            // A block is made first; without room the bytes wait.
            if (compress_staged() == 0 && g_b.staged != 0) return 0;
        }
        if (count > kStageSize) count = kStageSize;
        std::memcpy(g_b.stage + g_b.staged, bytes, count);
        g_b.staged += count;
    }
    if (flush) return compress_staged();
    return g_b.staged;
}

int diag_cbuf_send_next() {
    zvrt::MutexGuard held(g_b.lock.get());
    while (g_b.used != 0) {
        uint8_t *rec = g_b.ring + g_b.read_off;
        switch (rec[0]) {
        case kWrap:
            g_b.used -= kRingSize - g_b.read_off;
            g_b.read_off = 0;
            continue;
        case kReady: {
            const uint32_t clen = le16_get(rec + 2);
            dsm_item *head = nullptr, *tail = nullptr;
            if (!diagcomm_internal::frame_into(diagcomm_internal::host_pool(), rec + 1, 7 + clen, &head, &tail,
                                               false) ||
                !diagcomm_internal::transmit_frames(head)) {
                DSM_FREE_PACKET(&head);
                return 0;
            }
            rec[0] = kSent;
            const uint32_t size = record_size(clen);
            g_b.used -= size;
            g_b.read_off = (g_b.read_off + size) % kRingSize;
            return 1;
        }
        case kWriting:
            return 0;
        default:
            ERR_FATAL_IN("diag_compress.c", rec[0], g_b.read_off, 0);
        }
    }
    return 0;
}

uint32_t cbuf_pending() { return g_b.staged; }
uint32_t cbuf_used() { return g_b.used; }
uint32_t cbuf_fill_percent() { return uint32_t(uint64_t(g_b.used) * 100 / kRingSize); }
uint32_t cbuf_refusals() { return g_b.reserve_fail; }
uint32_t cbuf_total() { return g_b.total; }

void cbuf_reset() {
    g_b.staged = 0;
    g_b.write_off = g_b.read_off = g_b.used = 0;
    g_b.last_len = g_b.wraps = g_b.reserve_ok = g_b.reserve_fail = g_b.total = 0;
    g_b.reset_pending = false;
    std::memset(g_b.ring, 0, sizeof g_b.ring);
}

void compress_task(uint32_t) {
    for (;;) {
        osal_wait(compress_tcb(), kStartSig | kWakeSig);
        osal_reset_sigs(compress_tcb(), kStartSig | kWakeSig);
        const uint8_t m = mode();
        if (m == 0) continue;
        // Another round while packets wait and the last one made progress.
        if (fwd_queue_packets() != 0 && diag_fwd_drain() != 0) osal_set_sigs(compress_tcb(), kStartSig);
    }
}

}  // namespace diagcomm_modem
