// A host on the module's USB modem port (tty/usb-modem) takes part in the
// LwM2M client as one application with the "+M2M" commands, as a new user
// would: the client waits for an application's start (start-up mode 1, no
// bootstrap.ini), and a python session on the pty gives it the LwM2M test
// server's account, starts it, creates an instance of its own object,
// answers the server's requests on it, reads and writes standard
// resources and ends with a factory reset.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "chip_runner.h"
#include "diag_files.h"
#include "temp_dir.h"

namespace {

using system_test::ChipRunner;
using system_test::diag_client;
using system_test::files_answering;
using system_test::kBootBoundMs;
using system_test::now_ms;
using system_test::Ran;
using system_test::run;
constexpr const char *kEnd = system_test::kStartUpEnd;

bool lwm2m_shows(const ChipRunner &r, const std::string &text, int bound_ms, std::string *last) {
    const int64_t deadline = now_ms() + bound_ms;
    do {
        *last = r.control("lwm2m\n");
        if (last->find(text) != std::string::npos) return true;
        usleep(200 * 1000);
    } while (now_ms() < deadline);
    return false;
}

// The chip's log lines of the application interface, the "+M2M" layer
// and the client's errors, the last 80.
std::string client_log(const ChipRunner &r) {
    std::vector<std::string> lines;
    const std::string &o = r.output();
    for (size_t at = 0; at < o.size();) {
        size_t nl = o.find('\n', at);
        if (nl == std::string::npos) nl = o.size();
        const std::string line = o.substr(at, nl - at);
        if (line.find("ZVAPI") != std::string::npos || line.find("LWM2M ERROR") != std::string::npos ||
            line.find("+M2M") != std::string::npos)
            lines.push_back(line);
        at = nl + 1;
    }
    std::string out;
    for (size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
}

// A run whose client waits for an application's start, restarted into
// that life with the settings given.
struct WaitingRun {
    TempDir tmp{"zv_m2m_at"};
    ChipRunner r;
    void boot(const std::string &settings, const char *waits_for) {
        ASSERT_FALSE(tmp.path().empty());
        const std::string dir = tmp.path() + "/run", cfg = tmp.path() + "/lwm2m_cfg";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        std::ofstream(cfg) << settings << "\n";
        ASSERT_TRUE(r.start_in(dir, {"--env", "factory=0", "--env", "profile_certification=1"}));
        ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
        ASSERT_TRUE(files_answering(r)) << r.output();
        // Without accounts the first life ends.
        std::string last;
        ASSERT_TRUE(lwm2m_shows(r, "client ended", 60000, &last)) << last;
        const Ran pushed = run(diag_client(r, "push " + cfg + " /datatx/lwm2m_cfg"));
        ASSERT_EQ(pushed.status, 0) << pushed.out;
        r.control("pshold\n");
        ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs, 2)) << r.output();
        ASSERT_TRUE(lwm2m_shows(r, waits_for, 60000, &last)) << last;
    }
};

TEST(SystemM2mAt, AHostStartsTheClientAndAnswersTheServersRequestsOnItsObject) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    WaitingRun chip;
    // No power saving: a vote for it would power the chip off.
    chip.boot("{ENABLE_PSM=0;STARTUP_MODE=1;}", "client waiting-start");
    if (HasFatalFailure()) return;
    const Ran session =
        run(chip.r, std::string("python3 ") + M2M_AT_SESSION + " " + chip.r.dir() + "/tty/usb-modem " + LWM2M_SERVER_JS);
    EXPECT_EQ(session.status, 0) << session.out << chip.r.control("lwm2m\n") << client_log(chip.r);
}

}  // namespace
