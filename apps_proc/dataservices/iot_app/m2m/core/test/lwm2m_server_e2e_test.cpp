// The engine against the LwM2M test server (Node.js, a peer process on the
// host's loopback): the client state machine runs on the simulated link,
// and a relay carries its datagrams to the server's UDP port and back, so
// the server answers from its own socket as a real one would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#define JSON_NOEXCEPTION 1
#include <nlohmann/json.hpp>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "coap_session.h"
#include "coap_testing.h"
#include "ipstack_testing.h"
#include "lwm2m_app_internal.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_core.h"
#include "lwm2m_fw_objects.h"
#include "lwm2m_std_objects.h"
#include "lwm2m_observe.h"
#include "lwm2m_pktq.h"
#include "lwm2m_registration.h"
#include "lwm2m_replies.h"
#include "lwm2m_test_coap.h"
#include "lwm2m_server_relay.h"
#include "lwm2m_test_app.h"
#include "lwm2m_test_link.h"
#include "lwm2m_test_objects.h"
#include "lwm2m_test_server.h"
#include "m2m_core_pending_testing.h"
#include "net_peer.h"
#include "netif.h"
#include "zv_build_file.h"
#include "zvapi_coap.h"
#include "zvapi_lwm2m.h"

namespace {

using namespace net_peer;
using namespace lwm2m_test;
using ipstack_test::Link;
using nlohmann::json;
using lwm2m_test_server::NodeServer;
namespace client = lwm2m_client_pending_test;

int g_user = 1;

class Lwm2mServerE2e : public ::testing::Test {
protected:
    template <typename F>
    void run(F body) {
        if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
        ASSERT_TRUE(node_.start(LWM2M_SERVER_JS));
        // Generous bound on a real process's start.
        for (int i = 0; i < 2000 && port_ == 0; i++) {
            for (const json &e : node_.events())
                if (e.value("event", "") == "listening") port_ = e.value("port", 0);
            usleep(5000);
        }
        ASSERT_NE(port_, 0) << node_.log();
        relay_ = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(relay_, 0);
        fcntl(relay_, F_SETFL, O_NONBLOCK);
        client::reset();
        m2m_core_pending_test::reset_engine();
        ipstack_test::run([&] {
            configure_link_address();
            Link link("rmnet_data0");
            link_ = &link;
            coap_test::start_task();
            client::record().connect = [](lwm2m_server_t *s, lwm2m_context_t *c) -> void * {
                s->sessionH = open_session(c);
                return s->sessionH != 0 ? s : nullptr;
            };
            c_ = lwm2m_init(&g_user);
            lwm2m_client_app()->context = c_;
            lwm2m_client_app()->endpoint_names_ready = 1;
            c_->endpoint_name = lwm2m_strdup("dev1");
            for (TestObject *o : {&dev_, &srv_, &sec_})
                c_->object_list = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_ADD(c_->object_list, &o->object));
            body();
            c_->object_list = nullptr;
            lwm2m_close(c_);
            lwm2m_client_app()->context = nullptr;
            coap_test::stop_task(ipstack_test::wait_ms);
        });
        close(relay_);
    }

    // Carries the datagrams waiting either way; gives the new events.
    std::vector<json> pump() {
        size_t k = taken_;
        for (const Reply &r : sent_from(*link_, &k)) out_.push_back(r);
        relay_datagrams(*link_, &taken_, relay_, port_);
        std::vector<json> events = node_.events();
        events_.insert(events_.end(), events.begin(), events.end());
        ipstack_test::settle();
        ipstack_test::wait_ms(5);
        usleep(2000);
        return events;
    }

    // Pumps until pred holds on an event (a generous bound: the server is
    // a real process).
    template <typename P>
    json pump_until(P pred) {
        for (int i = 0; i < 3000; i++)
            for (const json &e : pump())
                if (pred(e)) return e;
        ADD_FAILURE() << "the server did not print the event\n" << node_.log();
        return json();
    }

    void step() {
        uint32_t t = 300;
        EXPECT_EQ(lwm2m_step(c_, &t), 0);
    }

    // Registers with the server and steps until the client is ready.
    void registered() {
        step();
        pump_until([](const json &e) { return e.value("event", "") == "registered"; });
        for (int i = 0; i < 500 && c_->state != STATE_READY; i++) {
            pump();
            step();
        }
    }

