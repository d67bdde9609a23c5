// PENDING: the network manager's message processing is not built yet; start-up succeeds, messages are recorded and answered 0.
// Tests read what was processed through netmgr_pending_testing.h; the
// modem clients' own files replace this one.
#include <string.h>

#include "netmgr_core.h"
#include "netmgr_pending_testing.h"
#include "netmgr_platform.h"
#include "zvmi_data_v01.h"

namespace {

constexpr uint32_t kKept = 16;

struct ZvmiPending {
    uint32_t processed;
    const netmgr_cmd *last;
    int reconfig;
    netmgr_cmd kept[kKept];   // copies of the first commands
    uint32_t dl_len;
    uint8_t dl[ZVMI_NIPD_DATA_MAX];   // the last downlink data
};
ZvmiPending g;

}  // namespace

int netmgr_zvmi_init(void) { return 0; }

int netmgr_zvmi_process(netmgr_cmd *cmd) {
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

int netmgr_zvmi_reconfig_required(const netmgr_cmd *) { return g.reconfig; }

uint32_t netmgr_zvmi_pending_processed(void) { return g.processed; }
const netmgr_cmd *netmgr_zvmi_pending_last(void) { return g.last; }
void netmgr_zvmi_pending_set_reconfig(int required) { g.reconfig = required; }
void netmgr_zvmi_pending_reset(void) { memset(&g, 0, sizeof g); }
uint32_t netmgr_zvmi_pending_dl(const uint8_t **data) {
    *data = g.dl;
    return g.dl_len;
}
const netmgr_cmd *netmgr_zvmi_pending_cmd(uint32_t i) { return i < kKept && i < g.processed ? &g.kept[i] : nullptr; }
