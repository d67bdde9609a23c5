/*
 * Does 64-bit arithmetic on numbers held as two 32-bit words, the low one at index 0 and the high
 * one at index 1. The arithmetic joins the words with get, computes on a uint64_t and splits the
 * result with put, so carries cross the halves by themselves. Null arguments end in QW_CHECK
 * before a word is touched.
 */
#include "qw.h"

#include "err.h"

#define QW_CHECK(p)                                                  \
    do {                                                             \
        if ((p) == nullptr) ERR_FATAL_IN("qw", 0, 0, 0);   \
    } while (0)

namespace {

uint64_t get(const qword q) { return uint64_t(q[1]) << 32 | q[0]; }

void put(qword q, uint64_t v) {
    q[0] = uint32_t(v);
    q[1] = uint32_t(v >> 32);
}

// C++ leaves a shift by 64 or more undefined, so those counts give 0 here; a negative count shifts
// right.
uint64_t shifted(uint64_t v, int count) {
    if (count >= 64 || count <= -64) return 0;
    return count >= 0 ? v << count : v >> -count;
}

}  // namespace

extern "C" {

void qw_set(qword qw, uint32_t hi, uint32_t lo) {
    QW_CHECK(qw);
    qw[0] = lo;
    qw[1] = hi;
}

uint32_t qw_hi(const qword qw) {
    QW_CHECK(qw);
    return qw[1];
}

uint32_t qw_lo(const qword qw) {
    QW_CHECK(qw);
    return qw[0];
}

void qw_equ(qword dst, const qword src) {
    QW_CHECK(dst);
    QW_CHECK(src);
    dst[0] = src[0];
    dst[1] = src[1];
}

// Wraps modulo 2^64, as the other sums, differences and products here do.
void qw_inc(qword qw, uint32_t addend) {
    QW_CHECK(qw);
    put(qw, get(qw) + addend);
}

void qw_dec(qword qw, uint32_t subtrahend) {
    QW_CHECK(qw);
    put(qw, get(qw) - subtrahend);
}

void qw_add(qword dst, const qword a, const qword b) {
    QW_CHECK(dst);
    QW_CHECK(a);
    QW_CHECK(b);
    put(dst, get(a) + get(b));
}

void qw_sub(qword dst, const qword a, const qword b) {
    QW_CHECK(dst);
    QW_CHECK(a);
    QW_CHECK(b);
    put(dst, get(a) - get(b));
}

void qw_mul(qword dst, const qword src, uint32_t factor) {
    QW_CHECK(dst);
    QW_CHECK(src);
    put(dst, get(src) * factor);
}

// Returns the low 16 bits of the remainder, which is the whole remainder for divisors up to 65536.
uint16_t qw_div(qword dst, const qword src, uint32_t divisor) {
    QW_CHECK(dst);
    QW_CHECK(src);
    // A zero divisor would trap the processor; stop with a clear record instead.
    if (divisor == 0) ERR_FATAL_IN("qw", 0, 0, 0);
    const uint64_t v = get(src);
    put(dst, v / divisor);
    return uint16_t(v % divisor);
}

uint16_t qw_shift(qword dst, const qword src, int count) {
    QW_CHECK(dst);
    QW_CHECK(src);
    const uint64_t v = get(src);
    uint16_t out = 0;
    if (count < 0) {
        // Collects the bits a right shift drops: 0x123 shifted by -4 uses mask 0xF, returns 3 and
        // stores 0x12. From 64 places on, the mask takes the whole value.
        const uint64_t mask = count <= -64 ? ~0ull : (1ull << -count) - 1;
        out = uint16_t(v & mask);
    }
    put(dst, shifted(v, count));
    return out;
}

void qw_shift_in_place(qword qw, int count) {
    QW_CHECK(qw);
    put(qw, shifted(get(qw), count));
}

int qw_cmp(const qword a, const qword b) {
    QW_CHECK(a);
    QW_CHECK(b);
    const uint64_t x = get(a), y = get(b);
    return x == y ? 0 : (x > y ? 1 : -1);
}

}  // extern "C"
