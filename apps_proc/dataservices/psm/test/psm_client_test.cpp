// The PSM client library: the active-time rule, slots, the requests it
// sends, health checks, the optimal window and the module identity check.
#include <gtest/gtest.h>

#include <set>

#include "psm_test_util.h"
#include "time_svc.h"
#include "zvrt_mem.h"
#include "zvrt_test_util.h"

namespace {

using namespace psm_test;

// For tests that do not look at statuses; registration refuses a null callback, so something has
// to be passed.
void ignore(psm_status_msg *) {}

// Each successful registration also puts one request in the pipe. Tests that count or read
// requests must drain it or allow for it.
int32_t register_one() {
    int32_t id = -1;
    EXPECT_EQ(psm_client_register(&id, record_status), PSM_ERR_NONE);
    return id;
}

// The accepted times fit a count of up to 31 in steps of 2, 60 or 360 seconds: 62 is 31 x 2, 1860
// is 31 x 60 and 11160 is 31 x 360. The refused ones fall between steps, like 63 and 90, or past
// the top: 2100 is 35 x 60 but no multiple of 360, and 11520 is 32 x 360.
TEST(PsmClient, ActiveTimesAllowedAndRefused) {
    with_psm([] {
        const int32_t id = register_one();
        for (int32_t t : {0, 2, 62, 120, 1860, 2160, 11160}) {
            EXPECT_EQ(psm_client_is_active_time_compliant(t), 0) << t;
            // In order: active time, wake-up type, a flag that is 1 for relative seconds and 0 for
            // a calendar time, the calendar time, and the seconds. The wake-up of 20000 lies
            // beyond every active time tried, so only t decides the result.
            psm_info info{t, 0, 1, {}, 20000};
            EXPECT_EQ(psm_client_enter_power_save(id, &info), PSM_ERR_NONE) << t;
        }
        for (int32_t t : {1, 63, 90, 119, 1900, 2100, 2159, 11520}) {
            EXPECT_EQ(psm_client_is_active_time_compliant(t), -1) << t;
            psm_info info{t, 0, 1, {}, 20000};
            EXPECT_EQ(psm_client_enter_power_save(id, &info), PSM_ERR_INVALID_ACTIVE_TIME) << t;
            psm_range_info range{t, 1, {}, 20000, 1, {}, 30000, 0};
            EXPECT_EQ(psm_client_enter_psm_with_range(id, &range), PSM_ERR_INVALID_ACTIVE_TIME) << t;
        }
        // A negative time is an argument error, not an active time that breaks the rule, although
        // -2 would fit the two-second step.
        psm_info negative{-2, 0, 1, {}, 100};
        EXPECT_EQ(psm_client_enter_power_save(id, &negative), PSM_ERR_WRONG_ARGUMENTS);
        EXPECT_EQ(psm_client_enter_power_save(id, nullptr), PSM_ERR_WRONG_ARGUMENTS);
    });
}

TEST(PsmClient, TwentySlotsThenGenericFailure) {
    with_psm([] {
        std::set<int32_t> ids;
        // The set drops duplicates, so its size together with the lowest and highest id proves
        // that exactly the ids 0 to PSM_MAX_CLIENTS - 1 were given out.
        for (int i = 0; i < PSM_MAX_CLIENTS; ++i) ids.insert(register_one());
        EXPECT_EQ(ids.size(), size_t(PSM_MAX_CLIENTS));
        EXPECT_EQ(*ids.begin(), 0);
        EXPECT_EQ(*ids.rbegin(), PSM_MAX_CLIENTS - 1);
        int32_t id = -1;
        EXPECT_EQ(psm_client_register(&id, ignore), PSM_ERR_GENERIC_FAILURE);
        // The table is full at this point, yet null arguments still give the argument error, so
        // they are checked before a slot is looked for.
        EXPECT_EQ(psm_client_register(nullptr, ignore), PSM_ERR_WRONG_ARGUMENTS);
        EXPECT_EQ(psm_client_register(&id, nullptr), PSM_ERR_WRONG_ARGUMENTS);
        // Every registration told the daemon; a freed slot is taken again.
        EXPECT_EQ(drain_requests(), size_t(PSM_MAX_CLIENTS));
        // With every other slot taken, 7 is the only id the next registration can get.
        EXPECT_EQ(psm_client_unregister(7), PSM_ERR_NONE);
        EXPECT_EQ(register_one(), 7);
    });
}

TEST(PsmClient, AnUnregisteredIdGets3FromEveryCall) {
    with_psm([] {
        const int32_t live = register_one();
        EXPECT_EQ(psm_client_unregister(live), PSM_ERR_NONE);
        // Both requests are valid in themselves, so the id is the only thing left to refuse.
        psm_info info{0, 0, 1, {}, 100};
        psm_range_info range{0, 1, {}, 100, 1, {}, 200, 0};
        // The ids cover a negative one, one that was freed, one in range but never registered, the
        // first past the table and one far outside it.
        for (int32_t id : {-1, live, 5, PSM_MAX_CLIENTS, 1000}) {
            EXPECT_EQ(psm_client_unregister(id), PSM_ERR_APP_NOT_REGISTERED) << id;
            EXPECT_EQ(psm_client_enter_power_save(id, &info), PSM_ERR_APP_NOT_REGISTERED) << id;
            EXPECT_EQ(psm_client_enter_psm_with_range(id, &range), PSM_ERR_APP_NOT_REGISTERED) << id;
            EXPECT_EQ(psm_cancel_power_save(id), PSM_ERR_APP_NOT_REGISTERED) << id;
            EXPECT_EQ(psm_client_load_modem(id), PSM_ERR_APP_NOT_REGISTERED) << id;
            EXPECT_EQ(psm_client_health_check_ack(id), PSM_ERR_APP_NOT_REGISTERED) << id;
            EXPECT_EQ(psm_client_enter_backoff(id), PSM_ERR_APP_NOT_REGISTERED) << id;
            EXPECT_EQ(psm_client_validate_module(id), PSM_ERR_APP_NOT_REGISTERED) << id;
        }
    });
}

// Sends every kind of request once, two of them carrying times, and reads them back from the
// daemon's end of the pipe.
TEST(PsmClient, RequestsCarryTheirTypeAndTimes) {
    with_psm([] {
        const int32_t id = register_one();
        psm_info info{60, 1, 1, {}, 3600};
        psm_range_info range{120, 1, {}, 400, 1, {}, 900, 1};
        ASSERT_EQ(psm_client_enter_power_save(id, &info), PSM_ERR_NONE);
        ASSERT_EQ(psm_client_enter_psm_with_range(id, &range), PSM_ERR_NONE);
        ASSERT_EQ(psm_cancel_power_save(id), PSM_ERR_NONE);
        ASSERT_EQ(psm_client_load_modem(id), PSM_ERR_NONE);
        ASSERT_EQ(psm_client_health_check_ack(id), PSM_ERR_NONE);
        ASSERT_EQ(psm_client_enter_backoff(id), PSM_ERR_NONE);
        ASSERT_EQ(psm_client_unregister(id), PSM_ERR_NONE);
        // One row per request in the order of the calls, registration included. Unregistering is
        // type 4 but was called last, so it closes the table. A single wake-up time becomes a
        // window of no length, hence 3600 twice, while the range keeps 400 and 900.
        struct Want {
            uint8_t type;
            uint32_t wakeup, active, start, end;
        } const want[] = {{1, 0, 0, 0, 0},         {2, 1, 60, 3600, 3600}, {2, 1, 120, 400, 900}, {3, 0, 0, 0, 0},
                          {5, 0, 0, 0, 0},         {6, 0, 0, 0, 0},        {7, 0, 0, 0, 0},       {4, 0, 0, 0, 0}};
        for (const Want &w : want) {
            psm_client_req r{};
            ASSERT_TRUE(next_request(&r)) << int(w.type);
            EXPECT_EQ(r.client_id, id);
            EXPECT_EQ(r.request, w.type);
            EXPECT_EQ(r.wakeup_type, w.wakeup) << int(w.type);
            EXPECT_EQ(r.active_time, w.active) << int(w.type);
            EXPECT_EQ(r.start, w.start) << int(w.type);
            EXPECT_EQ(r.end, w.end) << int(w.type);
        }
        psm_client_req extra{};
        // An empty pipe at the end shows that no call queued a second request.
        EXPECT_FALSE(next_request(&extra));
    });
}

TEST(PsmClient, AWindowEndingBeforeItStartsGives7) {
    with_psm([] {
        const int32_t id = register_one();
        psm_range_info range{0, 1, {}, 500, 1, {}, 400, 0};
        EXPECT_EQ(psm_client_enter_psm_with_range(id, &range), PSM_ERR_INVALID_INTERVAL);
        EXPECT_EQ(drain_requests(), 1u);   // only the registration
        // The first window is fine and the second ends one second before it starts. One bad window
        // is enough to refuse the whole group.
        psm_interval iv[2] = {{1, {}, 100, 1, {}, 200, 0}, {1, {}, 300, 1, {}, 299, 0}};
        psm_interval_group group{2, iv};
        psm_interval out{};
        EXPECT_EQ(psm_client_optimal_interval(-1, &group, &out, 0), PSM_ERR_INVALID_INTERVAL);
        // Missing pointers give the interval error here, where the other client calls report wrong
        // arguments. The id of -1 is no obstacle to this call: the tests below succeed with it.
        EXPECT_EQ(psm_client_optimal_interval(-1, nullptr, &out, 0), PSM_ERR_INVALID_INTERVAL);
        EXPECT_EQ(psm_client_optimal_interval(-1, &group, nullptr, 0), PSM_ERR_INVALID_INTERVAL);
    });
}

// The expected window runs from the latest start to the earliest end among windows that overlap,
// beginning with the earliest. 100-500, 200-400 and 300-900 give 300-400. A window that starts
// after the overlap has ended, such as 2300-2600 after 100-500, is left out, and a window of no
// length is still valid.
TEST(PsmClient, TheOptimalWindowIsTheOverlapOfTheEarliestRun) {
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> windows;
        uint32_t start, end;
    } const cases[] = {
        {{{100, 500}, {200, 400}, {300, 900}}, 300, 400},
        {{{300, 900}, {100, 500}, {200, 400}}, 300, 400},   // sorted first
        {{{100, 200}, {300, 400}}, 100, 200},
        {{{300, 300}}, 300, 300},
        {{{100, 500}, {2300, 2600}}, 100, 500},
    };
    with_psm([&] {
        for (const Case &c : cases) {
            std::vector<psm_interval> iv;
            for (auto [s, e] : c.windows) iv.push_back({1, {}, s, 1, {}, e, 0});
            psm_interval_group group{uint32_t(iv.size()), iv.data()};
            psm_interval out{};
            ASSERT_EQ(psm_client_optimal_interval(-1, &group, &out, 0), PSM_ERR_NONE);
            EXPECT_EQ(out.start, c.start) << c.windows.size();
            EXPECT_EQ(out.end, c.end) << c.windows.size();
        }
        // The wake-up needs the network when a merged window does.
        psm_interval iv[2] = {{1, {}, 100, 1, {}, 500, 0}, {1, {}, 200, 1, {}, 400, 1}};
        psm_interval_group group{2, iv};
        psm_interval out{};
        ASSERT_EQ(psm_client_optimal_interval(-1, &group, &out, 0), PSM_ERR_NONE);
        // The second window lies inside the first and is the only one with type 1, so the 1 must
        // have come from merging and not from the earliest window.
        EXPECT_EQ(out.wakeup_type, 1);
    });
}

