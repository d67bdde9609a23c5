// Reads and Observe registrations of the location object that wait for a
// fix: a server (101, on a real CoAP session to a scripted server on the
// simulated link) asks through the request task, gets an empty
// acknowledgement, and the answer once the scripted location interface
// hands a fix to the location handler and the client thread's work runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efs_pending_testing.h"
#include "location_zvapi_testing.h"
#include "lwm2m_client_app.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_core.h"
#include "lwm2m_engine_fixture.h"
#include "lwm2m_fw_objects.h"
#include "lwm2m_location.h"
#include "zvapi_location.h"
#include "lwm2m_location_testing.h"
#include "lwm2m_observe.h"
#include "lwm2m_pktq.h"
#include "lwm2m_std_objects.h"
#include "lwm2m_test_coap.h"
#include "lwm2m_test_link.h"

namespace {

using namespace lwm2m_test;
using ipstack_test::Link;
namespace loc = location_zvapi_test;

// A CoAP code byte has its class in the upper three bits and the detail in the lower five: 69 is 2
// * 32 + 5, or 2.05. In the same way 132 is 4.04, 134 is 4.06 and 160 is 5.00.
constexpr uint8_t kEmpty = 0, kContent = 69, kNotFound = 132, kNotAcceptable = 134, kInternal = 160;
constexpr uint16_t kObserve = 6, kContentFormat = 12, kAccept = 17;
// These are Accept option values: 11542 asks for LwM2M TLV and 0 for plain text.
const Bytes kTlv = uint_value(11542);
const Bytes kText = uint_value(0);

int g_user;

// Only the latitude varies between fixes. Longitude and timestamp are constant, so a changed
// answer can be traced to the latitude alone.
zvapi_Location_t fix_at(double latitude) {
    zvapi_Location_t l{};
    l.size = sizeof l;
    l.flags = ZVAPI_LOCATION_HAS_LAT_LONG_BIT;
    l.latitude = latitude;
    l.longitude = 8.5;
    l.timestamp = 1600000000000ull;
    return l;
}

// Returns the value of the first option with this number. An option with an empty value and a
// missing option both give empty bytes, so callers that care have to pass present.
Bytes option(const Reply &r, uint16_t number, bool *present = nullptr) {
    for (const Opt &o : r.opts)
        if (o.number == number) {
            if (present != nullptr) *present = true;
            return o.value;
        }
    if (present != nullptr) *present = false;
    return {};
}

std::string text(const Bytes &b) { return std::string(b.begin(), b.end()); }

class LocationPending : public ::testing::Test {
protected:
    // Runs the body with a registered server, the request task and the location object in place,
    // then takes everything down in an order that matters. An ASSERT that fails inside the body
    // only returns from the body, so the cleanup after it still runs.
    template <typename F>
    void with_server(F body) {
        on_link([&](Link &link) {
            efs_pending_reset();
            link_ = &link;
            task_.start();
            loc::reset();
            loc::script().time_out_fixes = false;
            lwm2m_location_testing_forget();
            ASSERT_EQ(location_init(), 1);
            lwm2m_client_app()->cfg_info.enable_location = 1;
            context_ = lwm2m_init(&g_user);
            lwm2m_client_app()->context = context_;
            // The context and the server are put straight into their working states, so no
            // registration exchange has to be played on the link.
            context_->state = STATE_READY;
            server_ = add_server_to(&context_->server_list, 101, STATE_REGISTERED);
            server_->sessionH = open_session(context_);
            ASSERT_NE(server_->sessionH, 0u);
            location_ = get_object_location();
            ASSERT_NE(location_, nullptr);
            context_->object_list =
                reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_ADD(context_->object_list, location_));
            // The setup may raise signals itself. Clearing the record here lets the tests
            // attribute what they find to their own steps.
            lwm2m_client_pending_test::record().signals = 0;
            body();
            lwm2m_location_pending_clear();
            // The object is detached before the context is closed, because it is freed by hand
            // just below and must not be released twice.
            context_->object_list = nullptr;
            lwm2m_close(context_);
            free_object_location(location_);
            lwm2m_free(location_);
            lwm2m_client_app()->context = nullptr;
            // The engine keeps the last request in a global. It is freed and cleared so that the
            // next test does not start with a request from this one.
            lwm2m_free(lwm2m_last_dm_request);
            lwm2m_last_dm_request = nullptr;
            location_deinit();
            task_.stop();
        });
    }

