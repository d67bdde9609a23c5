// Host-side helpers of the delta tests: a scratch directory, the bsdiff and
// bzip2 commands, files of the flash file system read back whole.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "blv_fota_test_env.h"

namespace blv_delta_test {

using blv_fota_test::Bytes;

struct ScratchDir {
    std::string path;
    ScratchDir() {
        char t[] = "/tmp/blv_delta_XXXXXX";
        path = mkdtemp(t) ? t : "";
    }
    ~ScratchDir() {
        if (!path.empty()) system(("rm -rf " + path).c_str());
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

inline Bytes slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline void spit(const std::string &path, const Bytes &b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

// The patch the bsdiff command makes from old to new, in the module's form:
// the command's 32-byte header gains the old image's size at 32.
inline Bytes bsdiff(const ScratchDir &dir, const Bytes &old_image, const Bytes &new_image) {
    spit(dir / "old", old_image);
    spit(dir / "new", new_image);
    unlink((dir / "patch").c_str());
    const std::string cmd = "bsdiff " + (dir / "old") + " " + (dir / "new") + " " + (dir / "patch");
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    Bytes p = slurp(dir / "patch");
    if (p.size() < 32) return {};
    Bytes old_size(8, 0);
    for (int i = 0; i < 8; ++i) old_size[i] = uint8_t(uint64_t(old_image.size()) >> (8 * i));
    p.insert(p.begin() + 32, old_size.begin(), old_size.end());
    return p;
}

// bytes as one bzip2 stream, made by the bzip2 command.
inline Bytes bzip2(const ScratchDir &dir, const Bytes &bytes) {
    spit(dir / "plain", bytes);
    const std::string cmd = "bzip2 -c " + (dir / "plain") + " > " + (dir / "plain.bz2");
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return slurp(dir / "plain.bz2");
}

// A whole file of the flash file system; empty when it cannot be read.
inline Bytes get_file(const char *path) {
    Bytes out;
    int32_t fd = -1;
    if (zvapi_FS_Open(path, ZVAPI_FS_O_RDONLY, &fd) != 0) return out;
    uint8_t buf[4096];
    for (;;) {
        int32_t got = 0;
        if (zvapi_FS_Read(fd, buf, sizeof buf, &got) != 0 || got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    zvapi_FS_Close(fd);
    return out;
}

}  // namespace blv_delta_test
