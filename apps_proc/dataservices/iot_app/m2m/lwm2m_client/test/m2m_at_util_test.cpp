// The "+M2M" layer's parameter parsers, the texts it writes to the host and
// the id map over a file store in RAM.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "efs.h"
#include "efs_pending_testing.h"
#include "m2m_at_internal.h"

namespace {

using namespace m2m_at;

TEST(M2mAtParse, UrisTakeOneToFourNonNegativeParts) {
    struct Case {
        const char *text;
        bool ok;
        uint8_t flags;
        uint16_t obj, inst, res, rinst;
    };
    // One flag bit stands for each part present, counted from the lowest: "3" gives 1, "20000/0/1"
    // gives 7 and a four-part path gives 15. Parts may be hexadecimal, so "0x10" reads as 16. An
    // empty part, a trailing slash, a fifth part or a number beyond 16 bits refuses the text.
    const Case cases[] = {
        {"3", true, 1, 3, 0, 0, 0},
        {"20000/0/1", true, 7, 20000, 0, 1, 0},
        {"0x10/1/2/3", true, 15, 16, 1, 2, 3},
        {"1/2/3/4/5", false, 0, 0, 0, 0, 0},
        {"1/-2", false, 0, 0, 0, 0, 0},
        {"1//2", false, 0, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0, 0},
        {"a", false, 0, 0, 0, 0, 0},
        {"65536", false, 0, 0, 0, 0, 0},
        {"3/", false, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        Uri u;
        EXPECT_EQ(parse_uri(c.text, &u), c.ok) << c.text;
        // For a refused text only the verdict is compared, so callers can't rely on what the Uri
        // holds afterwards.
        if (!c.ok) continue;
        EXPECT_EQ(u.flags, c.flags) << c.text;
        EXPECT_EQ(u.obj, c.obj);
        EXPECT_EQ(u.inst, c.inst);
        EXPECT_EQ(u.res, c.res);
        EXPECT_EQ(u.rinst, c.rinst);
    }
}

TEST(M2mAtParse, ValuesFollowTheirTypes) {
    struct Case {
        uint8_t type;
        const char *text;
        bool ok;
        std::string shown;   // the value as the host reads it back
    };
    // The type number selects the syntax. Type 5 needs "0x" and a non-zero, even number of hex
    // digits. Type 6 stops at the signed 32-bit range, so -2147483648 passes and 2147483648 fails,
    // although the encoder takes 64 bits. Type 8 takes 1 but not 2, and type 9 needs both numbers
    // inside brackets.
    const Case cases[] = {
        {4, "abc", true, "abc"},
        {5, "0x01ab", true, "0x01ab"},
        {5, "0x1", false, ""},
        {5, "0x", false, ""},
        {5, "01ab", false, ""},
        {5, "0x0g", false, ""},
        {6, "42", true, "42"},
        {6, "-2147483648", true, "-2147483648"},
        {6, "2147483648", false, ""},
        {6, "4x", false, ""},
        {7, "2.5", true, "2.5"},
        {7, "x", false, ""},
        {8, "1", true, "1"},
        {8, "2", false, ""},
        {9, "[3:0]", true, ""},
        {9, "[3:]", false, ""},
        {9, "3:0", false, ""},
        {3, "1", false, ""},
    };
    for (const auto &c : cases) {
        lwm2m_data_t d{};
        EXPECT_EQ(parse_value(c.type, c.text, &d), c.ok) << int(c.type) << " " << c.text;
        // An accepted row with an empty text skips the read-back; this is how the type 9 row is
        // left to the check of its packed number below.
        if (c.ok && !c.shown.empty()) {
            std::string shown;
            EXPECT_TRUE(value_text(d, &shown));
            EXPECT_EQ(shown, c.shown);
        }
        if (c.ok && c.type == 9) {
            // The object id sits in the upper 16 bits and the instance in the lower, so "[3:0]"
            // packs to 3 * 65536 + 0 = 196608.
            EXPECT_EQ(d.value.objlink, 3u << 16);
        }
        // This runs after refused texts too, so parse_value must leave the record in a state that
        // can still be cleared.
        lwm2m_data_clear(&d);
    }
}

TEST(M2mAtParse, AttributeTextsSetTheirFlagsOrFailWhole) {
    lwm2m_attributes_t a{};
    uint8_t dim = 0;
    bool has_dim = false;
    ASSERT_TRUE(parse_attributes("pmin=10;pmax=60;gt=2.5;lt=-1;st=0.5;dim=3", &a, &dim, &has_dim));
    // The five low bits stand for pmin, pmax, gt, lt and st. dim has no bit here: it comes back
    // through its own value and the has_dim mark.
    EXPECT_EQ(a.set_bits, 0x1F);
    EXPECT_EQ(a.min_period, 10u);
    EXPECT_EQ(a.max_period, 60u);
    EXPECT_DOUBLE_EQ(a.greater_than, 2.5);
    EXPECT_DOUBLE_EQ(a.less_than, -1);
    EXPECT_DOUBLE_EQ(a.step, 0.5);
    EXPECT_TRUE(has_dim);
    EXPECT_EQ(dim, 3);
    // One bad item fails the text even when an earlier one is good, as the empty item in
    // "pmin=1;;" shows. 256 is refused because dim is held in eight bits.
    for (const char *bad : {"pmin=-1", "foo=1", "pmin", "gt=", "dim=256", "pmin=1;;"}) {
        EXPECT_FALSE(parse_attributes(bad, &a, &dim, &has_dim)) << bad;
    }
}

TEST(M2mAtParse, CodesAndResourceTypesFollowTheirTables) {
    // A CoAP code is class * 32 + detail: 65 is 2.01, 69 is 2.05, 128 is 4.00 and 160 is 5.00.
    // Acceptance goes by single codes and not by class, since 67 (2.03) is refused between 66 and
    // 68.
    for (int c : {0, 65, 66, 68, 69, 128, 131, 134, 136, 141, 143, 160}) EXPECT_TRUE(coap_code_ok(c)) << c;
    for (int c : {1, 64, 67, 127, 135, 137, 161, 255, -1}) EXPECT_FALSE(coap_code_ok(c)) << c;
    // The arguments are object, resource and value type. The same resource 3/0 passes as type 4
    // here and fails as type 6 below.
    EXPECT_TRUE(resource_type_ok(3, 0, 4));
    EXPECT_TRUE(resource_type_ok(0, 3, 5));
    EXPECT_TRUE(resource_type_ok(11, 25, 6));
    EXPECT_TRUE(resource_type_ok(15, 7, 8));
    EXPECT_FALSE(resource_type_ok(3, 0, 6));
    EXPECT_FALSE(resource_type_ok(3, 2, 4));
    EXPECT_FALSE(resource_type_ok(11, 9, 4));
    EXPECT_FALSE(resource_type_ok(20000, 1, 6));
}

TEST(M2mAtParse, UriMatchModes) {
    Uri req, in, other;
    ASSERT_TRUE(parse_uri("20000/0", &req));
    ASSERT_TRUE(parse_uri("20000/0/1", &in));
    ASSERT_TRUE(parse_uri("20000/1/1", &other));
    // In mode 0 a request covers the paths beneath it, so 20000/0 takes in 20000/0/1; mode 1
    // refuses that same pair. The order of arguments matters: the longer path doesn't match the
    // shorter one.
    EXPECT_TRUE(uri_match(req, in, 0));
    EXPECT_FALSE(uri_match(req, in, 1));
    EXPECT_FALSE(uri_match(req, other, 0));
    EXPECT_FALSE(uri_match(in, req, 0));
}

// The results are used without lwm2m_data_clear, unlike the string and opaque values in these
// tests, which are cleared after use.
lwm2m_data_t int_value(uint16_t id, int64_t v) {
    lwm2m_data_t d{};
    d.id = id;
    lwm2m_data_encode_int(v, &d);
    return d;
}

TEST(M2mAtReq, WrittenValuesCarryTheMoreMarkButTheLast) {
    lwm2m_data_t v[2] = {int_value(14, 1), int_value(15, 2)};
    Uri u;
    ASSERT_TRUE(parse_uri("3/0", &u));
    std::vector<std::string> lines;
    ASSERT_TRUE(req_text_values({2, 513, false}, u, v, 2, &lines));
    // The value's id is appended to the instance path. A line with more to follow ends in an empty
    // field and the count still to come, here ",, 1"; the last line has neither.
    EXPECT_EQ(lines, (std::vector<std::string>{"2, 513, \"3/0/14\", 6, 1,, 1\n", "2, 513, \"3/0/15\", 6, 2\n"}));
    lines.clear();
    lwm2m_data_t op{};
    op.id = 3;
    const uint8_t bytes[] = {1, 171};
    lwm2m_data_encode_opaque(bytes, 2, &op);
    ASSERT_TRUE(req_text_values({2, 7, true}, u, &op, 1, &lines));
    // With the request's third member true, the kind is written as quoted text in place of its
    // number. The bytes 1 and 171 read back as "0x01ab".
    EXPECT_EQ(lines, (std::vector<std::string>{"\"Write Replace\", 7, \"3/0/3\", 5, \"0x01ab\"\n"}));
    lwm2m_data_clear(&op);
}

TEST(M2mAtReq, LongStringsComeInPiecesWithFallingCounts) {
    lwm2m_data_t s{};
    s.id = 1;
    const std::string text(300, 'a');
    lwm2m_data_encode_string(text.c_str(), &s);
    Uri u;
    ASSERT_TRUE(parse_uri("20000/0", &u));
    std::vector<std::string> lines;
    ASSERT_TRUE(req_text_values({2, 9, false}, u, &s, 1, &lines));
    // The head takes 23 characters and the closing quote and line feed two more, so a
    // 141-character line holds at most 116 of the text. Two lines could carry 232 of the 300
    // characters, hence at least three.
    ASSERT_GE(lines.size(), 3u);
    std::string joined;
    int last_count = 1 << 30;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), 141u) << lines[i];
        const std::string head = "2, 9, \"20000/0/1\", 4, \"";
        ASSERT_EQ(lines[i].rfind(head, 0), 0u) << lines[i];
        // Searching for the next quote finds the end of the piece only because the text itself
        // contains no quotes.
        const size_t close = lines[i].find('"', head.size());
        joined += lines[i].substr(head.size(), close - head.size());
        const std::string tail = lines[i].substr(close + 1);
        if (i + 1 == lines.size()) {
            EXPECT_EQ(tail, "\n");
        } else {
            // The tail has the form ",, 2" and a line feed; skipping the two commas leaves the
            // number for stoi, which passes over the space.
            const int count = std::stoi(tail.substr(2));
            EXPECT_LT(count, last_count);
            EXPECT_EQ(count, int(lines.size() - 1 - i));
            last_count = count;
        }
    }
    EXPECT_EQ(joined, text);
    lwm2m_data_clear(&s);
}

