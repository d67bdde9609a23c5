// modem.ctl commands of the AT-forwarding service and of taking a hosted
// service off the router and back.
#include <stdio.h>
#include <stdlib.h>

#include <sstream>

#include "modem_atfwd.h"
#include "sim_control.h"
#include "zvmi_atfwd_ids.h"

namespace modem_svc {

// The commands capture services by reference, so it has to outlive their use by the control
// socket. A handler appends its text to out and returns false for a refused command, with the
// reason or the usage in out.
void add_atfwd_commands(SimControlSocket &ctl, ModemServices &services) {
    ctl.add("atfwd",
            "the AT-forwarding service: up or down, extended parameters agreed or refused, \"name NAME\" per "
            "registered name, \"pending HANDLE\" per command waiting for its answer; atfwd ind23: indication "
            "0x23 to its clients; atfwd extended on|off: agree to extended parameters or refuse them; atfwd claim "
            "NAME: register NAME for the image's client as though it had (the image does not know it owns it); atfwd "
            "keep NAME|none: the modem answers NAME itself even while the image has it registered",
            [&services](const std::string &args, std::string &out) {
                AtfwdService &a = services.atfwd();
                if (args.empty()) {
                    out += a.describe();
                    return true;
                }
                if (args == "ind23") {
                    const size_t n = a.indicate_other();
                    out += "sent to " + std::to_string(n) + " client" + (n == 1 ? "" : "s") + "\n";
                    return true;
                }
                // rfind() with position 0 tests for a prefix. The space is part of it, so "claim"
                // alone falls through to the usage, and substr(6) starts right at the name.
                if (args.rfind("claim ", 0) == 0) {
                    if (!a.claim(args.substr(6))) {
                        out += "no client to claim it for, or not a name of at most 20 characters\n";
                        return false;
                    }
                    return true;
                }
                if (args.rfind("keep ", 0) == 0) {
                    if (!a.keep(args.substr(5))) {
                        out += "not a name: +NAME or $NAME of at most 20 characters, or none\n";
                        return false;
                    }
                    return true;
                }
                if (args == "extended on" || args == "extended off") {
                    // The setter takes the refusal, so "off" passes true and "on" passes false. It
                    // takes effect at a client's next registration; what was agreed before stays.
                    a.set_refuse_extended(args == "extended off");
                    return true;
                }
                out += "usage: atfwd [ind23 | extended on|off | claim NAME | keep NAME|none]\n";
                return false;
            });
    ctl.add("service",
            "service: the hosted services (id, name, up or down, clients, knobs); service <id> down|up: take a hosted "
            "service off the router (the image sees it go; the AT-forwarding service's registrations end) or put "
            "it back; service <id> fail <msg> <error>: answer every request <msg> with that error (0: as before); "
            "service <id> delay <msg> <ms>: handle each request <msg> that much later (0: at once)",
            [&services](const std::string &args, std::string &out) {
                if (args.empty()) {
                    char line[96];
                    for (Service *s : services.all()) {
                        const size_t n = s->clients().size();
                        // The fixed part is cut to the buffer if a name is very long. The knobs,
                        // whose number is open, are appended to out directly instead.
                        snprintf(line, sizeof line, "service 0x%02X %s %s clients %zu", s->def().service_id,
                                 s->def().name.c_str(), s->published() ? "up" : "down", n);
                        out += line;
                        for (const std::string &k : s->knobs()) out += " " + k;
                        out += "\n";
                    }
                    return true;
                }
                std::istringstream in(args);
                // Words that are not there stay empty, which the checks below rely on; extra
                // catches a fifth word so that it can be refused.
                std::string id, state, msg, value, extra;
                in >> id >> state >> msg >> value >> extra;
                char *end = nullptr;
                // Base 0 takes decimal and 0x forms, so "50" and "0x32" name the same service.
                const unsigned long n = strtoul(id.c_str(), &end, 0);
                // An id with anything after its digits, such as "5x", finds no service and ends in
                // the usage text below.
                Service *svc = id.empty() || *end != '\0' ? nullptr : services.find(uint32_t(n));
                if (svc != nullptr && (state == "fail" || state == "delay")) {
                    char *end_msg = nullptr, *end_value = nullptr;
                    const unsigned long m = strtoul(msg.c_str(), &end_msg, 0);
                    const unsigned long v = strtoul(value.c_str(), &end_value, 0);
                    // An error code has to fit 16 bits; a delay may be at most 600000 ms, which is
                    // ten minutes.
                    const unsigned long limit = state == "fail" ? 0xFFFF : 600000;
                    // Empty words need their own test: strtoul() turns them into 0 with the end
                    // pointer at the terminator, so "fail 0x20" without an error would otherwise
                    // pass as error 0 and lift an earlier setting.
                    if (msg.empty() || value.empty() || *end_msg != '\0' || *end_value != '\0' || m > 0xFFFF ||
                        v > limit || !extra.empty()) {
                        out += "usage: service <id> fail <msg 0-0xFFFF> <error 0-0xFFFF> | delay <msg> <ms 0-600000>\n";
                        return false;
                    }
                    if (state == "fail") svc->fail_message(uint16_t(m), uint16_t(v));
                    else svc->delay_message(uint16_t(m), uint32_t(v));
                    // Echoed in decimal whatever the input form: "service 0x32 fail 0x20 3"
                    // answers "service 50 fail 32 3".
                    out += "service " + std::to_string(n) + " " + state + " " + std::to_string(m) + " " +
                           std::to_string(v) + "\n";
                    return true;
                }
                // For down and up nothing may follow the state, so "service 5 down now" is refused
                // before the service is touched.
                if (svc == nullptr || (state != "down" && state != "up") || !msg.empty()) {
                    out += "usage: service <id of a hosted service> down|up | fail <msg> <error> | delay <msg> <ms>\n";
                    return false;
                }
                // This service has to go through its own down() and up(). They keep its up flag in
                // step with the router and end its registrations and waiting commands; withdrawing
                // it directly would leave it claiming commands.
                if (n == ZVMI_ATFWD_SERVICE_ID) {
                    if (state == "down") services.atfwd().down();
                    else services.atfwd().up();
                } else if (state == "down") {
                    // Other services are only taken off the router here; no state of theirs is
                    // cleared by this command.
                    svc->withdraw();
                } else {
                    svc->publish();
                }
                out += "service " + std::to_string(n) + " " + state + "\n";
                return true;
            });
}

}  // namespace modem_svc
