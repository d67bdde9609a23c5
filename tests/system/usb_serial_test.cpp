// AT and diagnostics over the USB serial functions, as a new user finds
// them: on a fresh run directory the device mapper gives the dial-up service
// the modem function and the diagnostic service the diagnostic function, so
// a terminal on tty/usb-modem reaches the modem's AT processor and a
// diagnostic tool on tty/usb-diag the diagnostic task, with no assignment.
// Both ptys are held open across a cable pull and a chip restart, as a
// terminal left open would be.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "chip_runner.h"
#include "diag_decode.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;
using Bytes = std::vector<uint8_t>;

constexpr char kDiagOnUsb[] = "apps_image: diagnostic port on tty/usb-diag";
constexpr int kAnswerBoundMs = 20000;

// A program holding a pty: what it reads is kept.
class Held {
public:
    explicit Held(const std::string &path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
    ~Held() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void send(const Bytes &b) { ASSERT_EQ(write(fd_, b.data(), b.size()), ssize_t(b.size())); }
    void send(const std::string &s) { send(Bytes(s.begin(), s.end())); }
    // Reads for up to ms; true as soon as done() holds for what was read.
    template <typename Done>
    bool read_until(int ms, Done done) {
        const int64_t deadline = system_test::now_ms() + ms;
        for (int64_t left; (left = deadline - system_test::now_ms()) > 0;) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, int(std::min<int64_t>(left, 100))) > 0) {
                uint8_t buf[4096];
                const ssize_t n = read(fd_, buf, sizeof buf);
                if (n > 0) got.insert(got.end(), buf, buf + n);
            }
            if (done(got)) return true;
        }
        return false;
    }
    Bytes got;

private:
    int fd_;
};

// The HDLC frames in a stream of bytes, unescaped, without their CRC.
std::vector<Bytes> frames_of(const Bytes &stream) {
    std::vector<Bytes> out;
    Bytes cur;
    for (size_t i = 0; i < stream.size(); ++i) {
        const uint8_t b = stream[i];
        if (b == 0x7E) {
            if (cur.size() >= 2) out.emplace_back(cur.begin(), cur.end() - 2);
            cur.clear();
        } else if (b == 0x7D && i + 1 < stream.size()) {
            cur.push_back(stream[++i] ^ 0x20);
        } else {
            cur.push_back(b);
        }
    }
    return out;
}

// "AT" and Enter on the modem function: the modem stand-in's OK. Sent
// again while unanswered (after a replug or a restart the host raises DTR
// once the function is back).
bool at_answers(Held &modem) {
    const int64_t deadline = system_test::now_ms() + kAnswerBoundMs;
    while (system_test::now_ms() < deadline) {
        modem.got.clear();
        modem.send("AT\r");
        if (modem.read_until(2000, [](const Bytes &b) {
                return std::string(b.begin(), b.end()).find("OK\r\n") != std::string::npos;
            }))
            return true;
    }
    return false;
}

// Command 0 on the diagnostic function: its 55-byte answer.
bool version_answers(Held &diag) {
    const Bytes req = diag_decode::hdlc_frame(Bytes{0x00}.data(), 1);
    const int64_t deadline = system_test::now_ms() + kAnswerBoundMs;
    while (system_test::now_ms() < deadline) {
        diag.got.clear();
        diag.send(req);
        if (diag.read_until(2000, [](const Bytes &b) {
                for (const Bytes &f : frames_of(b))
                    if (f.size() == 55 && f[0] == 0x00) return true;
                return false;
            }))
            return true;
    }
    return false;
}

