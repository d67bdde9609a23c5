// apps.ctl "mcu": the board controller model as a user drives it.
//   mcu                         the last frames each way, in hexadecimal
//   mcu volt SUPPLY BATT        the millivolts it reports
//   mcu send HEX                a frame of its own: command (2 bytes, LE) and payload
//   mcu fault crc|magic|silent|own|none
#include "ctl_mcu.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "sim_board_mcu.h"

namespace {

constexpr size_t kShown = 4;

std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// The frames up to their CRC's end, the unused payload bytes left out.
void show(int direction, const char *label, std::string &out) {
    std::vector<uint8_t> all(16 * SIM_BOARD_MCU_FRAME);
    const size_t n = sim_board_mcu_frames(direction, all.data(), 16);
    for (size_t i = n > kShown ? n - kShown : 0; i < n; ++i) {
        const uint8_t *f = &all[i * SIM_BOARD_MCU_FRAME];
        size_t used = size_t(f[3] | f[4] << 8) + 5;
        if (used > 165) used = 165;
        out += std::string(label) + " " + hex(f, used) + " crc " + hex(f + 165, 2) + "\n";
    }
}

bool parse_hex(const char *text, std::vector<uint8_t> *out) {
    const size_t n = strlen(text);
    if (n == 0 || n % 2 != 0) return false;
    for (size_t i = 0; i < n; i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char *end = nullptr;
        const unsigned long v = strtoul(pair, &end, 16);
        if (end != pair + 2) return false;
        out->push_back(uint8_t(v));
    }
    return true;
}

bool parse_mv(const char *text, uint32_t *out) {
    char *end = nullptr;
    const unsigned long v = strtoul(text, &end, 10);
    if (*text == '\0' || end == nullptr || *end != '\0' || v > 65535) return false;
    *out = uint32_t(v);
    return true;
}

const char kUsage[] = "usage: mcu [volt SUPPLY BATT | send HEX | fault crc|magic|silent|own|none]\n";

}  // namespace

void add_mcu_commands(SimControlSocket &ctl) {
    ctl.add("mcu", "mcu [volt SUPPLY BATT | send HEX | fault crc|magic|silent|own|none]: the board controller on I2C 2 "
                   "at 0x3C: its last frames, the millivolts it reports, a frame of its own (command LE and "
                   "payload in hexadecimal), what it does wrong",
            [](const std::string &args, std::string &out) {
                char verb[16] = {}, a[400] = {}, b[32] = {}, extra[2] = {};
                const int n = sscanf(args.c_str(), "%15s %399s %31s %1s", verb, a, b, extra);
                if (n <= 0) {
                    show(0, "module ->", out);
                    show(1, "-> module", out);
                    out += "waiting " + std::to_string(sim_board_mcu_pending()) + ", rejected " +
                           std::to_string(sim_board_mcu_rejected()) + "\n";
                    return true;
                }
                if (strcmp(verb, "volt") == 0 && n == 3) {
                    uint32_t supply = 0, battery = 0;
                    if (parse_mv(a, &supply) && parse_mv(b, &battery)) {
                        sim_board_mcu_volt(supply, battery);
                        out = "mcu volt " + std::to_string(supply) + " " + std::to_string(battery) + "\n";
                        return true;
                    }
                } else if (strcmp(verb, "send") == 0 && n == 2) {
                    std::vector<uint8_t> bytes;
                    if (parse_hex(a, &bytes) && sim_board_mcu_send(bytes.data(), bytes.size()) == 0) {
                        out = "mcu send " + std::to_string(bytes.size()) + " bytes\n";
                        return true;
                    }
                } else if (strcmp(verb, "fault") == 0 && n == 2) {
                    static const struct {
                        const char *name;
                        int fault;
                    } kFaults[] = {{"none", SIM_BOARD_MCU_FAULT_NONE},
                                   {"crc", SIM_BOARD_MCU_FAULT_CRC},
                                   {"magic", SIM_BOARD_MCU_FAULT_MAGIC},
                                   {"silent", SIM_BOARD_MCU_FAULT_SILENT},
                                   {"own", SIM_BOARD_MCU_FAULT_OWN_SILENT}};
                    for (const auto &f : kFaults) {
                        if (strcmp(a, f.name) != 0) continue;
                        sim_board_mcu_fault(f.fault);
                        out = std::string("mcu fault ") + f.name + "\n";
                        return true;
                    }
                }
                out = kUsage;
                return false;
            });
}
