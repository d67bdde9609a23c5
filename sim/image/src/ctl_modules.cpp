// apps.ctl "modules": per loaded user module its token (its place in the
// manager's list), name, state, address space, areas and callback counts.
#include "ctl_modules.h"

#include <memory>

#include <stdio.h>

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

void add_module_commands(SimControlSocket &ctl) {
    ctl.add("modules", "the loaded user modules: token, name, state, ASID, areas, callbacks",
            [](std::string &out) { return ctl_report_in_kernel(modules_report, 5000, out); });
}
