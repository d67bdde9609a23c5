// Observation and notification: Write-Attributes and what Discover then
// shows, Observe requests, the notification rules driven by the step's
// clock over a real CoAP session to a scripted server on the simulated
// link, queuing while the client sleeps or a server is disabled, and the
// observed list's file across a restart.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "coap_session.h"
#include "coap_testing.h"
#include "efs.h"
#include "ipstack_testing.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_core.h"
#include "lwm2m_link.h"
#include "lwm2m_observe.h"
#include "lwm2m_test_coap.h"
#include "lwm2m_test_link.h"
#include "lwm2m_test_objects.h"
#include "lwm2m_test_util.h"
#include "m2m_core_pending_testing.h"
#include "zvapi_coap.h"

namespace {

using namespace lwm2m_test;
using ipstack_test::Link;
namespace client = lwm2m_client_pending_test;
namespace engine = m2m_core_pending_test;

// Option number of Observe in CoAP, used both to look for the option in an answer and to pick it
// out of a captured notification.
constexpr uint16_t kObserveOption = 6;
constexpr uint16_t kServerId = 101;
int g_user = 1;

// A text that does not parse marks the test as failed but does not stop it, because a gtest ASSERT
// cannot be used in a function that returns a value.
lwm2m_uri_t uri_of(const char *text) {
    lwm2m_uri_t u{};
    EXPECT_GT(lwm2m_stringToUri(text, std::strlen(text), &u), 0u) << text;
    return u;
}

// Reads of an instance without named resources answer all of them, as the
// client's objects do.
uint8_t read_all_or_named(uint16_t iid, int *count, lwm2m_data_t **data, lwm2m_object_t *o) {
    TestObject *self = TestObject::of(o);
    auto it = self->instances.find(iid);
    // Return values are CoAP codes, class times 32 plus detail: 132 is 4 * 32 + 4, or 4.04, and
    // the 69 at the end is 2.05.
    if (it == self->instances.end()) return 132;
    // A count of zero means the caller named no resources. The array is then allocated here and
    // given the instance's ids, so the loop below encodes values the same way for both kinds of
    // read.
    if (*count == 0) {
        *data = lwm2m_data_new(int(it->second.size()));
        int k = 0;
        for (auto &[id, v] : it->second) (*data)[k++].id = id;
        *count = k;
    }
    for (int k = 0; k < *count; k++) {
        lwm2m_data_t &d = (*data)[k];
        auto r = it->second.find(d.id);
        // A named resource the instance lacks is passed over with its record left as it came, and
        // the read still succeeds. Only an unknown instance is an error.
        if (r == it->second.end()) continue;
        if (r->second.kind == Value::kInt) lwm2m_data_encode_int(r->second.i, &d);
        else lwm2m_data_encode_string(r->second.text.c_str(), &d);
    }
    return 69;
}

// Each test hands its body to run(), which wraps it in a link, a context and a registered server.
// Inside, begin() starts an observation and fixes time zero, set() changes a value in dev_, and
// step_at() runs the engine at a chosen second and returns what reached the link. No real time has
// to pass for the periods, since the step takes its time as an argument.
class Observation : public ::testing::Test {
protected:
    // A context with the device-like object 3 (instance 0: 0 a text, 9 an
    // integer; instance 1: 9) and server 101, registered on a session to
    // the scripted server.
    template <typename F>
    void run(F body) {
        on_link([&](Link &link) {
            link_ = &link;
            // Position in the link's captured traffic. It is carried from one step_at() to the
            // next so that a notification is returned once, and it starts again with each link.
            taken_ = 0;
            open_context();
            body();
            close_context();
        });
    }

