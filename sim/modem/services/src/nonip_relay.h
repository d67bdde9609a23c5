// The non-IP data path's relay to a UDP endpoint of the host: uplink
// messages go out as datagrams from one socket, datagrams that come back
// to it are handed to the callback (on the relay's own thread) for the
// client that sent last. Datagrams from other senders are dropped.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modem_services.h"

namespace modem_svc {

class NonipRelay {
public:
    using Deliver = std::function<void(const Address &client, const uint8_t *data, size_t len)>;

    // Null for a host that is not an IPv4 address or a socket that cannot
    // be made.
    static std::shared_ptr<NonipRelay> make(const std::string &host, uint16_t port, Deliver deliver) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        if (port == 0 || inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return nullptr;
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        // connected: only the endpoint's answers are read
        if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            close(fd);
            return nullptr;
        }
        return std::shared_ptr<NonipRelay>(new NonipRelay(fd, host + ":" + std::to_string(port), std::move(deliver)));
    }
    ~NonipRelay() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        close(fd_);
    }
    NonipRelay(const NonipRelay &) = delete;
    NonipRelay &operator=(const NonipRelay &) = delete;

    void send(const Address &client, const uint8_t *data, size_t len) {
        {
            std::lock_guard<std::mutex> g(mu_);
            client_ = client;
            has_client_ = true;
        }
        (void)::send(fd_, data, len, 0);   // a datagram the host refuses is lost, as on the air
    }
    const std::string &endpoint() const { return endpoint_; }

private:
    NonipRelay(int fd, std::string endpoint, Deliver deliver)
        : fd_(fd), endpoint_(std::move(endpoint)), deliver_(std::move(deliver)) {
        reader_ = std::thread([this] { read_loop(); });
    }
    void read_loop() {
        std::vector<uint8_t> buf(65536);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
            if (n < 0) continue;   // e.g. the endpoint's port is closed
            Address client;
            {
                std::lock_guard<std::mutex> g(mu_);
                if (!has_client_) continue;
                client = client_;
            }
            deliver_(client, buf.data(), size_t(n));
        }
    }

    int fd_;
    std::string endpoint_;
    Deliver deliver_;
    std::mutex mu_;
    Address client_{};
    bool has_client_ = false;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

}  // namespace modem_svc
