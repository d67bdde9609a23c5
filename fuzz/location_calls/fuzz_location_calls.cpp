// The location module calls: any id of the location range (and a few past
// it) with words that point into the module's data, its code, a kernel-only
// page, past its end, about to wrap or anywhere, and records (callback
// records, options, geofence arrays) written into the module's data first.
//
// Nothing crashes, every call returns, the kernel page is never written and
// its pattern never reaches the module's memory.
//
// Input (little-endian), operations, one byte each and their operands:
//   0 u16 at u8 n: the next n bytes go into the module's data at at
//   1 u8 id, word a1..a5: one call of 65536 + id % 26
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "efs.h"
#include "efs_pending_testing.h"
#include "fuzz_input.h"
#include "fuzz_kernel_thread.h"
#include "fuzz_module_space.h"
#include "kernel_boot.h"
#include "zvapi_location_dispatch.h"
#include "zvrt.h"
#include "zvrt_mem.h"

namespace {

using namespace fuzz_module_space;
using fuzz_input::Input;
constexpr uint32_t kMaxOps = 24;

bool set_up() {
    zvrt_mem_init(0x81900000);
    if (zvrt_heap_region_init() != 0) return false;
    efs_pending_reset();
    return map_module();
}

void fail(const char *what) {
    fprintf(stderr, "fuzz: %s\n", what);
    __builtin_trap();
}

void handle(const uint8_t *data, size_t size) {
    fresh();
    Input in(data, size);
    for (uint32_t n = 0; n < kMaxOps && !in.empty(); ++n) {
        if (in.u8() % 2 == 0) {
            const uint32_t at = in.u16() % kDataSize, want = in.u8();
            for (uint32_t i = 0; i < want && at + i < kDataSize && !in.empty(); ++i)
                module_bytes()[kCodeSize + at + i] = in.u8();
            continue;
        }
        const uint32_t id = ZVAPI_LOCATION_FIRST_ID + in.u8() % 26u;
        uint32_t a[5];
        for (uint32_t &w : a) w = word(in);
        (void)zvapi_location_dispatch(id, a[0], a[1], a[2], a[3], a[4]);
    }
    if (!kernel_page_intact()) fail("a call wrote the kernel's page");
    if (holds_kernel_bytes(module_bytes(), kModSize, data, size)) fail("the kernel's bytes reached the module");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
