// The modem's message codec.
#include "modem_svc_codec.h"

#include <algorithm>

namespace modem_svc {

namespace {

// Least significant byte first, so 34 12 reads as 0x1234. The result has 32 bits, so n must be at
// most 4, and the caller must already know that p holds n bytes.
uint32_t le(const uint8_t *p, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint32_t(p[i]) << (8 * i);
    return v;
}

// The value must be exactly as wide as T; a missing, short or long TLV gives false and leaves *v
// as it was, so a caller's preset default survives.
template <typename T>
bool get(const Tlv *t, T *v) {
    if (t == nullptr || t->value.size() != sizeof(T)) return false;
    uint64_t x = 0;
    for (size_t i = 0; i < sizeof(T); ++i) x |= uint64_t(t->value[i]) << (8 * i);
    *v = T(x);
    return true;
}

}  // namespace

// Checks only that the header itself fits. The length field is handed on as it came, so comparing
// it with the bytes that follow is up to the caller.
bool decode_header(const uint8_t *p, size_t n, Header *h) {
    if (n < kHeaderLen) return false;
    h->control = p[0];
    h->txn = uint16_t(le(p + 1, 2));
    h->msg = uint16_t(le(p + 3, 2));
    h->length = uint16_t(le(p + 5, 2));
    return true;
}

// Writes type, 16-bit little-endian length, then the value. Only the low two bytes of n are
// written, so n must be at most 65535.
Tlvs &Tlvs::add(uint8_t type, const void *value, size_t n) {
    bytes_.push_back(type);
    bytes_.push_back(uint8_t(n));
    bytes_.push_back(uint8_t(n >> 8));
    const auto *v = static_cast<const uint8_t *>(value);
    bytes_.insert(bytes_.end(), v, v + n);
    return *this;
}

Tlvs &Tlvs::u16(uint8_t type, uint16_t v) {
    const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    return add(type, b, 2);
}

Tlvs &Tlvs::u32(uint8_t type, uint32_t v) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(v >> (8 * i));
    return add(type, b, 4);
}

Tlvs &Tlvs::u64(uint8_t type, uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
    return add(type, b, 8);
}

Tlvs &Tlvs::result(uint16_t result, uint16_t error) {
    const uint8_t b[4] = {uint8_t(result), uint8_t(result >> 8), uint8_t(error), uint8_t(error >> 8)};
    return add(kResultTlv, b, 4);
}

// Empty input is a valid empty list. On false, out may still hold the records read before the
// malformed one.
bool parse(const uint8_t *p, size_t n, std::vector<Tlv> *out) {
    out->clear();
    for (size_t at = 0; at < n;) {
        if (n - at < 3) return false;
        Tlv t;
        t.type = p[at];
        const size_t len = le(p + at + 1, 2);
        at += 3;
        // Compared with the bytes left, which cannot wrap because at never exceeds n here. For 01
        // 02 00 AA BB, len is 2 and at goes 0, 3, 5.
        if (len > n - at) return false;
        t.value.assign(p + at, p + at + len);
        out->push_back(std::move(t));
        at += len;
    }
    return true;
}

// The first record wins when a type is repeated. The pointer is into tlvs and lasts only while
// that vector is unchanged.
const Tlv *find(const std::vector<Tlv> &tlvs, uint8_t type) {
    for (const Tlv &t : tlvs)
        if (t.type == type) return &t;
    return nullptr;
}

bool get_u8(const Tlv *t, uint8_t *v) { return get(t, v); }
bool get_u16(const Tlv *t, uint16_t *v) { return get(t, v); }
bool get_u32(const Tlv *t, uint32_t *v) { return get(t, v); }
bool get_u64(const Tlv *t, uint64_t *v) { return get(t, v); }

// h is a copy and its length is overwritten from the payload, so callers need not fill it in.
std::vector<uint8_t> message(Header h, const Tlvs &payload) {
    h.length = uint16_t(payload.bytes().size());
    const uint8_t head[kHeaderLen] = {h.control,         uint8_t(h.txn),    uint8_t(h.txn >> 8), uint8_t(h.msg),
                                      uint8_t(h.msg >> 8), uint8_t(h.length), uint8_t(h.length >> 8)};
    // Sized once, then filled: GCC 12 at -O3 takes a vector's grow-by-insert
    // for an out-of-bounds copy.
    const std::vector<uint8_t> &body = payload.bytes();
    std::vector<uint8_t> out(kHeaderLen + body.size());
    std::copy(head, head + kHeaderLen, out.begin());
    std::copy(body.begin(), body.end(), out.begin() + kHeaderLen);
    return out;
}

Tlvs &Tlvs::append(const Tlvs &more) {
    bytes_.insert(bytes_.end(), more.bytes_.begin(), more.bytes_.end());
    return *this;
}

}  // namespace modem_svc
