// The scripted peer's codec, from the RFCs named in its header.
#include "net_peer.h"

#include <arpa/inet.h>

#include <cstring>

namespace net_peer {

namespace {
// memcpy with an empty source is fine here: nothing is copied (an empty
// vector's data() may be null, which memcpy itself may not be given).
void copy(uint8_t *to, const void *from, size_t n) {
    if (n != 0) std::memcpy(to, from, n);
}
void say(std::string *why, const char *text) {
    if (why != nullptr) *why = text;
}
// IPv4 and TCP state their header length in 4-byte units, so options must fill whole words: 5
// bytes become 8, while 0 or 4 bytes stay as they are.
Bytes pad4(const Bytes &b) {
    Bytes out = b;
    while (out.size() % 4 != 0) out.push_back(0);   // end-of-options / NOP-free zero padding
    return out;
}
}  // namespace

uint16_t get16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
// Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 as an int
// would reach the sign bit.
uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t *p, uint32_t v) {
    put16(p, uint16_t(v >> 16));
    put16(p + 2, uint16_t(v));
}

// acc chains pieces: the result for a pseudo header is passed in when the segment is summed. Only
// the last piece may have an odd length, because the odd byte is padded as if the data ended
// there.
uint32_t ones_sum(const uint8_t *data, size_t len, uint32_t acc) {
    // 64 bits keep the carries out of bit 31; the last loop adds them back at the bottom, which
    // one's-complement addition requires.
    uint64_t sum = acc;
    size_t i = 0;
    // Written as i + 1 < len because len - 1 would wrap for an empty input.
    for (; i + 1 < len; i += 2) sum += get16(data + i);
    if (i < len) sum += uint32_t(data[i]) << 8;
    while (sum >> 32) sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    return uint32_t(sum);
}

// Adds the carries back until none is left: 0x2ddf0 becomes 0xddf0 + 2 = 0xddf2. One pass may not
// do, as 0x1FFFF first gives 0x10000 and only then 1.
uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

// The checksum field must be zero while a builder calls this. Summing the finished bytes again
// then adds a value to its own complement and folds to 0xFFFF, which is what the parsers test for.
uint16_t checksum(const uint8_t *data, size_t len, uint32_t acc) {
    return uint16_t(~fold(ones_sum(data, len, acc)));
}

uint32_t pseudo4(uint32_t src, uint32_t dst, uint8_t protocol, uint32_t length) {
    uint8_t p[12];
    put32(p, src);
    put32(p + 4, dst);
    p[8] = 0;
    p[9] = protocol;
    put16(p + 10, uint16_t(length));
    return ones_sum(p, sizeof p);
}

// The length takes 32 bits here, against 16 in pseudo4, and the next header is the last byte of
// its word; the three bytes before it stay zero from the initialiser.
uint32_t pseudo6(const Ip6Addr &src, const Ip6Addr &dst, uint8_t next, uint32_t length) {
    uint8_t p[40] = {};
    std::memcpy(p, src.data(), 16);
    std::memcpy(p + 16, dst.data(), 16);
    put32(p + 32, length);
    p[39] = next;
    return ones_sum(p, sizeof p);
}

Ip6Addr ip6(const char *text) {
    Ip6Addr a{};
    // Text that does not parse yields the all-zero address, the same result as "::", so a caller
    // cannot tell the two apart.
    if (::inet_pton(AF_INET6, text, a.data()) != 1) a.fill(0);
    return a;
}

Bytes ipv4(const Ip4 &h, const Bytes &payload) {
    const Bytes opts = pad4(h.options);
    const size_t hl = 20 + opts.size();
    // The vector starts zeroed, which also leaves the checksum field at zero for the sum below.
    Bytes out(hl + payload.size());
    // Version in the high half, header words in the low: 0x45 without options, 0x46 with 4 bytes
    // of them.
    out[0] = uint8_t(0x40 | (hl / 4));
    out[1] = h.tos;
    // total_len changes only this field; the returned image keeps its real size, so a test can
    // send a length that does not match.
    put16(&out[2], uint16_t(h.total_len >= 0 ? uint32_t(h.total_len) : out.size()));
    put16(&out[4], h.id);
    put16(&out[6], h.frag);
    out[8] = h.ttl;
    out[9] = h.protocol;
    put32(&out[12], h.src);
    put32(&out[16], h.dst);
    copy(out.data() + 20, opts.data(), opts.size());
    // Covers the header alone, so every header field and the options must be in place by now,
    // while the payload may follow later.
    uint16_t c = checksum(out.data(), hl);
    if (h.bad_checksum) c ^= 0x5A5A;
    put16(&out[10], c);
    copy(out.data() + hl, payload.data(), payload.size());
    return out;
}

