// secure_image: an image made with a new key pair verifies with openssl and
// with the tool, and not with another key; a changed byte fails both.
#include <gtest/gtest.h>
#include "zv_build_file.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Drives the image tool and the openssl command as separate processes and judges them by exit
// status. Dir makes a temporary directory and removes it when the test ends, and its slash
// operator builds the file paths; run discards a command's output and returns its exit code. The
// one test is a chain: the keys, image and split parts of earlier steps are the input of later
// ones.
struct Dir {
    std::string path;
    Dir() {
        char t[64];
        snprintf(t, sizeof t, "/tmp/secure_image_test.%d.XXXXXX", int(getpid()));
        path = mkdtemp(t) ? t : "";
    }
    ~Dir() { std::system(("rm -rf " + path).c_str()); }
    std::string operator/(const char *f) const { return path + "/" + f; }
};

int run(const std::string &cmd) {
    const int s = std::system((cmd + " >/dev/null 2>&1").c_str());
    // -1 stands for a shell that did not exit normally, so it cannot be taken for success.
    return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
}

std::string tool() { return SECURE_IMAGE_BIN; }

TEST(SecureImage, ImagesVerifyWithOpensslAndOnlyWithTheirKey) {
    Dir d;
    ASSERT_FALSE(d.path.empty());
    // The temporary stream closes at the end of this statement, so the body is on disk before the
    // tool reads it.
    std::ofstream(d / "body", std::ios::binary) << "key manager application body";
    ASSERT_EQ(run(tool() + " keygen " + (d / "priv.pem") + " " + (d / "pub.pem")), 0);
    ASSERT_EQ(run(tool() + " keygen " + (d / "other.pem") + " " + (d / "other_pub.pem")), 0);
    ASSERT_EQ(run(tool() + " make " + (d / "priv.pem") + " keymgrapp32 keymgr " + (d / "body") + " " + (d / "km.sec")), 0);
    ASSERT_EQ(run(tool() + " split " + (d / "km.sec") + " " + (d / "signed") + " " + (d / "sig")), 0);
    // The key is left off so that both public keys can be tried on the same parts.
    const std::string openssl = "openssl dgst -sha256 -signature " + (d / "sig") + " -verify ";
    EXPECT_EQ(run(openssl + (d / "pub.pem") + " " + (d / "signed")), 0);
    EXPECT_NE(run(openssl + (d / "other_pub.pem") + " " + (d / "signed")), 0);
    EXPECT_EQ(run(tool() + " verify " + (d / "pub.pem") + " " + (d / "km.sec")), 0);
    EXPECT_NE(run(tool() + " verify " + (d / "other_pub.pem") + " " + (d / "km.sec")), 0);

    // The header: magic, kind 1, the name.
    std::ifstream in(d / "km.sec", std::ios::binary);
    std::vector<char> img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 44 is the header: 4 bytes magic, 4 kind, 32 name, 4 body size.
    ASSERT_GT(img.size(), 44u);
    EXPECT_EQ(std::string(img.data(), 4), "ZVSI");
    EXPECT_EQ(img[4], 1);
    EXPECT_EQ(std::string(img.data() + 8), "keymgrapp32");

    // One changed byte of the body.
    img[50] ^= 1;
    std::ofstream(d / "bad.sec", std::ios::binary).write(img.data(), std::streamsize(img.size()));
    EXPECT_NE(run(tool() + " verify " + (d / "pub.pem") + " " + (d / "bad.sec")), 0);
    // split checks the magic and the sizes, not the signature, so it accepts the changed image. It
    // overwrites both parts, and the openssl command below therefore reads the new ones.
    ASSERT_EQ(run(tool() + " split " + (d / "bad.sec") + " " + (d / "signed") + " " + (d / "sig")), 0);
    EXPECT_NE(run(openssl + (d / "pub.pem") + " " + (d / "signed")), 0);
    // Bad requests.
    EXPECT_NE(run(tool() + " make " + (d / "priv.pem") + " name wrongkind " + (d / "body") + " " + (d / "x")), 0);
    EXPECT_NE(run(tool() + " make " + (d / "pub.pem") + " name test " + (d / "body") + " " + (d / "x")), 0);
    // The body file has 28 bytes, fewer than a header, so split refuses it.
    EXPECT_NE(run(tool() + " split " + (d / "body") + " " + (d / "a") + " " + (d / "b")), 0);
    // The private key is its owner's only.
    struct stat st {};
    ASSERT_EQ(stat((d / "priv.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
