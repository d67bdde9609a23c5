// The client transport over the IPC router: a router port per client,
// servers found by name, flow control passed through as -21 and its resume.
#include <string.h>

#include <new>

#include "ipc_router.h"
#include "memheap.h"
#include "zvmi_xport_ipc.h"

namespace {

// Carries one client's messages between the framework and a router port. xport_open makes a ctx
// and gives it to the router as the data of both callbacks; on_rx then passes messages up, and
// on_event turns server arrivals, departures and resumes into framework events. Sends go straight
// to the router, with nothing queued here. Closing takes two steps: xport_close asks the router to
// close the port, and the ctx lives on until the port-freed event releases it.
struct ctx {
    zvmi_cci_client *client;
    ipc_router_port *port;
    uint32_t service_id;
    uint32_t idl_version;
};

void on_rx(ipc_router_port *port, void *data, ipc_router_packet *pkt, const ipc_router_address *src, uint32_t size,
           uint32_t confirm_rx) {
    auto *c = static_cast<ctx *>(data);
    if (confirm_rx) ipc_router_core_send_resume_tx(port, src);
    // A message that lies whole in the first buffer goes up without a copy. One spread over
    // several buffers is first gathered into a single block.
    if (pkt != nullptr && pkt->next == nullptr && pkt->used >= size) {
        zvmi_cci_xport_recv(c->client, src, pkt->data, size);
    } else if (auto *copy = static_cast<uint8_t *>(sys_malloc(size))) {
        ipc_router_packet_peek(pkt, 0, copy, size);
        zvmi_cci_xport_recv(c->client, src, copy, size);
        sys_free(copy);
    } else {
        // Out of memory: the header alone lets the client fail the
        // transaction instead of waiting for it.
        uint8_t header[ZVMI_HEADER_LEN] = {};
        const uint32_t n = ipc_router_packet_peek(pkt, 0, header, sizeof header);
        zvmi_cci_log_error(__FILE_NAME__, __LINE__);
        zvmi_cci_xport_recv(c->client, src, header, n);
    }
    // Freed only after the client was called, because the in-place branch hands out a pointer into
    // the packet.
    ipc_router_packet_free(&pkt);
}

void on_event(ipc_router_port *, void *data, uint32_t event, const ipc_router_event_info *info) {
    auto *c = static_cast<ctx *>(data);
    switch (event) {
    case IPC_ROUTER_EVENT_NEW_SERVER:
    case IPC_ROUTER_EVENT_REMOVE_SERVER: {
        if (info->server.service != c->service_id || info->server.instance != c->idl_version) return;
        const ipc_router_address addr = {info->server.node, info->server.port};
        if (event == IPC_ROUTER_EVENT_NEW_SERVER) zvmi_cci_xport_event_new_server(c->client, &addr);
        else zvmi_cci_xport_event_remove_server(c->client, &addr);
        break;
    }
    case IPC_ROUTER_EVENT_RESUME_TX:
        zvmi_cci_xport_event_resume(c->client);
        break;
    case IPC_ROUTER_EVENT_PORT_FREED:
        // The framework is told first, since c->client is read from the ctx that goes next.
        zvmi_cci_xport_closed(c->client);
        sys_free(c);
        break;
    default:
        break;
    }
}

void *xport_open(void *, zvmi_cci_client *client, uint32_t service_id, uint32_t idl_version, void *, uint32_t) {
    auto *c = static_cast<ctx *>(sys_malloc(sizeof(ctx)));
    if (c == nullptr) {
        zvmi_cci_log_error(__FILE_NAME__, __LINE__);
        return nullptr;
    }
    *c = ctx{client, nullptr, service_id, idl_version};
    if (ipc_router_core_open_port(&c->port, 0, on_rx, c, on_event, c, nullptr) != IPC_ROUTER_STATUS_SUCCESS) {
        zvmi_cci_log_error(__FILE_NAME__, __LINE__);
        sys_free(c);
        return nullptr;
    }
    return c;
}

int32_t xport_send(void *handle, const void *addr, const uint8_t *msg, uint32_t len) {
    auto *c = static_cast<ctx *>(handle);
    ipc_router_address dest;
    // The address arrives as untyped bytes, so it is copied into a proper struct instead of being
    // cast.
    memcpy(&dest, addr, sizeof dest);
    switch (ipc_router_core_send(c->port, &dest, msg, len)) {
    case IPC_ROUTER_STATUS_SUCCESS: return ZVMI_NO_ERR;
    // The message is not kept here: the caller has to send it again after the resume event.
    case IPC_ROUTER_STATUS_BUSY: return ZVMI_XPORT_BUSY_ERR;
    case IPC_ROUTER_STATUS_NO_SUCH_PORT: return ZVMI_SERVICE_ERR;
    default: return ZVMI_XPORT_ERR;
    }
}

void xport_close(void *handle) { ipc_router_core_close_port(static_cast<ctx *>(handle)->port); }

// Asks the router twice: without a list to learn the total, then with a list cut to the caller's
// room. With *count 2 and five servers that stay registered, two entries are written, *count stays
// 2 and 5 is returned, so the caller can tell that some did not fit.
uint32_t xport_lookup(void *, uint8_t xport_id, uint32_t service_id, uint32_t idl_version, uint32_t *count,
                      zvmi_service_info *info) {
    const ipc_router_name name = {service_id, idl_version & 0xFFu};
    uint32_t none = 0, total = 0;
    // The mask 0xFF leaves only the major version to compare, so servers of any instance id match.
    ipc_router_core_find_all_servers(&name, 0xFFu, nullptr, &none, &total);
    // Without count or info there is no room, and the call only counts.
    const uint32_t room = count != nullptr && info != nullptr ? *count : 0;
    uint32_t filled = room < total ? room : total;
    if (filled != 0) {
        auto *list = static_cast<ipc_router_server *>(sys_malloc(filled * sizeof(ipc_router_server)));
        if (list == nullptr) {
            *count = 0;
            return 0;   // as if none: the caller may look again
        }
        // filled goes in as the list's capacity and is used as read back, because servers may have
        // gone since the first call.
        ipc_router_core_find_all_servers(&name, 0xFFu, list, &filled, &total);
        for (uint32_t i = 0; i < filled; ++i) {
            info[i] = zvmi_service_info{};
            info[i].xport = xport_id;
            // An instance of 0x0201 gives version 1 here and instance 2 below.
            info[i].version = uint8_t(list[i].instance);
            info[i].instance = uint8_t(list[i].instance >> 8);
            const ipc_router_address addr = {list[i].node, list[i].port};
            memcpy(info[i].addr, &addr, sizeof addr);
        }
        sys_free(list);
    }
    if (count != nullptr) *count = filled;
    return total;
}

uint32_t xport_addr_len(void) { return ZVMI_XPORT_IPC_ADDR_LEN; }

// xport_addr_len reports the constant while the code copies whole structs, so both sizes must
// agree.
static_assert(sizeof(ipc_router_address) == ZVMI_XPORT_IPC_ADDR_LEN);

}  // namespace

extern "C" {

// The entries are matched by position, so they must keep the order of zvmi_cci_xport_ops.
const zvmi_cci_xport_ops zvmi_cci_xport_ipc = {xport_open, xport_send, xport_close, xport_lookup, xport_addr_len};

}  // extern "C"
