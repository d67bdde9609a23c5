// The packet-buffer client of memcpy ports: packet-buffer chains from a
// watermark port's transmit queue into the FIFO, and chains rebuilt from
// the FIFO for its receive handler or queue.
#include <string.h>

#include "err.h"
#include "smd_sio_internal.h"

namespace smd_sio {

namespace {

constexpr const char *kFile = "smd_dsm_memcpy.c";

// Header words go through memcpy because the header is a plain byte array with no promised
// alignment. Indexes 0 to 4 cover its 20 bytes.
uint32_t word(const uint8_t *h, uint32_t i) {
    uint32_t v;
    memcpy(&v, h + 4 * i, 4);
    return v;
}
void set_word(uint8_t *h, uint32_t i, uint32_t v) { memcpy(h + 4 * i, &v, 4); }

// A port without a pool of its own draws on the small item pool. The result can be null, and both
// callers check for it.
dsm_item *new_item(smd_wm_port *p, uint32_t want) {
    return DSM_NEW_BUFFER_FLEXIBLE(p->pool != nullptr ? p->pool : &dsm_small_item_pool, want, 1);
}

// Hands out room in the packet's next item, chaining a new one when the
// last is full; false when no item is free.
bool hand_item(smd_wm_port *p, uint8_t **buf, uint32_t *size) {
    if (p->rx_last != nullptr && p->rx_last->used < p->rx_last->size) {
        // The room is capped by the bytes the packet still lacks, so the copy stops at its end and
        // leaves the next header in the FIFO. With 100 of 128 bytes used and 50 due, 28 are handed
        // out and the other 22 go to a new item.
        const uint32_t room = uint32_t(p->rx_last->size - p->rx_last->used);
        *buf = p->rx_last->data_ptr + p->rx_last->used;
        *size = p->rx_remaining < room ? p->rx_remaining : room;
        return true;
    }
    dsm_item *it = new_item(p, p->rx_remaining);
    if (it == nullptr) {
        // The buffer and size stay null and 0, as client_sink set them. The flag makes
        // packet_sink's next call retry the allocation instead of counting payload.
        p->need_item = 1;
        return false;
    }
    p->need_item = 0;
    it->used = 0;
    if (p->rx_packet == nullptr) {
        // The first item carries the sender's values.
        it->app_field = word(p->rx_header, 1);
        it->app_ptr = nullptr;
        it->kind = uint8_t(word(p->rx_header, 3));
        // The sender widened the priority with its sign, so -1 arrives as 0xFFFFFFFF and the
        // narrowing gives -1 back.
        it->priority = int8_t(word(p->rx_header, 4));
        p->rx_packet = p->rx_last = it;
    } else {
        p->rx_last->pkt_ptr = it;
        p->rx_last = it;
    }
    *buf = it->data_ptr;
    *size = p->rx_remaining < it->size ? p->rx_remaining : it->size;
    return true;
}

// Asks for just the missing part of the header: with 8 of the 20 bytes read, 12 more go in at
// offset 8.
void hand_header(smd_wm_port *p, uint8_t **buf, uint32_t *size) {
    p->expect_header = 1;
    *buf = p->rx_header + p->header_have;
    *size = kHeader - p->header_have;
}

// Accounts for what was written to the buffer handed out by the previous call, then chooses the
// next one. The port is collecting a header, waiting for a free item, or filling the chain with
// payload; a finished packet leads back to a header.
void packet_sink(smd_wm_port *p, uint32_t written, uint8_t **buf, uint32_t *size) {
    if (p->expect_header) {
        p->header_have += written < kHeader - p->header_have ? written : kHeader - p->header_have;
        if (p->header_have < kHeader) {
            hand_header(p, buf, size);
            return;
        }
        p->header_have = 0;
        const uint32_t len = word(p->rx_header, 0);
        if (len == 0 || len > p->max_packet) {
            // Not a packet this port can take: the next 20 bytes are read as
            // a header.
            MSG_LOG(MSG_LVL_ERROR, "SMD: channel 0x%x packet length %d refused", p->cid, len);
            hand_header(p, buf, size);
            return;
        }
        p->expect_header = 0;
        p->rx_remaining = len;
        hand_item(p, buf, size);
        return;
    }
    if (p->need_item) {
        hand_item(p, buf, size);
        return;
    }
    if (p->rx_last != nullptr) p->rx_last->used = uint16_t(p->rx_last->used + written);
    p->rx_remaining -= written < p->rx_remaining ? written : p->rx_remaining;
    if (p->rx_remaining != 0) {
        hand_item(p, buf, size);
        return;
    }
    dsm_item *packet = p->rx_packet;
    // The port lets go of the chain before deliver takes it over, so client_drop_partial cannot
    // free it a second time.
    p->rx_packet = p->rx_last = nullptr;
    ++p->received;
    memcpy(p->spare_header, p->rx_header, kHeader);
    deliver(p, packet);
    hand_header(p, buf, size);
}

// A stream has no header, so whatever one call wrote becomes a packet of its own. Here rx_packet
// is the single item handed out last time; if nothing was written to it, it is freed.
void stream_sink(smd_wm_port *p, uint32_t written, uint8_t **buf, uint32_t *size) {
    if (p->rx_packet != nullptr && written != 0) {
        dsm_item *packet = p->rx_packet;
        packet->used = uint16_t(written);
        p->rx_packet = nullptr;
        ++p->received;
        deliver(p, packet);
    } else if (p->rx_packet != nullptr) {
        DSM_FREE_PACKET(&p->rx_packet);
    }
    uint32_t want = smd_memcpy_read_size(p->cid);
    if (want == 0) want = 1;
    dsm_item *it = new_item(p, want);
    if (it == nullptr) return;
    it->used = 0;
    p->rx_packet = it;
    *buf = it->data_ptr;
    *size = it->size;
}

}  // namespace

// A null buffer and length 0 mean there is nothing to send now. In packet mode the first call for
// a packet hands out its header and later calls one item each; a stream starts with the first item
// at once.
void client_source(void *data, uint8_t **buf, uint32_t *len) {
    auto *p = static_cast<smd_wm_port *>(data);
    *buf = nullptr;
    *len = 0;
    // This call shows that the previous item has been copied. It is freed ahead of the tx_disabled
    // test so that a disabled port does not hold on to it.
    if (p->tx_sent != nullptr) {
        DSM_FREE_BUFFER(p->tx_sent);
        p->tx_sent = nullptr;
    }
    // Disabling takes effect between items, even inside a packet; the rest stays in tx_packet and
    // goes on once sending is enabled.
    if (p->tx_disabled) return;
    if (p->tx_packet == nullptr) {
        smd_port_lock();
        dsm_item *packet = p->tx_queue != nullptr ? DSM_DEQUEUE(p->tx_queue) : nullptr;
        smd_port_unlock();
        if (packet == nullptr) return;
        if (p->mode == SMD_PKTXFR_TYPE) {
            const uint32_t length = dsm_length_packet(packet);
            if (length > p->max_packet) ERR_FATAL_IN(kFile, p->cid, length, p->max_packet);
            ++p->sent;
            set_word(p->tx_header, 0, length);
            set_word(p->tx_header, 1, packet->app_field);
            set_word(p->tx_header, 2, 0);   // a local address means nothing to the modem
            set_word(p->tx_header, 3, packet->kind);
            set_word(p->tx_header, 4, uint32_t(int32_t(packet->priority)));
            p->tx_packet = packet;
            *buf = p->tx_header;
            *len = kHeader;
            return;
        }
        p->tx_packet = packet;
    }
    // The next item leaves the chain; it is freed once its bytes are copied.
    dsm_item *item = p->tx_packet;
    p->tx_packet = item->pkt_ptr;
    item->pkt_ptr = nullptr;
    p->tx_sent = item;
    *buf = item->data_ptr;
    *len = item->used;
}

void client_sink(void *data, uint32_t written, uint8_t **buf, uint32_t *size) {
    auto *p = static_cast<smd_wm_port *>(data);
    *buf = nullptr;
    *size = 0;
    if (p->mode == SMD_PKTXFR_TYPE) packet_sink(p, written, buf, size);
    else stream_sink(p, written, buf, size);
}

// Returns how many readable bytes to give up. A stream gives up all of them; a packet port gives
// up no more than the rest of its current packet, so reading resumes at a header. With 100 bytes
// due and 60 readable it drops 60, then 40.
uint32_t client_overflow(void *data, uint32_t readable) {
    auto *p = static_cast<smd_wm_port *>(data);
    if (p->mode != SMD_PKTXFR_TYPE) return readable;
    if (p->expect_header) return 0;
    if (!p->discarding) {
        p->discarding = 1;
        if (p->rx_packet != nullptr) DSM_FREE_PACKET(&p->rx_packet);
        p->rx_last = nullptr;
    }
    const uint32_t drop = readable < p->rx_remaining ? readable : p->rx_remaining;
    p->rx_remaining -= drop;
    if (p->rx_remaining == 0) {
        p->discarding = 0;
        p->need_item = 0;
        p->expect_header = 1;
    }
    return drop;
}

void client_drop_partial(smd_wm_port *p) {
    if (p->tx_sent != nullptr) {
        DSM_FREE_BUFFER(p->tx_sent);
        p->tx_sent = nullptr;
    }
    // An item already handed out has left this chain and is held by tx_sent, so the two frees
    // never meet.
    if (p->tx_packet != nullptr) DSM_FREE_PACKET(&p->tx_packet);
    if (p->rx_packet != nullptr) DSM_FREE_PACKET(&p->rx_packet);
    p->rx_last = nullptr;
    p->rx_remaining = 0;
    p->need_item = 0;
    p->discarding = 0;
    p->expect_header = 1;
    p->header_have = 0;
}

void client_reset(void *data) {
    auto *p = static_cast<smd_wm_port *>(data);
    smd_ioctl_param_type param{};
    uint8_t dtr = 0;
    param.on_flag = &dtr;
    smd_memcpy_ioctl(p->cid, SMD_IOCTL_GET_DTR, &param);
    // While DTR is up everything is kept, including half-sent and half-received packets.
    if (dtr != 0) return;
    smd_port_lock();
    if (p->tx_queue != nullptr) DSM_EMPTY_QUEUE(p->tx_queue);
    smd_port_unlock();
    client_drop_partial(p);
}

smd_port_id_type smd_dsm_memcpy_open(const char *name, smd_channel_type edge, smd_wm_port *port,
                                     const smd_open_param_type *options) {
    return smd_open_memcpy_3(name, edge, port, client_source, client_sink, client_overflow, options);
}

}  // namespace smd_sio
