// Where an ARM instruction goes next: the target of the branches and loads
// into the program counter, and the condition check on the status flags.
#pragma once

#include <cstdint>

namespace lldb {

// A word of the module's memory; false when it cannot be read.
using ReadWord = bool (*)(void *ctx, uint32_t address, uint32_t *out);

struct StoppedRegs {
    uint32_t r[16];
    uint32_t cpsr;
};

// The condition field (bits 31..28) against N, Z, C and V of the status
// register; 14 and 15 always pass.
bool condition_passes(uint32_t condition, uint32_t cpsr);

// The instruction's own target, 0 when it has none: bx and blx to a
// register, b and bl, a block load (increment after) of the program
// counter, a single load into the program counter (the word it loads).
uint32_t branch_target(uint32_t address, uint32_t insn, const StoppedRegs &regs, ReadWord read, void *ctx);

// The next instruction: the target when there is one and the condition
// passes, else address + 4.
uint32_t next_pc(uint32_t address, uint32_t insn, const StoppedRegs &regs, ReadWord read, void *ctx);

}  // namespace lldb
