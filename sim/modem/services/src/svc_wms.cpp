// The short-message service: routes, stored and routed deliveries, raw
// read, delete, raw send, the service-centre address and acknowledgements.
#include <string.h>
#include <time.h>

#include "modem_wms.h"
#include "zvmi_service_ids.h"

namespace modem_svc {

namespace {

// Plays the modem's part in short messaging: clients set routes, register for reports, and read,
// delete, send and acknowledge messages, while deliver() brings incoming ones. It looks up the
// route of the message's class and then discards the message, stores it and reports where, or
// reports it whole. With loopback on, a sent GW_PP message is rebuilt by deliver_of_submit() and
// passed to deliver() as well. The state behind all this is shared under mu_, which deliver()
// releases before it calls report(), because report() locks it again.
constexpr unsigned kMaxDigits = 20;

void put_u16(std::vector<uint8_t> &v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

void put_u32(std::vector<uint8_t> &v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

uint32_t get_le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Whether the user-data length of this coding counts septets.
bool septets(uint8_t dcs) {
    // Below 0x80, bit 0x20 marks compressed text and 0x0C selects the alphabet. With all of them
    // clear the text is plain 7-bit: 0x00 and 0x10 count septets, 0x04 and 0x08 count octets.
    if (dcs < 0x80) return (dcs & 0x2C) == 0;
    // These message-waiting groups use the 7-bit alphabet; 0xE0 to 0xEF carry UCS-2 and fall
    // through to false.
    if (dcs >= 0xC0 && dcs < 0xE0) return true;
    if (dcs >= 0xF0) return (dcs & 0x04) == 0;
    return false;
}

// The message class a coding scheme names, or "no class".
uint8_t class_of(uint8_t dcs) {
    // In this range the low two bits are a class only if 0x10 is set: 0x11 gives class 1, while
    // 0x01 gives no class.
    if ((dcs & 0xC0) == 0 && (dcs & 0x10) != 0) return dcs & 0x03;
    if ((dcs & 0xF0) == 0xF0) return dcs & 0x03;
    return WmsService::kNoClass;
}

// Puts the units digit in the high half, as SMS timestamps have it: 25 becomes 0x52.
uint8_t semi_octets(int v) { return uint8_t((v % 10) << 4 | (v / 10 % 10)); }

void now_scts(uint8_t (&ts)[7]) {
    const time_t t = time(nullptr);
    struct tm tm {};
    gmtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so a year of 124 is written as 24 and January as
    // 1.
    const int fields[6] = {tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    for (int i = 0; i < 6; ++i) ts[i] = semi_octets(fields[i]);
    ts[6] = 0;   // UTC
}

}  // namespace

// Turns a SUBMIT into the DELIVER its recipient would get, both without service-centre octets. The
// destination becomes the sender, the validity period is dropped and scts goes in as the
// timestamp; coding and user data are copied. Gives nothing if the input is not a SUBMIT, has too
// many address digits, or does not end exactly where its user data does.
std::optional<std::vector<uint8_t>> WmsService::deliver_of_submit(const std::vector<uint8_t> &s,
                                                                  const uint8_t (&scts)[7]) {
    size_t pos = 0;
    // Subtracting instead of adding keeps a large n from wrapping. It relies on pos not passing
    // the end, so each advance needs a check before it.
    auto need = [&](size_t n) { return n <= s.size() - pos; };
    if (!need(4) || (s[0] & 0x03) != 0x01) return std::nullopt;
    const uint8_t first = s[0];
    pos = 2;   // first octet, message reference
    const uint8_t digits = s[pos];
    if (digits > kMaxDigits) return std::nullopt;
    // A digit count and a type byte, then two digits to a byte, rounded up: 11 digits take 2 + 6 =
    // 8 bytes. The check below asks for 2 more to cover pid and dcs.
    const size_t address = 2 + (digits + 1u) / 2;
    if (!need(address + 2)) return std::nullopt;
    const size_t address_at = pos;
    pos += address;
    const uint8_t pid = s[pos], dcs = s[pos + 1];
    pos += 2;
    const unsigned vpf = (first >> 3) & 0x03;
    // Format 0 has no validity period, 2 is the one-byte relative form, and 1 and 3 take seven
    // bytes.
    const size_t vp = vpf == 0 ? 0 : vpf == 2 ? 1 : 7;
    if (!need(vp + 1)) return std::nullopt;
    pos += vp;
    const uint8_t udl = s[pos++];
    // Packed septets round up to whole bytes: 10 septets are 70 bits, and (70 + 7) / 8 = 9 bytes.
    // The udl copied to the output stays in the coding's own unit.
    const size_t ud = septets(dcs) ? (size_t(udl) * 7 + 7) / 8 : udl;
    if (ud != s.size() - pos) return std::nullopt;
    std::vector<uint8_t> d;
    d.push_back(uint8_t(0x04 | (first & 0x40)));   // DELIVER, no more messages, the same header flag
    d.insert(d.end(), s.begin() + long(address_at), s.begin() + long(address_at + address));
    d.push_back(pid);
    d.push_back(dcs);
    d.insert(d.end(), scts, scts + 7);
    d.push_back(udl);
    d.insert(d.end(), s.begin() + long(pos), s.end());
    return d;
}

WmsService::WmsService(modem_router::RouterFar &router) {
    // Until a client or set_route() changes a route, messages of every class are stored and
    // announced.
    routes_.fill(ZVMI_WMS_ACTION_STORE_NOTIFY);
    ServiceDef def;
    def.name = "wms";
    def.service_id = ZVMI_WMS_SERVICE_ID;
    def.idl_version = ZVMI_WMS_IDL_MAJOR;
    def.instance = ZVMI_WMS_INSTANCE;
    def.on_client_gone = [this](const Address &client) {
        std::lock_guard<std::mutex> g(mu_);
        registered_.erase(client);
    };
    def.messages = {
        {ZVMI_WMS_SET_EVENT_REPORT_REQ,
         [this](Service &, const Request &req, Reply reply) {
             uint8_t on = 0;
             const Tlv *t = req.tlv(ZVMI_WMS_TLV_REPORT_MT);
             if (t != nullptr && (!get_u8(t, &on) || on > 1)) {
                 reply.fail(kErrMalformed);
                 return;
             }
             // Without the TLV the request succeeds and leaves the client's registration as it
             // was.
             if (t != nullptr) {
                 std::lock_guard<std::mutex> g(mu_);
                 if (on) registered_.insert(req.client);
                 else registered_.erase(req.client);
             }
             reply.ok();
         }},
        {ZVMI_WMS_SET_ROUTES_REQ,
         [this](Service &, const Request &req, Reply reply) {
             const Tlv *t = req.tlv(ZVMI_WMS_TLV_ROUTES);
             if (t == nullptr || t->value.size() < 2) {
                 reply.fail(kErrMalformed);
                 return;
             }
             const size_t count = size_t(t->value[0]) | size_t(t->value[1]) << 8;
             // A two-byte count, low byte first, then four bytes for each route, so three routes
             // need exactly 14 bytes.
             if (t->value.size() != 2 + 4 * count) {
                 reply.fail(kErrMalformed);
                 return;
             }
             // Changes go into a copy that is written back only after the whole list has passed,
             // so one bad entry changes nothing. Classes not named keep their route, and if a
             // class is named twice the later entry wins.
             std::array<uint8_t, 6> next;
             {
                 std::lock_guard<std::mutex> g(mu_);
                 next = routes_;
             }
             for (size_t i = 0; i < count; ++i) {
                 const uint8_t *r = t->value.data() + 2 + 4 * i;
                 // The storage byte r[2] is range-checked but not kept; only the class and its
                 // action reach the table.
                 if (r[0] != 0 || r[1] >= ZVMI_WMS_CLASSES || r[2] > ZVMI_WMS_STORAGE_NV ||
                     r[3] > ZVMI_WMS_ACTION_TRANSFER_ACK) {
                     reply.fail(kErrMalformed);
                     return;
                 }
                 next[r[1]] = r[3];
             }
             {
                 std::lock_guard<std::mutex> g(mu_);
                 routes_ = next;
             }
             reply.ok();
         }},
        {ZVMI_WMS_RAW_READ_REQ,
         [this](Service &, const Request &req, Reply reply) {
             const Tlv *t = req.tlv(ZVMI_WMS_TLV_STORAGE_INDEX);
             if (t == nullptr || t->value.size() != 5 || t->value[0] > ZVMI_WMS_STORAGE_NV) {
                 reply.fail(kErrMalformed);
                 return;
             }
             const uint32_t index = get_le32(t->value.data() + 1);
             std::vector<uint8_t> out;
             {
                 std::lock_guard<std::mutex> g(mu_);
                 auto it = store_.find(index);
                 // Messages are held in NV storage only, so a valid card storage type fails just
                 // like an empty slot.
                 if (t->value[0] != ZVMI_WMS_STORAGE_NV || it == store_.end()) {
                     reply.fail(ZVMI_WMS_ERR_INVALID_INDEX);
                     return;
                 }
                 out.push_back(it->second.tag);
                 out.push_back(it->second.format);
                 put_u16(out, uint16_t(it->second.raw.size()));
                 out.insert(out.end(), it->second.raw.begin(), it->second.raw.end());
                 // The old tag is already in the answer, so the first read still shows the message
                 // as unread and the next one as read.
                 it->second.tag = ZVMI_WMS_TAG_MT_READ;
             }
             reply.ok(Tlvs().add(ZVMI_WMS_TLV_READ_MESSAGE, out.data(), out.size()));
         }},
        {ZVMI_WMS_DELETE_REQ,
         [this](Service &, const Request &req, Reply reply) {
             uint8_t storage = 0, tag = 0;
             uint32_t index = 0;
             const Tlv *ti = req.tlv(ZVMI_WMS_TLV_DELETE_INDEX), *tt = req.tlv(ZVMI_WMS_TLV_DELETE_TAG);
             if (!get_u8(req.tlv(ZVMI_WMS_TLV_STORAGE_TYPE), &storage) || storage > ZVMI_WMS_STORAGE_NV ||
                 (ti != nullptr && !get_u32(ti, &index)) || (tt != nullptr && !get_u8(tt, &tag))) {
                 reply.fail(kErrMalformed);
                 return;
             }
             std::lock_guard<std::mutex> g(mu_);
             if (storage == ZVMI_WMS_STORAGE_CARD) {
                 // The card holds no messages here.
                 if (ti != nullptr) reply.fail(ZVMI_WMS_ERR_INVALID_INDEX);
                 else reply.ok();
                 return;
             }
             // An index takes precedence: if a tag came too, it is ignored.
             if (ti != nullptr) {
                 if (store_.erase(index) == 0) reply.fail(ZVMI_WMS_ERR_INVALID_INDEX);
                 else reply.ok();
                 return;
             }
             // Without an index the tag selects what to erase, and without either the whole store
             // goes. This succeeds even if nothing matched.
             std::erase_if(store_, [&](const auto &e) { return tt == nullptr || e.second.tag == tag; });
             reply.ok();
         }},
        {ZVMI_WMS_RAW_SEND_REQ,
         [this](Service &, const Request &req, Reply reply) {
             const Tlv *t = req.tlv(ZVMI_WMS_TLV_RAW_MESSAGE);
             if (t == nullptr || t->value.size() < 3) {
                 reply.fail(kErrMalformed);
                 return;
             }
             const uint8_t format = t->value[0];
             const size_t length = size_t(t->value[1]) | size_t(t->value[2]) << 8;
             // The length covers what follows the three leading bytes and must match exactly.
             // Refusing 0 also makes sure that pdu[0] exists for the loopback below.
             if ((format != ZVMI_WMS_FORMAT_GW_PP && format != ZVMI_WMS_FORMAT_CDMA) || length == 0 ||
                 length > ZVMI_WMS_RAW_MAX || t->value.size() != 3 + length) {
                 reply.fail(kErrMalformed);
                 return;
             }
             const std::vector<uint8_t> pdu(t->value.begin() + 3, t->value.end());
             uint16_t reference;
             bool loop;
             {
                 std::lock_guard<std::mutex> g(mu_);
                 sent_.push_back(pdu);
                 reference = next_reference_++;
                 // Both formats are logged and get a reference, but only GW_PP can loop back,
                 // since deliver_of_submit() parses that layout.
                 loop = loopback_ && format == ZVMI_WMS_FORMAT_GW_PP;
             }
             // Replying first gives the client its message reference before any report of the
             // looped message.
             reply.ok(Tlvs().u16(ZVMI_WMS_TLV_MESSAGE_REF, reference));
             if (!loop) return;
             // The SUBMIT as the network gives it back: without its
             // service-centre octets, from the number it went to.
             const size_t smsc = size_t(pdu[0]) + 1;
             // The first byte counts the service-centre octets after it: 0 skips only itself, 7
             // skips 8 bytes. If nothing is left the loop ends here, after the send was already
             // answered with success.
             if (smsc >= pdu.size()) return;
             uint8_t ts[7];
             now_scts(ts);
             const auto d = deliver_of_submit(std::vector<uint8_t>(pdu.begin() + long(smsc), pdu.end()), ts);
             // The index finds the coding scheme behind the first octet, the address and the pid.
             // With 11 digits it is 3 + 6 + 1 = 10: the address fills bytes 1 to 8 and the pid is
             // byte 9.
             if (d) deliver(class_of((*d)[3 + ((*d)[1] + 1u) / 2 + 1]), *d);
         }},
        {ZVMI_WMS_GET_SMSC_ADDRESS_REQ,
         [this](Service &, const Request &, Reply reply) {
             const std::string a = smsc();
             reply.ok(Tlvs().add(ZVMI_WMS_TLV_SMSC_ADDRESS, reinterpret_cast<const uint8_t *>(a.data()), a.size()));
         }},
        {ZVMI_WMS_SET_SMSC_ADDRESS_REQ,
         [this](Service &, const Request &req, Reply reply) {
             const Tlv *t = req.tlv(ZVMI_WMS_TLV_SMSC_ADDRESS);
             if (t == nullptr || !set_smsc(std::string(t->value.begin(), t->value.end()))) {
                 reply.fail(kErrMalformed);
                 return;
             }
             reply.ok();
         }},
        {ZVMI_WMS_SEND_ACK_REQ,
         [this](Service &, const Request &req, Reply reply) {
             const Tlv *t = req.tlv(ZVMI_WMS_TLV_ACK);
             if (t == nullptr || t->value.size() != 6) {
                 reply.fail(kErrMalformed);
                 return;
             }
             {
                 std::lock_guard<std::mutex> g(mu_);
                 // The first four bytes are one number, low byte first, and the last two are kept
                 // as they came. Entries stay in order of arrival for acks().
                 acks_.push_back({get_le32(t->value.data()), t->value[4], t->value[5]});
             }
             reply.ok();
         }},
    };
    svc_ = std::make_unique<Service>(router, std::move(def));
}

// Encodes the service-centre number as the octets in front of a GW_PP message: a length, the type
// 0x91 and swapped digit pairs, with 0xF filling an odd end. +12345 gives 04 91 21 43 F5, where 4
// counts the type and three digit bytes. It reads smsc_ without locking, so the caller must hold
// mu_.
std::vector<uint8_t> WmsService::smsc_prefix() {
    const std::string digits = smsc_[0] == '+' ? smsc_.substr(1) : smsc_;
    std::vector<uint8_t> p;
    p.push_back(uint8_t(1 + (digits.size() + 1) / 2));
    p.push_back(0x91);
    for (size_t i = 0; i < digits.size(); i += 2) {
        // Subtracting '0' works because set_smsc() admits nothing but digits after the optional
        // plus.
        const uint8_t lo = uint8_t(digits[i] - '0');
        const uint8_t hi = i + 1 < digits.size() ? uint8_t(digits[i + 1] - '0') : 0xF;
        p.push_back(uint8_t(hi << 4 | lo));
    }
    return p;
}

// Sends one event to the clients registered at this moment, from a copy so that the lock is not
// held while sending. Callers must not hold mu_. With nobody registered it does nothing.
void WmsService::report(const Tlvs &tlvs) {
    std::set<Address> to;
    {
        std::lock_guard<std::mutex> g(mu_);
        to = registered_;
    }
    for (const Address &a : to) svc_->indicate(a, ZVMI_WMS_EVENT_REPORT_IND, tlvs);
}

// Routes one incoming message by its class. The number returned is the slot if stored, the
// transaction if routed, and 0 if discarded or refused. Refusal covers an unknown class, an empty
// or oversized message and a full store, and leaves nothing stored or reported.
WmsService::Delivery WmsService::deliver(uint8_t message_class, const std::vector<uint8_t> &tpdu, bool cdma) {
    if (message_class >= ZVMI_WMS_CLASSES || tpdu.empty()) return {Delivery::kRefused, 0};
    const uint8_t format = cdma ? ZVMI_WMS_FORMAT_CDMA : ZVMI_WMS_FORMAT_GW_PP;
    std::vector<uint8_t> raw;
    uint8_t action;
    {
        std::lock_guard<std::mutex> g(mu_);
        action = routes_[message_class];
        if (!cdma) raw = smsc_prefix();
    }
    raw.insert(raw.end(), tpdu.begin(), tpdu.end());
    // The limit includes the service-centre prefix and is tested before the route is acted on, so
    // an oversized message is refused even where its class is discarded.
    if (raw.size() > ZVMI_WMS_RAW_MAX) return {Delivery::kRefused, 0};
    if (action == ZVMI_WMS_ACTION_DISCARD) return {Delivery::kDiscarded, 0};
    if (action == ZVMI_WMS_ACTION_STORE_NOTIFY) {
        uint32_t index = 0;
        {
            // The search and the insertion share one lock, so two deliveries cannot take the same
            // slot. The lowest free index is used, which means a deleted message's index comes
            // back into use.
            std::lock_guard<std::mutex> g(mu_);
            while (index < kStoreSlots && store_.count(index) != 0) ++index;
            if (index == kStoreSlots) return {Delivery::kRefused, 0};
            store_[index] = {ZVMI_WMS_TAG_MT_NOT_READ, format, raw};
        }
        // The report names only the storage and the index, the same five bytes that a raw read
        // request takes to fetch the message.
        std::vector<uint8_t> where{uint8_t(ZVMI_WMS_STORAGE_NV)};
        put_u32(where, index);
        report(Tlvs().add(ZVMI_WMS_TLV_IND_STORED, where.data(), where.size()).u8(ZVMI_WMS_TLV_IND_MODE, cdma ? 0 : 1));
        return {Delivery::kStored, index};
    }
    // Transfer route: the whole message in the report; the client is asked
    // to acknowledge it (ack indicator 0).
    uint32_t transaction;
    {
        std::lock_guard<std::mutex> g(mu_);
        transaction = next_transaction_++;
    }
    // The 0, a four-byte transaction, the format and a two-byte length make 8 bytes ahead of the
    // message itself.
    std::vector<uint8_t> routed{0};
    put_u32(routed, transaction);
    routed.push_back(format);
    put_u16(routed, uint16_t(raw.size()));
    routed.insert(routed.end(), raw.begin(), raw.end());
    report(Tlvs().add(ZVMI_WMS_TLV_IND_ROUTED, routed.data(), routed.size()).u8(ZVMI_WMS_TLV_IND_MODE, cdma ? 0 : 1));
    return {Delivery::kRouted, transaction};
}

// Returns a copy, like the other accessors here, so a caller can go through it while requests keep
// arriving.
std::vector<std::vector<uint8_t>> WmsService::sent() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
}

std::vector<WmsService::Ack> WmsService::acks() {
    std::lock_guard<std::mutex> g(mu_);
    return acks_;
}

std::map<uint32_t, WmsService::Stored> WmsService::store() {
    std::lock_guard<std::mutex> g(mu_);
    return store_;
}

std::array<uint8_t, 6> WmsService::routes() {
    std::lock_guard<std::mutex> g(mu_);
    return routes_;
}

// Sets one class's route under the same class and action limits as a set-routes request. It
// applies from the next delivery on; messages already stored stay where they are.
bool WmsService::set_route(uint8_t message_class, uint8_t action) {
    if (message_class >= ZVMI_WMS_CLASSES || action > ZVMI_WMS_ACTION_TRANSFER_ACK) return false;
    std::lock_guard<std::mutex> g(mu_);
    routes_[message_class] = action;
    return true;
}

size_t WmsService::registered() {
    std::lock_guard<std::mutex> g(mu_);
    return registered_.size();
}

// Each raw send reads the flag once under the lock, so a change affects later sends only.
void WmsService::set_loopback(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    loopback_ = on;
}

bool WmsService::loopback() {
    std::lock_guard<std::mutex> g(mu_);
    return loopback_;
}

bool WmsService::set_smsc(const std::string &number) {
    // Skipping the plus leaves 1 to 20 digits to check. An empty string and a lone "+" both have a
    // size equal to from and are refused. A refused number leaves the old one in place, and an
    // accepted one is kept with its plus.
    const size_t from = !number.empty() && number[0] == '+' ? 1 : 0;
    if (number.size() == from || number.size() - from > kMaxDigits ||
        number.find_first_not_of("0123456789", from) != std::string::npos)
        return false;
    std::lock_guard<std::mutex> g(mu_);
    smsc_ = number;
    return true;
}

std::string WmsService::smsc() {
    std::lock_guard<std::mutex> g(mu_);
    return smsc_;
}

}  // namespace modem_svc
