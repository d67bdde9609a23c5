// The debug agent on a running module: the boot runs its built-in buffer to
// "Config done."; a file packed into the factory image sets up this
// processor's trace and the modem's software tracing when the host runs it
// with subsystem 90, command 510; modem.ctl's trace-ctl shows the modem's
// side.
#include <sys/stat.h>
#include "zv_build_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "chip_runner.h"
#include "factory_image.h"
#include "temp_dir.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;
using system_test::Ran;
using system_test::run;

Ran ask(const ChipRunner &r, const std::string &requests) {
    return run(std::string(DIAG_CLIENT_BIN) + " --hex --port " + r.dir() + "/tty/usb-diag --timeout 3000 " + requests);
}

TEST(SystemDebugAgent, TheBootRunsTheBufferAndAFileRunBy510SetsUpBothProcessors) {
    TempDir tmp("zv_agent");
    ASSERT_FALSE(tmp.path().empty());
    const std::string seed = tmp.path() + "/seed", run_dir = tmp.path() + "/run";
    for (const char *d : {"/seed", "/seed/debugagent", "/run"}) ASSERT_EQ(mkdir((tmp.path() + d).c_str(), 0755), 0);
    {
        std::ofstream f(seed + "/debugagent/agent_cfg1.txt");
        f << "# this processor's buffer sink, trace block and software tracing; the modem's tracing\n"
             "sink set etb\nstm enable\nswt apps enable\nswt apps enable tds\nswt modem enable\n";
    }
    ASSERT_TRUE(system_test::seed_flash(seed, run_dir));

    ChipRunner r;
    ASSERT_TRUE(r.start_in(run_dir));
    ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.output();
    EXPECT_NE(r.output().find("Config done."), std::string::npos) << r.output();
    EXPECT_NE(r.control("trace-ctl\n", "modem.ctl").find("tracing off"), std::string::npos);

    // 510: source 3 answers result 0 at line 6; source 1 (the buffer) 0 at line 3; source 7 is none (2).
    // The modem answers its trace requests within 10 ms; on a loaded host
    // that can be missed ("swt modem enable" then fails at line 6), and the
    // host asks again as a user would: every instruction is idempotent.
    Ran c{};
    for (int attempt = 0; attempt < 3; ++attempt) {
        c = ask(r, "\"4b 5a u16:510 u8:1 u8:3 u16:0\" \"4b 5a u16:256\" \"4b 5a u16:510 u8:1 u8:1 u16:0\" "
                   "\"4b 5a u16:510 u8:1 u8:7 u16:0\"");
        if (c.out.rfind("4b 5a fe 01 00 05 06 00 00 00\n", 0) != 0) break;
    }
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(c.out,
              "4b 5a fe 01 00 00 06 00 00 00\n"
              "4b 5a 00 01 00 01 00\n"
              "4b 5a fe 01 00 00 03 00 00 00\n"
              "4b 5a fe 01 02 00 00 00 00 00\n")
        << c.out << r.output();
    const std::string modem = r.control("trace-ctl\n", "modem.ctl");
    EXPECT_NE(modem.find("tracing on"), std::string::npos) << modem;
    EXPECT_NE(r.control("trace-ctl silent on\n", "modem.ctl").find("silent on"), std::string::npos);
    EXPECT_NE(r.control("trace-ctl tag TOO_LONG_A_TAG\n", "modem.ctl").find("usage"), std::string::npos);
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

}  // namespace
