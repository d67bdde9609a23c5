// The APN connection profile object (11) through its operations: creates,
// writes and reads, its profiles' file, the connection parameters it gives
// the client, the profile action against the modem's data-profile table of
// a chip in this process, and the history of the calls it tracks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "blv_print.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "iotapp_dss_test_chip.h"
#include "iotapp_dss_util.h"
#include "iotapp_zvmi.h"
#include "lwm2m_client.h"
#include "lwm2m_app_value_testing.h"
#include "lwm2m_client_app.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_conn_objects.h"
#include "lwm2m_connection.h"
#include "lwm2m_data.h"
#include "lwm2m_object_common.h"
#include "lwm2m_object_test_values.h"
#include "lwm2m_objects.h"
#include "lwm2m_uri.h"
#include "lwm2m_pktq.h"
#include "lwm2m_server_object.h"
#include "lwm2m_std_objects.h"
#include "blv_uart_testing.h"
#include "modem_device.h"

namespace {

using namespace lwm2m_object_test;
using zvmi_test::Env;

constexpr const char *kFile = "/datatx/lwm2m/apn_conn_obj_pr";

// Object 11 in a context of its own, the wireless-data client open.
struct Apn {
    lwm2m_object_t *o = get_object_apn_conn();
    lwm2m_context_t c{};
    explicit Apn(uint8_t state = STATE_READY) {
        lwm2m_client_pending_test::reset();
        c.state = state;
        c.object_list = o;
        lwm2m_client_app()->context = &c;
    }
    ~Apn() {
        clean_apn_conn_object(o);
        lwm2m_free(o);
        lwm2m_client_app()->context = nullptr;
        while (lwm2m_pkt_t *p = lwm2m_pktq_get()) {
            lwm2m_free(p->arg);
            lwm2m_free(p);
        }
    }
    uint8_t create(uint16_t id, Values &&v) { return o->create_op(id, int(v.size()), v.data(), o); }
    uint8_t write(uint16_t id, Values &v) { return o->write_op(id, int(v.size()), v.data(), o); }
    uint8_t write(uint16_t id, Values &&v) { return write(id, v); }
    std::pair<uint8_t, std::string> text(uint16_t id, uint16_t rid) {
        int count = 1;
        lwm2m_data_t *d = lwm2m_data_new(1);
        d->id = rid;
        const uint8_t rc = o->read_op(id, &count, &d, o);
        std::string t;
        if (rc == LWM2M_OBJ_CONTENT && d->type == LWM2M_TYPE_STRING)
            t.assign(reinterpret_cast<const char *>(d->value.buffer.data), d->value.buffer.length);
        lwm2m_data_free(count, d);
        return {rc, t};
    }
    // A multiple resource as {child id, integer or text}.
    std::map<uint16_t, std::string> children(uint16_t id, uint16_t rid) {
        int count = 1;
        lwm2m_data_t *d = lwm2m_data_new(1);
        d->id = rid;
        std::map<uint16_t, std::string> out;
        if (o->read_op(id, &count, &d, o) == LWM2M_OBJ_CONTENT && d->type == LWM2M_TYPE_MULTIPLE_RESOURCE)
            for (uint32_t k = 0; k < d->value.children.count; k++) {
                const lwm2m_data_t &ch = d->value.children.array[k];
                int64_t v = 0;
                if (ch.type == LWM2M_TYPE_STRING)
                    out[ch.id].assign(reinterpret_cast<const char *>(ch.value.buffer.data), ch.value.buffer.length);
                else if (lwm2m_data_decode_int(&ch, &v) == 1)
                    out[ch.id] = std::to_string(v);
            }
        lwm2m_data_free(count, d);
        return out;
    }
    // Runs the profile actions the writes queued.
    void drain() { lwm2m_process_pkt(); }
};

void with_modem(const std::function<void(Env &)> &body) {
    iot_dss_test::run([&](Env &env) {
        efs_pending_reset();
        blv_debug_level_set(BLV_LOG_OMADM, 1);   // the tests read the client's log lines
        efs_mkdir("/datatx", 0755);
        efs_mkdir("/datatx/lwm2m", 0755);
        ASSERT_EQ(iotapp_zvmi_wds_init(), 0);
        lwm2m_pkt_task_init();   // the queue of the actions, drained by the tests
        body(env);
        iotapp_zvmi_wds_release();
    });
}

bool modem_has(Env &env, const std::string &apn, uint8_t type) {
    for (const auto &e : env.services.data().apns())
        if (e.name == apn && e.type == type) return true;
    return false;
}

TEST(ApnConnObject, CreateWritesAndReadsAsAServerSeesThem) {
    with_modem([](Env &) {
        Apn a;
        EXPECT_EQ(a.create(0, {text_value(0, "p")}), LWM2M_OBJ_BAD_REQUEST);   // authentication missing
        EXPECT_EQ(a.create(0, {text_value(0, "p"), int_value(4, 1)}), LWM2M_OBJ_CREATED);
        EXPECT_EQ(a.text(0, 1), std::make_pair(uint8_t(LWM2M_OBJ_CONTENT), std::string("internet.15.234")));
        lwm2m_apn_conn_params_t p{};
        EXPECT_EQ(get_apn_conn_params(11u << 16 | 0, &p), -7);   // no APN written yet
        EXPECT_EQ(get_apn_conn_params(11u << 16 | 9, &p), -7);
        EXPECT_EQ(get_apn_conn_params(4u << 16 | 0, &p), -2);

        struct {
            const char *what;
            Values v;
            uint8_t code;
        } writes[] = {
            {"empty profile name", {text_value(0, "")}, LWM2M_OBJ_BAD_REQUEST},
            {"profile name over 50", {text_value(0, std::string(51, 'n'))}, LWM2M_OBJ_BAD_REQUEST},
            {"authentication 4", {int_value(4, 4)}, LWM2M_OBJ_BAD_REQUEST},
            {"authentication 50 is 2", {int_value(4, 50)}, LWM2M_OBJ_CHANGED},
            {"PDN type 51 is 3", {int_value(24, 51)}, LWM2M_OBJ_CHANGED},
            {"bytes sent by a server", {int_value(13, 5)}, LWM2M_OBJ_NOT_ALLOWED},
            {"unknown resource", {int_value(30, 5)}, LWM2M_OBJ_NOT_FOUND},
            {"schedule", {text_value(7, "abc")}, LWM2M_OBJ_CHANGED},
        };
        for (auto &w : writes) EXPECT_EQ(a.write(0, w.v), w.code) << w.what;
        int64_t v = -1;
        {
            int count = 1;
            lwm2m_data_t *d = lwm2m_data_new(1);
            d->id = 4;
            ASSERT_EQ(a.o->read_op(0, &count, &d, a.o), LWM2M_OBJ_CONTENT);
            lwm2m_data_decode_int(d, &v);
            lwm2m_data_free(count, d);
        }
        EXPECT_EQ(v, 2);

        // The secret is written, never read; a whole read leaves it out.
        EXPECT_EQ(a.write(0, {text_value(6, "pw")}), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(a.text(0, 6).first, LWM2M_OBJ_NOT_ALLOWED);
        int count = 0;
        lwm2m_data_t *d = nullptr;
        ASSERT_EQ(a.o->read_op(0, &count, &d, a.o), LWM2M_OBJ_CONTENT);
        EXPECT_EQ(count, 23);
        for (int k = 0; k < count; k++) EXPECT_NE(d[k].id, 6);
        lwm2m_data_free(count, d);
        EXPECT_EQ(a.text(0, 8).first, LWM2M_OBJ_NOT_ALLOWED);
        EXPECT_EQ(a.o->execute_op(0, 3, nullptr, 0, a.o), LWM2M_OBJ_NOT_ALLOWED);
        EXPECT_EQ(a.o->execute_op(0, 26, nullptr, 0, a.o), LWM2M_OBJ_NOT_FOUND);
        EXPECT_EQ(a.o->execute_op(1, 3, nullptr, 0, a.o), LWM2M_OBJ_NOT_FOUND);

        // An empty APN is taken and sets the APN; the answer is the action's.
        EXPECT_EQ(a.write(0, {text_value(1, "")}), 0);
        a.drain();
        ASSERT_EQ(get_apn_conn_params(11u << 16 | 0, &p), 0);
        EXPECT_STREQ(p.apn, "");
        EXPECT_EQ(p.auth_type, 3);        // (2 + 1) mod 4
        EXPECT_EQ(p.ip_family, 4);        // IPv4v6
        EXPECT_STREQ(p.password, "pw");
        ASSERT_EQ(p.schedule_count, 1u);  // "abc" gives one 0
        EXPECT_EQ(p.schedule[0], 0u);
        lwm2m_free(p.schedule);
    });
}

TEST(ApnConnObject, BootstrapWritesOfReadOnlyResourcesAreIgnored) {
    with_modem([](Env &) {
        Apn a(STATE_BOOTSTRAPPING);
        ASSERT_EQ(a.create(0, {text_value(0, "p"), int_value(4, 3)}), LWM2M_OBJ_CREATED);
        EXPECT_EQ(a.write(0, {int_value(13, 5), text_value(0, "q")}), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(a.text(0, 0).second, "q");
        EXPECT_EQ(a.children(0, 15).size(), 0u);
    });
}

TEST(ApnConnObject, TheScheduleAndADeletedInstancesRecordAreKept) {
    with_modem([](Env &) {
        {
            Apn a;
            for (uint16_t id : {0, 1, 2})
                ASSERT_EQ(a.create(id, {text_value(0, "p" + std::to_string(id)), int_value(4, 0)}), LWM2M_OBJ_CREATED);
            EXPECT_EQ(file_bytes(kFile).size(), 3u * 722);
            EXPECT_EQ(a.o->delete_op(2, a.o), LWM2M_OBJ_DELETED);
            EXPECT_EQ(a.o->delete_op(2, a.o), LWM2M_OBJ_NOT_FOUND);
            ASSERT_EQ(a.create(2, {text_value(0, "again"), int_value(4, 0)}), LWM2M_OBJ_CREATED);
            const std::vector<uint8_t> f = file_bytes(kFile);
            ASSERT_EQ(f.size(), 3u * 722);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(&f[2 * 722 + 3])), "again");
            EXPECT_EQ(f[2 * 722 + 721], 1);

            EXPECT_EQ(a.write(1, {text_value(7, "10,60,600,3600,86400"), text_value(1, "sched.apn")}), 0);
            a.drain();
            lwm2m_apn_conn_params_t p{};
            ASSERT_EQ(get_apn_conn_params(11u << 16 | 1, &p), 0);
            EXPECT_EQ(std::vector<uint32_t>(p.schedule, p.schedule + p.schedule_count),
                      (std::vector<uint32_t>{10, 60, 600, 3600, 86400}));
            lwm2m_free(p.schedule);
            // The secret stays out of the profile's parameters until written.
            EXPECT_STREQ(p.password, "");
        }
        // The end of the life marked every record deleted.
        std::vector<uint8_t> f = file_bytes(kFile);
        for (size_t k = 0; k < 3; k++) EXPECT_EQ(f[k * 722 + 721], 0) << k;
        f[1 * 722 + 721] = 1;
        ASSERT_TRUE(put_file(kFile, f));
        Apn b;
        ASSERT_EQ(load_apn_info_persistent_info(b.o), 0);
        EXPECT_EQ(b.text(1, 1).second, "sched.apn");
        EXPECT_EQ(b.text(0, 1).first, LWM2M_OBJ_NOT_FOUND);
    });
}

TEST(ApnConnProfileAction, AnApnReachesTheModemsProfileTable) {
    with_modem([](Env &env) {
        Apn a;
        // Outside a client life nobody is answered; the modem is still asked.
        lwm2m_client_app()->context = nullptr;
        ASSERT_EQ(a.create(0, {text_value(0, "p"), int_value(4, 1), int_value(24, 1)}), LWM2M_OBJ_CREATED);
        // An application's set, through the client's value interface, runs
        // the action at once and answers when the modem took it.
        Values v{text_value(1, "apn.test")};
        lwm2m_client_app()->context = &a.c;
        ASSERT_EQ(app_set(11, 0, v[0]), 0);
        lwm2m_client_app()->context = nullptr;
        EXPECT_TRUE(modem_has(env, "apn.test", 0));
        // An application reads one resource back; the secret stays unread.
        lwm2m_data_t *back = lwm2m_data_new(1);
        back->id = 1;
        EXPECT_EQ(a.o->get_value_op(0, back, a.o), LWM2M_OBJ_CONTENT);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(back->value.buffer.data), back->value.buffer.length),
                  "apn.test");
        lwm2m_data_free(1, back);
        lwm2m_data_t secret{};
        secret.id = 6;
        EXPECT_EQ(a.o->get_value_op(0, &secret, a.o), LWM2M_OBJ_NOT_ALLOWED);
        EXPECT_EQ(a.o->get_value_op(7, &secret, a.o), LWM2M_OBJ_NOT_FOUND);
        // A server's write to a dual PDN widens the profile.
        EXPECT_EQ(a.write(0, {int_value(24, 3), text_value(5, "user"), text_value(6, "hidden")}), 0);
        a.drain();
        EXPECT_TRUE(modem_has(env, "apn.test", 3));
        // The modem's profiles as its control lists them: no password.
        const std::string listed = env.services.data().describe_profiles();
        EXPECT_NE(listed.find(" apn.test pdp 3 auth 2 user user\n"), std::string::npos) << listed;
        EXPECT_EQ(listed.find("hidden"), std::string::npos);
        const auto m = env.services.data().last_apn_modify();
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->user, "user");
        EXPECT_EQ(m->auth_pref, 2);   // CHAP
        // The modem refusing: an application's set answers 4.00.
        Values other{text_value(1, std::string(150, 'a'))};
        for (int k = 0; k < 8; k++) env.services.data().add_apn({0, "filler" + std::to_string(k), "", ""});
        EXPECT_EQ(a.o->set_value_op(0, other.data(), a.o), 0);
        lwm2m_client_app()->context = &a.c;
        EXPECT_NE(app_set(11, 0, other[0]), 0);
        lwm2m_client_app()->context = nullptr;
    });
}

