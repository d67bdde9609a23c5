// diag_client: sends diagnostic requests to the module and prints their
// responses, or writes them to a file for the module to replay.
//
//   diag_client --port DEV [--timeout MS] [--nonhdlc] [--hex] REQUEST...
//   diag_client --out FILE REQUEST...
//   diag_client --port DEV [--timeout MS] ls|pull|push|rm|mkdir|stat|df|md5 ARGS...
//
// Each REQUEST is one argument of words: hex bytes ("4b"), little-endian
// fields ("u8:N", "u16:N", "u32:N") and texts ("s:NAME", with its NUL); for
// example "4b 12 u16:526 u32:0 u32:1 u32:0xff". With --port the requests go
// one after another to a serial device (the module's diagnostic port, e.g.
// run/tty/uart2) as HDLC frames (--nonhdlc: the non-HDLC form, after the
// port was switched); each waits up to --timeout ms (3000) for its response
// and, for a delayed response, for the rest under the same delayed id. The
// messages the port carries meanwhile are skipped. With --out the framed
// requests go to FILE: a ready ".DIAGIN" that the module replays at its next
// start. Exit status 0; 1 for bad arguments or a device that cannot be used;
// 2 when a response did not come in time. The file commands (ls PATH, pull
// REMOTE LOCAL, push LOCAL REMOTE, rm PATH, mkdir PATH, stat PATH, df [PATH],
// md5 PATH) reach the module's file system through subsystem 62 and exit with
// 3 when the module refuses (its error shown as text); pull and push show a
// progress bar (bytes, rate, time left) on stderr when it is a terminal.
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "diag_client.h"
#include "diag_decode.h"
#include "diag_fs_client.h"

namespace {

using diag_client::Bytes;

int usage() {
    std::fprintf(stderr,
                 "usage: diag_client --port DEV [--timeout MS] [--nonhdlc] [--hex] REQUEST...\n"
                 "       diag_client --out FILE REQUEST...\n"
                 "       diag_client --port DEV [--timeout MS] ls PATH | pull REMOTE LOCAL | push LOCAL REMOTE\n"
                 "                                          | rm PATH | mkdir PATH | stat PATH | df [PATH] | md5 PATH\n"
                 "REQUEST: words of hex bytes, u8:N, u16:N, u32:N and s:TEXT, e.g. \"4b 12 u16:526\"\n");
    return 1;
}

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool write_all(int fd, const Bytes &b) {
    size_t at = 0;
    while (at < b.size()) {
        const ssize_t n = write(fd, b.data() + at, b.size() - at);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            usleep(1000);
            continue;
        }
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

struct Session {
    int fd;
    int timeout_ms;
    bool nonhdlc;
    bool raw_hex;
    diag_decode::Deframer deframer;
};

// Sends one request and prints its response (and the delayed ones after
// it), or with got, keeps the first response instead of printing it.
// false when a response did not come in time.
bool exchange(Session &s, const Bytes &request, Bytes *got = nullptr) {
    const Bytes frame = s.nonhdlc ? diag_client::nonhdlc_frame(request)
                                  : diag_decode::hdlc_frame(request.data(), request.size());
    if (!write_all(s.fd, frame)) {
        std::fprintf(stderr, "diag_client: write: %s\n", std::strerror(errno));
        return false;
    }
    bool answered = false, more = false;
    uint16_t id = 0;
    int64_t deadline = now_ms() + s.timeout_ms;
    uint8_t buf[4096];
    while (!answered || more) {
        const int64_t left = deadline - now_ms();
        if (left <= 0) {
            std::fprintf(stderr, "diag_client: %s within %d ms\n",
                         answered ? "the delayed responses did not all come" : "no response",
                         s.timeout_ms);
            return false;
        }
        pollfd p = {s.fd, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) continue;
        const ssize_t n = read(s.fd, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            std::fprintf(stderr, "diag_client: the port closed\n");
            return false;
        }
        std::vector<diag_decode::Frame> frames;
        s.deframer.feed(buf, size_t(n), &frames);
        for (const diag_decode::Frame &f : frames) {
            if (f.status != diag_decode::Frame::kOk) continue;
            const Bytes &pkt = f.payload;
            const bool first = !answered && diag_client::answers(request, pkt);
            const bool later = answered && more && diag_client::answers(request, pkt) &&
                               diag_client::delayed_id(pkt) == id;
            if (!first && !later) continue;   // the port's other traffic
            if (got != nullptr) {
                *got = pkt;
                return true;
            }
            std::printf("%s\n", s.raw_hex ? diag_client::hex(pkt.data(), pkt.size()).c_str()
                                         : diag_client::describe(request, pkt).c_str());
            std::fflush(stdout);
            answered = true;
            more = diag_client::more_to_come(pkt);
            id = diag_client::delayed_id(pkt);
            deadline = now_ms() + s.timeout_ms;
            if (!more) break;
        }
    }
    return true;
}

// The line for the file commands: requests framed as exchange() frames
// them, and every good frame the port carries, in turn.
struct Line {
    Session &s;
    std::deque<Bytes> frames;

    bool send(const Bytes &request) {
        const Bytes frame = s.nonhdlc ? diag_client::nonhdlc_frame(request)
                                      : diag_decode::hdlc_frame(request.data(), request.size());
        if (write_all(s.fd, frame)) return true;
        std::fprintf(stderr, "diag_client: write: %s\n", std::strerror(errno));
        return false;
    }

    bool next(int timeout_ms, Bytes *packet) {
        const int64_t deadline = now_ms() + timeout_ms;
        uint8_t buf[4096];
        while (frames.empty()) {
            const int64_t left = deadline - now_ms();
            if (left <= 0) return false;
            pollfd p = {s.fd, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0) continue;
            const ssize_t n = read(s.fd, buf, sizeof buf);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                return false;
            }
            std::vector<diag_decode::Frame> got;
            s.deframer.feed(buf, size_t(n), &got);
            for (diag_decode::Frame &f : got)
                if (f.status == diag_decode::Frame::kOk) frames.push_back(std::move(f.payload));
        }
        *packet = std::move(frames.front());
        frames.pop_front();
        return true;
    }
};

// A progress bar on a terminal: bytes done of the total, the rate and the
// time left, redrawn at most ten times a second and cleared at the end.
struct ProgressBar {
    int64_t start = now_ms(), drawn = start;   // the first after a tenth of a second

