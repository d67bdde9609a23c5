// A factory image packed from a host tree (nested directories, a 200-byte
// name, a 100 KB file) and written into a fresh run directory's flash image
// is adopted by the module's first boot, which mounts it instead of
// formatting; afterwards the flash holds the same tree and bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chip_runner.h"
#include "efs.h"
#include "factory_image.h"
#include "fs_device_testing.h"
#include "fs_efs2_test_util.h"
#include "sim_nand.h"
#include "temp_dir.h"

namespace {

using system_test::ChipRunner;
using system_test::count;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;
using namespace efs2_testing;

constexpr uint32_t kPartitionBlocks = 512 - 352;   // "0:EFS2APPS" runs to the end of the part

bool put(const std::string &p, const Bytes &data) {
    std::ofstream f(p, std::ios::binary);
    f.write(data.data(), std::streamsize(data.size()));
    return bool(f);
}

TEST(SystemFsImage, APackedTreeIsMountedAtTheFirstBootWithTheSameTreeAndBytes) {
    TempDir tmp("zv_fs_image_boot");
    ASSERT_FALSE(tmp.path().empty());
    const std::string seed = tmp.path() + "/seed", run = tmp.path() + "/run";
    const Bytes long_name(200, 'L');
    const std::map<Bytes, Bytes> files = {{"top.txt", "top level\n"},
                                          {"etc/big.bin", pattern(100 * 1024, 7)},
                                          {"etc/conf/" + long_name, pattern(777, 8)},
                                          {"etc/conf/deep/zero", ""}};
    for (const char *d : {"/seed", "/seed/etc", "/seed/etc/conf", "/seed/etc/conf/deep", "/seed/empty", "/run"}) {
        ASSERT_EQ(mkdir((tmp.path() + d).c_str(), 0755), 0) << d;
    }
    for (const auto &[path, data] : files) ASSERT_TRUE(put(seed + "/" + path, data)) << path;
    ASSERT_TRUE(system_test::seed_flash(seed, run));
    const std::string flash = run + "/flash.bin";

    ChipRunner r;
    ASSERT_TRUE(r.start_in(run));
    ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.output();
    EXPECT_EQ(count(r.output(), "MED ss=0: efs: formatted in "), 0u) << r.output();
    EXPECT_EQ(count(r.output(), "MED ss=0: efs: mounted in "), 1u) << r.output();
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();

    // The flash the boot left: the seeded tree with its bytes, beside what
    // the boot itself wrote.
    fs_device_testing::Options o = fs_device_testing::on(flash);
    o.blocks = kPartitionBlocks;
    fs_device_testing::run(o, [&](fs_device_testing::Fixture &) {
        Fs fs;
        ASSERT_EQ(fs.mounted, 0);
        const std::vector<Bytes> top = names(fs.root);
        for (const char *n : {"empty", "etc", "top.txt"}) {
            EXPECT_NE(std::find(top.begin(), top.end(), n), top.end()) << n;
        }
        for (const auto &[path, data] : files) {
            Ref v(walk(fs.root, path));
            ASSERT_TRUE(v) << path;
            EXPECT_EQ(read_all(v.v, 0, data.size() + 1), data) << path;
        }
        EXPECT_EQ(names(Ref(walk(fs.root, "etc")).v), (std::vector<Bytes>{"big.bin", "conf"}));
        EXPECT_EQ(names(Ref(walk(fs.root, "etc/conf")).v), (std::vector<Bytes>{long_name, "deep"}));
        Ref empty(walk(fs.root, "empty"));
        ASSERT_TRUE(empty);
        EXPECT_TRUE(names(empty.v).empty());
    });
}

}  // namespace
