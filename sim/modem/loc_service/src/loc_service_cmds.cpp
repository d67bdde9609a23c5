// "loc" on the modem's control socket.
#include <stdlib.h>

#include <string>

#include <chrono>
#include <sstream>
#include <vector>

#include "modem_loc.h"
#include "sim_control.h"
#include "zvmi_service_ids.h"

namespace modem_loc {

namespace {

// Accepts plain decimal digits only: no sign, space or fraction. Ten characters are enough for
// each 32-bit value and keep the sum far from overflowing 64 bits, so the range can be tested once
// at the end. On failure out is left unchanged.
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

bool real(const std::string &text, double lo, double hi, double *out) {
    if (text.empty() || text.size() > 24) return false;
    char *end = nullptr;
    const double v = strtod(text.c_str(), &end);
    // The whole text must have been read, so 12abc is refused. The range test is written as a
    // negation so that nan, which strtod accepts, fails it as well.
    if (end != text.c_str() + text.size() || !(v >= lo && v <= hi)) return false;
    *out = v;
    return true;
}

// Empty fields in the middle are kept and a trailing separator adds none: 1,,2 gives three fields
// and 1,2, gives two. An empty text gives no fields. Callers check the count and number refuses an
// empty field.
std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) out.push_back(part);
    return out;
}

// "AIR,ID1,ID2,ID3,ID4" from the first five fields.
bool cell_of(const std::vector<std::string> &f, WpnCell *c) {
    // The count is tested first, so the five indexes are valid. A failure may leave the cell
    // partly filled, and callers then discard it.
    return f.size() >= 5 && number(f[0], 0xFF, &c->air) && number(f[1], 0xFFFF, &c->id1) &&
           number(f[2], 0xFFFF, &c->id2) && number(f[3], 0xFFFF, &c->id3) && number(f[4], 0xFFFFFFFFu, &c->id4);
}

// "loc cells CELL..." and "loc observed OBS...": the words after the first.
bool wpn_lists(LocService &svc, const std::string &what, const std::string &args, std::string &out) {
    // Parses the entire list before handing it to the service, so one bad word leaves the previous
    // list in place. No words after the first give an empty list, which replaces the previous one.
    std::istringstream in(args);
    std::string word;
    in >> word;
    std::vector<WpnCell> cells;
    std::vector<WpnObserved> observed;
    while (in >> word) {
        const std::vector<std::string> f = split(word, ',');
        if (what == "cells") {
            WpnCell c;
            // Returns without a message. The caller notices that nothing was written and prints
            // the usage.
            if (f.size() != 5 || !cell_of(f, &c)) return false;
            cells.push_back(c);
        } else {
            WpnObserved o;
            double unc = 0;
            if (f.size() != 8 || !cell_of(f, &o.cell) || !real(f[5], -90, 90, &o.latitude) ||
                !real(f[6], -180, 180, &o.longitude) || !real(f[7], 0, 1e7, &unc))
                return false;
            o.hor_unc = float(unc);
            // Latitude, longitude and their uncertainty valid.
            o.flags = 0x4 | 0x8 | 0x10;
            observed.push_back(o);
        }
    }
    const size_t n = what == "cells" ? cells.size() : observed.size();
    const size_t max = what == "cells" ? ZVMI_LOC_WPN_SERVING_MAX : ZVMI_LOC_WPN_OBSERVED_MAX;
    // This failure writes its own message, which keeps the caller from adding the usage text.
    if (n > max) {
        out += "loc " + what + ": at most " + std::to_string(max) + "\n";
        return false;
    }
    if (what == "cells") svc.set_wpn_cells(std::move(cells));
    else svc.set_wpn_observed(std::move(observed));
    out += what + " " + std::to_string(n) + "\n";
    return true;
}

