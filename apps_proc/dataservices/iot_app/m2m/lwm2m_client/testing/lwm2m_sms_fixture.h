// The SMS tests' chip: the client's objects with a server account of SMS
// number "910090009000" (short id 101, Server instance 0) and a bootstrap
// account of "910090009001", the modem's short-message service in this
// process transferring every class.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "efs_pending_testing.h"
#include "iotapp_test_chip.h"
#include "lwm2m_client_app.h"
#include "lwm2m_client_internal.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_engine_fixture.h"
#include "lwm2m_security_object.h"
#include "lwm2m_server_object.h"
#include "lwm2m_sms.h"
#include "lwm2m_sms_pdus.h"
#include "m2m_core_pending_testing.h"
#include "modem_wms.h"
#include "wms_v01.h"
#include "zvmi_wms_ids.h"

namespace lwm2m_sms_test {

// The template with the path's three segments and the sender's last digit.
inline std::vector<uint8_t> sms(char object, char instance, char resource, uint8_t last_octet = 0x00) {
    auto t = lwm2m_sms_test::wakeup_template();
    t[42] = uint8_t(object);
    t[44] = uint8_t(instance);
    t[46] = uint8_t(resource);
    t[8] = last_octet;
    return t;
}

class SmsFixture : public ::testing::Test {
protected:
    lwm2m_context_t *c_ = nullptr;
    modem_svc::WmsService *wms_ = nullptr;
    int user_ = 1;
    lwm2m_server_t *server_ = nullptr;

    lwm2m_object_t **objects() { return lwm2m_client::globals().objects; }

    void run(const std::function<void()> &body) {
        iotapp_test::run([&](zvmi_test::Env &env) {
            wms_ = &env.services.wms();
            lwm2m_client_pending_test::reset();
            m2m_core_pending_test::reset_engine();
            efs_pending_reset();
            c_ = lwm2m_init(&user_);
            ASSERT_NE(c_, nullptr);
            lwm2m_client_app()->context = c_;
            ASSERT_EQ(process_lwm2m_cfg(), 0);
            auto &cfg = lwm2m_client_app()->cfg_info;
            cfg.startup_mode = 1;   // the accounts are made below
            cfg.max_factory_resets_per_hour_by_sms = 1;
            cfg.max_reg_updates_per_hour_by_sms = 1;
            lwm2m_object_t *holder = nullptr;
            ASSERT_EQ(prv_initialise_objects(&holder, objects()), 1);
            add_account(1, 0, 101, "910090009000");
            add_account(2, 1, 0, "910090009001");   // the bootstrap account's number only
            auto *inst = static_cast<server_instance_t *>(lwm2m_calloc(1, sizeof(server_instance_t)));
            inst->instanceId = 0;
            inst->shortServerId = 101;
            lwm2m_object_t *server = lwm2m_client_object(LWM2M_SERVER_OBJECT_ID);
            server->instanceList = LWM2M_LIST_ADD(server->instanceList, inst);
            server_ = lwm2m_test::add_server_to(&c_->server_list, 101, STATE_REGISTERED);
            server_->version = 1.0f;
            ASSERT_TRUE(zvmi_test::wait_for(
                [&] { return ipc_router_test::image_knows(wms_->service().router_name()); }, 500));
            ASSERT_EQ(iotapp_zvmi_wms_init(), 0);
            ASSERT_EQ(iotapp_zvmi_wms_set_event_report(), 0);
            for (uint8_t c = 0; c < ZVMI_WMS_CLASSES; ++c) wms_->set_route(c, ZVMI_WMS_ACTION_TRANSFER_ACK);
            body();
            iotapp_zvmi_wms_release();
            prv_destroy_objects(objects());
            lwm2m_cfg_release(&lwm2m_client_app()->cfg_info);
            lwm2m_close(c_);
            lwm2m_client_app()->context = nullptr;
        });
    }

    void add_account(uint16_t id, uint8_t bootstrap, uint16_t ssid, const char *number) {
        auto *s = static_cast<security_instance_t *>(lwm2m_calloc(1, sizeof(security_instance_t)));
        s->instanceId = id;
        s->isBootstrap = bootstrap;
        s->shortID = ssid;
        s->smsNumber = lwm2m_strdup(number);
        s->smsNumberLen = uint16_t(std::strlen(number));
        lwm2m_object_t *security = lwm2m_client_object(LWM2M_SECURITY_OBJECT_ID);
        security->instanceList = LWM2M_LIST_ADD(security->instanceList, s);
    }

    // Delivers the TPDU, waits for the report and handles it as the client
    // thread does: the handler's verdict (1 goes on with other signals).
    int deliver(const std::vector<uint8_t> &tpdu, modem_svc::WmsService::Delivery::Kind expected =
                                                       modem_svc::WmsService::Delivery::kRouted) {
        const auto d = wms_->deliver(1, tpdu);
        EXPECT_EQ(d.kind, expected);
        return take();
    }

    // Waits for a message in the client's SMS buffer and handles it as the
    // client thread does, from the sleep state with no command requested.
    int take() {
        EXPECT_TRUE(zvmi_test::wait_for([] { return lwm2m_sms_waiting() == 1; }, 500));
        auto &g = lwm2m_client::globals();
        g.factory_reset_requested = 0;
        g.reboot_requested = 0;
        lwm2m_server_pending()->bits = 0;
        lwm2m_client_app()->sleeping = 1;
        return lwm2m_sms_handle();
    }

    static void seconds(uint32_t s) {
        for (; s > 0; s -= std::min(s, 100u)) zvrt_sleep_basic(xo_ticks(std::min(s, 100u)) * 100u * ZVRT_XO_PER_TICK);
    }
};

}  // namespace lwm2m_sms_test
