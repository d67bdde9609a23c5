// A server's address over its carrier APN's data call, with the calls made
// by the data-call contexts on the network manager and the modem's data
// services in process; and the step's reconnection of a restored
// registration over it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "iotapp_dss_test_chip.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_core.h"
#include "m2m_core_pending_testing.h"

namespace {

namespace client = lwm2m_client_pending_test;
namespace engine = m2m_core_pending_test;
using zvmi_test::Env;
using zvmi_test::wait_for;

int g_user = 1;

// Contexts whose call came up, in order of arrival. The test's contexts share one instance, so a
// waiter has to look for its own context and not just for a non-empty list.
struct Calls {
    std::vector<iot_dss_ctx *> connected;
};

// The user pointer is the user_data that call() put in the request, so it must point to a Calls.
// Events other than the connected one are dropped.
void on_event(iot_dss_ctx *ctx, void *user, uint32_t event) {
    if (event == IOT_DSS_EVT_CONNECTED) static_cast<Calls *>(user)->connected.push_back(ctx);
}

// Fixture for address lookups. call() makes data-call contexts, record() ties them to a server's
// short id, and both remember what they made so that run() can give it back. Test bodies therefore
// neither release contexts nor free records.
class CarrierAddress : public ::testing::Test {
protected:
    template <typename F>
    void run(F body) {
        client::reset();
        engine::reset_engine();
        iot_dss_test::run([&](Env &) {
            body();
            // Contexts are released and records freed while the data-call environment is still
            // running. The records only point at the contexts and are not read here, so releasing
            // the contexts first leaves nothing dangling in use.
            for (iot_dss_ctx *c : made_) iot_dss_release_handle(c);
            for (carrier_apn_cfg_t *r : records_) lwm2m_free(r);
        });
    }

    // A context of the family, its call connected when asked.
    iot_dss_ctx *call(uint8_t family, bool connect) {
        iot_dss_ctx_req r{};
        r.cb = on_event;
        r.apn = "carrier";
        r.user_data = &calls_;
        r.ip_family = family;
        iot_dss_ctx *c = iot_dss_get_handle(&r);
        EXPECT_NE(c, nullptr);
        made_.push_back(c);
        if (connect && c != nullptr) {
            EXPECT_EQ(iot_dss_start_datacall(c), 0);
            // The start only begins the call; the connected event arrives later through on_event.
            // Counting this context, not the size of the list, keeps an earlier call's event from
            // ending the wait.
            EXPECT_TRUE(wait_for([&] { return std::count(calls_.connected.begin(), calls_.connected.end(), c) > 0; },
                                 5000));
        }
        return c;
    }

    // Builds a one-entry list for the server's short id. The memory is zeroed, so the record has
    // no successor, and it stays owned by records_: a context that borrows it must let go before
    // closing.
    carrier_apn_cfg_t *record(uint16_t ssid, uint8_t family, iot_dss_ctx *v4, iot_dss_ctx *v6) {
        auto *r = static_cast<carrier_apn_cfg_t *>(lwm2m_calloc(1, sizeof(carrier_apn_cfg_t)));
        r->short_server_id = ssid;
        r->apn_class = 2;
        r->ip_family = family;
        r->v4_handle = v4;
        r->v6_handle = v6;
        std::snprintf(r->apn_name, sizeof r->apn_name, "carrier");
        records_.push_back(r);
        return r;
    }

