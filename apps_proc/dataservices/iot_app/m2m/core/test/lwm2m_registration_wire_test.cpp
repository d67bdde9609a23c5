// Registration on the wire in virtual time: the client state machine
// registers over a real CoAP session on the simulated link with a scripted
// server, whose CoAP bytes are built and read here from the message layout.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "coap_session.h"
#include "coap_testing.h"
#include "efs.h"
#include "ipstack_testing.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_core.h"
#include "lwm2m_ext_obj.h"
#include "lwm2m_objects.h"
#include "lwm2m_pktq.h"
#include "lwm2m_bootstrap.h"
#include "lwm2m_registration.h"
#include "lwm2m_replies.h"
#include "lwm2m_test_coap.h"
#include "lwm2m_test_link.h"
#include "lwm2m_test_objects.h"
#include "m2m_core_pending_testing.h"
#include "net_peer.h"
#include "netif.h"
#include "zvapi_coap.h"
#include "zvapi_lwm2m.h"

namespace {

using namespace net_peer;
using namespace lwm2m_test;
using ipstack_test::Link;
namespace client = lwm2m_client_pending_test;
namespace engine = m2m_core_pending_test;

constexpr uint16_t kUriPath = 11, kContentFormat = 12, kUriQuery = 15, kLocationPath = 8;
int g_user = 1;

std::function<void()> g_in_step;

class Lwm2mRegistrationWire : public ::testing::Test {
protected:
    template <typename F>
    void run(F body) {
        on_link([&](Link &link) {
            link_ = &link;
            taken_ = 0;
            task_.start();
            client::record().connect = [](lwm2m_server_t *s, lwm2m_context_t *c) -> void * {
                return connect(s, c) ? s : nullptr;
            };
            open_context();
            body();
            close_context();
            task_.stop();
        });
    }

    void open_context() {
        c_ = lwm2m_init(&g_user);
        ASSERT_NE(c_, nullptr);
        lwm2m_client_app()->context = c_;
        lwm2m_client_app()->endpoint_names_ready = 1;
        c_->endpoint_name = lwm2m_strdup("dev1");
        c_->bootstrap_endpoint_name = lwm2m_strdup("bs-dev1");
        for (TestObject *o : {&dev_, &srv_, &sec_}) {
            o->object.next = nullptr;
            c_->object_list = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_ADD(c_->object_list, &o->object));
        }
    }
    void close_context() {
        c_->object_list = nullptr;
        lwm2m_close(c_);
        lwm2m_client_app()->context = nullptr;
        c_ = nullptr;
    }

    static bool connect(lwm2m_server_t *s, lwm2m_context_t *c) {
        s->sessionH = open_session(c);
        return s->sessionH != 0;
    }

    // Only the bootstrap account, short id 0, no hold-off.
    void only_bootstrap_account() {
        close_context();
        sec_.instances = {{0, {{0, T("coap://10.1.2.9:5683")}, {1, B(true)}, {10, I(0)}, {11, I(0)}}}};
        sec_.relink();
        srv_.instances.clear();
        srv_.relink();
        open_context();
    }

    int step() {
        uint32_t t = 300;
        const int rc = lwm2m_step(c_, &t);
        ipstack_test::settle();
        return rc;
    }

    void from_server(const Bytes &coap) { lwm2m_test::from_server(*link_, coap); }

    // What the client sent since the last call.
    std::vector<Reply> sent() { return sent_from(*link_, &taken_); }

    // The one request the client sent since the last call.
    Reply request() {
        std::vector<Reply> r = sent();
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? Reply{} : r[0];
    }

    // A piggy-backed answer to a request.
    void answer(const Reply &req, uint8_t code, std::vector<Opt> opts = {}) {
        from_server(message(ACK, code, req.mid, req.token, std::move(opts)));
    }

    lwm2m_server_t *server() { return c_->server_list; }

    RequestTask task_;
    Link *link_ = nullptr;
    size_t taken_ = 0;
    lwm2m_context_t *c_ = nullptr;
    TestObject sec_{0,
                    {{0, {{0, T("coap://10.1.2.9:5683")}, {1, B(false)}, {10, I(101)}}}},
                    {{1, Value::kBool}, {10, Value::kInt}, {11, Value::kInt}}};
    TestObject srv_{1, {{0, {{0, I(101)}, {1, I(86400)}, {7, T("UQ")}}}}, {{0, Value::kInt}, {1, Value::kInt}}};
    TestObject dev_{3, {{0, {}}}};
};

