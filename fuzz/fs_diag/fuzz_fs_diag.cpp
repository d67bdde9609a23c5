// The host's file access takes packets from anyone on the diagnostic port:
// whatever a sequence of packets holds, every answer fits its buffer, is an
// error packet or a response with the request's own header, nothing reads
// outside a packet (the sanitizers stop on it), and nothing is ever made in
// a protected directory (links and all: the store follows them as the file
// system does).
//
// Input: records {u16 length, that many bytes}, each one packet, handled in
// order on a fresh file store; the first byte's low bit turns the security
// lock on.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "efs.h"
#include "efs_pending_testing.h"
#include "fs_diag.h"
#include "fuzz_fs_diag_env.h"

namespace {

// The protected directories hold nothing but what the file system itself
// keeps there. While the host holds every directory iterator, only strict
// (after the host's state is reset) fails on none.
void protected_untouched(bool strict) {
    for (const char *dir : {"/safe", "/.efs_private"}) {
        EFSDIR *d = efs_opendir(dir);
        if (d == nullptr && !strict && efs_errno == EFS_EMFILE) continue;
        if (d == nullptr) abort();
        while (efs_dir_entry *e = efs_readdir(d)) {
            if (strcmp(e->d_name, "made_golden_copy") == 0) continue;
            fprintf(stderr, "fuzz_fs_diag: %s/%s made through the host's file access\n", dir, e->d_name);
            abort();
        }
        efs_closedir(d);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    efs_pending_reset();
    fuzz_fs_diag_env_reset(data[0] & 1);
    efs_mkdir("/public", 0755);
    efs_mkdir("/d", 0755);
    efs_mkdir("/safe", 0755);
    efs_mkdir("/.efs_private", 0755);
    efs_put("/d/f", "0123456789", 10, EFS_O_CREAT, 0644);
    fs_diag_reset();
    static uint8_t rsp[FS_DIAG_RSP_MAX + 64];
    size_t at = 1;
    while (at + 2 <= size) {
        const size_t n = size_t(data[at] | data[at + 1] << 8);
        at += 2;
        if (n > size - at) break;
        // Exactly the packet's bytes: a copy that ends where it ends.
        std::vector<uint8_t> pkt(data + at, data + at + n);
        at += n;
        memset(rsp, 0xA5, sizeof rsp);
        uint8_t error = 0xEE;
        const uint32_t len =
            fs_diag_handle(pkt.empty() ? nullptr : pkt.data(), uint32_t(n), rsp, FS_DIAG_RSP_MAX, &error);
        if (len > FS_DIAG_RSP_MAX) abort();
        if (rsp[FS_DIAG_RSP_MAX] != 0xA5) abort();   // nothing past the buffer
        if (error != 0 && len != 0) abort();
        if (error != 0 && error != 19 && error != 20 && error != 21 && error != 71) abort();
        protected_untouched(false);
        if (len == 0 || n == 0) continue;
        // A response begins with the request's code (and subsystem).
        if (rsp[0] != pkt[0]) abort();
        if (pkt[0] == 75 && (len < 4 || rsp[1] != 62)) abort();
        if (pkt[0] == 89 && (len < 3 || rsp[1] != pkt[1])) abort();
    }
    fs_diag_reset();
    protected_untouched(true);
    return 0;
}
