// SMD serial ports through the serial I/O layer, against the modem's SMD
// side in this process; escape detection in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smd_sio_testing.h"

namespace {

using smd_sio_test::Client;
using smd_sio_test::Env;
using smd_test::wait_ms;
using smd_test::wait_until;

// Reads the mode from bits 8 to 11 of the channel's type word, so a real result lies in 0 to 15. A
// channel that is missing or cannot be read gives 0xFF, which no expected mode can equal.
uint32_t mode_of(Env &env, const char *name) {
    modem_smd::Entry e;
    const int index = env.far.find(name);
    if (index < 0 || !env.far.entry(index, &e)) return 0xFF;
    return (e.type >> 8) & 0xF;
}

// Opens each port without opening the modem's end, so a channel entry found afterwards comes from
// the driver's own open. Each client is closed before the next case starts.
TEST(SmdSioTest, PortsOpenTheirChannelsInTheirModes) {
    smd_sio_test::run([](Env &env) {
        struct Case {
            sio_port_id port;
            const char *channel;
            uint32_t mode;
        };
        for (const Case &c : {Case{0x401, "DS", 1}, Case{0x415, "DATA11", 1}, Case{0x433, "GPSNMEA", 2},
                              Case{0x40B, "DATA1", 2}, Case{0x702, "DIAG", 2}}) {
            SCOPED_TRACE(c.channel);
            Client client;
            ASSERT_NE(client.open(c.port), SIO_NO_STREAM);
            EXPECT_EQ(mode_of(env, c.channel), c.mode);
            const int index = env.far.find(c.channel);
            // The channel word holds the remote host from bit 8 up and the channel index below it;
            // the shift binds tighter than the |, so index 3 is expected as (SMD_HOST_MODEM << 8)
            // | 3.
            EXPECT_EQ(smd_sio_testing_channel(c.port, 0), SMD_HOST_MODEM << 8 | uint32_t(index));
            ASSERT_TRUE(wait_until([&] { return env.far.image_state(index) == modem_smd::kOpening; }));
            sio_close(client.id, nullptr);
        }
        // DS was opened first and holds index 0; its entry can still be found after its close and
        // the later opens.
        EXPECT_EQ(env.far.find("DS"), 0);
    });
}

TEST(SmdSioTest, PortsOutsideTheTableAreRefusedWithOne) {
    smd_sio_test::run([](Env &) {
        // Calling the table directly shows the driver's own return value, not what the serial
        // layer makes of it.
        const sio_driver_ops *ops = smd_sio_testing_ops();
        for (sio_port_id port : {sio_port_id(0x435), sio_port_id(0x501), sio_port_id(0x400), sio_port_id(0x602)}) {
            sio_open_record rec{};
            rec.port_id = port;
            EXPECT_EQ(ops->open(&rec), 1) << std::hex << port;
            EXPECT_EQ(ops->control_open(&rec), 1) << std::hex << port;
        }
        // DATA ports are numbered in sequence from DATA1 at 0x40B: DATA11 is 0x40B + 10 = 0x415
        // and DATA40 is 0x40B + 39 = 0x432. A _CNTL name gives the id of its data port.
        EXPECT_EQ(smd_port_id_from_name("DATA11"), 0x415);
        EXPECT_EQ(smd_port_id_from_name("DATA40_CNTL"), 0x432);
        // 0 means no port: a number outside 1 to 40, no number, trailing characters, or DS,
        // although that channel has a port of its own.
        for (const char *bad : {"DATA0", "DATA41", "DATA", "DATA1X", "DS", "DATA1_CNTLX"})
            EXPECT_EQ(smd_port_id_from_name(bad), 0) << bad;
    });
}

TEST(SmdSioTest, PacketsTravelBothWaysOnAPacketPort) {
    smd_sio_test::run([](Env &env) {
        const int index = env.far.open("DATA1");
        Client client;
        ASSERT_NE(client.open(0x40B), SIO_NO_STREAM);
        sio_ioctl_param p{};
        p.flow_ctl = {4, 3};   // the receive side lets data in
        sio_ioctl(client.id, SIO_IOCTL_SET_FLOW_CTL, &p);
        ASSERT_TRUE(wait_until([&] { return env.far.image_state(index) == modem_smd::kOpened; }));
        client.send("hello, modem");
        client.send(std::string(700, 'x'));   // several items
        std::vector<std::string> got;
        // Packets may turn up over several polls, so got collects them across calls. A count of 2
        // also shows that the 700 bytes arrive as one packet although they were sent in several
        // items.
        ASSERT_TRUE(wait_until([&] {
            for (auto &s : client.take_packets()) got.push_back(s);
            return got.size() == 2;
        }));
        EXPECT_EQ(got[0], "hello, modem");
        EXPECT_EQ(got[1], std::string(700, 'x'));
    });
}

// Serial code 52 holds transmission: it reaches the watermark port as 47.
TEST(SmdSioTest, SerialCode52ReachesTheWatermarkPortAs47) {
    smd_sio_test::run([](Env &env) {
        modem_smd::ChannelOptions o;
        o.mode = modem_smd::Mode::sink;
        const int index = env.far.open("GPSNMEA", o);
        Client client;
        ASSERT_NE(client.open(0x433), SIO_NO_STREAM);
        ASSERT_TRUE(wait_until([&] { return env.far.image_state(index) == modem_smd::kOpened; }));
        bool on = true;
        sio_ioctl_param p{};
        p.on_flag = &on;
        sio_ioctl(client.id, SMD_SIO_IOCTL_SET_TX_DISABLED, &p);
        // Asks the watermark port itself, below the serial layer, to prove that the request was
        // passed down.
        uint32_t held = 0;
        smd_ioctl_param_type wp{};
        wp.value_out = &held;
        smd_wm_ioctl(smd_sio_testing_channel(0x433, 0), SMD_WM_IOCTL_GET_TX_DISABLED, &wp);
        EXPECT_EQ(held, 1u);
        bool read_back = false;
        // The answer goes to a second flag that starts false, so a true can only have been written
        // by the read-back call.
        p.on_flag = &read_back;
        sio_ioctl(client.id, SMD_SIO_IOCTL_GET_TX_DISABLED, &p);
        EXPECT_TRUE(read_back);
        client.send("$GPGGA");
        wait_ms(200);
        EXPECT_EQ(env.far.take_received(index), "");
        on = false;
        p.on_flag = &on;
        sio_ioctl(client.id, SMD_SIO_IOCTL_SET_TX_DISABLED, &p);
        std::string got;
        ASSERT_TRUE(wait_until([&] {
            got += env.far.take_received(index);
            // 26 bytes are a 20-byte header followed by the 6 bytes of "$GPGGA".
            return got.size() == 26;
        }));
        // The header begins with the payload length, 6, in little-endian order. The explicit
        // length 4 is needed because the literal contains zero bytes.
        EXPECT_EQ(got.substr(0, 4), std::string("\x06\0\0\0", 4));
        EXPECT_EQ(got.substr(20), "$GPGGA");
    });
}

// The escape callback captures nothing, so its count lives here. Every parameterised case shares
// it and sets it to 0 before registering the callback.
int g_escapes = 0;

struct EscapeCase {
    const char *name;
    std::vector<std::pair<std::string, uint32_t>> sends;   // bytes, then silence (ms)
    int escapes;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const EscapeCase &c, std::ostream *os) { *os << c.name; }

class SmdSioEscapeTest : public testing::TestWithParam<EscapeCase> {};

// Three "+" between two silences of 900 ms are an escape; anything else
// within the guard time is data.
TEST_P(SmdSioEscapeTest, IsThreePlusBetweenTwoSilences) {
    const EscapeCase &c = GetParam();
    smd_sio_test::run([&](Env &env) {
        modem_smd::ChannelOptions o;
        o.mode = modem_smd::Mode::source;
        const int index = env.far.open("DS", o);
        Client client;
        ASSERT_NE(client.open(0x401, 1), SIO_NO_STREAM);
        sio_ioctl_param p{};
        p.flow_ctl = {4, 3};
        sio_ioctl(client.id, SIO_IOCTL_SET_FLOW_CTL, &p);
        g_escapes = 0;
        p.event_cb = [] { ++g_escapes; };
        sio_ioctl(client.id, SMD_SIO_IOCTL_ESCAPE_CB, &p);
        ASSERT_TRUE(wait_until([&] { return env.far.image_state(index) == modem_smd::kOpened; }));
        wait_ms(1000);   // the first silence
        std::string all;
        for (const auto &[bytes, silence] : c.sends) {
            env.far.send(index, bytes.data(), bytes.size());
            all += bytes;
            wait_ms(silence);
        }
        // Read straight after the last silence: a case that ends with 500 ms stops inside the
        // guard time, before an escape could be reported.
        EXPECT_EQ(g_escapes, c.escapes);
        std::string got;
        for (auto &s : client.take_packets()) got += s;
        EXPECT_EQ(got, all);   // the bytes are delivered either way
    });
}

// Gaps of 100 ms between single "+" do not spoil an escape, since the three together still have
// silence on both sides. "ATH" 300 ms after "+++" does, because it breaks the closing silence, and
// so does a fourth "+".
INSTANTIATE_TEST_SUITE_P(
    Cases, SmdSioEscapeTest,
    testing::Values(EscapeCase{"PlusPlusPlus", {{"+++", 1000}}, 1},
                    EscapeCase{"OnePlusAtATime", {{"+", 100}, {"+", 100}, {"+", 1000}}, 1},
                    EscapeCase{"TwoPlusThenPlusX", {{"++", 100}, {"+x", 1000}}, 0},
                    EscapeCase{"PlusPlusPlusThenData", {{"+++", 300}, {"ATH", 1000}}, 0},
                    EscapeCase{"FourPlus", {{"++++", 1000}}, 0},
                    EscapeCase{"NoSilenceAfter", {{"+++", 500}}, 0}),
    [](const testing::TestParamInfo<EscapeCase> &info) { return std::string(info.param.name); });

TEST(SmdSioTest, AControlPortIsFreedAtItsCloseAndOpensAgain) {
    smd_sio_test::run([](Env &env) {
        modem_smd::ChannelOptions o;
        o.mode = modem_smd::Mode::sink;
        const int index = env.far.open("DATA1_CNTL", o);
        Client client;
        ASSERT_NE(client.open(0x40B, 0, true), SIO_NO_STREAM);
        EXPECT_NE(smd_sio_testing_channel(0x40B, 1), 0xFFFFu);
        ASSERT_TRUE(wait_until([&] { return env.far.image_state(index) == modem_smd::kOpened; }));
        // Its signals: DSR, CTS and CD up, RI down.
        ASSERT_TRUE(wait_until([&] {
            // Bytes 4 to 7 of the channel's control bytes are the signals, in the order DSR, CTS,
            // CD, RI.
            const std::vector<uint8_t> c = env.far.control_bytes(index);
            return c[4] == 1 && c[5] == 1 && c[6] == 1 && c[7] == 0;
        }));
        // Static so that the captureless callback can reach it. The separate assignment resets it
        // on a repeated run, when the initialiser does not run again.
        static bool done;
        done = false;
        sio_control_close(client.id, [] { done = true; });
        // The port gives up its channel within the close call itself; the callback is waited for
        // separately, before the port is opened again.
        EXPECT_EQ(smd_sio_testing_channel(0x40B, 1), 0xFFFFu);
        Client again;
        ASSERT_TRUE(wait_until([] { return done; }));
        ASSERT_NE(again.open(0x40B, 0, true), SIO_NO_STREAM);
        ASSERT_TRUE(wait_until([&] { return env.far.image_state(index) == modem_smd::kOpened; }));
        dsm_item *c = DSM_BYTES_TO_PACKET("ctl", 3);
        sio_control_transmit(again.id, c);
        ASSERT_TRUE(wait_until([&] { return env.far.take_received(index).substr(20) == "ctl"; }));
    });
}

}  // namespace