bool control_shows(const ChipRunner &chip, const std::string &request, const std::string &text) {
    const int64_t deadline = system_test::now_ms() + kAnswerBoundMs;
    while (system_test::now_ms() < deadline) {
        if (chip.control(request).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(SystemUsbSerial, AtOnTheModemFunctionAndDiagnosticsOnTheDiagFunctionAnswerAcrossACablePullAndARestart) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_usb_serial"));
    ASSERT_TRUE(chip.wait_for(kDiagOnUsb, kBootBoundMs)) << chip.output();
    const std::string map = chip.control("rdm\n");
    EXPECT_NE(map.find("device 4 \"USB CDC\" port 0x201: current RDM_DUN_SRVC"), std::string::npos) << map;
    EXPECT_NE(map.find("device 7 \"USB DIAG\" port 0x202: current RDM_DIAG_SRVC"), std::string::npos) << map;
    ASSERT_TRUE(control_shows(chip, "usb\n", "function modem interface 2 tty/usb-modem")) << chip.control("usb\n");

    Held modem(chip.dir() + "/tty/usb-modem");
    Held diag(chip.dir() + "/tty/usb-diag");
    ASSERT_TRUE(modem.ok() && diag.ok());
    EXPECT_TRUE(at_answers(modem)) << std::string(modem.got.begin(), modem.got.end());
    EXPECT_TRUE(version_answers(diag));

    // The cable out and in again, the ptys held.
    EXPECT_EQ(chip.control("usb unplug\n"), "ok\n");
    EXPECT_TRUE(control_shows(chip, "usb\n", "cable unplugged\nno device\n"));
    EXPECT_EQ(chip.control("usb plug\n"), "ok\n");
    ASSERT_TRUE(control_shows(chip, "usb\n", "configuration 1\n")) << chip.control("usb\n") << chip.output();
    EXPECT_TRUE(at_answers(modem)) << std::string(modem.got.begin(), modem.got.end()) << chip.output();
    EXPECT_TRUE(version_answers(diag)) << chip.output();

    // A PS_HOLD restart, the ptys held.
    chip.control("pshold\n");
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBootBoundMs, 2)) << chip.output();
    ASSERT_TRUE(chip.wait_for(kDiagOnUsb, kBootBoundMs, 2)) << chip.output();
    EXPECT_TRUE(at_answers(modem)) << std::string(modem.got.begin(), modem.got.end()) << chip.output();
    EXPECT_TRUE(version_answers(diag)) << chip.output();

    const int code = chip.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << chip.output();
}

TEST(SystemUsbSerial, DiagnosticsAssignedToUart2StayThereAcrossARestart) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_usb_serial_uart2"));
    ASSERT_TRUE(chip.wait_for(kDiagOnUsb, kBootBoundMs)) << chip.output();
    EXPECT_EQ(chip.control("rdm assign RDM_DIAG_SRVC RDM_UART2_DEV\n"), "rdm_assign_port status 0 (done)\nok\n");
    ASSERT_TRUE(chip.wait_for("apps_image: diagnostic port on tty/uart2", kBootBoundMs)) << chip.output();
    {
        Held uart2(chip.dir() + "/tty/uart2");
        ASSERT_TRUE(uart2.ok());
        EXPECT_TRUE(version_answers(uart2));
    }
    // The port map keeps the assignment: the next boot opens UART2.
    const size_t ends = system_test::count(chip.output(), system_test::kStartUpEnd);
    chip.control("pshold\n");
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBootBoundMs, 2)) << chip.output();
    ASSERT_TRUE(chip.wait_for("apps_image: diagnostic port on tty/uart2", kBootBoundMs, 2)) << chip.output();
    EXPECT_NE(chip.control("rdm\n").find("device 2 \"UART2\" port 0x102: current RDM_DIAG_SRVC"), std::string::npos)
        << chip.control("rdm\n");
    {
        Held uart2(chip.dir() + "/tty/uart2");
        ASSERT_TRUE(uart2.ok());
        EXPECT_TRUE(version_answers(uart2));
    }
    // The text output follows the service there: the new boot's start-up.
    EXPECT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBootBoundMs, ends + 1)) << chip.output();
    const int code = chip.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << chip.output();
}

}  // namespace
