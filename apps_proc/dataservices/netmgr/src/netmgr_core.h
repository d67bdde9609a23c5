// What the parts of the network manager share: its tables, the command
// record and the executive that runs commands through the link state
// machine on "netmgr_cmdq", and the calls each part offers the others.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ds_cmdq.h"
#include "netmgr.h"
#include "netmgr_service.h"
#include "stm2.h"
#include "zvrt.h"
#include "zvrt_guard.h"

// ---- links, handles, APNs ----------------------------------------------
#define NETMGR_MAX_LINKS 4
#define NETMGR_MAX_HANDLES 20
#define NETMGR_APN_NAME_MAX 150

// One family of a link: 0 IPv4, 1 IPv6, 2 non-IP.
enum netmgr_family : int32_t {
    NETMGR_FAMILY_V4 = 0,
    NETMGR_FAMILY_V6 = 1,
    NETMGR_FAMILY_NONIP = 2,
    NETMGR_FAMILIES = 3,
};

// The link-state-machine instance of a link's family. One mapping for every
// part: a family of one link never shares a machine with another link's.
#define NETMGR_SM_INSTANCES (NETMGR_MAX_LINKS * NETMGR_FAMILIES)
inline int32_t netmgr_sm_instance(int32_t link, int32_t family) {
    return link * NETMGR_FAMILIES + family;
}

extern const char *const netmgr_dev_names[NETMGR_MAX_LINKS];
extern const char *const netmgr_iface_names[NETMGR_MAX_LINKS];

struct netmgr_link_info;   // one started call (the call manager's)

struct netmgr_link_rec {
    uint8_t in_use;
    zvrt_mutex mutex;
    int32_t v4_ref_count;   // handles sharing the link's IPv4 call
    int32_t v6_ref_count;
};

struct netmgr_store_slot {
    uint8_t in_use;
    int32_t link_id;   // -1: not attached to a link
    netmgr_link_info *link_info;
    void *store;       // the service interface's record of the handle
};


struct netmgr_apn_entry {
    netmgr_apn_entry *next;
    uint8_t stats_valid;
    int32_t link_id;   // -1: none
    char apn[NETMGR_APN_NAME_MAX + 1];
    netmgr_pkt_stats v4;
    netmgr_pkt_stats v6;
};

struct netmgr_global {
    uint8_t initialized;
    uint8_t data_format_configured;
    uint8_t internal_ipv6;
    uint8_t emb_filter_enabled;
    uint16_t emb_start_port;
    uint16_t emb_range;
    // Taken before any link mutex where both are held. Lazy: the port
    // range may be asked for before the start-up task ran.
    zvrt::LazyMutex mutex;
    ds_cmdq_info cmdq;
    netmgr_link_rec links[NETMGR_MAX_LINKS];
    netmgr_store_slot store[NETMGR_MAX_HANDLES];
    netmgr_apn_entry *apn_list;
    netmgr_service_binder binder;
    netmgr_module_handler dss_dispatcher;
    const netmgr_iface_ops *iface_ops;
    // Tests put recorders in place of the state machine's operations.
    const struct netmgr_sm_ops *sm_ops;
};
extern netmgr_global netmgr_g;

// ---- commands ---------------------------------------------------------
// Inputs of the link state machine.
enum netmgr_sm_input : uint8_t {
    NETMGR_ZVMI_MSG_CMD = 0,
    NETMGR_CALL_CONNECT_CMD = 1,
    NETMGR_CALL_DISCONNECT_CMD = 2,
    NETMGR_WDS_CONNECTED_EV = 3,
    NETMGR_WDS_DISCONNECTED_EV = 4,
    NETMGR_SM_INPUTS = 5,
};

enum netmgr_sm_state : int32_t {
    NETMGR_STATE_INITED = 0,
    NETMGR_STATE_COMING_UP = 1,
    NETMGR_STATE_UP = 2,
    NETMGR_STATE_GOING_DOWN = 3,
    NETMGR_STATES = 4,
};

// Kinds of modem message a ZVMI_MSG command carries.
#define NETMGR_MSG_WDS_IND 1
#define NETMGR_MSG_WDS_ASYNC_RSP 2
#define NETMGR_MSG_NIPD_IND 3
#define NETMGR_MSG_PAYLOAD_SIZE 664

// Zeroed at allocation; the header's data is the command itself.
struct netmgr_cmd {
    ds_cmd cmd;
    uint8_t input;   // netmgr_sm_input
    uint8_t link;
    netmgr_link_info *link_info;
    int32_t sm_instance;
    int32_t msg_kind;
    void *msg_clnt_hndl;
    uint32_t msg_id;
    union {
        uint8_t bytes[NETMGR_MSG_PAYLOAD_SIZE];
        uint64_t align;
    } msg;
    void *nipd_clnt_hndl;
    uint32_t nipd_msg_id;
    void *nipd_dl_data;   // a decoded downlink indication
};

int netmgr_exec_init(void);
netmgr_cmd *netmgr_exec_get_cmd(void);
int netmgr_exec_put_cmd(netmgr_cmd *cmd);
void netmgr_exec_release_cmd(netmgr_cmd *cmd);
int netmgr_exec_process_cmd(ds_cmd *cmd, void *data);
int netmgr_exec_deinit(void);
int netmgr_exec_wait(void);

// The link state machine: 12 instances "NETMGR_SM[0]".."NETMGR_SM[11]".
extern stm2_state_machine netmgr_sm[NETMGR_SM_INSTANCES];
const char *netmgr_sm_input_name(int32_t input);

// ---- start-up ---------------------------------------------------------
// The start files' readers (under the global mutex).
void netmgr_read_internal_ipv6_file(void);
void netmgr_read_port_filter_file(void);
/* Makes the port-filter fields what the socket layer reads (lock-free). */
void netmgr_publish_port_filter(void);

// ---- the other parts' calls -------------------------------------------
// Port mapper client (data path set-up).
int netmgr_dpm_init(void);
// Modem message module: its start-up, and the operation of input ZVMI_MSG.
int netmgr_zvmi_init(void);
int netmgr_zvmi_process(netmgr_cmd *cmd);
// Whether a connected event's packet-service indication asks for the
// interface to be re-configured rather than brought up.
int netmgr_zvmi_reconfig_required(const netmgr_cmd *cmd);
// Interface configuration; each answers the link's next state.
int32_t netmgr_iface_config_bringup(void *handle, netmgr_link_info *link_info);
int32_t netmgr_iface_reconfig_bringup(void *handle, netmgr_link_info *link_info);
int32_t netmgr_iface_config_bringdown(void *handle, netmgr_link_info *link_info, int clear_iface);
// The state machine's operations; tests may record them instead.
struct netmgr_sm_ops {
    int (*zvmi_process)(netmgr_cmd *cmd);
    int (*reconfig_required)(const netmgr_cmd *cmd);
    int32_t (*bringup)(void *handle, netmgr_link_info *link_info);
    int32_t (*reconfig)(void *handle, netmgr_link_info *link_info);
    int32_t (*bringdown)(void *handle, netmgr_link_info *link_info, int clear_iface);
};
const netmgr_sm_ops *netmgr_sm_ops_get(void);
