#include "zv_test_ports.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Span {
    unsigned first, last;   // inclusive
};

// The stretches of the port space the kernel does not hand out to
// connecting sockets: above its range (usually 61000 and up) and below it,
// down to 10240 (the ports under it are the well-known services').
std::vector<Span> free_spans() {
    unsigned low = 32768, high = 60999;
    if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 32768, high = 60999;
        std::fclose(f);
    }
    std::vector<Span> spans;
    if (high < 65535) spans.push_back({high + 1, 65535});
    if (low > 10240) spans.push_back({10240, low - 1});
    return spans;
}

uint16_t claim() {
    const std::string dir = "/tmp/zv_test_ports";
    if (mkdir(dir.c_str(), 01777) == 0) chmod(dir.c_str(), 01777);
    std::vector<unsigned> blocks;
    for (const Span &s : free_spans()) {
        const unsigned first = (s.first + kZvTestPorts - 1) / kZvTestPorts * kZvTestPorts;
        for (unsigned b = first; b + kZvTestPorts - 1 <= s.last; b += kZvTestPorts) blocks.push_back(b);
    }
    // Start at a place of the process's own, so that claims rarely meet.
    const size_t n = blocks.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned base = blocks[(size_t(getpid()) + i) % n];
        const std::string lock = dir + "/" + std::to_string(base);
        const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        // Held by this descriptor, kept open for the life of the process.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return uint16_t(base);
        close(fd);
    }
    std::fprintf(stderr, "zv_test_ports: no free block of %u ports\n", unsigned(kZvTestPorts));
    std::abort();
}

}  // namespace

bool zv_test_port_bound(uint16_t port) {
    // Rows of "sl local_address rem_address st ...", addresses as HEX:PORT;
    // TCP state 0A is listening, UDP state 07 is bound.
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
        FILE *f = std::fopen(table, "r");
        if (f == nullptr) continue;
        const bool tcp = std::string(table).find("tcp") != std::string::npos;
        char line[512];
        bool found = false;
        if (std::fgets(line, sizeof line, f) != nullptr) {
            while (!found && std::fgets(line, sizeof line, f) != nullptr) {
                char local[80], remote[80];
                unsigned state = 0;
                if (std::sscanf(line, "%*s %79s %79s %x", local, remote, &state) != 3) continue;
                const char *colon = std::strrchr(local, ':');
                if (colon == nullptr) continue;
                const unsigned p = unsigned(std::strtoul(colon + 1, nullptr, 16));
                found = p == port && state == (tcp ? 0x0Au : 0x07u);
            }
        }
        std::fclose(f);
        if (found) return true;
    }
    return false;
}

uint16_t zv_test_port_base() {
    static const uint16_t base = claim();
    return base;
}
