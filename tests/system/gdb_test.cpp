// A module maker debugs the built-in test module with gdb-multiarch: the
// debug form (--test-module debug) stops at its start function, gdb attaches
// through tty/usb-ser6 with the module's ELF file, reads registers and code,
// stops at a breakpoint in the loop with r4 advanced, steps into a bl,
// continues to the breakpoint again and detaches; the module ticks on and a
// second gdb attaches.
#include <gtest/gtest.h>
#include <unistd.h>
#include "zv_build_file.h"

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "chip_runner.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;

constexpr uint32_t kStart = 0x60000100;      // mov r4, #0
constexpr uint32_t kLoopMov = 0x60000108;    // mov r0, r4 (r4 just advanced)
constexpr uint32_t kTick = 0x60000114;

// gdb-multiarch in batch mode with these commands; its whole output. gdb
// ignores the time-out's first signal, so a hung one is killed after 10 s.
// gdb in batch mode, the chip's output read meanwhile: a chip whose pipe
// filled would stop its USB host on the next line it prints, and gdb would
// wait for an answer that never comes.
std::string run_gdb(ChipRunner &chip, const std::vector<std::string> &commands) {
    std::string cmd = "timeout -k 10 120 gdb-multiarch -nx -batch -ex 'set pagination off' -ex 'set confirm off'"
                      " -ex 'set remotetimeout 60'" +
                      std::string(std::getenv("ZV_GDB_TRACE") != nullptr ? " -ex 'set debug remote 1'" : "") +
                      " -ex 'file " +
                      std::string(MY_MODULE_DEBUG_ELF) + "'";
    for (const std::string &c : commands) cmd += " -ex '" + c + "'";
    return system_test::run(chip, cmd).out;
}

// The image's words at an address, as objdump reads them from the ELF file.
std::string image_words(uint32_t address) {
    char cmd[1024];
    snprintf(cmd, sizeof cmd, "arm-none-eabi-objdump -d --start-address=0x%x --stop-address=0x%x %s", address,
             address + 16, MY_MODULE_DEBUG_ELF);
    std::string words;
    if (FILE *p = popen(cmd, "r")) {
        char line[512];
        while (fgets(line, sizeof line, p)) {
            unsigned a = 0, w = 0;
            if (sscanf(line, " %x:\t%x", &a, &w) == 2) {
                char hex[16];
                snprintf(hex, sizeof hex, "0x%08x ", w);
                words += hex;
            }
        }
        pclose(p);
    }
    return words;
}

// "r4             0x2                 2" -> 2.
long reg_in(const std::string &out, const std::string &name, size_t from = 0) {
    const std::regex re("\\n" + name + "\\s+0x([0-9a-f]+)");
    std::smatch m;
    const std::string tail = out.substr(from);
    if (!std::regex_search(tail, m, re)) return -1;
    return std::stol(m[1], nullptr, 16);
}

