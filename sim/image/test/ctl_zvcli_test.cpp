// apps.ctl "zvcli": what a request's escapes type and how printed text
// comes back.
#include <gtest/gtest.h>

#include "ctl_zvcli.h"

namespace {

// Checks both directions of the text conversion: zvcli_ctl_unescape turns a request's escapes into
// bytes, and zvcli_ctl_reply makes printed output readable.
TEST(ZvcliCommandText, EscapesTypeTheirBytesAndBadOnesAreRefused) {
    struct Case {
        const char *text;
        bool ok;
        // A std::string, since one case holds a zero byte that would end a C string.
        std::string bytes;
    } cases[] = {
        {"Help", true, "Help"},
        {"a\\rb\\n\\t", true, "a\rb\n\t"},
        {"\\e[A", true, "\x1b[A"},
        {"\\x00\\xff\\x03", true, std::string("\0\xff\x03", 3)},
        {"back\\\\slash", true, "back\\slash"},
        {"\\x4", false, ""},
        {"\\xg0", false, ""},
        {"\\q", false, ""},
        {"end\\", false, ""},
    };
    for (const Case &c : cases) {
        // The old content shows that a success replaces the output instead of appending to it.
        std::string bytes = "stale";
        EXPECT_EQ(zvcli_ctl_unescape(c.text, bytes), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

TEST(ZvcliCommandText, RepliesDropCarriageReturnsAndShowControlBytes) {
    EXPECT_EQ(zvcli_ctl_reply("Help\r\n\n> "), "Help\n\n> \n");
    // A newline is added only where the text does not already end in one.
    EXPECT_EQ(zvcli_ctl_reply("ab\b \b"), "ab\\x08 \\x08\n");
    EXPECT_EQ(zvcli_ctl_reply(""), "\n");
    EXPECT_EQ(zvcli_ctl_reply("x\ty\n"), "x\ty\n");
}

}  // namespace
