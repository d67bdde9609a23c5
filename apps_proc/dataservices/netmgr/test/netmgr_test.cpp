// The network manager's start-up task and its start files: internal IPv6
// and the range of source ports reserved for this processor's applications.
#include <vector>

#include "memheap.h"
#include "netmgr_port_filter.h"
#include "netmgr_test_util.h"

namespace {

using namespace netmgr_test;

constexpr char kIpv6File[] = "/datatx/enable_internal_ipv6";
constexpr char kFilterFile[] = "/datatx/apps_emb_port_filter_list";

// The arguments of the last binding. The defaults differ from what the test expects, so a binder
// that was never called is noticed.
struct Bound {
    uint32_t first = 0, count = 0;
    netmgr_module_handler handler = nullptr;
};
// Global because the binder is a plain function pointer and cannot carry a context. The test
// clears it before use.
Bound g_bound;

int32_t record_binding(uint32_t first, uint32_t count, netmgr_module_handler handler) {
    g_bound = {first, count, handler};
    return 0;
}

// The test compares only the address of this function; the arguments are ignored.
int32_t dispatch(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                 uint32_t, uint32_t, uint32_t) {
    return 0;
}

TEST(NetmgrStart, TheTaskBindsTheModuleServicesStartsTheQueueAndSaysSo) {
    diag_test::capture_f3();
    run([] {
        g_bound = {};
        // The binder and the dispatcher must be in place before netmgr_dss() runs, as the binding
        // is made during that call.
        netmgr_set_service_binder(record_binding);
        netmgr_set_dss_dispatcher(dispatch);
        diag_test::drain_texts();
        netmgr_dss(0);
        EXPECT_EQ(netmgr_g.initialized, 1);
        EXPECT_EQ(g_bound.first, 66137u);
        EXPECT_EQ(g_bound.count, 30u);
        ASSERT_NE(g_bound.handler, nullptr);
        // The dispatcher set above has to reach the binder unchanged, not behind a wrapper.
        EXPECT_EQ(g_bound.handler, dispatch);
        ASSERT_NE(netmgr_g.cmdq.thread, nullptr);
        EXPECT_EQ(zvrt_thread_get_priority(netmgr_g.cmdq.thread), 49);
        EXPECT_STREQ(netmgr_g.cmdq.thread_attr.name, "netmgr_cmdq");
        EXPECT_EQ(netmgr_g.cmdq.nmax, 100);
        for (uint32_t i = 0; i < NETMGR_SM_INSTANCES; ++i) {
            EXPECT_EQ(stm2_get_current_state(&netmgr_sm[i]), NETMGR_STATE_INITED) << i;
            // The name carries the index, from "NETMGR_SM[0]" to "NETMGR_SM[11]", so a machine set
            // up in the wrong slot is caught.
            EXPECT_EQ(stm2_get_name(&netmgr_sm[i]), "NETMGR_SM[" + std::to_string(i) + "]");
        }
        for (const netmgr_store_slot &s : netmgr_g.store) {
            EXPECT_EQ(s.in_use, 0);
            EXPECT_EQ(s.store, nullptr);
        }
        const std::vector<std::string> t = diag_test::drain_texts();
        EXPECT_TRUE(has_text(t, "Net manager ZVMI module successfully initialized!"));
        EXPECT_TRUE(has_text(t, "Net manager executive control module successfully initialized!"));

        // A second run changes nothing and says why.
        netmgr_dss(0);
        const std::vector<std::string> again = diag_test::drain_texts();
        // The whole list is compared, not searched: the second run may log this one line and
        // nothing more.
        EXPECT_EQ(again, (std::vector<std::string>{"Net manager module is already initialized"}));
    });
}

TEST(NetmgrStart, InternalIpv6IsOnOnlyForAFileHoldingExactlyOne) {
    // size is given apart from bytes because one case holds a NUL, which strlen would stop at.
    struct Case {
        const char *what;
        const char *bytes;   // null: no file
        size_t size;
        uint8_t on;
    };
    // The length counts as much as the first byte: "1" followed by a line end, a second 1 or a NUL
    // is off, just like a missing file.
    const Case cases[] = {
        {"exactly 1", "1", 1, 1},       {"1 and a line end", "1\n", 2, 0}, {"no file", nullptr, 0, 0},
        {"0", "0", 1, 0},               {"11", "11", 2, 0},                {"empty", "", 0, 0},
        {"1 and a NUL", "1\0", 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        run([&] {
            if (c.bytes != nullptr) put_file(kIpv6File, std::string(c.bytes, c.size));
            netmgr_dss(0);
            // Holds for every case, since a missing or odd file must not stop the start-up.
            EXPECT_EQ(netmgr_g.initialized, 1);
            EXPECT_EQ(netmgr_g.internal_ipv6, c.on);
        });
    }
}

TEST(NetmgrStart, ThePortFilterFileGivesTheReservedRangeOrIsRefused) {
    // start and range are compared only when result is 0; in the refused cases they are fillers.
    struct Case {
        std::string text;
        int result;
        uint16_t start, range;
    };
    std::string random(1024, '\0');
    // A fixed seed gives the same bytes on every run, so a failure can be repeated. The top byte
    // is used because the low bits of such a generator repeat after short periods.
    uint32_t seed = 0x2545F491;
    for (char &c : random) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    // The range is end minus start, not a count of ports: 1024-1044 gives 20 and passes, 1024-1043
    // gives 19 and fails. The highest end is 65535, which gives 64511. Text after the second
    // number may follow a line end or a semicolon, but a leading space is refused.
    const Case cases[] = {
        {"1024-1044", 0, 1024, 20},
        {"50000-50999", 0, 50000, 999},
        {"50000-50999\n", 0, 50000, 999},
        {"2000-3000;anything", 0, 2000, 1000},
        {"1024-65535", 0, 1024, 64511},
        {"1024-1043", -2, 0, 0},   // a range of 19
        {"1000-2000", -2, 0, 0},   // the start not above 1023
        {"-", -2, 0, 0},
        {"5000", -2, 0, 0},
        {"60000-50000", -2, 0, 0},
        {"1024-99999999999", -2, 0, 0},
        {"1024-65536", -2, 0, 0},
        {"abc-def", -2, 0, 0},
        {"", -2, 0, 0},
        {"2000-2000", -2, 0, 0},
        {" 2000-3000", -2, 0, 0},
        {random, -2, 0, 0},
    };
    for (const Case &c : cases) {
        // The random text is the only one longer than 40 characters and is named instead of
        // printed as raw bytes.
        SCOPED_TRACE(c.text.size() > 40 ? "1024 random bytes" : c.text);
        run([&] {
            // 7 is a marker that no case expects as a result, so the checks below can tell that a
            // refusal left both outputs untouched.
            uint16_t start = 7, range = 7;
            // No range enabled gives -2, whether the task has not run yet or the file was refused.
            EXPECT_EQ(netmgr_get_apps_emb_port_filter_list(&start, &range), -2) << "before the task";
            put_file(kFilterFile, c.text);
            netmgr_dss(0);
            EXPECT_EQ(netmgr_g.initialized, 1);
            EXPECT_EQ(netmgr_get_apps_emb_port_filter_list(&start, &range), c.result);
            if (c.result == 0) {
                EXPECT_EQ(start, c.start);
                EXPECT_EQ(range, c.range);
            } else {
                EXPECT_EQ(start, 7);
                EXPECT_EQ(range, 7);
                EXPECT_EQ(netmgr_g.emb_filter_enabled, 0);
            }
        });
    }
}

TEST(NetmgrStart, TheRangeGetterRefusesMissingArgumentsAndATooSmallRange) {
    run([] {
        uint16_t start = 0, range = 0;
        // Nothing is enabled yet, which alone would give -2. The -1 shows that the arguments are
        // checked first.
        EXPECT_EQ(netmgr_get_apps_emb_port_filter_list(nullptr, &range), -1);
        EXPECT_EQ(netmgr_get_apps_emb_port_filter_list(&start, nullptr), -1);
        // The fields are set by hand because the file route never enables a range of 19. The
        // getter is asked only after they have been published, and it answers -1, not the -2 of a
        // disabled filter.
        netmgr_g.emb_filter_enabled = 1;
        netmgr_g.emb_start_port = 3000;
        netmgr_g.emb_range = 19;
        netmgr_publish_port_filter();
        EXPECT_EQ(netmgr_get_apps_emb_port_filter_list(&start, &range), -1);
    });
}

TEST(NetmgrStart, TheParserLogsThePortsItRead) {
    diag_test::capture_f3();
    run([] {
        diag_test::drain_texts();
        uint16_t start = 0, range = 0;
        ASSERT_EQ(netmgr_process_apps_emb_port_filter_list("50000-50999;", 12, &start, &range), 0);
        EXPECT_EQ(diag_test::drain_texts(),
                  (std::vector<std::string>{
                      "netmgr_process_apps_emb_port_filter_list:  Start Port : 50000 ",
                      "netmgr_process_apps_emb_port_filter_list:  End Port :50999 "}));
        // The parser itself reports a small range as -1; the same text read from the file ends as
        // -2 at the getter.
        ASSERT_EQ(netmgr_process_apps_emb_port_filter_list("1024-1043", 9, &start, &range), -1);
        EXPECT_TRUE(has_text(diag_test::drain_texts(), "Range Too Small"));
        // Only the bytes given are read: no terminator is needed.
        ASSERT_EQ(netmgr_process_apps_emb_port_filter_list("2000-30009999", 9, &start, &range), 0);
        EXPECT_EQ(range, 1000);
    });
}

// Takes the system heap down to blocks smaller than the filter's buffer.
std::vector<void *> starve_heap() {
    std::vector<void *> held;
    // Reserved up front so that push_back never has to grow the vector while the heap is being
    // drained.
    held.reserve(4096);
    // Starts with blocks of 16 MiB and halves the size at each refusal, so large holes are filled
    // first. It stops below 512, which leaves no room for a buffer of 1024 bytes.
    for (size_t size = size_t(1) << 24; size >= 512;) {
        void *p = sys_malloc(size);
        if (p != nullptr && held.size() < held.capacity()) {
            held.push_back(p);
        } else {
            // With the vector full the block cannot be recorded, so it goes back at once. Halving
            // the size still brings the loop to its end.
            if (p != nullptr) sys_free(p);
            size /= 2;
        }
    }
    return held;
}

TEST(NetmgrStart, WithoutMemoryForItsBufferTheFilterFileIsStillClosed) {
    run([] {
        put_file(kFilterFile, "50000-50999");
        // The descriptor the next open gets, with nothing else open.
        const int fd = efs_open(kFilterFile, EFS_O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(efs_close(fd), 0);

        std::vector<void *> held = starve_heap();
        ASSERT_EQ(sys_malloc(1024), nullptr) << "the heap refuses the buffer";
        netmgr_read_port_filter_file();
        // The heap is given back before the file is opened again, so that the checks below do not
        // run short of memory themselves.
        for (void *p : held) sys_free(p);

        EXPECT_EQ(netmgr_g.emb_filter_enabled, 0);
        const int again = efs_open(kFilterFile, EFS_O_RDONLY, 0);
        // With nothing else open the same number must come back. A descriptor left open would
        // still hold it, and this open would get another.
        EXPECT_EQ(again, fd) << "the filter file was left open";
        efs_close(again);
        // And with memory the same file is read.
        netmgr_read_port_filter_file();
        // Shows that the earlier refusal came from the lack of memory and not from the contents of
        // the file.
        EXPECT_EQ(netmgr_g.emb_filter_enabled, 1);
        EXPECT_EQ(netmgr_g.emb_start_port, 50000);
    });
}

}  // namespace
