// The host tool and the image over one flash image file: what one writes
// the other reads, in both directions.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "blv_uart_testing.h"
#include "flash_testing.h"
#include "ftl_testing.h"
#include "fw_env.h"
#include "fw_env_testing.h"
#include "sim_nand.h"
#include "zv_build_file.h"
#include "zv_temp_dir.h"

namespace {

// Checks that a command line program and the fw_env code linked into the test agree on one flash
// image file. run starts the program and returns its output, error text included, with the raw
// pclose status; on_chip runs a callback over the same file inside a fixture. The test alternates
// the two, and each step builds on what the one before left in the file, so their order matters.
std::string run(const std::string &args, int *status) {
    std::string out;
    if (FILE *p = popen((std::string(FW_ENV_BIN) + " " + args + " 2>&1").c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        *status = pclose(p);
    }
    return out;
}

template <typename F>
void on_chip(const std::string &flash, F &&f) {
    flash_testing::Options o;
    // Only the pointer is stored, so flash must outlive the run call below.
    o.flash_path = flash.c_str();
    flash_testing::run(o, [&](flash_testing::Fixture &) {
        f();
        fw_env_testing_forget();
        ftl_testing::forget();
    });
}

std::string get(const char *name) {
    char v[64];
    return fw_getenv(name, v, sizeof v);
}

TEST(FwEnvTool, TheToolAndTheImageReadWhatTheOtherWrote) {
    const ZvTempDir temp("fw_env_tool");
    const std::string &dir = temp.path();
    ASSERT_FALSE(dir.empty());
    const std::string flash = dir + "/flash.img";
    std::string error;
    ASSERT_TRUE(sim_nand::make_fresh_file(flash, sim_nand::Geometry(), &error)) << error;

    int status = -1;
    EXPECT_NE(run("print " + flash, &status).find("no valid env"), std::string::npos);
    EXPECT_NE(status, 0);
    // Before the first boot: the defaults and one variable.
    run("set " + flash + " profile_certification 1", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(run("print " + flash, &status), "factory=1\nboot_select=0\nmodem_select=0\nprofile_certification=1\n");

    on_chip(flash, [] {
        // A failed ASSERT leaves only this lambda, so on_chip still makes its two forget calls.
        ASSERT_EQ(fw_env_init(), 0) << blv_uart_pending_text();
        EXPECT_EQ(get("profile_certification"), "1");
        EXPECT_EQ(fw_setenv("factory", "0"), 0);
    });
    // A changed variable moves to the end: factory was first and now comes last.
    EXPECT_EQ(run("print " + flash, &status), "boot_select=0\nmodem_select=0\nprofile_certification=1\nfactory=0\n");
    run("set " + flash + " profile_certification", &status);   // deleted
    ASSERT_EQ(status, 0);
    on_chip(flash, [] {
        ASSERT_EQ(fw_env_init(), 0);
        EXPECT_EQ(get("profile_certification"), "");
        EXPECT_EQ(get("factory"), "0");
    });

    run("set " + flash + " a=b 1", &status);
    EXPECT_NE(status, 0);
    const std::string block = dir + "/env.bin";
    run("image " + block + " x=5 factory=0", &status);
    ASSERT_EQ(status, 0);
    std::ifstream in(block, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 2048u);
    // Entries start at byte 5 and are separated by NULs, hence the explicit length: without it the
    // expected string would stop after boot_select=0.
    EXPECT_EQ(bytes.substr(5, 40), std::string("boot_select=0\0modem_select=0\0x=5\0factory=0\0", 40));
    // The first four bytes hold the CRC, little-endian, over the 2043 bytes from byte 5 on; byte 4
    // is outside the sum.
    EXPECT_EQ(le32toh(*reinterpret_cast<const uint32_t *>(bytes.data())),
              fw_env_crc32(bytes.data() + 5, 2048 - 5));
}

}  // namespace
