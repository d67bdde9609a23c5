// apps.ctl "pools": per DSM pool (newest first) its creator's value, where it
// was made, its items, how many are free now and the fewest ever free; a
// flood that leaks items shows here once the line is quiet again.
#include "ctl_pools.h"

#include <stdio.h>

#include <memory>
#include <string>

#include "ctl_kernel.h"
#include "dsm_pool.h"

namespace {

std::string pools_report() {
    std::string out;
    for (const dsm_pool *p = dsm_pool_first(); p != nullptr; p = p->next) {
        char line[200];
        snprintf(line, sizeof line, "pool 0x%x %s:%u items %u size %u free %u lowest %u\n", p->pool_id,
                 p->file ? p->file : "?", p->line, p->item_count, p->item_size, p->free_count,
                 p->stats_min_free_count);
        out += line;
    }
    return out.empty() ? "no pools\n" : out;
}

}  // namespace

void add_pool_commands(SimControlSocket &ctl) {
    ctl.add("pools", "each DSM pool: creator value, origin, items, item size, free now, fewest free",
            [](std::string &out) { return ctl_report_in_kernel(pools_report, 5000, out); });
}
