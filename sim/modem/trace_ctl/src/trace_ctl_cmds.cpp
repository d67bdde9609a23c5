// "trace-ctl" on the modem's control socket.
#include <sstream>

#include "sim_control.h"
#include "trace_ctl.h"

namespace modem_trace {

// Registers one socket command whose handler splits its arguments into words, then reports the
// service's state or changes one setting and echoes the new value. It holds the service by
// reference, so the service must outlive the command.
void add_commands(SimControlSocket &ctl, TraceCtlService &svc) {
    ctl.add("trace-ctl",
            "trace-ctl [tag <text> | refuse-power on|off | silent on|off]: the trace-control service's state; "
            "its software-event tag (at most 12 characters); power-processor requests answered with a failed "
            "result; no answers at all",
            [&svc](const std::string &args, std::string &out) {
                std::istringstream in(args);
                // The third word exists only to catch surplus input: "tag a b" fills it and ends
                // at the usage text.
                std::string what, value, extra;
                in >> what >> value >> extra;
                if (what.empty()) {
                    out += svc.describe();
                    return true;
                }
                // set_tag runs last, once the shape is right, and its refusal falls through to the
                // usage text.
                if (what == "tag" && !value.empty() && extra.empty() && svc.set_tag(value)) {
                    out += "tag \"" + value + "\"\n";
                    return true;
                }
                if ((what == "refuse-power" || what == "silent") && (value == "on" || value == "off") && extra.empty()) {
                    if (what == "silent") svc.set_silent(value == "on");
                    else svc.set_refuse_power(value == "on");
                    out += what + " " + value + "\n";
                    return true;
                }
                out += "usage: trace-ctl [tag <at most 12 characters> | refuse-power on|off | silent on|off]\n";
                return false;
            });
}

}  // namespace modem_trace
