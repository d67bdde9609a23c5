// The modem's data services and its cell against the image's message
// framework client, with the data services' service objects, over the real
// router.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modem_data.h"
#include "zvmi_data_v01.h"
#include "zvmi_test_chip.h"

namespace {

using modem_svc::DataServices;
using zvmi_test::Env;
using zvmi_test::wait_for;

// What a client saw arrive: decoded responses and indications.
struct Seen {
    // Guards the four vectors below, which the client's callbacks fill while a test is waiting on
    // their sizes.
    std::mutex mu;
    std::vector<wds_pkt_srvc_status_ind_v01> status;
    std::vector<wds_event_report_ind_v01> reports;
    std::vector<std::vector<uint8_t>> downlink;
    std::vector<std::pair<wds_start_resp_v01, int32_t>> starts;
    // Taken under the lock so that wait_for can poll it while callbacks are still adding entries.
    size_t statuses() {
        std::lock_guard<std::mutex> g(mu);
        return status.size();
    }
    size_t start_answers() {
        std::lock_guard<std::mutex> g(mu);
        return starts.size();
    }
    // data is the Seen that was given to open(). Decoding is done before the lock is taken. A
    // failed decode leaves the callback through ASSERT_EQ with nothing stored, so the test's wait
    // for a count also fails.
    static void ind(zvmi_client_type h, uint32_t msg, const void *p, uint32_t n, void *data) {
        Seen *s = static_cast<Seen *>(data);
        if (msg == ZVMI_WDS_PKT_SRVC_STATUS_IND) {
            wds_pkt_srvc_status_ind_v01 ind{};
            ASSERT_EQ(zvmi_client_message_decode(h, ZVMI_IDL_INDICATION, msg, p, n, &ind, sizeof ind), 0);
            std::lock_guard<std::mutex> g(s->mu);
            s->status.push_back(ind);
        } else if (msg == ZVMI_WDS_EVENT_REPORT_IND) {
            wds_event_report_ind_v01 ind{};
            ASSERT_EQ(zvmi_client_message_decode(h, ZVMI_IDL_INDICATION, msg, p, n, &ind, sizeof ind), 0);
            std::lock_guard<std::mutex> g(s->mu);
            s->reports.push_back(ind);
        }
    }
    // The message struct carries its payload inside it, so it is put on the heap and not on the
    // callback's stack. Only the data_len bytes in use are copied out.
    static void nipd_ind(zvmi_client_type h, uint32_t msg, const void *p, uint32_t n, void *data) {
        Seen *s = static_cast<Seen *>(data);
        auto ind = std::make_unique<nipd_downlink_ind_v01>();
        ASSERT_EQ(zvmi_client_message_decode(h, ZVMI_IDL_INDICATION, msg, p, n, ind.get(), sizeof *ind), 0);
        std::lock_guard<std::mutex> g(s->mu);
        s->downlink.emplace_back(ind->data, ind->data + ind->data_len);
    }
    // resp is the buffer that start() handed to the client. It is copied here, together with rc,
    // the client's own error code, which is separate from the result inside the response.
    static void start_answer(zvmi_client_type, uint32_t, void *resp, uint32_t, void *data, zvmi_client_error rc) {
        Seen *s = static_cast<Seen *>(data);
        std::lock_guard<std::mutex> g(s->mu);
        s->starts.emplace_back(*static_cast<wds_start_resp_v01 *>(resp), rc);
    }
};

// Without a Seen no callback is registered, since the callbacks use that pointer unchecked.
// EXPECT_EQ is used because ASSERT_EQ cannot stand in a function that returns a value.
zvmi_client_type open(const zvmi_idl_service_object *svc, Seen *seen = nullptr,
                      zvmi_client_ind_cb cb = Seen::ind) {
    zvmi_client_type h = 0;
    EXPECT_EQ(zvmi_client_init_instance(svc, ZVMI_ANY_INSTANCE, seen != nullptr ? cb : nullptr, seen, nullptr, 2000,
                                        &h),
              0);
    return h;
}

// A start for APN and family, answered into seen; its transaction id.
uint32_t start(zvmi_client_type h, const char *apn, int32_t family, Seen &seen,
               std::unique_ptr<wds_start_resp_v01> &resp) {
    wds_start_req_v01 req{};
    req.apn_valid = 1;
    strcpy(req.apn, apn);
    req.ip_family_valid = 1;
    req.ip_family = family;
    // The client writes the answer here after this function has returned, so the caller owns the
    // buffer through resp and has to keep it until start_answer has run. That is why the tests use
    // a separate pointer for each start.
    resp = std::make_unique<wds_start_resp_v01>();
    zvmi_txn_handle txn = nullptr;
    EXPECT_EQ(zvmi_client_send_msg_async(h, ZVMI_WDS_START_NET_REQ, &req, sizeof req, resp.get(), sizeof *resp,
                                         Seen::start_answer, &seen, &txn),
              0);
    uint32_t id = 0;
    EXPECT_EQ(zvmi_client_get_async_txn_id(h, txn, &id), 0);
    return id;
}

// Works for any response struct that begins with zvmi_response_type, as that many leading bytes of
// resp are copied out and returned. The caller can then check result or error in one expression
// and read the rest from its own struct.
zvmi_response_type sync(zvmi_client_type h, uint32_t msg, const void *req, uint32_t req_len, void *resp,
                        uint32_t resp_len) {
    EXPECT_EQ(zvmi_client_send_msg_sync(h, msg, req, req_len, resp, resp_len, 2000), 0);
    zvmi_response_type r;
    memcpy(&r, resp, sizeof r);
    return r;
}

// The links the cell made and removed, through its hooks.
struct Links {
    // The hooks and take() share events under this lock.
    std::mutex mu;
    std::vector<std::string> events;
    DataServices::Counters counters;
    // The hooks capture this, so the Links object must outlive any call that data makes to them.
    void attach(DataServices &data) {
        DataServices::Hooks h;
        h.up = [this](uint32_t l, const std::string &apn, uint32_t address4) {
            std::lock_guard<std::mutex> g(mu);
            events.push_back("up " + std::to_string(l) + " " + apn);
            // The default address is left out of the event to keep the common case short. Another
            // one adds its last octet: 0x0A000210 & 0xFF is 16, giving "up 0 iot.test 16".
            if (address4 != modem_svc::kDefaultAddress4) events.back() += " " + std::to_string(address4 & 0xFF);
            return true;
        };
        h.down = [this](uint32_t l) {
            std::lock_guard<std::mutex> g(mu);
            events.push_back("down " + std::to_string(l));
        };
        // The link number is ignored, so every link reports the same counters; a test sets them
        // through the counters field.
        h.counters = [this](uint32_t) {
            std::lock_guard<std::mutex> g(mu);
            return counters;
        };
        data.set_hooks(h);
    }
    // Empties the list as it returns it, so each check covers just the events since the previous
    // take().
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(mu);
        return std::exchange(events, {});
    }
};

