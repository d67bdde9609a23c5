// The temperature sensors over the chip's sensor model: readings for each
// calibration mode, clients' thresholds folded into the block's registers
// and called back once crossed, and the refusals.
#include <gtest/gtest.h>

#include <vector>

#include "dsr.h"
#include "dsr_testing.h"
#include "hw_io.h"
#include "sim_tsens.h"
#include "timer_test_util.h"
#include "tsens.h"

namespace {

// Exercises the driver directly against a simulated sensor block. Each test runs inside
// with_sensors, which frees the sensors, sets the ambient temperature and afterwards puts the fuse
// words back. A test attaches clients, sets a simulated temperature and then checks a reading, a
// threshold register or the events that Seen collected. Between a change of temperature and a look
// at the events it must call settle(), because delivery takes time. Clients are detached at the
// end, as the driver takes only three at once.
constexpr uint32_t kThresholdReg = 0x004A9004;


// A failed ASSERT in the body returns from the body alone, so the fuses are still restored for the
// next test.
void with_sensors(const std::function<void()> &body) {
    timer_test::with_timers(
        [&] {
            dsr_init();
            for (uint32_t s = 0; s < SIM_TSENS_SENSORS; ++s) sim_tsens_free(s);
            sim_tsens_ambient(25000);
            body();
            sim_tsens_fuses(SIM_TSENS_FUSE_W0, SIM_TSENS_FUSE_W1, SIM_TSENS_FUSE_W2);
        },
        dsr_test::add_records);
}

// Uses EXPECT because gtest's ASSERT cannot stand in a function that returns a value; a failure is
// recorded and the test goes on with the handle as it is.
dal_device_handle attach() {
    dal_device_handle h = nullptr;
    EXPECT_EQ(dal_device_attach_ex(nullptr, DAL_DEVICE_ID_TSENS, TSENS_INTERFACE_VERSION, &h), DAL_SUCCESS);
    return h;
}

// Collects copies of the events for one client. record is static to fit the driver's callback
// type, and the context must be the address of a Seen that outlives the armed threshold.
struct Seen {
    std::vector<TsensCallbackPayloadType> events;
    static void record(void *ctx, const TsensCallbackPayloadType *p) { static_cast<Seen *>(ctx)->events.push_back(*p); }
};

// Gives a crossing 20 ms to be delivered. It also bounds the wait where the test expects that
// nothing arrives.
void settle() { timer_sleep(20, T_MSEC, 1); }

TEST(Tsens, TemperaturesReadBackInEachCalibrationMode) {
    struct Mode {
        const char *what;
        uint32_t w2;
    };
    // Bits 20 to 22 of the third fuse word select the mode: left as they are for two points, 4 for
    // one point, 0 for a typical part. The mask keeps the other bits of the word.
    const Mode modes[] = {{"two points", SIM_TSENS_FUSE_W2},
                          {"one point", (SIM_TSENS_FUSE_W2 & ~(7u << 20)) | (4u << 20)},
                          {"typical part", SIM_TSENS_FUSE_W2 & ~(7u << 20)}};
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.what);
        with_sensors([&] {
            // Set before attaching, so that whatever the driver takes from the fuses belongs to
            // this mode.
            sim_tsens_fuses(SIM_TSENS_FUSE_W0, SIM_TSENS_FUSE_W1, m.w2);
            dal_device_handle h = attach();
            for (uint32_t s = 0; s < SIM_TSENS_SENSORS; ++s) {
                EXPECT_EQ(DalTsens_CheckCalibration(h, s), TSENS_SUCCESS);
                // Covers both sides of 30 degrees, which with 120 is a reference temperature in
                // the code arithmetic of the next test.
                for (int32_t deg : {-30, 0, 25, 30, 61, 95, 120}) {
                    sim_tsens_set(s, deg * 1000);
                    int32_t got = 0;
                    ASSERT_EQ(DalTsens_GetTemp(h, s, &got), TSENS_SUCCESS);
                    // Codes are whole numbers, so a reading may be off by a fraction of a degree;
                    // one degree of slack covers that.
                    EXPECT_NEAR(got, deg, 1) << "sensor " << s;
                }
            }
            dal_device_detach(h);
        });
    }
}

