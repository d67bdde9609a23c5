// The flash-log service on the main UART's line, its host end a pty: the
// packets a host tool sends, the answers and files they give.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "efs.h"
#include "zvapi_fs.h"
#include "zvflog.h"
#include "zv_build_file.h"
#include "zv_temp_dir.h"
#include "zvflog_rig.h"

namespace {

using zvflog_rig::packet;
using zvflog_rig::Reply;
using zvflog_rig::Rig;

// Drives the service from the host's end of the line and compares its answers, its packets and the
// chip's files with exact expected values. The fixture starts a service in its own temporary
// directory for each test and opens a session; its helpers then push, pull, or reach the files
// directly through on_chip. Answers are 1 for success and 255 for refusal, while -1 stands for no
// answer arriving. Later tests use a Rig directly, to vary the configuration or to run the host
// tool as a separate process. Packets after the opening one must carry the same session byte.
constexpr uint8_t kSession = 0x5A;

// Gives repeatable binary data. The i >> 8 term keeps 256-byte blocks from being identical, so a
// swapped or repeated block shows up: with seed 1, byte 0 is 7 and byte 256 is 8.
std::string pattern(size_t n, uint32_t seed = 1) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return s;
}

class ZvflogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig_.start(dir_.path()));
        ASSERT_TRUE(rig_.service_started());
        // The type 0 packet opens the session; its answer of 1 must be read here or the test's
        // first answer() would pick it up.
        rig_.send(packet(kSession, 0, 0, 0, ""));
        ASSERT_EQ(rig_.answer(), 1);
    }
    void TearDown() override { rig_.stop(); }

    // Name packet and data packets of at most 500 bytes; the last answer.
    int push(uint8_t type, const std::string &name, const std::string &data) {
        // The name packet is number 1 and carries the total size; data packets count on from 2
        // with a total of 0. For 1200 bytes the parts are 500, 500 and 200, numbered 2 to 4.
        EXPECT_TRUE(rig_.send(packet(kSession, type, 1, uint32_t(data.size()), name)));
        uint16_t n = 2;
        size_t off = 0;
        // The body runs at least once, so empty data still sends the one empty packet that
        // completes the push.
        do {
            const std::string part = data.substr(off, 500);
            EXPECT_TRUE(rig_.send(packet(kSession, type, n++, 0, part)));
            off += part.size();
        } while (off < data.size());
        return rig_.answer();
    }
    std::string read_file(const std::string &path) {
        std::string out;
        rig_.on_chip([&] {
            efs_stat_info st{};
            if (efs_stat(path.c_str(), &st) != 0) {
                // A marker rather than an empty text, so that tests can tell a missing file from
                // an empty one.
                out = "<missing>";
                return;
            }
            out.assign(st.st_size, '\0');
            const int fd = efs_open(path.c_str(), EFS_O_RDONLY, 0);
            efs_read(fd, out.data(), st.st_size);
            efs_close(fd);
        });
        return out;
    }
    // Writes the file directly on the chip, so a pull can be tested without relying on a push.
    void write_file(const std::string &path, const std::string &data) {
        rig_.on_chip([&] {
            const int fd = efs_open(path.c_str(), EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
            efs_write(fd, data.data(), uint32_t(data.size()));
            efs_close(fd);
        });
    }
    // Pulls name: the name packet's payload and the data, or "" on failure.
    bool pull(const std::string &name, std::string *base, std::string *data, std::vector<Reply> *parts) {
        rig_.send(packet(kSession, 3, 1, 0, name));
        Reply r;
        // The name packet comes first, as number 1; a refused pull gives a packet of another type
        // and ends here.
        if (!rig_.read_packet(&r) || r.type != 3 || r.number != 1) return false;
        *base = r.payload;
        data->clear();
        while (rig_.read_packet(&r, 500)) {
            if (r.type != 3) return false;
            parts->push_back(r);
            *data += r.payload;
            if (data->size() >= r.total) break;
        }
        return true;
    }

    const ZvTempDir dir_{"zvflog"};   // goes after the rig's line in it
    Rig rig_;
};