void on_call(iot_dss_ctx *, void *, uint32_t) {}

TEST(ApnConnTracking, CallsHistoryAndAddressesPerFamily) {
    with_modem([](Env &) {
        ASSERT_EQ(iot_dss_init(), 0);
        Apn a;
        lwm2m_client_app()->cfg_info.connection_count = 5;
        ASSERT_EQ(a.create(0, {text_value(0, "p"), int_value(4, 3), int_value(24, 3)}), LWM2M_OBJ_CREATED);
        iot_dss_ctx_req r{};
        r.cb = on_call;
        r.apn = "internet";
        r.ip_family = IOT_DSS_FAMILY_IPV6;
        iot_dss_ctx *v6 = iot_dss_get_handle(&r);
        r.ip_family = IOT_DSS_FAMILY_IPV4;
        iot_dss_ctx *v4 = iot_dss_get_handle(&r);
        ASSERT_NE(v6, nullptr);
        ASSERT_NE(v4, nullptr);
        apn_info_event_notify(v4, 65535, 0, 2);
        apn_info_event_notify(v6, 0, 0, 3);
        for (int k = 0; k < 6; k++) apn_info_event_notify(v4, 0, 2, 2);
        const std::map<uint16_t, std::string> starts = a.children(0, 9);
        ASSERT_EQ(starts.size(), 5u);
        EXPECT_EQ(starts.begin()->first, 0);
        EXPECT_EQ(starts.rbegin()->first, 4);

        ASSERT_EQ(iot_dss_start_datacall(v4), 0);
        ASSERT_EQ(iot_dss_start_datacall(v6), 0);
        uint32_t n = 0;
        for (int family : {IOT_DSS_FAMILY_IPV4, IOT_DSS_FAMILY_IPV6})
            ASSERT_TRUE(zvmi_test::wait_for([&] {
                n = 0;
                free(iot_dss_get_ip_info_by_apn("internet", family, &n));
                return n > 0;
            }, 10000));
        apn_info_event_notify(v4, 0, 3, 2);
        apn_info_event_notify(v6, 0, 2, 3);
        apn_info_event_notify(v6, 0, 3, 3);
        std::map<uint16_t, std::string> ips = a.children(0, 15);
        ASSERT_EQ(ips.size(), 2u);
        EXPECT_NE(ips[1].find(':'), std::string::npos);
        EXPECT_EQ(a.text(0, 15).first, LWM2M_OBJ_CONTENT);
        {
            // /11/0/15/1 is the IPv6 address.
            lwm2m_uri_t uri{LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE | LWM2M_URI_HAS_RESOURCE |
                                LWM2M_URI_HAS_RES_INSTANCE,
                            11, 0, 15, 1};
            int count = 0;
            lwm2m_data_t *d = nullptr;
            ASSERT_EQ(object_readData(&a.c, &uri, &count, &d, nullptr), LWM2M_OBJ_CONTENT);
            ASSERT_EQ(count, 1);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(d->value.buffer.data), d->value.buffer.length), ips[1]);
            lwm2m_data_free(count, d);
        }
        EXPECT_EQ(a.children(0, 10), (std::map<uint16_t, std::string>{{0, "0"}, {1, "0"}}));
        // The IPv6 call stopped: only its entries go.
        apn_info_event_notify(v6, 0, 4, 3);
        ips = a.children(0, 15);
        ASSERT_EQ(ips.size(), 1u);
        EXPECT_NE(ips[0].find('.'), std::string::npos);
        EXPECT_EQ(a.children(0, 12).size(), 1u);

        // De-registered, the handle belongs to nobody: its events are dropped.
        apn_info_event_notify(v6, 0, 1, 3);
        apn_info_event_notify(v6, 0, 2, 3);
        EXPECT_EQ(a.children(0, 9).size(), 5u);
        for (iot_dss_ctx *c : {v4, v6}) {
            iot_dss_stop_datacall(c);
            iot_dss_release_handle(c);
        }
    });
}

