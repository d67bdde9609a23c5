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
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "chip_runner.h"
#include "diag_files.h"
#include "lwm2m_chip.h"
#include "temp_dir.h"

namespace {

using system_test::ChipRunner;
using system_test::diag_client;
using system_test::lwm2m_shows;
using system_test::Ran;
using system_test::run;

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

// A run restarted into a life with the settings given, once the client
// shows what it waits for.
struct WaitingRun {
    TempDir tmp{"zv_m2m_at"};
    ChipRunner r;
    // With an account (bootstrap.ini) when given.
    void boot(const std::string &settings, const char *waits_for, const std::string &account = "") {
        ASSERT_FALSE(tmp.path().empty());
        const std::string dir = tmp.path() + "/run", cfg = tmp.path() + "/lwm2m_cfg",
                          ini = tmp.path() + "/bootstrap.ini";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        std::ofstream(cfg) << settings << "\n";
        std::ofstream(ini) << account;
        std::vector<std::pair<std::string, std::string>> files{{cfg, "/datatx/lwm2m_cfg"}};
        if (!account.empty()) files.emplace_back(ini, "/datatx/bootstrap.ini");
        system_test::start_and_provision(r, dir, files);
        if (::testing::Test::HasFatalFailure()) return;
        std::string last;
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

// A client that starts by itself (an account from bootstrap.ini, a server
// that does not answer) refuses the host's start; the host writes id maps
// and loads them, a bad one failing the load.
TEST(SystemM2mAt, InAutomaticModeTheHostCannotStartTheClientAndItsIdMapIsWrittenAndLoaded) {
    WaitingRun chip;
    chip.boot("{ENABLE_PSM=0;}", "client stepping",
              R"({"bn":"/0/1/","e":[{"n":"0","sv":"coap://10.0.2.2:9"},{"n":"1","bv":false},)"
              R"({"n":"2","v":3},{"n":"10","v":101}]})" "\n"
              R"({"bn":"/1/0/","e":[{"n":"0","v":101},{"n":"1","v":60},{"n":"7","sv":"U"}]})" "\n");
    if (HasFatalFailure()) return;
    const Ran session = run(chip.r, std::string("python3 ") + M2M_AT_SESSION + " " + chip.r.dir() +
                                        "/tty/usb-modem --automatic");
    EXPECT_EQ(session.status, 0) << session.out << client_log(chip.r);
    // The client's reason, on the debug line.
    EXPECT_TRUE(chip.r.wait_for("Startup Mode is not ByApp(Mode=0)", 20000)) << client_log(chip.r);

    // The map as the host wrote it.
    const std::string back = chip.tmp.path() + "/id_map";
    const Ran pulled = run(diag_client(chip.r, "pull /datatx/lwm2m_id_map.txt " + back));
    ASSERT_EQ(pulled.status, 0) << pulled.out;
    std::ifstream in(back);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "30000-20000:1-5,1-6\n");
}

}  // namespace
