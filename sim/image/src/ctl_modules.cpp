// apps.ctl "modules": per loaded user module its token (its place in the
// manager's list), name, state, address space, areas and callback counts.
#include "ctl_modules.h"

#include <memory>

#include <stdio.h>

#include "blv_fid.h"
#include "ctl_kernel.h"
#include "txm_module.h"

std::string modules_report() {
    std::string out;
    txm_module_instance *list[16] = {};
    const uint32_t n = txm_module_list(list, 16);
    for (uint32_t i = 0; i < n && i < 16; ++i) {
        const txm_module_instance *m = list[i];
        char line[320];
        snprintf(line, sizeof line,
                 "module 0x%08x \"%s\" state %u asid %u code 0x%08x-0x%08x data 0x%08x-0x%08x "
                 "callbacks requested %u completed %u\n",
                 0x4D4F0001u + i, m->name, m->state, m->asid, m->code_start, m->code_end,
                 m->data_start, m->data_end, m->callbacks_requested, m->callbacks_completed);
        out += line;
    }
    if (n == 0) out = "no modules loaded\n";
    return out;
}

// Per function id of the customer module's calls: the service, its calls
// and the last result (or that this build has no such service).
std::string fid_report() {
    std::string out;
    blv_fid_row_info row{};
    for (uint32_t i = 0; blv_fid_row(i, &row) == 0; ++i) {
        char line[160];
        if (row.available)
            snprintf(line, sizeof line, "fid %u %s calls %u last %d\n", row.id, row.name, row.calls, row.last_result);
        else
            snprintf(line, sizeof line, "fid %u %s calls %u not available\n", row.id, row.name, row.calls);
        out += line;
    }
    return out;
}

void add_module_commands(SimControlSocket &ctl) {
    ctl.add("fid", "per function id of the customer module: service, calls, last result",
            [](std::string &out) { return ctl_report_in_kernel(fid_report, 5000, out); });
    ctl.add("modules", "the loaded user modules: token, name, state, ASID, areas, callbacks",
            [](std::string &out) { return ctl_report_in_kernel(modules_report, 5000, out); });
}
