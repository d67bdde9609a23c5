// PENDING: the network manager's message processing is not built yet; start-up succeeds, messages are recorded and answered 0.
// Tests read what was processed through netmgr_pending_testing.h; the
// modem clients' own files replace this one.
#include <string.h>

#include "netmgr_core.h"
#include "netmgr_pending_testing.h"

namespace {

constexpr uint32_t kKept = 16;

struct ZvmiPending {
    uint32_t processed;
    const netmgr_cmd *last;
    int reconfig;
    netmgr_cmd kept[kKept];   // copies of the first commands
};
ZvmiPending g;

}  // namespace

int netmgr_zvmi_init(void) { return 0; }

int netmgr_zvmi_process(netmgr_cmd *cmd) {
    if (g.processed < kKept) memcpy(&g.kept[g.processed], cmd, sizeof *cmd);
    ++g.processed;
    g.last = cmd;
    return 0;
}

int netmgr_zvmi_reconfig_required(const netmgr_cmd *) { return g.reconfig; }

uint32_t netmgr_zvmi_pending_processed(void) { return g.processed; }
const netmgr_cmd *netmgr_zvmi_pending_last(void) { return g.last; }
void netmgr_zvmi_pending_set_reconfig(int required) { g.reconfig = required; }
void netmgr_zvmi_pending_reset(void) { memset(&g, 0, sizeof g); }
const netmgr_cmd *netmgr_zvmi_pending_cmd(uint32_t i) { return i < kKept && i < g.processed ? &g.kept[i] : nullptr; }
