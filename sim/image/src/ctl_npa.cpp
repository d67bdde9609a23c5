// apps.ctl "npa": one line per created power resource, alias and marker
// (name, units, active state, active max, request state, clients); with a
// name, that resource's line, its clients (name, type, active request) and
// its events.
#include "ctl_npa.h"

#include <memory>
#include <string>

#include "ctl_kernel.h"
#include "npa_resource.h"

namespace {

// The name argument without surrounding blanks; names are paths of at most
// 63 characters, so anything longer matches nothing.
std::string name_of(const std::string &args) {
    const size_t start = args.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return {};
    const size_t end = args.find_last_not_of(" \t\r\n");
    return args.substr(start, end - start + 1);
}

}  // namespace

void add_npa_commands(SimControlSocket &ctl) {
    ctl.add("npa", "[NAME] power resources: name, units, active state, active max, request state, clients; "
                   "with NAME its clients and events",
            [](const std::string &args, std::string &out) {
                const std::string name = name_of(args);
                if (name.size() > NPA_MAX_NAME || name.find_first_of(" \t") != std::string::npos) {
                    out = "bad resource name\n";
                    return false;
                }
                // Shared with the job: one that times out still runs later.
                auto text = std::make_shared<std::string>();
                if (!ctl_run_in_kernel([text, name] { *text = npa_report(name.empty() ? nullptr : name.c_str()); },
                                       5000)) {
                    out = "the firmware did not answer\n";
                    return false;
                }
                out = *text;
                return true;
            });
}
