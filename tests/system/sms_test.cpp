// Short messages in a whole chip: at a user-mode boot "sms_thread" sets the
// modem's routes (classes 0 to 4 stored, 5 handed over) and switches the
// report on; a message the network stores is read and deleted from the
// modem's store, and a class-5 message is acknowledged; messages that do not
// decode are deleted too, so they never fill the store.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "chip_runner.h"
#include "diag_files.h"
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

// Asks modem.ctl until the reply holds want (a generous bound, real time:
// tries 0.1 s apart).
bool modem_says(const ChipRunner &r, const std::string &request, const std::string &want, std::string *last,
                int tries = 300) {
    for (int i = 0; i < tries; ++i) {
        *last = r.control(request + "\n", "modem.ctl");
        if (last->find(want) != std::string::npos) return true;
        usleep(100 * 1000);
    }
    return false;
}

// A run directory set to boot in user mode: the first boot writes the
// environment's defaults (a factory boot), then "factory" is set to 0.
void user_mode_run(const std::string &run) {
    ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
    ChipRunner r;
    ASSERT_TRUE(r.start_in(run));
    ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.output();
    r.stop(kStopBoundMs);
    fw_env("set " + run + "/flash.bin factory 0");
}

// Boots a user-mode run in dir and waits for the SMS service's routes.
void boot_with_routes(ChipRunner &r, const std::string &dir) {
    const std::string run = dir + "/run";
    ASSERT_NO_FATAL_FAILURE(user_mode_run(run));
    ASSERT_TRUE(r.start_in(run));
    ASSERT_TRUE(r.wait_for("uart1: System is in User mode", kBootBoundMs)) << r.output();
    std::string last;
    ASSERT_TRUE(modem_says(r, "sms", "routes 0:1 1:1 2:1 3:1 4:1 5:3", &last)) << last << r.output();
}

TEST(SystemSms, AUserBootRoutesTheClassesAndTakesMessagesIn) {
    TempDir tmp("zv_sms");
    ASSERT_FALSE(tmp.path().empty());
    ChipRunner r;
    ASSERT_NO_FATAL_FAILURE(boot_with_routes(r, tmp.path()));
    std::string last;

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

// The value of key in "/belvra_cfg/sms.conf", pulled from the module.
std::string sms_conf_value(const ChipRunner &r, const std::string &dir, const std::string &key) {
    const std::string local = dir + "/sms.conf";
    const system_test::Ran got = system_test::run(system_test::diag_client(r, "pull /belvra_cfg/sms.conf " + local));
    EXPECT_EQ(got.status, 0) << got.out;
    std::ifstream in(local);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

// Sixty messages that do not decode (a user-data length of 255 septets over
// five octets) are each read, counted and deleted, so the modem's 50-slot
// store never fills: a valid message after them is taken in and decoded.
TEST(SystemSms, SixtyUndecodableMessagesDoNotBlockTheNextOne) {
    TempDir tmp("zv_sms_flood");
    ASSERT_FALSE(tmp.path().empty());
    ChipRunner r;
    ASSERT_NO_FATAL_FAILURE(boot_with_routes(r, tmp.path()));
    const std::string kMalformed = "0404812143000042103020100000" "FFC8329BFD06";
    std::string last;
    // In two bursts of 30, each inside the store's room, each left to drain.
    for (int burst = 0; burst < 2; ++burst) {
        for (int i = 0; i < 30; ++i) {
            last = r.control("sms deliver 1 " + kMalformed + "\n", "modem.ctl");
            ASSERT_EQ(last.rfind("stored ", 0), 0u) << burst << " " << i << ": " << last;
        }
        ASSERT_TRUE(modem_says(r, "sms", "stored 0;", &last, 900)) << burst << ": " << last << r.output();
    }
    last = r.control("sms deliver 1 0404812143000042103020100000" "05C8329BFD06\n", "modem.ctl");
    ASSERT_EQ(last.rfind("stored ", 0), 0u) << last;
    ASSERT_TRUE(modem_says(r, "sms", "stored 0;", &last)) << last << r.output();
    ASSERT_TRUE(system_test::files_answering(r));
    EXPECT_EQ(sms_conf_value(r, tmp.path(), "sms_undecodable"), "60");
    // Read 61, of which all but the valid one did not decode.
    EXPECT_EQ(sms_conf_value(r, tmp.path(), "sms_rx"), "61");
    const std::string out = r.output();
    const std::string line = "a stored message that does not decode was deleted";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find(line), out.rfind(line)) << out;

    const int status = r.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.output();
}

}  // namespace
