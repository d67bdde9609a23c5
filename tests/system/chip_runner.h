// The run command as the system tests drive it: zv_launch in a child process,
// its output and its children's read through one pipe by a thread of the
// runner (so a chip that prints much never blocks on a pipe the test is not
// reading while it runs a host tool or sleeps), waited on against
// deadlines, and the control sockets in the run directory.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "zv_build_file.h"
#include "zv_time_scale.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "parent_tie.h"
#include "temp_dir.h"

namespace system_test {

// How many times longer this build's bounds on the chip are (ZV_TIME_SCALE:
// more than 1 where the chip's code runs several times slower). The
// session scripts a test starts read it from the environment.
inline constexpr int kTimeScale = ZV_TIME_SCALE;
// Bounds only: a stuck boot or stop fails, never waits for ever.
inline constexpr int kBootBoundMs = 60000 * kTimeScale;
inline constexpr int kStopBoundMs = 20000 * kTimeScale;
// The start-up framework's last F3 message (subsystem 100) as the image's
// text output shows it, after the time and source position.
inline constexpr char kStartUpEnd[] = " HIGH ss=100: initialization ends state 255\n";

inline int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A number a person running a test by hand sets in the environment (a
// longer run, another seed); fallback when it is unset or empty.
inline long env_number(const char *name, long fallback) {
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

inline size_t count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

class ChipRunner {
public:
    ChipRunner() = default;
    ~ChipRunner() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        end_reader();
    }
    ChipRunner(const ChipRunner &) = delete;
    ChipRunner &operator=(const ChipRunner &) = delete;

    // The F3 messages on the launcher's output (--messages), which most
    // tests read; off, the run is a new user's plain one.
    void set_messages(bool on) { messages_ = on; }
    // The whole-chip tests boot a new run directory in factory mode (the
    // launcher's --factory): most look at one service at a time, which a
    // user boot's connection manager, SMS and LwM2M client would share the
    // modem with. A test of the user boot sets "factory" itself
    // (--env factory=0) or asks for the run command's own default here.
    void set_factory_boot(bool on) { factory_ = on; }

    // zv_launch --dir <a fresh directory named after prefix>/run, and more
    // options.
    bool start(const char *prefix, const std::vector<std::string> &more = {}) {
        tmp_.emplace(prefix);
        if (tmp_->path().empty()) return false;
        dir_ = tmp_->path() + "/run";
        std::vector<std::string> args = {"--dir", dir_};
        if (messages_) args.push_back("--messages");
        if (factory_) args.push_back("--factory");
        args.insert(args.end(), more.begin(), more.end());
        return start_args(args);
    }
    // zv_launch --dir dir, a run directory the test owns (a second run
    // over the same directory, a prepared one).
    bool start_in(const std::string &dir, const std::vector<std::string> &more = {}) {
        dir_ = dir;
        std::vector<std::string> args = {"--dir", dir_};
        if (messages_) args.push_back("--messages");
        if (factory_) args.push_back("--factory");
        args.insert(args.end(), more.begin(), more.end());
        return start_args(args);
    }
    // zv_launch with these arguments as they are.
    bool start_args(const std::vector<std::string> &args) {
        end_reader();
        // For the session scripts the test runs beside the chip.
        setenv("ZV_TIME_SCALE", std::to_string(kTimeScale).c_str(), 1);
        int p[2];
        if (pipe(p) != 0) return false;
        const pid_t parent = getpid();
        const bool tie = parent_tie_possible();
        pid_ = fork();
        if (pid_ == 0) {
            if (tie) tie_to_parent(parent);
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
        if (pid_ <= 0) return false;
        reader_ = std::thread([this] { read_until_eof(); });
        return true;
    }

    // Reads output until it holds `times` copies of text, or EOF, or the bound.
    bool wait_for(const std::string &text, int bound_ms, size_t times = 1) {
        std::unique_lock<std::mutex> held(mu_);
        return grew_.wait_for(held, std::chrono::milliseconds(std::max(bound_ms, 0)),
                              [&] { return count(output_, text) >= times || eof_; }) &&
               count(output_, text) >= times;
    }
    // Waits wait_ms, or less once the output has ended. (The reader thread
    // keeps the launcher's pipe from filling; a test busy elsewhere need not.)
    void pump(int wait_ms) {
        std::unique_lock<std::mutex> held(mu_);
        grew_.wait_for(held, std::chrono::milliseconds(std::max(wait_ms, 0)), [&] { return eof_; });
    }
    // Waits for EOF: every process that shared the output has ended.
    bool drain(int bound_ms) {
        pump(bound_ms);
        std::lock_guard<std::mutex> held(mu_);
        return eof_;
    }
    // Exit status, or -1 when it did not end within the bound.
    int wait_exit(int bound_ms) {
        const int64_t deadline = now_ms() + bound_ms;
        while (now_ms() < deadline) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // What it wrote before it ended is in the pipe already: the
                // reader takes it (it reads and appends under the lock).
                while (!caught_up()) usleep(1000);
                return status;
            }
            usleep(20000);
        }
        return -1;
    }
    // Stops the launcher (and so the chip) as Ctrl-C does; as wait_exit.
    int stop(int bound_ms) {
        kill(pid_, SIGINT);
        return wait_exit(bound_ms);
    }

    // The launcher's child of that name as it last reported it; -1 if none.
    pid_t child(const std::string &name) const {
        std::lock_guard<std::mutex> held(mu_);
        const std::string mark = "zv_launch: " + name + " started, pid ";
        const size_t at = output_.rfind(mark);
        return at == std::string::npos ? -1 : pid_t(atoi(output_.c_str() + at + mark.size()));
    }
    // One request on a control socket of the run directory (the image's
    // apps.ctl, or the modem's modem.ctl); its whole reply.
    std::string control(const std::string &request, const char *socket_name = "apps.ctl") const {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s/%s", dir_.c_str(), socket_name);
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

    // Why a run did not come up, for a failure message: the reset reason
    // the run directory holds and the last lines the launcher and the chip
    // printed.
    std::string why_not_up(size_t lines = 20) const {
        std::string reason = "none";
        if (FILE *f = fopen((dir_ + "/reset_reason").c_str(), "r")) {
            char line[256] = {};
            if (fgets(line, sizeof line, f) != nullptr) reason = line;
            fclose(f);
            while (!reason.empty() && reason.back() == '\n') reason.pop_back();
        }
        const std::string out = output();
        size_t at = out.size();
        for (size_t n = 0; n <= lines && at > 0; ++n) at = out.rfind('\n', at - 1);
        return "reset_reason: " + reason + "; last output:\n" + out.substr(at == std::string::npos ? 0 : at + 1);
    }

    pid_t pid() const { return pid_; }
    // The run directory start(prefix) made; empty before.
    const std::string &dir() const { return dir_; }
    // What the chip has printed so far (a copy: the reader goes on adding).
    std::string output() const {
        std::lock_guard<std::mutex> held(mu_);
        return output_;
    }

private:
    // The reader thread: whatever the pipe holds, appended as it comes,
    // until every writer has closed it or the runner goes.
    void read_until_eof() {
        char buf[65536];
        while (!stop_reader_) {
            struct pollfd p = {out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            std::lock_guard<std::mutex> held(mu_);
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                eof_ = true;
                grew_.notify_all();
                return;
            }
            output_.append(buf, size_t(n));
            grew_.notify_all();
        }
    }
    // A child the launcher left may still hold the pipe: the reader stops
    // on its own flag, not on EOF. A later start reads a new pipe.
    void end_reader() {
        stop_reader_ = true;
        if (reader_.joinable()) reader_.join();
        stop_reader_ = false;
        if (out_ >= 0) close(out_);
        out_ = -1;
        std::lock_guard<std::mutex> held(mu_);
        eof_ = false;
    }
    // Nothing is left in the pipe that output() does not hold yet.
    bool caught_up() const {
        std::lock_guard<std::mutex> held(mu_);
        int pending = 0;
        return eof_ || ioctl(out_, FIONREAD, &pending) != 0 || pending == 0;
    }

    std::optional<TempDir> tmp_;   // removed once the destructor has stopped the launcher
    pid_t pid_ = -1;
    int out_ = -1;
    std::string dir_;
    bool messages_ = true;
    bool factory_ = true;
    mutable std::mutex mu_;
    std::condition_variable grew_;
    bool eof_ = false;           // under mu_
    std::string output_;         // under mu_
    std::atomic<bool> stop_reader_{false};
    std::thread reader_;
};

// A host command's output (standard error joined to it) and exit status.
struct Ran {
    int status;
    std::string out;
};

inline Ran run(const std::string &cmd) {
    Ran r{-1, ""};
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A host command run while the chip's output is read: a chip that prints
// much (every message level on) would otherwise block on the full pipe
// while the command waits for it.
inline Ran run(ChipRunner &chip, const std::string &cmd) {
    std::atomic<bool> done{false};
    Ran r{-1, ""};
    std::thread t([&] {
        r = run(cmd);
        done = true;
    });
    while (!done) chip.pump(50);
    t.join();
    return r;
}

// Switches a log module of the device application on (kept in its
// debug.conf: on from the next boot, and at once for the modules that read
// their switch as they print), as running.md says: through the live
// console, once it takes lines. Whether it was switched within 30 s.
inline bool debug_switch_on(const ChipRunner &chip, const std::string &module) {
    const int64_t deadline = now_ms() + 30000;
    do {
        if (chip.control("shell blv_utility dbglog on " + module + "\n").find("result 0\n") != std::string::npos)
            return true;
        usleep(200 * 1000);
    } while (now_ms() < deadline);
    return false;
}

// The dial-up service on the main UART. Its bridge serves one host port at
// a time, and a new run directory's map gives the service the USB modem
// function ("USB CDC", device 4): that is given up first. The assignment's
// reply, or the refused close's.
inline std::string dial_up_on_uart1(const ChipRunner &chip) {
    const std::string closed = chip.control("rdm close RDM_DUN_SRVC 4\n");
    if (closed != "rdm_close_device status 0 (done)\nok\n") return closed;
    return chip.control("rdm assign RDM_DUN_SRVC RDM_UART1_DEV\n");
}

}  // namespace system_test
