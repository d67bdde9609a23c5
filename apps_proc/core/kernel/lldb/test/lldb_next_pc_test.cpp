// The next-PC table: every encoding is disassembled by the cross binutils'
// objdump, whose mnemonic, condition and branch target must be the ones the
// table expects; the stub's answer must be the table's next address.
#include "lldb_next_pc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using lldb::StoppedRegs;

constexpr uint32_t kBase = 0x60000100;
constexpr uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;

// Memory the loads read: a few words.
const std::map<uint32_t, uint32_t> kMemory = {
    {0x60002008, 0x60000400},   // ldm r2, {r4, r5, pc}: the third word
    {0x60002004, 0x60000500},   // ldr pc, [r2, #4]
    {0x60002010, 0x60000600},   // ldr pc, [r2, r3, lsl #2] with r3 = 4
    {0x60002000, 0x60000700},   // ldr pc, [r2], #4 (post-indexed: the base)
};

bool read_word(void *, uint32_t address, uint32_t *out) {
    auto it = kMemory.find(address);
    if (it == kMemory.end()) return false;
    *out = it->second;
    return true;
}

struct Case {
    uint32_t word;
    const char *mnemonic;   // objdump's, with the condition
    uint32_t cpsr;
    int32_t next;           // relative to the instruction's address when branch_rel, else absolute
    bool relative;
    bool objdump_target;    // objdump prints the target (b, bl)
};

// Registers of every case: r2 the data address, r3 4, lr and r1 code
// addresses (r1 with the Thumb bit set).
StoppedRegs regs_with(uint32_t cpsr) {
    StoppedRegs r{};
    r.r[1] = 0x60000801;
    r.r[2] = 0x60002000;
    r.r[3] = 4;
    r.r[14] = 0x60000900;
    r.cpsr = cpsr;
    return r;
}

const Case kCases[] = {
    // b and bl, forward and back, taken and not.
    {0xEA000002, "b", 0, 16, true, true},
    {0xEAFFFFFE, "b", 0, 0, true, true},
    {0xEAFFFFF0, "b", 0, -56, true, true},
    {0xEB000010, "bl", 0, 72, true, true},
    {0xEBFFFFF8, "bl", 0, -24, true, true},
    {0x0A000004, "beq", kZ, 24, true, true},
    {0x0A000004, "beq", 0, 4, true, true},
    {0x1BFFFFFC, "blne", 0, -8, true, true},
    {0x1BFFFFFC, "blne", kZ, 4, true, true},
    // bx and blx to a register.
    {0xE12FFF1E, "bx", 0, 0x60000900, false, false},
    {0xE12FFF31, "blx", 0, 0x60000800, false, false},
    {0x112FFF1E, "bxne", kZ, 4, true, false},
    // ldm with the program counter, ldr into it.
    {0xE8928030, "ldm", 0, 0x60000400, false, false},
    {0xE592F004, "ldr", 0, 0x60000500, false, false},
    {0xE792F103, "ldr", 0, 0x60000600, false, false},
    {0xE492F004, "ldr", 0, 0x60000700, false, false},
    {0x5592F004, "ldrpl", kN, 4, true, false},
    // Data processing and other loads run on.
    {0xE2844001, "add", 0, 4, true, false},
    {0xE1A00004, "mov", 0, 4, true, false},
    {0xE3540005, "cmp", 0, 4, true, false},
    {0xE5923004, "ldr", 0, 4, true, false},
    {0xE8920030, "ldm", 0, 4, true, false},
    {0xE92D4010, "push", 0, 4, true, false},
};

std::string tmp_path(const char *suffix) {
    return "/tmp/lldb_next_pc_" + std::to_string(getpid()) + suffix;
}

