// The modem's diagnostic service on the modem's control socket.
#include "diag_far.h"
#include "sim_control.h"

namespace modem_diag {

// Registers one command that prints what diag.describe() returns and fails with a usage line when
// given arguments. The handler keeps a reference to diag, so diag must live as long as the command
// can run.
void add_commands(SimControlSocket &ctl, DiagFar &diag) {
    ctl.add("diag",
            "the modem's diagnostic service: greeting, the masks the image set, what it sent, the modes "
            "the image asked for",
            [&diag](const std::string &args, std::string &out) {
                if (!args.empty()) {
                    out += "usage: diag\n";
                    return false;
                }
                out += diag.describe();
                return true;
            });
}

}  // namespace modem_diag
