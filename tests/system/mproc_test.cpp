// The whole chip's shared state bits: modem_sim lays shared memory out and
// boots, the image reaches the modem's SMSM and SMP2P state through the
// same file, and a killed modem_sim shows in the image as the modem's state
// bits going down while the image runs on.
#include <gtest/gtest.h>

#include "temp_dir.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr int kBoundMs = 60000;   // bounds only: a stuck run fails, never waits for ever

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// zv_launch in a fresh run directory, with its children's output.
class Chip {
public:
    ~Chip() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    bool start() {
        if (tmp_.path().empty()) return false;
        dir_ = tmp_.path() + "/run";
        int p[2];
        if (pipe(p) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(p[1], 1);
            dup2(p[1], 2);
            close(p[0]);
            close(p[1]);
            execl(ZV_LAUNCH, "zv_launch", "--dir", dir_.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(p[1]);
        out_ = p[0];
        return pid_ > 0;
    }
    bool wait_for(const std::string &text) {
        const int64_t deadline = now_ms() + kBoundMs;
        while (output_.find(text) == std::string::npos) {
            const int64_t left = deadline - now_ms();
            struct pollfd p = {out_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, int(left)) <= 0) return false;
            char buf[4096];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            output_.append(buf, size_t(n));
        }
        return true;
    }
    pid_t child(const std::string &name) const {
        const std::string mark = "zv_launch: " + name + " started, pid ";
        const size_t at = output_.rfind(mark);
        return at == std::string::npos ? -1 : pid_t(atoi(output_.c_str() + at + mark.size()));
    }
    std::string control(const std::string &request) const {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s/apps.ctl", dir_.c_str());
        std::string reply;
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            write(fd, request.data(), request.size()) == ssize_t(request.size())) {
            shutdown(fd, SHUT_WR);
            char buf[512];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) reply.append(buf, size_t(n));
        }
        close(fd);
        return reply;
    }
    int stop() {
        kill(pid_, SIGINT);
        const int64_t deadline = now_ms() + kBoundMs;
        while (now_ms() < deadline) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // What it wrote before it ended is in the pipe already.
                while (read_pending()) {
                }
                return status;
            }
            wait_for("\x01");   // keeps reading; the text never comes
        }
        return -1;
    }
    const std::string &output() const { return output_; }

private:
    bool read_pending() {
        struct pollfd p = {out_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return false;
        char buf[4096];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        output_.append(buf, size_t(n));
        return true;
    }
    TempDir tmp_{"zv_mproc"};   // goes after the launcher has been stopped
    pid_t pid_ = -1;
    int out_ = -1;
    std::string dir_;
    std::string output_;
};

TEST(ModemStateBits, ImageReachesTheModemsStateAndSeesItGoDown) {
    Chip chip;
    ASSERT_TRUE(chip.start());
    // Both sides of both protocols, through the one shared file.
    for (const char *line : {"modem_sim: modem booted: SMSM state 0x08000009, SMP2P table published",
                             "modem_sim: apps SMSM state 0x00000000 -> 0x08000001",
                             "apps_image: modem SMSM state 0x08000009\n",
                             "apps_image: SMP2P with the modem open, \"slave-kernel\" 0x0",
                             "modem_sim: apps SMP2P entry \"master-kernel\" 0x0 -> 0x0"})
        ASSERT_TRUE(chip.wait_for(line)) << line << "\n" << chip.output();

    const pid_t modem = chip.child("modem_sim");
    ASSERT_GT(modem, 0) << chip.output();
    ASSERT_EQ(0, kill(modem, SIGKILL));
    for (const char *line : {"modem_sim: modem down: its state bits are cleared",
                             "apps_image: modem SMSM state 0x08000009 -> 0x00000000",
                             "zv_launch: modem_sim ended (signal Killed); apps_image runs on"})
        ASSERT_TRUE(chip.wait_for(line)) << line << "\n" << chip.output();
    // The image is still there and answering.
    const std::string status = chip.control("status\n");
    EXPECT_NE(std::string::npos, status.find("uptime")) << status;

    const int status_code = chip.stop();
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
    EXPECT_NE(std::string::npos, chip.output().find("zv_launch: stopped")) << chip.output();
}

}  // namespace
