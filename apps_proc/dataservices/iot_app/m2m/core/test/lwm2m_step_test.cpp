// The client state machine in virtual time, over the stand-ins of the
// registration, bootstrap, observation and power-saving code and of the
// client application; the re-bootstrap time lands in the file store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efs.h"
#include "iotapp_test_chip.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_engine_fixture.h"
#include "lwm2m_core.h"
#include "lwm2m_ext_obj.h"
#include "lwm2m_objects.h"
#include "lwm2m_pktq.h"
#include "lwm2m_psm.h"
#include "lwm2m_security_object.h"
#include "lwm2m_server_object.h"
#include "m2m_core_pending_testing.h"
#include "timer_test_util.h"

namespace {

namespace client = lwm2m_client_pending_test;
namespace engine = m2m_core_pending_test;
using client::DataCall;

int g_user = 1;

lwm2m_server_t *add_to(lwm2m_server_t **list, uint16_t id) { return lwm2m_test::add_server_to(list, id); }

// The end-point names count as built unless a test clears the flag.
class Lwm2mStep : public lwm2m_test::EngineInVirtualTime {
protected:
    template <typename F>
    void run(F body) {
        EngineInVirtualTime::run([&] {
            lwm2m_client_app()->endpoint_names_ready = 1;
            c_->endpoint_name = lwm2m_strdup("dev1");
            body();
        });
    }

