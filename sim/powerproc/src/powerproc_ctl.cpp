// The power processor's command on the modem stand-in's control socket.
#include <sstream>

#include "powerproc_far.h"
#include "sim_control.h"

namespace powerproc_far {

void add_commands(SimControlSocket &ctl, PowerProc &pp) {
    ctl.add("powerproc",
            "the power processor's link, channels, last requests and state; "
            "powerproc error <0-4>: the next request gets that error; powerproc silent on|off",
            [&pp](const std::string &args, std::string &out) {
                std::istringstream in(args);
                std::string what, value, extra;
                in >> what >> value >> extra;
                if (what.empty()) {
                    out += pp.describe();
                    return true;
                }
                if (what == "error" && value.size() == 1 && value[0] >= '0' && value[0] <= '4' &&
                    extra.empty()) {
                    pp.answer_error(value[0] - '0');
                    return true;
                }
                if (what == "silent" && (value == "on" || value == "off") && extra.empty()) {
                    pp.set_silent(value == "on");
                    return true;
                }
                out += "usage: powerproc | powerproc error <0-4> | powerproc silent on|off\n";
                return false;
            });
}

}  // namespace powerproc_far
