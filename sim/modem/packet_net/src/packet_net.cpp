// The packet network: a libslirp stack per context, fenced.
#include "packet_net.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <slirp/libslirp.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace packet_net {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kGuestMac[6] = {0x02, 0x00, 0x0a, 0x00, 0x02, 0x0f};
constexpr uint8_t kSlirpMac[6] = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};
constexpr uint32_t kGateway4 = 0x0a000202, kDns4 = 0x0a000203;
constexpr uint16_t kEthIp4 = 0x0800, kEthArp = 0x0806, kEthIp6 = 0x86DD;
constexpr uint8_t kUdp = 17, kIcmp6 = 58;

uint8_t in6(const uint8_t *a, uint8_t last) {
    static const uint8_t prefix[15] = {0xfe, 0xc0};
    return memcmp(a, prefix, 15) == 0 && a[15] == last;
}
void set6(uint8_t *a, uint8_t last) {
    memset(a, 0, 16);
    a[0] = 0xfe;
    a[1] = 0xc0;
    a[15] = last;
}

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t *p, uint32_t v) {
    put16(p, uint16_t(v >> 16));
    put16(p + 2, uint16_t(v));
}

uint32_t sum(const uint8_t *p, size_t n, uint32_t acc = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) acc += be16(p + i);
    if (n & 1) acc += uint32_t(p[n - 1]) << 8;
    return acc;
}
uint16_t fold(uint32_t acc) {
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return uint16_t(~acc);
}

// The transport checksum of an IPv4 or IPv6 packet (UDP or ICMPv6) at
// offset off with length len, over the pseudo-header.
void transport_checksum(Bytes &p, size_t off, size_t len, uint8_t proto, size_t csum_at) {
    put16(&p[off + csum_at], 0);
    uint32_t acc = 0;
    if ((p[0] >> 4) == 4) {
        acc = sum(&p[12], 8);
    } else {
        acc = sum(&p[8], 32);
    }
    acc += proto + uint32_t(len);
    acc = sum(&p[off], len, acc);
    uint16_t c = fold(acc);
    if (c == 0 && proto == kUdp) c = 0xFFFF;
    put16(&p[off + csum_at], c);
}

// An IPv4 header the stacks can take: its lengths agree with the packet
// and its checksum holds.
bool well_formed4(const Bytes &p) {
    if (p.size() < 20) return false;
    const size_t ihl = (p[0] & 0xF) * 4u;
    if (ihl < 20 || ihl > p.size() || be16(&p[2]) != p.size()) return false;
    return fold(sum(p.data(), ihl)) == 0;
}

bool is_fragment4(const Bytes &p) { return (be16(&p[6]) & 0x3FFF) != 0; }

// A fragment a stack's reassembly can take: every piece but the last holds
// whole 8-byte units, and the datagram it belongs to fits 65,535 bytes.
bool sound_fragment4(const Bytes &p) {
    const size_t ihl = (p[0] & 0xF) * 4u, data = p.size() - ihl;
    const uint16_t field = be16(&p[6]);
    const bool more = (field & 0x2000) != 0;
    return data > 0 && (!more || data % 8 == 0) && (field & 0x1FFF) * 8u + data + ihl <= 65535;
}

// The UDP header at off and the length it states lie within the packet
// (the checksum is made over that length).
bool udp_fits(const Bytes &p, size_t off) {
    if (p.size() < off + 8) return false;
    const size_t len = be16(&p[off + 4]);
    return len >= 8 && off + len <= p.size();
}

void ip4_checksum(Bytes &p) {
    const size_t ihl = (p[0] & 0xF) * 4u;
    put16(&p[10], 0);
    put16(&p[10], fold(sum(p.data(), ihl)));
}

struct Timer {
    SlirpTimerCb cb;
    void *cb_opaque;
    int64_t expire_ms;   // -1: stopped
};

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