    NodeServer node_;
    int port_ = 0;
    int relay_ = -1;
    Link *link_ = nullptr;
    size_t taken_ = 0;
    lwm2m_context_t *c_ = nullptr;
    std::vector<json> events_;
    std::vector<Reply> out_;   // the client's messages as the relay carried them
    int64_t clock_ms_ = 0;   // the client's clock as changing_for steps it
    TestObject sec_{0, {{0, {{0, T("coap://10.1.2.9:5683")}, {1, B(false)}, {10, I(101)}}}}};
    TestObject srv_{1, {{0, {{0, I(101)}, {1, I(86400)}, {7, T("UQ")}}}}};
    TestObject dev_{3, {{0, {}}}};
};

TEST_F(Lwm2mServerE2e, TheClientRegistersWithTheTestServerAndDeregisters) {
    run([&] {
        step();
        const json reg = pump_until([](const json &e) { return e.value("event", "") == "registered"; });
        EXPECT_EQ(reg.value("ep", ""), "dev1");
        EXPECT_EQ(reg.value("lwm2m", ""), "1.0");
        EXPECT_EQ(reg.value("b", ""), "UQ");
        EXPECT_EQ(reg.value("lt", 0), 86400);
        EXPECT_EQ(reg.value("format", 0), 40);
        std::vector<std::string> targets;
        for (const json &o : reg["objects"]) targets.push_back(o.value("target", ""));
        EXPECT_EQ(targets, (std::vector<std::string>{"/", "/1/0", "/3/0"}));
        // The 2.01 reaches the client; its next step makes it ready.
        for (int i = 0; i < 500 && c_->state != STATE_READY; i++) {
            pump();
            step();
        }
        EXPECT_EQ(c_->state, STATE_READY);
        EXPECT_EQ(std::string(c_->server_list->location), "/" + reg.value("location", ""));

        registration_deregister(c_, c_->server_list);
        const json dereg = pump_until([](const json &e) { return e.value("event", "") == "deregistered"; });
        EXPECT_EQ(dereg.value("location", ""), reg.value("location", ""));
        for (int i = 0; i < 500 && c_->server_list->status != STATE_DEREGISTERED; i++) {
            pump();
            lwm2m_replies_apply(c_);
        }
        EXPECT_EQ(c_->server_list->status, STATE_DEREGISTERED);
        for (const json &e : events_) EXPECT_NE(e.value("event", ""), "codec-error") << e.dump();
    });
}

// Once registered, the server's requests reach the objects through the
// request task: a read answered as text, and an Observe whose resource
// then changes notifies the server.
TEST_F(Lwm2mServerE2e, TheServerReadsAndObservesAResourceOfTheClient) {
    run([&] {
        lwm2m_client_cfg_t &cfg = lwm2m_client_app()->cfg_info;
        cfg.enable_psm = 0;
        cfg.per_regstatus_feat = 0;
        dev_.instances[0][9] = I(80);
        RequestTask task;
        task.start();
        registered();
        ASSERT_EQ(c_->state, STATE_READY);

        node_.command({{"op", "read"}, {"ep", "dev1"}, {"path", "/3/0/9"}, {"accept", "text"}});
        json r = pump_until([](const json &e) { return e.value("event", "") == "response"; });
        EXPECT_EQ(r.value("code", ""), "2.05") << r.dump();
        EXPECT_EQ(r.value("format", ""), "text") << r.dump();
        EXPECT_NE(r.dump().find("80"), std::string::npos) << r.dump();

        node_.command({{"op", "observe"}, {"ep", "dev1"}, {"path", "/3/0/9"}, {"accept", "tlv"}});
        r = pump_until([](const json &e) { return e.value("event", "") == "response"; });
        EXPECT_EQ(r.value("code", ""), "2.05") << r.dump();
        EXPECT_TRUE(r.contains("observe") && r["observe"].is_number()) << r.dump();

        dev_.instances[0][9] = I(81);
        lwm2m_uri_t uri{LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE | LWM2M_URI_HAS_RESOURCE, 3, 0, 9, 0};
        lwm2m_resource_value_changed(c_, &uri);
        json n;
        for (int i = 0; i < 500 && n.is_null(); i++) {
            step();
            for (const json &e : pump())
                if (e.value("event", "") == "notification") n = e;
        }
        ASSERT_FALSE(n.is_null()) << node_.log();
        EXPECT_EQ(n.value("path", ""), "/3/0/9");
        EXPECT_EQ(n.value("code", ""), "2.05");
        EXPECT_NE(n.dump().find("81"), std::string::npos) << n.dump();
        task.stop();
        prv_deleteObservedList(c_);
        for (const json &e : events_) EXPECT_NE(e.value("event", ""), "codec-error") << e.dump();
    });
}

