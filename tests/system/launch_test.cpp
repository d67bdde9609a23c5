// The run command end to end: both processes boot in a fresh run directory,
// a PS_HOLD drop restarts the chip with its reason, the flash image
// survives, and stopping the launcher leaves no process behind.
#include "sim_shm.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr int kBootBoundMs = 60000;  // bounds only: a stuck run fails, never waits for ever
constexpr int kStopBoundMs = 20000;

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

size_t count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

// zv_launch with its output (and its children's) captured.
class Launcher {
public:
    ~Launcher() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    bool start(const std::vector<std::string> &args) {
        int p[2];
        if (pipe(p) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(p[1], 1);
            dup2(p[1], 2);
            close(p[0]);
            close(p[1]);
            std::vector<char *> argv = {const_cast<char *>("zv_launch")};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(ZV_LAUNCH, argv.data());
            _exit(127);
        }
        close(p[1]);
        out_ = p[0];
        return pid_ > 0;
    }
    // Reads output until it holds `times` copies of text, or EOF, or the bound.
    bool wait_for(const std::string &text, size_t times, int bound_ms) {
        int64_t deadline = now_ms() + bound_ms;
        while (count(output_, text) < times) {
            if (!read_some(int(deadline - now_ms()))) return false;
        }
        return true;
    }
    // Reads to EOF: every process that shared the output has ended.
    bool drain(int bound_ms) {
        int64_t deadline = now_ms() + bound_ms;
        while (read_some(int(deadline - now_ms()))) {
        }
        return eof_;
    }
    // Exit status, or -1 when it did not end within the bound.
    int wait_exit(int bound_ms) {
        int64_t deadline = now_ms() + bound_ms;
        while (now_ms() < deadline) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // What it wrote before it ended is in the pipe already.
                while (read_pending()) {
                }
                return status;
            }
            read_some(50);
        }
        return -1;
    }
    pid_t pid() const { return pid_; }
    const std::string &output() const { return output_; }

private:
    bool read_some(int wait_ms) { return wait_ms > 0 && read_within(wait_ms); }
    bool read_pending() { return read_within(0); }
    bool read_within(int wait_ms) {
        if (eof_) return false;
        struct pollfd p = {out_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return false;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        output_.append(buf, size_t(n));
        return true;
    }
    pid_t pid_ = -1;
    int out_ = -1;
    bool eof_ = false;
    std::string output_;
};

std::vector<pid_t> child_pids(const std::string &out) {
    std::vector<pid_t> pids;
    const std::string mark = " started, pid ";
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1))
        pids.push_back(pid_t(atoi(out.c_str() + at + mark.size())));
    return pids;
}

// Gone, or a zombie nobody has reaped yet: either way not running.
bool running(pid_t pid) {
    if (kill(pid, 0) != 0) return errno != ESRCH;
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return false;
    char state = 0;
    int r = fscanf(f, "%*d (%*[^)]) %c", &state);
    fclose(f);
    return r == 1 && state != 'Z' && state != 'X';
}

bool none_running(const std::vector<pid_t> &pids, int bound_ms) {
    int64_t deadline = now_ms() + bound_ms;
    for (;;) {
        bool any = false;
        for (pid_t p : pids) any = any || running(p);
        if (!any) return true;
        if (now_ms() > deadline) return false;
        usleep(20000);
    }
}

std::string control(const std::string &path, const std::string &request) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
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

std::string read_file(const std::string &path) {
    std::string s;
    if (FILE *f = fopen(path.c_str(), "r")) {
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
    }
    return s;
}

