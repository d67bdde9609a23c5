// "loc" on the modem's control socket.
#include <sstream>

#include "modem_loc.h"
#include "sim_control.h"

namespace modem_loc {

namespace {

bool number(const std::string &text, uint32_t max, uint32_t *out) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > max) return false;
    *out = uint32_t(v);
    return true;
}

}  // namespace

void add_commands(SimControlSocket &ctl, LocService &svc) {
    ctl.add("loc",
            "loc [track FILE.gpx | ttff S | error REQ CODE | ind-delay MS | ind-drop on|off | nofix on|off | "
            "intermediate on|off | sats GPS_N GLO_N [used N] | status N | withdraw | publish]: "
            "the location service (clients, registered masks, session, track); a GPX 1.1 track for sessions to "
            "play; the time to first fix; an error answered to every request REQ (CODE 0: answered again); "
            "response indications delayed or lost; sessions without a position (status 2, a single fix status 8 "
            "at its time-out); an in-progress report before each fix; the satellites reported; one position report "
            "of session status N now; the service gone and back, as in a modem restart",
            [&svc](const std::string &args, std::string &out) {
                std::istringstream in(args);
                std::string what, a, b, extra, more;
                in >> what >> a >> b >> extra >> more;
                uint32_t x = 0, y = 0;
                if (what.empty()) {
                    out += svc.describe();
                    return true;
                }
                if (what == "track" && !a.empty() && b.empty()) {
                    // The rest of the line is the path, spaces and all.
                    std::string path = args.substr(args.find("track") + 5);
                    path.erase(0, path.find_first_not_of(" \t"));
                    std::string why;
                    if (!svc.load_track(path, &why)) {
                        out += path + ": " + why + "\n";
                        return false;
                    }
                    out += "track " + std::to_string(svc.track_points()) + " points\n";
                    return true;
                }
                if (what == "ttff" && b.empty() && number(a, 3600, &x)) {
                    svc.set_ttff(x);
                    out += "ttff " + a + " s\n";
                    return true;
                }
                if (what == "error" && extra.empty() && number(a, 0xFFFF, &x) && number(b, 0xFFFF, &y)) {
                    svc.set_error(uint16_t(x), uint16_t(y));
                    out += "error " + a + " " + b + "\n";
                    return true;
                }
                if (what == "ind-delay" && b.empty() && number(a, 600000, &x)) {
                    svc.set_ind_delay(x);
                    out += "ind-delay " + a + " ms\n";
                    return true;
                }
                if (what == "ind-drop" && b.empty() && (a == "on" || a == "off")) {
                    svc.set_ind_drop(a == "on");
                    out += "ind-drop " + a + "\n";
                    return true;
                }
                if ((what == "nofix" || what == "intermediate") && b.empty() && (a == "on" || a == "off")) {
                    if (what == "nofix") svc.set_no_fix(a == "on");
                    else svc.set_intermediate(a == "on");
                    out += what + " " + a + "\n";
                    return true;
                }
                if (what == "sats" && number(a, 32, &x) && number(b, 24, &y) &&
                    (extra.empty() ? more.empty() : extra == "used")) {
                    uint32_t used = x + y;
                    if (extra == "used" && !number(more, x + y, &used)) {
                        out += "loc sats: used is 0.." + std::to_string(x + y) + "\n";
                        return false;
                    }
                    svc.set_sky(synthetic_sky(x, y, used));
                    out += "sats " + a + " GPS " + b + " GLONASS, " + std::to_string(used) + " used\n";
                    return true;
                }
                if (what == "status" && b.empty() && number(a, 8, &x)) {
                    if (!svc.report_status(x)) {
                        out += "loc status: no session\n";
                        return false;
                    }
                    out += "status " + a + " reported\n";
                    return true;
                }
                if ((what == "withdraw" || what == "publish") && a.empty()) {
                    if (what == "withdraw") svc.withdraw();
                    else svc.publish();
                    out += std::string("service ") + (what == "withdraw" ? "withdrawn" : "published") + "\n";
                    return true;
                }
                out += "usage: loc [track FILE.gpx | ttff S | error REQ CODE | ind-delay MS | ind-drop on|off | "
                       "nofix on|off | intermediate on|off | sats GPS_N GLO_N [used N] | status N | withdraw | "
                       "publish]\n";
                return false;
            });
}

}  // namespace modem_loc
