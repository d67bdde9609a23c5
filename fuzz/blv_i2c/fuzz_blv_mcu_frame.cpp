// Arbitrary frames from the board controller given to the check the daemon
// and the transactions make before they use a frame: the input is what was
// read (any length, magic, CRC, length field). A frame is taken only when
// it is a whole frame with magic "SO", a length field of 2..160 and the CRC
// this target computes itself; what is taken lies inside the frame.
#include <stdint.h>
#include <stdlib.h>

#include "blv_i2c_testing.h"

namespace {

uint16_t crc_aug_ccitt(const uint8_t *p, size_t n) {
    uint32_t crc = 0x1D0F;   // 0xFFFF with the two augmenting zero bytes folded in
    for (size_t i = 0; i < n; ++i) {
        crc ^= uint32_t(p[i]) << 8;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000u) ? ((crc << 1) ^ 0x1021u) : (crc << 1);
    }
    return uint16_t(crc);
}

bool good(const uint8_t *f, size_t n) {
    if (n != 168) return false;
    const uint16_t length = uint16_t(f[3] | f[4] << 8);
    return crc_aug_ccitt(f + 1, 164) == uint16_t(f[165] | f[166] << 8) && f[1] == 'S' && f[2] == 'O' &&
           length >= 2 && length <= 160;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Half the inputs get a correct CRC, so that the later checks are reached.
    uint8_t frame[168];
    const uint8_t *in = data;
    if (size == 168 && (data[0] & 1)) {
        for (size_t i = 0; i < 168; ++i) frame[i] = data[i];
        const uint16_t crc = crc_aug_ccitt(frame + 1, 164);
        frame[165] = uint8_t(crc);
        frame[166] = uint8_t(crc >> 8);
        in = frame;
    }
    const uint8_t *body = nullptr;
    size_t body_length = 0;
    const int taken = blv_i2c_testing_receive(in, size, &body, &body_length);
    if (taken != (good(in, size) ? 1 : 0)) abort();
    if (taken && (body < in || body + body_length > in + size)) abort();
    return 0;
}
