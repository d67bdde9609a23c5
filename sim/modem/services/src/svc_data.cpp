// The modem's data services on the simulated cell.
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <utility>

#include "modem_data.h"
#include "zvmi_service_ids.h"

namespace modem_svc {

namespace {

// Addresses are kept as numbers with the first octet on top: 0x0A000202 is 10.0.2.2. Tlvs::u32
// sends the lowest byte first, so it goes out as 02 02 00 0A.
constexpr uint32_t kIpv4Mask = 0xFFFFFF00, kIpv4Gw = 0x0A000202, kIpv4Dns = 0x0A000203;
constexpr uint32_t kMtu = 1500;
constexpr uint16_t kVerboseInternal = ZVMI_WDS_VERBOSE_TYPE_INTERNAL, kVerbose3gpp = 3;
constexpr uint16_t kReasonDetached = 8, kReasonClientEnd = 2;

// fec0::<last>, and with a prefix length.
std::vector<uint8_t> ipv6(uint8_t last) {
    std::vector<uint8_t> a(16, 0);
    a[0] = 0xFE;
    a[1] = 0xC0;
    a[15] = last;
    return a;
}
std::vector<uint8_t> ipv6_prefixed(uint8_t last) {
    std::vector<uint8_t> a = ipv6(last);
    // The prefix length follows the 16 address bytes, which makes 17 in all.
    a.push_back(64);
    return a;
}

// Packs type and reason as two little-endian 16-bit values, so type 3 with reason 8 becomes 03 00
// 08 00. The result is a whole TLV, ready for append().
Tlvs verbose(uint8_t tlv, uint16_t type, uint16_t reason) {
    uint8_t v[4] = {uint8_t(type), uint8_t(type >> 8), uint8_t(reason), uint8_t(reason >> 8)};
    return Tlvs().add(tlv, v, 4);
}

// Builds the indication that follows a started call. Family is 4, 6 or 8 (non-IP); address4
// matters only for 4, and family 8 gets neither addresses nor gateway.
Tlvs connected(uint8_t family, uint32_t address4) {
    const uint8_t status[5] = {ZVMI_WDS_STATUS_CONNECTED, 0, 0, 0, 0};
    Tlvs t;
    t.add(ZVMI_WDS_TLV_CONN_STATUS, status, 5).u8(ZVMI_WDS_TLV_IP_FAMILY, family).u16(ZVMI_WDS_TLV_TECHNOLOGY,
                                                                                     ZVMI_WDS_TECH_LTE);
    // The mask must agree with the TLVs added below: MTU and family are sent for each family,
    // while address, gateway and DNS are flagged only when they follow.
    uint32_t mask = ZVMI_WDS_CHANGED_MTU | ZVMI_WDS_CHANGED_FAMILY;
    if (family != 8) mask |= ZVMI_WDS_CHANGED_ADDR | ZVMI_WDS_CHANGED_GW | ZVMI_WDS_CHANGED_DNS;
    t.u32(ZVMI_WDS_TLV_CHANGED_MASK, mask);
    if (family == 4) {
        t.u32(ZVMI_WDS_TLV_IPV4_ADDR, address4)
            .u32(ZVMI_WDS_TLV_IPV4_GW, kIpv4Gw)
            .u32(ZVMI_WDS_TLV_IPV4_MASK, kIpv4Mask)
            .u32(ZVMI_WDS_TLV_IPV4_DNS1, kIpv4Dns);
    } else if (family == 6) {
        // The address and gateway carry a prefix length (17 bytes) but the DNS server does not (16
        // bytes).
        const auto addr = ipv6_prefixed(0x15), gw = ipv6_prefixed(0x02), dns = ipv6(0x03);
        t.add(ZVMI_WDS_TLV_IPV6_ADDR, addr.data(), addr.size())
            .add(ZVMI_WDS_TLV_IPV6_GW, gw.data(), gw.size())
            .add(ZVMI_WDS_TLV_IPV6_DNS1, dns.data(), dns.size());
    }
    return t.u32(ZVMI_WDS_TLV_MTU, kMtu);
}

Tlvs disconnected(uint8_t family, uint16_t type, uint16_t reason) {
    const uint8_t status[5] = {ZVMI_WDS_STATUS_DISCONNECTED, 0, 0, 0, 0};
    return Tlvs()
        .add(ZVMI_WDS_TLV_CONN_STATUS, status, 5)
        .append(verbose(ZVMI_WDS_TLV_IND_VERBOSE_REASON, type, reason))
        .u8(ZVMI_WDS_TLV_IP_FAMILY, family);
}

// Characters of a text TLV, at most max and without a NUL.
bool get_text(const Tlv *t, size_t max, std::string *out) {
    // max itself is allowed and so is an empty text; callers that need a name test for that
    // themselves. On failure *out is untouched.
    if (t == nullptr || t->value.size() > max) return false;
    if (std::find(t->value.begin(), t->value.end(), 0) != t->value.end()) return false;
    out->assign(t->value.begin(), t->value.end());
    return true;
}

// APN names match without regard to case, so "IMS" and "ims" name the same entry.
bool same_apn(const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The endpoint TLV must name {5, 0} or a bound control port's endpoint.
bool data_ep(DataServices &ds, const Tlv *t) {
    if (t == nullptr || t->value.size() != 8) return false;
    uint32_t type, iface;
    // memcpy because the TLV's bytes have no promised alignment for a 32-bit read. The first word
    // is the endpoint type, the second the interface.
    memcpy(&type, t->value.data(), 4);
    memcpy(&iface, t->value.data() + 4, 4);
    return ds.endpoint_known(type, iface);
}

// A bind request {endpoint, mux id 1..4}: 0 or the error to answer.
uint16_t check_bind(DataServices &ds, const Request &req, uint8_t ep_tlv, uint8_t mux_tlv, uint8_t *mux) {
    // An absent endpoint is a malformed request, while one of the wrong size or not known is an
    // invalid argument. The check takes mu_ through endpoint_known(), so callers must not hold it.
    if (!data_ep(ds, req.tlv(ep_tlv))) return req.tlv(ep_tlv) == nullptr ? kErrMalformed : kErrInvalidArg;
    if (!get_u8(req.tlv(mux_tlv), mux)) return kErrMalformed;
    // Mux ids count from 1 while links count from 0, so mux id 1 is link 0 and kLinks is the
    // highest id accepted.
    return *mux >= 1 && *mux <= kLinks ? 0 : kErrInvalidArg;
}

}  // namespace

DataServices::DataServices(modem_router::RouterFar &router) {
    host_wds(router);
    host_others(router);
}

DataServices::~DataServices() = default;

// Replaces the whole set at once. Users copy the hooks under the lock and call them after it is
// released, so a call already under way may still use the old set.
void DataServices::set_hooks(Hooks hooks) {
    std::lock_guard<std::mutex> g(mu_);
    hooks_ = std::move(hooks);
}

std::vector<Service *> DataServices::all() {
    return {wds_.get(), nipd_.get(), dins_.get(), dpm_.get(), wda_.get(), dfs_.get()};
}

// ---- wireless data --------------------------------------------------------------

void DataServices::host_wds(modem_router::RouterFar &router) {
    ServiceDef def;
    def.name = "wds";
    def.service_id = ZVMI_WDS_SERVICE_ID;
    def.idl_version = ZVMI_WDS_IDL_MAJOR;
    // For requests that need nothing but a success answer; their TLVs are not looked at.
    auto ok = [](Service &, const Request &, Reply reply) { reply.ok(); };
    def.messages = {
        {ZVMI_WDS_RESET_REQ, ok},
        {ZVMI_WDS_SET_EVENT_REPORT_REQ,
         [this](Service &, const Request &req, Reply reply) {
             uint8_t on = 0;
             const Tlv *t = req.tlv(ZVMI_WDS_TLV_REPORT_BEARER);
             // The TLV is optional: without it the request succeeds and the client's setting stays
             // as it was, but with a wrong size it is refused.
             if (t != nullptr && !get_u8(t, &on)) return reply.fail(kErrMalformed);
             {
                 std::lock_guard<std::mutex> g(mu_);
                 if (t != nullptr) clients_[req.client].bearer_reports = on != 0;
             }
             reply.ok();
         }},
        {ZVMI_WDS_ABORT_REQ,
         [this](Service &, const Request &req, Reply reply) {
             uint16_t txn = 0;
             if (!get_u16(req.tlv(ZVMI_WDS_TLV_TXN), &txn)) return reply.fail(kErrMalformed);
             // Links to bring down are gathered under the lock and handed to free_links() after
             // it, because free_links() locks mu_ itself and calls out to a hook.
             std::vector<uint32_t> freed;
             bool aborted = false;
             {
                 std::lock_guard<std::mutex> g(mu_);
                 // The client is matched along with the transaction, as two clients may use the
                 // same number. Only starts still waiting in held_ can be aborted; one already
                 // answered gets kErrInvalidTxn.
                 auto it = std::find_if(held_.begin(), held_.end(), [&](const Held &h) {
                     return h.call.client == req.client && h.call.txn == txn;
                 });
                 if (it != held_.end()) {
                     // The start is never answered; its link goes when no other call holds it.
                     remove_call_locked(it->call.handle, &freed);
                     held_.erase(it);
                     aborted = true;
                 }
             }
             free_links(freed);
             if (aborted) reply.ok();
             else reply.fail(kErrInvalidTxn);
         }},
        {ZVMI_WDS_START_NET_REQ, [this](Service &, const Request &req, Reply reply) { on_start(req, reply); }},
        {ZVMI_WDS_STOP_NET_REQ,
         [this](Service &, const Request &req, Reply reply) {
             uint32_t handle = 0;
             if (!get_u32(req.tlv(ZVMI_WDS_TLV_PKT_HANDLE), &handle)) return reply.fail(kErrMalformed);
             std::optional<Call> call;
             std::vector<uint32_t> freed;
             {
                 std::lock_guard<std::mutex> g(mu_);
                 auto it = std::find_if(calls_.begin(), calls_.end(), [&](const Call &c) {
                     // A client can stop only its own call, and only after the start was answered,
                     // which is when it learns the handle.
                     return c.handle == handle && c.client == req.client && c.answered;
                 });
                 if (it != calls_.end()) {
                     // Copied before removal, since the indication below still needs the client
                     // and family of the erased entry.
                     call = *it;
                     remove_call_locked(handle, &freed);
                 }
             }
             if (!call) return reply.fail(kErrInvalidHandle);
             // The client sees the answer first, then the disconnect indication, and only then
             // does the link go down if this was its last call.
             reply.ok();
             wds_->indicate(call->client, ZVMI_WDS_PKT_SRVC_STATUS_IND,
                            disconnected(call->family, kVerboseInternal, kReasonClientEnd));
             free_links(freed);
         }},
        {ZVMI_WDS_GET_PKT_STATS_REQ,
         [this](Service &, const Request &req, Reply reply) {
             uint32_t mask = 0;
             if (!get_u32(req.tlv(ZVMI_WDS_TLV_STATS_MASK), &mask)) return reply.fail(kErrMalformed);
             std::optional<uint32_t> link;
             Counters base;
             {
                 std::lock_guard<std::mutex> g(mu_);
                 // The scan does not stop at a match, so with several calls the link of the
                 // client's latest one is reported.
                 for (const Call &c : calls_)
                     if (c.client == req.client && c.answered) link = c.link;
                 base = clients_[req.client].baseline;
             }
             if (!link) return reply.fail(kErrNoCall);
             // counters() takes mu_, which is not recursive, so it has to run after the block
             // above has released it.
             const Counters c = counters(*link);
             Tlvs t;
             // Each mask bit asks for one counter, given relative to the client's last reset: 120
             // packets on the link with a baseline of 100 is answered as 20. The link's own
             // counters are never changed, so other clients on it are unaffected.
             if (mask & 0x001) t.u32(ZVMI_WDS_TLV_TX_PKTS, uint32_t(c.tx_pkts - base.tx_pkts));
             if (mask & 0x002) t.u32(ZVMI_WDS_TLV_RX_PKTS, uint32_t(c.rx_pkts - base.rx_pkts));
             if (mask & 0x040) t.u64(ZVMI_WDS_TLV_TX_BYTES, c.tx_bytes - base.tx_bytes);
             if (mask & 0x080) t.u64(ZVMI_WDS_TLV_RX_BYTES, c.rx_bytes - base.rx_bytes);
             if (mask & 0x100) t.u32(ZVMI_WDS_TLV_TX_DROPPED, uint32_t(c.tx_dropped - base.tx_dropped));
             if (mask & 0x200) t.u32(ZVMI_WDS_TLV_RX_DROPPED, uint32_t(c.rx_dropped - base.rx_dropped));
             reply.ok(t);
         }},
        {ZVMI_WDS_RESET_PKT_STATS_REQ,
         [this](Service &, const Request &req, Reply reply) {
             std::optional<uint32_t> link;
             {
                 std::lock_guard<std::mutex> g(mu_);
                 for (const Call &c : calls_)
                     if (c.client == req.client && c.answered) link = c.link;
             }
             // A reset without an answered call still succeeds and puts the baseline back to zero.
             const Counters c = link ? counters(*link) : Counters();
             {
                 std::lock_guard<std::mutex> g(mu_);
                 // Resetting only remembers the present totals for this client; later statistics
                 // subtract them.
                 clients_[req.client].baseline = c;
             }
             reply.ok();
         }},
        {ZVMI_WDS_GET_BEARER_TECH_REQ,
         [](Service &, const Request &, Reply reply) {
             const uint32_t bearer[3] = {2, 0x20, 0};   // 3GPP, LTE, no service options
             reply.ok(Tlvs().add(ZVMI_WDS_TLV_BEARER, bearer, sizeof bearer));
         }},
        {ZVMI_WDS_GET_BEARER_TECH_EX_REQ,
         [](Service &, const Request &, Reply reply) {
             uint8_t v[16] = {};
             v[0] = 1;      // 3GPP
             v[4] = 0x08;   // LTE
             reply.ok(Tlvs().add(ZVMI_WDS_TLV_BEARER_EX, v, sizeof v));
         }},
        {ZVMI_WDS_BIND_MUX_PORT_REQ,
         [this](Service &, const Request &req, Reply reply) {
             uint8_t mux = 0;
             if (const uint16_t err = check_bind(*this, req, ZVMI_WDS_TLV_BIND_EP, ZVMI_WDS_TLV_BIND_MUX_ID, &mux))
                 return reply.fail(err);
             {
                 std::lock_guard<std::mutex> g(mu_);
                 // Binding does not reserve the link. on_start() prefers it if it is free, and
                 // event_report() sends that link's reports to this client.
                 clients_[req.client].mux_id = mux;
             }
             reply.ok();
         }},
        {ZVMI_WDS_SET_XFER_STATUS_REQ,
         [](Service &, const Request &req, Reply reply) {
             uint64_t v = 0;
             // The value is checked for its size and not kept.
             if (!get_u64(req.tlv(ZVMI_WDS_TLV_XFER_VALUE), &v)) return reply.fail(kErrMalformed);
             reply.ok();
         }},
        {ZVMI_WDS_GET_IPV6_EXT_REQ,
         [this](Service &, const Request &req, Reply reply) {
             bool v6 = false;
             {
                 std::lock_guard<std::mutex> g(mu_);
                 // Only an answered IPv6 call of this client counts; a held start does not.
                 for (const Call &c : calls_) v6 |= c.client == req.client && c.answered && c.family == 6;
             }
             if (!v6) return reply.fail(kErrNoCall);
             // A count byte of 1 and then the 17-byte prefixed address, 18 bytes in all. It is the
             // same address that connected() reports.
             std::vector<uint8_t> list{1};
             const auto a = ipv6_prefixed(0x15);
             list.insert(list.end(), a.begin(), a.end());
             reply.ok(Tlvs().add(ZVMI_WDS_TLV_IPV6_LIST, list.data(), list.size()));
         }},
        {ZVMI_WDS_GET_SPLMN_RATE_REQ,
         [this](Service &, const Request &, Reply reply) {
             std::optional<uint32_t> rate;
             {
                 std::lock_guard<std::mutex> g(mu_);
                 rate = splmn_rate_;
             }
             Tlvs t;
             // The rate TLV is present only while a rate is set; otherwise the answer just says
             // that the limit is off.
             t.u8(ZVMI_WDS_TLV_SPLMN_ENABLED, rate ? 1 : 0);
             if (rate) t.u32(ZVMI_WDS_TLV_SPLMN_RATE, *rate);
             reply.ok(t);
         }},
        {ZVMI_WDS_GET_APN_RATE_REQ, [](Service &, const Request &, Reply reply) { reply.fail(kErrInternal); }},
        {ZVMI_WDS_ADD_APN_REQ, [this](Service &, const Request &req, Reply reply) { on_apn_change(req, reply); }},
        {ZVMI_WDS_MODIFY_APN_REQ, [this](Service &, const Request &req, Reply reply) { on_apn_change(req, reply); }},
        {ZVMI_WDS_DELETE_APN_REQ, [this](Service &, const Request &req, Reply reply) { on_apn_change(req, reply); }},
        {ZVMI_WDS_QUERY_APN_REQ,
         [this](Service &, const Request &req, Reply reply) {
             std::string name;
             if (!get_text(req.tlv(ZVMI_WDS_TLV_APN_NAME), ZVMI_WDS_APN_MAX, &name)) return reply.fail(kErrMalformed);
             bool found = false;
             {
                 std::lock_guard<std::mutex> g(mu_);
                 found = std::any_of(apn_table_.begin(), apn_table_.end(),
                                     [&](const ApnEntry &e) { return same_apn(e.name, name); });
             }
             reply.ok(Tlvs().u8(ZVMI_WDS_TLV_APN_FOUND, found ? 1 : 0));
         }},
        {ZVMI_WDS_LIST_APNS_REQ,
         [this](Service &, const Request &, Reply reply) {
             std::vector<uint8_t> list;
             {
                 std::lock_guard<std::mutex> g(mu_);
                 // The list is a count byte, then type, name length and name for each entry. A
                 // single entry "ims" of type 0 becomes 01 00 03 69 6D 73. Count and lengths are
                 // one byte each, so kApnEntries and ZVMI_WDS_APN_MAX must not exceed 255.
                 list.push_back(uint8_t(apn_table_.size()));
                 for (const ApnEntry &e : apn_table_) {
                     list.push_back(e.type);
                     list.push_back(uint8_t(e.name.size()));
                     list.insert(list.end(), e.name.begin(), e.name.end());
                 }
             }
             reply.ok(Tlvs().add(ZVMI_WDS_TLV_APN_LIST, list.data(), list.size()));
         }},
        {ZVMI_WDS_MODIFY_PROFILE_REQ,
         [this](Service &, const Request &req, Reply reply) {
             // Only the APN of a 3GPP profile is kept; the other settings
             // are checked for their form.
             const Tlv *id = req.tlv(ZVMI_WDS_TLV_PROFILE_ID);
             const Tlv *apn = req.tlv(ZVMI_WDS_TLV_PROFILE_APN);
             uint8_t pdp = 0, auth = 0;
             // The id is two bytes: a profile type, which must be 0, and an index from 1 to 255.
             // Only the index is used as the key in profile_apns_.
             if (id == nullptr || id->value.size() != 2 || id->value[0] != 0 || id->value[1] == 0)
                 return reply.fail(kErrInvalidArg);
             const Tlv *pt = req.tlv(ZVMI_WDS_TLV_PROFILE_PDP_TYPE);
             const Tlv *at = req.tlv(ZVMI_WDS_TLV_PROFILE_AUTH_PREF);
             // Both are checked before the APN is stored, so a malformed request changes nothing.
             if ((pt != nullptr && !get_u8(pt, &pdp)) || (at != nullptr && !get_u8(at, &auth)))
                 return reply.fail(kErrMalformed);
             if (apn != nullptr) {
                 const std::string name(apn->value.begin(), apn->value.end());
                 if (name.size() > ZVMI_WDS_APN_MAX || name.find('\0') != std::string::npos)
                     return reply.fail(kErrInvalidArg);
                 std::lock_guard<std::mutex> g(mu_);
                 // An empty APN is stored too, and profile_apn() then returns an empty string
                 // rather than no value.
                 profile_apns_[id->value[1]] = name;
             }
             reply.ok();
         }},
    };
    def.on_client_gone = [this](const Address &client) { client_gone(client); };
    wds_ = std::make_unique<Service>(router, def);
}

// Add, modify and delete: an entry is named by its type and name; a name is
// in the table once.
void DataServices::on_apn_change(const Request &req, Reply reply) {
    // One handler serves the three messages; the message id decides which TLVs are read and which
    // change is made.
    const uint16_t msg = req.header.msg;
    const bool add = msg == ZVMI_WDS_ADD_APN_REQ;
    std::string name, user, password;
    uint8_t type = 0, new_type = 0;
    // An addition carries the name in a different TLV from the one that modify and delete use to
    // point at an existing entry. An empty name is refused for all three.
    if (!get_text(req.tlv(add ? ZVMI_WDS_TLV_APN_NAME : ZVMI_WDS_TLV_APN_KEY_NAME), ZVMI_WDS_APN_MAX, &name) ||
        name.empty())
        return reply.fail(kErrMalformed);
    // Modify and delete must give the type too, since the entry found by name has to match it.
    if (!add && !get_u8(req.tlv(ZVMI_WDS_TLV_APN_TYPE), &type)) return reply.fail(kErrMalformed);
    const Tlv *nt = req.tlv(ZVMI_WDS_TLV_APN_NEW_TYPE), *u = req.tlv(ZVMI_WDS_TLV_APN_USER),
              *pw = req.tlv(ZVMI_WDS_TLV_APN_PASSWORD);
    // Optional TLVs may be absent but must be well formed when present. A deletion does not look
    // at them.
    if (msg != ZVMI_WDS_DELETE_APN_REQ && ((nt != nullptr && !get_u8(nt, &new_type)) ||
                                          (u != nullptr && !get_text(u, ZVMI_WDS_USER_MAX, &user)) ||
                                          (pw != nullptr && !get_text(pw, ZVMI_WDS_USER_MAX, &password))))
        return reply.fail(kErrMalformed);
    // A modification may rename the entry and set its authentication.
    const Tlv *nn = msg == ZVMI_WDS_MODIFY_APN_REQ ? req.tlv(ZVMI_WDS_TLV_APN_NEW_NAME) : nullptr;
    const Tlv *ap = msg == ZVMI_WDS_MODIFY_APN_REQ ? req.tlv(ZVMI_WDS_TLV_APN_AUTH_PREF) : nullptr;
    std::string new_name;
    uint8_t auth_pref = 0;
    // Unlike user and password, a new name may not be empty, and the authentication preference
    // runs from 0 to 3.
    if ((nn != nullptr && (!get_text(nn, ZVMI_WDS_APN_MAX, &new_name) || new_name.empty())) ||
        (ap != nullptr && (!get_u8(ap, &auth_pref) || auth_pref > 3)))
        return reply.fail(kErrMalformed);
    // The table changes under the lock; the answer goes after it (the
    // router's lock is taken to send it, and a request being delivered
    // holds that lock while it takes this one).
    const uint16_t err = [&]() -> uint16_t {
        std::lock_guard<std::mutex> g(mu_);
        if (msg == ZVMI_WDS_MODIFY_APN_REQ) {
            // Recorded before the entry is looked up, so last_apn_modify() also shows a
            // well-formed request that was then refused. Fields are set only for TLVs that were
            // sent, which tells an absent user from an empty one.
            ApnModify m;
            m.type = type;
            m.name = name;
            if (nt != nullptr) m.new_type = new_type;
            if (ap != nullptr) m.auth_pref = auth_pref;
            if (nn != nullptr) m.new_name = new_name;
            if (u != nullptr) m.user = user;
            if (pw != nullptr) m.password = password;
            last_modify_ = m;
        }
        auto by_name = std::find_if(apn_table_.begin(), apn_table_.end(),
                                    [&](const ApnEntry &e) { return same_apn(e.name, name); });
        if (add) {
            // A name already present, in whatever case, is an invalid argument; a full table is an
            // internal error. The duplicate test comes first, so a repeated name in a full table
            // gives the former.
            if (by_name != apn_table_.end()) return kErrInvalidArg;
            if (apn_table_.size() >= kApnEntries) return kErrInternal;
            // Without a type TLV the entry gets type 0. The authentication keeps its default, as
            // an addition does not read it.
            apn_table_.push_back(ApnEntry{new_type, name, user, password});
            return 0;
        }
        if (by_name == apn_table_.end() || by_name->type != type) return kErrInvalidArg;
        if (msg == ZVMI_WDS_DELETE_APN_REQ) {
            apn_table_.erase(by_name);
            return 0;
        }
        if (nt != nullptr) by_name->type = new_type;
        if (u != nullptr) by_name->user = user;
        if (pw != nullptr) by_name->password = password;
        if (ap != nullptr) by_name->auth = auth_pref;
        if (nn != nullptr) {
            const bool taken = std::any_of(apn_table_.begin(), apn_table_.end(), [&](const ApnEntry &e) {
                // The entry itself is left out of the comparison, so a rename that only changes
                // case, such as "ims" to "IMS", is allowed.
                return &e != &*by_name && same_apn(e.name, new_name);
            });
            if (taken) return kErrInvalidArg;
            by_name->name = new_name;
        }
        return 0;
    }();
    if (err != 0) return reply.fail(err);
    reply.ok();
}

// Applies the same limits as a client's addition, no duplicate name and at most kApnEntries
// entries, but does not check the name's length or content.
bool DataServices::add_apn(const ApnEntry &e) {
    std::lock_guard<std::mutex> g(mu_);
    if (apn_table_.size() >= kApnEntries ||
        std::any_of(apn_table_.begin(), apn_table_.end(), [&](const ApnEntry &a) { return same_apn(a.name, e.name); }))
        return false;
    apn_table_.push_back(e);
    return true;
}

std::optional<DataServices::ApnModify> DataServices::last_apn_modify() {
    std::lock_guard<std::mutex> g(mu_);
    return last_modify_;
}

std::vector<DataServices::ApnEntry> DataServices::apns() {
    std::lock_guard<std::mutex> g(mu_);
    return apn_table_;
}

std::string DataServices::describe_profiles() {
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    // The number printed is the place in the table, so later entries move down by one when an
    // earlier one is deleted.
    for (size_t i = 0; i < apn_table_.size(); i++) {
        const ApnEntry &e = apn_table_[i];
        out += std::to_string(i) + " " + e.name + " pdp " + std::to_string(e.type) + " auth " + std::to_string(e.auth) +
               " user " + (e.user.empty() ? "-" : e.user) + "\n";
    }
    if (out.empty()) out = "no profiles\n";
    for (const auto &[index, apn] : profile_apns_) out += "3gpp " + std::to_string(index) + " apn \"" + apn + "\"\n";
    return out;
}

// No value means that the profile was never given an APN.
std::optional<std::string> DataServices::profile_apn(uint8_t index) {
    std::lock_guard<std::mutex> g(mu_);
    const auto it = profile_apns_.find(index);
    if (it == profile_apns_.end()) return std::nullopt;
    return it->second;
}

std::string DataServices::describe_apns() {
    std::lock_guard<std::mutex> g(mu_);
    if (apn_table_.empty()) return "no APNs\n";
    std::string out;
    for (const ApnEntry &e : apn_table_) out += e.name + " type " + std::to_string(e.type) + "\n";
    return out;
}

// Checks the request, then picks a link and records the call in one locked step, brings a new link
// up with the lock released, and finally either parks the call in held_ or passes it to
// answer_start(). From the moment it is recorded the call occupies its link, though it stays
// unanswered.
void DataServices::on_start(const Request &req, Reply reply) {
    Call call;
    call.client = req.client;
    call.txn = req.header.txn;
    std::string apn;
    // Without an APN the name stays empty, and calls with an empty name share a link just as equal
    // names do.
    if (const Tlv *t = req.tlv(ZVMI_WDS_TLV_APN)) apn.assign(t->value.begin(), t->value.end());
    uint8_t family = 4;
    if (const Tlv *t = req.tlv(ZVMI_WDS_TLV_IP_FAMILY_PREF); t != nullptr && !get_u8(t, &family))
        return reply.fail(kErrMalformed);
    // Non-IP is asked as preference 2; the cell keeps it as 8.
    if (family == 2) family = 8;
    if (family != 4 && family != 6 && family != 8) return reply.fail(kErrInvalidArg);
    if (apn.size() > ZVMI_WDS_APN_MAX || apn.find('\0') != std::string::npos) return reply.fail(kErrInvalidArg);
    call.family = family;
    call.apn = apn;

    std::optional<std::pair<uint16_t, uint16_t>> refuse;
    bool share_236 = false, new_link = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Detachment is tested first and does not use up a planned failure. A planned failure
        // applies to its own family, or to each family when set to 0, and std::exchange clears it
        // so that it strikes once.
        if (!attached_) refuse = std::make_pair(kVerbose3gpp, kReasonDetached);
        else if (fail_next_ && (fail_next_family_ == 0 || fail_next_family_ == family))
            refuse = std::exchange(fail_next_, std::nullopt);
        if (!refuse) {
            // The link of this APN, or the one of the mux id the client
            // bound when free, or the first free one.
            std::optional<uint32_t> link;
            // Calls to one APN share a link across families. The flag is raised only when a
            // different client already has the same APN and family; for the same client, or for
            // IPv6 beside IPv4, it stays false.
            for (const Call &c : calls_)
                if (strcasecmp(c.apn.c_str(), apn.c_str()) == 0) {
                    link = c.link;
                    share_236 |= c.family == family && !(c.client == req.client);
                }
            // Reads calls_ directly, so it may only be used while mu_ is held. Unanswered calls
            // make a link busy too.
            const auto free_link = [this](uint32_t l) {
                for (const Call &c : calls_)
                    if (c.link == l) return false;
                return true;
            };
            if (const auto it = clients_.find(req.client);
                !link && it != clients_.end() && it->second.mux_id && free_link(*it->second.mux_id - 1u)) {
                // Mux ids start at 1, so an id of 3 means link 2. A busy link is passed over and
                // the search below takes another.
                link = *it->second.mux_id - 1u;
                new_link = true;
            }
            // Takes the lowest free link: with 0 and 2 in use it picks 1. The loop does not run
            // when a link has been chosen already.
            for (uint32_t l = 0; !link && l < kLinks; ++l) {
                if (free_link(l)) {
                    link = l;
                    new_link = true;
                }
            }
            if (!link) {
                reply.fail(kErrNoLink);
                return;
            }
            call.link = *link;
            call.handle = next_handle_++;
            // Recorded before the lock is released, so a start arriving meanwhile sees the link as
            // taken or joins it when the APN is the same.
            calls_.push_back(call);
            // Only the call that opens the link names it; later calls may spell the APN in another
            // case.
            if (new_link) link_apn_[call.link] = apn;
        }
    }
    // A refused start has recorded no call and taken no link, so there is nothing to undo.
    if (refuse) {
        reply.fail(kErrCallFailed, verbose(ZVMI_WDS_TLV_VERBOSE_REASON, refuse->first, refuse->second));
        return;
    }
    // The up hook runs only for the first call on a link. It is called without the lock, and
    // address4() needs the lock for itself. An empty APN is passed as "-".
    if (new_link) {
        Hooks h;
        {
            std::lock_guard<std::mutex> g(mu_);
            h = hooks_;
        }
        if (h.up) h.up(call.link, apn.empty() ? "-" : apn, address4(call.link));
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        // Held only after the link is up, so a waiting start already has its handle and link. It
        // is answered by release_starts(), or dropped by an abort, a disconnect or the client's
        // departure.
        if (hold_) {
            held_.push_back({call, reply, share_236});
            return;
        }
    }
    answer_start(call, reply, share_236);
}

// Finishes a start, at once from on_start() or later from release_starts(). It locks mu_ for
// itself, so it must be called without it.
void DataServices::answer_start(const Call &call, Reply reply, bool share_236) {
    {
        std::lock_guard<std::mutex> g(mu_);
        // call is a copy, so the flag has to be set on the entry with the same handle. From here
        // on the call can be stopped, counted and told of its disconnection.
        for (Call &c : calls_)
            if (c.handle == call.handle) c.answered = true;
    }
    Tlvs t;
    // The handle and the mux id are sent in both outcomes; link 0 is reported as mux id 1.
    t.u32(ZVMI_WDS_TLV_PKT_HANDLE, call.handle).u8(ZVMI_WDS_TLV_MUX_ID, uint8_t(call.link + 1));
    // When another client already holds this APN and family, the start is answered as failed with
    // the same-policy reason. The call still stays in calls_, and the connected indication below
    // is sent as for a success.
    if (share_236) {
        reply.fail(kErrCallFailed,
                   t.append(verbose(ZVMI_WDS_TLV_VERBOSE_REASON, kVerboseInternal, ZVMI_WDS_REASON_SAME_POLICY)));
    } else {
        reply.ok(t);
    }
    wds_->indicate(call.client, ZVMI_WDS_PKT_SRVC_STATUS_IND, connected(call.family, address4(call.link)));
}

// Needs mu_ held. With two calls on link 0, removing the first leaves *freed alone and removing
// the second appends 0; the caller then passes the list to free_links() after unlocking. An
// unknown handle changes nothing.
void DataServices::remove_call_locked(uint32_t handle, std::vector<uint32_t> *freed) {
    auto it = std::find_if(calls_.begin(), calls_.end(), [&](const Call &c) { return c.handle == handle; });
    if (it == calls_.end()) return;
    const uint32_t link = it->link;
    calls_.erase(it);
    if (std::none_of(calls_.begin(), calls_.end(), [&](const Call &c) { return c.link == link; })) {
        link_apn_[link].clear();
        freed->push_back(link);
    }
}

// Must be called without mu_, as it takes the lock to copy the hooks and then runs the down hook
// outside it.
void DataServices::free_links(const std::vector<uint32_t> &links) {
    if (links.empty()) return;
    Hooks h;
    {
        std::lock_guard<std::mutex> g(mu_);
        h = hooks_;
    }
    for (uint32_t l : links)
        if (h.down) h.down(l);
}

// Ends a call from the network's side. call is a snapshot taken earlier, so entries are looked up
// by handle, and one removed in the meantime is no error for the table.
void DataServices::disconnect(const Call &call, uint16_t type, uint16_t reason) {
    std::vector<uint32_t> freed;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Drops the pending start as well, or release_starts() would later answer a call that is
        // no longer there.
        held_.erase(std::remove_if(held_.begin(), held_.end(),
                                   [&](const Held &h) { return h.call.handle == call.handle; }),
                    held_.end());
        remove_call_locked(call.handle, &freed);
    }
    // Only a call whose start was answered is announced as disconnected, since the client has no
    // handle for one still waiting.
    if (call.answered) wds_->indicate(call.client, ZVMI_WDS_PKT_SRVC_STATUS_IND, disconnected(call.family, type, reason));
    free_links(freed);
}

