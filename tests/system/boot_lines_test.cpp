// What a clean boot prints: every error line of the launcher and of the
// console is one the running guide explains (its "Boot lines" table), in
// user mode (the run command's default, and "factory" 0 asked for) and in
// factory mode; no debug line of the LwM2M engine or of the device
// application's log modules while their switches are off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "chip_runner.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;

// The texts of the guide's table of boot lines: the first code span of each
// row under the heading "Boot lines".
std::vector<std::string> explained_lines() {
    std::ifstream in(RUNNING_GUIDE);
    std::vector<std::string> texts;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#", 0) == 0) inside = line.find("Boot lines") != std::string::npos;
        if (!inside || line.rfind("| `", 0) != 0) continue;
        const size_t end = line.find('`', 3);
        if (end != std::string::npos) texts.push_back(line.substr(3, end - 3));
    }
    return texts;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// What a person reads of a run with the message view on: the launcher's,
// the image's and the modem's own lines and the console's (debug UART 1,
// "uart1: " in the view); the F3 messages themselves are the debug view.
bool console_or_launcher(const std::string &line) {
    for (const char *p : {"zv_launch:", "apps_image:", "modem_sim:"})
        if (line.rfind(p, 0) == 0) return true;
    return line.find(" uart1: ") != std::string::npos;
}

// Those lines that say "error" and that no explained text covers.
std::vector<std::string> unexplained_errors(const std::string &out, const std::vector<std::string> &explained) {
    std::vector<std::string> left;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (!console_or_launcher(line) || lower(line).find("error") == std::string::npos) continue;
        const bool known = std::any_of(explained.begin(), explained.end(),
                                       [&](const std::string &t) { return line.find(t) != std::string::npos; });
        if (!known) left.push_back(line);
    }
    return left;
}

struct Boot {
    const char *name;
    bool factory;                    // the launcher's --factory
    std::vector<std::string> args;
    const char *mode;
};

TEST(SystemBootLines, ACleanBootPrintsOnlyExplainedErrorsAndNoDebugLines) {
    const std::vector<std::string> explained = explained_lines();
    ASSERT_GE(explained.size(), 4u) << "no table of boot lines in " << RUNNING_GUIDE;
    // The run command's default; "factory" 0 asked for, with the LwM2M
    // client and the demos running (the certification profile); factory
    // mode with the demos.
    const Boot boots[] = {
        {"default", false, {}, "uart1: System is in User mode"},
        {"--env factory=0 --env profile_certification=1", false,
         {"--env", "factory=0", "--env", "profile_certification=1"}, "uart1: System is in User mode"},
        {"--factory --env profile_certification=1", true, {"--env", "profile_certification=1"},
         "uart1: System is in Factory mode"},
    };
    // The three boot side by side, each with the message view on (the
    // console's lines are in it), and run past the demo's start (its wait of
    // up to 20 s for the client and the firmware-update application's start
    // after it).
    std::vector<std::unique_ptr<ChipRunner>> runs;
    for (const Boot &b : boots) {
        runs.push_back(std::make_unique<ChipRunner>());
        ChipRunner &r = *runs.back();
        r.set_factory_boot(b.factory);
        ASSERT_TRUE(r.start((std::string("zv_boot_lines")).c_str(), b.args)) << b.name;
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        ChipRunner &r = *runs[i];
        ASSERT_TRUE(r.wait_for("apps_image: start-up ended", kBootBoundMs)) << boots[i].name << r.why_not_up();
        ASSERT_TRUE(r.wait_for(boots[i].mode, kBootBoundMs)) << boots[i].name << r.why_not_up();
    }
    const int64_t until = system_test::now_ms() + 40000;
    for (auto &r : runs) r->pump(int(std::max<int64_t>(0, until - system_test::now_ms())));
    for (size_t i = 0; i < runs.size(); ++i) {
        ChipRunner &r = *runs[i];
        const std::string out = r.output();
        const std::vector<std::string> left = unexplained_errors(out, explained);
        std::string shown;
        for (const std::string &l : left) shown += l + "\n";
        EXPECT_TRUE(left.empty()) << boots[i].name << ": error lines no guide explains:\n" << shown;
        // No module's debug line while its switch is off (all are, in a new
        // run directory): the LwM2M engine's, and the "[s.mmm][MODULE] "
        // lines of the device application's log modules.
        static const std::regex kDebugLine(
            R"(\[LWM2M (INFO|ERROR|DEBUG)\]|\[[0-9]+\.[0-9]{3}\]\[(KERNEL|USER|MODEM|GNSS|SMS|NETWORK|OMADM|AT_ENGINE|CM|POWER|WPN)\])");
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            EXPECT_FALSE(console_or_launcher(line) && std::regex_search(line, kDebugLine)) << boots[i].name << ": " << line;
        EXPECT_EQ(out.find("\npacket "), std::string::npos) << boots[i].name;
        const int status = r.stop(kStopBoundMs);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << boots[i].name << r.output();
    }
}

// The "omadm" switch turned on as the running guide says (kept in
// debug.conf): from the next boot on, the client's log lines show.
TEST(SystemBootLines, TheOmadmSwitchShowsTheClientsLogLines) {
    ChipRunner r;
    r.set_factory_boot(false);
    ASSERT_TRUE(r.start("zv_boot_debug", {"--env", "profile_certification=1"}));
    ASSERT_TRUE(system_test::debug_switch_on(r, "omadm")) << r.why_not_up();
    r.control("pshold\n");
    ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs, 2)) << r.why_not_up();
    EXPECT_TRUE(r.wait_for("[OMADM] [LWM2M INFO]", 60000)) << r.output();
    const int status = r.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.output();
}

}  // namespace
