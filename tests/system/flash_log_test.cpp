// The flash-log service on the main UART as a new user turns it on:
// "/datatx/zvflog_config" holding "1;UART" pushed with diag_client, a
// restart, then flog_client on tty/uart1 says hello, pushes a file, pulls it
// back byte for byte and deletes it. The console, when "/datatx/zvcli_config"
// asks for it too, holds the line instead, and the service says so.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "chip_runner.h"
#include "diag_files.h"
#include "host_files.h"
#include "temp_dir.h"

namespace {

using system_test::ChipRunner;
using system_test::diag_client;
using system_test::files_answering;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;
using system_test::now_ms;
using system_test::Ran;
using system_test::run;
constexpr const char *kEnd = system_test::kStartUpEnd;

using system_test::pattern;
using system_test::slurp;
using system_test::write_file;

// flog_client on the run's main UART; a generous answer time and pause
// between packets for a loaded host (a packet is what the line brought
// until it went idle: with the other tests beside it, a push with 30 ms
// between its packets was once answered 255).
std::string flog_client(const ChipRunner &r, const std::string &args) {
    return std::string(FLOG_CLIENT_BIN) + " --port " + r.dir() + "/tty/uart1 --timeout 10000 --gap 100 " + args;
}

// Files pushed into "/datatx/" with diag_client (the directory made first;
// it may be there already), then a restart (PS_HOLD) that reads them; true
// once the diagnostic port answers again. For the first boot's run only.
bool configure_and_restart(ChipRunner &r, const TempDir &host,
                           const std::vector<std::pair<std::string, std::string>> &files) {
    run(diag_client(r, "mkdir /datatx"));
    for (const auto &[name, text] : files) {
        const std::string local = host.path() + "/" + name;
        write_file(local, text);
        const Ran c = run(diag_client(r, "push " + local + " /datatx/" + name));
        if (c.status != 0) {
            ADD_FAILURE() << "push " << name << ": " << c.out;
            return false;
        }
    }
    r.control("pshold\n");
    return r.wait_for(kEnd, kBootBoundMs, 2) && files_answering(r);
}

// Hello until the service answers 1, for at most a minute.
bool flog_answering(ChipRunner &r) {
    const int64_t deadline = now_ms() + 60000;
    while (now_ms() < deadline) {
        const Ran c = run(r, flog_client(r, "hello"));
        if (c.status == 0 && c.out == "1\n") return true;
    }
    return false;
}

TEST(SystemFlashLog, OnTheMainUartItPushesPullsAndDeletesAFileAsANewUserWould) {
    TempDir host("zv_flog_host");
    ASSERT_FALSE(host.path().empty());
    ChipRunner r;
    ASSERT_TRUE(r.start("zv_flog"));
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
    ASSERT_TRUE(files_answering(r)) << r.output();
    ASSERT_TRUE(configure_and_restart(r, host, {{"zvflog_config", "1;UART"}})) << r.output();
    ASSERT_TRUE(flog_answering(r)) << r.output();

    const std::string big = host.path() + "/big.bin", back = host.path() + "/back.bin";
    write_file(big, pattern(1200, 7));
    Ran c = run(r, flog_client(r, "hello"));
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(c.out, "1\n");
    c = run(r, flog_client(r, "push " + big));
    ASSERT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(c.out, "1\n");
    c = run(r, flog_client(r, "pull big.bin " + back));
    ASSERT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(c.out, "1\n");
    EXPECT_EQ(run("cmp " + big + " " + back).status, 0);
    // What diag_client reads from the flash is the same file.
    c = run(diag_client(r, "pull /datatx/big.bin " + back));
    ASSERT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(slurp(back), slurp(big));

    c = run(r, flog_client(r, "delete big.bin"));
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(c.out, "1\n");
    c = run(diag_client(r, "ls /datatx"));
    EXPECT_EQ(c.out.find("big.bin"), std::string::npos) << c.out;
    c = run(r, flog_client(r, "pull big.bin " + back));
    EXPECT_NE(c.status, 0) << c.out;
    EXPECT_EQ(c.out, "255\n");
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

// A port carries one stream. With "/datatx/zvcli_config" asking for the
// console too, the console opens the main UART first at start-up: the
// service then says its port did not open and stays off, rather than
// sharing the line. With the console off again it answers.
TEST(SystemFlashLog, WithTheConsoleOnTheMainUartTheServiceSaysItIsOff) {
    TempDir host("zv_flog_console_host");
    ASSERT_FALSE(host.path().empty());
    ChipRunner r;
    ASSERT_TRUE(r.start("zv_flog_console"));
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
    ASSERT_TRUE(files_answering(r)) << r.output();
    ASSERT_TRUE(configure_and_restart(r, host, {{"zvflog_config", "1;UART"}, {"zvcli_config", "1"}})) << r.output();
    ASSERT_TRUE(r.wait_for("CONSOLE_PRINTF: Initialized", kBootBoundMs)) << r.output();
    ASSERT_TRUE(r.wait_for("ZVFLOG port 0x0101 did not open: service not started", kBootBoundMs)) << r.output();
    Ran c = run(r, std::string(FLOG_CLIENT_BIN) + " --port " + r.dir() + "/tty/uart1 --timeout 2000 hello");
    EXPECT_NE(c.status, 0) << c.out;
    EXPECT_NE(c.out.find("no answer to hello"), std::string::npos) << c.out;

    // Count the boots so far: the next restart's end is one more.
    const size_t boots = system_test::count(r.output(), kEnd);
    run(diag_client(r, "mkdir /datatx"));
    const std::string off = host.path() + "/zvcli_config";
    write_file(off, "0");
    c = run(diag_client(r, "push " + off + " /datatx/zvcli_config"));
    ASSERT_EQ(c.status, 0) << c.out;
    r.control("pshold\n");
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs, boots + 1)) << r.output();
    ASSERT_TRUE(files_answering(r)) << r.output();
    EXPECT_TRUE(flog_answering(r)) << r.output();
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

}  // namespace