// Takes a file through its whole life: push, pull, delete, and a second delete that must fail.
TEST_F(ZvflogTest, PushPullAndDeleteGiveBackTheSameBytes) {
    const std::string big = pattern(1200);
    EXPECT_EQ(push(2, "big.bin", big), 1);
    EXPECT_EQ(read_file("/datatx/big.bin"), big);
    std::string base, data;
    std::vector<Reply> parts;
    ASSERT_TRUE(pull("big.bin", &base, &data, &parts));
    EXPECT_EQ(base, "big.bin");
    EXPECT_EQ(data, big);
    // The service sends 490 data bytes per packet, so 1200 bytes come as 490, 490 and 220,
    // numbered 2 to 4, each with the full total.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].number, 2);
    EXPECT_EQ(parts[2].number, 4);
    EXPECT_EQ(parts[2].total, 1200u);
    // Type 33 leaves the file in place: the type 4 delete that follows still finds it.
    rig_.send(packet(kSession, 33, 0, 0, "big.bin"));
    EXPECT_EQ(rig_.answer(), 1);
    rig_.send(packet(kSession, 4, 0, 0, "big.bin"));
    EXPECT_EQ(rig_.answer(), 1);
    EXPECT_EQ(read_file("/datatx/big.bin"), "<missing>");
    // The file is gone by now, so the same delete is refused.
    rig_.send(packet(kSession, 4, 0, 0, "big.bin"));
    EXPECT_EQ(rig_.answer(), 255);
}

// 980 is exactly two packets of 490, so this checks that no empty third packet follows a full last
// one.
TEST_F(ZvflogTest, PullOf980BytesThenTheHostDeletesIt) {
    const std::string body = pattern(980, 3);
    write_file("/datatx/f980.bin", body);
    std::string base, data;
    std::vector<Reply> parts;
    ASSERT_TRUE(pull("f980.bin", &base, &data, &parts));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].number, 2);
    EXPECT_EQ(parts[1].number, 3);
    EXPECT_EQ(parts[0].total, 980u);
    EXPECT_EQ(parts[1].total, 980u);
    EXPECT_EQ(data, body);
    // Type 32 deletes the file just pulled, but only under its own name: another name is refused
    // and the file stays whole.
    rig_.send(packet(kSession, 32, 0, 0, "other.bin"));
    EXPECT_EQ(rig_.answer(), 255);
    EXPECT_EQ(read_file("/datatx/f980.bin"), body);
    rig_.send(packet(kSession, 32, 0, 0, "f980.bin"));
    EXPECT_EQ(rig_.answer(), 1);
    EXPECT_EQ(read_file("/datatx/f980.bin"), "<missing>");
    // A missing file: 255 and no name packet.
    rig_.send(packet(kSession, 3, 1, 0, "f980.bin"));
    Reply r;
    ASSERT_TRUE(rig_.read_packet(&r));
    EXPECT_EQ(r.type, 255);
    EXPECT_EQ(r.session, kSession);
}

TEST_F(ZvflogTest, AnOutOfOrderPacketRemovesThePartialFile) {
    rig_.send(packet(kSession, 2, 1, 1000, "part.bin"));
    rig_.send(packet(kSession, 2, 2, 0, pattern(400)));
    // Data reaches the file as it arrives, so 400 of the announced 1000 bytes are already there.
    EXPECT_EQ(read_file("/datatx/part.bin").size(), 400u);
    // Number 3 is skipped, which must end the push and remove what was written.
    rig_.send(packet(kSession, 2, 4, 0, pattern(400)));
    EXPECT_EQ(rig_.answer(), 255);
    EXPECT_EQ(read_file("/datatx/part.bin"), "<missing>");
}

TEST_F(ZvflogTest, EmptyPushCompletesOnItsFirstDataPacket) {
    EXPECT_EQ(push(2, "empty.bin", ""), 1);
    EXPECT_EQ(read_file("/datatx/empty.bin"), "");
    // Another session byte is ignored without answer.
    rig_.send(packet(kSession + 1, 2, 1, 3, "x.bin"));
    EXPECT_EQ(rig_.answer(300), -1);
}

// These types must stay silent here, even with a name as payload. The closing type 0 packet shows
// that the service still runs and that no late answer was waiting.
TEST_F(ZvflogTest, CommandsWithoutAnswer) {
    for (uint8_t type : {19, 22, 25, 28, 1, 5, 6, 7, 12, 37, 200}) {
        rig_.send(packet(kSession, type, 1, 0, "a/b"));
        EXPECT_EQ(rig_.answer(200), -1) << int(type);
    }
    rig_.send(packet(kSession, 0, 0, 0, ""));
    EXPECT_EQ(rig_.answer(), 1);
}