TEST(M2mAtReq, WriteAttributesListSetAndClearedItems) {
    lwm2m_attributes_t a{};
    a.set_bits = LWM2M_ATTR_FLAG_MIN_PERIOD | LWM2M_ATTR_FLAG_GREATER_THAN;
    a.clear_bits = LWM2M_ATTR_FLAG_STEP;
    a.min_period = 10;
    a.greater_than = 2.5;
    Uri u;
    ASSERT_TRUE(parse_uri("20000/0/1", &u));
    std::vector<std::string> lines;
    ASSERT_TRUE(req_text_attributes({4, 1, false}, u, &a, &lines));
    // A set attribute is written with its value, a cleared one with its name and nothing after the
    // equals sign. Unlike the value lines, this text has no line feed.
    EXPECT_EQ(lines, (std::vector<std::string>{"4, 1, \"20000/0/1\", \"pmin=10;gt=2.5;st=;\""}));
    lwm2m_attributes_t none{};
    // With neither set nor cleared bits there is nothing to write, and the call reports false.
    EXPECT_FALSE(req_text_attributes({4, 1, false}, u, &none, &lines));
}

TEST(M2mAtReq, KindAndEventTexts) {
    EXPECT_STREQ(request_kind_text(1), "Read");
    EXPECT_STREQ(request_kind_text(13), "Delete All");
    EXPECT_EQ(request_kind_code(0), 17);
    EXPECT_STREQ(event_text(4), "Registration Completed");
    EXPECT_STREQ(event_text(17), "Ack Message");
    // An unknown event gives an empty string, not a null pointer, which EXPECT_STREQ would tell
    // apart.
    EXPECT_STREQ(event_text(99), "");
}

