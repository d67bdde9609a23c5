// apps.ctl "sleep": the sleep framework's own report, and "cpu": CPU
// frequency scaling's, each read on the worker thread.
#include "ctl_sleep.h"

#include <string>

#include "ctl_kernel.h"
#include "dcvs.h"
#include "sim_control.h"
#include "sleep.h"

namespace {

std::string sleep_text() {
    std::string out(4096, '\0');
    out.resize(sleep_report(out.data(), uint32_t(out.size())));
    return out;
}

std::string cpu_text() {
    std::string out(1024, '\0');
    out.resize(dcvs_report(out.data(), uint32_t(out.size())));
    return out;
}

}  // namespace

void add_sleep_commands(SimControlSocket &ctl) {
    ctl.add("sleep", "sleep cycles, each synthesized and low-power mode (mode NAME entered N time MS), the last "
                     "wake-up's reason and time, the idle plugin's state and clients",
            [](std::string &out) { return ctl_report_in_kernel(sleep_text, 5000, out); });
    ctl.add("cpu", "CPU frequency scaling: the algorithm, the level with its MIPS, kHz and bus MB/s, the active floor, "
                   "isochronous clients, the state, the clock's MIPS and the last sample's idle share",
            [](std::string &out) { return ctl_report_in_kernel(cpu_text, 5000, out); });
}