// Forgets all state kept for the client and sends it no indications. Links that it shared with
// others stay up.
void DataServices::client_gone(const Address &client) {
    std::vector<uint32_t> freed;
    {
        std::lock_guard<std::mutex> g(mu_);
        clients_.erase(client);
        nipd_registered_.erase(client);
        held_.erase(std::remove_if(held_.begin(), held_.end(), [&](const Held &h) { return h.call.client == client; }),
                    held_.end());
        // Handles are collected first because remove_call_locked() erases from calls_, which would
        // upset a loop still running over it.
        std::vector<uint32_t> handles;
        for (const Call &c : calls_)
            if (c.client == client) handles.push_back(c.handle);
        for (uint32_t h : handles) remove_call_locked(h, &freed);
    }
    free_links(freed);
}

// Without a counters hook the result is a default Counters. The lock must be free on entry.
DataServices::Counters DataServices::counters(uint32_t link) {
    Hooks h;
    {
        std::lock_guard<std::mutex> g(mu_);
        h = hooks_;
    }
    return h.counters ? h.counters(link) : Counters();
}

// ---- the cell -----------------------------------------------------------------

bool DataServices::attached() {
    std::lock_guard<std::mutex> g(mu_);
    return attached_;
}

void DataServices::detach() {
    {
        std::lock_guard<std::mutex> g(mu_);
        // Cleared before the calls are listed: on_start() tests the flag under the same lock, so a
        // start is either refused or already in calls_ and ended below.
        attached_ = false;
    }
    // calls() returns a copy, which lets disconnect() erase from the real list while this loop
    // runs.
    for (const Call &c : calls()) disconnect(c, kVerbose3gpp, kReasonDetached);
}

