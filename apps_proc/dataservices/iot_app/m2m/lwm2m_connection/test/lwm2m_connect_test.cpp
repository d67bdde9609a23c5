// What lwm2m_connect_server refuses before any network is asked: a server
// without an APN record or Security instance, a URI that does not parse,
// an APN record without a call. Nothing of the server record changes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "blv_print.h"
#include "blv_uart_testing.h"
#include "lwm2m_connection.h"
#include "lwm2m_engine_fixture.h"
#include "lwm2m_object_test_values.h"
#include "lwm2m_security_object.h"

namespace {

using namespace lwm2m_object_test;

// Runs lwm2m_connect_server and lwm2m_reconnect_all_servers against a context built by hand in
// virtual time. with_account sets up one Security instance, optionally an APN record, and server
// 101, then hands the server to the test body and takes everything apart again. The tests judge
// the result by the return value, the server record and the pending log text, so the log is
// cleared just before the body runs.
class ConnectServer : public lwm2m_test::EngineInVirtualTime {
protected:
    // The context with a Security object of one no-security account (URI
    // given) and an APN record of server 101 without calls.
    template <typename F>
    void with_account(const std::string &uri, bool apn, F body) {
        run([&] {
            lwm2m_connection_stand_in_hook = nullptr;
            lwm2m_object_t *sec = get_object_security();
            ASSERT_NE(sec, nullptr);
            // Resource 0 is the server URI, 2 the security mode and 10 the short server ID; the
            // instance created from them is number 4.
            Values v{text_value(0, uri), int_value(2, LWM2M_SECURITY_MODE_NONE), int_value(10, 101)};
            ASSERT_EQ(prv_security_create(4, int(v.size()), v.data(), sec), LWM2M_OBJ_CREATED);
            c_->object_list = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_ADD(c_->object_list, sec));
            // Stays null without an APN record, and is declared out here so that it can be
            // released after the body.
            carrier_apn_cfg_t *r = nullptr;
            if (apn) {
                r = static_cast<carrier_apn_cfg_t *>(lwm2m_calloc(1, sizeof(carrier_apn_cfg_t)));
                r->short_server_id = 101;
                r->ip_family = 2;
                c_->carrier_apn_cfg_list = r;
            }
            lwm2m_server_t *s = lwm2m_test::add_server_to(&c_->server_list, 101);
            s->secObjInstID = 4;
            blv_debug_level_set(BLV_LOG_OMADM, 1);   // the tests read the client's log lines
            blv_uart_pending_clear();
            body(s);
            // The context's lists are emptied before their records are released, so that it keeps
            // no pointer to freed memory.
            c_->carrier_apn_cfg_list = nullptr;
            lwm2m_free(r);
            c_->object_list = nullptr;
            clean_security_object(sec);
            lwm2m_free(sec);
        });
    }
    static std::string log() { return blv_uart_pending_text(); }
};

TEST_F(ConnectServer, RefusesWhatItCannotConnectAndKeepsTheServerRecord) {
    struct Case {
        const char *what, *uri;
        bool apn;
        uint16_t sec_instance;
        const char *line;   // in the log
    } cases[] = {
        {"no APN record", "coap://10.0.2.2:5683", false, 4, "APN configuration is not valid"},
        {"no Security instance", "coap://10.0.2.2:5683", true, 9, ""},
        {"no port", "coap://10.0.2.2", true, 4, "Parsing the URI information for SSID [101] failed"},
        {"scheme in capitals", "COAP://h:1", true, 4, "Parsing the URI information for SSID [101] failed"},
        {"no call on the APN", "coap://10.0.2.2:5683", true, 4,
         "Retrieving IP address associated with SSID [101] failed"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        with_account(k.uri, k.apn, [&](lwm2m_server_t *s) {
            // Instance 9 does not exist, as with_account creates instance 4 alone.
            s->secObjInstID = k.sec_instance;
            // A flat copy: the comparison below sees a changed pointer or field of the record, not
            // changes behind its pointers.
            const lwm2m_server_t before = *s;
            EXPECT_EQ(lwm2m_connect_server(s, c_), nullptr);
            EXPECT_EQ(std::memcmp(&before, s, sizeof before), 0) << "the server record is as it was";
            // An empty line is found in any log, so the case without a Security instance expects
            // no particular text.
            EXPECT_NE(log().find(k.line), std::string::npos) << log();
            // True for the last case alone, which gets past the URI and fails later for want of an
            // address.
            if (k.apn && k.sec_instance == 4 && std::string(k.uri).find(":5683") != std::string::npos) {
                EXPECT_NE(log().find("Creating COAP connection to 10.0.2.2 : 5683 for SSID[101]"), std::string::npos);
            }
        });
    }
}

// With no session there is nothing to reconnect: the call opens no connection and must not use up
// profile_changed.
TEST_F(ConnectServer, AServerWithoutSessionIsNotReconnected) {
    with_account("coap://10.0.2.2:5683", true, [&](lwm2m_server_t *s) {
        c_->carrier_apn_cfg_list->profile_changed = 1;
        lwm2m_reconnect_all_servers(c_);
        EXPECT_EQ(s->connection, nullptr);
        EXPECT_EQ(c_->carrier_apn_cfg_list->profile_changed, 1) << "left for the connection to come";
    });
}

}  // namespace
