// Server records from Security and Server objects, the registration and
// Bootstrap-Discover payloads, the Register query, the replies to Register
// and Update as the client thread applies them, and the Update's timing.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "efs.h"
#include "lwm2m_engine_fixture.h"
#include "lwm2m_objects.h"
#include "lwm2m_registration.h"
#include "lwm2m_replies.h"
#include "lwm2m_test_objects.h"

namespace {

namespace client = lwm2m_client_pending_test;
using namespace lwm2m_test;

class Lwm2mRegistration : public lwm2m_test::EngineInVirtualTime {
protected:
    // The list links the object embedded in each TestObject without copying it. Since the tests
    // keep these as locals, forget_objects has to run before they go out of scope.
    void use(std::vector<TestObject *> objects) {
        for (TestObject *o : objects)
            c_->object_list = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_ADD(c_->object_list, &o->object));
    }
    // This drops the list head and frees nothing, because the objects belong to the test.
    void forget_objects() { c_->object_list = nullptr; }
    // The ids come out in list order, so comparing them with an expected vector checks the order
    // as well as the members.
    std::vector<uint16_t> ids(lwm2m_server_t *list) {
        std::vector<uint16_t> out;
        for (; list != nullptr; list = list->next) out.push_back(list->shortID);
        return out;
    }
};

// In the Server object, resource 0 is the short server id, 1 the lifetime in seconds and 7 the
// binding.
const Instance kServer101{{0, I(101)}, {1, I(86400)}, {7, T("UQ")}};

TEST_F(Lwm2mRegistration, RegisterPayloadListsEveryObjectButSecurity) {
    run([&] {
        // Object 5 is given no instance, so it must appear as the bare </5>, while objects 1 and 3
        // are listed by instance.
        TestObject sec(0, {{0, {}}}), srv(1, {{0, {}}}), dev(3, {{0, {}}}), five(5, {});
        use({&sec, &srv, &dev, &five});
        char buffer[1024];
        const std::string want = "</>;rt=\"oma.lwm2m\";ct=1543,</1/0>,</3/0>,</5>";
        // The returned length leaves out the terminating null, which is why it equals the size of
        // the expected string.
        EXPECT_EQ(object_getRegisterPayload(c_, nullptr, buffer, sizeof buffer), int(want.size()));
        EXPECT_EQ(std::string(buffer), want);
        // One byte short of the text and its end: nothing.
        EXPECT_EQ(object_getRegisterPayload(c_, nullptr, buffer, want.size()), 0);
        forget_objects();
    });
}

TEST_F(Lwm2mRegistration, ServerRecordsFromTheSecurityAndServerObjects) {
    run([&] {
        // The maps go from instance id to resources. In the Security object, resource 1 is the
        // bootstrap flag, 10 the short server id and 11 the hold-off time; the last two vectors
        // are the short ids expected in the context's lists.
        struct Case {
            const char *what;
            std::map<uint16_t, Instance> security, server;
            int result;
            std::vector<uint16_t> bootstrap, servers;
        } cases[] = {
            {"a server with short id 0 is refused",
             {{0, {{1, B(false)}, {10, I(0)}}}}, {}, -1, {}, {}},
            {"a bootstrap server with short id 0 is accepted",
             {{0, {{1, B(true)}, {10, I(0)}, {11, I(30)}}}}, {}, 0, {0}, {}},
            {"a missing server instance leaves that server out",
             {{0, {{1, B(false)}, {10, I(101)}}}, {1, {{1, B(false)}, {10, I(102)}}}},
             {{0, kServer101}}, -1, {}, {101}},
        };
        for (const Case &k : cases) {
            SCOPED_TRACE(k.what);
            TestObject sec(0, k.security), srv(1, k.server), dev(3, {{0, {}}});
            use({&sec, &srv, &dev});
            // A result of -1 does not mean that nothing was built: in the third case server 102
            // has no Server instance, yet the record for 101 stays in the list.
            EXPECT_EQ(object_getServers(c_), k.result);
            EXPECT_EQ(ids(c_->bootstrap_server_list), k.bootstrap);
            EXPECT_EQ(ids(c_->server_list), k.servers);
            if (!k.servers.empty()) {
                EXPECT_EQ(c_->server_list->lifetime, 86400u);
                // The binding text "UQ" becomes the bit set 1 | 4. The same value is turned back
                // into "UQ" by the query test below.
                EXPECT_EQ(c_->server_list->binding, 1 | 4);
                EXPECT_EQ(c_->server_list->apnLink, -1);
            }
            if (!k.bootstrap.empty()) {
                // For a bootstrap server the lifetime field carries the hold-off time, here the 30
                // from Security resource 11.
                EXPECT_EQ(c_->bootstrap_server_list->lifetime, 30u);
            }
            // Both lists are emptied in every round, so that records of one case cannot show up in
            // the next. The objects are detached before the end of the round destroys them.
            prv_deleteServerList(c_);
            prv_deleteBootstrapServerList(c_);
            forget_objects();
        }
        EXPECT_EQ(object_getServers(c_), -1);   // no Security or Server object
        EXPECT_EQ(object_getServers(nullptr), -1);
    });
}

