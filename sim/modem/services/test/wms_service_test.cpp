// The modem's short-message service from a client's side: raw requests in,
// answers and reports out, and its commands on the control socket.
#include <gtest/gtest.h>

#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "modem_services.h"
#include "modem_wms.h"
#include "sim_control.h"
#include "zvmi_service_ids.h"
#include "zvmi_test_chip.h"

namespace {

using modem_svc::Tlv;
using modem_svc::Tlvs;
using zvmi_test::Env;

// Checks the short-message service by sending it encoded requests as a local client and comparing
// answers, reports and stored bytes as hex text. Peer collects everything the service sends in one
// list: ask takes out the answer to its own request, and reports drains what is left. with_wms
// sets up the service, a Peer registered for event reports and a control socket, so deliveries
// made in a test body can be reported from the start. Messages enter by direct deliver calls, by
// socket commands or by loopback of a sent message.
std::vector<uint8_t> bytes(const std::string &hex) {
    std::vector<uint8_t> v;
    // A trailing odd digit is dropped by the loop condition, and stoul throws on text that is not
    // hex, so callers pass whole pairs of digits.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) v.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return v;
}

std::string hex(const std::vector<uint8_t> &v) {
    std::string s;
    char b[3];
    // Digits come out in upper case, so the expected strings must be upper case too. The buffer
    // holds two digits and the terminating zero.
    for (uint8_t x : v) snprintf(b, sizeof b, "%02X", x), s += b;
    return s;
}

// A client of the service that is not on the router: what it gets, as it
// comes.
struct Peer {
    modem_svc::Service &svc;
    std::mutex mu;
    // Answers and indications lie here together in order of arrival, each with its header.
    std::vector<std::vector<uint8_t>> got;
    uint16_t txn = 0;
    // Shares the 77 of the set_local call, so replies to this address come to the handler.
    const modem_router::Address self{77, 9};

    explicit Peer(modem_svc::Service &s) : svc(s) {
        // The handler keeps this pointer, so the Peer must stay where it is until the destructor
        // unregisters it.
        svc.set_local(77, [this](const modem_router::Address &, const std::vector<uint8_t> &m) {
            std::lock_guard<std::mutex> g(mu);
            got.push_back(m);
        });
    }
    ~Peer() { svc.set_local(0, nullptr); }

    struct Msg {
        modem_svc::Header h;
        std::vector<Tlv> tlvs;
        // Points into this Msg's own list and is null when the type is absent, so the Msg must
        // outlive the pointer.
        const Tlv *tlv(uint8_t t) const { return modem_svc::find(tlvs, t); }
        int error() const {
            const Tlv *r = tlv(modem_svc::kResultTlv);
            // -1 marks a missing or misshapen result, which keeps it apart from 0 for success and
            // from the service's error codes.
            if (r == nullptr || r->value.size() != 4) return -1;
            uint16_t v[2];
            memcpy(v, r->value.data(), 4);
            return v[0] == 0 ? 0 : v[1];
        }
    };

    static Msg parse(const std::vector<uint8_t> &m) {
        Msg out;
        // These are expectations, not assertions: a broken message is recorded as a failure and
        // whatever was decoded is still returned.
        EXPECT_TRUE(modem_svc::decode_header(m.data(), m.size(), &out.h));
        EXPECT_TRUE(modem_svc::parse(m.data() + modem_svc::kHeaderLen, m.size() - modem_svc::kHeaderLen, &out.tlvs));
        return out;
    }

    // The answer to one request (handled at once).
    Msg ask(uint16_t msg, const Tlvs &tlvs = Tlvs()) {
        modem_svc::Header h;
        h.txn = ++txn;
        h.msg = msg;
        const std::vector<uint8_t> req = modem_svc::message(h, tlvs);
        svc.receive(self, req.data(), req.size());
        // The lock is taken only after receive returns, because the handler takes the same
        // non-recursive mutex during that call and would deadlock.
        std::lock_guard<std::mutex> g(mu);
        for (auto it = got.begin(); it != got.end(); ++it) {
            Msg m = parse(*it);
            // Both kind and transaction must match, so reports that arrived earlier stay queued
            // for reports().
            if (m.h.control == modem_svc::kResponse && m.h.txn == h.txn) {
                // The parsed copy m stays usable after the raw bytes are erased, and the answer
                // will not show up among the reports.
                got.erase(it);
                return m;
            }
        }
        ADD_FAILURE() << "no answer to message " << msg;
        // The empty Msg has no result TLV, so its error() is -1 and the caller's check fails as
        // well.
        return {};
    }

