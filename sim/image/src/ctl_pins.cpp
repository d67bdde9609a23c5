// apps.ctl "gpio" and "pwm": what the firmware put on the pins and the PWM
// channels, and the board's side of an input.
#include "ctl_pins.h"

#include "sim_pwm.h"
#include "sim_tlmm.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace {

const char *const kPulls[] = {"none", "down", "keeper", "up"};

std::string pin_line(uint32_t n, const sim_tlmm_pin &p) {
    const uint32_t function = (p.config & SIM_TLMM_CFG_FUNC_MASK) >> SIM_TLMM_CFG_FUNC_SHIFT;
    const uint32_t drive = (p.config & SIM_TLMM_CFG_DRIVE_MASK) >> SIM_TLMM_CFG_DRIVE_SHIFT;
    char line[160];
    snprintf(line, sizeof line, "gpio %u: function %u, %s, pull %s, drive %u mA, output %d, input %d\n",
             n, function, (p.config & SIM_TLMM_CFG_OE) ? "output" : "input",
             kPulls[p.config & SIM_TLMM_CFG_PULL_MASK], 2 * (drive + 1), p.output, p.level);
    return line;
}

// A whole decimal number below limit.
bool number(const std::string &s, uint32_t limit, uint32_t *out) {
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long v = strtoul(s.c_str(), nullptr, 10);
    if (v >= limit) return false;
    *out = uint32_t(v);
    return true;
}

// "gpio": every pin the firmware configured; "gpio N": that pin; "gpio N 0|1":
// the board drives the pin, as a signal from outside would.
bool gpio(const std::string &args, std::string &out) {
    sim_tlmm_pin p{};
    if (args.empty()) {
        for (uint32_t n = 0; n < SIM_TLMM_PINS; ++n) {
            if (sim_tlmm_get_pin(n, &p) == 0 && p.configured) out += pin_line(n, p);
        }
        return true;
    }
    const size_t space = args.find(' ');
    const std::string pin_arg = args.substr(0, space);
    uint32_t n = 0, level = 0;
    if (!number(pin_arg, SIM_TLMM_PINS, &n)) {
        out += "no gpio " + pin_arg + " (0.." + std::to_string(SIM_TLMM_PINS - 1) + ")\n";
        return false;
    }
    if (space != std::string::npos) {
        const std::string level_arg = args.substr(args.find_first_not_of(' ', space));
        if (!number(level_arg, 2, &level)) {
            out += "level must be 0 or 1\n";
            return false;
        }
        sim_tlmm_set_input(n, int(level));
    }
    sim_tlmm_get_pin(n, &p);
    out += pin_line(n, p);
    return true;
}

// "pwm": each channel's state, frequency and duty as they are in effect.
bool pwm(std::string &out) {
    for (uint32_t k = 0; k < SIM_PWM_CHANNELS; ++k) {
        sim_pwm_channel c{};
        sim_pwm_get_channel(k, &c);
        char line[160];
        const uint32_t counts = c.period + 1;
        if (c.updates == 0) {
            snprintf(line, sizeof line, "pwm %u: %s, not set\n", k, c.running ? "running" : "stopped");
        } else {
            snprintf(line, sizeof line, "pwm %u: %s, %.1f Hz, duty %.1f %%\n", k,
                     c.running ? "running" : "stopped", double(SIM_PWM_CLOCK_HZ) / counts,
                     100.0 * c.duty / counts);
        }
        out += line;
    }
    return true;
}

}  // namespace

void add_pin_commands(SimControlSocket &ctl) {
    ctl.add("gpio", "[N [0|1]]: configured pins, or pin N; with a level the board drives it", gpio);
    ctl.add("pwm", "each PWM channel: running or stopped, frequency, duty", SimControlSocket::PlainCommand(pwm));
}