struct Context {
    uint32_t index = 0;
    std::string apn;
    uint32_t guest4 = kDefaultGuest4;   // the context's IPv4 address
    Slirp *slirp = nullptr;
    uint64_t tx = 0, rx = 0, fenced = 0, dropped = 0;
    uint64_t tx_bytes = 0, rx_bytes = 0;   // of the packets counted in tx and rx
    std::set<uint16_t> dns_ports4, dns_ports6;   // the context's DNS queries under way
    // The datagrams whose first fragment went to the stack (source,
    // destination, identification and protocol; the latest 64): a later
    // fragment goes only after its first, since the stack's reassembly
    // faults on a datagram that begins with a later piece.
    std::deque<uint64_t> heads4;
    PacketNet::Impl *net = nullptr;
};

namespace {

uint64_t datagram_key4(const Bytes &p) {
    uint32_t h = 2166136261u;   // FNV-1a over the two addresses
    for (int i = 12; i < 20; ++i) h = (h ^ p[i]) * 16777619u;
    return uint64_t(h) << 32 | uint64_t(be16(&p[4])) << 8 | p[9];
}

// A fragment the stack can be handed: sound, and a later piece only after
// its datagram's first.
bool fragment_in_order4(Context &c, const Bytes &p) {
    if (!sound_fragment4(p)) return false;
    const uint64_t key = datagram_key4(p);
    const bool seen = std::find(c.heads4.begin(), c.heads4.end(), key) != c.heads4.end();
    if ((be16(&p[6]) & 0x1FFF) != 0) return seen;
    if (!seen) {
        c.heads4.push_back(key);
        if (c.heads4.size() > 64) c.heads4.pop_front();
    }
    return true;
}

}  // namespace

struct PacketNet::Impl {
    mutable std::recursive_mutex mu;
    Context *ctx[kContexts] = {};
    std::vector<Timer *> timers;
    Output output;
    std::function<void()> after_output;
    uint16_t dns_port = 0;   // 0: no server
    int wake_fd = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
    // Filled while the lock is held, delivered after it.
    std::vector<std::pair<uint32_t, Bytes>> out;
    // Frames for the stacks (the contexts' packets, replies to the stacks'
    // ARP and neighbour solicitations): given to them on the network's
    // thread only, between two polls, so that a socket a frame opens is
    // polled from the next round on.
    std::vector<std::pair<uint32_t, Bytes>> frames_in;

    void deliver();
    void from_stack(Context *c, const uint8_t *frame, size_t len);
    void to_stack(Context *c, uint16_t type, const Bytes &payload);
    void kick() {
        const uint64_t one = 1;
        if (wake_fd >= 0 && write(wake_fd, &one, sizeof one) < 0) {
        }
    }
    // The network's thread looks at its timers and sockets again before it
    // sleeps: only another thread needs to wake it.
    void kick_from_stack() {
        if (std::this_thread::get_id() != thread.get_id()) kick();
    }
    void run();
};

namespace {

ssize_t cb_send(const void *buf, size_t len, void *opaque) {
    auto *c = static_cast<Context *>(opaque);
    c->net->from_stack(c, static_cast<const uint8_t *>(buf), len);
    return ssize_t(len);
}
void cb_error(const char *msg, void *opaque) {
    fprintf(stderr, "packet network: context %u: %s\n", static_cast<Context *>(opaque)->index, msg);
}
int64_t cb_clock(void *) { return now_ns(); }
void *cb_timer_new(SlirpTimerCb cb, void *cb_opaque, void *opaque) {
    auto *c = static_cast<Context *>(opaque);
    auto *t = new Timer{cb, cb_opaque, -1};
    c->net->timers.push_back(t);
    return t;
}
void cb_timer_free(void *timer, void *opaque) {
    auto *c = static_cast<Context *>(opaque);
    auto &v = c->net->timers;
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] == timer) {
            v.erase(v.begin() + long(i));
            break;
        }
    delete static_cast<Timer *>(timer);
}
void cb_timer_mod(void *timer, int64_t expire_ms, void *opaque) {
    static_cast<Timer *>(timer)->expire_ms = expire_ms;
    static_cast<Context *>(opaque)->net->kick_from_stack();
}
void cb_register(int, void *) {}
void cb_unregister(int, void *) {}
void cb_notify(void *opaque) { static_cast<Context *>(opaque)->net->kick_from_stack(); }

const SlirpCb kCallbacks = {cb_send, cb_error, cb_clock, cb_timer_new, cb_timer_free, cb_timer_mod,
                            cb_register, cb_unregister, cb_notify, nullptr, nullptr};