// A failed call's end reason becomes the history's reject cause: below
// 112 as it is, any other as 255.
TEST(ApnConnTracking, AFailedCallsEndReasonIsItsRejectCause) {
    with_modem([](Env &env) {
        ASSERT_EQ(iot_dss_init(), 0);
        Apn a;
        ASSERT_EQ(a.create(0, {text_value(0, "p"), int_value(4, 1), int_value(24, 1)}), LWM2M_OBJ_CREATED);
        const struct {
            uint16_t reason;
            const char *cause;
        } cases[] = {{36, "36"}, {200, "255"}};
        for (const auto &c : cases) {
            iot_dss_ctx_req r{};
            r.cb = on_call;
            r.apn = "internet";
            r.ip_family = IOT_DSS_FAMILY_IPV4;
            iot_dss_ctx *v4 = iot_dss_get_handle(&r);
            ASSERT_NE(v4, nullptr);
            apn_info_event_notify(v4, 0, 0, 2);
            env.services.data().fail_next_start(3, c.reason);
            apn_info_event_notify(v4, 0, 2, 2);
            iot_dss_start_datacall(v4);
            lwm2m_call_end_reason_t why{};
            EXPECT_TRUE(zvmi_test::wait_for(
                [&] { return get_apn_conn_failure_reason(v4, &why, 2) == 0 && why.reason_code == c.reason; }, 10000))
                << c.reason;
            apn_info_event_notify(v4, 0, 7, 2);
            // The newest record is at position 0.
            const std::map<uint16_t, std::string> causes = a.children(0, 11);
            ASSERT_FALSE(causes.empty()) << c.reason;
            EXPECT_EQ(causes.begin()->first, 0);
            EXPECT_EQ(causes.begin()->second, c.cause) << c.reason;
            EXPECT_EQ(a.children(0, 10).begin()->second, "1") << "failed";
            iot_dss_stop_datacall(v4);
            iot_dss_release_handle(v4);
        }
    });
}

