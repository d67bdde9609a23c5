// The packing tool is a second implementation of the image layout, written
// from the layout alone: images it makes are found and checked by the
// firmware, and what the firmware wrote into the partitions the tool finds
// again with the same digests (reading a stopped run's flash image is the
// whole-chip test's part).

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "blv_fota.h"
#include "blv_fota_test_env.h"
#include "fw_env.h"

namespace {

using namespace blv_fota_test;

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp rewrites the X characters in place, so t must be a writable array. On failure
        // path stays empty, which the test checks before it uses the directory.
        char t[] = "/tmp/blv_fota_tool_XXXXXX";
        path = mkdtemp(t) ? t : "";
    }
    ~TempDir() { system(("rm -rf " + path).c_str()); }
};

// Returns the tool's output with stderr merged in and drops its exit status, so callers judge a
// run by the text; it is empty if popen fails.
std::string run(const std::string &args) {
    const std::string cmd = std::string(FW_PACK) + " " + args + " 2>&1";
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

// Returns the rest of the line after the first "key: ", or an empty text when the key is missing.
// A last line without a newline also works, since substr cuts an overlong count.
std::string line_value(const std::string &out, const std::string &key) {
    const size_t at = out.find(key + ": ");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 2;
    return out.substr(from, out.find('\n', from) - from);
}

std::string hex(const uint8_t *d, size_t n) {
    static const char k[] = "0123456789abcdef";
    std::string s;
    // High nibble first: 0xab gives a, then b.
    for (size_t i = 0; i < n; ++i) s += {k[d[i] >> 4], k[d[i] & 15]};
    return s;
}

TEST(BlvTool, ToolImagesInstallAndReadBackWithTheSameDigests) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    spit(dir.path + "/apps.raw", data_pages(30, 3));
    Bytes tail = data_pages(1, 4);
    // 777 bytes is no whole number of 2048-byte pages, so the tool also has to handle a partly
    // filled last page.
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

    // What the partitions hold afterwards, page for page.
    std::vector<std::pair<std::string, Bytes>> read_back;
    with_chip([&](auto &) {
        put_file("/belvra_fw/apps.img", apps);
        uint8_t d[16];
        ASSERT_EQ(blv_image_digest_file("/belvra_fw/apps.img", d, 16), 0);
        EXPECT_EQ(hex(d, 16), tool_image_md5);
        ASSERT_EQ(blv_flash_image("/belvra_fw/apps.img", blv_fota_target_partition(0)), 0) << printed();
        // Must follow the flash call: it verifies the image now in the inactive slot before it
        // selects that slot.
        ASSERT_EQ(blv_upgrade_apps("2-5-tool"), 0) << printed();
        put_file("/belvra_fw/llos.bin", llos);
        ASSERT_EQ(blv_upgrade_llos(nullptr, "/belvra_fw/llos.bin"), 0) << printed();
        // The 16 digest bytes serve again as a text buffer; 9-9-tool with its terminator needs 9.
        EXPECT_STREQ(fw_getenv("llos_version", reinterpret_cast<char *>(d), sizeof d), "9-9-tool");
        // Forty pages exceed the largest image, which has 31, so the tool has to find the header
        // with other bytes after it.
        for (const char *p : {"apps_1", "sbl", "rpm", "tz"}) read_back.emplace_back(p, get_partition(p, 0, 40 * kPage));
    });

    for (const auto &[part, bytes] : read_back) {
        spit(dir.path + "/" + part + ".back", bytes);
        const std::string from_flash = run("show " + dir.path + "/" + part + ".back");
        const std::string made_name = part == "apps_1" ? "apps" : part;
        const std::string from_tool = run("show " + dir.path + "/" + made_name + ".img");
        EXPECT_EQ(line_value(from_flash, "image md5"), line_value(from_tool, "image md5")) << part << from_flash;
        // Two missing values would compare equal above, so the digest must also be shown to exist.
        EXPECT_FALSE(line_value(from_flash, "image md5").empty()) << part << from_flash;
    }
    EXPECT_EQ(line_value(run("show " + dir.path + "/apps_1.back"), "version"), "2-5-tool");
}

}  // namespace
