// Files of a secure application through the file-system listeners: a run
// directory whose secure world trusts a key pair of the test, and whose
// flash is seeded (fs_image) with the common library and a test application
// signed with it. "secure" lists the listeners and the library; "secure run"
// has the application make "/sec/a/b" and write "/sec/a/b/c" as a storage
// object, which diag_client pulls back, also after a PS_HOLD restart.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "chip_runner.h"
#include "diag_files.h"
#include "factory_image.h"
#include "sim_tz_image.h"
#include "temp_dir.h"

namespace {

using system_test::ChipRunner;
using system_test::diag_client;
using system_test::files_answering;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;
using system_test::Ran;
using system_test::run;
constexpr const char *kEnd = system_test::kStartUpEnd;
using Bytes = std::vector<uint8_t>;

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool put(const std::string &path, const Bytes &data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    return bool(f);
}

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A pull, tried again when the port did not answer in time (the machine
// may be loaded); the file is read only.
Ran pull(const ChipRunner &r, const std::string &from, const std::string &to) {
    Ran c{-1, ""};
    for (int i = 0; i < 3; ++i) {
        c = run(diag_client(r, "pull " + from + " " + to));
        if (c.status == 0 || c.out.find("no response within") == std::string::npos) break;
    }
    return c;
}


// The requests, laid out from the listeners' command tables: the file
// listener's mkdir (528, parents made too), the storage listener's write
// (1) and read (0) of an object.
Bytes mkdir_request(const std::string &path) {
    Bytes b(260, 0);
    put32(b.data(), 528);
    std::memcpy(b.data() + 4, path.data(), path.size());
    return b;
}

Bytes storage_request(uint32_t cmd, const std::string &path, uint32_t count, const std::string &data) {
    Bytes b(272 + data.size(), 0);
    put32(b.data(), cmd);
    std::memcpy(b.data() + 4, path.data(), path.size());
    put32(b.data() + 264, count);
    std::memcpy(b.data() + 272, data.data(), data.size());
    return b;
}

sim_tz::TestStep step(uint32_t listener, Bytes request, uint32_t answer_length) {
    sim_tz::TestStep s;
    s.listener = listener;
    s.request = std::move(request);
    s.answer_length = answer_length;
    return s;
}

TEST(SystemSecureFiles, AFileTheListenerWroteForATestApplicationIsPulledBackAlsoAfterARestart) {
    TempDir tmp("zv_secure_files");
    ASSERT_FALSE(tmp.path().empty());
    const std::string seed = tmp.path() + "/seed", run_dir = tmp.path() + "/run";
    for (const char *d : {"/seed", "/seed/firmware", "/seed/firmware/image", "/run", "/run/secure"})
        ASSERT_EQ(mkdir((tmp.path() + d).c_str(), 0700), 0) << d;

    // The key pair the secure world trusts, and the images signed with it.
    const std::string priv = run_dir + "/secure/" + "image_signing_key.pem";
    std::string why;
    ASSERT_EQ(sim_tz::make_key_pair(priv, run_dir + "/secure/image_key.pem", &why), 0) << why;
    std::string data;
    for (int i = 0; data.size() < 3000; ++i) data += "secure line " + std::to_string(i) + "\n";
    const std::vector<sim_tz::TestStep> steps = {
        step(10, mkdir_request("/sec/a/b"), 8),
        step(0x7000, storage_request(1, "/sec/a/b/c", uint32_t(data.size()), data), 12),
        step(0x7000, storage_request(0, "/sec/a/b/c", uint32_t(data.size()), ""), 12),
    };
    Bytes lib, app;
    ASSERT_EQ(sim_tz::make_image(priv, "commonlib", sim_tz::ImageKind::common_library, Bytes(256, 3), lib, &why), 0)
        << why;
    ASSERT_EQ(sim_tz::make_image(priv, "fsfiles", sim_tz::ImageKind::test_application, sim_tz::test_steps(steps), app,
                                 &why),
              0)
        << why;
    ASSERT_TRUE(put(seed + "/firmware/image/commonlib.sec", lib));
    ASSERT_TRUE(put(seed + "/firmware/image/fsfiles.sec", app));
    ASSERT_TRUE(system_test::seed_flash(seed, run_dir));

    ChipRunner r;
    ASSERT_TRUE(r.start_in(run_dir));
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
    ASSERT_TRUE(files_answering(r)) << r.output();
    std::string shown = r.control("secure\n");
    EXPECT_NE(shown.find("common library: loaded\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("listeners: 10 (8192 bytes) 0x7000 (12288 bytes)\n"), std::string::npos) << shown;

    shown = r.control("secure run /firmware/image/fsfiles.sec\n");
    EXPECT_NE(shown.find("result 0\n"), std::string::npos) << shown;
    // mkdir: {528, 0}; the write: {0, 0, 3000 as bytes}; the read: the same.
    EXPECT_NE(shown.find("answer 0: status 0, 8 bytes: 10 02 00 00 00 00 00 00\n"), std::string::npos) << shown;
    char counted[64];
    snprintf(counted, sizeof counted, "00 00 00 00 00 00 00 00 %02x %02x 00 00\n", unsigned(data.size() & 0xFF),
             unsigned(data.size() >> 8));
    EXPECT_NE(shown.find(std::string("answer 1: status 0, 12 bytes: ") + counted), std::string::npos) << shown;
    EXPECT_NE(shown.find(std::string("answer 2: status 0, 12 bytes: ") + counted), std::string::npos) << shown;
    // The secure world's own log reached the F3 text.
    ASSERT_TRUE(r.wait_for("app fsfiles loaded", 10000)) << r.output();
    EXPECT_NE(r.output().find("=== Log start: start_offset: "), std::string::npos);

    const std::string back = tmp.path() + "/back";
    Ran c = pull(r, "/sec/a/b/c", back);
    ASSERT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(slurp(back), data);
    // A sync before the power goes.
    c = run(diag_client(r, "\"4b 3e u16:48 u16:1 s:/\""));
    EXPECT_EQ(c.status, 0) << c.out;

    r.control("pshold\n");
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs, 2)) << r.output();
    ASSERT_TRUE(files_answering(r)) << r.output();
    unlink(back.c_str());
    c = pull(r, "/sec/a/b/c", back);
    ASSERT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(slurp(back), data);
    shown = r.control("secure\n");
    EXPECT_NE(shown.find("listeners: 10 (8192 bytes) 0x7000 (12288 bytes)\n"), std::string::npos) << shown;

    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

}  // namespace