// Three clients end up on one link. It is made by the first start, shared by the next two, and
// removed when the last of the three calls stops.
TEST(ModemDataServices, AStartIsAnsweredThenConnectedAndItsLinkIsSharedByApn) {
    zvmi_test::run([](Env &env) {
        DataServices &data = env.services.data();
        Links links;
        links.attach(data);
        Seen a, b, c;
        const zvmi_client_type ha = open(WDS_V01_SERVICE_OBJECT(), &a), hb = open(WDS_V01_SERVICE_OBJECT(), &b),
                               hc = open(WDS_V01_SERVICE_OBJECT(), &c);

        // Bind: {5, 0} and mux ids 1..4 only.
        wds_bind_mux_req_v01 bind{1, {5, 0}, 1, 1};
        wds_resp_v01 r{};
        EXPECT_EQ(sync(ha, ZVMI_WDS_BIND_MUX_PORT_REQ, &bind, sizeof bind, &r, sizeof r).result, 0);
        bind.mux_id = 5;
        EXPECT_EQ(sync(ha, ZVMI_WDS_BIND_MUX_PORT_REQ, &bind, sizeof bind, &r, sizeof r).error, 48);
        // The mux id goes back to a good 1, so this refusal can come only from the port {6, 0}.
        bind = {1, {6, 0}, 1, 1};
        EXPECT_EQ(sync(ha, ZVMI_WDS_BIND_MUX_PORT_REQ, &bind, sizeof bind, &r, sizeof r).error, 48);

        std::unique_ptr<wds_start_resp_v01> ra, rb, rc;
        start(ha, "iot.test", 4, a, ra);
        ASSERT_TRUE(wait_for([&] { return a.statuses() == 1; }, 2000));
        // Checked without a wait of its own once the status has arrived, which is what shows that
        // the answer comes before the connected indication.
        ASSERT_EQ(a.start_answers(), 1u);
        EXPECT_EQ(a.starts[0].second, 0);
        EXPECT_EQ(a.starts[0].first.resp.result, 0);
        EXPECT_EQ(a.starts[0].first.mux_id, 1);
        const uint32_t handle_a = a.starts[0].first.pkt_handle;
        // A reference into the vector, good only until another status is pushed; a's next one
        // comes with its stop further down.
        const wds_pkt_srvc_status_ind_v01 &up = a.status[0];
        EXPECT_EQ(up.status.status, 2u);
        EXPECT_EQ(up.ip_family, 4);
        EXPECT_EQ(up.technology, 0x8001);
        // The whole mask is compared, 0xA310 in all, so an extra bit fails the test just as a
        // missing one does.
        EXPECT_EQ(up.changed_mask, 0x100u | 0x200 | 0x10 | 0x2000 | 0x8000);
        EXPECT_EQ(up.ipv4_addr, 0x0A00020Fu);
        EXPECT_EQ(up.ipv4_mask, 0xFFFFFF00u);
        EXPECT_EQ(up.ipv4_gw, 0x0A000202u);
        EXPECT_EQ(up.ipv4_dns1, 0x0A000203u);
        EXPECT_EQ(up.mtu, 1500u);
        // Links count from 0 and mux ids from 1, so link 0 goes with the mux_id of 1 checked
        // above.
        EXPECT_EQ(links.take(), std::vector<std::string>{"up 0 iot.test"});

        // The same APN (any case) and family from another client: the same
        // link, answered with reason 236, connected all the same.
        start(hb, "IOT.test", 4, b, rb);
        ASSERT_TRUE(wait_for([&] { return b.statuses() == 1; }, 2000));
        EXPECT_EQ(b.starts[0].first.resp.result, 1);
        // An ASSERT, because the reason read next means nothing unless its valid flag is set.
        ASSERT_EQ(b.starts[0].first.verbose_reason_valid, 1);
        EXPECT_EQ(b.starts[0].first.verbose_reason.reason, 236);
        EXPECT_EQ(b.starts[0].first.mux_id, 1);
        // IPv6 on the same APN from a third client shares the link too; a
        // new APN takes the next free one.
        start(hc, "iot.test", 6, c, rc);
        ASSERT_TRUE(wait_for([&] { return c.statuses() == 1; }, 2000));
        EXPECT_EQ(c.starts[0].first.resp.result, 0);
        EXPECT_EQ(c.status[0].ipv6_addr.addr[15], 0x15);
        EXPECT_EQ(c.status[0].ipv6_addr.prefix_len, 64);
        EXPECT_EQ(c.status[0].ipv6_gw.addr[15], 0x02);
        EXPECT_EQ(c.status[0].ipv6_dns1[15], 0x03);
        // Nothing has been taken since a's start, so an empty list shows that neither b's nor c's
        // start made a link.
        EXPECT_TRUE(links.take().empty());
        wds_get_ipv6_ext_resp_v01 ext{};
        EXPECT_EQ(sync(hc, ZVMI_WDS_GET_IPV6_EXT_REQ, nullptr, 0, &ext, sizeof ext).result, 0);
        ASSERT_EQ(ext.list_len, 1u);
        EXPECT_EQ(ext.list[0].addr[0], 0xFE);
        EXPECT_EQ(ext.list[0].prefix_len, 64);
        // Calls are counted per start and not per family: two for IPv4 and one for IPv6 make 3.
        EXPECT_EQ(data.describe(), "cell attached\nlink 0 apn iot.test ipv4,ipv6 calls 3\n");

        // Stop: an 8-byte answer, then disconnected; the link goes with its last call.
        wds_stop_req_v01 stop{handle_a};
        EXPECT_EQ(sync(ha, ZVMI_WDS_STOP_NET_REQ, &stop, sizeof stop, &r, sizeof r).result, 0);
        ASSERT_TRUE(wait_for([&] { return a.statuses() == 2; }, 2000));
        EXPECT_EQ(a.status[1].status.status, 1u);
        // The handle was used up by the first stop, so a second one finds no call and gets error
        // 2.
        EXPECT_EQ(sync(ha, ZVMI_WDS_STOP_NET_REQ, &stop, sizeof stop, &r, sizeof r).error, 2);
        stop.pkt_handle = b.starts[0].first.pkt_handle;
        EXPECT_EQ(sync(ha, ZVMI_WDS_STOP_NET_REQ, &stop, sizeof stop, &r, sizeof r).error, 2);   // not a's call
        EXPECT_EQ(sync(hb, ZVMI_WDS_STOP_NET_REQ, &stop, sizeof stop, &r, sizeof r).result, 0);
        // Two of the three calls are gone, but c's IPv6 call still holds the link, so no "down"
        // yet.
        EXPECT_TRUE(links.take().empty());
        stop.pkt_handle = c.starts[0].first.pkt_handle;
        EXPECT_EQ(sync(hc, ZVMI_WDS_STOP_NET_REQ, &stop, sizeof stop, &r, sizeof r).result, 0);
        EXPECT_EQ(links.take(), std::vector<std::string>{"down 0"});
        // The clients hold pointers to a, b and c, so they are released before those go out of
        // scope.
        for (zvmi_client_type h : {ha, hb, hc}) zvmi_client_release(h);
    });
}