// Either output may be null, and neither is touched unless all the checks pass.
bool parse_ipv4(const Bytes &w, Ip4 *h, Bytes *payload, std::string *why) {
    if (w.size() < 20) return say(why, "shorter than a header"), false;
    if ((w[0] >> 4) != 4) return say(why, "not version 4"), false;
    const size_t hl = size_t(w[0] & 0x0F) * 4;
    if (hl < 20 || hl > w.size()) return say(why, "bad header length"), false;
    const size_t total = get16(&w[2]);
    // Bytes past the total length are accepted, as Ethernet pads short frames, and are left out of
    // the payload.
    if (total < hl || total > w.size()) return say(why, "bad total length"), false;
    if (fold(ones_sum(w.data(), hl)) != 0xFFFF) return say(why, "bad header checksum"), false;
    if (h != nullptr) {
        h->tos = w[1];
        // Holds the length read, not -1, so passing this header back to ipv4() with another
        // payload repeats the old length unless it is reset.
        h->total_len = int32_t(total);
        h->id = get16(&w[4]);
        h->frag = get16(&w[6]);
        h->ttl = w[8];
        h->protocol = w[9];
        h->src = get32(&w[12]);
        h->dst = get32(&w[16]);
        h->options.assign(w.begin() + 20, w.begin() + long(hl));
    }
    if (payload != nullptr) payload->assign(w.begin() + long(hl), w.begin() + long(total));
    return true;
}

Bytes ipv6(const Ip6 &h, const Bytes &payload) {
    Bytes out(40 + payload.size());
    // Traffic class 0xB8 with flow 0x12345 gives 0x6B812345. The mask keeps a flow above 20 bits
    // out of the traffic class.
    put32(&out[0], 6u << 28 | uint32_t(h.traffic_class) << 20 | (h.flow & 0xFFFFF));
    // Counts only what follows the 40-byte header, unlike the IPv4 total length.
    put16(&out[4], uint16_t(payload.size()));
    out[6] = h.next;
    out[7] = h.hop_limit;
    std::memcpy(&out[8], h.src.data(), 16);
    std::memcpy(&out[24], h.dst.data(), 16);
    copy(out.data() + 40, payload.data(), payload.size());
    return out;
}

// IPv6 has no header checksum, so a changed address passes here and shows only in a transport
// checksum.
bool parse_ipv6(const Bytes &w, Ip6 *h, Bytes *payload, std::string *why) {
    if (w.size() < 40) return say(why, "shorter than a header"), false;
    if ((w[0] >> 4) != 6) return say(why, "not version 6"), false;
    const size_t plen = get16(&w[4]);
    if (40 + plen > w.size()) return say(why, "bad payload length"), false;
    if (h != nullptr) {
        const uint32_t first = get32(&w[0]);
        // The narrowing drops the version: 0x6B812345 >> 20 is 0x6B8, which leaves 0xB8.
        h->traffic_class = uint8_t(first >> 20);
        h->flow = first & 0xFFFFF;
        h->next = w[6];
        h->hop_limit = w[7];
        std::memcpy(h->src.data(), &w[8], 16);
        std::memcpy(h->dst.data(), &w[24], 16);
    }
    if (payload != nullptr) payload->assign(w.begin() + 40, w.begin() + 40 + long(plen));
    return true;
}

namespace {
// Leaves the checksum at zero; udp4 and udp6 fill it in, since it depends on the addresses.
Bytes udp_raw(const Udp &u, const Bytes &payload) {
    Bytes out(8 + payload.size());
    put16(&out[0], u.sport);
    put16(&out[2], u.dport);
    put16(&out[4], uint16_t(out.size()));
    copy(out.data() + 8, payload.data(), payload.size());
    return out;
}
Bytes tcp_raw(const Tcp &t, const Bytes &payload) {
    const Bytes opts = pad4(t.options);
    Bytes out(20 + opts.size() + payload.size());
    put16(&out[0], t.sport);
    put16(&out[2], t.dport);
    put32(&out[4], t.seq);
    put32(&out[8], t.ack);
    // The data offset sits in the high half of the byte: 24 header bytes are 6 words, stored as
    // 0x60.
    out[12] = uint8_t(((20 + opts.size()) / 4) << 4);
    out[13] = t.flags;
    put16(&out[14], t.window);
    put16(&out[18], t.urgent);
    copy(out.data() + 20, opts.data(), opts.size());
    copy(out.data() + (20 + opts.size()), payload.data(), payload.size());
    return out;
}
// A zero UDP checksum means "none" (RFC 768): a computed 0 goes as 0xFFFF.
uint16_t udp_sum(uint16_t c) { return c == 0 ? 0xFFFF : c; }
}  // namespace

