// The customer module at boot: a user-mode boot whose file system holds the
// test module's image, with the module checksum appended, as
// "/customer/custom.rom" loads and starts it in group 7 under "CUSTOMER
// module"; a corrupted image is skipped and nothing is loaded.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <iterator>
#include <string>
#include <vector>

#include "chip_runner.h"
#include "diag_files.h"
#include "factory_image.h"
#include "gnss_listener_program.h"
#include "gpx_track_file.h"
#include "zv_nmea_text.h"
#include "zv_build_file.h"
#include "temp_dir.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;

// A test module's image and its module checksum, as a file of the seed.
bool put_rom(const std::string &path, bool corrupt, const char *elf = MY_MODULE_ELF) {
    std::ifstream in(elf, std::ios::binary);
    std::vector<uint8_t> b(std::istreambuf_iterator<char>(in), {});
    if (b.empty()) return false;
    uint32_t sum = 0x10000;
    for (uint8_t c : b) sum += c;
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(sum >> (8 * i)));
    if (corrupt) b[100] ^= 1;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
    return out.good();
}

void fw_env(const std::string &args) {
    const system_test::Ran r = system_test::run(std::string(FW_ENV_BIN) + " " + args);
    EXPECT_EQ(r.status, 0) << args << ": " << r.out;
}

// A run directory seeded with the image and set to boot in user mode (the
// first boot writes the environment's defaults, a factory boot).
std::string user_mode_run(const TempDir &tmp, bool corrupt, const char *elf = MY_MODULE_ELF) {
    const std::string seed = tmp.path() + "/seed", run = tmp.path() + "/run";
    for (const std::string &d : {seed, seed + "/customer", run}) EXPECT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    EXPECT_TRUE(put_rom(seed + "/customer/custom.rom", corrupt, elf));
    EXPECT_TRUE(system_test::seed_flash(seed, run));
    {
        ChipRunner r;
        EXPECT_TRUE(r.start_in(run));
        EXPECT_TRUE(r.wait_for("uart1: System is in ", kBootBoundMs)) << r.output();
        EXPECT_NE(r.stop(kStopBoundMs), -1);
    }
    fw_env("set " + run + "/flash.bin factory 0");
    return run;
}