TEST_F(Lwm2mRegistrationWire, RegisterReachesReadyAndDeregisterDeletesTheLocation) {
    run([&] {
        EXPECT_EQ(step(), 0);
        Reply reg = request();
        EXPECT_EQ(reg.type, CON);
        EXPECT_EQ(reg.code, 2);
        EXPECT_EQ(option_texts(reg, kUriPath), (std::vector<std::string>{"rd"}));
        EXPECT_EQ(option_texts(reg, kUriQuery),
                  (std::vector<std::string>{"ep=dev1", "lwm2m=1.0", "b=UQ", "lt=86400"}));
        EXPECT_EQ(option_texts(reg, kContentFormat), (std::vector<std::string>{std::string(1, char(40))}));
        EXPECT_EQ(std::string(reg.payload.begin(), reg.payload.end()),
                  "</>;rt=\"oma.lwm2m\";ct=1543,</1/0>,</3/0>");
        EXPECT_EQ(c_->state, STATE_REGISTERING);

        answer(reg, 65, {{kLocationPath, {'r', 'd'}}, {kLocationPath, {'5'}}});
        EXPECT_EQ(server()->status, STATE_REG_PENDING);   // filed for the client thread
        EXPECT_NE(client::record().signals & LWM2M_CLIENT_SIG_WAKEUP, 0u);
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(c_->state, STATE_READY);
        EXPECT_EQ(server()->status, STATE_REGISTERED);
        EXPECT_STREQ(server()->location, "/rd/5");

        registration_deregister(c_, server());
        ipstack_test::settle();
        Reply del = request();
        EXPECT_EQ(del.code, 4);
        EXPECT_EQ(option_texts(del, kUriPath), (std::vector<std::string>{"rd", "5"}));
        EXPECT_EQ(server()->status, STATE_DEREG_PENDING);
        answer(del, 66);
        lwm2m_replies_apply(c_);
        EXPECT_EQ(server()->status, STATE_DEREGISTERED);
    });
}

TEST_F(Lwm2mRegistrationWire, A11ClientRefusedWith412RegistersAgainWith10AndKeepsIt) {
    run([&] {
        std::snprintf(lwm2m_client_app()->cfg_info.version, 16, "1.1");
        EXPECT_EQ(step(), 0);
        Reply first = request();
        EXPECT_EQ(option_texts(first, kUriQuery),
                  (std::vector<std::string>{"ep=dev1", "lwm2m=1.1", "b=UN", "Q", "lt=86400"}));
        answer(first, 140);
        EXPECT_TRUE(sent().empty());
        EXPECT_EQ(step(), 0);
        Reply second = request();
        EXPECT_EQ(option_texts(second, kUriQuery),
                  (std::vector<std::string>{"ep=dev1", "lwm2m=1.0", "b=UQS", "lt=86400"}));
        answer(second, 65, {{kLocationPath, {'r', 'd'}}, {kLocationPath, {'9'}}});
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(c_->state, STATE_READY);
        float kept = 0;
        EXPECT_EQ(get_persisted_lwm2m_server_version(101, &kept), 0);
        EXPECT_EQ(kept, 1.0f);

        // The next start registers with 1.0 at once.
        close_context();
        open_context();
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(option_texts(request(), kUriQuery),
                  (std::vector<std::string>{"ep=dev1", "lwm2m=1.0", "b=UQ", "lt=86400"}));
    });
}

TEST_F(Lwm2mRegistrationWire, A10ClientRefusedWith412FailsAndTheStepRebootstraps) {
    run([&] {
        EXPECT_EQ(step(), 0);
        answer(request(), 140);
        const uint32_t now = lwm2m_gettime();
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(server()->status, STATE_REG_FAILED);
        EXPECT_EQ(server()->nextCycle, now + 86400);
        EXPECT_NE(client::record().signals & LWM2M_CLIENT_SIG_FACTORY_RESET, 0u);
        uint8_t b[4] = {};
        const int fd = efs_open("/datatx/lwm2m/m2m_bststus", EFS_O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(efs_read(fd, b, 4), 4);
        efs_close(fd);
        EXPECT_EQ(uint32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24), now + 86400);
        EXPECT_TRUE(sent().empty());
    });
}