TEST_F(Lwm2mRegistration, BootstrapDiscoverOfTheSecurityObject) {
    run([&] {
        TestObject sec(0, {{0, {{0, T("coap://bs.example:5683")}, {1, B(true)}, {10, I(0)}}},
                           {1, {{0, T("coap://dm.example:5683")}, {1, B(false)}, {10, I(101)}}}});
        TestObject srv(1, {{0, kServer101}}), dev(3, {{0, {}}});
        use({&sec, &srv, &dev});
        // The server's address is reported under 1.1 but not under 1.0, and the bootstrap account
        // /0/0 shows neither id nor address. For object 1 the ssid comes from the Server instance.
        // Code 69 is 2.05, and 132 is 4.04 for an object that does not exist.
        struct Case {
            const char *version;
            uint16_t object;
            int code;
            std::string payload;
        } cases[] = {
            {"1.1", 0, 69, "lwm2m=\"1.1\",</0/0>,</0/1>;ssid=101;uri=\"coap://dm.example:5683\""},
            {"1.0", 0, 69, "lwm2m=\"1.0\",</0/0>,</0/1>;ssid=101"},
            {"1.0", 1, 69, "lwm2m=\"1.0\",</1/0>;ssid=101"},
            {"1.0", 7, 132, ""},
        };
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(k.version) + " /" + std::to_string(k.object));
            // The version is taken from the client's global configuration rather than from an
            // argument, so it must be set before the call.
            std::snprintf(lwm2m_client_app()->cfg_info.version, 16, "%s", k.version);
            uint8_t *buffer = nullptr;
            size_t length = 0;
            EXPECT_EQ(object_bs_discover(c_, k.object, &buffer, &length), k.code);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), length), k.payload);
            // The payload buffer is allocated by object_bs_discover and released by the caller. In
            // the 4.04 case the length of 0 gives the empty string.
            lwm2m_free(buffer);
        }
        forget_objects();
    });
}

TEST_F(Lwm2mRegistration, RegisterQueries) {
    run([&] {
        c_->endpoint_name = lwm2m_strdup("dev1");
        lwm2m_server_t s{};
        s.binding = 1 | 4;
        s.lifetime = 86400;
        // The binding depends on version and fallback: 1.0 writes UQ, the fallback from 1.1 adds
        // S, and 1.1 itself writes UN with Q as a separate query item. The lifetime is set on the
        // server, yet it is not part of these texts.
        struct Case {
            float version;
            uint8_t fallback;
            const char *msisdn;
            const char *query;
        } cases[] = {
            {1.0f, 0, nullptr, "?ep=dev1&lwm2m=1.0&b=UQ"},
            {1.0f, 1, nullptr, "?ep=dev1&lwm2m=1.0&b=UQS"},
            {1.1f, 0, nullptr, "?ep=dev1&lwm2m=1.1&b=UN&Q"},
            {1.0f, 0, "4915112345678", "?ep=dev1&lwm2m=1.0&sms=4915112345678&b=UQ"},
        };
        for (const Case &k : cases) {
            s.version = k.version;
            s.fallback10 = k.fallback;
            // The number is a heap copy owned by the context, so the previous one is released
            // before it is replaced. A null number leaves the sms item out.
            lwm2m_free(c_->msisdn);
            c_->msisdn = lwm2m_strdup(k.msisdn);
            char q[200];
            EXPECT_EQ(prv_getRegistrationQuery(c_, &s, q, sizeof q), int(std::strlen(k.query)));
            EXPECT_STREQ(q, k.query);
        }
        char q[30];
        s.version = 1.0f;
        // With 3 as the last argument both lifetime and binding are written, directly after "?&".
        // With 2 and version 1.1 below, a lone "?" remains, and the return value is still above 0.
        EXPECT_GT(prv_getRegistrationUpdateQuery(c_, &s, q, sizeof q, 3), 0);
        EXPECT_STREQ(q, "?&lt=86400&b=UQ");
        s.version = 1.1f;
        EXPECT_GT(prv_getRegistrationUpdateQuery(c_, &s, q, sizeof q, 2), 0);
        EXPECT_STREQ(q, "?");
    });
}

