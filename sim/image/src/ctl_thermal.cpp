// apps.ctl "thermal": each monitor instance (section, sensor, level, raised
// levels), each mitigation device (value, clients), the modem's rows, and
// the state of "/clk/cpu" under the engine's ceiling.
#include "ctl_thermal.h"

#include <string>
#include <vector>

#include "ctl_kernel.h"
#include "npa.h"
#include "thermal.h"

namespace {

std::string thermal_text() {
    std::vector<char> text(8192);
    thermal_report(text.data(), uint32_t(text.size()));
    std::string out = text.data();
    if (out.empty()) out = "no thermal engine running\n";
    npa_query_type q{};
    if (npa_resource_exists("/clk/cpu") == 0 &&
        npa_query_by_name("/clk/cpu", NPA_QUERY_CURRENT_STATE, &q) == NPA_QUERY_SUCCESS)
        out += "/clk/cpu " + std::to_string(q.data.value) + " kHz\n";
    return out;
}

}  // namespace

void add_thermal_commands(SimControlSocket &ctl) {
    ctl.add("thermal",
            "the thermal engine: each monitor section (sensor, level, raised levels), each mitigation device "
            "(value, clients), the modem's mitigation rows and /clk/cpu",
            [](std::string &out) { return ctl_report_in_kernel(thermal_text, 5000, out); });
}