// Resends 2, 4, 8 and 16 s apart; 32 s after the last the Register has
// failed, and with every retry setting 0 the server is failed for a cycle.
TEST_F(Lwm2mRegistrationWire, ASilentServerGetsTheRegisterFiveTimesThenTheRetryStarts) {
    run([&] {
        EXPECT_EQ(step(), 0);
        // Times of the sends in ms of the CoAP clock, sampled every 100 ms.
        std::vector<uint32_t> ms;
        for (uint32_t tenth = 0; tenth <= 700; tenth++) {
            for (const Reply &r : sent()) {
                EXPECT_EQ(r.code, 2);
                ms.push_back(coap_now_ms());
            }
            if (tenth == 600) {
                EXPECT_EQ(server()->status, STATE_REG_PENDING);
            }
            ipstack_test::wait_ms(100);
        }
        // Whole seconds after the first: never early, and late by less than
        // the CoAP task's polling period.
        std::vector<uint32_t> at;
        for (uint32_t t : ms) at.push_back((t - ms.front()) / 1000);
        EXPECT_EQ(at, (std::vector<uint32_t>{0, 2, 6, 14, 30}));
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(server()->status, STATE_REG_FAILED);
        EXPECT_EQ(server()->lastResponse, 1);
    });
}

// A reply that comes while a step runs, even while that step holds the
// client mutex, is filed by the CoAP task and applied when the step ends.
TEST_F(Lwm2mRegistrationWire, AReplyDuringAStepIsAppliedAfterIt) {
    run([&] {
        zvrt_mutex mutex;
        ASSERT_EQ(zvrt_mutex_init(&mutex), 0);
        lwm2m_client_app()->mutex = &mutex;
        EXPECT_EQ(step(), 0);
        const Reply reg = request();
        bool held = false;
        g_in_step = [&] {
            zvrt_mutex_lock(&mutex);
            answer(reg, 65, {{kLocationPath, {'r', 'd'}}, {kLocationPath, {'1'}}});
            EXPECT_EQ(server()->status, STATE_REG_PENDING);
            zvrt_mutex_unlock(&mutex);
            held = true;
        };
        lwm2m_step_hook = [] {
            if (g_in_step) g_in_step();
        };
        EXPECT_EQ(step(), 0);
        lwm2m_step_hook = nullptr;
        g_in_step = nullptr;
        EXPECT_TRUE(held);
        EXPECT_EQ(server()->status, STATE_REGISTERED);
        lwm2m_client_app()->mutex = nullptr;
        zvrt_mutex_destroy(&mutex);
    });
}