    void operator()(uint64_t done, uint64_t total) {
        const int64_t now = now_ms();
        const bool end = done == total;
        if (!end && now - drawn < 100) return;
        drawn = now;
        if (end) {
            std::fprintf(stderr, "\r\033[K");
            return;
        }
        const double secs = double(std::max<int64_t>(now - start, 1)) / 1000.0;
        const double rate = double(done) / secs;
        char bar[26] = {};
        const size_t filled = total != 0 ? size_t(done * 24 / total) : 0;
        for (size_t i = 0; i < 24; ++i) bar[i] = i < filled ? '#' : '.';
        const uint64_t left = rate > 0 && total > done ? uint64_t(double(total - done) / rate) : 0;
        std::fprintf(stderr, "\r\033[K%.1f of %.1f MB [%s] %.2f MB/s, %" PRIu64 ":%02" PRIu64 " left",
                     double(done) / 1e6, double(total) / 1e6, bar, rate / 1e6, left / 60, left % 60);
        std::fflush(stderr);
    }
};

}  // namespace

int main(int argc, char **argv) {
    // A reader or peer that went away is an error of the write, not the end of the process.
    signal(SIGPIPE, SIG_IGN);
    const char *port = nullptr, *out = nullptr;
    int timeout_ms = 3000;
    bool nonhdlc = false, raw_hex = false;
    std::vector<Bytes> requests;
    std::vector<std::string> fs_args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            port = argv[++i];
        } else if (a == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (a == "--timeout" && i + 1 < argc) {
            timeout_ms = std::atoi(argv[++i]);
            if (timeout_ms <= 0) return usage();
        } else if (a == "--nonhdlc") {
            nonhdlc = true;
        } else if (a == "--hex") {
            raw_hex = true;
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (!a.empty() && a[0] == '-' && a.size() > 1 && a[1] == '-') {
            return usage();
        } else if (requests.empty() && (!fs_args.empty() || diag_client::is_fs_command(a))) {
            fs_args.push_back(a);
        } else {
            Bytes r;
            std::string err;
            if (!diag_client::parse_request(a, &r, &err)) {
                std::fprintf(stderr, "diag_client: request %zu: %s\n", requests.size() + 1, err.c_str());
                return 1;
            }
            requests.push_back(r);
        }
    }
    if (!fs_args.empty()) {
        if (port == nullptr || out != nullptr) return usage();
        const int fd = open(port, O_RDWR | O_NOCTTY);
        if (fd < 0) {
            std::fprintf(stderr, "diag_client: cannot open %s: %s\n", port, std::strerror(errno));
            return 1;
        }
        if (diag_decode::raw_port(fd)) tcflush(fd, TCIFLUSH);
        Session s{fd, timeout_ms, nonhdlc, raw_hex, diag_decode::Deframer()};
        Line line{s, {}};
        diag_client::Link link;
        link.send = [&](const Bytes &req) { return line.send(req); };
        link.next = [&](int ms, Bytes *p) { return line.next(ms, p); };
        link.timeout_ms = timeout_ms;
        if (isatty(STDERR_FILENO)) link.progress = ProgressBar();
        const int rc = diag_client::fs_command(fs_args, link, stdout, stderr);
        close(fd);
        return rc;
    }
    if (requests.empty() || (port == nullptr) == (out == nullptr)) return usage();

    if (out != nullptr) {
        FILE *f = std::fopen(out, "wb");
        if (f == nullptr) {
            std::fprintf(stderr, "diag_client: cannot write %s: %s\n", out, std::strerror(errno));
            return 1;
        }
        bool ok = true;
        for (const Bytes &r : requests) {
            const Bytes frame = diag_decode::hdlc_frame(r.data(), r.size());
            ok = ok && std::fwrite(frame.data(), 1, frame.size(), f) == frame.size();
        }
        if (std::fclose(f) != 0 || !ok) {
            std::fprintf(stderr, "diag_client: %s not written\n", out);
            return 1;
        }
        return 0;
    }

    const int fd = open(port, O_RDWR | O_NOCTTY);
    if (fd < 0) {
        std::fprintf(stderr, "diag_client: cannot open %s: %s\n", port, std::strerror(errno));
        return 1;
    }
    // What the port carried before this client came is not its answer.
    if (diag_decode::raw_port(fd)) tcflush(fd, TCIFLUSH);
    Session s{fd, timeout_ms, nonhdlc, raw_hex, diag_decode::Deframer()};
    for (const Bytes &r : requests)
        if (!exchange(s, r)) {
            close(fd);
            return 2;
        }
    close(fd);
    return 0;
}