// Names that leave "/datatx/", or do not fit their fields, and length
// fields past the bytes received are refused; nothing is written.
TEST_F(ZvflogTest, BadNamesAndLengthsAreRefused) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    // Longer than the service's 256-byte name field.
    const std::string long_name(300, 'n');
    // The cases cover climbing, absolute, empty-component, zero-byte and overlong names. The last
    // three break the framing: two length fields larger than the three payload bytes sent, and a
    // packet shorter than the 12-byte header.
    const Case cases[] = {
        {"push ../x", packet(kSession, 2, 1, 3, "../x")},
        {"push /abs", packet(kSession, 2, 1, 3, "/abs")},
        {"push a//b", packet(kSession, 2, 1, 3, "a//b")},
        {"push a/../../b", packet(kSession, 2, 1, 3, "a/../../b")},
        {"push with zero byte", packet(kSession, 2, 1, 3, std::string("a\0b", 3))},
        {"push overlong name", packet(kSession, 2, 1, 3, long_name)},
        {"pull ../x", packet(kSession, 3, 1, 0, "../x")},
        {"delete ../x", packet(kSession, 4, 0, 0, "../zvflog_config")},
        {"app config ../x", packet(kSession, 14, 1, 3, "../x")},
        {"credential ../x", packet(kSession, 17, 1, 3, "../x/y")},
        {"log pull ../x", packet(kSession, 29, 0, 0, "..")},
        {"length past the unit", packet(kSession, 2, 1, 3, "abc", 400)},
        {"length 65535", packet(kSession, 3, 1, 3, "abc", 65535)},
        {"short header", {kSession, 0, 1}},
    };
    for (const Case &c : cases) {
        rig_.send(c.bytes);
        EXPECT_EQ(rig_.answer(), 255) << c.what;
        // Opening the session again after each case shows that the refusal did not stop the
        // service and that it sent a single answer.
        rig_.send(packet(kSession, 0, 0, 0, ""));
        EXPECT_EQ(rig_.answer(), 1) << c.what;
    }
    // "../x" taken from "/datatx/" would have landed here.
    EXPECT_EQ(read_file("/x"), "<missing>");
    EXPECT_EQ(read_file("/datatx/zvflog_config"), "1;UART");
}

// The directory app7 does not exist beforehand, so the push has to create it.
TEST_F(ZvflogTest, AnApplicationConfigurationLandsInItsDirectory) {
    EXPECT_EQ(push(14, "app7/cfg.txt", "k=v\n"), 1);
    EXPECT_EQ(read_file("/datatx/app7/cfg.txt"), "k=v\n");
    // Without "/" the packet is ignored.
    rig_.send(packet(kSession, 14, 1, 3, "cfg.txt"));
    // Silence, unlike the 255 that a name climbing out of the directory gets.
    EXPECT_EQ(rig_.answer(300), -1);
    rig_.send(packet(kSession, 16, 0, 0, "app7/cfg.txt"));
    EXPECT_EQ(rig_.answer(), 1);
}

