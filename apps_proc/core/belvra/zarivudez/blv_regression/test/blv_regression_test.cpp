// The "regression" rows' table and argument checks, run as the console runs
// them: a line split into words, each word's integer filled in.
#include <gtest/gtest.h>

#include <stdio.h>

#include <sstream>
#include <string>
#include <vector>

#include "blv_print.h"
#include "blv_regression.h"
#include "blv_reset_calls_testing.h"
#include "blv_uart_testing.h"
#include "pmic_test_chip.h"
#include "sim_hw_model.h"
#include "hw_io.h"
#include "zvcli_row_testing.h"
#include "zvcli.h"

// The firmware-update session reports its state to the LwM2M application,
// which this test does not link; no session runs here.
extern "C" void handle_fw_set_state_v2(int) {}

namespace {

struct Outcome {
    int32_t result;
    std::string printed;
};

const zvcli_command_row *row_named(const std::string &name) {
    const zvcli_command_group *g = blv_regression_group();
    for (uint32_t i = 0; i < g->row_count; ++i)
        if (name == g->rows[i].name) return &g->rows[i];
    return nullptr;
}

Outcome run(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    const zvcli_command_row *row = row_named(words.at(0));
    if (row == nullptr) return {-1, "unknown row " + words[0]};
    std::vector<std::string> args(words.begin() + 1, words.end());
    blv_uart_pending_clear();
    const int32_t rc = zvcli_testing::run_row(row, args);
    return {rc, blv_uart_pending_text()};
}

TEST(RegressionGroup, RowsInTheirPlaces) {
    const zvcli_command_group *g = blv_regression_group();
    ASSERT_STREQ(g->name, "regression");
    ASSERT_EQ(g->row_count, 47u);
    const struct {
        uint32_t number;
        const char *name, *usage;
    } kPlaces[] = {
        {1, "test_regression", "test_regression_usage"},
        {2, "network_dns_query", "network_dns_query_usage"},
        {19, "cm_get_ip_address", "cm_get_ip_address_usage"},
        {26, "cm_pdn_status", "cm_pdn_status_usage"},
        {28, "gps_start_stop", "gps_start_stop_usage"},
        {33, "watchdog_pet_nopet_reboot", "watchdog_pet_nopet_reboot"},
        {38, "uart_prov_app_mux", "uart_prov_app_mux"},
        {39, "fota_set_fota_url", "fota_set_fota_url <URL>"},
        {40, "fota_trigger", "fota_trigger"},
        {42, "sms_send_msg", "sms_send_msg_usage"},
        {45, "wpn_get_location", "wpn_get_location_usage"},
        {46, "deepsleep_heartbeat_delay", "deepsleep_heartbeat_delay"},
        {47, "file_ops_shutdown", ""},
    };
    for (const auto &p : kPlaces) {
        const zvcli_command_row &r = g->rows[p.number - 1];
        EXPECT_STREQ(r.name, p.name) << p.number;
        EXPECT_STREQ(r.usage, p.usage) << p.number;
        EXPECT_EQ(r.run_in_thread, 0u);
        EXPECT_EQ(r.abort_handler, nullptr);
    }
    EXPECT_STREQ(g->rows[0].description, "description of test_regression function");
    EXPECT_STREQ(g->rows[37].description, "test uart provision/app mux");
    EXPECT_STREQ(g->rows[46].description, "");
}

TEST(RegressionGroup, ArgumentChecks) {
    static const char kPdnUsage[] = "Usage: cm_pdn_status <success | fail> <apn> <pdp type> <roaming_enable>\n\r";
    static const char kSmsUsage[] = "Usage:sms_send_loopback <sender_number> <sms_length> <count>\n\r";
    static const char kNoDelay[] = "Error: Please enter the delay period in ms for executing at_shutdown()\r\n";
    static const char kBadDelay[] = "Error: Delay period for executing at_shutdown() is invalid\r\n";
    const struct {
        const char *line;
        int32_t result;
        const char *printed;
    } kCases[] = {
        {"test_regression", 0, "Hello regression function\n\r"},
        {"cm_pdn_status success internet 1", 1, kPdnUsage},
        {"cm_pdn_status", 1, kPdnUsage},
        {"cm_pdn_status success internet 1 0 extra", 1, kPdnUsage},
        {"cm_pdn_status maybe internet 1 0", 1, kPdnUsage},
        {"cm_pdn_status fail auto ipv4 0", 1, kPdnUsage},
        {"sms_send_loopback 5550100 short 0", 1, kSmsUsage},
        {"sms_send_loopback 5550100 short 501", 1, kSmsUsage},
        {"sms_send_loopback 5550100 medium 1", 1, kSmsUsage},
        {"sms_send_loopback 555-0100 long 1", 1, kSmsUsage},
        {"sms_send_loopback +5550100 long", 1, kSmsUsage},
        {"sms_send_loopback 5550100 long x", 1, kSmsUsage},
        {"file_ops_shutdown", 2, kNoDelay},
        {"file_ops_shutdown soon", 2, kBadDelay},
        {"file_ops_shutdown -1", 2, kBadDelay},
        {"fota_set_fota_url", 2, ""},
        {"fota_set_fota_url http://a http://b", 2, ""},
        {"fota_trigger now", 2, ""},
        {"cm_get_ip_address", 1, "IP:N/A\n\r"},
        {"sms_send_msg 12a4 hello", 1, "Usage:sms_send_msg <sender_number> <test_message>\n\r"},
    };
    for (const auto &c : kCases) {
        const Outcome o = run(c.line);
        EXPECT_EQ(o.result, c.result) << c.line;
        EXPECT_EQ(o.printed, c.printed) << c.line;
    }
}

TEST(RegressionGroup, RmcFixIsTheThirdField) {
    const struct {
        const char *sentence;
        int fixed;
    } kCases[] = {
        {"$GNRMC,083559.00,A,4717.11437,N,00833.91522,E,0.004,77.52,091202,,,A*57", 1},
        {"$GPRMC,083559.00,A,4717.11437,N,00833.91522,E,0.004,77.52,091202,,,A*57", 1},
        {"$GPRMC,083559.00,V,,,,,,,091202,,,N*7A", 0},
        {"$GNRMC,083559.00,A", 1},
        {"$GNRMC,083559.00", 0},
        {"$GNRMC,,AA,", 0},
        {"$GNRMC,,,", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const auto &c : kCases)
        EXPECT_EQ(blv_regression_rmc_fixed(c.sentence), c.fixed) << (c.sentence ? c.sentence : "(null)");
}

// ---- the watchdog row, run to its end in virtual time ----

// "\r%-4d" for each second of a countdown, then "\r0   \n\r".
std::string countdown(int seconds) {
    std::string out;
    char step[16];
    for (int left = seconds; left > 0; --left) {
        snprintf(step, sizeof step, "\r%-4d", left);
        out += step;
    }
    return out + "\r0   \n\r";
}

// What the row prints before its last start's countdown: the three starts
// with their countdowns (10, 60 and 180 s, each waiting the time-out less
// i + 2 seconds), then the same with a kick (i + 2 seconds left), then with
// a stop and 3 s more, then the last start.
std::string watchdog_row_until_the_reboot() {
    const int kTimeouts[] = {10, 60, 180};
    std::string out;
    auto start = [&](int i) {
        out += "start watchdog for " + std::to_string(kTimeouts[i]) + " sec\r\n";
        const int wait = kTimeouts[i] - i - 2;
        out += "sleep " + std::to_string(wait) + " sec, and system should alive\r\n" + countdown(wait);
    };
    for (int i = 0; i < 3; ++i) start(i);
    out += "pass: at_WatchdogKill() works.\r\n";
    for (int i = 0; i < 3; ++i) {
        start(i);
        out += "watchdog kicked: left time " + std::to_string(i + 2) + " sec\n\r";
    }
    out += "pass: at_WatchdogKick() works\r\n";
    for (int i = 0; i < 3; ++i) {
        start(i);
        out += "stop watchdog\r\nsleep 3 sec, and system should alive\r\n" + countdown(3);
    }
    out += "pass: at_WatchdogKill() works\r\n";
    return out + "start watchdog for 3 sec\r\nsleep 10 sec, and system should reboot\r\n";
}

// At the chip's reset: whether the row printed its steps as they should be,
// the last countdown's steps (carriage returns shown as '|') and how long
// after the last start the reset came.
void report_the_reset() {
    const std::string printed = blv_uart_pending_text();
    const std::string steps = watchdog_row_until_the_reboot();
    if (printed.compare(0, steps.size(), steps) != 0) {
        size_t at = 0;
        while (at < steps.size() && at < printed.size() && steps[at] == printed[at]) ++at;
        fprintf(stderr, "steps differ at byte %zu: \"%s\"\n", at, printed.substr(at, 80).c_str());
        return;
    }
    std::string tail = printed.substr(steps.size());
    for (char &c : tail)
        if (c == '\r') c = '|';
    const uint64_t deadline_s = blv_reset_calls_testing_deadline();
    const uint64_t now_s = uint64_t(get_uptime_secs());
    fprintf(stderr, "steps as expected\nlast countdown: %s\nreset %llu s after the last start (time-out %u s)\n",
            tail.c_str(), static_cast<unsigned long long>(now_s + 3 - deadline_s),
            unsigned(blv_reset_calls_testing_timeout()));
}

// The row runs for more than 12 minutes: the kernel's virtual time runs it
// at once. Nothing resets the chip before the last start, and the PMIC
// watchdog resets it 3 s after that start, in the last countdown.
TEST(RegressionGroupDeathTest, TheWatchdogRowCountsDownAndTheChipResetsThreeSecondsAfterItsLastStart) {
    EXPECT_EXIT(pmic_test::with_pmic([] {
                    blv_reset_calls_testing_forget();
                    blv_uart_pending_clear();
                    sim_chip_set_reset_hook(report_the_reset);
                    const Outcome o = run("watchdog_pet_nopet_reboot");
                    fprintf(stderr, "the row returned %d: %s\n", int(o.result), o.printed.substr(0, 200).c_str());
                }),
                ::testing::ExitedWithCode(SIM_EXIT_RESET),
                "steps as expected\nlast countdown: \\|10  \\|9   \\|8   (\\|7   )?\n"
                "reset 3 s after the last start \\(time-out 3 s\\)\nchip reset: PMIC watchdog\n");
}

}  // namespace
