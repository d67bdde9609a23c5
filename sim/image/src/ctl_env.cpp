// apps.ctl "env" and "loop", read on the worker thread: the environment's
// records one a line (as fw_printenv prints them) and the message loop's
// handled-message history (its dump, oldest first).
#include "ctl_env.h"

#include <string>

#include "blv_loop.h"
#include "ctl_kernel.h"
#include "fw_env.h"

namespace {

void append(const char *text, void *context) { static_cast<std::string *>(context)->append(text); }

std::string env_text() {
    std::string out;
    fw_env_each(
        [](const char *record, void *context) {
            append(record, context);
            append("\n", context);
        },
        &out);
    return out;
}

std::string loop_text() {
    std::string out;
    blv_loop_history_each(append, &out);
    return out;
}

}  // namespace

void add_env_commands(SimControlSocket &ctl) {
    ctl.add("env", "the firmware environment as the image sees it, one NAME=VALUE a line",
            [](std::string &out) { return ctl_report_in_kernel(env_text, 5000, out); });
    ctl.add("loop", "the device application's message loop: the last handled messages, oldest first, with "
                    "their queue and handling times",
            [](std::string &out) { return ctl_report_in_kernel(loop_text, 5000, out); });
}
