// Encoding and decoding of the router's headers and control bodies.
#include "ipc_router_wire.h"

#include <string.h>

namespace ipcr {

namespace {

bool fits16(uint32_t v) { return v <= 0xFFFFu; }

}  // namespace

uint32_t encode_header(const header &h, uint32_t version, uint8_t out[kMaxHeader]) {
    if (version != 3) {
        const uint32_t w[8] = {1, h.type, h.src.node, h.src.port, h.confirm_rx, h.size, h.dst.node, h.dst.port};
        for (int i = 0; i < 8; ++i) le32_put(out + 4 * i, w[i]);
        return sizeof(wire_v1);
    }
    // The option is used only when the service or the instance exceeds 16 bits: {0x12345, 1} puts
    // 0xFFFF in both short fields and takes 16 + 12 = 28 bytes, while {0x1234, 1} fits in the
    // plain 16.
    const bool option = h.type == kDataToName && !(fits16(h.dst.node) && fits16(h.dst.port));
    out[0] = 3;
    out[1] = uint8_t(h.type);
    out[2] = uint8_t(h.confirm_rx & 1u);
    out[3] = option ? 3 : 0;
    le32_put(out + 4, h.size);
    const uint16_t f[4] = {uint16_t(h.src.node), uint16_t(h.src.port),
                           uint16_t(option ? 0xFFFF : h.dst.node), uint16_t(option ? 0xFFFF : h.dst.port)};
    for (int i = 0; i < 4; ++i) {
        out[8 + 2 * i] = uint8_t(f[i]);
        out[9 + 2 * i] = uint8_t(f[i] >> 8);
    }
    if (!option) return sizeof(wire_v3);
    uint8_t *o = out + sizeof(wire_v3);
    o[0] = 3;
    o[1] = kNameOption;
    o[2] = o[3] = 0;
    le32_put(o + 4, h.dst.node);
    le32_put(o + 8, h.dst.port);
    return sizeof(wire_v3) + sizeof(wire_name_option);
}

int32_t decode_header(ipc_router_packet **pkt, header *h) {
    uint8_t b[sizeof(wire_v1)];
    // Asks for the longer version-1 size; a short version-3 packet yields less, so each branch
    // checks have against its own header.
    const uint32_t have = ipc_router_packet_peek(*pkt, 0, b, sizeof b);
    if (have < 1) return IPC_ROUTER_STATUS_NO_MEMORY;
    if (b[0] == 1) {
        // The first byte chose the branch, but version 1 has a 32-bit version field, so its upper
        // three bytes must be zero too.
        if (have < sizeof(wire_v1) || le32_get(b) != 1) return IPC_ROUTER_STATUS_NO_MEMORY;
        h->version = 1;
        h->type = le32_get(b + 4);
        h->src = {le32_get(b + 8), le32_get(b + 12)};
        h->confirm_rx = le32_get(b + 16);
        h->size = le32_get(b + 20);
        h->dst = {le32_get(b + 24), le32_get(b + 28)};
        ipc_router_packet_pull(pkt, nullptr, sizeof(wire_v1));
        return IPC_ROUTER_STATUS_SUCCESS;
    }
    if (b[0] != 3 || have < sizeof(wire_v3)) return IPC_ROUTER_STATUS_NO_MEMORY;
    h->version = 3;
    h->type = b[1];
    h->confirm_rx = b[2] & 1u;
    h->size = le32_get(b + 4);
    h->src = {le16_get(b + 8), le16_get(b + 10)};
    h->dst = {le16_get(b + 12), le16_get(b + 14)};
    // Options: each {u8 length in words including this one, u8 type, ...}.
    const uint32_t opt_bytes = uint32_t(b[3]) * 4;
    const uint32_t total = ipc_router_packet_length(*pkt);
    // Checked before the walk, so the option reads below stay within the packet; nothing has been
    // pulled yet when a header is refused.
    if (total < sizeof(wire_v3) + opt_bytes) return IPC_ROUTER_STATUS_BAD_OPTION;
    for (uint32_t at = 0; at < opt_bytes;) {
        uint8_t o[sizeof(wire_name_option)] = {};
        ipc_router_packet_peek(*pkt, sizeof(wire_v3) + at, o, 4);
        const uint32_t len = uint32_t(o[0]) * 4;
        // A length of 0 would keep the loop in place for ever, and one past opt_bytes would take
        // payload for an option.
        if (len == 0 || at + len > opt_bytes) return IPC_ROUTER_STATUS_BAD_OPTION;
        // Other options are stepped over by their length. The name replaces the short fields
        // whether or not they hold 0xFFFF.
        if (o[1] == kNameOption && len >= sizeof(wire_name_option) && h->type == kDataToName) {
            ipc_router_packet_peek(*pkt, sizeof(wire_v3) + at, o, sizeof o);
            h->dst = {le32_get(o + 4), le32_get(o + 8)};
        }
        at += len;
    }
    ipc_router_packet_pull(pkt, nullptr, sizeof(wire_v3) + opt_bytes);
    return IPC_ROUTER_STATUS_SUCCESS;
}

void encode_control(const uint32_t w[5], uint8_t out[kControlSize]) {
    for (int i = 0; i < 5; ++i) le32_put(out + 4 * i, w[i]);
}

uint16_t hello_checksum(const uint8_t body[kControlSize]) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kControlSize; i += 2) sum += le16_get(body + i);
    while (sum > 0xFFFFu) sum = (sum & 0xFFFFu) + (sum >> 16);
    // Ten u16 add up to at most 0x9FFF6, so sum cannot overflow before the folding.
    return uint16_t(~sum);
}

void make_hello(uint8_t out[kControlSize]) {
    const uint32_t w[5] = {kHello, kHelloMark, kCapabilities, 0, 0};
    encode_control(w, out);
    // The sum is taken with kHelloMark still in word 1, then replaces it: 2 + 0xE110 + 0xA =
    // 0xE11C, whose complement is 0x1EE3. Summing the finished body gives the mark back.
    le32_put(out + 4, hello_checksum(out));
}

}  // namespace ipcr
