/*
 * Converts numbers to other integer types or to bit fields of a given width, and logs a message
 * when the value did not survive. Two macros stamp out the C functions: whole-type conversions go
 * through convert, field conversions through convert_field, and both hand the caller's file and
 * line to report. A report does not stop the conversion: the caller still gets the wrapped
 * integer, the clamped floating-point result or the cut field. Only a field width above 31 is
 * fatal.
 */
#include "intconv.h"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>

#include "err.h"
#include "msg.h"

// The subsystem id of the truncation reports.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace {

using Wide = __int128;

// printf conversion and promoted argument of each type in the log text.
template <typename T>
constexpr std::string_view spec() {
    // The branches here must match those of promoted, since the format and its variadic arguments
    // are paired by type alone. Types narrower than int travel as int, hence the common %i.
    if constexpr (std::is_floating_point_v<T>) return "%f";
    else if constexpr (std::is_same_v<T, int64_t>) return "%lli";
    else if constexpr (std::is_same_v<T, uint64_t>) return "%llu";
    else if constexpr (std::is_same_v<T, uint32_t>) return "%u";
    else return "%i";
}

template <typename T>
auto promoted(T v) {
    if constexpr (std::is_floating_point_v<T>) return double(v);
    else if constexpr (std::is_same_v<T, int64_t>) return (long long)v;
    else if constexpr (std::is_same_v<T, uint64_t>) return (unsigned long long)v;
    else if constexpr (std::is_same_v<T, uint32_t>) return (unsigned)v;
    else return int(v);
}

// One constant format per pair of types, as a message descriptor needs.
template <typename S, typename D>
constexpr std::array<std::string_view, 5> truncated_parts() {
    // For int32_t to int8_t the joined text is "Value truncated from %i to %i (%s, %u)\n".
    return {"Value truncated from ", spec<S>(), " to ", spec<D>(), " (%s, %u)\n"};
}

template <typename S, typename D>
constexpr size_t truncated_size() {
    // Starts at 1 to leave room for the terminator, which the zero-initialised array in
    // truncated_format supplies.
    size_t len = 1;
    for (std::string_view p : truncated_parts<S, D>()) len += p.size();
    return len;
}

template <typename S, typename D>
constexpr std::array<char, truncated_size<S, D>()> truncated_format() {
    std::array<char, truncated_size<S, D>()> out{};
    size_t at = 0;
    for (std::string_view p : truncated_parts<S, D>())
        for (char c : p) out[at++] = c;
    return out;
}

template <typename S, typename D>
inline constexpr auto kTruncated = truncated_format<S, D>();

template <typename S, typename D>
void report(S from, D to, const char *file, uint32_t line) {
    // A null file is logged as an empty string, because %s needs a valid pointer.
    MSG_LOG_SPRINTF(MSG_LVL_HIGH, (kTruncated<S, D>.data()), promoted(from),
                promoted(to), file ? file : "", unsigned(line));
}

// The target processor's conversion: toward zero, held at the limits, NaN 0.
template <typename D>
D from_double(double v) {
    if (std::isnan(v)) return 0;
    // For unsigned types the minimum is 0, so negative input gives 0. For int8_t the upper limit
    // tested below is 2^7 = 128, so 127.9 still reaches the cast and becomes 127, while 300.0 is
    // held at 127. The cast is reached only with values it can represent.
    if (v <= double(std::numeric_limits<D>::min())) return std::numeric_limits<D>::min();
    // max() of 64-bit types is not exact as a double; compare against 2^bits.
    if (v >= std::ldexp(1.0, std::numeric_limits<D>::digits)) return std::numeric_limits<D>::max();
    return D(v);
}

template <typename S, typename D>
D convert(S v, const char *file, uint32_t line) {
    if constexpr (std::is_floating_point_v<S>) {
        const D r = from_double<D>(double(v));
        // The margin lets the dropped fraction pass: 5.7 to 5 differs by 0.7 and is not logged,
        // 300.0 to 127 is. NaN needs its own test because comparisons with it are false.
        if (std::isnan(v) || std::fabs(double(v) - double(r)) > 1.0) report(v, r, file, line);
        return r;
    } else {
        const D r = D(v);
        // Compared in 128 bits, which hold both the signed and unsigned 64-bit ranges. In 64 bits,
        // int64_t -1 and the uint64_t it turns into would compare equal and the change would go
        // unreported.
        if (Wide(r) != Wide(v)) report(v, r, file, line);
        return r;
    }
}

template <typename S, bool is_signed>
auto convert_field(S v, uint32_t bits, const char *file, uint32_t line) {
    using D = std::conditional_t<is_signed, int32_t, uint32_t>;
    // Keeps the shift below within 32 bits. A width of 0 is accepted: the mask is then 0, the
    // result is 0, and any non-zero value is reported.
    if (bits > 31) ERR_FATAL_IN("intconv", bits, 0, 0);
    const uint32_t mask = (1u << bits) - 1;
    const uint32_t raw = uint32_t(v) & mask;
    D r = D(raw);
    if constexpr (is_signed) {
        // Extends the field's top bit through the upper bits. With 4 bits, -3 gives raw 13, whose
        // top bit is set, and comes back as -3 without a report; 9 comes back as -7 and is
        // reported. The test for 0 avoids a shift by bits - 1 when there is no top bit.
        if (bits != 0 && (raw >> (bits - 1)) & 1) r = D(raw | ~mask);
    }
    if (Wide(r) != Wide(v)) report(v, r, file, line);
    return r;
}

}  // namespace

