/*
 * The modem's end of "DATA40_CNTL": a USB host's own client of the data
 * services, reaching them through the image's control relay, written from
 * the framing layout (never from the image's code).
 *
 * A packet: frame header {u8 interface type (1), u16 length of what follows
 * the interface type, u8 flags (0 from the host, 0x80 from the modem), u8
 * service type, u8 client id}, then the service message with its 7-octet
 * header and TLVs, all little-endian.
 *
 * The side is idle until the port mapper is asked (0x20) to bind
 * "DATA40_CNTL" with an endpoint, which it keeps until a close (0x21): the
 * channel then answers with its ready lines up. Each packet goes to the
 * hosted service of its service type as a client {node kNode, port client
 * id}; answers and indications come back in the same framing. A request
 * whose endpoint TLV is not the bound endpoint is refused (error 48) here.
 * The start response (0x20) carries the bound endpoint (TLV 0x14), and the
 * last-throughput request (0xA4) is answered here with one entry per call
 * of these clients, each with the bound endpoint.
 *
 * Packets while unbound, short or inconsistent ones and those for a
 * service the modem does not host are dropped and counted.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "modem_data.h"
#include "modem_services.h"

namespace modem_glink {
class GlinkFar;
}

namespace modem_zvmux {

constexpr const char *kChannel = "DATA40_CNTL";
constexpr uint32_t kNode = 0x5A560001u;   // the address node of these clients
constexpr size_t kFrameHeader = 6, kHeaders = 13;
constexpr uint8_t kFromModem = 0x80;
constexpr uint16_t kErrWrongEndpoint = 48;

struct Frame {
    uint8_t if_type = 1;
    uint16_t length = 0;
    uint8_t flags = 0;
    uint8_t service = 0;
    uint8_t client = 0;
};
// The frame header of a packet: false when shorter than both headers or
// its length disagrees with its size.
bool decode_frame(const uint8_t *p, size_t n, Frame *f);
// A packet of a service message.
std::vector<uint8_t> frame(uint8_t service, uint8_t client, uint8_t flags, const std::vector<uint8_t> &message);

class ZvmuxFar {
public:
    struct Counters {
        uint64_t requests = 0, answers = 0, unbound = 0, malformed = 0, unknown_service = 0, refused = 0;
    };

    ZvmuxFar(modem_glink::GlinkFar &far, modem_svc::ModemServices &services);
    ~ZvmuxFar();
    ZvmuxFar(const ZvmuxFar &) = delete;
    ZvmuxFar &operator=(const ZvmuxFar &) = delete;

    // The endpoint bound now, if any.
    std::optional<std::pair<uint32_t, uint32_t>> bound();
    Counters counters();
    // The clients (their ids) that sent requests since the last bind.
    std::set<uint8_t> clients();
    // Stops (false) taking what the image sends: its ready-to-receive bit
    // goes down, so that the image's side holds its packets.
    void set_reading(bool on);
    // "zvmux bound|unbound ...", the counters.
    std::string describe();

private:
    void on_bind(const modem_svc::DataServices::ControlPort &port, bool bound);
    void on_rx(const uint8_t *data, size_t size);
    void to_image(const modem_svc::Address &to, uint8_t service, const std::vector<uint8_t> &message);
    void answer(uint8_t service, uint8_t client, const modem_svc::Header &req, uint16_t error,
                const modem_svc::Tlvs &tlvs = modem_svc::Tlvs());
    void signals();

    modem_glink::GlinkFar &far_;
    modem_svc::ModemServices &services_;
    std::mutex mu_;
    int ch_ = -1;
    std::optional<std::pair<uint32_t, uint32_t>> ep_;
    bool reading_ = true;
    Counters counters_;
    std::set<uint8_t> clients_;
};

}  // namespace modem_zvmux

class SimControlSocket;

namespace modem_zvmux {
// Adds "zvmux" (describe, "zvmux read 0|1") to a control socket.
void add_commands(SimControlSocket &ctl, ZvmuxFar &far);
}  // namespace modem_zvmux
