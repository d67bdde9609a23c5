/* Checked integer conversions. Each returns the value converted as a C cast
 * would (field targets: masked to N bits, signed ones sign-extended from bit
 * N - 1; floating-point sources: rounded toward zero and held at the
 * target's limits, NaN giving 0) and logs "Value truncated from ... to ..."
 * with the caller's file and line when the result does not represent the
 * input. N above 31 is fatal. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INTCONV_DECL(SRC, STYPE, DST, DTYPE) \
    DTYPE intconv_##SRC##_to_##DST(STYPE value, const char *file, uint32_t line);
#define INTCONV_FIELD_DECL(SRC, STYPE, DST, DTYPE) \
    DTYPE intconv_##SRC##_to_##DST(STYPE value, uint32_t bits, const char *file, uint32_t line);

/* Signed field of N bits (int32_t result). */
INTCONV_FIELD_DECL(int8, int8_t, sfield, int32_t)
INTCONV_FIELD_DECL(int16, int16_t, sfield, int32_t)
INTCONV_FIELD_DECL(int32, int32_t, sfield, int32_t)
INTCONV_FIELD_DECL(int64, int64_t, sfield, int32_t)
INTCONV_FIELD_DECL(uint8, uint8_t, sfield, int32_t)
INTCONV_FIELD_DECL(uint16, uint16_t, sfield, int32_t)
INTCONV_FIELD_DECL(uint32, uint32_t, sfield, int32_t)
INTCONV_FIELD_DECL(uint64, uint64_t, sfield, int32_t)
/* Unsigned field of N bits (uint32_t result). */
INTCONV_FIELD_DECL(int8, int8_t, ufield, uint32_t)
INTCONV_FIELD_DECL(int16, int16_t, ufield, uint32_t)
INTCONV_FIELD_DECL(int32, int32_t, ufield, uint32_t)
INTCONV_FIELD_DECL(int64, int64_t, ufield, uint32_t)
INTCONV_FIELD_DECL(uint8, uint8_t, ufield, uint32_t)
INTCONV_FIELD_DECL(uint16, uint16_t, ufield, uint32_t)
INTCONV_FIELD_DECL(uint32, uint32_t, ufield, uint32_t)
INTCONV_FIELD_DECL(uint64, uint64_t, ufield, uint32_t)

INTCONV_DECL(int16, int16_t, int8, int8_t)
INTCONV_DECL(int32, int32_t, int8, int8_t)
INTCONV_DECL(int64, int64_t, int8, int8_t)
INTCONV_DECL(uint8, uint8_t, int8, int8_t)
INTCONV_DECL(uint16, uint16_t, int8, int8_t)
INTCONV_DECL(uint32, uint32_t, int8, int8_t)
INTCONV_DECL(uint64, uint64_t, int8, int8_t)
INTCONV_DECL(double, double, int8, int8_t)

INTCONV_DECL(int32, int32_t, int16, int16_t)
INTCONV_DECL(int64, int64_t, int16, int16_t)
INTCONV_DECL(uint16, uint16_t, int16, int16_t)
INTCONV_DECL(uint32, uint32_t, int16, int16_t)
INTCONV_DECL(uint64, uint64_t, int16, int16_t)
INTCONV_DECL(double, double, int16, int16_t)

INTCONV_DECL(int64, int64_t, int32, int32_t)
INTCONV_DECL(uint32, uint32_t, int32, int32_t)
INTCONV_DECL(uint64, uint64_t, int32, int32_t)
INTCONV_DECL(double, double, int32, int32_t)

INTCONV_DECL(uint64, uint64_t, int64, int64_t)
INTCONV_DECL(double, double, int64, int64_t)

INTCONV_DECL(int8, int8_t, uint8, uint8_t)
INTCONV_DECL(int16, int16_t, uint8, uint8_t)
INTCONV_DECL(int32, int32_t, uint8, uint8_t)
INTCONV_DECL(int64, int64_t, uint8, uint8_t)
INTCONV_DECL(uint16, uint16_t, uint8, uint8_t)
INTCONV_DECL(uint32, uint32_t, uint8, uint8_t)
INTCONV_DECL(uint64, uint64_t, uint8, uint8_t)
INTCONV_DECL(double, double, uint8, uint8_t)

INTCONV_DECL(int16, int16_t, uint16, uint16_t)
INTCONV_DECL(int32, int32_t, uint16, uint16_t)
INTCONV_DECL(int64, int64_t, uint16, uint16_t)
INTCONV_DECL(uint32, uint32_t, uint16, uint16_t)
INTCONV_DECL(uint64, uint64_t, uint16, uint16_t)
INTCONV_DECL(double, double, uint16, uint16_t)

INTCONV_DECL(int32, int32_t, uint32, uint32_t)
INTCONV_DECL(int64, int64_t, uint32, uint32_t)
INTCONV_DECL(uint64, uint64_t, uint32, uint32_t)
INTCONV_DECL(double, double, uint32, uint32_t)

INTCONV_DECL(int64, int64_t, uint64, uint64_t)
INTCONV_DECL(double, double, uint64, uint64_t)

#undef INTCONV_DECL
#undef INTCONV_FIELD_DECL

#ifdef __cplusplus
}
#endif
