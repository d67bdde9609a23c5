// File-system time, calendar and FAT dates against python3's datetime;
// checked copies, the tokenizer and the diagnostic buffers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fs_util.h"

namespace {

// Checks the time conversions against a table that python3 computes at run time, then tests single
// edge cases and the copy, token and diagnostic helpers. One row of the table holds a time with
// its expected calendar record and FAT fields. The sweep converts each row forwards and, from 1980
// on, back again. It needs python3 on the path, and fails rather than skips when the table is too
// short.
struct Expect {
    uint32_t secs;
    time_julian j;
    uint16_t fat_date, fat_time;
};

// A sweep over the whole 32-bit range of seconds since 1970, with the days
// around every year's end and end of February (2100 is a common year) and
// the last second before 1980: python3 computes the calendar and the FAT
// fields; before 1980-01-01 the record is all zero, the FAT date 33.
std::vector<Expect> from_python() {
    // The script may not contain a single quote, because the shell command below wraps it in a
    // pair of them. The sweep's step is 13 days plus 3631 seconds, so the time of day shifts along
    // with the date.
    const char *script =
        "import datetime as d\n"
        "e = d.datetime(1970, 1, 1)\n"
        "top = 2 ** 32\n"
        "pts = set(range(0, top, 86400 * 13 + 3631))\n"
        "for y in range(1979, 2107):\n"
        "    for m, dd in ((1, 1), (2, 28), (2, 29), (3, 1), (12, 31)):\n"
        "        try:\n"
        "            day = d.datetime(y, m, dd)\n"
        "        except ValueError:\n"
        "            continue\n"
        "        for s in (0, 86399):\n"
        "            t = int((day - e).total_seconds()) + s\n"
        "            if 0 <= t < top: pts.add(t)\n"
        "pts |= {315532799, 315532800, top - 1}\n"
        "for t in sorted(pts):\n"
        "    x = e + d.timedelta(seconds=t)\n"
        "    if t < 315532800:\n"
        "        print(t, 0, 0, 0, 0, 0, 0, 0, 33, 0)\n"
        "    else:\n"
        "        print(t, x.year, x.month, x.day, x.hour, x.minute, x.second, x.weekday(),\n"
        "              ((x.year - 1980) << 9) | (x.month << 5) | x.day,\n"
        "              (x.hour << 11) | (x.minute << 5) | (x.second // 2))\n";
    std::vector<Expect> out;
    // This starts a shell, so it can succeed even where python3 is missing; the table is then
    // empty and the size check in the test reports it.
    FILE *p = popen(("python3 -c '" + std::string(script) + "'").c_str(), "r");
    if (p == nullptr) return out;
    unsigned t, y, mo, d, h, mi, s, w, fd, ft;
    // Reading ends at the first line without ten numbers, so the order of the fields must match
    // the script's print calls.
    while (std::fscanf(p, "%u %u %u %u %u %u %u %u %u %u", &t, &y, &mo, &d, &h, &mi, &s, &w, &fd, &ft) == 10) {
        out.push_back({t,
                       {uint16_t(y), uint16_t(mo), uint16_t(d), uint16_t(h), uint16_t(mi), uint16_t(s), uint16_t(w)},
                       uint16_t(fd),
                       uint16_t(ft)});
    }
    pclose(p);
    return out;
}

// Gives the calendar records one text form, which serves both to compare all their fields at once
// and to show them in failures.
std::string str(const time_julian &j) {
    char b[64];
    std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u dow %u", j.year, j.month, j.day, j.hour, j.minute,
                  j.second, j.day_of_week);
    return b;
}

