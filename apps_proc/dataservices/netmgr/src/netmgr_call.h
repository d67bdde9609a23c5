// The call manager's records: the link info of a started call and the
// store record of a handle, and the calls the call manager, the interface
// configuration, the message processing and the service interface offer
// each other.
#pragma once

#include <stdint.h>

#include "netmgr_core.h"
#include "netmgr_service.h"
#include "wds_v01.h"
#include "zvmi_client.h"

#define NETMGR_CALL_TECH_UNKNOWN 0x7FFFFFFFu
#define NETMGR_EXT_TECH_NONIP 0x8884
#define NETMGR_NAME_MAX 16

// Call-mode bits of a link info.
#define NETMGR_CALL_MODE_V4 0x1u
#define NETMGR_CALL_MODE_V6 0x2u
#define NETMGR_CALL_MODE_NONIP 0x4u

// A family's state in a link info takes the link machine's values
// (netmgr_sm_state).

// Call families of a handle.
#define NETMGR_CALL_NONIP 2
#define NETMGR_CALL_V4 4
#define NETMGR_CALL_V6 6
#define NETMGR_CALL_DUAL 10

struct netmgr_start_rec {
    int32_t txn;   // -1: none
    uint8_t pending;
    int32_t result;
    int32_t error;
    wds_start_resp_v01 resp;
};

struct netmgr_stop_rec {
    int32_t txn;
    uint8_t pending;
    int32_t result;
    int32_t error;
    wds_resp_v01 resp;
};

struct netmgr_link_info {
    char dev_name[NETMGR_NAME_MAX];
    char iface_name[NETMGR_NAME_MAX];
    uint32_t mtu[NETMGR_FAMILIES];
    uint8_t mo_excp;
    uint8_t nonip_link;
    uint8_t link_id;
    uint8_t state[NETMGR_FAMILIES];
    uint8_t call_mode;
    uint32_t call_tech;
    zvmi_client_type wds[NETMGR_FAMILIES];
    zvmi_client_type dfs[2];   // IPv4, IPv6
    zvmi_client_type dins;
    zvmi_client_type nipd;
    netmgr_addr_info addr[2];   // IPv4, IPv6
    netmgr_start_rec start[NETMGR_FAMILIES];
    netmgr_stop_rec stop[NETMGR_FAMILIES];
};

struct netmgr_reason {
    uint16_t type;
    uint32_t code;
};

struct netmgr_store_info {
    uint32_t handle;
    dss_netctrl_client *client;
    int32_t call_family;
    int32_t excp_type;
    int32_t req_tech;
    uint8_t release_pending;
    wds_start_req_v01 req;
    netmgr_reason reason[NETMGR_FAMILIES];
};

inline netmgr_store_info *netmgr_store_of(const netmgr_store_slot &s) {
    return static_cast<netmgr_store_info *>(s.store);
}
inline bool netmgr_link_valid(int32_t link) { return link >= 0 && link < NETMGR_MAX_LINKS; }

// Whether a handle's call family covers an IP family (0 IPv4, 1 IPv6, 2 non-IP).
bool netmgr_call_covers(int32_t call_family, int32_t family);
// Whether some store slot holds this link info (a response or indication
// for a link info that has gone is dropped).
bool netmgr_link_info_held(const netmgr_link_info *li);
// The family whose client a modem handle is; -1 when none of li's.
int32_t netmgr_family_of_handle(const netmgr_link_info *li, const void *handle);

// ---- call manager ----
int netmgr_call_create_link_info(int32_t link_index, netmgr_store_info *st, netmgr_link_info **out);
int netmgr_call_release_link_info(int32_t link_id, netmgr_link_info *li);
int netmgr_call_start(netmgr_store_info *st, int start, netmgr_link_info *li);
int netmgr_call_stop(int32_t family, netmgr_link_info *li);
int netmgr_call_start_rsp(void *handle, netmgr_link_info *li, int32_t status, int32_t error,
                          const wds_start_resp_v01 *resp);
int netmgr_call_stop_rsp(void *handle, netmgr_link_info *li, int32_t status, int32_t error,
                         const wds_resp_v01 *resp);
void netmgr_call_set_end_reason(netmgr_store_info *st, int32_t family, const wds_start_resp_v01 *rsp,
                                const wds_pkt_srvc_status_ind_v01 *ind);
// Reference counts (family 4 or 6) under the link's mutex.
int netmgr_call_get_ref_count(const netmgr_link_info *li, int32_t ip_family, int32_t *count);
int netmgr_call_inc_ref_count(const netmgr_link_info *li, int32_t ip_family);
int netmgr_call_dec_ref_count(const netmgr_link_info *li, int32_t ip_family);

// ---- interface configuration ----
int netmgr_iface_internal_ipv6(netmgr_link_info *li);
// Delivers one event to the handle of a store record.
void netmgr_notify(netmgr_store_info *st, int32_t link, int event, void *buf, uint32_t len);
// Frees a store record and its client record and clears its slot.
void netmgr_store_free(netmgr_store_slot *slot);

// The bearer technology of the modem's extended and legacy answers.
uint8_t netmgr_bearer_from_ex(const wds_bearer_ex_v01 &b);
uint8_t netmgr_bearer_from_legacy(const wds_bearer_v01 &b);

// The interface calls the image gives (netmgr.h).
const netmgr_iface_ops *netmgr_iface(void);
