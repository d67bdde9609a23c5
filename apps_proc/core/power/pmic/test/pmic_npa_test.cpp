// The regulators over the power processor: clients' key-value votes on a
// linear regulator aggregated into the active and sleep sets the power
// processor's stand-in keeps, and the PMIC client resources' modes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "glink_test_chip.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_testing.h"
#include "pmic_testing.h"
#include "rpm.h"
#include "rpm_testing.h"

using namespace rpm_test;

namespace {

// The first character goes into the lowest byte and a shorter name is padded with zeros: "uv"
// becomes 0x7675. The loop stops at the terminator, so a two-letter key is not read past its end.
constexpr uint32_t fourcc(const char *s) {
    uint32_t v = 0;
    for (int i = 0; i < 4 && s[i] != '\0'; ++i) v |= uint32_t(uint8_t(s[i])) << (8 * i);
    return v;
}

// The order fixes where each value lies in a request: key k takes words 3k to 3k + 2, and the 12
// keys make the 36 of kWords. Moving a key here means changing the indices in buffer().
constexpr const char *kKeys[] = {"swen", "lsmd", "pcen", "pcmd", "uv", "ma", "hr", "bypa", "corn", "vfc", "vlvl", "vfl"};
constexpr uint32_t kWords = 36;

// The keys the tests vary; the other eight go out as 0.
struct Vote {
    uint32_t swen, lsmd, uv, ma;
};

// Each key is a triple of name, length in bytes and value, so key k's value is word 3k + 2: uv is
// key 4 and lands in word 14, ma is key 5 and lands in word 17. The array is taken by reference
// with its size, so a buffer of another length does not compile.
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
int64_t kept(Env &env, uint32_t set, uint32_t id, const char *key, const char *type = "ldoa") {
    // The sleep set goes to the power processor when the processor sleeps.
    if (set == RPM_SLEEP_SET) {
        // Sends the pending sleep set now instead of waiting for a real sleep. A nonzero message
        // number is waited for, so that the far side's sets are current when read below.
        const uint32_t msg = rpm_force_sync(RPM_SLEEP_SET);
        if (msg != 0) rpm_barrier(msg);
    }
    const auto sets = env.far.sets();
    auto it = sets.find({set, fourcc(type), id});
    // -1 for a missing entry differs from a kept 0. The 64-bit return leaves room for it beside
    // every 32-bit value.
    if (it == sets.end()) return -1;
    auto k = it->second.find(fourcc(key));
    if (k == it->second.end() || k->second.size() != 4) return -1;
    // The lowest byte comes first: 40 77 1B 00 is 0x1B7740, or 1800000. The top byte is widened to
    // unsigned before its shift, as a value of 0x80 or more would not fit a signed int.
    return int64_t(k->second[0] | k->second[1] << 8 | k->second[2] << 16 | uint32_t(k->second[3]) << 24);
}

// Old resources and messages are dropped before the layers come up, and the rails are defined
// last, on top of both. A fatal check inside the body returns from the body alone, so the reset
// after it still runs.
void with_rails(const std::function<void(Env &)> &body) {
    run([&](Env &env) {
        rpm_testing_reset();
        npa_testing_forget_all();
        ulog_testing_forget_all();
        npa_init();
        rpm_init();
        pm_testing_npa_init();
        // 0 means the resource is there; without it the body would have nothing to create clients
        // on.
        ASSERT_EQ(npa_resource_exists("/pmic/device/ldo/A/ldo5/vec"), 0);
        ASSERT_EQ(npa_resource_exists("/pmic/client/usb_hs1"), 0);
        body(env);
        rpm_testing_reset();
    });
}

// Sends the full set of keys, so a client's new vote takes the place of its whole earlier one and
// is not added to it.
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
        // The highest of 1800000 and 1850000, the sum 10 + 20, and an lsmd of 1 because one client
        // asks for it although the other votes 0.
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
        // The new vote of 15 reaches both sets. The sleep set is 15 + 20 = 35 without the
        // suppressible client, the active set 15 + 20 + 5 = 40; the voltage tells the sets apart
        // as well.
        EXPECT_EQ(kept(env, RPM_SLEEP_SET, 5, "uv"), 1850000);
        EXPECT_EQ(kept(env, RPM_SLEEP_SET, 5, "ma"), 35);
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 5, "ma"), 40);
        // Ends the suppressible client's vote while the client lives on. The highest voltage left
        // is 1850000, checked after another client repeats its vote.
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
        // One scalar mode stands for votes on two regulators, 2 and 5, each with its own voltage.
        // The client is a required one, so the sleep set carries the vote too.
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
        // Mode 0 votes zeros and does not remove the entry: a removed one would read -1 here.
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 2, "swen"), 0);
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 5, "uv"), 0);
        npa_destroy_client(usb);
    });
}