TEST(M2mAtGet, ValueLinesOfAReadAndLongStringPieces) {
    zvapi_Net_LWM2M_Resource_Info_t r1{}, r0{};
    r0.resource_ID = 0;
    const std::string text(300, 'm');
    lwm2m_data_encode_string(text.c_str(), &r0.value);
    r1.resource_ID = 9;
    lwm2m_data_encode_int(80, &r1.value);
    // The list order decides the output order: the string's pieces come first and the integer's
    // line last, which the checks below depend on.
    r0.next = &r1;
    zvapi_Net_LWM2M_Instance_Info_v2_t in{nullptr, 0, 2, &r0};
    zvapi_Net_LWM2M_Object_Info_v2_t o{nullptr, 3, 1, &in};
    const std::string all = value_lines("+M2MGET", &o, 100);
    std::vector<std::string> lines;
    // The split keeps the line feed on its line, so the length checks include it, and it relies on
    // the text ending with one.
    for (size_t at = 0; at < all.size();) {
        const size_t nl = all.find('\n', at);
        lines.push_back(all.substr(at, nl + 1 - at));
        at = nl + 1;
    }
    // At 100 characters a line, the 21-character head, closing quote and line feed leave at most
    // 77 for text. 300 characters therefore need at least four pieces, and the integer's line
    // makes five.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.back(), "+M2MGET:\"3/0/9\", 6, 80\r\n");
    std::string joined;
    int last = 1 << 30;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), 100u);
        const std::string head = "+M2MGET:\"3/0/0\", 4, \"";
        ASSERT_EQ(lines[i].rfind(head, 0), 0u) << lines[i];
        const size_t close = lines[i].find('"', head.size());
        joined += lines[i].substr(head.size(), close - head.size());
        // The final line belongs to the integer, so the string's last piece is at size() - 2 and
        // is the one without a count. Pieces end in a bare line feed; only the final line has
        // "\r\n".
        if (i + 2 < lines.size()) {
            const int count = std::stoi(lines[i].substr(close + 3));
            EXPECT_LT(count, last);
            last = count;
        } else {
            EXPECT_EQ(lines[i].substr(close), "\"\n");
        }
    }
    EXPECT_EQ(joined, text);
    lwm2m_data_clear(&r0.value);
}