    std::vector<Msg> reports() {
        std::lock_guard<std::mutex> g(mu);
        std::vector<Msg> out;
        for (const auto &m : got) out.push_back(parse(m));
        // Clearing makes the next call return only what arrived since.
        got.clear();
        return out;
    }
};

Tlvs read_req(uint32_t index, uint8_t storage = ZVMI_WMS_STORAGE_NV) {
    // The index follows the storage byte in little-endian order: 0x0102 is sent as 02 01 00 00.
    uint8_t v[5] = {storage, uint8_t(index), uint8_t(index >> 8), uint8_t(index >> 16), uint8_t(index >> 24)};
    return Tlvs().add(ZVMI_WMS_TLV_STORAGE_INDEX, v, 5).u8(ZVMI_WMS_TLV_MODE, 1);
}

Tlvs raw_send(const std::vector<uint8_t> &pdu, uint8_t format = ZVMI_WMS_FORMAT_GW_PP, int length = -1) {
    std::vector<uint8_t> v{format};
    // A negative length means the real size; another value lets a test announce a length that
    // disagrees with the bytes that follow.
    const size_t n = length < 0 ? pdu.size() : size_t(length);
    // Low byte first: a 17-byte message has 11 00 here, one of 256 bytes has 00 01.
    v.push_back(uint8_t(n));
    v.push_back(uint8_t(n >> 8));
    v.insert(v.end(), pdu.begin(), pdu.end());
    return Tlvs().add(ZVMI_WMS_TLV_RAW_MESSAGE, v.data(), v.size());
}

Tlvs routes(uint8_t class5_action) {
    // The value starts with a 16-bit count of six, then holds one four-byte entry per class, 26
    // bytes in total.
    std::vector<uint8_t> v{6, 0};
    for (uint8_t c = 0; c < 6; ++c) {
        // Classes 0 to 4 are stored with notice in each case; class 5 alone takes the action under
        // test.
        const uint8_t r[4] = {0, c, ZVMI_WMS_STORAGE_NV, c == 5 ? class5_action : uint8_t(ZVMI_WMS_ACTION_STORE_NOTIFY)};
        v.insert(v.end(), r, r + 4);
    }
    return Tlvs().add(ZVMI_WMS_TLV_ROUTES, v.data(), v.size());
}

// A DELIVER from 1234 ("Hello"), and the service centre the modem puts in
// front of what it stores (+15550000).
const std::string kDeliver = "000404812143" "0000" "42103020100000" "05C8329BFD06";
// The leading 05 counts the type byte 91 and four digit bytes, whose nibbles are swapped: 51 55 00
// 00 reads 15550000.
const std::string kCentre = "059151550000";

// The service with a client registered for its reports and the modem's
// control socket.
template <typename F>
void with_wms(F &&body) {
    zvmi_test::run([&](Env &env) {
        modem_svc::WmsService &wms = env.services.wms();
        // Declared inside the body so that its destructor takes the handler away while the service
        // still exists.
        Peer peer(wms.service());
        SimControlSocket ctl;
        modem_svc::add_commands(ctl, env.services);
        // ask removes the answer to this registration, so the test body starts with an empty list.
        EXPECT_EQ(peer.ask(ZVMI_WMS_SET_EVENT_REPORT_REQ, Tlvs().u8(ZVMI_WMS_TLV_REPORT_MT, 1)).error(), 0);
        body(wms, peer, ctl);
    });
}

TEST(ModemWmsService, StoredMessagesAreReportedReadWithTheCentreAndDeleted) {
    with_wms([](modem_svc::WmsService &wms, Peer &peer, SimControlSocket &) {
        EXPECT_EQ(wms.registered(), 1u);
        // The first byte of kDeliver is an empty centre address; deliver takes the message without
        // it, as the modem puts its own centre in front.
        const auto tpdu = bytes(kDeliver.substr(2));
        EXPECT_EQ(wms.deliver(1, tpdu).kind, modem_svc::WmsService::Delivery::kStored);
        auto reports = peer.reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].h.control, modem_svc::kIndication);
        EXPECT_EQ(reports[0].h.msg, ZVMI_WMS_EVENT_REPORT_IND);
        ASSERT_NE(reports[0].tlv(ZVMI_WMS_TLV_IND_STORED), nullptr);
        // The storage byte 01, then index 0 as four bytes.
        EXPECT_EQ(hex(reports[0].tlv(ZVMI_WMS_TLV_IND_STORED)->value), "0100000000");

        auto read = peer.ask(ZVMI_WMS_RAW_READ_REQ, read_req(0));
        EXPECT_EQ(read.error(), 0);
        ASSERT_NE(read.tlv(ZVMI_WMS_TLV_READ_MESSAGE), nullptr);
        const std::string raw = kCentre + kDeliver.substr(2);
        char head[9];
        // The length covers the centre too: 6 bytes and a 20-byte message make 26, so the head
        // reads 01 06 1A 00. The high length byte can stay a fixed 00 because the total is below
        // 256.
        snprintf(head, sizeof head, "0106%02X00", unsigned(raw.size() / 2));
        EXPECT_EQ(hex(read.tlv(ZVMI_WMS_TLV_READ_MESSAGE)->value), head + raw);
        // Reading changes the stored tag, which the deletion by tag in a later test relies on.
        EXPECT_EQ(wms.store().at(0).tag, ZVMI_WMS_TAG_MT_READ);

        EXPECT_EQ(peer.ask(ZVMI_WMS_DELETE_REQ, Tlvs().u8(ZVMI_WMS_TLV_STORAGE_TYPE, 1).u32(ZVMI_WMS_TLV_DELETE_INDEX, 0))
                      .error(),
                  0);
        EXPECT_TRUE(wms.store().empty());
        // A well-formed request for an index that is gone gets its own error, not the one for
        // malformed requests.
        EXPECT_EQ(peer.ask(ZVMI_WMS_RAW_READ_REQ, read_req(0)).error(), int(ZVMI_WMS_ERR_INVALID_INDEX));
        EXPECT_EQ(peer.ask(ZVMI_WMS_DELETE_REQ, Tlvs().u8(ZVMI_WMS_TLV_STORAGE_TYPE, 1).u32(ZVMI_WMS_TLV_DELETE_INDEX, 0))
                      .error(),
                  int(ZVMI_WMS_ERR_INVALID_INDEX));
    });
}

