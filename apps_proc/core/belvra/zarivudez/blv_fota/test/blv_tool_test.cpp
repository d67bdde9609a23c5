// The packing tool is a second implementation of the image layout, written
// from the layout alone: images it makes are found and checked by the
// firmware, and what the firmware wrote into a partition the tool reads back
// from the NAND image with the same digests.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "blv_fota.h"
#include "blv_fota_test_env.h"
#include "fw_env.h"
#include "sim_nand.h"

namespace {

using namespace blv_fota_test;

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/blv_fota_tool_XXXXXX";
        path = mkdtemp(t) ? t : "";
    }
    ~TempDir() { system(("rm -rf " + path).c_str()); }
};

std::string run(const std::string &args) {
    const std::string cmd = std::string("python3 ") + FW_PACK + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    return out;
}

Bytes slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void spit(const std::string &path, const Bytes &b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

std::string line_value(const std::string &out, const std::string &key) {
    const size_t at = out.find(key + ": ");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 2;
    return out.substr(from, out.find('\n', from) - from);
}

std::string hex(const uint8_t *d, size_t n) {
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += {k[d[i] >> 4], k[d[i] & 15]};
    return s;
}

TEST(BlvTool, ToolImagesInstallAndReadBackWithTheSameDigests) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string flash = dir.path + "/flash.bin";
    std::string error;
    ASSERT_TRUE(sim_nand::make_fresh_file(flash, sim_nand::Geometry(), &error)) << error;
    spit(dir.path + "/apps.raw", data_pages(30, 3));
    Bytes tail = data_pages(1, 4);
    tail.resize(777);
    spit(dir.path + "/odd.raw", tail);
    const std::string made = run("image --type 1 --version 2-5-tool " + dir.path + "/apps.raw " + dir.path + "/apps.img");
    const std::string tool_image_md5 = line_value(made, "image md5");
    ASSERT_EQ(tool_image_md5.size(), 32u) << made;
    run("image --type 6 --version t-9 " + dir.path + "/odd.raw " + dir.path + "/tz.img");
    run("image --type 4 --version s-9 " + dir.path + "/apps.raw " + dir.path + "/sbl.img");
    run("image --type 5 --version r-9 " + dir.path + "/odd.raw " + dir.path + "/rpm.img");
    run("bundle --version 9-9-tool " + dir.path + "/llos.bin " + dir.path + "/sbl.img " + dir.path + "/rpm.img " +
        dir.path + "/tz.img");
    const Bytes apps = slurp(dir.path + "/apps.img"), llos = slurp(dir.path + "/llos.bin");
    ASSERT_EQ(apps.size(), 31u * kPage);

    with_chip(
        [&](auto &) {
            put_file("/belvra_fw/apps.img", apps);
            uint8_t d[16];
            ASSERT_EQ(blv_image_digest_file("/belvra_fw/apps.img", d, 16), 0);
            EXPECT_EQ(hex(d, 16), tool_image_md5);
            ASSERT_EQ(blv_flash_image("/belvra_fw/apps.img", blv_fota_target_partition(0)), 0) << printed();
            ASSERT_EQ(blv_upgrade_apps("2-5-tool"), 0) << printed();
            put_file("/belvra_fw/llos.bin", llos);
            ASSERT_EQ(blv_upgrade_llos(nullptr, "/belvra_fw/llos.bin"), 0) << printed();
            EXPECT_EQ(fw_getenv("llos_version", reinterpret_cast<char *>(d), sizeof d), 0);
            EXPECT_STREQ(reinterpret_cast<char *>(d), "9-9-tool");
        },
        flash.c_str());

    const std::string shown = run("show --flash " + flash + " --partition apps_1");
    EXPECT_EQ(line_value(shown, "version"), "2-5-tool") << shown;
    EXPECT_EQ(line_value(shown, "image md5"), tool_image_md5) << shown;
    EXPECT_EQ(line_value(shown, "data length"), std::to_string(30 * kPage));
    run("extract --flash " + flash + " --partition apps_1 " + dir.path + "/back.img");
    EXPECT_EQ(slurp(dir.path + "/back.img"), apps);
    EXPECT_NE(run("show --flash " + flash + " --partition apps").find("no image header"), std::string::npos);
    for (const char *part : {"sbl", "rpm", "tz"}) {
        const std::string from_bundle = run(std::string("show ") + dir.path + "/" + part + ".img");
        const std::string from_flash = run(std::string("show --flash ") + flash + " --partition " + part);
        EXPECT_EQ(line_value(from_flash, "image md5"), line_value(from_bundle, "image md5")) << part << from_flash;
    }
}

}  // namespace
