// Joins a TAP device in a private network namespace (Linux as the tethered
// host) to the run directory's usb-net.sock, the USB network function's
// frames: one frame per datagram each way, the module answering the last
// sender.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_tap_link.h"

namespace system_test {

// Moves frames between the namespace's TAP device and the function's
// datagram socket (one frame per datagram; the module answers the last
// sender) until stopped.
class Joint {
public:
    Joint(sim_tap::TapLink &tap, const std::string &mine, const std::string &theirs) : tap_(tap), mine_(mine) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un me{}, to{};
        me.sun_family = to.sun_family = AF_UNIX;
        std::snprintf(me.sun_path, sizeof me.sun_path, "%s", mine.c_str());
        std::snprintf(to.sun_path, sizeof to.sun_path, "%s", theirs.c_str());
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&me), sizeof me) == 0 &&
              connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
        if (ok_) thread_ = std::thread([this] { loop(); });
    }
    ~Joint() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        unlink(mine_.c_str());
    }
    bool ok() const { return ok_; }
    uint32_t to_module() const { return up_; }
    uint32_t to_host() const { return down_; }

private:
    void loop() {
        std::vector<uint8_t> frame;
        while (!stop_) {
            while (tap_.receive(&frame, 2))
                if (send(fd_, frame.data(), frame.size(), 0) == ssize_t(frame.size())) ++up_;
            pollfd p{fd_, POLLIN, 0};
            while (poll(&p, 1, 0) == 1) {
                frame.resize(2048);
                const ssize_t n = recv(fd_, frame.data(), frame.size(), 0);
                if (n <= 0) break;
                frame.resize(size_t(n));
                if (tap_.send(frame)) ++down_;
            }
        }
    }

    sim_tap::TapLink &tap_;
    std::string mine_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> up_{0}, down_{0};
    std::thread thread_;
};

// udhcpc's script in dir: a lease's address goes on the device and a line
// "leased ADDRESS router ROUTER dns DNS" is printed. Its path.
inline std::string udhcpc_script(const std::string &dir) {
    const std::string script = dir + "/udhcpc.sh";
    std::ofstream(script) << "#!/bin/sh\ncase \"$1\" in bound|renew)\n"
                             "  ip addr add \"$ip/${mask:-24}\" dev \"$interface\"\n"
                             "  echo \"leased $ip router $router dns $dns\";;\nesac\n";
    chmod(script.c_str(), 0755);
    return script;
}

}  // namespace system_test