TEST(Tsens, TheLowestUpperThresholdIsArmedAndOnlyItsClientIsCalled) {
    with_sensors([] {
        dal_device_handle a = attach(), b = attach();
        Seen seen_a, seen_b;
        sim_tsens_set(2, 40000);
        ASSERT_EQ(DalTsens_SetThreshold(a, 2, TSENS_THRESHOLD_UPPER, 95, Seen::record, &seen_a), TSENS_SUCCESS);
        ASSERT_EQ(DalTsens_SetThreshold(b, 2, TSENS_THRESHOLD_UPPER, 90, Seen::record, &seen_b), TSENS_SUCCESS);
        // Sensor 2: 488 at 30 degrees, 728 at 120: 90 degrees is code 648,
        // 95 degrees 661.
        EXPECT_EQ((in_dword(kThresholdReg + 8) >> 10) & 0x3FF, 648u);
        // Each sensor has its own four-byte register, so sensor 2 is at offset 8. Bit 21 masks the
        // upper threshold and bit 20 the lower; a set bit means masked.
        EXPECT_EQ(in_dword(kThresholdReg + 8) & (1u << 21), 0u) << "upper unmasked";
        EXPECT_NE(in_dword(kThresholdReg + 8) & (1u << 20), 0u) << "lower masked";
        // 92 lies between the two thresholds, so only the client at 90 may be called.
        sim_tsens_set(2, 92000);
        settle();
        ASSERT_EQ(seen_b.events.size(), 1u);
        EXPECT_TRUE(seen_a.events.empty());
        EXPECT_EQ(seen_b.events[0].eThreshold, uint32_t(TSENS_THRESHOLD_UPPER));
        EXPECT_EQ(seen_b.events[0].uSensor, 2u);
        EXPECT_EQ(seen_b.events[0].nTriggerDegC, 90);
        // The fired entry is spent: the register now holds 95 degrees.
        EXPECT_EQ((in_dword(kThresholdReg + 8) >> 10) & 0x3FF, 661u);
        sim_tsens_set(2, 96000);
        settle();
        EXPECT_EQ(seen_a.events.size(), 1u);
        // Still one: a threshold fires once and must be set again to fire again, although 96 is
        // above 90 as well.
        EXPECT_EQ(seen_b.events.size(), 1u);
        // Nothing armed any more: masked again.
        EXPECT_NE(in_dword(kThresholdReg + 8) & (1u << 21), 0u);
        // A lower threshold fires when the code falls to it.
        ASSERT_EQ(DalTsens_SetThreshold(a, 2, TSENS_THRESHOLD_LOWER, 10, Seen::record, &seen_a), TSENS_SUCCESS);
        sim_tsens_set(2, 5000);
        settle();
        // The first event is the upper one from before, so the lower one is at index 1.
        ASSERT_EQ(seen_a.events.size(), 2u);
        EXPECT_EQ(seen_a.events[1].eThreshold, uint32_t(TSENS_THRESHOLD_LOWER));
        dal_device_detach(a);
        dal_device_detach(b);
    });
}

TEST(Tsens, DisarmingAndRefusals) {
    with_sensors([] {
        // Three clients take every slot, which is what makes the next attach fail.
        dal_device_handle a = attach(), b = attach(), c = attach();
        dal_device_handle d = nullptr;
        EXPECT_NE(dal_device_attach_ex(nullptr, DAL_DEVICE_ID_TSENS, TSENS_INTERFACE_VERSION, &d), DAL_SUCCESS)
            << "a fourth client";
        Seen seen;
        ASSERT_EQ(DalTsens_SetThreshold(a, 0, TSENS_THRESHOLD_UPPER, 80, Seen::record, &seen), TSENS_SUCCESS);
        EXPECT_EQ(in_dword(kThresholdReg) & (1u << 21), 0u);
        // Disarming goes through the same call, and then a null callback is accepted.
        ASSERT_EQ(DalTsens_SetThreshold(a, 0, TSENS_THRESHOLD_UPPER, TSENS_THRESHOLD_OFF, nullptr, nullptr),
                  TSENS_SUCCESS);
        EXPECT_NE(in_dword(kThresholdReg) & (1u << 21), 0u) << "masked with nobody armed";
        TsensTempRangeType range{};
        // The limit is asked from the driver, so the maximum plus one is the first value beyond it
        // whatever the calibration gives.
        ASSERT_EQ(DalTsens_GetTempRange(a, 0, &range), TSENS_SUCCESS);
        EXPECT_LT(range.nMinDegC, -100);
        EXPECT_GT(range.nMaxDegC, 200);
        EXPECT_EQ(DalTsens_SetThreshold(a, 0, TSENS_THRESHOLD_UPPER, range.nMaxDegC + 1, Seen::record, &seen),
                  TSENS_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(DalTsens_SetThreshold(a, 0, 2, 50, Seen::record, &seen), TSENS_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(DalTsens_SetThreshold(a, 5, TSENS_THRESHOLD_UPPER, 50, Seen::record, &seen),
                  TSENS_ERROR_INVALID_PARAMETER);
        int32_t deg = 0;
        EXPECT_EQ(DalTsens_GetTemp(a, 5, &deg), TSENS_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(DalTsens_GetTemp(a, 0, nullptr), TSENS_ERROR_INVALID_PARAMETER);
        // A sensor out of range gets a different code here than from the temperature call.
        EXPECT_EQ(DalTsens_CheckCalibration(a, 7), TSENS_ERROR_UNSUPPORTED);
        uint32_t n = 0;
        EXPECT_EQ(DalTsens_GetNumSensors(a, &n), TSENS_SUCCESS);
        EXPECT_EQ(n, 5u);
        EXPECT_EQ(DalTsens_SetEnableThresholds(a, 2), TSENS_ERROR_INVALID_PARAMETER);
        // A client whose thresholds are off is not called.
        ASSERT_EQ(DalTsens_SetThreshold(b, 1, TSENS_THRESHOLD_UPPER, 60, Seen::record, &seen), TSENS_SUCCESS);
        ASSERT_EQ(DalTsens_SetEnableThresholds(b, 0), TSENS_SUCCESS);
        // The entry at 60 is still set, but a client that is switched off no longer counts when
        // the register of sensor 1 is worked out.
        EXPECT_NE(in_dword(kThresholdReg + 4) & (1u << 21), 0u);
        sim_tsens_set(1, 70000);
        settle();
        EXPECT_TRUE(seen.events.empty());
        // A detached client's thresholds go with it; its slot is free again.
        dal_device_detach(c);
        d = attach();
        EXPECT_NE(d, nullptr);
        // c was detached above and d attached afterwards, so c must not be detached a second time.
        for (dal_device_handle h : {a, b, d}) dal_device_detach(h);
    });
}

}  // namespace
