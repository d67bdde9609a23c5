// The router's wire: packet headers of versions 1 and 3, their options and
// the 20-byte control bodies, all little-endian.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "byteorder.h"
#include "ipc_router.h"

namespace ipcr {

// Message types (the header's type field).
enum : uint32_t {
    kData = 1,
    kHello = 2,
    kBye = 3,
    kNewServer = 4,
    kRemoveServer = 5,
    kRemoveClient = 6,
    kResumeTx = 7,
    kDataToName = 8,
};

// Version 1: eight u32.
struct wire_v1 {
    uint32_t version;
    uint32_t type;
    uint32_t src_node;
    uint32_t src_port;
    uint32_t confirm_rx;
    uint32_t size;
    uint32_t dst_node;
    uint32_t dst_port;
};
static_assert(sizeof(wire_v1) == 32);
static_assert(offsetof(wire_v1, size) == 20 && offsetof(wire_v1, dst_port) == 28);

// Version 3: 16 bytes, then opt_words 32-bit option words.
struct wire_v3 {
    uint8_t version;
    uint8_t type;
    uint8_t confirm_rx;   // bit 0
    uint8_t opt_words;
    uint32_t size;
    uint16_t src_node;
    uint16_t src_port;
    uint16_t dst_node;    // type 8: the service (0xFFFF: in the option)
    uint16_t dst_port;    // type 8: the instance (0xFFFF: in the option)
};
static_assert(sizeof(wire_v3) == 16);
static_assert(offsetof(wire_v3, size) == 4 && offsetof(wire_v3, src_node) == 8 &&
              offsetof(wire_v3, dst_port) == 14);

// The name option of a version-3 type-8 header whose name does not fit.
struct wire_name_option {
    uint8_t len_words;    // 3, this word included
    uint8_t type;         // 8
    uint16_t zero;
    uint32_t service;
    uint32_t instance;
};
static_assert(sizeof(wire_name_option) == 12);

constexpr uint8_t kNameOption = 8;
constexpr uint32_t kMaxHeader = sizeof(wire_v1) > sizeof(wire_v3) + sizeof(wire_name_option)
                                    ? sizeof(wire_v1)
                                    : sizeof(wire_v3) + sizeof(wire_name_option);

constexpr uint32_t kControlSize = 20;     // five u32; word 0 repeats the type
constexpr uint32_t kHelloMark = 0xE110;   // a hello's checksum gives this
constexpr uint32_t kCapV3 = 0x8;          // the peer reads version-3 headers
constexpr uint32_t kCapHello = 0x2;
constexpr uint32_t kCapabilities = kCapHello | kCapV3;

// A header as the router uses it. For type 8 dst carries {service,
// instance}.
struct header {
    uint32_t version;
    uint32_t type;
    uint32_t confirm_rx;
    uint32_t size;
    ipc_router_address src;
    ipc_router_address dst;
};

// Writes h as a version-`version` header (1 or 3; 2 is sent as 1) into
// out; its length.
uint32_t encode_header(const header &h, uint32_t version, uint8_t out[kMaxHeader]);
// Reads the header at the front of *pkt and pulls it (with its options).
// 0; 4 a bad option; 5 a short or unknown header.
int32_t decode_header(ipc_router_packet **pkt, header *h);

// The control body of words w (w[0] = type).
void encode_control(const uint32_t w[5], uint8_t out[kControlSize]);
// A hello's checksum: the body summed as ten little-endian u16 with the
// carries folded back in, complemented.
uint16_t hello_checksum(const uint8_t body[kControlSize]);
// The hello this router sends.
void make_hello(uint8_t out[kControlSize]);

}  // namespace ipcr
