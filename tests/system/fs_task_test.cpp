// The flash file system in the running module: the first boot of a fresh
// run directory with a blank flash formats it, every later boot mounts it;
// a heartbeat interval seeded with the factory-image tool gives a message
// every second in every boot, a 3-byte file none.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "chip_runner.h"
#include "factory_image.h"
#include "sim_nand.h"
#include "temp_dir.h"

namespace {

using system_test::ChipRunner;
using system_test::count;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;
constexpr const char *kEnd = system_test::kStartUpEnd;
constexpr char kFormatted[] = "MED ss=0: efs: formatted in ";
constexpr char kMounted[] = "MED ss=0: efs: mounted in ";
constexpr char kBeat[] = "MED ss=0: efs: heartbeat, every 1000 ms";

// A blank flash: a new run directory's is otherwise seeded with the secure
// applications, and a seeded file system is mounted, not formatted.
TEST(SystemFs, TheFirstBootFormatsAndARestartMounts) {
    ChipRunner r;
    ASSERT_TRUE(r.start("zv_fs_boot", {"--blank-flash"}));
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
    EXPECT_EQ(count(r.output(), kFormatted), 1u) << r.output();
    EXPECT_EQ(count(r.output(), kMounted), 0u) << r.output();
    r.control("pshold\n");
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs, 2)) << r.output();
    // Never formatted again; a loaded host may add a watchdog reset, which
    // mounts once more.
    EXPECT_EQ(count(r.output(), kFormatted), 1u) << r.output();
    EXPECT_GE(count(r.output(), kMounted), 1u) << r.output();
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

// A run directory whose fresh flash image holds a factory image of a tree
// with "/fs_heartbeat.cfg" of these bytes.
bool seeded_run(const std::string &parent, const std::string &heartbeat, std::string *run) {
    const std::string seed = parent + "/seed";
    *run = parent + "/run";
    if (mkdir(seed.c_str(), 0755) != 0 || mkdir(run->c_str(), 0755) != 0) return false;
    std::ofstream(seed + "/fs_heartbeat.cfg", std::ios::binary) << heartbeat;
    return system_test::seed_flash(seed, *run);
}

// A text line's time in seconds: "S.mmm" since boot, or a time of day
// "YYYY-MM-DDTHH:MM:SS.mmm" (seconds into its month).
double line_time(const char *p) {
    int year, month, day, hour, minute;
    double second;
    if (std::sscanf(p, "%4d-%2d-%2dT%2d:%2d:%lf", &year, &month, &day, &hour, &minute, &second) == 6)
        return ((day * 24.0 + hour) * 60.0 + minute) * 60.0 + second;
    return std::atof(p);
}

// The times of the heartbeat messages in text.
std::vector<double> beat_times(const std::string &text) {
    std::vector<double> out;
    for (size_t at = text.find(kBeat); at != std::string::npos; at = text.find(kBeat, at + 1)) {
        const size_t line = text.rfind('\n', at);
        out.push_back(line_time(text.c_str() + (line == std::string::npos ? 0 : line + 1)));
    }
    return out;
}

// Each boot runs some 3.5 s after its start-up ends; with beats expected,
// they come one second apart by the boot's own clock (the text reaches
// the host in bursts).
void heartbeats(const std::string &bytes, bool expected) {
    TempDir tmp("zv_fs_heartbeat");
    ASSERT_FALSE(tmp.path().empty());
    std::string run;
    ASSERT_TRUE(seeded_run(tmp.path(), bytes, &run));
    ChipRunner r;
    ASSERT_TRUE(r.start_in(run));
    size_t boot_start = 0;
    for (size_t boot = 1; boot <= 2; ++boot) {
        ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs, boot)) << r.output();
        r.wait_for("text the run never prints", 3500);   // reads for 3.5 s
        const std::vector<double> t = beat_times(r.output().substr(boot_start));
        if (expected) {
            // The typical gap (a loaded host delays one now and then, and
            // the stamps move from the uptime to the time of day once).
            ASSERT_GE(t.size(), 3u) << "boot " << boot << "\n" << r.output();
            std::vector<double> gaps;
            for (size_t i = 1; i < t.size(); ++i) gaps.push_back(t[i] - t[i - 1]);
            std::sort(gaps.begin(), gaps.end());
            const double median = gaps[gaps.size() / 2];
            EXPECT_GE(median, 0.9) << "boot " << boot << "\n" << r.output();
            EXPECT_LE(median, 1.2) << "boot " << boot << "\n" << r.output();
        } else {
            EXPECT_EQ(t.size(), 0u) << "boot " << boot << "\n" << r.output();
        }
        EXPECT_EQ(count(r.output(), kFormatted), 0u) << r.output();   // the seeded file system is mounted
        boot_start = r.output().size();
        if (boot == 1) r.control("pshold\n");
    }
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

TEST(SystemFs, AHeartbeatOf1000MsSeededBeforeTheFirstBootBeatsEverySecondInEveryBoot) {
    heartbeats(std::string("\xe8\x03\x00\x00", 4), true);
}

TEST(SystemFs, AThreeByteHeartbeatFileGivesNoHeartbeat) { heartbeats(std::string("\xe8\x03\x00", 3), false); }

}  // namespace