// Whether a 1.1 server's data call must be made again: its APN link, the
// radio, and what object 11 newly holds against the profile its call was
// built with; a password is never logged.
TEST(ApnConnProfileChange, ObjectElevenAndTheRadioDecideWhetherTheCallIsMadeAgain) {
    with_modem([](Env &env) {
        Apn a;
        lwm2m_object_t *servers = get_object_server();
        ASSERT_NE(servers, nullptr);
        auto *inst = static_cast<server_instance_t *>(lwm2m_calloc(1, sizeof(server_instance_t)));
        inst->shortServerId = 101;
        std::strcpy(inst->binding, "U");
        inst->apnLink = (11u << 16) | 0;
        servers->instanceList = LWM2M_LIST_ADD(servers->instanceList, inst);
        a.c.object_list = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_ADD(a.c.object_list, servers));
        auto *server = static_cast<lwm2m_server_t *>(lwm2m_calloc(1, sizeof(lwm2m_server_t)));
        server->shortID = 101;
        server->version = 1.1f;
        a.c.server_list = server;
        auto *rec = static_cast<carrier_apn_cfg_t *>(lwm2m_calloc(1, sizeof(carrier_apn_cfg_t)));
        rec->short_server_id = 101;
        rec->ip_family = 2;
        std::strcpy(rec->apn_name, "internet");
        rec->apn_link = inst->apnLink;
        rec->service_type = uint8_t(lwm2m_radio_service_type());
        rec->transport_family = 2;
        a.c.carrier_apn_cfg_list = rec;
        const auto log = [] { return std::string(blv_uart_pending_text()); };

        // The call was built with this profile's authentication and PDN type.
        // (with an APN the answer waits for the modem's profile)
        a.create(0, {text_value(0, "p"), int_value(4, 1), int_value(24, 1), text_value(1, "internet")});
        a.drain();
        ASSERT_EQ(a.text(0, 1).second, "internet");
        rec->from_apn_object = LWM2M_APN_PARAM_AUTH | LWM2M_APN_PARAM_PDN;
        rec->auth_type = 2;
        rec->pdn_type = 2;
        blv_uart_pending_clear();
        EXPECT_EQ(data_call_conn_profile_change(101), 0);
        EXPECT_NE(log().find("No change in transport bindings (0x1) -> (0x1)"), std::string::npos) << log();
        // A user name, then a password, newly held by object 11.
        a.write(0, {text_value(5, "user")});
        a.drain();
        EXPECT_EQ(data_call_conn_profile_change(101), 1);
        EXPECT_NE(log().find("Username (user) is configured in Object-11 - profile changed"), std::string::npos);
        rec->from_apn_object |= LWM2M_APN_PARAM_USER;
        std::strcpy(rec->user_name, "user");
        EXPECT_EQ(data_call_conn_profile_change(101), 0);
        a.write(0, {text_value(6, "hidden")});
        a.drain();
        blv_uart_pending_clear();
        EXPECT_EQ(data_call_conn_profile_change(101), 1);
        EXPECT_NE(log().find("Password is configured in Object-11 - profile changed"), std::string::npos) << log();
        EXPECT_EQ(log().find("hidden"), std::string::npos) << log();
        rec->from_apn_object |= LWM2M_APN_PARAM_PASSWORD;
        std::strcpy(rec->password, "hidden");
        EXPECT_EQ(data_call_conn_profile_change(101), 0);
        EXPECT_EQ(log().find("hidden"), std::string::npos) << log();

        // Another APN link, or another radio, changes the profile.
        inst->apnLink = (11u << 16) | 1;
        EXPECT_EQ(data_call_conn_profile_change(101), 1);
        inst->apnLink = rec->apn_link;
        ASSERT_TRUE(modem_svc::nas_cell_command(env.services.nas(), env.services.data(), "rat nb1"));
        ASSERT_TRUE(zvmi_test::wait_for([] { return lwm2m_radio_service_type() == 2; }, 10000));
        EXPECT_EQ(data_call_conn_profile_change(101), 1);
        EXPECT_NE(log().find("Service types"), std::string::npos) << log();
        rec->service_type = uint8_t(lwm2m_radio_service_type());
        EXPECT_EQ(data_call_conn_profile_change(101), 0);
        // Under NB-IoT a non-IP binding over a non-IP profile chooses
        // non-IP: the transport changed.
        a.write(0, {int_value(24, 0)});
        a.drain();
        EXPECT_EQ(data_call_conn_profile_change(101), 1);
        EXPECT_NE(log().find("PDN types (2) -> (11) differ - profile changed"), std::string::npos) << log();
        rec->pdn_type = 11;
        EXPECT_EQ(data_call_conn_profile_change(101), 0);
        std::strcpy(inst->binding, "N");
        EXPECT_EQ(data_call_conn_profile_change(101), 1);
        EXPECT_NE(log().find("Transport binding (0x1) -> (0x8) - profile changed"), std::string::npos) << log();

        // A 1.0 server, and a bootstrap server, have no profile; a server
        // the engine no longer has must start again.
        server->version = 1.0f;
        EXPECT_EQ(data_call_conn_profile_change(101), 0);
        server->version = 1.1f;
        a.c.bootstrap_server_list = server;
        a.c.server_list = nullptr;
        EXPECT_EQ(data_call_conn_profile_change(101), 0);
        a.c.bootstrap_server_list = nullptr;
        EXPECT_EQ(data_call_conn_profile_change(101), 1);

        a.c.carrier_apn_cfg_list = nullptr;
        lwm2m_free(rec);
        lwm2m_free(server);
        a.c.object_list = a.o;
        clean_server_object(servers);
        lwm2m_free(servers);
        lwm2m_client_app()->cfg_info.retry_list = nullptr;
        lwm2m_client_app()->cfg_info.retry_count = 0;
    });
}

}  // namespace