// "LAT LON [ACC]" or "none" (zpp), "LAT LON ACC", "fail [STATUS]" (wwan).
bool fix_answer_of(const std::string &what, const std::string &a, const std::string &b, const std::string &c,
                   FixAnswer *f) {
    // The answer stays as it was constructed, with no position marked as present, and still counts
    // as valid.
    if (what == "zpp" && a == "none" && b.empty()) return true;
    if (what == "wwan" && a == "fail") {
        uint32_t status = 1;
        // The status is 1 unless one is given, and 0 is refused because it would mean success. So
        // fail gives 1, fail 5 gives 5, and fail 0 or a further word gives the usage.
        if (!c.empty() || (!b.empty() && !number(b, 0xFFFF, &status)) || status == 0) return false;
        f->status = status;
        return true;
    }
    double acc = 0;
    if (!real(a, -90, 90, &f->latitude) || !real(b, -180, 180, &f->longitude)) return false;
    f->has_latitude = f->has_longitude = true;
    // The accuracy may be left out for zpp only; for wwan its absence is an error.
    if (c.empty()) return what == "zpp";   // a best position may come without accuracy
    if (!real(c, 0, 1e7, &acc)) return false;
    f->has_accuracy = true;
    f->accuracy = float(acc);
    return true;
}

// The "loc" words of the answers and events added with batching.
bool answer_commands(LocService &svc, const std::string &args, std::string &out) {
    // Reads up to five words. The fifth, more, serves only to detect that a zpp or wwan command
    // has too many.
    std::istringstream in(args);
    std::string what, a, b, c, more;
    in >> what >> a >> b >> c >> more;
    uint32_t x = 0;
    if ((what == "zpp" || what == "wwan") && more.empty()) {
        // Handled before the parsing of a fix, as off describes no answer: it makes the service
        // stop answering the request.
        if (what == "wwan" && a == "off" && b.empty()) {
            svc.clear_wwan_fix();
            out += "wwan unanswered\n";
            return true;
        }
        FixAnswer f;
        if (!fix_answer_of(what, a, b, c, &f)) {
            out += what == "zpp" ? "usage: loc zpp LAT LON [ACC_M] | none\n"
                                 : "usage: loc wwan LAT LON ACC_M | fail [STATUS] | off\n";
            return false;
        }
        // The answer holds the time it is given.
        f.has_time = f.has_latitude;
        f.time_ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
        if (what == "zpp") svc.set_best_position(f);
        else svc.set_wwan_fix(f);
        out += what + " set\n";
        return true;
    }
    // The number is limited to the capacity of the batch buffer. The reply shows the count that
    // fill_batch returns, not the one asked for.
    if (what == "batch" && b.empty() && number(a, LocService::kBatchCapacity, &x)) {
        const size_t added = svc.fill_batch(x);
        out += "batch +" + std::to_string(added) + ", " + std::to_string(svc.batch_buffered()) + " buffered\n";
        return true;
    }
    if (what == "ind" && a == "72" && b.empty()) {
        const size_t n = svc.position_estimate();
        out += "ind 72 to " + std::to_string(n) + " clients\n";
        // With no client to tell, the command fails, although the line with the count of 0 is
        // still written. The other ind commands do the same.
        return n != 0;
    }
    if (what == "ind" && a == "37" && b.empty()) {
        const size_t n = svc.time_request();
        out += "ind 37 to " + std::to_string(n) + " clients\n";
        return n != 0;
    }
    if (what == "ind" && a == "38" && !b.empty()) {
        std::vector<std::string> names;
        std::istringstream words(args);
        std::string w;
        // Reads twice into the same word to skip ind and 38. The names are taken from the full
        // line again because the words read above hold only the first few.
        words >> w >> w;
        while (words >> w) names.push_back(w);
        const size_t n = svc.server_request(names);
        out += "ind 38 (" + std::to_string(names.size()) + " servers) to " + std::to_string(n) + " clients\n";
        return n != 0;
    }
    out += "usage: loc zpp LAT LON [ACC_M] | none; loc wwan LAT LON ACC_M | fail [STATUS] | off; loc batch N; "
           "loc ind 37; loc ind 38 NAME...; loc ind 72\n";
    return false;
}

