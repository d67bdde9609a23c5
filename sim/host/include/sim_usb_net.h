/*
 * The host's side of a standard-ECM network function: Ethernet frames move
 * between the function's bulk pipes and a datagram socket (one frame per
 * datagram, both ways), and every frame goes into a capture (pcap, link
 * type 1: Ethernet) as a host's network monitor writes it.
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
    // One frame from the device; Timeout with no data when none came.
    Transfer receive(uint64_t timeout_us);

    // The function's bulk pipes once it is on the bus; detached (it went
    // away) no frame moves.
    void attach(uint8_t bulk_in, uint8_t bulk_out);
    void detach() { attach(0, 0); }
    bool attached() const { return in_ != 0 && out_ != 0; }

    // Datagrams waiting on the socket go to the device (dropped while no
    // function is attached); then up to `frames` frames from the device go
    // to the socket's last sender.
    struct Moved {
        uint32_t to_device = 0, to_socket = 0, dropped = 0;
    };
    Moved pump(uint32_t frames, uint64_t timeout_us);

private:
    void record(std::span<const uint8_t> frame);

    Host &host_;
    uint8_t in_ = 0, out_ = 0;
    FILE *capture_ = nullptr;
    int sock_ = -1;
    std::string sock_path_;
    std::vector<uint8_t> peer_;   // the last sender's address
};

}  // namespace sim_usb_host