    // Also called a second time by the restart test. Context, server and session are then new,
    // while dev_ is a fixture member and keeps the values set so far.
    void open_context() {
        c_ = lwm2m_init(&g_user);
        ASSERT_NE(c_, nullptr);
        lwm2m_client_app()->context = c_;
        // Puts the read above in place of the object's own, so that a read of a whole instance, as
        // an observation of /3/1 needs, gets its resources.
        dev_.object.read_op = read_all_or_named;
        dev_.object.next = nullptr;
        c_->object_list = &dev_.object;
        // Comes from the library's allocator and is handed over through server_list; the fixture
        // does not free it. The zero fill also means defaultPmin is 0 until a test sets it.
        server_ = static_cast<lwm2m_server_t *>(lwm2m_calloc(1, sizeof(lwm2m_server_t)));
        server_->shortID = kServerId;
        // The state is set by hand, with no registration exchange, so the notifications are the
        // traffic the tests look at.
        server_->status = STATE_REGISTERED;
        server_->notificationStoring = 1;
        server_->sessionH = open_session(c_);
        ASSERT_NE(server_->sessionH, 0u);
        c_->server_list = server_;
        c_->active_server_id = kServerId;
    }

    void close_context() {
        // dev_.object belongs to the fixture and was not allocated by the library, so it is
        // detached before the context is closed.
        c_->object_list = nullptr;
        lwm2m_close_servers_context(c_);
        lwm2m_close(c_);
        lwm2m_client_app()->context = nullptr;
        c_ = nullptr;
    }

    // A Write-Attributes query on a URI.
    int write_attributes(const char *uri_text, std::vector<std::string> query) {
        // A parameter given without a value, such as "lt", asks for that attribute to be cleared;
        // "lt=5" sets it. The result is a CoAP code, 68 (2.04) when accepted.
        OptionList q(query);
        lwm2m_attributes_t a{};
        EXPECT_EQ(prv_readAttributes(q.head(), &a), 0);
        lwm2m_uri_t u = uri_of(uri_text);
        return observe_setParameters(c_, &u, server_, &a);
    }

    // has_observe is kept apart from the number because the first answer carries the value 0,
    // which would look the same as an answer without the option.
    struct Answer {
        int code;
        bool has_observe;
        uint32_t observe;
    };

    // An Observe GET with a token (none when empty), an Observe value and
    // an Accept (none when 0xFFFF); the value read for it goes along.
    Answer observe(const char *uri_text, uint32_t value = 0, uint16_t accept = 0xFFFF,
                   const Bytes &token = {0xA1, 0xB2}) {
        lwm2m_uri_t u = uri_of(uri_text);
        zvapi_Coap_Packet_t req{};
        req.code = 1;
        if (!token.empty()) coap_set_token(&req, token.data(), token.size());
        coap_set_observe(&req, value);
        if (accept != 0xFFFF) coap_set_accept(&req, accept);
        zvapi_Coap_Packet_t resp{};
        lwm2m_data_t v{};
        int count = 0;
        // Only a resource URI gets a value to go with the request; for an instance the count stays
        // 0.
        if (u.flag & LWM2M_URI_HAS_RESOURCE) {
            v.id = u.resourceId;
            const Value &x = dev_.instances[u.instanceId][u.resourceId];
            if (x.kind == Value::kInt) lwm2m_data_encode_int(x.i, &v);
            else lwm2m_data_encode_string(x.text.c_str(), &v);
            count = 1;
        }
        Answer a{};
        a.code = observe_handleRequest(c_, &u, server_, count, &v, &req, &resp);
        a.has_observe = coap_option_present(&resp, kObserveOption) != 0;
        a.observe = resp.observe;
        // Encoding a string gave v a buffer that has to be released here; an integer is held in
        // the record itself.
        if (v.type == LWM2M_TYPE_STRING) lwm2m_free(v.value.buffer.data);
        return a;
    }

    // Returns the first watcher of the entry, which is enough with a single server. An entry can
    // come from Write-Attributes alone, before any Observe, so a watcher found here need not be
    // active.
    lwm2m_watcher_t *watcher(const char *uri_text) {
        lwm2m_uri_t u = uri_of(uri_text);
        lwm2m_observed_t *o = observe_findByUri(c_, &u);
        return o == nullptr ? nullptr : o->watcherList;
    }

