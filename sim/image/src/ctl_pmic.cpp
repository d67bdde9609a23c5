// apps.ctl "powerkey", "pmic-watchdog", "pmic", "battery" and "adc": the
// PMIC's power key and watchdog, what its drivers found, the battery and
// the analog inputs.
#include "ctl_pmic.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>

#include "ctl_kernel.h"
#include "pm.h"
#include "pmapp_battery.h"
#include "sim_chip.h"
#include "sim_pmic.h"

namespace {

// The board's analog inputs by the names its ADC channels carry.
struct Input {
    const char *name;
    // Names may share a channel: VBATT and VPH_PWR are both 0x83, so an "adc" command on either
    // one sets the same input.
    uint32_t channel;
};
constexpr Input kInputs[] = {
    {"VBATT", 0x83},     {"VPH_PWR", 0x83},  {"PMIC_THERM", 0x06},        {"BATT_ID", 0x4D},
    {"XO_THERM", 0x4C},  {"PA_THERM", 0x55}, {"XO_THERM_GPS_LOW", 0x6C},  {"XO_THERM_GPS_MED", 0x4C},
    {"XO_THERM_GPS_HIGH", 0x2C}, {"BLV_VOLT_EXTERNAL", 0x0D}, {"BLV_VOLT_BATT", 0x13}, {"BLV_TEMP_BATT", 0x4E},
    {"BLV_TEMP_PA", 0x55},
};

// Takes the whole string or nothing, and leaves *out alone on failure. Base 0 lets the prefix
// choose: "16", "0x10" and "020" all give 16. A number too big for long long comes back from
// strtoll clamped to its limit, so the lo..hi check turns it down as long as the caller's bounds
// lie inside that type's range.
bool parse_number(const std::string &text, long long lo, long long hi, long long *out) {
    if (text.empty()) return false;
    char *end = nullptr;
    const long long v = strtoll(text.c_str(), &end, 0);
    if (end == nullptr || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// The table is tried first, ignoring case, then the text as a number from 0 to 0xFF, so inputs
// without a name can be reached too: "xo_therm" and "0x4C" both give 0x4C.
bool parse_input(const std::string &text, uint32_t *channel) {
    for (const Input &in : kInputs) {
        if (strcasecmp(in.name, text.c_str()) == 0) {
            *channel = in.channel;
            return true;
        }
    }
    long long v = 0;
    if (!parse_number(text, 0, 0xFF, &v)) return false;
    *channel = uint32_t(v);
    return true;
}

// Only these three codes have a text of their own; any other value reads "good".
const char *status_text(uint32_t status) {
    switch (status) {
    case PMAPP_BATT_OVER_VOLTAGE: return "over voltage";
    case PMAPP_BATT_LOW_VOLTAGE: return "low voltage";
    case PMAPP_BATT_MISSING: return "missing";
    default: return "good";
    }
}

// On the kernel's worker: what the drivers see.
std::string pmic_report() {
    std::string out;
    char line[160];
    for (uint32_t i = 0; i < 7; ++i) {
        pm_pmic_info info{};
        // An index that answers with model 0 counts as empty, just like one that returns an error;
        // the scan goes on, since a later index may still be filled.
        if (pm_get_pmic_info(i, &info) != PM_ERR_FLAG_SUCCESS || info.model == 0) continue;
        snprintf(line, sizeof line, "pmic %u model %u revision %u.%u\n", i, info.model, info.all_layer_revision,
                 info.metal_revision);
        out += line;
        for (uint32_t slave = 0; slave < 2; ++slave) {
            uint32_t sid = 0;
            if (pm_get_slave_id(i, slave, &sid) != PM_ERR_FLAG_SUCCESS) continue;
            // Each peripheral has a 256-byte page of registers, so its number is the high byte of
            // its base address: 0x10 is asked for at 0x1000. Page 0 is not asked for.
            for (uint32_t periph = 1; periph <= 0xFF; ++periph) {
                pm_peripheral_info p{};
                // The base address is the query's input, and the same struct brings back type and
                // subtype; a fresh one per pass keeps the last peripheral's values out.
                p.base_address = uint16_t(periph << 8);
                if (pm_get_peripheral_info(sid, &p) != PM_ERR_FLAG_SUCCESS) continue;
                snprintf(line, sizeof line, "  slave %u peripheral 0x%02x type 0x%02x subtype 0x%02x\n", sid, periph,
                         p.type, p.subtype);
                out += line;
            }
        }
    }
    // Must come before the battery line is added, or out would never be empty here.
    if (out.empty()) out = "pmic none found\n";
    uint8_t pct = 0;
    uint32_t status = 0;
    const pm_err_flag_type e = pmapp_zvapi_get_battery_level(&pct);
    if (e == PM_ERR_FLAG_SUCCESS && pmapp_zvapi_get_battery_status(&status) == PM_ERR_FLAG_SUCCESS) {
        uint32_t mv = 0;
        pmapp_battery_last(&mv, nullptr);
        snprintf(line, sizeof line, "battery %u%% %u mV %s\n", pct, mv, status_text(status));
    } else if (e == PMAPP_ERR_NO_BATTERY) {
        snprintf(line, sizeof line, "battery none\n");
    } else if (e == PMAPP_ERR_NOT_SUPPORTED) {
        snprintf(line, sizeof line, "battery unknown: no charger chip\n");
    } else {
        snprintf(line, sizeof line, "battery unknown: error %u\n", e);
    }
    out += line;
    return out;
}

}  // namespace

// The "pmic" command alone goes through the kernel's worker, because it calls the firmware's
// drivers; the others act on the simulated PMIC straight from their handler.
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
                // With no argument nothing is changed and only the state is shown. It is read back
                // from the simulated key, not taken from the argument.
                out += std::string("powerkey ") + (sim_pmic_powerkey_pressed() ? "pressed" : "released") + "\n";
                return true;
            });
    // The boot loader may leave the PMIC's watchdog running for the
    // firmware to pet; this sets it up that way from outside.
    ctl.add("pmic-watchdog", "pmic-watchdog SECONDS: start the PMIC's watchdog (1..127 s); unpetted it resets the chip",
            [](const std::string &args, std::string &out) {
                char *end = nullptr;
                const unsigned long s = strtoul(args.c_str(), &end, 10);
                // The end check refuses trailing text such as "5s"; the range check also covers 0
                // and overflow, which strtoul returns as its largest value.
                if (args.empty() || end == nullptr || *end != '\0' || s < 1 || s > 127) {
                    out = "usage: pmic-watchdog SECONDS (1..127)\n";
                    return false;
                }
                sim_pmic_reg_write(0, SIM_PMIC_WDOG_S1, uint32_t(s));
                sim_pmic_reg_write(0, SIM_PMIC_WDOG_S2, 0);
                sim_pmic_reg_write(0, SIM_PMIC_WDOG_KIND, 7);   // hard reset
                // Enabled last, so that the times and the kind of reset are in place when the
                // watchdog starts.
                sim_pmic_reg_write(0, SIM_PMIC_WDOG_ENABLE, 0x80);
                out = "pmic-watchdog " + std::to_string(s) + " s\n";
                return true;
            });
    // A full scan can make 7 * 2 * 255 = 3570 peripheral queries; its limit is twice the one
    // "pools" passes.
    ctl.add("pmic", "pmic: the PMICs and peripherals the drivers found, and the battery's level and status",
            [](const std::string &, std::string &out) { return ctl_report_in_kernel(pmic_report, 10000, out); });
    ctl.add("battery", "battery MV: the battery's voltage on the board (the ADC sees a third of it)",
            [](const std::string &args, std::string &out) {
                long long mv = 0;
                // The upper bound also keeps the cast to uint32_t below from losing anything.
                if (!parse_number(args, 0, 10000, &mv)) {
                    out = "usage: battery MV (0..10000)\n";
                    return false;
                }
                sim_pmic_battery_mv(uint32_t(mv));
                out = "battery " + std::to_string(mv) + " mV\n";
                return true;
            });
    ctl.add("adc", "adc CHANNEL uv|ohm VALUE: an analog input (a channel name or input number) at VALUE microvolts "
                   "on its pin, or a resistor of VALUE ohms against its pull-up",
            [](const std::string &args, std::string &out) {
                char name[64] = {}, kind[8] = {}, value[32] = {}, extra[2] = {};
                uint32_t channel = 0;
                long long v = 0;
                // Each width is one less than its buffer, leaving room for the terminator. The
                // fourth field is there only to catch surplus text: exactly three words give 3, a
                // fourth gives 4, and an empty line gives EOF.
                const int n = sscanf(args.c_str(), "%63s %7s %31s %1s", name, kind, value, extra);
                const bool uv = strcmp(kind, "uv") == 0, ohm = strcmp(kind, "ohm") == 0;
                // The word count is tested first, so the name and value are parsed only when both
                // were read. Unlike the channel name, "uv" and "ohm" must be in lower case.
                if (n != 3 || !(uv || ohm) || !parse_input(name, &channel) ||
                    !parse_number(value, 0, 1000000000000LL, &v)) {
                    out = "usage: adc CHANNEL uv|ohm VALUE\n";
                    return false;
                }
                sim_pmic_adc_set(channel, uv ? SIM_PMIC_ADC_UV : SIM_PMIC_ADC_OHM, v);
                char line[96];
                // The code is asked for after the input is set, so it reflects the new value.
                snprintf(line, sizeof line, "adc 0x%02x %s %lld code %u\n", channel, kind, v,
                         sim_pmic_adc_code(channel));
                out = line;
                return true;
            });
}
