/*
 * The modem's own codec for message-framework messages, written from the
 * wire layout (never the image's engine, so that a fault in one shows
 * against the other): the 7-byte header {control, u16 transaction id, u16
 * message id, u16 payload length} and TLVs {u8 type, u16 length, value},
 * all little-endian.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace modem_svc {

constexpr size_t kHeaderLen = 7;
constexpr uint8_t kRequest = 0, kResponse = 2, kIndication = 4;
constexpr uint8_t kResultTlv = 0x02;

struct Header {
    uint8_t control = kRequest;
    uint16_t txn = 0;
    uint16_t msg = 0;
    uint16_t length = 0;   // payload bytes
};

// False when fewer than 7 bytes.
bool decode_header(const uint8_t *p, size_t n, Header *h);

struct Tlv {
    uint8_t type = 0;
    std::vector<uint8_t> value;
};

// A payload being written.
class Tlvs {
public:
    Tlvs &add(uint8_t type, const void *value, size_t n);
    Tlvs &u8(uint8_t type, uint8_t v) { return add(type, &v, 1); }
    Tlvs &u16(uint8_t type, uint16_t v);
    Tlvs &u32(uint8_t type, uint32_t v);
    Tlvs &u64(uint8_t type, uint64_t v);
    Tlvs &str(uint8_t type, const std::string &s) { return add(type, s.data(), s.size()); }
    // The standard result TLV {u16 result, u16 error}.
    Tlvs &result(uint16_t result, uint16_t error);
    Tlvs &append(const Tlvs &more);
    const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// Splits a payload into TLVs; false when a header is cut short or a length
// runs past the end.
bool parse(const uint8_t *p, size_t n, std::vector<Tlv> *out);
const Tlv *find(const std::vector<Tlv> &tlvs, uint8_t type);
// A value of exactly that width.
bool get_u8(const Tlv *t, uint8_t *v);
bool get_u16(const Tlv *t, uint16_t *v);
bool get_u32(const Tlv *t, uint32_t *v);
bool get_u64(const Tlv *t, uint64_t *v);

// Header (its length set to the payload's) and payload.
std::vector<uint8_t> message(Header h, const Tlvs &payload);

}  // namespace modem_svc
