// Short messages in a whole chip: at a user-mode boot "sms_thread" sets the
// modem's routes (classes 0 to 4 stored, 5 handed over) and switches the
// report on; a message the network stores is read and deleted from the
// modem's store, and a class-5 message is acknowledged.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "chip_runner.h"
#include "temp_dir.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;

std::string fw_env(const std::string &args) {
    const system_test::Ran r = system_test::run(std::string(FW_ENV_BIN) + " " + args);
    EXPECT_EQ(r.status, 0) << args << ": " << r.out;
    return r.out;
}

// Asks modem.ctl until the reply holds want (a generous bound, real time).
bool modem_says(const ChipRunner &r, const std::string &request, const std::string &want, std::string *last) {
    for (int i = 0; i < 300; ++i) {
        *last = r.control(request + "\n", "modem.ctl");
        if (last->find(want) != std::string::npos) return true;
        usleep(100 * 1000);
    }
    return false;
}

TEST(SystemSms, AUserBootRoutesTheClassesAndTakesMessagesIn) {
    TempDir tmp("zv_sms");
    ASSERT_FALSE(tmp.path().empty());
    const std::string run = tmp.path() + "/run", flash = run + "/flash.bin";
    ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
    {
        // The first boot writes the environment's defaults (a factory boot).
        ChipRunner r;
        ASSERT_TRUE(r.start_in(run));
        ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.output();
        r.stop(kStopBoundMs);
    }
    fw_env("set " + flash + " factory 0");
    ChipRunner r;
    ASSERT_TRUE(r.start_in(run));
    ASSERT_TRUE(r.wait_for("uart1: System is in User mode", kBootBoundMs)) << r.output();
    std::string last;
    ASSERT_TRUE(modem_says(r, "sms", "routes 0:1 1:1 2:1 3:1 4:1 5:3", &last)) << last << r.output();

    // "Hello" from 1234, stored by the modem, then read and deleted.
    last = r.control("sms deliver 1 0404812143000042103020100000" "05C8329BFD06\n", "modem.ctl");
    ASSERT_EQ(last, "stored 0\nok\n") << last;
    EXPECT_TRUE(modem_says(r, "sms", "stored 0;", &last)) << last << r.output();

    // Class 5 comes whole in the report and is acknowledged as taken.
    last = r.control("sms deliver 5 0404812143000042103020100000" "05C8329BFD06\n", "modem.ctl");
    ASSERT_EQ(last, "routed 1\nok\n") << last;
    EXPECT_TRUE(modem_says(r, "sms acks", "1 1 1\n", &last)) << last << r.output();

    const int status = r.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.output();
}

}  // namespace
