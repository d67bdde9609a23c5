// Packet framing of memcpy ports: each client buffer leaves as one packet
// behind a 20-byte header carrying its length, and each received packet
// fills one client buffer (its excess is read and dropped).
#include <string.h>

#include "err.h"
#include "memheap.h"
#include "smd_internal.h"

namespace smd {

struct packet_framing {
    smd_memcpy_tx_cb_type source;
    smd_memcpy_rx_cb_type sink;
    smd_memcpy_overflow_cb_type overflow;
    void *source_data, *sink_data, *overflow_data;
    uint32_t tx_state;          // 0 header next, 1 body next
    uint8_t *tx_client;
    uint32_t tx_len;
    uint8_t *tx_header;         // 20 bytes, only the length is written
    uint32_t rx_state;          // kRx*
    uint8_t *rx_header;         // 20 bytes
    uint8_t *rx_client;         // the client's buffer for the packet, or a spare one
    uint32_t rx_client_size;
    uint32_t remaining;         // bytes of the packet still to come
    uint8_t scratch[256];
    uint32_t header_size;
};

namespace {

constexpr const char *kFile = "smd_packet_memcpy.c";

// Receive states: a header, the body into the client's buffer, the rest
// of a packet larger than that buffer dropped, a header read while the
// client has no buffer yet.
enum : uint32_t { kRxHeader = 0, kRxBody = 1, kRxDiscard = 2, kRxWaitBuffer = 3 };

packet_framing *framing_of(void *data) {
    auto *p = static_cast<smd_port_info *>(data);
    if (p == nullptr || p->mem.framing == nullptr) ERR_FATAL_IN(kFile, 0, 0, 0);
    return p->mem.framing;
}

void framed_source(void *data, uint8_t **buf, uint32_t *len) {
    packet_framing *f = framing_of(data);
    *buf = nullptr;
    *len = 0;
    if (f->tx_state == 1) {
        *buf = f->tx_client;
        *len = f->tx_len;
        f->tx_state = 0;
        f->tx_client = nullptr;
        return;
    }
    uint8_t *b = nullptr;
    uint32_t n = 0;
    f->source(f->source_data, &b, &n);
    if (b == nullptr || n == 0) return;
    memcpy(f->tx_header, &n, 4);
    f->tx_client = b;
    f->tx_len = n;
    f->tx_state = 1;
    *buf = f->tx_header;
    *len = f->header_size;
}

// The client's buffer for the packet whose header was read: a spare one it
// handed out with the last packet, or a new one.
void hand_body(packet_framing *f, uint8_t **buf, uint32_t *size) {
    if (f->rx_client == nullptr) {
        uint8_t *b = nullptr;
        uint32_t s = 0;
        f->sink(f->sink_data, 0, &b, &s);
        f->rx_client = s != 0 ? b : nullptr;
        f->rx_client_size = f->rx_client != nullptr ? s : 0;
    }
    if (f->rx_client == nullptr) {
        f->rx_state = kRxWaitBuffer;
        return;
    }
    f->rx_state = kRxBody;
    *buf = f->rx_client;
    *size = f->rx_client_size < f->remaining ? f->rx_client_size : f->remaining;
}

void hand_scratch(packet_framing *f, uint8_t **buf, uint32_t *size) {
    f->rx_state = kRxDiscard;
    *buf = f->scratch;
    *size = f->remaining < sizeof f->scratch ? f->remaining : sizeof f->scratch;
}

void framed_sink(void *data, uint32_t written, uint8_t **buf, uint32_t *size) {
    packet_framing *f = framing_of(data);
    *buf = nullptr;
    *size = 0;
    switch (f->rx_state) {
    case kRxHeader:
        if (written == 0) break;
        if (written != f->header_size) ERR_FATAL_IN(kFile, written, 0, 0);
        memcpy(&f->remaining, f->rx_header, 4);
        if (f->remaining == 0) ERR_FATAL_IN(kFile, 0, 1, 0);
        hand_body(f, buf, size);
        return;
    case kRxWaitBuffer:
        hand_body(f, buf, size);
        return;
    case kRxBody: {
        f->remaining -= written < f->remaining ? written : f->remaining;
        // The client takes the buffer back and may hand out the next one,
        // which is kept for the next packet.
        uint8_t *b = nullptr;
        uint32_t s = 0;
        f->sink(f->sink_data, written, &b, &s);
        f->rx_client = s != 0 ? b : nullptr;
        f->rx_client_size = f->rx_client != nullptr ? s : 0;
        if (f->remaining != 0) {
            hand_scratch(f, buf, size);
            return;
        }
        f->rx_state = kRxHeader;
        break;
    }
    case kRxDiscard:
        f->remaining -= written < f->remaining ? written : f->remaining;
        if (f->remaining != 0) {
            hand_scratch(f, buf, size);
            return;
        }
        f->rx_state = kRxHeader;
        break;
    default:
        ERR_FATAL_IN(kFile, f->rx_state, 0, 0);
    }
    *buf = f->rx_header;
    *size = f->header_size;
}

uint32_t framed_overflow(void *data, uint32_t offered) {
    packet_framing *f = framing_of(data);
    if (f->rx_state == kRxHeader) return 0;
    const uint32_t drop = offered < f->remaining ? offered : f->remaining;
    f->remaining -= drop;
    if (f->remaining == 0) f->rx_state = kRxHeader;
    return drop;
}

}  // namespace

void memcpy_reset_framing(smd_port_info *p) {
    packet_framing *f = p->mem.framing;
    if (f == nullptr) return;
    f->tx_state = 0;
    f->tx_client = nullptr;
    f->rx_state = kRxHeader;
    f->remaining = 0;
}

void packet_framing_switch(smd_port_info *p, uint32_t mode) {
    memcpy_fields &m = p->mem;
    if (mode == SMD_PACKET_MODE_FRAMED) {
        if (m.framing != nullptr) return;
        auto *f = static_cast<packet_framing *>(sys_malloc(sizeof(packet_framing)));
        auto *tx = static_cast<uint8_t *>(sys_malloc(kHeader));
        auto *rx = static_cast<uint8_t *>(sys_malloc(kHeader));
        if (f == nullptr || tx == nullptr || rx == nullptr) ERR_FATAL_IN("smd_packet_memcpy_status_change", p->cid, 0, 0);
        memset(f, 0, sizeof *f);
        memset(tx, 0, kHeader);
        memset(rx, 0, kHeader);
        *f = packet_framing{m.source, m.sink, m.overflow, m.source_data, m.sink_data, m.overflow_data,
                            0, nullptr, 0, tx, kRxHeader, rx, m.rx_buf, m.rx_size, 0, {}, kHeader};
        m.framing = f;
        m.source = framed_source;
        m.sink = framed_sink;
        m.overflow = framed_overflow;
        m.source_data = m.sink_data = m.overflow_data = p;
        // A buffer the client handed out before stays its spare one.
        m.rx_buf = nullptr;
        m.rx_size = m.rx_room = 0;
        return;
    }
    if (m.framing == nullptr) return;
    packet_framing *f = m.framing;
    m.source = f->source;
    m.sink = f->sink;
    m.overflow = f->overflow;
    m.source_data = f->source_data;
    m.sink_data = f->sink_data;
    m.overflow_data = f->overflow_data;
    m.framing = nullptr;
    sys_free(f->tx_header);
    sys_free(f->rx_header);
    sys_free(f);
}

}  // namespace smd
