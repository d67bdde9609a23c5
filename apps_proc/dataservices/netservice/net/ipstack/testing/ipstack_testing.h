// The IP stack on a test chip, and a test link on any of its interfaces.
//
//   ipstack_test::run(opts, [] {
//       ipstack_test::Link link("rmnet_data0");   // takes the interface's send
//       link.inject(datagram, 0x0800);            // as the driver hands it in
//       ipstack_test::settle();                   // "netmain" has done with it
//       ... link.sent ...                         // what the stack sent there
//   });
//
// run() gives each test a fresh chip in virtual time: the timer services,
// the secure world (random numbers), the memory map, the system's packet
// buffers, the module-call registry, the files of opts in the RAM file
// store, and then the stack's own start-up (data_quillstackinit), unless
// opts.start is false. Frames are built with the scripted peer (net_peer.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "netbuf.h"
#include "netif.h"

namespace ipstack_test {

using Bytes = std::vector<uint8_t>;

struct Options {
    std::map<std::string, std::string> files;   // path -> content, written before start-up
    bool failing_random = false;                 // the secure world's generator fails
    bool start = true;                           // false: nothing of the stack started
};

void run(const Options &opts, const std::function<void()> &body);
// The same start on a chip a test made itself (one with the timer services
// running and the memory map up, such as the multiplexer's test chip), and
// the same forgetting after its body.
void start_on_chip(const Options &opts);
void stop_on_chip();
inline void run(const std::function<void()> &body) { run(Options{}, body); }

// An IPv4 address on an interface as a data call gives it (a /24, MTU
// 1,500): host-order address and gateway; the stack's answer.
inline int config_ip4(const char *ifname, uint32_t addr, uint32_t gateway) {
    netif_addr_info info{};
    info.family = NET_AF_INET;
    info.addr.v4 = __builtin_bswap32(addr);
    info.gateway.v4 = __builtin_bswap32(gateway);
    info.subnet_mask = __builtin_bswap32(0xFFFFFF00u);
    return netif_config_addrs(ifname, &info, 1500);
}

// Sleeps the test's thread in virtual time.
void wait_ms(uint32_t ms);
// Gives the stack's tasks the processor until the receive queue is empty.
void settle();
// Buffers of the stack's pools that are not free (reserved ones count as free).
uint32_t buffers_out();
// n pseudo-random bytes, the same for the same seed: a transfer's content
// that shows a lost, doubled or reordered piece.
Bytes pattern(size_t n, uint32_t seed);
// Moves the stack clock so that it reads `ticks` now.
void set_stack_ticks(uint32_t ticks);

struct Sent {
    Bytes bytes;          // the packet's data, whole chain
    uint32_t buffers;     // buffers in its chain
    uint32_t headroom;    // bytes in front of the first buffer's data
};

class Link {
public:
    // Attaches to the interface of that name: what the stack sends there
    // is captured (and its buffers freed) instead of reaching the driver.
    explicit Link(const char *ifname);
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    netif *ifp() const { return ifp_; }
    // Hands a frame to the stack as the interface's driver does: into a
    // packet buffer, received on this interface, on the receive queue.
    // link_type (0x0800, 0x86DD, ...) is set for interfaces whose driver
    // sets it (flag 0x0008); 0 leaves it for the stack (Ethernet framing).
    // pieces splits the frame over a chain of that many-byte buffers.
    // False when no buffer could be had.
    bool inject(const Bytes &frame, uint16_t link_type = 0, const std::vector<size_t> &pieces = {});

    std::vector<Sent> sent;

private:
    netif *ifp_ = nullptr;
    netif_pkt_send_fn saved_ = nullptr;
    friend int link_capture(netbuf *pkt);
};

}  // namespace ipstack_test
