/*
 * A TAP device in a private network namespace: Linux in the namespace is
 * an Ethernet peer whose frames the test moves to and from a link of the
 * stack under test (one frame per write or read, no packet information
 * header). The namespace and the device exist from construction to
 * destruction; making them needs root.
 *
 *   sim_tap::TapLink tap;                 // namespace and device, up
 *   if (!tap.ok()) ... tap.why() ...
 *   tap.send(frame);                      // Linux receives it
 *   tap.receive(&frame, 10);              // what Linux sent, within 10 ms
 *   tap.run("ping -6 -c 1 fe80::1%" + tap.dev());   // a command in the namespace
 */
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace sim_tap {

class TapLink {
public:
    // The namespace's side: its link address and link-local address.
    static constexpr const char *kMac = "02:00:00:00:00:99";
    static constexpr const char *kAddress = "fe80::99";

    TapLink();
    ~TapLink();
    TapLink(const TapLink &) = delete;
    TapLink &operator=(const TapLink &) = delete;

    // Whether this process may make namespaces and devices.
    static bool privileged();

    bool ok() const { return fd_ >= 0; }
    const std::string &why() const { return why_; }
    const std::string &ns() const { return ns_; }
    const std::string &dev() const { return dev_; }

    // A whole Ethernet frame into the namespace; false when it was not taken.
    bool send(const std::vector<uint8_t> &frame);
    // The next frame Linux sent, waiting up to timeout_ms; false when none.
    bool receive(std::vector<uint8_t> *frame, int timeout_ms);
    // A shell command inside the namespace: its exit status (-1 when it
    // could not run) and, when asked, its output.
    int run(const std::string &command, std::string *output = nullptr) const;

private:
    std::string ns_, dev_, why_;
    int fd_ = -1;
    bool made_ns_ = false;
};

}  // namespace sim_tap
