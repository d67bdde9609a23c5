// Test support: the chip in real time with the UART stack, the main UART's
// line on a pty at <dir>/tty/uart1, a file store in RAM holding
// "/datatx/zvflog_config" = "1;UART", and the flash-log service started on
// it. Work that must run on the chip (file checks, log calls) is handed to
// its thread with on_chip.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dsm.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "sim_pty.h"
#include "sim_uart_line.h"
#include "sio.h"
#include "siors232.h"
#include "uart_test_chip.h"
#include "zvflog.h"
#include "zvflog_testing.h"

namespace zvflog_rig {

// A packet as the host tool lays it out.
inline std::vector<uint8_t> packet(uint8_t session, uint8_t type, uint16_t number, uint32_t total,
                                   const std::string &payload, int length_field = -1) {
    const uint32_t len = length_field < 0 ? uint32_t(payload.size()) : uint32_t(length_field);
    std::vector<uint8_t> p = {session, type, uint8_t(number), uint8_t(number >> 8), uint8_t(total),
                              uint8_t(total >> 8), uint8_t(total >> 16), uint8_t(total >> 24),
                              uint8_t(len), uint8_t(len >> 8), 0, 0};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

struct Reply {
    uint8_t session = 0, type = 0;
    uint16_t number = 0;
    uint32_t total = 0;
    std::string payload;
};

class Rig {
public:
    static constexpr int kUnitWaitMs = 20000;
    static constexpr int kGapMs = 20;

    Rig() = default;
    ~Rig() { stop(); }

    bool start(const std::string &dir, const std::string &config = "1;UART") {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (sim_pty_make(dir.c_str(), "uart1", &pty_) != 0) return false;
        config_ = config;
        thread_ = std::thread([this] {
            uart_test::run([this] { body(); }, nullptr, SIM_CLOCK_REAL);
            done_ = true;
        });
        while (!ready_ && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!ready_) return false;
        host_ = ::open(pty_.link.c_str(), O_RDWR | O_NOCTTY);
        if (host_ < 0) return false;
        termios t{};
        tcgetattr(host_, &t);
        cfmakeraw(&t);
        tcsetattr(host_, TCSANOW, &t);
        return true;
    }
    void stop() {
        if (!thread_.joinable()) return;
        if (host_ >= 0) ::close(host_);
        host_ = -1;
        stop_ = true;
        thread_.join();
        sim_pty_unmake(&pty_);
    }
    const std::string &link() const { return pty_.link; }
    bool service_started() const { return started_; }
    // Bytes the chip has sent on the line, read by the host or not.
    size_t sent() const { return sent_; }

    // Runs fn on the chip's thread and waits for it.
    void on_chip(std::function<void()> fn) {
        std::atomic<bool> done{false};
        {
            std::lock_guard<std::mutex> held(mu_);
            jobs_.push_back([&] {
                fn();
                done = true;
            });
        }
        while (!done && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    // Writes one packet and waits until the service has received it as one
    // unit and dispatched it (the line has carried it and gone idle), then
    // pauses, so that the next packet is a unit of its own however late the
    // threads run. False when no unit came.
    bool send(const std::vector<uint8_t> &p) {
        const uint32_t before = zvflog_testing_units();
        size_t off = 0;
        while (off < p.size()) {
            const ssize_t n = ::write(host_, p.data() + off, p.size() - off);
            if (n <= 0) break;
            off += size_t(n);
        }
        for (int waited = 0;; ++waited) {
            const uint32_t units = zvflog_testing_units();
            if (units != before && zvflog_testing_units_handled() + zvflog_testing_units_lost() == units) {
                // The host's pause before its next packet: the serial driver
                // reads once more after a unit that filled its item, and the
                // next packet must not be on the line yet then.
                std::this_thread::sleep_for(std::chrono::milliseconds(kGapMs));
                return true;
            }
            if (waited >= kUnitWaitMs || done_) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The next packet from the service within ms, or false.
    bool read_packet(Reply *r, int ms = 2000) {
        uint8_t head[12];
        if (!read_exact(head, 12, ms)) return false;
        r->session = head[0];
        r->type = head[1];
        r->number = uint16_t(head[2] | head[3] << 8);
        r->total = uint32_t(head[4] | head[5] << 8 | head[6] << 16 | uint32_t(head[7]) << 24);
        const uint16_t len = uint16_t(head[8] | head[9] << 8);
        r->payload.assign(len, '\0');
        return len == 0 || read_exact(reinterpret_cast<uint8_t *>(r->payload.data()), len, ms);
    }
    // The result byte of the next answer, or -1 when none comes within ms.
    int answer(int ms = 2000) {
        Reply r;
        return read_packet(&r, ms) ? r.type : -1;
    }
    // Bytes waiting on the host's end, read and dropped.
    size_t drain(int ms) {
        uint8_t b[512];
        size_t n = 0;
        pollfd pfd{host_, POLLIN, 0};
        while (::poll(&pfd, 1, ms) > 0) {
            const ssize_t got = ::read(host_, b, sizeof b);
            if (got <= 0) break;
            n += size_t(got);
        }
        return n;
    }

private:
    bool read_exact(uint8_t *out, size_t len, int ms) {
        size_t have = 0;
        while (have < len) {
            pollfd pfd{host_, POLLIN, 0};
            if (::poll(&pfd, 1, ms) <= 0) return false;
            const ssize_t n = ::read(host_, out + have, len - have);
            if (n <= 0) return false;
            have += size_t(n);
        }
        return true;
    }

    void body() {
        dsm_init();
        sio_driver_entry_set(SIO_DRIVER_ENTRY_UART, siors232_register_ports);
        sio_init();
        efs_pending_reset();
        SimUartLine line;
        line.set_tap([this](const uint8_t *, size_t n) { sent_ += n; });
        if (line.join(1, pty_.master) != 0) return;
        efs_mkdir("/datatx", 0777);
        const int fd = efs_open("/datatx/zvflog_config", EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
        if (fd >= 0) {
            efs_write(fd, config_.data(), uint32_t(config_.size()));
            efs_close(fd);
        }
        started_ = zvflog_port_init_probe();
        ready_ = true;
        while (!stop_) {
            std::vector<std::function<void()>> jobs;
            {
                std::lock_guard<std::mutex> held(mu_);
                jobs.swap(jobs_);
            }
            for (auto &j : jobs) j();
            uart_test::wait_ms(2);
        }
        zvflog_testing_stop();
        zvflog_testing_forget();
        line.leave();
        efs_pending_reset();
    }
    static bool zvflog_port_init_probe() {
        zvflog_app_start();
        return zvflog_testing_running() != 0;
    }

    SimPtyEnds pty_;
    std::string config_;
    int host_ = -1;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::function<void()>> jobs_;
    std::atomic<size_t> sent_{0};
    std::atomic<bool> ready_{false}, done_{false}, stop_{false}, started_{false};
};

}  // namespace zvflog_rig