TEST(PsmClient, ACalendarTimeTenMinutesAheadIs600Seconds) {
    with_psm([] {
        const int32_t id = register_one();
        // Removes the registration request, so that the first one read below is the power save.
        drain_requests();
        psm_info info{0, 0, 0, {}, 0};
        time_jul_from_secs(kNow + 600, &info.wakeup_time);
        ASSERT_EQ(psm_client_enter_power_save(id, &info), PSM_ERR_NONE);
        // The start is a calendar time and the end is relative, which shows that the two ends are
        // converted independently.
        psm_range_info range{0, 0, {}, 0, 1, {}, 1200, 0};
        time_jul_from_secs(kNow + 600, &range.start_time);
        ASSERT_EQ(psm_client_enter_psm_with_range(id, &range), PSM_ERR_NONE);
        psm_client_req r{};
        ASSERT_TRUE(next_request(&r));
        EXPECT_EQ(r.start, 600u);
        EXPECT_EQ(r.end, 600u);
        ASSERT_TRUE(next_request(&r));
        EXPECT_EQ(r.start, 600u);
        EXPECT_EQ(r.end, 1200u);
        // The optimal window converts calendar times the same way.
        psm_interval iv{0, {}, 0, 0, {}, 0, 0};
        time_jul_from_secs(kNow + 600, &iv.start_time);
        time_jul_from_secs(kNow + 900, &iv.end_time);
        psm_interval_group group{1, &iv};
        // Both ends are calendar times here, so the differences 600 and 900 come from the module's
        // clock.
        psm_interval out{};
        ASSERT_EQ(psm_client_optimal_interval(-1, &group, &out, 0), PSM_ERR_NONE);
        EXPECT_EQ(out.start, 600u);
        EXPECT_EQ(out.end, 900u);
    });
}