namespace {

// The APN records as the calls use them, refreshed from the Server object,
// the engine's records and object 11: a 1.0 server keeps its carrier
// record; a 1.1 server linked to a profile takes its APN (a secondary
// class), authentication, user name and PDN type, so that the
// profile-change check finds nothing changed until object 11 changes;
// under NB-IoT a second non-IP record of one APN is refused; while
// bootstrapping, the bootstrap record's transport follows the radio.
TEST(ApnConnConfig, TheRecordsTakeTheServersProfilesAndRefuseASecondNonIpRecordOfAnApn) {
    with_modem([](Env &env) {
        Apn a;
        static uint32_t retries[] = {1, 2};
        lwm2m_client_app()->cfg_info.retry_list = retries;
        lwm2m_client_app()->cfg_info.retry_count = 2;
        const auto log = [] { return std::string(blv_uart_pending_text()); };
        // Without a Server object there is nothing to build from.
        blv_uart_pending_clear();
        EXPECT_EQ(update_apn_conn_cfg(&a.c, LWM2M_ANY_SERVER), nullptr);
        EXPECT_NE(log().find("Server instance list not found resulting in failure to bring-up data calls"),
                  std::string::npos);

        lwm2m_object_t *servers = get_object_server();
        ASSERT_NE(servers, nullptr);
        a.c.object_list = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_ADD(a.c.object_list, servers));
        std::vector<lwm2m_server_t *> engine;
        auto add_server = [&](uint16_t id, uint16_t iid, float version, uint32_t link, const char *binding) {
            auto *inst = static_cast<server_instance_t *>(lwm2m_calloc(1, sizeof(server_instance_t)));
            inst->instanceId = iid;
            inst->shortServerId = id;
            std::strcpy(inst->binding, binding);
            inst->apnLink = link;
            servers->instanceList = LWM2M_LIST_ADD(servers->instanceList, inst);
            auto *s = static_cast<lwm2m_server_t *>(lwm2m_calloc(1, sizeof(lwm2m_server_t)));
            s->shortID = id;
            s->version = version;
            a.c.server_list = reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_ADD(a.c.server_list, s));
            engine.push_back(s);
            return inst;
        };
        add_server(101, 0, 1.0f, LWM2M_APN_LINK_NONE, "U");
        add_server(102, 1, 1.1f, (11u << 16) | 0, "U");
        // Server 104 has an instance but no engine record: left alone.
        auto *lone = static_cast<server_instance_t *>(lwm2m_calloc(1, sizeof(server_instance_t)));
        lone->instanceId = 3;
        lone->shortServerId = 104;
        servers->instanceList = LWM2M_LIST_ADD(servers->instanceList, lone);
        // (with an APN the answer waits for the modem's profile)
        a.create(0, {text_value(0, "p"), text_value(1, "apn.obj"), int_value(4, 1), int_value(24, 2),
                     text_value(5, "user")});
        a.drain();
        ASSERT_EQ(a.text(0, 1).second, "apn.obj");

        carrier_apn_cfg_t *list = update_apn_conn_cfg(&a.c, LWM2M_ANY_SERVER);
        ASSERT_NE(list, nullptr);
        auto rec = [&](uint16_t id) {
            return reinterpret_cast<carrier_apn_cfg_t *>(LWM2M_LIST_FIND(a.c.carrier_apn_cfg_list, id));
        };
        ASSERT_NE(rec(101), nullptr);
        ASSERT_NE(rec(102), nullptr);
        EXPECT_EQ(rec(104), nullptr);
        const carrier_apn_cfg_t &plain = *rec(101);
        EXPECT_EQ(plain.apn_link, LWM2M_APN_LINK_NONE);
        EXPECT_EQ(plain.index, -1);
        EXPECT_EQ(plain.from_apn_object, 0);
        EXPECT_EQ(plain.transport_family, plain.ip_family);
        EXPECT_EQ(plain.service_type, uint8_t(lwm2m_radio_service_type()));
        EXPECT_EQ(plain.registration_apn, 1);
        const carrier_apn_cfg_t &linked = *rec(102);
        EXPECT_STREQ(linked.apn_name, "apn.obj");
        EXPECT_EQ(linked.apn_class, 3);
        EXPECT_EQ(linked.index, 0);
        EXPECT_EQ(linked.auth_type, 2);
        EXPECT_STREQ(linked.user_name, "user");
        EXPECT_EQ(linked.pdn_type, 3);
        EXPECT_EQ(linked.from_apn_object, LWM2M_APN_PARAM_APN | LWM2M_APN_PARAM_AUTH | LWM2M_APN_PARAM_USER |
                                               LWM2M_APN_PARAM_PDN);
        // The profile the call is built with is the profile object 11 holds.
        EXPECT_EQ(data_call_conn_profile_change(102), 0) << log();
        a.write(0, {text_value(5, "other")});
        a.drain();
        EXPECT_EQ(data_call_conn_profile_change(102), 1);

        // NB-IoT: two 1.1 servers on profiles of one non-IP APN, non-IP
        // bindings: the second record is refused.
        ASSERT_TRUE(modem_svc::nas_cell_command(env.services.nas(), env.services.data(), "rat nb1"));
        ASSERT_TRUE(zvmi_test::wait_for([] { return lwm2m_radio_service_type() == 2; }, 10000));
        for (uint16_t iid : {1, 2}) {
            a.create(iid, {text_value(0, "n"), text_value(1, "nidd.test"), int_value(4, 3), int_value(24, 0)});
            a.drain();
            ASSERT_EQ(a.text(iid, 1).second, "nidd.test");
        }
        add_server(105, 5, 1.1f, (11u << 16) | 1, "N");
        add_server(106, 6, 1.1f, (11u << 16) | 2, "N");
        blv_uart_pending_clear();
        ASSERT_NE(update_apn_conn_cfg(&a.c, LWM2M_ANY_SERVER), nullptr);
        ASSERT_NE(rec(105), nullptr);
        ASSERT_NE(rec(106), nullptr);
        EXPECT_EQ(rec(105)->transport_family, 11);
        EXPECT_EQ(rec(105)->registration_apn, 1);
        EXPECT_EQ(rec(106)->registration_apn, 0);
        const std::string refused = "LWM2M_ERROR : Invalid configuration - duplicates for Non-IP APN found (skipping)";
        const std::string said = log();
        const size_t first = said.find(refused);
        EXPECT_NE(first, std::string::npos) << said;
        EXPECT_EQ(said.find(refused, first + 1), std::string::npos) << said;
        EXPECT_EQ(rec(102)->service_type, 2);
        // Refreshed again, the records are the same: the refused record is
        // no rival of the record that serves the APN.
        ASSERT_NE(update_apn_conn_cfg(&a.c, LWM2M_ANY_SERVER), nullptr);
        EXPECT_EQ(rec(105)->registration_apn, 1);
        EXPECT_EQ(rec(105)->transport_family, 11);
        EXPECT_EQ(rec(106)->registration_apn, 0);

        // Bootstrapping: only the bootstrap record, non-IP under NB-IoT when
        // it serves non-IP only.
        auto *bs = populate_default_apn_info(100, 1);
        ASSERT_NE(bs, nullptr);
        bs->ip_binding = 0;
        bs->nonip_binding = 1;
        a.c.carrier_apn_cfg_list = reinterpret_cast<carrier_apn_cfg_t *>(LWM2M_LIST_ADD(a.c.carrier_apn_cfg_list, bs));
        a.c.state = STATE_BOOTSTRAPPING;
        blv_uart_pending_clear();
        ASSERT_NE(update_apn_conn_cfg(&a.c, LWM2M_ANY_SERVER), nullptr);
        EXPECT_EQ(bs->transport_family, 11);
        EXPECT_NE(log().find("Selected transport mode for bootstrapping[0xb] with current service type[0x2]"),
                  std::string::npos)
            << log();
        a.c.state = STATE_READY;

        lwm2m_carrier_apn_free(&a.c.carrier_apn_cfg_list);
        lwm2m_carrier_apn_free(&a.c.factory_apn_cfg_list);
        for (lwm2m_server_t *s : engine) lwm2m_free(s);
        a.c.server_list = nullptr;
        a.c.object_list = a.o;
        clean_server_object(servers);
        lwm2m_free(servers);
        lwm2m_client_app()->cfg_info.retry_list = nullptr;
        lwm2m_client_app()->cfg_info.retry_count = 0;
    });
}

}  // namespace

namespace {

std::string describe(const carrier_apn_cfg_t &r) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "%s class %d family %d ip %d nonip %d pdn %d transport %d auth %d user %s password %s index %d "
                  "from 0x%x reg %d",
                  r.apn_name, r.apn_class, r.ip_family, r.ip_binding, r.nonip_binding, r.pdn_type, r.transport_family,
                  r.auth_type, r.user_name, r.password, int(r.index), unsigned(r.from_apn_object), r.registration_apn);
    return text;
}