// "pdn address": the link's call goes down and, started again, connects
// with the new address, which its link is made with; addresses outside
// the network or taken by the gateway and DNS are refused, nothing changed.
TEST(ModemDataServices, ALinksCallComesBackWithTheAddressSetForIt) {
    zvmi_test::run([](Env &env) {
        DataServices &data = env.services.data();
        Links links;
        links.attach(data);
        Seen a;
        const zvmi_client_type h = open(WDS_V01_SERVICE_OBJECT(), &a);
        std::unique_ptr<wds_start_resp_v01> r1, r2;
        std::string out;
        // No call yet: only the address is set.
        EXPECT_TRUE(modem_svc::data_pdn_command(data, "address 1 10.0.2.40", out));
        // With no call on the link there is nothing to drop, and the command succeeds without a
        // word.
        EXPECT_EQ(out, "");
        start(h, "iot.test", 4, a, r1);
        ASSERT_TRUE(wait_for([&] { return a.statuses() == 1; }, 2000));
        EXPECT_EQ(a.status[0].ipv4_addr, 0x0A00020Fu);
        EXPECT_EQ(links.take(), std::vector<std::string>{"up 0 iot.test"});

        // Link 0 has a call this time, so setting its address also ends that call.
        EXPECT_TRUE(modem_svc::data_pdn_command(data, "address 0 10.0.2.16", out));
        EXPECT_EQ(out, "link 0 dropped: its calls come back as 10.0.2.16\n");
        ASSERT_TRUE(wait_for([&] { return a.statuses() == 2; }, 2000));
        EXPECT_EQ(a.status[1].status.status, 1u);
        EXPECT_EQ(links.take(), std::vector<std::string>{"down 0"});
        // The modem does not redial by itself; the client has to start again, and the statuses
        // then run connected, disconnected, connected.
        start(h, "iot.test", 4, a, r2);
        ASSERT_TRUE(wait_for([&] { return a.statuses() == 3; }, 2000));
        EXPECT_EQ(a.status[2].status.status, 2u);
        EXPECT_EQ(a.status[2].ipv4_addr, 0x0A000210u);
        EXPECT_EQ(a.status[2].ipv4_gw, 0x0A000202u);
        // The same link number is used again, and the 16 shows that the hook was given the new
        // address.
        EXPECT_EQ(links.take(), std::vector<std::string>{"up 0 iot.test 16"});

        // In order: the gateway, the DNS server, the network address, the broadcast address, an
        // address in another network, a link past the last one (they run 0 to 3), text that is no
        // address, a missing address and a trailing word.
        for (const char *bad : {"address 0 10.0.2.2", "address 0 10.0.2.3", "address 0 10.0.2.0", "address 0 10.0.2.255",
                                "address 0 10.0.3.16", "address 4 10.0.2.16", "address 0 banana", "address 0",
                                "address 0 10.0.2.17 x"}) {
            // Cleared each time so that a message left by the previous case cannot pass for this
            // one's.
            out.clear();
            EXPECT_FALSE(modem_svc::data_pdn_command(data, bad, out)) << bad;
            EXPECT_FALSE(out.empty()) << bad;
        }
        // Both addresses are as last set, 0x10 being 16 and 0x28 being 40, and the unchanged
        // status count shows that no refused command dropped the call.
        EXPECT_EQ(data.address4(0), 0x0A000210u);
        EXPECT_EQ(data.address4(1), 0x0A000228u);
        EXPECT_EQ(a.statuses(), 3u);
        zvmi_client_release(h);
    });
}

