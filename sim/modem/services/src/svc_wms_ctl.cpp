// "sms ..." on the modem's control socket: what a network would do with
// short messages.
#include <sstream>

#include "modem_wms.h"
#include "sim_control.h"
#include "zvmi_service_ids.h"

namespace modem_svc {

namespace {

constexpr const char *kUsage =
    "usage: sms [deliver <class 0-5> <hex> [cdma] | sent | acks | store | loopback on|off]\n";

std::string hex(const std::vector<uint8_t> &v) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : v) s += kDigits[b >> 4], s += kDigits[b & 0xF];
    return s;
}

bool unhex(const std::string &s, std::vector<uint8_t> *out) {
    if (s.empty() || s.size() % 2 != 0 || s.size() > 2 * ZVMI_WMS_RAW_MAX) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        unsigned v = 0;
        for (size_t k = i; k < i + 2; ++k) {
            const char c = s[k];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
            else return false;
        }
        out->push_back(uint8_t(v));
    }
    return true;
}

}  // namespace

void add_wms_commands(SimControlSocket &ctl, WmsService &wms) {
    ctl.add("sms",
            "sms: routes, stored and sent counts; sms deliver <class> <hex> [cdma]: a message from the network; "
            "sms sent: the raw messages sent; sms acks; sms store; sms loopback on|off",
            [&wms](const std::string &args, std::string &out) {
                std::istringstream in(args);
                std::vector<std::string> w;
                for (std::string s; in >> s;) w.push_back(s);
                if (w.empty()) {
                    const auto routes = wms.routes();
                    out += "routes";
                    for (size_t c = 0; c < routes.size(); ++c)
                        out += " " + std::to_string(c) + ":" + std::to_string(routes[c]);
                    out += "; stored " + std::to_string(wms.store().size()) + "; sent " +
                           std::to_string(wms.sent().size()) + "; acks " + std::to_string(wms.acks().size()) +
                           "; loopback " + (wms.loopback() ? "on" : "off") + "\n";
                    return true;
                }
                if (w[0] == "deliver" && (w.size() == 3 || (w.size() == 4 && w[3] == "cdma"))) {
                    std::vector<uint8_t> tpdu;
                    if (w[1].size() != 1 || w[1][0] < '0' || w[1][0] > '5' || !unhex(w[2], &tpdu)) {
                        out += kUsage;
                        return false;
                    }
                    const auto d = wms.deliver(uint8_t(w[1][0] - '0'), tpdu, w.size() == 4);
                    switch (d.kind) {
                    case WmsService::Delivery::kStored: out += "stored " + std::to_string(d.value) + "\n"; return true;
                    case WmsService::Delivery::kRouted: out += "routed " + std::to_string(d.value) + "\n"; return true;
                    case WmsService::Delivery::kDiscarded: out += "discarded\n"; return true;
                    case WmsService::Delivery::kRefused: out += "store full or message too long\n"; return false;
                    }
                }
                if (w.size() == 1 && w[0] == "sent") {
                    for (const auto &m : wms.sent()) out += hex(m) + "\n";
                    return true;
                }
                if (w.size() == 1 && w[0] == "acks") {
                    for (const auto &a : wms.acks())
                        out += std::to_string(a.transaction) + " " + std::to_string(a.protocol) + " " +
                               std::to_string(a.success) + "\n";
                    return true;
                }
                if (w.size() == 1 && w[0] == "store") {
                    for (const auto &[index, m] : wms.store())
                        out += std::to_string(index) + " " + std::to_string(m.tag) + " " + hex(m.raw) + "\n";
                    return true;
                }
                if (w.size() == 2 && w[0] == "loopback" && (w[1] == "on" || w[1] == "off")) {
                    wms.set_loopback(w[1] == "on");
                    return true;
                }
                out += kUsage;
                return false;
            });
}

}  // namespace modem_svc