int add_poll(int fd, int events, void *opaque) {
    auto *fds = static_cast<std::vector<pollfd> *>(opaque);
    short e = 0;
    if (events & SLIRP_POLL_IN) e |= POLLIN;
    if (events & SLIRP_POLL_OUT) e |= POLLOUT;
    if (events & SLIRP_POLL_PRI) e |= POLLPRI;
    fds->push_back(pollfd{fd, e, 0});
    return int(fds->size() - 1);
}
int get_revents(int idx, void *opaque) {
    auto *fds = static_cast<std::vector<pollfd> *>(opaque);
    const short r = (*fds)[size_t(idx)].revents;
    int e = 0;
    if (r & POLLIN) e |= SLIRP_POLL_IN;
    if (r & POLLOUT) e |= SLIRP_POLL_OUT;
    if (r & POLLPRI) e |= SLIRP_POLL_PRI;
    if (r & POLLERR) e |= SLIRP_POLL_ERR;
    if (r & POLLHUP) e |= SLIRP_POLL_HUP;
    return e;
}

Bytes eth(uint16_t type, const uint8_t *payload, size_t len) {
    Bytes f(14 + len);
    memcpy(&f[0], kSlirpMac, 6);
    memcpy(&f[6], kGuestMac, 6);
    put16(&f[12], type);
    memcpy(&f[14], payload, len);
    return f;
}

// An ARP packet from the context at guest (op 1 request, 2 reply).
Bytes arp(uint16_t op, uint32_t guest, const uint8_t *target_mac, uint32_t target_ip) {
    Bytes a(28);
    put16(&a[0], 1);
    put16(&a[2], kEthIp4);
    a[4] = 6;
    a[5] = 4;
    put16(&a[6], op);
    memcpy(&a[8], kGuestMac, 6);
    put32(&a[14], guest);
    memcpy(&a[18], target_mac, 6);
    put32(&a[24], target_ip);
    return a;
}

// A neighbour advertisement for fec0::15 (to the stack at fec0::2).
Bytes neighbour_advert() {
    Bytes p(40 + 32, 0);
    p[0] = 0x60;
    put16(&p[4], 32);
    p[6] = kIcmp6;
    p[7] = 255;
    set6(&p[8], 0x15);
    set6(&p[24], 0x02);
    uint8_t *icmp = &p[40];
    icmp[0] = 136;
    icmp[4] = 0x60;   // solicited, override
    set6(&icmp[8], 0x15);
    icmp[24] = 2;     // target link-layer address
    icmp[25] = 1;
    memcpy(&icmp[26], kGuestMac, 6);
    transport_checksum(p, 40, 32, kIcmp6, 2);
    return p;
}

}  // namespace

// The network's thread takes every frame waiting at each wake: only the
// first of a batch wakes it.
void PacketNet::Impl::to_stack(Context *c, uint16_t type, const Bytes &payload) {
    const bool first = frames_in.empty();
    frames_in.emplace_back(c->index, eth(type, payload.data(), payload.size()));
    if (first) kick();
}

