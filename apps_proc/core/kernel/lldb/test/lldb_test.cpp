// The debug stub over the framing core, with a transport that records the
// wire, on the module manager running the test module's debug form: raw
// packets as a debugger sends them, breakpoints and steps through the
// module's supervisor-call traps, and bad input.
#include <gtest/gtest.h>
#include "zv_build_file.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dalsys_test_chip.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "lldb.h"
#include "lldb_internal.h"
#include "memory_map_testing.h"
#include "my_module_layout.h"
#include "my_module_program.h"
#include "rspcom.h"
#include "rspcom_testing.h"
#include "sim_tz.h"
#include "sim_kernel.h"
#include "sim_module_rt.h"
#include "txm_module_load.h"
#include "ulog_testing.h"
#include "zvapi_dispatch.h"
#include "zvrt.h"
#include "zvrt_mem.h"

namespace {

using namespace my_module;

std::vector<uint8_t> file_bytes(const char *path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct Wire {
    std::string bytes;
    void *core = nullptr;
    rspcom_core_callbacks cb{};
};
Wire g_wire;

int32_t send_pieces(void *, const rspcom_piece *pieces, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        g_wire.bytes.append(static_cast<const char *>(pieces[i].data), pieces[i].length);
    return 0;
}
int32_t send_buffer(void *, const void *data, uint32_t length) {
    g_wire.bytes.append(static_cast<const char *>(data), length);
    return 0;
}

std::string frame(const std::string &body) { return rspcom_testing::framed(body); }

void feed(const std::string &bytes) {
    g_wire.cb.receive(g_wire.core, reinterpret_cast<const uint8_t *>(bytes.data()), uint32_t(bytes.size()));
}

// The bodies of the packets on the wire, oldest first.
std::vector<std::string> replies() {
    std::vector<std::string> out;
    const std::string &w = g_wire.bytes;
    for (size_t at = w.find('$'); at != std::string::npos; at = w.find('$', at + 1)) {
        const size_t end = w.find('#', at);
        if (end == std::string::npos) break;
        out.push_back(w.substr(at + 1, end - at - 1));
        at = end;
    }
    return out;
}

// Sends a packet and waits (virtual time) for the stub's answer.
std::string ask(const std::string &body) {
    g_wire.bytes.clear();
    feed(frame(body));
    for (int i = 0; i < 1000 && replies().empty(); ++i) tx_thread_sleep(1);
    const auto r = replies();
    return r.empty() ? "<none>" : r.back();
}

// Waits for an unasked packet (a stop reply).
std::string await_packet() {
    for (int i = 0; i < 60000 && replies().empty(); ++i) tx_thread_sleep(1);
    const auto r = replies();
    return r.empty() ? "<none>" : r.back();
}

std::string le(uint32_t v) {
    char s[9];
    snprintf(s, sizeof s, "%02x%02x%02x%02x", v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF, v >> 24);
    return s;
}

void exception_main(uint32_t) {
    tx_exception_info info{};
    while (tx_exception_wait(&info) == 0) ADD_FAILURE() << "a kernel thread faulted";
}
TX_THREAD g_exceptions;
uint8_t g_exception_stack[4096];

// The framing with the recording transport, connected; the stub; the module
// manager with the debug form of the test module, stopped at its start.
template <typename F>
void with_stub(F body) {
    g_wire = Wire{};
    dalsys_test::run([&] {
        efs_pending_reset();
        kernel_boot_test::memory_map_up(0x81900000);
        zvapi_dispatch_init();
        std::memset(static_cast<void *>(&g_exceptions), 0, sizeof g_exceptions);
        tx_thread_create(&g_exceptions, "exceptions", exception_main, 0, g_exception_stack,
                         sizeof g_exception_stack, 1, 1, TX_NO_TIME_SLICE, TX_AUTO_START);
        my_module_program_register();
        efs_mkdir("/core", 0755);
        const std::vector<uint8_t> elf = file_bytes(MY_MODULE_DEBUG_ELF);
        ASSERT_EQ(efs_write_file(ZVRT_TEST_MODULE_PATH, elf.data(), uint32_t(elf.size())), 0);
        zvrt_txm_module_settings_set(0, 1);
        sim_tz::Settings s = sim_tz::settings();
        s.refused_call = 0;
        sim_tz::set_settings(s);

        ulog_testing_forget_all();   // the last chip's heap held them
        rspcom_init();
        const rspcom_xport_info xi = {"TEST_XPORT", nullptr};
        const rspcom_xport_ops ops = {send_pieces, send_buffer};
        ASSERT_EQ(0, rspcom_xport_register(&xi, &ops, &g_wire.core, &g_wire.cb));
        g_wire.cb.conn_state(g_wire.core, RSPCOM_CONN_CONNECTED);
        ASSERT_EQ(0, lldb_driver());
        zvrt_txm_module_manager();
        // The start breakpoint: the stop reply goes out by itself.
        ASSERT_EQ("T050f:" + le(kStart), await_packet().substr(0, 14));
        body();
        lldb::reset();
        rspcom_testing::reset();
    });
}

TEST(LldbStub, AnswersRawPacketsAtTheStartBreakpoint) {
    with_stub([] {
        EXPECT_EQ("T050f:" + le(kStart) + ";0b:" + le(0) + ";0d:", ask("?").substr(0, 30));
        const std::string g = ask("g");
        ASSERT_EQ(128u, g.size());
        EXPECT_EQ(le(kStart), g.substr(120));
        EXPECT_EQ(le(kApplicationId), g.substr(0, 8));
        // The image's first instructions (mov r4, #0; add r4, r4, #1).
        EXPECT_EQ("0040a0e3014084e2", ask("m60000100,8"));
        EXPECT_EQ(890u, ask("m60000100,1f4").size());   // 500 asked, 445 read
        EXPECT_EQ("E00", ask("m600001004"));
        EXPECT_EQ("name:r10;bitsize:32;offset:40;encoding:uint;format:hex;set:General Purpose Registers;"
                  "ehframe::10;dwarf:10;generic:;",
                  ask("qRegisterInfoa"));
        EXPECT_EQ("E45", ask("qRegisterInfo10"));
        EXPECT_EQ("name:r0;bitsize:32;offset:0;encoding:uint;format:hex;set:General Purpose Registers;"
                  "ehframe::0;dwarf:0;generic:arg1;",
                  ask("qRegisterInfo0"));
        EXPECT_EQ("QNonStop+;qXfer:features:read+;qXfer:osdata:read+", ask("qSupported:multiprocess+"));
        EXPECT_EQ("OK", ask("QNonStop:0"));
        EXPECT_EQ("E45", ask("qTStatus"));
        EXPECT_EQ("0x1", ask("qAttached"));
        EXPECT_EQ("OK", ask("Hg0"));
        EXPECT_EQ("", ask("vMustReplyEmpty"));
        // One register; 0x19 the status register (user mode, ARM).
        EXPECT_EQ(le(kStart), ask("pf"));
        EXPECT_EQ(le(0x10), ask("p19"));
        EXPECT_EQ("E45", ask("p1a"));
        // G then g: the 16 values.
        std::string regs;
        for (uint32_t i = 0; i < 16; ++i) regs += le(0x11111111u * (i % 15 + 1));
        EXPECT_EQ("OK", ask("G" + regs));
        std::string expect = regs.substr(0, 120) + le(kStart);
        EXPECT_EQ(expect.substr(0, 120), ask("g").substr(0, 120));
        EXPECT_EQ("E00", ask("G0011"));
        // Modules by token.
        EXPECT_EQ("Invalid Module specified", ask("S4d4f0009"));
        EXPECT_EQ("OK.Module selected.", ask("S4d4f0001"));
    });
}

TEST(LldbStub, BreakpointsStepsAndContinue) {
    with_stub([] {
        EXPECT_EQ("OK", ask("Z0,60000108,4"));
        EXPECT_EQ("OK", ask("Z0,60000110,4"));
        EXPECT_EQ("E01", ask("z0,60000200,4"));   // not there: the others stay
        EXPECT_EQ("OK", ask("z0,60000110,4"));
        EXPECT_EQ("", ask("Z1,60000108,4"));
        // c steps over the stopped instruction with the breakpoints out, puts
        // them back and runs to the next hit.
        g_wire.bytes.clear();
        feed(frame("c"));
        EXPECT_EQ("T050f:" + le(kLoopMov), await_packet().substr(0, 14));
        EXPECT_EQ(le(1), ask("g").substr(32, 8));   // r4 advanced
        // Memory shows the image, not the traps.
        EXPECT_EQ("0040a0e3014084e20400a0e1", ask("m60000100,c"));
        EXPECT_EQ("0400a0e1", ask("m60000108,4"));
        // s on mov, s on bl: the bl's target.
        EXPECT_EQ("OK", ask("z0,60000108,4"));
        g_wire.bytes.clear();
        feed(frame("s"));
        EXPECT_EQ("T050f:" + le(kLoopCall), await_packet().substr(0, 14));
        g_wire.bytes.clear();
        feed(frame("s"));
        EXPECT_EQ("T050f:" + le(kTick), await_packet().substr(0, 14));
        EXPECT_EQ("000000eb", ask("m6000010c,4"));   // bl tick, as the image has it
        // Continue hits the breakpoint again with r4 at 2.
        EXPECT_EQ("OK", ask("Z0,60000108,4"));
        g_wire.bytes.clear();
        feed(frame("c"));
        EXPECT_EQ("T050f:" + le(kLoopMov), await_packet().substr(0, 14));
        EXPECT_EQ(le(2), ask("g").substr(32, 8));
        // Detach: no traps left, the module runs; memory is then refused.
        EXPECT_EQ("OK", ask("D"));
        // A debugger that comes back over the same connection is served.
        EXPECT_EQ("E05", ask("m60000100,4"));
        g_wire.cb.conn_state(g_wire.core, RSPCOM_CONN_DISCONNECTED);
        g_wire.cb.conn_state(g_wire.core, RSPCOM_CONN_CONNECTED);
        EXPECT_EQ("E05", ask("m60000100,4"));
    });
}

// Every packet gets one protocol answer in every state: running after a
// detach, c and m are refused with E-codes, ? and the interrupt byte stop
// the module (signal 2) and a c from there runs it to the next breakpoint;
// the debugger attaches again and again.
TEST(LldbStub, EveryStateAnswersAndTheDebuggerComesBack) {
    with_stub([] {
        EXPECT_EQ("", ask(""));
        EXPECT_EQ("OK", ask("T4c4c4442"));
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            EXPECT_EQ("OK", ask("Z0,60000108,4"));
            g_wire.bytes.clear();
            feed(frame("c"));
            EXPECT_EQ("T050f:" + le(kLoopMov), await_packet().substr(0, 14));
            EXPECT_EQ("OK", ask("z0,60000108,4"));
            EXPECT_EQ("OK", ask("D"));
            EXPECT_EQ("E04", ask("c"));
            EXPECT_EQ("E05", ask("m60000100,4"));
            // The next debugger's status query stops the module.
            std::string stop;
            if (round == 1) {   // the interrupt byte, outside any packet
                g_wire.bytes.clear();
                feed("\x03");
                stop = await_packet();
            } else {
                stop = ask("?");
            }
            EXPECT_EQ("T020f:", stop.substr(0, 6));
            EXPECT_EQ("T020f:", ask("?").substr(0, 6));
            EXPECT_EQ("0040a0e3", ask("m60000100,4"));
        }
        // Stopped by the interrupt, a c runs on to the breakpoint.
        EXPECT_EQ("OK", ask("Z0,60000108,4"));
        g_wire.bytes.clear();
        feed(frame("c"));
        EXPECT_EQ("T050f:" + le(kLoopMov), await_packet().substr(0, 14));
        EXPECT_EQ("OK", ask("D"));
    });
}

// Memory the module's own code may not touch is not the debugger's either:
// shared memory, the kernel's data and a page the module may only read.
TEST(LldbStub, MemoryOutsideTheModulesUserMappingsAnswersECodes) {
    with_stub([] {
        for (const char *address : {"87c00000", "81800000", "81900000", "0"}) {
            SCOPED_TRACE(address);
            EXPECT_EQ("E00", ask(std::string("m") + address + ",4"));
            EXPECT_EQ("E02", ask(std::string("M") + address + ",4:00000000"));
            EXPECT_EQ("E04", ask(std::string("Z0,") + address + ",4"));
        }
        EXPECT_EQ("0040a0e3", ask("m60000100,4"));
    });
}

TEST(LldbStub, BadInputGetsNacksAndLosesNothing) {
    with_stub([] {
        g_wire.bytes.clear();
        std::string noise;
        uint32_t seed = 12345;
        for (int i = 0; i < 3000; ++i) {
            seed = seed * 1103515245u + 12345u;
            const char c = char(seed >> 16);
            noise += (c == '$' || c == 0x03) ? 'x' : c;   // no packet, no interrupt
        }
        feed(noise.substr(0, 1500));
        EXPECT_NE(std::string::npos, g_wire.bytes.find('-'));
        g_wire.bytes.clear();
        feed(noise);   // the same run of stray bytes: answered once, before
        EXPECT_EQ("", g_wire.bytes);
        g_wire.bytes.clear();
        feed("$g#00");
        EXPECT_EQ("-", g_wire.bytes);
        // A packet without DTR is dropped.
        g_wire.cb.conn_state(g_wire.core, RSPCOM_CONN_DISCONNECTED);
        g_wire.bytes.clear();
        feed(frame("?"));
        tx_thread_sleep(10);
        EXPECT_EQ("", g_wire.bytes);
        g_wire.cb.conn_state(g_wire.core, RSPCOM_CONN_CONNECTED);
        EXPECT_EQ("T050f:" + le(kStart), ask("?").substr(0, 14));
        // Cut packets change nothing.
        EXPECT_EQ("E00", ask("M60000100"));
        EXPECT_EQ("E01", ask("M60000100,4"));
        EXPECT_EQ("E02", ask("M60000100,4:00"));
        EXPECT_EQ("0040a0e3", ask("m60000100,4"));
        EXPECT_EQ("OK", ask("X60000100,0:"));
    });
}

}  // namespace
