// The run command boots the module through every start-up group: the image's
// F3 messages, shown as text, have groups 0 to 7 begin in order and start-up
// reach its end.
#include <gtest/gtest.h>

#include "temp_dir.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr int kBootBoundMs = 60000;   // a bound only: a stuck boot fails
constexpr int kStopBoundMs = 20000;
// The start-up framework's F3 messages (subsystem 100) as the image's text
// output shows them, after the time and source position: level, subsystem,
// text.
constexpr char kEnd[] = " HIGH ss=100: initialization ends state 255\n";

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// zv_launch in a fresh run directory, its output and its children's read
// through one pipe.
class Module {
public:
    ~Module() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    bool start() {
        if (tmp_.path().empty()) return false;
        const std::string run = tmp_.path() + "/run";
        int p[2];
        if (pipe(p) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(p[1], 1);
            dup2(p[1], 2);
            close(p[0]);
            close(p[1]);
            execl(ZV_LAUNCH, "zv_launch", "--dir", run.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(p[1]);
        out_ = p[0];
        return pid_ > 0;
    }
    bool wait_for(const std::string &text, int bound_ms) {
        const int64_t deadline = now_ms() + bound_ms;
        while (output_.find(text) == std::string::npos) {
            const int64_t left = deadline - now_ms();
            if (left <= 0 || !read_some(int(left))) return false;
        }
        return true;
    }
    // Stops the launcher (and so the chip); its exit status, -1 past the bound.
    int stop(int bound_ms) {
        kill(pid_, SIGINT);
        const int64_t deadline = now_ms() + bound_ms;
        while (now_ms() < deadline) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            read_some(50);
        }
        return -1;
    }
    const std::string &output() const { return output_; }

private:
    TempDir tmp_{"zv_boot"};   // goes after the launcher has been stopped
    bool read_some(int wait_ms) {
        struct pollfd p = {out_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return false;
        char buf[4096];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        output_.append(buf, size_t(n));
        return true;
    }
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

TEST(SystemBoot, StartUpRunsGroups0To7AndReachesItsEnd) {
    Module r;
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
    const std::string &out = r.output();
    size_t last = 0;
    for (int g = 0; g < 8; ++g) {
        const size_t at = out.find(" HIGH ss=100: initialization begins group " + std::to_string(g) + "\n");
        ASSERT_NE(at, std::string::npos) << "group " << g << "\n" << out;
        EXPECT_GT(at, last) << "group " << g;
        last = at;
    }
    EXPECT_GT(out.find(kEnd), last);
    // Every task of the last group was released: it had hand-shaken.
    EXPECT_NE(out.find(" MED ss=100: handshake group 7 task_hash bd46ed0 task_name psm_test_app\n"),
              std::string::npos);
    EXPECT_EQ(out.find("chip reset"), std::string::npos) << out;
    const int status = r.stop(kStopBoundMs);
    ASSERT_NE(status, -1) << r.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.output();
}

}  // namespace
