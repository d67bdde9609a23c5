// The baseline of the UDP benchmark: a Linux UDP socket pair over
// 127.0.0.1, one datagram sent and received per round. Kept apart from the
// stack's headers, whose socket record shares the C library's names.
#include "udp_linux_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

double linux_udp_pair_seconds(uint32_t size, int64_t rounds) {
    const int a = ::socket(AF_INET, SOCK_DGRAM, 0), b = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (a < 0 || b < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    double took = -1;
    if (bind(b, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(b, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
        std::vector<char> out(size, 'x'), in(size + 16);
        const auto t0 = std::chrono::steady_clock::now();
        int64_t i = 0;
        for (; i < rounds; ++i) {
            if (sendto(a, out.data(), size, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != ssize_t(size))
                break;
            if (recv(b, in.data(), in.size(), 0) != ssize_t(size)) break;
        }
        if (i == rounds) took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    close(a);
    close(b);
    return took;
}