// A frame the context's stack sends towards the context.
void PacketNet::Impl::from_stack(Context *c, const uint8_t *frame, size_t len) {
    if (len < 14) return;
    const uint16_t type = be16(frame + 12);
    const uint8_t *p = frame + 14;
    const size_t n = len - 14;
    if (type == kEthArp) {
        if (n >= 28 && be16(p + 6) == 1 && be32(p + 24) == c->guest4)
            frames_in.emplace_back(c->index, eth(kEthArp, arp(2, c->guest4, p + 8, be32(p + 14)).data(), 28));
        return;
    }
    if (type == kEthIp6 && n >= 40 + 24 && p[6] == kIcmp6 && p[40] == 135) {
        if (in6(p + 40 + 8, 0x15)) frames_in.emplace_back(c->index, [&] {
                const Bytes na = neighbour_advert();
                return eth(kEthIp6, na.data(), na.size());
            }());
        return;
    }
    if (type != kEthIp4 && type != kEthIp6) return;
    Bytes pkt(p, p + n);
    // A DNS answer from the server goes back as 10.0.2.3:53 (fec0::3).
    if (type == kEthIp4 && n >= 28 && pkt[9] == kUdp && be32(&pkt[12]) == kGateway4 && dns_port != 0) {
        const size_t ihl = (pkt[0] & 0xF) * 4u;
        if (n >= ihl + 8 && be16(&pkt[ihl]) == dns_port && c->dns_ports4.count(be16(&pkt[ihl + 2])) &&
            udp_fits(pkt, ihl)) {
            put32(&pkt[12], kDns4);
            put16(&pkt[ihl], 53);
            ip4_checksum(pkt);
            transport_checksum(pkt, ihl, be16(&pkt[ihl + 4]), kUdp, 6);
        }
    } else if (type == kEthIp6 && n >= 48 && pkt[6] == kUdp && in6(&pkt[8], 0x02) && dns_port != 0 &&
               be16(&pkt[40]) == dns_port && c->dns_ports6.count(be16(&pkt[42])) && udp_fits(pkt, 40)) {
        set6(&pkt[8], 0x03);
        put16(&pkt[40], 53);
        transport_checksum(pkt, 40, be16(&pkt[44]), kUdp, 6);
    }
    ++c->rx;
    c->rx_bytes += pkt.size();
    out.emplace_back(c->index, std::move(pkt));
}

// On the network's thread: frames to the stacks, then what they answered
// to the contexts.
void PacketNet::Impl::deliver() {
    for (;;) {
        std::vector<std::pair<uint32_t, Bytes>> packets;
        Output o;
        std::function<void()> after;
        {
            std::lock_guard<std::recursive_mutex> g(mu);
            for (int round = 0; round < 4 && !frames_in.empty(); ++round) {
                std::vector<std::pair<uint32_t, Bytes>> frames;
                frames.swap(frames_in);
                for (auto &f : frames)
                    if (f.first < kContexts && ctx[f.first] != nullptr)
                        slirp_input(ctx[f.first]->slirp, f.second.data(), int(f.second.size()));
            }
            packets.swap(out);
            o = output;
            after = after_output;
        }
        if (packets.empty()) return;
        for (auto &p : packets)
            if (o) o(p.first, p.second.data(), uint32_t(p.second.size()));
        if (o && after) after();
    }
}

constexpr uint32_t kNoTimeout = UINT32_MAX;

void PacketNet::Impl::run() {
    pthread_setname_np(pthread_self(), "packet_net");
    std::vector<pollfd> fds;
    while (!stop.load()) {
        deliver();
        // No time-out of its own: the stacks lower it to what their timers
        // need, and a post (a frame, a new context or socket, a timer armed)
        // kicks the wake-up event. A network without contexts sleeps.
        uint32_t timeout = kNoTimeout;
        std::vector<Context *> spans;
        fds.clear();
        fds.push_back(pollfd{wake_fd, POLLIN, 0});
        {
            std::lock_guard<std::recursive_mutex> g(mu);
            for (Context *c : ctx) {
                if (c == nullptr) continue;
                slirp_pollfds_fill(c->slirp, &timeout, add_poll, &fds);
                spans.push_back(c);
            }
            // Frames a full round of deliver() left: no sleep before them.
            if (!frames_in.empty()) timeout = 0;
            const int64_t now = now_ns() / 1000000;
            for (Timer *t : timers)
                if (t->expire_ms >= 0) {
                    const int64_t left = t->expire_ms - now;
                    if (left < int64_t(timeout)) timeout = uint32_t(left < 0 ? 0 : left);
                }
        }
        const int r = poll(fds.data(), fds.size(), timeout == kNoTimeout ? -1 : int(timeout));
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            if (read(wake_fd, &v, sizeof v) < 0) {
            }
        }
        {
            std::lock_guard<std::recursive_mutex> g(mu);
            for (Context *s : spans) {
                bool live = false;
                for (Context *c : ctx) live = live || c == s;
                if (!live) continue;
                slirp_pollfds_poll(s->slirp, r < 0, get_revents, &fds);
            }
            const int64_t now = now_ns() / 1000000;
            std::vector<Timer *> due;
            for (Timer *t : timers)
                if (t->expire_ms >= 0 && t->expire_ms <= now) due.push_back(t);
            for (Timer *t : due) {
                t->expire_ms = -1;
                t->cb(t->cb_opaque);
            }
        }
        deliver();
    }
}

