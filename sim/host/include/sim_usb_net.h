/*
 * The host's side of a network function: frames move between the function's
 * bulk pipes and a datagram socket (one frame per datagram, both ways), and
 * every frame goes into a capture (pcap) as a host's network monitor writes
 * it. A standard-ECM function's frames are Ethernet (link type 1); the
 * vendor-specific function's transfers are a multiplexing header and an IP
 * packet, which no standard link type describes (link type 147, the first
 * of the user-defined ones).
 */
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <span>
#include <string>
#include <vector>

#include "sim_usb_host.h"

namespace sim_usb_host {

class NetLink {
public:
    // A frame never exceeds the function's largest transfer.
    static constexpr uint32_t kMaxFrame = 16384;
    static constexpr uint32_t kLinkEthernet = 1, kLinkMuxedIp = 147;

    NetLink(Host &host, uint8_t bulk_in, uint8_t bulk_out) : host_(host), in_(bulk_in), out_(bulk_out) {}
    // No function yet: frames wait for attach().
    explicit NetLink(Host &host) : host_(host) {}
    ~NetLink();
    NetLink(const NetLink &) = delete;
    NetLink &operator=(const NetLink &) = delete;

    // The capture file ("usb-net.pcap" in a run directory); false when it
    // cannot be written.
    bool capture_to(const std::string &path);
    // The datagram socket ("usb-net.sock"), bound afresh; false on failure.
    bool socket_at(const std::string &path);
    void close();

    // One frame to the device (a zero-length packet ends a frame of whole
    // packets). Captured when the device took it.
    Status send(std::span<const uint8_t> frame);
    // One frame from the device, read as a host's driver does: an IN
    // request stays queued while the device NAKs, polled `naks` tokens at
    // a time. Timeout with no data when none came.
    Transfer receive(uint32_t naks);

    // The function's bulk pipes once it is on the bus, and the link type of
    // its frames (a capture of another type starts afresh with its header);
    // detached (it went away) no frame moves.
    void attach(uint8_t bulk_in, uint8_t bulk_out, uint32_t link_type = kLinkEthernet);
    void detach() { attach(0, 0, link_type_); }
    bool attached() const { return in_ != 0 && out_ != 0; }

    // Datagrams waiting on the socket go to the device (dropped while no
    // function is attached); then up to `frames` frames from the device go
    // to the socket's last sender.
    struct Moved {
        uint32_t to_device = 0, to_socket = 0, dropped = 0;
    };
    Moved pump(uint32_t frames, uint32_t naks);
    // Whether a datagram waits on the socket (a host that suspended the bus
    // resumes it before pump() sends it).
    bool datagram_waiting() const;
    // The socket (-1 before socket_at): readable when a datagram waits.
    int socket_fd() const { return sock_; }
    // Whether a program has sent on the socket (its frames come back to it).
    bool has_peer() const { return !peer_.empty(); }

private:
    void record(std::span<const uint8_t> frame);

    Host &host_;
    uint8_t in_ = 0, out_ = 0;
    Host::PendingIn pending_;
    FILE *capture_ = nullptr;
    std::string capture_path_;
    uint32_t link_type_ = kLinkEthernet;
    int sock_ = -1;
    std::string sock_path_;
    std::vector<uint8_t> peer_;   // the last sender's address
};

}  // namespace sim_usb_host
