// apps.ctl "shell LINE": runs LINE through the live console's registered
// command groups from the root, on the control socket's kernel worker, and
// answers what the command printed on the debug UART meanwhile and its
// result.
#include "ctl_shell.h"

#include <string.h>

#include <memory>

#include "blv_shell.h"
#include "blv_uart_testing.h"
#include "ctl_kernel.h"

namespace {

constexpr int kBoundMs = 30000;

struct Run {
    int rc = -1;
    int32_t result = 0;
    std::string printed;
};

}  // namespace

void add_shell_commands(SimControlSocket &ctl) {
    ctl.add("shell",
            "LINE: runs LINE through the live console's command groups (as typed at its root) and answers what "
            "the command printed and \"result N\"",
            [](const std::string &args, std::string &out) {
                // Shared with the job: one that outlives the wait still owns it.
                auto run = std::make_shared<Run>();
                const bool done = ctl_run_in_kernel(
                    [run, args] {
                        const size_t from = strlen(blv_uart_pending_text());
                        run->rc = blv_shell_run_line(args.c_str(), &run->result);
                        const char *text = blv_uart_pending_text();
                        if (strlen(text) >= from) run->printed = text + from;
                    },
                    kBoundMs);
                if (!done) {
                    out += "the firmware did not answer\n";
                    return false;
                }
                if (run->rc != 0) {
                    out += "the console did not take the line\n";
                    return false;
                }
                for (char c : run->printed)
                    if (c != '\r') out += c;
                if (!out.empty() && out.back() != '\n') out += '\n';
                out += "result " + std::to_string(run->result) + "\n";
                return true;
            });
}
