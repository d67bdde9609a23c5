// The NMEA output on a real pty: with nobody reading, the line and the queue
// fill and further sentences are dropped whole, the ones kept arrive byte
// for byte and in order; read at pace, a flood arrives whole with nothing
// dropped.
#include "nmea_out.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string sentence(size_t i) {
    char body[120];
    snprintf(body, sizeof body, "$GPTXT,%06zu,%s", i, std::string(20 + i % 50, char('A' + i % 26)).c_str());
    return std::string(body) + "\r\n";
}

// Reads what the line holds until it stays quiet for quiet_ms.
std::string read_quiet(int fd, int quiet_ms) {
    std::string got;
    char buf[4096];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, quiet_ms) <= 0) return got;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return got;
        got.append(buf, size_t(n));
    }
}

template <typename F>
bool settles(F value, int bound_ms) {
    auto last = value();
    for (int waited = 0; waited < bound_ms; waited += 200) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto now = value();
        if (now == last) return true;
        last = now;
    }
    return false;
}

TEST(NmeaOut, UnreadLineDropsWholeSentencesAndAPacedFloodArrivesWhole) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    nmea_out_start(master);

    // Nobody reads: the line's buffer and then the queue fill.
    constexpr size_t kUnread = 4000;   // about 400 KiB, several times both
    for (size_t i = 0; i < kUnread; ++i) {
        const std::string s = sentence(i);
        nmea_out_write(s.data(), s.size());
    }
    ASSERT_TRUE(settles([] { return nmea_out_counts().sentences; }, 10000));
    NmeaOutCounts c = nmea_out_counts();
    EXPECT_GT(c.dropped, 0u);
    // The reader comes: the kept sentences arrive whole, in order, each
    // byte as written; every sentence is either delivered or counted as
    // dropped.
    std::string got = read_quiet(slave, 1000);
    c = nmea_out_counts();
    EXPECT_EQ(c.sentences + c.dropped, kUnread);
    EXPECT_EQ(c.bytes, got.size());
    size_t whole = 0;
    long last = -1;
    for (size_t at = 0, end; at < got.size(); at = end + 2) {
        end = got.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "a cut sentence at " << at;
        const long index = strtol(got.c_str() + at + 7, nullptr, 10);
        ASSERT_GT(index, last) << "out of order at " << at;
        ASSERT_EQ(got.substr(at, end + 2 - at), sentence(size_t(index))) << "changed at " << at;
        last = index;
        ++whole;
    }
    EXPECT_EQ(whole, c.sentences);

    // Read at pace: a flood of the same size, byte for byte, none dropped.
    const NmeaOutCounts before = nmea_out_counts();
    std::string flood;
    got.clear();
    std::thread reader([&] { got = read_quiet(slave, 3000); });
    for (size_t i = 0; i < kUnread; ++i) {
        const std::string s = sentence(kUnread + i);
        flood += s;
        nmea_out_write(s.data(), s.size());
        // Never more than about 200 sentences ahead of the line.
        while (i + 1 - (nmea_out_counts().sentences - before.sentences) > 200)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
    c = nmea_out_counts();
    EXPECT_EQ(c.dropped, before.dropped);
    EXPECT_EQ(c.sentences - before.sentences, kUnread);
    EXPECT_EQ(got.size(), flood.size());
    EXPECT_TRUE(got == flood);
    close(slave);
}

}  // namespace
