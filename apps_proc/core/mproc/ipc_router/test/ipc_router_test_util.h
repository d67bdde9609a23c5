// Helpers of the router tests: an image port and a modem port that record
// what reaches them.
#pragma once

#include <string>
#include <vector>

#include "ipc_router.h"
#include "ipc_router_test_chip.h"
#include "router_far.h"

namespace ipc_router_test {

// A port of the image's router.
struct ImagePort {
    struct Msg {
        ipc_router_address src;
        std::string data;
        // The confirm value as the router passed it to the receive callback.
        uint32_t confirm_rx;
    };
    struct Event {
        uint32_t kind;
        ipc_router_event_info info;
    };
    ipc_router_port *port = nullptr;
    std::vector<Msg> got;
    std::vector<Event> events;

    // Both callbacks get this object's address, so it must stay in place while the port is open.
    // An id of 0 is the default.
    int32_t open(uint32_t id = 0) { return ipc_router_core_open_port(&port, id, rx, this, ev, this, nullptr); }
    ipc_router_address addr() const { return ipc_router_core_port_address(port); }
    int32_t send(const ipc_router_address &to, const std::string &data) {
        return ipc_router_core_send(port, &to, data.data(), uint32_t(data.size()));
    }
    size_t count(uint32_t kind) const {
        size_t n = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (const Event &e : events) n += e.kind == kind;
        return n;
    }

    // The callback owns the packet: it copies the data out with a peek, which takes nothing away,
    // and then frees the whole chain.
    static void rx(ipc_router_port *, void *self, ipc_router_packet *pkt, const ipc_router_address *src,
                   uint32_t size, uint32_t confirm) {
        std::string data(size, '\0');
        ipc_router_packet_peek(pkt, 0, data.data(), size);
        ipc_router_packet_free(&pkt);
        static_cast<ImagePort *>(self)->got.push_back({*src, data, confirm});
    }
    static void ev(ipc_router_port *, void *self, uint32_t kind, const ipc_router_event_info *info) {
        // The event info is stored by value, so the router's pointer is not needed after the call.
        static_cast<ImagePort *>(self)->events.push_back({kind, *info});
    }
};

// A port of the modem's router.
struct FarPort {
    struct Msg {
        modem_router::Address from;
        std::string data;
    };
    uint32_t id = 0;
    std::vector<Msg> got;

    // The handler holds a pointer to this object, so it must not be moved or copied while the port
    // is in use. Passing false for auto_resume leaves resuming to the test.
    FarPort(modem_router::RouterFar &far, bool auto_resume = true) {
        modem_router::PortHandlers h;
        h.on_rx = [this](const modem_router::Address &from, const uint8_t *d, size_t n) {
            // The bytes are copied with their length, so zeros inside a message are kept.
            got.push_back({from, std::string(reinterpret_cast<const char *>(d), n)});
        };
        modem_router::PortOptions o;
        o.auto_resume = auto_resume;
        id = far.open_port(h, o);
    }
    ipc_router_address addr() const { return {modem_router::kNode, id}; }
};

// Both address types hold a node and a port in that order, so the fields carry over unchanged.
inline modem_router::Address far_addr(const ipc_router_address &a) { return {a.node, a.port}; }

}  // namespace ipc_router_test
