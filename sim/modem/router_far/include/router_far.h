/*
 * The modem's IPC router (node 0), written from the packet-header and
 * control-message layouts (never from the image's code). It runs on the
 * modem's G-Link channel "IPCRTR": it says hello (checksum and
 * capabilities 0x2 | 0x8, so both sides go to version-3 headers), learns
 * the image's node and servers, announces its own, applies flow control to
 * what it sends and answers confirm-rx packets with a resume.
 *
 * The port API is where the modem's services live:
 *
 *   uint32_t port = router.open_port({.on_rx = [&](Address from, const uint8_t *d, size_t n) {...}});
 *   router.register_server(port, {service, instance});   // announced to the image
 *   router.send(port, to, data, size);                    // queued while flow controlled
 *   router.lookup({service, instance}, mask);             // servers it knows
 *
 * Handlers run on the thread that delivered the image's packet (modem_sim's
 * bus reader; in unit tests the image thread that rang) with no router
 * lock held: they may call the router again, must stay short and never
 * wait for the image. Every call may come from any thread.
 *
 * It hosts an echo server (kEchoName) that sends every datagram back to
 * its source. Tests also get every packet it read, decoded, and can send
 * raw bytes, bad hellos, a bye.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace modem_glink {
class GlinkFar;
}

namespace modem_router {

// ---- the wire, as the modem knows it ------------------------------------------

constexpr uint32_t kNode = 0;                      // the modem's router node
constexpr uint32_t kControlPort = 0xFFFFFFFE;
constexpr uint32_t kUnknownNode = 0xFFFFFFFF;      // where a first hello goes
constexpr const char *kChannel = "IPCRTR";
constexpr uint32_t kHelloMark = 0xE110;
constexpr uint32_t kCapabilities = 0x2 | 0x8;     // hello checksum; version-3 headers
constexpr uint32_t kQuota = 10;                    // unconfirmed packets per destination
constexpr uint32_t kConfirmAt = 5;

enum Type : uint32_t {
    kData = 1,
    kHello = 2,
    kBye = 3,
    kNewServer = 4,
    kRemoveServer = 5,
    kRemoveClient = 6,
    kResumeTx = 7,
    kDataToName = 8,
};

struct Address {
    uint32_t node = 0;
    uint32_t port = 0;
    bool operator==(const Address &o) const { return node == o.node && port == o.port; }
    bool operator<(const Address &o) const { return node != o.node ? node < o.node : port < o.port; }
};

struct Name {
    uint32_t service = 0;
    uint32_t instance = 0;
    bool operator==(const Name &o) const { return service == o.service && instance == o.instance; }
};

struct Server {
    Name name;
    Address addr;
};

// A header as it travels. For type 8, dst holds {service, instance}.
struct Header {
    uint32_t version = 1;
    uint32_t type = kData;
    bool confirm_rx = false;
    uint32_t size = 0;
    Address src, dst;
};

// A packet the modem read from the image, decoded.
struct Received {
    Header h;
    uint32_t opt_words = 0;          // version 3: option words after the header
    bool name_in_option = false;     // type 8: the name came from an option
    std::vector<uint8_t> payload;    // size bytes
    std::string error;               // set when the packet was dropped as malformed
};

// The bytes of a packet: header (and the name option when a version-3
// type-8 name does not fit 16 bits), payload, padding to 4 when pad.
std::vector<uint8_t> encode_packet(const Header &h, const void *payload, size_t n, bool pad = true);
// The hello body with this capability word (checksum as the protocol
// computes it, or none).
std::vector<uint8_t> hello_body(uint32_t capabilities, bool checksum = true);
// The protocol's hello checksum over a 20-byte body.
uint16_t hello_checksum(const uint8_t *body);

// The echo server every router far side hosts.
constexpr Name kEchoName = {0x10E0, 1};

struct PortHandlers {
    std::function<void(const Address &from, const uint8_t *data, size_t size)> on_rx;
    // A client of the image went away (remove client, or the image's bye).
    std::function<void(const Address &client)> on_client_gone;
};

struct PortOptions {
    // Answer confirm-rx packets at once; when false, resume() is the
    // port's to call.
    bool auto_resume = true;
};

struct Options {
    uint32_t capabilities = kCapabilities;   // in its hello
    bool echo = true;                        // host the echo server
};

class RouterFar {
public:
    explicit RouterFar(modem_glink::GlinkFar &glink, const Options &options = Options());
    ~RouterFar();
    RouterFar(const RouterFar &) = delete;
    RouterFar &operator=(const RouterFar &) = delete;

    // ---- ports ----
    // A new port's id (from 1).
    uint32_t open_port(const PortHandlers &handlers, const PortOptions &options = PortOptions());
    // Closes it: its servers are withdrawn and the image is told the
    // client went away. 0, -1 unknown.
    int close_port(uint32_t port);
    // Publishes the port under name (announced once the image said hello).
    // 0, -1 unknown port or the same server exists.
    int register_server(uint32_t port, const Name &name);
    // Withdraws it (the image is told). 0, -1 not registered.
    int deregister_server(uint32_t port, const Name &name);
    // A datagram to an image address; queued while that destination has 10
    // unconfirmed. 0, -1 unknown port or no image yet.
    int send(uint32_t port, const Address &to, const void *data, size_t size);
    // Tells source that a confirm-rx packet was consumed (ports without
    // auto_resume).
    void resume(uint32_t port, const Address &source);
    void set_auto_resume(uint32_t port, bool on);
    // Servers of name.service whose instance matches under mask (0: any).
    std::vector<Server> lookup(const Name &name, uint32_t mask = ~0u);
    // Called, outside the router's lock, whenever the image's servers change
    // (one announced, one withdrawn, or gone with its client or the image):
    // a side that waits for an image server needs no polling.
    void set_servers_listener(std::function<void()> listener);

    // ---- the link, for tests and modem.ctl ----
    bool hello_received();
    uint32_t header_version();               // what it sends now
    Address peer();                          // the image's control address
    // Sends a bye and forgets the image.
    void send_bye();
    // Withdraws a server of its own: 0, -1 none of that name.
    int remove_server(const Name &name);
    void send_hello(uint32_t capabilities, bool checksum = true);
    // Bytes as they stand, as one G-Link packet.
    void send_raw(const std::vector<uint8_t> &bytes);
    // Everything read so far, oldest first; taking it clears it.
    std::vector<Received> take_received();
    // "node <id>" per node known, then "server <service> <instance> <node>
    // <port>" per server known (its own too), all decimal.
    std::string describe();

private:
    struct Port {
        PortHandlers handlers;
        PortOptions options;
    };
    struct Flow {
        uint32_t sent = 0;
        std::deque<std::pair<uint32_t, std::vector<uint8_t>>> waiting;   // {source port, payload}
    };
    // Work that runs once the router lock is let go, in order: packets to
    // the image and calls into ports.
    struct Deferred {
        std::vector<uint8_t> packet;
        std::function<void()> call;
    };
    using Todo = std::vector<Deferred>;

    void run(Todo &todo);
    void on_connected(bool up);
    void on_packet(const uint8_t *data, size_t size);
    void handle(const uint8_t *data, size_t size, Todo &todo);
    void control(const Received &r, Todo &todo);
    void deliver(const Received &r, const Address &to, Todo &todo);
    void send_control(Todo &todo, const uint32_t w[5], uint32_t to_node = kUnknownNode);
    void send_data(Todo &todo, uint32_t port, const Address &to, const std::vector<uint8_t> &payload);
    void pump(Todo &todo, const Address &to);
    void announce(Todo &todo);
    void forget_image(Todo &todo);
    void client_gone(Todo &todo, const Address &client);
    void servers_changed(Todo &todo);
    void hello(Todo &todo, uint32_t capabilities, bool checksum);

    // What the channel's handlers reach: cleared when the router goes, so
    // that a channel that outlives it calls nothing.
    struct Alive {
        std::recursive_mutex mu;
        RouterFar *self;
    };

    modem_glink::GlinkFar &glink_;
    Options opt_;
    std::shared_ptr<Alive> alive_;
    int ch_ = -1;
    std::recursive_mutex mu_;
    uint32_t version_ = 1;
    bool hello_rx_ = false;
    bool hello_tx_ = false;
    Address peer_{kUnknownNode, kControlPort};
    uint32_t next_port_ = 1;
    std::map<uint32_t, Port> ports_;
    std::vector<Server> servers_;            // its own and the image's
    std::function<void()> servers_listener_;
    std::map<uint32_t, int> nodes_;          // known nodes (other than its own)
    std::map<Address, Flow> flows_;          // per image destination
    std::vector<Received> received_;
    uint32_t echo_port_ = 0;
};

}  // namespace modem_router

class SimControlSocket;

namespace modem_router {
// Adds "router" to a control socket: describe(); "router bye";
// "router remove <service> <instance>".
void add_commands(SimControlSocket &ctl, RouterFar &router);
}  // namespace modem_router