    // Changes the stored value and tells the engine nothing; the engine finds out when its step
    // reads the object.
    void set(uint16_t iid, uint16_t rid, int64_t v) { dev_.instances[iid][rid] = I(v); }

    // One pass of the step at t seconds after the observation began; the
    // notifications it sent.
    std::vector<Reply> step_at(uint32_t t, uint32_t *timeout = nullptr) {
        // The step lowers this number to the seconds until it next has work, so the caller has to
        // start it at an upper bound.
        uint32_t local = 3600;
        observe_step(c_, t0_ + t, timeout != nullptr ? timeout : &local);
        // Lets the packets cross the simulated link before the capture is read; otherwise a
        // notification could be missed here and turn up in the next step.
        ipstack_test::settle();
        ipstack_test::wait_ms(50);
        return sent_from(*link_, &taken_);
    }

    // The option's bytes run from high to low and leading zeros are omitted: 01 02 gives 1 << 8 |
    // 2 = 258, and an empty option gives 0. An absent option gives 0 too.
    static uint32_t observe_value(const Reply &r) {
        uint32_t v = 0;
        for (const Opt &o : r.opts)
            if (o.number == kObserveOption)
                for (uint8_t b : o.value) v = v << 8 | b;
        return v;
    }
    static std::string text(const Reply &r) { return std::string(r.payload.begin(), r.payload.end()); }

    void begin(const char *uri_text) {
        ASSERT_EQ(observe(uri_text).code, 69);
        // Time zero is the engine's own mark for the last message, not a fresh clock reading, so
        // the boundaries tested, such as 29 and 30 seconds, are exact.
        t0_ = watcher(uri_text)->lastTime;
    }

