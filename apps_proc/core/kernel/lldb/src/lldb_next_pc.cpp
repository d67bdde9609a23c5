// Next program counter of an ARM-state instruction, for the step trap.
#include "lldb_next_pc.h"

namespace lldb {
namespace {

constexpr uint32_t bits(uint32_t v, unsigned hi, unsigned lo) { return (v >> lo) & ((2u << (hi - lo)) - 1u); }

// A register as an instruction reads it: the program counter is the
// instruction's address + 8.
uint32_t reg(const StoppedRegs &regs, uint32_t n, uint32_t address) { return n == 15 ? address + 8 : regs.r[n]; }

// The shifted-register offset of a single load (shift by an immediate).
uint32_t shifted(uint32_t value, uint32_t type, uint32_t amount, uint32_t cpsr) {
    switch (type) {
    case 0: return amount ? value << amount : value;
    case 1: return amount ? value >> amount : 0;                              // 0 means 32
    case 2: return uint32_t(int32_t(value) >> (amount ? amount : 31));        // 0 means 32
    default:
        if (amount == 0) return (cpsr >> 29 & 1u) << 31 | value >> 1;         // rotate through carry
        return value >> amount | value << (32 - amount);
    }
}

}  // namespace

bool condition_passes(uint32_t condition, uint32_t cpsr) {
    const bool n = cpsr >> 31 & 1u, z = cpsr >> 30 & 1u, c = cpsr >> 29 & 1u, v = cpsr >> 28 & 1u;
    switch (condition & 0xFu) {
    case 0x0: return z;
    case 0x1: return !z;
    case 0x2: return c;
    case 0x3: return !c;
    case 0x4: return n;
    case 0x5: return !n;
    case 0x6: return v;
    case 0x7: return !v;
    case 0x8: return c && !z;
    case 0x9: return !c || z;
    case 0xA: return n == v;
    case 0xB: return n != v;
    case 0xC: return !z && n == v;
    case 0xD: return z || n != v;
    default: return true;
    }
}

uint32_t branch_target(uint32_t address, uint32_t insn, const StoppedRegs &regs, ReadWord read, void *ctx) {
    switch (bits(insn, 27, 26)) {
    case 0b00:
        // bx / blx to a register; any other data processing runs on.
        if (bits(insn, 24, 20) == 0b10010 && bits(insn, 19, 8) == 0xFFF &&
            (bits(insn, 7, 4) == 0b0001 || bits(insn, 7, 4) == 0b0011))
            return reg(regs, bits(insn, 3, 0), address) & ~1u;
        return 0;
    case 0b01: {
        // A single load into the program counter: the word it loads.
        if (!(insn >> 20 & 1u) || bits(insn, 15, 12) != 15 || (insn >> 22 & 1u)) return 0;
        if ((insn >> 25 & 1u) && (insn >> 4 & 1u)) return 0;   // not a load
        const uint32_t base = reg(regs, bits(insn, 19, 16), address);
        const uint32_t offset = (insn >> 25 & 1u)
                                    ? shifted(reg(regs, bits(insn, 3, 0), address), bits(insn, 6, 5),
                                              bits(insn, 11, 7), regs.cpsr)
                                    : bits(insn, 11, 0);
        const bool up = insn >> 23 & 1u, pre = insn >> 24 & 1u;
        const uint32_t at = pre ? (up ? base + offset : base - offset) : base;
        uint32_t word = 0;
        return read != nullptr && read(ctx, at, &word) ? word : 0;
    }
    default:
        break;
    }
    if (bits(insn, 27, 25) == 0b101) {
        const int32_t offset = int32_t(insn << 8) >> 8;
        return address + 8 + uint32_t(offset) * 4u;
    }
    // ldm (increment after) with the program counter in the list.
    if (bits(insn, 27, 25) == 0b100 && (insn >> 20 & 1u) && bits(insn, 24, 23) == 0b01 && (insn >> 15 & 1u)) {
        const uint32_t count = uint32_t(__builtin_popcount(insn & 0xFFFFu));
        uint32_t word = 0;
        const uint32_t at = reg(regs, bits(insn, 19, 16), address) + 4 * (count - 1);
        return read != nullptr && read(ctx, at, &word) ? word : 0;
    }
    return 0;
}

uint32_t next_pc(uint32_t address, uint32_t insn, const StoppedRegs &regs, ReadWord read, void *ctx) {
    const uint32_t target = branch_target(address, insn, regs, read, ctx);
    if (target != 0 && condition_passes(insn >> 28, regs.cpsr)) return target;
    return address + 4;
}

}  // namespace lldb
