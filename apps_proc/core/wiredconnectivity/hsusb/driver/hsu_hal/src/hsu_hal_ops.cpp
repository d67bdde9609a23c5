// The operation tables by controller version. Each slot is one small
// register operation; a version's table is the previous one with its own
// slots added or replaced.
#include "hsu_hal.h"
#include "hsu_hal_internal.h"

namespace hsu_hal {

namespace {

// Builds the function table through which the dispatcher reaches registers that differ between
// controller versions. Each version's builder calls its predecessor's and then overwrites slots,
// so the order of calls matters: the base builder fills every slot with a refusing handler, and no
// slot is left null. The templates bake a register and bit position into functions of one common
// four-argument signature, ignoring the arguments they don't need. Setters that change part of a
// register use the interrupt-locked update. Field masks come from a shift by the width, which must
// stay below 32; the widest field here is 16 bits.
constexpr uint32_t mask_of(uint32_t shift, uint32_t width) { return ((1u << width) - 1u) << shift; }

// What a slot does when the core's version lacks it: error 1 and the value
// that means "not supported" for its field.
template <uint32_t Value>
uint32_t unsupported(uint8_t core, uint32_t, uint32_t, uint32_t) {
    // The returned value can also be a genuine reading, such as 0 for a clear bit, so only the
    // error field tells the two apart.
    set_error(core, HSU_HAL_ERR_NOT_SUPPORTED);
    return Value;
}

template <uint32_t Reg, uint32_t Bit>
uint32_t bit_get(uint8_t core, uint32_t, uint32_t, uint32_t) {
    return (hsu_hal_read32(core, Reg) >> Bit) & 1u;
}

template <uint32_t Reg, uint32_t Bit>
uint32_t bit_set(uint8_t core, uint32_t flag, uint32_t, uint32_t) {
    // Any nonzero flag sets the bit, not just 1.
    if (flag) hsu_hal_set_bits(core, Reg, 1u << Bit);
    else hsu_hal_clear_bits(core, Reg, 1u << Bit);
    return 0;
}

template <uint32_t Reg, uint32_t Shift, uint32_t Width>
uint32_t field_get(uint8_t core, uint32_t, uint32_t, uint32_t) {
    // With 0x258 holding 0x12345678, shift 16 and width 16 give 0x1234.
    return (hsu_hal_read32(core, Reg) & mask_of(Shift, Width)) >> Shift;
}

template <uint32_t Reg, uint32_t Shift, uint32_t Width>
uint32_t field_set(uint8_t core, uint32_t value, uint32_t, uint32_t) {
    // The shifted value is masked because `hsu_hal_write_field` ORs it in as it stands. Writing
    // 0xD to the 3-bit field of 0x90 keeps only 5, so 0xF8 becomes 0xFD.
    hsu_hal_write_field(core, Reg, mask_of(Shift, Width), (value << Shift) & mask_of(Shift, Width));
    return 0;
}

// These fields only gain bits: the value is ORed in and set bits stay set.
template <uint32_t Reg, uint32_t Shift, uint32_t Width>
uint32_t field_or(uint8_t core, uint32_t value, uint32_t, uint32_t) {
    // Writing 0 therefore changes nothing, and 6 over a stored 1 gives 7.
    hsu_hal_set_bits(core, Reg, (value << Shift) & mask_of(Shift, Width));
    return 0;
}

uint32_t start(uint8_t core, uint32_t, uint32_t, uint32_t) {
    // A whole-register write, so bits 27 and 28, which have slots of their own from version 2, are
    // written as 0.
    hsu_hal_write32(core, 0x140, 2);
    return 0;
}

// 0x9C bits 0..3 hold value - 1 (version 2..5).
uint32_t v2_9c_get(uint8_t core, uint32_t, uint32_t, uint32_t) {
    // The result runs from 1 to 16 and is never 0.
    return (hsu_hal_read32(core, 0x9C) & 0xFu) + 1u;
}

uint32_t v2_9c_set(uint8_t core, uint32_t value, uint32_t, uint32_t) {
    // 0 is skipped without an error: 0 - 1 would wrap and store 15, which reads back as 16.
    if (value != 0) hsu_hal_write_field(core, 0x9C, 0xFu, (value - 1u) & 0xFu);
    return 0;
}

// From version 6 a 5-bit value: bits 0..3 in register bits 0..3, bit 4 in
// register bit 14.
uint32_t v6_9c_get(uint8_t core, uint32_t, uint32_t, uint32_t) {
    const uint32_t r = hsu_hal_read32(core, 0x9C);
    // 0x4003 gives 3 from the low bits and 0x10 from bit 14, so 0x13.
    return (r & 0xFu) | ((r >> 14) & 1u) << 4;
}

uint32_t v6_9c_set(uint8_t core, uint32_t value, uint32_t, uint32_t) {
    // Both parts go out in one update, so no reader sees half of a new value. 0x13 becomes 0x4003,
    // and value bits above 4 are dropped.
    hsu_hal_write_field(core, 0x9C, 0xFu | 1u << 14, (value & 0xFu) | ((value >> 4) & 1u) << 14);
    return 0;
}

// Registers 0x1FC + 4n, n = 1..15: bits 0..4, or 16..20 with the flag.
uint32_t field_1fc_get(uint8_t core, uint32_t n, uint32_t high, uint32_t) {
    // A bad index answers 31, the same as a version without this slot.
    if (n < 1 || n > 15) return unsupported<31>(core, 0, 0, 0);
    const uint32_t shift = high ? 16 : 0;
    // n = 3 reads register 0x208.
    return (hsu_hal_read32(core, 0x1FC + 4 * n) >> shift) & 0x1Fu;
}

// The value is the last argument, after the half selector. n = 3, high = 1, value = 5 writes
// 0x50000 to 0x208 and leaves bits 0..4 alone.
uint32_t field_1fc_set(uint8_t core, uint32_t n, uint32_t high, uint32_t value) {
    if (n < 1 || n > 15) return unsupported<0>(core, 0, 0, 0);
    const uint32_t shift = high ? 16 : 0;
    hsu_hal_write_field(core, 0x1FC + 4 * n, 0x1Fu << shift, (value & 0x1Fu) << shift);
    return 0;
}

// 0x250 bit First + n for n = 0..15.
template <uint32_t First>
uint32_t bit_250_get(uint8_t core, uint32_t n, uint32_t, uint32_t) {
    // With First = 16 a larger n would shift by 32 or more, which is undefined; with First = 0 it
    // would reach into the upper half.
    if (n > 15) return unsupported<0>(core, 0, 0, 0);
    return (hsu_hal_read32(core, 0x250) >> (First + n)) & 1u;
}

template <uint32_t First>
uint32_t bit_250_set(uint8_t core, uint32_t n, uint32_t flag, uint32_t) {
    if (n > 15) return unsupported<0>(core, 0, 0, 0);
    if (flag) hsu_hal_set_bits(core, 0x250, 1u << (First + n));
    else hsu_hal_clear_bits(core, 0x250, 1u << (First + n));
    return 0;
}

uint32_t clear_258(uint8_t core, uint32_t, uint32_t, uint32_t) {
    // Zeroes both halves that the high and low get slots read.
    hsu_hal_write32(core, 0x258, 0);
    return 0;
}

// 0x25C bits 9..12 hold value - 50 for values 50..65.
uint32_t get_25c_offset50(uint8_t core, uint32_t, uint32_t, uint32_t) {
    // An empty field reads as 50, the smallest value.
    return ((hsu_hal_read32(core, 0x25C) >> 9) & 0xFu) + 50u;
}

uint32_t or_25c_offset50(uint8_t core, uint32_t value, uint32_t, uint32_t) {
    // The range is checked before the subtraction, since 49 would wrap and 66 would give 16, which
    // spills into bit 13.
    if (value < 50 || value > 65) return unsupported<0>(core, 0, 0, 0);
    // Because the offset is ORed in, 51 followed by 52 leaves 1 | 2 = 3, which reads back as 53.
    hsu_hal_set_bits(core, 0x25C, (value - 50u) << 9);
    return 0;
}

// Turns a slot number, counted from 1, into an array index. There is no range check, so callers
// must pass a number within the table.
void put(hsu_hal_ops *o, uint32_t slot, hsu_hal_op_fn fn) { o->slot[slot - 1] = fn; }

void init_base(hsu_hal_ops *o) {
    o->version = 0;
    for (uint32_t s = 1; s <= HSU_HAL_OPS_SLOTS; ++s) put(o, s, unsupported<0>);
    // These two must follow the loop, which would otherwise overwrite them. 1 is the lowest value
    // the version 2 getter can return.
    put(o, HSU_HAL_GET_9C_BITS_0_3, unsupported<1>);
    put(o, HSU_HAL_GET_1FC_FIELD, unsupported<31>);
}

void init_v1(hsu_hal_ops *o) {
    init_base(o);
    // Set after the call, because the predecessor has just stored its own number.
    o->version = 1;
    put(o, HSU_HAL_START, start);
    put(o, HSU_HAL_PHY_READ, phy_read_slot);
    put(o, HSU_HAL_PHY_WRITE, phy_write_slot);
}

void init_v2(hsu_hal_ops *o) {
    init_v1(o);
    o->version = 2;
    put(o, HSU_HAL_GET_90_BITS_0_2, field_get<0x90, 0, 3>);
    put(o, HSU_HAL_SET_90_BITS_0_2, field_set<0x90, 0, 3>);
    put(o, HSU_HAL_GET_140_BIT28, bit_get<0x140, 28>);
    put(o, HSU_HAL_SET_140_BIT28, bit_set<0x140, 28>);
    put(o, HSU_HAL_GET_140_BIT27, bit_get<0x140, 27>);
    put(o, HSU_HAL_SET_140_BIT27, bit_set<0x140, 27>);
    put(o, HSU_HAL_GET_98_BIT0, bit_get<0x98, 0>);
    put(o, HSU_HAL_SET_98_BIT0, bit_set<0x98, 0>);
    put(o, HSU_HAL_GET_94_BIT1, bit_get<0x94, 1>);
    // This bit is set in 0x98 while the get slot above reads bit 1 of 0x94, so the two are not a
    // pair on one register.
    put(o, HSU_HAL_SET_98_BIT1, bit_set<0x98, 1>);
    put(o, HSU_HAL_GET_98_BITS_2_3, field_get<0x98, 2, 2>);
    put(o, HSU_HAL_SET_98_BITS_2_3, field_set<0x98, 2, 2>);
    put(o, HSU_HAL_GET_9C_BITS_0_3, v2_9c_get);
    put(o, HSU_HAL_SET_9C_BITS_0_3, v2_9c_set);
    put(o, HSU_HAL_GET_9C_BIT8, bit_get<0x9C, 8>);
    put(o, HSU_HAL_SET_9C_BIT8, bit_set<0x9C, 8>);
    put(o, HSU_HAL_GET_9C_BIT9, bit_get<0x9C, 9>);
    put(o, HSU_HAL_SET_9C_BIT9, bit_set<0x9C, 9>);
}

void init_v3(hsu_hal_ops *o) {
    init_v2(o);
    // Version 3 differs from version 2 only in the version word.
    o->version = 3;
}

void init_v4(hsu_hal_ops *o) {
    init_v3(o);
    o->version = 4;
    put(o, HSU_HAL_GET_9C_BIT5, bit_get<0x9C, 5>);
    put(o, HSU_HAL_SET_9C_BIT5, bit_set<0x9C, 5>);
}

void init_v5(hsu_hal_ops *o) {
    init_v4(o);
    o->version = 5;
    put(o, HSU_HAL_GET_98_BIT4, bit_get<0x98, 4>);
    put(o, HSU_HAL_SET_98_BIT4, bit_set<0x98, 4>);
    put(o, HSU_HAL_GET_98_BIT31, bit_get<0x98, 31>);
    put(o, HSU_HAL_SET_98_BIT31, bit_set<0x98, 31>);
    put(o, HSU_HAL_GET_9C_BIT4, bit_get<0x9C, 4>);
    put(o, HSU_HAL_SET_9C_BIT4, bit_set<0x9C, 4>);
    put(o, HSU_HAL_GET_9C_BIT6, bit_get<0x9C, 6>);
    put(o, HSU_HAL_SET_9C_BIT6, bit_set<0x9C, 6>);
    put(o, HSU_HAL_GET_9C_BIT7, bit_get<0x9C, 7>);
    put(o, HSU_HAL_SET_9C_BIT7, bit_set<0x9C, 7>);
    put(o, HSU_HAL_GET_9C_BIT10, bit_get<0x9C, 10>);
    put(o, HSU_HAL_SET_9C_BIT10, bit_set<0x9C, 10>);
    put(o, HSU_HAL_GET_9C_BIT11, bit_get<0x9C, 11>);
    put(o, HSU_HAL_SET_9C_BIT11, bit_set<0x9C, 11>);
}

void init_v6(hsu_hal_ops *o) {
    init_v5(o);
    o->version = 6;
    // The same two slot numbers change their encoding here: the value is stored as is, without the
    // minus one, so 0 can be written.
    put(o, HSU_HAL_GET_9C_BITS_0_3, v6_9c_get);
    put(o, HSU_HAL_SET_9C_BITS_0_3, v6_9c_set);
    put(o, HSU_HAL_GET_9C_BIT12, bit_get<0x9C, 12>);
    put(o, HSU_HAL_SET_9C_BIT12, bit_set<0x9C, 12>);
    put(o, HSU_HAL_GET_9C_BIT13, bit_get<0x9C, 13>);
    put(o, HSU_HAL_SET_9C_BIT13, bit_set<0x9C, 13>);
    put(o, HSU_HAL_GET_1FC_FIELD, field_1fc_get);
    put(o, HSU_HAL_SET_1FC_FIELD, field_1fc_set);
}

// 0x254 bits 11 down to 4, a get and a set slot each.
template <uint32_t Bit>
void put_254(hsu_hal_ops *o, uint32_t get_slot) {
    put(o, get_slot, bit_get<0x254, Bit>);
    // Relies on each set slot being numbered directly after its get slot.
    put(o, get_slot + 1, bit_set<0x254, Bit>);
}

void init_v8(hsu_hal_ops *o) {
    init_v6(o);
    o->version = 8;
    put(o, HSU_HAL_GET_250_HIGH_BIT, bit_250_get<16>);
    put(o, HSU_HAL_SET_250_HIGH_BIT, bit_250_set<16>);
    put(o, HSU_HAL_GET_250_LOW_BIT, bit_250_get<0>);
    put(o, HSU_HAL_SET_250_LOW_BIT, bit_250_set<0>);
    put_254<11>(o, HSU_HAL_GET_254_BIT11);
    put_254<10>(o, HSU_HAL_GET_254_BIT10);
    put_254<9>(o, HSU_HAL_GET_254_BIT9);
    put_254<8>(o, HSU_HAL_GET_254_BIT8);
    put_254<7>(o, HSU_HAL_GET_254_BIT7);
    put_254<6>(o, HSU_HAL_GET_254_BIT6);
    put_254<5>(o, HSU_HAL_GET_254_BIT5);
    put_254<4>(o, HSU_HAL_GET_254_BIT4);
    put(o, HSU_HAL_GET_254_BITS_0_3, field_get<0x254, 0, 4>);
    // The slot can add bits to this field but not remove them.
    put(o, HSU_HAL_OR_254_BITS_0_3, field_or<0x254, 0, 4>);
    put(o, HSU_HAL_GET_258_HIGH, field_get<0x258, 16, 16>);
    put(o, HSU_HAL_GET_258_LOW, field_get<0x258, 0, 16>);
    put(o, HSU_HAL_CLEAR_258, clear_258);
    put(o, HSU_HAL_GET_25C_BITS_9_12, get_25c_offset50);
    put(o, HSU_HAL_OR_25C_BITS_9_12, or_25c_offset50);
    put(o, HSU_HAL_GET_25C_BIT8, bit_get<0x25C, 8>);
    put(o, HSU_HAL_SET_25C_BIT8, bit_set<0x25C, 8>);
    // Bits 7, 6, 5, 3, 2 and 1 get a read slot only.
    put(o, HSU_HAL_GET_25C_BIT7, bit_get<0x25C, 7>);
    put(o, HSU_HAL_GET_25C_BIT6, bit_get<0x25C, 6>);
    put(o, HSU_HAL_GET_25C_BIT5, bit_get<0x25C, 5>);
    put(o, HSU_HAL_GET_25C_BIT3, bit_get<0x25C, 3>);
    put(o, HSU_HAL_GET_25C_BIT2, bit_get<0x25C, 2>);
    put(o, HSU_HAL_GET_25C_BIT1, bit_get<0x25C, 1>);
    put(o, HSU_HAL_GET_25C_BIT0, bit_get<0x25C, 0>);
    put(o, HSU_HAL_SET_25C_BIT0, bit_set<0x25C, 0>);
    put(o, HSU_HAL_GET_260_BIT4, bit_get<0x260, 4>);
    put(o, HSU_HAL_SET_260_BIT4, bit_set<0x260, 4>);
    put(o, HSU_HAL_GET_260_BITS_0_3, field_get<0x260, 0, 4>);
    put(o, HSU_HAL_OR_260_BITS_0_3, field_or<0x260, 0, 4>);
}

}  // namespace

void build_ops(uint32_t version, hsu_hal_ops *ops) {
    switch (version) {
    case 0: init_base(ops); break;
    case 1: init_v1(ops); break;
    case 2: init_v2(ops); break;
    case 3: init_v3(ops); break;
    case 4: init_v4(ops); break;
    case 5: init_v5(ops); break;
    case 6: init_v6(ops); break;
    // Anything not listed, 7 included, gets the version 8 table, and its version word then says 8.
    default: init_v8(ops); break;
    }
}

}  // namespace hsu_hal
