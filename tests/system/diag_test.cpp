// The diagnostic port of a running module: diag_client on tty/usb-diag, raw
// frames written to the port, and the F3 RAM trace that a fatal error
// leaves in the run directory, read with diag_decode.
#include <gtest/gtest.h>
#include "zv_build_file.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chip_runner.h"
#include "diag_decode.h"

namespace {

constexpr int kBootBoundMs = 60000;
constexpr int kStopBoundMs = 20000;
constexpr char kBooted[] = " HIGH ss=100: initialization ends state 255\n";

using system_test::ChipRunner;
using Bytes = std::vector<uint8_t>;

using system_test::Ran;
using system_test::run;

std::string client(const ChipRunner &r, const std::string &requests) {
    return std::string(DIAG_CLIENT_BIN) + " --port " + r.dir() + "/tty/usb-diag --timeout 3000 " + requests;
}

// A request as an HDLC frame; with a bad CRC (its first byte altered).
Bytes hdlc(const Bytes &payload, bool bad_crc = false) {
    Bytes frame = diag_decode::hdlc_frame(payload.data(), payload.size());
    if (bad_crc) frame[0] ^= 0x01;
    return frame;
}

// Everything the port sends within ms.
Bytes read_port(int fd, int ms) {
    Bytes got;
    const int64_t deadline = system_test::now_ms() + ms;
    for (int64_t left; (left = deadline - system_test::now_ms()) > 0;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) continue;
        uint8_t buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.insert(got.end(), buf, buf + n);
    }
    return got;
}