class M2mAtIdMap : public ::testing::Test {
protected:
    void SetUp() override {
        efs_pending_reset();
        // The loaded map outlives a single test, and idmap_load refuses to load over it, so it
        // must be forgotten before a test can load its own file.
        idmap_forget_for_tests();
    }
    void TearDown() override { idmap_forget_for_tests(); }
    // "(none)" tells a missing file from an empty one. At most 256 bytes are returned, and a
    // failed read looks like an empty file.
    static std::string file() {
        const int fd = efs_open(kIdMapFile, EFS_O_RDONLY, 0);
        if (fd < 0) return "(none)";
        char buf[256];
        const int32_t n = efs_read(fd, buf, sizeof buf);
        efs_close(fd);
        return std::string(buf, n > 0 ? size_t(n) : 0);
    }
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    static void put(const std::string &text) {
        ASSERT_EQ(efs_put(kIdMapFile, text.data(), uint32_t(text.size()), EFS_O_CREAT | EFS_O_AUTODIR, 0644), 0);
    }
};

TEST_F(M2mAtIdMap, LinesParseWithTheFirstOfEqualHostResources) {
    MapObj o;
    // Host resource 1 appears twice and keeps its first partner, 5, so two pairs remain of three.
    // Hexadecimal ids are accepted, and the length is passed in by the caller.
    ASSERT_EQ(idmap_parse_line("30000-20000:1-5,1-6,2-0x7", 25, &o), 0);
    EXPECT_EQ(o.host, 30000);
    EXPECT_EQ(o.lwm2m, 20000);
    ASSERT_EQ(o.res.size(), 2u);
    EXPECT_EQ(o.res[0].lwm2m, 5);
    EXPECT_EQ(o.res[1].lwm2m, 7);
    // Low object ids are refused on either side, host 3 here and LwM2M 15 below. A broken resource
    // pair has an error of its own, kErrMapPair.
    EXPECT_EQ(idmap_parse_line("3-20000", 7, &o), kErrMapLine);
    EXPECT_EQ(idmap_parse_line("30000-15", 8, &o), kErrMapLine);
    EXPECT_EQ(idmap_parse_line("30000", 5, &o), kErrMapLine);
    EXPECT_EQ(idmap_parse_line("30000-20000:1", 13, &o), kErrMapPair);
    EXPECT_EQ(idmap_parse_line("30000-70000", 11, &o), kErrMapLine);
}

