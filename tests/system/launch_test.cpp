// The run command end to end: both processes boot in a fresh run directory,
// a PS_HOLD drop restarts the chip with its reason, the flash image
// survives, and stopping the launcher leaves no process behind; the control
// socket serves each client on its own, and eight chips boot side by side.
#include "chip_runner.h"
#include "sim_nand.h"
#include "sim_shm.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using system_test::kBootBoundMs;
using system_test::kStopBoundMs;

using system_test::ChipRunner;
using system_test::count;
using system_test::now_ms;

std::vector<pid_t> child_pids(const std::string &out) {
    std::vector<pid_t> pids;
    const std::string mark = " started, pid ";
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1))
        pids.push_back(pid_t(atoi(out.c_str() + at + mark.size())));
    return pids;
}

// Gone, or a zombie nobody has reaped yet: either way not running.
bool running(pid_t pid) {
    if (kill(pid, 0) != 0) return errno != ESRCH;
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return false;
    char state = 0;
    int r = fscanf(f, "%*d (%*[^)]) %c", &state);
    fclose(f);
    return r == 1 && state != 'Z' && state != 'X';
}

bool none_running(const std::vector<pid_t> &pids, int bound_ms) {
    int64_t deadline = now_ms() + bound_ms;
    for (;;) {
        bool any = false;
        for (pid_t p : pids) any = any || running(p);
        if (!any) return true;
        if (now_ms() > deadline) return false;
        usleep(20000);
    }
}

std::string read_file(const std::string &path) {
    std::string s;
    if (FILE *f = fopen(path.c_str(), "r")) {
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
    }
    return s;
}

// n bytes of a file from an offset (fewer at its end; none when it cannot
// be read): the flash image is read where a test looks, not whole.
std::string read_at(const std::string &path, off_t offset, size_t n) {
    std::string s(n, '\0');
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd < 0 ? -1 : pread(fd, s.data(), n, offset);
    if (fd >= 0) close(fd);
    s.resize(got < 0 ? 0 : size_t(got));
    return s;
}

