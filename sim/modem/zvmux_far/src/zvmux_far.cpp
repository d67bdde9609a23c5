// The modem's end of "DATA40_CNTL": the framing, the binding by the port
// mapper, and the hosted services as the USB host's clients.
#include "zvmux_far.h"

#include <stdio.h>

#include <algorithm>

#include "glink_far.h"
#include "modem_data.h"
#include "sim_control.h"
#include "zvmi_service_ids.h"

namespace modem_zvmux {

namespace {

// Carries messages between a channel to the image and the modem's hosted services, acting as a set
// of local clients of those services. A bind from the port mapper stores the endpoint and opens
// the channel; on_rx then checks each packet and refuses it, answers it here or hands it to a
// service. Replies from both sources leave through to_image, which adds the framing. The mutex
// guards the binding, channel number, counters and client set, and is released before calls into
// the link or the services, since answer() comes back to to_image, which locks it again.
constexpr uint32_t kTerminalReady = 0x80000000u, kReadyToReceive = 0x40000000u;
constexpr uint32_t kIntentSize = 8192, kIntents = 8;

uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// Where a request names its endpoint: {service, message, TLV}.
struct EpTlv {
    uint8_t service;
    uint16_t msg;
    uint8_t tlv;
};
// A message without a row here is not checked for its endpoint, so a new request that names one
// needs a row.
constexpr EpTlv kEpTlvs[] = {
    {ZVMI_WDS_SERVICE_ID, ZVMI_WDS_BIND_MUX_PORT_REQ, ZVMI_WDS_TLV_BIND_EP},
    {ZVMI_WDS_SERVICE_ID, ZVMI_WDS_START_NET_REQ, ZVMI_WDS_TLV_EP},
    {ZVMI_WDA_SERVICE_ID, ZVMI_WDA_SET_DATA_FORMAT_REQ, ZVMI_WDA_TLV_EP},
    {ZVMI_WDA_SERVICE_ID, ZVMI_WDA_GET_DATA_FORMAT_REQ, ZVMI_WDA_TLV_GET_EP},
    {ZVMI_WDA_SERVICE_ID, ZVMI_WDA_SET_ZVMAP_REQ, ZVMI_WDA_TLV_ZVMAP_EP},
    {ZVMI_WDA_SERVICE_ID, ZVMI_WDA_GET_ZVMAP_REQ, ZVMI_WDA_TLV_GET_ZVMAP_EP},
    {ZVMI_DFS_SERVICE_ID, ZVMI_DFS_BIND_REQ, ZVMI_DFS_TLV_EP},
    {ZVMI_NIPD_SERVICE_ID, ZVMI_NIPD_BIND_REQ, ZVMI_NIPD_TLV_EP},
    {ZVMI_DINS_SERVICE_ID, ZVMI_DINS_GET_IPV6_REQ, ZVMI_DINS_TLV_EP},
};

// Gives the TLV form of an endpoint, type first and then interface id, each little-endian: {2, 5}
// becomes 02 00 00 00 05 00 00 00.
std::vector<uint8_t> ep_bytes(const std::pair<uint32_t, uint32_t> &ep) {
    std::vector<uint8_t> v(8);
    for (int i = 0; i < 4; ++i) {
        v[i] = uint8_t(ep.first >> (8 * i));
        v[4 + i] = uint8_t(ep.second >> (8 * i));
    }
    return v;
}

}  // namespace

// The length counts all but the first octet, so the smallest packet, 13 octets, carries 12, and
// the upper bound 0x10000 is the largest size a 16-bit length can describe. The fields are filled
// before the length is compared, so *f may be written even when the result is false.
bool decode_frame(const uint8_t *p, size_t n, Frame *f) {
    if (p == nullptr || n < kHeaders || n > 0x10000) return false;
    f->if_type = p[0];
    f->length = le16(p + 1);
    f->flags = p[3];
    f->service = p[4];
    f->client = p[5];
    return f->length == n - 1;
}

// A bare 7-octet message gives length 6 + 7 - 1 = 12 in a 13-octet packet. The message must not
// exceed 65530 octets, or the length no longer fits its two octets.
std::vector<uint8_t> frame(uint8_t service, uint8_t client, uint8_t flags, const std::vector<uint8_t> &message) {
    const size_t length = kFrameHeader + message.size() - 1;
    std::vector<uint8_t> out = {1, uint8_t(length), uint8_t(length >> 8), flags, service, client};
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

// The services' callbacks are in place before the control hook, so a bind that arrives at once
// already has a way out for answers. Each callback captures its service because the address alone
// does not tell which service is speaking.
ZvmuxFar::ZvmuxFar(modem_glink::GlinkFar &far, modem_svc::ModemServices &services) : far_(far), services_(services) {
    for (modem_svc::Service *s : services_.all())
        s->set_local(kNode, [this, s](const modem_svc::Address &to, const std::vector<uint8_t> &m) {
            to_image(to, uint8_t(s->def().service_id), m);
        });
    services_.data().set_control_hook(
        [this](const modem_svc::DataServices::ControlPort &port, bool bound) { on_bind(port, bound); });
}

// The hook goes first so that no new bind can reopen the channel during teardown. The callbacks
// and channel handlers hold this object's pointer, hence they are withdrawn here too.
ZvmuxFar::~ZvmuxFar() {
    services_.data().set_control_hook(nullptr);
    for (modem_svc::Service *s : services_.all()) s->set_local(0, nullptr);
    if (ch_ >= 0) far_.close(ch_);
}

void ZvmuxFar::signals() {
    int ch;
    uint32_t sigs = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        ch = ch_;
        // Bound and reading gives 0xC0000000, bound but not reading 0x80000000, and unbound 0.
        if (ep_) sigs = kTerminalReady | (reading_ ? kReadyToReceive : 0);
    }
    if (ch >= 0) far_.set_signals(ch, sigs);
}

void ZvmuxFar::on_bind(const modem_svc::DataServices::ControlPort &port, bool bound) {
    if (port.name != kChannel) return;
    std::set<uint8_t> gone;
    bool open_now = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (bound) {
            ep_ = std::make_pair(port.ep_type, port.iface_id);
            // The channel is opened on the first bind only. An unbind leaves it open with its
            // signals at 0, and a later bind just raises them again.
            open_now = ch_ < 0;
        } else {
            ep_.reset();
            // Swapping empties the set under the lock, while the services are told afterwards,
            // outside it.
            gone.swap(clients_);
        }
    }
    // The clients of the last binding are gone with it, and their calls.
    for (uint8_t c : gone)
        for (modem_svc::Service *s : services_.all()) s->local_client_gone({kNode, c});
    if (open_now) {
        modem_glink::ChannelHandlers h;
        // If the link reports up before open() has returned, ch_ is still negative and signals()
        // does nothing; the call at the end of on_bind covers that case.
        h.on_state = [this](bool up) {
            if (up) signals();
        };
        h.on_rx = [this](const uint8_t *d, size_t n) { on_rx(d, n); };
        modem_glink::ChannelOptions o;
        o.intents.assign(kIntents, kIntentSize);
        const int ch = far_.open(kChannel, h, o);
        std::lock_guard<std::mutex> g(mu_);
        ch_ = ch;
    }
    signals();
}

