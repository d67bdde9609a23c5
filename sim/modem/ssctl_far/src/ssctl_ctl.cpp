// The modem's subsystem control on its control socket.
#include <stdio.h>
#include <stdlib.h>

#include <sstream>

#include "sim_control.h"
#include "ssctl_far.h"
#include "zvmi_service_ids.h"

namespace modem_ssctl {

namespace {

// Drives the modem's subsystem control by text commands. The ssr function changes or shows the
// modem's own state, while ssctl sends a request as a client of the image's service and prints
// what comes back. Both append their answer to out and return false on a usage error; ssctl also
// does so when no response or no result arrives. It blocks its caller for up to 5 seconds for the
// response, and as long again for the indication after an accepted event.
constexpr int kWaitMs = 5000;

std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%x", v);
    return b;
}

// "ssr ...": the modem's own state.
bool ssr(Ssctl &s, const std::string &args, std::string &out) {
    std::istringstream in(args);
    std::string what, rest;
    in >> what;
    // The rest of the line is taken whole, so a crash reason keeps its inner spaces; a bare "ssr
    // crash" leaves it empty and crashes without a reason.
    std::getline(in >> std::ws, rest);
    if (what == "crash") {
        s.crash(rest);
    } else if (what == "wdog" && rest.empty()) {
        s.wdog();
    } else if (what == "restart" && rest.empty()) {
        s.ask_restart();
    } else if (what == "poweroff" && rest.empty()) {
        s.ask_poweroff();
    } else if (what == "silent" && (rest == "on" || rest == "off")) {
        s.set_silent(rest == "on");
    } else if (what == "state" && rest.empty()) {
        out += "slave-kernel " + hex(s.state()) + "\n";
    } else {
        out += "usage: ssr crash [text] | wdog | restart | poweroff | silent on|off | state\n";
        return false;
    }
    return true;
}

// "ssctl ...": a request to the image's service.
bool ssctl(Ssctl &s, const std::string &args, std::string &out) {
    std::istringstream in(args);
    std::string what, name, event, extra;
    in >> what >> name >> event >> extra;
    uint16_t msg = 0;
    modem_svc::Tlvs tlvs;
    if (what == "restart" && name.empty()) {
        msg = ZVMI_SSCTL_RESTART;
    } else if (what == "shutdown" && name.empty()) {
        msg = ZVMI_SSCTL_SHUTDOWN;
    } else if (what == "reason" && name.empty()) {
        msg = ZVMI_SSCTL_GET_FAILURE_REASON;
    } else if (what == "event" && !name.empty() && name.size() <= ZVMI_SSCTL_SUBSYS_NAME_MAX && !event.empty() &&
               extra.empty()) {
        char *end = nullptr;
        const unsigned long e = strtoul(event.c_str(), &end, 0);
        // Base 0 takes "16", "0x10" and "020" alike. Text left over, as in "12x", is refused, and
        // so is 0x100000000, which the cast below would cut to 0.
        if (*end != '\0' || e > 0xFFFFFFFFul) {
            out += "usage: ssctl event <name> <event>\n";
            return false;
        }
        msg = ZVMI_SSCTL_SUBSYS_EVENT;
        // The name travels behind a one-byte count: "modem" becomes 6 bytes, the first of them 5.
        // The length check above keeps the count within a byte.
        std::string counted(1, char(name.size()));
        tlvs.str(ZVMI_SSCTL_TLV_SUBSYS_NAME, counted + name).u32(ZVMI_SSCTL_TLV_EVENT, uint32_t(e));
    } else {
        out += "usage: ssctl restart | shutdown | reason | event <name (1-15)> <event>\n";
        return false;
    }
    const auto rsp = s.request(msg, tlvs, kWaitMs);
    if (!rsp) {
        out += "no response from the image\n";
        return false;
    }
    uint16_t result = 0, error = 0;
    if (!rsp->result(&result, &error)) {
        out += "response without a result\n";
        return false;
    }
    out += "result " + std::to_string(result) + " error " + std::to_string(error) + "\n";
    // The first byte is skipped as the count in front of the text.
    if (const modem_svc::Tlv *t = rsp->tlv(ZVMI_SSCTL_TLV_FAILURE_REASON); t != nullptr && !t->value.empty())
        out += "reason \"" + std::string(t->value.begin() + 1, t->value.end()) + "\"\n";
    // Only an accepted event is followed by a wait; a missing indication is printed but still
    // counts as success.
    if (msg == ZVMI_SSCTL_SUBSYS_EVENT && result == 0) {
        const auto ind = s.wait_indication(msg, kWaitMs);
        out += ind ? "indication " + hex(msg) + " length " + std::to_string(ind->header.length) + "\n"
                   : "no indication\n";
    }
    return true;
}

}  // namespace

// Both handlers keep a reference to s, so it must outlive the commands registered here.
void add_commands(SimControlSocket &ctl, Ssctl &s) {
    ctl.add("ssr",
            "ssr crash [text] | wdog | restart | poweroff | silent on|off | state: the modem fails (item 421, bit 0), "
            "bites its watchdog (line 56), asks for a restart or power-off (bits 4, 5), answers without shutting "
            "down, or shows its \"slave-kernel\" bits",
            [&s](const std::string &args, std::string &out) { return ssr(s, args, out); });
    ctl.add("ssctl",
            "ssctl restart | shutdown | reason | event <name> <event>: the modem's request 0x20, 0x21, 0x22 or 0x23 "
            "to the image's subsystem control",
            [&s](const std::string &args, std::string &out) { return ssctl(s, args, out); });
}

}  // namespace modem_ssctl
