// The serial-line benchmarks' sender and reader: a line's end opened as a
// terminal program holds it, and the time for bytes to go out and come back
// whole from an echoing far end, with at most a window of them on their
// way. A framed road (27.010) gives how a piece is wrapped and how received
// bytes are unwrapped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

namespace bench_line {

// Raw and non-blocking.
inline int open_raw(const std::string &path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

struct Framing {
    size_t piece = 0;                                             // data octets per write; 0: the window
    std::function<std::string(const std::string &)> wrap;         // a piece as written
    std::function<void(std::string &raw, std::string &got)> unwrap;   // takes what it can off raw
};

// Seconds for data to go out and come back whole (written and read at once,
// as a terminal does); -1 when it does not, or comes back changed. Set
// debug_env to name a variable that, when set, reports how far it got.
inline double round_trip(int fd, const std::string &data, size_t window, const Framing &f = {},
                         const char *debug_env = nullptr) {
    using Clock = std::chrono::steady_clock;
    char buf[4096];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    std::string got, raw;
    size_t sent = 0;
    const auto start = Clock::now();
    auto last = start;
    const bool debug = debug_env != nullptr && getenv(debug_env) != nullptr;
    while (got.size() < data.size()) {
        const bool may_send = sent < data.size() && sent - got.size() < window;
        struct pollfd p = {fd, short(POLLIN | (may_send ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 100) > 0) {
            if (p.revents & POLLIN) {
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0) {
                    if (f.unwrap) {
                        raw.append(buf, size_t(n));
                        f.unwrap(raw, got);
                    } else {
                        got.append(buf, size_t(n));
                    }
                    last = Clock::now();
                }
            }
            if ((p.revents & POLLOUT) && may_send) {
                size_t n = std::min(window - (sent - got.size()), data.size() - sent);
                if (f.piece != 0) n = std::min(n, f.piece);
                if (f.wrap) {
                    // A frame goes whole or not at all.
                    const std::string out = f.wrap(data.substr(sent, n));
                    if (write(fd, out.data(), out.size()) == ssize_t(out.size())) sent += n;
                } else {
                    const ssize_t w = write(fd, data.data() + sent, n);
                    if (w > 0) sent += size_t(w);
                }
            }
        }
        if (Clock::now() - last > std::chrono::seconds(30)) {
            if (debug) fprintf(stderr, "got %zu of %zu bytes, sent %zu\n", got.size(), data.size(), sent);
            return -1;
        }
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (debug && got != data) {
        size_t i = 0;
        while (i < got.size() && got[i] == data[i]) ++i;
        fprintf(stderr, "got %zu of %zu bytes, first difference at %zu\n", got.size(), data.size(), i);
    }
    return got == data ? s : -1;
}

}  // namespace bench_line