// Copies the request's header so that the reply keeps its message id, and changes only the control
// field. Error 48 yields the result pair 1, 48 and error 0 yields 0, 0, placed ahead of the extra
// TLVs.
void ZvmuxFar::answer(uint8_t service, uint8_t client, const modem_svc::Header &req, uint16_t error,
                      const modem_svc::Tlvs &tlvs) {
    modem_svc::Header h = req;
    h.control = modem_svc::kResponse;
    const modem_svc::Tlvs t = modem_svc::Tlvs().result(error ? 1 : 0, error).append(tlvs);
    to_image({kNode, client}, service, modem_svc::message(h, t));
}

void ZvmuxFar::on_rx(const uint8_t *data, size_t size) {
    Frame f;
    modem_svc::Header h;
    std::vector<modem_svc::Tlv> tlvs;
    std::optional<std::pair<uint32_t, uint32_t>> ep;
    {
        std::lock_guard<std::mutex> g(mu_);
        // The later steps use this copy, so a close that arrives midway cannot take the endpoint
        // away from under them.
        ep = ep_;
        if (!ep) {
            ++counters_.unbound;
            return;
        }
        // The order matters: decode_frame guarantees at least 13 octets, which keeps the
        // subtractions after it from wrapping. In a 20-octet packet the frame length must be 19
        // and the message length 7.
        if (!decode_frame(data, size, &f) || !modem_svc::decode_header(data + kFrameHeader, size - kFrameHeader, &h) ||
            h.length != size - kHeaders || !modem_svc::parse(data + kHeaders, size - kHeaders, &tlvs)) {
            ++counters_.malformed;
            return;
        }
        // Counted before the endpoint and service checks, so refused and unknown-service packets
        // are included, and their client ids are remembered too.
        ++counters_.requests;
        clients_.insert(f.client);
    }
    for (const EpTlv &e : kEpTlvs) {
        if (e.service != f.service || e.msg != h.msg) continue;
        const modem_svc::Tlv *t = modem_svc::find(tlvs, e.tlv);
        // A request that leaves the TLV out passes. The vectors are compared whole, so a value of
        // another length is refused like a wrong endpoint.
        if (t != nullptr && t->value != ep_bytes(*ep)) {
            {
                std::lock_guard<std::mutex> g(mu_);
                ++counters_.refused;
            }
            return answer(f.service, f.client, h, kErrWrongEndpoint);
        }
    }
    if (f.service == ZVMI_WDS_SERVICE_ID && h.msg == ZVMI_WDS_GET_LAST_THROUGHPUT_REQ) {
        // One entry per call of these clients: the bound endpoint, the rates.
        std::vector<uint8_t> list = {0};
        for (const modem_svc::DataServices::Call &c : services_.data().calls()) {
            if (c.client.node != kNode || list[0] == ZVMI_WDS_THROUGHPUT_MAX) continue;
            ++list[0];
            const std::vector<uint8_t> e = ep_bytes(*ep);
            list.insert(list.end(), e.begin(), e.end());
            const uint32_t rates[2] = {150000000u, 50000000u};
            list.insert(list.end(), reinterpret_cast<const uint8_t *>(rates), reinterpret_cast<const uint8_t *>(rates) + 8);
        }
        return answer(f.service, f.client, h, 0, modem_svc::Tlvs().add(ZVMI_WDS_TLV_THROUGHPUT, list.data(), list.size()));
    }
    modem_svc::Service *svc = services_.find(f.service);
    if (svc == nullptr) {
        std::lock_guard<std::mutex> g(mu_);
        ++counters_.unknown_service;
        return;
    }
    // The service gets the message without the frame header; the address carries the client id
    // instead, and comes back as to.port in to_image.
    svc->receive({kNode, f.client}, data + kFrameHeader, size - kFrameHeader);
}

