// The UART device driver on the chip's main UART controller, with the host
// at the line's end: rates and their clocks, reception into 16 slots,
// transfers, power states, breaks and the wake-up on receive; in FIFO mode
// (DalUart.*) and, where the transfer engine moves the bytes, in
// transfer-engine mode (DalUartTransferEngine.*).
#include "DalUart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hw_io.h"
#include "icbarb_testing.h"
#include "memheap.h"
#include "sim_bam.h"
#include "sim_chip.h"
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

enum class Mode { fifo, engine };

DalUartHandle attach(Client &client, dal_device_id device = kMainDevice, Mode mode = Mode::fifo) {
    dal_uart_attach_record rec{};
    rec.device = device;
    rec.controller_type = DAL_UART_CONTROLLER_TYPE;
    rec.dma_mode = mode == Mode::engine;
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

// Runs body with the main UART attached and open at rate, its data moved by
// the processor (FIFO mode) or by the serial BAM's pipes.
template <typename F>
void with_main_uart(uint32_t rate, F body, Mode mode = Mode::fifo) {
    uart_test::run([&] {
        auto open_and_run = [&] {
            uart_test::Peer peer;
            sim_uart::attach(kMainLine, &peer);
            Client client;
            DalUartHandle h = attach(client, kMainDevice, mode);
            ASSERT_NE(h, nullptr);
            const dal_uart_open_config cfg = config_8n1(rate);
            ASSERT_EQ(DalUart_Open(h, &cfg), DAL_UART_OK);
            body(h, client, peer);
            DalUart_Close(h);
            EXPECT_EQ(DalUart_DeInit(h), DAL_UART_OK);
            sim_uart::attach(kMainLine, nullptr);
        };
        if (mode == Mode::engine)
            uart_test::with_transfer_engine(open_and_run);
        else
            open_and_run();
    });
}

// A behaviour both modes share: the case runs as DalUart.<name> in FIFO mode
// and as DalUartTransferEngine.<name> with the transfer engine.
#define BOTH_MODES(name)                                               \
    void name(Mode mode);                                              \
    TEST(DalUart, name) { name(Mode::fifo); }                          \
    TEST(DalUartTransferEngine, name) { name(Mode::engine); }          \
    void name(Mode mode)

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
        clock_testing_state core{}, bus{};
        ASSERT_EQ(clock_testing_get(kMainClock, &core), 0);
        ASSERT_EQ(clock_testing_get("gcc_blsp1_ahb_clk", &bus), 0);
        EXPECT_EQ(core.refs, 1u);
        EXPECT_EQ(bus.refs, 1u);
        // The peripheral bus gets a token vote below 16 MHz.
        icbarb_testing_client pnoc{};
        ASSERT_EQ(icbarb_testing_get("/node/core/bus/uart/pnocclk", &pnoc), 0);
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
        clock_testing_state core{};
        ASSERT_EQ(clock_testing_get(kMainClock, &core), 0);
        EXPECT_EQ(core.frequency, 14745600u);
        EXPECT_EQ(in_dword(SIM_UART_BASE(kMainLine) + SIM_UART_CSR), 0xFFu);   // divider 16
        EXPECT_EQ(line().rate, 921600u);
        // Fast enough for the full bus votes.
        ASSERT_EQ(DalUart_SetRate(h, 4000000), DAL_UART_OK);
        icbarb_testing_client pnoc{}, ddr{};
        ASSERT_EQ(icbarb_testing_get("/node/core/bus/uart/pnocclk", &pnoc), 0);
        ASSERT_EQ(icbarb_testing_get("/node/core/bus/uart/ddrbusclk", &ddr), 0);
        EXPECT_EQ(pnoc.ib, 80000000u);
        EXPECT_EQ(ddr.ab, 40000000u);
        ASSERT_EQ(DalUart_SetRate(h, 921600), DAL_UART_OK);
        EXPECT_EQ(DalUart_SetRate(h, 2900000), DAL_UART_FAILED);
        ASSERT_EQ(clock_testing_get(kMainClock, &core), 0);
        EXPECT_EQ(core.frequency, 14745600u);
        EXPECT_EQ(line().rate, 921600u);
    });
}