TEST(RunCommand, BootsRestartsOnPsHoldAndStopsCleanly) {
    ChipRunner l;
    ASSERT_TRUE(l.start("zv_system"));
    const std::string run = l.dir();
    ASSERT_TRUE(l.wait_for("zv_launch: chip up", kBootBoundMs)) << l.output();
    ASSERT_TRUE(l.wait_for("apps_image: booted", kBootBoundMs)) << l.output();
    EXPECT_NE(std::string::npos, l.output().find("zv_launch: run directory " + run)) << l.output();
    EXPECT_NE(std::string::npos, l.output().find("serial ports")) << l.output();
    EXPECT_NE(std::string::npos, l.output().find("modem_sim: up")) << l.output();

    struct stat st;
    ASSERT_EQ(0, stat((run + "/flash.bin").c_str(), &st));
    EXPECT_EQ(off_t(512) * 64 * (2048 + 64), st.st_size);
    ASSERT_EQ(0, stat((run + "/smem.bin").c_str(), &st));
    EXPECT_EQ(off_t(SIM_SHM_FILE_SIZE), st.st_size);
    const ino_t first_smem = st.st_ino;
    ASSERT_EQ(0, stat((run + "/tty").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // A new part: the partition table in block 0, the rest erased.
    EXPECT_EQ(std::string("\xAA\x73\xEE\x55"), read_at(run + "/flash.bin", 0, 4));
    EXPECT_EQ(std::string(1, char(0xFF)), read_at(run + "/flash.bin", 2112 * 64, 1));

    // Something stored in flash before the reset.
    int fd = open((run + "/flash.bin").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(4, pwrite(fd, "DATA", 4, 4096));
    close(fd);

    std::string status = l.control("status\n");
    EXPECT_NE(std::string::npos, status.find("run directory " + run)) << status;
    EXPECT_EQ("ok\n", status.substr(status.size() - 3)) << status;

    l.control("pshold\n");
    ASSERT_TRUE(l.wait_for("zv_launch: chip reset (PS_HOLD); restarting", kBootBoundMs))
        << l.output();
    ASSERT_TRUE(l.wait_for("zv_launch: chip up", kBootBoundMs, 2)) << l.output();
    EXPECT_EQ(2u, count(l.output(), "apps_image: booted"));
    EXPECT_EQ("PS_HOLD\n", read_file(run + "/reset_reason"));
    fd = open((run + "/flash.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char kept[4] = {};
    ASSERT_EQ(4, pread(fd, kept, 4, 4096));
    close(fd);
    EXPECT_EQ("DATA", std::string(kept, 4));
    // The new boot has shared memory of its own: what the last boot's
    // processes still do in theirs cannot reach it.
    ASSERT_EQ(0, stat((run + "/smem.bin").c_str(), &st));
    EXPECT_NE(first_smem, st.st_ino);
    EXPECT_EQ(off_t(SIM_SHM_FILE_SIZE), st.st_size);

    std::vector<pid_t> pids = child_pids(l.output());
    ASSERT_EQ(4u, pids.size()) << l.output();  // two of each: before and after the reset
    ASSERT_EQ(0, kill(l.pid(), SIGINT));
    int exit_status = l.wait_exit(kStopBoundMs);
    ASSERT_NE(-1, exit_status) << l.output();
    EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << l.output();
    EXPECT_TRUE(l.drain(kStopBoundMs)) << "a process still holds the launcher's output";
    EXPECT_TRUE(none_running(pids, 0)) << l.output();
    EXPECT_NE(std::string::npos, l.output().find("zv_launch: stopped")) << l.output();
    EXPECT_EQ(std::string::npos, l.output().find("AddressSanitizer")) << l.output();
}

TEST(RunCommand, KilledLauncherTakesTheChipWithIt) {
    ChipRunner l;
    ASSERT_TRUE(l.start("zv_system"));
    ASSERT_TRUE(l.wait_for("zv_launch: chip up", kBootBoundMs)) << l.output();
    std::vector<pid_t> pids = child_pids(l.output());
    ASSERT_EQ(2u, pids.size()) << l.output();
    ASSERT_EQ(0, kill(l.pid(), SIGKILL));
    ASSERT_NE(-1, l.wait_exit(kStopBoundMs));
    EXPECT_TRUE(none_running(pids, kStopBoundMs)) << l.output();
}

// A test killed outright (its time-out, a signal) runs no destructor: the
// chip it started still ends with it, not running on under later tests.
TEST(RunCommand, ATestKilledOutrightTakesItsChipWithIt) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    const pid_t test = fork();
    if (test == 0) {
        close(p[0]);
        ChipRunner l;
        pid_t pids[3] = {-1, -1, -1};
        if (l.start("zv_system") && l.wait_for("zv_launch: chip up", kBootBoundMs))
            pids[0] = l.pid(), pids[1] = l.child("apps_image"), pids[2] = l.child("modem_sim");
        if (write(p[1], pids, sizeof pids) != ssize_t(sizeof pids)) _exit(1);
        pause();
        _exit(0);
    }
    close(p[1]);
    pid_t pids[3] = {-1, -1, -1};
    const bool read_all = read(p[0], pids, sizeof pids) == ssize_t(sizeof pids);
    close(p[0]);
    kill(test, SIGKILL);
    waitpid(test, nullptr, 0);
    ASSERT_TRUE(read_all);
    ASSERT_GT(pids[0], 0) << "the chip did not come up";
    EXPECT_TRUE(none_running({pids[0], pids[1], pids[2]}, kStopBoundMs));
}

TEST(RunCommand, RefusesWhatItCannotUse) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *message;
    } cases[] = {
        {{"--bogus"}, 2, "usage: zv_launch"},
        {{"--dir"}, 2, "usage: zv_launch"},
        {{"--wire"}, 2, "usage: zv_launch"},
        {{"--wire", "gpio7-gpio8"}, 2, "usage: zv_launch"},
        {{"--dir", "/proc/no-such-place/run"}, 1, "cannot create /proc/no-such-place/run"},
        {{"--blank-flash", "--test-module"}, 2, "--blank-flash keeps the flash blank: it cannot seed the test module"},
    };
    for (const Case &c : cases) {
        ChipRunner l;
        ASSERT_TRUE(l.start_args(c.args));
        int status = l.wait_exit(kStopBoundMs);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << l.output();
        EXPECT_NE(std::string::npos, l.output().find(c.message)) << l.output();
    }
}

// A stop signal that arrives while the launcher stops the modem after a
// chip reset ends the run instead of a new boot. The modem is held stopped,
// so the launcher is still waiting for it when the signal comes.
TEST(RunCommand, AStopSignalDuringTheRestartOfAResetStopsTheLauncher) {
    ChipRunner l;
    ASSERT_TRUE(l.start("zv_system"));
    ASSERT_TRUE(l.wait_for("zv_launch: chip up", kBootBoundMs)) << l.output();
    const pid_t modem = l.child("modem_sim");
    ASSERT_GT(modem, 0) << l.output();
    ASSERT_EQ(0, kill(modem, SIGSTOP));
    l.control("pshold\n");
    ASSERT_TRUE(l.wait_for("zv_launch: chip reset (PS_HOLD); restarting", kBootBoundMs)) << l.output();
    ASSERT_EQ(0, kill(l.pid(), SIGINT));
    const int status = l.wait_exit(kStopBoundMs);
    ASSERT_NE(-1, status) << l.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << l.output();
    EXPECT_NE(std::string::npos, l.output().find("zv_launch: stopping (Interrupt)")) << l.output();
    EXPECT_NE(std::string::npos, l.output().find("zv_launch: stopped")) << l.output();
    EXPECT_EQ(1u, count(l.output(), "zv_launch: apps_image started")) << l.output();
    EXPECT_TRUE(none_running(child_pids(l.output()), kStopBoundMs)) << l.output();
}

// The names in a folder, but "." and "..".
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// A new run directory whose seeding fails (its secure/ is a file, where the
// key pair cannot go) keeps no flash image, so the next start makes and seeds
// one anew.
TEST(RunCommand, ASeedingThatFailsKeepsNoFlashAndTheNextStartSeedsAnew) {
    TempDir tmp("zv_seed");
    ASSERT_FALSE(tmp.path().empty());
    const std::string run = tmp.path() + "/run";
    ASSERT_EQ(0, mkdir(run.c_str(), 0755));
    ASSERT_EQ(0, close(open((run + "/secure").c_str(), O_WRONLY | O_CREAT, 0644)));
    {
        ChipRunner l;
        ASSERT_TRUE(l.start_in(run));
        const int status = l.wait_exit(kStopBoundMs);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << l.output();
        EXPECT_NE(std::string::npos, l.output().find("zv_launch: could not seed the new flash image: ")) << l.output();
        EXPECT_EQ(std::string::npos, l.output().find("chip up")) << l.output();
        std::vector<std::string> left = entries(run);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"secure", "tty"}));   // no flash image, whole or half
    }
    ASSERT_EQ(0, unlink((run + "/secure").c_str()));
    ChipRunner l;
    ASSERT_TRUE(l.start_in(run));
    ASSERT_TRUE(l.wait_for("zv_launch: chip up", kBootBoundMs)) << l.output();
    EXPECT_NE(std::string::npos, l.output().find("zv_launch: new key pair for secure application images in " + run +
                                                 "/secure")) << l.output();
    EXPECT_NE(std::string::npos,
              l.output().find("zv_launch: secure application /firmware/image/keymgrapp32.sec signed with its private key"))
        << l.output();
    EXPECT_NE(std::string::npos, l.output().find(", file system seeded")) << l.output();
    struct stat st;
    EXPECT_EQ(0, stat((run + "/flash.bin").c_str(), &st));
    const int status = l.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << l.output();
}