// Only permits new starts; calls ended by detach() are not restored.
void DataServices::attach() {
    std::lock_guard<std::mutex> g(mu_);
    attached_ = true;
}

// Arms one refusal for the next matching start, with 0 for whichever family. A second call before
// then replaces the first.
void DataServices::fail_next_start(uint16_t type, uint16_t reason, uint8_t family) {
    std::lock_guard<std::mutex> g(mu_);
    fail_next_ = std::make_pair(type, reason);
    fail_next_family_ = family;
}

// Ends every call on the link, whichever client owns it, and tells whether there was one.
bool DataServices::drop(uint32_t link, uint16_t type, uint16_t reason) {
    bool any = false;
    for (const Call &c : calls())
        if (c.link == link) {
            disconnect(c, type, reason);
            any = true;
        }
    return any;
}

bool DataServices::set_address4(uint32_t link, uint32_t address) {
    const uint32_t host = address & 0xFF;
    if (link >= kLinks || (address & kIpv4Mask) != (kIpv4Gw & kIpv4Mask) || host == 0 || host == 255 ||
        address == kIpv4Gw || address == kIpv4Dns)
        return false;
    std::lock_guard<std::mutex> g(mu_);
    link_addr4_[link] = address;
    return true;
}

// A link out of range gets the default address rather than an error.
uint32_t DataServices::address4(uint32_t link) {
    std::lock_guard<std::mutex> g(mu_);
    return link < kLinks ? link_addr4_[link] : kDefaultAddress4;
}

