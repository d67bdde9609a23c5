// The stored request files the diagnostic service replays at start-up
// (".DIAGCFG", ".DIAGIN", ".DIAGINTMP") as any earlier boot or a host with
// file access could leave them on flash: requests with valid checks, frames
// cut short, and bytes between frames. They are written to the running
// chip's file system and the replay runs again as start-up runs it, on the
// kernel thread while the task idles, with the port's transmit items as the
// input says.
//
// Nothing may crash or reset the chip; the replay ends, every file is
// deleted after it, and a version request is answered afterwards.
//
// Input: byte 0 chooses the transmit items (0: no limit, else 1 + b % 24);
// byte 1 bit n: file n is written; then for each file written, u16 length
// (little-endian) and that many bytes of its records
// (fuzz_diag_task::requests: which commands are left out).
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "diag.h"
#include "diag_internal.h"
#include "efs.h"
#include "fuzz_diag_task.h"

namespace {

const char *const kFiles[] = {DIAG_CFG_FILE, DIAG_IN_FILE, DIAG_IN_TMP_FILE};
constexpr int kMaxSteps = 4096;

void fail(const char *what) {
    fprintf(stderr, "fuzz_diag_files: %s\n", what);
    __builtin_trap();
}

void handle(const std::vector<uint8_t> &in) {
    if (in.size() < 2) return;
    size_t at = 2;
    for (int n = 0; n < 3; ++n) {
        efs_unlink(kFiles[n]);
        if (!(in[1] >> n & 1)) continue;
        size_t len = at + 2 <= in.size() ? size_t(in[at] | in[at + 1] << 8) : 0;
        at = at + 2 <= in.size() ? at + 2 : in.size();
        if (len > in.size() - at) len = in.size() - at;
        const diag_testing::Bytes wire = fuzz_diag_task::requests(in.data() + at, len);
        at += len;
        if (efs_put(kFiles[n], wire.data(), uint32_t(wire.size()), EFS_O_CREAT | EFS_O_TRUNC, 0600) != 0)
            fail("a request file could not be written");
    }
    diag_host_set_item_budget(in[0] == 0 ? -1 : 1 + in[0] % 24);
    diag_internal::g.files = {};
    diag_internal::g.files.fd = diag_internal::g.files.spool_fd = -1;
    int steps = 0;
    while (diag_internal::replay_step())
        if (++steps > kMaxSteps) fail("the replay did not end");
    diag_testing::received(100);
    diag_host_set_item_budget(-1);
    for (const char *name : kFiles) {
        efs_stat_info st;
        if (efs_stat(name, &st) == 0) fail("a request file stayed after its replay");
    }
    fuzz_diag_task::require_answer("fuzz_diag_files");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_diag_task::start(handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    fuzz_diag_task::run(data, size);
    return 0;
}