// A calendar time the module cannot turn into a window is refused and nothing
// is asked of the modem: before, a past time or an unreadable clock wrapped
// into a PSM time of decades.
TEST(PsmClient, ACalendarTimeInThePastOrAnUnreadableClockIsRefused) {
    // Each row changes one thing: the distance from now, the month or the clock. The rows at -1
    // and 0 sit on either side of the limit: one second past is refused, while the present second
    // is a valid wait of 0.
    struct Row {
        const char *what;
        int64_t offset;   // from kNow
        int month;        // 0: the converted one
        int rtc_fault;
        psm_err expect;
    };
    const Row rows[] = {
        {"one second past", -1, 0, SIM_RTC_FAULT_FROZEN, PSM_ERR_WRONG_ARGUMENTS},
        {"month 13", 600, 13, SIM_RTC_FAULT_FROZEN, PSM_ERR_WRONG_ARGUMENTS},
        {"clock never settles", 600, 0, SIM_RTC_FAULT_UNSETTLED, PSM_ERR_GENERIC_FAILURE},
        {"now exactly", 0, 0, SIM_RTC_FAULT_FROZEN, PSM_ERR_NONE},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        with_psm([&] {
            const int32_t id = register_one();
            drain_requests();
            pm_rtc_time when{};
            // The sum is formed in signed 64 bits, so an offset of -1 gives the second before
            // kNow.
            time_jul_from_secs(uint32_t(int64_t(kNow) + row.offset), &when);
            // Set after the conversion, which would not produce a month 13 by itself.
            if (row.month != 0) when.month = row.month;
            // Set only once the calendar time is built. The rows at the limit need a clock that
            // does not tick between here and the calls, or "now exactly" would slip into the past.
            sim_rtc_set_fault(row.rtc_fault);
            psm_info info{0, 0, 0, when, 0};
            psm_range_info range{0, 0, when, 0, 1, {}, 1200, 0};
            psm_interval iv{0, when, 0, 1, {}, 900, 0};
            psm_interval_group group{1, &iv};
            psm_interval out{};
            EXPECT_EQ(psm_client_enter_power_save(id, &info), row.expect);
            EXPECT_EQ(psm_client_enter_psm_with_range(id, &range), row.expect);
            EXPECT_EQ(psm_client_optimal_interval(-1, &group, &out, 0), row.expect);
            psm_client_req r{};
            if (row.expect != PSM_ERR_NONE) {
                // The refusal has to come before anything is sent; the registration request was
                // drained earlier, so any request found here would come from the refused calls.
                EXPECT_FALSE(next_request(&r));
            }
            set_rtc(kNow);
        });
    }
}