// One client and one Seen serve the whole test, so the counts run on through its stages. Statuses:
// 1 when "two" connects, 2 at the detach, 3 when "five" connects, 4 at the drop.
TEST(ModemDataServices, AbortWorksOnlyBeforeTheAnswerAndTheCellRefusesWhileDetached) {
    zvmi_test::run([](Env &env) {
        DataServices &data = env.services.data();
        Links links;
        links.attach(data);
        Seen a;
        const zvmi_client_type h = open(WDS_V01_SERVICE_OBJECT(), &a);
        std::unique_ptr<wds_start_resp_v01> ra, rb, rc;
        // Held starts stay unanswered until release_starts(), which gives the abort a pending
        // start to hit.
        data.hold_starts(true);
        const uint32_t txn = start(h, "one", 4, a, ra);
        // Waits until the modem has taken the start in; an abort sent sooner could find no such
        // transaction.
        ASSERT_TRUE(wait_for([&] { return data.calls().size() == 1; }, 2000));
        wds_abort_req_v01 abort{uint16_t(txn)};
        wds_resp_v01 r{};
        EXPECT_EQ(sync(h, ZVMI_WDS_ABORT_REQ, &abort, sizeof abort, &r, sizeof r).result, 0);
        // 0 because the abort removed the one start that was held.
        EXPECT_EQ(data.release_starts(), 0u);
        // The link is made when the start comes in, not when it is answered, so even an aborted
        // start shows an "up" and then a "down".
        EXPECT_EQ(links.take(), (std::vector<std::string>{"up 0 one", "down 0"}));
        // Once answered, abort is refused with 22.
        const uint32_t txn2 = start(h, "two", 4, a, rb);
        // A count of 1 also shows that the aborted call is gone; otherwise there would be two.
        ASSERT_TRUE(wait_for([&] { return data.calls().size() == 1; }, 2000));
        EXPECT_EQ(data.release_starts(), 1u);
        ASSERT_TRUE(wait_for([&] { return a.statuses() == 1; }, 2000));
        abort.txn_id = uint16_t(txn2);
        // Cleared so that nothing from the earlier abort's answer can be taken for this one's.
        r = {};
        EXPECT_EQ(sync(h, ZVMI_WDS_ABORT_REQ, &abort, sizeof abort, &r, sizeof r).error, 22);
        // From here on starts are answered as they arrive.
        data.hold_starts(false);

        // Statistics of the call's context, from zero after a reset.
        links.counters = {10, 20, 1000, 2000, 1, 2};
        wds_get_pkt_stats_req_v01 mask{ZVMI_WDS_STATS_MASK};
        wds_get_pkt_stats_resp_v01 s{};
        ASSERT_EQ(sync(h, ZVMI_WDS_GET_PKT_STATS_REQ, &mask, sizeof mask, &s, sizeof s).result, 0);
        EXPECT_EQ(s.tx_pkts, 10u);
        EXPECT_EQ(s.rx_bytes, 2000u);
        EXPECT_EQ(s.rx_dropped, 2u);
        ASSERT_EQ(sync(h, ZVMI_WDS_RESET_PKT_STATS_REQ, nullptr, 0, &r, sizeof r).result, 0);
        // The reset does not touch the hook's counters; it makes later answers count from the
        // values at that moment. 15 now less 10 at the reset gives the 5 expected below.
        links.counters.tx_pkts = 15;
        ASSERT_EQ(sync(h, ZVMI_WDS_GET_PKT_STATS_REQ, &mask, sizeof mask, &s, sizeof s).result, 0);
        EXPECT_EQ(s.tx_pkts, 5u);
        EXPECT_EQ(data.event_report(0, links.counters), 1u);
        // Seen has no counting method for reports, so the condition takes the lock itself.
        ASSERT_TRUE(wait_for([&] { std::lock_guard<std::mutex> g(a.mu); return a.reports.size() == 1; }, 2000));
        // The report carries the counters as passed in, so it says 15 and not the 5 counted since
        // the reset.
        EXPECT_EQ(a.reports[0].tx_pkts, 15u);
        // Rate control: APN not supported (3), serving PLMN not enabled.
        wds_get_apn_rate_resp_v01 apn{};
        EXPECT_EQ(sync(h, ZVMI_WDS_GET_APN_RATE_REQ, nullptr, 0, &apn, sizeof apn).error, 3);
        wds_get_splmn_rate_resp_v01 splmn{};
        EXPECT_EQ(sync(h, ZVMI_WDS_GET_SPLMN_RATE_REQ, nullptr, 0, &splmn, sizeof splmn).result, 0);
        EXPECT_EQ(splmn.enabled, 0);
        EXPECT_EQ(splmn.rate_valid, 0);

        // Detach: the call is disconnected, starts fail; attach again.
        data.detach();
        ASSERT_TRUE(wait_for([&] { return a.statuses() == 2; }, 2000));
        EXPECT_EQ(a.status[1].status.status, 1u);
        EXPECT_EQ(a.status[1].verbose_reason.type, 3);
        // The "up" dates from the start of "two" far above, as nothing has been taken since. Link
        // 0 was free again after the abort.
        EXPECT_EQ(links.take(), (std::vector<std::string>{"up 0 two", "down 0"}));
        start(h, "three", 4, a, rc);
        // A refused start brings no status indication, so the wait is on the answers. This is the
        // second, not the third: the aborted start is not counted, which makes "two" starts[0] and
        // "three" starts[1].
        ASSERT_TRUE(wait_for([&] { return a.start_answers() == 2; }, 2000));
        EXPECT_EQ(a.starts[1].first.resp.result, 1);
        EXPECT_EQ(a.starts[1].first.verbose_reason_valid, 1);
        data.attach();
        // Holds for a single start: "four" fails with type 6 and reason 33, and "five" right after
        // it succeeds.
        data.fail_next_start(6, 33);
        std::unique_ptr<wds_start_resp_v01> rd, re;
        start(h, "four", 4, a, rd);
        ASSERT_TRUE(wait_for([&] { return a.start_answers() == 3; }, 2000));
        EXPECT_EQ(a.starts[2].first.verbose_reason.type, 6);
        EXPECT_EQ(a.starts[2].first.verbose_reason.reason, 33);
        start(h, "five", 4, a, re);
        ASSERT_TRUE(wait_for([&] { return a.statuses() == 3; }, 2000));
        EXPECT_EQ(a.starts[3].first.resp.result, 0);
        // The type and reason given here are what the client's disconnect indication carries.
        EXPECT_TRUE(data.drop(0, 3, 36));
        ASSERT_TRUE(wait_for([&] { return a.statuses() == 4; }, 2000));
        EXPECT_EQ(a.status[3].verbose_reason.reason, 36);
        // The first drop ended the only call, so there is nothing left to drop.
        EXPECT_FALSE(data.drop(0));
        zvmi_client_release(h);
    });
}