TEST(SystemGdb, AModuleMakerDebugsTheTestModuleOverUsbSer6) {
    TempDir tmp("zv_gdb");
    ASSERT_FALSE(tmp.path().empty());
    ChipRunner r;
    ASSERT_TRUE(r.start_in(tmp.path() + "/run", {"--test-module", "debug"}));
    ASSERT_TRUE(r.wait_for("test module (debug form) seeded as /core/file_load", kBootBoundMs)) << r.output();
    ASSERT_TRUE(r.wait_for("chip up", kBootBoundMs)) << r.output();
    // The SER6 function of the composition the run directory chose, on the
    // host's pty.
    const std::string tty = tmp.path() + "/run/tty/usb-ser6";
    ASSERT_TRUE(r.wait_for("apps_image: serial port tty/usb-ser6 -> /dev/pts/", kBootBoundMs)) << r.output();
    ASSERT_EQ(0, access(tty.c_str(), F_OK)) << r.output();
    // The module stopped at its start and the debugger's port opened by the
    // device mapper, as a module maker sees them on apps.ctl.
    bool ready = false;
    for (int i = 0; i < 600 && !ready; ++i) {
        ready = r.control("modules\n").find("\"my module\" state 2") != std::string::npos &&
                r.control("rdm\n").find("device 105 \"USB SER6\" port 0x21d: current RDM_RSP_SRVC") !=
                    std::string::npos &&
                r.control("usb\n").find("function ser6 interface 3 tty/usb-ser6") != std::string::npos;
        if (!ready) usleep(200 * 1000);
    }
    ASSERT_TRUE(ready) << r.output() << r.control("rdm\n") << r.control("usb\n");

    char brk[64], at_loop[64];
    snprintf(brk, sizeof brk, "break *0x%x", kLoopMov);
    snprintf(at_loop, sizeof at_loop, "0x%x", kLoopMov);
    const std::string out = run_gdb(r, {"target remote " + tty, "info registers", "x/4xw $pc", brk, "continue",
                                     "info registers r4", "stepi", "stepi", "p/x $pc", "continue",
                                     "info registers r4", "p/x $pc", "delete", "detach"});
    SCOPED_TRACE(out);
    // Stopped at the start function, the status register shown.
    EXPECT_EQ(kStart, uint32_t(reg_in(out, "pc")));
    EXPECT_EQ(0x10, reg_in(out, "cpsr") & 0x1F);
    // The code at pc is the image's.
    const std::string words = image_words(kStart);
    std::string shown;
    {
        std::smatch m;
        const std::regex re("<start>:\\s+(0x[0-9a-f]+)\\s+(0x[0-9a-f]+)\\s+(0x[0-9a-f]+)\\s+(0x[0-9a-f]+)");
        ASSERT_TRUE(std::regex_search(out, m, re));
        shown = m[1].str() + " " + m[2].str() + " " + m[3].str() + " " + m[4].str() + " ";
    }
    EXPECT_EQ(words, shown);
    // The breakpoint in the loop: r4 advanced to 1; stepi over mov, then on
    // the bl into tick; the next hit has r4 at 2.
    const size_t first = out.find("Breakpoint 1, ");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(out.find(at_loop, first), std::string::npos);
    EXPECT_EQ(1, reg_in(out, "r4", first));
    char tick[32];
    snprintf(tick, sizeof tick, "$1 = 0x%x", kTick);
    EXPECT_NE(out.find(tick), std::string::npos);
    const size_t second = out.find("Breakpoint 1, ", first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(2, reg_in(out, "r4", second));
    EXPECT_NE(out.find("$2 = " + std::string(at_loop)), std::string::npos);
    EXPECT_NE(out.find("(Remote target) detached"), std::string::npos);

    // Detached, the module ticks on; a second debugger attaches.
    ASSERT_TRUE(r.wait_for("my module: tick 3\n", kBootBoundMs)) << r.output();
    const std::string again = run_gdb(r, {"target remote " + tty, "info registers", "detach"});
    EXPECT_EQ(uint32_t(reg_in(again, "pc")), kLoopMov) << again;   // where it stopped last
    EXPECT_NE(again.find("(Remote target) detached"), std::string::npos) << again;
}

// A debugger attaches, reads registers, stops at a breakpoint, continues to
// it and detaches, round after round (the module runs between): each round
// is clean, whatever state the last one left the module in.
// ZV_GDB_ROUNDS sets another number of rounds (0 skips them); ZV_GDB_TRACE=1
// puts gdb's remote-protocol trace in each round's output.
TEST(SystemGdb, TwentyAttachDetachRoundsAreEachClean) {
    const int rounds = int(system_test::env_number("ZV_GDB_ROUNDS", 20));
    if (rounds <= 0) GTEST_SKIP() << "ZV_GDB_ROUNDS=0";
    TempDir tmp("zv_gdb_rounds");
    ASSERT_FALSE(tmp.path().empty());
    ChipRunner r;
    ASSERT_TRUE(r.start_in(tmp.path() + "/run", {"--test-module", "debug"}));
    ASSERT_TRUE(r.wait_for("chip up", kBootBoundMs)) << r.output();
    const std::string tty = tmp.path() + "/run/tty/usb-ser6";
    bool ready = false;
    for (int i = 0; i < 600 && !ready; ++i) {
        ready = r.control("modules\n").find("\"my module\" state 2") != std::string::npos &&
                r.control("rdm\n").find("device 105 \"USB SER6\" port 0x21d: current RDM_RSP_SRVC") !=
                    std::string::npos &&
                r.control("usb\n").find("function ser6 interface 3 tty/usb-ser6") != std::string::npos &&
                access(tty.c_str(), F_OK) == 0;
        if (!ready) usleep(200 * 1000);
    }
    ASSERT_TRUE(ready) << r.output();
    char brk[64];
    snprintf(brk, sizeof brk, "break *0x%x", kLoopMov);
    for (int round = 0; round < rounds; ++round) {
        const std::string out = run_gdb(r, {"target remote " + tty, "info registers", brk, "continue",
                                         "info registers r4", "delete", "detach"});
        SCOPED_TRACE("round " + std::to_string(round) + "\n" + out);
        EXPECT_NE(reg_in(out, "pc"), -1);
        EXPECT_NE(out.find("Breakpoint 1, "), std::string::npos);
        EXPECT_NE(out.find("(Remote target) detached"), std::string::npos);
        for (const char *bad : {"Remote failure", "Invalid hex", "Protocol error", "Ignoring packet error",
                                "Remote connection closed", "timed out", "Couldn't"})
            EXPECT_EQ(out.find(bad), std::string::npos) << bad;
        if (HasFailure()) break;
    }
    EXPECT_EQ(system_test::count(r.output(), "chip reset"), 0u) << r.output();
}

}  // namespace