// Switching holding off affects only later starts; those already waiting stay until
// release_starts().
void DataServices::hold_starts(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = on;
}

size_t DataServices::release_starts() {
    std::vector<Held> held;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Swapped out under the lock and answered outside it, since answer_start() locks mu_
        // itself. Starts are answered in the order they were held, and the count is returned.
        held.swap(held_);
    }
    for (Held &h : held) answer_start(h.call, h.reply, h.share_236);
    return held.size();
}

// A snapshot: entries may be gone or answered by the time the caller looks at them.
std::vector<DataServices::Call> DataServices::calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
}

// One id for each client that has bound, so the same id can appear more than once.
std::vector<uint8_t> DataServices::bound_mux_ids() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<uint8_t> ids;
    for (const auto &[client, state] : clients_)
        if (state.mux_id) ids.push_back(*state.mux_id);
    return ids;
}

std::string DataServices::describe() {
    std::lock_guard<std::mutex> g(mu_);
    std::string out = attached_ ? "cell attached\n" : "cell detached\n";
    // Links without calls are left out of the text. Starts still waiting count as calls.
    for (uint32_t l = 0; l < kLinks; ++l) {
        std::string families;
        size_t n = 0;
        for (const Call &c : calls_)
            if (c.link == l) {
                ++n;
                const char *f = c.family == 4 ? "ipv4" : c.family == 6 ? "ipv6" : "non-ip";
                // Each family is listed once however many calls use it, so two IPv4 calls and one
                // IPv6 call print as "ipv4,ipv6 calls 3" when IPv4 came first.
                if (families.find(f) == std::string::npos) families += std::string(families.empty() ? "" : ",") + f;
            }
        if (n == 0) continue;
        out += "link " + std::to_string(l) + " apn " + (link_apn_[l].empty() ? "-" : link_apn_[l]) + " " + families +
               " calls " + std::to_string(n) + "\n";
    }
    return out;
}

