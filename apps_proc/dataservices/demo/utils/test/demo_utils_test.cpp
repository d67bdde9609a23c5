// The demos' line reader over files of the RAM file store, their console
// print and their list.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "blv_uart_testing.h"
#include "demo_utils.h"
#include "diag_test_util.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "timer_test_util.h"

namespace {

// Checks the demo services by what they leave behind: returned lengths and capacities, pending
// port text, list links, virtual time and decoded log messages. The reader tests begin with this
// helper, which rewrites one file and reopens it read-only, so reading starts at the first byte
// and the test must close the descriptor. The print and log tests empty or capture their sink
// first, so that what they compare is their own output.
int file_with(const std::string &content) {
    efs_pending_reset();
    const int w = efs_open("/datatx/lines", EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0644);
    EXPECT_GE(w, 0);
    if (!content.empty()) {
        EXPECT_EQ(efs_write(w, content.data(), uint32_t(content.size())), int32_t(content.size()));
    }
    efs_close(w);
    return efs_open("/datatx/lines", EFS_O_RDONLY, 0);
}

TEST(DemoReadLine, LinesComeBackAsGetlineGivesThem) {
    struct Case {
        const char *name;
        std::string content;
        std::vector<std::string> lines;
    } cases[] = {
        {"two lines", "a b\nc\n", {"a b\n", "c\n"}},
        {"last line without a line feed", "one\ntwo", {"one\n", "two"}},
        {"carriage returns left out", "x\r\ny\r\n", {"x\n", "y\n"}},
        {"empty lines", "\n\n", {"\n", "\n"}},
        {"empty file", "", {}},
        {"300 characters", std::string(300, 'q') + "\n", {std::string(300, 'q') + "\n"}},
    };
    for (const Case &c : cases) {
        const int fd = file_with(c.content);
        ASSERT_GE(fd, 0);
        char *buffer = nullptr;
        uint32_t capacity = 0;
        std::vector<std::string> got;
        // One buffer and one capacity serve the whole file, so a line is also read into a buffer
        // that an earlier line allocated or grew. The -1 at end of file ends the loop.
        for (int32_t n; (n = demo_read_line(&buffer, &capacity, fd)) >= 0;) {
            EXPECT_EQ(size_t(n), strlen(buffer)) << c.name;
            EXPECT_LT(uint32_t(n), capacity) << c.name;
            got.emplace_back(buffer, size_t(n));
        }
        EXPECT_EQ(got, c.lines) << c.name;
        // 300 characters and the line feed make 301, and the NUL makes 302 bytes: 128 grows to 256
        // and then to 384.
        if (c.content.size() == 301) {
            EXPECT_EQ(capacity, 384u);
        }
        free(buffer);
        efs_close(fd);
    }
}

TEST(DemoReadLine, BadArgumentsReadNothing) {
    const int fd = file_with("line\n");
    char *buffer = nullptr;
    uint32_t capacity = 0;
    EXPECT_EQ(demo_read_line(nullptr, &capacity, fd), -1);
    EXPECT_EQ(demo_read_line(&buffer, nullptr, fd), -1);
    EXPECT_EQ(demo_read_line(&buffer, &capacity, -1), -1);
    // The refused calls must return before the allocation as well as before the read.
    EXPECT_EQ(buffer, nullptr);
    // the line is still there for a good call, into the caller's own buffer
    char *own = static_cast<char *>(malloc(4));
    uint32_t own_capacity = 4;
    // With four bytes, storing 'e' as the fourth character would leave no room for the NUL, so the
    // buffer grows by 128 to 132. Getting all five characters also proves that the refused calls
    // consumed nothing.
    EXPECT_EQ(demo_read_line(&own, &own_capacity, fd), 5);
    EXPECT_STREQ(own, "line\n");
    EXPECT_EQ(own_capacity, 132u);
    free(own);
    efs_close(fd);
}

TEST(DemoPrint, TextIsCutAtItsLengthOrNulAndGainsACarriageReturn) {
    blv_uart_pending_clear();
    // "Failed to Start App 0" is exactly 21 characters, so the length ends this text, while the
    // NUL ends the next one.
    demo_print_text(21, "Failed to Start App 0 and more");
    demo_print_text(10, "ab");
    EXPECT_EQ(demo_printf("%d-%s", 7, "x"), 3);
    // An empty result prints nothing, not even the carriage return, which is why the expected text
    // below shows no extra one.
    EXPECT_EQ(demo_printf("%s", ""), 0);
    EXPECT_EQ(demo_printf("%s", std::string(400, 'w').c_str()), 255);
    EXPECT_EQ(std::string(blv_uart_pending_text()),
              "Failed to Start App 0\rab\r7-x\r" + std::string(255, 'w') + "\r");
    blv_uart_pending_clear();
}

TEST(DemoList, ItemsComeOutInTheOrderTheyWentIn) {
    struct Item {
        void *link;
        int value;
    } items[3] = {{nullptr, 1}, {nullptr, 2}, {nullptr, 3}};
    demo_list list = {};
    // A get on an empty list must leave the unsigned count alone, since a decrement from 0 would
    // wrap to its largest value.
    EXPECT_EQ(demo_list_get(&list), nullptr);
    EXPECT_EQ(list.count, 0u);
    for (Item &i : items) EXPECT_EQ(demo_list_put(&list, &i), &list);
    EXPECT_EQ(list.count, 3u);
    for (int v = 1; v <= 3; ++v) {
        auto *i = static_cast<Item *>(demo_list_get(&list));
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(i->value, v);
        // The link is cleared on the way out, so the item no longer points at one still in the
        // list.
        EXPECT_EQ(i->link, nullptr);
    }
    EXPECT_EQ(list.head, nullptr);
    // If tail still named the last item, the next put would link behind it instead of setting
    // head.
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(demo_list_get(&list), nullptr);
}

// Uptime in milliseconds and its split into seconds and milliseconds agree,
// and a sleep of 61,500 ms moves it by that much (virtual time).
TEST(DemoTime, UptimeSplitsIntoSecondsAndMillisecondsAndFollowsASleep) {
    timer_test::with_timers([] {
        uint32_t before[2] = {};
        const uint32_t t0 = demo_uptime_ms(before);
        EXPECT_EQ(before[0] * 1000u + before[1], t0);
        EXPECT_LT(before[1], 1000u);
        demo_sleep_ms(61500);
        uint32_t after[2] = {};
        const uint32_t t1 = demo_uptime_ms(after);
        EXPECT_EQ(after[0] * 1000u + after[1], t1);
        EXPECT_GE(t1 - t0, 61500u);
        // The sleep may end up to 20 ms late, but by the check above never early.
        EXPECT_LE(t1 - t0, 61520u);
        // With no sleep between the two queries virtual time has not moved a millisecond, and a
        // null split is accepted.
        EXPECT_EQ(demo_uptime_ms(nullptr) - t1, 0u);
        demo_sleep_us(2000);
        EXPECT_GE(demo_uptime_ms(nullptr) - t1, 2u);
    });
}

// The host decoder reads the demos' line as a message of subsystem 65 under
// the caller's file base name, line and level; the text never exceeds the
// 511 characters formatted.
TEST(DemoDiag, ALogLineIsAMessageOfTheDemosSubsystem) {
    diag_test::capture_f3();
    demo_diag_printf("apps/demo/multi_app_test.c", 321, 8, "App %d: %s", 1, "ready");
    demo_diag_printf("multi_app_test.c", 7, 4, "%s", std::string(700, 'L').c_str());
    // A null format sends nothing, so three calls leave two messages.
    demo_diag_printf("multi_app_test.c", 8, 4, nullptr);
    const std::vector<diag_decode::Message> got = diag_test::drain_messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].ss_id, 65u);
    EXPECT_EQ(got[0].line, 321u);
    EXPECT_EQ(got[0].level, 8u);
    EXPECT_EQ(got[0].file, "multi_app_test.c");
    EXPECT_EQ(got[0].text, "App 1: ready");
    EXPECT_EQ(got[1].line, 7u);
    // The exact length is left open: the check accepts whatever part of the 700 characters
    // arrives, up to 511, as long as it is made of the same letter.
    EXPECT_LE(got[1].text.size(), 511u);
    EXPECT_EQ(got[1].text, std::string(got[1].text.size(), 'L'));
}

}  // namespace