bool contains(const Bytes &hay, const Bytes &needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(SystemDiag, DiagClientOnTheDiagnosticPortGetsItsAnswers) {
    ChipRunner r;
    ASSERT_TRUE(r.start("zv_diag"));
    ASSERT_TRUE(r.wait_for(kBooted, kBootBoundMs)) << r.output();

    // A command no table has: 19 with its first 16 bytes; a 3-byte
    // subsystem request: 21 with its 3 bytes.
    Ran c = run(client(r, "\"ca 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13\" \"4b 12 00\""));
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(c.out,
              "error 19 (bad command): ca 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
              "error 21 (bad length): 4b 12 00\n");
    // The delayed-response test: at once, then three under one id.
    c = run(client(r, "\"80 12 u16:533 u32:0 u16:0 u16:0 u16:3\""));
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_NE(c.out.find("response count 0x8000)\n"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("response count 0x8002)\n"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("response count 0x0003)\n"), std::string::npos) << c.out;
    // The version packet, by its layout.
    c = run(client(r, "00"));
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_NE(c.out.find("version: compiled "), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("hardware 1.0"), std::string::npos) << c.out;
    // No answer in time: a read of a log id nobody asked for.
    c = run(std::string(DIAG_CLIENT_BIN) + " --port " + r.dir() + "/tty/usb-diag --timeout 300 \"4b 4d u16:261 u32:42 u32:0\"");
    EXPECT_EQ(c.status, 2) << c.out;
    EXPECT_NE(c.out.find("no response within 300 ms"), std::string::npos) << c.out;

    // Raw frames: a bad CRC is dropped and the next answered; an escape
    // split between two writes still decodes.
    const int fd = open((r.dir() + "/tty/usb-diag").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(diag_decode::raw_port(fd));
    tcflush(fd, TCIFLUSH);
    Bytes wire = hdlc({0xCA, 1}, true);   // {0xCB, 1} on the wire
    const Bytes good = hdlc({0xCB, 2});
    wire.insert(wire.end(), good.begin(), good.end());
    ASSERT_EQ(write(fd, wire.data(), wire.size()), ssize_t(wire.size()));
    Bytes got = read_port(fd, 500);
    EXPECT_FALSE(contains(got, hdlc({19, 0xCB, 1})));
    EXPECT_FALSE(contains(got, hdlc({19, 0xCA, 1})));
    EXPECT_TRUE(contains(got, hdlc({19, 0xCB, 2})));
    const Bytes split = hdlc({0xCB, 0x7E});
    ASSERT_EQ(split[2], 0x5E);
    ASSERT_EQ(write(fd, split.data(), 2), 2);   // ends with 0x7D
    usleep(200000);
    ASSERT_EQ(write(fd, split.data() + 2, split.size() - 2), ssize_t(split.size() - 2));
    got = read_port(fd, 500);
    EXPECT_TRUE(contains(got, hdlc({19, 0xCB, 0x7E})));
    close(fd);

    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

TEST(SystemDiag, AfterAFatalErrorTheRamTraceEndsWithTheMessagesBeforeIt) {
    ChipRunner r;
    ASSERT_TRUE(r.start("zv_diag_trace"));
    ASSERT_TRUE(r.wait_for(kBooted, kBootBoundMs)) << r.output();
    // A stress task of the crash type: ten messages, then a fatal error.
    // (Its echo may not outlive the chip: the client is not asked for it.)
    const int fd = open((r.dir() + "/tty/usb-diag").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    const Bytes crash = hdlc({75, 18, 6, 0, 1, 0, 0, 0, 15, 1, 20, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(write(fd, crash.data(), crash.size()), ssize_t(crash.size()));
    ASSERT_TRUE(r.wait_for("chip reset: watchdog bite after fatal error", kBootBoundMs)) << r.output();
    ASSERT_TRUE(r.wait_for("zv_launch: chip reset", kBootBoundMs)) << r.output();
    const Ran d = run(std::string(DIAG_DECODE_BIN) + " --image " + APPS_IMAGE_BIN + " --ram-trace " +
                      r.dir() + "/f3trace.bin");
    EXPECT_EQ(d.status, 0) << d.out;
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = d.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(d.out.substr(at, nl - at));
    ASSERT_GE(lines.size(), 12u) << d.out;
    EXPECT_EQ(lines[0].rfind("F3 RAM trace of \"ZV.APPS.HOST\", header at 0x81810000", 0), 0u) << d.out;
    const size_t n = lines.size();
    EXPECT_NE(lines[n - 1].find("FATAL ss=0: Error Fatal, parameters: 1 1 1"), std::string::npos) << d.out;
    for (int k = 1; k <= 10; ++k)
        EXPECT_NE(lines[n - 1 - size_t(k)].find("FATAL ss=18: stress test crash in " + std::to_string(k)),
                  std::string::npos)
            << d.out;
    close(fd);
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

// A message line of this processor (not the modem's subsystem 1000).
bool own_message(const std::string &out) {
    size_t at = 0;
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = out.substr(at, nl - at);
        if (line.find(" ss=") != std::string::npos && line.find(" ss=1000:") == std::string::npos) return true;
    }
    return false;
}

// The modem's diagnostic service behind the router: once the host enables
// messages, event reports and a log code, the line carries the modem's
// messages, logs and events besides this processor's, and a request of the
// modem's table is answered by the modem.
TEST(SystemDiag, TheHostSeesTheModemsTrafficAndReachesItsCommands) {
    ChipRunner r;
    ASSERT_TRUE(r.start("zv_diag_modem"));
    ASSERT_TRUE(r.wait_for(kBooted, kBootBoundMs)) << r.output();
    // Every level of every subsystem, event reports on, equipment 1 item
    // 192 (0x10C0) as the only log code.
    std::string bitmap;
    for (int i = 0; i < 25; ++i) bitmap += i == 24 ? " 01" : " 00";
    const Ran c = run(r, client(r, "\"7d 05 00 00 u32:0x1f\" \"60 01\" \"73 00 00 00 u32:3 u32:1 u32:193" + bitmap + "\""));
    EXPECT_EQ(c.status, 0) << c.out;
    // The live line, read as the decoder reads it, until the modem's three
    // kinds came (each once a second) or the bound passed.
    Ran d;
    for (int round = 0; round < 10; ++round) {
        d = run(r, "timeout 3 " + std::string(DIAG_DECODE_BIN) + " --image " + APPS_IMAGE_BIN + " " + r.dir() +
                "/tty/usb-diag");
        if (d.out.find("HIGH ss=1000: modem diag tick") != std::string::npos &&
            d.out.find(" log 0x10C0, 8 bytes: ") != std::string::npos &&
            d.out.find(" event 1500: ") != std::string::npos && own_message(d.out))
            break;
    }
    EXPECT_NE(d.out.find("modem_diag.c:42 HIGH ss=1000: modem diag tick"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find(" log 0x10C0, 8 bytes: "), std::string::npos) << d.out;
    EXPECT_NE(d.out.find(" event 1500: "), std::string::npos) << d.out;
    // This processor's own messages are there too.
    EXPECT_TRUE(own_message(d.out)) << d.out;
    // The modem's echo command: the modem answers.
    const Ran e = run(r, client(r, "--hex \"4b 21 01 00 ab cd\""));
    EXPECT_EQ(e.status, 0) << e.out;
    EXPECT_NE(e.out.find("4b 21 01 00 ab cd"), std::string::npos) << e.out;
    // modem.ctl shows what the image set and what the modem sent.
    const Ran m = run(r, "echo diag | socat -t 5 - UNIX-CONNECT:" + r.dir() + "/modem.ctl");
    EXPECT_NE(m.out.find("greeted yes mode echoed yes"), std::string::npos) << m.out;
    EXPECT_NE(m.out.find("log on event on"), std::string::npos) << m.out;
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

}  // namespace
