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
#include "fs_device_testing.h"
#include "fs_efs2.h"
#include "fs_vnode.h"
#include "sim_nand.h"
#include "temp_dir.h"

namespace {

using system_test::ChipRunner;
using system_test::count;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;
using Bytes = std::string;

constexpr uint32_t kPartitionBlocks = 512 - 352;   // "0:EFS2APPS" runs to the end of the part

Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : b) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return b;
}

bool put(const std::string &p, const Bytes &data) {
    std::ofstream f(p, std::ios::binary);
    f.write(data.data(), std::streamsize(data.size()));
    return bool(f);
}

// The node at a path of names below dir: referenced, or null.
fs_vnode *walk(fs_vnode *dir, const Bytes &path) {
    vnode_ref(dir);
    fs_vnode *cur = dir;
    size_t at = 0;
    while (at < path.size()) {
        size_t slash = path.find('/', at);
        if (slash == Bytes::npos) slash = path.size();
        const Bytes name = path.substr(at, slash - at);
        fs_lookup_state s = {};
        s.dir = cur;
        s.name = name.c_str();
        s.name_length = uint32_t(name.size());
        cur->ops->lookup(&s);
        vnode_release(cur);
        cur = s.found;
        if (cur == nullptr) return nullptr;
        at = slash + 1;
    }
    return cur;
}

Bytes read_all(fs_vnode *v, size_t count) {
    Bytes out;
    std::vector<char> buf(65536);
    while (out.size() < count) {
        const int32_t r = v->ops->read(v, out.size(), buf.data(), uint32_t(std::min(buf.size(), count - out.size())));
        if (r <= 0) break;
        out.append(buf.data(), size_t(r));
    }
    return out;
}

std::vector<Bytes> list(fs_vnode *dir) {
    std::vector<Bytes> names;
    void *h = dir->ops->opendir(dir);
    if (h == nullptr) return names;
    efs_dir_entry e;
    while (dir->ops->readdir(dir, h, &e) == 0) {
        const Bytes n = e.d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    dir->ops->closedir(dir, h);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SystemFsImage, APackedTreeIsMountedAtTheFirstBootWithTheSameTreeAndBytes) {
    TempDir tmp("zv_fs_image_boot");
    ASSERT_FALSE(tmp.path().empty());
    const std::string seed = tmp.path() + "/seed", image = tmp.path() + "/seed.img", run = tmp.path() + "/run";
    const Bytes long_name(200, 'L');
    const std::map<Bytes, Bytes> files = {{"top.txt", "top level\n"},
                                          {"etc/big.bin", pattern(100 * 1024, 7)},
                                          {"etc/conf/" + long_name, pattern(777, 8)},
                                          {"etc/conf/deep/zero", ""}};
    for (const char *d : {"/seed", "/seed/etc", "/seed/etc/conf", "/seed/etc/conf/deep", "/seed/empty", "/run"}) {
        ASSERT_EQ(mkdir((tmp.path() + d).c_str(), 0755), 0) << d;
    }
    for (const auto &[path, data] : files) ASSERT_TRUE(put(seed + "/" + path, data)) << path;
    const std::string flash = run + "/flash.bin";
    {
        std::ofstream(flash, std::ios::binary).close();
        ASSERT_EQ(truncate(flash.c_str(), off_t(sim_nand::Geometry().bytes())), 0);
        std::string error;
        std::unique_ptr<sim_nand::Array> a = sim_nand::Array::open_file(flash, sim_nand::Geometry(), &error);
        ASSERT_NE(a, nullptr) << error;
        sim_nand::make_fresh(*a);
    }
    const std::string tool = FS_IMAGE_BIN;
    ASSERT_EQ(system((tool + " pack " + seed + " " + image + " >/dev/null").c_str()), 0);
    ASSERT_EQ(system((tool + " write " + image + " " + flash + " >/dev/null").c_str()), 0);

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
        fs_vnode_reset();
        efs2_register();
        ASSERT_EQ(fs_mount_root("EFS2", nullptr), 0);
        fs_vnode *root = fs_root_vnode();
        const std::vector<Bytes> top = list(root);
        for (const char *n : {"empty", "etc", "top.txt"}) {
            EXPECT_NE(std::find(top.begin(), top.end(), n), top.end()) << n;
        }
        for (const auto &[path, data] : files) {
            fs_vnode *v = walk(root, path);
            ASSERT_NE(v, nullptr) << path;
            EXPECT_EQ(read_all(v, data.size() + 1), data) << path;
            vnode_release(v);
        }
        fs_vnode *etc = walk(root, "etc");
        ASSERT_NE(etc, nullptr);
        EXPECT_EQ(list(etc), (std::vector<Bytes>{"big.bin", "conf"}));
        vnode_release(etc);
        fs_vnode *conf = walk(root, "etc/conf");
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(list(conf), (std::vector<Bytes>{long_name, "deep"}));
        vnode_release(conf);
        fs_vnode *empty = walk(root, "empty");
        ASSERT_NE(empty, nullptr);
        EXPECT_TRUE(list(empty).empty());
        vnode_release(empty);
        vnode_release(root);
    });
}

}  // namespace
