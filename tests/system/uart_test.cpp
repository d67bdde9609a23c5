// The run command's UART lines: a pty per line in the run directory, listed
// at start, held by the launcher so that a terminal left open on one stays
// connected while the chip restarts, and the control socket's view of them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "chip_runner.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStartUpEnd;
using system_test::kStopBoundMs;

std::string link_target(const std::string &path) {
    char buf[PATH_MAX] = {};
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

// How many pty masters the process holds open.
int pty_masters(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.' && link_target(dir + "/" + e->d_name) == "/dev/ptmx") ++n;
        closedir(d);
    }
    return n;
}

bool hung_up(int fd) {
    struct pollfd p = {fd, POLLOUT, 0};
    return poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLERR)) != 0;
}

TEST(RunUart, ATerminalOnUart1StaysConnectedWhileTheChipRestarts) {
    TempDir tmp("zv_uart");
    ASSERT_FALSE(tmp.path().empty());
    ChipRunner chip;
    ASSERT_TRUE(chip.start_in(tmp.path() + "/run"));
    ASSERT_TRUE(chip.wait_for(kStartUpEnd, kBootBoundMs)) << chip.output();
    const std::string link = chip.dir() + "/tty/uart1";
    const std::string device = link_target(link);
    ASSERT_EQ(device.rfind("/dev/pts/", 0), 0u) << device;
    EXPECT_NE(chip.output().find(link + " -> " + device), std::string::npos) << chip.output();
    EXPECT_NE(chip.output().find("tty/uart2 -> /dev/pts/"), std::string::npos) << chip.output();
    // The four lines, the location engine's NMEA line and the ten USB
    // serial functions' host ends (held whether or not the composition has
    // the function).
    EXPECT_EQ(pty_masters(chip.child("apps_image")), 15);

    const int term = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(term, 0);
    EXPECT_EQ(write(term, "AT\r", 3), 3);
    chip.control("pshold\n");
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBootBoundMs, 2)) << chip.output();
    ASSERT_TRUE(chip.wait_for(kStartUpEnd, kBootBoundMs, 2)) << chip.output();

    // The same line, still open at both ends; the new boot holds its end.
    EXPECT_EQ(link_target(link), device);
    EXPECT_FALSE(hung_up(term));
    EXPECT_EQ(write(term, "AT\r", 3), 3);
    EXPECT_EQ(pty_masters(chip.child("apps_image")), 15);
    EXPECT_EQ(chip.control("uart 1\n"), "uart1: not clocked, 8N1, ready line down, cts up, break off, dropped 0\nok\n");
    close(term);

    const int code = chip.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << chip.output();
    EXPECT_EQ(link_target(link), "");   // the run's ptys go with it
}

}  // namespace
