// The client's console group "LWM2M": its rows, the simulated SMS commands
// against the client's SMS handling with the modem's short-message service
// in this process, the sleep time-out and wake-up, roaming signals and
// observation attributes.
#include <string>
#include <vector>

#include "lwm2m_client.h"
#include "lwm2m_console_internal.h"
#include "lwm2m_core.h"
#include "lwm2m_observe.h"
#include "lwm2m_sms_fixture.h"
#include "lwm2m_uri.h"
#include "zvcli.h"

namespace {

using lwm2m_sms_test::SmsFixture;

// A typed line's words as the console hands them to a handler.
struct Words {
    // Owns the characters that the entries of p point to. The strings must not be changed, nor the
    // object copied, while those pointers are in use; a copy's p would still point into the first
    // object.
    std::vector<std::string> text;
    std::vector<zvcli_parameter> p;
    explicit Words(std::vector<std::string> words) : text(std::move(words)) {
        for (auto &w : text) {
            zvcli_parameter q{w.data(), 0, 0};
            // Marks each word as an integer or not, which is what lets the handlers tell "24" from
            // "x".
            q.value_valid = zvcli_parse_integer(q.text, &q.value);
            p.push_back(q);
        }
    }
};

// Holds the output of the latest command alone, because type() clears it before each run.
std::string g_out;
void observe(const char *text, uint32_t length, void *) { g_out.append(text, length); }

const zvcli_command_row &row(const char *name) {
    const zvcli_command_group &g = lwm2m_console_group();
    for (uint32_t i = 0; i < g.row_count; ++i)
        if (std::string(g.rows[i].name) == name) return g.rows[i];
    // ADD_FAILURE records the unknown name without leaving the function, so a valid reference
    // still has to be returned.
    ADD_FAILURE() << name;
    return g.rows[0];
}

// Runs a handler directly, without the shell's line parsing, and returns its result. The observer
// is set just around the call, so g_out collects what the handler prints. With no words the
// handler gets a count of 0 and a null pointer.
int32_t type(const char *name, std::vector<std::string> words) {
    Words w(std::move(words));
    g_out.clear();
    zvcli_output_observer_set(observe, nullptr);
    const int32_t rc = row(name).handler(uint32_t(w.p.size()), w.p.empty() ? nullptr : w.p.data());
    zvcli_output_observer_set(nullptr, nullptr);
    return rc;
}

// The attribute checks are a member function, so they can use the fixture's context and return
// early on a failed ASSERT without leaving the calling test.
class ConsoleGroup : public SmsFixture {
protected:
    void attributes();
};

TEST(ConsoleRows, NineRowsInOrderWithTheirUsage) {
    struct Row {
        const char *name, *usage;
    };
    const Row expected[] = {
        {"system reboot", "Usage : system reboot"},
        {"simulate_smswakeup", "Usage: simulate_smswakeup -a | -s <timeout>"},
        {"bootstrap_discover", "Usage: bootstrap_discover <objectId>"},
        {"roaming_signal", "Usage: roaming_signal <0 | 1>"},
        {"set_threshold", "Usage: set_threshold [-m <memory threshold>] | [-s <signal threshold>]"},
        {"sms_reg_update", "Usage: sms_reg_update [-i <instance_id>] -n [910090009000|910090009001|910090009002]"},
        {"sms_factory_reset", "Usage: sms_factory_reset -n [910090009000|910090009001|910090009002]"},
        {"set_attributes",
         "Usage: set_attributes uri [/x/y/z] [0 - 31] pmin pmax lt gt stp Ex:- /3/0/4 24 pmin 10 pmax 20"},
        {"clear_attributes", "Usage: clear_attributes uri [/x/y/z] [0 - 31] Ex:- /3/0/4 24 "},
    };
    const zvcli_command_group &g = lwm2m_console_group();
    EXPECT_STREQ(g.name, "LWM2M");
    // An ASSERT, since the loop below indexes nine rows and must not run on a shorter group.
    ASSERT_EQ(g.row_count, 9u);
    for (uint32_t i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(g.rows[i].name, expected[i].name);
        EXPECT_STREQ(g.rows[i].usage, expected[i].usage);
        EXPECT_NE(g.rows[i].handler, nullptr);
        EXPECT_EQ(g.rows[i].run_in_thread, 0u);
        EXPECT_EQ(g.rows[i].abort_handler, nullptr);
    }
}

TEST(ConsoleRows, TypedPaths) {
    struct Case {
        const char *text;
        int rc;
        uint32_t flag;
        uint16_t object, instance, resource;
    };
    // The flag adds one bit per segment read: 0x01 for an object, 0x03 with an instance, 0x07 with
    // a resource. "/65535/65534" holds the highest ids accepted in both places, and the two cases
    // after it go one beyond.
    const Case cases[] = {
        {"/3/0/4", 0, 0x07, 3, 0, 4},
        {"  /6", 0, 0x01, 6, 0, 0},
        {"/65535/65534", 0, 0x03, 65535, 65534, 0},
        {"/65536", -1, 0, 0, 0, 0},
        {"/3/65535", -1, 0, 0, 0, 0},
        {"/3/0/4x", -1, 0, 0, 0, 0},
        {"3/0", -1, 0, 0, 0, 0},
        {"/3//4", -1, 0, 0, 0, 0},
        {"/1/2/3/4/5", -1, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        lwm2m_uri_t uri{};
        ASSERT_EQ(string_uri(c.text, &uri), c.rc);
        // The fields are not compared after a failure, because string_uri may have stored the
        // leading segments: "/3/65535" fails with object 3 already filled in.
        if (c.rc != 0) continue;
        EXPECT_EQ(uri.flag, c.flag);
        EXPECT_EQ(uri.objectId, c.object);
        EXPECT_EQ(uri.instanceId, c.instance);
        EXPECT_EQ(uri.resourceId, c.resource);
    }
}

TEST_F(ConsoleGroup, SmsRegUpdateActsOnlyForAServerAccountsNumber) {
    run([&] {
        EXPECT_EQ(type("sms_reg_update", {"-i", "0", "-n", "910090009000"}), 0);
        // The command merely places the message in the client's SMS buffer; take() has the client
        // process it, so the pending update is checked after this call.
        EXPECT_EQ(take(), 1);
        EXPECT_EQ(lwm2m_server_pending()->bits & LWM2M_SERVER_PENDING_UPDATE, LWM2M_SERVER_PENDING_UPDATE);
        EXPECT_EQ(lwm2m_server_pending()->short_server_id, 101);
        EXPECT_EQ(lwm2m_client_app()->sleeping, 0);
        // Only the bootstrap account has 9001, nobody 9002.
        for (const char *number : {"910090009001", "910090009002"}) {
            SCOPED_TRACE(number);
            EXPECT_EQ(type("sms_reg_update", {"-i", "0", "-n", number}), 0);
            EXPECT_EQ(take(), 0);
            EXPECT_EQ(lwm2m_server_pending()->bits, 0);
            EXPECT_EQ(lwm2m_client_app()->sleeping, 1);
        }
        // No acknowledgement goes to the modem for a simulated message.
        EXPECT_TRUE(wms_->acks().empty());
        EXPECT_EQ(type("sms_reg_update", {"-i", "0"}), 2);
        // The handler's text has no "\r"; it is added on the way out, and so it follows the "\n"
        // in messages that have one of their own.
        EXPECT_EQ(g_out, "Invalid!!\r");
        EXPECT_EQ(type("sms_reg_update", {"-x", "0", "-n", "910090009000"}), 2);
        EXPECT_EQ(type("sms_reg_update", {"-i", "0", "-x", "910090009000"}), 0);
        // None of the three rejected lines above may have left a message behind, including the one
        // that returned 0.
        EXPECT_EQ(lwm2m_sms_waiting(), 0);
    });
}

TEST_F(ConsoleGroup, SmsFactoryResetFromTheServersNumber) {
    run([&] {
        EXPECT_EQ(type("sms_factory_reset", {"-n", "910090009000"}), 0);
        EXPECT_EQ(take(), 0);
        // take() gives 0 for both numbers here, so the request flag is what separates the accepted
        // sender from the refused one.
        EXPECT_EQ(lwm2m_client::globals().factory_reset_requested, 1);
        EXPECT_EQ(type("sms_factory_reset", {"-n", "910090009001"}), 0);
        EXPECT_EQ(take(), 0);
        EXPECT_EQ(lwm2m_client::globals().factory_reset_requested, 0);
        EXPECT_EQ(type("sms_factory_reset", {"910090009000"}), 2);
    });
}

TEST_F(ConsoleGroup, WakeUpOnlyWhenReadyAndTheSleepTimeOut) {
    run([&] {
        EXPECT_EQ(type("simulate_smswakeup", {"-s", "30"}), 0);
        EXPECT_EQ(lwm2m_client::globals().sleep_timeout, 30u);
        // One word passes the count check, but "-s" without its value returns 2 with no message.
        // The empty line after it fails the count check itself and prints "Invalid!!".
        EXPECT_EQ(type("simulate_smswakeup", {"-s"}), 2);
        EXPECT_EQ(type("simulate_smswakeup", {}), 2);
        EXPECT_EQ(g_out, "Invalid!!\r");
        // A state other than ready makes "-a" return 1. The sleep flag is set to 1 first, so that
        // the 0 expected below proves the refused request still cleared it.
        c_->state = STATE_REGISTERING;
        lwm2m_client_app()->sleeping = 1;
        EXPECT_EQ(type("simulate_smswakeup", {"-a"}), 1);
        EXPECT_EQ(g_out, "Device is not in Ready state. Ignoring Wakeup request.!!\r");
        EXPECT_EQ(lwm2m_client_app()->sleeping, 0);
        EXPECT_EQ(lwm2m_client::globals().last_activity, lwm2m_gettime());
        c_->state = STATE_READY;
        // The optional second word names the server to update; success prints nothing.
        EXPECT_EQ(type("simulate_smswakeup", {"-a", "101"}), 0);
        EXPECT_EQ(g_out, "");
    });
}

TEST_F(ConsoleGroup, RoamingSignals) {
    run([&] {
        auto &rec = lwm2m_client_pending_test::record();
        rec.signals = 0;
        EXPECT_EQ(type("roaming_signal", {"0"}), 0);
        EXPECT_EQ(g_out, "Sending in_roaming signal\n\r");
        // Masked with the expected bit, as the record may hold other signals too; it is not reset
        // between the first two commands.
        EXPECT_EQ(rec.signals & LWM2M_CLIENT_SIG_IN_ROAMING, LWM2M_CLIENT_SIG_IN_ROAMING);
        EXPECT_EQ(type("roaming_signal", {"1"}), 0);
        EXPECT_EQ(rec.signals & LWM2M_CLIENT_SIG_OUT_OF_ROAMING, LWM2M_CLIENT_SIG_OUT_OF_ROAMING);
        // Reset so that the final check shows that neither an unknown value, a word that is no
        // integer nor a second word sent a signal.
        rec.signals = 0;
        EXPECT_EQ(type("roaming_signal", {"2"}), 2);
        EXPECT_EQ(type("roaming_signal", {"x"}), 2);
        EXPECT_EQ(type("roaming_signal", {"0", "1"}), 2);
        EXPECT_EQ(rec.signals, 0u);
    });
}

TEST_F(ConsoleGroup, AttributesSetAndCleared) {
    run([&] {
        // The Server object is the context's only object.
        c_->object_list = lwm2m_client_object(LWM2M_SERVER_OBJECT_ID);
        // A failed ASSERT in attributes() returns from that function alone, so the object list is
        // still reset on the next line.
        attributes();
        c_->object_list = nullptr;
    });
}

void ConsoleGroup::attributes() {
    {
        lwm2m_uri_t uri{};
        ASSERT_EQ(string_uri("/1/0/1", &uri), 0);
        // 24 is 16 + 8, pmin and pmax, so 10 and 20 go to them in that order. The periods are read
        // back for server 101.
        EXPECT_EQ(type("set_attributes", {"/1/0/1", "24", "10", "20"}), 0);
        EXPECT_EQ(g_out, "Attributes.set successfully. \n\r");
        lwm2m_watcher_t *w = nullptr;
        uint32_t pmin = 0, pmax = 0;
        ASSERT_EQ(observe_watcher_periods(c_, 101, &uri, &w, &pmin, &pmax), 0);
        EXPECT_EQ(pmin, 10u);
        EXPECT_EQ(pmax, 20u);
        // A word that is no integer ends the values: nothing is set.
        ASSERT_EQ(string_uri("/1/0/2", &uri), 0);
        // The first value already fails to parse, so the write goes out with no attribute
        // selected. It still succeeds, and the watcher is left without parameters.
        EXPECT_EQ(type("set_attributes", {"/1/0/2", "24", "x", "20"}), 0);
        ASSERT_EQ(observe_watcher_periods(c_, 101, &uri, &w, &pmin, &pmax), 0);
        EXPECT_EQ(w->parameters, nullptr);
        // Cleared for the mask.
        ASSERT_EQ(string_uri("/1/0/1", &uri), 0);
        // Mask 16 clears pmin alone, so the pmax set earlier must be the one bit remaining.
        EXPECT_EQ(type("clear_attributes", {"/1/0/1", "16"}), 0);
        EXPECT_EQ(g_out, "Attributes.cleared successfully. \n\r");
        ASSERT_EQ(observe_watcher_periods(c_, 101, &uri, &w, &pmin, &pmax), 0);
        ASSERT_NE(w->parameters, nullptr);
        EXPECT_EQ(w->parameters->set_bits, LWM2M_ATTR_FLAG_MAX_PERIOD);
        // Two words are one too few for setting, though they would do for clearing; the last line
        // shows clearing refused with the URI alone.
        EXPECT_EQ(type("set_attributes", {"/1/0/1", "24"}), 2);
        EXPECT_EQ(g_out, "Please check usage. \n\r");
        // The trailing "x" makes string_uri fail, which returns 1 rather than the 2 of a wrong
        // word count.
        EXPECT_EQ(type("set_attributes", {"/1/0/1x", "24", "10"}), 1);
        EXPECT_EQ(type("clear_attributes", {"/1/0/1"}), 2);
    }
}

}  // namespace
