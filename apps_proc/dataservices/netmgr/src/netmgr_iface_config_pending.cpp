// PENDING: the call manager's interface configuration is not built yet; it records each call and answers UP for bring-up and re-configuration, INITED for bring-down.
// Tests read the calls through netmgr_pending_testing.h; the interface
// configuration's own file replaces this one.
#include "netmgr_core.h"
#include "netmgr_pending_testing.h"

namespace {

struct IfacePending {
    uint32_t count[NETMGR_IFACE_PENDING_OPS];
    netmgr_iface_pending_call last[NETMGR_IFACE_PENDING_OPS];
};
IfacePending g;

int32_t record(netmgr_iface_pending_op op, void *handle, netmgr_link_info *link_info, int clear,
               int32_t next) {
    ++g.count[op];
    g.last[op] = {handle, link_info, clear};
    return next;
}

}  // namespace

int32_t netmgr_iface_config_bringup(void *handle, netmgr_link_info *link_info) {
    return record(NETMGR_IFACE_PENDING_BRINGUP, handle, link_info, 0, NETMGR_STATE_UP);
}

int32_t netmgr_iface_reconfig_bringup(void *handle, netmgr_link_info *link_info) {
    return record(NETMGR_IFACE_PENDING_RECONFIG, handle, link_info, 0, NETMGR_STATE_UP);
}

int32_t netmgr_iface_config_bringdown(void *handle, netmgr_link_info *link_info, int clear_iface) {
    return record(NETMGR_IFACE_PENDING_BRINGDOWN, handle, link_info, clear_iface,
                  NETMGR_STATE_INITED);
}

uint32_t netmgr_iface_pending_count(netmgr_iface_pending_op op) { return g.count[op]; }
netmgr_iface_pending_call netmgr_iface_pending_last(netmgr_iface_pending_op op) { return g.last[op]; }
void netmgr_iface_pending_reset(void) { g = IfacePending{}; }
