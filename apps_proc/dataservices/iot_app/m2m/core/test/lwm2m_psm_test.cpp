// The engine's power-saving wake-up windows in virtual time: a registered
// server's window before its lifetime ends, an observation's around its
// periods, the nodes that keep the engine from voting, and the statuses
// of the power-saving daemon.
#include <gtest/gtest.h>

#include <vector>

#include "lwm2m_core.h"
#include "lwm2m_engine_fixture.h"
#include "lwm2m_link.h"
#include "lwm2m_observe.h"
#include "lwm2m_pktq.h"
#include "lwm2m_psm.h"
#include "lwm2m_test_objects.h"
#include "lwm2m_test_util.h"
#include "psm_client.h"

namespace {

using namespace lwm2m_test;

struct Window {
    uint8_t active;
    uint32_t base, start, end;
    // The defaulted comparison covers all four fields, so one EXPECT_EQ on a Window checks the
    // active flag, the base and both offsets together.
    bool operator==(const Window &) const = default;
};

// GoogleTest prints a failed comparison through this operator. The cast to int matters because a
// uint8_t would be streamed as a character, and 0 or 1 would be unreadable.
std::ostream &operator<<(std::ostream &os, const Window &w) {
    return os << "{active " << int(w.active) << ", base " << w.base << ", " << w.start << ".." << w.end << "}";
}

class Lwm2mPsm : public EngineInVirtualTime {
protected:
    // An ASSERT that fails inside body returns from body alone, so the object list is still
    // detached afterwards. If lwm2m_psm_init fails, body does not run at all.
    template <typename F>
    void with_engine(F body) {
        run([&] {
            ASSERT_EQ(lwm2m_psm_init(c_), 0);
            // The clock is moved on by 600 s first, so that a last activity time of 0 lies well in
            // the past and the engine counts as idle. Without idleness a refresh yields an
            // inactive window.
            timer_sleep(600, T_SEC, 1);
            lwm2m_last_activity_time = 0;   // idle for long
            dev_.object.next = nullptr;
            c_->object_list = &dev_.object;
            body();
            c_->object_list = nullptr;
        });
    }

    // The registration time is set to the current virtual time, which later serves as the base of
    // the node's window. The server must be in the list with its lifetime before a refresh can
    // compute anything from it.
    lwm2m_server_t *registered(uint16_t id, uint32_t lifetime) {
        lwm2m_server_t *s = add_server_to(&c_->server_list, id, STATE_REGISTERED);
        s->lifetime = lifetime;
        s->registration = lwm2m_gettime();
        EXPECT_EQ(lwm2m_psm_add_node(c_, id, nullptr, LWM2M_PSM_NODE_REGISTRATION), 0);
        return s;
    }

    // A null uri selects the server's registration node, any other uri its observation node. The
    // result starts zeroed, and a nonzero status from the lookup fails the test.
    Window window(uint16_t id, const lwm2m_uri_t *uri = nullptr) {
        Window w{};
        const int kind = uri == nullptr ? LWM2M_PSM_NODE_REGISTRATION : LWM2M_PSM_NODE_OBSERVATION;
        EXPECT_EQ(lwm2m_psm_node_window(c_, id, uri, kind, &w.active, &w.base, &w.start, &w.end), 0);
        return w;
    }

    // Server id observes uri with the attributes of the query.
    lwm2m_watcher_t *observed(lwm2m_server_t *s, lwm2m_uri_t *uri, std::vector<std::string> query) {
        // The attributes are stored before the observation starts, so the new watcher begins with
        // its periods in place. The expected codes are CoAP's class times 32 plus detail: 68 is
        // 2.04 and 69 is 2.05.
        OptionList q(query);
        lwm2m_attributes_t a{};
        EXPECT_EQ(prv_readAttributes(q.head(), &a), 0);
        EXPECT_EQ(observe_setParameters(c_, uri, s, &a), 68);
        zvapi_Coap_Packet_t req{}, resp{};
        const uint8_t token[] = {7};
        coap_set_token(&req, token, 1);
        // An Observe value of 0 in a request asks to start observing.
        coap_set_observe(&req, 0);
        lwm2m_data_t v{};
        lwm2m_data_encode_int(4, &v);
        EXPECT_EQ(observe_handleRequest(c_, uri, s, 1, &v, &req, &resp), 69);
        return observe_findByUri(c_, uri)->watcherList;
    }

