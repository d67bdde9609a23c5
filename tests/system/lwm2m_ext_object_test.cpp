// The extensible-object demo on the whole chip, tried as a new user would:
// the LwM2M client waits for an application (start-up mode 1), a console
// session on debug UART 1 registers application 0 of the second
// generation, creates its object and two instances, configures the client
// for the LwM2M test server, starts it and reads an instance back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>

#include "chip_runner.h"
#include "diag_files.h"
#include "lwm2m_test_server.h"
#include "temp_dir.h"

namespace {

using system_test::ChipRunner;
using system_test::diag_client;
using system_test::files_answering;
using system_test::kBootBoundMs;
using system_test::now_ms;
using system_test::Ran;
using system_test::run;
using lwm2m_test_server::json;
using lwm2m_test_server::NodeServer;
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

// A run whose client waits for an application (start-up mode 1), restarted
// into that life; node's test server listening; the console session's
// output (its PASS/FAIL lines).
struct ExtObjectRun {
    NodeServer server;
    TempDir tmp{"zv_lwm2m_ext"};
    ChipRunner r;
    Ran session;
    void go() {
        ASSERT_TRUE(server.start(LWM2M_SERVER_JS));
        const int port = server.wait_event("listening", 10000).value("port", 0);
        ASSERT_NE(port, 0) << server.log();
        ASSERT_FALSE(tmp.path().empty());
        const std::string dir = tmp.path() + "/run", cfg = tmp.path() + "/lwm2m_cfg";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        // The client waits for an application's configuration; no power saving.
        std::ofstream(cfg) << "{ENABLE_PSM=0;STARTUP_MODE=1;}\n";
        ASSERT_TRUE(r.start_in(dir, {"--env", "factory=0", "--env", "profile_certification=1"}));
        ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
        ASSERT_TRUE(files_answering(r)) << r.output();
        std::string last;
        ASSERT_TRUE(lwm2m_shows(r, "client ended", 60000, &last)) << last;
        const Ran pushed = run(diag_client(r, "push " + cfg + " /datatx/lwm2m_cfg"));
        ASSERT_EQ(pushed.status, 0) << pushed.out;
        // The demo's start-up waits up to 20 s for the client before it
        // starts its tasks, so the first boot may or may not have got there.
        constexpr const char *kStarted = "Successfully Started App 1";
        const size_t started = system_test::count(r.output(), kStarted);
        r.control("pshold\n");
        ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs, 2)) << r.output();
        ASSERT_TRUE(r.wait_for(kStarted, kBootBoundMs, started + 1)) << r.output();
        // The application interface takes registrations once the client
        // waits for its start.
        ASSERT_TRUE(lwm2m_shows(r, "client waiting-start", 60000, &last)) << last;
        session = run(std::string("python3 ") + EXT_OBJECT_SESSION + " " + r.dir() + "/tty/uart3 " +
                      std::to_string(port));
    }
};

TEST(SystemLwm2mExtObject, TheConsoleRegistersTheApplicationConfiguresAndStartsTheClient) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    ExtObjectRun chip;
    chip.go();
    if (HasFatalFailure()) return;
    EXPECT_EQ(chip.session.status, 0) << chip.session.out;
    for (const char *pass : {"PASS initapp", "PASS second instance", "PASS the end mark hands the values over",
                             "PASS start_lwm2m", "PASS read an instance"})
        EXPECT_NE(chip.session.out.find(pass), std::string::npos) << pass << "\n" << chip.session.out;
}

// The client started by the demo registers with the test server, and its
// Register lists the demo's two instances.
TEST(SystemLwm2mExtObject, TheRegisterListsTheDemoInstances) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    ExtObjectRun chip;
    chip.go();
    if (HasFatalFailure()) return;
    const json reg = chip.server.wait_event("registered", 90000);
    ASSERT_TRUE(reg.is_object()) << chip.server.log() << chip.r.control("lwm2m\n") << chip.session.out;
    const std::string objects = reg.dump();
    EXPECT_NE(objects.find("/65533/65434"), std::string::npos) << objects;
    EXPECT_NE(objects.find("/65533/65435"), std::string::npos) << objects;
}

}  // namespace