BOTH_MODES(ReceivedBytesArriveAfterTheLineGoesIdleAndAreReadBack) {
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
    }, mode);
}

BOTH_MODES(SixteenUnreadSlotsStopReceptionUntilAReadFreesOne) {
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
    }, mode);
}

BOTH_MODES(WriteTakesAtMost2048BytesAndRefusesASecondUntilTheFirstEnds) {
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
    }, mode);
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

BOTH_MODES(SleepWaitsForTheTransmitterThenForTheCharactersInFlight) {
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
        clock_testing_state core{};
        ASSERT_EQ(clock_testing_get(kMainClock, &core), 0);
        EXPECT_EQ(core.refs, 0u);
        // Asleep, the ready line is up for the host to wake the UART.
        EXPECT_EQ(line().ready, 1);
        EXPECT_EQ(DalUart_Write(h, &one, 1, &accepted), DAL_UART_FAILED);
        EXPECT_EQ(DalUart_PowerSet(h, 3), DAL_UART_FAILED);
        uint32_t caps = 0;
        ASSERT_EQ(DalUart_PowerCapabilities(h, &caps), DAL_UART_OK);
        EXPECT_EQ(caps, 25u);
    }, mode);
}

BOTH_MODES(ReceiveActivityWakesASleepingUartAndNothingIsLost) {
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
    }, mode);
}

BOTH_MODES(BreakOnTheReceiveLineIsReportedAtItsStartAndEnd) {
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
    }, mode);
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
        clock_testing_state core{};
        ASSERT_EQ(clock_testing_get(kMainClock, &core), 0);
        EXPECT_EQ(core.refs, 0u);
        EXPECT_EQ(DalUart_DeInit(h), DAL_UART_OK);
    });
}


// ---- transfer-engine mode only ----------------------------------------------

constexpr uint32_t kTxPipe = SIM_UART_BAM_TX_PIPE(kMainLine), kRxPipe = SIM_UART_BAM_RX_PIPE(kMainLine);

SimBam &serial_bam() { return *sim_chip_bam(SIM_BAM_SERIAL_BASE); }

// Bytes moved by the serial BAM's pipes: descriptors completed on each.
uint32_t bytes_through(uint32_t pipe) {
    uint32_t n = 0;
    for (const SimBam::Descriptor &d : serial_bam().descriptor_log())
        if (d.pipe == pipe) n += d.size;
    return n;
}

std::string write_all(DalUartHandle h, Client &client, const std::string &data) {
    size_t at = 0;
    while (at < data.size()) {
        const int before = client.tx_done;
        uint32_t accepted = 0;
        EXPECT_EQ(DalUart_Write(h, reinterpret_cast<const uint8_t *>(data.data()) + at,
                                uint32_t(data.size() - at), &accepted),
                  DAL_UART_OK);
        if (accepted == 0) break;
        at += accepted;
        if (!wait_until([&] { return client.tx_done > before; }, 1000)) break;
    }
    return data.substr(0, at);
}

TEST(DalUartTransferEngine, BytesBothWaysMoveThroughTheSerialBamsPipesNotTheProcessor) {
    with_main_uart(921600, [](DalUartHandle h, Client &client, uart_test::Peer &peer) {
        serial_bam().clear_logs();
        uint32_t counts[8];
        sim_uart_take_transfers(kMainLine, counts, 8);
        const std::string in = pattern(5000, 21), out = pattern(5000, 22);
        ASSERT_EQ(uart_test::host_send_all(kMainLine, in), in.size());
        EXPECT_EQ(write_all(h, client, out), out);
        ASSERT_TRUE(wait_until([&] { return peer.got.size() == out.size(); }, 1000));
        EXPECT_EQ(peer.got, out);
        ASSERT_TRUE(wait_until([&] { return line().rx_chars >= in.size(); }, 1000));
        wait_ms(10);
        EXPECT_EQ(read_all(h), in);
        // 2048 + 2048 + 904 through the transmit pipe, every byte received
        // through the receive pipe, and no transfer counted out by the
        // processor (no character count was written).
        EXPECT_EQ(bytes_through(kTxPipe), 5000u);
        EXPECT_EQ(bytes_through(kRxPipe), 5000u);
        EXPECT_EQ(client.tx_done, 3);
        EXPECT_EQ(sim_uart_take_transfers(kMainLine, counts, 8), 0u);
        EXPECT_EQ(line().overruns, 0u);
    }, Mode::engine);
}