    // A request of the server and what the device sent back at once.
    std::vector<Reply> ask(std::vector<Opt> opts, const Bytes &token) {
        // Every request gets a new message id, starting with 0x201. A repeated id would be taken
        // for a retransmission under CoAP and not for a new request.
        from_server(*link_, message(CON, 1, ++mid_, token, std::move(opts)));
        return sent_from(*link_, &taken_);
    }

    // The client thread's work after a fix: the waiting requests answered;
    // what the device sent, each confirmable message acknowledged.
    std::vector<Reply> answer_waiting() {
        lwm2m_process_pending_location_read_observe();
        ipstack_test::settle();
        // The answers leave through other tasks, so the test waits a moment before it collects
        // what was sent.
        ipstack_test::wait_ms(300);
        std::vector<Reply> out = sent_from(*link_, &taken_);
        for (const Reply &r : out)
            if (r.type == CON) from_server(*link_, message(ACK, 0, r.mid, {}, {}));
        // Anything the device sent while the acknowledgements were going in is skipped, so the
        // next call returns only newer messages.
        taken_ = link_->sent.size();
        return out;
    }

    Link *link_ = nullptr;
    RequestTask task_;
    size_t taken_ = 0;
    uint16_t mid_ = 0x200;
    lwm2m_context_t *context_ = nullptr;
    lwm2m_server_t *server_ = nullptr;
    lwm2m_object_t *location_ = nullptr;
};

// The option list is taken by value, so the caller's list is unchanged. The added option must have
// a number no lower than those already there, as Accept (17) does after Uri-Path (11).
std::vector<Opt> with(std::vector<Opt> o, uint16_t number, const Bytes &value) {
    o.push_back({number, value});
    return o;
}

std::vector<Opt> observe_path(std::initializer_list<const char *> segments) {
    // Observe (6) goes in front of the path because CoAP options are sent in ascending order of
    // number. Its empty value stands for 0, which means register.
    std::vector<Opt> o{{kObserve, {}}};
    for (const Opt &p : path(segments)) o.push_back(p);
    return o;
}

// Reads a CoAP unsigned integer, most significant byte first and without leading zeros: {0x2D,
// 0x16} gives 11542, and no bytes at all give 0.
uint32_t uint_of(const Bytes &b) {
    uint32_t v = 0;
    for (uint8_t x : b) v = v << 8 | x;
    return v;
}

double number_in(const Reply &r) { return std::stod(text(r.payload)); }