void ZvmuxFar::to_image(const modem_svc::Address &to, uint8_t service, const std::vector<uint8_t> &message) {
    std::vector<uint8_t> m = message;
    modem_svc::Header h;
    int ch;
    std::optional<std::pair<uint32_t, uint32_t>> ep;
    {
        std::lock_guard<std::mutex> g(mu_);
        ch = ch_;
        ep = ep_;
        // Raised before the check below, so messages dropped for want of a channel or binding
        // count as well.
        ++counters_.answers;
    }
    if (ch < 0 || !ep) return;
    // The start response names the endpoint the call's packets use.
    if (service == ZVMI_WDS_SERVICE_ID && modem_svc::decode_header(m.data(), m.size(), &h) &&
        h.control == modem_svc::kResponse && h.msg == ZVMI_WDS_START_NET_REQ) {
        std::vector<modem_svc::Tlv> tlvs;
        if (modem_svc::parse(m.data() + modem_svc::kHeaderLen, m.size() - modem_svc::kHeaderLen, &tlvs)) {
            modem_svc::Tlvs t;
            // The TLVs are copied into a new list so the endpoint can be appended and the message
            // built again. If parsing fails, the message goes out as it came.
            for (const modem_svc::Tlv &x : tlvs) t.add(x.type, x.value.data(), x.value.size());
            const std::vector<uint8_t> e = ep_bytes(*ep);
            t.add(ZVMI_WDS_TLV_START_EP, e.data(), e.size());
            m = modem_svc::message(h, t);
        }
    }
    // The temporary packet lives until the end of this statement, so its data stays valid during
    // send().
    far_.send(ch, frame(service, uint8_t(to.port), kFromModem, m).data(), kFrameHeader + m.size());
}

std::optional<std::pair<uint32_t, uint32_t>> ZvmuxFar::bound() {
    std::lock_guard<std::mutex> g(mu_);
    return ep_;
}

ZvmuxFar::Counters ZvmuxFar::counters() {
    std::lock_guard<std::mutex> g(mu_);
    return counters_;
}

std::set<uint8_t> ZvmuxFar::clients() {
    std::lock_guard<std::mutex> g(mu_);
    return clients_;
}

void ZvmuxFar::set_reading(bool on) {
    {
        std::lock_guard<std::mutex> g(mu_);
        reading_ = on;
    }
    // signals() takes the mutex itself, so the block above must have ended. While unbound the
    // choice is merely stored and applies at the next bind.
    signals();
}

std::string ZvmuxFar::describe() {
    // With the lock held here, the members are read directly; calling bound() or counters() would
    // lock the same mutex twice.
    std::lock_guard<std::mutex> g(mu_);
    char line[256];
    if (ep_)
        snprintf(line, sizeof line, "zvmux bound endpoint %u %u%s\n", ep_->first, ep_->second,
                 reading_ ? "" : " (not reading)");
    else
        snprintf(line, sizeof line, "zvmux unbound\n");
    std::string out = line;
    snprintf(line, sizeof line, "requests %llu answers %llu unbound %llu malformed %llu unknown-service %llu refused %llu\n",
             (unsigned long long)counters_.requests, (unsigned long long)counters_.answers,
             (unsigned long long)counters_.unbound, (unsigned long long)counters_.malformed,
             (unsigned long long)counters_.unknown_service, (unsigned long long)counters_.refused);
    return out + line;
}

void add_commands(SimControlSocket &ctl, ZvmuxFar &far) {
    ctl.add("zvmux", "the USB host's data-service clients on \"DATA40_CNTL\": \"zvmux\" (binding, counters), "
                     "\"zvmux read 0|1\" (stop or resume taking what the image sends)",
            [&far](const std::string &args, std::string &out) {
                if (args.empty()) {
                    out += far.describe();
                    return true;
                }
                if (args == "read 0" || args == "read 1") {
                    far.set_reading(args == "read 1");
                    out += far.describe();
                    return true;
                }
                out += "usage: zvmux [read 0|1]\n";
                return false;
            });
}

}  // namespace modem_zvmux