TEST(ModemDataServices, BadRequestsAreAnsweredWithErrors) {
    // Each case sends hand-built bytes and expects an error answer, and none of them may leave a
    // call behind.
    zvmi_test::run([](Env &env) {
        const zvmi_client_type h = open(WDS_V01_SERVICE_OBJECT());
        using T = modem_svc::Tlvs;
        // error is the code expected back. 0 is a marker for the last case, whose bytes are
        // altered before sending and which has to give 1. Some cases have the right size and a bad
        // value (family 5 gives 48), others a good value in the wrong size (family 4 in four bytes
        // gives 1).
        struct Case {
            uint16_t msg;
            T tlvs;
            uint16_t error;
        } cases[] = {
            {0x7777, {}, modem_svc::kErrUnknownMessage},
            {ZVMI_WDS_START_NET_REQ, T().u8(ZVMI_WDS_TLV_IP_FAMILY_PREF, 5), 48},
            {ZVMI_WDS_START_NET_REQ, T().u32(ZVMI_WDS_TLV_IP_FAMILY_PREF, 4), 1},
            {ZVMI_WDS_STOP_NET_REQ, T().u8(ZVMI_WDS_TLV_PKT_HANDLE, 1), 1},
            {ZVMI_WDS_ABORT_REQ, T(), 1},
            {ZVMI_WDS_GET_PKT_STATS_REQ, T().u32(ZVMI_WDS_TLV_STATS_MASK, 3), 15},
            {ZVMI_WDS_BIND_MUX_PORT_REQ, T().u8(ZVMI_WDS_TLV_BIND_MUX_ID, 1), 1},
            // A TLV whose length runs past the payload.
            {ZVMI_WDS_STOP_NET_REQ, T().add(0x01, "\x01\x00\x00\x00", 4), 0},
        };
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
            const Case &c = cases[i];
            // Adds the case's index to any failure message in the loop body.
            SCOPED_TRACE(i);
            std::vector<uint8_t> req = c.tlvs.bytes();
            // An element is a type byte, a two-byte length with the low byte first, then the
            // value, so req[1] is the low half of the length.
            if (c.error == 0) {
                req[1] = 9;   // claims 9 bytes, 4 follow
            }
            uint8_t resp[64] = {};
            uint32_t len = 0;
            // The raw call sends the bytes as they stand, with no struct encoded on the way, so
            // wrong lengths do reach the modem.
            ASSERT_EQ(zvmi_client_send_raw_msg_sync(h, c.msg, req.data(), uint32_t(req.size()), resp, sizeof resp, &len,
                                                    2000),
                      0);
            // The result element takes 7 bytes: type, two of length, two of result and two of
            // error. Hence the low byte of the result at 3 and that of the error at 5.
            ASSERT_GE(len, 7u);
            EXPECT_EQ(resp[0], 0x02);
            EXPECT_EQ(resp[3], 1);
            // Just the low byte is compared, so an expected code in the table has to be below 256.
            EXPECT_EQ(resp[5], c.error != 0 ? c.error : 1);
        }
        EXPECT_TRUE(env.services.data().calls().empty());
        zvmi_client_release(h);
    });
}

