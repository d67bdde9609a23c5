// The cell's commands on the modem's control socket.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "modem_data.h"
#include "modem_device.h"
#include "sim_control.h"

namespace modem_svc {

// Two patterns cover the three forms: the address form is tried first, then fail and drop share
// one. Text for the operator is appended to out, and the result says whether the command took
// effect.
bool data_pdn_command(DataServices &data, const std::string &args, std::string &out) {
    unsigned link = 0;
    char text[16] = {};
    char rest = 0;
    in_addr addr{};
    // A result of 2 means a link and an address with nothing after them. Trailing text fills rest
    // and makes it 3, which sends the line on to the usage text. The 15 characters are the longest
    // dotted IPv4 form, as in 255.255.255.255.
    if (sscanf(args.c_str(), "address %u %15s %c", &link, text, &rest) == 2) {
        if (link >= kLinks || inet_pton(AF_INET, text, &addr) != 1 || !data.set_address4(link, ntohl(addr.s_addr))) {
            out += "no address " + std::string(text) + " for link " + std::to_string(link) +
                   " (a host of 10.0.2.0/24 but .0, .2, .3 and .255)\n";
            return false;
        }
        // Calls up go down and come back with it.
        if (data.drop(link)) out += "link " + std::to_string(link) + " dropped: its calls come back as " + text + "\n";
        return true;
    }
    char word[8] = {};
    unsigned a = 0, b = 0, c = 0;
    char extra = 0;
    // n tells the forms apart: "drop 0" gives 2, "fail 3 36" gives 3, "drop 0 3 36" gives 4, and
    // further text makes it 5, which matches no form.
    const int n = sscanf(args.c_str(), "%7s %u %u %u %c", word, &a, &b, &c, &extra);
    // Both numbers are held to 16 bits before the casts below, which would otherwise cut a larger
    // value to a different reason without a word.
    if (n == 3 && !strcmp(word, "fail") && a <= 0xFFFF && b <= 0xFFFF) {
        data.fail_next_start(uint16_t(a), uint16_t(b));
        out += "the next start fails with verbose reason " + std::to_string(a) + "/" + std::to_string(b) + "\n";
        return true;
    }
    // "drop 0 3" gives n of 3 and ends in the usage text, as a type without its reason is no form.
    // With n of 2, b and c still hold 0 and pass their range checks.
    if ((n == 2 || n == 4) && !strcmp(word, "drop") && a < kLinks && b <= 0xFFFF && c <= 0xFFFF) {
        const bool any = n == 2 ? data.drop(a) : data.drop(a, uint16_t(b), uint16_t(c));
        if (!any) {
            out += "no call on link " + std::to_string(a) + "\n";
            return false;
        }
        return true;
    }
    out += "usage: pdn fail TYPE REASON | pdn drop LINK [TYPE REASON] | pdn address LINK IPV4\n";
    return false;
}

bool data_nonip_command(DataServices &data, const std::string &args, std::string &out) {
    if (args.empty()) {
        out += data.nonip_mode() + "\n";
        return true;
    }
    if (args == "echo") {
        data.set_nonip_echo();
        return true;
    }
    char host[32] = {};
    unsigned port = 0;
    char extra = 0;
    // The host may hold only digits and dots, so names are refused. The port is read as a full
    // unsigned and checked before the cast: 70000 is refused here, where uint16_t would have made
    // it 4464.
    if (sscanf(args.c_str(), "relay %31[0-9.]:%u %c", host, &port, &extra) == 2 && port >= 1 && port <= 65535) {
        if (data.set_nonip_relay(host, uint16_t(port))) return true;
        out += "cannot relay to " + std::string(host) + ":" + std::to_string(port) + "\n";
        return false;
    }
    out += "usage: nonip [echo | relay IPV4:PORT]\n";
    return false;
}

// The handlers keep a reference to data and a copy of the nas pointer, so both objects must live
// as long as ctl can run commands. A null nas is allowed and leaves only the commands that data
// answers.
void add_data_commands(SimControlSocket &ctl, DataServices &data, NasService *nas) {
    ctl.add("nonip",
            "nonip: where non-IP data goes; nonip relay IPV4:PORT: each uplink message as a UDP datagram to "
            "that endpoint, its answers as downlink; nonip echo: each message comes back (the default)",
            [&data](const std::string &args, std::string &out) { return data_nonip_command(data, args, out); });
    ctl.add("apn", "apn: the modem's APN table (names and types)",
            [&data](const std::string &args, std::string &out) {
                if (!args.empty()) {
                    out += "usage: apn\n";
                    return false;
                }
                out += data.describe_apns();
                return true;
            });
    ctl.add("profile", "profile: the modem's data profiles (index, APN, PDP type, authentication, user name), then the APNs "
            "clients set for 3GPP profiles",
            [&data](const std::string &args, std::string &out) {
                if (!args.empty()) {
                    out += "usage: profile\n";
                    return false;
                }
                out += data.describe_profiles();
                return true;
            });
    ctl.add("cell",
            "cell: the simulated cell and its calls; cell detach: disconnect every call and refuse starts; "
            "cell attach; cell lost|found; cell signal RSRP RSRQ; cell roam on|off; cell set MCC MNC TAC CI; "
            "cell rat m1|nb1; cell details: time zone, location, preferences, eDRX; cell tz QUARTERS DST; cell loc PCI EARFCN TADV; cell rrc idle|connected; "
            "cell txrx TX RX0 [RX1] (tenths of dBm; TX is reported while RRC is connected); "
            "cell nitz SECONDS|none: the network's universal time (seconds since 1970); "
            "cell report LINK: the link's packet statistics to its clients",
            [&data, nas](const std::string &args, std::string &out) {
                if (args.empty()) {
                    if (nas != nullptr) out += nas->describe();
                    out += data.describe();
                    return true;
                }
                if (nas != nullptr && args == "details") {
                    out += nas->describe_details();
                    return true;
                }
                // False here only means that the network side did not take the words, so the
                // attach, detach and report forms below still get their turn before the usage
                // text.
                if (nas != nullptr && nas_cell_command(*nas, data, args)) return true;
                if (args == "detach") {
                    data.detach();
                    return true;
                }
                if (args == "attach") {
                    data.attach();
                    return true;
                }
                unsigned link = 0;
                char extra = 0;
                if (sscanf(args.c_str(), "report %u %c", &link, &extra) == 1 && link < kLinks) {
                    out += "event report to " + std::to_string(data.event_report(link)) + " clients\n";
                    return true;
                }
                out += "usage: cell [attach | detach | lost | found | signal RSRP RSRQ | roam on|off | "
                       "set MCC MNC TAC CI | rat m1|nb1 | details | tz QUARTERS DST | loc PCI EARFCN TADV | rrc idle|connected | "
                       "report LINK]\n";
                return false;
            });
}

}  // namespace modem_svc