TEST_F(ZvflogTest, ALogApplicationWritesItsFileAtTheThreshold) {
    uint32_t handle = 0, again = 0;
    rig_.on_chip([&] {
        EXPECT_EQ(zvflog_register_app(&handle, "app1"), 0);
        EXPECT_EQ(zvflog_register_app(&again, "app1"), 0);
        // A refused name leaves the handle variable alone; the shared handle is checked through
        // second below.
        EXPECT_EQ(zvflog_register_app(&again, "../up"), -2);
        EXPECT_EQ(zvflog_register_app(nullptr, "x"), -2);
    });
    EXPECT_NE(handle, 0u);
    uint32_t second = 0;
    rig_.on_chip([&] { zvflog_register_app(&second, "app1"); });
    EXPECT_EQ(second, handle);
    rig_.on_chip([&] {
        // Nine lines stay one short of the default threshold of 10, so no file may exist yet. The
        // tenth writes all ten at once.
        for (int i = 0; i < 9; ++i) zvflog_log_text(handle, ("line " + std::to_string(i)).c_str());
    });
    EXPECT_EQ(read_file("/datatx/app1/app1.log"), "<missing>");
    rig_.on_chip([&] { zvflog_log_text(handle, "line 9"); });
    std::string expect;
    for (int i = 0; i < 10; ++i) expect += "line " + std::to_string(i) + '\3';
    EXPECT_EQ(read_file("/datatx/app1/app1.log"), expect);
    // Many more lines: the file keeps the newest records, never over 1024.
    rig_.on_chip([&] {
        for (int i = 0; i < 400; ++i) zvflog_log_text(handle, ("record number " + std::to_string(i)).c_str());
    });
    const std::string log = read_file("/datatx/app1/app1.log");
    EXPECT_LE(log.size(), 1024u);
    EXPECT_NE(log.find("record number 399\3"), std::string::npos);
    EXPECT_EQ(log.back(), '\3');
    // The host mirror: one log packet of type 5 per line while host log is on.
    rig_.send(packet(kSession, 6, 0, 0, ""));
    // The text goes through the formatter without arguments, so %d comes out as 0.
    rig_.on_chip([&] { zvflog_log_text(handle, "to host %d"); });
    Reply r;
    ASSERT_TRUE(rig_.read_packet(&r));
    EXPECT_EQ(r.type, 5);
    EXPECT_EQ(r.session, 1);
    EXPECT_EQ(r.payload, "to host 0");
    rig_.on_chip([&] {
        EXPECT_EQ(zvflog_deregister_app(handle), 0);
        // The first call took the record off the list, so the handle is now unknown; zero is
        // refused before any lookup.
        EXPECT_EQ(zvflog_deregister_app(handle), -7);
        EXPECT_EQ(zvflog_deregister_app(0), -2);
    });
    // Module calls from outside a module: every pointer is refused.
    rig_.on_chip([&] {
        // No module is calling here, so the nonzero addresses fail the memory check, and the zero
        // descriptor is refused as well. An id outside the logging set gives 1 instead.
        EXPECT_EQ(zvflog_module_call_handler(66388, 0x1000, 0x2000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
        EXPECT_EQ(zvflog_module_call_handler(66336, 0x1000, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
        EXPECT_EQ(zvflog_module_call_handler(66336, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
        EXPECT_EQ(zvflog_module_call_handler(66337, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 1);
    });
}

TEST_F(ZvflogTest, LogPullFlushesAndLogConfigurationChangesTheThreshold) {
    uint32_t handle = 0;
    rig_.on_chip([&] { zvflog_register_app(&handle, "app2"); });
    std::string cfg = "app2:";
    // The lengths are given explicitly because the zero bytes would otherwise end the strings. The
    // first field is the threshold, 2, lowest byte first.
    cfg += std::string("\x02\0\0\0", 4) + ":" + std::string("\x40\0\0\0", 4);
    rig_.send(packet(kSession, 34, 0, 0, cfg));
    EXPECT_EQ(rig_.answer(), 1);
    rig_.on_chip([&] {
        zvflog_log_text(handle, "a");
        zvflog_log_text(handle, "b");
    });
    EXPECT_EQ(read_file("/datatx/app2/app2.log"), "a\3b\3");
    // One line is below the threshold of 2, so it stays in the buffer until the log pull flushes
    // it.
    rig_.on_chip([&] { zvflog_log_text(handle, "c"); });
    std::string base, data;
    std::vector<Reply> parts;
    // The log is asked for by application name, and the pull must flush first: the answer includes
    // "c", which was not in the file.
    rig_.send(packet(kSession, 29, 0, 0, "app2"));
    Reply r;
    ASSERT_TRUE(rig_.read_packet(&r));
    EXPECT_EQ(r.payload, "app2.log");
    ASSERT_TRUE(rig_.read_packet(&r));
    EXPECT_EQ(r.payload, "a\3b\3c\3");
    // A configuration for an application that was never registered is answered 1 as well.
    rig_.send(packet(kSession, 34, 0, 0, "nobody:"));
    EXPECT_EQ(rig_.answer(), 1);
}

// Many packets back to back: the pushed bytes arrive whole, one unit per
// packet, none lost. Then a pull while the host does not read: the line
// holds the chip's transmitter once the pty is full, and when the host reads
// again every packet comes byte for byte.
TEST_F(ZvflogTest, FloodOfAPushAndAPausedPull) {
    const std::string data = pattern(24000, 9);
    const uint32_t units_before = zvflog_testing_units();
    EXPECT_EQ(push(2, "flood.bin", data), 1);
    // One unit for the name and 24000 / 500 = 48 for the data.
    EXPECT_EQ(zvflog_testing_units() - units_before, 1u + 48u);
    EXPECT_EQ(zvflog_testing_units_lost(), 0u);
    EXPECT_EQ(read_file("/datatx/flood.bin"), data);

    // Rounds up: 24000 bytes need 49 data packets, 48 full ones and one of 480 bytes, and the name
    // packet makes 50.
    const size_t packets = 1 + (data.size() + 489) / 490;
    // A packet has a 12-byte header and "flood.bin" is 9 bytes long, so the sum is 21 + 49 * 12 +
    // 24000 = 24609.
    const size_t expect_bytes = 12 + 9 + (packets - 1) * 12 + data.size();
    const size_t sent_before = rig_.sent();
    ASSERT_TRUE(rig_.send(packet(kSession, 3, 1, 0, "flood.bin")));
    // The reader stays paused until the chip has sent it all or the full pty
    // holds its transmitter (nothing sent for a second).
    size_t last = rig_.sent();
    // quiet adds up the milliseconds without progress and returns to 0 whenever the sent count
    // moves; waited caps the whole pause at a minute of sleeps.
    for (int quiet = 0, waited = 0; rig_.sent() - sent_before < expect_bytes && quiet < 1000 && waited < 60000;
         waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const size_t now = rig_.sent();
        quiet = now == last ? quiet + 10 : 0;
        last = now;
    }
    Reply r;
    ASSERT_TRUE(rig_.read_packet(&r));
    EXPECT_EQ(r.number, 1);
    EXPECT_EQ(r.payload, "flood.bin");
    std::string back;
    uint16_t expect = 2;
    while (back.size() < data.size() && rig_.read_packet(&r, 5000)) {
        // Consecutive numbers show that no packet was lost or repeated while the line was held.
        EXPECT_EQ(r.number, expect++);
        EXPECT_EQ(r.total, data.size());
        back += r.payload;
    }
    EXPECT_EQ(back.size(), data.size());
    // A plain comparison, so a mismatch does not print 24000 bytes; the size check above gives the
    // first hint.
    EXPECT_TRUE(back == data);
    // Nothing may follow the last packet, and the sent count must match the computed total
    // exactly.
    EXPECT_EQ(rig_.drain(100), 0u);
    EXPECT_EQ(rig_.sent() - sent_before, expect_bytes);
    EXPECT_EQ(zvflog_testing_units_lost(), 0u);
}

TEST(ZvflogConfigTest, OnlyAConfigurationBeginningWithOneStartsTheService) {
    const ZvTempDir temp("zvflog_cfg");
    const std::string &dir = temp.path();
    // A leading 0 and an empty configuration must both leave the service off. The directory is
    // shared, so each rig is stopped before the next one starts.
    for (const char *text : {"0;UART", ""}) {
        Rig rig;
        ASSERT_TRUE(rig.start(dir, text));
        EXPECT_FALSE(rig.service_started()) << text;
        rig.stop();
    }
}

}  // namespace

namespace {

// The host tool as a user runs it, against the service on the pty.
std::string run_tool(const std::string &args, int *status) {
    // Error output is merged in, so an expected "1\n" also proves that the tool printed no
    // complaint.
    const std::string cmd = std::string(FLOG_CLIENT_BIN) + " " + args + " 2>&1";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    // status is not set on this path, which is why callers start it at -1.
    if (p == nullptr) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    *status = pclose(p);
    return out;
}

TEST(ZvflogClientTest, HelloPushPullAndDeleteWithTheHostTool) {
    const ZvTempDir temp("zvflog_client");
    const std::string &dir = temp.path();
    Rig rig;
    ASSERT_TRUE(rig.start(dir));
    // A pty shows the host nothing of the line's progress: the pause after
    // each packet is all that tells one from the next, so it is made long
    // enough for a loaded machine.
    const std::string port = "--port " + rig.link() + " --gap 60";
    const std::string local = dir + "/big.bin", back = dir + "/back.bin";
    const std::string data = pattern(1200, 5);
    FILE *f = fopen(local.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    int status = -1;
    // Each command is a separate run of the tool, so the service has to accept a new session each
    // time.
    EXPECT_EQ(run_tool(port + " hello", &status), "1\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(run_tool(port + " push " + local, &status), "1\n");
    EXPECT_EQ(run_tool(port + " pull big.bin " + back, &status), "1\n");
    // Opened as binary and read through stream iterators, which skip no whitespace, so each byte
    // is compared.
    std::ifstream in(back, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, data);
    EXPECT_EQ(run_tool(port + " delete big.bin", &status), "1\n");
    EXPECT_EQ(run_tool(port + " delete big.bin", &status), "255\n");
    // The tool's exit status has to report the refusal too, not just its printed answer.
    EXPECT_NE(status, 0);
    // The extra argument is the name on the chip; one that leaves the directory is refused.
    EXPECT_EQ(run_tool(port + " push " + local + " ../big.bin", &status), "255\n");
    rig.stop();
}

// A module writing log lines without pause while the host mirrors them:
// `log-on` shows them whole and turns the mirror off as it ends, so the
// transfers that follow on the same line get their own answers, byte for
// byte, however many lines were still on their way.
TEST(ZvflogClientTest, MirroredLogLinesNeverBreakTheTransfersAfterThem) {
    const ZvTempDir temp("zvflog_mirror");
    const std::string &dir = temp.path();
    Rig rig;
    ASSERT_TRUE(rig.start(dir));
    const std::string port = "--port " + rig.link() + " --gap 60";
    const std::string local = dir + "/big.bin", back = dir + "/back.bin";
    const std::string data = pattern(1200, 9);
    {
        std::ofstream f(local, std::ios::binary);
        f.write(data.data(), std::streamsize(data.size()));
    }
    uint32_t handle = 0;
    rig.on_chip([&] { ASSERT_EQ(zvflog_register_app(&handle, "ticker"), 0); });
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    // Logs a numbered line about every 3 ms, through on_chip like the other chip calls. The
    // atomics are shared with the test's thread, which ends the loop through stop.
    std::thread ticker([&] {
        while (!stop) {
            const std::string line = "tick " + std::to_string(written.load());
            rig.on_chip([&] { zvflog_log_text(handle, line.c_str()); });
            ++written;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    // Each line of the tool's output but the answer is a whole log line.
    auto lines_of = [](const std::string &out) {
        std::istringstream in(out);
        std::vector<std::string> all;
        for (std::string l; std::getline(in, l);) all.push_back(l);
        return all;
    };
    // Accepts "tick 42" but not "tick " or "tick 4tick 5", so cut and merged lines both fail.
    auto whole = [](const std::string &l) {
        return l.rfind("tick ", 0) == 0 && l.size() > 5 && l.find_first_not_of("0123456789", 5) == std::string::npos;
    };
    int status = -1;
    // Repeated so that the mirror is turned on and off several times while the ticker keeps
    // writing.
    for (int round = 0; round < 3; ++round) {
        const std::vector<std::string> shown = lines_of(run_tool(port + " log-on 1", &status));
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(shown.empty()) << "no log line in round " << round;
        for (const std::string &l : shown) EXPECT_TRUE(whole(l)) << l;
        for (const char *cmd : {" push ", " pull "}) {
            const std::string args = std::string(cmd) == " push " ? local : "big.bin " + back;
            const std::string out = run_tool(port + cmd + args, &status);
            EXPECT_EQ(status, 0) << cmd << out;
            const std::vector<std::string> all = lines_of(out);
            ASSERT_FALSE(all.empty()) << cmd;
            // Leftover log lines may come before the answer but not after it, and the loop below
            // requires each of them to be whole.
            EXPECT_EQ(all.back(), "1") << cmd << ":\n" << out;
            for (size_t i = 0; i + 1 < all.size(); ++i) EXPECT_TRUE(whole(all[i])) << cmd << ": " << all[i];
        }
        std::ifstream in(back, std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), data);
    }
    stop = true;
    // The ticker uses the rig, so it has to end before the rig is stopped.
    ticker.join();
    // Guards against a test that passes because nothing was logged.
    EXPECT_GT(written.load(), 0);
    rig.stop();
}

}  // namespace
