// A terminal program on one of the run directory's serial ptys, as a person
// would use it: the line in raw mode, bytes written as typed, and what comes
// back read against generous deadlines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "chip_runner.h"

namespace system_test {

class Terminal {
public:
    explicit Terminal(const std::string &link) {
        fd_ = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        struct termios t;
        if (tcgetattr(fd_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd_, TCSANOW, &t);
        }
    }
    ~Terminal() {
        if (fd_ >= 0) close(fd_);
    }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    bool ok() const { return fd_ >= 0; }

    // Writes every byte, waiting while the line holds the writer off.
    bool type(const std::string &bytes, int bound_ms = 30000) {
        size_t done = 0;
        const int64_t deadline = now_ms() + bound_ms;
        while (done < bytes.size()) {
            const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += size_t(n);
                continue;
            }
            if (now_ms() >= deadline) return false;
            struct pollfd p = {fd_, POLLOUT, 0};
            poll(&p, 1, 50);
        }
        return true;
    }
    // Reads until what came since the last take() ends with text (or holds
    // it, when anywhere is set); false at the bound.
    bool wait_for(const std::string &text, int bound_ms = 30000, bool anywhere = false) {
        if (anywhere) return wait_for_from(text, 0, bound_ms) != std::string::npos;
        return read_until(bound_ms, [&] {
            return got_.size() >= text.size() && got_.compare(got_.size() - text.size(), text.size(), text) == 0;
        });
    }
    // Reads until text appears at or after position from of what came since
    // the last take(): the position just past it, or npos at the bound.
    size_t wait_for_from(const std::string &text, size_t from, int bound_ms = 30000) {
        size_t at = std::string::npos;
        if (!read_until(bound_ms, [&] { return (at = got_.find(text, from)) != std::string::npos; }))
            return std::string::npos;
        return at + text.size();
    }
    // Whatever arrives within ms.
    void settle(int ms) {
        const int64_t deadline = now_ms() + ms;
        while (now_ms() < deadline) read_within(int(deadline - now_ms()));
    }
    // What came since the last take(); cleared.
    std::string take() {
        std::string out;
        out.swap(got_);
        return out;
    }
    const std::string &got() const { return got_; }

private:
    // Reads until done() holds; false at the bound.
    template <typename Done>
    bool read_until(int bound_ms, Done done) {
        const int64_t deadline = now_ms() + bound_ms;
        for (;;) {
            if (done()) return true;
            const int64_t left = deadline - now_ms();
            if (left <= 0) return false;
            read_within(int(left < 100 ? left : 100));
        }
    }
    void read_within(int ms) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return;
        char buf[4096];
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n > 0) got_.append(buf, size_t(n));
    }

    int fd_ = -1;
    std::string got_;
};

// Polls done() every 20 ms until it holds; false at the bound.
template <typename F>
bool poll_until(F done, int bound_ms = 30000) {
    const int64_t deadline = now_ms() + bound_ms;
    while (!done()) {
        if (now_ms() >= deadline) return false;
        usleep(20000);
    }
    return true;
}

// Printable form of bytes for failure messages.
inline std::string shown(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c < 32 || c > 126) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else
            out += char(c);
    }
    return out;
}

// Writes `out` and reads what comes back at once, as a terminal that pastes
// a block while it shows what arrives; after `pause_at` bytes came back it
// stops reading for pause_ms (writing goes on). What came, once `want`
// bytes did or nothing came for idle_ms.
inline std::string exchange(int fd, const std::string &out, size_t want, size_t pause_at = SIZE_MAX,
                            int pause_ms = 0, int idle_ms = 10000) {
    std::string got;
    size_t sent = 0;
    bool paused_once = false;
    int64_t last = system_test::now_ms();
    while (got.size() < want && system_test::now_ms() - last < idle_ms) {
        if (!paused_once && got.size() >= pause_at) {
            paused_once = true;
            const int64_t until = system_test::now_ms() + pause_ms;
            while (system_test::now_ms() < until) {
                if (sent < out.size()) {
                    const ssize_t n = write(fd, out.data() + sent, std::min<size_t>(out.size() - sent, 1024));
                    if (n > 0) sent += size_t(n);
                }
                usleep(5000);
            }
            last = system_test::now_ms();
        }
        struct pollfd p = {fd, short(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 50) <= 0) continue;
        if ((p.revents & POLLOUT) && sent < out.size()) {
            const ssize_t n = write(fd, out.data() + sent, std::min<size_t>(out.size() - sent, 1024));
            if (n > 0) {
                sent += size_t(n);
                last = system_test::now_ms();
            }
        }
        if (p.revents & POLLIN) {
            char buf[4096];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, size_t(n));
                last = system_test::now_ms();
            }
        }
    }
    return got;
}

// The pty in raw mode, not blocking; -1 when it cannot be opened.
inline int open_raw(const std::string &path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fd;
    struct termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

}  // namespace system_test