    // Object 3 has instance 0 with integer resource 9 set to 4, which is the path /3/0/9 that the
    // observation test uses.
    TestObject dev_{3, {{0, {{9, I(4)}}}}, {{9, Value::kInt}}};
};

TEST_F(Lwm2mPsm, ARegisteredServerWantsToBeAwakeBeforeItsLifetimeEnds) {
    with_engine([&] {
        lwm2m_server_t *s = registered(1, 86400);
        // Start and end are offsets in seconds from the base, not clock times. For 86400 s, 5 % is
        // 4320, so the window starts at 82080 and ends at 86400 - 30 = 86370.
        ASSERT_EQ(lwm2m_psm_operation(c_, 1, nullptr, 0, 0, LWM2M_PSM_NODE_REGISTRATION, LWM2M_PSM_OP_REFRESH), 0);
        // 5 % of the lifetime before its end, up to 30 s before it.
        EXPECT_EQ(window(1), (Window{1, s->registration, 82080, 86370}));
        // Not idle: no window.
        lwm2m_last_activity_time = lwm2m_gettime();
        // A changed activity time has no effect on the stored window until the node is refreshed
        // again, hence this second call.
        lwm2m_psm_operation(c_, 1, nullptr, 0, 0, LWM2M_PSM_NODE_REGISTRATION, LWM2M_PSM_OP_REFRESH);
        EXPECT_EQ(window(1).active, 0);
        // Server 9 has no node, and -7 is the answer for that; removing a node twice gives the
        // same code.
        EXPECT_EQ(lwm2m_psm_operation(c_, 9, nullptr, 0, 0, LWM2M_PSM_NODE_REGISTRATION, LWM2M_PSM_OP_REFRESH), -7);
    });
}

TEST_F(Lwm2mPsm, ALifetimeBelowTheTransportGuardLeavesItsNodeInactiveAndNothingIsVoted) {
    with_engine([&] {
        registered(1, 86400);
        // A lifetime of 20 s is shorter than the 30 s kept free before its end, so 20 - 30 leaves
        // no room for a window.
        registered(2, 20);
        // Id 0 names no particular server here; the checks that follow look at the nodes of both.
        ASSERT_EQ(lwm2m_psm_operation(c_, 0, nullptr, 0, 0, 0, LWM2M_PSM_OP_ACTIVITY), 0);
        EXPECT_EQ(window(1).active, 1);
        EXPECT_EQ(window(2).active, 0);
        uint32_t timeout = 3600;
        psm_step(c_, lwm2m_gettime(), &timeout);
        EXPECT_EQ(lwm2m_psm_voted(c_), 0);
        // Without the node the window is known but nobody listens: the
        // engine never registered with the daemon, so it cannot vote either.
        ASSERT_EQ(lwm2m_psm_remove_node(c_, 2, nullptr, 0, 0, LWM2M_PSM_NODE_REGISTRATION), 0);
        EXPECT_EQ(lwm2m_psm_remove_node(c_, 2, nullptr, 0, 0, LWM2M_PSM_NODE_REGISTRATION), -7);
        psm_step(c_, lwm2m_gettime(), &timeout);
        EXPECT_EQ(lwm2m_psm_voted(c_), 0);
    });
}

TEST_F(Lwm2mPsm, AResourceObservationWakesAfterPminOrBeforePmax) {
    with_engine([&] {
        lwm2m_server_t *s = add_server_to(&c_->server_list, 101, STATE_REGISTERED);
        lwm2m_uri_t uri{LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE | LWM2M_URI_HAS_RESOURCE, 3, 0, 9, 0};
        lwm2m_watcher_t *w = observed(s, &uri, {"pmin=60", "pmax=300"});
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(lwm2m_psm_find_node(c_, 101, &uri, LWM2M_PSM_NODE_OBSERVATION), 1);
        // The wait count decides which end of the period is used. At 0 the window opens at pmin,
        // 60 s, and closes at 120; at 4 it covers the last 30 s before pmax, 300 - 30 = 270 to
        // 300.
        struct Case {
            uint8_t pmin_wait_count;
            Window want;
        } cases[] = {{0, {1, w->lastTime, 60, 120}}, {4, {1, w->lastTime, 270, 300}}};
        for (const Case &k : cases) {
            w->pmin_wait_count = k.pmin_wait_count;
            lwm2m_psm_operation(c_, 101, &uri, 0, 0, LWM2M_PSM_NODE_OBSERVATION, LWM2M_PSM_OP_REFRESH);
            EXPECT_EQ(window(101, &uri), k.want) << int(k.pmin_wait_count);
        }
        // Without a maximum period the window has always begun: no vote.
        lwm2m_attributes_t clear{};
        // Just the maximum period is cleared; the pmin of 60 stays set, yet the window below
        // becomes 0..0 rather than 60..120.
        clear.clear_bits = LWM2M_ATTR_FLAG_MAX_PERIOD;
        ASSERT_EQ(observe_setParameters(c_, &uri, s, &clear), 68);
        w->pmin_wait_count = 0;
        w->update = 0;
        lwm2m_psm_operation(c_, 101, &uri, 0, 0, LWM2M_PSM_NODE_OBSERVATION, LWM2M_PSM_OP_REFRESH);
        EXPECT_EQ(window(101, &uri), (Window{1, w->lastTime, 0, 0}));
        uint32_t timeout = 3600;
        // The refresh left the node active with the window 0..0. The step finds it already begun,
        // casts no vote and turns the node inactive.
        psm_step(c_, lwm2m_gettime(), &timeout);
        EXPECT_EQ(lwm2m_psm_voted(c_), 0);
        EXPECT_EQ(window(101, &uri).active, 0);
        // A cancelled observation takes its node along.
        observe_cancel(c_, 0xFFFF, s->sessionH, &uri);
        // lwm2m_psm_find_node answers 1 for found and 0 for absent, unlike its neighbours, where 0
        // means success.
        EXPECT_EQ(lwm2m_psm_find_node(c_, 101, &uri, LWM2M_PSM_NODE_OBSERVATION), 0);
    });
}

TEST_F(Lwm2mPsm, StatusesOfTheDaemon) {
    with_engine([&] {
        // The message is allocated with lwm2m_malloc and handed over to the handler; nothing here
        // frees it after the call.
        auto event = [](psm_status status, psm_reject_reason reason) {
            auto *m = static_cast<psm_status_msg *>(lwm2m_malloc(sizeof(psm_status_msg)));
            *m = {0, status, reason};
            lwm2m_psm_event_handle(m);
        };
        // Power saving counts as enabled before any status has arrived. The events below build on
        // each other, so their order matters: a rejection for a short duration leaves the flag at
        // 1, one for a feature not enabled clears it.
        EXPECT_EQ(lwm2m_psm_enabled(c_), 1);
        event(PSM_STATUS_REJECT, PSM_REJECT_REASON_DURATION_TOO_SHORT);
        EXPECT_EQ(lwm2m_psm_enabled(c_), 1);
        event(PSM_STATUS_REJECT, PSM_REJECT_REASON_NOT_ENABLED);
        EXPECT_EQ(lwm2m_psm_enabled(c_), 0);
        event(PSM_STATUS_FEATURE_ENABLED, PSM_REJECT_REASON_NONE);
        EXPECT_EQ(lwm2m_psm_enabled(c_), 1);
        event(PSM_STATUS_FEATURE_DISABLED, PSM_REJECT_REASON_NONE);
        EXPECT_EQ(lwm2m_psm_enabled(c_), 0);
        // A null message has to be tolerated; the check is simply that the call returns.
        lwm2m_psm_event_handle(nullptr);
        // Without a vote there is nothing to withdraw.
        EXPECT_EQ(lwm2m_cancel_vote_for_psm(c_), 0);
    });
}

}  // namespace
