// apps.ctl "accel": the three resting axis counts, the counts the self test
// adds, a data-ready line that never rises, and what the sensor holds.
#include "ctl_accel.h"

#include <stdio.h>

#include <string>

#include "sim_accel.h"

namespace {

// Lets the control socket set the simulated accelerometer and read it back. A command is matched
// by its leading word, its three numbers are checked, the model is changed, and the answer is
// built from registers read after that change, so each accepted form answers with the same line.
// Text that matches no form, or carries bad numbers, falls through to the usage text and leaves
// the model as it was.
std::string report() {
    char text[160];
    snprintf(text, sizeof text, "ctrl1 0x%02X ctrl3 0x%02X ctrl4 0x%02X drdy pulses %u\n",
             unsigned(sim_accel_register(0x20)), unsigned(sim_accel_register(0x22)),
             unsigned(sim_accel_register(0x23)), unsigned(sim_accel_drdy_count()));
    return text;
}

// Three whole counts within the sensor's 10-bit range.
bool three(const char *text, int32_t v[3]) {
    char extra[2] = {};
    int x = 0, y = 0, z = 0;
    // The fourth conversion exists to catch trailing text: "1 2 3" converts three items, "1 2 3 x"
    // four and "1 2" two, so the last two are refused.
    if (sscanf(text, "%d %d %d %1s", &x, &y, &z, extra) != 3) return false;
    for (int c : {x, y, z})
        if (c < -512 || c > 511) return false;
    v[0] = x;
    v[1] = y;
    v[2] = z;
    return true;
}

}  // namespace

void add_accel_commands(SimControlSocket &ctl) {
    ctl.add("accel",
            "accel | accel values X Y Z | accel shift X Y Z | accel drdy on|stop: the accelerometer's resting "
            "counts, the counts its self test adds (-512..511), or a data-ready line that never rises",
            [](const std::string &args, std::string &out) {
                int32_t v[3] = {};
                if (args.empty()) {
                    out = report();
                    return true;
                }
                // Searching back from position 0 matches only at the start; 7 is the length of
                // "values ".
                if (args.rfind("values ", 0) == 0 && three(args.c_str() + 7, v)) {
                    sim_accel_values(v[0], v[1], v[2]);
                    out = report();
                    return true;
                }
                if (args.rfind("shift ", 0) == 0 && three(args.c_str() + 6, v)) {
                    sim_accel_shift(v[0], v[1], v[2]);
                    out = report();
                    return true;
                }
                if (args == "drdy on" || args == "drdy stop") {
                    sim_accel_drdy_stop(args == "drdy stop" ? 1 : 0);
                    out = report();
                    return true;
                }
                out = "usage: accel | accel values X Y Z | accel shift X Y Z | accel drdy on|stop\n";
                return false;
            });
}
