// apps.ctl "zvcli LINE": types LINE and a carriage return into the console
// command interpreter on the control socket's kernel worker, as a terminal
// would, and answers what the interpreter printed meanwhile (the same text
// also goes to the debug UART).
#include "ctl_zvcli.h"

#include <memory>

#include "ctl_kernel.h"
#include "zvcli.h"

namespace {

constexpr int kBoundMs = 15000;

void collect(const char *text, uint32_t length, void *user) { static_cast<std::string *>(user)->append(text, length); }

}  // namespace

void add_zvcli_commands(SimControlSocket &ctl) {
    ctl.add("zvcli",
            "LINE: types LINE and a carriage return into the console command interpreter and answers what "
            "it printed (\\r \\n \\t \\e \\\\ \\xHH type those bytes)",
            [](const std::string &args, std::string &out) {
                std::string bytes;
                if (!zvcli_ctl_unescape(args, bytes)) {
                    out += "bad escape: use \\r \\n \\t \\e \\\\ or \\xHH\n";
                    return false;
                }
                bytes += '\r';
                // Shared with the job: one that outlives the wait still owns it.
                auto printed = std::make_shared<std::string>();
                const bool done = ctl_run_in_kernel(
                    [printed, bytes] {
                        zvcli_output_observer_set(collect, printed.get());
                        zvcli_input(uint32_t(bytes.size()), bytes.data());
                        zvcli_output_observer_set(nullptr, nullptr);
                    },
                    kBoundMs);
                if (!done) {
                    out += "the firmware did not answer\n";
                    return false;
                }
                out += zvcli_ctl_reply(*printed);
                return true;
            });
}
