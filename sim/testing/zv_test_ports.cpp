#include "zv_test_ports.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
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

// Local ports of this machine's sockets from the kernel's tables: every
// TCP socket but those in TIME_WAIT (a listener, or a connection a server
// left behind) and every bound UDP socket; only_listening keeps listening
// TCP and bound UDP sockets.
std::set<unsigned> ports_in_use(bool only_listening) {
    std::set<unsigned> ports;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
        FILE *f = std::fopen(table, "r");
        if (f == nullptr) continue;
        const bool tcp = std::string(table).find("tcp") != std::string::npos;
        char line[512];
        if (std::fgets(line, sizeof line, f) != nullptr) {   // the heading
            while (std::fgets(line, sizeof line, f) != nullptr) {
                char local[80], remote[80];
                unsigned state = 0;
                if (std::sscanf(line, "%*s %79s %79s %x", local, remote, &state) != 3) continue;
                const char *colon = std::strrchr(local, ':');
                if (colon == nullptr) continue;
                const bool counts = tcp ? (only_listening ? state == 0x0Au : state != 0x06u) : state == 0x07u;
                if (counts) ports.insert(unsigned(std::strtoul(colon + 1, nullptr, 16)));
            }
        }
        std::fclose(f);
    }
    return ports;
}

// The lock file of the block this process holds, removed as the process
// ends (the folder, shared by every user's tests, stays).
std::string g_lock;
pid_t g_owner;

void remove_lock() {
    // A child forked from the process shares the lock but not the claim.
    if (getpid() == g_owner) unlink(g_lock.c_str());
}

uint16_t claim() {
    const std::string dir = kZvTestPortsDir;
    if (mkdir(dir.c_str(), 01777) == 0) chmod(dir.c_str(), 01777);
    const std::set<unsigned> used = ports_in_use(false);
    // Each stretch in turn, starting at a place of the process's own so that
    // claims rarely meet; a block where a socket already sits (a server an
    // earlier test left, another program) is passed over.
    for (const Span &s : free_spans()) {
        std::vector<unsigned> blocks;
        const unsigned first = (s.first + kZvTestPorts - 1) / kZvTestPorts * kZvTestPorts;
        for (unsigned b = first; b + kZvTestPorts - 1 <= s.last; b += kZvTestPorts) blocks.push_back(b);
        const size_t n = blocks.size();
        for (size_t i = 0; i < n; ++i) {
            const unsigned base = blocks[(size_t(getpid()) + i) % n];
            const auto busy = used.lower_bound(base);
            if (busy != used.end() && *busy < base + kZvTestPorts) continue;
            const std::string lock = dir + "/" + std::to_string(base);
            // Held by this descriptor, kept open for the life of the process.
            if (zv_test_lock_file(lock) < 0) continue;
            g_lock = lock;
            g_owner = getpid();
            std::atexit(remove_lock);
            return uint16_t(base);
        }
    }
    std::fprintf(stderr, "zv_test_ports: no free block of %u ports\n", unsigned(kZvTestPorts));
    std::abort();
}

}  // namespace

int zv_test_lock_file(const std::string &path) {
    for (int tries = 0; tries < 8; ++tries) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return -1;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            return -1;
        }
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return fd;
        close(fd);
    }
    return -1;
}

bool zv_test_port_bound(uint16_t port) { return ports_in_use(true).count(port) != 0; }

uint16_t zv_test_port_base() {
    static const uint16_t base = claim();
    return base;
}
