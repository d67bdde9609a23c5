// The power processor's command on the modem stand-in's control socket.
#include <stdlib.h>

#include <sstream>

#include "powerproc_far.h"
#include "sim_control.h"

namespace powerproc_far {

namespace {

// Returns false so that the handler can refuse a line and explain the accepted forms in one
// return.
bool usage(std::string &out) {
    out += "usage: powerproc | powerproc error <0-4> | powerproc silent on|off | "
           "powerproc ack hold|release|reverse <N>=2..60000|delay <ms>|v0|v1 | powerproc sleep | powerproc wake-log | "
           "powerproc wake-input <0-63>\n";
    return false;
}

}  // namespace

// Registers one handler for the whole command. It keeps pp by reference, so pp must outlive the
// handler in ctl. Each accepted form returns true from its own branch; whatever matches no branch
// runs down to the usage text.
void add_commands(SimControlSocket &ctl, PowerProc &pp) {
    ctl.add("powerproc",
            "the power processor's link, channels, last requests and state; "
            "powerproc error <0-4>: the next request gets that error; powerproc silent on|off; "
            "powerproc ack hold|release|reverse N|delay MS|v0|v1; powerproc sleep: the wake-up inputs, collapses and "
            "wake-ups; powerproc wake-log: the last wake-ups it delivered; powerproc wake-input N: wake-up input N fires",
            [&pp](const std::string &args, std::string &out) {
                std::istringstream in(args);
                // Words the line doesn't have stay empty, and the branches below read an empty
                // string as "not given".
                std::string what, value, extra;
                in >> what >> value >> extra;
                if (what.empty()) {
                    out += pp.describe();
                    return true;
                }
                // Exactly one digit: "error 3" passes 3, while "error 12" and "error -1" end in
                // the usage text.
                if (what == "error" && value.size() == 1 && value[0] >= '0' && value[0] <= '4' &&
                    extra.empty()) {
                    pp.answer_error(value[0] - '0');
                    return true;
                }
                if (what == "silent" && (value == "on" || value == "off") && extra.empty()) {
                    pp.set_silent(value == "on");
                    return true;
                }
                // The words fill in order, so an empty value already means that extra is empty
                // too.
                if (what == "sleep" && value.empty()) {
                    out += pp.describe_wakeup();
                    return true;
                }
                if (what == "wake-log" && value.empty()) {
                    out += pp.describe_deliveries();
                    return true;
                }
                // Two digits at most keep atoi far from overflow; the range itself is checked
                // against kWakeInputs next.
                if (what == "wake-input" && extra.empty() && !value.empty() && value.size() <= 2 &&
                    value.find_first_not_of("0123456789") == std::string::npos) {
                    const uint32_t n = uint32_t(atoi(value.c_str()));
                    if (n < kWakeInputs) {
                        // An input that isn't enabled is an answer, not a failed command, hence
                        // true in both cases.
                        out += pp.fire_wake_input(n) ? "latched\n" : "not enabled\n";
                        return true;
                    }
                }
                if (what == "ack") {
                    std::string more;
                    // The first extraction takes three words, so a fourth one is looked for here.
                    if (in >> more) return usage(out);
                    if (extra.empty() && (value == "hold" || value == "release" || value == "v0" || value == "v1")) {
                        if (value == "hold") pp.ack_hold();
                        if (value == "release") pp.ack_release();
                        if (value == "v0" || value == "v1") pp.ack_version0(value == "v0");
                        return true;
                    }
                    char *end = nullptr;
                    const unsigned long n = extra.empty() ? 0 : strtoul(extra.c_str(), &end, 10);
                    // end is still null when extra is empty, so that test must come first. strtoul
                    // takes a sign and would turn "-5" into a huge number; the digit test refuses
                    // it. "12x" fails because end stops at the x.
                    const bool number = !extra.empty() && *end == '\0' && extra[0] >= '0' && extra[0] <= '9' &&
                                        n <= 60000;
                    if (value == "reverse" && number && n >= 2) {
                        pp.ack_reverse(uint32_t(n));
                        return true;
                    }
                    // Zero is accepted here and ends the delay for later answers.
                    if (value == "delay" && number) {
                        pp.ack_delay(uint32_t(n));
                        return true;
                    }
                }
                return usage(out);
            });
}

}  // namespace powerproc_far