// The 8-byte records of the version file.
std::vector<uint8_t> version_file() {
    std::vector<uint8_t> out(64);
    const int fd = efs_open("/datatx/lwm2m/version_pr", EFS_O_RDONLY, 0);
    if (fd < 0) return {};
    const int32_t n = efs_read(fd, out.data(), uint32_t(out.size()));
    efs_close(fd);
    // A read error gives a negative count, which is treated as 0, so a missing, unreadable or
    // empty file all yield an empty vector.
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

TEST_F(Lwm2mRegistration, RepliesAreAppliedByTheClientThread) {
    run([&] {
        lwm2m_server_t *s = lwm2m_test::add_server_to(&c_->server_list, 101, STATE_REG_PENDING);
        // Replies are matched to a server by session handle; 77 is the number that the lambda
        // below puts into its replies.
        s->sessionH = 77;
        s->version = 1.1f;
        // The location is passed as a heap copy that is not freed here after filing. Codes are
        // CoAP's class times 32 plus detail: 140 is 4.12, 65 is 2.01, 164 is 5.04 and 132 is 4.04.
        const auto file = [&](uint8_t kind, uint8_t code, const char *location = nullptr) {
            lwm2m_reply_t r{77, kind, 1, code, COAP_TYPE_ACK, lwm2m_strdup(location)};
            ASSERT_TRUE(lwm2m_replies_file(c_, &r));
        };
        // Taken once at the start; the later comparison with now + 86400 is exact because virtual
        // time does not advance between these calls.
        const uint32_t now = lwm2m_gettime();
        // 4.12 to 1.1: the next Register falls back to 1.0 with UQS.
        file(LWM2M_REPLY_REGISTER, 140);
        EXPECT_EQ(s->status, STATE_REG_PENDING);   // filed, not applied yet
        lwm2m_replies_apply(c_);
        EXPECT_EQ(s->status, STATE_REG_RETRYING);
        EXPECT_EQ(s->version, 1.0f);
        EXPECT_EQ(s->fallback10, 1);
        // 2.01: registered at its location, the version kept.
        s->status = STATE_REG_PENDING;
        // The status is put back to pending by hand, in place of sending a Register, since a reply
        // takes effect only while the server waits for it.
        file(LWM2M_REPLY_REGISTER, 65, "/rd/5");
        lwm2m_replies_apply(c_);
        EXPECT_EQ(s->status, STATE_REGISTERED);
        EXPECT_STREQ(s->location, "/rd/5");
        // The record starts with the short id 101, low byte first. The float 1.0 follows from byte
        // 4: 0x3F800000 is stored as 00 00 80 3F.
        EXPECT_EQ(version_file(), (std::vector<uint8_t>{101, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F}));
        float v = 0;
        EXPECT_EQ(get_persisted_lwm2m_server_version(101, &v), 0);
        EXPECT_EQ(v, 1.0f);
        // 4.12 to 1.0: failed until the next cycle.
        s->status = STATE_REG_PENDING;
        // The same 4.12 now has a different outcome because the server's version is already 1.0
        // and there is nothing lower to fall back to.
        file(LWM2M_REPLY_REGISTER, 140);
        lwm2m_replies_apply(c_);
        EXPECT_EQ(s->status, STATE_REG_FAILED);
        EXPECT_EQ(s->nextCycle, now + 86400);
        // Updates: 5.04 keeps the registration, 4.04 ends it; a reply for
        // a request the server no longer waits for changes nothing.
        s->status = STATE_REG_UPDATE_PENDING;
        file(LWM2M_REPLY_UPDATE, 164);
        lwm2m_replies_apply(c_);
        EXPECT_EQ(s->status, STATE_REGISTERED);
        // The server is registered and has no Update in flight, so this 4.04 is dropped. The
        // identical reply ends the registration once the status is update pending.
        file(LWM2M_REPLY_UPDATE, 132);
        lwm2m_replies_apply(c_);
        EXPECT_EQ(s->status, STATE_REGISTERED);
        s->status = STATE_REG_UPDATE_PENDING;
        file(LWM2M_REPLY_UPDATE, 132);
        lwm2m_replies_apply(c_);
        EXPECT_EQ(s->status, STATE_DEREGISTERED);
        // A reply of another session is dropped.
        s->status = STATE_REG_PENDING;
        // Filing succeeds even for the unknown session 78; the reply is discarded when it is
        // applied. Its 2.01 would otherwise have registered the waiting server.
        lwm2m_reply_t other{78, LWM2M_REPLY_REGISTER, 1, 65, COAP_TYPE_ACK, nullptr};
        ASSERT_TRUE(lwm2m_replies_file(c_, &other));
        lwm2m_replies_apply(c_);
        EXPECT_EQ(s->status, STATE_REG_PENDING);
        // No session was opened for 77, so the handle is cleared before the record is left to the
        // fixture.
        s->sessionH = 0;
    });
}

// An object list that changes while an Update is in flight is not lost:
// the server is marked, and once the reply is in the next step sends the
// Update with the list. A server not registered is refused, as before.
TEST_F(Lwm2mRegistration, AnUpdateAskedForWhileAnotherIsInFlightIsKept) {
    run([&] {
        // Id 0 passes over a server that cannot take the Update and still returns 0, with its
        // flags untouched. Naming the same server by its id returns 0x80, which is 4.00.
        struct Case {
            lwm2m_server_status status;
            uint16_t id;   // 0: every server
            int result;
            uint8_t flags;
        } cases[] = {
            {STATE_REGISTERED, 0, 0, 0x18},
            {STATE_REG_UPDATE_PENDING, 0, 0, 0x18},
            {STATE_REG_UPDATE_PENDING, 101, 0, 0x18},
            {STATE_REG_PENDING, 0, 0, 0},
            {STATE_REG_PENDING, 101, 0x80, 0},
            {STATE_DEREGISTERED, 101, 0x80, 0},
        };
        for (const Case &k : cases) {
            SCOPED_TRACE(testing::Message() << "status " << int(k.status) << " id " << k.id);
            lwm2m_server_t *s = lwm2m_test::add_server_to(&c_->server_list, 101, k.status);
            EXPECT_EQ(lwm2m_update_registration(c_, k.id, 1), k.result);
            EXPECT_EQ(s->updateFlags, k.flags);
            // The record is deleted in each round, so the next case starts with one server 101 and
            // fresh flags.
            prv_deleteServerList(c_);
        }
    });
}

TEST_F(Lwm2mRegistration, TheUpdateIsDueWhenATenthOfTheLifetimeIsLeft) {
    run([&] {
        // For 300 s a tenth is 30, so the Update is due after 270. For 40 s a tenth would be 4,
        // but 5 s are kept, giving 35. A lifetime of 0 sets no deadline and leaves the timeout at
        // 1000.
        struct Case {
            uint32_t lifetime;
            uint32_t wake;   // seconds until the Update is due
        } cases[] = {{300, 270}, {40, 35}, {0, 1000}};
        for (const Case &k : cases) {
            SCOPED_TRACE(k.lifetime);
            lwm2m_server_t *s = lwm2m_test::add_server_to(&c_->server_list, 1, STATE_REGISTERED);
            s->lifetime = k.lifetime;
            s->registration = lwm2m_gettime();
            uint32_t timeout = 1000;
            // The timeout goes in as the longest wait the caller accepts, and the step lowers it
            // when an Update is due sooner.
            EXPECT_EQ(registration_step(c_, lwm2m_gettime(), &timeout), 0);
            EXPECT_EQ(timeout, k.wake);
            prv_deleteServerList(c_);
        }
    });
}

}  // namespace