TEST(ModemWmsService, RoutedMessagesTravelInTheReportAndTheirAcknowledgementsAreKept) {
    with_wms([](modem_svc::WmsService &wms, Peer &peer, SimControlSocket &ctl) {
        EXPECT_EQ(peer.ask(ZVMI_WMS_SET_ROUTES_REQ, routes(ZVMI_WMS_ACTION_TRANSFER_ACK)).error(), 0);
        // Routes are listed as class:action, so only class 5 differs from the others.
        EXPECT_EQ(ctl.execute("sms"), "routes 0:1 1:1 2:1 3:1 4:1 5:3; stored 0; sent 0; acks 0; loopback off\nok\n");
        EXPECT_EQ(ctl.execute("sms deliver 5 " + kDeliver.substr(2)), "routed 1\nok\n");
        EXPECT_TRUE(wms.store().empty());
        auto reports = peer.reports();
        ASSERT_EQ(reports.size(), 1u);
        const Tlv *routed = reports[0].tlv(ZVMI_WMS_TLV_IND_ROUTED);
        ASSERT_NE(routed, nullptr);
        const std::string raw = kCentre + kDeliver.substr(2);
        char head[19];
        // After a leading 00 comes the transaction number 1 as 01 00 00 00, then the format 06 and
        // the length 1A 00.
        snprintf(head, sizeof head, "000100000006%02X00", unsigned(raw.size() / 2));
        EXPECT_EQ(hex(routed->value), head + raw);
        // The first four bytes repeat the transaction number from the report, low byte first; the
        // socket then lists the three values as "1 1 1".
        const uint8_t ack[6] = {1, 0, 0, 0, 1, 1};
        EXPECT_EQ(peer.ask(ZVMI_WMS_SEND_ACK_REQ, Tlvs().add(ZVMI_WMS_TLV_ACK, ack, 6)).error(), 0);
        EXPECT_EQ(ctl.execute("sms acks"), "1 1 1\nok\n");
        // A CDMA message goes without the centre; a class routed to discard
        // is dropped.
        EXPECT_EQ(ctl.execute("sms deliver 5 0000021002 cdma"), "routed 2\nok\n");
        reports = peer.reports();
        ASSERT_EQ(reports.size(), 1u);
        // The transaction number has moved on to 2, the format byte is 00 instead of 06, and the
        // length 05 00 covers the given bytes alone.
        EXPECT_EQ(hex(reports[0].tlv(ZVMI_WMS_TLV_IND_ROUTED)->value), "0002000000000500" "0000021002");
        EXPECT_EQ(peer.ask(ZVMI_WMS_SET_ROUTES_REQ, routes(ZVMI_WMS_ACTION_DISCARD)).error(), 0);
        EXPECT_EQ(ctl.execute("sms deliver 5 " + kDeliver.substr(2)), "discarded\nok\n");
        EXPECT_TRUE(peer.reports().empty());
    });
}

