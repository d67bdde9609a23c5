// The modem router's command on the modem's control socket.
#include <stdlib.h>

#include <sstream>

#include "router_far.h"
#include "sim_control.h"

namespace modem_router {

// The handler captures router by reference, so router must outlive every call of the command. Text
// goes into out, and false marks a refused or failed command.
void add_commands(SimControlSocket &ctl, RouterFar &router) {
    ctl.add("router",
            "the modem router's nodes and servers; 'router bye' sends a bye; "
            "'router remove <service> <instance>' withdraws a server of the modem's",
            [&router](const std::string &args, std::string &out) {
                std::istringstream in(args);
                std::string verb, extra;
                in >> verb;
                if (verb.empty()) {
                    out += router.describe();
                    return true;
                }
                // The second read succeeds only when another word follows, so "bye now" falls
                // through to the usage line. For "remove" it is short-circuited and leaves the
                // arguments unread.
                if (verb == "bye" && !(in >> extra)) {
                    router.send_bye();
                    return true;
                }
                if (verb == "remove") {
                    std::string service, instance;
                    in >> service >> instance >> extra;
                    char *end1 = nullptr, *end2 = nullptr;
                    // Base 0 lets the prefix choose: "16", "0x10" and "020" all give 16.
                    const unsigned long s = strtoul(service.c_str(), &end1, 0);
                    const unsigned long i = strtoul(instance.c_str(), &end2, 0);
                    // An empty string leaves the end pointer on its terminator and would pass as
                    // 0, hence the separate empty checks. "12x" stops at the x and is refused.
                    if (service.empty() || instance.empty() || !extra.empty() || *end1 != '\0' || *end2 != '\0') {
                        out += "usage: router remove <service> <instance>\n";
                        return false;
                    }
                    if (router.remove_server({uint32_t(s), uint32_t(i)}) != 0) {
                        out += "no such server of the modem\n";
                        return false;
                    }
                    return true;
                }
                out += "usage: router | router bye | router remove <service> <instance>\n";
                return false;
            });
}

}  // namespace modem_router
