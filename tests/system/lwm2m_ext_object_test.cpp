// The extensible-object demo on the whole chip, tried as a new user would:
// the LwM2M client waits for an application (start-up mode 1), a console
// session on debug UART 1 registers application 0 of the second
// generation, creates its object and two instances, configures the client
// for the LwM2M test server, starts it and reads an instance back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "chip_runner.h"
#include "diag_files.h"
#include "guide_clone.h"
#include "lwm2m_chip.h"
#include "lwm2m_test_server.h"
#include "temp_dir.h"

namespace {

using system_test::ChipRunner;
using system_test::lwm2m_shows;
using system_test::kBootBoundMs;
using system_test::now_ms;
using system_test::Ran;
using system_test::run;
using lwm2m_test_server::json;
using lwm2m_test_server::NodeServer;

// The server's answer to one request (its "response" line), or null
// within bound_ms; the notifications printed meanwhile are kept in seen.
json answer(NodeServer &server, const json &cmd, int bound_ms, std::vector<json> *seen) {
    server.command(cmd);
    const int64_t deadline = now_ms() + bound_ms;
    do {
        for (const json &e : server.events()) {
            if (!e.is_object()) continue;
            if (e.value("event", "") == "notification") seen->push_back(e);
            if (e.value("event", "") == "response" && e.value("op", "") == cmd["op"] &&
                e.value("path", "") == cmd["path"])
                return e;
        }
        usleep(20 * 1000);
    } while (now_ms() < deadline);
    return json();
}

// The number a resource's answer carries: a text payload, or the TLV
// resource's float reading.
bool number_of(const json &values, double *out) {
    if (values.is_string()) {
        const std::string t = values.get<std::string>();
        char *end = nullptr;
        *out = strtod(t.c_str(), &end);
        return !t.empty() && end != nullptr && *end == '\0';
    }
    if (!values.is_array() || values.size() != 1 || !values[0].is_object()) return false;
    const json as = values[0].value("as", json::object());
    if (!as.contains("float") || !as["float"].is_number()) return false;
    *out = as["float"].get<double>();
    return true;
}

// The guide's session (lwm2m-ext-demo.md): a new run directory started with
// the demo (its default user mode and the certification profile), the
// guide's lines that give the client start-up mode 1 and restart it typed
// as written, node's test server listening; the console session's output
// (its PASS/FAIL lines).
struct ExtObjectRun {
    NodeServer server;
    system_test::GuideClone clone{"zv_lwm2m_ext"};
    ChipRunner r;
    Ran session;
    void go() {
        ASSERT_TRUE(server.start(LWM2M_SERVER_JS));
        const int port = server.wait_event("listening", 10000).value("port", 0);
        ASSERT_NE(port, 0) << server.log();
        ASSERT_TRUE(clone.ok());
        r.set_factory_boot(false);
        ASSERT_TRUE(r.start_in(clone.run_dir(), {"--env", "profile_certification=1"}));
        ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.why_not_up();
        ASSERT_TRUE(system_test::files_answering(r)) << r.why_not_up();
        // The demo's start-up waits up to 20 s for the client before it
        // starts its tasks, so the first boot may or may not have got there
        // (counted before the restart).
        constexpr const char *kStarted = "Successfully Started App 1";
        const size_t started = system_test::count(r.output(), kStarted);
        const Ran typed = run(r, clone.blocks("lwm2m-ext-demo.md", "A session against the test server"));
        ASSERT_EQ(typed.status, 0) << typed.out;
        ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs, 2)) << r.why_not_up();
        ASSERT_TRUE(r.wait_for(kStarted, kBootBoundMs, started + 1)) << r.output();
        std::string last;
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

namespace {

// The test server works on the demo's instance as on a standard object:
// reads in TLV and text, the content-format rule, an observation and the
// notification a console write brings.
TEST(SystemLwm2mExtObject, AServerReadsAndObservesTheDemoInstance) {
    if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
    ExtObjectRun chip;
    chip.go();
    if (HasFatalFailure()) return;
    ASSERT_EQ(chip.session.status, 0) << chip.session.out;
    const json reg = chip.server.wait_event("registered", 90000);
    ASSERT_TRUE(reg.is_object()) << chip.server.log() << chip.r.control("lwm2m\n") << chip.session.out;
    const std::string ep = reg.value("ep", "");
    // Each request may wait for the server's resends on a loaded machine.
    constexpr int kBound = 90000;
    std::vector<json> seen;

    const json whole = answer(chip.server, {{"op", "read"}, {"ep", ep}, {"path", "/65533/65434"}, {"accept", "tlv"}},
                              kBound, &seen);
    ASSERT_TRUE(whole.is_object()) << chip.server.log();
    EXPECT_EQ(whole.value("code", ""), "2.05") << whole.dump();
    EXPECT_EQ(whole.value("format", json()), "tlv") << whole.dump();
    json resources = whole.value("values", json::array());
    // The instance's resources, at the top or inside an instance element.
    if (resources.size() == 1 && resources[0].value("kind", "") == "instance")
        resources = resources[0].value("resources", json::array());
    std::set<int> ids;
    json multiple;
    for (const json &r : resources) {
        ids.insert(r.value("id", -1));
        if (r.value("id", -1) == 9) multiple = r;
    }
    EXPECT_EQ(ids, (std::set<int>{0, 1, 2, 3, 4, 5, 7, 8, 9})) << whole.dump();
    EXPECT_EQ(multiple.value("kind", ""), "multiple") << whole.dump();
    const json nine = multiple.value("instances", json::array());
    ASSERT_EQ(nine.size(), 1u) << whole.dump();
    EXPECT_EQ(nine[0].value("id", -1), 1) << whole.dump();
    EXPECT_EQ(nine[0].value("as", json::object()).value("integer", ""), "5") << whole.dump();

    struct Row {
        const char *path;
        const char *accept;  // nullptr: none
        const char *code;
    };
    for (const Row &row : {Row{"/65533/65434/6", nullptr, "4.05"}, Row{"/65533/65434", "text", "4.06"}}) {
        json cmd = {{"op", "read"}, {"ep", ep}, {"path", row.path}};
        if (row.accept != nullptr) cmd["accept"] = row.accept;
        const json a = answer(chip.server, cmd, kBound, &seen);
        ASSERT_TRUE(a.is_object()) << row.path << "\n" << chip.server.log();
        EXPECT_EQ(a.value("code", ""), row.code) << a.dump();
    }
    const json unit = answer(chip.server, {{"op", "read"}, {"ep", ep}, {"path", "/65533/65434/1"}, {"accept", "text"}},
                             kBound, &seen);
    ASSERT_TRUE(unit.is_object()) << chip.server.log();
    EXPECT_EQ(unit.value("code", ""), "2.05") << unit.dump();
    EXPECT_EQ(unit.value("values", json()), "Celcius") << unit.dump();

    const json watch = answer(chip.server, {{"op", "observe"}, {"ep", ep}, {"path", "/65533/65434/4"}}, kBound, &seen);
    ASSERT_TRUE(watch.is_object()) << chip.server.log();
    EXPECT_EQ(watch.value("code", ""), "2.05") << watch.dump();
    EXPECT_EQ(watch.value("observe", -1), 0) << watch.dump();
    double value = -1;
    EXPECT_TRUE(number_of(watch.value("values", json()), &value)) << watch.dump();
    EXPECT_EQ(value, 0.0) << watch.dump();

    const Ran typed = run(std::string("python3 ") + EXT_OBJECT_SESSION + " " + chip.r.dir() +
                          "/tty/uart3 --type 'write -app 0 65533 65434 4 7' 'Write on / 65533 / 65434 / 4' 'Resource 4 : Value 7'");
    ASSERT_EQ(typed.status, 0) << typed.out;
    // The notification timer steps once a second; a loaded machine may be
    // slow to carry it, so the bound is generous.
    const int64_t deadline = now_ms() + kBound;
    json seven;
    size_t before = 0;
    while (seven.is_null() && now_ms() < deadline) {
        for (const json &e : chip.server.events())
            if (e.is_object() && e.value("event", "") == "notification") seen.push_back(e);
        for (const json &n : seen) {
            double v = -1;
            if (number_of(n.value("values", json()), &v) && v == 7.0) {
                seven = n;
                break;
            }
            ++before;
        }
        if (seven.is_null()) before = 0, usleep(50 * 1000);
    }
    ASSERT_TRUE(seven.is_object()) << chip.server.log();
    EXPECT_EQ(seven.value("path", ""), "/65533/65434/4") << seven.dump();
    EXPECT_EQ(seven.value("code", ""), "2.05") << seven.dump();
    // Observe 1 unless a periodic notification of the old value came first.
    EXPECT_EQ(seven.value("observe", -1), int(before) + 1) << chip.server.log();
}

}  // namespace
