/*
 * Checks the print engine from three sides: the text and return value of its own formatter, the
 * bytes that blv_printf leaves pending at the UART, and the debug switches as they pass through
 * the configuration store. The formatter tests go through fmt, which returns the stored text
 * together with the result. The UART and store tests clear the pending text or reset the store
 * first, because that state outlives a single test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "blv_print.h"
#include "blv_uart_testing.h"
#include "cms.h"
#include "cms_testing.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "memheap.h"
#include "zv_kernel_test.h"

namespace {

// Formats with the engine's own formatter into a buffer of 'size' bytes.
template <typename... Args>
std::pair<std::string, int> fmt(size_t size, const char *f, Args... args) {
    // One byte more than the formatter is told about, filled with '#'. Output without a terminator
    // would show up as a string of the full size.
    std::vector<char> buf(size + 1, '#');
    const int n = blv_snprintf(buf.data(), size, f, args...);
    return {std::string(buf.data(), strnlen(buf.data(), size)), n};
}

TEST(BlvSnprintf, ConversionsWidthsAndFlags) {
    struct Case {
        std::pair<std::string, int> got;
        const char *want;
    };
    const Case cases[] = {
        {fmt(32, "%5d|", -42), "  -42|"},
        {fmt(32, "%-5d|", 42), "42   |"},
        {fmt(32, "%05d|", -42), "-0042|"},
        {fmt(32, "%-5d|", -42), "-42  |"},
        {fmt(32, "%x", 0xFFFFFFFFu), "ffffffff"},
        {fmt(32, "%X", 0xFFFFFFFFu), "FFFFFFFF"},
        {fmt(32, "%b", 5u), "101"},
        {fmt(32, "%o", 8u), "10"},
        {fmt(40, "%b", 0xFFFFFFFFu), "11111111111111111111111111111111"},
        {fmt(32, "%u", 0xFFFFFFFFu), "4294967295"},
        {fmt(32, "%d", INT32_MIN), "-2147483648"},
        {fmt(32, "%D", -7), "-7"},
        {fmt(32, "%ld %Lu", 12, 34u), "12 34"},
        {fmt(32, "%08x", 0xBEEFu), "0000beef"},
        {fmt(32, "%c%c", 'o', 'k'), "ok"},
        {fmt(32, "[%6s]", "abc"), "[   abc]"},
        {fmt(32, "[%-6s]", "abc"), "[abc   ]"},
        {fmt(32, "[%s]", static_cast<const char *>(nullptr)), "[(null)]"},
        {fmt(32, "100%% %q"), "100% q"},
        {fmt(32, "end %"), "end "},
        {fmt(32, "end %0"), "end "},
        {fmt(32, "%d:%s:%u", 1329, "dog.c", 3u), "1329:dog.c:3"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.got.first, c.want);
        // None of these cases is cut, so the result is the text length plus 1; "101" must return
        // 4.
        EXPECT_EQ(c.got.second, int(std::strlen(c.want)) + 1) << c.want;   // counts the terminator
    }
}

TEST(BlvSnprintf, CutsAtTheDestinationSize) {
    auto r = fmt(4, "%s", "abcdef");
    EXPECT_EQ(r.first, "abc");
    EXPECT_EQ(r.second, 4);
    // Cut and uncut output can return the same number: three characters and the terminator also
    // make 4.
    r = fmt(4, "abc");   // fits exactly with its terminator
    EXPECT_EQ(r.first, "abc");
    EXPECT_EQ(r.second, 4);
    r = fmt(1, "abc");
    EXPECT_EQ(r.first, "");
    EXPECT_EQ(r.second, 1);
    // Width 8 asks for seven spaces and the digit. Six spaces fill the buffer, the last is
    // replaced by the terminator, and five remain.
    r = fmt(6, "%8d", 5);   // padding counts against the room too
    EXPECT_EQ(r.first, "     ");
    EXPECT_EQ(r.second, 6);
    r = fmt(5, "ab%s", "cdefgh");
    EXPECT_EQ(r.first, "abcd");
    EXPECT_EQ(r.second, 5);
}

// Each call has one unusable argument. The buffer must keep its old text, so not even a terminator
// may be written.
TEST(BlvSnprintf, NullOrEmptyArgumentsWriteNothing) {
    char buf[8] = "keep";
    EXPECT_EQ(blv_snprintf(nullptr, 8, "x"), 0);
    EXPECT_EQ(blv_snprintf(buf, 0, "x"), 0);
    EXPECT_EQ(blv_snprintf(buf, sizeof buf, nullptr), 0);
    EXPECT_STREQ(buf, "keep");
}

TEST(BlvPrint, PathBasename) {
    EXPECT_STREQ(blv_path_basename("a/b/c.c"), "c.c");
    EXPECT_STREQ(blv_path_basename("c.c"), "c.c");
    EXPECT_STREQ(blv_path_basename("dir/"), "");
}

TEST(BlvPrint, LinesGoToTheUartWholeThroughTheHeapWhenLong) {
    blv_uart_pending_clear();
    // The result is the length without a terminator: 8 for "[12.005]", 4 for "[CM]", 6 for "
    // hello" and 2 for the line end make 20.
    EXPECT_EQ(blv_printf("[%u.%03u][%s] hello\r\n", 12u, 5u, blv_log_module_names[BLV_LOG_CM]), 20);
    EXPECT_STREQ(blv_uart_pending_text(), "[12.005][CM] hello\r\n");

    blv_uart_pending_clear();
    // 300 characters exceed the 256-byte stack line, so this text takes the second formatting pass
    // on the heap.
    const std::string longline(300, 'z');
    EXPECT_EQ(blv_printf("%s", longline.c_str()), 300);
    EXPECT_EQ(blv_uart_pending_text(), longline);
}

TEST(BlvPrint, LongLineWithTheHeapExhaustedPrintsNothing) {
    // Take everything the system heap has, in shrinking pieces.
    std::vector<void *> held;
    // Each size is taken until it fails, then halved, down to single bytes. At size 1 the halving
    // gives 0 and ends the loop, so not even a small block is left for the long line.
    for (size_t size = 1 << 20; size >= 1; size /= 2)
        while (void *p = sys_malloc(size)) held.push_back(p);
    blv_uart_pending_clear();
    EXPECT_EQ(blv_printf("%s", std::string(300, 'q').c_str()), -1);
    EXPECT_STREQ(blv_uart_pending_text(), "");
    EXPECT_EQ(blv_printf("short %d", 1), 7);   // the stack buffer needs no heap
    // The blocks go back to the system heap so that later tests can allocate again.
    for (void *p : held) sys_free(p);
}

TEST(BlvPrint, DebugLevelsComeFromTheConfigurationStore) {
    efs_pending_reset();
    cms_testing_forget();
    zv_test::run_in_kernel([] {
        // As after a factory reset, with only the CM's switch on.
        blv_cfg_reset_default();
        cms_set_int(BLV_DEBUG_CONF, "dbg_cm", 1);
        cms_del_value(BLV_DEBUG_CONF, "dbg_gnss");
        blv_debug_level_set(BLV_LOG_GNSS, 1);   // a missing key's line is added
        // On and then off: the later call must win in the store too, since the load below reads
        // the switches back from there.
        blv_debug_level_set(BLV_LOG_KERNEL, 1);
        blv_debug_level_set(BLV_LOG_KERNEL, 0);
        // Replaces the words in memory with the stored ones, so the checks that follow prove what
        // was saved and not just what was set. The CM switch was written to the store alone and
        // becomes visible through this call.
        blv_debug_level_load();
        for (uint32_t m = 0; m < BLV_LOG_MODULE_COUNT; ++m)
            EXPECT_EQ(blv_debug_level_get(m), (m == BLV_LOG_CM || m == BLV_LOG_GNSS) ? 1u : 0u)
                << blv_log_module_names[m];
        blv_debug_level_set(BLV_LOG_KERNEL, 1);
        int v = -1;
        EXPECT_EQ(cms_get_int(BLV_DEBUG_CONF, "dbg_kernel", &v), 0);
        EXPECT_EQ(v, 1);
        EXPECT_EQ(cms_get_int(BLV_DEBUG_CONF, "dbg_gnss", &v), 0);
        EXPECT_EQ(v, 1);
        // The count itself is the first number outside the table and must read as off.
        EXPECT_EQ(blv_debug_level_get(BLV_LOG_MODULE_COUNT), 0u);
    });
    cms_testing_forget();
}

}  // namespace