TEST(ModemWmsService, SentMessagesAreCapturedAndLoopbackReturnsThemAsDelivers) {
    with_wms([](modem_svc::WmsService &wms, Peer &peer, SimControlSocket &ctl) {
        // An empty centre, a SUBMIT to +12345 with validity byte AA, then five characters packed
        // into five bytes.
        const std::string hello = "00110005912143F50000AA05C8329BFD06";
        auto answer = peer.ask(ZVMI_WMS_RAW_SEND_REQ, raw_send(bytes(hello)));
        EXPECT_EQ(answer.error(), 0);
        EXPECT_NE(answer.tlv(ZVMI_WMS_TLV_MESSAGE_REF), nullptr);
        // The capture is the request's message byte for byte, with its empty centre address.
        EXPECT_EQ(ctl.execute("sms sent"), hello + "\nok\n");
        EXPECT_TRUE(wms.store().empty());

        EXPECT_EQ(ctl.execute("sms loopback on"), "ok\n");
        EXPECT_EQ(peer.ask(ZVMI_WMS_RAW_SEND_REQ, raw_send(bytes(hello))).error(), 0);
        ASSERT_EQ(wms.store().size(), 1u);
        const std::string raw = hex(wms.store().at(0).raw);
        // Centre, DELIVER from +12345, coding 0, a time stamp, "Hello".
        EXPECT_EQ(raw.substr(0, 12), kCentre);
        // The SUBMIT's destination, 05 91 21 43 F5, has become the sender of a DELIVER, whose
        // first byte is 04; protocol and coding stay 00.
        EXPECT_EQ(raw.substr(12, 16), "040591214" "3F50000");
        EXPECT_EQ(raw.substr(raw.size() - 12), "05C8329BFD06");
        // In hex digits: centre 12, header 16, time stamp 14, text 12. The stamp is checked by its
        // length only, and the validity byte AA is gone, as a DELIVER has no such field.
        EXPECT_EQ(raw.size(), size_t(12 + 16 + 14 + 12));
        // The two answers were already taken by ask, so the single entry is the report of the
        // looped message.
        EXPECT_EQ(peer.reports().size(), 1u);

        // A concatenated part keeps its header flag and header.
        EXPECT_EQ(peer.ask(ZVMI_WMS_RAW_SEND_REQ, raw_send(bytes("00410005912143F50000" "090500037F02019069"))).error(), 0);
        ASSERT_EQ(wms.store().size(), 2u);
        const std::string part = hex(wms.store().at(1).raw);
        // The user-data header flag 0x40 is carried over from the SUBMIT's 41 to the DELIVER's 04,
        // giving 44.
        EXPECT_EQ(part.substr(12, 2), "44");
        EXPECT_EQ(part.substr(part.size() - 18), "090500037F02019069");
    });
}

