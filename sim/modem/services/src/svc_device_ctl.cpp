// The SIM's and the cell's commands on the modem's control socket.
#include <stdlib.h>

#include <sstream>

#include "modem_data.h"
#include "modem_device.h"
#include "sim_control.h"
#include "zvmi_service_ids.h"

namespace modem_svc {

namespace {

// Splits on any whitespace, so repeated blanks collapse and an empty or blank argument string
// gives an empty vector. Callers must test size() before indexing.
std::vector<std::string> words(const std::string &args) {
    std::istringstream in(args);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// Checks length and ASCII digits only, so signs and spaces fail. The value stays text, which keeps
// leading zeros and allows strings too long for a long.
bool digits(const std::string &s, size_t min, size_t max) {
    return s.size() >= min && s.size() <= max && s.find_first_not_of("0123456789") == std::string::npos;
}

// Base 0 lets the prefix choose the radix: 0x10 is 16, 010 is 8, and 08 fails because parsing
// stops at the 8. On failure *out keeps its old value.
bool number(const std::string &s, long lo, long hi, long *out) {
    if (s.empty()) return false;
    char *end = nullptr;
    const long v = strtol(s.c_str(), &end, 0);
    if (*end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// A 0xFF slot is an unused digit, so a two-digit MNC prints as two characters. The other bytes are
// appended as they are, so they must already be characters, not values 0 to 9.
std::string plmn_text(const std::array<uint8_t, 3> &d) {
    std::string s;
    for (uint8_t c : d)
        if (c != 0xFF) s += char(c);
    return s;
}

}  // namespace

std::string NasService::describe() {
    const CellState c = cell();
    // Indexed by the numeric value of CellState::Radio, so the names must follow the enum's order
    // and a new radio needs an entry here.
    static const char *const kRadio[] = {"none", "gsm", "wcdma", "lte"};
    std::ostringstream o;
    o << "radio " << kRadio[size_t(c.radio)];
    if (c.radio == CellState::Radio::lte) o << (c.ciot_mode == ZVMI_NAS_CIOT_NB1 ? " nb1" : " m1");
    // The int() cast makes the one-byte rsrq print as a number instead of a character.
    o << (c.in_service ? " in service" : " no service") << " mcc " << plmn_text(c.mcc) << " mnc "
      << plmn_text(c.mnc) << " tac " << c.area_code << " ci " << c.cell_id << " rsrp " << c.rsrp << " rsrq "
      << int(c.rsrq) << " roaming " << (c.roaming ? "on" : "off") << "\n";
    return o.str();
}

std::string NasService::describe_details() {
    const CellState c = cell();
    const SelectionPrefs p = selection();
    std::ostringstream o;
    // A receiver that is not tuned prints "-", which keeps it distinct from a real reading of 0.
    o << "tz " << int(c.time_zone) << " dst " << int(c.daylight_saving) << " pci " << c.pci << " earfcn " << c.earfcn
      << " tadv " << c.timing_advance << " rrc " << int(c.rrc_state) << " tx " << c.tx_power << " rx "
      << (c.rx_tuned[0] ? std::to_string(c.rx_power[0]) : "-") << "/"
      << (c.rx_tuned[1] ? std::to_string(c.rx_power[1]) : "-") << " nitz " << c.network_utc << " mode pref " << p.mode << " ciot pref "
      << p.ciot_lte;
    for (uint32_t mode : {uint32_t(ZVMI_NAS_CIOT_M1), uint32_t(ZVMI_NAS_CIOT_NB1)}) {
        const Edrx e = edrx(mode);
        o << (mode == ZVMI_NAS_CIOT_M1 ? " edrx m1 " : " edrx nb1 ") << (e.on ? "on " : "off ") << int(e.cycle)
          << "/" << int(e.ptw);
    }
    o << "\n";
    return o.str();
}

// Edits a copy of the cell. Each branch checks word count and ranges before it assigns, so a
// rejected command returns false with the service's cell unchanged.
bool nas_cell_command(NasService &nas, DataServices &data, const std::string &args) {
    const std::vector<std::string> w = words(args);
    CellState c = nas.cell();
    long a = 0, b = 0, t = 0;
    if (w.size() == 1 && (w[0] == "lost" || w[0] == "found")) {
        c.in_service = w[0] == "found";
        // The new service state is stored before the data side attaches or detaches.
        nas.set_cell(c);
        // Losing the cell takes the calls with it, as a detach does.
        if (c.in_service) data.attach();
        else data.detach();
        return true;
    }
    if (w.size() == 3 && w[0] == "signal" && number(w[1], -32768, 32767, &a) && number(w[2], -128, 127, &b)) {
        // The accepted ranges are exactly those of int16_t and int8_t, so these casts lose
        // nothing.
        c.rsrp = int16_t(a);
        c.rsrq = int8_t(b);
    } else if (w.size() == 3 && w[0] == "tz" && number(w[1], -96, 96, &a) && number(w[2], 0, 2, &b)) {
        c.time_zone = int8_t(a);
        c.daylight_saving = uint8_t(b);
    } else if (w.size() == 4 && w[0] == "loc" && number(w[1], 0, 503, &a) && number(w[2], 0, 0xFFFF, &b) &&
               number(w[3], 0, 0xFFFF, &t)) {
        c.pci = uint16_t(a);
        c.earfcn = uint16_t(b);
        c.timing_advance = uint32_t(t);
    } else if ((w.size() == 3 || w.size() == 4) && w[0] == "txrx" && number(w[1], -32768, 32767, &a) &&
               number(w[2], -32768, 32767, &b) && (w.size() == 3 || number(w[3], -32768, 32767, &t))) {
        c.tx_power = int16_t(a);
        c.rx_power[0] = int16_t(b);
        c.rx_tuned[0] = true;
        // Without a third value the second receiver is cleared, so no earlier reading survives:
        // "txrx 10 -90" shows as rx -90/-.
        c.rx_power[1] = int16_t(w.size() == 4 ? t : 0);
        c.rx_tuned[1] = w.size() == 4;
    } else if (w.size() == 2 && w[0] == "nitz" && (w[1] == "none" || number(w[1], 1, 4102444799L, &a))) {
        // Zero stands for no network time, which is why the numeric form starts at 1.
        c.network_utc = w[1] == "none" ? 0 : a;
    } else if (w.size() == 2 && w[0] == "rrc" && (w[1] == "idle" || w[1] == "connected")) {
        c.rrc_state = w[1] == "connected" ? 1 : 0;
    } else if (w.size() == 2 && w[0] == "roam" && (w[1] == "on" || w[1] == "off")) {
        c.roaming = w[1] == "on";
    } else if (w.size() == 2 && w[0] == "rat" && (w[1] == "m1" || w[1] == "nb1")) {
        // The CIoT mode is reported only for LTE, so choosing one also switches the radio.
        c.radio = CellState::Radio::lte;
        c.ciot_mode = w[1] == "nb1" ? ZVMI_NAS_CIOT_NB1 : ZVMI_NAS_CIOT_M1;
    } else if (w.size() == 5 && w[0] == "set" && digits(w[1], 3, 3) && digits(w[2], 2, 3) &&
               number(w[3], 0, 0xFFFF, &a) && number(w[4], 0, 0x0FFFFFFF, &b)) {
        // MCC and MNC go through digits() because number() would read 001 as octal and drop its
        // zeros. The area code and cell id do accept hex.
        c.mcc = plmn_digits(w[1]);
        c.mnc = plmn_digits(w[2]);
        c.area_code = uint16_t(a);
        c.cell_id = uint32_t(b);
    } else {
        return false;
    }
    nas.set_cell(c);
    return true;
}

// The handler holds uim by reference, so uim must outlive the registered command.
void add_sim_commands(SimControlSocket &ctl, UimService &uim) {
    ctl.add("sim", "sim: the SIM's ICCID and IMSI files; sim set iccid|imsi DIGITS; sim state N|none [pin1 P]: "
                   "the USIM application's state (7 ready) and PIN1 state (1 enabled, not verified), or no "
                   "application",
            [&uim](const std::string &args, std::string &out) {
                const std::vector<std::string> w = words(args);
                if (w.empty()) {
                    out += uim.describe();
                    return true;
                }
                long st = 0, pin1 = 0;
                if (w.size() == 2 && w[0] == "state" && w[1] == "none") {
                    // An empty list removes the application altogether, unlike state 0, which
                    // keeps a USIM entry.
                    uim.set_apps({});
                    return true;
                }
                if ((w.size() == 2 || (w.size() == 4 && w[2] == "pin1" && number(w[3], 0, 255, &pin1))) &&
                    w[0] == "state" && number(w[1], 0, 255, &st)) {
                    // The whole list is replaced and pin1 defaults to 0, so "state 7" after "state
                    // 7 pin1 1" puts the PIN1 state back to 0.
                    uim.set_apps({UimService::App{ZVMI_UIM_APP_USIM, uint8_t(st), uint8_t(pin1)}});
                    return true;
                }
                if (w.size() == 3 && w[0] == "set" && w[1] == "iccid" && digits(w[2], 1, 20)) {
                    uim.set_file(ZVMI_UIM_FILE_ICCID, iccid_file(w[2]));
                    return true;
                }
                if (w.size() == 3 && w[0] == "set" && w[1] == "imsi" && digits(w[2], 6, 15)) {
                    uim.set_file(ZVMI_UIM_FILE_IMSI, imsi_file(w[2]));
                    return true;
                }
                // Bad words, counts and out-of-range values all end here, with nothing in uim
                // changed.
                out += "usage: sim [set iccid DIGITS | set imsi DIGITS | state N [pin1 P] | state none]\n";
                return false;
            });
}

}  // namespace modem_svc