// Sends to the clients with an answered call on the link and to those bound to its mux id, even
// without a call. The set keeps a client that is both from being told twice. Returns the number of
// clients.
size_t DataServices::event_report(uint32_t link, const Counters &c) {
    std::set<Address> to;
    // calls() takes the lock, so this loop has to come before the locked block.
    for (const Call &call : calls())
        if (call.link == link && call.answered) to.insert(call.client);
    {
        std::lock_guard<std::mutex> g(mu_);
        for (const auto &[client, state] : clients_)
            if (state.mux_id == link + 1) to.insert(client);
    }
    Tlvs t;
    // These are the totals as given, without the baseline that a client's own statistics request
    // subtracts.
    t.u32(ZVMI_WDS_TLV_TX_PKTS, uint32_t(c.tx_pkts))
        .u32(ZVMI_WDS_TLV_RX_PKTS, uint32_t(c.rx_pkts))
        .u64(ZVMI_WDS_TLV_TX_BYTES, c.tx_bytes)
        .u64(ZVMI_WDS_TLV_RX_BYTES, c.rx_bytes)
        .u32(ZVMI_WDS_TLV_IND_TX_DROPPED, uint32_t(c.tx_dropped))
        .u32(ZVMI_WDS_TLV_IND_RX_DROPPED, uint32_t(c.rx_dropped));
    for (const Address &a : to) wds_->indicate(a, ZVMI_WDS_EVENT_REPORT_IND, t);
    return to.size();
}