TEST(SystemCustomerModule, AValidCustomImageIsLoadedAndStartedAtBoot) {
    TempDir tmp("zv_customer_module");
    ASSERT_FALSE(tmp.path().empty());
    const std::string run = user_mode_run(tmp, false);
    ChipRunner r;
    ASSERT_TRUE(r.start_in(run));
    ASSERT_TRUE(r.wait_for("uart1: Checksum correct -> load /customer/custom.rom", kBootBoundMs)) << r.output();
    ASSERT_TRUE(r.wait_for("my module: tick 1\n", kBootBoundMs)) << r.output();
    const std::string out = r.output();
    EXPECT_NE(out.find("uart1: Press Enter within 1 second"), std::string::npos) << out;
    EXPECT_NE(out.find("is not signed"), std::string::npos) << out;
    const std::string modules = r.control("modules\n");
    EXPECT_NE(modules.find("\"CUSTOMER module\""), std::string::npos) << modules;
    EXPECT_NE(r.control("fid\n").find("fid 61 at_verify calls 0"), std::string::npos);
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

TEST(SystemCustomerModule, ACorruptedImageIsSkipped) {
    TempDir tmp("zv_customer_module_bad");
    ASSERT_FALSE(tmp.path().empty());
    const std::string run = user_mode_run(tmp, true);
    ChipRunner r;
    ASSERT_TRUE(r.start_in(run));
    ASSERT_TRUE(r.wait_for("uart1: Missing or checksum error -> skip /customer/system.rom", kBootBoundMs))
        << r.output();
    EXPECT_NE(r.output().find("uart1: Missing or checksum error -> skip /customer/custom.rom"), std::string::npos);
    EXPECT_EQ(r.control("modules\n").find("CUSTOMER module"), std::string::npos);
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

// The every-id test module as the customer module: it calls each row of
// the table once (the resets and the power-off, which would end the run,
// it lists as skipped) and writes what came back to "/fid_walk.txt";
// `fid` shows each row called.
TEST(SystemCustomerModule, TheEveryIdModuleReachesEveryRowOfTheTable) {
    TempDir tmp("zv_customer_module_walk");
    ASSERT_FALSE(tmp.path().empty());
    const std::string run = user_mode_run(tmp, false, FID_WALK_ELF);
    ChipRunner r;
    ASSERT_TRUE(r.start_in(run));
    ASSERT_TRUE(r.wait_for("uart1: Checksum correct -> load /customer/custom.rom", kBootBoundMs)) << r.output();
    ASSERT_TRUE(system_test::files_answering(r)) << r.output();
    const std::string back = tmp.path() + "/fid_walk.txt";
    std::string text;
    const int64_t deadline = system_test::now_ms() + 60000;
    while (system_test::now_ms() < deadline) {
        if (system_test::run(system_test::diag_client(r, "pull /fid_walk.txt " + back)).status == 0) {
            std::ifstream in(back);
            text.assign(std::istreambuf_iterator<char>(in), {});
            if (text.ends_with("end\n")) break;
        }
        usleep(200000);
    }
    ASSERT_TRUE(text.ends_with("end\n")) << text << r.output();

    // Each row of `fid` once in the file, called at least once.
    const std::string listing = r.control("fid\n");
    std::set<unsigned> table;
    std::istringstream rows(listing);
    std::string line;
    while (std::getline(rows, line)) {
        unsigned id = 0, calls = 0;
        char name[64] = {};
        if (std::sscanf(line.c_str(), "fid %u %63s calls %u", &id, name, &calls) == 3) {
            table.insert(id);
            if (id != 321 && id != 325 && id != 326) {
                EXPECT_GE(calls, 1u) << line;
            }
        } else if (std::sscanf(line.c_str(), "fid %u %63s not available", &id, name) == 2) {
            table.insert(id);
        }
    }
    EXPECT_EQ(table.size(), 163u) << listing;
    std::map<unsigned, std::string> results;
    std::istringstream lines(text);
    while (std::getline(lines, line) && line != "end") {
        const size_t space = line.find(' ');
        ASSERT_NE(space, std::string::npos) << line;
        EXPECT_TRUE(results.emplace(unsigned(std::stoul(line.substr(0, space))), line.substr(space + 1)).second)
            << line;
    }
    std::set<unsigned> listed;
    for (const auto &[id, result] : results) listed.insert(id);
    EXPECT_EQ(listed, table);
    for (unsigned id : {321u, 325u, 326u}) EXPECT_EQ(results[id], "skipped") << id;
    EXPECT_EQ(results[188], "2");
    EXPECT_EQ(results[192], std::to_string(0x0100007F));
    EXPECT_EQ(results[426], "0");
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

// A file of the chip's flash, pulled until it ends with "end\n" (bounded):
// its text, or what there was.
std::string pull_finished(const ChipRunner &r, const std::string &path, const std::string &to, int bound_ms) {
    std::string text;
    const int64_t deadline = system_test::now_ms() + bound_ms;
    while (system_test::now_ms() < deadline) {
        if (system_test::run(system_test::diag_client(r, "pull " + path + " " + to)).status == 0) {
            std::ifstream in(to);
            text.assign(std::istreambuf_iterator<char>(in), {});
            if (text.ends_with("end\n")) break;
        }
        usleep(200000);
    }
    return text;
}

// The GNSS listener as the customer module: its own message handler (161)
// gets the session's NMEA batches, each in the same area of its memory,
// whole checksummed sentences whose positions are the walk's points in
// order, one batch of a fix a second; nothing lost on the way.
TEST(SystemCustomerModule, TheModulesHandlerGetsTheGnssSessionsBatches) {
    TempDir tmp("zv_customer_module_gnss");
    ASSERT_FALSE(tmp.path().empty());
    const std::string run = user_mode_run(tmp, false, GNSS_LISTENER_ELF);
    ChipRunner r;
    ASSERT_TRUE(r.start_in(run));
    ASSERT_TRUE(r.wait_for("uart1: Checksum correct -> load /customer/custom.rom", kBootBoundMs)) << r.output();
    std::vector<std::pair<double, double>> pts;
    for (int i = 0; i < 60; ++i) pts.push_back({47.376912 + i * 0.00008, 8.541694 + i * 0.00005});
    // The module's session, if it runs already, starts the walk again.
    ASSERT_EQ(system_test::play_track(r, pts), "track 60 points\nok\n");
    ASSERT_TRUE(system_test::files_answering(r)) << r.output();
    const std::string text =
        pull_finished(r, GNSS_LISTENER_FILE, tmp.path() + "/gnss_batches.txt", 150000);
    ASSERT_TRUE(text.ends_with("end\n")) << text << r.output();

    std::istringstream lines(text);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line.rfind("start 0 ", 0), 0u) << line;
    struct Batch {
        unsigned at_ms = 0, area = 0;
        std::vector<std::string> sentences;
    };
    std::vector<Batch> batches;
    std::string faults;
    while (std::getline(lines, line) && line != "end") {
        unsigned at = 0, area = 0, bytes = 0;
        if (std::sscanf(line.c_str(), "batch %u %u %u", &at, &area, &bytes) == 3) {
            batches.push_back({at, area, {}});
        } else if (line.rfind("faults ", 0) == 0) {
            faults = line;
        } else {
            ASSERT_FALSE(batches.empty()) << line;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            batches.back().sentences.push_back(line);
        }
    }
    EXPECT_EQ(faults, "faults 0");
    ASSERT_FALSE(batches.empty());
    std::vector<unsigned> fix_times;
    int last_point = -1;
    for (const Batch &b : batches) {
        EXPECT_NE(b.area, 0u);
        EXPECT_EQ(b.area, batches[0].area) << "one area of the module's memory for every message";
        bool fix = false;
        for (const std::string &s : b.sentences) {
            ASSERT_TRUE(zv_nmea::checksum_holds(s)) << s;
            double lat = 0, lon = 0;
            if (!zv_nmea::fix_position(s, &lat, &lon)) continue;
            const int at = zv_nmea::track_point(pts, lat, lon);
            EXPECT_GE(at, 0) << s;
            // The walk starts again when the track comes; after that its
            // points come in order.
            if (at > 0) {
                EXPECT_GE(at, last_point) << s;
            }
            last_point = at;
            fix = true;
        }
        if (fix) fix_times.push_back(b.at_ms);
    }
    ASSERT_GE(fix_times.size(), size_t(GNSS_LISTENER_FIXES));
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < fix_times.size(); ++i) gaps.push_back(int64_t(fix_times[i]) - int64_t(fix_times[i - 1]));
    std::sort(gaps.begin(), gaps.end());
    EXPECT_GE(gaps[gaps.size() / 2], 600);
    EXPECT_LE(gaps[gaps.size() / 2], 1400);

    // Every batch posted reached the module's handler, none was lost.
    const std::string counters = r.control("gnss\n");
    EXPECT_EQ(counters.rfind("posted " + std::to_string(batches.size()) + " held 0 dropped 0 ", 0), 0u)
        << counters;
    EXPECT_EQ(r.output().find("not delivered to at_msgHandleCallBack"), std::string::npos) << r.output();
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

}  // namespace
