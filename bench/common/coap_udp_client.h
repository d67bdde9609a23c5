// The warm baseline of the CoAP benchmarks: a client that lives through the
// whole measurement on one UDP socket of the host's loopback and makes the
// same confirmable GETs (and Block2 downloads) as the module, so that the
// baseline's time is the exchanges', not a process's start. Written from
// the message layout: a 4-byte header (version 1, type, token length;
// code; message id), the token, options as deltas, 0xFF and the payload.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench_coap {

class UdpClient {
public:
    UdpClient() = default;
    ~UdpClient() {
        if (fd_ >= 0) close(fd_);
    }
    UdpClient(const UdpClient &) = delete;
    UdpClient &operator=(const UdpClient &) = delete;

    // Bound to 127.0.0.1's server at port; false when no socket.
    bool connect_to(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd_ >= 0 && connect(fd_, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    }

    // One CON GET of path (empty: the root), with a Block2 option asking for
    // block num of 16 << szx bytes when num >= 0. True on a 2.05 Content:
    // its payload, and whether its Block2 option says more follow.
    bool get(const std::string &path, int num, int szx, std::string *payload, bool *more) {
        const uint16_t mid = ++mid_;
        const uint8_t token[2] = {uint8_t(mid >> 8), uint8_t(mid)};
        std::vector<uint8_t> m = {uint8_t(0x40 | sizeof token), 0x01, uint8_t(mid >> 8), uint8_t(mid)};
        m.insert(m.end(), token, token + sizeof token);
        unsigned last = 0;
        if (!path.empty()) put_option(m, &last, kUriPath, std::vector<uint8_t>(path.begin(), path.end()));
        if (num >= 0) {
            const uint32_t v = uint32_t(num) << 4 | uint32_t(szx);
            std::vector<uint8_t> value;
            for (int shift = 16; shift >= 0; shift -= 8)
                if ((v >> shift) != 0 || !value.empty()) value.push_back(uint8_t(v >> shift));
            put_option(m, &last, kBlock2, value);
        }
        if (send(fd_, m.data(), m.size(), 0) != ssize_t(m.size())) return false;
        uint8_t buf[2048];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 2000) != 1) return false;
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n < 4 || (buf[0] >> 6) != 1) return false;
            const unsigned type = (buf[0] >> 4) & 3u, tkl = buf[0] & 15u;
            const uint16_t rmid = uint16_t(buf[2] << 8 | buf[3]);
            if (type == kAck && rmid == mid && buf[1] == 0) continue;   // empty: the answer comes apart
            if (size_t(n) < 4 + tkl) return false;
            const bool ours = tkl == sizeof token && buf[4] == token[0] && buf[5] == token[1];
            if (type == kCon) {
                const uint8_t ack[4] = {uint8_t(0x40 | kAck << 4), 0, buf[2], buf[3]};
                (void)send(fd_, ack, sizeof ack, 0);
            }
            if (!ours) continue;
            return buf[1] == kContent && parse(buf + 4 + tkl, buf + n, payload, more);
        }
    }

    // The whole resource at path in Block2 blocks of 16 << szx bytes.
    bool download(const std::string &path, int szx, std::string *out) {
        out->clear();
        bool more = true;
        for (int num = 0; more; ++num) {
            std::string part;
            if (!get(path, num, szx, &part, &more)) return false;
            *out += part;
        }
        return true;
    }

private:
    static constexpr unsigned kCon = 0, kAck = 2, kUriPath = 11, kBlock2 = 23;
    static constexpr uint8_t kContent = 0x45;   // 2.05

    static void put_option(std::vector<uint8_t> &m, unsigned *last, unsigned number, const std::vector<uint8_t> &value) {
        const unsigned delta = number - *last, len = unsigned(value.size());
        *last = number;
        // Both below 269 here: one extended byte at most.
        m.push_back(uint8_t((delta < 13 ? delta : 13) << 4 | (len < 13 ? len : 13)));
        if (delta >= 13) m.push_back(uint8_t(delta - 13));
        if (len >= 13) m.push_back(uint8_t(len - 13));
        m.insert(m.end(), value.begin(), value.end());
    }

    // Options and payload of an answer: the Block2 option's more bit.
    static bool parse(const uint8_t *p, const uint8_t *end, std::string *payload, bool *more) {
        unsigned number = 0;
        *more = false;
        payload->clear();
        while (p < end && *p != 0xFF) {
            unsigned delta = *p >> 4, len = *p & 15u;
            ++p;
            for (unsigned *f : {&delta, &len}) {
                if (*f == 13) {
                    if (p >= end) return false;
                    *f = 13u + *p++;
                } else if (*f == 14) {
                    if (end - p < 2) return false;
                    *f = 269u + unsigned(p[0] << 8 | p[1]);
                    p += 2;
                } else if (*f == 15) {
                    return false;
                }
            }
            if (size_t(end - p) < len) return false;
            number += delta;
            if (number == kBlock2 && len > 0) *more = (p[len - 1] & 0x08) != 0;
            p += len;
        }
        if (p < end) payload->assign(reinterpret_cast<const char *>(p + 1), size_t(end - p - 1));
        return true;
    }

    int fd_ = -1;
    uint16_t mid_ = uint16_t(getpid());
};

}  // namespace bench_coap