TEST(ModemDataServices, PortMapperFormatFiltersNonIpAndInternalIpv6) {
    // Runs through five services in turn, each on its own client; they share the one DataServices,
    // whose state is checked beside the answers.
    zvmi_test::run([](Env &env) {
        DataServices &data = env.services.data();
        wds_resp_v01 r{};
        const zvmi_client_type dpm = open(DPM_V01_SERVICE_OBJECT());
        auto open_req = std::make_unique<dpm_open_port_req_v01>();
        open_req->hw_data_ports_valid = 1;
        open_req->hw_data_ports_len = 1;
        open_req->hw_data_ports[0].ep = {5, 0};
        EXPECT_EQ(sync(dpm, ZVMI_DPM_OPEN_PORT_REQ, open_req.get(), sizeof *open_req, &r, sizeof r).result, 0);
        open_req->hw_data_ports[0].ep = {5, 1};
        EXPECT_EQ(sync(dpm, ZVMI_DPM_OPEN_PORT_REQ, open_req.get(), sizeof *open_req, &r, sizeof r).error, 48);
        // The refused open is not counted.
        EXPECT_EQ(data.ports_opened(), 1u);

        // Data format: every sent value echoed in the response's numbering.
        const zvmi_client_type wda = open(WDA_V01_SERVICE_OBJECT());
        wda_set_data_format_req_v01 fmt{};
        fmt.qos_valid = fmt.ul_agg_valid = fmt.dl_agg_valid = fmt.ep_valid = fmt.flow_ctl_valid = 1;
        fmt.ul_agg = fmt.dl_agg = 5;
        fmt.flow_ctl = 1;
        fmt.ep = {5, 0};
        wda_data_format_resp_v01 f{};
        ASSERT_EQ(sync(wda, ZVMI_WDA_SET_DATA_FORMAT_REQ, &fmt, sizeof fmt, &f, sizeof f).result, 0);
        EXPECT_TRUE(f.qos_valid && f.ul_agg_valid && f.dl_agg_valid && f.flow_ctl_valid);
        EXPECT_EQ(f.dl_agg, 5u);
        EXPECT_EQ(f.flow_ctl, 1u);
        // The link protocol was not in the request, so its valid flag has to stay off in the
        // answer.
        EXPECT_FALSE(f.ll_prot_valid);
        EXPECT_EQ(f.ul_max_size, ZVMI_WDA_UL_MAX_SIZE);
        // Makes the modem answer a downlink aggregation other than the one asked for: the request
        // still says 5 and the response says 9.
        data.answer_dl_agg(9);
        ASSERT_EQ(sync(wda, ZVMI_WDA_SET_DATA_FORMAT_REQ, &fmt, sizeof fmt, &f, sizeof f).result, 0);
        EXPECT_EQ(f.dl_agg, 9u);
        wda_get_data_format_req_v01 get{1, {5, 0}};
        ASSERT_EQ(sync(wda, ZVMI_WDA_GET_DATA_FORMAT_REQ, &get, sizeof get, &f, sizeof f).result, 0);
        EXPECT_EQ(f.ul_agg, 5u);

        // Filters: one handle per rule, the parallel list, removal.
        const zvmi_client_type dfs = open(DFS_V01_SERVICE_OBJECT());
        dfs_bind_req_v01 bind{1, 4, 1, {5, 0}, 1, 1};
        EXPECT_EQ(sync(dfs, ZVMI_DFS_BIND_REQ, &bind, sizeof bind, &r, sizeof r).result, 0);
        auto add = std::make_unique<dfs_add_filters_req_v01>();
        add->rules_valid = 1;
        add->rules_len = 2;
        for (int i = 0; i < 2; ++i) {
            add->rules[i].ip.ip_version = 4;
            add->rules[i].xport.protocol = i == 0 ? 6 : 17;
            // The ports go into the member that matches the protocol, tcp for 6 and udp for 17.
            dfs_port_v01 &p = i == 0 ? add->rules[i].xport.tcp : add->rules[i].xport.udp;
            p = {2, 0, 0, 50000, 999};
        }
        auto added = std::make_unique<dfs_add_filters_resp_v01>();
        ASSERT_EQ(sync(dfs, ZVMI_DFS_ADD_PDN_FILTERS_REQ, add.get(), sizeof *add, added.get(), sizeof *added).result, 0);
        ASSERT_EQ(added->handles_len, 2u);
        ASSERT_EQ(added->entries_len, 2u);
        // Read from the modem itself, to show that the second rule's ports were taken from its UDP
        // part.
        const std::vector<DataServices::Rule> rules = data.rules();
        ASSERT_EQ(rules.size(), 2u);
        EXPECT_EQ(rules[1].protocol, 17u);
        EXPECT_EQ(rules[1].mask, 2u);
        EXPECT_EQ(rules[1].dst_port, 50000);
        EXPECT_EQ(rules[1].dst_range, 999);
        dfs_remove_filters_req_v01 rm{};
        rm.handles_len = 1;
        rm.handles[0] = added->handles[0];
        EXPECT_EQ(sync(dfs, ZVMI_DFS_REMOVE_FILTERS_REQ, &rm, sizeof rm, &r, sizeof r).result, 0);
        EXPECT_EQ(sync(dfs, ZVMI_DFS_REMOVE_FILTERS_REQ, &rm, sizeof rm, &r, sizeof r).error, 2);
        // One left: the repeated removal did not take the other rule with it.
        EXPECT_EQ(data.rules().size(), 1u);

        // Non-IP: 16,384 bytes come back exactly; suspended flow gives 44.
        Seen seen;
        const zvmi_client_type nipd = open(NIPD_V01_SERVICE_OBJECT(), &seen, Seen::nipd_ind);
        nipd_get_capability_resp_v01 cap{};
        ASSERT_EQ(sync(nipd, ZVMI_NIPD_GET_CAPABILITY_REQ, nullptr, 0, &cap, sizeof cap).result, 0);
        EXPECT_EQ(cap.interconnect, DataServices::kInterconnect);
        auto ul = std::make_unique<nipd_uplink_req_v01>();
        ul->data_len = ZVMI_NIPD_DATA_MAX;
        // The bytes run 1, 14, 27 and so on, wrapping at 256 (i = 20 gives 261, so 5). As 13 is
        // odd, no value comes back within 256 bytes, and a shifted or lost byte shows up.
        for (uint32_t i = 0; i < ul->data_len; ++i) ul->data[i] = uint8_t(i * 13 + 1);
        // With no relay set, the modem sends an uplink message straight back down.
        ASSERT_EQ(sync(nipd, ZVMI_NIPD_UPLINK_REQ, ul.get(), sizeof *ul, &r, sizeof r).result, 0);
        ASSERT_TRUE(wait_for([&] { std::lock_guard<std::mutex> g(seen.mu); return seen.downlink.size() == 1; }, 2000));
        EXPECT_EQ(seen.downlink[0], std::vector<uint8_t>(ul->data, ul->data + ZVMI_NIPD_DATA_MAX));

        // Relayed: the uplink message arrives as a datagram at a host UDP
        // socket, and what that socket answers comes down, byte-exact.
        {
            const int peer = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The :: is needed because the filter request above is a local variable named bind.
            // The port is still zero, so the system picks a free one and getsockname reads it
            // back.
            ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
            socklen_t alen = sizeof a;
            getsockname(peer, reinterpret_cast<sockaddr *>(&a), &alen);
            const uint16_t port = ntohs(a.sin_port);
            std::string out;
            // Port 0 is refused here, and a host name in the next line. The function is found
            // without its namespace because data's type belongs to modem_svc.
            EXPECT_FALSE(data_nonip_command(data, "relay 127.0.0.1:0", out));
            EXPECT_FALSE(data_nonip_command(data, "relay localhost:5683", out));
            ASSERT_TRUE(data_nonip_command(data, "relay 127.0.0.1:" + std::to_string(port), out)) << out;
            out.clear();
            // An empty command reports the current mode and changes nothing.
            EXPECT_TRUE(data_nonip_command(data, "", out));
            EXPECT_EQ(out, "relay 127.0.0.1:" + std::to_string(port) + "\n");
            ul->data_len = 1000;
            ASSERT_EQ(sync(nipd, ZVMI_NIPD_UPLINK_REQ, ul.get(), sizeof *ul, &r, sizeof r).result, 0);
            // Puts a limit on the wait, so that a datagram that never comes fails the test and
            // does not block it in recvfrom.
            pollfd p{peer, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 2000), 1);
            // Larger than any UDP datagram, so a message that is too long shows as a wrong n and
            // is not cut to fit.
            std::vector<uint8_t> got(65536);
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            const ssize_t n = recvfrom(peer, got.data(), got.size(), 0, reinterpret_cast<sockaddr *>(&from), &flen);
            ASSERT_EQ(n, 1000);
            got.resize(size_t(n));
            EXPECT_EQ(got, std::vector<uint8_t>(ul->data, ul->data + 1000));
            const std::vector<uint8_t> answer(300, 0x5C);
            // Sent to the address the uplink came from, which is the relay's own socket.
            ASSERT_EQ(sendto(peer, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), flen), 300);
            // the relay reads in real time: up to 2 s of it
            bool down = false;
            // The usleep calls supply the real time, 200 times 10 ms, whatever clock wait_for goes
            // by. The size waited for is 2 because the echoed message is still at index 0.
            for (int i = 0; i < 200 && !down; ++i) {
                down = wait_for([&] { std::lock_guard<std::mutex> g(seen.mu); return seen.downlink.size() == 2; }, 10);
                if (!down) usleep(10 * 1000);
            }
            ASSERT_TRUE(down);
            EXPECT_EQ(seen.downlink[1], answer);
            // Back to echo before the peer closes, so that no later uplink is sent to a socket
            // that is gone.
            EXPECT_TRUE(data_nonip_command(data, "echo", out));
            close(peer);
        }
        data.set_nipd_suspended(true);
        // The request is the one accepted a moment ago, so the 44 comes from the suspended flow
        // alone.
        EXPECT_EQ(sync(nipd, ZVMI_NIPD_UPLINK_REQ, ul.get(), sizeof *ul, &r, sizeof r).error, 44);

        const zvmi_client_type dins = open(DINS_V01_SERVICE_OBJECT());
        // Asks with mux id 2, which is expected back in byte 14 of the address.
        zvmi_data_bind_req_v01 q{1, {5, 0}, 1, 2};
        dins_get_ipv6_resp_v01 addr{};
        ASSERT_EQ(sync(dins, ZVMI_DINS_GET_IPV6_REQ, &q, sizeof q, &addr, sizeof addr).result, 0);
        EXPECT_EQ(addr.addr_valid, 1);
        EXPECT_EQ(addr.addr[0], 0xFE);
        EXPECT_EQ(addr.addr[14], 2);
        for (zvmi_client_type h : {dpm, wda, dfs, nipd, dins}) zvmi_client_release(h);
    });
}

}  // namespace
