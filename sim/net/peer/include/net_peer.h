// A scripted network peer for the IP stack's tests: builds and parses the
// headers of IPv4 (RFC 791), IPv6 (RFC 8200), ICMP (RFC 792), ICMPv6
// (RFC 4443), UDP (RFC 768), TCP (RFC 9293), ARP (RFC 826) and Ethernet II
// frames, with the Internet checksum of RFC 1071 and the pseudo headers of
// RFC 768/9293 (IPv4) and RFC 8200 section 8.1 (IPv6).
//
// It is written from those documents alone and shares no code with the
// stack, so a test that checks the stack's bytes with it catches the
// stack's own mistakes.
//
// Conventions: addresses and ports in the structs are host-order values
// (Ip4 10.0.0.1 is 0x0A000001); IPv6 addresses are 16 bytes in wire
// order. Builders return whole wire images with correct lengths and
// checksums unless a field says otherwise; parsers return false for
// anything short, malformed or with a wrong checksum, and say why.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace net_peer {

using Bytes = std::vector<uint8_t>;
using Ip6Addr = std::array<uint8_t, 16>;
using Mac = std::array<uint8_t, 6>;

// ---- checksum (RFC 1071) ---------------------------------------------------
// One's-complement sum of big-endian 16-bit words, not folded; an odd last
// byte is the high half of a word padded with zero.
uint32_t ones_sum(const uint8_t *data, size_t len, uint32_t acc = 0);
uint16_t fold(uint32_t sum);
// The Internet checksum (folded, complemented) of the bytes.
uint16_t checksum(const uint8_t *data, size_t len, uint32_t acc = 0);
inline uint16_t checksum(const Bytes &b) { return checksum(b.data(), b.size()); }
// The sum of the IPv4 pseudo header {src, dst, 0, protocol, length}.
uint32_t pseudo4(uint32_t src, uint32_t dst, uint8_t protocol, uint32_t length);
uint32_t pseudo6(const Ip6Addr &src, const Ip6Addr &dst, uint8_t next, uint32_t length);

// ---- helpers ------------------------------------------------------------------
constexpr uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d;
}
// Text to address through the host's own parser (never the stack's).
Ip6Addr ip6(const char *text);
uint16_t get16(const uint8_t *p);
uint32_t get32(const uint8_t *p);
void put16(uint8_t *p, uint16_t v);
void put32(uint8_t *p, uint32_t v);

constexpr uint8_t kIcmp = 1, kTcp = 6, kUdp = 17, kIcmp6 = 58;

// ---- IPv4 ---------------------------------------------------------------------
struct Ip4 {
    uint8_t tos = 0;
    uint16_t id = 0;
    uint16_t frag = 0;        // flags (DF 0x4000, MF 0x2000) and offset in 8-byte units
    uint8_t ttl = 64;
    uint8_t protocol = 0;
    uint32_t src = 0, dst = 0;
    Bytes options;            // padded to a multiple of 4 by the builder
    int32_t total_len = -1;   // -1: the real length
    bool bad_checksum = false;
};
Bytes ipv4(const Ip4 &h, const Bytes &payload);
bool parse_ipv4(const Bytes &wire, Ip4 *h, Bytes *payload, std::string *why = nullptr);

// ---- IPv6 -----------------------------------------------------------------------
struct Ip6 {
    uint8_t traffic_class = 0;
    uint32_t flow = 0;
    uint8_t next = 0;
    uint8_t hop_limit = 64;
    Ip6Addr src{}, dst{};
};
Bytes ipv6(const Ip6 &h, const Bytes &payload);
bool parse_ipv6(const Bytes &wire, Ip6 *h, Bytes *payload, std::string *why = nullptr);

// ---- transports (the checksum covers the pseudo header of the family) ---------------
struct Udp {
    uint16_t sport = 0, dport = 0;
};
Bytes udp4(uint32_t src, uint32_t dst, const Udp &u, const Bytes &payload);
Bytes udp6(const Ip6Addr &src, const Ip6Addr &dst, const Udp &u, const Bytes &payload);

struct Tcp {
    uint16_t sport = 0, dport = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;        // FIN 0x01 SYN 0x02 RST 0x04 PSH 0x08 ACK 0x10 URG 0x20
    uint16_t window = 65535;
    uint16_t urgent = 0;
    Bytes options;            // padded to a multiple of 4 by the builder
};
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;
Bytes tcp4(uint32_t src, uint32_t dst, const Tcp &t, const Bytes &payload);
Bytes tcp6(const Ip6Addr &src, const Ip6Addr &dst, const Tcp &t, const Bytes &payload);
// Parses a segment and checks its checksum against the pseudo header.
bool parse_tcp4(uint32_t src, uint32_t dst, const Bytes &seg, Tcp *t, Bytes *payload,
                std::string *why = nullptr);
bool parse_udp4(uint32_t src, uint32_t dst, const Bytes &dgram, Udp *u, Bytes *payload,
                std::string *why = nullptr);
// A whole IPv4 packet carrying UDP: its ports and payload; false for any
// other packet or a bad one.
bool parse_ip4_udp(const Bytes &packet, Udp *u, Bytes *payload);

// ---- ICMP ------------------------------------------------------------------------------
// type, code, the 4 bytes after the checksum, then the body.
Bytes icmp4(uint8_t type, uint8_t code, uint32_t rest, const Bytes &body);
Bytes icmp6(const Ip6Addr &src, const Ip6Addr &dst, uint8_t type, uint8_t code, uint32_t rest,
            const Bytes &body);

// ---- ARP and Ethernet -----------------------------------------------------------------------
constexpr uint16_t kEtherIp4 = 0x0800, kEtherArp = 0x0806, kEtherIp6 = 0x86DD;
struct Arp {
    uint16_t op = 1;          // 1 request, 2 reply
    Mac sha{}, tha{};
    uint32_t spa = 0, tpa = 0;
};
Bytes arp(const Arp &a);
bool parse_arp(const Bytes &wire, Arp *a);
Bytes ether(const Mac &dst, const Mac &src, uint16_t type, const Bytes &payload);
bool parse_ether(const Bytes &wire, Mac *dst, Mac *src, uint16_t *type, Bytes *payload);

// A whole IPv4 datagram carrying a UDP datagram or TCP segment.
Bytes udp4_datagram(uint32_t src, uint32_t dst, const Udp &u, const Bytes &payload, uint16_t id = 0);
Bytes tcp4_datagram(uint32_t src, uint32_t dst, const Tcp &t, const Bytes &payload, uint16_t id = 0);

}  // namespace net_peer
