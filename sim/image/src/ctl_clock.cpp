// apps.ctl "clock": the rows the clock driver writes for its state
// (Clock_LogState with measurement: each clock's on, enabled, reset,
// references, configured and measured rate, corner and source; then the
// power domains), then each rail's corner, voltage and floor and the
// processor clock's level (from the lowest, 0) and kHz, where those
// resources exist.
#include "ctl_clock.h"

#include <stdio.h>

#include <string>

#include "clock_driver.h"
#include "ctl_kernel.h"
#include "ctl_ulog.h"
#include "npa.h"
#include "ulog_core.h"

namespace {

constexpr char kStateLog[] = "Clock State";

bool query(const char *name, uint32_t id, uint32_t *value) {
    npa_query_type q{};
    if (npa_resource_exists(name) != 0 || npa_query_by_name(name, id, &q) != NPA_QUERY_SUCCESS) return false;
    *value = q.data.value;
    return true;
}

std::string resources_report() {
    std::string out;
    char line[160];
    for (const char *rail : {"/vdd/cx", "/vdd/mx", "/vdd/cpu"}) {
        uint32_t corner = 0, uv = 0, floor = 0;
        if (!query(rail, NPA_QUERY_CURRENT_STATE, &corner)) {
            snprintf(line, sizeof line, "%s: not defined\n", rail);
        } else {
            // Voltage and floor where the rail answers them.
            const bool has_uv = query(rail, 4097, &uv);
            std::string floor_name = std::string(rail) + "/active_floor";
            const bool has_floor = query(floor_name.c_str(), NPA_QUERY_CURRENT_STATE, &floor);
            snprintf(line, sizeof line, "%s: corner %u voltage %s floor %s\n", rail, corner,
                     has_uv ? std::to_string(uv).c_str() : "-", has_floor ? std::to_string(floor).c_str() : "-");
        }
        out += line;
    }
    uint32_t khz = 0, levels = 0;
    if (query("/clk/cpu", NPA_QUERY_CURRENT_STATE, &khz)) {
        // The level: the CPU's rows counted from the lowest.
        std::string level = "-";
        if (query("/clk/cpu", 4128, &levels))
            for (uint32_t n = 0, row = 0; n < levels; ++n)
                if (query("/clk/cpu", 4096 + n, &row) && row == khz) level = std::to_string(n);
        snprintf(line, sizeof line, "/clk/cpu: level %s of %u, %u kHz\n", level.c_str(), levels, khz);
    } else
        snprintf(line, sizeof line, "/clk/cpu: not defined\n");
    out += line;
    return out;
}

std::string clock_report() {
    dal_device_handle h = nullptr;
    if (dal_device_attach(DAL_DEVICE_ID_CLOCK, &h) != DAL_SUCCESS || h == nullptr) return "no clock driver\n";
    ulog_handle log = ulog_core_find(kStateLog);
    if (log == nullptr &&
        ulog_core_log_create(&log, kStateLog, 16384, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS) != ULOG_SUCCESS)
        return "no log for the clock state\n";
    ctl_ulog_drain(log);   // whatever an earlier report left
    const dal_result r = Clock_LogState(h, log, 1);
    std::string out = ctl_ulog_drain(log);
    if (r != DAL_SUCCESS) out += "state table cut short (" + std::to_string(r) + ")\n";
    dal_device_detach(h);
    return out + "\n" + resources_report();
}

}  // namespace

void add_clock_commands(SimControlSocket &ctl) {
    ctl.add("clock", "the clock driver's clocks (on, enabled, reset, references, rate, measured rate, corner, "
                     "source) and power domains, then the rails and /clk/cpu",
            [](std::string &out) { return ctl_report_in_kernel(clock_report, 5000, out); });
}
