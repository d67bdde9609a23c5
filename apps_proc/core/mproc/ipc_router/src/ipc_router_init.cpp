// Start-up of the router: the core as node 2, the socket layer, and the
// transport to the modem.
#include "ipc_router_glink.h"
#include "ipc_router_internal.h"
#include "ipc_router_socket_internal.h"
#include "zvsocket.h"

extern "C" {

void ipc_router_init(void) {
    ipc_router_core_init(IPC_ROUTER_LOCAL_NODE);
    zvsock_init();
    if (ipc_router_xport_open(&ipc_router_glink_xport_ops, const_cast<ipc_router_glink_config *>(&ipc_router_glink_modem_config),
                              0, "APSS") == nullptr)
        IPCR_MSG(MSG_LVL_ERROR, "no transport to the modem");
}

void ipc_router_testing_reset(void) {
    ipcr::reset_core();
    zvsock::reset();
}

}  // extern "C"