    int step(uint32_t *timeout) { return lwm2m_step(c_, timeout); }
    int step() {
        uint32_t t = 300;
        return step(&t);
    }

};

uint32_t bootstrap_status_file() {
    uint8_t b[8] = {};
    const int fd = efs_open("/datatx/lwm2m/m2m_bststus", EFS_O_RDONLY, 0);
    if (fd < 0) return 0;
    const int32_t n = efs_read(fd, b, sizeof b);
    efs_close(fd);
    EXPECT_EQ(n, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

TEST_F(Lwm2mStep, WithoutBootstrapServersItWaitsForTheRebootstrapTimeThenRegisters) {
    run([&] {
        c_->rebootstrap_time = lwm2m_gettime() + 100;
        add_to(&c_->server_list, 1);
        // The account's pre-shared key, provisioned before the client had a
        // context, is still held by the Security object.
        lwm2m_object_t *security = get_object_security();
        lwm2m_data_t *account = lwm2m_data_new(4);
        const uint8_t identity[] = {'i', 'd'}, key[] = {1, 2, 3};
        account[0].id = 2;
        lwm2m_data_encode_int(LWM2M_SECURITY_MODE_PSK, &account[0]);
        account[1].id = 10;
        lwm2m_data_encode_int(1, &account[1]);
        account[2].id = 3;
        lwm2m_data_encode_opaque(identity, sizeof identity, &account[2]);
        account[3].id = 5;
        lwm2m_data_encode_opaque(key, sizeof key, &account[3]);
        lwm2m_client_app()->context = nullptr;
        ASSERT_EQ(prv_security_create(0, 4, account, security), LWM2M_OBJ_CREATED);
        lwm2m_client_app()->context = c_;
        lwm2m_data_free(4, account);
        c_->object_list = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_ADD(c_->object_list, security));
        auto *held = reinterpret_cast<security_instance_t *>(security->instanceList);
        ASSERT_NE(held->secretKey, nullptr);
        uint32_t timeout = 300;
        EXPECT_EQ(step(&timeout), 0);
        EXPECT_EQ(timeout, 100u);
        EXPECT_EQ(c_->state, STATE_INITIAL);
        EXPECT_TRUE(client::record().connected.empty());

        timer_sleep(100, T_SEC, 1);
        timeout = 300;
        EXPECT_EQ(step(&timeout), 0);
        EXPECT_EQ(c_->state, STATE_REGISTERING);
        EXPECT_EQ(lwm2m_client_app()->bootstrap_done, 1);
        EXPECT_EQ(lwm2m_client_app()->state, STATE_REGISTER_REQUIRED);
        EXPECT_EQ(client::record().connected, (std::vector<uint16_t>{1}));   // its Register
        // Registration's start handed the key to the secure store.
        EXPECT_EQ(client::record().security_stores, (std::vector<uint16_t>{1}));
        EXPECT_EQ(held->secretKey, nullptr);
        EXPECT_EQ(lwm2m_remove_object(c_, LWM2M_SECURITY_OBJECT_ID), 0);
        clean_security_object(security);
        lwm2m_free(security);
        EXPECT_EQ(client::record().stopped, (std::vector<DataCall>{{2, LWM2M_ANY_SERVER, 1}}));
        EXPECT_EQ(client::record().started, (std::vector<DataCall>{{1, LWM2M_ANY_SERVER, 1}}));
    });
}

TEST_F(Lwm2mStep, APendingBootstrapServerStartsBootstrapAndItsEndHandsOverToRegistration) {
    run([&] {
        lwm2m_server_t *done = add_to(&c_->bootstrap_server_list, 0);
        done->isBootstrapped = 1;
        lwm2m_server_t *pending = add_to(&c_->bootstrap_server_list, 1);
        lwm2m_client_app()->bootstrap_done = 1;
        ASSERT_EQ(lwm2m_psm_init(c_), 0);
        for (uint16_t id : {0, 1}) ASSERT_EQ(lwm2m_psm_add_node(c_, id, nullptr, LWM2M_PSM_NODE_REGISTRATION), 0);
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(c_->state, STATE_BOOTSTRAPPING);
        EXPECT_EQ(lwm2m_client_app()->bootstrap_done, 0);
        EXPECT_EQ(lwm2m_client_app()->state, STATE_BOOTSTRAP_REQUIRED);
        // The completed one's node went, the pending one's stays.
        EXPECT_EQ(lwm2m_psm_find_node(c_, 0, nullptr, LWM2M_PSM_NODE_REGISTRATION), 0);
        EXPECT_EQ(lwm2m_psm_find_node(c_, 1, nullptr, LWM2M_PSM_NODE_REGISTRATION), 1);
        // Started: both in their hold-off.
        EXPECT_EQ(pending->status, STATE_BS_HOLD_OFF);
        EXPECT_EQ(done->status, STATE_BS_HOLD_OFF);
        EXPECT_EQ(engine::client_events(), (std::vector<uint8_t>{1}));
        EXPECT_EQ(client::record().stopped, (std::vector<DataCall>{{3, LWM2M_ANY_SERVER, 0}}));
        EXPECT_EQ(client::record().started, (std::vector<DataCall>{{0, LWM2M_ANY_SERVER, 1}}));

        // Still bootstrapping: only the bootstrap step runs; without a
        // bootstrap end-point name no request can go, and the bootstrap
        // waits for the next cycle.
        const uint32_t now = lwm2m_gettime();
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(c_->state, STATE_BOOTSTRAPPING);
        EXPECT_EQ(pending->status, STATE_BS_FAILED);
        EXPECT_EQ(pending->nextCycle, now + 86400);

        // Finished: the bootstrap session is closed and the client goes on
        // to register with the server the bootstrap gave it.
        pending->isBootstrapped = 1;
        pending->connection = pending;
        add_to(&c_->server_list, 7);
        pending->status = STATE_BS_FINISHED;
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(pending->connection, nullptr);
        EXPECT_EQ(c_->state, STATE_REGISTERING);
        EXPECT_EQ(client::record().connected, (std::vector<uint16_t>{7}));
        // Bootstrap required, each server's request start (16), completed.
        EXPECT_EQ(engine::client_events(), (std::vector<uint8_t>{1, 16, 16, 2}));
    });
}

TEST_F(Lwm2mStep, RegisteredGivesReadyAndAFailureInReadyRebootstrapsWithTheStatusFile) {
    run([&] {
        lwm2m_server_t *s = add_to(&c_->server_list, 3);
        lwm2m_server_t *known = add_to(&c_->server_list, 4);
        known->version = 1.1f;
        lwm2m_client_app()->carrier_a_reg_retry = 3;
        lwm2m_client_app()->sleeping = 1;
        EXPECT_EQ(step(), 0);
        ASSERT_EQ(c_->state, STATE_REGISTERING);
        // Registration still pending: nothing changes.
        s->status = known->status = STATE_REG_PENDING;
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(c_->state, STATE_REGISTERING);

        s->status = known->status = STATE_REGISTERED;
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(c_->state, STATE_READY);
        EXPECT_EQ(lwm2m_client_app()->state, STATE_READY);
        EXPECT_EQ(lwm2m_client_app()->carrier_a_reg_retry, 0u);
        EXPECT_EQ(lwm2m_client_app()->sleeping, 0);
        EXPECT_EQ(engine::client_events(), (std::vector<uint8_t>{4}));

        // In STATE_READY an unknown version takes the persisted one.
        ASSERT_EQ(persist_lwm2m_server_version(3, 1.1f), 0);
        s->version = 0;
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(s->version, 1.1f);
        ASSERT_EQ(efs_unlink("/datatx/lwm2m/version_pr"), 0);
        s->version = 0;
        known->version = 1.1f;
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(s->version, 1.0f);   // the configured default
        EXPECT_EQ(known->version, 1.1f);
        EXPECT_EQ(client::record().signals & LWM2M_CLIENT_SIG_FACTORY_RESET, 0u);

        lwm2m_client_app()->bootstrap_started = 1;
        s->status = STATE_REG_FAILED;
        const uint32_t now = lwm2m_gettime();
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(c_->state, STATE_READY);   // the client restarts it
        EXPECT_NE(client::record().signals & LWM2M_CLIENT_SIG_FACTORY_RESET, 0u);
        EXPECT_EQ(engine::client_events(), (std::vector<uint8_t>{4, 5, 8}));
        EXPECT_EQ(lwm2m_client_app()->bootstrap_started, 0);
        EXPECT_EQ(lwm2m_client_app()->app_persistence, 1);
        EXPECT_EQ(bootstrap_status_file(), now + 86400);
    });
}

TEST_F(Lwm2mStep, ALostRegistrationOfTheCarrierProfileRebootstrapsOnce) {
    run([&] {
        lwm2m_server_t *s = add_to(&c_->server_list, 3);
        lwm2m_client_app()->cfg_info.reg_retry_maxtimeout = 60;   // the Register is retried, not failed
        EXPECT_EQ(step(), 0);
        ASSERT_EQ(c_->state, STATE_REGISTERING);
        // A de-registration under way counts as deregistered.
        s->status = STATE_DEREG_PENDING;
        lwm2m_client_app_t *app = lwm2m_client_app();
        // Other carriers, or no retry yet: nothing.
        app->carrier_kind = 0;
        app->carrier_a_reg_retry = 1;
        EXPECT_EQ(step(), 0);
        app->carrier_kind = 1;
        app->carrier_a_reg_retry = 0;
        EXPECT_EQ(step(), 0);
        EXPECT_TRUE(engine::client_events().empty());

        app->carrier_a_reg_retry = 1;
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(app->first_bootstrap, 1);
        EXPECT_EQ(engine::client_events(), (std::vector<uint8_t>{5, 8}));
        EXPECT_EQ(step(), 0);   // the second loss waits for a reboot
        EXPECT_EQ(engine::client_events(), (std::vector<uint8_t>{5, 8}));
        EXPECT_EQ(c_->state, STATE_REGISTERING);
    });
}

TEST_F(Lwm2mStep, NoRegistrationWhileTheCreateWindowRuns) {
    run([&] {
        add_to(&c_->server_list, 3);
        lwm2m_client_app()->cfg_info.max_bootstrap_wait_time = 30;
        StartExtObjCreateWindow(c_);
        EXPECT_EQ(IsInExtObjCreateWindow(), 1);
        EXPECT_EQ(step(), 0);
        timer_sleep(29, T_SEC, 1);
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(c_->state, STATE_REGISTER_REQUIRED);
        EXPECT_EQ(lwm2m_client_app()->state, STATE_REGISTER_REQUIRED);
        EXPECT_TRUE(client::record().connected.empty());
        EXPECT_EQ(client::record().signals & LWM2M_CLIENT_SIG_WAKEUP, 0u);

        // The window's end wakes the client thread for the unregistered
        // server.
        timer_sleep(2, T_SEC, 1);
        EXPECT_EQ(IsInExtObjCreateWindow(), 0);
        EXPECT_NE(client::record().signals & LWM2M_CLIENT_SIG_WAKEUP, 0u);
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(c_->state, STATE_REGISTERING);
        EXPECT_EQ(client::record().connected, (std::vector<uint16_t>{3}));
    });
}

TEST_F(Lwm2mStep, ARestoredRegistrationWithoutAnAddressIsNotConnectedAndGetsItsHoldOff) {
    run([&] {
        lwm2m_client_cfg_t &cfg = lwm2m_client_app()->cfg_info;
        cfg.reg_update_on_reconnect = 1;
        cfg.carrier_type = 1;
        // The hold-off is the Server object's for server 5.
        lwm2m_object_t *server_object = get_object_server();
        const lwm2m_obj_call_t create{LWM2M_OBJ_ALL_INSTANCES, 0, 1, 1};
        lwm2m_data_t ssid{};
        lwm2m_data_encode_int(5, &ssid);
        ASSERT_EQ(prv_server_create(0, 1, &ssid, server_object, &create), LWM2M_OBJ_CREATED);
        update_hold_off_time_for_server(server_object, 5, 45);
        c_->object_list = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_ADD(c_->object_list, server_object));
        // Server 5 has an APN record without an address: not connected.
        auto *apn = static_cast<carrier_apn_cfg_t *>(lwm2m_calloc(1, sizeof(carrier_apn_cfg_t)));
        apn->short_server_id = 5;
        apn->ip_family = 7;
        c_->carrier_apn_cfg_list = apn;
        lwm2m_server_t *s = add_to(&c_->server_list, 5);
        s->status = STATE_REGISTERED;
        const uint32_t now = lwm2m_gettime();
        EXPECT_EQ(step(), 0);
        EXPECT_TRUE(client::record().connected.empty());
        EXPECT_EQ(s->hold_off_end, now + 45);

        EXPECT_EQ(c_->state, STATE_REGISTERING);
        EXPECT_EQ(s->updateFlags, 0);
        EXPECT_EQ(lwm2m_remove_object(c_, LWM2M_SERVER_OBJECT_ID), 0);
        clean_server_object(server_object);
        lwm2m_free(server_object);
    });
}

TEST_F(Lwm2mStep, FailuresTable) {
    run([&] {
        uint32_t t = 300;
        EXPECT_EQ(lwm2m_step(nullptr, &t), LWM2M_RESULT_BAD_REQUEST);
        EXPECT_EQ(lwm2m_step(c_, nullptr), LWM2M_RESULT_BAD_REQUEST);

        // Neither bootstrap nor registration servers: bootstrap is required
        // and cannot start.
        EXPECT_EQ(step(), LWM2M_RESULT_UNAVAILABLE);
        EXPECT_EQ(c_->state, STATE_BOOTSTRAP_REQUIRED);
        EXPECT_EQ(lwm2m_client_app()->bootstrap_done, 0);
        EXPECT_EQ(step(), LWM2M_RESULT_UNAVAILABLE);

        // Bootstrap needed and its data calls do not start: the next step
        // starts them again.
        c_->state = STATE_INITIAL;
        add_to(&c_->bootstrap_server_list, 0);
        client::record().start_result = -1;
        client::record().started.clear();
        EXPECT_EQ(step(), LWM2M_RESULT_UNAVAILABLE);
        EXPECT_EQ(c_->state, STATE_INITIAL);
        EXPECT_EQ(step(), LWM2M_RESULT_UNAVAILABLE);
        EXPECT_EQ(client::record().started.size(), 2u);
        EXPECT_EQ(c_->bootstrap_server_list->hold_off_end, 0u);   // no bootstrap started

        // The registration data calls do not start: no registration goes
        // out without them.
        c_->bootstrap_server_list->isBootstrapped = 1;
        add_to(&c_->server_list, 2);
        EXPECT_EQ(step(), LWM2M_RESULT_UNAVAILABLE);
        EXPECT_EQ(step(), LWM2M_RESULT_UNAVAILABLE);
        EXPECT_EQ(c_->state, STATE_INITIAL);
        EXPECT_TRUE(client::record().connected.empty());
        client::record().start_result = 0;

        // A bootstrap server still to do and the re-bootstrap time ahead:
        // wait, with the bootstrap server's power-saving node refreshed.
        c_->state = STATE_INITIAL;
        c_->bootstrap_server_list->isBootstrapped = 0;
        c_->rebootstrap_time = lwm2m_gettime() + 40;
        lwm2m_last_activity_time = 0;   // long idle: the tail's vote waits for nothing
        ASSERT_EQ(lwm2m_psm_init(c_), 0);
        ASSERT_EQ(lwm2m_psm_add_node(c_, c_->bootstrap_server_list->shortID, nullptr, LWM2M_PSM_NODE_REGISTRATION),
                  0);
        t = 300;
        EXPECT_EQ(step(&t), 0);
        EXPECT_EQ(t, 40u);
        EXPECT_EQ(c_->state, STATE_INITIAL);
        uint8_t active = 0;
        uint32_t base = 1, start = 0, end = 0;
        ASSERT_EQ(lwm2m_psm_node_window(c_, c_->bootstrap_server_list->shortID, nullptr,
                                        LWM2M_PSM_NODE_REGISTRATION, &active, &base, &start, &end), 0);
        EXPECT_EQ(base, 0u);
        EXPECT_EQ(start, c_->rebootstrap_time);
        EXPECT_EQ(end, c_->rebootstrap_time);

        // A state out of range only runs the tail.
        c_->state = 9;
        EXPECT_EQ(step(), 0);
    });
}

// The names need the modem's identities: the chip with its services.
TEST(Lwm2mStepNames, ANameThatCannotBeBuiltIsNotTriedAgainUntilTheFlagsAreReset) {
    client::reset();
    engine::reset_engine();
    iotapp_test::run([](zvmi_test::Env &env) {
        modem_svc::DmsService &dms = env.services.dms();
        modem_svc::Identity id = dms.identity();
        id.msisdn.clear();
        dms.set_identity(id);
        lwm2m_context_t *c = lwm2m_init(&g_user);
        add_to(&c->server_list, 1);
        lwm2m_client_app()->cfg_info.reg_ep_name = 7;
        uint32_t t = 300;
        EXPECT_EQ(lwm2m_step(c, &t), LWM2M_RESULT_UNAVAILABLE);
        EXPECT_EQ(c->state, STATE_INITIAL);
        EXPECT_EQ(c->endpoint_name, nullptr);

        // The SIM has a number now, but the names are not built again.
        id.msisdn = "4915112345678";
        dms.set_identity(id);
        EXPECT_EQ(lwm2m_step(c, &t), 0);
        EXPECT_EQ(c->msisdn, nullptr);
        EXPECT_EQ(c->endpoint_name, nullptr);

        reset_global_flags(0);
        c->state = STATE_INITIAL;
        EXPECT_EQ(lwm2m_step(c, &t), 0);
        EXPECT_STREQ(c->msisdn, "4915112345678");
        EXPECT_EQ(std::string(c->endpoint_name), "urn:imei-msisdn:" + id.imei + "-4915112345678");
        EXPECT_EQ(c->state, STATE_REGISTERING);
        lwm2m_close(c);
    });
}

}  // namespace