// Observation on the wire: Write-Attributes pmin=2&pmax=5 spaces the
// notifications of a value that changes all the time, each with the
// observation's token and a higher Observe value; a cancel with that token
// ends it; a RST to a notification ends another; Observe 2, an Observe
// without a token and an Accept the client does not know are refused.
TEST_F(Lwm2mServerE2e, NotificationsFollowTheAttributesAndEndOnCancelOrReset) {
    run([&] {
        lwm2m_client_cfg_t &cfg = lwm2m_client_app()->cfg_info;
        cfg.enable_psm = 0;
        cfg.per_regstatus_feat = 0;
        dev_.instances[0][9] = I(50);
        RequestTask task;
        task.start();
        registered();
        ASSERT_EQ(c_->state, STATE_READY);
        const auto answer = [&](const json &cmd) {
            node_.command(cmd);
            return pump_until([](const json &e) { return e.value("event", "") == "response"; });
        };
        int level = 50;
        // Steps through `ms` of the client's clock, 100 ms a step, with the
        // value changing at every step; the notifications that came, each
        // with the clock's ms ("at") when the relay carried it.
        const auto changing_for = [&](int ms) {
            std::vector<json> seen;
            for (int t = 0; t < ms; t += 100) {
                dev_.instances[0][9] = I(++level % 100);
                lwm2m_uri_t uri{LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE | LWM2M_URI_HAS_RESOURCE, 3, 0, 9, 0};
                lwm2m_resource_value_changed(c_, &uri);
                step();
                for (json e : pump()) {
                    if (e.value("event", "") != "notification") continue;
                    e["at"] = clock_ms_;
                    seen.push_back(e);
                }
                ipstack_test::wait_ms(95);
                clock_ms_ += 100;
                // Real time for the server's answer to come back within a
                // few steps even on a loaded machine.
                usleep(20 * 1000);
            }
            return seen;
        };

        json r = answer({{"op", "observe"}, {"ep", "dev1"}, {"path", "/3/0/9"}, {"accept", "tlv"}});
        ASSERT_EQ(r.value("code", ""), "2.05") << r.dump();
        const std::string token = r.value("token", "");
        ASSERT_FALSE(token.empty()) << r.dump();
        r = answer({{"op", "attributes"}, {"ep", "dev1"}, {"path", "/3/0/9"}, {"query", "pmin=2&pmax=5"}});
        EXPECT_EQ(r.value("code", ""), "2.04") << r.dump();

        const std::vector<json> spaced = changing_for(12000);
        ASSERT_GE(spaced.size(), 3u) << node_.log();
        for (size_t i = 0; i < spaced.size(); i++) {
            EXPECT_EQ(spaced[i].value("token", ""), token) << spaced[i].dump();
            EXPECT_EQ(spaced[i].value("code", ""), "2.05") << spaced[i].dump();
            if (i == 0) continue;
            EXPECT_GT(spaced[i].value("observe", 0), spaced[i - 1].value("observe", 0)) << spaced[i].dump();
            // pmin on the client's clock of whole seconds: never two within
            // one second; pmax with room for the relay's steps.
            const int64_t gap = spaced[i].value("at", int64_t(0)) - spaced[i - 1].value("at", int64_t(0));
            EXPECT_GE(gap, 1000) << spaced[i].dump();
            EXPECT_LE(gap, 5000 + 1500) << spaced[i].dump();
        }

        // Cancelled with its token: answered, and nothing more comes.
        r = answer({{"op", "cancel"}, {"ep", "dev1"}, {"path", "/3/0/9"}, {"token", token}});
        EXPECT_EQ(r.value("code", ""), "2.05") << r.dump();
        for (const json &n : changing_for(7000)) EXPECT_NE(n.value("token", ""), token) << n.dump();

        // Refused: Observe 2, no token, an Accept the client does not know.
        r = answer({{"op", "observe"}, {"ep", "dev1"}, {"path", "/3/0/9"}, {"observe", 2}});
        EXPECT_EQ(r.value("code", ""), "4.00") << r.dump();
        r = answer({{"op", "observe"}, {"ep", "dev1"}, {"path", "/3/0/9"}, {"token", ""}});
        EXPECT_EQ(r.value("code", ""), "4.00") << r.dump();
        r = answer({{"op", "observe"}, {"ep", "dev1"}, {"path", "/3/0/9"}, {"accept", 9999}});
        EXPECT_EQ(r.value("code", ""), "4.06") << r.dump();

        // A RST to a notification ends that observation.
        r = answer({{"op", "observe"}, {"ep", "dev1"}, {"path", "/3/0/9"}, {"accept", "tlv"}});
        ASSERT_EQ(r.value("code", ""), "2.05") << r.dump();
        const std::string second = r.value("token", "");
        node_.command({{"op", "mode"}, {"mode", "rst-notification"}});
        size_t after_reset = 0;
        for (const json &n : changing_for(12000))
            if (n.value("token", "") == second) after_reset++;
        EXPECT_EQ(after_reset, 1u) << "only the notification the RST answered\n" << node_.log();

        task.stop();
        prv_deleteObservedList(c_);
        for (const json &e : events_) EXPECT_NE(e.value("event", ""), "codec-error") << e.dump();
    });
}