// A buffer of a kind's keys, each 0 but those given.
std::vector<npa_resource_state> kvps(const std::vector<const char *> &keys,
                                     const std::vector<std::pair<const char *, uint32_t>> &values) {
    std::vector<npa_resource_state> b;
    for (const char *k : keys) {
        uint32_t v = 0;
        // Compared as strings, since comparing the pointers would not compare the text. A name
        // given twice takes its last value, and one that is not among the kind's keys is dropped.
        for (const auto &[name, value] : values)
            if (std::string(name) == k) v = value;
        b.insert(b.end(), {fourcc(k), 4, v});
    }
    return b;
}

// The other rail kinds fold their keys as a linear regulator's: a
// switched-mode regulator's frequency goes with the higher reason (the
// lowest one asked for when neither gives a reason); a clock buffer's enable
// is the highest, its pin control OR-ed.
TEST(PmicRails, SwitchedModeRegulatorsAndClockBuffersFoldTheirKeys) {
    with_rails([](Env &env) {
        pm_testing_npa_forget_rails();
        // The type "smpa" and the number 1 name the entry on the power processor, and are what
        // kept() is asked for below.
        ASSERT_EQ(pm_testing_npa_define_remote(PM_NPA_RAIL_SMPS, "/pmic/device/smps/A/smps1/vec", "smpa", 1), 0);
        ASSERT_EQ(pm_testing_npa_define_remote(PM_NPA_RAIL_CLK_BUFF, "/pmic/device/clk/A/clk2/vec", "clka", 2), 0);
        const std::vector<const char *> smps = {"swen", "ssmd", "pcen", "pcmd", "uv",   "ma",   "freq", "resn",
                                                "qm",   "bypa", "corn", "vfc",  "hr",   "vlvl", "vfl"};
        npa_client_handle a = npa_create_sync_client("/pmic/device/smps/A/smps1/vec", "a", NPA_CLIENT_VECTOR);
        npa_client_handle b = npa_create_sync_client("/pmic/device/smps/A/smps1/vec", "b", NPA_CLIENT_VECTOR);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        auto ask = [](npa_client_handle c, const std::vector<npa_resource_state> &v) {
            npa_issue_vector_request(c, uint32_t(v.size()), const_cast<npa_resource_state *>(v.data()));
        };
        // Neither vote has a reason, so the lower frequency, 3 of 5 and 3, is kept. pcen comes
        // from this client and pcmd from the other, so each must survive the other's 0.
        ask(a, kvps(smps, {{"swen", 1}, {"uv", 1000000}, {"ma", 100}, {"freq", 5}, {"pcen", 1}}));
        ask(b, kvps(smps, {{"swen", 1}, {"uv", 1100000}, {"ma", 50}, {"freq", 3}, {"pcmd", 2}}));
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 1, "uv", "smpa"), 1100000);
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 1, "ma", "smpa"), 150);
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 1, "freq", "smpa"), 3);
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 1, "pcen", "smpa"), 1);
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 1, "pcmd", "smpa"), 2);
        // A reason brings its frequency; the reasons are OR-ed.
        ask(a, kvps(smps, {{"swen", 1}, {"uv", 1000000}, {"freq", 7}, {"resn", 2}}));
        // Reason 2 outranks the other client's 0, so its frequency 7 wins although 3 is lower.
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 1, "freq", "smpa"), 7);
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 1, "resn", "smpa"), 2);
        // Reason 4 is above 2, so the frequency goes back to 3, while the reasons kept are 2 | 4 =
        // 6.
        ask(b, kvps(smps, {{"swen", 1}, {"uv", 1100000}, {"freq", 3}, {"resn", 4}}));
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 1, "freq", "smpa"), 3);
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 1, "resn", "smpa"), 6);

        const std::vector<const char *> clk = {"swen", "pcen"};
        npa_client_handle c = npa_create_sync_client("/pmic/device/clk/A/clk2/vec", "c", NPA_CLIENT_VECTOR);
        npa_client_handle d = npa_create_sync_client("/pmic/device/clk/A/clk2/vec", "d", NPA_CLIENT_VECTOR);
        ASSERT_NE(c, nullptr);
        ASSERT_NE(d, nullptr);
        ask(c, kvps(clk, {{"swen", 1}}));
        ask(d, kvps(clk, {{"pcen", 1}}));
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 2, "swen", "clka"), 1);
        EXPECT_EQ(kept(env, RPM_ACTIVE_SET, 2, "pcen", "clka"), 1);
        // The clients go before the rails they were created on are forgotten.
        for (npa_client_handle h : {d, c, b, a}) npa_destroy_client(h);
        pm_testing_npa_forget_rails();
    });
}

}  // namespace
