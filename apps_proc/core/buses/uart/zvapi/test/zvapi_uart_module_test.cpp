// The application UART interface as a user module uses it: a module (a host
// program in the module runtime, loaded and started by the module manager)
// opens port 0 through the kernel-call page, sends and receives on its
// line, and its transmit-done and receive callbacks run in the module's
// callback thread.
#include "zvapi_uart.h"
#include "zv_build_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "modmgr_testing.h"
#include "my_module_layout.h"
#include "sim_module_rt.h"
#include "uart_test_chip.h"
#include "zvapi_dispatch.h"

namespace {

using namespace my_module;
using uart_test::wait_until;

constexpr uint32_t kLine = 0;   // port 0's controller

// Module addresses the requests use.
constexpr uint32_t kHandle = kScratch;            // the open writes the handle here
constexpr uint32_t kBlock = kScratch + 0x10;      // an argument block
constexpr uint32_t kRecord = kScratch + 0x40;     // the configuration record
constexpr uint32_t kOut = kScratch + 0x100;       // bytes to send
constexpr uint32_t kIn = kScratch + 0x200;        // bytes received
constexpr uint32_t kOnSent = kOnCallback;         // the module's callbacks
constexpr uint32_t kOnReceived = kFault;
constexpr uint32_t kDispatcher = kTick;           // any function of its code

// ---- the module ---------------------------------------------------------------

struct Call {
    uint32_t bytes, data;
};
modmgr_test::Commands g_commands;
std::vector<Call> g_sent, g_received;

uint32_t start(const uint32_t *, uint32_t) { g_commands.serve(); }
uint32_t on_sent(const uint32_t *args, uint32_t) {
    g_sent.push_back({args[0], args[1]});
    return 0;
}
uint32_t on_received(const uint32_t *args, uint32_t) {
    g_received.push_back({args[0], args[1]});
    return 0;
}

const sim_module_function kFunctions[] = {
    {kShell, sim_module_lib_shell},
    {kStart, start},
    {kCallbackLoop, sim_module_lib_callback_loop},
    {kOnSent, on_sent},
    {kOnReceived, on_received},
};
const sim_module_program kProgram = {"uartapp", kFunctions, 5};

// A second module of the same image at another base, with its own start
// thread and callbacks.
constexpr uint32_t kOtherBase = 0x60100000;
constexpr uint32_t other(uint32_t va) { return va - kBase + kOtherBase; }
modmgr_test::Commands g_other_commands;
std::vector<Call> g_other_received;
uint32_t other_start(const uint32_t *, uint32_t) { g_other_commands.serve(); }
uint32_t other_received(const uint32_t *args, uint32_t) {
    g_other_received.push_back({args[0], args[1]});
    return 0;
}
const sim_module_function kOtherFunctions[] = {
    {other(kShell), sim_module_lib_shell},
    {other(kStart), other_start},
    {other(kCallbackLoop), sim_module_lib_callback_loop},
    {other(kOnSent), on_sent},
    {other(kOnReceived), other_received},
};
const sim_module_program kOtherProgram = {"otherapp", kOtherFunctions, 5};

// A request with up to three words beyond the first two, in an argument
// block in the module's memory.
int32_t call_at(uint32_t base, uint32_t id, uint32_t w0, uint32_t w1, std::vector<uint32_t> more) {
    return modmgr_test::call_with_block(kBlock - kBase + base, id, w0, w1, std::move(more));
}
int32_t call(uint32_t id, uint32_t w0, uint32_t w1, std::vector<uint32_t> more) {
    return call_at(kBase, id, w0, w1, more);
}

// Port 0 opened by the module at `base` with its callbacks: the handle.
uint32_t open_port0(uint32_t base) {
    zvapi_uart_module_config cfg{};
    cfg.baud_rate = 115200;
    cfg.stop_bits_mode = 1;
    cfg.bits_per_char_mode = 3;
    cfg.tx_cb = kOnSent - kBase + base;
    cfg.rx_cb = kOnReceived - kBase + base;
    const uint32_t record = kRecord - kBase + base, out = kHandle - kBase + base;
    module_write(record, &cfg, sizeof cfg);
    const uint32_t dispatcher = kDispatcher - kBase + base;
    EXPECT_EQ(call_at(base, ZVAPI_UART_OPEN, out, 0, {record, dispatcher, dispatcher}), ZVAPI_UART_OK);
    uint32_t handle = 0;
    module_read(out, &handle, sizeof handle);
    return handle;
}

void as_module(const std::function<void()> &f) { g_commands.run(f); }

// The chip with the module manager and the module started; the body is the
// line's host.
void run(const std::function<void(uart_test::Peer &, txm_module_instance &)> &body) {
    g_sent.clear();
    g_received.clear();
    uart_test::run([&] {
        uart_test::Peer peer;
        sim_uart::attach(kLine, &peer);
        zvapi_dispatch_init();
        modmgr_test::watch_exceptions();
        modmgr_test::start_manager();
        sim_module_program_register(&kProgram);
        sim_module_program_register(&kOtherProgram);
        g_commands.reset();
        g_other_commands.reset();
        g_other_received.clear();
        std::ifstream f(MY_MODULE_UDOM, std::ios::binary);
        const std::vector<uint8_t> image(std::istreambuf_iterator<char>(f), {});
        static txm_module_instance module, second;
        modmgr_test::start_module(&module, "uartapp", image);
        modmgr_test::start_module(&second, "otherapp", modmgr_test::image_at(image, kOtherBase));
        if (testing::Test::HasFatalFailure()) return;
        body(peer, module);
        if (module.state == TXM_MODULE_STARTED) txm_module_manager_stop(&module);
        txm_module_manager_stop(&second);
        sim_uart::attach(kLine, nullptr);
    });
}

TEST(ZvapiUartModule, AModuleOpensAPortAndItsCallbacksRunInItsOwnThread) {
    run([](uart_test::Peer &peer, txm_module_instance &) {
        uint32_t handle = 0;
        as_module([&] {
            zvapi_uart_module_config cfg{};
            cfg.baud_rate = 115200;
            cfg.stop_bits_mode = 1;
            cfg.bits_per_char_mode = 3;
            cfg.tx_cb = kOnSent;
            cfg.rx_cb = kOnReceived;
            module_write(kRecord, &cfg, sizeof cfg);
            EXPECT_EQ(call(ZVAPI_UART_OPEN, kHandle, 0, {kRecord, kDispatcher, kDispatcher}), ZVAPI_UART_OK);
            module_read(kHandle, &handle, sizeof handle);
            // The record is the module's: the service copied it and wrote
            // nothing into it.
            zvapi_uart_module_config after{};
            module_read(kRecord, &after, sizeof after);
            EXPECT_EQ(after.module_callbacks, 0u);
            // A second open of the port is refused.
            EXPECT_EQ(call(ZVAPI_UART_OPEN, kHandle + 4, 0, {kRecord, kDispatcher, kDispatcher}), ZVAPI_UART_ERROR);
        });
        sim_uart_line_state s{};
        sim_uart_get_state(kLine, &s);
        EXPECT_EQ(s.rate, 115200u);

        // 3000 bytes (two transfers) and one done callback with them.
        const std::string out(3000, 'm');
        as_module([&] {
            module_write(kOut, out.data(), uint32_t(out.size()));
            EXPECT_EQ(call(ZVAPI_UART_TRANSMIT, handle, kOut, {3000, 0x1234}), ZVAPI_UART_OK);
        });
        ASSERT_TRUE(wait_until([] { return !g_sent.empty(); }, 1000));
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0].bytes, 3000u);
        EXPECT_EQ(g_sent[0].data, 0x1234u);
        ASSERT_TRUE(wait_until([&] { return peer.got.size() == out.size(); }, 100));
        EXPECT_EQ(peer.got, out);

        // A receive request is filled into the module's memory.
        as_module([&] { EXPECT_EQ(call(ZVAPI_UART_RECEIVE, handle, kIn, {16, 0x5678}), ZVAPI_UART_OK); });
        ASSERT_EQ(uart_test::host_send_all(kLine, "from the host"), 13u);
        ASSERT_TRUE(wait_until([] { return !g_received.empty(); }, 1000));
        EXPECT_EQ(g_received[0].bytes, 13u);
        EXPECT_EQ(g_received[0].data, 0x5678u);
        std::string in(13, '\0');
        as_module([&] { module_read(kIn, in.data(), 13); });
        EXPECT_EQ(in, "from the host");

        as_module([&] {
            EXPECT_EQ(call(ZVAPI_UART_CLOSE, handle, 0, {}), ZVAPI_UART_OK);
            // The handle is gone with the port.
            EXPECT_EQ(call(ZVAPI_UART_TRANSMIT, handle, kOut, {1, 0}), ZVAPI_UART_ERROR);
        });
    });
}

