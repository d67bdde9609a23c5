// A service this processor offers in the service side's tests, its
// interface tables and C structures, and a transport that records what the
// framework sends.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "zvmi_csi_xport.h"
#include "zvmi_idl.h"

namespace csi_test {

// Numbers of the test service (no system service uses the id).
constexpr uint32_t kServiceId = 0x0FE1;
constexpr uint16_t kEcho = 0x0001;      // {u32 TLV 1, optional u32 TLV 0x10} -> {result, u32 TLV 1}
constexpr uint16_t kEmpty = 0x0002;     // nothing -> {result}
constexpr uint16_t kNotice = 0x0003;    // indication {u32 TLV 1}
constexpr uint16_t kCommon = 0x001E;    // a message every service answers (nothing -> {result})

struct echo_req {
    uint32_t value;        // TLV 1
    uint8_t extra_valid;
    uint32_t extra;        // TLV 0x10
};
static_assert(sizeof(echo_req) == 12 && offsetof(echo_req, extra) == 8);

struct echo_resp {
    zvmi_response_type resp;
    uint32_t value;        // TLV 1
};

struct notice {
    uint32_t value;        // TLV 1
};

extern const zvmi_idl_service_object service_object;

// A message as the wire carries it.
std::vector<uint8_t> wire(uint8_t control, uint16_t txn, uint16_t msg, const std::vector<uint8_t> &payload);
std::vector<uint8_t> tlv_u32(uint8_t type, uint32_t v);

// ---- a recording transport ------------------------------------------------------------

struct Sent {
    uint64_t addr;
    std::vector<uint8_t> bytes;
    uint32_t flags;
    // The header's fields and the result TLV (when it is first).
    uint8_t control() const { return bytes[0]; }
    uint16_t txn() const { return uint16_t(bytes[1] | bytes[2] << 8); }
    uint16_t msg() const { return uint16_t(bytes[3] | bytes[4] << 8); }
    uint16_t length() const { return uint16_t(bytes[5] | bytes[6] << 8); }
    bool failed_with(uint16_t error) const;
};

struct Recorder {
    std::vector<Sent> sent;
    zvmi_csi_xport *xport = nullptr;
    int32_t send_result = 0;
    bool registered = false;
    std::vector<uint8_t> decisions;
    int closes = 0;
};
extern Recorder g_rec;
// With the client decision, or without it.
extern const zvmi_csi_xport_ops recording_xport;
extern const zvmi_csi_xport_ops recording_xport_no_decision;

}  // namespace csi_test