// Counts for one client, since the statuses of all clients land in the same list. Each match adds
// 1 through the conversion of bool.
size_t health_checks(int32_t id) {
    size_t n = 0;
    for (const psm_status_msg &m : g_statuses) n += m.client_id == id && m.status == PSM_STATUS_HEALTH_CHECK;
    return n;
}

TEST(PsmClient, HealthChecksEveryFiveSecondsUntilUnregisteredOrRejected) {
    with_psm([] {
        const int32_t a = register_one(), b = register_one();
        // Checks are due at 5, 10 and 15 seconds; the extra 100 ms lets the third arrive without
        // coming near the fourth.
        sleep_ms(15100);
        EXPECT_EQ(health_checks(a), 3u);
        EXPECT_EQ(health_checks(b), 3u);
        ASSERT_EQ(psm_client_unregister(a), PSM_ERR_NONE);
        ASSERT_EQ(psm_core_send_psm_status(b, PSM_STATUS_REJECT, PSM_REJECT_REASON_NOT_ENABLED), 0);
        // Long enough for about four more checks each, so counts that stay at 3 show that both the
        // unregistering and the rejection stopped them.
        sleep_ms(20000);
        EXPECT_EQ(health_checks(a), 3u);
        EXPECT_EQ(health_checks(b), 3u);
        // The rejection itself reached b; its slot stays registered.
        bool rejected = false;
        for (const psm_status_msg &m : g_statuses)
            rejected = rejected || (m.client_id == b && m.status == PSM_STATUS_REJECT && m.reason == 1);
        EXPECT_TRUE(rejected);
        // Unlike unregistering, a rejection leaves the id usable.
        EXPECT_EQ(psm_client_health_check_ack(b), PSM_ERR_NONE);
    });
}

