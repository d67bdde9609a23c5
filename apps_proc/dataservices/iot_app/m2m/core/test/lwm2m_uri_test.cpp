// URIs from request paths and text paths, and back to text.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lwm2m_data.h"
#include "lwm2m_test_util.h"
#include "lwm2m_uri.h"

namespace {

using UriPath = lwm2m_test::OptionList;

// An empty path gives no segments at all, while a trailing slash gives a last empty one: "3/"
// becomes "3" and "", and "3//1" becomes "3", "" and "1". The tables need that difference.
std::vector<std::string> split(const std::string &path) {
    std::vector<std::string> out;
    if (path.empty()) return out;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        // Without a further slash the count is still huge after the subtraction, and substr cuts
        // it at the end of the text.
        out.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

// The fields are in the order in which lwm2m_uri_t is brace-initialised from them below.
struct Want {
    uint32_t flag;
    uint16_t obj, inst, res, ri;
};

// Puts all fields in one string, so a single comparison covers the whole URI and a failure prints
// both sides in full.
std::string show(const lwm2m_uri_t &u) {
    return "flag " + std::to_string(u.flag) + " /" + std::to_string(u.objectId) + "/" +
           std::to_string(u.instanceId) + "/" + std::to_string(u.resourceId) + "/" +
           std::to_string(u.resourceInstanceId);
}

// Each level includes the flags of the levels above it, as a URI cannot name a resource without
// its object and instance.
constexpr uint32_t O = LWM2M_URI_HAS_OBJECT;
constexpr uint32_t OI = O | LWM2M_URI_HAS_INSTANCE;
constexpr uint32_t OIR = OI | LWM2M_URI_HAS_RESOURCE;
constexpr uint32_t OIRR = OIR | LWM2M_URI_HAS_RES_INSTANCE;

// One empty segment may end a path but not stand inside it: "3/0/1/" is a resource, "3/0/1//" and
// "3//1" are refused. Ids stop at 65534 here. "bs" takes nothing after it, and "rd" takes one
// number, kept as the object id. With an alternate path set, object paths must begin with it,
// while "rd" goes without.
TEST(UriDecode, RequestPathsTable) {
    struct Case {
        const char *alt;
        const char *path;
        std::optional<Want> want;
    };
    const Case cases[] = {
        {nullptr, "bs", Want{LWM2M_URI_KIND_BOOTSTRAP, 0, 0, 0, 0}},
        {nullptr, "bs/1", std::nullopt},
        {"/lwm2m", "lwm2m/3/0", Want{OI, 3, 0, 0, 0}},
        {"/lwm2m", "lw/3/0", std::nullopt},
        {"/lwm2m", "", std::nullopt},
        {"/lwm2m", "lwm2m", Want{LWM2M_URI_KIND_ROOT, 0, 0, 0, 0}},
        {"/lwm2m", "lwm2m2/3", std::nullopt},
        {nullptr, "", Want{LWM2M_URI_KIND_ROOT, 0, 0, 0, 0}},
        {nullptr, "3//1", std::nullopt},
        {nullptr, "3/0/1/", Want{OIR, 3, 0, 1, 0}},
        {nullptr, "3/0/1/2", Want{OIRR, 3, 0, 1, 2}},
        {nullptr, "3/0/1/2/5", std::nullopt},
        {nullptr, "3/0/1//", std::nullopt},
        {nullptr, "3/", Want{O, 3, 0, 0, 0}},
        {nullptr, "65534/65534/65534/65534", Want{OIRR, 65534, 65534, 65534, 65534}},
        {nullptr, "65535", std::nullopt},
        {nullptr, "3/65535", std::nullopt},
        {nullptr, "12a", std::nullopt},
        {nullptr, "+3", std::nullopt},
        {nullptr, "-3", std::nullopt},
        {nullptr, "3/0/ 1", std::nullopt},
        // A segment beyond 16 bits is invalid; accumulated into 32 bits it
        // would wrap to object 3.
        {nullptr, "4294967299", std::nullopt},
        {nullptr, "65536", std::nullopt},
        {nullptr, "rd", Want{LWM2M_URI_KIND_REGISTRATION, 0, 0, 0, 0}},
        {nullptr, "rd/17", Want{LWM2M_URI_KIND_REGISTRATION | O, 17, 0, 0, 0}},
        {nullptr, "rd/17/1", std::nullopt},
        {"/lwm2m", "rd/5", Want{LWM2M_URI_KIND_REGISTRATION | O, 5, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.alt ? c.alt : "(no alt)") + " " + c.path);
        const UriPath p(split(c.path));
        // Owns the segment texts that the option list points into, so it has to outlive the decode
        // call.
        lwm2m_uri_t *u = uri_decode(c.alt, p.head());
        if (!c.want) {
            // The message is evaluated only when the check fails, which is when u is not null, so
            // the dereference does not run on a null result.
            EXPECT_EQ(u, nullptr) << show(*u);
            lwm2m_free(u);
            continue;
        }
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(show(*u), show(lwm2m_uri_t{c.want->flag, c.want->obj, c.want->inst, c.want->res, c.want->ri}));
        lwm2m_free(u);
    }
}

// Comparing over the segment's own length would accept "" and "lw"; comparing over the name's
// length alone would accept "lwm2m_". Both lengths have to match.
TEST(UriDecode, AlternatePathSegmentMustBeTheWholeName) {
    // An empty first segment, or the name's first letters, are not "/lwm2m".
    const std::vector<std::vector<std::string>> bad = {{"", "3"}, {"lw", "3"}, {"lwm2m_", "3"}, {"l"}};
    for (const auto &segs : bad) {
        const UriPath p(segs);
        lwm2m_uri_t *u = uri_decode("/lwm2m", p.head());
        EXPECT_EQ(u, nullptr) << segs[0];
        lwm2m_free(u);
    }
}

// The result counts the characters used, leading spaces and a trailing slash included, so "  /3/0"
// gives 6. The limits differ from those of request paths: 65535 is accepted as an object, resource
// or resource instance id but not as an instance id. After a fourth level even a trailing slash is
// refused.
TEST(StringToUri, TextPathsTable) {
    struct Case {
        const char *text;
        size_t used;   // 0: invalid
        Want want;
    };
    const Case cases[] = {
        {"/3", 2, {O, 3, 0, 0, 0}},
        {"/3/", 3, {O, 3, 0, 0, 0}},
        {"/3/0", 4, {OI, 3, 0, 0, 0}},
        {"/3/0/1/2", 8, {OIRR, 3, 0, 1, 2}},
        {"  /3/0", 6, {OI, 3, 0, 0, 0}},
        {"/65535", 6, {O, 65535, 0, 0, 0}},
        {"/3/65535", 0, {}},
        {"/3/0/65535/65535", 16, {OIRR, 3, 0, 65535, 65535}},
        {"/3/0/65536", 0, {}},
        {"/4294967299", 0, {}},
        {"/3//1", 0, {}},
        {"3/0", 0, {}},
        {"/", 0, {}},
        {"", 0, {}},
        {"/12a", 0, {}},
        {"/+3", 0, {}},
        {"/-3", 0, {}},
        {"/3/0/1/2/", 0, {}},
        {"/3/0/1/2/5", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        lwm2m_uri_t u{};
        const size_t n = lwm2m_stringToUri(c.text, std::strlen(c.text), &u);
        EXPECT_EQ(n, c.used);
        // The URI is compared only for valid text; what a refused call leaves in it is not pinned
        // down.
        if (c.used != 0) {
            EXPECT_EQ(show(u), show(lwm2m_uri_t{c.want.flag, c.want.obj, c.want.inst, c.want.res, c.want.ri}));
        }
    }
    lwm2m_uri_t u{};
    EXPECT_EQ(lwm2m_stringToUri(nullptr, 3, &u), 0u);
    EXPECT_EQ(lwm2m_stringToUri("/3", 2, nullptr), 0u);
}

// The buffer has to be larger than the text by at least one byte: "/3/0/1/" is 7 characters and
// fits in 8 but not in 7, and the 19 characters of the longest case need 20. A null URI prints as
// the root.
TEST(UriToString, PrintsWithTrailingSlashAndDepth) {
    struct Case {
        const lwm2m_uri_t *uri;
        size_t length;
        int result;
        const char *text;
        uint8_t depth;
    };
    const lwm2m_uri_t o3{O, 3, 0, 0, 0}, i30{OI, 3, 0, 0, 0}, r301{OIR, 3, 0, 1, 0},
        ri{OIRR, 3, 0, 1, 7}, big{OIR, 65535, 65534, 65535, 0};
    const Case cases[] = {
        {nullptr, 8, 1, "/", 0},
        {&o3, 8, 3, "/3/", 1},
        {&i30, 8, 5, "/3/0/", 2},
        {&r301, 8, 7, "/3/0/1/", 3},
        {&ri, 8, 7, "/3/0/1/", 3},   // the resource instance is not printed
        {&r301, 6, -1, "", 0},       // "/3/0/1" reaches the length less one
        {&r301, 7, -1, "", 0},
        {&big, 20, 19, "/65535/65534/65535/", 3},
        {&big, 19, -1, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<uint8_t> buf(c.length);
        // No real depth is 99, so a call that succeeds without setting the depth is noticed.
        uint8_t depth = 99;
        const int n = uri_toString(c.uri, buf.data(), buf.size(), &depth);
        ASSERT_EQ(n, c.result);
        if (n < 0) continue;
        // The text is built from the returned length, so the test does not depend on a terminator.
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), c.text);
        EXPECT_EQ(depth, c.depth);
    }
}

// Accepts 65535, which the request path decoder refuses, so that limit is not applied here.
// Leading zeros are harmless, but a sign or a letter fails the whole segment.
TEST(UriGetNumber, SegmentsTable) {
    const std::pair<const char *, int32_t> cases[] = {
        {"0", 0}, {"65535", 65535}, {"65536", -1}, {"4294967299", -1}, {"12a", -1},
        {"+3", -1}, {"-3", -1}, {"", 0}, {"00017", 17},
    };
    for (const auto &[text, want] : cases)
        EXPECT_EQ(uri_getNumber(reinterpret_cast<const uint8_t *>(text), std::strlen(text)), want) << text;
    // A null pointer is an error, whereas the empty text in the table, also of length 0, counts as
    // 0.
    EXPECT_EQ(uri_getNumber(nullptr, 0), -1);
}

}  // namespace