// A server's record in use is made again from its factory record at every
// refresh: linked to a profile of object 11 it takes the profile's values;
// when the link is removed, or the server speaks 1.0, the factory APN,
// family and credentials are back; refreshing twice changes nothing; the
// record's calls and flags outlive the refreshes. A profile of another APN
// without a PDN type is also reachable over IPv4; one of the factory APN
// keeps the factory's IP capability. A refresh for one server leaves the
// others' records alone.
TEST(ApnConnConfig, ARecordLeavingItsApnProfileGetsItsFactoryValuesBack) {
    with_modem([](Env &) {
        Apn a;
        static uint32_t retries[] = {1, 2};
        lwm2m_client_app()->cfg_info.retry_list = retries;
        lwm2m_client_app()->cfg_info.retry_count = 2;
        lwm2m_object_t *servers = get_object_server();
        ASSERT_NE(servers, nullptr);
        a.c.object_list = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_ADD(a.c.object_list, servers));
        auto *inst = static_cast<server_instance_t *>(lwm2m_calloc(1, sizeof(server_instance_t)));
        inst->shortServerId = 101;
        std::strcpy(inst->binding, "U");
        servers->instanceList = LWM2M_LIST_ADD(servers->instanceList, inst);
        auto *server = static_cast<lwm2m_server_t *>(lwm2m_calloc(1, sizeof(lwm2m_server_t)));
        server->shortID = 101;
        a.c.server_list = server;
        // The carrier file's record: IPv6, non-IP only, PAP with credentials.
        carrier_apn_cfg_t *r = populate_default_apn_info(101, 0);
        ASSERT_NE(r, nullptr);
        std::strcpy(r->apn_name, "factory.apn");
        r->ip_family = 3;
        r->ip_binding = 0;
        r->nonip_binding = 1;
        r->auth_type = 1;
        std::strcpy(r->user_name, "fuser");
        std::strcpy(r->password, "fpass");
        a.c.carrier_apn_cfg_list = r;
        // Profiles: 0 another APN over IPv4 with CHAP and credentials of its
        // own; 1 the factory APN and 2 another APN, both without PDN type
        // and without authentication.
        // (with an APN the answer waits for the modem's profile)
        a.create(0, {text_value(0, "p0"), text_value(1, "other.apn"), int_value(4, 1), int_value(24, 1),
                     text_value(5, "ouser"), text_value(6, "opass")});
        a.create(1, {text_value(0, "p1"), text_value(1, "factory.apn"), int_value(4, 3)});
        a.create(2, {text_value(0, "p2"), text_value(1, "third.apn"), int_value(4, 3)});
        a.drain();
        ASSERT_EQ(a.text(0, 1).second, "other.apn");
        ASSERT_EQ(a.text(1, 1).second, "factory.apn");
        ASSERT_EQ(a.text(2, 1).second, "third.apn");

        const std::string factory =
            "factory.apn class 2 family 3 ip 0 nonip 1 pdn 11 transport 3 auth 1 user fuser password fpass index -1 "
            "from 0x0 reg 1";
        const std::string profile0 =
            "other.apn class 3 family 3 ip 0 nonip 1 pdn 2 transport 3 auth 2 user ouser password opass index 0 "
            "from 0xba reg 1";
        constexpr uint32_t kNone = LWM2M_APN_LINK_NONE;
        const struct {
            const char *what;
            float version;
            uint32_t link;
            std::string record;
        } steps[] = {
            {"1.1 without link", 1.1f, kNone, factory},
            {"linked to profile 0", 1.1f, (11u << 16) | 0, profile0},
            {"refreshed again", 1.1f, (11u << 16) | 0, profile0},
            {"link removed", 1.1f, kNone, factory},
            {"linked again", 1.1f, (11u << 16) | 0, profile0},
            // A 1.0 server's record is the carrier record as it is.
            {"server now 1.0", 1.0f, (11u << 16) | 0,
             "factory.apn class 2 family 3 ip 0 nonip 1 pdn 0 transport 3 auth 1 user fuser password fpass index -1 "
             "from 0x0 reg 1"},
            {"1.1 on the factory APN's profile", 1.1f, (11u << 16) | 1,
             "factory.apn class 2 family 3 ip 0 nonip 1 pdn 11 transport 3 auth 0 user fuser password fpass index 1 "
             "from 0xa reg 1"},
            {"1.1 on another APN's profile", 1.1f, (11u << 16) | 2,
             "third.apn class 3 family 4 ip 1 nonip 1 pdn 255 transport 4 auth 0 user fuser password fpass index 2 "
             "from 0xa reg 1"},
            {"link removed again", 1.1f, kNone, factory},
        };
        // The calls of the record and its flags, as a call up would leave them.
        r->v4_state = 3;
        r->profile_changed = 1;
        r->update_pending = 1;
        blv_uart_pending_clear();
        for (const auto &step : steps) {
            SCOPED_TRACE(step.what);
            server->version = step.version;
            inst->apnLink = step.link;
            ASSERT_EQ(update_apn_conn_cfg(&a.c, LWM2M_ANY_SERVER), r);
            EXPECT_EQ(describe(*r), step.record);
            EXPECT_EQ(r->apn_link, step.link);
            EXPECT_EQ(r->v4_state, 3);
            EXPECT_EQ(r->profile_changed, 1);
            EXPECT_EQ(r->update_pending, 1);
            // The call is built with what object 11 holds now.
            EXPECT_EQ(data_call_conn_profile_change(101), 0) << blv_uart_pending_text();
        }
        // Only one record per server, in use and in the factory list.
        EXPECT_EQ(r->next, nullptr);
        ASSERT_NE(a.c.factory_apn_cfg_list, nullptr);
        EXPECT_EQ(a.c.factory_apn_cfg_list->next, nullptr);
        EXPECT_STREQ(a.c.factory_apn_cfg_list->apn_name, "factory.apn");
        const std::string log = blv_uart_pending_text();
        EXPECT_EQ(log.find("opass"), std::string::npos) << log;
        EXPECT_EQ(log.find("fpass"), std::string::npos) << log;

        // A refresh for one server makes only that server's record again.
        auto *second = static_cast<server_instance_t *>(lwm2m_calloc(1, sizeof(server_instance_t)));
        second->instanceId = 1;
        second->shortServerId = 102;
        std::strcpy(second->binding, "U");
        second->apnLink = (11u << 16) | 0;
        servers->instanceList = LWM2M_LIST_ADD(servers->instanceList, second);
        auto *other = static_cast<lwm2m_server_t *>(lwm2m_calloc(1, sizeof(lwm2m_server_t)));
        other->shortID = 102;
        other->version = 1.1f;
        a.c.server_list = reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_ADD(a.c.server_list, other));
        inst->apnLink = (11u << 16) | 2;
        ASSERT_NE(update_apn_conn_cfg(&a.c, 102), nullptr);
        const auto *made = reinterpret_cast<const carrier_apn_cfg_t *>(LWM2M_LIST_FIND(a.c.carrier_apn_cfg_list, 102));
        ASSERT_NE(made, nullptr);
        EXPECT_STREQ(made->apn_name, "other.apn");
        EXPECT_EQ(describe(*r), factory);

        r->v4_state = 0;
        lwm2m_carrier_apn_free(&a.c.carrier_apn_cfg_list);
        lwm2m_carrier_apn_free(&a.c.factory_apn_cfg_list);
        lwm2m_free(other);
        lwm2m_free(server);
        a.c.server_list = nullptr;
        a.c.object_list = a.o;
        clean_server_object(servers);
        lwm2m_free(servers);
        lwm2m_client_app()->cfg_info.retry_list = nullptr;
        lwm2m_client_app()->cfg_info.retry_count = 0;
    });
}

}  // namespace