TEST(RunCommand, BootsRestartsOnPsHoldAndStopsCleanly) {
    TempDir tmp("zv_system");
    ASSERT_FALSE(tmp.path().empty());
    std::string run = tmp.path() + "/run";
    Launcher l;
    ASSERT_TRUE(l.start({"--dir", run}));
    ASSERT_TRUE(l.wait_for("zv_launch: chip up", 1, kBootBoundMs)) << l.output();
    ASSERT_TRUE(l.wait_for("apps_image: booted", 1, kBootBoundMs)) << l.output();
    EXPECT_NE(std::string::npos, l.output().find("zv_launch: run directory " + run)) << l.output();
    EXPECT_NE(std::string::npos, l.output().find("serial ports")) << l.output();
    EXPECT_NE(std::string::npos, l.output().find("modem_sim: up")) << l.output();

    struct stat st;
    ASSERT_EQ(0, stat((run + "/flash.bin").c_str(), &st));
    EXPECT_EQ(off_t(1024) * 64 * (2048 + 64), st.st_size);
    ASSERT_EQ(0, stat((run + "/smem.bin").c_str(), &st));
    EXPECT_EQ(off_t(SIM_SHM_FILE_SIZE), st.st_size);
    const ino_t first_smem = st.st_ino;
    ASSERT_EQ(0, stat((run + "/tty").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(char(0xFF), read_file(run + "/flash.bin").substr(0, 1)[0]);  // erased

    // Something stored in flash before the reset.
    int fd = open((run + "/flash.bin").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(4, pwrite(fd, "DATA", 4, 4096));
    close(fd);

    std::string status = control(run + "/apps.ctl", "status\n");
    EXPECT_NE(std::string::npos, status.find("run directory " + run)) << status;
    EXPECT_EQ("ok\n", status.substr(status.size() - 3)) << status;

    control(run + "/apps.ctl", "pshold\n");
    ASSERT_TRUE(l.wait_for("zv_launch: chip reset (PS_HOLD); restarting", 1, kBootBoundMs))
        << l.output();
    ASSERT_TRUE(l.wait_for("zv_launch: chip up", 2, kBootBoundMs)) << l.output();
    EXPECT_EQ(2u, count(l.output(), "apps_image: booted"));
    EXPECT_EQ("PS_HOLD\n", read_file(run + "/reset_reason"));
    fd = open((run + "/flash.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char kept[4] = {};
    ASSERT_EQ(4, pread(fd, kept, 4, 4096));
    close(fd);
    EXPECT_EQ("DATA", std::string(kept, 4));
    // The new boot has shared memory of its own: what the last boot's
    // processes still do in theirs cannot reach it.
    ASSERT_EQ(0, stat((run + "/smem.bin").c_str(), &st));
    EXPECT_NE(first_smem, st.st_ino);
    EXPECT_EQ(off_t(SIM_SHM_FILE_SIZE), st.st_size);

    std::vector<pid_t> pids = child_pids(l.output());
    ASSERT_EQ(4u, pids.size()) << l.output();  // two of each: before and after the reset
    ASSERT_EQ(0, kill(l.pid(), SIGINT));
    int exit_status = l.wait_exit(kStopBoundMs);
    ASSERT_NE(-1, exit_status) << l.output();
    EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << l.output();
    EXPECT_TRUE(l.drain(kStopBoundMs)) << "a process still holds the launcher's output";
    EXPECT_TRUE(none_running(pids, 0)) << l.output();
    EXPECT_NE(std::string::npos, l.output().find("zv_launch: stopped")) << l.output();
    EXPECT_EQ(std::string::npos, l.output().find("AddressSanitizer")) << l.output();
}

TEST(RunCommand, KilledLauncherTakesTheChipWithIt) {
    TempDir tmp("zv_system");
    ASSERT_FALSE(tmp.path().empty());
    std::string run = tmp.path() + "/run";
    Launcher l;
    ASSERT_TRUE(l.start({"--dir", run}));
    ASSERT_TRUE(l.wait_for("zv_launch: chip up", 1, kBootBoundMs)) << l.output();
    std::vector<pid_t> pids = child_pids(l.output());
    ASSERT_EQ(2u, pids.size()) << l.output();
    ASSERT_EQ(0, kill(l.pid(), SIGKILL));
    ASSERT_NE(-1, l.wait_exit(kStopBoundMs));
    EXPECT_TRUE(none_running(pids, kStopBoundMs)) << l.output();
}

TEST(RunCommand, RefusesWhatItCannotUse) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *message;
    } cases[] = {
        {{"--bogus"}, 2, "usage: zv_launch"},
        {{"--dir"}, 2, "usage: zv_launch"},
        {{"--dir", "/proc/no-such-place/run"}, 1, "cannot create /proc/no-such-place/run"},
    };
    for (const Case &c : cases) {
        Launcher l;
        ASSERT_TRUE(l.start(c.args));
        int status = l.wait_exit(kStopBoundMs);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << l.output();
        EXPECT_NE(std::string::npos, l.output().find(c.message)) << l.output();
    }
}

}  // namespace