    Link *link_ = nullptr;
    size_t taken_ = 0;
    lwm2m_context_t *c_ = nullptr;
    lwm2m_server_t *server_ = nullptr;
    uint32_t t0_ = 0;
    // Starting values matter to the tests: /3/0/9 is 4 and /3/1/9 is 50, so a first set() must
    // differ from these to count as a change.
    TestObject dev_{3, {{0, {{0, T("Maker")}, {9, I(4)}}}, {1, {{9, I(50)}}}}, {{9, Value::kInt}}};
};

TEST_F(Observation, WriteAttributesCheckedThenDiscoverShowsThem) {
    run([&] {
        struct Case {
            const char *uri;
            std::vector<std::string> query;
            int code;
        } cases[] = {
            {"/3/0/9", {"gt=10", "lt=10"}, 128},        // equal limits
            {"/3/0/9", {"gt=10", "lt=5", "st=3"}, 128}, // 5 + 2 * 3 is not below 10
            {"/3/0/9", {"gt=12", "lt=5", "st=3"}, 68},
            {"/3/0/0", {"gt=1"}, 133},                  // a text resource
            {"/3/5/9", {"pmin=1"}, 132},                // no such instance
        };
        // The rows run in order on one context. The third is accepted because 5 + 2 * 3 = 11 is
        // below 12, and it leaves its thresholds behind for the checks that follow.
        for (const Case &k : cases) EXPECT_EQ(write_attributes(k.uri, k.query), k.code) << k.uri;
        // Built by hand because a URI text cannot skip a level: the resource is flagged without an
        // instance. The pmin sent with it is valid, so the 128 (4.00) is for the URI.
        lwm2m_uri_t no_instance{LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_RESOURCE, 3, 0, 9, 0};
        lwm2m_attributes_t a{LWM2M_ATTR_FLAG_MIN_PERIOD, 0, 1, 0, 0, 0, 0};
        EXPECT_EQ(observe_setParameters(c_, &no_instance, server_, &a), 128);
        // The failed requests left the accepted thresholds as they were.
        const lwm2m_attributes_t *kept = watcher("/3/0/9")->parameters;
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->set_bits, LWM2M_ATTR_FLAG_GREATER_THAN | LWM2M_ATTR_FLAG_LESS_THAN | LWM2M_ATTR_FLAG_STEP);
        EXPECT_EQ(kept->greater_than, 12);
        // Clearing lt lets a later gt stand alone.
        EXPECT_EQ(write_attributes("/3/0/9", {"lt", "st", "gt"}), 68);
        // The parameters stay allocated once everything is cleared; only the set bits go to zero.
        EXPECT_EQ(watcher("/3/0/9")->parameters->set_bits, 0);

        EXPECT_EQ(write_attributes("/3/0", {"pmax=60"}), 68);
        EXPECT_EQ(write_attributes("/3/0/9", {"pmin=10"}), 68);
        std::vector<lwm2m_data_t> rs(10);
        for (uint16_t i = 0; i < 10; i++) {
            rs[i].id = i;
            lwm2m_data_encode_int(i, &rs[i]);
        }
        lwm2m_data_t *inst = lwm2m_data_new(2);
        lwm2m_data_encode_int(1, &inst[0]);
        inst[1].id = 1;
        lwm2m_data_encode_int(2, &inst[1]);
        // Turns resource 6 into one with two instances, which Discover shows as dim=2. The record
        // now refers to inst, which is released through it at the end of the test.
        lwm2m_data_encode_instances(inst, 2, &rs[6]);
        auto discover = [&](const char *u, int count, const lwm2m_data_t *records) {
            lwm2m_uri_t uri = uri_of(u);
            uint8_t *out = nullptr;
            const int n = lwm2m_discover_serialize(c_, &uri, count, records, &out);
            // A failed call becomes an empty string, so it shows up as a mismatch in the
            // comparison.
            std::string s = n > 0 ? std::string(out, out + n) : "";
            lwm2m_free(out);
            return s;
        };
        // When an instance is discovered, each level lists only its own attributes: pmax=60 stands
        // on /3/0 and is not repeated on /3/0/9.
        EXPECT_EQ(discover("/3/0", 10, rs.data()),
                  "</3/0>;pmax=60,</3/0/0>,</3/0/1>,</3/0/2>,</3/0/3>,</3/0/4>,</3/0/5>,</3/0/6>;dim=2,"
                  "</3/0/7>,</3/0/8>,</3/0/9>;pmin=10");
        // A resource shows its own periods, else its instance's, else its
        // object's.
        EXPECT_EQ(discover("/3/0/9", 1, &rs[9]), "</3/0/9>;pmin=10;pmax=60");
        EXPECT_EQ(write_attributes("/3", {"pmin=3", "pmax=90"}), 68);
        // Nothing is set on /3/1/9 or on /3/1, so both periods come from the object.
        EXPECT_EQ(discover("/3/1/9", 1, &rs[9]), "</3/1/9>;pmin=3;pmax=90");
        // The nearest level wins for each attribute separately: pmax=60 comes from the instance in
        // spite of the object's 90, while pmin=3 can only come from the object.
        EXPECT_EQ(discover("/3/0/8", 1, &rs[8]), "</3/0/8>;pmin=3;pmax=60");
        lwm2m_data_free(int(rs[6].value.children.count), rs[6].value.children.array);
    });
}