PacketNet::PacketNet() : impl_(new Impl) {
    impl_->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    impl_->thread = std::thread([this] { impl_->run(); });
}

PacketNet::~PacketNet() {
    impl_->stop = true;
    impl_->kick();
    if (impl_->thread.joinable()) impl_->thread.join();
    for (uint32_t i = 0; i < kContexts; ++i) down(i);
    for (Timer *t : impl_->timers) delete t;
    if (impl_->wake_fd >= 0) close(impl_->wake_fd);
}

void PacketNet::set_output(Output output, std::function<void()> after) {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    impl_->output = std::move(output);
    impl_->after_output = std::move(after);
}

bool PacketNet::up(uint32_t context, const std::string &apn, uint32_t address4) {
    {
        std::lock_guard<std::recursive_mutex> g(impl_->mu);
        if (context >= kContexts || impl_->ctx[context] != nullptr) return false;
        auto *c = new Context;
        c->index = context;
        c->apn = apn.empty() ? "-" : apn;
        c->guest4 = address4;
        c->net = impl_.get();
        SlirpConfig cfg{};
        cfg.version = 3;
        cfg.restricted = 0;
        cfg.in_enabled = true;
        inet_pton(AF_INET, "10.0.2.0", &cfg.vnetwork);
        inet_pton(AF_INET, "255.255.255.0", &cfg.vnetmask);
        inet_pton(AF_INET, "10.0.2.2", &cfg.vhost);
        cfg.in6_enabled = true;
        inet_pton(AF_INET6, "fec0::", &cfg.vprefix_addr6);
        cfg.vprefix_len = 64;
        inet_pton(AF_INET6, "fec0::2", &cfg.vhost6);
        inet_pton(AF_INET, "10.0.2.15", &cfg.vdhcp_start);
        inet_pton(AF_INET, "10.0.2.3", &cfg.vnameserver);
        inet_pton(AF_INET6, "fec0::3", &cfg.vnameserver6);
        cfg.if_mtu = 1500;
        cfg.if_mru = 1500;
        cfg.disable_host_loopback = false;
        cfg.disable_dns = true;
        c->slirp = slirp_new(&cfg, &kCallbacks, c);
        if (c->slirp == nullptr) {
            delete c;
            return false;
        }
        impl_->ctx[context] = c;
        // A stack keeps its idea of the time from its last poll: a socket
        // that a packet opens before the first poll would expire at the
        // next one. One empty round sets it.
        uint32_t timeout = 0;
        std::vector<pollfd> none;
        slirp_pollfds_fill(c->slirp, &timeout, add_poll, &none);
        slirp_pollfds_poll(c->slirp, 1, get_revents, &none);
        // The stack learns the context's link address at once.
        static const uint8_t zero[6] = {};
        impl_->to_stack(c, kEthArp, arp(1, c->guest4, zero, kGateway4));
        impl_->to_stack(c, kEthIp6, neighbour_advert());
    }
    return true;
}

bool PacketNet::down(uint32_t context) {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    if (context >= kContexts || impl_->ctx[context] == nullptr) return false;
    Context *c = impl_->ctx[context];
    impl_->ctx[context] = nullptr;
    slirp_cleanup(c->slirp);
    delete c;
    impl_->kick();
    return true;
}

bool PacketNet::forward(uint32_t context, bool udp, uint16_t host_port, uint16_t port) {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    if (context >= kContexts || impl_->ctx[context] == nullptr || host_port == 0 || port == 0) return false;
    in_addr host{}, guest{};
    inet_pton(AF_INET, "127.0.0.1", &host);
    guest.s_addr = htonl(impl_->ctx[context]->guest4);
    const bool ok = slirp_add_hostfwd(impl_->ctx[context]->slirp, udp ? 1 : 0, host, host_port, guest, port) == 0;
    impl_->kick();   // the new host socket joins the next poll
    return ok;
}