namespace {

// The registration servers that may share the bootstrap server's call:
// object 1's instances with an engine record and the APN configuration of
// each server.
struct BootstrapShare {
    Apn &a;
    lwm2m_object_t *servers = get_object_server();
    std::vector<lwm2m_server_t *> engine;
    explicit BootstrapShare(Apn &apn) : a(apn) {
        a.c.object_list = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_ADD(a.c.object_list, servers));
    }
    ~BootstrapShare() {
        lwm2m_carrier_apn_free(&a.c.carrier_apn_cfg_list);
        lwm2m_carrier_apn_free(&a.c.factory_apn_cfg_list);
        for (lwm2m_server_t *s : engine) lwm2m_free(s);
        a.c.server_list = nullptr;
        a.c.object_list = a.o;
        clean_server_object(servers);
        lwm2m_free(servers);
    }
    // A Server instance (with an engine record when version is not 0) and
    // its factory record: APN name and IP family, over IP only.
    server_instance_t *add(uint16_t iid, uint16_t ssid, float version, uint32_t link, const char *factory_apn,
                           uint8_t family) {
        auto *inst = static_cast<server_instance_t *>(lwm2m_calloc(1, sizeof(server_instance_t)));
        inst->instanceId = iid;
        inst->shortServerId = ssid;
        std::strcpy(inst->binding, "U");
        inst->apnLink = link;
        servers->instanceList = LWM2M_LIST_ADD(servers->instanceList, inst);
        if (version != 0.0f) {
            auto *s = static_cast<lwm2m_server_t *>(lwm2m_calloc(1, sizeof(lwm2m_server_t)));
            s->shortID = ssid;
            s->version = version;
            a.c.server_list = reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_ADD(a.c.server_list, s));
            engine.push_back(s);
        }
        auto *f = static_cast<carrier_apn_cfg_t *>(lwm2m_calloc(1, sizeof(carrier_apn_cfg_t)));
        f->short_server_id = ssid;
        std::snprintf(f->apn_name, sizeof f->apn_name, "%s", factory_apn);
        f->ip_family = family;
        f->ip_binding = 1;
        a.c.factory_apn_cfg_list = reinterpret_cast<carrier_apn_cfg_t *>(LWM2M_LIST_ADD(a.c.factory_apn_cfg_list, f));
        return inst;
    }
    carrier_apn_cfg_t *factory(uint16_t ssid) {
        return reinterpret_cast<carrier_apn_cfg_t *>(LWM2M_LIST_FIND(a.c.factory_apn_cfg_list, ssid));
    }
};

// Profiles of object 11 the servers link to: 0 the bootstrap APN with
// credentials, 1 another APN, 2 the bootstrap APN over IPv4, 3 over
// non-IP, 4 without PDN type, 5 with a password only.
void add_bootstrap_share_profiles(Apn &a) {
    constexpr int kNoAuth = 3;
    a.create(0, {text_value(0, "p0"), text_value(1, "boot.apn"), int_value(4, kNoAuth), text_value(5, "puser"),
                 text_value(6, "ppass0")});
    a.create(1, {text_value(0, "p1"), text_value(1, "other.apn"), int_value(4, kNoAuth), int_value(24, 1)});
    a.create(2, {text_value(0, "p2"), text_value(1, "boot.apn"), int_value(4, kNoAuth), int_value(24, 1)});
    a.create(3, {text_value(0, "p3"), text_value(1, "boot.apn"), int_value(4, kNoAuth), int_value(24, 0)});
    a.create(4, {text_value(0, "p4"), text_value(1, "boot.apn"), int_value(4, kNoAuth)});
    a.create(5, {text_value(0, "p5"), text_value(1, "boot.apn"), int_value(4, kNoAuth), text_value(6, "ppass5")});
    a.drain();
}

carrier_apn_cfg_t bootstrap_record(uint8_t ip, uint8_t nonip, uint8_t family) {
    carrier_apn_cfg_t bs{};
    bs.short_server_id = 100;
    std::strcpy(bs.apn_name, "boot.apn");
    bs.bootstrap_apn = 1;
    bs.ip_binding = ip;
    bs.nonip_binding = nonip;
    bs.ip_family = family;
    return bs;
}

