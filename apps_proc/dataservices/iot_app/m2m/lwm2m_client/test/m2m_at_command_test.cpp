// The "+M2M" commands as a host gives them: forwarded by the modem's
// AT-forwarding service in this process to the daemon, served by the layer
// on the application interface of the engine's context, with the servers'
// requests and the client's events handed to the application interface as
// the engine does and read back as unsolicited results.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "at_handler.h"
#include "atfwd.h"
#include "atfwd_test_chip.h"
#include "atfwd_testing.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "lwm2m_client_app.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_core.h"
#include "lwm2m_tlv.h"
#include "m2m_core_pending_testing.h"
#include "modem_atfwd.h"
#include "rcinit_testing.h"
#include "sim_tz.h"
#include "timer.h"
#include "timer_test_util.h"
#include "zvapi_lwm2m.h"
#include "zvmi_test_chip.h"

namespace m2m_at {
void reset_for_tests();
void idmap_forget_for_tests();
}  // namespace m2m_at

namespace {

using zvmi_test::Env;
using Svc = modem_svc::AtfwdService;

constexpr uint32_t kHandle = 9;


struct Line {
    bool ok;
    std::string text;
};

class M2mAt : public ::testing::Test {
protected:
    void run(const std::function<void()> &body) {
        zvmi_test::run([&](Env &env) {
            efs_pending_reset();
            atfwd_testing_reset();
            lwm2m_client_pending_test::reset();
            m2m_core_pending_test::reset_engine();
            m2m_at::reset_for_tests();
            m2m_at::idmap_forget_for_tests();
            c_ = lwm2m_init(&user_);
            ASSERT_NE(c_, nullptr);
            lwm2m_client_app()->context = c_;
            lwm2m_client_app()->state = STATE_INITIAL;
            m2m_core_pending_test::open_app_interface();
            svc_ = &env.services.atfwd();
            atfwd_test::start_daemon();
            // Every row's name is registered at the service-up.
            ASSERT_TRUE(zvmi_test::wait_for([&] { return svc_->names().size() == 20; }, 5000));
            body();
            m2m_at::reset_for_tests();
            m2m_core_pending_test::reset_engine();
            lwm2m_close(c_);
            lwm2m_client_app()->context = nullptr;
            rcinit_test::finish_in_kernel();
            timer_test::release_devices();
        });
    }

    // "AT<name><form>" as the AT processor forwards it: "=?" test, "?" read,
    // "" exec, else "=" with the comma-separated parameters (quotes kept).
    Line at(const std::string &name, const std::string &form = "") {
        uint32_t op = AT_CMD_OP_EXEC;
        std::string params;
        if (form == "=?") op = AT_CMD_OP_TEST;
        else if (form == "?") op = AT_CMD_OP_READ;
        else if (!form.empty()) {
            op = AT_CMD_OP_SET;
            bool quoted = false;
            for (char ch : form) {
                if (ch == '"') quoted = !quoted;
                if (ch == ',' && !quoted) params += '\0';
                else params += ch;
            }
            params += '\0';
            params += '\0';
        }
        std::unique_ptr<atfwd_test::Answer> a(atfwd_test::forward(*svc_, op, name, params, kHandle));
        EXPECT_TRUE(atfwd_test::answered(a.get(), 5000)) << name << form;
        std::lock_guard<std::mutex> g(a->mu);
        return Line{a->ok, a->text};
    }
    bool ok(const std::string &name, const std::string &form = "") { return at(name, form).ok; }

    // The unsolicited results the modem got, once count arrived.
    std::vector<std::string> urcs(size_t count) {
        std::vector<std::string> got;
        zvmi_test::wait_for([&] {
            for (auto &u : svc_->take_urcs()) got.push_back(u);
            return got.size() >= count;
        }, 5000);
        return got;
    }

    static zvapi_Net_LWM2M_Server_Request_t request(uint8_t kind, uint8_t mask, uint16_t obj, uint16_t inst = 0,
                                                    uint16_t res = 0) {
        zvapi_Net_LWM2M_Server_Request_t r{};
        r.msg_type = kind;
        r.obj_mask = mask;
        r.object_ID = obj;
        r.instance_ID = inst;
        r.resource_ID = res;
        r.token_len = 4;
        r.token[0] = 0xA1;
        r.token[1] = 0xB2;
        r.token[2] = 101;
        r.msg_id = 0x1234;
        r.content_type = 0xFFFF;
        return r;
    }

    // The request id of a "+M2MREQ" line ("+M2MREQ:1, ID, ...").
    static int id_of(const std::string &urc) {
        const size_t comma = urc.find(", ");
        return std::stoi(urc.substr(comma + 2));
    }

