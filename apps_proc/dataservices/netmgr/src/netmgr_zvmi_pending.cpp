// PENDING: the network manager's modem clients are not built yet; start-up succeeds, messages are recorded and answered 0.
// Tests read what was processed through netmgr_pending_testing.h; the
// modem clients' own files replace this one.
#include "netmgr_core.h"
#include "netmgr_pending_testing.h"

namespace {

struct ZvmiPending {
    uint32_t processed;
    const netmgr_cmd *last;
    int reconfig;
};
ZvmiPending g;

}  // namespace

int netmgr_zvmi_init(void) { return 0; }

int netmgr_zvmi_process(netmgr_cmd *cmd) {
    ++g.processed;
    g.last = cmd;
    return 0;
}

int netmgr_zvmi_reconfig_required(const netmgr_cmd *) { return g.reconfig; }

uint32_t netmgr_zvmi_pending_processed(void) { return g.processed; }
const netmgr_cmd *netmgr_zvmi_pending_last(void) { return g.last; }
void netmgr_zvmi_pending_set_reconfig(int required) { g.reconfig = required; }
void netmgr_zvmi_pending_reset(void) { g = ZvmiPending{}; }
