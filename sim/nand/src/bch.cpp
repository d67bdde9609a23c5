// The controller's error-correcting code: a binary BCH code over GF(2^13)
// that corrects 4 bit errors, shortened to 516 data bytes and 52 parity
// bits. Encoding is a table-driven division by the generator; decoding
// takes the syndromes from the remainder, the error locator by
// Berlekamp-Massey, and the error positions by a Chien search.
#include "sim_nand.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace sim_nand {

namespace {

constexpr uint32_t kM = 13;
constexpr uint32_t kN = (1u << kM) - 1;           // 8191
constexpr uint32_t kPrimitive = 0x201B;           // x^13 + x^4 + x^3 + x + 1
constexpr uint32_t kT = kCorrectable;
constexpr uint32_t kParityBits = kM * kT;         // 52
constexpr uint64_t kMask = (1ull << kParityBits) - 1;
constexpr uint32_t kDataBits = kEccData * 8;      // 4128
constexpr uint32_t kCodeBits = kDataBits + kParityBits;

struct Tables {
    uint16_t exp[2 * kN];
    uint16_t log[kN + 1];
    uint64_t generator;      // g(x) without its x^52 term
    uint64_t byte_step[256]; // the division's effect of one byte

    Tables() {
        uint32_t x = 1;
        for (uint32_t i = 0; i < kN; ++i) {
            exp[i] = exp[i + kN] = uint16_t(x);
            log[x] = uint16_t(i);
            x <<= 1;
            if (x & (1u << kM)) x ^= kPrimitive;
        }
        if (x != 1) {
            fprintf(stderr, "sim_nand: the field polynomial is not primitive\n");
            abort();
        }
        log[0] = 0;
        // g = the product of the minimal polynomials of alpha^1, 3, 5, 7
        // (each of degree 13: 8191 is prime, every coset is full).
        uint64_t g = 1;  // bit k: coefficient of x^k
        for (uint32_t root = 1; root < 2 * kT; root += 2) {
            uint16_t poly[kM + 1] = {1};  // over GF(2^13), low degree first
            uint32_t deg = 0;
            uint32_t r = root;
            for (uint32_t j = 0; j < kM; ++j) {
                // poly *= (x + alpha^r)
                for (uint32_t i = deg + 1; i > 0; --i) poly[i] = poly[i - 1] ^ mul(poly[i], exp[r]);
                poly[0] = mul(poly[0], exp[r]);
                ++deg;
                r = (r * 2) % kN;
            }
            uint64_t m = 0;
            for (uint32_t i = 0; i <= deg; ++i) {
                if (poly[i] > 1) {
                    fprintf(stderr, "sim_nand: minimal polynomial not binary\n");
                    abort();
                }
                if (poly[i]) m |= 1ull << i;
            }
            g = clmul(g, m);
        }
        generator = g & kMask;
        for (uint32_t v = 0; v < 256; ++v) {
            uint64_t s = 0;
            for (int b = 7; b >= 0; --b) s = step(s, (v >> b) & 1u);
            byte_step[v] = s;
        }
    }

    uint16_t mul(uint16_t a, uint16_t b) const {
        return a == 0 || b == 0 ? 0 : exp[log[a] + log[b]];
    }
    static uint64_t clmul(uint64_t a, uint64_t b) {
        uint64_t r = 0;
        for (uint32_t i = 0; i < 64; ++i) {
            if (b & (1ull << i)) r ^= a << i;
        }
        return r;
    }
    uint64_t step(uint64_t s, uint32_t bit) const {
        const uint32_t fb = uint32_t(s >> (kParityBits - 1)) & 1u;
        s = (s << 1) & kMask;
        return (fb ^ bit) ? s ^ generator : s;
    }
    uint16_t alpha_pow(uint64_t e) const { return exp[e % kN]; }
};

const Tables &tables() {
    static const Tables t;
    return t;
}

uint64_t remainder(const uint8_t *data) {
    const Tables &t = tables();
    uint64_t s = 0;
    for (uint32_t i = 0; i < kEccData; ++i)
        s = ((s << 8) & kMask) ^ t.byte_step[uint8_t(s >> (kParityBits - 8)) ^ data[i]];
    return s;
}

uint64_t parity_bits(const uint8_t *parity) {
    uint64_t p = 0;
    for (uint32_t i = 0; i < kParity; ++i) p = (p << 8) | parity[i];
    return p >> 4;
}

}  // namespace

