// The manufacturing-test tree: the walk by the leading words, the argument
// patterns and their usage lines, and the rows that answer from the
// firmware environment and the GNSS report, as the console runs them.
#include "blv_mp_tool.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "blv_gnss_testing.h"
#include "blv_mp_tool_testing.h"
#include "blv_uart_testing.h"
#include "fw_env.h"
#include "fw_env_testing.h"
#include "mp_rows.h"
#include "zv_kernel_test.h"

namespace {

// Checks the command tree from the outside: tool splits a line into words, dispatches it and
// returns the text left in the UART buffer, which the tests compare in full or in part. with_tree
// gives a test an empty tree, a fresh firmware environment in RAM and a kernel to run in, and
// resets the shared state afterwards. Some tests build a small tree whose rows point at record,
// which notes its arguments in g_runs; others register the real tables. The pattern, band and IMEI
// checks are called directly, without a tree.
std::vector<std::string> g_runs;

// Stands in as a row handler and prints nothing, so printed text comes from the tree alone. The
// words are joined with a bar, "a" and "b" giving "a|b"; a call without words still adds an empty
// entry, which tells it apart from no call.
int record(int argc, char **argv) {
    std::string run;
    for (int i = 0; i < argc; ++i) run += (i > 0 ? "|" : "") + std::string(argv[i]);
    g_runs.push_back(run);
    return 0;
}

// The words typed after "mp_tool": what the tree printed.
std::string tool(const std::string &line) {
    // Splitting on white space means an empty word cannot be typed this way; the pattern test
    // passes empty words directly.
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    std::vector<char *> argv;
    // Pointers are taken in a second loop, once words is complete: growing the vector moves its
    // strings, and pointers to short ones would go stale.
    for (std::string &w : words) argv.push_back(w.data());
    // The closing null is not counted in argc, which is taken from words.
    argv.push_back(nullptr);
    // Drops what earlier commands printed, so the returned text belongs to this line alone.
    blv_uart_pending_clear();
    // Dispatch returns 0 for usage and for failed rows too, so this holds for any line; the
    // printed text is what tells the outcomes apart.
    EXPECT_EQ(mp_tool_dispatch(int(words.size()), argv.data()), 0) << line;
    return blv_uart_pending_text();
}

std::string env(const char *name) {
    char value[128];
    // The std::string is built before value goes out of scope, so the caller gets its own copy.
    return fw_getenv(name, value, sizeof value);
}

// Resumes one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

template <typename F>
void with_tree(F &&body) {
    // Resets before the body as well as after it, so that state left by an earlier test cannot
    // change the result, and nothing added here reaches the next one.
    blv_mp_tool_testing_forget();
    blv_gnss_testing::forget();
    g_runs.clear();
    // The body runs inside the kernel because dispatch takes the tree lock there. A failed ASSERT
    // leaves just the lambda it stands in, so one in the body still lets the environment be closed
    // and the resets below run.
    zv_test::run_in_kernel([&] {
        ASSERT_EQ(fw_env_testing_ram_start(), 0);
        body();
        fw_env_core_deinit();
    });
    blv_mp_tool_testing_forget();
    blv_gnss_testing::forget();
}

// The lowercase heading belongs to a single row whose arguments were refused; listings of a node
// start with "Usage:" instead.
std::string usage(const char *help) { return std::string("usage:\r\n\tmp_tool ") + help + "\r\n"; }

// Covers the word count and the content of words separately. "gps" and "GPSX" fail because list
// items must match whole and in the same case, "003" passes as the number 3, and the long run of
// nines must be refused rather than wrap round into the range.
TEST(MpToolPattern, WordsAreCheckedAgainstTheHelpText) {
    struct Case {
        const char *help;
        // Just the words after the path, since that is what dispatch hands to the check.
        std::vector<const char *> words;
        int fits;
    } cases[] = {
        {"lte wan_ip", {}, 1},
        {"lte wan_ip", {"x"}, 0},
        {"lte connect APN", {"internet"}, 1},
        {"lte connect APN", {}, 0},
        {"lte connect APN", {"a", "b"}, 0},
        {"gnss num POSITIONING_SYSTEM(GPS,GLONASS,Galileo,BeiDou)", {"Galileo"}, 1},
        {"gnss num POSITIONING_SYSTEM(GPS,GLONASS,Galileo,BeiDou)", {"gps"}, 0},
        {"gnss num POSITIONING_SYSTEM(GPS,GLONASS,Galileo,BeiDou)", {"GPSX"}, 0},
        {"gnss num POSITIONING_SYSTEM(GPS,GLONASS,Galileo,BeiDou)", {""}, 0},
        {"adc read CHANNEL(0~3)", {"0"}, 1},
        {"adc read CHANNEL(0~3)", {"3"}, 1},
        {"adc read CHANNEL(0~3)", {"003"}, 1},
        {"adc read CHANNEL(0~3)", {"4"}, 0},
        {"adc read CHANNEL(0~3)", {"-1"}, 0},
        {"adc read CHANNEL(0~3)", {"1a"}, 0},
        {"adc read CHANNEL(0~3)", {"99999999999999999999999"}, 0},
        // An empty word counts as digits: the number 0.
        {"adc read CHANNEL(0~3)", {""}, 1},
        {"x y V(1~9)", {""}, 0},
        {"led on [GROUP(0)]", {}, 1},
        {"led on [GROUP(0)]", {"0"}, 1},
        {"led on [GROUP(0)]", {"1"}, 0},
        {"led on [GROUP(0)]", {"0", "0"}, 0},
        {"gpio set PIN VALUE(0,1)", {"8", "1"}, 1},
        {"gpio set PIN VALUE(0,1)", {"8", "2"}, 0},
        {"misc read mid", {}, 1},
        {"misc read mid", {"x"}, 0},
        {"i2c send cmd bytes...", {}, 0},
        {"i2c send cmd bytes...", {"1"}, 1},
        {"i2c read I2CADDR READ_LEN [WRITE_BYTES...]", {"0x19", "1"}, 1},
        {"i2c read I2CADDR READ_LEN [WRITE_BYTES...]", {"0x19"}, 0},
        {"i2c shell I2CADDR command...", {"0x10", "a", "b", "c"}, 1},
        // A list item longer than 15 characters never matches.
        {"x y T(ABCDEFGHIJKLMNOP,Q)", {"ABCDEFGHIJKLMNOP"}, 0},
        {"x y T(ABCDEFGHIJKLMNOP,Q)", {"Q"}, 1},
    };
    for (const Case &c : cases) {
        // The check takes writable char pointers, so the literals are copied into strings that
        // live until the call is done.
        std::vector<std::string> texts(c.words.begin(), c.words.end());
        std::vector<char *> argv;
        for (std::string &t : texts) argv.push_back(t.data());
        EXPECT_EQ(blv_mp_tool_args_fit(c.help, int(argv.size()), argv.data()), c.fits)
            << c.help << " with " << argv.size() << " words";
    }
    // 64 words fit an open-ended pattern, 65 do not.
    std::vector<std::string> many(64, "1");
    std::vector<char *> argv;
    for (std::string &t : many) argv.push_back(t.data());
    // The pattern is reduced to "...", which needs one word and allows BLV_MP_TOOL_TOKENS_MAX;
    // words after the first are accepted without a check.
    EXPECT_EQ(blv_mp_tool_args_fit("i2c send cmd bytes...", 64, argv.data()), 1);
    many.push_back("1");
    argv.push_back(many.back().data());
    // Refused by the count alone, before any word is looked at.
    EXPECT_EQ(blv_mp_tool_args_fit("i2c send cmd bytes...", 65, argv.data()), 0);
}

TEST(MpToolTree, TheWalkRunsRowsOrListsWhatIsBelow) {
    // Static because the tree stores pointers to records and rows instead of copying them.
    static const blv_mp_tool_row kTop[] = {{record, "go", "top go A [B]"}};
    static const blv_mp_tool_row kInner[] = {{record, "x", "top sub x"}, {record, "y", "top sub y N(1~2)"}};
    static const blv_mp_tool_node_record kTopNode = {"top", 1, kTop};
    static const blv_mp_tool_node_record kSubNode = {"sub", 2, kInner};
    // A node without rows may have a null row table; append refuses null rows just when the count
    // is above 0.
    static const blv_mp_tool_node_record kOther = {"other", 0, nullptr};
    with_tree([&] {
        // The returned node is the parent for the next append, which is how "sub" ends up below
        // "top" and not beside it.
        blv_mp_tool_node *top = blv_list_append_node(nullptr, &kTopNode);
        ASSERT_NE(top, nullptr);
        ASSERT_NE(blv_list_append_node(top, &kSubNode), nullptr);
        ASSERT_NE(blv_list_append_node(nullptr, &kOther), nullptr);
        EXPECT_EQ(blv_list_append_node(nullptr, nullptr), nullptr);
        // A node's own rows come first, then its children in the order they were added. "other"
        // adds no line, so listing the root and listing "top" give the same text.
        const std::string all = "Usage:\r\n\tmp_tool top go A [B]\r\n\tmp_tool top sub x\r\n\tmp_tool top sub y N(1~2)\r\n";
        struct Case {
            const char *line;
            // Empty where a row ran, because record prints nothing. An unknown word after "top
            // sub" lists just the rows of sub, while "TOP" matches no node and lists from the
            // root.
            const char *printed;
            const char *run;   // the words the row got, or null
        } cases[] = {
            {"", all.c_str(), nullptr},
            {"nothing", all.c_str(), nullptr},
            {"top", all.c_str(), nullptr},
            {"top sub", "Usage:\r\n\tmp_tool top sub x\r\n\tmp_tool top sub y N(1~2)\r\n", nullptr},
            {"top sub z", "Usage:\r\n\tmp_tool top sub x\r\n\tmp_tool top sub y N(1~2)\r\n", nullptr},
            {"other", "Usage:\r\n", nullptr},
            {"top go a", "", "a"},
            {"top go a b", "", "a|b"},
            {"top go", "usage:\r\n\tmp_tool top go A [B]\r\n", nullptr},
            {"top go a b c", "usage:\r\n\tmp_tool top go A [B]\r\n", nullptr},
            {"top sub y 2", "", "2"},
            {"top sub y 3", "usage:\r\n\tmp_tool top sub y N(1~2)\r\n", nullptr},
            {"TOP go a", all.c_str(), nullptr},
        };
        for (const Case &c : cases) {
            // Cleared for each line so that the size check below proves this line ran the row
            // exactly once.
            g_runs.clear();
            EXPECT_EQ(tool(c.line), c.printed) << c.line;
            if (c.run != nullptr) {
                ASSERT_EQ(g_runs.size(), 1u) << c.line;
                EXPECT_EQ(g_runs[0], c.run) << c.line;
            } else {
                // Lines that end in a listing or a usage text must not have called the handler.
                EXPECT_TRUE(g_runs.empty()) << c.line;
            }
        }
    });
}

TEST(MpToolTree, AloneItListsAllFiftyFiveRowsAndRefusesBadArguments) {
    with_tree([&] {
        ASSERT_EQ(mp_tool_register_groups(), 0);
        // A second registration must succeed without adding nodes; if it did add them, the listing
        // below would hold 110 rows instead of 55.
        ASSERT_EQ(mp_tool_register_groups(), 0);   // once only
        const std::string all = tool("");
        // A search from the end that is limited to position 0 finds the text just when the listing
        // starts with it.
        EXPECT_EQ(all.rfind("Usage:\r\n\tmp_tool lte connect APN\r\n", 0), 0u) << all;
        EXPECT_EQ(count(all, "\tmp_tool "), 55u) << all;
        // One line end for each of the 55 rows plus one for the heading, so no stray line is
        // printed.
        EXPECT_EQ(count(all, "\r\n"), 56u);
        // The row of misc itself comes before those of its read child.
        EXPECT_NE(all.find("\tmp_tool misc default\r\n\tmp_tool misc read mid\r\n"), std::string::npos) << all;
        // The last row of the write child of misc is followed directly by the imei group, whose
        // own row precedes its write child.
        EXPECT_NE(all.find("\tmp_tool misc write chid VALUE\r\n\tmp_tool imei read\r\n\tmp_tool imei write lte IMEI\r\n"),
                  std::string::npos)
            << all;
        const std::string last = "\tmp_tool mtd erase\r\n\tmp_tool watchdog enable\r\n";
        EXPECT_EQ(all.substr(all.size() - last.size()), last);
        // Built in the order of the row table, so a row moved there fails this comparison even
        // when the count stays the same.
        std::string read_rows = "Usage:\r\n";
        for (const char *n : {"mid", "cid", "pid", "hid", "serial", "fwver", "mp_tool_dn", "imei", "krfid", "rfid", "pcbid",
                              "chid"})
            read_rows += std::string("\tmp_tool misc read ") + n + "\r\n";
        // Below misc, "read" names a child node and not a row, so the line gives a listing.
        EXPECT_EQ(tool("misc read"), read_rows);
        // The misc row itself, 12 read rows and 10 write rows make 23.
        EXPECT_EQ(count(tool("misc"), "\tmp_tool "), 23u);
        // An unknown word below lte lists the four rows of lte and nothing from other groups.
        EXPECT_EQ(count(tool("lte bogus"), "\tmp_tool lte "), 4u);
        struct Case {
            const char *line;
            const char *help;
        } refused[] = {
            {"gnss num", "gnss num POSITIONING_SYSTEM(GPS,GLONASS,Galileo,BeiDou)"},
            {"gnss num gps", "gnss num POSITIONING_SYSTEM(GPS,GLONASS,Galileo,BeiDou)"},
            {"gnss start auto", "gnss start POSITIONING_SYSTEM(AUTO)"},
            {"adc read 4", "adc read CHANNEL(0~3)"},
            {"led on 1", "led on [GROUP(0)]"},
            {"misc read mid x", "misc read mid"},
            {"imei write lte", "imei write lte IMEI"},
            {"gpio set 8", "gpio set PIN VALUE(0,1)"},
            {"i2c send", "i2c send cmd bytes..."},
        };
        // Refused lines never reach their handler, so rows that drive hardware can be listed here
        // without touching it.
        for (const Case &c : refused) EXPECT_EQ(tool(c.line), usage(c.help)) << c.line;
        EXPECT_EQ(tool("adc list"), "0:external voltage(mV)\r\n1:battery voltage(mV)\r\n"
                                    "2:external temperature(celsius)\r\n3:lte_pa temperature(celsius)\r\n");
    });
}

TEST(MpToolRows, IdentityRecordsAndBandLists) {
    with_tree([&] {
        ASSERT_EQ(mp_tool_register_groups(), 0);
        // The lines run in order on one environment and build on each other: serial is empty, then
        // written, then read back. Reading krfid after the refused allrfid lines shows that they
        // left the earlier value in place.
        struct Case {
            const char *line;
            const char *printed;
        } cases[] = {
            {"misc read serial", "serial=\r\n"},
            {"misc write serial SN0042", "serial=SN0042\r\n"},
            {"misc read serial", "serial=SN0042\r\n"},
            {"misc write pcbid P-7", "pcbid=P-7\r\n"},
            {"misc read fwver", "fwver=06.05.10.100\r\n"},
            {"misc read mp_tool_dn", "mp_tool_dn=KORVEX-512_TX__20200813.xlsx\r\n"},
            {"misc write allrfid B3B20W5", "krfid=B3B20W5\r\nrfid=B3B20W5\r\n"},
            {"misc write allrfid B45", "allrfid=invalid\r\n"},
            {"misc write allrfid T35", "allrfid=invalid\r\n"},
            {"misc write allrfid B3X", "allrfid=invalid\r\n"},
            {"misc write allrfid BC3", "allrfid=invalid\r\n"},
            // A band number of twelve digits is refused before it is taken.
            {"misc write allrfid B000000000003", "allrfid=invalid\r\n"},
            {"misc write allrfid B999999999999999999999", "allrfid=invalid\r\n"},
            {"misc read krfid", "krfid=B3B20W5\r\n"},
            {"misc write allrfid B3B20", "krfid=B3B20\r\nrfid=B3B20\r\n"},
            {"misc write rfid B2", "rfid=notsupport\r\n"},
            {"misc write rfid B20", "rfid=B20\r\n"},
            {"misc write rfid W5", "rfid=notsupport\r\n"},
            {"misc write rfid B45", "rfid=invalid\r\n"},
            {"misc write rfid B3B", "rfid=B3B\r\n"},
            {"misc read rfid", "rfid=B3B\r\n"},
            {"imei write lte 357391080123458", "imei=invalid\n\r"},
            {"imei write lte 35739108012345", "imei=invalid\n\r"},
            {"imei write lte 35739108012345A", "imei=invalid\n\r"},
        };
        // The three IMEI lines fail on the check digit, on a length of 14 and on a letter in last
        // place. The row refuses them before it writes, so the test does not change the IMEI.
        for (const Case &c : cases) EXPECT_EQ(tool(c.line), c.printed) << c.line;
        // Looks past the rows at the stored value: the last accepted allrfid line set it, and the
        // rfid writes after it must not have altered it.
        EXPECT_EQ(env("krfid"), "B3B20");
    });
}

TEST(MpToolRows, BandListsAndImeiCheckDigits) {
    // Most entries are pairs on either side of a limit, such as B44 and B45 or W9 and W10. T is
    // not one unbroken range: 34 and 39 pass but 35 does not. The last pair has the same number
    // with 11 and with 12 digits, and just the shorter one passes.
    struct Band {
        const char *text;
        bool valid;
    } bands[] = {
        {"", true},       {"B1", true},        {"B44", true},     {"B0", false},       {"B45", false},
        {"C0C21", true},  {"C22", false},      {"G14", true},     {"G15", false},      {"M28", true},
        {"M29", false},   {"T34T39", true},    {"T35", false},    {"W9", true},        {"W10", false},
        {"n71", true},    {"n72", false},      {"B", true},       {"B3B", true},       {"BB3", false},
        {"B3P", true},    {"12", true},        {"b3", false},     {"B3 B4", false},    {"B3-", false},
        {"B00000000044", true}, {"B000000000044", false},
    };
    for (const Band &b : bands) EXPECT_EQ(mp_rows::band_list_valid(b.text), b.valid) << b.text;
    // Bands are compared whole, not as text: B2 is refused against B3B20 although "B20" contains
    // it. A suffix counts, so B3P needs B3P on the other side, while the order of bands does not
    // matter, as W5B3 against B3W5 shows.
    struct Support {
        const char *rfid, *krfid;
        bool supported;
    } support[] = {
        {"B2", "B3B20", false}, {"B20", "B3B20", true}, {"B3", "B3B20", true},  {"B3P", "B3B20", false},
        {"B3P", "B3PB20", true}, {"B3", "", true},      {"B20", "B2", true},    {"B", "C1", true},
        {"W5B3", "B3W5", true},
    };
    for (const Support &s : support)
        EXPECT_EQ(mp_rows::band_list_supported(s.rfid, s.krfid), s.supported) << s.rfid << " in " << s.krfid;
    // The all-zero text passes because the sum is 0, and 9 * 0 % 10 gives the check digit 0.
    for (const char *good : {"357391080123450", "490154203237518", "000000000000000"})
        EXPECT_TRUE(mp_rows::imei_valid(good)) << good;
    // The first number has the digit sum 50, and 450 % 10 = 0, so its last digit would have to be
    // 0 and not 8. The others have a wrong check digit, 14 characters, 16 characters and a letter
    // in last place.
    for (const char *bad : {"357391080123458", "490154203237519", "49015420323751", "4901542032375180", "49015420323751X"})
        EXPECT_FALSE(mp_rows::imei_valid(bad)) << bad;
}

TEST(MpToolRows, GnssRowsCountTheLatestReport) {
    with_tree([&] {
        ASSERT_EQ(mp_tool_register_groups(), 0);
        // With no report yet, num prints 0 and cn prints null, both without a line end, unlike the
        // answers once a report exists.
        EXPECT_EQ(tool("gnss num GPS"), "GPS=0");
        EXPECT_EQ(tool("gnss cn BeiDou"), "BeiDou=null");
        // The second value of an entry is the system code, the third the signal figure and the
        // fourth the tracked flag. Three entries have code 1, but the one with 20 is not tracked,
        // so GPS counts 2 and lists 35,41.
        blv_gnss_testing::sv_report({{3, 1, 35, 1}, {7, 1, 20, 0}, {9, 1, 41, 1}, {70, 5, 28, 1}, {12, 6, 30, 1}});
        // Galileo has no entry here: num gives 0 and cn an empty list, not the null printed when
        // there is no report at all.
        struct Case {
            const char *line;
            const char *printed;
        } cases[] = {
            {"gnss num GPS", "GPS=2\r\n"},       {"gnss num GLONASS", "GLONASS=1\r\n"},
            {"gnss num Galileo", "Galileo=0\r\n"}, {"gnss cn GPS", "GPS=35,41\r\n"},
            {"gnss cn BeiDou", "BeiDou=30\r\n"},   {"gnss cn Galileo", "Galileo=\r\n"},
            // The location client of this build does not open: start and
            // clean fail, stop of a GNSS not started passes.
            {"gnss start AUTO", "FAIL\r\n"},     {"gnss clean AUTO", "FAIL\r\n"},
            {"gnss stop AUTO", "OK\r\n"},
        };
        // Order matters for the last lines: the failed start must leave the started flag false, or
        // the stop after it would try to stop the receiver instead of answering OK at once.
        for (const Case &c : cases) EXPECT_EQ(tool(c.line), c.printed) << c.line;
    });
}

}  // namespace