Bytes udp4(uint32_t src, uint32_t dst, const Udp &u, const Bytes &payload) {
    Bytes out = udp_raw(u, payload);
    // The sum is computed before put16 writes, so it still sees a zero checksum field.
    put16(&out[6], udp_sum(checksum(out.data(), out.size(), pseudo4(src, dst, kUdp, uint32_t(out.size())))));
    return out;
}

Bytes udp6(const Ip6Addr &src, const Ip6Addr &dst, const Udp &u, const Bytes &payload) {
    Bytes out = udp_raw(u, payload);
    put16(&out[6], udp_sum(checksum(out.data(), out.size(), pseudo6(src, dst, kUdp, uint32_t(out.size())))));
    return out;
}

Bytes tcp4(uint32_t src, uint32_t dst, const Tcp &t, const Bytes &payload) {
    Bytes out = tcp_raw(t, payload);
    // TCP has no value meaning "no checksum", so a computed 0 is sent as it is, without udp_sum.
    put16(&out[16], checksum(out.data(), out.size(), pseudo4(src, dst, kTcp, uint32_t(out.size()))));
    return out;
}

Bytes tcp6(const Ip6Addr &src, const Ip6Addr &dst, const Tcp &t, const Bytes &payload) {
    Bytes out = tcp_raw(t, payload);
    put16(&out[16], checksum(out.data(), out.size(), pseudo6(src, dst, kTcp, uint32_t(out.size()))));
    return out;
}

// TCP carries no length of its own, so the pseudo header uses s.size(). The caller must pass
// exactly the segment, with link padding already cut off as parse_ipv4 does.
bool parse_tcp4(uint32_t src, uint32_t dst, const Bytes &s, Tcp *t, Bytes *payload, std::string *why) {
    if (s.size() < 20) return say(why, "shorter than a header"), false;
    const size_t hl = size_t(s[12] >> 4) * 4;
    if (hl < 20 || hl > s.size()) return say(why, "bad data offset"), false;
    if (fold(ones_sum(s.data(), s.size(), pseudo4(src, dst, kTcp, uint32_t(s.size())))) != 0xFFFF)
        return say(why, "bad checksum"), false;
    if (t != nullptr) {
        t->sport = get16(&s[0]);
        t->dport = get16(&s[2]);
        t->seq = get32(&s[4]);
        t->ack = get32(&s[8]);
        t->flags = s[13];
        t->window = get16(&s[14]);
        t->urgent = get16(&s[18]);
        t->options.assign(s.begin() + 20, s.begin() + long(hl));
    }
    if (payload != nullptr) payload->assign(s.begin() + long(hl), s.end());
    return true;
}

bool parse_udp4(uint32_t src, uint32_t dst, const Bytes &d, Udp *u, Bytes *payload, std::string *why) {
    if (d.size() < 8) return say(why, "shorter than a header"), false;
    const size_t len = get16(&d[4]);
    if (len < 8 || len > d.size()) return say(why, "bad length"), false;
    // A zero field means the sender computed no checksum and is accepted unchecked. Otherwise only
    // len bytes are summed, so trailing padding does not matter.
    if (get16(&d[6]) != 0 && fold(ones_sum(d.data(), len, pseudo4(src, dst, kUdp, uint32_t(len)))) != 0xFFFF)
        return say(why, "bad checksum"), false;
    if (u != nullptr) {
        u->sport = get16(&d[0]);
        u->dport = get16(&d[2]);
    }
    if (payload != nullptr) payload->assign(d.begin() + 8, d.begin() + long(len));
    return true;
}