// Whether a registration server can use the bootstrap APN: a server
// without APN link, or speaking 1.0, by its factory record with names
// compared; a linked 1.1 server by its profile of object 11: credentials
// there or another APN name skip it, a PDN type there is compared with
// the bootstrap APN's, and without one the factory record is compared
// without names. No password is logged.
TEST(ApnConnConfig, ARegistrationServerSharesTheBootstrapApnByItsFactoryRecordOrItsProfile) {
    with_modem([](Env &) {
        Apn a;
        add_bootstrap_share_profiles(a);
        for (uint16_t iid = 0; iid < 6; iid++) ASSERT_EQ(a.text(iid, 1).second, iid == 1 ? "other.apn" : "boot.apn");
        BootstrapShare share(a);
        server_instance_t *inst = share.add(0, 101, 1.1f, LWM2M_APN_LINK_NONE, "boot.apn", 2);
        lwm2m_server_t *server = share.engine[0];
        carrier_apn_cfg_t *factory = share.factory(101);
        constexpr int kNoLink = -1;
        const struct {
            const char *what;
            float version;
            int profile;
            const char *factory_apn;
            uint8_t factory_family;
            carrier_apn_cfg_t bs;
            int match;
            const char *log;
        } cases[] = {
            {"no link, the factory APN", 1.1f, kNoLink, "boot.apn", 2, bootstrap_record(1, 0, 2), 1,
             "Factory provisioned APN [boot.apn] for SSID [101] matches bootstrap APN name [boot.apn]"},
            {"no link, another factory APN", 1.1f, kNoLink, "factory.apn", 2, bootstrap_record(1, 0, 2), 0,
             "Factory provisioned APN [factory.apn] for SSID [101] differs from bootstrap APN name [boot.apn]"},
            {"no link, another factory family", 1.1f, kNoLink, "boot.apn", 3, bootstrap_record(1, 0, 2), 0,
             "Bootstrap APN [boot.apn] IP family doesn't match the factory config for SSID [101]"},
            {"1.0 linked to another APN, the factory APN", 1.0f, 1, "boot.apn", 2, bootstrap_record(1, 0, 2), 1,
             "Factory provisioned APN [boot.apn] for SSID [101] matches bootstrap APN name [boot.apn]"},
            {"1.0 linked to the APN, another factory APN", 1.0f, 2, "factory.apn", 2, bootstrap_record(1, 0, 2), 0,
             "Factory provisioned APN [factory.apn] for SSID [101] differs from bootstrap APN name [boot.apn]"},
            {"credentials in the profile", 1.1f, 0, "boot.apn", 2, bootstrap_record(1, 0, 2), 0,
             "Skipping object-11 APN [boot.apn] for SSID [101] - Credentials are configured"},
            {"a password alone in the profile", 1.1f, 5, "boot.apn", 2, bootstrap_record(1, 0, 2), 0,
             "Skipping object-11 APN [boot.apn] for SSID [101] - Credentials are configured"},
            {"another APN in the profile", 1.1f, 1, "boot.apn", 2, bootstrap_record(1, 0, 2), 0,
             "Object-11 APN [other.apn] for SSID [101] differs from bootstrap APN name [boot.apn]"},
            {"IPv4 profile, bootstrap IP and non-IP", 1.1f, 2, "boot.apn", 2, bootstrap_record(1, 1, 2), 0,
             "Bootstrap APN [boot.apn] supports IP & NON_IP which is not possible using Object-11 for SSID [101]"},
            {"non-IP profile, bootstrap IP", 1.1f, 3, "boot.apn", 2, bootstrap_record(1, 0, 2), 0,
             "Bootstrap APN [boot.apn] doesn't support NON_IP which is supported by Object-11 for SSID [101]"},
            {"non-IP profile, bootstrap non-IP", 1.1f, 3, "boot.apn", 2, bootstrap_record(0, 1, 2), 1,
             "Factory provisioned APN [boot.apn] for SSID [101] matches bootstrap APN name [boot.apn]"},
            {"IPv4 profile, bootstrap IPv6", 1.1f, 2, "boot.apn", 2, bootstrap_record(1, 0, 3), 0,
             "Bootstrap APN [boot.apn] IP family doesn't match the one in Object-11 for SSID [101]"},
            {"IPv4 profile, bootstrap IPv4, another factory APN", 1.1f, 2, "factory.apn", 3,
             bootstrap_record(1, 0, 2), 1,
             "Factory provisioned APN [boot.apn] for SSID [101] matches bootstrap APN name [boot.apn]"},
            {"no PDN type, another factory APN of the same family", 1.1f, 4, "factory.apn", 2,
             bootstrap_record(1, 0, 2), 1,
             "Factory provisioned APN [boot.apn] for SSID [101] matches bootstrap APN name [boot.apn]"},
            {"no PDN type, another factory family", 1.1f, 4, "boot.apn", 4, bootstrap_record(1, 0, 2), 0,
             "Bootstrap APN [boot.apn] IP family doesn't match the factory config for SSID [101]"},
            {"no PDN type, bootstrap also non-IP", 1.1f, 4, "boot.apn", 2, bootstrap_record(1, 1, 2), 0,
             "Bootstrap APN [boot.apn] PDN types doesn't match the factory config for SSID [101] "},
        };
        for (const auto &k : cases) {
            SCOPED_TRACE(k.what);
            server->version = k.version;
            inst->apnLink = k.profile == kNoLink ? LWM2M_APN_LINK_NONE : (11u << 16) | uint32_t(k.profile);
            std::snprintf(factory->apn_name, sizeof factory->apn_name, "%s", k.factory_apn);
            factory->ip_family = k.factory_family;
            carrier_apn_cfg_t bs = k.bs;
            a.c.bootstrap_apn_server_id = 77;
            blv_uart_pending_clear();
            EXPECT_EQ(bootstrap_server_apn_info_match(&a.c, &bs), k.match);
            EXPECT_EQ(a.c.bootstrap_apn_server_id, k.match ? 101 : 0);
            const std::string log = blv_uart_pending_text();
            EXPECT_NE(log.find(k.log), std::string::npos) << log;
            EXPECT_EQ(log.find("ppass"), std::string::npos) << log;
        }
    });
}

// Servers in the order of their instances: one without engine record is
// passed over, the first that matches wins and its short id is kept; with
// none matching the kept id is cleared; without Server instances nothing
// matches.
TEST(ApnConnConfig, TheFirstServerThatCanUseTheBootstrapApnIsKept) {
    with_modem([](Env &) {
        Apn a;
        add_bootstrap_share_profiles(a);
        for (uint16_t iid = 0; iid < 6; iid++) ASSERT_EQ(a.text(iid, 1).second, iid == 1 ? "other.apn" : "boot.apn");
        carrier_apn_cfg_t bs = bootstrap_record(1, 0, 2);
        const auto log = [] { return std::string(blv_uart_pending_text()); };
        const std::string none = "Server instance list not found resulting in failure to bring-up data calls";
        {
            blv_uart_pending_clear();
            EXPECT_EQ(bootstrap_server_apn_info_match(&a.c, &bs), 0);
            EXPECT_NE(log().find(none), std::string::npos) << log();
            BootstrapShare share(a);
            blv_uart_pending_clear();
            EXPECT_EQ(bootstrap_server_apn_info_match(&a.c, &bs), 0);
            EXPECT_NE(log().find(none), std::string::npos) << log();

            share.add(0, 104, 0.0f, LWM2M_APN_LINK_NONE, "boot.apn", 2);   // no engine record
            share.add(1, 101, 1.1f, LWM2M_APN_LINK_NONE, "factory.apn", 2);
            share.add(2, 103, 1.1f, (11u << 16) | 2, "factory.apn", 2);
            share.add(3, 102, 1.1f, LWM2M_APN_LINK_NONE, "boot.apn", 2);
            blv_uart_pending_clear();
            EXPECT_EQ(bootstrap_server_apn_info_match(&a.c, &bs), 1);
            EXPECT_EQ(a.c.bootstrap_apn_server_id, 103);
            EXPECT_NE(log().find("Factory provisioned APN [factory.apn] for SSID [101] differs from bootstrap APN name "
                                 "[boot.apn]"),
                      std::string::npos)
                << log();
            EXPECT_NE(log().find("Factory provisioned APN [boot.apn] for SSID [103] matches bootstrap APN name "
                                 "[boot.apn]"),
                      std::string::npos)
                << log();
            EXPECT_EQ(log().find("SSID [102]"), std::string::npos) << log();
            EXPECT_EQ(log().find("SSID [104]"), std::string::npos) << log();

            std::strcpy(bs.apn_name, "nowhere.apn");
            EXPECT_EQ(bootstrap_server_apn_info_match(&a.c, &bs), 0);
            EXPECT_EQ(a.c.bootstrap_apn_server_id, 0);
        }
        EXPECT_EQ(bootstrap_server_apn_info_match(nullptr, &bs), 0);
        EXPECT_EQ(bootstrap_server_apn_info_match(&a.c, nullptr), 0);
    });
}

}  // namespace
