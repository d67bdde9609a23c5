// The location handler against the scripted location interface, and the
// Location object that shows its fix.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "location_zvapi_testing.h"
#include "lwm2m_client_app.h"
#include "lwm2m_engine_fixture.h"
#include "lwm2m_fw_objects.h"
#include "lwm2m_location.h"
#include "zvapi_location.h"
#include "lwm2m_location_testing.h"
#include "lwm2m_object_common.h"
#include "lwm2m_object_test_values.h"
#include "lwm2m_observe.h"
#include "lwm2m_std_objects.h"
#include "blv_print.h"
#include "zvrt.h"

namespace {

using namespace lwm2m_object_test;
namespace loc = location_zvapi_test;

// Everything not set here stays zero, including speed and bearing. The timestamp is in
// milliseconds, and tests that keep the default produce fixes that differ only in latitude.
zvapi_Location_t fix_at(double latitude, uint64_t timestamp = 1600000000000ull) {
    zvapi_Location_t l{};
    l.size = sizeof l;
    l.flags = ZVAPI_LOCATION_HAS_LAT_LONG_BIT;
    l.latitude = latitude;
    l.longitude = 8.5;
    l.timestamp = timestamp;
    return l;
}

// Tests call start() first and stop() last. Fixes are pushed in through the scripted location
// interface, and their effect is read from the object's callbacks, the client's signal bits or the
// observed list of c_.
class Location : public lwm2m_test::EngineInVirtualTime {
protected:
    lwm2m_object_t *o_ = nullptr;