bool parse_ip4_udp(const Bytes &packet, Udp *u, Bytes *payload) {
    Ip4 h;
    Bytes dgram;
    // The order matters: parse_ipv4 fills h and dgram, which the later conditions read, and the
    // addresses it found feed the UDP pseudo header.
    return parse_ipv4(packet, &h, &dgram) && h.protocol == 17 && parse_udp4(h.src, h.dst, dgram, u, payload);
}

Bytes icmp4(uint8_t type, uint8_t code, uint32_t rest, const Bytes &body) {
    Bytes out(8 + body.size());
    out[0] = type;
    out[1] = code;
    // For an echo, the identifier is the high half of rest and the sequence number the low: 1 and
    // 2 make 0x00010002.
    put32(&out[4], rest);
    copy(out.data() + 8, body.data(), body.size());
    // ICMP for IPv4 sums its own bytes only; icmp6 below adds the pseudo header, which is why it
    // needs the addresses.
    put16(&out[2], checksum(out));
    return out;
}

Bytes icmp6(const Ip6Addr &src, const Ip6Addr &dst, uint8_t type, uint8_t code, uint32_t rest,
            const Bytes &body) {
    Bytes out(8 + body.size());
    out[0] = type;
    out[1] = code;
    put32(&out[4], rest);
    copy(out.data() + 8, body.data(), body.size());
    put16(&out[2], checksum(out.data(), out.size(), pseudo6(src, dst, kIcmp6, uint32_t(out.size()))));
    return out;
}

Bytes arp(const Arp &a) {
    // 8 fixed bytes, then two pairs of a 6-byte hardware and a 4-byte protocol address: 8 + 2 * 10
    // = 28.
    Bytes out(28);
    put16(&out[0], 1);        // Ethernet
    put16(&out[2], kEtherIp4);
    out[4] = 6;
    out[5] = 4;
    put16(&out[6], a.op);
    std::memcpy(&out[8], a.sha.data(), 6);
    put32(&out[14], a.spa);
    std::memcpy(&out[18], a.tha.data(), 6);
    put32(&out[24], a.tpa);
    return out;
}

bool parse_arp(const Bytes &w, Arp *a) {
    // The size test comes first because the others index into the bytes. Longer input passes,
    // since a padded frame leaves extra bytes after the 28.
    if (w.size() < 28 || get16(&w[0]) != 1 || get16(&w[2]) != kEtherIp4 || w[4] != 6 || w[5] != 4) return false;
    if (a != nullptr) {
        a->op = get16(&w[6]);
        std::memcpy(a->sha.data(), &w[8], 6);
        a->spa = get32(&w[14]);
        std::memcpy(a->tha.data(), &w[18], 6);
        a->tpa = get32(&w[24]);
    }
    return true;
}

// Adds neither padding to the Ethernet minimum nor a frame check sequence.
Bytes ether(const Mac &dst, const Mac &src, uint16_t type, const Bytes &payload) {
    Bytes out(14 + payload.size());
    std::memcpy(&out[0], dst.data(), 6);
    std::memcpy(&out[6], src.data(), 6);
    put16(&out[12], type);
    copy(out.data() + 14, payload.data(), payload.size());
    return out;
}

bool parse_ether(const Bytes &w, Mac *dst, Mac *src, uint16_t *type, Bytes *payload) {
    if (w.size() < 14) return false;
    if (dst != nullptr) std::memcpy(dst->data(), &w[0], 6);
    if (src != nullptr) std::memcpy(src->data(), &w[6], 6);
    if (type != nullptr) *type = get16(&w[12]);
    // Takes everything after the header, padding included; the IP parsers trim it by their own
    // length fields.
    if (payload != nullptr) payload->assign(w.begin() + 14, w.end());
    return true;
}

Bytes udp4_datagram(uint32_t src, uint32_t dst, const Udp &u, const Bytes &payload, uint16_t id) {
    Ip4 h;
    h.protocol = kUdp;
    h.src = src;
    h.dst = dst;
    h.id = id;
    // The same addresses go into the pseudo header and the IP header; if they differed,
    // parse_ip4_udp would reject the packet.
    return ipv4(h, udp4(src, dst, u, payload));
}

Bytes tcp4_datagram(uint32_t src, uint32_t dst, const Tcp &t, const Bytes &payload, uint16_t id) {
    Ip4 h;
    h.protocol = kTcp;
    h.src = src;
    h.dst = dst;
    h.id = id;
    return ipv4(h, tcp4(src, dst, t, payload));
}

}  // namespace net_peer
