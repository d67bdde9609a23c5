// Packet-log (DPL) records: a packet in segments of up to 256 bytes.
#include <string.h>

#include "dsm.h"
#include "log.h"
#include "rmnet_bam.h"

namespace {

void put16le(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// One record of n packet bytes from offset at: 1 when committed.
int log_segment(const dsm_item *chain, uint32_t at, uint32_t n, uint32_t id, uint16_t seq, uint16_t segment) {
    auto *rec = static_cast<uint8_t *>(log_alloc(DPL_LOG_CODE, DPL_HDR_LEN + n));
    if (rec == nullptr) return 0;
    // The identifier goes in most significant byte first, unlike the sequence and segment numbers
    // after it, which are little-endian.
    rec[12] = uint8_t(id >> 24);
    rec[13] = uint8_t(id >> 16);
    rec[14] = uint8_t(id >> 8);
    rec[15] = uint8_t(id);
    put16le(rec + 16, seq);
    put16le(rec + 18, segment);
    if (n > 0 && dsm_extract(chain, at, rec + DPL_HDR_LEN, uint16_t(n)) != n) {
        log_free(rec);
        return 0;
    }
    log_commit(rec);
    return 1;
}

}  // namespace

extern "C" int dpl_log_packet(const dsm_item *chain, uint32_t len, uint32_t iface_id, uint16_t seq) {
    uint16_t segment = 0;
    uint32_t at = 0;
    // Strictly greater, so the return below writes the final segment: 512 bytes make records of
    // 256 and 256, and an empty packet makes one record without data.
    while (len - at > DPL_SEGMENT_BYTES) {
        if (log_segment(chain, at, DPL_SEGMENT_BYTES, iface_id, seq, segment) == 0) return 0;
        at += DPL_SEGMENT_BYTES;
        // Kept to 15 bits so that the count cannot run into the last-segment flag, the top bit.
        segment = uint16_t((segment + 1) & 0x7FFF);
    }
    return log_segment(chain, at, len - at, iface_id, seq, uint16_t(segment | DPL_LAST_SEGMENT));
}
