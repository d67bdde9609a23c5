// apps.ctl "uart1-receive [MS]": runs one image transfer on debug UART 1
// (tty/uart3), each receive waiting at most MS (10,000 by default), and
// answers with what arrived once the host's side is done.
#include "ctl_uart_xfer.h"

#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "blv_uart_xfer.h"
#include "ctl_kernel.h"
#include "fw_env.h"

namespace {

// Ten minutes for the whole job on the kernel thread; MS limits only a single receive inside it.
constexpr int kBoundMs = 600000;

}  // namespace

void add_uart_xfer_commands(SimControlSocket &ctl) {
    ctl.add("uart1-receive", "[MS]: receive one file or image on debug UART 1 (tools/uart_xfer), MS per receive",
            [](const std::string &args, std::string &out) {
                char *end = nullptr;
                const unsigned long ms = args.find_first_not_of(" \t\n") == std::string::npos
                                             ? 10000ul
                                             : strtoul(args.c_str(), &end, 10);
                // A blank argument never reaches strtoul, so end stays null and the default of
                // 10000 skips this check. Otherwise there must be digits with nothing but white
                // space after them: "500 " passes, "500x" and "x" get the usage line.
                if (end != nullptr && (end == args.c_str() || std::string(end).find_first_not_of(" \t\n") !=
                                                                   std::string::npos)) {
                    out = "usage: uart1-receive [MS]\n";
                    return false;
                }
                // The job holds its own references to both values, so if it finishes after the
                // wait has given up and this handler has returned, it still writes to live memory.
                auto result = std::make_shared<int>(-1);
                auto size = std::make_shared<int>(-1);
                if (!ctl_run_in_kernel(
                        [result, size, ms] {
                            *result = blv_uart_receive_file(uint32_t(ms));
                            *size = fw_getenv_int("uart_receive_file_size", -1);
                        },
                        kBoundMs)) {
                    out = "the firmware did not answer\n";
                    return false;
                }
                char line[96];
                // Any result but 0 reads as refused and fails the command, with the size still
                // shown.
                snprintf(line, sizeof line, "%s: received %d bytes\n", *result == 0 ? "done" : "refused", *size);
                out = line;
                return *result == 0;
            });
}