// A flash image made before the partition layout changed would put the
// partitions where the firmware no longer looks: it is kept aside and a new
// one made; one with the current table is kept as it is.
TEST(RunCommand, AFlashImageOfAnOlderLayoutIsSetAsideAndMadeAnew) {
    TempDir tmp("zv_launch_layout");
    ASSERT_FALSE(tmp.path().empty());
    const std::string run = tmp.path() + "/run", flash = run + "/flash.bin";
    ASSERT_EQ(0, mkdir(run.c_str(), 0755));
    std::string error;
    {
        std::vector<sim_nand::Partition> old = sim_nand::project_partitions();
        old[1].length = 6;   // the boot loader's partition as it was
        std::unique_ptr<sim_nand::Array> img;
        ASSERT_TRUE(sim_nand::make_fresh_file(flash, sim_nand::Geometry(), &error)) << error;
        img = sim_nand::Array::open_file(flash, sim_nand::Geometry(), &error);
        ASSERT_TRUE(img) << error;
        const std::vector<uint8_t> table = sim_nand::table_bytes(old);
        std::vector<uint8_t> main(2048, 0xFF), spare(16, 0xFF), raw(2112);
        std::copy(table.begin(), table.end(), main.begin());
        img->erase(0);
        sim_nand::page_encode(img->geometry(), main.data(), spare.data(), raw.data());
        img->program(0, 0, raw.data(), uint32_t(raw.size()));
    }
    ChipRunner l;
    ASSERT_TRUE(l.start_in(run));
    ASSERT_TRUE(l.wait_for("zv_launch: chip up", kBootBoundMs)) << l.output();
    EXPECT_NE(std::string::npos, l.output().find("holds an older partition table: kept as " + flash + ".old"))
        << l.output();
    struct stat st;
    EXPECT_EQ(0, stat((flash + ".old").c_str(), &st));
    {
        std::unique_ptr<sim_nand::Array> img = sim_nand::Array::open_file(flash, sim_nand::Geometry(), &error);
        ASSERT_TRUE(img) << error;
        std::vector<uint8_t> table;
        ASSERT_TRUE(sim_nand::read_table(*img, &table));
        EXPECT_EQ(table, sim_nand::table_bytes(sim_nand::project_partitions()));
    }
    EXPECT_NE(l.stop(kStopBoundMs), -1) << l.output();
    // The next start keeps it.
    ChipRunner again;
    ASSERT_TRUE(again.start_in(run));
    ASSERT_TRUE(again.wait_for("zv_launch: chip up", kBootBoundMs)) << again.output();
    EXPECT_EQ(std::string::npos, again.output().find("older partition table")) << again.output();
    EXPECT_NE(again.stop(kStopBoundMs), -1) << again.output();
}

}  // namespace