TEST(ModemWmsService, DeletesByTagOrAllAndBadRequestsChangeNothing) {
    with_wms([](modem_svc::WmsService &wms, Peer &peer, SimControlSocket &ctl) {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(ctl.execute("sms deliver 0 " + kDeliver.substr(2)), "stored " + std::to_string(i) + "\nok\n");
        // Marks message 1 as read, so deleting by the not-read tag removes 0 and 2 only.
        peer.ask(ZVMI_WMS_RAW_READ_REQ, read_req(1));
        EXPECT_EQ(peer.ask(ZVMI_WMS_DELETE_REQ, Tlvs().u8(ZVMI_WMS_TLV_STORAGE_TYPE, 1).u8(ZVMI_WMS_TLV_DELETE_TAG,
                                                                                        ZVMI_WMS_TAG_MT_NOT_READ))
                      .error(),
                  0);
        ASSERT_EQ(wms.store().size(), 1u);
        // The survivor keeps index 1; stored messages are not renumbered.
        EXPECT_EQ(wms.store().count(1), 1u);
        // Deleting from storage 0 succeeds but leaves the message in storage 1 alone.
        EXPECT_EQ(peer.ask(ZVMI_WMS_DELETE_REQ, Tlvs().u8(ZVMI_WMS_TLV_STORAGE_TYPE, 0)).error(), 0);
        EXPECT_EQ(wms.store().size(), 1u);
        // With neither index nor tag, the whole storage is emptied.
        EXPECT_EQ(peer.ask(ZVMI_WMS_DELETE_REQ, Tlvs().u8(ZVMI_WMS_TLV_STORAGE_TYPE, 1)).error(), 0);
        EXPECT_TRUE(wms.store().empty());

        const auto pdu = bytes("00110005912143F50000AA05C8329BFD06");
        // Each entry breaks one rule. The first announces 40 bytes for a 17-byte message, and the
        // first routes entry counts two routes but carries one. The route strings contain zero
        // bytes, so their length 6 is passed explicitly.
        const struct {
            const char *name;
            uint16_t msg;
            Tlvs tlvs;
        } bad[] = {
            {"send: length past the bytes", ZVMI_WMS_RAW_SEND_REQ, raw_send(pdu, ZVMI_WMS_FORMAT_GW_PP, 40)},
            {"send: unknown format", ZVMI_WMS_RAW_SEND_REQ, raw_send(pdu, 3)},
            {"send: over 255 bytes", ZVMI_WMS_RAW_SEND_REQ, raw_send(std::vector<uint8_t>(256, 0x11))},
            {"send: nothing", ZVMI_WMS_RAW_SEND_REQ, Tlvs()},
            {"read: short index", ZVMI_WMS_RAW_READ_REQ, Tlvs().u32(ZVMI_WMS_TLV_STORAGE_INDEX, 0)},
            {"read: storage 2", ZVMI_WMS_RAW_READ_REQ, read_req(0, 2)},
            {"delete: storage 2", ZVMI_WMS_DELETE_REQ, Tlvs().u8(ZVMI_WMS_TLV_STORAGE_TYPE, 2)},
            {"routes: count past the entries", ZVMI_WMS_SET_ROUTES_REQ,
             Tlvs().add(ZVMI_WMS_TLV_ROUTES, "\x02\x00\x00\x01\x01\x01", 6)},
            {"routes: class 6", ZVMI_WMS_SET_ROUTES_REQ, Tlvs().add(ZVMI_WMS_TLV_ROUTES, "\x01\x00\x00\x06\x01\x01", 6)},
            {"ack: short", ZVMI_WMS_SEND_ACK_REQ, Tlvs().u32(ZVMI_WMS_TLV_ACK, 1)},
            {"report: value 2", ZVMI_WMS_SET_EVENT_REPORT_REQ, Tlvs().u8(ZVMI_WMS_TLV_REPORT_MT, 2)},
        };
        for (const auto &c : bad) EXPECT_EQ(peer.ask(c.msg, c.tlvs).error(), int(modem_svc::kErrMalformed)) << c.name;
        EXPECT_TRUE(wms.sent().empty());
        EXPECT_TRUE(wms.acks().empty());
        // Neither refused route request may have been applied in part, so class 0 still has its
        // default action.
        EXPECT_EQ(wms.routes()[0], ZVMI_WMS_ACTION_STORE_NOTIFY);
        for (const char *words : {"sms deliver 6 00", "sms deliver 1 0", "sms deliver 1 zz", "sms deliver x 00",
                                  "sms loopback maybe", "sms sent now", "sms deliver 1 00 gsm"})
            EXPECT_EQ(ctl.execute(words).rfind("error: usage: sms", 0), 0u) << words;
        // The hex and the class are valid and the store is empty, so it is the length that is
        // refused: 250 bytes and the six of the centre make 256.
        EXPECT_EQ(ctl.execute("sms deliver 1 " + std::string(2 * 250, 'A')), "error: store full or message too long\n");
        EXPECT_TRUE(wms.store().empty());
    });
}

}  // namespace

