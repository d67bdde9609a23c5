#include "sim_control.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "zv_temp_dir.h"

namespace {

int connect_to(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until a line "ok" or "error: ..." ends a reply.
std::string reply(int fd) {
    std::string out;
    char c;
    while (read(fd, &c, 1) == 1) {
        out.push_back(c);
        if (c != '\n') continue;
        size_t start = out.rfind('\n', out.size() - 2);
        std::string last = out.substr(start == std::string::npos ? 0 : start + 1);
        if (last == "ok\n" || last.rfind("error: ", 0) == 0) break;
    }
    return out;
}

class ControlSocket : public testing::Test {
protected:
    void SetUp() override {
        ctl.add("echo", "repeat the arguments", [](const std::string &args, std::string &out) {
            out += "<" + args + ">\n";
            return true;
        });
        ctl.add("fail", "always fails", [](const std::string &, std::string &out) {
            out += "detail\nnot today\n";
            return false;
        });
        ctl.add("status", "takes no arguments", [](std::string &out) {
            out += "fine\n";
            return true;
        });
        path = dir.path() + "/apps.ctl";
        ASSERT_EQ(0, ctl.open(path));
    }
    const ZvTempDir dir{"sim_ctl"};   // goes after the socket in it is closed
    SimControlSocket ctl;
    std::string path;
};

TEST_F(ControlSocket, ServesRequestLinesOverARealSocket) {
    int fd = connect_to(path);
    ASSERT_GE(fd, 0);
    // Several requests in one write, one split across writes, CRLF endings.
    std::string batch = "echo a  b\r\nhelp\nfail\nnope x\nec";
    ASSERT_EQ(ssize_t(batch.size()), write(fd, batch.data(), batch.size()));
    EXPECT_EQ("<a  b>\nok\n", reply(fd));
    EXPECT_EQ("help - list the commands\necho - repeat the arguments\nfail - always fails\n"
              "status - takes no arguments\nok\n",
              reply(fd));
    EXPECT_EQ("detail\nerror: not today\n", reply(fd));
    EXPECT_EQ("error: unknown command \"nope\"\n", reply(fd));
    ASSERT_EQ(3, write(fd, "ho\n", 3));
    EXPECT_EQ("<>\nok\n", reply(fd));

    // A second client is served while the first stays connected.
    int fd2 = connect_to(path);
    ASSERT_GE(fd2, 0);
    ASSERT_EQ(7, write(fd2, "echo 2\n", 7));
    EXPECT_EQ("<2>\nok\n", reply(fd2));
    close(fd2);
    close(fd);
}

TEST_F(ControlSocket, OverlongLineIsRefusedAndTheServerGoesOn) {
    int fd = connect_to(path);
    ASSERT_GE(fd, 0);
    std::string junk(10000, 'x');
    ASSERT_EQ(ssize_t(junk.size()), write(fd, junk.data(), junk.size()));
    EXPECT_EQ("error: line too long\n", reply(fd));
    close(fd);
    fd = connect_to(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(7, write(fd, "echo y\n", 7));
    EXPECT_EQ("<y>\nok\n", reply(fd));
    close(fd);
}

TEST_F(ControlSocket, ACommandWithoutArgumentsRefusesTrailingWords) {
    EXPECT_EQ("fine\nok\n", ctl.execute("status"));
    EXPECT_EQ("fine\nok\n", ctl.execute("  status  \r"));
    EXPECT_EQ("error: usage: status (no arguments)\n", ctl.execute("status xxxx"));
    EXPECT_EQ("error: usage: status (no arguments)\n", ctl.execute("status  ok"));
}

// A client that writes without reading is dropped once its unread replies
// pass the bound; the others never wait on it.
TEST_F(ControlSocket, AClientThatNeverReadsHoldsNoOtherUp) {
    const int hog = connect_to(path);
    ASSERT_GE(hog, 0);
    const int other = connect_to(path);
    ASSERT_GE(other, 0);
    std::string flood;
    while (flood.size() < 100 * 1024) flood += "help\n";
    size_t sent = 0;
    while (sent < flood.size()) {
        const ssize_t n = send(hog, flood.data() + sent, flood.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;   // dropped: its socket is closed
        sent += size_t(n);
    }
    EXPECT_GT(sent, 0u);
    // A server that waited on the first client would not answer at all:
    // a read gives up after a second.
    const timeval limit = {1, 0};
    ASSERT_EQ(0, setsockopt(other, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit));
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(7, write(other, "status\n", 7));
        EXPECT_EQ("fine\nok\n", reply(other)) << "request " << i;
        slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    }
    RecordProperty("slowest_status_us",
                   int(std::chrono::duration_cast<std::chrono::microseconds>(slowest).count()));
    // The client that never reads is dropped once its unread replies pass
    // the bound: its end of the socket sees the server's close (poll says
    // so without reading).
    pollfd hup = {hog, POLLRDHUP, 0};
    ASSERT_EQ(1, poll(&hup, 1, 10000));
    EXPECT_NE(0, hup.revents & (POLLRDHUP | POLLHUP));
    // The other is still served.
    ASSERT_EQ(7, write(other, "status\n", 7));
    EXPECT_EQ("fine\nok\n", reply(other));
    close(hog);
    close(other);
}

// Each client is served on its own: while one client's command runs for
// 4 s, and another's never ends (until the test lets it), a third client's
// status answers at once, again and again.
TEST(ControlSocketClients, ALongOrStuckCommandHoldsUpOnlyItsOwnClient) {
    const ZvTempDir dir{"sim_ctl_clients"};
    std::mutex mu;
    std::condition_variable cv;
    bool let_go = false;
    SimControlSocket ctl;
    ctl.add("sleep", "MS: take that long", [](const std::string &args, std::string &out) {
        std::this_thread::sleep_for(std::chrono::milliseconds(atoi(args.c_str())));
        out += "slept\n";
        return true;
    });
    ctl.add("stuck", "never ends on its own", [&](std::string &out) {
        std::unique_lock<std::mutex> held(mu);
        cv.wait(held, [&] { return let_go; });
        out += "let go\n";
        return true;
    });
    ctl.add("status", "at once", [](std::string &out) {
        out += "fine\n";
        return true;
    });
    const std::string path = dir.path() + "/apps.ctl";
    ASSERT_EQ(0, ctl.open(path));
    const int slow = connect_to(path), stuck = connect_to(path), other = connect_to(path);
    ASSERT_GE(slow, 0);
    ASSERT_GE(stuck, 0);
    ASSERT_GE(other, 0);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(11, write(slow, "sleep 4000\n", 11));
    ASSERT_EQ(6, write(stuck, "stuck\n", 6));
    usleep(100 * 1000);   // both commands running
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 10; ++i) {
        const auto t = std::chrono::steady_clock::now();
        ASSERT_EQ(7, write(other, "status\n", 7));
        EXPECT_EQ("fine\nok\n", reply(other)) << "request " << i;
        slowest = std::max(slowest, std::chrono::steady_clock::now() - t);
        usleep(100 * 1000);
    }
    RecordProperty("slowest_status_us",
                   int(std::chrono::duration_cast<std::chrono::microseconds>(slowest).count()));
    EXPECT_LT(slowest, std::chrono::milliseconds(100));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000));   // all before the sleep ended
    EXPECT_EQ("slept\nok\n", reply(slow));
    {
        std::lock_guard<std::mutex> held(mu);
        let_go = true;
    }
    cv.notify_all();
    EXPECT_EQ("let go\nok\n", reply(stuck));
    close(slow);
    close(stuck);
    close(other);
}

TEST_F(ControlSocket, ReplacesAStaleSocketAndRemovesItOnClose) {
    ctl.close();
    struct stat st;
    EXPECT_NE(0, stat(path.c_str(), &st));
    // A file left by a run that died.
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    ASSERT_EQ(0, ctl.open(path));
    EXPECT_EQ("<z>\nok\n", ctl.execute("echo z"));
    EXPECT_EQ("", ctl.execute("   "));
    EXPECT_EQ(-ENAMETOOLONG, ctl.open(std::string(200, 'p')));
}

}  // namespace