TEST(FsUtilTime, CalendarAndFatConversionsAgreeWithPythonAcrossTheWholeRange) {
    const auto expects = from_python();
    ASSERT_GT(expects.size(), 4000u) << "python3 gave no table";
    int failures = 0;
    bool saw_2100_feb28 = false, saw_before_1980 = false;
    for (const Expect &e : expects) {
        time_julian j;
        fs_time_to_julian(e.secs, &j);
        // Times before 1980 become an all-zero record, which cannot be turned back, so the reverse
        // checks leave them out.
        const bool before = e.secs < FS_TIME_FAT_EPOCH;
        saw_before_1980 |= before;
        saw_2100_feb28 |= e.j.year == 2100 && e.j.month == 2 && e.j.day == 28;
        bool ok = str(j) == str(e.j) && fs_time_to_fat_date(e.secs) == e.fat_date &&
                  fs_time_to_fat_time(e.secs) == e.fat_time;
        if (!before) {
            // FAT time drops the odd second, so the way back is expected to give the even second
            // at or below the start.
            ok = ok && fs_julian_to_time(&e.j) == e.secs &&
                 fs_fat_to_time(e.fat_date, e.fat_time) == e.secs - e.secs % 2;
        }
        if (!ok) {
            ADD_FAILURE() << e.secs << ": got " << str(j) << " want " << str(e.j) << " fat "
                          << fs_time_to_fat_date(e.secs) << "/" << fs_time_to_fat_time(e.secs) << " want "
                          << e.fat_date << "/" << e.fat_time << " back " << fs_julian_to_time(&e.j);
            // Stops after eleven mismatches, since one wrong rule could fail thousands of rows.
            if (++failures > 10) break;
        }
    }
    // These two guard the table itself: without such rows the sweep would pass and prove less.
    EXPECT_TRUE(saw_2100_feb28);
    EXPECT_TRUE(saw_before_1980);
}

TEST(FsUtilTime, TwentyOneHundredHasNoTwentyNinthOfFebruary) {
    const time_julian feb28 = {2100, 2, 28, 0, 0, 0, 0}, mar1 = {2100, 3, 1, 0, 0, 0, 0};
    EXPECT_EQ(fs_julian_to_time(&mar1) - fs_julian_to_time(&feb28), 86400u);
    time_julian j;
    fs_time_to_julian(fs_julian_to_time(&feb28) + 86400, &j);
    // 1 March 2100 is day 43889, and 43890 % 7 is 0, a Monday.
    EXPECT_EQ(str(j), "2100-03-01 00:00:00 dow 0");
}

TEST(FsUtilTime, RecordsBefore1980OrWithoutAMonthGiveZero) {
    // One year too early, then a month on either side of 1 to 12.
    const time_julian cases[] = {{1979, 12, 31, 23, 59, 59, 0}, {1990, 0, 1, 0, 0, 0, 0}, {1990, 13, 1, 0, 0, 0, 0}};
    for (const time_julian &c : cases) EXPECT_EQ(fs_julian_to_time(&c), 0u) << str(c);
    EXPECT_EQ(fs_fat_to_time(0, 0), 0u);   // month 0
}

// Relies on the clock service reporting a time below the unset limit in the test build. The value
// is 1980-01-01 plus five days: 315532800 + 5 * 86400.
TEST(FsUtilTime, WithTheClockUnsetTheTimeIsTheSixthOfJanuary1980) {
    EXPECT_EQ(fs_time(), 315964800u);
    EXPECT_EQ(fs_time_ms(), 315964800000ull);
    time_julian j;
    fs_time_to_julian(fs_time(), &j);
    EXPECT_EQ(str(j), "1980-01-06 00:00:00 dow 6");
}

TEST(FsUtilCopy, CheckedCopiesCopyWithinTheirBounds) {
    char dst[8] = {};
    EXPECT_EQ(fs_memscpy(dst, sizeof dst, "abcdefgh", 8), 8u);
    EXPECT_EQ(std::memcmp(dst, "abcdefgh", 8), 0);
    // A length of 0 copies nothing but still needs valid pointers.
    EXPECT_EQ(fs_memscpy(dst, sizeof dst, "xyz", 0), 0u);
    char buf[8] = {'0', '1', '2', '3', '4', '5', '6', '7'};
    // The size 7 is the room left from the second byte on. Six bytes move up by one, so the last
    // byte, 7, stays as it was.
    EXPECT_EQ(fs_memsmove(buf + 1, 7, buf, 6), 6u);   // overlapping is fine for a move
    EXPECT_EQ(std::memcmp(buf, "00123457", 8), 0);
}