// objdump's lines for the words laid out from kBase: address -> text.
std::map<uint32_t, std::string> disassemble(const std::vector<uint32_t> &words) {
    const std::string bin = tmp_path(".bin");
    FILE *f = fopen(bin.c_str(), "wb");
    if (f == nullptr) return {};
    fwrite(words.data(), 4, words.size(), f);
    fclose(f);
    char cmd[512];
    snprintf(cmd, sizeof cmd,
             "arm-none-eabi-objdump -D -b binary -marm --adjust-vma=0x%x %s 2>&1", kBase, bin.c_str());
    std::map<uint32_t, std::string> lines;
    if (FILE *p = popen(cmd, "r")) {
        char line[512];
        while (fgets(line, sizeof line, p)) {
            unsigned addr = 0, word = 0;
            int used = 0;
            if (sscanf(line, " %x:\t%x \t%n", &addr, &word, &used) == 2 && used > 0) {
                std::string text = line + used;
                while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
                lines[addr] = text;
            }
        }
        pclose(p);
    }
    unlink(bin.c_str());
    return lines;
}

TEST(LldbNextPc, AgreesWithTheDisassemblerOnMnemonicConditionAndTarget) {
    std::vector<uint32_t> words;
    for (const Case &c : kCases) words.push_back(c.word);
    const auto lines = disassemble(words);
    ASSERT_EQ(words.size(), lines.size()) << "arm-none-eabi-objdump (scripts/setup installs it)";
    for (size_t i = 0; i < std::size(kCases); ++i) {
        const Case &c = kCases[i];
        const uint32_t address = kBase + 4 * uint32_t(i);
        const std::string &text = lines.at(address);
        SCOPED_TRACE(text);
        const std::string mnemonic = text.substr(0, text.find_first_of("\t "));
        EXPECT_EQ(c.mnemonic, mnemonic);
        const uint32_t expected = c.relative ? address + uint32_t(c.next) : uint32_t(c.next);
        if (c.objdump_target) {
            // "b\t60000114" ends with the target; the taken cases must agree.
            const uint32_t shown = uint32_t(std::stoul(text.substr(text.find_last_of("\t ") + 1), nullptr, 16));
            EXPECT_EQ(shown, lldb::branch_target(address, c.word, regs_with(c.cpsr), read_word, nullptr));
        }
        EXPECT_EQ(expected, lldb::next_pc(address, c.word, regs_with(c.cpsr), read_word, nullptr));
    }
}

TEST(LldbNextPc, EveryConditionAgainstTheFlags) {
    // Per condition: flags under which it passes and flags under which it fails.
    const struct {
        uint32_t cond;
        uint32_t pass, fail;
    } kConds[] = {
        {0x0, kZ, 0},           {0x1, 0, kZ},           {0x2, kC, 0},           {0x3, 0, kC},
        {0x4, kN, 0},           {0x5, 0, kN},           {0x6, kV, 0},           {0x7, 0, kV},
        {0x8, kC, kC | kZ},     {0x9, kZ | kC, kC},     {0xA, kN | kV, kN},     {0xB, kV, kN | kV},
        {0xC, kN | kV, kZ},     {0xD, kZ | kN | kV, 0}, {0xE, 0, ~0u},          {0xF, 0, ~0u},
    };
    for (const auto &c : kConds) {
        EXPECT_TRUE(lldb::condition_passes(c.cond, c.pass)) << c.cond;
        if (c.cond < 0xE) EXPECT_FALSE(lldb::condition_passes(c.cond, c.fail)) << c.cond;
        else EXPECT_TRUE(lldb::condition_passes(c.cond, c.fail)) << c.cond;
    }
    // Signed greater-than fails with N != V, and less-than passes.
    EXPECT_FALSE(lldb::condition_passes(0xC, kN));
    EXPECT_TRUE(lldb::condition_passes(0xB, kN));
}

TEST(LldbNextPc, AnUnreadableLoadHasNoTargetAndRunsOn) {
    StoppedRegs r = regs_with(0);
    r.r[2] = 0x70000000;
    EXPECT_EQ(kBase + 4, lldb::next_pc(kBase, 0xE592F004, r, read_word, nullptr));
    EXPECT_EQ(kBase + 4, lldb::next_pc(kBase, 0xE8928030, r, read_word, nullptr));
}

}  // namespace