TEST_F(LocationPending, WaitingReadsAreAnsweredOnceTheFixComes) {
    struct Case {
        std::vector<Opt> opts;
        uint8_t code;             // of the later answer
        uint32_t format;          // its Content-Format when 2.05
    };
    // All four are expected to wait, even the two that end in an error: the missing instance 7 and
    // the text format for several values are only reported in the later answer.
    const Case cases[] = {
        {with(path({"6", "0"}), kAccept, kTlv), kContent, 11542},
        {with(path({"6", "0", "0"}), kAccept, kText), kContent, 0},
        {with(path({"6", "0"}), kAccept, kText), kNotAcceptable, 0},   // several values as text
        {path({"6", "7"}), kNotFound, 0},
    };
    with_server([&] {
        // Tokens run from 0x31 to 0x34. The same count is repeated over the answers, which shows
        // that they come in the order of the requests.
        uint8_t t = 0x30;
        for (const Case &c : cases) {
            const std::vector<Reply> r = ask(c.opts, {++t});
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].type, ACK);
            EXPECT_EQ(r[0].code, kEmpty);
            // An empty message: no token, no options.
            EXPECT_TRUE(r[0].token.empty());
            EXPECT_TRUE(r[0].opts.empty());
            // The empty acknowledgement is tied to its request by the message id alone, since it
            // carries no token. The later answer is matched by its token.
            EXPECT_EQ(r[0].mid, mid_);
        }
        EXPECT_EQ(lwm2m_location_pending_count(), 4u);
        // A fix is asked for: nothing else would ask while no server
        // observes the object.
        EXPECT_NE(lwm2m_client_pending_test::record().signals & LWM2M_CLIENT_SIG_LOCATION_FETCH, 0u);
        ASSERT_TRUE(loc::single_shot(fix_at(47.5), 0));
        EXPECT_NE(lwm2m_client_pending_test::record().signals & LWM2M_CLIENT_SIG_LOCATION_READ, 0u);
        const std::vector<Reply> answers = answer_waiting();
        ASSERT_EQ(answers.size(), 4u);
        t = 0x30;
        for (size_t i = 0; i < answers.size(); i++) {
            const Reply &a = answers[i];
            EXPECT_EQ(a.type, CON) << i;
            EXPECT_EQ(a.token, Bytes{++t}) << i;
            EXPECT_EQ(a.code, cases[i].code) << i;
            // Starting from true means that option() itself has to report the absence. An answer
            // to a plain read must not look like a notification.
            bool observe = true;
            option(a, kObserve, &observe);
            EXPECT_FALSE(observe) << i;
            if (a.code != kContent) continue;
            bool present = false;
            // A missing Content-Format would also read as 0, the number for plain text, so the
            // presence check after this one is what proves the text case.
            EXPECT_EQ(uint_of(option(a, kContentFormat, &present)), cases[i].format) << i;
            EXPECT_TRUE(present) << i;
            EXPECT_FALSE(a.payload.empty()) << i;
        }
        EXPECT_DOUBLE_EQ(number_in(answers[1]), 47.5);
        EXPECT_EQ(lwm2m_location_pending_count(), 0u);
        // Answered once only.
        EXPECT_TRUE(answer_waiting().empty());
    });
}

TEST_F(LocationPending, AnObserveIsAnsweredWithTheObserveOptionOnTheFixThenNotified) {
    with_server([&] {
        std::vector<Reply> r = ask(observe_path({"6", "0", "0"}), {0xA1, 0xA2});
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].code, kEmpty);
        lwm2m_uri_t uri{LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE | LWM2M_URI_HAS_RESOURCE, 6, 0, 0, 0};
        lwm2m_watcher_t *w = nullptr;
        // This lookup is used only to get at the watcher; the periods are not wanted. The watcher
        // is already active while the answer is pending, but its counter is still 0.
        ASSERT_EQ(observe_watcher_periods(context_, 101, &uri, &w, nullptr, nullptr), 0);
        EXPECT_EQ(w->active, 1);
        EXPECT_EQ(w->counter, 0u);
        ASSERT_TRUE(loc::single_shot(fix_at(47.5), 0));
        std::vector<Reply> a = answer_waiting();
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].type, CON);
        EXPECT_EQ(a[0].code, kContent);
        EXPECT_EQ(a[0].token, (Bytes{0xA1, 0xA2}));
        bool observe = false;
        // The first answer carries the counter as it was, 0, and the counter then moves to 1 for
        // the next notification.
        EXPECT_EQ(uint_of(option(a[0], kObserve, &observe)), 0u);
        EXPECT_TRUE(observe);
        EXPECT_DOUBLE_EQ(number_in(a[0]), 47.5);
        EXPECT_EQ(w->counter, 1u);
        // The value that was sent is remembered, so the later fix at 48.25 can be recognised as a
        // change.
        EXPECT_DOUBLE_EQ(w->lastValue.asFloat, 47.5);
        // The next fix moves the latitude: a notification with the next
        // counter.
        ASSERT_TRUE(loc::single_shot(fix_at(48.25), 0));
        uint32_t timeout = 60;
        // No request is waiting this time, so it is observe_step that produces the notification.
        // The call to answer_waiting then only collects and acknowledges it.
        observe_step(context_, lwm2m_gettime(), &timeout);
        a = answer_waiting();
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].token, (Bytes{0xA1, 0xA2}));
        EXPECT_EQ(uint_of(option(a[0], kObserve, &observe)), 1u);
        EXPECT_TRUE(observe);
        EXPECT_DOUBLE_EQ(number_in(a[0]), 48.25);
    });
}