// A firmware package pushed in 512-byte Block1 pieces: each block but the
// last is answered 2.31, the object is downloading after the first and
// downloaded after the last, and Update is then accepted.
TEST_F(Lwm2mServerE2e, AFirmwarePackageWrittenInBlocksIsDownloadedThenUpdated) {
    run([&] {
        lwm2m_client_cfg_t &cfg = lwm2m_client_app()->cfg_info;
        cfg.enable_psm = 0;
        cfg.per_regstatus_feat = 0;
        lwm2m_object_t *fw = get_object_firmware();
        ASSERT_NE(fw, nullptr);
        ASSERT_EQ(lwm2m_add_object(c_, fw), 0);
        RequestTask task;
        task.start();
        registered();
        ASSERT_EQ(c_->state, STATE_READY);
        auto state = [&] {
            lwm2m_data_t d{};
            d.id = 3;
            int64_t v = -1;
            if (fw->get_value_op(0, &d, fw) == 69) lwm2m_data_decode_int(&d, &v);
            return v;
        };
        auto is_response = [](const json &e) { return e.value("event", "") == "response"; };

        std::string hex;
        for (int i = 0; i < 1536; i++) hex += "0123456789abcdef"[i % 16];
        hex += hex;   // 1,536 bytes
        node_.command({{"op", "write"}, {"ep", "dev1"}, {"path", "/5/0/0"}, {"format", "opaque"}, {"hex", hex},
                       {"block", 512}});
        std::vector<std::string> codes;
        json r = pump_until(is_response);
        codes.push_back(r.value("code", ""));
        EXPECT_EQ(state(), 1);
        for (int k = 1; k < 3; k++) codes.push_back(pump_until(is_response).value("code", ""));
        EXPECT_EQ(codes, (std::vector<std::string>{"2.31", "2.31", "2.04"})) << node_.log();
        EXPECT_EQ(state(), 2);

        node_.command({{"op", "execute"}, {"ep", "dev1"}, {"path", "/5/0/2"}});
        r = pump_until(is_response);
        EXPECT_EQ(r.value("code", ""), "2.04") << r.dump();
        task.stop();
        lwm2m_remove_object(c_, 5);
        free_object_firmware(fw);
        lwm2m_free(fw);
        for (const json &e : events_) EXPECT_NE(e.value("event", ""), "codec-error") << e.dump();
    });
}