size_t DataServices::event_report(uint32_t link) { return event_report(link, counters(link)); }

size_t DataServices::xfer_status(uint32_t status) {
    // Goes to all clients of the service, whether or not they have a call, and returns how many
    // there are.
    const std::vector<Address> to = wds_->clients();
    for (const Address &a : to) wds_->indicate(a, ZVMI_WDS_XFER_STATUS_IND, Tlvs().u32(ZVMI_WDS_TLV_XFER_STATUS, status));
    return to.size();
}

size_t DataServices::rate_change(uint32_t tx, uint32_t rx) {
    // Both rates travel in one 8-byte TLV, transmit first.
    const uint32_t rates[2] = {tx, rx};
    const std::vector<Address> to = wds_->clients();
    for (const Address &a : to) wds_->indicate(a, ZVMI_WDS_RATE_CHANGE_IND, Tlvs().add(ZVMI_WDS_TLV_RATES, rates, 8));
    return to.size();
}

uint32_t DataServices::ports_opened() {
    std::lock_guard<std::mutex> g(mu_);
    return ports_opened_;
}

uint32_t DataServices::ports_closed() {
    std::lock_guard<std::mutex> g(mu_);
    return ports_closed_;
}

void DataServices::set_control_hook(ControlHook hook) {
    std::lock_guard<std::mutex> g(mu_);
    control_hook_ = std::move(hook);
}