TEST(PsmClient, AFullRequestPipeGives2AndQueuesNothing) {
    with_psm([] {
        const int32_t id = register_one();
        psm_info info{0, 0, 1, {}, 100};
        // Starts at 1 because the registration already holds one place, so PSM_PIPE_DEPTH - 1
        // requests fill the pipe.
        for (uint32_t i = 1; i < PSM_PIPE_DEPTH; ++i) {
            ASSERT_EQ(psm_client_enter_power_save(id, &info), PSM_ERR_NONE) << i;
        }
        EXPECT_EQ(psm_client_enter_power_save(id, &info), PSM_ERR_GENERIC_FAILURE);
        EXPECT_EQ(psm_cancel_power_save(id), PSM_ERR_GENERIC_FAILURE);
        // Exactly the depth comes out, so the two refused calls left nothing behind. The cancel
        // after it shows that the pipe works again once it is emptied.
        EXPECT_EQ(drain_requests(), size_t(PSM_PIPE_DEPTH));
        EXPECT_EQ(psm_cancel_power_save(id), PSM_ERR_NONE);
    });
}

// Which module the calling thread belongs to (0: a kernel thread).
uint32_t g_module = 0;
// Stands in for the lookup of the calling module. Returning 0 means a kernel thread; otherwise
// each module gets its own id and its own megabyte of data: module 3 has 0x40300000 to 0x403FFFFF,
// with the end included.
int resolve(TX_THREAD *, zvrt_user_space *out) {
    if (g_module == 0) return 0;
    *out = zvrt_user_space{};
    out->asid = g_module;
    out->data_start = 0x40000000u + (g_module << 20);
    out->data_end = out->data_start + 0xFFFFF;
    return 1;
}

