// The secure world in the running module: a new run directory's key pair
// signs the key manager and the common library seeded into its flash, the
// boot loads the key manager, a key blob made before a PS_HOLD restart
// still decrypts after it, images the secure world does not trust are
// refused while the boot goes on, and the plain download-mode command ends
// the run in download mode. The private key's text shows nowhere.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "zv_build_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "chip_runner.h"
#include "factory_image.h"
#include "temp_dir.h"

namespace {

using system_test::ChipRunner;
using system_test::count;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;
using system_test::Ran;
using system_test::run;
constexpr const char *kEnd = system_test::kStartUpEnd;
constexpr char kKeyManager[] = "/firmware/image/keymgrapp32.sec";
constexpr char kCommonLib[] = "/firmware/image/commonlib.sec";
constexpr char kRefused[] = "Failed to load Key Master TA.  Another client may have opened it.";

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string client(const ChipRunner &r, const std::string &args) {
    return std::string(DIAG_CLIENT_BIN) + " --port " + r.dir() + "/tty/usb-diag --timeout 5000 " + args;
}

mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

// The private key's lines (the PEM's base64 and its armour): none may show in
// text anyone reads.
std::vector<std::string> private_key_lines(const std::string &run_dir) {
    std::vector<std::string> lines;
    std::string pem = slurp(run_dir + "/secure/image_signing_key.pem");
    for (size_t at = 0, nl; at < pem.size(); at = nl + 1) {
        nl = pem.find('\n', at);
        if (nl == std::string::npos) nl = pem.size();
        if (nl - at >= 16) lines.push_back(pem.substr(at, nl - at));
    }
    return lines;
}

void expect_no_private_key(const std::vector<std::string> &key_lines, const std::string &shown) {
    EXPECT_EQ(shown.find("PRIVATE KEY"), std::string::npos) << shown;
    for (const std::string &line : key_lines) EXPECT_EQ(shown.find(line), std::string::npos) << line;
}

// The value after "word " on a reply line ("blob ...", "sealed ...").
std::string field(const std::string &reply, const std::string &word) {
    const size_t at = reply.find(word + " ");
    if (at == std::string::npos) return "";
    const size_t end = reply.find('\n', at);
    return reply.substr(at + word.size() + 1, end - at - word.size() - 1);
}

// A control request's reply; asked again while the socket answers nothing
// (a loaded host may add a watchdog restart, which closes it for a while).
std::string ask(const ChipRunner &r, const std::string &request) {
    std::string reply;
    for (const int64_t until = system_test::now_ms() + kBootBoundMs; system_test::now_ms() < until;) {
        reply = r.control(request);
        if (!reply.empty()) break;
        usleep(200 * 1000);
    }
    return reply;
}

// One bit of a hex text changed, in byte `byte`.
std::string flip(std::string hex, size_t byte) {
    const char digits[] = "0123456789abcdef";
    char &c = hex.at(2 * byte + 1);
    const int v = c <= '9' ? c - '0' : c - 'a' + 10;
    c = digits[v ^ 1];
    return hex;
}

TEST(SystemSecure, ANewRunDirectoryBootsTheKeyManagerSignedWithItsOwnKeyPair) {
    TempDir host("zv_secure_host");
    ASSERT_FALSE(host.path().empty());
    ChipRunner r;
    ASSERT_TRUE(r.start("zv_secure_boot"));
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
    EXPECT_NE(r.output().find(std::string("Loaded TA (") + kKeyManager + ")"), std::string::npos) << r.output();
    EXPECT_EQ(r.output().find(kRefused), std::string::npos) << r.output();
    const std::string secure = r.control("secure\n");
    EXPECT_NE(secure.find("applications: keymgrapp32\n"), std::string::npos) << secure;

    const std::string dir = r.dir() + "/secure";
    EXPECT_EQ(mode_of(dir), mode_t(0700));
    EXPECT_EQ(mode_of(dir + "/image_signing_key.pem"), mode_t(0600));
    // Both images as the module's file system holds them, checked by openssl
    // against the key the secure world trusts.
    std::string shown = r.output() + secure;
    const struct {
        const char *path;
        char kind;
        const char *name;
    } images[] = {{kKeyManager, 1, "keymgrapp32"}, {kCommonLib, 2, "commonlib"}};
    for (const auto &img : images) {
        const std::string local = host.path() + "/" + img.name;
        const Ran pulled = run(client(r, std::string("pull ") + img.path + " " + local));
        shown += pulled.out;
        ASSERT_EQ(pulled.status, 0) << pulled.out;
        const std::string bytes = slurp(local);
        ASSERT_GT(bytes.size(), 44u) << img.path;
        EXPECT_EQ(bytes.substr(0, 4), "ZVSI") << img.path;
        EXPECT_EQ(bytes[4], img.kind) << img.path;
        EXPECT_EQ(std::string(bytes.c_str() + 8), img.name) << img.path;
        const Ran split = run(std::string(SECURE_IMAGE_BIN) + " split " + local + " " + local + ".part " + local + ".sig");
        ASSERT_EQ(split.status, 0) << split.out;
        const Ran verified = run("openssl dgst -sha256 -verify " + dir + "/image_key.pem -signature " + local +
                                 ".sig " + local + ".part");
        EXPECT_EQ(verified.status, 0) << verified.out;
        EXPECT_NE(verified.out.find("Verified OK"), std::string::npos) << verified.out;
    }
    expect_no_private_key(private_key_lines(r.dir()), shown);
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

TEST(SystemSecure, ABlobMadeBeforeAPsHoldRestartDecryptsAfterIt) {
    ChipRunner r;
    ASSERT_TRUE(r.start("zv_secure_blob"));
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
    const std::string text = "kept across a restart";
    const std::string sealed_reply = r.control("secure seal " + text + "\n");
    const std::string blob = field(sealed_reply, "blob"), sealed = field(sealed_reply, "sealed");
    ASSERT_FALSE(blob.empty()) << sealed_reply;
    // The nonce, the ciphertext of the text's bytes, the tag.
    EXPECT_EQ(sealed.size(), 2 * (12 + text.size() + 16)) << sealed_reply;
    EXPECT_EQ(sealed.find("6b657074"), std::string::npos) << "the text in clear: " << sealed_reply;

    r.control("pshold\n");
    ASSERT_TRUE(r.wait_for("zv_launch: chip reset (PS_HOLD); restarting", kBootBoundMs)) << r.output();
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs, 2)) << r.output();
    const std::string after = ask(r, "secure unseal " + blob + " " + sealed + "\n");
    EXPECT_EQ(after, "text " + text + "\nok\n") << r.output();
    // One bit of the blob (in its sealed key) or of the ciphertext changed.
    const std::string bad_blob = ask(r, "secure unseal " + flip(blob, 30) + " " + sealed + "\n");
    EXPECT_EQ(bad_blob, "error: key manager decryption failed: -33\n") << r.output();
    const std::string bad_text = ask(r, "secure unseal " + blob + " " + flip(sealed, 14) + "\n");
    EXPECT_EQ(bad_text, "error: key manager decryption failed: -1\n") << r.output();
    for (const char *bad : {"secure unseal\n", "secure unseal 5a 00\n", "secure unseal xyz 00\n", "secure open\n"})
        EXPECT_NE(ask(r, bad).find("error: "), std::string::npos) << bad;
    expect_no_private_key(private_key_lines(r.dir()), r.output() + sealed_reply + after + bad_blob + bad_text);
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

// A run directory the launcher does not seed (its flash exists) whose
// secure world trusts key A: with no images, or with the key manager
// signed by key B.
TEST(SystemSecure, ImagesItDoesNotTrustAreRefusedAndTheBootGoesOn) {
    struct Case {
        const char *what;
        bool foreign_image;
    } cases[] = {{"blank flash", false}, {"key manager signed by another key", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp("zv_secure_foreign");
        ASSERT_FALSE(tmp.path().empty());
        const std::string run_dir = tmp.path() + "/run", secure = run_dir + "/secure", seed = tmp.path() + "/seed";
        const std::string tool = SECURE_IMAGE_BIN;
        ASSERT_EQ(mkdir(run_dir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(secure.c_str(), 0700), 0);
        ASSERT_EQ(run(tool + " keygen " + secure + "/image_signing_key.pem " + secure + "/image_key.pem").status, 0);
        ChipRunner r;
        if (c.foreign_image) {
            ASSERT_EQ(mkdir(seed.c_str(), 0755), 0);
            ASSERT_EQ(mkdir((seed + "/firmware").c_str(), 0755), 0);
            ASSERT_EQ(mkdir((seed + "/firmware/image").c_str(), 0755), 0);
            std::ofstream(tmp.path() + "/body") << "keymgrapp32\n";
            ASSERT_EQ(run(tool + " keygen " + tmp.path() + "/other.pem " + tmp.path() + "/other_pub.pem").status, 0);
            const Ran made = run(tool + " make " + tmp.path() + "/other.pem keymgrapp32 keymgr " + tmp.path() +
                                 "/body " + seed + kKeyManager);
            ASSERT_EQ(made.status, 0) << made.out;
            ASSERT_TRUE(system_test::seed_flash(seed, run_dir));
            ASSERT_TRUE(r.start_in(run_dir));
        } else {
            ASSERT_TRUE(r.start_in(run_dir, {"--blank-flash"}));
        }
        ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
        EXPECT_NE(r.output().find(kRefused), std::string::npos) << r.output();
        if (c.foreign_image) {
            EXPECT_NE(r.output().find("IAppLoader_loadFromBuffer failed: "), std::string::npos) << r.output();
        }
        EXPECT_EQ(r.output().find("Loaded TA ("), std::string::npos) << r.output();
        EXPECT_EQ(count(r.output(), "apps_image: booted"), 1u) << r.output();
        const std::string secure_reply = r.control("secure\n");
        EXPECT_NE(secure_reply.find("applications: none\n"), std::string::npos) << secure_reply;
        // No key manager to seal with; the firmware answers on.
        EXPECT_NE(r.control("secure seal x\n").find("error: key manager key blob failed: -1"), std::string::npos);
        EXPECT_NE(r.control("status\n").find("ok\n"), std::string::npos);
        EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
    }
}

// Plain command 58: the answer, then download mode, and no new boot.
TEST(SystemSecure, PlainCommand58ResetsIntoDownloadModeAndTheLauncherDoesNotRestart) {
    ChipRunner r;
    ASSERT_TRUE(r.start("zv_secure_dload"));
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
    EXPECT_NE(r.control("secure\n").find("download-mode register 0x00000000\n"), std::string::npos);
    const Ran asked = run(client(r, "3a"));
    EXPECT_EQ(asked.status, 0) << asked.out;
    for (const char *line : {"zv_launch: chip reset (download mode); not restarting", "zv_launch: stopped"})
        ASSERT_TRUE(r.wait_for(line, kBootBoundMs)) << line << "\n" << r.output();
    const int status = r.wait_exit(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.output();
    // Nothing restarts after it (a loaded host may have added a watchdog
    // restart before).
    const std::string after = r.output().substr(r.output().find("chip reset (download mode)"));
    EXPECT_EQ(after.find("; restarting"), std::string::npos) << r.output();
    EXPECT_EQ(after.find("apps_image started"), std::string::npos) << r.output();
    expect_no_private_key(private_key_lines(r.dir()), r.output() + asked.out);
}

}  // namespace