// "loc answer REQ STATUS", "loc features N... | none", "loc energy N |
// none", "loc backoff S|none M|none" and "loc vorn-info ABS_H AGE_S
// [INDICATOR PREF_H] | none".
bool engine_answer_commands(LocService &svc, const std::string &args, std::string &out) {
    std::istringstream in(args);
    std::string what;
    in >> what;
    // All remaining words are collected first, so each command below can test their exact number.
    std::vector<std::string> w;
    for (std::string word; in >> word;) w.push_back(word);
    uint32_t x = 0, y = 0;
    // A status of 0 is accepted here and makes the request succeed again.
    if (what == "answer" && w.size() == 2 && number(w[0], 0xFFFF, &x) && number(w[1], 0xFFFF, &y)) {
        svc.set_answer_status(uint16_t(x), y);
        out += "answer " + w[0] + " status " + w[1] + "\n";
        return true;
    }
    if (what == "features" && !w.empty()) {
        std::vector<uint32_t> bits;
        // The single word none skips the loop and leaves the list empty, which clears the
        // features. Otherwise each word is checked before the service is changed, so one bad
        // number leaves the old set in place.
        if (!(w.size() == 1 && w[0] == "none"))
            for (const std::string &word : w) {
                if (!number(word, ZVMI_LOC_FEATURES_LEN * 8 - 1, &x)) {
                    out += "loc features: 0.." + std::to_string(ZVMI_LOC_FEATURES_LEN * 8 - 1) + " or none\n";
                    return false;
                }
                bits.push_back(x);
            }
        svc.set_features(bits);
        out += "features " + std::to_string(bits.size()) + "\n";
        return true;
    }
    if (what == "energy" && w.size() == 1) {
        uint64_t v = 0;
        if (w[0] == "none") {
            // -1 stands for no value, which is why the service takes a signed number.
            svc.set_energy(-1);
            out += "energy none\n";
            return true;
        }
        char *end = nullptr;
        v = strtoull(w[0].c_str(), &end, 10);
        // The conversion has already run, but its result is used only if this passes. strtoull
        // would accept a sign, so the text is checked for digits alone. At most 18 digits fit a
        // signed 64-bit number, so the cast below cannot turn negative.
        if (w[0].size() <= 18 && w[0].find_first_not_of("0123456789") == std::string::npos &&
            end == w[0].c_str() + w[0].size()) {
            svc.set_energy(int64_t(v));
            out += "energy " + w[0] + "\n";
            return true;
        }
    }
    if (what == "backoff" && w.size() == 2) {
        uint32_t s = 0, m = 0;
        // Each of the two values can be none on its own. A 32-bit number widened to 64 bits never
        // equals -1, so the full range stays usable.
        const bool s_ok = w[0] == "none" || number(w[0], 0xFFFFFFFFu, &s);
        const bool m_ok = w[1] == "none" || number(w[1], 0xFFFFFFFFu, &m);
        if (s_ok && m_ok) {
            svc.set_backoff(w[0] == "none" ? -1 : int64_t(s), w[1] == "none" ? -1 : int64_t(m));
            out += "backoff " + w[0] + " " + w[1] + "\n";
            return true;
        }
    }
    if (what == "vorn-info" && w.size() == 1 && w[0] == "none") {
        // A default-constructed value takes the place of what was set before.
        svc.set_vorn_info({});
        out += "vorn-info none\n";
        return true;
    }
    // The indicator and the preferred age come together or not at all, so three words are refused.
    if (what == "vorn-info" && (w.size() == 2 || w.size() == 4)) {
        LocService::VornInfo v;
        uint32_t abs = 0, ind = 0, pref = 0;
        double age = 0;
        if (number(w[0], 0xFFFF, &abs) && real(w[1], 0, 1e15, &age) &&
            (w.size() == 2 || (number(w[2], 0xFF, &ind) && number(w[3], 0xFFFF, &pref)))) {
            // Two words give 0x3 and four give 0x33, so the last two fields are marked valid only
            // if they were given.
            v.valid = 0x1 | 0x2 | (w.size() == 4 ? 0x30u : 0u);
            v.absolute_h = uint16_t(abs);
            // The fraction is dropped: an age of 90.7 is stored as 90. The upper limit of 1e15
            // keeps the cast within 64 bits.
            v.relative_s = uint64_t(age);
            v.indicator = uint8_t(ind);
            v.preferred_h = uint16_t(pref);
            svc.set_vorn_info(v);
            out += "vorn-info set\n";
            return true;
        }
    }
    out += "usage: loc answer REQ STATUS; loc features N... | none; loc energy N | none; loc backoff S|none M|none; "
           "loc vorn-info ABS_H AGE_S [INDICATOR PREF_H] | none\n";
    return false;
}

}  // namespace