TEST_F(Observation, ObserveRequestsAnswered) {
    run([&] {
        const Answer first = observe("/3/0/9", 0, LWM2M_CONTENT_TLV);
        EXPECT_EQ(first.code, 69);
        EXPECT_TRUE(first.has_observe);
        EXPECT_EQ(first.observe, 0u);
        lwm2m_watcher_t *w = watcher("/3/0/9");
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->active, 1);
        EXPECT_EQ(w->format, LWM2M_CONTENT_TLV);
        // The value read for the request is remembered as the one the server knows; later steps
        // look for a change against it.
        EXPECT_EQ(w->lastValue.asInteger, 4);
        EXPECT_EQ(w->tokenLen, 2);
        // A repeated request from the same server with the same token carries on the count, where
        // a new observation would start at 0.
        EXPECT_EQ(observe("/3/0/9", 0, LWM2M_CONTENT_TLV).observe, 1u);
        struct Case {
            const char *uri;
            uint32_t value;
            uint16_t accept;
            Bytes token;
            int code;
        } cases[] = {
            {"/3/0/9", 2, 0xFFFF, {1}, 128},       // neither register nor cancel
            {"/3/0/9", 0, 0xFFFF, {}, 128},        // no token
            {"/3/0/9", 0, 11543, {1}, 134},        // an Accept the client does not serve
        };
        // The refusals are 4.00, 4.00 and 4.06 (4 * 32 + 6 = 134).
        for (const Case &k : cases) EXPECT_EQ(observe(k.uri, k.value, k.accept, k.token).code, k.code);
        const Answer cancel = observe("/3/0/9", 1);
        EXPECT_EQ(cancel.code, 69);
        EXPECT_FALSE(cancel.has_observe);
        // Cancelling only marks the watcher inactive, so the pointer taken earlier can still be
        // read.
        EXPECT_EQ(w->active, 0);
        // The location object answers without the option while no tracking
        // session runs.
        EXPECT_FALSE(observe("/6/0").has_observe);
    });
}

TEST_F(Observation, ResourceNotifiesWhenItsValueChangesAfterPmin) {
    run([&] {
        // No pmin attribute is written in this test, so the server's default is the one that
        // applies.
        server_->defaultPmin = 10;
        begin("/3/0/9");
        EXPECT_TRUE(step_at(1).empty());
        set(0, 9, 5);   // without lwm2m_resource_value_changed
        uint32_t timeout = 3600;
        EXPECT_TRUE(step_at(5, &timeout).empty());
        // Five of the ten seconds of pmin have passed, so the step asks to be run again in 10 - 5
        // = 5 seconds.
        EXPECT_EQ(timeout, 5u);
        std::vector<Reply> n = step_at(10);
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n[0].type, NON);
        EXPECT_EQ(n[0].code, 69);
        EXPECT_EQ(n[0].token, (Bytes{0xA1, 0xB2}));
        // The answer to the request used 0, so the first notification carries 1.
        EXPECT_EQ(observe_value(n[0]), 1u);
        EXPECT_EQ(text(n[0]), "5");
        // Unchanged, nothing: no pmax.
        EXPECT_TRUE(step_at(500).empty());
        set(0, 9, 7);
        n = step_at(501);
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(observe_value(n[0]), 2u);
        EXPECT_EQ(text(n[0]), "7");
        // A reset to that notification ends the observation.
        observe_cancel(c_, watcher("/3/0/9")->lastMid, server_->sessionH, nullptr);
        set(0, 9, 8);
        // The value has changed and pmin is long over, so only the ended observation can explain
        // the silence.
        EXPECT_TRUE(step_at(600).empty());
    });
}

TEST_F(Observation, EqualPeriodsNotifyOnlyAtTheMaximum) {
    run([&] {
        EXPECT_EQ(write_attributes("/3/0/9", {"pmin=30", "pmax=30"}), 68);
        begin("/3/0/9");
        set(0, 9, 5);
        EXPECT_TRUE(step_at(10).empty());
        // The change is 29 seconds old and still held back: with pmin equal to pmax, a change does
        // not send anything by itself.
        EXPECT_TRUE(step_at(29).empty());
        std::vector<Reply> n = step_at(30);
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(text(n[0]), "5");
        EXPECT_TRUE(step_at(59).empty());
        // Sent with no change since the last one; the maximum runs from the notification at 30, so
        // it falls due at 30 + 30 = 60.
        EXPECT_EQ(step_at(60).size(), 1u);
    });
}