    int user_ = 1;
    lwm2m_context_t *c_ = nullptr;
    Svc *svc_ = nullptr;
};

TEST_F(M2mAt, BadParametersAnswerErrorAndKeepNothingPending) {
    run([&] {
        EXPECT_FALSE(ok("+M2MCREATEOBJ", "20000,0"));   // no handle yet
        EXPECT_FALSE(ok("+M2MINIT", "2"));
        EXPECT_FALSE(ok("+M2MINIT", "1,1"));
        EXPECT_TRUE(ok("+M2MINIT"));
        EXPECT_TRUE(ok("+M2MINIT"));                    // already: OK
        const struct {
            const char *name;
            const char *form;
        } refused[] = {
            {"+M2MCREATEOBJ", "3,0"},
            {"+M2MCREATEOBJ", "20000"},
            {"+M2MCREATEOBJ", "20000,-1"},
            {"+M2MCREATEOBJ", "9,0"},                   // no pending set of object 9
            {"+M2MSET", "\"3/0/0\",6,1,1,1"},           // pieces for an integer
            {"+M2MSET", "\"3/0/0\",4,\"abc\",1"},       // pieces without the more flag
            {"+M2MSET", "\"3/0/0\",6,1,0"},             // not the resource's type
            {"+M2MSET", "\"1/2/3/4/5\",4,\"abc\",0"},
            {"+M2MSET", "\"0/0/3\",5,\"0x1\",0"},
            {"+M2MSET", "\"20000/0/1\",4,\"abc\",0"},   // the host's own object
            {"+M2MGET", "\"3/0/0/0\""},
            {"+M2MEVENT", "2"},
            {"+M2MREQ", "1,2"},
            {"+M2MSTOP", "3"},
            {"+M2MSUBSCRIBE", "\"3/0\",1"},
            {"+M2MSENDMSG", "1,69"},                    // no such request
            {"+M2MSETMSGDATA", "1,\"20000/0/1\",6,42"},
            {"+M2MIDMAPCFG", "\"30000-20000\",1"},      // pieces without the more flag
            {"+M2MGETDEFATTR", "0"},
        };
        for (const auto &r : refused) EXPECT_FALSE(ok(r.name, r.form)) << r.name << "=" << r.form;
        // A quoted parameter of 513 characters.
        EXPECT_FALSE(ok("+M2MSET", "\"3/0/0\",4,\"" + std::string(511, 'x') + "\",0"));
        // The refused commands left no pending write set: a create of
        // object 15 still finds none.
        EXPECT_FALSE(ok("+M2MCREATEOBJ", "15,0"));

        // The switches and their read and test forms.
        EXPECT_EQ(at("+M2MEVENT", "=?").text, "\r\n+M2MEVENT: (0,1), (0,1)\r\n");
        EXPECT_EQ(at("+M2MREQ", "=?").text, "\r\n+M2MREQ: (0,1), (0,1)\r\n");
        EXPECT_TRUE(ok("+M2MEVENT", "1,1"));
        EXPECT_EQ(at("+M2MEVENT", "?").text, "\r\n+M2MEVENT: 1, 1\r\n");
        EXPECT_TRUE(ok("+M2MDEINIT"));
        EXPECT_EQ(at("+M2MEVENT", "?").text, "\r\n+M2MEVENT: 1, 0\r\n");
        EXPECT_TRUE(ok("+M2MDEINIT"));                  // already: OK
    });
}

TEST_F(M2mAt, ACreatedObjectsRequestsComeToTheHostAndItsAnswersAreChecked) {
    run([&] {
        ASSERT_TRUE(ok("+M2MINIT"));
        Line l = at("+M2MCREATEOBJ", "20000,0,0");
        EXPECT_TRUE(l.ok);
        EXPECT_NE(l.text.find("+M2MCREATEOBJ: 0\r\n"), std::string::npos) << l.text;
        // A server's read of /20000/0/1.
        auto read = request(ZVAPI_LWM2M_READ_REQ, 7, 20000, 0, 1);
        ASSERT_EQ(lwm2m_client_application_notification(&read), ZVAPI_OK);
        auto got = urcs(1);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].rfind("\r\n+M2MREQ:1, ", 0), 0u) << got[0];
        const int id = id_of(got[0]);
        EXPECT_EQ(got[0], "\r\n+M2MREQ:1, " + std::to_string(id) + ", \"20000/0/1\"\r\n");
        // Data outside the request, of a bad type, or for another request.
        EXPECT_FALSE(ok("+M2MSETMSGDATA", std::to_string(id) + ",\"20000/0/2\",6,42"));
        EXPECT_FALSE(ok("+M2MSETMSGDATA", std::to_string(id) + ",\"20000/0/1\",6,x"));
        EXPECT_FALSE(ok("+M2MSETMSGDATA", std::to_string(id ^ 1) + ",\"20000/0/1\",6,42"));
        EXPECT_TRUE(ok("+M2MSETMSGDATA", std::to_string(id) + ",\"20000/0/1\",6,42"));
        EXPECT_FALSE(ok("+M2MSENDMSG", std::to_string(id) + ",67"));
        EXPECT_FALSE(ok("+M2MSENDMSG", std::to_string(id) + ",69,7"));   // an ack id for a read

        // A Write Replace of /20000/0 with {1: 5, 2: "abc"}: TLV carries no
        // types, so the host reads the bytes.
        uint8_t tlv[] = {0xC1, 0x01, 0x05, 0xC3, 0x02, 'a', 'b', 'c'};
        auto write = request(ZVAPI_LWM2M_WRITE_REPLACE_REQ, 3, 20000, 0);
        write.content_type = 11542;
        write.payload = tlv;
        write.payload_len = sizeof tlv;
        ASSERT_EQ(lwm2m_client_application_notification(&write), ZVAPI_OK);
        got = urcs(2);
        ASSERT_EQ(got.size(), 2u);
        const int wid = id_of(got[0].substr(2));
        EXPECT_EQ(got[0], "\r\n+M2MREQ:2, " + std::to_string(wid) + ", \"20000/0/1\", 5, \"0x05\",, 1\n\r\n");
        EXPECT_EQ(got[1], "\r\n+M2MREQ:2, " + std::to_string(wid) + ", \"20000/0/2\", 5, \"0x616263\"\n\r\n");

        // Request text mode; then reports off.
        EXPECT_TRUE(ok("+M2MREQ", "1,1"));
        ASSERT_EQ(lwm2m_client_application_notification(&read), ZVAPI_OK);
        got = urcs(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].rfind("\r\n+M2MREQ:\"Read\", ", 0), 0u) << got[0];
        EXPECT_TRUE(ok("+M2MREQ", "0"));
        ASSERT_EQ(lwm2m_client_application_notification(&read), ZVAPI_OK);
        EXPECT_TRUE(urcs(1).empty());
    });
}

