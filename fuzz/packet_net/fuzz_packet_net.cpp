// The modem's packet network takes whatever packets the image sends on a
// context, and modem.ctl's pdn and dns commands take any line. The first
// input byte chooses: a packet (the rest of the input) for context 0, or a
// control line. A packet is either passed on or fenced, never both, never
// lost from the counts; a line's reply ends in "ok" or "error: ...".
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "packet_net.h"
#include "fuzz_control_reply.h"
#include "sim_control.h"

namespace {

struct World {
    packet_net::PacketNet net;
    SimControlSocket ctl;
    World() {
        net.set_output([](uint32_t, const uint8_t *, uint32_t) {});
        if (!net.up(0)) __builtin_trap();
        // A DNS server port nothing listens on: queries leave, no answer.
        if (!net.set_dns("127.0.0.1:9")) __builtin_trap();
        packet_net::add_commands(ctl, net);
    }
};

World &world() {
    static World *w = new World;
    return *w;
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    World &w = world();
    if (data[0] & 1) {
        std::string line(reinterpret_cast<const char *>(data + 1), size - 1);
        if (line.find('\n') != std::string::npos) return 0;
        // Contexts made by the line are taken down again (context 0 stays).
        const std::string reply = w.ctl.execute(line);
        if (!fuzz_reply_ends_well(reply)) __builtin_trap();
        for (uint32_t c = 1; c < packet_net::kContexts; ++c) w.net.down(c);
        if (!w.net.stats(0).up) w.net.up(0);
        if (w.net.dns() != "127.0.0.1:9") w.net.set_dns("127.0.0.1:9");
        return 0;
    }
    // The gateway is the host's loopback, where other programs listen: a
    // UDP or TCP packet for it is sent to the discard port, which also
    // spoils its checksum, so that the stack drops it unopened. Queries to
    // the name server go to the discard port as they are.
    std::basic_string<uint8_t> p(data + 1, size - 1);
    static const uint8_t dns4[4] = {10, 0, 2, 3};
    static const uint8_t dns6[16] = {0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
    size_t port_at = 0;
    if (p.size() >= 20 && (p[0] >> 4) == 4 && (p[9] == 6 || p[9] == 17) && memcmp(&p[16], dns4, 4) != 0)
        port_at = (p[0] & 0xF) * 4u + 2;
    if (p.size() >= 40 && (p[0] >> 4) == 6 && (p[6] == 6 || p[6] == 17) && memcmp(&p[24], dns6, 16) != 0)
        port_at = 42;
    if (port_at != 0 && port_at + 2 <= p.size()) {
        p[port_at] = 0;
        p[port_at + 1] = 9;
    }
    const packet_net::PacketNet::Stats before = w.net.stats(0);
    w.net.input(0, p.data(), uint32_t(p.size()));
    const packet_net::PacketNet::Stats after = w.net.stats(0);
    const uint64_t counted = (after.tx - before.tx) + (after.fenced - before.fenced);
    if (size > 1 && counted != 1) __builtin_trap();
    return 0;
}