void PacketNet::input(uint32_t context, const uint8_t *packet, uint32_t len) {
    {
        std::lock_guard<std::recursive_mutex> g(impl_->mu);
        if (context >= kContexts || impl_->ctx[context] == nullptr || packet == nullptr || len < 1) return;
        Context *c = impl_->ctx[context];
        Bytes p(packet, packet + len);
        const uint8_t version = p[0] >> 4;
        bool pass = false;
        if (version == 4 && well_formed4(p)) {
            const uint32_t dst = be32(&p[16]);
            const size_t ihl = (p[0] & 0xF) * 4u;
            if (dst == kGateway4) {
                // fragments only to the gateway, sound and first piece first
                pass = !is_fragment4(p) || fragment_in_order4(*c, p);
            } else if (dst == kDns4 && !is_fragment4(p) && p[9] == kUdp && len >= ihl + 8 && be16(&p[ihl + 2]) == 53 &&
                       impl_->dns_port != 0 && udp_fits(p, ihl)) {
                c->dns_ports4.insert(be16(&p[ihl]));
                put32(&p[16], kGateway4);
                put16(&p[ihl + 2], impl_->dns_port);
                ip4_checksum(p);
                transport_checksum(p, ihl, be16(&p[ihl + 4]), kUdp, 6);
                pass = true;
            }
        } else if (version == 6 && len >= 40 && 40u + be16(&p[4]) == len) {
            if (in6(&p[24], 0x02)) {
                pass = true;
            } else if (in6(&p[24], 0x03) && p[6] == kUdp && len >= 48 && be16(&p[42]) == 53 &&
                       impl_->dns_port != 0 && udp_fits(p, 40)) {
                c->dns_ports6.insert(be16(&p[40]));
                set6(&p[24], 0x02);
                put16(&p[42], impl_->dns_port);
                transport_checksum(p, 40, be16(&p[44]), kUdp, 6);
                pass = true;
            }
        }
        if (!pass) {
            ++c->fenced;
            return;
        }
        ++c->tx;
        c->tx_bytes += p.size();
        impl_->to_stack(c, version == 4 ? kEthIp4 : kEthIp6, p);
    }
}

void PacketNet::flush() { impl_->deliver(); }

bool PacketNet::set_dns(const std::string &server) {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    if (server == "none") {
        impl_->dns_port = 0;
        return true;
    }
    unsigned port = 0;
    char extra = 0;
    if (sscanf(server.c_str(), "127.0.0.1:%u%c", &port, &extra) != 1 || port == 0 || port > 65535) return false;
    impl_->dns_port = uint16_t(port);
    return true;
}

std::string PacketNet::dns() const {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    return impl_->dns_port ? "127.0.0.1:" + std::to_string(impl_->dns_port) : "none";
}

void PacketNet::count_dropped(uint32_t context) {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    if (context < kContexts && impl_->ctx[context] != nullptr) ++impl_->ctx[context]->dropped;
}

PacketNet::Stats PacketNet::stats(uint32_t context) const {
    std::lock_guard<std::recursive_mutex> g(impl_->mu);
    Stats s;
    if (context >= kContexts || impl_->ctx[context] == nullptr) return s;
    const Context *c = impl_->ctx[context];
    s.up = true;
    s.apn = c->apn;
    s.address4 = c->guest4;
    s.tx = c->tx;
    s.rx = c->rx;
    s.tx_bytes = c->tx_bytes;
    s.rx_bytes = c->rx_bytes;
    s.fenced = c->fenced;
    s.dropped = c->dropped;
    return s;
}

std::string PacketNet::describe() const {
    std::string out;
    for (uint32_t i = 0; i < kContexts; ++i) {
        const Stats s = stats(i);
        if (!s.up) continue;
        char line[192];
        in_addr a{};
        a.s_addr = htonl(s.address4);
        char address[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a, address, sizeof address);
        snprintf(line, sizeof line, "pdn %u %s %s tx %llu rx %llu dropped %llu fenced %llu\n", i, s.apn.c_str(),
                 address, (unsigned long long)s.tx, (unsigned long long)s.rx, (unsigned long long)s.dropped,
                 (unsigned long long)s.fenced);
        out += line;
    }
    return out;
}

}  // namespace packet_net
