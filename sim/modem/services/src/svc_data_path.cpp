// The modem's data-path services beside wireless data: the data-port
// mapper, data format, data filters, non-IP data and internal IPv6.
#include <string.h>

#include <algorithm>

#include "modem_data.h"
#include "nonip_relay.h"
#include "zvmi_service_ids.h"

namespace modem_svc {

namespace {

// The transport part is a u32 protocol and two port records of kPortInfoLen: 4 + 16 + 16 = 36, and
// 70 + 36 = 106. The parsing in host_dfs depends on these three constants agreeing.
constexpr size_t kRuleWire = 106;     // a filter rule: IP part 70 bytes, transport part 36
constexpr size_t kXportAt = 70;
constexpr size_t kPortInfoLen = 16;   // {u64 valid mask, u16 source, range, destination, range}

uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
// Each byte is widened before its shift, since a plain uint8_t becomes an int and a top byte of
// 0x80 or more would be shifted into the sign bit.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t *p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }

// True when the eight bytes at the offset are the endpoint type and interface of this processor.
// The size test comes first, so a short value gives false and nothing is read past its end.
bool data_ep(const std::vector<uint8_t> &v, size_t at = 0) {
    return v.size() >= at + 8 && le32(v.data() + at) == ZVMI_DATA_EP_TYPE && le32(v.data() + at + 4) == ZVMI_DATA_EP_IFACE;
}

// Shared by the bind requests and the IPv6 query. It returns 0 when the endpoint and mux id are
// good, otherwise the error to answer with: malformed for a missing or wrongly sized TLV, invalid
// argument for values out of range. Callers test the result as a condition.
uint16_t check_bind(DataServices &ds, const Request &req, uint8_t ep_tlv, uint8_t mux_tlv) {
    const Tlv *ep = req.tlv(ep_tlv);
    uint8_t mux = 0;
    if (ep == nullptr || ep->value.size() != 8 || !get_u8(req.tlv(mux_tlv), &mux)) return kErrMalformed;
    // Mux ids count from 1 while links count from 0, so the accepted range is 1 to kLinks
    // inclusive.
    return ds.endpoint_known(le32(ep->value.data()), le32(ep->value.data() + 4)) && mux >= 1 && mux <= kLinks
               ? 0
               : kErrInvalidArg;
}

// The control-port list {u8 count, count x {u8 name length, name, u32 type, u32 interface}}.
bool parse_control_ports(const Tlv &t, std::vector<DataServices::ControlPort> *out) {
    // Walks the list with at as the read position. On false, out may already hold the entries read
    // before the bad one, so callers must drop it, as both port handlers do by failing the
    // request.
    const std::vector<uint8_t> &v = t.value;
    if (v.empty()) return false;
    size_t at = 1;
    for (size_t i = 0; i < v[0]; ++i) {
        // The name length is read only after at is known to be inside the value, and the whole
        // entry must fit before any of it is used. A five-letter name takes 1 + 5 + 8 = 14 bytes,
        // so a list of one such port is 15 bytes long.
        if (at >= v.size() || v[at] > ZVMI_DPM_PORT_NAME_MAX || at + 1 + v[at] + 8 > v.size()) return false;
        DataServices::ControlPort c;
        c.name.assign(reinterpret_cast<const char *>(v.data() + at + 1), v[at]);
        at += 1 + v[at];
        c.ep_type = le32(v.data() + at);
        c.iface_id = le32(v.data() + at + 4);
        at += 8;
        out->push_back(c);
    }
    // Bytes left over after the counted entries make the list malformed.
    return at == v.size();
}

// A data-format response's TLV for a request's.
uint8_t answer_type(uint8_t request_type) { return request_type < ZVMI_WDA_TLV_QOS_HDR ? request_type : request_type + 1; }

}  // namespace

void DataServices::host_others(modem_router::RouterFar &router) {
    host_dpm(router);
    host_wda(router);
    host_dfs(router);
    host_nipd(router);
    host_dins(router);
}

// The data-port mapper: the image opens and closes its data and control ports.
void DataServices::host_dpm(modem_router::RouterFar &router) {
    ServiceDef dpm;
    dpm.name = "dpm";
    dpm.service_id = ZVMI_DPM_SERVICE_ID;
    dpm.idl_version = ZVMI_DPM_IDL_MAJOR;
    dpm.messages = {
        {ZVMI_DPM_OPEN_PORT_REQ,
         [this](Service &, const Request &req, Reply reply) {
             std::vector<ControlPort> named;
             if (const Tlv *c = req.tlv(ZVMI_DPM_TLV_CONTROL_PORTS); c != nullptr && !parse_control_ports(*c, &named))
                 return reply.fail(kErrMalformed);
             const Tlv *t = req.tlv(ZVMI_DPM_TLV_HW_DATA_PORTS);
             // A count byte, then 16 bytes for each port: two ports must make exactly 33 bytes.
             // The empty test has to come before value[0] is read.
             if (t == nullptr || t->value.empty() || t->value.size() != 1 + size_t(t->value[0]) * 16)
                 return reply.fail(kErrMalformed);
             // The data ports are this processor's or those of the control ports named with them.
             bool ours = false;
             // Only the first eight bytes of each entry, type and interface, are compared. A count
             // of 0 passes the size test above but leaves ours false, so it is refused as an
             // invalid argument.
             for (size_t i = 0; i < t->value[0]; ++i) {
                 const uint8_t *ep = t->value.data() + 1 + i * 16;
                 ours |= data_ep(t->value, 1 + i * 16);
                 for (const ControlPort &c : named) ours |= c.ep_type == le32(ep) && c.iface_id == le32(ep + 4);
             }
             if (!ours) return reply.fail(kErrInvalidArg);
             ControlHook hook;
             bool fails = false;
             {
                 // A pending failure is used up by one well-formed request and leaves the port
                 // list and the opened count as they were. Requests refused earlier do not consume
                 // it.
                 std::lock_guard<std::mutex> g(mu_);
                 fails = port_fails_ > 0;
                 if (fails) --port_fails_;
             }
             if (fails) return reply.fail(kErrInternal);
             {
                 std::lock_guard<std::mutex> g(mu_);
                 ++ports_opened_;
                 for (const ControlPort &c : named) {
                     // Opening a name again replaces its entry, so control_ports_ holds a name
                     // once, with the endpoint given last.
                     std::erase_if(control_ports_, [&](const ControlPort &o) { return o.name == c.name; });
                     control_ports_.push_back(c);
                 }
                 // The hook is copied under the lock and called after it is released, so it may
                 // call back into DataServices without blocking on mu_.
                 hook = control_hook_;
             }
             // The channel is ready for the image before it hears the answer.
             if (hook)
                 for (const ControlPort &c : named) hook(c, true);
             reply.ok();
         }},
        {ZVMI_DPM_CLOSE_PORT_REQ,
         [this](Service &, const Request &req, Reply reply) {
             std::vector<ControlPort> named;
             if (const Tlv *c = req.tlv(ZVMI_DPM_TLV_CONTROL_PORTS); c != nullptr && !parse_control_ports(*c, &named))
                 return reply.fail(kErrMalformed);
             ControlHook hook;
             {
                 std::lock_guard<std::mutex> g(mu_);
                 ++ports_closed_;
                 for (const ControlPort &c : named)
                     std::erase_if(control_ports_, [&](const ControlPort &o) { return o.name == c.name; });
                 hook = control_hook_;
             }
             // Closing runs in the opposite order to opening: the client has its answer before the
             // hook is told that the channel goes.
             reply.ok();
             if (hook)
                 for (const ControlPort &c : named) hook(c, false);
         }},
    };
    dpm_ = std::make_unique<Service>(router, dpm);
}

// Data format: the values set are kept and answered back with the uplink limits.
void DataServices::host_wda(modem_router::RouterFar &router) {
    ServiceDef wda;
    wda.name = "wda";
    wda.service_id = ZVMI_WDA_SERVICE_ID;
    wda.idl_version = ZVMI_WDA_IDL_MAJOR;
    // Builds the answer for both the set and the get request. It takes mu_ itself, so callers must
    // have released the lock. A forced downlink aggregation value, when present, replaces the
    // client's in the answer only; the stored value stays.
    auto format_answer = [this](const std::map<uint8_t, uint32_t> &values) {
        std::optional<uint32_t> dl;
        {
            std::lock_guard<std::mutex> g(mu_);
            dl = format_.answer_dl_agg;
        }
        Tlvs t;
        for (const auto &[type, value] : values)
            t.u32(answer_type(type), type == ZVMI_WDA_TLV_DL_AGG && dl ? *dl : value);
        t.u32(ZVMI_WDA_RTLV_UL_MAX_DGRAMS, ZVMI_WDA_UL_MAX_DGRAMS).u32(ZVMI_WDA_RTLV_UL_MAX_SIZE, ZVMI_WDA_UL_MAX_SIZE);
        return t;
    };
    wda.messages = {
        {ZVMI_WDA_SET_DATA_FORMAT_REQ,
         [this, format_answer](Service &, const Request &req, Reply reply) {
             // Values are gathered here first and stored only when every TLV has been read, so a
             // malformed one late in the request changes nothing. A type sent twice keeps its last
             // value.
             std::map<uint8_t, uint32_t> sent;
             for (const Tlv &t : req.tlvs) {
                 if (t.type == ZVMI_WDA_TLV_EP) {
                     if (t.value.size() != 8) return reply.fail(kErrMalformed);
                     if (!endpoint_known(le32(t.value.data()), le32(t.value.data() + 4)))
                         return reply.fail(kErrInvalidArg);
                     continue;
                 }
                 // TLVs outside the known range, and 0x14 within it, are passed over without an
                 // error and are not echoed in the answer.
                 if (t.type < ZVMI_WDA_TLV_QOS || t.type > ZVMI_WDA_TLV_FLOW_CTL || t.type == 0x14) continue;
                 uint32_t v = 0;
                 if (!get_u32(&t, &v)) return reply.fail(kErrMalformed);
                 sent[t.type] = v;
             }
             {
                 std::lock_guard<std::mutex> g(mu_);
                 for (const auto &[type, value] : sent) format_.values[type] = value;
             }
             // The answer carries just the values of this request, while the get request below
             // answers with everything stored so far.
             reply.ok(format_answer(sent));
         }},
        {ZVMI_WDA_GET_DATA_FORMAT_REQ,
         [this, format_answer](Service &, const Request &req, Reply reply) {
             const Tlv *ep = req.tlv(ZVMI_WDA_TLV_GET_EP);
             if (ep != nullptr && ep->value.size() != 8) return reply.fail(kErrMalformed);
             std::map<uint8_t, uint32_t> values;
             {
                 std::lock_guard<std::mutex> g(mu_);
                 values = format_.values;
             }
             reply.ok(format_answer(values));
         }},
        {ZVMI_WDA_SET_ZVMAP_REQ,
         [](Service &, const Request &req, Reply reply) {
             uint32_t ibfc = 0;
             const Tlv *t = req.tlv(ZVMI_WDA_TLV_IBFC);
             // The TLV is optional: absent, the answer is empty; present, it must be a u32 and is
             // echoed. Nothing is stored.
             if (t != nullptr && !get_u32(t, &ibfc)) return reply.fail(kErrMalformed);
             Tlvs out;
             if (t != nullptr) out.u32(ZVMI_WDA_TLV_IBFC, ibfc);
             reply.ok(out);
         }},
    };
    wda_ = std::make_unique<Service>(router, wda);
}

// Data filters: rules added get handles, removed by them.
void DataServices::host_dfs(modem_router::RouterFar &router) {
    ServiceDef dfs;
    dfs.name = "dfs";
    dfs.service_id = ZVMI_DFS_SERVICE_ID;
    dfs.idl_version = ZVMI_DFS_IDL_MAJOR;
    // Serves both add requests, which differ only in the exception flag kept with the rule. The
    // answer has two lists in request order: the handles, and pairs of handle and precedence.
    auto add_filters = [this](const Request &req, Reply reply, bool exception) {
        const Tlv *t = req.tlv(ZVMI_DFS_TLV_RULES);
        // One rule makes 1 + 106 = 107 bytes and two make 213. Because the size must match
        // exactly, the fixed offsets in the loop stay inside the value.
        if (t == nullptr || t->value.empty() || t->value.size() != 1 + size_t(t->value[0]) * kRuleWire)
            return reply.fail(kErrMalformed);
        const size_t n = t->value[0];
        // A count of 0 with no rules is well formed in size, so it is refused here as an argument
        // error.
        if (n == 0) return reply.fail(kErrInvalidArg);
        // Both lists open with the count byte. For n rules, handles grows to 1 + 4n bytes and
        // entries to 1 + 8n.
        std::vector<uint8_t> handles{uint8_t(n)}, entries{uint8_t(n)};
        {
            // The lock spans the whole batch, so its handles are consecutive and no removal sees
            // half of it.
            std::lock_guard<std::mutex> g(mu_);
            for (size_t i = 0; i < n; ++i) {
                const uint8_t *r = t->value.data() + 1 + i * kRuleWire;
                Rule rule;
                rule.ip_version = uint8_t(le32(r));
                rule.protocol = le32(r + kXportAt);
                // The first port record starts at 70 + 4 = 74. For UDP the second one is read
                // instead, at 74 + 16 = 90, and it ends at 106, the last byte of the rule.
                const uint8_t *port = r + kXportAt + 4 + (rule.protocol == ZVMI_DFS_PROTO_UDP ? kPortInfoLen : 0);
                rule.mask = le64(port);
                // Within a record the mask takes bytes 0 to 7 and the source pair 8 to 11, which
                // is why the destination port is at 12 and its range at 14.
                rule.dst_port = le16(port + 12);
                rule.dst_range = le16(port + 14);
                rule.handle = next_filter_++;
                rule.exception = exception;
                rules_.push_back(rule);
                for (int b = 0; b < 4; ++b) handles.push_back(uint8_t(rule.handle >> (8 * b)));
                for (int b = 0; b < 4; ++b) entries.push_back(uint8_t(rule.handle >> (8 * b)));
                for (int b = 0; b < 4; ++b) entries.push_back(uint8_t(i >> (8 * b)));   // precedence
            }
        }
        reply.ok(Tlvs()
                     .add(ZVMI_DFS_TLV_HANDLES, handles.data(), handles.size())
                     .add(ZVMI_DFS_TLV_ENTRIES, entries.data(), entries.size()));
    };
    dfs.messages = {
        {ZVMI_DFS_BIND_REQ,
         [this](Service &, const Request &req, Reply reply) {
             uint32_t pref = 0;
             // A missing preference is reported before a bad endpoint, and a preference other than
             // 4 or 6 only after it. The bind is checked but leaves no state behind.
             if (!get_u32(req.tlv(ZVMI_DFS_TLV_IP_PREF), &pref)) return reply.fail(kErrMalformed);
             if (const uint16_t err = check_bind(*this, req, ZVMI_DFS_TLV_EP, ZVMI_DFS_TLV_MUX_ID)) return reply.fail(err);
             if (pref != 4 && pref != 6) return reply.fail(kErrInvalidArg);
             reply.ok();
         }},
        {ZVMI_DFS_ADD_PDN_FILTERS_REQ,
         [add_filters](Service &, const Request &req, Reply reply) { add_filters(req, reply, false); }},
        {ZVMI_DFS_ADD_MO_EX_FILTERS_REQ,
         [add_filters](Service &, const Request &req, Reply reply) { add_filters(req, reply, true); }},
        {ZVMI_DFS_REMOVE_FILTERS_REQ,
         [this](Service &, const Request &req, Reply reply) {
             const Tlv *t = req.tlv(ZVMI_DFS_TLV_REMOVE);
             if (t == nullptr || t->value.empty() || t->value.size() != 1 + size_t(t->value[0]) * 4)
                 return reply.fail(kErrMalformed);
             // Removal is all or nothing. Each handle is looked up first, and the first unknown
             // one ends the loop, so rules_ is untouched when the request fails. A handle listed
             // twice does no harm, as nothing is erased until the lookups are done.
             bool known = true;
             {
                 // The check and the erase share one lock, so a handle found here cannot be
                 // removed by another request in between.
                 std::lock_guard<std::mutex> g(mu_);
                 std::vector<uint32_t> handles;
                 for (size_t i = 0; i < t->value[0] && known; ++i) {
                     const uint32_t h = le32(t->value.data() + 1 + 4 * i);
                     known = std::any_of(rules_.begin(), rules_.end(), [&](const Rule &r) { return r.handle == h; });
                     handles.push_back(h);
                 }
                 if (known)
                     rules_.erase(std::remove_if(rules_.begin(), rules_.end(),
                                                 [&](const Rule &r) {
                                                     return std::find(handles.begin(), handles.end(), r.handle) !=
                                                            handles.end();
                                                 }),
                                  rules_.end());
             }
             if (!known) return reply.fail(kErrInvalidHandle);
             reply.ok();
         }},
    };
    dfs_ = std::make_unique<Service>(router, dfs);
}

// Non-IP data: uplink goes to the relay when one is set, else comes back.
void DataServices::host_nipd(modem_router::RouterFar &router) {
    ServiceDef nipd;
    nipd.name = "nipd";
    nipd.service_id = ZVMI_NIPD_SERVICE_ID;
    nipd.idl_version = ZVMI_NIPD_IDL_MAJOR;
    nipd.messages = {
        {ZVMI_NIPD_REG_IND_REQ,
         [this](Service &, const Request &req, Reply reply) {
             uint8_t on = 0;
             if (!get_u8(req.tlv(ZVMI_NIPD_TLV_REPORT), &on)) return reply.fail(kErrMalformed);
             {
                 std::lock_guard<std::mutex> g(mu_);
                 // Both branches can be repeated: a second registration, or a removal without one,
                 // leaves the set as it should be.
                 if (on) nipd_registered_.insert(req.client);
                 else nipd_registered_.erase(req.client);
             }
             reply.ok();
         }},
        {ZVMI_NIPD_BIND_REQ,
         [this](Service &, const Request &req, Reply reply) {
             if (const uint16_t err = check_bind(*this, req, ZVMI_NIPD_TLV_EP, ZVMI_NIPD_TLV_MUX_ID)) return reply.fail(err);
             reply.ok();
         }},
        {ZVMI_NIPD_GET_STATS_REQ,
         [](Service &svc, const Request &, Reply reply) {
             uint32_t sent = 0;
             for (const Header &h : svc.requests()) sent += h.msg == ZVMI_NIPD_UPLINK_REQ;
             reply.ok(Tlvs().u32(ZVMI_NIPD_TLV_TX_PKTS, sent).u32(ZVMI_NIPD_TLV_RX_PKTS, sent));
         }},
        {ZVMI_NIPD_GET_CAPABILITY_REQ,
         [](Service &, const Request &, Reply reply) {
             reply.ok(Tlvs().u32(ZVMI_NIPD_TLV_INTERCONNECT, kInterconnect));
         }},
        {ZVMI_NIPD_UPLINK_REQ,
         [this](Service &svc, const Request &req, Reply reply) {
             const Tlv *t = req.tlv(ZVMI_NIPD_TLV_DATA);
             // The data starts with its own u16 length, which must match the rest exactly: 5 bytes
             // of payload make a value of 7. A length of 0 is accepted and gives an empty message.
             if (t == nullptr || t->value.size() < 2 || t->value.size() != 2 + size_t(le16(t->value.data())))
                 return reply.fail(kErrMalformed);
             if (t->value.size() - 2 > ZVMI_NIPD_DATA_MAX) return reply.fail(kErrInvalidArg);
             bool suspended = false;
             {
                 std::lock_guard<std::mutex> g(mu_);
                 suspended = nipd_suspended_;
             }
             if (suspended) return reply.fail(kErrFlowSuspended);
             // The request is answered before anything comes back, so the client sees its uplink
             // accepted ahead of the downlink that the echo produces.
             reply.ok();
             std::shared_ptr<NonipRelay> relay;
             {
                 std::lock_guard<std::mutex> g(mu_);
                 // Taking a shared pointer keeps this relay alive through the send even if the
                 // mode is switched meanwhile, and lets the send run without mu_. The relay gets
                 // the payload without the two length bytes; the echo below returns the value with
                 // them.
                 relay = relay_;
             }
             if (relay != nullptr) {
                 relay->send(req.client, t->value.data() + 2, t->value.size() - 2);
                 return;
             }
             // The network answers with the same bytes.
             svc.indicate(req.client, ZVMI_NIPD_DOWNLINK_IND, Tlvs().add(ZVMI_NIPD_TLV_DATA, t->value.data(), t->value.size()));
         }},
    };
    nipd.on_client_gone = [this](const Address &client) {
        std::lock_guard<std::mutex> g(mu_);
        nipd_registered_.erase(client);
    };
    nipd_ = std::make_unique<Service>(router, nipd);
}

// Internal IPv6: one address per link.
void DataServices::host_dins(modem_router::RouterFar &router) {
    ServiceDef dins;
    dins.name = "dins";
    dins.service_id = ZVMI_DINS_SERVICE_ID;
    dins.idl_version = ZVMI_DINS_IDL_MAJOR;
    dins.messages = {
        {ZVMI_DINS_GET_IPV6_REQ,
         [this](Service &, const Request &req, Reply reply) {
             if (const uint16_t err = check_bind(*this, req, ZVMI_DINS_TLV_EP, ZVMI_DINS_TLV_MUX_ID)) return reply.fail(err);
             uint8_t mux = 0;
             // check_bind has already read this TLV and bounded it, so the result needs no test
             // here.
             get_u8(req.tlv(ZVMI_DINS_TLV_MUX_ID), &mux);
             // fec0::1:<mux>15, one internal address per link.
             uint8_t addr[16] = {0xFE, 0xC0};
             // Bytes 12 and 13 form the group 1, bytes 14 and 15 the last group. Mux 3 therefore
             // gives fec0::1:315.
             addr[13] = 1;
             addr[14] = mux;
             addr[15] = 0x15;
             reply.ok(Tlvs().add(ZVMI_DINS_TLV_ADDR, addr, sizeof addr));
         }},
    };
    dins_ = std::make_unique<Service>(router, dins);
}

bool DataServices::set_nonip_relay(const std::string &host, uint16_t port) {
    // The relay's callback keeps this bare pointer, so host_nipd must have run before a relay is
    // set, and the service must outlive the relay.
    Service *nipd = nipd_.get();
    RelayClock clock;
    {
        std::lock_guard<std::mutex> g(mu_);
        clock = relay_clock_;
    }
    auto relay = NonipRelay::make(host, port, [nipd](const Address &client, const uint8_t *data, size_t len) {
        if (len > ZVMI_NIPD_DATA_MAX) return;   // more than a downlink message holds
        // Restores the u16 length that the uplink handler stripped: an answer of 300 bytes goes
        // out as 2C 01 and then the data.
        std::vector<uint8_t> v(2 + len);
        v[0] = uint8_t(len);
        v[1] = uint8_t(len >> 8);
        if (len > 0) memcpy(v.data() + 2, data, len);
        nipd->indicate(client, ZVMI_NIPD_DOWNLINK_IND, Tlvs().add(ZVMI_NIPD_TLV_DATA, v.data(), v.size()));
    }, std::move(clock));
    // When no relay can be made, the function leaves before touching relay_, so the mode that was
    // in force stays.
    if (relay == nullptr) return false;
    // Declared outside the locked block so that the old relay is released after mu_ is. If its
    // shutdown waited for work that needs mu_, releasing it under the lock would deadlock.
    std::shared_ptr<NonipRelay> old;
    {
        std::lock_guard<std::mutex> g(mu_);
        old.swap(relay_);
        relay_ = std::move(relay);
    }
    return true;   // the old relay stops as the last holder lets it go
}

void DataServices::set_relay_clock(RelayClock clock) {
    // The clock is handed over when a relay is made, so a change here applies from the next
    // set_nonip_relay on.
    std::lock_guard<std::mutex> g(mu_);
    relay_clock_ = std::move(clock);
}

void DataServices::set_nonip_echo() {
    // Must stay above the lock guard: locals are destroyed in reverse order, so the mutex is
    // released first and the old relay let go after it.
    std::shared_ptr<NonipRelay> old;
    std::lock_guard<std::mutex> g(mu_);
    old.swap(relay_);
}

std::string DataServices::nonip_mode() {
    std::lock_guard<std::mutex> g(mu_);
    return relay_ != nullptr ? "relay " + relay_->endpoint() : "echo";
}

}  // namespace modem_svc