void ecc_encode(const uint8_t *data, uint8_t *parity) {
    const uint64_t p = remainder(data) << 4;
    for (uint32_t i = 0; i < kParity; ++i) parity[i] = uint8_t(p >> (8 * (kParity - 1 - i)));
}

int ecc_decode(uint8_t *data, uint8_t *parity) {
    const Tables &t = tables();
    const uint64_t rem = remainder(data) ^ parity_bits(parity);
    if (rem == 0 && (parity[kParity - 1] & 0xFu) == 0) return 0;
    if (rem == 0) {
        // Only the unused low bits of the parity differ: nothing to correct
        // in the code, but they are put back.
        parity[kParity - 1] &= 0xF0u;
        return 0;
    }
    // Syndromes S1..S8 of the remainder (g vanishes at alpha^1..8).
    uint16_t s[2 * kT + 1] = {};
    for (uint32_t j = 1; j <= 2 * kT; ++j) {
        uint16_t v = 0;
        for (uint32_t k = 0; k < kParityBits; ++k) {
            if (rem & (1ull << k)) v ^= t.alpha_pow(uint64_t(j) * k);
        }
        s[j] = v;
    }
    // Berlekamp-Massey: the error locator lambda.
    uint16_t lambda[2 * kT + 1] = {1}, prev[2 * kT + 1] = {1}, tmp[2 * kT + 1];
    uint32_t l = 0, m = 1;
    uint16_t b = 1;
    for (uint32_t n = 0; n < 2 * kT; ++n) {
        uint16_t d = s[n + 1];
        for (uint32_t i = 1; i <= l; ++i) d ^= t.mul(lambda[i], s[n + 1 - i]);
        if (d == 0) {
            ++m;
            continue;
        }
        const uint16_t coef = t.exp[(t.log[d] + kN - t.log[b]) % kN];
        memcpy(tmp, lambda, sizeof lambda);
        for (uint32_t i = 0; i + m <= 2 * kT; ++i) lambda[i + m] ^= t.mul(coef, prev[i]);
        if (2 * l <= n) {
            l = n + 1 - l;
            memcpy(prev, tmp, sizeof prev);
            b = d;
            m = 1;
        } else {
            ++m;
        }
    }
    if (l > kT) return -1;
    // Chien search over the shortened code's positions (degrees 0..4179).
    uint32_t found = 0;
    uint32_t where[kT];
    for (uint32_t d = 0; d < kCodeBits; ++d) {
        uint16_t v = lambda[0];
        for (uint32_t i = 1; i <= l; ++i) {
            if (lambda[i]) v ^= t.exp[(t.log[lambda[i]] + (kN - d % kN) * uint64_t(i)) % kN];
        }
        if (v == 0) {
            if (found == kT) return -1;
            where[found++] = d;
        }
    }
    if (found != l) return -1;
    for (uint32_t e = 0; e < found; ++e) {
        const uint32_t d = where[e];
        if (d < kParityBits) {
            const uint32_t bit = d + 4;  // the parity value is stored shifted left by 4
            parity[kParity - 1 - bit / 8] ^= uint8_t(1u << (bit % 8));
        } else {
            const uint32_t i = kDataBits - 1 - (d - kParityBits);
            data[i / 8] ^= uint8_t(0x80u >> (i % 8));
        }
    }
    parity[kParity - 1] &= 0xF0u;
    return int(found);
}

}  // namespace sim_nand
