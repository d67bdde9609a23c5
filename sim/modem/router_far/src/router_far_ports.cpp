// The modem router's port API: where the modem's services live.
#include <algorithm>

#include "router_far.h"

namespace modem_router {

// Ids count up from next_port_ under the lock, and closing a port does not hand its id back.
uint32_t RouterFar::open_port(const PortHandlers &handlers, const PortOptions &options) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    const uint32_t id = next_port_++;
    ports_[id] = Port{handlers, options};
    return id;
}

int RouterFar::close_port(uint32_t port) {
    Todo todo;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        if (ports_.erase(port) == 0) return -1;
        const Address addr{kNode, port};
        std::erase_if(servers_, [&](const Server &s) { return s.addr == addr; });
        // One kRemoveClient covers the whole port, with no kRemoveServer per server. Before the
        // hello only the local tables change.
        if (hello_rx_) {
            const uint32_t w[5] = {kRemoveClient, kNode, port, 0, 0};
            send_control(todo, w);
        }
    }
    run(todo);
    return 0;
}

int RouterFar::register_server(uint32_t port, const Name &name) {
    Todo todo;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        const Address addr{kNode, port};
        // Only the same name on the same port counts as a duplicate; another open port may
        // register that name too.
        if (ports_.count(port) == 0 ||
            std::any_of(servers_.begin(), servers_.end(),
                        [&](const Server &s) { return s.name == name && s.addr == addr; }))
            return -1;
        servers_.push_back({name, addr});
        if (hello_rx_) {
            const uint32_t w[5] = {kNewServer, name.service, name.instance, kNode, port};
            send_control(todo, w);
        }
    }
    run(todo);
    return 0;
}

int RouterFar::deregister_server(uint32_t port, const Name &name) {
    Todo todo;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        const Address addr{kNode, port};
        if (std::erase_if(servers_, [&](const Server &s) { return s.name == name && s.addr == addr; }) == 0)
            return -1;
        if (hello_rx_) {
            const uint32_t w[5] = {kRemoveServer, name.service, name.instance, kNode, port};
            send_control(todo, w);
        }
    }
    run(todo);
    return 0;
}

// With the name on several local ports, the last match in servers_ goes and the others stay. Port
// 0 means none found. The lock is dropped before deregister_server, which searches again and
// returns -1 if the entry has gone meanwhile.
int RouterFar::remove_server(const Name &name) {
    uint32_t port = 0;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        for (const Server &s : servers_)
            if (s.addr.node == kNode && s.name == name) port = s.addr.port;
    }
    return port != 0 ? deregister_server(port, name) : -1;
}

int RouterFar::send(uint32_t port, const Address &to, const void *data, size_t size) {
    Todo todo;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        if (ports_.count(port) == 0 || !hello_rx_) return -1;
        const auto *p = static_cast<const uint8_t *>(data);
        // The bytes are copied, so the caller may reuse its buffer after the return.
        send_data(todo, port, to, std::vector<uint8_t>(p, p + size));
    }
    run(todo);
    return 0;
}

void RouterFar::resume(uint32_t port, const Address &source) {
    Todo todo;
    {
        std::lock_guard<std::recursive_mutex> g(mu_);
        // The message names this side's port and goes to source.node; source.port is not used.
        const uint32_t w[5] = {kResumeTx, kNode, port, 0, 0};
        send_control(todo, w, source.node);
    }
    run(todo);
}

void RouterFar::set_auto_resume(uint32_t port, bool on) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto it = ports_.find(port);
    if (it != ports_.end()) it->second.options.auto_resume = on;
}

// The service must match exactly, the instance only in the bits set in mask: with 0xFF, 0x102
// matches 0x02, and mask 0 accepts every instance. The result is a copy, so later table changes do
// not show in it.
std::vector<Server> RouterFar::lookup(const Name &name, uint32_t mask) {
    std::lock_guard<std::recursive_mutex> g(mu_);
    std::vector<Server> out;
    for (const Server &s : servers_)
        if (s.name.service == name.service && (s.name.instance & mask) == (name.instance & mask)) out.push_back(s);
    return out;
}

}  // namespace modem_router
