// apps.ctl cpu: what CPU frequency scaling decided and from what.
#include <stdio.h>

#include <algorithm>

#include "dcvs.h"
#include "dcvs_internal.h"

using namespace dcvs_fw;

// Writes the report into out and returns its length without the terminator; a null buffer or size
// 0 gives 0.
extern "C" uint32_t dcvs_report(char *out, uint32_t size) {
    if (out == nullptr || size == 0) return 0;
    const CoreCpu &k = core();
    // Without a plan there is no row for k.level to index, so this has to be ruled out first.
    if (k.plan.levels.empty()) {
        const int n = snprintf(out, size, "cpu frequency scaling not set up\n");
        // snprintf returns the full length even when it cuts the text: the 33 characters here in a
        // 16-byte buffer count as 15.
        return n < 0 ? 0 : std::min<uint32_t>(uint32_t(n), size - 1);
    }
    const Level &row = k.plan.levels[k.level];
    const char *name = k.algorithm != nullptr ? k.algorithm->name : "none";
    const uint32_t clock = clock_mips();
    const int n = snprintf(out, size,
                           "algorithm %s enabled %u started %u\n"
                           "level %u mips %u khz %u bus %u\n"
                           "active floor %u isochronous %u state %u clock mips %u idle %u%%\n",
                           name, unsigned(k.enabled), unsigned(k.started), k.level, row.mips, row.khz, row.mbps,
                           k.active_floor, k.isochronous_count, k.state, clock, monitor_idle_percent());
    return n < 0 ? 0 : std::min<uint32_t>(uint32_t(n), size - 1);
}
