// The settings files the image reads from flash at start-up, as any bytes
// an earlier boot or a host with file access could leave there: the
// bridge's don't-exceed level ("/datatx/zvti_bridge_dne_wm_config", its
// leading decimal digits). The file is written to the file store and the
// bridge reads it as its start-up does.
//
// Nothing reads past the file's bytes (the store hands over only what the
// file holds), nothing crashes, and the level is what the text says, or the
// default for a file with no digits, 0 or a value past 0x7FFFFFFF: the
// bridge's queues always have a bound.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "efs.h"
#include "efs_pending_testing.h"
#include "fuzz_kernel_thread.h"
#include "zvti_bridge.h"
#include "zvti_bridge_internal.h"

namespace {

constexpr size_t kFileBytes = 256;   // what the bridge reads of the file

// The level as the file's text gives it.
uint32_t expected(const uint8_t *text, size_t n) {
    n = n < kFileBytes ? n : kFileBytes;
    size_t i = 0;
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        v = v * 10 + uint32_t(text[i] - '0');
        if (v > 0x7FFFFFFFu) return ZVTI_BRIDGE_DNE_DEFAULT;
    }
    return digits != 0 && v >= 1 ? uint32_t(v) : ZVTI_BRIDGE_DNE_DEFAULT;
}

void handle(const uint8_t *data, size_t size) {
    efs_pending_reset();
    if (size != 0 && efs_put(ZVTI_BRIDGE_DNE_FILE, data, uint32_t(size), EFS_O_CREAT | EFS_O_AUTODIR, 0644) != 0) {
        fprintf(stderr, "fuzz: the file could not be written\n");
        __builtin_trap();
    }
    zvti_bridge_internal::zvti_bridge_set_dne_wm_level();
    const uint32_t got = zvti_bridge_internal::g.dne;
    if (got != expected(data, size) || got == 0 || got > 0x7FFFFFFFu) {
        fprintf(stderr, "fuzz: don't-exceed level %u, the text says %u\n", got, expected(data, size));
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(nullptr, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1024) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
