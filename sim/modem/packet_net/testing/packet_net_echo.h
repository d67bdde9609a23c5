// A UDP echo server of the host (socat) on 127.0.0.1:port, for one test:
// what a context's datagrams to 10.0.2.2:port meet on the host's loopback.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace packet_net_test {

class Echo {
public:
    explicit Echo(uint16_t port) {
        const std::string listen = "UDP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
        pid_ = fork();
        if (pid_ == 0) {
            execlp("socat", "socat", "-T", "10", listen.c_str(), "PIPE", static_cast<char *>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));   // until it listens
    }
    ~Echo() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Echo(const Echo &) = delete;
    Echo &operator=(const Echo &) = delete;
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace packet_net_test