// A TLV resource with a value of up to 255 bytes.
Bytes tlv(uint8_t id, const Bytes &value) {
    Bytes b;
    if (value.size() < 8) {
        b = {uint8_t(0xC0 | value.size()), id};
    } else {
        b = {0xC8, id, uint8_t(value.size())};
    }
    b.insert(b.end(), value.begin(), value.end());
    return b;
}
// An Object Instance element holding resources (up to 255 bytes).
Bytes instance(uint8_t id, const Bytes &resources) {
    Bytes b;
    if (resources.size() < 8) {
        b = {uint8_t(resources.size()), id};
    } else {
        b = {0x08, id, uint8_t(resources.size())};
    }
    b.insert(b.end(), resources.begin(), resources.end());
    return b;
}
Bytes text(const char *t) { return Bytes(t, t + std::strlen(t)); }
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(Lwm2mRegistrationWire, BootstrapWritesTheServerThatTheClientThenRegistersWith) {
    run([&] {
        only_bootstrap_account();
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(c_->state, STATE_BOOTSTRAPPING);
        EXPECT_TRUE(sent().empty());   // in its hold-off
        // A Finish during the hold-off is ignored.
        EXPECT_EQ(bootstrap_handleFinish(c_, 0), 1);
        EXPECT_EQ(step(), 0);
        Reply bs = request();
        EXPECT_EQ(bs.code, 2);
        EXPECT_EQ(option_texts(bs, kUriPath), (std::vector<std::string>{"bs"}));
        EXPECT_EQ(option_texts(bs, kUriQuery), (std::vector<std::string>{"ep=bs-dev1"}));
        answer(bs, 68);
        EXPECT_EQ(step(), 0);
        ASSERT_NE(c_->bootstrap_server_list, nullptr);
        EXPECT_EQ(c_->bootstrap_server_list->status, STATE_BS_PENDING);

        const Opt accept_link{17, uint_value(40)};
        uint16_t mid = 0x4000;
        const auto command = [&](uint8_t code, std::vector<Opt> opts, const Bytes &payload = {}) {
            from_server(message(CON, code, ++mid, {0x7B}, std::move(opts), payload));
            std::vector<Reply> r = sent();
            EXPECT_EQ(r.size(), 1u);
            return r.empty() ? Reply{} : r[0];
        };
        // Discover of the root with Accept 40.
        std::vector<Opt> root_discover = {accept_link};
        Reply d = command(1, root_discover);
        EXPECT_EQ(d.code, 69);
        EXPECT_EQ(std::string(d.payload.begin(), d.payload.end()), "lwm2m=\"1.0\",</0/0>,</1>,</3/0>");
        // Discover of an object without Accept 40: 4.00.
        EXPECT_EQ(command(1, path({"0"})).code, 128);
        // The bootstrap account's own instance cannot go: 4.05.
        EXPECT_EQ(command(4, path({"0", "0"})).code, 133);
        // Delete /0: the bootstrap account stays.
        EXPECT_EQ(command(4, path({"0"})).code, 66);
        EXPECT_EQ(sec_.instances.size(), 1u);
        // Nothing usable yet: a Finish is refused with 4.06, and the
        // bootstrap server may go on.
        EXPECT_EQ(command(2, path({"bs"})).code, 134);
        EXPECT_EQ(c_->bootstrap_server_list->status, STATE_BS_PENDING);
        // Write the server's account in TLV wrapped in its Object Instance
        // element, and its Server instance unwrapped; an instance element
        // of another instance than the path's is refused.
        std::vector<Opt> sec_path = path({"0", "1"});
        sec_path.push_back({12, uint_value(11542)});
        const Bytes account = tlv(0, text("coap://10.1.2.9:5683")) + tlv(1, {0}) + tlv(10, {101});
        EXPECT_EQ(command(3, sec_path, instance(2, account)).code, 128);
        EXPECT_EQ(command(3, sec_path, instance(1, account)).code, 68);
        std::vector<Opt> srv_path = path({"1", "1"});
        srv_path.push_back({12, uint_value(11542)});
        EXPECT_EQ(command(3, srv_path, tlv(0, {101}) + tlv(1, {0x01, 0x2C}) + tlv(7, text("U"))).code, 68);
        // Finish: 2.04, and the client registers with the server written.
        EXPECT_EQ(command(2, path({"bs"})).code, 68);
        EXPECT_EQ(step(), 0);
        Reply reg = request();
        EXPECT_EQ(option_texts(reg, kUriPath), (std::vector<std::string>{"rd"}));
        EXPECT_EQ(option_texts(reg, kUriQuery),
                  (std::vector<std::string>{"ep=dev1", "lwm2m=1.0", "b=U", "lt=300"}));
        ASSERT_NE(server(), nullptr);
        EXPECT_EQ(server()->shortID, 101);
    });
}

// Registered with lifetime 300: the Update goes 270 s later on the
// location; its 4.04 ends the registration and a new Register follows.
TEST_F(Lwm2mRegistrationWire, TheUpdateGoesWhenATenthOfTheLifetimeIsLeftAnd404RegistersAgain) {
    run([&] {
        close_context();
        srv_.instances[0][1] = I(300);
        open_context();
        EXPECT_EQ(step(), 0);
        answer(request(), 65, {{kLocationPath, {'r', 'd'}}, {kLocationPath, {'5'}}});
        EXPECT_EQ(step(), 0);
        ASSERT_EQ(c_->state, STATE_READY);
        uint32_t t = 1000;
        EXPECT_EQ(lwm2m_step(c_, &t), 0);
        EXPECT_EQ(t, 270u);
        ipstack_test::wait_ms(269 * 1000);
        EXPECT_EQ(step(), 0);
        EXPECT_TRUE(sent().empty());
        ipstack_test::wait_ms(1000);
        EXPECT_EQ(step(), 0);
        Reply update = request();
        EXPECT_EQ(update.code, 2);
        EXPECT_EQ(option_texts(update, kUriPath), (std::vector<std::string>{"rd", "5"}));
        EXPECT_TRUE(option_texts(update, kUriQuery).empty());
        answer(update, 132);
        EXPECT_EQ(step(), 0);
        Reply again = request();
        EXPECT_EQ(option_texts(again, kUriPath), (std::vector<std::string>{"rd"}));
    });
}

