// apps.ctl "cm": the connection manager's state, last command, retry index,
// work mode and the network texts it keeps for the module calls.
#include "ctl_cm.h"

#include <string>

#include "ctl_kernel.h"
#include "lte_cm.h"

namespace {

std::string cm_report() {
    char text[1024];
    cm_describe(text, sizeof text);
    return text;
}

}  // namespace

void add_cm_commands(SimControlSocket &ctl) {
    ctl.add("cm", "the connection manager: state, last command, retry index, work mode, network texts",
            [](std::string &out) { return ctl_report_in_kernel(cm_report, 5000, out); });
}