    Calls calls_;
    std::vector<iot_dss_ctx *> made_;
    std::vector<carrier_apn_cfg_t *> records_;
};

TEST_F(CarrierAddress, FamiliesTable) {
    run([&] {
        iot_dss_ctx *v4 = call(IOT_DSS_FAMILY_IPV4, true);
        iot_dss_ctx *v6_down = call(IOT_DSS_FAMILY_IPV6, false);
        iot_dss_ctx *v4_down = call(IOT_DSS_FAMILY_IPV4, false);
        iot_dss_ctx *nonip = call(IOT_DSS_FAMILY_NONIP, true);
        const struct {
            const char *what;
            uint8_t family;
            iot_dss_ctx *v4, *v6;
            uint8_t ipv6_failed;
            int result;
            const char *address;
            uint8_t used;
        } cases[] = {
            {"IPv4 call", 2, v4, nullptr, 0, 0, "10.0.2.15", 2},
            {"dual, IPv6 down", 4, v4, v6_down, 0, 0, "10.0.2.15", 2},
            {"dual, IPv6 failed before", 4, v4, nullptr, 1, 0, "10.0.2.15", 2},
            {"dual, both down", 4, v4_down, v6_down, 0, 128, "", 0},
            {"IPv4 call down", 2, v4_down, nullptr, 0, 128, "", 0},
            {"IPv6 call down", 3, nullptr, v6_down, 0, 128, "", 0},
            {"non-IP with an MTU", 11, nonip, nullptr, 0, 0, "", 11},
            {"non-IP call down", 11, v4_down, nullptr, 0, 128, "", 0},
            {"family 7", 7, v4, v6_down, 0, 128, "", 0},
        };
        for (const auto &k : cases) {
            SCOPED_TRACE(k.what);
            // Each row gets its own record under the same id 9. The rows do not mix because a
            // fresh record is a list by itself.
            carrier_apn_cfg_t *list = record(9, k.family, k.v4, k.v6);
            lwm2m_server_t s{};
            s.shortID = 9;
            s.ipv6_failed = k.ipv6_failed;
            // Zeroed so that the rows expecting an empty address, the failures and the non-IP
            // call, compare against a terminated string even when nothing is written.
            char address[LWM2M_ADDRESS_TEXT_MAX] = {};
            EXPECT_EQ(get_ip_for_carrier_apn_cfg(list, &s, address), k.result);
            EXPECT_STREQ(address, k.address);
            EXPECT_EQ(s.ip_family_used, k.used);
            // The class and configured family are checked on the server only after a successful
            // lookup; the table makes no promise about them on failure.
            if (k.result == 0) {
                EXPECT_EQ(s.apn_class, 2);
                EXPECT_EQ(s.ip_family, k.family);
            }
        }

        // No record of the server, and null arguments.
        carrier_apn_cfg_t *list = record(9, 2, v4, nullptr);
        lwm2m_server_t other{};
        // The list holds only id 9, so a server with id 10 finds no record although the call
        // behind the list is up.
        other.shortID = 10;
        char address[LWM2M_ADDRESS_TEXT_MAX] = {};
        EXPECT_EQ(get_ip_for_carrier_apn_cfg(list, &other, address), 128);
        EXPECT_EQ(get_ip_for_carrier_apn_cfg(nullptr, &other, address), 128);
        EXPECT_EQ(get_ip_for_carrier_apn_cfg(list, nullptr, address), 128);
        EXPECT_EQ(get_ip_for_carrier_apn_cfg(list, &other, nullptr), 128);
    });
}

TEST_F(CarrierAddress, DualPrefersTheIpv6CallsAddress) {
    run([&] {
        iot_dss_ctx *v4 = call(IOT_DSS_FAMILY_IPV4, true);
        iot_dss_ctx *v6 = call(IOT_DSS_FAMILY_IPV6, true);
        carrier_apn_cfg_t *list = record(4, 4, v4, v6);
        lwm2m_server_t s{};
        s.shortID = 4;
        char address[LWM2M_ADDRESS_TEXT_MAX] = {};
        // The record allows both families (4) and both calls are up, so the server ends with
        // family 3 in use. The address is compared without regard to case because its hex digits
        // may be written either way.
        EXPECT_EQ(get_ip_for_carrier_apn_cfg(list, &s, address), 0);
        EXPECT_STRCASEEQ(address, "fec0::15");
        EXPECT_EQ(s.ip_family_used, 3);
    });
}

// A registration restored from persistence is reconnected when its call
// has an address, with an update when REG_UPDATE_ON_RECONNECT is 1; a
// failed connect gives 5.00 and runs the retry (here straight to failed).
TEST_F(CarrierAddress, TheStepReconnectsARestoredRegistrationOverItsCall) {
    run([&] {
        lwm2m_client_app()->cfg_info.reg_update_on_reconnect = 1;
        lwm2m_client_app()->endpoint_names_ready = 1;
        lwm2m_context_t *c = lwm2m_init(&g_user);
        // The context borrows the record; records_ still owns it.
        c->carrier_apn_cfg_list = record(5, 2, call(IOT_DSS_FAMILY_IPV4, true), nullptr);
        auto *s = static_cast<lwm2m_server_t *>(lwm2m_calloc(1, sizeof(lwm2m_server_t)));
        s->shortID = 5;
        s->status = STATE_REGISTERED;
        c->server_list = s;
        uint32_t t = 300;
        EXPECT_EQ(lwm2m_step(c, &t), 0);
        EXPECT_EQ(client::record().connected, (std::vector<uint16_t>{5}));
        // The connection expected here is the server's own pointer, which is what the test
        // client's connect leaves behind.
        EXPECT_EQ(s->connection, s);
        EXPECT_EQ(s->ip_family_used, 2);
        EXPECT_EQ(s->updateFlags, 8);   // an update without objects is due
        EXPECT_EQ(c->state, STATE_REGISTERING);

        // The step is put back to where it has to connect again: no connection and the initial
        // state. Otherwise the failing connect set up next would not be reached.
        s->connection = nullptr;
        client::record().connect_fails = true;
        c->state = STATE_INITIAL;
        EXPECT_EQ(lwm2m_step(c, &t), LWM2M_RESULT_INTERNAL_ERROR);
        EXPECT_EQ(s->status, STATE_REG_FAILED);
        // The failed attempt is recorded too, so the count goes from one to two.
        EXPECT_EQ(client::record().connected.size(), 2u);
        // run() frees this record through records_, so the context gives it up before it is
        // closed.
        c->carrier_apn_cfg_list = nullptr;
        lwm2m_close(c);
    });
}

}  // namespace
