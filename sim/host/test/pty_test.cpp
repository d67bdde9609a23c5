/*
 * Runs SimPty against real pseudo-terminals, with the test itself playing the terminal program
 * that opens the far side. Bytes written there come back through the receive callback into
 * Received, where the test thread waits for them under a mutex; bytes sent the other way are read
 * straight from the descriptor. Further cases fill a line nobody reads, refuse bad names and
 * replace a leftover link.
 */
#include "sim_pty.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "zv_temp_dir.h"

namespace {

struct Received {
    std::mutex mu;
    std::condition_variable cv;
    std::string bytes;
    static void take(void *ctx, const uint8_t *data, size_t n) {
        auto *self = static_cast<Received *>(ctx);
        std::lock_guard<std::mutex> g(self->mu);
        self->bytes.append(reinterpret_cast<const char *>(data), n);
        self->cv.notify_all();
    }
    // The string is never cleared, so n counts from the start: after 256 bytes, waiting for three
    // more means asking for 259.
    std::string wait_for(size_t n) {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return bytes.size() >= n; });
        return bytes;
    }
};

// Opens the link as a terminal program would, in raw mode.
int open_far_side(const std::string &link) {
    int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    struct termios t;
    tcgetattr(fd, &t);
    // Without raw mode the terminal would echo input, translate line ends and hold bytes back
    // until a newline.
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

std::string read_exactly(int fd, size_t n) {
    std::string out;
    while (out.size() < n) {
        char buf[256];
        // One read may return only part of what was sent, hence the loop; an error or end of file
        // leaves the result short, and the caller's comparison fails.
        ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0) break;
        out.append(buf, size_t(got));
    }
    return out;
}

TEST(Pty, LinkedLineCarriesBytesBothWaysAndSurvivesReopen) {
    const ZvTempDir temp("sim_pty");
    const std::string &dir = temp.path();
    Received rx;
    SimPty pty;
    ASSERT_EQ(0, pty.open(dir.c_str(), "uart1", Received::take, &rx));
    EXPECT_EQ(dir + "/tty/uart1", pty.link_path());
    char target[128] = {};
    // readlink() adds no NUL; the zeroed array and the byte held back supply it.
    ASSERT_GT(readlink(pty.link_path().c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(pty.device_path(), target);

    int far = open_far_side(pty.link_path());
    ASSERT_GE(far, 0);
    // Every byte value crosses unchanged (raw line, no echo or translation).
    std::string all;
    // Includes control codes such as 0x03 and 0x04, which a line not in raw mode would act on
    // instead of passing.
    for (int i = 0; i < 256; ++i) all.push_back(char(i));
    ASSERT_EQ(ssize_t(all.size()), write(far, all.data(), all.size()));
    EXPECT_EQ(all, rx.wait_for(all.size()));

    const uint8_t hello[] = {'A', 'T', '\r', '\n', 0x00, 0xFF};
    EXPECT_EQ(long(sizeof hello), pty.write(hello, sizeof hello));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(hello), sizeof hello),
              read_exactly(far, sizeof hello));

    // A far-side program that hangs up and another that opens later.
    close(far);
    far = open_far_side(pty.link_path());
    ASSERT_GE(far, 0);
    ASSERT_EQ(3, write(far, "xyz", 3));
    EXPECT_EQ(all + "xyz", rx.wait_for(all.size() + 3));
    close(far);

    pty.close();
    struct stat st;
    // lstat() looks at the link itself, so one left dangling would still be found.
    EXPECT_NE(0, lstat((dir + "/tty/uart1").c_str(), &st));
}

TEST(Pty, FullLineTakesWhatFitsWithoutBlocking) {
    SimPty pty;
    ASSERT_EQ(0, pty.open(nullptr, "diag", nullptr, nullptr));
    EXPECT_TRUE(pty.link_path().empty());
    // Nobody reads the far side: the buffer fills and write returns 0.
    std::string chunk(4096, 'x');
    long total = 0, n;
    int rounds = 0;
    // The round limit stops a line that never fills after about 40 MB; n is then still positive
    // and the check for 0 fails.
    while ((n = pty.write(reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size())) > 0 &&
           rounds++ < 10000)
        total += n;
    EXPECT_EQ(0, n);
    EXPECT_GT(total, 0);
}

TEST(Pty, RejectsBadNamesAndReplacesStaleLinks) {
    const ZvTempDir temp("sim_pty");
    const std::string &dir = temp.path();
    SimPty pty;
    for (const char *bad : {"", "a/b"}) EXPECT_EQ(-EINVAL, pty.open(dir.c_str(), bad, nullptr, nullptr));
    EXPECT_EQ(-EINVAL, pty.open(dir.c_str(), nullptr, nullptr, nullptr));

    ASSERT_EQ(0, mkdir((dir + "/tty").c_str(), 0755));
    // The target does not exist, so only replacing the link can make the later readlink() match.
    ASSERT_EQ(0, symlink("/dev/pts/nonexistent", (dir + "/tty/usb-modem").c_str()));
    ASSERT_EQ(0, pty.open(dir.c_str(), "usb-modem", nullptr, nullptr));
    char target[128] = {};
    ASSERT_GT(readlink(pty.link_path().c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(pty.device_path(), target);
}

}  // namespace