// A refused 1.0 client registers again once the cycle's wait is over (a
// minute here; a day by default, as the tests above show).
TEST_F(Lwm2mRegistrationWire, A10ClientRefusedWith412RegistersAgainAfterTheCycle) {
    run([&] {
        lwm2m_client_app()->cfg_info.wait_time_to_trigger_next_reg_cycle = 60;
        EXPECT_EQ(step(), 0);
        answer(request(), 140);
        EXPECT_EQ(step(), 0);
        ASSERT_EQ(server()->status, STATE_REG_FAILED);
        ipstack_test::wait_ms(59u * 1000u);
        EXPECT_EQ(step(), 0);
        EXPECT_TRUE(sent().empty());
        ipstack_test::wait_ms(1000);
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(option_texts(request(), kUriPath), (std::vector<std::string>{"rd"}));
    });
}

// With every retry setting 0 a silent bootstrap server is asked again after
// 5 s, then after waits that double up to 5 minutes and stay there; it is
// never left for the day of the next cycle.
TEST_F(Lwm2mRegistrationWire, ASilentBootstrapServerIsAskedAgainAfterWaitsThatDoubleUpToFiveMinutes) {
    run([&] {
        only_bootstrap_account();
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(sent().size(), 1u);
        lwm2m_server_t *bs = c_->bootstrap_server_list;
        ASSERT_NE(bs, nullptr);
        for (const uint32_t wait : {5u, 10u, 20u, 300u, 300u}) {
            if (wait == 300u && bs->retryTimeout < 160u) bs->retryTimeout = 160;   // skip ahead to the cap
            ipstack_test::wait_ms(63 * 1000);
            EXPECT_EQ(sent().size(), 4u) << wait;   // the resends
            EXPECT_EQ(step(), 0);
            EXPECT_EQ(bs->status, STATE_BS_RETRYING) << wait;
            EXPECT_EQ(bs->retryTimeout, wait);
            ipstack_test::wait_ms((wait - 1) * 1000u);
            EXPECT_EQ(step(), 0);
            EXPECT_TRUE(sent().empty()) << wait;
            ipstack_test::wait_ms(1000);
            EXPECT_EQ(step(), 0);
            const Reply again = request();
            EXPECT_EQ(option_texts(again, kUriPath), (std::vector<std::string>{"bs"})) << wait;
        }
    });
}

// With the retry settings given they are followed, and the bootstrap fails
// at their limit until the next cycle (a minute here).
TEST_F(Lwm2mRegistrationWire, ConfiguredBootstrapRetriesEndAtTheirLimitUntilTheCycle) {
    run([&] {
        lwm2m_client_cfg_t &cfg = lwm2m_client_app()->cfg_info;
        cfg.wait_time_to_trigger_next_reg_cycle = 60;
        cfg.reg_retry_timeout = 30;
        cfg.reg_retry_exponent = 2;
        cfg.reg_retry_maxtimeout = 30;
        only_bootstrap_account();
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(sent().size(), 1u);
        lwm2m_server_t *bs = c_->bootstrap_server_list;
        ASSERT_NE(bs, nullptr);
        ipstack_test::wait_ms(63 * 1000);
        sent();
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(bs->status, STATE_BS_RETRYING);
        EXPECT_EQ(bs->retryTimeout, 30u);
        ipstack_test::wait_ms(30 * 1000);
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(sent().size(), 1u);
        ipstack_test::wait_ms(63 * 1000);
        sent();
        const uint32_t failed_at = lwm2m_gettime();
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(bs->status, STATE_BS_FAILED);
        EXPECT_EQ(bs->nextCycle, failed_at + 60);
    });
}

