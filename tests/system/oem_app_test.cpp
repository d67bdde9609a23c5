// Application modules at start-up: a first boot whose file system holds
// "/datatx/oem_app_path.ini" naming the built-in test module (its program
// is known by its name, "my module") loads and starts it in group 7, and
// the modem's control socket shows its cell and SIM. Loaded as "cli module",
// the same image registers a console command group whose command, typed at
// the console interpreter, reaches the module.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include "zv_build_file.h"

#include <fstream>
#include <iterator>
#include <string>

#include "chip_runner.h"
#include "factory_image.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;

constexpr int kBoundMs = 60000;   // bounds only: a stuck run fails, never waits for ever

bool copy(const std::string &from, const std::string &to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    return in.good() && out.good();
}

TEST(SystemOemApp, ASeededListStartsTheTestModuleAtBoot) {
    TempDir tmp("zv_oem_app");
    ASSERT_FALSE(tmp.path().empty());
    const std::string seed = tmp.path() + "/seed", run = tmp.path() + "/run";
    for (const std::string &d : {seed, seed + "/datatx", run}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    {
        std::ofstream list(seed + "/datatx/oem_app_path.ini");
        list << "my module";
    }
    ASSERT_TRUE(copy(MY_MODULE_ELF, seed + "/datatx/my module"));
    ASSERT_TRUE(system_test::seed_flash(seed, run));

    ChipRunner r;
    ASSERT_TRUE(r.start_in(run));
    ASSERT_TRUE(r.wait_for("my module: tick 1\n", kBootBoundMs)) << r.output();
    const std::string out = r.output();
    EXPECT_NE(out.find("oem_app_load : Module path /datatx/my module"), std::string::npos) << out;
    EXPECT_EQ(out.find("oem_app_load : Module name my module failed"), std::string::npos) << out;
    const std::string modules = r.control("modules\n");
    EXPECT_NE(modules.find("\"my module\" state 2"), std::string::npos) << modules;
    EXPECT_EQ(r.control("cell\n", "modem.ctl").rfind("radio lte m1 in service mcc 208 mnc 01 ", 0), 0u);
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

// A run whose module list names the test module's image as module NAME.
std::string seeded_run(const TempDir &tmp, const std::string &name) {
    const std::string seed = tmp.path() + "/seed", run = tmp.path() + "/run";
    for (const std::string &d : {seed, seed + "/datatx", run}) EXPECT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    {
        std::ofstream list(seed + "/datatx/oem_app_path.ini");
        list << name;
    }
    EXPECT_TRUE(copy(MY_MODULE_ELF, seed + "/datatx/" + name));
    EXPECT_TRUE(system_test::seed_flash(seed, run));
    return run;
}

TEST(SystemOemApp, AModulesCommandGroupAnswersAtTheConsole) {
    TempDir tmp("zv_oem_cli");
    ASSERT_FALSE(tmp.path().empty());
    const std::string run = seeded_run(tmp, "cli module");
    ASSERT_FALSE(testing::Test::HasFailure());
    ChipRunner r;
    ASSERT_TRUE(r.start_in(run));
    // the module registers its group once it runs
    std::string help;
    for (int waited = 0; waited < kBoundMs; waited += 100) {
        help = r.control("zvcli Help\n");
        if (help.find(". cli_module\n") != std::string::npos) break;
        usleep(100 * 1000);
    }
    ASSERT_NE(help.find(". cli_module\n"), std::string::npos) << help << r.output();
    // its words reach the module, whose answer 2 shows the row's usage
    const std::string answered = r.control("zvcli cli_module echo a 0x10\n");
    EXPECT_NE(answered.find("4: echo <word> <number>\n    answers 2 for a and 0x10\n"), std::string::npos)
        << answered;
    const std::string other = r.control("zvcli cli_module echo b 0x10\n");
    EXPECT_EQ(other.find("4: echo"), std::string::npos) << other;
    EXPECT_NE(other.find("\n> \nok\n"), std::string::npos) << other;
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

}  // namespace