// Registers the loc command. The handler keeps a reference to svc, so the service must outlive the
// command in ctl. Each branch tests the number of words and their ranges as part of its condition,
// so a command with a bad argument drops through to the usage at the end unless its branch reports
// the error itself.
void add_commands(SimControlSocket &ctl, LocService &svc) {
    ctl.add("loc",
            "loc [track FILE.gpx | ttff S | error REQ CODE | ind-delay MS | ind-drop on|off | nofix on|off | "
            "intermediate on|off | sats GPS_N GLO_N [used N] | status N | withdraw | publish | cells CELL... | "
            "observed OBS... | ind 84 [SW_VERSION] | servers URL... | ind 37 | ind 38 [NAME...] | ind 72 | "
            "zpp LAT LON [ACC_M] | zpp none | wwan LAT LON ACC_M | wwan fail [STATUS] | wwan off | batch N | "
            "answer REQ STATUS | features N... | features none | energy N | energy none | backoff S|none M|none | "
            "vorn-info ABS_H AGE_S [INDICATOR PREF_H] | vorn-info none]: "
            "the location service (clients, registered masks, session, track); a GPX 1.1 track for sessions to "
            "play; the time to first fix; an error answered to every request REQ (CODE 0: answered again); "
            "response indications delayed or lost; sessions without a position (status 2, a single fix status 8 "
            "at its time-out); an in-progress report before each fix; the satellites reported; one position report "
            "of session status N now; the service gone and back, as in a modem restart; the serving cells "
            "(AIR,ID1,ID2,ID3,ID4) and observed base stations (the cell,LAT,LON,UNC_M) of terrestrial positioning; "
            "its service request (event 84) to the clients registered for it; the assistance servers event 38 "
            "names; the network-time request (event 37) and the assistance-server request (event 38, the count "
            "of names and the first three: those given, else the assistance servers) to the clients registered "
            "for them; the engine's position estimate (event 72) at the session's track point to every "
            "registered client; the best available position answered to request 56 (without accuracy when "
            "ACC_M is left out, without a position with none); the network's fix answered to request 66 by its "
            "response indication right after the response, a failure of STATUS (1 when left out), or no answer; N "
            "track points into the batch buffer now; the status of every response indication of request REQ (0: "
            "success again); the engine's supported features (bit numbers) answered to request 80, the energy "
            "it used answered to request 98, the back-off time (s) and distance to the nearest geofence (m) "
            "answered to request 97, and its assistance-data status (absolute age in hours, age in "
            "seconds, indicator and preferred age in hours) answered to request 81",
            [&svc](const std::string &args, std::string &out) {
                // Splits off five words at most, and missing ones stay empty. The branches use
                // this to test for missing and surplus arguments; commands with longer lists read
                // args again.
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
                // The limit of 3600 s also keeps the value in range when the service turns it into
                // milliseconds: 3600000 fits 32 bits.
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
                // At most ten minutes, the same upper bound for each delayed indication.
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
                    // Without used, each satellite counts as used. For 8 GPS and 4 GLONASS with
                    // used 6, the limit is 12 and 6 are used; used 13 is refused with a message of
                    // its own.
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
                    // Fails when no session is running, since the report goes to the session's
                    // client.
                    if (!svc.report_status(x)) {
                        out += "loc status: no session\n";
                        return false;
                    }
                    out += "status " + a + " reported\n";
                    return true;
                }
                if (what == "cells" || what == "observed") {
                    // The length of the output tells whether wpn_lists has already explained its
                    // failure. Only a silent failure gets the usage text, so the user does not see
                    // both.
                    const size_t before = out.size();
                    if (wpn_lists(svc, what, args, out)) return true;
                    if (out.size() == before)
                            out += "usage: loc cells AIR,ID1,ID2,ID3,ID4 ... | loc observed "
                               "AIR,ID1,ID2,ID3,ID4,LAT,LON,UNC_M ...\n";
                    return false;
                }
                if (what == "servers" && !a.empty()) {
                    std::vector<std::string> servers;
                    // Reads the line from behind the command word again, as the list may be longer
                    // than the words split off above.
                    std::istringstream urls(args.substr(args.find("servers") + 7));
                    for (std::string url; urls >> url;) servers.push_back(url);
                    // Counted before the list is moved away, since it cannot be relied on
                    // afterwards.
                    const size_t n = servers.size();
                    svc.set_vorn_servers(std::move(servers));
                    out += "servers " + std::to_string(n) + "\n";
                    return true;
                }
                // Without names, the servers set with "loc servers" (none: usage).
                if (what == "ind" && a == "38" && b.empty() && svc.has_vorn_servers()) {
                    const size_t n = svc.vorn_server_request();
                    out += "ind 38 to " + std::to_string(n) + " clients\n";
                    return n != 0;
                }
                // These commands read the whole line again in answer_commands, which also writes
                // the usage for a wrong form. The listed events leave 84 to the branch below.
                if (what == "zpp" || what == "wwan" || what == "batch" ||
                    (what == "ind" && (a == "37" || a == "38" || a == "72")))
                    return answer_commands(svc, args, out);
                if (what == "ind" && a == "84" && extra.empty()) {
                    // A fixed version text is sent when the command gives none.
                    const size_t n = svc.wpn_service_request(b.empty() ? "MODEM 1.0" : b);
                    out += "ind 84 to " + std::to_string(n) + " clients\n";
                    return n != 0;
                }
                // Also parsed again from the full line, because features takes a list of any
                // length and vorn-info up to four values.
                if (what == "answer" || what == "features" || what == "energy" || what == "vorn-info" ||
                    what == "backoff")
                    return engine_answer_commands(svc, args, out);
                // Withdrawing drops the clients' registrations, so after publish they have to
                // register again before they receive events.
                if ((what == "withdraw" || what == "publish") && a.empty()) {
                    if (what == "withdraw") svc.withdraw();
                    else svc.publish();
                    out += std::string("service ") + (what == "withdraw" ? "withdrawn" : "published") + "\n";
                    return true;
                }
                // Reached by an unknown word and by a known one whose arguments fit none of the
                // conditions above, for example a ttff above 3600.
                out += "usage: loc [track FILE.gpx | ttff S | error REQ CODE | ind-delay MS | ind-drop on|off | "
                       "nofix on|off | intermediate on|off | sats GPS_N GLO_N [used N] | status N | withdraw | "
                       "publish | cells CELL... | observed OBS... | ind 84 [SW_VERSION] | servers URL... | ind 37 | "
                       "ind 38 [NAME...] | ind 72 | zpp LAT LON [ACC_M] | zpp none | wwan LAT LON ACC_M | "
                       "wwan fail [STATUS] | wwan off | batch N | answer REQ STATUS | features N... | "
                       "features none | energy N | energy none | backoff S|none M|none | "
                       "vorn-info ABS_H AGE_S [INDICATOR PREF_H] | "
                       "vorn-info none]\n";
                return false;
            });
}

}  // namespace modem_loc