// A server that refuses 1.1 with 4.12: the client registers again with 1.0
// and the binding letters UQS.
TEST_F(Lwm2mServerE2e, A11ClientFallsBackTo10WhenTheServerRefuses11) {
    run([&] {
        node_.command({{"op", "mode"}, {"mode", "412-to-1.1"}});
        pump_until([](const json &e) { return e.value("event", "") == "mode"; });
        std::snprintf(lwm2m_client_app()->cfg_info.version, 16, "1.1");
        step();
        json reg;
        for (int i = 0; i < 500 && reg.is_null(); i++) {
            for (const json &e : pump())
                if (e.value("event", "") == "registered") reg = e;
            step();
        }
        EXPECT_EQ(reg.value("lwm2m", ""), "1.0");
        EXPECT_EQ(reg.value("b", ""), "UQS");
        EXPECT_EQ(c_->server_list->version, 1.0f);
        for (const json &e : events_) EXPECT_NE(e.value("event", ""), "codec-error") << e.dump();
    });
}

// What an application's request callback was given, taken from the
// client's threads.
struct Ears {
    std::mutex mu;
    std::vector<zvapi_Net_LWM2M_Server_Request_t> records;
    std::vector<Bytes> tokens;
    static int32_t hear(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Server_Request_t *r, void *user) {
        auto *e = static_cast<Ears *>(user);
        std::lock_guard<std::mutex> lock(e->mu);
        e->records.push_back(*r);
        e->tokens.emplace_back(r->token, r->token + r->token_len);
        return 0;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mu);
        return records.size();
    }
    zvapi_Net_LWM2M_Server_Request_t at(size_t i) {
        std::lock_guard<std::mutex> lock(mu);
        return records.at(i);
    }
    Bytes token(size_t i) {
        std::lock_guard<std::mutex> lock(mu);
        return tokens.at(i);
    }
};

std::string hex_of(const Bytes &b) {
    std::string s;
    for (uint8_t c : b) {
        s += "0123456789abcdef"[c >> 4];
        s += "0123456789abcdef"[c & 15];
    }
    return s;
}

