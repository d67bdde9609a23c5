// The modem's router: its wire codec, the channel, and the control protocol
// with the image's router.
#include "router_far.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <utility>

#include "glink_far.h"

namespace modem_router {

namespace {

// Writes x little-endian at byte at. The vector is not grown, so it must already hold at + 4
// bytes.
void put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}
// Keeps the low 16 bits of x: the control port 0xFFFFFFFE goes out as 0xFFFE in a version-3
// header.
void put16(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    v[at] = uint8_t(x);
    v[at + 1] = uint8_t(x >> 8);
}
// The top byte is widened before its shift, since a value of 0x80 or more shifted by 24 would not
// fit an int.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint32_t le16(const uint8_t *p) { return uint32_t(p[0]) | p[1] << 8; }

// Bytes in a version-1 header (eight words), in a version-3 header before its options, and in a
// control message's body (five words).
constexpr size_t kV1 = 32, kV3 = 16, kBody = 20;

// Decodes one packet from the image; false (with r.error) when malformed.
bool decode(const uint8_t *d, size_t n, Received &r) {
    if (n < 1) {
        r.error = "empty packet";
        return false;
    }
    size_t hdr = 0;
    Header &h = r.h;
    if (d[0] == 1) {
        if (n < kV1) {
            r.error = "short version-1 header";
            return false;
        }
        h.version = 1;
        // The version-1 header is eight little-endian words: version, type, source node and port,
        // confirm-rx, size, destination node and port.
        h.type = le32(d + 4);
        h.src = {le32(d + 8), le32(d + 12)};
        h.confirm_rx = le32(d + 16) != 0;
        h.size = le32(d + 20);
        h.dst = {le32(d + 24), le32(d + 28)};
        hdr = kV1;
    } else if (d[0] == 3) {
        if (n < kV3) {
            r.error = "short version-3 header";
            return false;
        }
        h.version = 3;
        h.type = d[1];
        h.confirm_rx = (d[2] & 1) != 0;
        r.opt_words = d[3];
        h.size = le32(d + 4);
        h.src = {le16(d + 8), le16(d + 10)};
        h.dst = {le16(d + 12), le16(d + 14)};
        // Options are counted in words: 3 of them put the payload at 16 + 12 = 28.
        hdr = kV3 + 4 * size_t(r.opt_words);
        if (n < hdr) {
            r.error = "options past the packet";
            return false;
        }
        for (size_t at = kV3; at < hdr;) {
            const size_t len = size_t(d[at]) * 4;
            // An option's length includes its own first word, so 0 is invalid and would keep the
            // loop at the same place forever. The second test keeps reads within the options.
            if (len == 0 || at + len > hdr) {
                r.error = "bad option length";
                return false;
            }
            // A name in an option replaces the one from the 16-bit fields, which cannot hold
            // larger values. At least 12 bytes are needed: the option's first word, the service
            // and the instance.
            if (d[at + 1] == kDataToName && len >= 12 && h.type == kDataToName) {
                h.dst = {le32(d + at + 4), le32(d + at + 8)};
                r.name_in_option = true;
            }
            at += len;
        }
    } else {
        r.error = "unknown header version " + std::to_string(d[0]);
        return false;
    }
    const size_t left = n - hdr;
    // Up to 4 bytes of padding may follow the payload. left < h.size is tested first because the
    // unsigned subtraction would wrap otherwise.
    if (left < h.size || left - h.size > 4) {
        r.error = std::to_string(left) + " payload bytes for a size of " + std::to_string(h.size);
        return false;
    }
    r.payload.assign(d + hdr, d + hdr + h.size);
    return true;
}

std::vector<uint8_t> control_body(const uint32_t w[5]) {
    std::vector<uint8_t> b(kBody);
    for (int i = 0; i < 5; ++i) put32(b, size_t(4 * i), w[i]);
    return b;
}

}  // namespace

// A ones' complement sum over ten little-endian 16-bit words, folded and inverted. A body sent
// with a valid checksum gives kHelloMark here and not 0, because the sender summed with that mark
// in the checksum's place.
uint16_t hello_checksum(const uint8_t *body) {
    uint32_t sum = 0;
    for (size_t i = 0; i < kBody; i += 2) sum += le16(body + i);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum & 0xFFFF);
}

