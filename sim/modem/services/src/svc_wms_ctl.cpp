// "sms ..." on the modem's control socket: what a network would do with
// short messages.
#include <optional>
#include <sstream>

#include "modem_wms.h"
#include "sim_control.h"
#include "zvmi_service_ids.h"

namespace modem_svc {

namespace {

// Puts one "sms" command on the control socket and turns its text into calls on WmsService. The
// handler splits the line into words and tries each form in turn by word count and keyword; the
// first that fits does its work, appends its reply to out and returns. Messages come in as hex and
// are decoded to bytes before delivery, with the class either given or read from the message's own
// coding scheme. Routes, stored messages and acks live in the service, and nothing is kept here
// between commands. A line that fits no form, or a setting the service refuses, ends at the usage
// text and false.
constexpr const char *kUsage =
    "usage: sms [deliver <class 0-5> <hex> [cdma] | deliver <hex> [class <0-5>] | route <class> store|transfer | "
    "smsc [[+]<digits>] | sent | acks | store | loopback on|off]\n";

// The class an SMS-DELIVER's coding scheme names (no class: kNoClass), or
// nothing when the TPDU is too short for its coding scheme.
std::optional<uint8_t> class_of_deliver(const std::vector<uint8_t> &tpdu) {
    // tpdu[1] is read next, so two bytes are the least that can be looked at.
    if (tpdu.size() < 2) return std::nullopt;
    // Byte 1 counts the sender's address in digits, packed two to a byte after the type byte at 2;
    // the protocol byte follows, then the coding scheme. With 11 digits the address fills bytes 3
    // to 8, the protocol byte is 9 and dcs_at is 3 + 6 + 1 = 10. The + 1 before halving rounds an
    // odd count up.
    const size_t dcs_at = 3 + (size_t(tpdu[1]) + 1) / 2 + 1;
    if (dcs_at >= tpdu.size()) return std::nullopt;
    const uint8_t dcs = tpdu[dcs_at];
    // In the general coding groups the low two bits are a class only when bit 0x10 is set: 0x11
    // gives class 1, while 0x01 goes on to kNoClass.
    if ((dcs & 0xC0) == 0 && (dcs & 0x10) != 0) return uint8_t(dcs & 0x03);
    // In the 0xF0 group the class bits need no flag: 0xF2 gives class 2.
    if ((dcs & 0xF0) == 0xF0) return uint8_t(dcs & 0x03);
    return WmsService::kNoClass;
}

// Two upper-case digits a byte with no separators, so 0x0A becomes "0A" and the text can be fed
// back through unhex.
std::string hex(const std::vector<uint8_t> &v) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : v) s += kDigits[b >> 4], s += kDigits[b & 0xF];
    return s;
}

// Appends to out as it goes, so after a false return out may hold the bytes before the bad digit
// and must be dropped. Empty text, an odd digit count and more than ZVMI_WMS_RAW_MAX bytes are
// refused before anything is written.
bool unhex(const std::string &s, std::vector<uint8_t> *out) {
    if (s.empty() || s.size() % 2 != 0 || s.size() > 2 * ZVMI_WMS_RAW_MAX) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        unsigned v = 0;
        for (size_t k = i; k < i + 2; ++k) {
            const char c = s[k];
            // The first digit moves up four bits before the second is added: "1a" goes 1, 0x10,
            // 0x1A.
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

// The handler keeps a reference to wms, so wms has to live as long as ctl can run the command.
void add_wms_commands(SimControlSocket &ctl, WmsService &wms) {
    ctl.add("sms",
            "sms: routes, stored and sent counts; sms deliver <class> <hex> [cdma]: a message from the network; "
            "sms smsc [[+]digits]: the service-centre address; sms sent: the raw messages sent; sms acks; sms store; sms loopback on|off",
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
                // Tested ahead of the hex-first form; the word count and the "cdma" or "class"
                // keyword tell the two apart.
                if (w[0] == "deliver" && (w.size() == 3 || (w.size() == 4 && w[3] == "cdma"))) {
                    std::vector<uint8_t> tpdu;
                    if (w[1].size() != 1 || w[1][0] < '0' || w[1][0] > '5' || !unhex(w[2], &tpdu)) {
                        out += kUsage;
                        return false;
                    }
                    // The condition above lets a fourth word through only if it is "cdma", so the
                    // count alone serves as the flag.
                    const auto d = wms.deliver(uint8_t(w[1][0] - '0'), tpdu, w.size() == 4);
                    switch (d.kind) {
                    case WmsService::Delivery::kStored: out += "stored " + std::to_string(d.value) + "\n"; return true;
                    case WmsService::Delivery::kRouted: out += "routed " + std::to_string(d.value) + "\n"; return true;
                    case WmsService::Delivery::kDiscarded: out += "discarded\n"; return true;
                    case WmsService::Delivery::kRefused: out += "store full or message too long\n"; return false;
                    }
                }
                // deliver HEX [class N]: the class from the coding scheme
                // unless given.
                if (w[0] == "deliver" && (w.size() == 2 || (w.size() == 4 && w[2] == "class")) && w[1].size() > 1) {
                    std::vector<uint8_t> tpdu;
                    // Stays empty for bad hex, a bad class or a TPDU too short for its coding
                    // scheme, and all three end in the usage text. A message that names no class
                    // still fills it, with kNoClass, and is delivered.
                    std::optional<uint8_t> cls;
                    if (unhex(w[1], &tpdu)) {
                        if (w.size() == 4 && w[3].size() == 1 && w[3][0] >= '0' && w[3][0] <= '5')
                            cls = uint8_t(w[3][0] - '0');
                        else if (w.size() == 2)
                            cls = class_of_deliver(tpdu);
                    }
                    if (!cls) {
                        out += kUsage;
                        return false;
                    }
                    const auto d = wms.deliver(*cls, tpdu);
                    switch (d.kind) {
                    case WmsService::Delivery::kStored: out += "stored " + std::to_string(d.value) + "\n"; return true;
                    // This form says "transferred" where the class-first form says "routed", so
                    // whatever reads the reply has to know which form it sent.
                    case WmsService::Delivery::kRouted: out += "transferred " + std::to_string(d.value) + "\n"; return true;
                    case WmsService::Delivery::kDiscarded: out += "discarded\n"; return true;
                    case WmsService::Delivery::kRefused: out += "store full or message too long\n"; return false;
                    }
                }
                if (w.size() == 3 && w[0] == "route" && w[1].size() == 1 && (w[2] == "store" || w[2] == "transfer")) {
                    const uint8_t action = w[2] == "store" ? ZVMI_WMS_ACTION_STORE_NOTIFY : ZVMI_WMS_ACTION_TRANSFER_ACK;
                    // A refusal by set_route falls through the remaining forms, none of which
                    // fits, to the usage text. Success adds nothing to out.
                    if (wms.set_route(uint8_t(w[1][0] - '0'), action)) return true;
                }
                if (w.size() == 1 && w[0] == "smsc") {
                    out += wms.smsc() + "\n";
                    return true;
                }
                // A refused address makes the condition false and so reaches the usage text as
                // well.
                if (w.size() == 2 && w[0] == "smsc" && wms.set_smsc(w[1])) return true;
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
