// flog_client: the host end of the flash-log service on a serial port (a
// UART's or a USB serial port's pty). One packet goes at a time: the next
// follows the answer, or a pause when none is due, so that each packet is
// one receive unit on the module.
#include <signal.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flog_packet.h"

namespace {

using flog::Packet;

const char kUsage[] =
    "usage: flog_client --port TTY [--session N] [--gap MS] [--baud RATE|0] [--timeout MS] COMMAND ARGS\n"
    "commands (each begins with a hello):\n"
    "  hello                          open a session\n"
    "  push LOCAL [NAME]              file into /datatx/\n"
    "  pull NAME [LOCAL] [--delete]   file from /datatx/ (kept unless --delete)\n"
    "  delete NAME                    file in /datatx/\n"
    "  lwm2m-push LOCAL [NAME]        LwM2M configuration into /datatx/\n"
    "  lwm2m-delete NAME\n"
    "  cert-push LOCAL [NAME]         file into /datatx/ssl/\n"
    "  cert-delete NAME\n"
    "  app-push APP/FILE LOCAL        application configuration\n"
    "  app-pull APP/FILE [LOCAL]\n"
    "  app-delete APP/FILE\n"
    "  credential KIND APP/FILE LOCAL [APP/KEYFILE KEYLOCAL]\n"
    "                                 KIND 1 certificate and key, 2 CA list, 3 PSK table,\n"
    "                                 4 device certificate\n"
    "  log-pull APP [LOCAL]           an application's log\n"
    "  log-config APP THRESHOLD CAPACITY\n"
    "  log-on [SECONDS]               mirror log lines to stdout for SECONDS (default 10), then off\n"
    "  log-off\n"
    "  flash PARTITION LOCAL [NAME]   image into a raw flash partition\n"
    "  load NAME                      module /datatx/NAME\n"
    "  load-nand PARTITION NAME       module from a raw flash partition\n"
    "  stop NAME                      module\n"
    "prints the result (1 success, 255 failure) and exits 0 on success\n";

// A log line mirrored to the host (type 5).
constexpr uint8_t kLogLine = 5;

struct Options {
    std::string port;
    uint8_t session = 0x31;
    int gap_ms = 10;
    int timeout_ms = 3000;
    uint32_t baud = 115200;   // the line's rate; 0 for a USB serial port
};

class Link {
public:
    explicit Link(const Options &o) : o_(o) {}
    ~Link() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open() {
        fd_ = ::open(o_.port.c_str(), O_RDWR | O_NOCTTY);
        if (fd_ < 0) {
            fprintf(stderr, "flog_client: %s: %s\n", o_.port.c_str(), strerror(errno));
            return false;
        }
        termios t{};
        if (tcgetattr(fd_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd_, TCSANOW, &t);
        }
        tcflush(fd_, TCIFLUSH);
        discard_stale();
        return true;
    }
    bool send(const Packet &p) {
        const std::vector<uint8_t> bytes = flog::encode(p);
        size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fprintf(stderr, "flog_client: write: %s\n", strerror(errno));
                return false;
            }
            off += size_t(n);
        }
        tcdrain(fd_);
        // A UART's line carries the bytes after the pty took them: wait until
        // it has, so that the pause after the packet is on the line too.
        if (o_.baud > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(uint64_t(bytes.size()) * 10000000u / o_.baud));
        return true;
    }
    // The next packet within ms, whatever its type; false on time-out.
    bool receive_any(Packet *p, int ms) {
        uint8_t head[flog::kHeader];
        if (!read_exact(head, sizeof head, ms)) return false;
        p->payload.assign(flog::decode_header(head, p), '\0');
        return p->payload.empty() || read_exact(reinterpret_cast<uint8_t *>(p->payload.data()),
                                                p->payload.size(), ms);
    }
    // The next answer within ms. Log lines that modules print while host log
    // is on come between answers at any time: each is shown and skipped.
    bool receive(Packet *p, int ms) {
        while (receive_any(p, ms)) {
            if (p->type != kLogLine) return true;
            print_log(*p);
        }
        return false;
    }
    void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(o_.gap_ms)); }
    // Sends and waits for the answer; -1 when none comes.
    int request(const Packet &p) {
        if (!send(p)) return -1;
        Packet r;
        if (!receive(&r, o_.timeout_ms)) return -1;
        pause();
        return r.type;
    }
    // Sends a packet that gets no answer unless it fails or ends a transfer:
    // the answer when one comes within the gap.
    int post(const Packet &p, bool last) {
        if (!send(p)) return -1;
        Packet r;
        if (receive(&r, last ? o_.timeout_ms : o_.gap_ms)) return r.type;
        return 0;
    }
    static void print_log(const Packet &r) { printf("%s\n", r.payload.c_str()); }
    const Options &options() const { return o_; }

