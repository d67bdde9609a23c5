// The running module's file system from the host: diag_client's file
// commands on the diagnostic port (subsystem 62) list "/", push a 100 KB
// file, pull it back identical with the same MD5 as md5sum's, remove it,
// refuse the protected directories, and a file pushed before a restart
// (PS_HOLD) pulls back identical after it; a push whose tool is killed
// mid-transfer leaves the target as it was.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "chip_runner.h"
#include "diag_files.h"
#include "host_files.h"
#include "temp_dir.h"

namespace {

using system_test::ChipRunner;
using system_test::diag_client;
using system_test::env_number;
using system_test::files_answering;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;
using system_test::Ran;
using system_test::run;
constexpr const char *kEnd = system_test::kStartUpEnd;

using system_test::pattern;
using system_test::slurp;
using system_test::write_file;


TEST(SystemFsDiag, DiagClientListsPushesPullsAndRemovesFilesKeptAcrossARestart) {
    TempDir host("zv_fsdiag_host");
    ASSERT_FALSE(host.path().empty());
    const std::string big = host.path() + "/big.bin", back = host.path() + "/back.bin";
    const std::string kept = host.path() + "/kept.bin", kept_back = host.path() + "/kept_back.bin";
    write_file(big, pattern(100 * 1024, 3));
    write_file(kept, pattern(5000, 4));

    ChipRunner r;
    ASSERT_TRUE(r.start("zv_fsdiag"));
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
    ASSERT_TRUE(files_answering(r)) << r.output();

    Ran c = run(diag_client(r, "ls /"));
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_NE(c.out.find(" .efs_private\n"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("d 0755"), std::string::npos) << c.out;

    c = run(diag_client(r, "push " + big + " /big.bin"));
    ASSERT_EQ(c.status, 0) << c.out << "reset reason: " << slurp(r.dir() + "/reset_reason");
    EXPECT_EQ(c.out, "/big.bin: 102400 bytes\n");
    c = run(diag_client(r, "pull /big.bin " + back));
    ASSERT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(run("cmp " + big + " " + back).status, 0);

    c = run(diag_client(r, "md5 /big.bin"));
    EXPECT_EQ(c.status, 0) << c.out;
    const Ran sum = run("md5sum " + big);
    ASSERT_EQ(sum.status, 0) << sum.out;
    EXPECT_EQ(c.out.substr(0, 32), sum.out.substr(0, 32)) << c.out << sum.out;

    c = run(diag_client(r, "stat /big.bin"));
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_NE(c.out.find("/big.bin: file, mode 0644, 102400 bytes"), std::string::npos) << c.out;
    c = run(diag_client(r, "df"));
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_NE(c.out.find("available"), std::string::npos) << c.out;
    c = run(diag_client(r, "ls /"));
    EXPECT_NE(c.out.find("     102400 big.bin\n"), std::string::npos) << c.out;

    c = run(diag_client(r, "rm /big.bin"));
    EXPECT_EQ(c.status, 0) << c.out;
    c = run(diag_client(r, "ls /"));
    EXPECT_EQ(c.out.find("big.bin"), std::string::npos) << c.out;
    c = run(diag_client(r, "pull /big.bin " + back));
    EXPECT_EQ(c.status, 3) << c.out;
    EXPECT_NE(c.out.find("no such file or directory"), std::string::npos) << c.out;

    // The private directories are refused, the refusal shown as text.
    c = run(diag_client(r, "push " + kept + " /safe/x"));
    EXPECT_EQ(c.status, 3) << c.out;
    EXPECT_NE(c.out.find("refused"), std::string::npos) << c.out;
    c = run(diag_client(r, "ls /.efs_private"));
    EXPECT_EQ(c.status, 3) << c.out;

    c = run(diag_client(r, "mkdir /keep"));
    EXPECT_EQ(c.status, 0) << c.out;
    c = run(diag_client(r, "push " + kept + " /keep/kept.bin"));
    ASSERT_EQ(c.status, 0) << c.out;
    // A sync (command 48) before the power goes.
    c = run(diag_client(r, "\"4b 3e u16:48 u16:1 s:/\""));
    EXPECT_EQ(c.status, 0) << c.out;

    r.control("pshold\n");
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs, 2)) << r.output();
    ASSERT_TRUE(files_answering(r)) << r.output();
    c = run(diag_client(r, "pull /keep/kept.bin " + kept_back));
    ASSERT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(slurp(kept_back), slurp(kept));

    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

// Starts cmd (its output dropped); its process id.
pid_t start(const std::string &cmd) {
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", ("exec " + cmd + " >/dev/null 2>&1").c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

// diag_client killed (SIGKILL) at several points of a push over an existing
// file: the target then holds the old file or the whole new one, never a
// part; a push that runs to its end replaces it.
TEST(SystemFsDiag, APushKilledMidTransferLeavesTheOldFileOrTheWholeNewOne) {
    TempDir host("zv_fsdiag_kill");
    ASSERT_FALSE(host.path().empty());
    const std::string old_file = host.path() + "/old.bin", new_file = host.path() + "/new.bin",
                      back = host.path() + "/back.bin";
    // Large enough that a push over USB (several requests in flight) is
    // still on its way at the kills below.
    const std::string old_data = pattern(20 * 1024, 5), new_data = pattern(3 * 1024 * 1024, 6);
    write_file(old_file, old_data);
    write_file(new_file, new_data);

    ChipRunner r;
    ASSERT_TRUE(r.start("zv_fskill"));
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
    ASSERT_TRUE(files_answering(r)) << r.output();
    Ran c = run(diag_client(r, "push " + old_file + " /cfg.bin"));
    ASSERT_EQ(c.status, 0) << c.out;

    int killed = 0;
    for (const int ms : {40, 150, 400, 900}) {
        const pid_t pid = start(diag_client(r, "push " + new_file + " /cfg.bin"));
        ASSERT_GT(pid, 0);
        usleep(useconds_t(ms) * 1000);
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            ++killed;
        }
        c = run(diag_client(r, "pull /cfg.bin " + back));
        ASSERT_EQ(c.status, 0) << "killed after " << ms << " ms: " << c.out;
        const std::string got = slurp(back);
        EXPECT_TRUE(got == old_data || got == new_data)
            << "killed after " << ms << " ms: /cfg.bin holds " << got.size() << " bytes";
        if (got == new_data) {
            c = run(diag_client(r, "push " + old_file + " /cfg.bin"));
            ASSERT_EQ(c.status, 0) << c.out;
        }
    }
    EXPECT_GT(killed, 0) << "every push ended before its kill";

    c = run(diag_client(r, "push " + new_file + " /cfg.bin"));
    ASSERT_EQ(c.status, 0) << c.out << r.output();
    c = run(diag_client(r, "pull /cfg.bin " + back));
    ASSERT_EQ(c.status, 0) << c.out << r.output();
    EXPECT_EQ(slurp(back), new_data);
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

// Threads that only spin, each pinned to the given cores, until destroyed:
// a host whose run queue holds that many runnable threads besides the chip.
class CpuHogs {
public:
    CpuHogs(const cpu_set_t &cores, int n) {
        for (int i = 0; i < n; ++i)
            hogs_.emplace_back([this, cores] {
                pthread_setaffinity_np(pthread_self(), sizeof cores, &cores);
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~CpuHogs() {
        stop_ = true;
        for (std::thread &t : hogs_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> hogs_;
};

// The first `want` cores this process may run on.
cpu_set_t first_cores(int want) {
    cpu_set_t allowed, chosen;
    CPU_ZERO(&allowed);
    CPU_ZERO(&chosen);
    sched_getaffinity(0, sizeof allowed, &allowed);
    for (int c = 0, got = 0; c < CPU_SETSIZE && got < want; ++c)
        if (CPU_ISSET(c, &allowed)) {
            CPU_SET(c, &chosen);
            ++got;
        }
    return chosen;
}

// A megabyte pushed while ten spinning threads a core share the chip's cores
// with it: the host then runs the chip's threads late and seldom, which must
// slow the transfer down but not make the watchdog bite (it counts the
// processor's own time, which stands still while the host runs something
// else). The file arrives whole and the chip did not restart.
TEST(SystemFsDiag, AMegabytePushSurvivesTenHogsACoreOnTheChipsCores) {
    TempDir host("zv_fsdiag_load");
    ASSERT_FALSE(host.path().empty());
    const std::string big = host.path() + "/mb.bin", back = host.path() + "/mb_back.bin";
    const size_t bytes = 1024 * 1024;
    const std::string data = pattern(bytes, 7);
    write_file(big, data);

    // The chip (and every process the test starts) and the hogs on the same
    // two cores, ten runnable threads a core, and the rest of the machine
    // left to the tests running beside this one: on a machine of two cores
    // the load takes one (ZV_LOAD_CORES and ZV_LOAD_HOGS change them by
    // hand).
    cpu_set_t saved;
    sched_getaffinity(0, sizeof saved, &saved);
    const int load_cores = CPU_COUNT(&saved) > 2 ? 2 : 1;
    const cpu_set_t cores = first_cores(int(env_number("ZV_LOAD_CORES", load_cores)));
    ASSERT_EQ(sched_setaffinity(0, sizeof cores, &cores), 0);

    ChipRunner r;
    ASSERT_TRUE(r.start("zv_fsload"));
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
    ASSERT_TRUE(files_answering(r)) << r.output();
    Ran c{-1, ""};
    {
        CpuHogs hogs(cores, int(env_number("ZV_LOAD_HOGS", 10 * CPU_COUNT(&cores))));
        const int64_t began = system_test::now_ms();
        c = run(r, diag_client(r, "push " + big + " /mb.bin"));
        std::fprintf(stderr, "push of %zu bytes under load: %lld ms\n", bytes,
                     static_cast<long long>(system_test::now_ms() - began));
    }
    sched_setaffinity(0, sizeof saved, &saved);
    ASSERT_EQ(c.status, 0) << c.out << "reset reason: " << slurp(r.dir() + "/reset_reason")
                           << r.output();
    EXPECT_EQ(c.out, "/mb.bin: " + std::to_string(bytes) + " bytes\n");
    c = run(r, diag_client(r, "pull /mb.bin " + back));
    ASSERT_EQ(c.status, 0) << c.out << r.output();
    EXPECT_TRUE(slurp(back) == data) << "the pulled file differs from the pushed one";
    // One boot only: no reset on the way.
    EXPECT_EQ(system_test::count(r.output(), kEnd), 1u) << r.output();
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

}  // namespace
