// Host programs a test or benchmark starts as the stack's real peers on the
// host's loopback (socat, openssl, coap-server, python3 servers): started
// with fork and exec, stopped with SIGTERM and reaped.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "zv_test_ports.h"

namespace ipstack_test {

// Starts argv[0] from PATH; stdin from the file in (or the read end of a
// pipe when in_fd is not -1) and stdout to the file out when given. The
// child's pid, or -1.
inline pid_t spawn(const std::vector<std::string> &argv, const char *in = nullptr, const char *out = nullptr,
                   int in_fd = -1) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (in_fd >= 0 ? dup2(in_fd, 0) < 0 : (in != nullptr && !freopen(in, "r", stdin))) _exit(126);
        if (out != nullptr) {
            if (!freopen(out, "w", stdout)) _exit(126);
            if (!freopen("/dev/null", "w", stderr)) _exit(126);
        }
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

inline void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// A host program for one test, stopped at the end.
class HostProgram {
public:
    // Waited for until it listens: with the port it serves, until the kernel
    // shows a socket on it (up to 20 s); without, for 400 ms.
    explicit HostProgram(const std::vector<std::string> &argv, uint16_t port = 0) : pid_(spawn(argv)) {
        if (port == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            return;
        }
        for (int i = 0; i < 2000 && !zv_test_port_bound(port) && running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~HostProgram() { stop(pid_); }
    HostProgram(const HostProgram &) = delete;
    HostProgram &operator=(const HostProgram &) = delete;
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace ipstack_test