private:
    // What the line still brings from before this session (log lines of a
    // mirror nobody read, the rest of one the flush cut) is no answer of
    // ours: dropped until the line has been quiet for two gaps, for at most
    // a second, so that the first packet read starts at a packet's start.
    void discard_stale() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        uint8_t junk[512];
        while (std::chrono::steady_clock::now() < until) {
            pollfd pfd{fd_, POLLIN, 0};
            const int rc = ::poll(&pfd, 1, 2 * o_.gap_ms);
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0 || ::read(fd_, junk, sizeof junk) <= 0) return;
        }
    }
    bool read_exact(uint8_t *out, size_t len, int ms) {
        size_t have = 0;
        while (have < len) {
            pollfd pfd{fd_, POLLIN, 0};
            const int rc = ::poll(&pfd, 1, ms);
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) return false;
            const ssize_t n = ::read(fd_, out + have, len - have);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return false;
            have += size_t(n);
        }
        return true;
    }

    Options o_;
    int fd_ = -1;
};

bool read_local(const std::string &path, std::string *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "flog_client: cannot read %s\n", path.c_str());
        return false;
    }
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool write_local(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
    if (!out) fprintf(stderr, "flog_client: cannot write %s\n", path.c_str());
    return bool(out);
}

std::string base_name(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name packet and data packets of at most 500 bytes: the final answer.
int push(Link &l, uint8_t type, const std::string &name, const std::string &data, uint8_t session) {
    if (name.size() > flog::kMaxPayload) {
        fprintf(stderr, "flog_client: name longer than %zu bytes\n", flog::kMaxPayload);
        return -1;
    }
    Packet p{session, type, 1, uint32_t(data.size()), name};
    int rc = l.post(p, false);
    if (rc > 0) return rc;
    size_t off = 0;
    uint16_t number = 2;
    do {
        const std::string part = data.substr(off, flog::kMaxPayload);
        off += part.size();
        const bool last = off >= data.size();
        rc = l.post(Packet{session, type, number++, 0, part}, last);
        if (rc > 0 && (rc != flog::kOk || !last)) return rc;
        if (number == 0) return flog::kFail;
    } while (off < data.size());
    return rc;
}

// Name packet, then data packets until their total; -1 on failure.
int pull(Link &l, uint8_t type, const std::string &name, std::string *data, std::string *base) {
    if (!l.send(Packet{l.options().session, type, 1, 0, name})) return -1;
    Packet r;
    if (!l.receive(&r, l.options().timeout_ms)) return -1;
    if (r.type != 3) return r.type;
    *base = r.payload;
    data->clear();
    uint16_t expect = 2;
    while (l.receive(&r, l.options().timeout_ms)) {
        if (r.type != 3 || r.number != expect) {
            fprintf(stderr, "flog_client: unexpected packet type %d number %d\n", r.type, r.number);
            return -1;
        }
        ++expect;
        *data += r.payload;
        if (data->size() >= r.total) return flog::kOk;
    }
    // An empty file has no data packets.
    return data->empty() ? int(flog::kOk) : -1;
}

int report(int rc) {
    printf("%d\n", rc < 0 ? 0 : rc);
    return rc == flog::kOk ? 0 : 1;
}

int run(Link &l, const std::vector<std::string> &a) {
    const uint8_t s = l.options().session;
    const std::string &cmd = a[0];
    auto need = [&](size_t n) {
        if (a.size() >= n + 1) return true;
        fputs(kUsage, stderr);
        return false;
    };
    const int hello = l.request(Packet{s, 0, 0, 0, ""});
    if (hello != flog::kOk) {
        fprintf(stderr, "flog_client: no answer to hello\n");
        return report(hello);
    }
    if (cmd == "hello") return report(hello);
    std::string data, base;
    if (cmd == "push" || cmd == "lwm2m-push" || cmd == "cert-push") {
        if (!need(1) || !read_local(a[1], &data)) return 2;
        const uint8_t type = cmd == "push" ? 2 : cmd == "lwm2m-push" ? 8 : 11;
        return report(push(l, type, a.size() > 2 ? a[2] : base_name(a[1]), data, s));
    }
    if (cmd == "app-push") {
        if (!need(2) || !read_local(a[2], &data)) return 2;
        return report(push(l, 14, a[1], data, s));
    }
    if (cmd == "pull" || cmd == "app-pull" || cmd == "log-pull") {
        if (!need(1)) return 2;
        const uint8_t type = cmd == "pull" ? 3 : cmd == "app-pull" ? 15 : 29;
        const int rc = pull(l, type, a[1], &data, &base);
        if (rc != flog::kOk) return report(rc);
        bool remove = false;
        std::string local = base;
        for (size_t i = 2; i < a.size(); ++i) {
            if (a[i] == "--delete")
                remove = true;
            else
                local = a[i];
        }
        if (!write_local(local, data)) return 2;
        return report(l.request(Packet{s, uint8_t(remove ? 32 : 33), 0, 0, base}));
    }
    if (cmd == "delete" || cmd == "lwm2m-delete" || cmd == "cert-delete" || cmd == "app-delete") {
        if (!need(1)) return 2;
        const uint8_t type = cmd == "delete" ? 4 : cmd == "lwm2m-delete" ? 10 : cmd == "cert-delete" ? 13 : 16;
        return report(l.request(Packet{s, type, 0, 0, a[1]}));
    }
    if (cmd == "credential") {
        if (!need(3)) return 2;
        const int kind = atoi(a[1].c_str());
        if (kind < 1 || kind > 4 || (kind == 1 && a.size() < 6)) {
            fputs(kUsage, stderr);
            return 2;
        }
        const uint8_t type = uint8_t(17 + 3 * (kind - 1));
        if (!read_local(a[3], &data)) return 2;
        int rc = push(l, type, a[2], data, s);
        if (rc != flog::kOk || kind != 1) return report(rc);
        // The key follows with session byte 0.
        if (!read_local(a[5], &data)) return 2;
        return report(push(l, type, a[4], data, 0));
    }
    if (cmd == "log-config") {
        if (!need(3)) return 2;
        std::string p = a[1] + ":";
        const uint32_t t = uint32_t(strtoul(a[2].c_str(), nullptr, 0)), c = uint32_t(strtoul(a[3].c_str(), nullptr, 0));
        for (int i = 0; i < 4; ++i) p.push_back(char(t >> (8 * i)));
        p.push_back(':');
        for (int i = 0; i < 4; ++i) p.push_back(char(c >> (8 * i)));
        return report(l.request(Packet{s, 34, 0, 0, p}));
    }
    if (cmd == "log-on") {
        const int seconds = a.size() > 1 ? atoi(a[1].c_str()) : 10;
        if (!l.send(Packet{s, 6, 0, 0, ""})) return 2;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        Packet r;
        while (std::chrono::steady_clock::now() < until)
            if (l.receive_any(&r, 200) && r.type == kLogLine) Link::print_log(r);
        // Nobody reads the mirror once the tool ends: it goes off with it,
        // else its lines pile up on the line for the next session.
        return l.send(Packet{s, 7, 0, 0, ""}) ? 0 : 2;
    }
    if (cmd == "log-off") return l.send(Packet{s, 7, 0, 0, ""}) ? 0 : 2;
    if (cmd == "flash") {
        if (!need(2) || !read_local(a[2], &data)) return 2;
        return report(push(l, 35, a[1] + ":" + (a.size() > 3 ? a[3] : base_name(a[2])), data, s));
    }
    if (cmd == "load") {
        if (!need(1)) return 2;
        return report(l.request(Packet{s, 30, 1, 0, a[1]}));
    }
    if (cmd == "load-nand") {
        if (!need(2)) return 2;
        return report(l.request(Packet{s, 36, 1, 0, a[1] + ":" + a[2]}));
    }
    if (cmd == "stop") {
        if (!need(1)) return 2;
        return report(l.request(Packet{s, 31, 0, 0, a[1]}));
    }
    fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    // A reader or peer that went away is an error of the write, not the end of the process.
    signal(SIGPIPE, SIG_IGN);
    Options o;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--port")
            o.port = value();
        else if (arg == "--session")
            o.session = uint8_t(strtoul(value().c_str(), nullptr, 0));
        else if (arg == "--gap")
            o.gap_ms = atoi(value().c_str());
        else if (arg == "--baud")
            o.baud = uint32_t(strtoul(value().c_str(), nullptr, 0));
        else if (arg == "--timeout")
            o.timeout_ms = atoi(value().c_str());
        else if (arg == "-h" || arg == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else
            rest.push_back(arg);
    }
    if (o.port.empty() || rest.empty()) {
        fputs(kUsage, stderr);
        return 2;
    }
    Link link(o);
    if (!link.open()) return 2;
    return run(link, rest);
}
