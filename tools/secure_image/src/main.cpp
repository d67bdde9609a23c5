// secure_image: secure application images for the secure world.
//   secure_image keygen PRIVATE.pem PUBLIC.pem
//   secure_image make PRIVATE.pem NAME KIND BODY OUT     (KIND: keymgr, commonlib, test)
//   secure_image split IMAGE SIGNED_PART SIGNATURE
//   secure_image verify PUBLIC.pem IMAGE
// An image is {magic "ZVSI", kind, name[32], body size}, the body and an
// ECDSA P-256 signature (DER) over SHA-256 of header and body; the parts
// that split writes are what `openssl dgst -sha256 -verify` reads.
#include <signal.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim_tz_image.h"

namespace {

bool read_file(const char *path, std::vector<uint8_t> &out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

bool write_file(const char *path, const uint8_t *data, size_t len) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(data), std::streamsize(len));
    return bool(f);
}

// The signed part's length of an image that holds together; 0 otherwise.
size_t signed_length(const std::vector<uint8_t> &img) {
    if (img.size() < sim_tz::kImageHeaderSize || std::memcmp(img.data(), sim_tz::kImageMagic, 4) != 0) return 0;
    uint32_t body = 0;
    std::memcpy(&body, img.data() + 8 + sim_tz::kImageNameSize, 4);
    const uint64_t n = uint64_t{sim_tz::kImageHeaderSize} + body;
    if (n >= img.size() || img.size() - n > sim_tz::kImageMaxSignature) return 0;
    return size_t(n);
}

int usage() {
    fprintf(stderr,
            "usage: secure_image keygen PRIVATE.pem PUBLIC.pem\n"
            "       secure_image make PRIVATE.pem NAME KIND BODY OUT   (KIND: keymgr, commonlib, test)\n"
            "       secure_image split IMAGE SIGNED_PART SIGNATURE\n"
            "       secure_image verify PUBLIC.pem IMAGE\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    // A reader or peer that went away is an error of the write, not the end of the process.
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    std::string why;
    if (cmd == "keygen" && argc == 4) {
        if (sim_tz::make_key_pair(argv[2], argv[3], &why) != 0) {
            fprintf(stderr, "secure_image: %s\n", why.c_str());
            return 1;
        }
        return 0;
    }
    if (cmd == "make" && argc == 7) {
        sim_tz::ImageKind kind;
        if (!strcmp(argv[4], "keymgr")) kind = sim_tz::ImageKind::key_manager;
        else if (!strcmp(argv[4], "commonlib")) kind = sim_tz::ImageKind::common_library;
        else if (!strcmp(argv[4], "test")) kind = sim_tz::ImageKind::test_application;
        else return usage();
        std::vector<uint8_t> body, img;
        if (!read_file(argv[5], body)) {
            fprintf(stderr, "secure_image: cannot read %s\n", argv[5]);
            return 1;
        }
        if (sim_tz::make_image(argv[2], argv[3], kind, body, img, &why) != 0) {
            fprintf(stderr, "secure_image: %s\n", why.c_str());
            return 1;
        }
        if (!write_file(argv[6], img.data(), img.size())) {
            fprintf(stderr, "secure_image: cannot write %s\n", argv[6]);
            return 1;
        }
        return 0;
    }
    if ((cmd == "split" && argc == 5) || (cmd == "verify" && argc == 4)) {
        const char *path = cmd == "split" ? argv[2] : argv[3];
        std::vector<uint8_t> img;
        if (!read_file(path, img)) {
            fprintf(stderr, "secure_image: cannot read %s\n", path);
            return 1;
        }
        const size_t n = signed_length(img);
        if (n == 0) {
            fprintf(stderr, "secure_image: %s is not a secure application image\n", path);
            return 1;
        }
        if (cmd == "verify") {
            const int r = sim_tz::verify_signature(argv[2], img.data(), n, img.data() + n, img.size() - n);
            puts(r == 0 ? "signature good" : r == 1 ? "signature bad" : "cannot read the public key");
            return r == 0 ? 0 : 1;
        }
        if (!write_file(argv[3], img.data(), n) || !write_file(argv[4], img.data() + n, img.size() - n)) {
            fprintf(stderr, "secure_image: cannot write the parts\n");
            return 1;
        }
        return 0;
    }
    return usage();
}
