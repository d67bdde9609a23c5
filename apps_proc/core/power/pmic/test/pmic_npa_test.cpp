// The regulators over the power processor: clients' key-value votes on a
// linear regulator aggregated into the active and sleep sets the power
// processor's stand-in keeps, and the PMIC client resources' modes.
#include <gtest/gtest.h>

#include <functional>

#include "glink_rpm_test_chip.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_testing.h"
#include "pmic_testing.h"
#include "rpm.h"
#include "rpm_testing.h"

using namespace rpm_test;

namespace {

constexpr uint32_t fourcc(const char *s) {
    uint32_t v = 0;
    for (int i = 0; i < 4 && s[i] != '\0'; ++i) v |= uint32_t(uint8_t(s[i])) << (8 * i);
    return v;
}

constexpr const char *kKeys[] = {"swen", "lsmd", "pcen", "pcmd", "uv", "ma", "hr", "bypa", "corn", "vfc", "vlvl", "vfl"};
constexpr uint32_t kWords = 36;

struct Vote {
    uint32_t swen, lsmd, uv, ma;
};

void buffer(const Vote &v, npa_resource_state (&out)[kWords]) {
    for (uint32_t k = 0; k < 12; ++k) {
        out[3 * k] = fourcc(kKeys[k]);
        out[3 * k + 1] = 4;
        out[3 * k + 2] = 0;
    }
    out[2] = v.swen;
    out[5] = v.lsmd;
    out[14] = v.uv;
    out[17] = v.ma;
}

// The value the power processor keeps for {set, "ldoa" id, key}; -1 when
// none.
int64_t kept(Env &env, uint32_t set, uint32_t id, const char *key) {
    // The sleep set goes to the power processor when the processor sleeps.
    if (set == RPM_SLEEP_SET) {
        const uint32_t msg = rpm_force_sync(RPM_SLEEP_SET);
        if (msg != 0) rpm_barrier(msg);
    }
    const auto sets = env.far.sets();
    auto it = sets.find({set, fourcc("ldoa"), id});
    if (it == sets.end()) return -1;
    auto k = it->second.find(fourcc(key));
    if (k == it->second.end() || k->second.size() != 4) return -1;
    return int64_t(k->second[0] | k->second[1] << 8 | k->second[2] << 16 | uint32_t(k->second[3]) << 24);
}

void with_rails(const std::function<void(Env &)> &body) {
    run([&](Env &env) {
        rpm_testing_reset();
        npa_testing_forget_all();
        ulog_testing_forget_all();
        npa_init();
        rpm_init();
        pm_testing_npa_init();
        ASSERT_EQ(npa_resource_exists("/pmic/device/ldo/A/ldo5/vec"), 0);
        ASSERT_EQ(npa_resource_exists("/pmic/client/usb_hs1"), 0);
        body(env);
        rpm_testing_reset();
    });
}

void request(npa_client_handle c, const Vote &v) {
    npa_resource_state b[kWords];
    buffer(v, b);
    npa_issue_vector_request(c, kWords, b);
}

TEST(PmicRails, VectorClientsTakeTheHighestVoltageAndTheSumOfCurrents) {
    with_rails([](Env &env) {
        npa_client_handle a = npa_create_sync_client("/pmic/device/ldo/A/ldo5/vec", "a", NPA_CLIENT_VECTOR);
        npa_client_handle b = npa_create_sync_client("/pmic/device/ldo/A/ldo5/vec", "b", NPA_CLIENT_VECTOR);
        npa_client_handle s =
            npa_create_sync_client("/pmic/device/ldo/A/ldo5/vec", "s", NPA_CLIENT_SUPPRESSIBLE_VECTOR);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_NE(s, nullptr);
        request(a, {1, 1, 1800000, 10});
        request(b, {1, 0, 1850000, 20});
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 5, "uv"), 1850000);
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 5, "ma"), 30);
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 5, "lsmd"), 1);
        EXPECT_EQ(kept(env, RPM_SLEEP_SET, 5, "uv"), 1850000);
        EXPECT_EQ(kept(env, RPM_SLEEP_SET, 5, "ma"), 30);
        // A suppressible client counts in the active set only.
        request(s, {1, 0, 2000000, 5});
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 5, "uv"), 2000000);
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 5, "ma"), 35);
        request(a, {1, 1, 1800000, 15});
        EXPECT_EQ(kept(env, RPM_SLEEP_SET, 5, "uv"), 1850000);
        EXPECT_EQ(kept(env, RPM_SLEEP_SET, 5, "ma"), 35);
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 5, "ma"), 40);
        npa_complete_request(s);
        request(b, {1, 0, 1850000, 20});
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 5, "uv"), 1850000);
        npa_destroy_client(s);
        npa_destroy_client(b);
        npa_destroy_client(a);
    });
}

TEST(PmicRails, AClientResourcesModeVotesItsRows) {
    with_rails([](Env &env) {
        npa_client_handle usb = npa_create_sync_client("/pmic/client/usb_hs1", "usb", NPA_CLIENT_REQUIRED);
        ASSERT_NE(usb, nullptr);
        npa_issue_scalar_request(usb, 1);
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 2, "swen"), 1);
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 2, "lsmd"), 1);
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 2, "uv"), 1200000);
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 5, "swen"), 1);
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 5, "lsmd"), 1);
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 5, "uv"), 1800000);
        EXPECT_EQ(kept(env, RPM_SLEEP_SET, 2, "uv"), 1200000);
        // A mode above the highest is the highest (2: the low-power mode off).
        npa_issue_scalar_request(usb, 7);
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 2, "lsmd"), 0);
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 2, "uv"), 1200000);
        npa_issue_scalar_request(usb, 0);
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 2, "swen"), 0);
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 5, "uv"), 0);
        npa_destroy_client(usb);
    });
}

}  // namespace
