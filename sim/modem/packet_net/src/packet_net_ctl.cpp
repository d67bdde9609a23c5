// The packet network's commands on the modem's control socket.
#include <stdio.h>
#include <string.h>

#include "packet_net.h"
#include "sim_control.h"

namespace packet_net {

// Registers the pdn and dns commands on the control socket, turning each argument string into
// calls on the packet network. A handler returns true on success, and on most failures appends a
// line to out and returns false. Both handlers hold net by reference, so it must outlive the
// commands, while more is copied and may be empty.
void add_commands(SimControlSocket &ctl, PacketNet &net, MoreCommands more) {
    std::string help = "pdn: the packet-data contexts (link, APN, address, packets); pdn up|down LINK: make or remove one; "
                       "pdn fwd LINK udp|tcp HOSTPORT PORT: the host's 127.0.0.1:HOSTPORT to the context's PORT";
    if (more) help += "; pdn fail TYPE REASON: the next call start fails; pdn drop LINK [TYPE REASON]: end its calls; "
                     "pdn address LINK IPV4: the link's calls come back with this address (10.0.2.0/24)";
    ctl.add("pdn", help,
            [&net, more](const std::string &args, std::string &out) {
                char word[8] = {};
                unsigned link = 0;
                char extra = 0;
                char proto[4] = {};
                unsigned host_port = 0, port = 0;
                // Exactly four fields must match: a trailing fifth makes the count 5, and "fwd 0
                // tcp 5000" gives 3, so both fall through to the general parse below.
                if (sscanf(args.c_str(), "fwd %u %3s %u %u %c", &link, proto, &host_port, &port, &extra) == 4) {
                    const bool udp = !strcmp(proto, "udp");
                    // The range is checked before the casts, since 65537 would otherwise narrow to
                    // port 1. Port 0 is refused by forward() itself.
                    if ((udp || !strcmp(proto, "tcp")) && link < kContexts && host_port <= 65535 && port <= 65535 &&
                        net.forward(link, udp, uint16_t(host_port), uint16_t(port)))
                        return true;
                    out += "no forward (the context is down, a bad word, or the host port is taken)\n";
                    return false;
                }
                // Empty arguments give EOF, which lists the contexts. "up 1" gives 2, and "up 1 x"
                // gives 3 and ends at the usage line.
                const int n = sscanf(args.c_str(), "%7s %u %c", word, &link, &extra);
                if (n <= 0) {
                    out += net.describe();
                    return true;
                }
                if (n == 2 && link < kContexts && !strcmp(word, "up")) {
                    if (!net.up(link)) {
                        out += "context " + std::to_string(link) + " is up already\n";
                        return false;
                    }
                    return true;
                }
                if (n == 2 && link < kContexts && !strcmp(word, "down")) {
                    if (!net.down(link)) {
                        out += "context " + std::to_string(link) + " is not up\n";
                        return false;
                    }
                    return true;
                }
                // The extension gets the whole argument string to parse again, including a
                // malformed fwd. A malformed up or down never reaches it.
                if (more && n >= 1 && strcmp(word, "up") != 0 && strcmp(word, "down") != 0) return more(args, out);
                out += "usage: pdn [up|down LINK (0..3)]\n";
                return false;
            });
    ctl.add("dns", "dns [127.0.0.1:PORT|none]: the DNS server the contexts' queries to 10.0.2.3 and fec0::3 go to",
            [&net](const std::string &args, std::string &out) {
                char word[32] = {};
                char extra = 0;
                // A word over 31 characters leaves its tail in extra, so it is refused rather than
                // cut short.
                const int n = sscanf(args.c_str(), "%31s %c", word, &extra);
                if (n <= 0) {
                    out += "dns " + net.dns() + "\n";
                    return true;
                }
                if (n == 1 && net.set_dns(word)) return true;
                out += "usage: dns [127.0.0.1:PORT|none]\n";
                return false;
            });
}

}  // namespace packet_net
