/*
 * The modem's packet network: IP packets of up to four packet-data contexts
 * in and out, each context a user-mode network stack (libslirp) of its own
 * behind a fence.
 *
 * A context has the address 10.0.2.15/24, or another of that network given
 * when it is made (IPv6 fec0::15/64); its gateway
 * 10.0.2.2 (fec0::2) is the host's loopback, MTU 1500. Its packets travel
 * to the stack framed as Ethernet; the stack's ARP requests and neighbour
 * solicitations for the context are answered here.
 *
 * The fence: a packet towards any address but 10.0.2.2, 10.0.2.3, fec0::2
 * or fec0::3 is dropped and counted, and so is anything to 10.0.2.3 or
 * fec0::3 but DNS over UDP to port 53, which goes to the server set with
 * set_dns (a UDP server on the host's loopback) and never to the host's own
 * resolver; without a server it is dropped too. IPv4 fragments pass only
 * to 10.0.2.2, and only when every piece but the last holds whole 8-byte
 * units within 65,535 bytes (the context's stack joins them).
 *
 * Usable without the multiplexer: a test joins a context to whatever gives
 * and takes its packets. Calls come from any thread; packets leave on the
 * network's own thread or the caller's, through the output function.
 */
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

class SimControlSocket;

namespace packet_net {

constexpr uint32_t kContexts = 4;
constexpr uint32_t kDefaultGuest4 = 0x0a00020f;   // 10.0.2.15

class PacketNet {
public:
    // Packets from the network to a context.
    using Output = std::function<void(uint32_t context, const uint8_t *packet, uint32_t len)>;
    struct Stats {
        bool up = false;
        std::string apn;
        uint32_t address4 = 0;   // host order
        uint64_t tx = 0, rx = 0, fenced = 0;
        uint64_t tx_bytes = 0, rx_bytes = 0;   // IP bytes of the packets in tx and rx
        uint64_t dropped = 0;   // packets towards the context its output could not take
    };

    PacketNet();
    ~PacketNet();
    PacketNet(const PacketNet &) = delete;
    PacketNet &operator=(const PacketNet &) = delete;

    // after, when given, runs once after each batch of packets output took
    // (a caller that rings its reader once for them).
    void set_output(Output output, std::function<void()> after = {});
    // Makes a context (its stack) whose IPv4 address (host order) is
    // address4, a host of 10.0.2.0/24; false when it exists or context >= 4.
    bool up(uint32_t context, const std::string &apn = "-", uint32_t address4 = kDefaultGuest4);
    bool down(uint32_t context);
    // An IP packet of the context towards the network.
    void input(uint32_t context, const uint8_t *packet, uint32_t len);
    // Hands every packet input has taken so far to its context's stack, on
    // the caller's thread (what the stack sends to the host leaves then),
    // and the answers that are ready to the output: a context that goes
    // down next loses none of them.
    void flush();
    // Datagrams (udp) or connections to 127.0.0.1:host_port on the host go
    // to the context's address and port, as from 10.0.2.2. False when the
    // context is not up or the host port cannot be bound. Gone with the
    // context.
    bool forward(uint32_t context, bool udp, uint16_t host_port, uint16_t port);
    // "127.0.0.1:PORT", or "none". False (nothing changed) for anything else.
    bool set_dns(const std::string &server);
    std::string dns() const;
    // The output could not take a packet of the context (its reader is
    // behind): counted in the context's dropped.
    void count_dropped(uint32_t context);
    Stats stats(uint32_t context) const;
    // One line per context that is up:
    // "pdn LINK APN ADDRESS tx N rx N dropped N fenced N".
    std::string describe() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// "pdn", "pdn up|down LINK", "pdn fwd LINK udp|tcp HOSTPORT PORT",
// "dns [127.0.0.1:PORT|none]". Other words
// after "pdn" go to more (the cell's), when given.
using MoreCommands = std::function<bool(const std::string &args, std::string &out)>;
void add_commands(SimControlSocket &ctl, PacketNet &net, MoreCommands more = {});

}  // namespace packet_net
