// Checks the firmware-upgrade tests share: an apps delta applied to slot
// apps0 and the chip running it after a power-on reset, and the apps
// partition read back from the flash file; the key pair a test signs its
// images with, and images changed after signing.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

#include "chip_runner.h"
#include "shell_out.h"

namespace system_test {

// After a restart was asked for (it may come before or after the current
// boot's start-up ends): waits for one more end than there is now.
inline bool wait_for_the_next_start(ChipRunner &r) {
    const std::string so_far = r.output();
    size_t ends = 0;
    for (size_t at = so_far.find(kStartUpEnd); at != std::string::npos; at = so_far.find(kStartUpEnd, at + 1)) ++ends;
    return r.wait_for(kStartUpEnd, kBootBoundMs, ends + 1);
}

// Installs the apps image file (of the module's file system) into slot 1
// and restarts into it: the "fota" report then.
inline std::string install_and_run_in_apps1(ChipRunner &r, const std::string &file) {
    std::string s = r.control("fota install " + file + "\n");
    EXPECT_EQ(s.substr(s.size() - 3), "ok\n") << s;
    r.control("pshold\n");
    EXPECT_TRUE(wait_for_the_next_start(r)) << r.output();
    s = r.control("fota\n");
    EXPECT_NE(s.find("running: apps1"), std::string::npos) << s;
    return s;
}

// Slot apps0 holds the delta's version and is the one selected; after a
// power-on reset the chip runs it and records its version. The chip is
// stopped at the end.
inline void expect_delta_in_apps0_runs(ChipRunner &r, const std::string &version) {
    std::string s = r.control("fota\n");
    EXPECT_NE(s.find("boot_select: \"0\""), std::string::npos) << s;
    EXPECT_NE(s.find("apps0 (apps): type 1 version \"" + version + "\""), std::string::npos) << s;
    r.control("pshold\n");
    ASSERT_TRUE(wait_for_the_next_start(r)) << r.output();
    s = r.control("fota\n");
    EXPECT_NE(s.find("running: apps0"), std::string::npos) << s;
    EXPECT_EQ(value(s, "apps_version"), "\"" + version + "\"") << s;
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

// The apps partition of the run's flash file, extracted by the packing tool
// into path; its md5.
inline std::string apps_partition_md5(const std::string &pack, const std::string &run, const std::string &path) {
    sh(pack + " extract --flash " + run + "/flash.bin --partition apps " + path);
    return sh("md5sum " + path).substr(0, 32);
}

// A key pair of the test's own, made by the packing tool (pack) in dir,
// whose public key the secure world of the run directory trusts for images
// (run/secure/image_key.pem; run must exist): the packing tool's command
// that signs what it makes with the private key.
inline std::string signing_pack(const std::string &pack, const std::string &dir, const std::string &run) {
    sh(pack + " key " + dir + "/signing.pem " + dir + "/trusted.pem");
    mkdir((run + "/secure").c_str(), 0700);
    sh("cp " + dir + "/trusted.pem " + run + "/secure/image_key.pem");
    return pack + " --key " + dir + "/signing.pem";
}

// The image file changed as someone without the key would: a data byte
// flipped, and the data digest in the header made again, so that only the
// signature tells.
inline void change_after_signing(const std::string &path) {
    sh("python3 -c \"import hashlib,sys; p=sys.argv[1]; b=bytearray(open(p,'rb').read()); h=len(b)-2048; "
       "b[100]^=1; b[h+64:h+80]=hashlib.md5(b[:h]).digest(); open(p,'wb').write(b)\" " + path);
}

// An image file of the module's "/fota_seed/" and the reason its install
// must print.
struct Refusal {
    const char *file, *reason;
};

// Each install refused with its reason.
inline void expect_refused(ChipRunner &r, std::initializer_list<Refusal> cases) {
    for (const Refusal &c : cases) {
        const std::string s = r.control(std::string("fota install /fota_seed/") + c.file + "\n");
        EXPECT_NE(s.find(c.reason), std::string::npos) << c.file << "\n" << s;
        EXPECT_NE(s.find("error: failed"), std::string::npos) << c.file << "\n" << s;
    }
}

inline std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void spit(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace system_test