TEST_F(M2mAtIdMap, TheLoadedMapTranslatesBothWaysAndRefusesTheOtherSidesIds) {
    put("30000-20000:1-5,1-6\r\n\n");
    ASSERT_EQ(idmap_load(), 0);
    EXPECT_EQ(idmap_load(), kErrNoHandle);
    uint16_t id = 0;
    EXPECT_EQ(idmap_object(30000, Dir::ToLwm2m, &id), 0);
    EXPECT_EQ(id, 20000);
    // 20000 is the LwM2M side's name for a mapped object, so the host must say 30000 instead. An
    // id on neither side, such as 40000, passes unchanged.
    EXPECT_EQ(idmap_object(20000, Dir::ToLwm2m, &id), kErrIdRefused);
    EXPECT_EQ(idmap_object(40000, Dir::ToLwm2m, &id), 0);
    EXPECT_EQ(id, 40000);
    Uri u;
    ASSERT_TRUE(parse_uri("20000/0/5", &u));
    // Object and resource are both translated while the instance stays: 20000/0/5 becomes
    // 30000/0/1.
    ASSERT_EQ(idmap_uri(&u, Dir::ToHost), 0);
    EXPECT_EQ(uri_text(u), "30000/0/1");
    Uri none;
    EXPECT_EQ(idmap_uri(&none, Dir::ToHost), kErrParam);
    lwm2m_data_t v[1] = {int_value(5, 1)};
    // The object is named by its LwM2M id when translating towards the host, and the value ids are
    // rewritten in place.
    ASSERT_EQ(idmap_values(20000, v, 1, Dir::ToHost), 0);
    EXPECT_EQ(v[0].id, 1);
}

TEST_F(M2mAtIdMap, ABadLineFailsTheWholeLoadAndNoFileIsAnEmptyMap) {
    EXPECT_EQ(idmap_load(), 0);   // no file
    uint16_t id = 0;
    EXPECT_EQ(idmap_object(20000, Dir::ToLwm2m, &id), 0);
    put("30000-20000\n3-20000\n");
    // This load is not refused with kErrNoHandle, so the earlier one without a file did not count
    // as a loaded map. The good first line is dropped along with the bad one: 30000 then passes
    // untranslated.
    EXPECT_EQ(idmap_load(), kErrMapLine);
    EXPECT_EQ(idmap_object(30000, Dir::ToLwm2m, &id), 0);
    EXPECT_EQ(id, 30000);
}

TEST_F(M2mAtIdMap, WrittenLinesEndWithALineFeedAndANewRunTruncates) {
    // The flag marks the last line of a run. false keeps the run open for the next line to be
    // appended; after true, the next write starts the file afresh.
    ASSERT_EQ(idmap_write_line("30000-20000:1-5,1-6", false), 0);
    ASSERT_EQ(idmap_write_line("30001-20001", true), 0);
    EXPECT_EQ(file(), "30000-20000:1-5,1-6\n30001-20001\n");
    ASSERT_EQ(idmap_write_line("30002-20002", true), 0);
    EXPECT_EQ(file(), "30002-20002\n");
    // The limit is 128 characters, without the line feed. Length is checked here but syntax is
    // not: 128 ones are accepted although they form no mapping.
    EXPECT_EQ(idmap_write_line(std::string(129, '1').c_str(), true), kErrParam);
    EXPECT_EQ(idmap_write_line(std::string(128, '1').c_str(), true), 0);
}

}  // namespace