std::vector<uint8_t> hello_body(uint32_t capabilities, bool checksum) {
    // The mark holds the checksum's place while the sum is taken, then the result replaces it. For
    // capabilities 0xA the sum is 2 + 0xE110 + 0xA = 0xE11C, so 0x1EE3 is stored; the receiver
    // then sums to 0x1EEF, whose inverse is 0xE110 again.
    const uint32_t w[5] = {kHello, checksum ? kHelloMark : 0, capabilities, 0, 0};
    std::vector<uint8_t> b = control_body(w);
    if (checksum) put32(b, 4, hello_checksum(b.data()));
    return b;
}

// h.size is written as given and not taken from n, so a caller can build a header that disagrees
// with its payload. Any version other than 3 gets the version-1 layout.
std::vector<uint8_t> encode_packet(const Header &h, const void *payload, size_t n, bool pad) {
    std::vector<uint8_t> out;
    if (h.version == 3) {
        // A version-3 header has 16 bits each for service and instance. If either needs more, the
        // name moves to a 12-byte option and the header's fields are filled with 0xFFFF.
        const bool option = h.type == kDataToName && (h.dst.node > 0xFFFF || h.dst.port > 0xFFFF);
        out.assign(kV3 + (option ? 12 : 0), 0);
        out[0] = 3;
        out[1] = uint8_t(h.type);
        out[2] = h.confirm_rx ? 1 : 0;
        out[3] = option ? 3 : 0;
        put32(out, 4, h.size);
        put16(out, 8, h.src.node);
        put16(out, 10, h.src.port);
        put16(out, 12, option ? 0xFFFF : h.dst.node);
        put16(out, 14, option ? 0xFFFF : h.dst.port);
        if (option) {
            // The option's length in words, itself included; decode() multiplies it by 4 to step
            // over it.
            out[16] = 3;
            out[17] = kDataToName;
            put32(out, 20, h.dst.node);
            put32(out, 24, h.dst.port);
        }
    } else {
        out.assign(kV1, 0);
        const uint32_t w[8] = {1, h.type, h.src.node, h.src.port, h.confirm_rx ? 1u : 0u, h.size, h.dst.node,
                               h.dst.port};
        for (int i = 0; i < 8; ++i) put32(out, size_t(4 * i), w[i]);
    }
    const auto *p = static_cast<const uint8_t *>(payload);
    out.insert(out.end(), p, p + n);
    // Rounds the payload up to whole words: 5 bytes get 3 of padding, 8 get none.
    if (pad) out.resize(out.size() + (4 - n % 4) % 4, 0);
    return out;
}

RouterFar::RouterFar(modem_glink::GlinkFar &glink, const Options &options)
    : glink_(glink), opt_(options), alive_(std::make_shared<Alive>()) {
    alive_->self = this;
    modem_glink::ChannelHandlers h;
    // The handlers hold alive_ and not a bare this, since the channel may outlive the router. They
    // keep its mutex for the whole call, so the router cannot go away while a packet is being
    // handled on another thread.
    h.on_state = [a = alive_](bool up) {
        std::lock_guard<std::recursive_mutex> g(a->mu);
        if (a->self != nullptr) a->self->on_connected(up);
    };
    h.on_rx = [a = alive_](const uint8_t *d, size_t n) {
        std::lock_guard<std::recursive_mutex> g(a->mu);
        if (a->self != nullptr) a->self->on_packet(d, n);
    };
    modem_glink::ChannelOptions o;
    o.intents.assign(16, 2048);
    ch_ = glink_.open(kChannel, h, o);
    if (opt_.echo) {
        PortHandlers echo;
        // echo_port_ is read when a datagram arrives and not when the lambda is made, so it may be
        // assigned by the line below.
        echo.on_rx = [this](const Address &from, const uint8_t *d, size_t n) { send(echo_port_, from, d, n); };
        echo_port_ = open_port(echo);
        register_server(echo_port_, kEchoName);
    }
}