TEST_F(LocationPending, NoBestAvailablePositionEndsTheWaitWithTheLastFix) {
    with_server([&] {
        ASSERT_TRUE(loc::single_shot(fix_at(47.5), 0));
        // Nobody is waiting for this first fix, so it is stored without anything being sent.
        EXPECT_TRUE(answer_waiting().empty());
        lwm2m_client_pending_test::record().signals = 0;
        ASSERT_EQ(ask(with(path({"6", "0", "0"}), kAccept, kText), {0x51}).size(), 1u);
        // The report comes with an error, so its latitude of 12.0 must not be stored. It still
        // ends the wait, and the read is answered with the earlier 47.5.
        ASSERT_TRUE(loc::single_shot(fix_at(12.0), ZVAPI_LOCATION_ERROR_BEST_AVAIL_POS_INVALID));
        EXPECT_NE(lwm2m_client_pending_test::record().signals & LWM2M_CLIENT_SIG_LOCATION_READ, 0u);
        const std::vector<Reply> a = answer_waiting();
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].code, kContent);
        EXPECT_DOUBLE_EQ(number_in(a[0]), 47.5);
    });
}

TEST_F(LocationPending, WithoutLocationServicesAWaitingReadGetsTheValuesAsTheyStand) {
    with_server([&] {
        location_deinit();
        ASSERT_EQ(ask(with(path({"6", "0", "0"}), kAccept, kText), {0x52}).size(), 1u);
        // Cleared after the request, so the read signal checked below can only come from the
        // fetch.
        lwm2m_client_pending_test::record().signals = 0;
        // The client thread's fetch: no single shot to wait for.
        lwm2m_location_fetch();
        EXPECT_EQ(loc::script().requests, 0u);
        EXPECT_EQ(lwm2m_location_single_shot_busy(), 0);
        EXPECT_NE(lwm2m_client_pending_test::record().signals & LWM2M_CLIENT_SIG_LOCATION_READ, 0u);
        const std::vector<Reply> a = answer_waiting();
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].code, kContent);
        // No fix was ever stored in this test, so the latitude still has its initial value of 0.
        EXPECT_DOUBLE_EQ(number_in(a[0]), 0.0);
        // Configured to wait for the network: network service starts them.
        lwm2m_client_app()->cfg_info.enable_location_after_lte = 1;
        const lwm2m_device_info_ind_t down{29, "0"}, up{29, "1"};
        lwm2m_device_info_callback(&down);
        // The first report must leave location services off, so that the start seen after the
        // second one is due to the changed value alone.
        EXPECT_EQ(location_initialised(), 0);
        lwm2m_device_info_callback(&up);
        EXPECT_EQ(location_initialised(), 1);
    });
}

