// The engine's status history fed with "$PTRV1" sentences and locations.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "system_status.h"

namespace {

// A "$PTRV1" sentence of the given number of fields after the tag, field i
// holding i + base, with a checksum.
std::string ptrv1(int fields, int base) {
    // The tag is not counted in fields, and the checksum is the fixed text "*5A" whatever the
    // values: ptrv1(3, 100) gives "$PTRV1,101,102,103*5A".
    std::string s = "$PTRV1";
    for (int i = 1; i <= fields; i++) s += "," + std::to_string(i + base);
    return s + "*5A";
}

// The history is one instance shared by the whole process, so each test creates it in SetUp and
// releases it in TearDown. Without the release, items stored by one test would still be there in
// the next.
struct StatusTest : ::testing::Test {
    // Any non-null task: the history only keeps it.
    const MsgTask *task = reinterpret_cast<const MsgTask *>(this);
    SystemStatus *status = nullptr;
    void SetUp() override {
        // A null task only looks the instance up: it gives null before one exists and the same
        // pointer after a real task has created it.
        EXPECT_EQ(SystemStatus::systemStatusInstance(nullptr), nullptr);
        status = SystemStatus::systemStatusInstance(task);
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(SystemStatus::systemStatusInstance(nullptr), status);
    }
    void TearDown() override { SystemStatus::releaseSystemStatus(); }
    bool feed(const std::string &s) { return status->feedNmeaSentence(s.c_str(), s.size()); }
};

// Sentence i carries base i * 100, and both lists keep five items with the newest in front. Bases
// 0 and 100 drop out, so the front starts with 600 + 1 = 601 and the back with 200 + 1 = 201.
TEST_F(StatusTest, SevenSentencesKeepTheNewestFive) {
    for (int i = 0; i < 7; i++) EXPECT_TRUE(feed(ptrv1(32, i * 100)));
    SystemStatusReports all;
    status->copyReport(&all, false);
    ASSERT_EQ(all.mTimeAndClock.size(), 5u);
    ASSERT_EQ(all.mRfAndParams.size(), 5u);
    EXPECT_EQ(all.mTimeAndClock.front().values[0], 601);   // field 1 of the last
    EXPECT_EQ(all.mTimeAndClock.back().values[0], 201);    // of the third
    // Time and clock: fields 1-7, 23, 24.
    EXPECT_EQ(all.mTimeAndClock.front().values[7], 623);
    EXPECT_EQ(all.mTimeAndClock.front().values[8], 624);
    // RF and parameters: fields 9-17, four zeros, fields 25-30.
    const auto &rf = all.mRfAndParams.front();
    EXPECT_EQ(rf.values[0], 609);
    EXPECT_EQ(rf.values[8], 617);
    EXPECT_EQ(rf.values[9], 0);
    EXPECT_EQ(rf.values[12], 0);
    EXPECT_EQ(rf.values[13], 625);
    EXPECT_EQ(rf.values[18], 630);

    SystemStatusReports latest;
    // With true only the newest item of a list is copied, and a list that was never fed stays
    // empty.
    status->copyReport(&latest, true);
    EXPECT_EQ(latest.mTimeAndClock.size(), 1u);
    EXPECT_TRUE(latest.mXoState.empty());
}

TEST_F(StatusTest, TheSameSentenceTwiceStoresOne) {
    EXPECT_TRUE(feed(ptrv1(32, 0)));
    EXPECT_FALSE(feed(ptrv1(32, 0)));
    SystemStatusReports all;
    status->copyReport(&all, false);
    EXPECT_EQ(all.mTimeAndClock.size(), 1u);
    EXPECT_EQ(all.mRfAndParams.size(), 1u);
}

TEST_F(StatusTest, ThirtyFieldsStoreZeroedItems) {
    // "$PTRV1" and 29 values: 30 fields.
    EXPECT_TRUE(feed(ptrv1(28, 0)));
    SystemStatusReports all;
    status->copyReport(&all, false);
    ASSERT_EQ(all.mTimeAndClock.size(), 1u);
    // The short sentence is accepted and adds an item to both lists, but none of its numbers 1 to
    // 28 is taken over.
    for (int64_t v : all.mTimeAndClock.front().values) EXPECT_EQ(v, 0);
    for (int64_t v : all.mRfAndParams.front().values) EXPECT_EQ(v, 0);
}

TEST_F(StatusTest, OtherTextsAreIgnored) {
    const std::string bad[] = {"$PTR", "$GPGGA,1,2,3", "$PTRV2,1,2"};
    for (const auto &s : bad) EXPECT_FALSE(feed(s)) << s;
    EXPECT_FALSE(status->feedNmeaSentence(nullptr, 10));
    // The first part alone would be accepted; with 4096 more characters the whole text is refused
    // and nothing is stored from its valid start.
    std::string huge = ptrv1(32, 0) + std::string(4096, ',');
    EXPECT_FALSE(feed(huge));
    SystemStatusReports all;
    status->copyReport(&all, false);
    EXPECT_TRUE(all.mTimeAndClock.empty());
}

TEST_F(StatusTest, LocationsCompareByPositionAndDefaultsFillEveryList) {
    LocPositionRecord loc{};
    PositionExtraRecord ext{};
    loc.latitude = 1;
    EXPECT_TRUE(status->feedLocation(loc, ext));
    loc.speed = 3;   // not compared
    EXPECT_FALSE(status->feedLocation(loc, ext));
    loc.altitude = 2;
    EXPECT_TRUE(status->feedLocation(loc, ext));
    // Two locations were stored above, and six defaults make eight, cut to the newest five. Equal
    // defaults are stored again each time, unlike equal locations that are fed.
    for (int i = 0; i < 6; i++) status->fillDefaultReport();
    SystemStatusReports all;
    status->copyReport(&all, false);
    EXPECT_EQ(all.mLocation.size(), 5u);
    EXPECT_FALSE(all.mLocation.front().mValid);
    EXPECT_EQ(all.mPositionFailure.size(), 5u);
    EXPECT_EQ(all.mSvHealth.size(), 5u);
}

}  // namespace
