// UART 2 over port 1 of the application UART interface on the chip's UART
// model (the CAN bridge's end is the test's), the module's messages through
// the message loop, and the second-UART calls on debug UART 1, in virtual
// time.
#include "blv_uart2.h"

#include <gtest/gtest.h>

#include <string>

#include "blv_board_testing.h"
#include "blv_gpio.h"
#include "blv_ipc_testing.h"
#include "blv_loop.h"
#include "blv_loop_testing.h"
#include "blv_uart.h"
#include "blv_uart2_testing.h"
#include "blv_uart_testing.h"
#include "fw_env.h"
#include "fw_env_testing.h"
#include "sim_tlmm.h"
#include "sim_uart.h"
#include "uart_test_chip.h"
#include "zv_rtos.h"
#include "zvapi_dispatch.h"
#include "zvapi_tlmm.h"

namespace {

using uart_test::wait_ms;
using uart_test::wait_until;

constexpr uint32_t kUart1Line = 0, kCanLine = 3;   // ports 0 and 1's controllers

std::string g_can_in, g_uart_in;
uint32_t g_can_messages;

void handler(blv_msg_id id, void *payload, uint32_t length) {
    if (id == OEM_CAN_INPUT_DATA_MSG) {
        g_can_in.append(static_cast<const char *>(payload), length);
        ++g_can_messages;
    }
    if (id == OEM_UART_INPUT_DATA_MSG) g_uart_in.append(static_cast<const char *>(payload), length);
}

uint32_t threads_named(const char *name) {
    uint32_t n = 0;
    for (TX_THREAD *t = tx_thread_created_first(); t != nullptr; t = t->created_next)
        if (t->name != nullptr && std::string(t->name) == name) ++n;
    return n;
}

void nothing_before() {}

// before runs on the fresh chip before UART 1 is given its port and started.
template <typename F>
void with_lines(F body, void (*before)() = nothing_before) {
    uart_test::run([&] {
        zvapi_dispatch_init();
        g_can_in.clear();
        g_uart_in.clear();
        g_can_messages = 0;
        blv_loop_testing_forget();
        blv_ipc_testing_forget();
        blv_uart2_testing_forget();
        blv_uart_pending_forget();
        ASSERT_EQ(blv_loop_init(), 0);
        blv_loop_msg_callback_register(handler);
        uart_test::Peer uart1, can;
        sim_uart::attach(kUart1Line, &uart1);
        sim_uart::attach(kCanLine, &can);
        before();
        blv_uart_port_give();
        ASSERT_EQ(blv_uart_start(), 0);
        body(uart1, can);
        _uart2deinit();
        blv_uart_pending_stop();
        for (uint32_t line : {kUart1Line, kCanLine}) {
            sim_uart_line_state st{};
            ASSERT_EQ(sim_uart_get_state(line, &st), 0);
            EXPECT_EQ(st.dropped, 0u) << line;
        }
        sim_uart::attach(kUart1Line, nullptr);
        sim_uart::attach(kCanLine, nullptr);
        blv_uart_pending_forget();
        blv_ipc_testing_forget();
    });
}

std::string pattern(size_t n) { return uart_test::pattern(n, 99); }

TEST(BlvUart2, TheCanLineOpensOnceCarriesBothWaysAndGivesItsGpiosBack) {
    with_lines([](uart_test::Peer &, uart_test::Peer &can) {
        blv_gpio_monitor_mode_set(8, 1);
        blv_gpio_monitor_mode_set(9, 1);
        EXPECT_EQ(at_OutputStringUartCan("x", 1), 0) << "never configured";
        EXPECT_EQ(at_UartCanConfig(115200), 0);
        EXPECT_EQ(at_UartCanConfig(115200), 0);
        EXPECT_EQ(threads_named("uart2_thread"), 1u);
        // GPIO 8 is outside the monitor's table: it has no mode to change.
        EXPECT_EQ(blv_gpio_monitor_mode_get(8), 4u);
        EXPECT_EQ(blv_gpio_monitor_mode_get(9), 3u);
        // The module's calls leave the line's pin alone: reads give 0.
        sim_tlmm_pin before{}, after{};
        ASSERT_EQ(sim_tlmm_get_pin(9, &before), 0);
        EXPECT_EQ(at_readGpio(9), 0);
        at_writeGpio(9, 1);
        EXPECT_EQ(at_writeGpioDirect(9, 1), 1);
        ASSERT_EQ(sim_tlmm_get_pin(9, &after), 0);
        EXPECT_EQ(after.config, before.config);
        EXPECT_EQ(after.output, before.output);
        EXPECT_EQ(blv_gpio_monitor_mode_get(9), 3u);
        ASSERT_TRUE(wait_until([] { return at_OutputStringUartCan("ping", 4) == 1; }, 1000));
        ASSERT_TRUE(wait_until([&] { return can.got.find("ping") != std::string::npos; }, 1000));
        EXPECT_EQ(at_OutputStringUartCan(nullptr, 4), 0);
        EXPECT_EQ(at_OutputStringUartCan("ping", 0), 0);

        // A flood from the bridge reaches the module whole and in order.
        const std::string data = pattern(20000);
        ASSERT_EQ(uart_test::host_send_all(kCanLine, data), data.size());
        ASSERT_TRUE(wait_until([&] { return g_can_in.size() >= data.size(); }, 10000)) << g_can_in.size();
        wait_ms(200);
        EXPECT_TRUE(g_can_in == data);

        _uart2deinit();
        EXPECT_EQ(blv_gpio_monitor_mode_get(8), 4u);
        EXPECT_EQ(blv_gpio_monitor_mode_get(9), 0u);
        // Open again on request, by the same thread.
        EXPECT_EQ(at_UartCanConfig(57600), 0);
        EXPECT_EQ(threads_named("uart2_thread"), 1u);
        can.got.clear();
        ASSERT_TRUE(wait_until([&] {
            at_OutputStringUartCan("again", 5);
            return can.got.find("again") != std::string::npos;
        }, 2000));
    });
}

TEST(BlvUart2, DeinitOfALineNeverOpenedOnlyGivesTheGpiosBack) {
    with_lines([](uart_test::Peer &, uart_test::Peer &) {
        blv_gpio_monitor_mode_set(8, 3);
        blv_gpio_monitor_mode_set(9, 3);
        _uart2deinit();
        EXPECT_EQ(blv_gpio_monitor_mode_get(8), 4u);
        EXPECT_EQ(blv_gpio_monitor_mode_get(9), 0u);
        EXPECT_EQ(threads_named("uart2_thread"), 0u);
    });
}

TEST(BlvUart2, TheSecondUartCallsServeUart1OnlyWhileTheModuleOwnsIt) {
    with_lines([](uart_test::Peer &uart1, uart_test::Peer &) {
        ASSERT_TRUE(wait_until([] { return blv_uart_tx("up", 2) == 2; }, 1000));
        ASSERT_TRUE(wait_until([&] { return uart1.got == "up"; }, 1000));
        // The debug prints own it.
        EXPECT_EQ(at_OutputStringUart2("module", 6), 0);
        EXPECT_EQ(at_Uart2Config(9600), 0);
        EXPECT_EQ(at_Uart2ReConfig(9600, 1, 2), 0);
        EXPECT_EQ(at_UartSetBaudRate(230400), 0);
        sim_uart_line_state st{};
        ASSERT_EQ(sim_uart_get_state(kUart1Line, &st), 0);
        EXPECT_EQ(st.rate, 230400u);
        EXPECT_EQ(st.parity, 'N');
        wait_ms(100);
        EXPECT_EQ(uart1.got, "up") << "nothing of the module's was sent";

        ASSERT_EQ(blv_uart_owner_set(1), 0);
        EXPECT_EQ(at_UartSetBaudRate(9600), 1);
        EXPECT_EQ(at_Uart2ReConfig(115200, 1, 1), 0);
        ASSERT_EQ(sim_uart_get_state(kUart1Line, &st), 0);
        EXPECT_EQ(st.parity, 'O');
        EXPECT_EQ(at_OutputStringUart2("module", 6), 6);
        ASSERT_TRUE(wait_until([&] { return uart1.got == "upmodule"; }, 1000));
        // The module's bytes come to it as messages.
        ASSERT_EQ(uart_test::host_send_all(kUart1Line, "typed"), 5u);
        ASSERT_TRUE(wait_until([] { return g_uart_in == "typed"; }, 1000));
        ASSERT_EQ(blv_uart_owner_set(0), 0);
    });
}

TEST(BlvUart2, ASyncExchangeCapturesWhatComesInWhileItWaits) {
    with_lines([](uart_test::Peer &uart1, uart_test::Peer &) {
        char answer[8] = {};
        blv_uart_pending_clear();
        EXPECT_EQ(blv_uart2_sync_exchange(9600, 100, nullptr, 4, answer, sizeof answer), 0u);
        EXPECT_EQ(blv_uart2_sync_exchange(9600, 100, "ping", 4, answer, 0), 0u);
        EXPECT_NE(std::string(blv_uart_pending_text()).find("blv_uart2_sync_exchange: parameter error\r\n"), std::string::npos);
        ASSERT_TRUE(wait_until([] { return blv_uart_tx("up", 2) == 2; }, 1000));
        ASSERT_EQ(blv_uart_owner_set(1), 0);
        // The answer is on its way in as the request goes out; more than
        // the buffer holds is cut (and said, on the debug prints' line,
        // which the module holds now).
        ASSERT_EQ(uart_test::host_send_all(kUart1Line, "pong-and-more"), 13u);
        EXPECT_EQ(blv_uart2_sync_exchange(9600, 500, "ping", 4, answer, sizeof answer), sizeof answer);
        EXPECT_EQ(std::string(answer, sizeof answer), "pong-and");
        ASSERT_TRUE(wait_until([&] { return uart1.got.find("ping") != std::string::npos; }, 1000));
        sim_uart_line_state st{};
        ASSERT_EQ(sim_uart_get_state(kUart1Line, &st), 0);
        EXPECT_EQ(st.rate, 9600u);
        // The exchange's handler took the input in place of the test's, and
        // the loop is left without any: later input reaches neither.
        ASSERT_EQ(uart_test::host_send_all(kUart1Line, "late"), 4u);
        wait_ms(300);
        EXPECT_TRUE(g_uart_in.empty());
        EXPECT_EQ(std::string(answer, sizeof answer), "pong-and");
        ASSERT_EQ(blv_uart_owner_set(0), 0);
    });
}

// The boot's owner of UART 1: the customer module on a standalone board in
// user mode with GPIO 27 high, the debug prints otherwise.
struct OwnerCase {
    const char *factory, *bid;
    int gpio27, owner;
};
OwnerCase g_owner_case;

void boot_with_owner_case() {
    zvapi_tlmm();
    ASSERT_EQ(fw_env_testing_ram_start(), 0);
    blv_board_testing_reboot();
    ASSERT_EQ(fw_setenv("factory", g_owner_case.factory), 0);
    ASSERT_EQ(fw_setenv("bid", g_owner_case.bid), 0);
    ASSERT_EQ(sim_tlmm_set_input(27, g_owner_case.gpio27), 0);
}

TEST(BlvUart2, UartOneStartsOwnedByTheModuleOnAStandaloneUserBootWithGpio27High) {
    for (const OwnerCase c : {OwnerCase{"0", "", 1, 1}, OwnerCase{"0", "", 0, 0}, OwnerCase{"1", "", 1, 0},
                              OwnerCase{"0", "KORVEX-512_MB_Only", 1, 0}, OwnerCase{"0", "KORVEX-512_SA_noCAN_BLE", 1, 1}}) {
        g_owner_case = c;
        with_lines([&](uart_test::Peer &uart1, uart_test::Peer &) {
            EXPECT_EQ(blv_uart_owner_get(), c.owner) << c.factory << " " << c.bid << " " << c.gpio27;
            // The module's line: the debug prints send nothing.
            EXPECT_EQ(blv_uart_tx("boot", 4), c.owner == 1 ? 0 : 4);
            if (c.owner == 0) {
                ASSERT_TRUE(wait_until([&] { return uart1.got == "boot"; }, 1000));
            }
            ASSERT_EQ(blv_uart_owner_set(0), 0);
            fw_env_core_deinit();
        }, boot_with_owner_case);
    }
}

}  // namespace