// The built-in endpoint is always known and is tested without the lock; others count only while a
// control port with both the same type and the same interface is listed.
bool DataServices::endpoint_known(uint32_t type, uint32_t iface) {
    if (type == ZVMI_DATA_EP_TYPE && iface == ZVMI_DATA_EP_IFACE) return true;
    std::lock_guard<std::mutex> g(mu_);
    for (const ControlPort &c : control_ports_)
        if (c.ep_type == type && c.iface_id == iface) return true;
    return false;
}

std::vector<DataServices::ControlPort> DataServices::control_ports() {
    std::lock_guard<std::mutex> g(mu_);
    return control_ports_;
}

void DataServices::fail_port_opens(uint32_t n) {
    std::lock_guard<std::mutex> g(mu_);
    port_fails_ = n;
}

std::vector<DataServices::Rule> DataServices::rules() {
    std::lock_guard<std::mutex> g(mu_);
    return rules_;
}

DataServices::DataFormat DataServices::data_format() {
    std::lock_guard<std::mutex> g(mu_);
    return format_;
}

void DataServices::answer_dl_agg(std::optional<uint32_t> value) {
    std::lock_guard<std::mutex> g(mu_);
    format_.answer_dl_agg = value;
}

void DataServices::set_nipd_suspended(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    nipd_suspended_ = on;
}

// No value makes the rate query answer that the limit is off.
void DataServices::set_splmn_rate(std::optional<uint32_t> rate) {
    std::lock_guard<std::mutex> g(mu_);
    splmn_rate_ = rate;
}

}  // namespace modem_svc