TEST(ModemWmsService, TheCentreAddressIsReadAndSetAndABadOneIsRefused) {
    with_wms([](modem_svc::WmsService &wms, Peer &peer, SimControlSocket &ctl) {
        // Sends the characters without a terminating zero, so an empty string becomes a TLV with
        // an empty value.
        auto text = [](const std::string &s) { return Tlvs().add(ZVMI_WMS_TLV_SMSC_ADDRESS, reinterpret_cast<const uint8_t *>(s.data()), s.size()); };
        auto read = [&] {
            const auto r = peer.ask(ZVMI_WMS_GET_SMSC_ADDRESS_REQ);
            EXPECT_EQ(r.error(), 0);
            const Tlv *t = r.tlv(ZVMI_WMS_TLV_SMSC_ADDRESS);
            // "(none)" tells an absent TLV from an address that is present but empty.
            return t == nullptr ? std::string("(none)") : std::string(t->value.begin(), t->value.end());
        };
        EXPECT_EQ(read(), "15550000");
        // Twenty digits is the longest address accepted; the '+' does not count towards it.
        const std::string longest = "+" + std::string(20, '9');
        for (const std::string &good : {std::string("+491700000"), std::string("7"), longest}) {
            EXPECT_EQ(peer.ask(ZVMI_WMS_SET_SMSC_ADDRESS_REQ, text(good)).error(), 0) << good;
            // The address reads back as it was set, with or without the '+'.
            EXPECT_EQ(read(), good);
        }
        EXPECT_EQ(ctl.execute("sms smsc"), longest + "\nok\n");
        // Stored messages carry it without its '+'.
        EXPECT_EQ(wms.deliver(1, bytes(kDeliver.substr(2))).kind, modem_svc::WmsService::Delivery::kStored);
        // 0B counts the type byte and ten digit bytes, two digits in each; swapping nibbles leaves
        // a row of nines unchanged.
        EXPECT_EQ(hex(wms.store().at(0).raw).substr(0, 24), "0B91" + std::string(20, '9'));
        // Covers no digits at all, letters, a '+' anywhere but once in front, and 21 digits with
        // and without it.
        for (const std::string &bad : {std::string(""), std::string("+"), std::string("12ab"), std::string("++1"),
                                       std::string("1+2"), std::string(21, '1'), "+" + std::string(21, '1')}) {
            EXPECT_EQ(peer.ask(ZVMI_WMS_SET_SMSC_ADDRESS_REQ, text(bad)).error(), int(modem_svc::kErrMalformed)) << bad;
        }
        // A request without the address TLV is refused just like a bad address.
        EXPECT_EQ(peer.ask(ZVMI_WMS_SET_SMSC_ADDRESS_REQ).error(), int(modem_svc::kErrMalformed));
        EXPECT_EQ(wms.smsc(), longest);
    });
}

TEST(ModemWmsService, ControlDeliversByTheCodingSchemesClassAndSetsRoutesAndTheCentre) {
    with_wms([](modem_svc::WmsService &wms, Peer &, SimControlSocket &ctl) {
        // Class 1 from coding scheme 0xF5.
        const std::string wakeup = "440C9119000900090000F57111030023824A1C0605040B84C002010603C4AF9A55021B5345AE25C7F2B13101"
                                   "31013138";
        EXPECT_EQ(ctl.execute("sms route 1 transfer"), "ok\n");
        EXPECT_EQ(wms.routes()[1], ZVMI_WMS_ACTION_TRANSFER_ACK);
        // Without a class word the class comes from the message: the low two bits of 0xF5 are 01,
        // class 1, which now has the transfer route.
        EXPECT_EQ(ctl.execute("sms deliver " + wakeup), "transferred 1\nok\n");
        // An explicit class overrides the coding scheme; class 0 still has its store route, so the
        // same message is stored.
        EXPECT_EQ(ctl.execute("sms deliver " + wakeup + " class 0"), "stored 0\nok\n");
        EXPECT_EQ(ctl.execute("sms route 1 store"), "ok\n");
        EXPECT_EQ(ctl.execute("sms deliver " + wakeup), "stored 1\nok\n");
        EXPECT_EQ(ctl.execute("sms smsc 491700000"), "ok\n");
        // Odd hex, more than the modem carries, a bad class or route: nothing delivered.
        for (const std::string &bad : {"sms deliver " + wakeup + "0", "sms deliver " + std::string(512, 'A'),
                                      "sms deliver " + wakeup + " class 6", std::string("sms route 6 store"),
                                      std::string("sms route 1 keep"), std::string("sms smsc 12ab")}) {
            // Names the failing command in the output, since the expectation below carries no
            // message of its own.
            SCOPED_TRACE(bad);
            EXPECT_NE(ctl.execute(bad).find("error"), std::string::npos);
        }
        // The class 0 delivery and the one after class 1 went back to store; the transferred
        // message and the refused commands left nothing.
        EXPECT_EQ(wms.store().size(), 2u);
    });
}