// The channel stays as it is: the image sees the modem's router fall
// silent, as when the modem stops.
RouterFar::~RouterFar() {
    // Waits for a channel handler running on another thread to finish; later ones find self null
    // and do nothing.
    std::lock_guard<std::recursive_mutex> g(alive_->mu);
    alive_->self = nullptr;
}

// Must be called with mu_ released, because the calls run port handlers that may enter the router
// again. Entries go in the order they were queued, and each carries a packet or a call.
void RouterFar::run(Todo &todo) {
    for (Deferred &d : todo) {
        if (!d.packet.empty()) glink_.send(ch_, d.packet.data(), d.packet.size());
        if (d.call) d.call();
    }
    todo.clear();
}

// Queues a control message from the modem's control port. The header is built at once, so it uses
// version_ and peer_ as they stand now, even if later steps under the same lock change them.
void RouterFar::send_control(Todo &todo, const uint32_t w[5], uint32_t to_node) {
    Header h;
    h.version = version_;
    h.type = w[0];
    h.size = kBody;
    h.src = {kNode, kControlPort};
    h.dst = to_node == kUnknownNode ? peer_ : Address{to_node, kControlPort};
    const std::vector<uint8_t> body = control_body(w);
    todo.push_back({encode_packet(h, body.data(), body.size()), {}});
}

void RouterFar::hello(Todo &todo, uint32_t capabilities, bool checksum) {
    // Noted so that the image's hello is not answered with a second one; see control().
    hello_tx_ = true;
    const std::vector<uint8_t> body = hello_body(capabilities, checksum);
    Header h;
    h.version = version_;
    h.type = kHello;
    h.size = kBody;
    h.src = {kNode, kControlPort};
    h.dst = peer_;
    todo.push_back({encode_packet(h, body.data(), body.size()), {}});
}

// Announces the modem's own servers. The image's are in the same list and must not be sent back to
// it.
void RouterFar::announce(Todo &todo) {
    for (const Server &s : servers_)
        if (s.addr.node == kNode) {
            const uint32_t w[5] = {kNewServer, s.name.service, s.name.instance, s.addr.node, s.addr.port};
            send_control(todo, w);
        }
}

void RouterFar::on_connected(bool up) {
    Todo todo;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        // Comes before the hello: it resets the header version, the peer and hello_tx_, which
        // hello() then uses or sets. It runs on both up and down, so nothing of an earlier
        // connection survives.
        forget_image(todo);
        if (up) hello(todo, opt_.capabilities, true);
    }
    run(todo);
}

// handle() changes state under the lock and only queues what has to leave; run() does the sending
// and calling once the lock is released.
void RouterFar::on_packet(const uint8_t *data, size_t size) {
    Todo todo;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        handle(data, size, todo);
    }
    run(todo);
}

void RouterFar::handle(const uint8_t *data, size_t size, Todo &todo) {
    Received r;
    const bool ok = decode(data, size, r);
    // Kept before the check, so that take_received() also shows malformed packets with their
    // error.
    received_.push_back(r);
    if (!ok) return;
    switch (r.h.type) {
    case kData:
        if (r.h.dst.node == kNode) deliver(r, r.h.dst, todo);
        break;
    case kDataToName: {
        // For this type dst holds service and instance. Addresses are gathered first and without
        // duplicates, so a port gets the datagram once, and each port registered under the name
        // gets its own delivery.
        std::vector<Address> to;
        for (const Server &s : servers_)
            if (s.addr.node == kNode && s.name == Name{r.h.dst.node, r.h.dst.port} &&
                std::find(to.begin(), to.end(), s.addr) == to.end())
                to.push_back(s.addr);
        for (const Address &a : to) deliver(r, a, todo);
        break;
    }
    default:
        control(r, todo);
        break;
    }
}

