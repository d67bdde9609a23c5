// Application modules at start-up: a first boot whose file system holds
// "/datatx/oem_app_path.ini" naming the built-in test module (its program
// is known by its name, "my module") loads and starts it in group 7, and
// the modem's control socket shows its cell and SIM.
#include <gtest/gtest.h>
#include <sys/stat.h>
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

}  // namespace
