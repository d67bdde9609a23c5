// The G-Link wire as the modem's and the power processor's sides speak it:
// the command numbers, the 8-byte command word (command, channel id or
// version, parameter; little-endian) and the version handshake. Written
// from the wire's layout, apart from the image's own G-Link code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace glink_wire {

constexpr uint32_t kVersion = 1;      // the one version either side speaks
constexpr uint32_t kWordSize = 8;
constexpr uint32_t kMaxName = 32;     // an open's name, its NUL included

enum Cmd : uint16_t {
    kVersionCmd = 0,
    kVersionAck = 1,
    kOpen = 2,
    kClose = 3,
    kOpenAck = 4,
    kRxIntents = 5,
    kRxDone = 6,
    kRxIntentReq = 7,
    kRxIntentReqAck = 8,
    kData = 9,
    kCloseAck = 11,
    kDataCont = 12,
    kReadNotify = 13,
    kRxDoneReuse = 14,
    kSignals = 15,
    kTracer = 16,
    kTracerCont = 17,
};

inline uint32_t pad8(uint32_t n) { return (n + 7u) & ~7u; }

// One command word.
struct Word {
    uint16_t cmd;
    uint16_t ch;       // the channel id (version commands: the version)
    uint32_t param;
};

inline Word decode(const uint8_t *w) {
    return Word{uint16_t(w[0] | w[1] << 8), uint16_t(w[2] | w[3] << 8),
                uint32_t(w[4] | w[5] << 8 | w[6] << 16) | uint32_t(w[7]) << 24};
}

// The command word followed by len bytes of data, padded to 8 bytes.
inline std::vector<uint8_t> encode(uint16_t cmd, uint16_t ch, uint32_t param, const void *data = nullptr,
                                   size_t len = 0) {
    std::vector<uint8_t> bytes(kWordSize + pad8(uint32_t(len)), 0);
    const uint32_t fields[] = {uint32_t(cmd) | uint32_t(ch) << 16, param};
    for (uint32_t i = 0; i < kWordSize; ++i) bytes[i] = uint8_t(fields[i / 4] >> (8 * (i % 4)));
    const auto *src = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < len; ++i) bytes[kWordSize + i] = src[i];
    return bytes;
}

// The version handshake, for a side that speaks kVersion and accepts the
// features in its mask. A step names the reply to send (none when reply is
// false) and whether the link is up with agreed features.
struct Step {
    bool reply = false;
    Word answer{};
    bool up = false;
    uint32_t agreed = 0;
};

// A version command: acknowledged with this side's version when it is
// another, else with the features both accept; up when the other side
// offered no feature this side lacks.
inline Step on_version(const Word &w, uint32_t features) {
    if (w.ch != kVersion) return Step{true, Word{kVersionAck, uint16_t(kVersion), features}, false, 0};
    const uint32_t agreed = w.param & features;
    return Step{true, Word{kVersionAck, w.ch, agreed}, agreed == w.param, agreed};
}

// A version acknowledgement: up when it holds no feature this side lacks,
// else the version offered again with the features both accept; an
// acknowledgement of another version is ignored.
inline Step on_version_ack(const Word &w, uint32_t features) {
    if (w.ch != kVersion) return Step{};
    const uint32_t agreed = w.param & features;
    if (agreed == w.param) return Step{false, Word{}, true, agreed};
    return Step{true, Word{kVersionCmd, w.ch, agreed}, false, agreed};
}

}  // namespace glink_wire
