// The USB logs: kinds and their ULogs, writers, names, records, counters,
// state bytes, the DUN data log, the watchdogs and the dump.
#include "hsu_log.h"
#include "hsu_log_svc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ulog_core.h"
#include "diag_test_util.h"
#include "hsu_log_testing.h"
#include "hsu_os_testing.h"
#include "hw_io.h"
#include "jos.h"
#include "ulog_testing.h"

namespace {

using hsu_os_test::kStackPool;
using hsu_os_test::kStackPoolSize;
using testing::ExitedWithCode;

// The stack's memory up and the logs started as the USB start-up does.
template <typename F>
void run(F body, hsu_log_start_config cfg = {}) {
    // An ASSERT that fails in the body returns from the body alone, so the tear-down below still
    // runs. The jos_init check returns from this lambda and skips both the body and the tear-down.
    hsu_os_test::run([&] {
        hsu_os_test::start_os();
        // The first pool gets the simulated stack memory, reached through its virtual address; the
        // remaining regions stay zeroed.
        const jos_mem_region p[JOS_MEM_POOLS] = {{sim_phys_to_virt(kStackPool), kStackPool, kStackPoolSize}, {}};
        ASSERT_EQ(jos_init(p), 0);
        hsu_log_test::reset();   // the logs made in the start's order
        hsu_log_start(&cfg);
        body();
        jos_uninit();
        // The OS layer's stop is fatal while a sync object is taken, so a body that leaks one ends
        // the test here.
        hsu_os_abstract_uninit();
    });
}

// The rows are in rising kind order, which the running total below relies on. The sizes add up to
// 60416 bytes, and the audio and network logs must not be part of that sum.
TEST(HsuLogStart, TheDefaultLogsExistWithTheirNamesAndSizes) {
    struct Row {
        const char *name;
        uint32_t kind, size;
    } rows[] = {
        {"usb_bam", 16, 2048},   {"usb_bus", 17, 4096},   {"usb_data", 18, 16384},
        {"usb_udc_ctrl", 19, 1024}, {"usb_udc", 20, 2048},  {"usb_ser4", 21, 1024},
        {"usb_reg", 22, 16384},  {"usb_dbg_e", 24, 1024}, {"usb_eng", 25, 16384},
    };
    run([&] {
        uint32_t total = 0;
        for (const Row &r : rows) {
            SCOPED_TRACE(r.name);
            ulog_handle h = ulog_core_find(r.name);
            ASSERT_NE(h, nullptr);
            // The kind and the name must lead to the same ULog, so neither lookup can pass with a
            // log of its own.
            EXPECT_EQ(hsu_log_handle(r.kind), h);
            EXPECT_STREQ(hsu_log_kind_name(r.kind), r.name);
            EXPECT_EQ(ulog_testing_buffer_size(h), r.size);
            total += r.size;
        }
        EXPECT_EQ(hsu_log_total_bytes(), total);
        // The audio log is there only with its function; the network
        // instances' logs come on first use.
        EXPECT_EQ(ulog_core_find("usb_audio"), nullptr);
        EXPECT_EQ(ulog_core_find("usb_zvmi_if_3"), nullptr);
        hsu_log_create(3);
        EXPECT_NE(ulog_core_find("usb_zvmi_if_3"), nullptr);
        // The text stops before the total, so this checks that the kind 3 log announced itself in
        // its own log, whatever had been allocated by then.
        EXPECT_TRUE(hsu_os_test::logged(3, "ulog_type usb_zvmi_if_3, total_ulog "));
        // Each log reports the total reached when it was made: 2048 for usb_bam, plus 4096 for
        // usb_bus, plus 16384 for usb_data gives 22528. A change in the order of creation or in
        // one of these sizes breaks this line.
        EXPECT_TRUE(hsu_os_test::logged(HSU_LOG_DATA, "ulog_type usb_data, total_ulog 22528, init_success"));
    });
}

// The kind asks for 16 bytes but the buffer comes out at 64, so the size in the kind table and the
// real buffer are checked separately.
TEST(HsuLogStart, TheAudioLogComesWithItsFunction) {
    hsu_log_start_config cfg{};
    cfg.audio_present = 1;
    run([] {
        ulog_handle h = ulog_core_find("usb_audio");
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(hsu_log_kind_size(HSU_LOG_AUDIO), 16u);
        EXPECT_EQ(ulog_testing_buffer_size(h), 64u);   // the least ULog makes
    }, cfg);
}

TEST(HsuLogWriters, LinesCarryTheFunctionTheirArgumentsAndNamesFromTheTable) {
    run([] {
        // The result is dropped on purpose: this call takes out what the start-up wrote, so that
        // the comparison below sees the six lines of this test and no others.
        hsu_os_test::log_lines(HSU_LOG_UDC);
        // The macro puts the calling function's name in front; the plain writers below do not, as
        // the expected lines show.
        HSU_ULOG(HSU_LOG_UDC, "DCD, connection_speed %u", 2u);
        hsu_log_3(HSU_LOG_UDC, "three %u %u %u", 1, 2, 3);
        // A name is given as a group's base plus an offset: the speed group with offset 2 gives
        // SPEED_HIGH. The two numbers are added before the table is read.
        hsu_log_name_value(HSU_LOG_UDC, "%s, value %u", HSU_LOG_NAME_SPEED, 2, 7);
        hsu_log_name_name(HSU_LOG_UDC, "%s then %s", HSU_LOG_NAME_NOTIFY, 0, HSU_LOG_NAME_GET_DESC, 17);
        hsu_log_name_3values(HSU_LOG_UDC, "%s %u %u %u", HSU_LOG_NAME_CHP9_REQ, 13, 4, 5, 6);
        // The string counts as one of the seven arguments, so six numbers follow it.
        hsu_log_str_7(HSU_LOG_UDC, "%s %u %u %u %u %u %u", "seven", 2, 3, 4, 5, 6, 7);
        const std::vector<std::string> lines = hsu_os_test::log_lines(HSU_LOG_UDC);
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "operator(), DCD, connection_speed 2",   // the writing function: the lambda
                             "three 1 2 3",
                             "SPEED_HIGH, value 7",
                             "NOTIFY_DEVICE_CONNECT then GET_DEVICE_DESCRIPTOR_OUT_OF_ULOG",
                             "HSU_CHP9_OUT_OF_CMD 4 5 6",
                             "seven 2 3 4 5 6 7",
                         }));
        // Both ends of the name table: 0 and 115 are valid, while index 116 is the fatal case in
        // the next test.
        EXPECT_STREQ(hsu_log_name(0), "EMPTY");
        EXPECT_STREQ(hsu_log_name(115), "UDC_CTRL_EVT_CORE_REQ");
    });
}

