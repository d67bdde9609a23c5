// The far side's command on the modem's control socket.
#include "sim_control.h"
#include "smd_far.h"

namespace modem_smd {

void add_commands(SimControlSocket &ctl, SmdFar &far) {
    ctl.add("smd", "each SMD channel to the image with the modem's and the image's state",
            [&far](std::string &out) {
                out += far.describe();
                return true;
            });
}

}  // namespace modem_smd
