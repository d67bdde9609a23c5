// The tethering bridge between the host's ports and the modem's channels:
// the mapper's opens and closes, bytes both ways, the watermark flow
// control, the line mirroring and bad input.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "modem_at.h"
#include "zvti_bridge_test_chip.h"

namespace {

using namespace bridge_test;
using namespace zvti_bridge_internal;

constexpr sio_port_id kUart1 = 0x101, kUart2 = 0x102, kCdc = 0x201, kCdc2 = 0x21B;
constexpr sio_port_id kDs = 0x401, kData1 = 0x40B;

glink_sio_testing_view modem_view(sio_port_id port) {
    glink_sio_testing_view v = {};
    glink_sio_testing_stream(port, 0, &v);
    return v;
}

// The bridge on UART1 with the modem's AT processors at the far end.
void with_at_on_uart1(const std::function<void(modem_at::AtModem &)> &body) {
    run(Options(), [&](Env &env) {
        auto at = std::make_unique<modem_at::AtModem>(env.far);
        ASSERT_EQ(assign(RDM_DUN_SRVC, RDM_UART1_DEV), RDM_ASSIGN_DONE);
        ASSERT_TRUE(wait_until([] { return (modem_view(kDs).remote_sigs & kRts) != 0; }));
        body(*at);
        at.reset();
    });
}

std::string answer(sio_port_id port, const std::string &line, const std::string &until) {
    HostPort &h = g_host[port];
    h.received.clear();
    type(port, line);
    wait_until([&] {
        return h.received.size() >= until.size() &&
               h.received.compare(h.received.size() - until.size(), until.size(), until) == 0;
    });
    return h.received;
}

TEST(ZvtiBridge, StartsClosedWithTheDefaultLevelAndTheUartWithoutService) {
    run(Options(), [](Env &) {
        for (const bridge_rec &b : g.bridges) {
            EXPECT_EQ(b.host_stream, SIO_NO_STREAM);
            EXPECT_EQ(b.modem_stream, SIO_NO_STREAM);
            EXPECT_EQ(b.baud_stream, SIO_NO_STREAM);
            EXPECT_EQ(b.host_port, 0);
        }
        EXPECT_EQ(g.dne, ZVTI_BRIDGE_DNE_DEFAULT);
        EXPECT_NE(zvti_bridge_task_handle_get(), nullptr);
        EXPECT_EQ(rdm_get_service(RDM_UART1_DEV), RDM_SRVC_NONE);
        // The USB ports' default opens found no USB serial port: not served.
        EXPECT_EQ(rdm_get_service(RDM_USB_RDX_DEV), RDM_SRVC_NONE);
        EXPECT_EQ(g_host.opens[0], 0u);
    });
}

TEST(ZvtiBridge, TheUartAssignedToDialUpCarriesAtToTheModemAndBack) {
    with_at_on_uart1([](modem_at::AtModem &) {
        const HostPort &h = g_host[kUart1];
        EXPECT_EQ(h.mode, kModeUart);
        EXPECT_EQ(h.rate, 21);   // 1,000,000 bit/s
        EXPECT_EQ(g.bridges[0].host_port, kUart1);
        EXPECT_EQ(g.bridges[0].modem_port, kDs);
        EXPECT_EQ(g.bridges[0].baud_stream, g.bridges[0].host_stream);
        EXPECT_EQ(rdm_get_service(RDM_UART1_DEV), RDM_DUN_SRVC);
        EXPECT_EQ(answer(kUart1, "AT\r", "OK\r\n"), "AT\r\r\nOK\r\n");
        EXPECT_EQ(answer(kUart1, "ATE0\r", "OK\r\n"), "ATE0\r\r\nOK\r\n");
        EXPECT_EQ(answer(kUart1, "AT+NOSUCH\r\n", "ERROR\r\n"), "\r\nERROR\r\n");
    });
}

TEST(ZvtiBridge, EveryByteValuePassesUnchangedBothWays) {
    run(Options(), [](Env &env) {
        FarPort modem(env.far, "DS", FarPort::Mode::echo);
        ASSERT_EQ(assign(RDM_DUN_SRVC, RDM_UART1_DEV), RDM_ASSIGN_DONE);
        ASSERT_TRUE(wait_until([&] { return (modem.image_sigs() & kRts) != 0; }));
        std::string all;
        for (int round = 0; round < 8; ++round)
            for (int v = 0; v < 256; ++v) all += char((v + round * 37) & 0xFF);
        for (size_t at = 0; at < all.size(); at += 300) type(kUart1, all.substr(at, 300));
        ASSERT_TRUE(pump_until(modem, [&] { return g_host[kUart1].received.size() >= all.size(); }, 10000))
            << g_host[kUart1].received.size();
        EXPECT_EQ(modem.got(), all);
        EXPECT_EQ(g_host[kUart1].received, all);
    });
}

// The host stops reading while the modem has 64 KB to say: the queue toward
// the host passes its high mark and the modem's channel is held off; as
// the host reads again the channel opens below the low mark, and every byte
// arrives, in order, none dropped.
TEST(ZvtiBridge, AHostThatStopsReadingHoldsTheModemOffAndLosesNothing) {
    std::string blob(64 * 1024, '\0');
    std::mt19937 gen(7);
    for (char &c : blob) c = char(gen());
    run(Options(), [&](Env &env) {
        g_host[kUart1].reading = false;
        FarPort modem(env.far, "DS", FarPort::Mode::sink, blob);
        ASSERT_EQ(assign(RDM_DUN_SRVC, RDM_UART1_DEV), RDM_ASSIGN_DONE);
        HostPort &h = g_host[kUart1];
        h.reading = false;
        const dsm_watermark &toward_host = g.bridges[0].host_wm;
        // Past the high mark in bytes or in items, whichever comes first.
        ASSERT_TRUE(pump_until(modem, [&] { return (modem_view(kDs).local_sigs & kRts) == 0 &&
                                                   (toward_host.current_bytes > ZVTI_BRIDGE_HIGH_WM ||
                                                    toward_host.current_items > ZVTI_BRIDGE_HIGH_ITEMS); }))
            << toward_host.current_bytes;
        pump_until(modem, [] { return false; }, 200);   // held: nothing more comes
        EXPECT_GT(modem.left(), 0u);
        EXPECT_LE(toward_host.current_bytes, ZVTI_BRIDGE_HIGH_WM + 4 * 512 + 4096);
        EXPECT_EQ(toward_host.dne_drop_packets, 0u);

        // Reading in small steps: the channel stays held until the queue
        // is below the low mark.
        bool reopened_above_low = false;
        while (toward_host.current_bytes > 0) {
            dsm_item *p = DSM_DEQUEUE(h.tx);
            const uint32_t n = dsm_length_packet(p);
            std::string part(n, '\0');
            DSM_PULLUP(&p, part.data(), n);
            DSM_FREE_PACKET(&p);
            h.received += part;
            wait_ms(1);
            if ((modem_view(kDs).local_sigs & kRts) && toward_host.current_bytes >= ZVTI_BRIDGE_LOW_WM)
                reopened_above_low = true;
            if (modem_view(kDs).local_sigs & kRts) break;
        }
        EXPECT_FALSE(reopened_above_low);
        EXPECT_TRUE(wait_until([] { return (modem_view(kDs).local_sigs & kRts) != 0; }));
        h.reading = true;
        drain(h);
        ASSERT_TRUE(pump_until(modem, 
            [&] {
                drain(h);
                return h.received.size() >= blob.size();
            },
            20000))
            << h.received.size();
        EXPECT_TRUE(h.received == blob);
        EXPECT_EQ(toward_host.dne_drop_packets, 0u);
    });
}

// The modem stops taking bytes: the queue toward it fills and the host's
// port is held off until the modem takes them again.
TEST(ZvtiBridge, AModemThatStopsTakingHoldsTheHostOff) {
    run(Options(), [](Env &env) {
        FarPort modem(env.far, "DS", FarPort::Mode::sink);
        ASSERT_EQ(assign(RDM_DUN_SRVC, RDM_UART1_DEV), RDM_ASSIGN_DONE);
        ASSERT_TRUE(wait_until([&] { return (modem.image_sigs() & kRts) != 0; }));
        HostPort &h = g_host[kUart1];
        ASSERT_TRUE(h.inbound);
        modem.ready(false);
        ASSERT_TRUE(wait_until([] { return (modem_view(kDs).remote_sigs & kRts) == 0; }));
        std::string typed;
        for (int i = 0; h.inbound && i < 200; ++i) {
            const std::string piece(512, char('a' + i % 26));
            type(kUart1, piece);
            typed += piece;
            wait_ms(1);
        }
        EXPECT_FALSE(h.inbound);
        const dsm_watermark &toward_modem = g.bridges[0].modem_wm;
        EXPECT_TRUE(toward_modem.current_bytes > ZVTI_BRIDGE_HIGH_WM ||
                    toward_modem.current_items > ZVTI_BRIDGE_HIGH_ITEMS)
            << toward_modem.current_bytes << " bytes, " << toward_modem.current_items << " items";
        modem.ready(true);
        ASSERT_TRUE(wait_until([&] { return h.inbound && modem.got().size() == typed.size(); }, 10000))
            << modem.got().size();
        EXPECT_TRUE(modem.got() == typed);
        EXPECT_EQ(g.bridges[0].modem_wm.dne_drop_packets, 0u);
    });
}

TEST(ZvtiBridge, TheHostsReadyLineBecomesTheModemsAndTheModemsLinesReachTheHost) {
    run(Options(), [](Env &env) {
        FarPort modem(env.far, "DS", FarPort::Mode::sink);
        ASSERT_EQ(assign(RDM_DUN_SRVC, RDM_UART1_DEV), RDM_ASSIGN_DONE);
        ASSERT_TRUE(wait_until([&] { return (modem.image_sigs() & kDtr) != 0; }));
        HostPort &h = g_host[kUart1];

        // A break on the UART's receive line: the ready line goes down.
        h.dtr = false;
        h.line_cb(0x1);
        EXPECT_TRUE(wait_until([&] { return (modem.image_sigs() & kDtr) == 0; }));
        h.dtr = true;
        h.line_cb(0x1000);
        EXPECT_TRUE(wait_until([&] { return (modem.image_sigs() & kDtr) != 0; }));

        // The modem's DTR, CD and RI become DSR, CD and RI on the host port;
        // each change is read as the line stands when the task gets to it.
        auto given = [&](sio_ioctl_cmd cmd) {
            return wait_until([&] { return std::count(h.ioctls.begin(), h.ioctls.end(), cmd) > 0; });
        };
        h.ioctls.clear();
        modem.lines(kDtr | kRts | kCd);
        EXPECT_TRUE(given(SIO_IOCTL_CD_ASSERT));
        modem.lines(kDtr | kRts | kCd | kRi);
        EXPECT_TRUE(given(SIO_IOCTL_RI_ASSERT));
        modem.lines(kRts);
        EXPECT_TRUE(given(SIO_IOCTL_DSR_DEASSERT));
        EXPECT_TRUE(given(SIO_IOCTL_CD_DEASSERT));
        EXPECT_TRUE(given(SIO_IOCTL_RI_DEASSERT));
        modem.lines(kDtr | kRts);
        EXPECT_TRUE(given(SIO_IOCTL_DSR_ASSERT));
    });
}

// ---- the mapper's requests -----------------------------------------------------

TEST(ZvtiBridge, TheSecondUartIsRefusedAndNothingIsOpened) {
    run(Options(), [](Env &) {
        EXPECT_EQ(assign(RDM_DUN_SRVC, RDM_UART2_DEV), RDM_ASSIGN_FAILED);
        EXPECT_EQ(g_host.opens[HostPorts::index(kUart2)], 0u);
        EXPECT_EQ(rdm_get_service(RDM_UART2_DEV), RDM_SRVC_NONE);
        EXPECT_EQ(g.bridges[0].host_stream, SIO_NO_STREAM);
        EXPECT_EQ(g.bridges[0].modem_stream, SIO_NO_STREAM);
        EXPECT_EQ(modem_view(kDs).open, 0);
    });
}

// A close of the UART leaves its bridge open; the mapper is told so and the
// device keeps the dial-up service.
TEST(ZvtiBridge, ACloseOfTheUartLeavesItsBridgeOpenAndTheDeviceItsService) {
    with_at_on_uart1([](modem_at::AtModem &) {
        const sio_stream_id host = g.bridges[0].host_stream;
        g_assigned = {};
        rdm_close_device(RDM_DUN_SRVC, RDM_UART1_DEV, on_assigned);
        ASSERT_TRUE(wait_until([] { return g_assigned.calls > 0; }));
        EXPECT_EQ(g_assigned.status, RDM_ASSIGN_FAILED);
        EXPECT_EQ(rdm_get_service(RDM_UART1_DEV), RDM_DUN_SRVC);
        EXPECT_EQ(g.bridges[0].host_stream, host);
        EXPECT_EQ(rdm_is_busy(), 0u);
        EXPECT_EQ(answer(kUart1, "AT\r", "OK\r\n"), "AT\r\r\nOK\r\n");
    });
}

Options usb_with_at(std::unique_ptr<modem_at::AtModem> &at) {
    Options o;
    o.usb = true;
    o.modem = [&at](modem_glink::GlinkFar &far) { at = std::make_unique<modem_at::AtModem>(far); };
    return o;
}

// Both USB ports have dial-up by default; a close of an open bridge is
// reported once its streams are closed, so the mapper is free again.
TEST(ZvtiBridge, TheUsbPortsOpenTheirBridgesAndACloseIsReportedWhenDone) {
    std::unique_ptr<modem_at::AtModem> at;
    run(usb_with_at(at), [&](Env &) {
        EXPECT_EQ(rdm_get_service(RDM_USB_RDX_DEV), RDM_DUN_SRVC);
        EXPECT_EQ(rdm_get_service(RDM_USB_RDX2_DEV), RDM_DUN_SRVC);
        EXPECT_EQ(g.bridges[0].host_port, kCdc);
        EXPECT_EQ(g.bridges[1].host_port, kCdc2);
        EXPECT_EQ(g.bridges[1].modem_port, kData1);
        EXPECT_EQ(g.bridges[0].baud_stream, SIO_NO_STREAM);
        EXPECT_EQ(g_host[kCdc].mode, kModeOther);
        EXPECT_EQ(g_host[kCdc].rate, SIO_RATE_FROM_PORT);
        ASSERT_TRUE(wait_until([] { return (modem_view(kData1).remote_sigs & kRts) != 0; }));
        EXPECT_EQ(answer(kCdc2, "AT\r", "OK\r\n"), "AT\r\r\nOK\r\n");

        g_assigned = {};
        rdm_close_device(RDM_DUN_SRVC, RDM_USB_RDX2_DEV, on_assigned);
        ASSERT_TRUE(wait_until([] { return g_assigned.calls > 0; }));
        EXPECT_EQ(g_assigned.status, RDM_ASSIGN_DONE);
        EXPECT_EQ(rdm_is_busy(), 0u);
        EXPECT_EQ(rdm_get_service(RDM_USB_RDX2_DEV), RDM_SRVC_NONE);
        EXPECT_FALSE(g_host[kCdc2].open);
        const std::vector<uint32_t> &given = g_host[kCdc2].ioctls;
        EXPECT_NE(std::find(given.begin(), given.end(), SIO_IOCTL_DSR_DEASSERT), given.end());
        EXPECT_EQ(g.bridges[1].host_stream, SIO_NO_STREAM);
        EXPECT_EQ(g.bridges[1].modem_stream, SIO_NO_STREAM);
        EXPECT_EQ(g.bridges[1].host_port, 0);
        EXPECT_EQ(g.bridges[1].modem_port, 0);
        // Bridge 0 goes on.
        EXPECT_EQ(answer(kCdc, "AT\r", "OK\r\n"), "AT\r\r\nOK\r\n");

        at.reset();   // before the far side goes
    });
}

// Bridge 0 serves one host port: with the USB port open, the UART is
// refused and the USB port's streams stay as they are.
TEST(ZvtiBridge, ABridgeOpenOnOneHostPortRefusesTheOther) {
    std::unique_ptr<modem_at::AtModem> at;
    run(usb_with_at(at), [&](Env &) {
        const sio_stream_id host = g.bridges[0].host_stream;
        ASSERT_NE(host, SIO_NO_STREAM);
        EXPECT_EQ(assign(RDM_DUN_SRVC, RDM_UART1_DEV), RDM_ASSIGN_FAILED);
        EXPECT_EQ(g_host.opens[HostPorts::index(kUart1)], 0u);
        EXPECT_EQ(rdm_get_service(RDM_UART1_DEV), RDM_SRVC_NONE);
        EXPECT_EQ(g.bridges[0].host_stream, host);
        EXPECT_EQ(g.bridges[0].host_port, kCdc);
        at.reset();   // before the far side goes
    });
}

// ---- bad input --------------------------------------------------------------------

TEST(ZvtiBridge, TheDontExceedLevelComesFromTheFilesLeadingDigits) {
    const struct {
        std::string text;
        uint32_t level;
    } cases[] = {
        {"0", 32768},           {"no digits", 32768},     {"", 32768},
        {"-5", 32768},          {"99999999999", 32768},   {"100000", 100000},
        {"  5000\n", 5000},     {"4096 bytes", 4096},     {"1", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dne_from_text(c.text.data(), c.text.size()), c.level) << '"' << c.text << '"';
}

TEST(ZvtiBridge, ADontExceedFileHoldingZeroGivesTheDefault) {
    Options o;
    o.dne_file = "0";
    run(o, [](Env &) { EXPECT_EQ(g.dne, ZVTI_BRIDGE_DNE_DEFAULT); });
}

TEST(ZvtiBridge, ADontExceedFileSetsTheLevelOfTheQueues) {
    Options o;
    o.dne_file = "65536\n";
    run(o, [](Env &env) {
        FarPort modem(env.far, "DS", FarPort::Mode::sink);
        EXPECT_EQ(g.dne, 65536u);
        ASSERT_EQ(assign(RDM_DUN_SRVC, RDM_UART1_DEV), RDM_ASSIGN_DONE);
        EXPECT_EQ(g.bridges[0].host_wm.dont_exceed, 65536u);
        EXPECT_EQ(g.bridges[0].modem_wm.dont_exceed, 65536u);
        EXPECT_EQ(g.bridges[0].host_wm.low_mark, ZVTI_BRIDGE_LOW_WM);
        EXPECT_EQ(g.bridges[0].host_wm.high_mark, ZVTI_BRIDGE_HIGH_WM);
    });
}

TEST(ZvtiBridge, ACommandIdAboveTheLastIsDroppedWithItsPacket) {
    with_at_on_uart1([](modem_at::AtModem &) {
        const uint32_t free_before = dsm_small_item_pool.free_count;
        dsm_item *p = DSM_BYTES_TO_PACKET("AT\r", 3);
        ASSERT_NE(p, nullptr);
        post(26, 0, 0, p);
        post(255, 0, 0, nullptr);
        ASSERT_TRUE(wait_until([] { return g.dropped_commands == 2; }));
        EXPECT_EQ(dsm_small_item_pool.free_count, free_before);
        EXPECT_TRUE(g_host[kUart1].received.empty());
        EXPECT_EQ(answer(kUart1, "AT\r", "OK\r\n"), "AT\r\r\nOK\r\n");
    });
}

TEST(ZvtiBridge, RandomBytesTypedOnTheHostLeaveTheModemAnswering) {
    with_at_on_uart1([](modem_at::AtModem &) {
        std::mt19937 gen(42);
        std::string noise(4096, '\0');
        for (char &c : noise) c = char(gen());
        for (size_t at = 0; at < noise.size(); at += 256) type(kUart1, noise.substr(at, 256));
        type(kUart1, "\r");
        wait_ms(500);
        const std::string got = answer(kUart1, "AT\r", "\r\nOK\r\n");
        EXPECT_NE(got.find("\r\nOK\r\n"), std::string::npos) << got;
    });
}

}  // namespace