// Changing g_module between calls changes who appears to be calling, so one thread can play two
// modules and the kernel. A foreign id gives the same error as an unregistered one.
TEST(PsmClient, OnlyTheRegisteringModuleMayUseItsId) {
    with_psm([] {
        zvrt_user_space_resolver_set(resolve);
        g_module = 3;
        const int32_t mine = register_one();
        EXPECT_EQ(psm_client_validate_module(mine), PSM_ERR_NONE);
        g_module = 4;
        EXPECT_EQ(psm_client_validate_module(mine), PSM_ERR_APP_NOT_REGISTERED);
        const int32_t theirs = register_one();
        EXPECT_EQ(psm_client_validate_module(theirs), PSM_ERR_NONE);
        g_module = 0;
        // A kernel caller gets no special right to a module's id; it may use only what it
        // registered itself.
        EXPECT_EQ(psm_client_validate_module(mine), PSM_ERR_APP_NOT_REGISTERED);
        const int32_t kernel = register_one();
        EXPECT_EQ(psm_client_validate_module(kernel), PSM_ERR_NONE);
        // A module that registers with a buffer must give one.
        g_module = 3;
        int32_t id = -1;
        EXPECT_EQ(psm_client_register_with_msg(&id, ignore, nullptr), PSM_ERR_WRONG_ARGUMENTS);
        g_module = 0;
        // The resolver is global and would affect later tests. The checks before this point are
        // EXPECTs, which do not leave the function, so it is reached even when one of them fails.
        zvrt_user_space_resolver_set(nullptr);
        // A kernel caller's buffer is zeroed and gets its statuses.
        psm_status_msg buf{9, 9, 9};
        // The buffer starts with nines so that the zeroing can be seen. Three ids are already in
        // use by now, so the new id is not 0 and a delivered status differs from the zeroed
        // buffer.
        ASSERT_EQ(psm_client_register_with_msg(&id, record_status, &buf), PSM_ERR_NONE);
        EXPECT_EQ(buf.client_id, 0);
        ASSERT_EQ(psm_core_send_psm_status(id, PSM_STATUS_MODEM_LOADED, 0), 0);
        // The status is not delivered within the call, so the test waits a moment before it looks
        // at the buffer.
        sleep_ms(10);
        EXPECT_EQ(buf.client_id, id);
        EXPECT_EQ(buf.status, uint32_t(PSM_STATUS_MODEM_LOADED));
    });
}

TEST(PsmClient, ClientsRegisteringAtOnceGetDistinctIds) {
    with_psm([] {
        constexpr int kThreads = 8;
        // The thread function captures nothing, so the ids and the signal need static storage to
        // be reachable from it.
        static int32_t ids[kThreads];
        static zvrt_signal done;
        zvrt_signal_init_default(&done);
        for (int i = 0; i < kThreads; ++i) {
            ids[i] = -1;
            ASSERT_NE(zvrt_test::spawn("reg", 160, [](void *arg) {
                const int i = int(reinterpret_cast<intptr_t>(arg));
                psm_client_register(&ids[i], ignore);
                // Each thread sets its own bit, so waiting for all of 0xFF returns only when all
                // eight have finished with ids.
                zvrt_signal_set(&done, 1u << i);
            }, reinterpret_cast<void *>(intptr_t(i))), nullptr);
        }
        zvrt_signal_wait(&done, (1u << kThreads) - 1, ZVRT_SIGNAL_ATTR_WAIT_ALL);
        // Two threads with the same id would shrink the set. A single failed registration would
        // keep its -1 and still leave eight values, which is why the lowest id is checked too.
        std::set<int32_t> got(ids, ids + kThreads);
        EXPECT_EQ(got.size(), size_t(kThreads));
        EXPECT_EQ(*got.begin(), 0);
        EXPECT_EQ(*got.rbegin(), kThreads - 1);
    });
}

// The comparison is by character, so the texts are held exactly as the library spells them.
TEST(PsmClient, TextsOfResultsStatusesAndReasons) {
    EXPECT_STREQ(psm_err_text(6), "INVALID ACTIVE TIME PASSED");
    EXPECT_STREQ(psm_err_text(7), "");
    EXPECT_STREQ(psm_status_text(10), "HEALT CHECK");
    EXPECT_STREQ(psm_status_text(13), "");
    EXPECT_STREQ(psm_reject_reason_text(3), "ENTERED PSM DURATION IS TOO SHORT");
}

}  // namespace
