// A TAP device in a private network namespace.
#include "sim_tap_link.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

namespace sim_tap {

namespace {

// Builds a TAP interface inside a network namespace of its own and passes raw Ethernet frames
// through the descriptor that owns it. The constructor does the whole setup with ip commands and
// publishes the descriptor in fd_ only after the last step has succeeded; on failure why_ holds
// the reason and fd_ stays unset, so that send and receive return false. Commands can be run
// inside the namespace as soon as it exists. The serial keeps the names of several links in one
// process apart.
std::atomic<int> g_serial{0};

// Runs a command in the host's namespace; its exit status.
int shell(const std::string &command, std::string *output) {
    // The command's stderr is folded into its output, so that a failing step's message ends up in
    // why_.
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buf[512];
    std::string out;
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    if (output != nullptr) *output = out;
    // A command killed by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool TapLink::privileged() { return geteuid() == 0 && access("/dev/net/tun", R_OK | W_OK) == 0; }

TapLink::TapLink() {
    if (!privileged()) {
        why_ = "making a network namespace and a TAP device needs root and /dev/net/tun";
        return;
    }
    const int serial = g_serial++;
    ns_ = "zvtest" + std::to_string(getpid()) + "_" + std::to_string(serial);
    // An interface name has at most 15 characters, hence the shortened numbers: pid 1234567 with
    // serial 12 gives zvtap34567_2.
    dev_ = "zvtap" + std::to_string(getpid() % 100000) + "_" + std::to_string(serial % 10);
    std::string out;
    if (shell("ip netns add " + ns_, &out) != 0) {
        why_ = "ip netns add: " + out;
        return;
    }
    // Set before the later steps, so that the destructor deletes the namespace even when one of
    // them fails.
    made_ns_ = true;
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        why_ = std::string("/dev/net/tun: ") + strerror(errno);
        return;
    }
    ifreq ifr{};
    // Without IFF_NO_PI each frame would carry a four-byte prefix in front of its Ethernet header.
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", dev_.c_str());
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        why_ = std::string("TUNSETIFF: ") + strerror(errno);
        close(fd);
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The device moves into the namespace; this descriptor keeps it.
    const std::string in = "ip -n " + ns_ + " ";
    // The order matters: ip -n finds the device only after its move, and address generation is
    // turned off before the link comes up, which would otherwise add a link-local address.
    const std::string steps[] = {
        "ip link set " + dev_ + " netns " + ns_,
        in + "link set lo up",
        in + "link set " + dev_ + " address " + kMac,
        in + "link set " + dev_ + " addrgenmode none",
        "ip netns exec " + ns_ + " sysctl -qw net.ipv6.conf." + dev_ + ".accept_dad=0",
        in + "link set " + dev_ + " up",
        in + "addr add " + kAddress + "/64 dev " + dev_ + " nodad",
    };
    for (const std::string &s : steps)
        if (shell(s, &out) != 0) {
            why_ = s + ": " + out;
            close(fd);
            return;
        }
    fd_ = fd;
}

TapLink::~TapLink() {
    if (fd_ >= 0) close(fd_);   // the device goes with its last descriptor
    if (made_ns_) shell("ip netns del " + ns_, nullptr);
}

bool TapLink::send(const std::vector<uint8_t> &frame) {
    if (fd_ < 0 || frame.empty()) return false;
    return write(fd_, frame.data(), frame.size()) == ssize_t(frame.size());
}

// One read gives one whole frame. A timeout of 0 only looks, a negative one waits without limit.
bool TapLink::receive(std::vector<uint8_t> *frame, int timeout_ms) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    uint8_t buf[65536];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    frame->assign(buf, buf + n);
    return true;
}

int TapLink::run(const std::string &command, std::string *output) const {
    if (!made_ns_) return -1;
    return shell("ip netns exec " + ns_ + " " + command, output);
}

}  // namespace sim_tap
