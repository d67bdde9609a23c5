// The control socket takes lines from any local client: each line is split
// into a command and its arguments, and the commands parse their own
// arguments (here the pins, the real-time clock and the NAND's faults).
// Any bytes must give a reply ending in "ok" or "error: ...", and a command
// without arguments never takes trailing words.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ctl_nand.h"
#include "ctl_pins.h"
#include "ctl_rtc.h"
#include "sim_chip.h"
#include "fuzz_control_reply.h"
#include "sim_control.h"

namespace {

SimControlSocket &socket_with_commands() {
    static SimControlSocket *ctl = [] {
        if (sim_chip_init(nullptr) != 0) __builtin_trap();
        auto *c = new SimControlSocket;
        add_pin_commands(*c);
        add_rtc_commands(*c);
        add_nand_commands(*c);
        // Commands without arguments refuse any.
        c->add("status", "takes no arguments", [](std::string &out) {
            out += "fine\n";
            return true;
        });
        // A command that fails with a reason of its own, and one that
        // echoes its arguments.
        c->add("fail", "always fails", [](const std::string &args, std::string &out) {
            out += "reason: " + args + "\n";
            return false;
        });
        c->add("echo", "repeats its arguments", [](const std::string &args, std::string &out) {
            out += args + "\n";
            return true;
        });
        return c;
    }();
    return *ctl;
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    SimControlSocket &ctl = socket_with_commands();
    const std::string input(reinterpret_cast<const char *>(data), size);
    // One request per line, as the socket splits them.
    for (size_t at = 0; at <= input.size();) {
        size_t nl = input.find('\n', at);
        if (nl == std::string::npos) nl = input.size();
        const std::string reply = ctl.execute(input.substr(at, nl - at));
        if (!fuzz_reply_ends_well(reply)) __builtin_trap();
        const std::string line = input.substr(at, nl - at);
        if (line.rfind("status ", 0) == 0 && line.find_first_not_of(" \r", 7) != std::string::npos &&
            reply.rfind("error: ", 0) != 0)
            __builtin_trap();
        at = nl + 1;
    }
    return 0;
}