    // The script and the remembered handler state are cleared before location_init(), so a test
    // does not inherit an earlier one's fallback. The signals are cleared last, which keeps those
    // raised during start-up out of the checks.
    void start() {
        loc::reset();
        lwm2m_location_testing_forget();
        ASSERT_EQ(location_init(), 1);
        o_ = get_object_location();
        ASSERT_NE(o_, nullptr);
        lwm2m_client_pending_test::record().signals = 0;
    }
    void stop() {
        free_object_location(o_);
        lwm2m_free(o_);
        location_deinit();
    }
    // The caller owns the returned data and frees it with a count of 1.
    lwm2m_data_t *read(uint16_t rid) {
        lwm2m_data_t *d = lwm2m_data_new(1);
        d->id = rid;
        int count = 1;
        // A fatal ASSERT needs a void function, so a failed read is only recorded and the caller
        // still gets d.
        EXPECT_EQ(o_->read_op(0, &count, &d, o_), LWM2M_OBJ_CONTENT);
        return d;
    }
};

// A record of what the handler reported as changed, through the observed
// list: one observed entry per resource of /6/0 with an active watcher.
struct Reported {
    lwm2m_context_t *c;
    // These pointers are borrowed from the context's observed list, so take() must not be called
    // after forget_observed().
    std::vector<lwm2m_observed_t *> entries;
    // Returns the resources marked since the last call, in ascending order, and clears the marks
    // so that each call shows only new changes.
    std::vector<uint16_t> take() {
        std::vector<uint16_t> r;
        for (lwm2m_observed_t *o : entries) {
            if (o->watcherList->update) r.push_back(o->uri.resourceId);
            o->watcherList->update = 0;
        }
        return r;
    }
};

// Hangs one entry for each of resources 0 to 6 directly into the context, with no observe request.
// The zeroed memory leaves the instance id at 0. Test code must release them with
// forget_observed().
Reported observe_all(lwm2m_context_t *c) {
    Reported r{c, {}};
    for (uint16_t rid = 0; rid <= 6; rid++) {
        auto *o = static_cast<lwm2m_observed_t *>(lwm2m_calloc(1, sizeof(lwm2m_observed_t)));
        o->uri.flag = LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE | LWM2M_URI_HAS_RESOURCE;
        o->uri.objectId = 6;
        o->uri.resourceId = rid;
        auto *w = static_cast<lwm2m_watcher_t *>(lwm2m_calloc(1, sizeof(lwm2m_watcher_t)));
        w->active = 1;
        o->watcherList = w;
        o->next = c->observed_list;
        c->observed_list = o;
        r.entries.push_back(o);
    }
    return r;
}

void forget_observed(lwm2m_context_t *c) {
    while (c->observed_list != nullptr) {
        lwm2m_observed_t *o = c->observed_list;
        // The next pointer is taken before the entry is freed. Each entry has exactly one watcher,
        // so one free is enough for it.
        c->observed_list = o->next;
        lwm2m_free(o->watcherList);
        lwm2m_free(o);
    }
}

TEST_F(Location, OnlyMovesOfAtLeastTheThresholdAreReported) {
    run([&] {
        start();
        loc::script().time_out_fixes = false;
        Reported seen = observe_all(c_);
        ASSERT_TRUE(loc::single_shot(fix_at(47.0), 0));
        // The first fix counts as a change from the empty record; its marks are thrown away so
        // that only the small moves are judged.
        seen.take();
        // A step of 0.000005 degrees is below the threshold. The next fix is 0.00002 from the
        // first and 0.000015 from this one, which is enough. Only resource 0 is then reported,
        // because longitude and timestamp stay the same.
        ASSERT_TRUE(loc::single_shot(fix_at(47.000005), 0));
        EXPECT_TRUE(seen.take().empty());
        ASSERT_TRUE(loc::single_shot(fix_at(47.00002), 0));
        EXPECT_EQ(seen.take(), (std::vector<uint16_t>{0}));
        forget_observed(c_);
        stop();
    });
}

TEST_F(Location, VelocityAndTimestampAsTheObjectShowsThem) {
    run([&] {
        start();
        zvapi_Location_t l = fix_at(47.0, 1600000000123ull);
        l.speed = 10.0f;
        l.bearing = 300.0f;
        l.speedAccuracy = 1.0f;
        ASSERT_TRUE(loc::single_shot(l, 0));
        lwm2m_data_t *d = read(4);
        ASSERT_EQ(d->type, LWM2M_TYPE_OPAQUE);
        // The bearing of 300 is 0x12C, spread over the low bits of the first two bytes after the
        // leading 2. A speed of 10 m/s is 36 km/h, or 0x0024. The accuracy of 1 m/s is 3.6 km/h,
        // cut to 3.
        EXPECT_EQ(std::vector<uint8_t>(d->value.buffer.data, d->value.buffer.data + d->value.buffer.length),
                  (std::vector<uint8_t>{0x21, 0x2C, 0x00, 0x24, 0x03}));
        lwm2m_data_free(1, d);
        d = read(5);
        int64_t seconds = 0;
        ASSERT_EQ(lwm2m_data_decode_int(d, &seconds), 1);
        // Milliseconds are cut to whole seconds, so the trailing 123 is dropped.
        EXPECT_EQ(seconds, 1600000000);
        lwm2m_data_free(1, d);
        stop();
    });
}

// The client answers the reads waiting for a fix as soon as it sees the
// bit: by then the record holds the fix.
TEST_F(Location, AFixIsInTheRecordWhenTheClientIsSignalled) {
    run([&] {
        start();
        loc::script().time_out_fixes = false;
        double seen = 0;
        // The hook runs at the moment of the signal, so it sees the record as the client would. If
        // the signal came before the record was stored, seen would not be 47.25.
        lwm2m_client_pending_test::record().on_signal = [&](uint32_t bits) {
            if (!(bits & 0x2000000u)) return;
            lwm2m_location_record_t r{};
            float bearing = 0, speed_accuracy = 0;
            get_m2m_gps_data(&r, &bearing, &speed_accuracy);
            seen = r.latitude;
        };
        ASSERT_TRUE(loc::single_shot(fix_at(47.25), 0));
        // The hook refers to the local variable seen, so it has to be removed before that goes out
        // of scope.
        lwm2m_client_pending_test::record().on_signal = nullptr;
        EXPECT_DOUBLE_EQ(seen, 47.25);
        stop();
    });
}

TEST_F(Location, SingleShotErrorsSignalTheClient) {
    run([&] {
        start();
        loc::script().time_out_fixes = false;
        ASSERT_TRUE(loc::single_shot(fix_at(47.0), 0));
        lwm2m_client_pending_test::record().signals = 0;
        // Latitude 12 differs from the stored 47, so a failed fix that overwrote the record would
        // show in the read below. This error still wakes the waiting reads, but leaves the
        // fallback off.
        ASSERT_TRUE(loc::single_shot(fix_at(12.0), ZVAPI_LOCATION_ERROR_BEST_AVAIL_POS_INVALID));
        EXPECT_EQ(lwm2m_client_pending_test::record().signals, 0x2000000u);
        lwm2m_data_t *d = read(0);
        double latitude = 0;
        ASSERT_EQ(lwm2m_data_decode_float(d, &latitude), 1);
        EXPECT_DOUBLE_EQ(latitude, 47.0);
        lwm2m_data_free(1, d);
        EXPECT_EQ(lwm2m_location_fallback(), 0);
        lwm2m_client_pending_test::record().signals = 0;
        // A time-out raises a different bit and turns the fallback on, which changes what the next
        // fetch asks for.
        ASSERT_TRUE(loc::single_shot(fix_at(12.0), ZVAPI_LOCATION_ERROR_TIMEOUT));
        EXPECT_EQ(lwm2m_client_pending_test::record().signals, 0x4u);
        EXPECT_EQ(lwm2m_location_fallback(), 1);
        stop();
    });
}

TEST_F(Location, ACreateMakesInstanceZeroWhateverIdItNames) {
    run([&] {
        start();
        // The object starts out with an instance, so it is deleted to make room for the create.
        ASSERT_EQ(o_->delete_op(0, o_), LWM2M_OBJ_DELETED);
        // Without resource 5 the create is refused, and the same request with it succeeds. The id
        // 3 that was asked for is ignored, and the single instance gets id 0.
        Values missing{int_value(0, 1), int_value(1, 2)};
        EXPECT_EQ(o_->create_op(3, int(missing.size()), missing.data(), o_), LWM2M_OBJ_BAD_REQUEST);
        Values v{int_value(0, 1), int_value(1, 2), int_value(5, 3)};
        EXPECT_EQ(o_->create_op(3, int(v.size()), v.data(), o_), LWM2M_OBJ_CREATED);
        ASSERT_NE(o_->instanceList, nullptr);
        EXPECT_EQ(o_->instanceList->id, 0);
        EXPECT_EQ(o_->instanceList->next, nullptr);
        stop();
    });
}

TEST_F(Location, ARequestWhoseResponseNeverComesReturnsAfterFiveSeconds) {
    run([&] {
        start();
        loc::script().respond = false;
        const uint64_t before = get_uptime_msecs();
        // The call blocks until its wait for the response runs out, and still returns a non-zero
        // session.
        const uint32_t session = lh_location_single_shot();
        const uint64_t waited = get_uptime_msecs() - before;
        EXPECT_NE(session, 0u);
        EXPECT_GE(waited, 5000u);
        EXPECT_LT(waited, 6000u);
        // In a run no location service answers: the fix request ends in a
        // time-out and the object keeps the zeroed record.
        EXPECT_EQ(lwm2m_location_fallback(), 1);
        lwm2m_data_t *d = read(5);
        EXPECT_EQ(d->value.integer, 0);
        lwm2m_data_free(1, d);
        stop();
    });
}

TEST_F(Location, AFetchAfterASingleShotTimeOutAsksForTheBestAvailablePosition) {
    run([&] {
        start();
        loc::script().time_out_fixes = false;
        ASSERT_TRUE(loc::single_shot(fix_at(12.0), ZVAPI_LOCATION_ERROR_TIMEOUT));
        ASSERT_EQ(lwm2m_location_fallback(), 1);
        // Clearing the busy mark by hand makes the check after the fetch meaningful: it would be 1
        // again if the fetch had started a single shot.
        lwm2m_location_single_shot_busy_set(0);
        const uint32_t requests = loc::script().requests;
        lwm2m_location_fetch();
        EXPECT_EQ(loc::script().requests, requests + 1);
        EXPECT_EQ(lwm2m_location_single_shot_busy(), 0);   // no single shot
        // Once the best available position is known to be invalid, a fetch
        // asks for a single shot again.
        ASSERT_TRUE(loc::single_shot(fix_at(47.0), ZVAPI_LOCATION_ERROR_BEST_AVAIL_POS_INVALID));
        ASSERT_EQ(lwm2m_location_fallback(), 0);
        lwm2m_location_fetch();
        // Counted from the same starting number, so this is exactly one more request, and the busy
        // mark shows that it was a single shot.
        EXPECT_EQ(loc::script().requests, requests + 2);
        EXPECT_EQ(lwm2m_location_single_shot_busy(), 1);
        stop();
    });
}

}  // namespace
