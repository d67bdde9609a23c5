// The non-IP data path's relay to a UDP endpoint of the host: uplink
// messages go out as datagrams from one socket, datagrams that come back
// to it are handed to the callback (on the relay's own thread) for the
// client that sent last. Datagrams from other senders are dropped.
//
// With a clock (in-process tests, the chip in virtual time), the relay
// holds the chip's clock while the endpoint owes answers: from an uplink
// message until as many datagrams came back (or were refused), or until
// the clock's answer wait passed in real time since the last message
// either way (an endpoint may stay silent).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modem_data.h"
#include "modem_services.h"

namespace modem_svc {

class NonipRelay {
public:
    using Deliver = std::function<void(const Address &client, const uint8_t *data, size_t len)>;
    using Clock = DataServices::RelayClock;

    // Null for a host that is not an IPv4 address or a socket that cannot
    // be made.
    static std::shared_ptr<NonipRelay> make(const std::string &host, uint16_t port, Deliver deliver,
                                            Clock clock = {}) {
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
        return std::shared_ptr<NonipRelay>(
            new NonipRelay(fd, host + ":" + std::to_string(port), std::move(deliver), std::move(clock)));
    }
    ~NonipRelay() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        close(fd_);
        if (owed_ > 0) clock_.release();
    }
    NonipRelay(const NonipRelay &) = delete;
    NonipRelay &operator=(const NonipRelay &) = delete;

    void send(const Address &client, const uint8_t *data, size_t len) {
        {
            std::lock_guard<std::mutex> g(mu_);
            client_ = client;
            has_client_ = true;
            if (clock_.hold) {
                // Taken before the datagram leaves: its answer may come at once.
                if (owed_++ == 0) clock_.hold();
                answer_by_ = Steady::now() + std::chrono::milliseconds(clock_.answer_wait_ms);
            }
        }
        (void)::send(fd_, data, len, 0);   // a datagram the host refuses is lost, as on the air
    }
    const std::string &endpoint() const { return endpoint_; }

private:
    using Steady = std::chrono::steady_clock;

    NonipRelay(int fd, std::string endpoint, Deliver deliver, Clock clock)
        : fd_(fd), endpoint_(std::move(endpoint)), deliver_(std::move(deliver)), clock_(std::move(clock)) {
        reader_ = std::thread([this] { read_loop(); });
    }
    void read_loop() {
        std::vector<uint8_t> buf(65536);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, poll_ms()) == 1) {
                const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
                bool has_client = false;
                Address client;
                {
                    std::lock_guard<std::mutex> g(mu_);
                    has_client = has_client_;
                    client = client_;
                }
                // n < 0: e.g. the endpoint's port is closed, and no answer comes
                if (n >= 0 && has_client) deliver_(client, buf.data(), size_t(n));
                // The clock goes on only once the answer went down.
                answered();
            }
            lapse();
        }
    }
    // Up to 100 ms, less when the answer wait ends sooner.
    int poll_ms() {
        std::lock_guard<std::mutex> g(mu_);
        if (owed_ == 0) return 100;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(answer_by_ - Steady::now()).count();
        return left <= 0 ? 0 : left < 100 ? int(left) : 100;
    }
    void answered() {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (owed_ == 0) return;
            if (--owed_ > 0) {
                // still answering: the wait starts again for the rest
                answer_by_ = Steady::now() + std::chrono::milliseconds(clock_.answer_wait_ms);
                return;
            }
        }
        clock_.release();
    }
    // The endpoint stayed silent for the answer wait: what it still owes is
    // taken as lost, and the clock goes on.
    void lapse() {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (owed_ == 0 || Steady::now() < answer_by_) return;
            owed_ = 0;
        }
        clock_.release();
    }

    int fd_;
    std::string endpoint_;
    Deliver deliver_;
    std::mutex mu_;
    Address client_{};
    bool has_client_ = false;
    const Clock clock_;
    uint32_t owed_ = 0;   // uplink datagrams not answered yet (only with a clock)
    Steady::time_point answer_by_{};
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

}  // namespace modem_svc