TEST_F(Observation, LessThanIsCrossedOnlyByAValueBeyondIt) {
    run([&] {
        EXPECT_EQ(write_attributes("/3/0/9", {"lt=5"}), 68);
        begin("/3/0/9");
        set(0, 9, 5);
        // The value goes from 4 to 5, which is on the limit and not past it. pmin is 0 here, so
        // the limit alone holds the notification back.
        EXPECT_TRUE(step_at(1).empty());
        set(0, 9, 6);
        std::vector<Reply> n = step_at(2);
        ASSERT_EQ(n.size(), 1u);
        // From 4 to 6 the value has passed the limit of 5. An lt limit reports a crossing in this
        // direction too, not just a fall below it.
        EXPECT_EQ(text(n[0]), "6");
    });
}

TEST_F(Observation, InstanceObservationNotifiesOnlyAtPmax) {
    run([&] {
        begin("/3/1");
        set(1, 9, 51);
        lwm2m_uri_t r = uri_of("/3/1/9");
        // Even an explicit report of the changed resource does not hurry an observation of its
        // instance.
        lwm2m_resource_value_changed(c_, &r);
        EXPECT_TRUE(step_at(1).empty());
        EXPECT_TRUE(step_at(1000).empty());   // no pmax at all
        // Attributes written now apply to the running observation. Nothing has been sent since it
        // began, so the 20 seconds still count from time zero and the steps can go back to 19 and
        // 20.
        EXPECT_EQ(write_attributes("/3/1", {"pmax=20"}), 68);
        EXPECT_TRUE(step_at(19).empty());
        std::vector<Reply> n = step_at(20);
        ASSERT_EQ(n.size(), 1u);
        EXPECT_FALSE(n[0].payload.empty());
    });
}

TEST_F(Observation, AsleepTheNewestFiveWaitAndGoOutInOrder) {
    run([&] {
        begin("/3/0/9");
        lwm2m_client_app()->sleeping = 1;
        for (int k = 1; k <= 6; k++) {
            set(0, 9, 10 + k);
            EXPECT_TRUE(step_at(uint32_t(k)).empty());
        }
        lwm2m_watcher_t *w = watcher("/3/0/9");
        // Six changes were made, 11 to 16, and the queue holds five, so the oldest was dropped.
        EXPECT_EQ(w->pending_count, 5);
        EXPECT_EQ(server_->update_for_notifications, 1);
        EXPECT_NE(server_->updateFlags & 8, 0);   // one Update asked
        lwm2m_client_app()->sleeping = 0;
        const std::vector<Reply> n = step_at(7);
        ASSERT_EQ(n.size(), 5u);
        for (size_t k = 0; k < n.size(); k++) {
            EXPECT_EQ(text(n[k]), std::to_string(12 + k));
            // The dropped notification had already used the value 1, so those sent carry 2 to 6
            // with the texts 12 to 16.
            EXPECT_EQ(observe_value(n[k]), 2 + k);
            EXPECT_EQ(n[k].token, (Bytes{0xA1, 0xB2}));
        }
        EXPECT_EQ(w->pending_count, 0);
        EXPECT_TRUE(step_at(8).empty());
    });
}

TEST_F(Observation, ADisabledServerWithoutStoringDropsNotifications) {
    run([&] {
        begin("/3/0/9");
        // Deregistered together with this update flag is how these tests present a disabled
        // server.
        server_->status = STATE_DEREGISTERED;
        server_->updateFlags = 4;
        server_->notificationStoring = 0;
        set(0, 9, 9);
        EXPECT_TRUE(step_at(1).empty());
        EXPECT_EQ(watcher("/3/0/9")->pending_count, 0);
        // Back, the server hears the value as it is now, nothing replayed.
        server_->status = STATE_REGISTERED;
        server_->updateFlags = 0;
        // Nothing changes between seconds 1 and 2, yet 9 goes out: a dropped notification does not
        // count as told to the server.
        std::vector<Reply> now = step_at(2);
        ASSERT_EQ(now.size(), 1u);
        EXPECT_EQ(text(now[0]), "9");
        // With storing, the one notification waits for the server.
        server_->status = STATE_DEREGISTERED;
        server_->updateFlags = 4;
        server_->notificationStoring = 1;
        set(0, 9, 10);
        EXPECT_TRUE(step_at(3).empty());
        server_->status = STATE_REGISTERED;
        std::vector<Reply> n = step_at(4);
        // Exactly one: the queued 10 is not followed by a second notification for the same change.
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(text(n[0]), "10");
    });
}