// Sleep closes the pipes and resume opens them afresh (their descriptor
// rings made anew each time): bytes keep moving both ways, none lost, and
// the system heap's blocks outlive every cycle.
TEST(DalUartTransferEngine, SleepAndResumeCyclesReopenThePipesAndLoseNothing) {
    with_main_uart(115200, [](DalUartHandle h, Client &client, uart_test::Peer &peer) {
        std::vector<uint8_t *> kept;
        for (int i = 0; i < 8; ++i) {
            kept.push_back(static_cast<uint8_t *>(sys_malloc(256)));
            ASSERT_NE(kept.back(), nullptr);
            std::memset(kept.back(), 0x5A + i, 256);
        }
        std::string sent_out;
        for (uint32_t cycle = 0; cycle < 8; ++cycle) {
            const std::string in = pattern(700 + 50 * cycle, 40 + cycle), out = pattern(300, 60 + cycle);
            const int seen = client.rx_ready;
            ASSERT_EQ(uart_test::host_send_all(kMainLine, in), in.size());
            ASSERT_TRUE(wait_until([&] { return client.rx_ready > seen; }, 500)) << cycle;
            wait_ms(20);
            EXPECT_EQ(read_all(h), in) << cycle;
            EXPECT_EQ(write_all(h, client, out), out) << cycle;
            sent_out += out;
            ASSERT_TRUE(wait_until([&] { return peer.got.size() == sent_out.size(); }, 500)) << cycle;
            ASSERT_EQ(DalUart_PowerSet(h, DAL_UART_POWER_SLEEP), DAL_UART_OK) << cycle;
            // Characters that come while it sleeps wake it and are kept.
            client.events.clear();
            ASSERT_EQ(uart_test::host_send_all(kMainLine, "AT\r"), 3u);
            ASSERT_TRUE(wait_until([&] { return !client.events.empty(); }, 100)) << cycle;
            EXPECT_EQ(client.events.front(), DAL_UART_EVENT_RX_WAKEUP);
            const int asleep = client.rx_ready;
            ASSERT_EQ(DalUart_PowerSet(h, DAL_UART_POWER_FULL), DAL_UART_OK) << cycle;
            ASSERT_TRUE(wait_until([&] { return client.rx_ready > asleep; }, 500)) << cycle;
            wait_ms(20);
            EXPECT_EQ(read_all(h), "AT\r") << cycle;
        }
        EXPECT_EQ(peer.got, sent_out);
        EXPECT_EQ(line().overruns, 0u);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(std::count(kept[i], kept[i] + 256, uint8_t(0x5A + i)), 256) << i;
            sys_free(kept[i]);
        }
    }, Mode::engine);
}

