/*
 * Computes MD5 digests of data supplied in pieces of any length. md5_init sets the starting state,
 * md5_update counts the bits and feeds 64-byte blocks to transform, and md5_final pads, appends
 * the length and writes the digest. The context carries the four state words, the bit count with
 * its low word first, and a buffer for an incomplete block. The number of bytes waiting in that
 * buffer is not stored but derived from the count, so the two must change together.
 */
#include "md5.h"

#include <bit>
#include <cstring>

namespace {

// floor(abs(sin(i + 1)) * 2^32)
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// n must be from 1 to 31: at 0 the right shift would be by 32, which is undefined. The steps use 4
// to 23.
constexpr uint32_t rotl(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

// Selects bit by bit: c where b is 1, d where it is 0. With b = 0xF0, c = 0xAA and d = 0x55 the
// result is 0xA5.
constexpr uint32_t f(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (~b & d); }
// The same selection with d as the selector, so g(b, c, d) equals f(d, b, c).
constexpr uint32_t g(uint32_t b, uint32_t c, uint32_t d) { return (d & b) | (~d & c); }
constexpr uint32_t h(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
constexpr uint32_t i(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); }

// The 64 steps written out, each with its own word, constant and shift:
// the scans of raw partitions digest every page they read.
void transform(uint32_t state[4], const uint8_t block[64]) {
    uint32_t m[16];
    // The words are little-endian: on such a host one copy takes them all.
    if constexpr (std::endian::native == std::endian::little) {
        // Copying also avoids any alignment demand on block, which may point anywhere into the
        // caller's data.
        std::memcpy(m, block, sizeof m);
    } else {
        // Bytes 01 02 03 04 give the word 0x04030201 on any host.
        for (int n = 0; n < 16; ++n)
            m[n] = uint32_t(block[4 * n]) | uint32_t(block[4 * n + 1]) << 8 |
                   uint32_t(block[4 * n + 2]) << 16 | uint32_t(block[4 * n + 3]) << 24;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // The variables swap roles from line to line instead of having their values moved. Each step
    // uses the result of the one before, so the lines cannot be reordered.
    a = b + rotl(a + f(b, c, d) + m[0] + kSine[0], 7);
    d = a + rotl(d + f(a, b, c) + m[1] + kSine[1], 12);
    c = d + rotl(c + f(d, a, b) + m[2] + kSine[2], 17);
    b = c + rotl(b + f(c, d, a) + m[3] + kSine[3], 22);
    a = b + rotl(a + f(b, c, d) + m[4] + kSine[4], 7);
    d = a + rotl(d + f(a, b, c) + m[5] + kSine[5], 12);
    c = d + rotl(c + f(d, a, b) + m[6] + kSine[6], 17);
    b = c + rotl(b + f(c, d, a) + m[7] + kSine[7], 22);
    a = b + rotl(a + f(b, c, d) + m[8] + kSine[8], 7);
    d = a + rotl(d + f(a, b, c) + m[9] + kSine[9], 12);
    c = d + rotl(c + f(d, a, b) + m[10] + kSine[10], 17);
    b = c + rotl(b + f(c, d, a) + m[11] + kSine[11], 22);
    a = b + rotl(a + f(b, c, d) + m[12] + kSine[12], 7);
    d = a + rotl(d + f(a, b, c) + m[13] + kSine[13], 12);
    c = d + rotl(c + f(d, a, b) + m[14] + kSine[14], 17);
    b = c + rotl(b + f(c, d, a) + m[15] + kSine[15], 22);
    // From here the word for step n is (5n + 1) mod 16: step 16 takes word 1, step 17 word 6.
    a = b + rotl(a + g(b, c, d) + m[1] + kSine[16], 5);
    d = a + rotl(d + g(a, b, c) + m[6] + kSine[17], 9);
    c = d + rotl(c + g(d, a, b) + m[11] + kSine[18], 14);
    b = c + rotl(b + g(c, d, a) + m[0] + kSine[19], 20);
    a = b + rotl(a + g(b, c, d) + m[5] + kSine[20], 5);
    d = a + rotl(d + g(a, b, c) + m[10] + kSine[21], 9);
    c = d + rotl(c + g(d, a, b) + m[15] + kSine[22], 14);
    b = c + rotl(b + g(c, d, a) + m[4] + kSine[23], 20);
    a = b + rotl(a + g(b, c, d) + m[9] + kSine[24], 5);
    d = a + rotl(d + g(a, b, c) + m[14] + kSine[25], 9);
    c = d + rotl(c + g(d, a, b) + m[3] + kSine[26], 14);
    b = c + rotl(b + g(c, d, a) + m[8] + kSine[27], 20);
    a = b + rotl(a + g(b, c, d) + m[13] + kSine[28], 5);
    d = a + rotl(d + g(a, b, c) + m[2] + kSine[29], 9);
    c = d + rotl(c + g(d, a, b) + m[7] + kSine[30], 14);
    b = c + rotl(b + g(c, d, a) + m[12] + kSine[31], 20);
    // Here the word is (3n + 5) mod 16: step 32 takes word 5, step 33 word 8.
    a = b + rotl(a + h(b, c, d) + m[5] + kSine[32], 4);
    d = a + rotl(d + h(a, b, c) + m[8] + kSine[33], 11);
    c = d + rotl(c + h(d, a, b) + m[11] + kSine[34], 16);
    b = c + rotl(b + h(c, d, a) + m[14] + kSine[35], 23);
    a = b + rotl(a + h(b, c, d) + m[1] + kSine[36], 4);
    d = a + rotl(d + h(a, b, c) + m[4] + kSine[37], 11);
    c = d + rotl(c + h(d, a, b) + m[7] + kSine[38], 16);
    b = c + rotl(b + h(c, d, a) + m[10] + kSine[39], 23);
    a = b + rotl(a + h(b, c, d) + m[13] + kSine[40], 4);
    d = a + rotl(d + h(a, b, c) + m[0] + kSine[41], 11);
    c = d + rotl(c + h(d, a, b) + m[3] + kSine[42], 16);
    b = c + rotl(b + h(c, d, a) + m[6] + kSine[43], 23);
    a = b + rotl(a + h(b, c, d) + m[9] + kSine[44], 4);
    d = a + rotl(d + h(a, b, c) + m[12] + kSine[45], 11);
    c = d + rotl(c + h(d, a, b) + m[15] + kSine[46], 16);
    b = c + rotl(b + h(c, d, a) + m[2] + kSine[47], 23);
    // In the last round the word is 7n mod 16: step 48 takes word 0, step 49 word 7.
    a = b + rotl(a + i(b, c, d) + m[0] + kSine[48], 6);
    d = a + rotl(d + i(a, b, c) + m[7] + kSine[49], 10);
    c = d + rotl(c + i(d, a, b) + m[14] + kSine[50], 15);
    b = c + rotl(b + i(c, d, a) + m[5] + kSine[51], 21);
    a = b + rotl(a + i(b, c, d) + m[12] + kSine[52], 6);
    d = a + rotl(d + i(a, b, c) + m[3] + kSine[53], 10);
    c = d + rotl(c + i(d, a, b) + m[10] + kSine[54], 15);
    b = c + rotl(b + i(c, d, a) + m[1] + kSine[55], 21);
    a = b + rotl(a + i(b, c, d) + m[8] + kSine[56], 6);
    d = a + rotl(d + i(a, b, c) + m[15] + kSine[57], 10);
    c = d + rotl(c + i(d, a, b) + m[6] + kSine[58], 15);
    b = c + rotl(b + i(c, d, a) + m[13] + kSine[59], 21);
    a = b + rotl(a + i(b, c, d) + m[4] + kSine[60], 6);
    d = a + rotl(d + i(a, b, c) + m[11] + kSine[61], 10);
    c = d + rotl(c + i(d, a, b) + m[2] + kSine[62], 15);
    b = c + rotl(b + i(c, d, a) + m[9] + kSine[63], 21);
    // Added to the old state rather than replacing it, which chains this block to all earlier
    // ones.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

extern "C" {

void md5_init(md5_context *ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xEFCDAB89;
    ctx->state[2] = 0x98BADCFE;
    ctx->state[3] = 0x10325476;
    ctx->count[0] = ctx->count[1] = 0;
}

void md5_update(md5_context *ctx, const uint8_t *data, uint32_t len) {
    if (len == 0) return;
    // Bits to bytes, modulo the block size. It must be read before the count is advanced below.
    uint32_t used = (ctx->count[0] >> 3) & 63;
    const uint32_t low = ctx->count[0] + (len << 3);
    // A sum smaller than the old value means the low word wrapped, so one is carried.
    if (low < ctx->count[0]) ++ctx->count[1];
    ctx->count[0] = low;
    // These are the three bits that len << 3 pushes out: a len of 0x20000001 adds 8 to the low
    // word and 1 to the high word.
    ctx->count[1] += len >> 29;

    if (used != 0) {
        const uint32_t room = 64 - used;
        if (len < room) {
            std::memcpy(ctx->buffer + used, data, len);
            return;
        }
        // Completes the waiting block first. With 60 bytes held and 10 arriving, 4 fill the block
        // and the other 6 end up at the start of the buffer.
        std::memcpy(ctx->buffer + used, data, room);
        transform(ctx->state, ctx->buffer);
        data += room;
        len -= room;
    }
    // The buffer holds nothing pending at this point, so whole blocks are digested directly from
    // the caller's memory.
    for (; len >= 64; data += 64, len -= 64) transform(ctx->state, data);
    if (len != 0) std::memcpy(ctx->buffer, data, len);
}

void md5_final(uint8_t digest[MD5_DIGEST_LEN], md5_context *ctx) {
    // The length is saved before padding, because md5_update counts the padding bytes too.
    uint8_t bits[8];
    for (int i = 0; i < 4; ++i) {
        bits[i] = uint8_t(ctx->count[0] >> (8 * i));
        bits[4 + i] = uint8_t(ctx->count[1] >> (8 * i));
    }
    static const uint8_t kPad[64] = {0x80};
    const uint32_t used = (ctx->count[0] >> 3) & 63;
    // Pads to 56 bytes within a block so that the 8 length bytes complete it and trigger the last
    // transform. At least one byte is added: 3 bytes held need 53, while 56 held need 64 and spill
    // into another block.
    md5_update(ctx, kPad, used < 56 ? 56 - used : 120 - used);
    md5_update(ctx, bits, 8);
    for (int i = 0; i < 16; ++i) digest[i] = uint8_t(ctx->state[i / 4] >> (8 * (i % 4)));
    // Wipes the state and any buffered input; the context needs md5_init before it is used again.
    std::memset(ctx, 0, sizeof *ctx);
}

}  // extern "C"
