// The far side's command on the modem's control socket.
#include "glink_far.h"
#include "sim_control.h"

namespace modem_glink {

void add_commands(SimControlSocket &ctl, GlinkFar &far) {
    ctl.add("glink", "the G-Link link to the image and each channel's local and remote state",
            [&far](std::string &out) {
                out += far.describe();
                return true;
            });
}

}  // namespace modem_glink