TEST(FsUtilCopyDeathTest, OverlapNullsAndLengthsPastTheDestinationAreFatal) {
    char buf[16] = {};
    // Bytes 4 to 11 and 0 to 7 share four bytes. The next line swaps the two sides, since the
    // overlap test has a condition for each direction.
    EXPECT_DEATH(fs_memscpy(buf + 4, 12, buf, 8), "fatal error: fs_util:");
    EXPECT_DEATH(fs_memscpy(buf, 12, buf + 4, 8), "fatal error: fs_util:");
    // These ranges do not overlap, so only the length, 8 against a room of 4, can stop it.
    EXPECT_DEATH(fs_memscpy(buf, 4, buf + 8, 8), "fatal error: fs_util:");
    EXPECT_DEATH(fs_memscpy(nullptr, 4, buf, 1), "fatal error: fs_util:");
    EXPECT_DEATH(fs_memscpy(buf, 4, nullptr, 1), "fatal error: fs_util:");
    EXPECT_DEATH(fs_memsmove(buf, 4, buf + 2, 8), "fatal error: fs_util:");
}

TEST(FsUtilTokens, EachTokenEndsAtASeparatorWhichWithOneMoreIsReplaced) {
    char text[] = "alpha,beta;,gamma,,,delta";
    fs_str_iter it;
    // The size includes the array's closing zero, and that is what ends "delta", as no separator
    // follows it.
    fs_str_iter_init(&it, text, sizeof text, ',', ';', '\0');
    std::vector<std::string> got;
    while (char *t = fs_str_iter_next(&it)) got.push_back(t);
    // Of three commas in a row the first two go with "gamma", the third
    // ends an empty token.
    EXPECT_EQ(got, (std::vector<std::string>{"alpha", "beta", "gamma", "", "delta"}));
    EXPECT_EQ(fs_str_iter_next(&it), nullptr);
}

TEST(FsUtilTokensDeathTest, AnIteratorWithoutItsBufferIsFatal) {
    fs_str_iter it{};
    EXPECT_DEATH(fs_str_iter_next(nullptr), "fatal error: fs_util:");
    // The zeroed iterator has a null buffer, which is refused before the length is looked at.
    EXPECT_DEATH(fs_str_iter_next(&it), "fatal error: fs_util:");
    char b[4] = "ab";
    fs_str_iter_init(&it, b, 4, ',', ',', 0);
    // Position 4 would be the normal end of this buffer; 5 lies past it.
    it.cur_posn = 5;
    EXPECT_DEATH(fs_str_iter_next(&it), "fatal error: fs_util:");
}

TEST(FsUtilDiag, RequestsAndResponsesAreKeptUpToTheirLimits) {
    fs_diag_util_reset();
    std::vector<uint8_t> req(FS_DIAG_MAX_REQUEST, 'a');
    req[3] = 0;
    req[9] = 0;
    fs_diag_util_save_request(req.data(), uint32_t(req.size()));
    // A request of exactly the largest size must be accepted.
    EXPECT_EQ(fs_diag_util_request_len(), FS_DIAG_MAX_REQUEST);
    EXPECT_EQ(fs_diag_util_count_strings(req.data(), uint32_t(req.size())), 2u);
    EXPECT_TRUE(fs_diag_util_request_len_valid(FS_DIAG_MAX_REQUEST, 4));
    EXPECT_FALSE(fs_diag_util_request_len_valid(FS_DIAG_MAX_REQUEST + 1, 4));
    EXPECT_FALSE(fs_diag_util_request_len_valid(3, 4));
    std::vector<uint8_t> big(FS_DIAG_MAX_RESPONSE + 1);
    // The length is checked before any byte is copied, so the buffer's contents play no part.
    EXPECT_DEATH(fs_diag_util_save_response(big.data(), uint32_t(big.size())), "fatal error: fs_util:");
    EXPECT_DEATH(fs_diag_util_save_request(big.data(), FS_DIAG_MAX_REQUEST + 1), "fatal error: fs_util:");
}

}  // namespace
