#include "netmgr_testing.h"

#include <string.h>

#include "netmgr_core.h"
#include "netmgr_zvmi_dpm.h"
#include "netmgr_platform.h"
#include "zvmi_data_v01.h"

namespace {

constexpr uint32_t kKept = 16;

struct Recorded {
    uint32_t processed;
    const netmgr_cmd *last;
    int reconfig;
    netmgr_cmd kept[kKept];   // copies of the first commands
    uint32_t dl_len;
    uint8_t dl[ZVMI_NIPD_DATA_MAX];   // the last downlink data
    uint32_t count[NETMGR_IFACE_RECORDED_OPS];
    netmgr_iface_recorded_call calls[NETMGR_IFACE_RECORDED_OPS];
};
Recorded g;

int process(netmgr_cmd *cmd) {
    if (g.processed < kKept) memcpy(&g.kept[g.processed], cmd, sizeof *cmd);
    // The processing owns a downlink indication: keep its bytes, free it.
    if (cmd->msg_kind == NETMGR_MSG_NIPD_IND && cmd->nipd_dl_data != nullptr) {
        const auto *dl = static_cast<const nipd_downlink_ind_v01 *>(cmd->nipd_dl_data);
        g.dl_len = dl->data_len <= sizeof g.dl ? dl->data_len : 0;
        memcpy(g.dl, dl->data, g.dl_len);
        NETMGR_FREE(cmd->nipd_dl_data);
        if (g.processed < kKept) g.kept[g.processed].nipd_dl_data = nullptr;
    }
    g.last = cmd;
    ++g.processed;   // last: a test that sees the count sees the rest
    return 0;
}

int reconfig_required(const netmgr_cmd *) { return g.reconfig; }

int32_t record(netmgr_iface_recorded_op op, void *handle, netmgr_link_info *li, int clear, int32_t next) {
    ++g.count[op];
    g.calls[op] = {handle, li, clear};
    return next;
}
int32_t bringup(void *h, netmgr_link_info *li) { return record(NETMGR_IFACE_RECORDED_BRINGUP, h, li, 0, NETMGR_STATE_UP); }
int32_t reconfig(void *h, netmgr_link_info *li) { return record(NETMGR_IFACE_RECORDED_RECONFIG, h, li, 0, NETMGR_STATE_UP); }
int32_t bringdown(void *h, netmgr_link_info *li, int clear) {
    return record(NETMGR_IFACE_RECORDED_BRINGDOWN, h, li, clear, NETMGR_STATE_INITED);
}

const netmgr_sm_ops kRecorders = {process, reconfig_required, bringup, reconfig, bringdown};

}  // namespace

void netmgr_testing_read_start_files(void) {
    netmgr_read_internal_ipv6_file();
    netmgr_read_port_filter_file();
}

void netmgr_testing_forget_start_files(void) {
    netmgr_g.internal_ipv6 = 0;
    netmgr_g.emb_filter_enabled = 0;
    netmgr_g.emb_start_port = 0;
    netmgr_g.emb_range = 0;
    netmgr_publish_port_filter();
    netmgr_g.mutex.ready = false;   // the next chip runs a fresh kernel
}

void netmgr_testing_record_sm_ops(void) {
    memset(&g, 0, sizeof g);
    netmgr_g.sm_ops = &kRecorders;
}

void netmgr_testing_recorders_off(void) {
    memset(&g, 0, sizeof g);
    netmgr_g.sm_ops = nullptr;
}

uint32_t netmgr_zvmi_recorded_processed(void) { return g.processed; }
const netmgr_cmd *netmgr_zvmi_recorded_last(void) { return g.last; }
void netmgr_zvmi_recorded_set_reconfig(int required) { g.reconfig = required; }
const netmgr_cmd *netmgr_zvmi_recorded_cmd(uint32_t i) { return i < kKept && i < g.processed ? &g.kept[i] : nullptr; }
uint32_t netmgr_zvmi_recorded_dl(const uint8_t **data) {
    *data = g.dl;
    return g.dl_len;
}
uint32_t netmgr_iface_recorded_count(netmgr_iface_recorded_op op) { return g.count[op]; }
netmgr_iface_recorded_call netmgr_iface_recorded_last(netmgr_iface_recorded_op op) { return g.calls[op]; }

// Back to before the start-up task (each test runs a fresh kernel and
// heap): the command thread gone, every machine deactivated, the flags and
// the stand-ins' records cleared.
void netmgr_testing_reset(void) {
    if (netmgr_g.cmdq.head != nullptr) netmgr_exec_deinit();
    for (uint32_t i = 0; i < NETMGR_SM_INSTANCES; ++i) stm2_deactivate(netmgr_sm, i, nullptr);
    netmgr_g.initialized = 0;
    netmgr_g.internal_ipv6 = 0;
    netmgr_g.emb_filter_enabled = 0;
    netmgr_g.emb_start_port = 0;
    netmgr_g.emb_range = 0;
    netmgr_publish_port_filter();
    netmgr_g.binder = nullptr;
    netmgr_g.dss_dispatcher = nullptr;
    netmgr_g.mutex.ready = false;   // each test runs a fresh kernel
    netmgr_g.iface_ops = nullptr;
    netmgr_g.apn_list = nullptr;   // each test runs a fresh heap
    for (netmgr_store_slot &s : netmgr_g.store) s = netmgr_store_slot{0, -1, nullptr, nullptr};
    for (netmgr_link_rec &l : netmgr_g.links) l.in_use = 0, l.v4_ref_count = 0, l.v6_ref_count = 0;
    netmgr_g.data_format_configured = 0;
    // The machine's operations recorded, unless a test asks for the real ones.
    netmgr_testing_record_sm_ops();
    netmgr_dpm_testing_reset();
}

namespace {
uint32_t g_next_handle = 0;
int accept_config(const char *, netmgr_iface_addr *, uint32_t) { return 0; }
int accept_clear(const char *, uint16_t) { return 0; }
int draw_in_sequence(uint32_t *out) {
    *out = g_next_handle++;
    return 0;
}
const netmgr_iface_ops kAcceptingOps = {accept_config, accept_clear, nullptr, nullptr, draw_in_sequence};
}  // namespace

const netmgr_iface_ops *netmgr_testing_accepting_iface_ops(uint32_t first) {
    g_next_handle = first;
    return &kAcceptingOps;
}
