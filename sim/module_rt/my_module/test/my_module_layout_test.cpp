// The addresses the test module's program executes are the image's: each
// names the instruction the program carries out there, as the cross
// binutils' objdump reads the ELF file.
#include <gtest/gtest.h>
#include "zv_build_file.h"

#include <cstdio>
#include <map>
#include <string>

#include "my_module_layout.h"

namespace {

using namespace my_module;

// Checks the addresses in my_module_layout.h against the instructions in both builds of the module
// image. disassemble runs objdump and maps each address to its instruction text, with comments,
// symbol names and tabs normalised away; the test then looks up every expected address in that
// map. A listing with no instruction lines gives an empty map, which the test rejects first.
std::map<uint32_t, std::string> disassemble(const char *elf) {
    std::map<uint32_t, std::string> lines;
    const std::string cmd = std::string("arm-none-eabi-objdump -d --no-show-raw-insn ") + elf + " 2>&1";
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof line, p)) {
            unsigned addr = 0;
            int used = 0;
            // %n is reached only past the colon, so a label line such as "60000100 <start>:"
            // converts an address but leaves used at 0 and is skipped.
            if (sscanf(line, " %x:\t%n", &addr, &used) == 1 && used > 0) {
                std::string text = line + used;
                // "bl\t60000114 <tick>" is cut at '<', trimmed and becomes "bl 60000114", the form
                // the test builds from kTick.
                text = text.substr(0, text.find_first_of("@<\n"));
                while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
                for (char &c : text)
                    if (c == '\t') c = ' ';
                lines[addr] = text;
            }
        }
        pclose(p);
    }
    return lines;
}

TEST(MyModuleLayout, TheProgramsAddressesCarryTheInstructionsItFollows) {
    char bl[32], b[32];
    snprintf(bl, sizeof bl, "bl %x", kTick);
    snprintf(b, sizeof b, "b %x", kLoop);
    const std::map<uint32_t, std::string> expected = {
        {kStart, "mov r4, #0"},   {kLoop, "add r4, r4, #1"}, {kLoopMov, "mov r0, r4"},    {kLoopCall, bl},
        {kLoopBack, b},           {kTick, "mov r1, #100"},   {kTickReturn, "bx lr"},
    };
    for (const char *elf : {MY_MODULE_ELF, MY_MODULE_DEBUG_ELF}) {
        const auto lines = disassemble(elf);
        ASSERT_FALSE(lines.empty()) << elf;
        for (const auto &[address, text] : expected) {
            // Asserted before the lookup because at() throws on a missing address.
            ASSERT_TRUE(lines.count(address)) << elf << " " << std::hex << address;
            EXPECT_EQ(text, lines.at(address)) << elf << " " << std::hex << address;
        }
    }
}

}  // namespace
