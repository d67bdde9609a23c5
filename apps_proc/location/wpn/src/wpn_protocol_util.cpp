// The bit stream of the terrestrial-positioning protocol and its value
// encodings.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "wpn_protocol.h"

namespace vemo_wpnwwan {

// Packs and unpacks bit fields, highest bit first, over a buffer the caller owns, and converts
// positions, uncertainties, altitudes and offsets to and from the integers those fields carry. The
// stream's state is a byte index and a bit offset of 0 to 7, which reads, writes and skips advance
// only on success. A sequential write goes through the positioned write, which checks bounds but
// leaves the position alone, so earlier fields can be patched. An init function must run first.
void wpnBitsInitWriter(WpnProtocolUtil *s, uint8_t *buffer, uint32_t size) {
    *s = WpnProtocolUtil{buffer, size, 0, 0};
    if (buffer) memset(buffer, 0, size);
}

void wpnBitsInitReader(WpnProtocolUtil *s, const uint8_t *bytes, uint32_t size) {
    // The reader only loads through the pointer.
    *s = WpnProtocolUtil{const_cast<uint8_t *>(bytes), bytes ? size : 0, 0, 0};
}

// Counts in 64 bits because sizes of 2^29 bytes and more would overflow 32. The early return keeps
// the subtraction from wrapping.
static uint64_t bitsLeft(const WpnProtocolUtil *s) {
    if (s->byteIndex >= s->size) return 0;
    return uint64_t(s->size - s->byteIndex) * 8 - s->bitOffset;
}

// Puts the low n bits of value at (index, offset), replacing what was there.
static void putBits(uint8_t *data, uint32_t index, unsigned offset, uint64_t value, unsigned n) {
    while (n > 0) {
        // Each pass fills at most the rest of one byte, taking the value's highest remaining bits
        // first. Writing 1011 at offset 6 puts 10 into this byte's low two bits and 11 into the
        // next byte's top two.
        const unsigned k = n < 8 - offset ? n : 8 - offset;
        const unsigned shift = 8 - offset - k;
        const uint8_t mask = uint8_t(((1u << k) - 1) << shift);
        const uint8_t bits = uint8_t(((value >> (n - k)) & ((1u << k) - 1)) << shift);
        data[index] = uint8_t((data[index] & ~mask) | bits);
        n -= k;
        offset += k;
        if (offset == 8) {
            offset = 0;
            ++index;
        }
    }
}

bool wpnBitsWrite(WpnProtocolUtil *s, uint64_t value, unsigned n) {
    if (!wpnBitsWriteAt(s, s->byteIndex, s->bitOffset, value, n)) return false;
    const uint32_t end = s->bitOffset + n;
    s->byteIndex += end / 8;
    s->bitOffset = uint8_t(end % 8);
    return true;
}

bool wpnBitsWriteAt(WpnProtocolUtil *s, uint32_t byteIndex, uint8_t bitOffset, uint64_t value, unsigned n) {
    if (!s->data || bitOffset > 7 || n > 64u - bitOffset) return false;
    if (byteIndex >= s->size || uint64_t(s->size - byteIndex) * 8 - bitOffset < n) return false;
    putBits(s->data, byteIndex, bitOffset, value, n);
    return true;
}

bool wpnBitsRead(WpnProtocolUtil *s, unsigned n, uint64_t *value) {
    // Unlike a write, a read may take 64 bits at any offset. On refusal neither the position nor
    // *value changes.
    if (n > 64 || bitsLeft(s) < n) return false;
    uint64_t v = 0;
    while (n > 0) {
        const unsigned k = n < 8u - s->bitOffset ? n : 8u - s->bitOffset;
        const unsigned shift = 8 - s->bitOffset - k;
        v = (v << k) | ((s->data[s->byteIndex] >> shift) & ((1u << k) - 1));
        n -= k;
        s->bitOffset = uint8_t(s->bitOffset + k);
        if (s->bitOffset == 8) {
            s->bitOffset = 0;
            ++s->byteIndex;
        }
    }
    *value = v;
    return true;
}

bool wpnBitsSkip(WpnProtocolUtil *s, uint32_t n) {
    if (bitsLeft(s) < n) return false;
    const uint64_t end = uint64_t(s->bitOffset) + n;
    s->byteIndex += uint32_t(end / 8);
    s->bitOffset = uint8_t(end % 8);
    return true;
}

void wpnBitsAlign(WpnProtocolUtil *s) {
    if (s->bitOffset != 0) {
        s->bitOffset = 0;
        ++s->byteIndex;
    }
}

uint32_t wpnBitsUsed(const WpnProtocolUtil *s) { return s->byteIndex + (s->bitOffset != 0 ? 1 : 0); }

// ---- Value encodings -----------------------------------------------------------

static uint32_t twos24(double scaled) { return uint32_t(int32_t(trunc(scaled))) & 0xFFFFFFu; }
static int32_t signed24(uint32_t v) { return (v & 0x800000u) ? int32_t(v & 0xFFFFFFu) - 0x1000000 : int32_t(v & 0xFFFFFFu); }

uint32_t wpnEncodeLatitude(double degrees) {
    // The negated range test lets NaN in here too; it fails both comparisons and becomes 0.
    if (!(degrees >= -90.0 && degrees <= 90.0)) degrees = degrees > 0 ? 90.0 : (degrees < 0 ? -90.0 : 0.0);
    return twos24(degrees * 16777216.0 / 180.0);
}
uint32_t wpnEncodeLongitude(double degrees) {
    if (!(degrees >= -180.0 && degrees <= 180.0)) degrees = degrees > 0 ? 180.0 : (degrees < 0 ? -180.0 : 0.0);
    return twos24(degrees * 16777216.0 / 360.0);
}
double wpnDecodeLatitude(uint32_t v) { return signed24(v) * 180.0 / 16777216.0; }
double wpnDecodeLongitude(uint32_t v) { return signed24(v) * 360.0 / 16777216.0; }

static double uncertaintyMetres(int k) { return 20.0 * (pow(1.0557, k) - 1.0); }

uint8_t wpnEncodeUncertainty(uint32_t metres) {
    const double d = metres;
    int k = 64;
    // Bisects the rising radius curve; the last step can leave k one short, which the next line
    // corrects upwards. For 100 m, k runs 64, 32, 48, 40, 36, 34, 33; code 33 is about 99.6 m, so
    // 34 is returned.
    for (int step = 32; step >= 1; step /= 2) k += d > uncertaintyMetres(k) ? step : -step;
    if (uncertaintyMetres(k) < d) ++k;
    if (k < 1) k = 1;
    if (k > 127) k = 127;
    return uint8_t(k);
}
float wpnDecodeUncertainty(uint8_t code) { return float(uncertaintyMetres(code)); }

uint16_t wpnEncodeAltitude(double metres) {
    // NaN ends here too. Within the range the code is metres plus 500, so 15883 m gives 16383.
    if (!(metres >= -500.0)) return 0;
    if (metres > 15883.0) return 0x3FFF;
    return uint16_t(round(metres + 500.0));
}

uint16_t wpnEncodeOffset(int32_t value) {
    if (value < -28800) return 0;
    if (value > 28800) return 57600;
    return uint16_t(value + 28800);
}

int wpnFloatBitsToText(uint32_t bits, char *buffer, size_t size) {
    float f;
    memcpy(&f, &bits, sizeof f);
    const bool negative = (bits & 0x80000000u) != 0;
    double a = fabs(double(f));
    // Bounds the value so that the conversion to uint32_t is defined; NaN and infinities are
    // refused as well.
    if (!isfinite(a) || a >= 4294967296.0) return -1;
    const uint32_t whole = uint32_t(a);
    const uint32_t frac = uint32_t((a - whole) * 1000.0);
    const int n = snprintf(buffer, size, "%s%u.%03u", negative ? "-" : "", whole, frac);
    return (n < 0 || size_t(n) >= size) ? -1 : n;
}

}  // namespace vemo_wpnwwan