TEST_F(LocationPending, AtMostSixteenWaitAndARefusedObserveIsNotKept) {
    with_server([&] {
        // Fills every waiting place, using tokens 0 to 15 so that the answers can be matched by
        // position later.
        for (int i = 0; i < LWM2M_LOCATION_PENDING_MAX; i++) {
            const std::vector<Reply> r = ask(path({"6", "0", "1"}), {uint8_t(i)});
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].code, kEmpty) << i;
        }
        std::vector<Reply> r = ask(path({"6", "0", "1"}), {0x77});
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].type, ACK);
        // With no place left, the error comes at once in the acknowledgement itself, and no later
        // answer follows.
        EXPECT_EQ(r[0].code, kInternal);
        r = ask(observe_path({"6", "0", "0"}), {0x78});
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].code, kInternal);
        lwm2m_uri_t uri{LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE | LWM2M_URI_HAS_RESOURCE, 6, 0, 0, 0};
        lwm2m_watcher_t *w = nullptr;
        // A watcher may or may not exist after the refusal. If there is one it must be inactive,
        // or the server would get notifications for an observation it was told had failed.
        if (observe_watcher_periods(context_, 101, &uri, &w, nullptr, nullptr) == 0) {
            EXPECT_EQ(w->active, 0);
        }
        EXPECT_EQ(lwm2m_location_pending_count(), size_t(LWM2M_LOCATION_PENDING_MAX));
        ASSERT_TRUE(loc::single_shot(fix_at(47.5), 0));
        const std::vector<Reply> a = answer_waiting();
        // Exactly the sixteen accepted requests are answered. The refused read and Observe leave
        // no trace in the queue.
        ASSERT_EQ(a.size(), size_t(LWM2M_LOCATION_PENDING_MAX));
        for (size_t i = 0; i < a.size(); i++) {
            EXPECT_EQ(a[i].code, kContent);
            EXPECT_EQ(a[i].token, Bytes{uint8_t(i)});
        }
        // Room again.
        r = ask(path({"6", "0", "1"}), {0x79});
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].code, kEmpty);
    });
}

TEST_F(LocationPending, ARequestWhoseServerWentAwayIsDroppedAndALifeEndForgetsThemAll) {
    with_server([&] {
        ASSERT_EQ(ask(path({"6", "0"}), {0x61}).size(), 1u);
        // The server goes away after its request was queued, so its state has to be checked again
        // when the answer is due. The request is dropped, not kept for a later fix.
        server_->status = STATE_DEREGISTERED;
        ASSERT_TRUE(loc::single_shot(fix_at(47.5), 0));
        EXPECT_TRUE(answer_waiting().empty());
        EXPECT_EQ(lwm2m_location_pending_count(), 0u);
        server_->status = STATE_REGISTERED;
        ASSERT_EQ(ask(path({"6", "0"}), {0x62}).size(), 1u);
        ASSERT_EQ(ask(path({"6", "0"}), {0x63}).size(), 1u);
        EXPECT_EQ(lwm2m_location_pending_count(), 2u);
        lwm2m_location_pending_clear();
        EXPECT_EQ(lwm2m_location_pending_count(), 0u);
        EXPECT_TRUE(answer_waiting().empty());
        // An answer the server never acknowledges is the session's until
        // the session ends with the life.
        ASSERT_EQ(ask(path({"6", "0"}), {0x64}).size(), 1u);
        // The work is called directly because answer_waiting would acknowledge the answer. No new
        // fix is needed: the work answers whatever is queued from the stored values.
        lwm2m_process_pending_location_read_observe();
        ipstack_test::settle();
        ipstack_test::wait_ms(300);
        const std::vector<Reply> a = sent_from(*link_, &taken_);
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].type, CON);
        EXPECT_EQ(a[0].code, kContent);
    });
}

TEST_F(LocationPending, WithoutLocationTheObjectIsNotFound) {
    with_server([&] {
        // Switched off after the object was set up, so the object is still in the context's list
        // and the 4.04 comes from the setting. Both requests are answered at once and nothing is
        // queued.
        lwm2m_client_app()->cfg_info.enable_location = 0;
        for (const std::vector<Opt> &opts : {path({"6", "0"}), observe_path({"6", "0"})}) {
            const std::vector<Reply> r = ask(opts, {0x71});
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].code, kNotFound);
        }
        EXPECT_EQ(lwm2m_location_pending_count(), 0u);
    });
}

}  // namespace