void RouterFar::deliver(const Received &r, const Address &to, Todo &todo) {
    auto it = ports_.find(to.port);
    if (it == ports_.end()) return;
    nodes_[r.h.src.node] = 1;
    const Port &port = it->second;
    // The resume is queued ahead of the handler's call, so the image may go on sending before the
    // handler has seen this packet.
    if (r.h.confirm_rx && port.options.auto_resume) {
        const uint32_t w[5] = {kResumeTx, kNode, to.port, 0, 0};
        send_control(todo, w, r.h.src.node);
    }
    if (port.handlers.on_rx) {
        auto rx = port.handlers.on_rx;
        const Address from = r.h.src;
        // The packet is gone by the time the call runs, so the payload is copied. The handler is
        // copied too, so closing the port in between does not pull it away.
        auto payload = std::make_shared<std::vector<uint8_t>>(r.payload);
        todo.push_back({{}, [rx, from, payload] { rx(from, payload->data(), payload->size()); }});
    }
}

void RouterFar::control(const Received &r, Todo &todo) {
    // Every control message is read as five words, so a shorter one is ignored, a bye included.
    if (r.payload.size() < kBody) return;
    uint32_t w[5];
    for (int i = 0; i < 5; ++i) w[i] = le32(r.payload.data() + 4 * i);
    const Name name{w[1], w[2]};
    // The words mean different things by type: a server message has the name in words 1 and 2 and
    // the address in 3 and 4, while remove client and resume have the client's address in 1 and 2.
    const Address server{w[3], w[4]}, client{w[1], w[2]};
    switch (r.h.type) {
    case kHello:
        // The peer and the version are settled before hello() and announce(), so the answers go to
        // the image's node with the agreed header.
        peer_ = r.h.src;
        // Capabilities count if the checksum holds. A hello without a valid one is still accepted,
        // but leaves the header version as it is.
        if (hello_checksum(r.payload.data()) == kHelloMark) {
            if ((w[2] & kCapabilities) == 0) return;
            if (w[2] & 0x8) version_ = 3;
        }
        hello_rx_ = true;
        nodes_[r.h.src.node] = 1;
        // Answers if the modem has not said hello on this connection. Without the test two routers
        // would answer each other's hellos endlessly.
        if (!hello_tx_) hello(todo, opt_.capabilities, true);
        announce(todo);
        break;
    case kBye:
        forget_image(todo);
        break;
    case kNewServer: {
        // A server announced again is not stored twice and does not wake the listener.
        const bool known = std::any_of(servers_.begin(), servers_.end(), [&](const Server &s) {
            return s.name == name && s.addr == server;
        });
        if (!known && server.node != kNode) {
            servers_.push_back({name, server});
            servers_changed(todo);
        }
        nodes_[server.node] = 1;
        break;
    }
    case kRemoveServer:
        // The node test keeps the image from withdrawing the modem's own servers, and the listener
        // is told if something was really removed.
        if (server.node != kNode &&
            std::erase_if(servers_, [&](const Server &s) { return s.name == name && s.addr == server; }) != 0)
            servers_changed(todo);
        break;
    case kRemoveClient:
        if (client.node != kNode) client_gone(todo, client);
        break;
    case kResumeTx:
        // The image consumed a confirm-rx packet, so a fresh quota starts and waiting datagrams
        // may leave.
        flows_[client].sent = 0;
        pump(todo, client);
        break;
    default:
        break;
    }
}

void RouterFar::client_gone(Todo &todo, const Address &client) {
    // Datagrams still waiting for this client are dropped with its flow.
    flows_.erase(client);
    if (std::erase_if(servers_, [&](const Server &s) { return s.addr == client; }) != 0) servers_changed(todo);
    for (auto &p : ports_)
        if (p.second.handlers.on_client_gone) {
            // Copied for the same reason as in deliver(): it runs after the lock is released, when
            // the port may be closed.
            auto gone = p.second.handlers.on_client_gone;
            todo.push_back({{}, [gone, client] { gone(client); }});
        }
}

void RouterFar::servers_changed(Todo &todo) {
    // Queues a copy, so a listener replaced before run() gets there is still called this once.
    if (servers_listener_) todo.push_back({{}, servers_listener_});
}

void RouterFar::set_servers_listener(std::function<void()> listener) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    servers_listener_ = std::move(listener);
}

