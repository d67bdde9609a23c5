// apps.ctl "powerkey": presses or releases the PMIC's power key.
#include "ctl_pmic.h"

#include <stdlib.h>

#include "sim_chip.h"
#include "sim_pmic.h"

void add_pmic_commands(SimControlSocket &ctl) {
    ctl.add("powerkey", "powerkey [press|release]: press or release the PMIC's power key (a long press powers off)",
            [](const std::string &args, std::string &out) {
                if (args == "press") {
                    sim_pmic_powerkey(1);
                } else if (args == "release") {
                    sim_pmic_powerkey(0);
                } else if (!args.empty()) {
                    out = "usage: powerkey [press|release]\n";
                    return false;
                }
                out += std::string("powerkey ") + (sim_pmic_powerkey_pressed() ? "pressed" : "released") + "\n";
                return true;
            });
    // The boot loader may leave the PMIC's watchdog running for the
    // firmware to pet; this sets it up that way from outside.
    ctl.add("pmic-watchdog", "pmic-watchdog SECONDS: start the PMIC's watchdog (1..127 s); unpetted it resets the chip",
            [](const std::string &args, std::string &out) {
                char *end = nullptr;
                const unsigned long s = strtoul(args.c_str(), &end, 10);
                if (args.empty() || end == nullptr || *end != '\0' || s < 1 || s > 127) {
                    out = "usage: pmic-watchdog SECONDS (1..127)\n";
                    return false;
                }
                sim_pmic_reg_write(0, SIM_PMIC_WDOG_S1, uint32_t(s));
                sim_pmic_reg_write(0, SIM_PMIC_WDOG_S2, 0);
                sim_pmic_reg_write(0, SIM_PMIC_WDOG_KIND, 7);   // hard reset
                sim_pmic_reg_write(0, SIM_PMIC_WDOG_ENABLE, 0x80);
                out = "pmic-watchdog " + std::to_string(s) + " s\n";
                return true;
            });
}