// A port is its opener's: another module's calls on its handle get -1, and
// when the opener stops the port closes with it, its pending receive gone,
// free for the next module.
TEST(ZvapiUartModule, APortIsItsModulesAndClosesWhenTheModuleStops) {
    run([](uart_test::Peer &, txm_module_instance &module) {
        uint32_t handle = 0;
        as_module([&] {
            handle = open_port0(kBase);
            EXPECT_EQ(call(ZVAPI_UART_RECEIVE, handle, kIn, {16, 0x11}), ZVAPI_UART_OK);
        });
        g_other_commands.run([&] {
            module_write(other(kOut), "x", 1);
            EXPECT_EQ(call_at(kOtherBase, ZVAPI_UART_TRANSMIT, handle, other(kOut), {1, 0}), ZVAPI_UART_ERROR);
            EXPECT_EQ(call_at(kOtherBase, ZVAPI_UART_RECEIVE, handle, other(kIn), {16, 0}), ZVAPI_UART_ERROR);
            uint32_t rate = 9600;
            module_write(other(kBlock) + 0x40, &rate, sizeof rate);
            EXPECT_EQ(call_at(kOtherBase, ZVAPI_UART_IOCTL, handle, ZVAPI_UART_IOCTL_BAUD, {other(kBlock) + 0x40}),
                      ZVAPI_UART_ERROR);
            for (uint32_t id : {ZVAPI_UART_POWER_OFF, ZVAPI_UART_CLOSE})
                EXPECT_EQ(call_at(kOtherBase, id, handle, 0, {}), ZVAPI_UART_ERROR) << id;
        });
        sim_uart_line_state s{};
        sim_uart_get_state(kLine, &s);
        EXPECT_EQ(s.rate, 115200u);

        EXPECT_EQ(txm_module_manager_stop(&module), 0u);
        uint32_t other_handle = 0;
        g_other_commands.run([&] {
            other_handle = open_port0(kOtherBase);
            EXPECT_EQ(call_at(kOtherBase, ZVAPI_UART_RECEIVE, other_handle, other(kIn), {16, 0x22}), ZVAPI_UART_OK);
        });
        ASSERT_EQ(uart_test::host_send_all(kLine, "for the other"), 13u);
        ASSERT_TRUE(wait_until([] { return !g_other_received.empty(); }, 1000));
        EXPECT_EQ(g_other_received[0].bytes, 13u);
        EXPECT_EQ(g_other_received[0].data, 0x22u);
        EXPECT_TRUE(g_received.empty());
        std::string in(13, '\0');
        g_other_commands.run([&] { module_read(other(kIn), in.data(), 13); });
        EXPECT_EQ(in, "for the other");
        g_other_commands.run(
            [&] { EXPECT_EQ(call_at(kOtherBase, ZVAPI_UART_CLOSE, other_handle, 0, {}), ZVAPI_UART_OK); });
    });
}

}  // namespace