void RouterFar::forget_image(Todo &todo) {
    // Collected up front because client_gone() erases from flows_ and servers_ while this would be
    // walking them. An address can be in both, so sorting and unique() make sure each client is
    // reported once. The modem's own servers stay, ready for the next hello.
    std::vector<Address> clients;
    for (auto &f : flows_) clients.push_back(f.first);
    for (const Server &s : servers_)
        if (s.addr.node != kNode) clients.push_back(s.addr);
    std::sort(clients.begin(), clients.end());
    clients.erase(std::unique(clients.begin(), clients.end()), clients.end());
    for (const Address &c : clients) client_gone(todo, c);
    flows_.clear();
    nodes_.clear();
    hello_rx_ = hello_tx_ = false;
    version_ = 1;
    peer_ = {kUnknownNode, kControlPort};
}

void RouterFar::send_data(Todo &todo, uint32_t port, const Address &to, const std::vector<uint8_t> &payload) {
    Flow &f = flows_[to];
    // With the quota used up the datagram joins the queue, behind those already waiting, so the
    // order per destination holds.
    if (f.sent >= kQuota) {
        f.waiting.emplace_back(port, payload);
        return;
    }
    ++f.sent;
    Header h;
    h.version = version_;
    h.type = kData;
    // Exactly the fifth packet since the last resume asks for confirmation. With 12 sent in a row,
    // 1 to 10 leave, 5 asks, and 11 and 12 wait; the resume sets sent to 0 and they leave as the
    // new 1 and 2.
    h.confirm_rx = f.sent == kConfirmAt;
    h.size = uint32_t(payload.size());
    h.src = {kNode, port};
    h.dst = to;
    todo.push_back({encode_packet(h, payload.data(), payload.size()), {}});
}

void RouterFar::pump(Todo &todo, const Address &to) {
    Flow &f = flows_[to];
    // The quota test also guarantees that send_data() sends and does not queue the datagram again,
    // which would loop forever. f stays valid, since send_data() looks up the same map entry.
    while (!f.waiting.empty() && f.sent < kQuota) {
        auto next = std::move(f.waiting.front());
        f.waiting.pop_front();
        send_data(todo, next.first, to, next.second);
    }
}

// ---- the link, for tests and the control socket ------------------------------------

bool RouterFar::hello_received() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return hello_rx_;
}

uint32_t RouterFar::header_version() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return version_;
}

Address RouterFar::peer() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return peer_;
}

void RouterFar::send_bye() {
    Todo todo;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        const uint32_t w[5] = {kBye, 0, 0, 0, 0};
        // Before forget_image(), which would clear the peer's address and the header version the
        // bye needs.
        send_control(todo, w);
        forget_image(todo);
    }
    run(todo);
}

void RouterFar::send_hello(uint32_t capabilities, bool checksum) {
    Todo todo;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        hello(todo, capabilities, checksum);
    }
    run(todo);
}

void RouterFar::send_raw(const std::vector<uint8_t> &bytes) {
    // Goes straight to run() without the lock, as no router state is read or changed. An empty
    // vector sends nothing.
    Todo todo{{bytes, {}}};
    run(todo);
}

std::vector<Received> RouterFar::take_received() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    return std::exchange(received_, {});
}

std::string RouterFar::describe() {
    std::lock_guard<std::recursive_mutex> g(mu_);
    std::string out;
    for (const auto &n : nodes_) out += "node " + std::to_string(n.first) + "\n";
    // Sorted as a copy, so servers_ keeps the order in which servers were added; nodes_ is a map
    // and comes out sorted by itself.
    std::vector<Server> all = servers_;
    std::sort(all.begin(), all.end(), [](const Server &a, const Server &b) {
        return std::tie(a.name.service, a.name.instance, a.addr.node, a.addr.port) <
               std::tie(b.name.service, b.name.instance, b.addr.node, b.addr.port);
    });
    for (const Server &s : all)
        out += "server " + std::to_string(s.name.service) + " " + std::to_string(s.name.instance) + " " +
               std::to_string(s.addr.node) + " " + std::to_string(s.addr.port) + "\n";
    return out;
}

}  // namespace modem_router
