// The UART device driver on the chip's main UART controller, with the host
// at the line's end: rates and their clocks, reception into 16 slots,
// transfers, power states, breaks and the wake-up on receive.
#include "DalUart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw_io.h"
#include "icbarb_pending_testing.h"
#include "sim_tlmm.h"
#include "uart_test_chip.h"

namespace {

using uart_test::kMs;
using uart_test::wait_ms;
using uart_test::wait_until;

constexpr dal_device_id kMainDevice = 0x2001001;
constexpr uint32_t kMainLine = 1;
constexpr char kMainClock[] = "gcc_blsp1_uart1_apps_clk";

// What the driver told its client.
struct Client {
    std::vector<uint32_t> events;
    int tx_done = 0;
    int rx_ready = 0;
    static void on_event(void *ctx, uint32_t e) { static_cast<Client *>(ctx)->events.push_back(e); }
    void (*after_tx)(Client &) = nullptr;   // in the driver's callback
    DalUartHandle handle = nullptr;
    static void on_tx(void *ctx) {
        auto *c = static_cast<Client *>(ctx);
        ++c->tx_done;
        if (c->after_tx != nullptr) c->after_tx(*c);
    }
    static void on_rx(void *ctx) { ++static_cast<Client *>(ctx)->rx_ready; }
};

DalUartHandle attach(Client &client, dal_device_id device = kMainDevice) {
    dal_uart_attach_record rec{};
    rec.device = device;
    rec.controller_type = DAL_UART_CONTROLLER_TYPE;
    rec.ctx = &client;
    rec.cb.event = Client::on_event;
    rec.cb.tx_complete = Client::on_tx;
    rec.cb.rx_ready = Client::on_rx;
    return DalUart_Attach(&rec);
}

dal_uart_open_config config_8n1(uint32_t rate) {
    return dal_uart_open_config{
        rate, {DAL_UART_PARITY_NONE, DAL_UART_8_BITS, DAL_UART_STOP_1}, DAL_UART_RFR_AUTO, 1};
}

// Runs body with the main UART attached and open at rate.
template <typename F>
void with_main_uart(uint32_t rate, F body) {
    uart_test::run([&] {
        uart_test::Peer peer;
        sim_uart::attach(kMainLine, &peer);
        Client client;
        DalUartHandle h = attach(client);
        ASSERT_NE(h, nullptr);
        const dal_uart_open_config cfg = config_8n1(rate);
        ASSERT_EQ(DalUart_Open(h, &cfg), DAL_UART_OK);
        body(h, client, peer);
        DalUart_Close(h);
        EXPECT_EQ(DalUart_DeInit(h), DAL_UART_OK);
        sim_uart::attach(kMainLine, nullptr);
    });
}

sim_uart_line_state line() {
    sim_uart_line_state s{};
    EXPECT_EQ(sim_uart_get_state(kMainLine, &s), 0);
    return s;
}

std::string read_all(DalUartHandle h, size_t max = 1 << 20) {
    std::string out;
    uint8_t buf[700];
    for (;;) {
        uint32_t n = 0, overruns = 0;
        EXPECT_EQ(DalUart_Read(h, buf, sizeof buf, &n, &overruns), DAL_UART_OK);
        EXPECT_EQ(overruns, 0u);
        out.append(reinterpret_cast<const char *>(buf), n);
        if (n == 0 || out.size() >= max) return out;
    }
}

std::string pattern(size_t n, uint32_t seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (char &c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return s;
}

TEST(DalUart, OpenProgramsTheLineClocksAndPinsFromTheDeviceProperties) {
    with_main_uart(115200, [](DalUartHandle, Client &, uart_test::Peer &) {
        const sim_uart_line_state s = line();
        EXPECT_EQ(s.rate, 115200u);
        EXPECT_EQ(s.input_hz, 7372800u);
        EXPECT_EQ(s.divisor, 64u);
        EXPECT_EQ(s.data_bits, 8u);
        EXPECT_EQ(s.parity, 'N');
        EXPECT_EQ(s.stop_16ths, 16u);
        EXPECT_EQ(s.ready, 1);
        EXPECT_EQ(s.ready_auto, 1);
        EXPECT_EQ(s.cts_honoured, 1);
        EXPECT_EQ(s.rx_enabled, 1);
        EXPECT_EQ(s.tx_enabled, 1);
        clock_pending_state core{}, bus{};
        ASSERT_EQ(clock_pending_get(kMainClock, &core), 0);
        ASSERT_EQ(clock_pending_get("gcc_blsp1_ahb_clk", &bus), 0);
        EXPECT_EQ(core.refs, 1u);
        EXPECT_EQ(bus.refs, 1u);
        // The peripheral bus gets a token vote below 16 MHz.
        icbarb_pending_client pnoc{};
        ASSERT_EQ(icbarb_pending_get("/node/core/bus/uart/pnocclk", &pnoc), 0);
        EXPECT_EQ(pnoc.ib, 500000u);
        EXPECT_EQ(pnoc.ab, 500000u);
        // The main UART's pins carry its function.
        for (uint32_t pin : {0u, 1u, 2u, 3u}) {
            sim_tlmm_pin p{};
            ASSERT_EQ(sim_tlmm_get_pin(pin, &p), 0);
            EXPECT_EQ((p.config & SIM_TLMM_CFG_FUNC_MASK) >> SIM_TLMM_CFG_FUNC_SHIFT, 1u) << pin;
        }
    });
}

TEST(DalUart, RateOf921600SelectsItsClockAndARateOutsideTheTableFailsKeepingTheOld) {
    with_main_uart(115200, [](DalUartHandle h, Client &, uart_test::Peer &) {
        ASSERT_EQ(DalUart_SetRate(h, 921600), DAL_UART_OK);
        clock_pending_state core{};
        ASSERT_EQ(clock_pending_get(kMainClock, &core), 0);
        EXPECT_EQ(core.frequency, 14745600u);
        EXPECT_EQ(in_dword(SIM_UART_BASE(kMainLine) + SIM_UART_CSR), 0xFFu);   // divider 16
        EXPECT_EQ(line().rate, 921600u);
        // Fast enough for the full bus votes.
        ASSERT_EQ(DalUart_SetRate(h, 4000000), DAL_UART_OK);
        icbarb_pending_client pnoc{}, ddr{};
        ASSERT_EQ(icbarb_pending_get("/node/core/bus/uart/pnocclk", &pnoc), 0);
        ASSERT_EQ(icbarb_pending_get("/node/core/bus/uart/ddrbusclk", &ddr), 0);
        EXPECT_EQ(pnoc.ib, 80000000u);
        EXPECT_EQ(ddr.ab, 40000000u);
        ASSERT_EQ(DalUart_SetRate(h, 921600), DAL_UART_OK);
        EXPECT_EQ(DalUart_SetRate(h, 2900000), DAL_UART_FAILED);
        ASSERT_EQ(clock_pending_get(kMainClock, &core), 0);
        EXPECT_EQ(core.frequency, 14745600u);
        EXPECT_EQ(line().rate, 921600u);
    });
}

TEST(DalUart, ReceivedBytesArriveAfterTheLineGoesIdleAndAreReadBack) {
    with_main_uart(115200, [](DalUartHandle h, Client &client, uart_test::Peer &) {
        ASSERT_EQ(uart_test::host_send_all(kMainLine, "hello, module\r\n"), 15u);
        ASSERT_TRUE(wait_until([&] { return client.rx_ready > 0; }, 100));
        EXPECT_EQ(read_all(h), "hello, module\r\n");
        uint32_t status = 0;
        ASSERT_EQ(DalUart_GetStatus(h, &status), DAL_UART_OK);
        EXPECT_NE(status & DAL_UART_STATUS_RX_EMPTY, 0u);
        EXPECT_NE(status & DAL_UART_STATUS_CTS, 0u);
        // Longer than a FIFO chunk and than a slot.
        const std::string big = pattern(5000);
        ASSERT_EQ(uart_test::host_send_all(kMainLine, big), big.size());
        ASSERT_TRUE(wait_until([&] { return line().rx_chars >= 15 + big.size(); }, 2000));
        wait_ms(10);
        EXPECT_EQ(read_all(h), big);
    });
}

TEST(DalUart, SixteenUnreadSlotsStopReceptionUntilAReadFreesOne) {
    with_main_uart(921600, [](DalUartHandle h, Client &, uart_test::Peer &) {
        const std::string data = pattern(16 * 2048 + 1500, 7);
        size_t sent = 0;
        for (int t = 0; t < 2000 && sent < data.size(); ++t) {
            sent += sim_uart_host_send(kMainLine, reinterpret_cast<const uint8_t *>(data.data()) + sent,
                                       data.size() - sent);
            wait_ms(1);
        }
        // All 16 slots hold data; the FIFO filled behind them and the ready
        // line stopped the host with bytes still to send.
        EXPECT_LT(sent, data.size());
        EXPECT_EQ(line().ready, 0);
        EXPECT_EQ(line().overruns, 0u);
        const uint64_t received = line().rx_chars;
        wait_ms(100);
        EXPECT_EQ(line().rx_chars, received);
        // Reading one slot free lets reception go on.
        std::string got;
        uint8_t buf[2048];
        uint32_t n = 0;
        ASSERT_EQ(DalUart_Read(h, buf, sizeof buf, &n, nullptr), DAL_UART_OK);
        EXPECT_EQ(n, 2048u);
        got.append(reinterpret_cast<const char *>(buf), n);
        EXPECT_EQ(line().ready, 1);
        wait_ms(50);
        EXPECT_GT(line().rx_chars, received);
        // The reader keeps up from here: everything arrives, in order.
        for (int t = 0; t < 2000 && sent < data.size(); ++t) {
            sent += sim_uart_host_send(kMainLine, reinterpret_cast<const uint8_t *>(data.data()) + sent,
                                       data.size() - sent);
            wait_ms(1);
            got += read_all(h);
        }
        ASSERT_EQ(sent, data.size());
        wait_ms(50);
        got += read_all(h);
        EXPECT_EQ(got, data);
    });
}

TEST(DalUart, WriteTakesAtMost2048BytesAndRefusesASecondUntilTheFirstEnds) {
    with_main_uart(921600, [](DalUartHandle h, Client &client, uart_test::Peer &peer) {
        const std::string data = pattern(5000, 3);
        uint32_t accepted = 0;
        ASSERT_EQ(DalUart_Write(h, reinterpret_cast<const uint8_t *>(data.data()), 5000, &accepted),
                  DAL_UART_OK);
        EXPECT_EQ(accepted, 2048u);
        uint32_t again = 0;
        EXPECT_EQ(DalUart_Write(h, reinterpret_cast<const uint8_t *>(data.data()), 10, &again),
                  DAL_UART_FAILED);
        EXPECT_EQ(again, 0u);
        EXPECT_EQ(DalUart_Write(h, reinterpret_cast<const uint8_t *>(data.data()), 0, &again),
                  DAL_UART_FAILED);
        ASSERT_TRUE(wait_until([&] { return client.tx_done == 1; }, 100));
        const auto &e = client.events;
        EXPECT_NE(std::find(e.begin(), e.end(), DAL_UART_EVENT_TX_COMPLETE), e.end());
        ASSERT_TRUE(wait_until([&] { return peer.got.size() == 2048; }, 100));
        EXPECT_EQ(peer.got, data.substr(0, 2048));
        uint32_t complete = 0;
        ASSERT_EQ(DalUart_TxComplete(h, &complete), DAL_UART_OK);
        EXPECT_EQ(complete, 1u);
    });
}

TEST(DalUart, AWriteThatFindsTheFifoStillFullFromTheLastTransferLeavesOnceItDrains) {
    with_main_uart(115200, [](DalUartHandle h, Client &client, uart_test::Peer &peer) {
        // The first transfer fills the transmit FIFO exactly, so it is done
        // (all in the FIFO) while the FIFO is still full; the next write is
        // made in its completion callback, as the port driver makes it.
        static const std::string first = pattern(4 * in_dword(SIM_UART_BASE(kMainLine) + SIM_UART_BADR), 5), second = pattern(300, 6);
        static uint32_t second_result, second_accepted;
        second_result = DAL_UART_FAILED;
        second_accepted = 0;
        client.handle = h;
        client.after_tx = [](Client &c) {
            if (c.tx_done != 1) return;
            second_result = DalUart_Write(c.handle, reinterpret_cast<const uint8_t *>(second.data()),
                                          uint32_t(second.size()), &second_accepted);
        };
        uint32_t accepted = 0;
        ASSERT_EQ(DalUart_Write(h, reinterpret_cast<const uint8_t *>(first.data()), uint32_t(first.size()),
                                &accepted),
                  DAL_UART_OK);
        ASSERT_TRUE(wait_until([&] { return client.tx_done == 2; }, 500));
        EXPECT_EQ(second_result, DAL_UART_OK);
        EXPECT_EQ(second_accepted, second.size());
        ASSERT_TRUE(wait_until([&] { return peer.got.size() == first.size() + second.size(); }, 500));
        EXPECT_EQ(peer.got, first + second);
    });
}

TEST(DalUart, SleepWaitsForTheTransmitterThenForTheCharactersInFlight) {
    with_main_uart(115200, [](DalUartHandle h, Client &, uart_test::Peer &peer) {
        const uint8_t one = 'Z';
        uint32_t accepted = 0;
        ASSERT_EQ(DalUart_Write(h, &one, 1, &accepted), DAL_UART_OK);
        const uint64_t t0 = sim_clock_now();
        ASSERT_EQ(DalUart_PowerSet(h, DAL_UART_POWER_SLEEP), DAL_UART_OK);
        const uint64_t took = sim_clock_now() - t0;
        EXPECT_EQ(peer.got, "Z");
        // The character's 87 us, then (115200 + 329999) / 115200 = 3 ms.
        EXPECT_GE(took, 3 * kMs);
        EXPECT_LT(took, 3 * kMs + 2 * kMs);
        uint8_t state = 0;
        ASSERT_EQ(DalUart_PowerGet(h, &state), DAL_UART_OK);
        EXPECT_EQ(state, DAL_UART_POWER_SLEEP);
        clock_pending_state core{};
        ASSERT_EQ(clock_pending_get(kMainClock, &core), 0);
        EXPECT_EQ(core.refs, 0u);
        // Asleep, the ready line is up for the host to wake the UART.
        EXPECT_EQ(line().ready, 1);
        EXPECT_EQ(DalUart_Write(h, &one, 1, &accepted), DAL_UART_FAILED);
        EXPECT_EQ(DalUart_PowerSet(h, 3), DAL_UART_FAILED);
        uint32_t caps = 0;
        ASSERT_EQ(DalUart_PowerCapabilities(h, &caps), DAL_UART_OK);
        EXPECT_EQ(caps, 25u);
    });
}

TEST(DalUart, ReceiveActivityWakesASleepingUartAndNothingIsLost) {
    with_main_uart(115200, [](DalUartHandle h, Client &client, uart_test::Peer &) {
        ASSERT_EQ(DalUart_PowerSet(h, DAL_UART_POWER_SLEEP), DAL_UART_OK);
        client.events.clear();
        ASSERT_EQ(uart_test::host_send_all(kMainLine, "AT\r"), 3u);
        ASSERT_TRUE(wait_until([&] { return !client.events.empty(); }, 100));
        EXPECT_EQ(client.events.front(), DAL_UART_EVENT_RX_WAKEUP);
        // The client powers up on it; the characters that woke it arrive.
        ASSERT_EQ(DalUart_PowerSet(h, DAL_UART_POWER_FULL), DAL_UART_OK);
        ASSERT_TRUE(wait_until([&] { return client.rx_ready > 0; }, 100));
        EXPECT_EQ(read_all(h), "AT\r");
    });
}

TEST(DalUart, BreakOnTheReceiveLineIsReportedAtItsStartAndEnd) {
    with_main_uart(115200, [](DalUartHandle h, Client &client, uart_test::Peer &) {
        sim_uart_host_break(kMainLine, 1);
        ASSERT_TRUE(wait_until([&] { return !client.events.empty(); }, 100));
        EXPECT_EQ(client.events, std::vector<uint32_t>{DAL_UART_EVENT_BREAK_START});
        uint32_t status = 0;
        ASSERT_EQ(DalUart_GetStatus(h, &status), DAL_UART_OK);
        EXPECT_NE(status & DAL_UART_STATUS_RX_BREAK, 0u);
        // The end comes through the receive pin's rising edge.
        sim_uart_host_break(kMainLine, 0);
        ASSERT_TRUE(wait_until([&] { return client.events.size() == 2; }, 100));
        EXPECT_EQ(client.events.back(), DAL_UART_EVENT_BREAK_END);
        // And the next one is seen again.
        sim_uart_host_break(kMainLine, 1);
        ASSERT_TRUE(wait_until([&] { return client.events.size() == 3; }, 100));
        EXPECT_EQ(client.events.back(), DAL_UART_EVENT_BREAK_START);
        sim_uart_host_break(kMainLine, 0);
        ASSERT_TRUE(wait_until([&] { return client.events.size() == 4; }, 100));
    });
}

TEST(DalUart, BadArgumentsAreRefused) {
    uart_test::run([] {
        Client client;
        dal_uart_attach_record rec{};
        rec.device = 0x2001009;   // a section without "UartBase"
        rec.controller_type = 1;
        EXPECT_EQ(DalUart_Attach(&rec), nullptr);
        rec.device = kMainDevice;
        rec.controller_type = 2;
        EXPECT_EQ(DalUart_Attach(&rec), nullptr);
        EXPECT_EQ(DalUart_Attach(nullptr), nullptr);
        DalUartHandle h = attach(client);
        ASSERT_NE(h, nullptr);
        dal_uart_open_config cfg = config_8n1(115200);
        cfg.format.parity = 3;
        EXPECT_EQ(DalUart_Open(h, &cfg), DAL_UART_FAILED);
        cfg = config_8n1(115200);
        cfg.rts_control = 3;
        EXPECT_EQ(DalUart_Open(h, &cfg), DAL_UART_FAILED);
        cfg = config_8n1(2900000);
        EXPECT_EQ(DalUart_Open(h, &cfg), DAL_UART_FAILED);
        // Nothing stays taken after a failed open: a good one works.
        cfg = config_8n1(115200);
        ASSERT_EQ(DalUart_Open(h, &cfg), DAL_UART_OK);
        EXPECT_EQ(DalUart_Open(h, &cfg), DAL_UART_FAILED);
        DalUart_Close(h);
        clock_pending_state core{};
        ASSERT_EQ(clock_pending_get(kMainClock, &core), 0);
        EXPECT_EQ(core.refs, 0u);
        EXPECT_EQ(DalUart_DeInit(h), DAL_UART_OK);
    });
}

}  // namespace