// A purge ends the transfer under way at once (its cancel is acknowledged
// without waiting out the 500 ms idle wait) and drops what it held; the
// path then works as before.
TEST(DalUartTransferEngine, PurgesEndTheTransfersUnderWayAtOnceAndThePathsGoOn) {
    with_main_uart(115200, [](DalUartHandle h, Client &client, uart_test::Peer &peer) {
        // The host holds the transmitter: the transfer stays in the pipe.
        sim_uart_host_cts(kMainLine, 0);
        const std::string held = pattern(2000, 31);
        uint32_t accepted = 0;
        ASSERT_EQ(DalUart_Write(h, reinterpret_cast<const uint8_t *>(held.data()), 2000, &accepted), DAL_UART_OK);
        wait_ms(5);
        uint64_t t0 = sim_clock_now();
        ASSERT_EQ(DalUart_PurgeTx(h), DAL_UART_OK);
        EXPECT_LT(sim_clock_now() - t0, 100 * kMs);
        EXPECT_EQ(client.tx_done, 0);
        sim_uart_host_cts(kMainLine, 1);
        wait_ms(20);
        EXPECT_EQ(peer.got, "");
        EXPECT_EQ(write_all(h, client, "after the purge"), "after the purge");
        ASSERT_TRUE(wait_until([&] { return peer.got.size() == 15; }, 100));
        EXPECT_EQ(peer.got, "after the purge");

        // Received bytes not read yet, and a transfer waiting for more.
        ASSERT_EQ(uart_test::host_send_all(kMainLine, "dropped"), 7u);
        ASSERT_TRUE(wait_until([&] { return client.rx_ready > 0; }, 100));
        t0 = sim_clock_now();
        ASSERT_EQ(DalUart_PurgeRx(h), DAL_UART_OK);
        EXPECT_LT(sim_clock_now() - t0, 100 * kMs);
        EXPECT_EQ(read_all(h), "");
        const int seen = client.rx_ready;
        ASSERT_EQ(uart_test::host_send_all(kMainLine, "kept"), 4u);
        ASSERT_TRUE(wait_until([&] { return client.rx_ready > seen; }, 100));
        EXPECT_EQ(read_all(h), "kept");
    }, Mode::engine);
}

// A pipe error is sticky until the pipes are made again: the transfer it
// hit ends (reported done, not left busy for good), later writes are
// refused, and a sleep and resume brings the path back.
TEST(DalUartTransferEngine, ATransferThePipeFailsEndsAndTheNextOpenOfThePipesClearsTheError) {
    with_main_uart(115200, [](DalUartHandle h, Client &client, uart_test::Peer &peer) {
        sim_uart_host_cts(kMainLine, 0);
        const std::string lost = pattern(2000, 41);
        uint32_t accepted = 0;
        ASSERT_EQ(DalUart_Write(h, reinterpret_cast<const uint8_t *>(lost.data()), 2000, &accepted), DAL_UART_OK);
        wait_ms(5);
        serial_bam().raise_pipe_status(kTxPipe, 0x10);
        ASSERT_TRUE(wait_until([&] { return client.tx_done == 1; }, 100));
        const auto &e = client.events;
        EXPECT_NE(std::find(e.begin(), e.end(), DAL_UART_EVENT_TX_COMPLETE), e.end());
        EXPECT_EQ(DalUart_Write(h, reinterpret_cast<const uint8_t *>("x"), 1, &accepted), DAL_UART_FAILED);
        // What reached the transmitter before the error leaves; then the
        // pipes are made again.
        sim_uart_host_cts(kMainLine, 1);
        ASSERT_TRUE(wait_until(
            [&] {
                uint32_t empty = 0;
                return DalUart_TxComplete(h, &empty) == DAL_UART_OK && empty == 1;
            },
            500));
        ASSERT_GT(peer.got.size(), 0u);
        EXPECT_EQ(peer.got, lost.substr(0, peer.got.size()));
        const size_t before = peer.got.size();
        ASSERT_EQ(DalUart_PowerSet(h, DAL_UART_POWER_SLEEP), DAL_UART_OK);
        ASSERT_EQ(DalUart_PowerSet(h, DAL_UART_POWER_FULL), DAL_UART_OK);
        EXPECT_EQ(write_all(h, client, "back"), "back");
        ASSERT_TRUE(wait_until([&] { return peer.got.size() == before + 4; }, 100));
        EXPECT_EQ(peer.got.substr(before), "back");
    }, Mode::engine);
}

}  // namespace
