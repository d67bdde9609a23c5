// The PSM test application against the real PSM daemon, with the modem's
// device-management and network access services in this process over the
// real router, in virtual time: marker files choose what it does, its
// votes reach the modem, its cycles go on after the PSM time, and what it
// reports is read from its "PSM_TEST" log and its diagnostic messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diag_test_util.h"
#include "modem_device.h"
#include "psm_daemon_chip.h"
#include "psm_test.h"
#include "psm_test_testing.h"
#include "ulog_testing.h"

namespace {

using namespace psm_test;

constexpr char kAuto[] = "/ril/psm/enable_auto_test";
constexpr char kLegacy[] = "/ril/psm/enable_legacy_test";

struct Seen {
    std::vector<std::string> log;    // "PSM_TEST" records
    std::vector<std::string> diag;   // diagnostic message texts
    std::string text() const {
        std::string t;
        for (const std::string &l : log) t += "log: " + l + "\n";
        for (const std::string &d : diag) t += "diag: " + d + "\n";
        return t;
    }
    // A record's text after its time stamp ("0x...: text").
    bool logged(const std::string &text) const {
        return std::any_of(log.begin(), log.end(), [&](const std::string &l) {
            const size_t at = l.find(": ");
            if (at == l.npos) return false;
            std::string body = l.substr(at + 2);
            while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
            return body == text;
        });
    }
    bool said(const std::string &text) const {
        return std::any_of(diag.begin(), diag.end(), [&](const std::string &d) { return d.find(text) != d.npos; });
    }
};

void collect(Seen &seen) {
    if (ulog_handle h = psm_test_testing_log())
        for (std::string &l : ulog_testing::new_lines(h)) seen.log.push_back(std::move(l));
    for (std::string &t : diag_test::drain_texts()) seen.diag.push_back(std::move(t));
}

// The application started beside the daemon with these files; the body
// runs once the daemon is up.
void with_app(std::vector<std::pair<std::string, std::string>> files,
              const std::function<void(modem_svc::DmsService &, Seen &)> &body,
              std::function<void(Env &)> before_start = {}) {
    Boot boot;
    boot.files = std::move(files);
    boot.before_start = std::move(before_start);
    boot.more = [](rcinit_test::TestTable &t) {
        t.task("psm_test_app", 2, 148, psm_test_app);
        t.task("psm_data_test_task", 2, 148, psm_data_test_task);
    };
    psm_test_testing_reset();
    diag_test::capture_f3();
    with_daemon(boot, [&](Env &, modem_svc::DmsService &dms) {
        Seen seen;
        body(dms, seen);
    });
    psm_test_testing_reset();
}

bool wait_until(Seen &seen, const std::function<bool()> &done, uint32_t bound_ms) {
    return wait_for(
        [&] {
            collect(seen);
            return done();
        },
        bound_ms);
}

psm_info last_vote(uint32_t *votes = nullptr) {
    psm_info v{};
    uint32_t n = 0;
    psm_test_testing_last_vote(&v, &n);
    if (votes != nullptr) *votes = n;
    return v;
}

uint32_t votes() {
    uint32_t n = 0;
    last_vote(&n);
    return n;
}

// Where a diagnostic text first appears; the count when it does not.
size_t said_at(const Seen &seen, const std::string &text) {
    for (size_t i = 0; i < seen.diag.size(); ++i)
        if (seen.diag[i].find(text) != std::string::npos) return i;
    return seen.diag.size();
}

// The modem's cell with or without full service.
void set_service(Env &env, bool in_service) {
    modem_svc::CellState c = env.services.nas().cell();
    c.in_service = in_service;
    env.services.nas().set_cell(c);
}

TEST(PsmTestApp, AnAutomatedCycleVotesWithTheSettingsAndTheNextStartsAfterThePsmTime) {
    with_app({{kAuto, "TIME_IN_PSM=300\r\nACTIVE_TIMER=60\nOTHER=7\n"}}, [](modem_svc::DmsService &dms, Seen &seen) {
        // The daemon asks the modem once the active time has run.
        ASSERT_TRUE(wait_until(seen, [&] { return dms.ready_requests().size() == 1; }, 90000)) << seen.text();
        const auto ready = dms.ready_requests();
        EXPECT_EQ(dms.active_time(), std::optional<uint32_t>(60));
        EXPECT_EQ(ready[0].duration, 300 - 60);   // the vote counts down through the active time
        int32_t active, psm, modem, gps;
        psm_test_testing_settings(&active, &psm, &modem, &gps);
        EXPECT_EQ(active, 60);
        EXPECT_EQ(psm, 300);
        EXPECT_EQ(modem, 1);
        EXPECT_EQ(gps, 0);
        EXPECT_GE(psm_test_testing_client_id(), 0);
        collect(seen);
        EXPECT_TRUE(seen.logged("Auto test app enabled"));
        EXPECT_TRUE(seen.logged("Cycle Number: 1 "));
        EXPECT_TRUE(seen.logged("Auto test app registered"));
        EXPECT_TRUE(seen.logged("Network Full Service: 1"));
        EXPECT_TRUE(seen.logged("PSM Voting for this cycle: 1"));
        EXPECT_TRUE(seen.said("psm_test.c: LTE IN-SERVICE"));
        EXPECT_TRUE(seen.said("psm_test.c: Active Timer from Config file is 60"));
        EXPECT_TRUE(seen.said("psm_test.c: Result: SUCCESS"));
        EXPECT_FALSE(seen.logged("Cycle Number: 2 "));
        // After the PSM time the vote is withdrawn and the next cycle votes
        // again with the same client.
        const int32_t id = psm_test_testing_client_id();
        ASSERT_TRUE(wait_until(seen, [&] { return seen.logged("Cycle Number: 2 "); }, 320000));
        EXPECT_EQ(psm_test_testing_cycles(), 1u);
        EXPECT_EQ(psm_test_testing_client_id(), id);
        ASSERT_TRUE(wait_until(seen, [&] { return dms.ready_requests().size() == 2; }, 90000));
        // Every diagnostic line is this file's, whole.
        for (const std::string &d : seen.diag) {
            if (d.find("psm_test.c") != d.npos) {
                EXPECT_EQ(d.rfind("psm_test.c: ", 0), 0u) << d;
            }
        }
    });
}

TEST(PsmTestApp, NoPsmTimeMeansTheDefaultAfterTheFirstCycle) {
    with_app({{kAuto, "TIME_IN_PSM=0\n"}}, [](modem_svc::DmsService &, Seen &seen) {
        ASSERT_TRUE(wait_until(seen, [&] { return votes() == 1; }, 20000)) << seen.text();
        // The vote of 0 s; the loop then sleeps the default 150 s and the
        // next cycle votes with 150.
        EXPECT_EQ(last_vote().psm_time_in_secs, 0u);
        EXPECT_FALSE(wait_until(seen, [&] { return seen.logged("Cycle Number: 2 "); }, 145000));
        ASSERT_TRUE(wait_until(seen, [&] { return seen.logged("Cycle Number: 2 "); }, 25000));
        int32_t active, psm, modem, gps;
        psm_test_testing_settings(&active, &psm, &modem, &gps);
        EXPECT_EQ(psm, 150);
        EXPECT_EQ(active, -1);
        ASSERT_TRUE(wait_until(seen, [&] { return votes() == 2; }, 20000)) << seen.text();
        EXPECT_EQ(last_vote().psm_time_in_secs, 150u);
        EXPECT_EQ(last_vote().active_time_in_secs, 0);
    });
}

TEST(PsmTestApp, TheVoteRecordFollowsTheSettings) {
    struct Case {
        const char *settings;
        int32_t active;
        uint8_t wakeup;
        uint32_t psm;
    };
    const Case cases[] = {
        {"TIME_IN_PSM=300\nACTIVE_TIMER=60\n", 60, 1, 300},
        {"MODEM_REQUIRED=0\nACTIVE_TIMER=-5\n", 0, 0, 150},
        {"ACTIVE_TIMER=0\nMODEM_REQUIRED=7\nTIME_IN_PSM=45\n", 0, 1, 45},
    };
    for (const Case &c : cases) {
        with_app({{kAuto, c.settings}}, [&](modem_svc::DmsService &, Seen &seen) {
            ASSERT_TRUE(wait_until(seen, [&] { return votes() == 1; }, 20000)) << c.settings << seen.text();
            const psm_info v = last_vote();
            EXPECT_EQ(v.active_time_in_secs, c.active) << c.settings;
            EXPECT_EQ(v.wakeup_type, c.wakeup) << c.settings;
            EXPECT_EQ(v.time_format_flag, 1) << c.settings;
            EXPECT_EQ(v.psm_time_in_secs, c.psm) << c.settings;
        });
    }
}

// The modem without service at boot: the cycle waits; the LTE in-service
// indication lets it vote.
TEST(PsmTestApp, TheCycleVotesOnlyAfterTheLteInServiceIndication) {
    Env *modem = nullptr;
    with_app(
        {{kAuto, "TIME_IN_PSM=300\nACTIVE_TIMER=60\n"}},
        [&](modem_svc::DmsService &, Seen &seen) {
            ASSERT_TRUE(wait_until(seen, [&] { return seen.logged("Wait for service: Entry"); }, 20000))
                << seen.text();
            EXPECT_FALSE(wait_until(seen, [&] { return votes() != 0; }, 5000));
            EXPECT_TRUE(seen.said("psm_test.c: NO-SERVICE"));
            EXPECT_FALSE(seen.said("IN-SERVICE"));
            EXPECT_TRUE(seen.logged("Cycle Number: 1 "));
            set_service(*modem, true);
            ASSERT_TRUE(wait_until(seen, [&] { return votes() == 1; }, 20000)) << seen.text();
            const psm_info v = last_vote();
            EXPECT_EQ(v.active_time_in_secs, 60);
            EXPECT_EQ(v.psm_time_in_secs, 300u);
            EXPECT_EQ(v.wakeup_type, 1);
            ASSERT_TRUE(wait_until(seen, [&] { return seen.logged("PSM Voting for this cycle: 1"); }, 1000));
            EXPECT_TRUE(seen.logged("Wait for service: Exit"));
            // The indication signals the wait; only the system-information
            // answer logs the service.
            EXPECT_FALSE(seen.logged("Network Full Service: 1"));
            const size_t in_service = said_at(seen, "psm_test.c: LTE IN-SERVICE");
            ASSERT_LT(in_service, seen.diag.size()) << seen.text();
            EXPECT_LT(said_at(seen, "psm_test.c: NO-SERVICE"), in_service);
            EXPECT_LT(in_service, said_at(seen, "psm_test.c: PSM Voting for this cycle: 1"));
        },
        [&](Env &env) {
            modem = &env;
            set_service(env, false);
        });
}

// The network access service not there at boot: the open waits for it
// without spinning (a failed open is tried again only after a pause), and
// the cycle goes on once it is published.
TEST(PsmTestApp, TheNetworkAccessClientWaitsForItsServiceWithoutSpinning) {
    Env *modem = nullptr;
    const std::string retry = "psm_test.c: Failed to connect to ZVMI NAS.. retrying";
    with_app(
        {{kAuto, "TIME_IN_PSM=300\n"}},
        [&](modem_svc::DmsService &, Seen &seen) {
            ASSERT_TRUE(wait_until(seen, [&] { return seen.logged("Auto test app registered"); }, 20000))
                << seen.text();
            EXPECT_FALSE(wait_until(seen, [&] { return votes() != 0; }, 5000));
            const auto retries = std::count_if(seen.diag.begin(), seen.diag.end(),
                                               [&](const std::string &d) { return d.find(retry) != d.npos; });
            EXPECT_LE(retries, 6) << "in 5 s";
            EXPECT_FALSE(seen.said("Wait for Device to acquire LTE service"));
            modem->services.nas().service().publish();
            ASSERT_TRUE(wait_until(seen, [&] { return votes() == 1; }, 20000)) << seen.text();
            EXPECT_TRUE(seen.said("psm_test.c: LTE IN-SERVICE"));
        },
        [&](Env &env) {
            modem = &env;
            env.services.nas().service().withdraw();
        });
}

TEST(PsmTestApp, ADurationShorterThanTheActiveTimeIsRejectedWithItsReason) {
    with_app({{kAuto, "TIME_IN_PSM=60\nACTIVE_TIMER=600\n"}}, [](modem_svc::DmsService &dms, Seen &seen) {
        ASSERT_TRUE(wait_until(
            seen, [&] { return seen.said("REJECT REASON: ENTERED PSM DURATION IS TOO SHORT"); }, 20000));
        EXPECT_TRUE(seen.said("psm_test.c: PSM STATUS:    REJECT"));
        EXPECT_TRUE(dms.ready_requests().empty());
    });
}

TEST(PsmTestApp, MarkerFilesDecideWhetherAndWithWhichSettingsItRuns) {
    // Both markers: the legacy file gives the settings.
    with_app({{kAuto, "TIME_IN_PSM=300\n"}, {kLegacy, "TIME_IN_PSM=500\nMODEM_REQUIRED=0\n"}},
             [](modem_svc::DmsService &, Seen &seen) {
                 ASSERT_TRUE(wait_until(seen, [&] { return seen.logged("PSM Voting for this cycle: 1"); }, 20000));
                 int32_t active, psm, modem, gps;
                 psm_test_testing_settings(&active, &psm, &modem, &gps);
                 EXPECT_EQ(psm, 500);
                 EXPECT_EQ(modem, 0);
             });
    // No marker: it says so and ends without a client.
    with_app({}, [](modem_svc::DmsService &dms, Seen &seen) {
        ASSERT_TRUE(wait_until(
            seen, [&] { return seen.logged("PSM Test application is not enabled in EFS. Exiting"); }, 5000));
        EXPECT_EQ(psm_test_testing_client_id(), -1);
        EXPECT_TRUE(dms.ready_requests().empty());
    });
    // A module image without a marker: not enabled, in both channels, and
    // nothing loaded.
    with_app({{"/ril/psm/dam_psmtest.bin", "not a module image"}}, [](modem_svc::DmsService &, Seen &seen) {
        ASSERT_TRUE(wait_until(
            seen, [&] { return seen.logged("PSM Test application is not enabled in EFS. Exiting"); }, 5000));
        ASSERT_TRUE(wait_until(
            seen, [&] { return seen.said("psm_test.c: PSM Test application is not enabled in EFS. Exiting"); }, 1000));
        EXPECT_FALSE(seen.logged("Starting DAM PSMTEST"));
        EXPECT_EQ(psm_test_testing_client_id(), -1);
    });
    // A module image that is not a checked module: refused, never started.
    with_app({{kAuto, "TIME_IN_PSM=300\n"}, {"/ril/psm/dam_psmtest_llvm.bin", "not a module image"}},
             [](modem_svc::DmsService &dms, Seen &seen) {
                 ASSERT_TRUE(wait_until(seen, [&] { return seen.logged("Dam bin path /ril/psm/dam_psmtest_llvm.bin"); },
                                        5000));
                 EXPECT_TRUE(seen.logged("Auto damtest app enabled"));
                 EXPECT_TRUE(seen.logged("Starting DAM PSMTEST"));
                 // Not an image the loader takes: it ends there.
                 ASSERT_TRUE(wait_until(
                     seen,
                     [&] {
                         return std::any_of(seen.log.begin(), seen.log.end(), [](const std::string &l) {
                             return l.find("Exiting since module load return: ") != l.npos;
                         });
                     },
                     5000))
                     << seen.text();
                 EXPECT_FALSE(seen.logged("Executing start module"));
                 EXPECT_EQ(psm_test_testing_client_id(), -1);
                 EXPECT_TRUE(dms.ready_requests().empty());
             });
}

TEST(PsmTestApp, TheSettingsReaderKeepsDefaultsForWhatTheFileDoesNotSay) {
    with_psm([] {
        put_file(kAuto, "ACTIVE_TIMER= -5x\nGPS_DEBUG\nTIME_IN_PSM=+40\r\nMODEM_REQUIRED=\n");
        psm_test_set_defaults();
        psm_test_read_settings();
        int32_t active, psm, modem, gps;
        psm_test_testing_settings(&active, &psm, &modem, &gps);
        EXPECT_EQ(active, -5);   // strtol: blanks and a sign, up to the first other character
        EXPECT_EQ(psm, 40);
        EXPECT_EQ(modem, 0);     // present but empty reads as 0
        EXPECT_EQ(gps, 0);       // a line without "=" names nothing
    });
}

}  // namespace