// Objects applications create in the create window after start go with
// the first Register, and what the server accepted is kept in the file.
TEST_F(Lwm2mRegistrationWire, ObjectsCreatedInTheWindowGoWithTheFirstRegister) {
    run([&] {
        lwm2m_client_app()->cfg_info.max_bootstrap_wait_time = 30;
        lwm2m_client_app()->state = STATE_INITIAL;
        engine::open_app_interface();
        zvapi_Net_LWM2M_App_Handle_t h = 0;
        ASSERT_EQ(zvapi_Net_LWM2M_Register_App(&h), 0);
        StartExtObjCreateWindow(c_);
        ASSERT_EQ(IsInExtObjCreateWindow(), 1);
        // Created at start, before the client's first step.
        for (auto [o, i] : {std::pair{1001, 0}, {1001, 1}, {1002, 5}}) {
            zvapi_Net_LWM2M_Instance_Info_v2_t inst{nullptr, uint16_t(i), 0, nullptr};
            zvapi_Net_LWM2M_Object_Info_v2_t info{nullptr, uint16_t(o), 1, &inst};
            EXPECT_EQ(zvapi_Net_LWM2M_Create_Object_Instance_v2(h, &info), 0);
        }
        EXPECT_EQ(step(), 0);
        EXPECT_TRUE(sent().empty());   // no Register while the window runs
        ipstack_test::wait_ms(29000);
        EXPECT_EQ(step(), 0);
        EXPECT_TRUE(sent().empty());
        ipstack_test::wait_ms(1500);
        EXPECT_EQ(IsInExtObjCreateWindow(), 0);
        EXPECT_EQ(step(), 0);
        Reply reg = request();
        EXPECT_EQ(std::string(reg.payload.begin(), reg.payload.end()),
                  "</>;rt=\"oma.lwm2m\";ct=1543,</1/0>,</3/0>,</1001/0>,</1001/1>,</1002/5>");
        answer(reg, 65, {{kLocationPath, {'r', 'd'}}, {kLocationPath, {'5'}}});
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(server()->status, STATE_REGISTERED);
        Bytes file(64);
        const int fd = efs_open(LWM2M_REGISTERED_EXT_OBJ_FILE, EFS_O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        file.resize(size_t(efs_read(fd, file.data(), uint32_t(file.size()))));
        efs_close(fd);
        EXPECT_EQ(file, (Bytes{101, 0, 16, 0xE9, 0x03, 0, 0, 4, 0, 0, 1, 0, 0xEA, 0x03, 0, 0, 2, 5, 0}));
        engine::reset_engine();
    });
}

// An application's server settings on the wire: setting the current
// lifetime changes nothing; another is written to the Server object and
// the next Update carries it; a wake-up while the client sleeps sends an
// Update.
TEST_F(Lwm2mRegistrationWire, ALifetimeAnApplicationSetsGoesWithTheNextUpdate) {
    run([&] {
        EXPECT_EQ(step(), 0);
        answer(request(), 65, {{kLocationPath, {'r', 'd'}}, {kLocationPath, {'5'}}});
        EXPECT_EQ(step(), 0);
        ASSERT_EQ(c_->state, STATE_READY);
        engine::open_app_interface();
        lwm2m_client_app()->sleeping = 0;
        zvapi_Net_LWM2M_App_Handle_t h = 0;
        ASSERT_EQ(zvapi_Net_LWM2M_Register_App(&h), 0);

        EXPECT_EQ(zvapi_Net_LWM2M_Set_ServerLifeTime(h, nullptr, 86400), ZVAPI_OK);
        EXPECT_EQ(step(), 0);
        EXPECT_TRUE(sent().empty());
        EXPECT_EQ(zvapi_Net_LWM2M_Set_ServerLifeTime(h, nullptr, 900), ZVAPI_OK);
        EXPECT_EQ(srv_.instances[0][1].i, 900);
        EXPECT_EQ(step(), 0);
        Reply update = request();
        EXPECT_EQ(update.code, 2);
        EXPECT_EQ(option_texts(update, kUriPath), (std::vector<std::string>{"rd", "5"}));
        EXPECT_EQ(option_texts(update, kUriQuery), (std::vector<std::string>{"lt=900"}));
        answer(update, 68);
        EXPECT_EQ(step(), 0);

        uint8_t mid[2] = {1, 2};
        EXPECT_EQ(zvapi_Net_LWM2M_Wakeup(h, mid, 2), ZVAPI_OK);
        EXPECT_EQ(step(), 0);
        EXPECT_TRUE(sent().empty()) << "awake: nothing to send";
        lwm2m_client_app()->sleeping = 1;
        EXPECT_EQ(zvapi_Net_LWM2M_Wakeup(h, mid, 2), ZVAPI_OK);
        lwm2m_client_app()->sleeping = 0;
        EXPECT_EQ(step(), 0);
        update = request();
        EXPECT_EQ(update.code, 2);
        EXPECT_EQ(option_texts(update, kUriPath), (std::vector<std::string>{"rd", "5"}));
        answer(update, 68);
        engine::reset_engine();
    });
}

}  // namespace