TEST_F(M2mAt, ClientEventsFollowTheSwitchesAndAResetEventResetsTheLayer) {
    run([&] {
        ASSERT_TRUE(ok("+M2MINIT"));
        zvapi_Net_LWM2M_Server_Request_t ev{};
        ev.msg_type = ZVAPI_LWM2M_INTERNAL_CLIENT_IND;
        ev.event = ZVAPI_LWM2M_REGISTRATION_COMPLETED_E;
        ASSERT_EQ(lwm2m_client_application_notification(&ev), ZVAPI_OK);
        EXPECT_EQ(urcs(1), std::vector<std::string>{"\r\n+M2MEVENT:4\n\r\n"});
        ASSERT_TRUE(ok("+M2MEVENT", "1,1"));
        ASSERT_EQ(lwm2m_client_application_notification(&ev), ZVAPI_OK);
        EXPECT_EQ(urcs(1), std::vector<std::string>{"\r\n+M2MEVENT:\"Registration Completed\"\n\r\n"});
        ASSERT_TRUE(ok("+M2MEVENT", "0"));
        ASSERT_EQ(lwm2m_client_application_notification(&ev), ZVAPI_OK);
        EXPECT_TRUE(urcs(1).empty());
        // A factory reset resets the layer first: reports on, text off.
        ev.event = ZVAPI_LWM2M_FACTORY_RESET_E;
        ASSERT_EQ(lwm2m_client_application_notification(&ev), ZVAPI_OK);
        EXPECT_EQ(urcs(1), std::vector<std::string>{"\r\n+M2MEVENT:7\n\r\n"});
        EXPECT_EQ(at("+M2MEVENT", "?").text, "\r\n+M2MEVENT: 1, 0\r\n");
    });
}

// Object 15 tells its observers of the resource that changed; a host's
// subscription of the instance (or the object) covers it.
TEST_F(M2mAt, ASubscribedInstanceReportsTheChangesOfItsResources) {
    run([&] {
        ASSERT_TRUE(ok("+M2MINIT"));
        zvapi_Net_LWM2M_Resource_Info_t notify_en{};
        notify_en.resource_ID = 7;
        notify_en.type = LWM2M_TYPE_BOOLEAN;
        lwm2m_data_encode_bool(true, &notify_en.value);
        zvapi_Net_LWM2M_Instance_Info_v2_t inst{nullptr, 0, 1, &notify_en};
        zvapi_Net_LWM2M_Object_Info_v2_t changed{nullptr, 15, 1, &inst};
        const uint8_t kResource = ZVAPI_LWM2M_OBJECT_ID_E | ZVAPI_LWM2M_INSTANCE_ID_E | ZVAPI_LWM2M_RESOURCE_ID_E;
        const std::vector<std::string> shown{"\r\n+M2MOBJCHANGES:\"15/0/7\", 8, 1\r\n\r\n"};
        for (const char *uri : {"\"15/0\"", "\"15\""}) {
            SCOPED_TRACE(uri);
            ASSERT_TRUE(ok("+M2MSUBSCRIBE", std::string(uri) + ",1"));
            EXPECT_EQ(lwm2m_notify_app_observe(kResource, 15, 0, 7, &changed), 1);
            EXPECT_EQ(urcs(1), shown);
            ASSERT_TRUE(ok("+M2MSUBSCRIBE", std::string(uri) + ",0"));
            EXPECT_EQ(lwm2m_notify_app_observe(kResource, 15, 0, 7, &changed), 0);
            EXPECT_TRUE(urcs(1).empty());
        }
        // Another instance's subscription does not see it.
        ASSERT_TRUE(ok("+M2MSUBSCRIBE", "\"15/1\",1"));
        EXPECT_EQ(lwm2m_notify_app_observe(kResource, 15, 0, 7, &changed), 0);
        EXPECT_TRUE(urcs(1).empty());
    });
}