// Each row holds a lambda without captures, which converts to a plain function pointer. The calls
// end the process, so each one needs a child process of its own.
TEST(HsuLogDeathTest, BadKindsFormatsStringsAndNamesAreFatal) {
    struct Row {
        const char *what;
        void (*write)();
    } rows[] = {
        {"kind 26", [] { hsu_log_0(26, "x"); }},
        {"null format", [] { hsu_log_1(HSU_LOG_BUS, nullptr, 1); }},
        {"null string", [] { hsu_log_str_1(HSU_LOG_BUS, "%s", nullptr); }},
        {"name 116", [] { hsu_log_name_1(HSU_LOG_BUS, "%s", HSU_LOG_NAME_UDC_CTRL_EVT, 5); }},
        {"event 65", [] { hsu_log_count_event(65, 0); }},
        {"event 0", [] { hsu_log_count_event(0, 0); }},
        {"state byte 5", [] { hsu_log_state_set(5, 1); }},
        {"null snapshot", [] { hsu_log_state_snapshot(nullptr); }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The whole start-up runs inside the death-test child, so the parent's state is untouched
        // and the next row starts afresh. The message must name the log module, or a fatal error
        // from elsewhere would pass.
        EXPECT_EXIT(run([&] { r.write(); }), ExitedWithCode(SIM_EXIT_RESET), "fatal error: hsu_log");
    }
}

TEST(HsuLogCounters, CountOnlyCoreZeroAndKeepTheLastEightStamps) {
    run([] {
        for (int i = 0; i < 3; ++i) hsu_log_count_event(5, 0);
        hsu_log_count_event(5, 1);   // another core: no effect
        EXPECT_EQ(hsu_log_event_count(5, 0), 3u);
        EXPECT_EQ(hsu_log_event_count(5, 1), 0u);
        // Six more counts bring the total to 9. The sleep before each one moves the time on, so a
        // stamp from the second round differs from the one it replaces.
        for (int i = 0; i < 6; ++i) {
            hsu_os_sleep(1);
            hsu_log_count_event(5, 0);
        }
        const hsu_log_counter c = hsu_log_event_counter(5);
        EXPECT_EQ(c.count, 9u);
        EXPECT_EQ(c.id, 5u);
        // Counts 1 to 8 fill slots 0 to 7 and the ninth lands in slot 0 again, so the newest stamp
        // is there and slot 1 is next.
        EXPECT_EQ(c.next_slot, 1u);   // nine counts: the ring went round once
        EXPECT_EQ(c.stamps[0], c.last_time);
        EXPECT_EQ(c.stamps[0] >> 32, 0u);
        // A neighbouring event's counter must not move.
        EXPECT_EQ(hsu_log_event_count(6, 0), 0u);
    });
}

TEST(HsuLogRecords, EachEventReplacesItsRecordAndRegisterAccessFollowsItsSetting) {
    hsu_log_start_config cfg{};
    cfg.aggressive_ep0_error_capturing = 4;   // bit 2: no register-access record
    run([] {
        hsu_log_event(7, 0x1234);
        hsu_log_event(8, 0x5678);
        EXPECT_EQ(hsu_log_last_event().code, 8u);
        EXPECT_EQ(hsu_log_last_event().value, 0x5678u);
        hsu_log_coded_event(2, 0x300, 9);
        EXPECT_EQ(hsu_log_last_coded(2).code, 0x300u);
        hsu_log_timed_event(382, 0xDEADDEAD);
        EXPECT_EQ(hsu_log_last_timed().code, 382u);
        hsu_log_reg_access(0x01A0C704, 0x80000000u, 2);
        // The address is still zero because the setting suppressed the record; the second run
        // below makes the same call with a zeroed setting and finds it stored.
        EXPECT_EQ(hsu_log_last_reg().address, 0u);
        hsu_log_interval_event(1);
        hsu_os_sleep(25);
        hsu_log_interval_event(2);
        // The interval runs from the previous interval event, so the first call is needed as the
        // starting point.
        EXPECT_EQ(hsu_log_last_interval().since_ms, 25u);
        // State bytes: byte 0 resets to 0xFF, the others to 0.
        hsu_log_state_set(0, 1);
        hsu_log_state_set(4, 9);
        uint8_t s[HSU_LOG_STATE_BYTES];
        hsu_log_state_snapshot(s);
        EXPECT_EQ(s[0], 1u);
        EXPECT_EQ(s[4], 9u);
        hsu_log_state_reset(0);
        hsu_log_state_reset(4);
        hsu_log_state_snapshot(s);
        EXPECT_EQ(s[0], 0xFFu);
        EXPECT_EQ(s[4], 0u);
    }, cfg);
    run([] {
        hsu_log_reg_access(0x01A0C704, 0x80000000u, 2);
        EXPECT_EQ(hsu_log_last_reg().address, 0x01A0C704u);
        EXPECT_EQ(hsu_log_last_reg().op, 2u);
    });
}

TEST(HsuLogDun, AWriteOf300BytesStores300AndCopies128) {
    hsu_log_start_config cfg{};
    cfg.dun_log_enabled = 1;
    run([] {
        uint8_t data[300];
        // The values wrap at 256, but the first 128 bytes are all different, so a copy taken from
        // a wrong offset would fail the comparison.
        for (int i = 0; i < 300; ++i) data[i] = uint8_t(i);
        hsu_log_dun(HSU_LOG_DUN_TO_HOST, data, 300);
        ASSERT_EQ(hsu_log_dun_count(), 1u);
        const hsu_log_dun_entry e = hsu_log_dun_entry_get(0);
        EXPECT_EQ(e.length, 300u);
        EXPECT_EQ(e.direction, HSU_LOG_DUN_TO_HOST);
        ASSERT_NE(e.copy, nullptr);
        EXPECT_EQ(std::memcmp(e.copy, data, 128), 0);
        // The copy is a tracked block of exactly 128 bytes.
        EXPECT_EQ(jos_mem_get_stats().in_use[3], 1u);
        jos_mem_leak_dump();
        const std::vector<std::string> lines = hsu_os_test::log_lines(HSU_LOG_ENG);
        // The lines are counted from the end, because the log may already hold others: the block's
        // line is third from last and the summary second from last.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 3].find("DJOS, MEM: hsu_d, ID"), 0u);   // tagged "hsu_dun_log"
        EXPECT_NE(lines[lines.size() - 3].find("size 128,"), std::string::npos);
        EXPECT_EQ(lines[lines.size() - 2], "DJOS, MEM: total_bad_entries 1, using memory_size 128 (byte)");
        // Nothing for a null buffer or a zero length.
        hsu_log_dun(HSU_LOG_DUN_TO_HOST, nullptr, 10);
        hsu_log_dun(HSU_LOG_DUN_TO_HOST, data, 0);
        EXPECT_EQ(hsu_log_dun_count(), 1u);
        // 64 entries: the oldest copy goes when the ring comes round.
        for (int i = 0; i < 70; ++i) hsu_log_dun(HSU_LOG_DUN_FROM_HOST, data, 10);
        // One earlier write and 70 new ones make 71: the count goes on past the ring's 64 places.
        // The live blocks stay at 64, so the 7 oldest copies must have been freed.
        EXPECT_EQ(hsu_log_dun_count(), 71u);
        EXPECT_EQ(jos_mem_get_stats().live_blocks, 64u);
    }, cfg);
}

// The setting is not a plain bit mask: 1 and 7 log both directions, 3 and 5 the one to the host, 4
// and 6 the one from the host, and 0, 2 and 8 none.
TEST(HsuLogDun, TheSettingChoosesTheDirectionsLogged) {
    struct Row {
        uint32_t value;
        bool to_host, from_host;
    } rows[] = {{0, false, false}, {1, true, true},   {2, false, false}, {3, true, false},
                {4, false, true},  {5, true, false},  {6, false, true},  {7, true, true},
                {8, false, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.value);
        hsu_log_start_config cfg{};
        cfg.dun_log_enabled = r.value;
        run([&] {
            const uint8_t data[4] = {1, 2, 3, 4};
            hsu_log_dun(HSU_LOG_DUN_TO_HOST, data, 4);
            EXPECT_EQ(hsu_log_dun_count(), r.to_host ? 1u : 0u);
            hsu_log_dun(HSU_LOG_DUN_FROM_HOST, data, 4);
            // The count adds up over both writes: with setting 4 it is 0 after the first and 1
            // after the second.
            EXPECT_EQ(hsu_log_dun_count(), uint32_t(r.to_host) + uint32_t(r.from_host));
        }, cfg);
    }
}

TEST(HsuLogWatchdog, ADisarmedWatchdogStaysQuiet) {
    run([] {
        hsu_log_watchdog_arm(0, 100);
        // The body starts with the giant lock held. It is released for the sleeps, so that a timer
        // callback which needs it could run and an unwanted expiry would show.
        HSU_GIANT_UNLOCK();
        hsu_os_sleep(50);
        hsu_log_watchdog_disarm(0);
        // The disarm came 50 ms into a limit of 100 ms; this sleep goes well past the point where
        // the watchdog would have expired.
        hsu_os_sleep(200);
        hsu_log_watchdog_arm(0, 100);   // free again
        hsu_log_watchdog_disarm(0);
        // Puts the lock back as the body found it, for the tear-down in run().
        HSU_GIANT_LOCK();
    });
}

TEST(HsuLogWatchdogDeathTest, ArmingAnArmedOneAndAnExpiryAreFatal) {
    EXPECT_EXIT(run([] {
                    hsu_log_watchdog_arm(1, 100);
                    hsu_log_watchdog_arm(1, 100);
                }),
                ExitedWithCode(SIM_EXIT_RESET), "fatal error: hsu_log_svc.cpp:");
    // The first parameter in the expected message matches the watchdog armed here, so an expiry of
    // another one would not pass.
    EXPECT_EXIT(run([] {
                    hsu_log_watchdog_arm(1, 100);
                    HSU_GIANT_UNLOCK();
                    hsu_os_sleep(200);
                }),
                ExitedWithCode(SIM_EXIT_RESET), "fatal error: hsu_log_svc.cpp:[0-9]+:Error Fatal, parameters: 1 0 0");
}

TEST(HsuLogDump, SummarisesTheCoreRecordStateAndEventsAsF3Messages) {
    diag_test::capture_f3();
    run([] {
        // Throws away the messages of the start-up, which would otherwise be mixed with those of
        // the dump.
        diag_test::drain_texts();
        hsu_log_count_event(21, 0);
        hsu_log_count_event(21, 0);
        hsu_log_dump_info info{};
        // A type without a name of its own, to reach the "unknown" text.
        info.record_type = 9;
        info.record_value = 0x45;
        info.record_mode = 2;
        info.core0_in_use = 1;
        info.core0_state = 7;
        hsu_log_dump(&info);
        std::vector<std::string> texts;
        for (const std::string &t : diag_test::drain_texts())
            if (t.rfind("USB", 0) == 0) texts.push_back(t);
        // Four opening lines, one core state, four events and the closing line. The time and the
        // events are compared by their beginnings, since the rest of those lines is not fixed
        // here.
        ASSERT_EQ(texts.size(), 10u);
        EXPECT_EQ(texts[0], "USB log dump begins");
        EXPECT_EQ(texts[1], "USB core record: type unknown, value 0x00000045");
        EXPECT_EQ(texts[2], "USB core record: mode 2");
        EXPECT_EQ(texts[3].rfind("USB log dump time 0x", 0), 0u);
        EXPECT_EQ(texts[4], "USB core 0 state 4");   // any other state reads as 4
        // Event 14 was not counted in this test: the dump lists its events even at count 0.
        EXPECT_EQ(texts[5].rfind("USB event 14: count 0", 0), 0u);
        EXPECT_EQ(texts[6].rfind("USB event 21: count 2", 0), 0u);
        EXPECT_EQ(texts[9], "USB log dump ends");
    });
}

}  // namespace