// An application's own object served to the test server: the server's GET
// reaches the owner with the server's short id after the token; the server
// gets an empty ACK, then the owner's confirmable 2.05 with the TLV it
// encoded, which the server's codec reads; the server's ACKs reach the
// owner with the message ids its sends returned; a notification the
// server never acknowledges ends in a send-failure event after the
// resends (virtual time), and a RST reaches every application; after a
// factory reset the request task still answers the server.
TEST_F(Lwm2mServerE2e, AnApplicationsObjectAnswersTheServerAndHearsItsAcknowledgements) {
    run([&] {
        lwm2m_client_cfg_t &cfg = lwm2m_client_app()->cfg_info;
        cfg.enable_psm = 0;
        cfg.per_regstatus_feat = 0;
        RequestTask task;
        task.start();
        registered();
        ASSERT_EQ(c_->state, STATE_READY);
        lwm2m_client_app()->sleeping = 0;
        m2m_core_pending_test::open_app_interface();
        Ears owner, other;
        zvapi_Net_LWM2M_App_Handle_t a = 0, b = 0;
        ASSERT_EQ(zvapi_Net_LWM2M_Register_App_Cb(&a, &owner, Ears::hear), ZVAPI_OK);
        ASSERT_EQ(zvapi_Net_LWM2M_Register_App_Cb(&b, &other, Ears::hear), ZVAPI_OK);
        ASSERT_EQ(lwm2m_app::add_owned(*lwm2m_app::find_app(a), 1001, 0), 0);
        const auto is_response = [](const json &e) { return e.value("event", "") == "response"; };
        // Pumps until the application heard n records (a generous bound).
        const auto hears = [&](Ears &e, size_t n) {
            for (int i = 0; i < 3000 && e.count() < n; i++) pump();
            return e.count() >= n;
        };
        // The client's messages of one type since mark.
        const auto sent_since = [&](size_t mark, uint8_t type) {
            std::vector<Reply> r;
            for (size_t i = mark; i < out_.size(); i++)
                if (out_[i].type == type) r.push_back(out_[i]);
            return r;
        };
        // The owner's encoded value of /1001/0/1 as a message of that type.
        const auto answer = [&](const zvapi_Net_LWM2M_Server_Request_t &rq, uint8_t type, int64_t v,
                                uint32_t seq) {
            lwm2m_data_t value{};
            value.id = 1;
            lwm2m_data_encode_int(v, &value);
            zvapi_Net_LWM2M_Uri_t uri{7, 1001, 0, 1, 0};
            uint8_t *tlv = nullptr;
            uint32_t tlv_len = 0;
            EXPECT_EQ(zvapi_Net_LWM2M_Encode_Data(a, &uri, &value, 1, nullptr, ZVAPI_LWM2M_FORMAT_TLV, &tlv, &tlv_len),
                      ZVAPI_OK);
            zvapi_Net_LWM2M_App_Message_t m = answer_to(rq, type);
            m.observe_seq = seq;
            m.content_format = ZVAPI_LWM2M_FORMAT_TLV;
            m.payload = tlv;
            m.payload_len = tlv_len;
            EXPECT_EQ(zvapi_Net_LWM2M_Send_Message(a, &m), ZVAPI_OK);
            lwm2m_free(tlv);
            return m;
        };

        // GET /1001/0/1.
        size_t mark = out_.size();
        node_.command({{"op", "read"}, {"ep", "dev1"}, {"path", "/1001/0/1"}, {"accept", "tlv"}});
        ASSERT_TRUE(hears(owner, 1)) << node_.log();
        const zvapi_Net_LWM2M_Server_Request_t read = owner.at(0);
        EXPECT_EQ(read.msg_type, ZVAPI_LWM2M_READ_REQ);
        EXPECT_EQ(read.object_ID, 1001);
        EXPECT_EQ(read.instance_ID, 0);
        EXPECT_EQ(read.resource_ID, 1);
        const Bytes read_token = owner.token(0);
        ASSERT_EQ(read_token.size(), 4u + 2u);
        EXPECT_EQ(Bytes(read_token.end() - 2, read_token.end()), (Bytes{101, 0}));
        // The empty ACK goes once the owner's callback returned.
        for (int i = 0; i < 3000 && sent_since(mark, ACK).empty(); i++) pump();
        std::vector<Reply> acks = sent_since(mark, ACK);
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].code, 0);
        EXPECT_TRUE(acks[0].token.empty());
        EXPECT_EQ(owner.count(), 1u);
        EXPECT_EQ(other.count(), 0u);

        // The owner's answer, read by the server's codec; the server's ACK
        // reaches the owner with the answer's message id.
        mark = out_.size();
        answer(read, 1, 300, 0);
        json r = pump_until(is_response);
        EXPECT_EQ(r.value("code", ""), "2.05") << r.dump();
        EXPECT_EQ(r.value("format", ""), "tlv") << r.dump();
        EXPECT_EQ(r.value("token", ""), hex_of(Bytes(read_token.begin(), read_token.end() - 2))) << r.dump();
        ASSERT_TRUE(r["values"].is_array() && r["values"].size() == 1u) << r.dump();
        EXPECT_EQ(r["values"][0].value("id", -1), 1) << r.dump();
        EXPECT_EQ(r["values"][0]["as"].value("integer", ""), "300") << r.dump();
        std::vector<Reply> cons = sent_since(mark, CON);
        ASSERT_EQ(cons.size(), 1u);
        EXPECT_EQ(cons[0].code, 69);
        ASSERT_TRUE(hears(owner, 2)) << node_.log();
        EXPECT_EQ(owner.at(1).msg_type, ZVAPI_LWM2M_ACK_MSG);
        EXPECT_EQ(owner.at(1).msg_id, cons[0].mid);
        EXPECT_EQ(owner.at(1).object_ID, 1001);

        // The server observes the resource; the owner's first notification
        // answers it, the next is acknowledged with the message id that
        // msg_id returned.
        node_.command({{"op", "observe"}, {"ep", "dev1"}, {"path", "/1001/0/1"}, {"accept", "tlv"}});
        ASSERT_TRUE(hears(owner, 3)) << node_.log();
        const zvapi_Net_LWM2M_Server_Request_t observe = owner.at(2);
        EXPECT_EQ(observe.msg_type, ZVAPI_LWM2M_OBSERVE_REQ);
        answer(observe, 2, 301, 1);
        r = pump_until(is_response);
        EXPECT_EQ(r.value("code", ""), "2.05") << r.dump();
        EXPECT_EQ(r.value("observe", -1), 1) << r.dump();
        ASSERT_TRUE(hears(owner, 4)) << node_.log();
        EXPECT_EQ(owner.at(3).msg_type, ZVAPI_LWM2M_ACK_MSG);
        const zvapi_Net_LWM2M_App_Message_t n = answer(observe, 2, 302, 2);
        const json note = pump_until([](const json &e) { return e.value("event", "") == "notification"; });
        EXPECT_EQ(note.value("path", ""), "/1001/0/1") << note.dump();
        EXPECT_EQ(note.value("observe", -1), 2) << note.dump();
        EXPECT_NE(note.dump().find("302"), std::string::npos) << note.dump();
        ASSERT_TRUE(hears(owner, 5)) << node_.log();
        EXPECT_EQ(owner.at(4).msg_type, ZVAPI_LWM2M_ACK_MSG);
        EXPECT_EQ(owner.at(4).msg_id, n.msg_id);
        EXPECT_EQ(other.count(), 0u);

        // A notification nobody acknowledges (the relay carries nothing):
        // four resends after 2, 4, 8, 16 s and a last wait of 32 s, each
        // stretched by up to the session's random factor of 1.5.
        answer(observe, 2, 303, 3);
        ipstack_test::settle();
        ipstack_test::wait_ms(61000);
        EXPECT_EQ(owner.count(), 5u);
        ipstack_test::wait_ms(94000 - 61000);
        ASSERT_EQ(owner.count(), 6u);
        EXPECT_EQ(owner.at(5).msg_type, ZVAPI_LWM2M_INTERNAL_CLIENT_IND);
        EXPECT_EQ(owner.at(5).event, ZVAPI_LWM2M_TX_MSG_FAILED_E);
        EXPECT_EQ(other.count(), 0u);
        taken_ = link_->sent.size();   // the resends never reach the server

        // The server answers the next notification with RST: every
        // application hears it.
        node_.command({{"op", "mode"}, {"mode", "rst-notification"}});
        pump_until([](const json &e) { return e.value("event", "") == "mode"; });
        answer(observe, 2, 304, 4);
        ASSERT_TRUE(hears(owner, 7)) << node_.log();
        ASSERT_TRUE(hears(other, 1)) << node_.log();
        EXPECT_EQ(owner.at(6).msg_type, ZVAPI_LWM2M_CANCEL_OBSERVE_REQ);
        EXPECT_EQ(other.at(0).msg_type, ZVAPI_LWM2M_CANCEL_OBSERVE_REQ);

        // Refusals: no ids, a standard object, asleep.
        zvapi_Net_LWM2M_App_Message_t bad = n;
        bad.payload = nullptr;
        bad.payload_len = 0;
        bad.obj_mask = 0;
        EXPECT_EQ(zvapi_Net_LWM2M_Send_Message(a, &bad), ZVAPI_ERR_INVALID_PARAM);
        bad.obj_mask = n.obj_mask;
        bad.object_ID = 3;
        EXPECT_EQ(zvapi_Net_LWM2M_Send_Message(a, &bad), ZVAPI_ERR_NOT_SUPPORTED);
        bad.object_ID = 1001;
        lwm2m_client_app()->sleeping = 1;
        EXPECT_EQ(zvapi_Net_LWM2M_Send_Message(a, &bad), ZVAPI_ERR_NOT_AWAKE);
        lwm2m_client_app()->sleeping = 0;

        // A factory reset tells everyone and frees the applications; the
        // request task still serves the server's next request, which no
        // application owns now.
        zvapi_Net_LWM2M_Server_Request_t reset{};
        reset.msg_type = ZVAPI_LWM2M_INTERNAL_CLIENT_IND;
        reset.event = ZVAPI_LWM2M_FACTORY_RESET_E;
        EXPECT_EQ(lwm2m_client_application_notification(&reset), ZVAPI_OK);
        EXPECT_EQ(other.at(other.count() - 1).event, ZVAPI_LWM2M_FACTORY_RESET_E);
        EXPECT_TRUE(lwm2m_app::state().apps.empty());
        EXPECT_EQ(zvapi_Net_LWM2M_Send_Message(a, &bad), ZVAPI_ERR_NOT_INITIALIZED);
        node_.command({{"op", "read"}, {"ep", "dev1"}, {"path", "/1001/0/1"}, {"accept", "tlv"}});
        r = pump_until(is_response);
        EXPECT_EQ(r.value("code", ""), "4.04") << r.dump();

        task.stop();
        m2m_core_pending_test::reset_engine();
        for (const json &e : events_) EXPECT_NE(e.value("event", ""), "codec-error") << e.dump();
    });
}

}  // namespace
