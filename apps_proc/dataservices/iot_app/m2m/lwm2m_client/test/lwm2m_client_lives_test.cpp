// The "LWM2M" thread's lives in virtual time, on a chip without the
// modem's services, so that the network never reports service.
#include <gtest/gtest.h>

#include <string>

#include "efs.h"
#include "lwm2m_client_app.h"
#include "lwm2m_client_internal.h"
#include "location_control_api.h"
#include "lwm2m_engine_fixture.h"
#include "lwm2m_location.h"
#include "zvapi_location.h"
#include "m2m_core_pending_testing.h"
#include "zvapi_dispatch.h"
#include "zvrt.h"

namespace {

const std::string kLivesIni =
    R"({"bn":"/0/1/","e":[{"n":"0","sv":"coap://10.0.2.2:5683"},{"n":"1","bv":false},{"n":"2","v":3},{"n":"10","v":101}]})"
    R"({"bn":"/1/0/","e":[{"n":"0","v":101},{"n":"1","v":60},{"n":"7","sv":"U"}]})";

int g_steps = 0;

class ClientLives : public lwm2m_test::EngineInVirtualTime {
protected:
    // The location handler's client, and what it started of the location
    // services, end with the chip (the thread may be gone mid-life).
    template <typename F>
    void run(F body) {
        EngineInVirtualTime::run([&] {
            body();
            location_deinit();
            location_testing_end();
        });
    }
    static void seconds(uint32_t s) { zvrt_sleep_basic(xo_ticks(s) * 100u * ZVRT_XO_PER_TICK); }
    static lwm2m_client_phase phase() { return lwm2m_client_phase_get(); }
    // The thread started and released; its first life ran its set-up.
    void start(const std::string &cfg) {
        lwm2m_close(c_);
        c_ = nullptr;
        lwm2m_client_app()->context = nullptr;
        g_steps = 0;
        lwm2m_step_hook = [] { g_steps++; };
        if (!cfg.empty()) {
            ASSERT_EQ(efs_write_file("/datatx/lwm2m_cfg", cfg.data(), uint32_t(cfg.size())), 0);
        }
        ASSERT_EQ(lwm2m_client_start(), 0);
        EXPECT_EQ(phase(), LWM2M_PHASE_GATED);
        lwm2m_client_release_start();
        seconds(6);   // past BOOT_UP_SLEEP_TIME
    }
    void stop() {
        lwm2m_step_hook = nullptr;
        efs_unlink("/datatx/lwm2m_app_autostart");
        lwm2m_client_signal(LWM2M_CLIENT_SIG_RESTART);
        seconds(10);
        if (*lwm2m_get_thread_handle() != nullptr) zvrt_thread_remove(*lwm2m_get_thread_handle());
        c_ = lwm2m_init(&user_);
        lwm2m_client_app()->context = c_;
    }
};

TEST_F(ClientLives, WithoutServiceTheLifeWaitsAndARestartStartsANewLifeWithoutAStep) {
    run([&] {
        ASSERT_EQ(efs_write_file("/datatx/bootstrap.ini", kLivesIni.data(), uint32_t(kLivesIni.size())), 0);
        zvapi_dispatch_init();
        start("");
        EXPECT_EQ(phase(), LWM2M_PHASE_WAITING_SERVICE);
        ASSERT_NE(lwm2m_get_context(), nullptr);
        EXPECT_EQ(lwm2m_app_interface_ready(), 1);
        // Location is on by default: the life started its handler.
        EXPECT_EQ(location_initialised(), 1);
        // The thread bound the application interface's module calls: a
        // registration from outside a module is refused by the interface.
        for (uint32_t id : {66307u, 66346u})
            EXPECT_EQ(zvapi_dispatch_call(id - ZVAPI_DISPATCH_FIRST_ID, 0, 0, ZVAPI_NO_ARG_BLOCK), -1) << id;
        seconds(60);
        EXPECT_EQ(phase(), LWM2M_PHASE_WAITING_SERVICE);
        m2m_core_pending_test::client_events().clear();
        lwm2m_client_signal(LWM2M_CLIENT_SIG_RESTART);
        seconds(6);
        EXPECT_EQ(phase(), LWM2M_PHASE_WAITING_SERVICE);
        EXPECT_EQ(g_steps, 0);
        // Restart told (13), then the new life's 0 and 12.
        EXPECT_EQ(m2m_core_pending_test::client_events(), (std::vector<uint8_t>{13, 0, 12}));
        // Service comes: the life steps; without the modem's services the
        // step answers 5.03, which in automatic mode ends the life and the
        // thread.
        lwm2m_client_signal(LWM2M_CLIENT_SIG_SERVICE_UP);
        seconds(1);
        EXPECT_GT(g_steps, 0);
        EXPECT_EQ(phase(), LWM2M_PHASE_ENDED);
        EXPECT_EQ(lwm2m_get_context(), nullptr);
        // The life's end stopped the handler.
        EXPECT_EQ(location_initialised(), 0);
        stop();
    });
}

// Started at the start of a life only when location is on and not left
// until the network reports service.
TEST_F(ClientLives, TheLifeStartsTheLocationHandlerUnlessLocationWaitsOrIsOff) {
    const struct {
        const char *cfg;
        int started;
    } cases[] = {
        {"{ENABLE_LOCATION=1;ENABLE_LOCATION_AFTER_LTE=0;}", 1},
        {"{ENABLE_LOCATION=1;ENABLE_LOCATION_AFTER_LTE=1;}", 0},
        {"{ENABLE_LOCATION=0;}", 0},
    };
    for (const auto &c : cases) {
        run([&] {
            ASSERT_EQ(efs_write_file("/datatx/bootstrap.ini", kLivesIni.data(), uint32_t(kLivesIni.size())), 0);
            start(c.cfg);
            ASSERT_EQ(phase(), LWM2M_PHASE_WAITING_SERVICE) << c.cfg;
            EXPECT_EQ(location_initialised(), c.started) << c.cfg;
            stop();
        });
    }
}

TEST_F(ClientLives, StartedByApplicationTheClientStartsItselfAfterItsWait) {
    run([&] {
        ASSERT_EQ(efs_write_file("/datatx/bootstrap.ini", kLivesIni.data(), uint32_t(kLivesIni.size())), 0);
        start("{STARTUP_MODE=1;STARTUP_WAIT_TIME_FOR_BYAPP=10;}");
        EXPECT_EQ(phase(), LWM2M_PHASE_WAITING_START);
        EXPECT_EQ(lwm2m_server_count(lwm2m_get_context()), 0);
        seconds(10);
        // Started from bootstrap.ini, now waiting for service.
        EXPECT_EQ(phase(), LWM2M_PHASE_WAITING_SERVICE);
        EXPECT_EQ(lwm2m_server_count(lwm2m_get_context()), 1);
        stop();
    });
}

TEST_F(ClientLives, StartedByApplicationWithoutBootstrapIniTheClientWaitsOn) {
    run([&] {
        start("{STARTUP_MODE=1;STARTUP_WAIT_TIME_FOR_BYAPP=10;}");
        EXPECT_EQ(phase(), LWM2M_PHASE_WAITING_START);
        seconds(120);
        EXPECT_EQ(phase(), LWM2M_PHASE_WAITING_START);
        stop();
    });
}

TEST_F(ClientLives, WithoutAccountsTheLifeFailsPurgesAndTheThreadEnds) {
    run([&] {
        ASSERT_EQ(efs_write_file("/datatx/lwm2m/m2m_regstatus", "x", 1), 0);
        start("");
        EXPECT_EQ(phase(), LWM2M_PHASE_ENDED);
        char b;
        EXPECT_NE(efs_read_file("/datatx/lwm2m/m2m_regstatus", &b, 1), 0);
        EXPECT_EQ(lwm2m_get_context(), nullptr);
        c_ = lwm2m_init(&user_);
        lwm2m_client_app()->context = c_;
    });
}

TEST_F(ClientLives, AFactoryResetWhileWaitingPurgesTellsItAndStartsANewLife) {
    run([&] {
        ASSERT_EQ(efs_write_file("/datatx/bootstrap.ini", kLivesIni.data(), uint32_t(kLivesIni.size())), 0);
        start("");
        ASSERT_EQ(phase(), LWM2M_PHASE_WAITING_SERVICE);
        for (const char *p : {"/datatx/lwm2m/m2m_bststus", "/datatx/lwm2m/sms_rate", "/datatx/lwm2m/m2m_regstatus"})
            ASSERT_EQ(efs_write_file(p, "x", 1), 0);
        m2m_core_pending_test::client_events().clear();
        lwm2m_client_signal(LWM2M_CLIENT_SIG_FACTORY_RESET);
        seconds(6);
        EXPECT_EQ(m2m_core_pending_test::client_events(), (std::vector<uint8_t>{7, 0, 12}));
        EXPECT_EQ(phase(), LWM2M_PHASE_WAITING_SERVICE);
        EXPECT_EQ(g_steps, 0);
        char b;
        EXPECT_EQ(efs_read_file("/datatx/lwm2m/m2m_bststus", &b, 1), 0);
        EXPECT_EQ(efs_read_file("/datatx/lwm2m/sms_rate", &b, 1), 0);
        EXPECT_NE(efs_read_file("/datatx/lwm2m/m2m_regstatus", &b, 1), 0);
        stop();
    });
}

TEST_F(ClientLives, AnObjectThatCannotBeMadeEndsTheLifeAndTheThread) {
    run([&] {
        ASSERT_EQ(efs_write_file("/datatx/bootstrap.ini", kLivesIni.data(), uint32_t(kLivesIni.size())), 0);
        lwm2m_client::failing_constructor = 8;
        start("");
        lwm2m_client::failing_constructor = -1;
        EXPECT_EQ(phase(), LWM2M_PHASE_ENDED);
        EXPECT_EQ(lwm2m_get_context(), nullptr);
        c_ = lwm2m_init(&user_);
        lwm2m_client_app()->context = c_;
    });
}

}  // namespace