// Little-endian fields of a stored record.
uint32_t le(const uint8_t *p, int n) {
    uint32_t v = 0;
    // Starts from the highest byte, so 65 00 in hex reads as 101. At most four bytes fit the
    // result.
    for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

std::vector<uint8_t> file_bytes() {
    std::vector<uint8_t> out;
    const int fd = efs_open(LWM2M_OBSERVATION_FILE, EFS_O_RDONLY, 0);
    // A file that cannot be opened reads as empty, which the caller's size check then reports.
    if (fd < 0) return out;
    uint8_t b[256];
    for (int32_t n; (n = efs_read(fd, b, sizeof b)) > 0;) out.insert(out.end(), b, b + n);
    efs_close(fd);
    return out;
}

void write_file(const std::vector<uint8_t> &bytes) {
    // Truncation matters because the file may already hold records, and leftovers past the new end
    // would be read as more of them.
    const int fd = efs_open(LWM2M_OBSERVATION_FILE, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(efs_write(fd, bytes.data(), uint32_t(bytes.size())), int32_t(bytes.size()));
    efs_close(fd);
}

TEST_F(Observation, TheFileHoldsEachWatcherAndARestartResumesIt) {
    run([&] {
        EXPECT_EQ(write_attributes("/3/0/9", {"pmin=2", "pmax=50"}), 68);
        begin("/3/0/9");
        set(0, 9, 6);
        ASSERT_EQ(step_at(2).size(), 1u);
        std::vector<uint8_t> f = file_bytes();
        // One watcher takes one record of 96 bytes; the offsets below are positions within it.
        ASSERT_EQ(f.size(), 96u);
        const uint8_t *r = f.data();
        EXPECT_EQ(r[0], LWM2M_ATTR_FLAG_MIN_PERIOD | LWM2M_ATTR_FLAG_MAX_PERIOD);
        EXPECT_EQ(le(r + 4, 4), 2u);
        EXPECT_EQ(le(r + 8, 4), 50u);
        EXPECT_EQ(le(r + 40, 4), LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE | LWM2M_URI_HAS_RESOURCE);
        EXPECT_EQ(le(r + 44, 2), 3u);
        EXPECT_EQ(le(r + 46, 2), 0u);
        EXPECT_EQ(le(r + 48, 2), 9u);
        EXPECT_EQ(r[52], 0xA1);
        EXPECT_EQ(r[53], 0xB2);
        EXPECT_EQ(le(r + 64, 4), 6u);      // last value, low word first
        EXPECT_EQ(le(r + 72, 4), 2u);      // token length
        // The record was written again after the notification at second 2, so it holds that time
        // and the value 6, not those of the request.
        EXPECT_EQ(le(r + 76, 4), t0_ + 2);
        EXPECT_EQ(le(r + 80, 4), 2u);      // next Observe value
        EXPECT_EQ(le(r + 86, 2), kServerId);
        EXPECT_EQ(r[88], 1);
        EXPECT_EQ(r[89], 1);
        EXPECT_EQ(le(r + 90, 2), 0u);

        // Another server's record, and damaged ones, around the good one.
        std::vector<uint8_t> stranger(f), long_token(f), gapped(f), odd_format(f);
        // 0x66 makes the server id 102, which no server in the context has.
        stranger[86] = 0x66;
        // A CoAP token has at most 8 bytes.
        long_token[72] = 9;
        // A resource without an instance, the same gap in the URI that Write-Attributes refuses.
        gapped[40] = LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_RESOURCE;
        odd_format[90] = 0x37;
        std::vector<uint8_t> file;
        // The good record comes after the four bad ones, so it is restored only if a bad record is
        // skipped and does not end the reading.
        for (const auto *rec : {&stranger, &long_token, &gapped, &odd_format, &f})
            file.insert(file.end(), rec->begin(), rec->end());
        file.insert(file.end(), f.begin(), f.begin() + 40);   // a cut record
        // The old context is closed before the file is written, so nothing it does on closing can
        // alter the prepared bytes.
        close_context();
        write_file(file);
        open_context();
        ASSERT_EQ(sync_observations_from_persistence(c_), 0);
        int entries = 0;
        for (lwm2m_observed_t *o = c_->observed_list; o != nullptr; o = o->next) entries++;
        EXPECT_EQ(entries, 1);
        lwm2m_watcher_t *w = watcher("/3/0/9");
        ASSERT_NE(w, nullptr);
        // The record holds only the server's id; the watcher has to be tied to the server
        // structure made after the restart.
        EXPECT_EQ(w->server, server_);
        EXPECT_EQ(w->counter, 2u);
        EXPECT_EQ(w->parameters->max_period, 50u);
        set(0, 9, 7);
        // t0_ still dates from before the restart. The stored last notification was at second 2,
        // so at second 4 the pmin of 2 has just passed, and 7 differs from the stored 6.
        std::vector<Reply> n = step_at(4);
        ASSERT_EQ(n.size(), 1u);
        // Counting goes on from the stored value, so to the server the sequence does not start
        // over.
        EXPECT_EQ(observe_value(n[0]), 2u);
        EXPECT_EQ(n[0].token, (Bytes{0xA1, 0xB2}));
        EXPECT_EQ(text(n[0]), "7");
    });
}

}  // namespace

namespace {

// These are globals because the object's callbacks are plain functions with nowhere else to find
// the test's settings.
uint8_t g_capability_notify = 0;
int64_t g_attached = 0;

// The device capability object's NotifyEn query for instance 0.
uint8_t capability_query(uint16_t iid, lwm2m_object_t *, uint8_t *notify_enabled) {
    if (iid != 0) return 132;
    *notify_enabled = g_capability_notify;
    return 68;
}

// Instance 0 of the capability object: Attached (3) as an integer.
uint8_t capability_read(uint16_t iid, int *count, lwm2m_data_t **data, lwm2m_object_t *) {
    if (iid != 0) return 132;
    if (*count == 0) {
        *data = lwm2m_data_new(1);
        (*data)[0].id = 3;
        *count = 1;
    }
    for (int k = 0; k < *count; k++) {
        // Unlike the read for object 3, naming a resource other than Attached fails the whole
        // read.
        if ((*data)[k].id != 3) return 132;
        lwm2m_data_encode_int(g_attached, &(*data)[k]);
    }
    return 69;
}

TEST_F(Observation, ACapabilitysAttachedIsNotNotifiedWhileNotifyEnIsZero) {
    lwm2m_list_t instance{nullptr, 0};
    lwm2m_object_t cap{};
    cap.objID = 15;
    cap.instanceList = &instance;
    cap.read_op = capability_read;
    // The engine gets the query as an untyped pointer in userData, so its signature must match
    // what the engine calls.
    cap.userData = reinterpret_cast<void *>(capability_query);
    run([&] {
        // Linked only inside the body, because open_context() resets the next pointer.
        dev_.object.next = &cap;
        g_capability_notify = 0;
        g_attached = 0;
        // With no minimum period, the silence at second 5 can only come from NotifyEn.
        server_->defaultPmin = 0;
        begin("/15/0/3");
        g_attached = 1;
        EXPECT_TRUE(step_at(5).empty());
        // Attached is not touched again, so the notification at second 6 shows that a change held
        // back while NotifyEn was 0 is sent once it is 1.
        g_capability_notify = 1;
        std::vector<Reply> n = step_at(6);
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(text(n[0]), "1");
        // cap is local to this test while dev_ lives in the fixture, so the link is taken out
        // before cap goes away.
        dev_.object.next = nullptr;
    });
}

}  // namespace
