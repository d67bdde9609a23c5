// The protected-path registry: which paths a registration covers, the
// replacement of a callback's list, the 15-entry limit and the access
// check's normalising.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_region.h"

namespace {

// The path each call of refuse or allow received, in call order, so a test can see who was asked
// and with what.
std::vector<std::string> g_asked;

int refuse(const char *path, uint32_t) {
    g_asked.emplace_back(path);
    return 0;
}
int allow(const char *path, uint32_t) {
    g_asked.emplace_back(path);
    return 1;
}

const char *const kPrivate[] = {"/.efs_private", "/safe"};

// The registry is shared by the whole process, so each test starts from an empty one. Clearing it
// again afterwards also drops pointers to path arrays that were local to the test body.
struct Registry : ::testing::Test {
    void SetUp() override {
        core_region_reset();
        g_asked.clear();
    }
    void TearDown() override { core_region_reset(); }
};

// The only callback refuses whatever it is asked, so 0 means a registered directory covers the
// path and 1 means the callback was not asked.
TEST_F(Registry, ADirectoryCoversItselfAndWhatLiesBelowButNoLongerName) {
    core_region_cb_register(kPrivate, 2, refuse);
    struct Case {
        const char *path;
        int allowed;
    } const cases[] = {
        {"/safe", 0},
        {"/safe/", 0},
        {"/safe/sfs/x", 0},
        {"safe/a", 0},              // leading slashes do not count
        {"//safe//a", 0},
        {"/.efs_private/iter", 0},
        {"/safex", 1},              // only begins with the same letters
        {"/saf", 1},
        {"/public/safe", 1},
        {"/a/../safe/x", 0},        // normalised before the check
        {"/safe/../public", 1},
        {"/./safe", 0},
        {"/", 1},
    };
    for (const Case &c : cases) EXPECT_EQ(core_region_access_check(c.path, 1), c.allowed) << c.path;
}

TEST_F(Registry, TheCallbackSeesTheNormalisedPathAndTheFirstRefusalWins) {
    core_region_cb_register(nullptr, 0, allow);   // asked for every path
    core_region_cb_register(kPrivate, 2, refuse);
    EXPECT_EQ(core_region_access_check("/x/./../safe//k", 3), 0);
    // Normalising drops "." and lets ".." remove "x", leaving "/safe/k". It appears twice because
    // the entry without paths allows it first and the one holding "/safe" then refuses it.
    EXPECT_EQ(g_asked, (std::vector<std::string>{"/safe/k", "/safe/k"}));
    g_asked.clear();
    EXPECT_EQ(core_region_access_check("/other", 3), 1);
    // Neither private directory holds "/other", so only the entry without paths is asked.
    EXPECT_EQ(g_asked, (std::vector<std::string>{"/other"}));
}

TEST_F(Registry, RegisteringTheSameCallbackAgainReplacesItsList) {
    core_region_cb_register(kPrivate, 2, refuse);
    const char *const other[] = {"/datatx/private"};
    core_region_cb_register(other, 1, refuse);
    EXPECT_EQ(core_region_count(), 1u);
    // The old list is replaced, not extended: "/safe" is no longer covered by any entry.
    EXPECT_EQ(core_region_access_check("/safe/x", 0), 1);
    EXPECT_EQ(core_region_access_check("/datatx/private/k", 0), 0);
}

// Entries are told apart by their callback, so filling the table takes fifteen separate functions;
// one function registered repeatedly would keep a single entry.
int cb0(const char *, uint32_t) { return 0; }
int cb1(const char *, uint32_t) { return 0; }
int cb2(const char *, uint32_t) { return 0; }
int cb3(const char *, uint32_t) { return 0; }
int cb4(const char *, uint32_t) { return 0; }
int cb5(const char *, uint32_t) { return 0; }
int cb6(const char *, uint32_t) { return 0; }
int cb7(const char *, uint32_t) { return 0; }
int cb8(const char *, uint32_t) { return 0; }
int cb9(const char *, uint32_t) { return 0; }
int cb10(const char *, uint32_t) { return 0; }
int cb11(const char *, uint32_t) { return 0; }
int cb12(const char *, uint32_t) { return 0; }
int cb13(const char *, uint32_t) { return 0; }
int cb14(const char *, uint32_t) { return 0; }

TEST_F(Registry, ASixteenthCallbackAndANullOneAreIgnored) {
    const core_region_cb cbs[] = {cb0, cb1, cb2, cb3, cb4, cb5, cb6, cb7, cb8, cb9, cb10, cb11, cb12, cb13, cb14};
    const char *const dirs[] = {"/d"};
    // All share one directory list, which shows that equal paths do not merge entries.
    for (core_region_cb cb : cbs) core_region_cb_register(dirs, 1, cb);
    EXPECT_EQ(core_region_count(), 15u);
    const char *const mine[] = {"/mine"};
    // The table is full and refuse is not yet in it, so this registration is dropped; the next is
    // dropped for its null callback.
    core_region_cb_register(mine, 1, refuse);
    core_region_cb_register(mine, 1, nullptr);
    EXPECT_EQ(core_region_count(), 15u);
    // Allowed because the fifteen entries cover only "/d"; had refuse been registered, this would
    // return 0.
    EXPECT_EQ(core_region_access_check("/mine/x", 0), 1);
}

// Nothing is registered here, so a refusal can come only from the checks on the path itself.
TEST_F(Registry, ANullOrOverLongPathIsRefused) {
    EXPECT_EQ(core_region_access_check(nullptr, 0), 0);
    EXPECT_EQ(core_region_access_check(std::string(257, 'a').c_str(), 0), 0);
    // The slash and 255 letters make exactly 256 characters, the longest path accepted; the 257
    // above are one too many.
    EXPECT_EQ(core_region_access_check(("/" + std::string(255, 'a')).c_str(), 0), 1);
}

}  // namespace
