// A peer program (the DTLS relay, openssl's client) as a child process of a
// test: its standard input written, its output (and error) read as it
// comes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace peer_process {

inline int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A child process with its standard input and output (and error) on pipes.
class Child {
public:
    explicit Child(const std::vector<std::string> &argv) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
    }
    void send(const std::string &text) { ASSERT_EQ(write(in_, text.data(), text.size()), ssize_t(text.size())); }
    // Until the output holds text, for at most bound_ms (generous: real
    // processes on a busy machine).
    bool wait_for(const std::string &text, int bound_ms) {
        const int64_t end = now_ms() + bound_ms;
        while (out_text().find(text) == std::string::npos) {
            if (now_ms() > end) return false;
            usleep(20 * 1000);
        }
        return true;
    }
    const std::string &out_text() {
        char b[4096];
        ssize_t n;
        while ((n = read(out_, b, sizeof b)) > 0) all_.append(b, size_t(n));
        return all_;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string all_;
};

// A UDP port free at the time of asking.
inline uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

}  // namespace peer_process