#define INTCONV_DEF(SRC, STYPE, DST, DTYPE)                                          \
    DTYPE intconv_##SRC##_to_##DST(STYPE value, const char *file, uint32_t line) {   \
        return convert<STYPE, DTYPE>(value, file, line);                             \
    }
// The decltype resolves to int32_t or uint32_t, so the function has a stated return type; one
// deduced from plain auto could not match an ordinary prototype.
#define INTCONV_FIELD_DEF(SRC, STYPE, DST, SIGNED)                                   \
    auto intconv_##SRC##_to_##DST(STYPE value, uint32_t bits, const char *file,      \
                                  uint32_t line)                                     \
        ->decltype(convert_field<STYPE, SIGNED>(value, bits, file, line)) {          \
        return convert_field<STYPE, SIGNED>(value, bits, file, line);                \
    }

extern "C" {

INTCONV_FIELD_DEF(int8, int8_t, sfield, true)
INTCONV_FIELD_DEF(int16, int16_t, sfield, true)
INTCONV_FIELD_DEF(int32, int32_t, sfield, true)
INTCONV_FIELD_DEF(int64, int64_t, sfield, true)
INTCONV_FIELD_DEF(uint8, uint8_t, sfield, true)
INTCONV_FIELD_DEF(uint16, uint16_t, sfield, true)
INTCONV_FIELD_DEF(uint32, uint32_t, sfield, true)
INTCONV_FIELD_DEF(uint64, uint64_t, sfield, true)
INTCONV_FIELD_DEF(int8, int8_t, ufield, false)
INTCONV_FIELD_DEF(int16, int16_t, ufield, false)
INTCONV_FIELD_DEF(int32, int32_t, ufield, false)
INTCONV_FIELD_DEF(int64, int64_t, ufield, false)
INTCONV_FIELD_DEF(uint8, uint8_t, ufield, false)
INTCONV_FIELD_DEF(uint16, uint16_t, ufield, false)
INTCONV_FIELD_DEF(uint32, uint32_t, ufield, false)
INTCONV_FIELD_DEF(uint64, uint64_t, ufield, false)

INTCONV_DEF(int16, int16_t, int8, int8_t)
INTCONV_DEF(int32, int32_t, int8, int8_t)
INTCONV_DEF(int64, int64_t, int8, int8_t)
INTCONV_DEF(uint8, uint8_t, int8, int8_t)
INTCONV_DEF(uint16, uint16_t, int8, int8_t)
INTCONV_DEF(uint32, uint32_t, int8, int8_t)
INTCONV_DEF(uint64, uint64_t, int8, int8_t)
INTCONV_DEF(double, double, int8, int8_t)

INTCONV_DEF(int32, int32_t, int16, int16_t)
INTCONV_DEF(int64, int64_t, int16, int16_t)
INTCONV_DEF(uint16, uint16_t, int16, int16_t)
INTCONV_DEF(uint32, uint32_t, int16, int16_t)
INTCONV_DEF(uint64, uint64_t, int16, int16_t)
INTCONV_DEF(double, double, int16, int16_t)

INTCONV_DEF(int64, int64_t, int32, int32_t)
INTCONV_DEF(uint32, uint32_t, int32, int32_t)
INTCONV_DEF(uint64, uint64_t, int32, int32_t)
INTCONV_DEF(double, double, int32, int32_t)

INTCONV_DEF(uint64, uint64_t, int64, int64_t)
INTCONV_DEF(double, double, int64, int64_t)

INTCONV_DEF(int8, int8_t, uint8, uint8_t)
INTCONV_DEF(int16, int16_t, uint8, uint8_t)
INTCONV_DEF(int32, int32_t, uint8, uint8_t)
INTCONV_DEF(int64, int64_t, uint8, uint8_t)
INTCONV_DEF(uint16, uint16_t, uint8, uint8_t)
INTCONV_DEF(uint32, uint32_t, uint8, uint8_t)
INTCONV_DEF(uint64, uint64_t, uint8, uint8_t)
INTCONV_DEF(double, double, uint8, uint8_t)

INTCONV_DEF(int16, int16_t, uint16, uint16_t)
INTCONV_DEF(int32, int32_t, uint16, uint16_t)
INTCONV_DEF(int64, int64_t, uint16, uint16_t)
INTCONV_DEF(uint32, uint32_t, uint16, uint16_t)
INTCONV_DEF(uint64, uint64_t, uint16, uint16_t)
INTCONV_DEF(double, double, uint16, uint16_t)

INTCONV_DEF(int32, int32_t, uint32, uint32_t)
INTCONV_DEF(int64, int64_t, uint32, uint32_t)
INTCONV_DEF(uint64, uint64_t, uint32, uint32_t)
INTCONV_DEF(double, double, uint32, uint32_t)

INTCONV_DEF(int64, int64_t, uint64, uint64_t)
INTCONV_DEF(double, double, uint64, uint64_t)

}  // extern "C"