namespace {

// A client of the run directory's apps.ctl that sends a request and reads
// its reply later: -1 when it cannot connect.
int ctl_client(const ChipRunner &r, const std::string &request) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s/apps.ctl", r.dir().c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        write(fd, request.data(), request.size()) != ssize_t(request.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// The reply on fd up to its "ok" or "error: " line, read for at most bound_ms.
std::string ctl_reply(int fd, int bound_ms) {
    std::string out;
    const int64_t deadline = now_ms() + bound_ms;
    while (now_ms() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char c;
        if (read(fd, &c, 1) != 1) break;
        out.push_back(c);
        if (c != '\n') continue;
        const size_t start = out.rfind('\n', out.size() - 2);
        const std::string last = out.substr(start == std::string::npos ? 0 : start + 1);
        if (last == "ok\n" || last.rfind("error: ", 0) == 0) break;
    }
    return out;
}

// How long a request takes on a client of its own, and its reply.
int64_t timed(const ChipRunner &r, const std::string &request, std::string *reply) {
    const int64_t start = now_ms();
    *reply = r.control(request);
    return now_ms() - start;
}

}  // namespace

// apps.ctl serves its clients independently: while one runs a 4 s firmware
// call (a receive on debug UART 1 that no host feeds), another's status
// answers at once; a firmware call that does not return for minutes holds
// neither the status nor the next firmware calls.
TEST(RunCommand, TheControlSocketServesEachClientWhileAnotherWaitsOnTheFirmware) {
    ChipRunner r;
    r.set_messages(false);
    ASSERT_TRUE(r.start("zv_ctl_clients"));
    ASSERT_TRUE(r.wait_for("apps_image: start-up ended", kBootBoundMs)) << r.output();
    std::string reply;
    ASSERT_NE(r.control("pools\n").find("\nok\n"), std::string::npos);

    const int slow = ctl_client(r, "uart1-receive 4000\n");
    ASSERT_GE(slow, 0);
    usleep(300 * 1000);   // in the firmware now
    int64_t slowest = 0;
    for (int i = 0; i < 5; ++i) {
        slowest = std::max(slowest, timed(r, "status\n", &reply));
        EXPECT_NE(reply.find("uptime "), std::string::npos) << reply;
    }
    RecordProperty("slowest_status_ms_beside_a_4s_call", int(slowest));
    EXPECT_LT(slowest, 100);
    const std::string slow_reply = ctl_reply(slow, 15000);
    EXPECT_NE(slow_reply.find("received"), std::string::npos) << slow_reply;
    close(slow);

    // As good as never: 10 minutes per receive.
    const int stuck = ctl_client(r, "uart1-receive 600000\n");
    ASSERT_GE(stuck, 0);
    usleep(300 * 1000);
    slowest = 0;
    for (int i = 0; i < 5; ++i) {
        slowest = std::max(slowest, timed(r, "status\n", &reply));
        EXPECT_NE(reply.find("uptime "), std::string::npos) << reply;
    }
    EXPECT_LT(slowest, 100);
    // A firmware call waits at most until the stuck one has had its second.
    const int64_t pools_ms = timed(r, "pools\n", &reply);
    RecordProperty("pools_ms_beside_a_stuck_call", int(pools_ms));
    EXPECT_NE(reply.find("\nok\n"), std::string::npos) << reply;
    EXPECT_LT(pools_ms, 3000);
    EXPECT_NE(r.control("rdm\n").find("ok\n"), std::string::npos);
    close(stuck);
    EXPECT_EQ(count(r.output(), "chip reset"), 0u) << r.output();
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

// The inotify instances a process holds (its descriptors that name one).
int inotify_instances(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d)) {
        char target[256] = {};
        if (readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
            strcmp(target, "anon_inode:inotify") == 0)
            ++n;
    }
    closedir(d);
    return n;
}

// Chips side by side on one host (CI runs several test programs at once):
// each process watches its ptys with one inotify instance, so eight chips
// stay far below the host's instances per user.
TEST(RunCommand, EightChipsBootSideBySide) {
    constexpr int kChips = 8;
    std::vector<std::unique_ptr<ChipRunner>> chips;
    for (int i = 0; i < kChips; ++i) {
        chips.push_back(std::make_unique<ChipRunner>());
        chips.back()->set_messages(false);
        ASSERT_TRUE(chips.back()->start(("zv_side_by_side" + std::to_string(i)).c_str()));
    }
    for (int i = 0; i < kChips; ++i) {
        ChipRunner &r = *chips[size_t(i)];
        EXPECT_TRUE(r.wait_for("apps_image: start-up ended", 3 * kBootBoundMs)) << "chip " << i << "\n" << r.output();
        EXPECT_EQ(r.output().find("cannot watch"), std::string::npos) << r.output();
        EXPECT_NE(r.control("status\n").find("uptime "), std::string::npos) << "chip " << i;
        EXPECT_EQ(inotify_instances(r.child("apps_image")), 1) << "chip " << i;
    }
    for (auto &r : chips) EXPECT_NE(r->stop(kStopBoundMs), -1) << r->output();
}
