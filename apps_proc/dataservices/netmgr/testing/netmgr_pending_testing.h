// What the tests see of the network manager's stand-ins for its parts not
// built yet: the modem clients, the call manager's interface configuration
// and the data-call services of user modules.
#pragma once

#include <stdint.h>

struct netmgr_cmd;
struct netmgr_link_info;

// Message processing: the commands handed to it (answered 0),
// and what a connected event says about re-configuration.
uint32_t netmgr_zvmi_pending_processed(void);
const netmgr_cmd *netmgr_zvmi_pending_last(void);
void netmgr_zvmi_pending_set_reconfig(int required);
void netmgr_zvmi_pending_reset(void);
// A copy of the i-th command processed (the first 16), or null.
const netmgr_cmd *netmgr_zvmi_pending_cmd(uint32_t i);
// The bytes of the last non-IP downlink indication processed (which it frees).
uint32_t netmgr_zvmi_pending_dl(const uint8_t **data);

// Interface configuration: bring-up and re-configuration answer UP,
// bring-down INITED.
enum netmgr_iface_pending_op {
    NETMGR_IFACE_PENDING_BRINGUP,
    NETMGR_IFACE_PENDING_RECONFIG,
    NETMGR_IFACE_PENDING_BRINGDOWN,
    NETMGR_IFACE_PENDING_OPS,
};
struct netmgr_iface_pending_call {
    const void *handle;
    const netmgr_link_info *link_info;
    int clear_iface;
};
uint32_t netmgr_iface_pending_count(netmgr_iface_pending_op op);
netmgr_iface_pending_call netmgr_iface_pending_last(netmgr_iface_pending_op op);
void netmgr_iface_pending_reset(void);

// The data-call services of modules: every call answers -1.
uint32_t netmgr_dss_dispatch_pending_calls(void);