TEST_F(M2mAt, TheIdMapWrittenByTheHostIsLoadedByInitWithOne) {
    run([&] {
        EXPECT_FALSE(ok("+M2MIDMAPCFG", "\"" + std::string(129, '1') + "\",0"));
        ASSERT_TRUE(ok("+M2MIDMAPCFG", "\"30000-20000:1-5,\",1,1"));
        ASSERT_TRUE(ok("+M2MIDMAPCFG", "\"1-6\",0,0"));
        const int fd = efs_open("/datatx/lwm2m_id_map.txt", EFS_O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        char buf[64] = {};
        EXPECT_EQ(efs_read(fd, buf, sizeof buf), 20);
        efs_close(fd);
        EXPECT_STREQ(buf, "30000-20000:1-5,1-6\n");
        ASSERT_TRUE(ok("+M2MINIT", "1"));
        EXPECT_FALSE(ok("+M2MCREATEOBJ", "20000,0"));   // an id of the LwM2M side
        Line l = at("+M2MCREATEOBJ", "30000,0");
        ASSERT_TRUE(l.ok);
        auto read = request(ZVAPI_LWM2M_READ_REQ, 7, 20000, 0, 5);
        ASSERT_EQ(lwm2m_client_application_notification(&read), ZVAPI_OK);
        auto got = urcs(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_NE(got[0].find(", \"30000/0/1\"\r\n"), std::string::npos) << got[0];
        // Once loaded, a second load is refused.
        ASSERT_TRUE(ok("+M2MDEINIT"));
        EXPECT_FALSE(ok("+M2MINIT", "1"));
    });
}

// With the random source failing no request id can be drawn: the request
// is not reported and nothing is kept, and the layer goes on serving.
TEST_F(M2mAt, AFailingRandomSourceReportsNoRequestAndKeepsServing) {
    run([&] {
        ASSERT_TRUE(ok("+M2MINIT"));
        ASSERT_TRUE(ok("+M2MCREATEOBJ", "20000,0"));
        sim_tz::Settings s = sim_tz::settings();
        s.failing_generator = true;
        sim_tz::set_settings(s);
        auto read = request(ZVAPI_LWM2M_READ_REQ, 7, 20000, 0, 1);
        ASSERT_EQ(lwm2m_client_application_notification(&read), ZVAPI_OK);
        EXPECT_TRUE(ok("+M2MEVENT", "?"));   // the task took the request before this
        EXPECT_TRUE(svc_->take_urcs().empty());
        s.failing_generator = false;
        sim_tz::set_settings(s);
        ASSERT_EQ(lwm2m_client_application_notification(&read), ZVAPI_OK);
        const auto got = urcs(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].rfind("\r\n+M2MREQ:1, ", 0), 0u);
    });
}

// Many requests while the modem's side takes nothing: every result arrives
// whole and in order.
TEST_F(M2mAt, AFloodOfRequestsArrivesByteExactInOrder) {
    run([&] {
        ASSERT_TRUE(ok("+M2MINIT"));
        ASSERT_TRUE(ok("+M2MCREATEOBJ", "20000,0"));
        constexpr int kCount = 200;
        for (int i = 0; i < kCount; ++i) {
            auto read = request(ZVAPI_LWM2M_READ_REQ, 7, 20000, 0, uint16_t(i));
            ASSERT_EQ(lwm2m_client_application_notification(&read), ZVAPI_OK);
        }
        auto got = urcs(kCount);
        ASSERT_EQ(got.size(), size_t(kCount));
        for (int i = 0; i < kCount; ++i) {
            const int id = id_of(got[size_t(i)].substr(2));
            EXPECT_EQ(got[size_t(i)], "\r\n+M2MREQ:1, " + std::to_string(id) + ", \"20000/0/" + std::to_string(i) +
                                          "\"\r\n");
        }
    });
}

}  // namespace
