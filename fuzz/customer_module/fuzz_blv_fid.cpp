// The customer module's calls into the device application: any function id
// of the device application's range, with words that point into the
// module's data, its code, a kernel-only page, past its end, about to wrap
// or anywhere, and word arrays and lengths of the same kinds.
//
// Nothing crashes, every call returns, the kernel page is never written,
// its pattern never reaches the module's memory, and the file calls touch
// only the file system in RAM.
//
// Input (little-endian), operations, one byte each and their operands:
//   0 u16 at u8 n: the next n bytes go into the module's data at at
//   1 u16 id, word w1, word w2, word words: one call of id 0x20000 + id % 700
//   2 u16 id, word w1, word w2, then four words written at the data's end,
//     which is the call's word array
#include <stddef.h>
#include <stdint.h>

#include <cstring>

#include "blv_fid.h"
#include "blv_uart_testing.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "fuzz_input.h"
#include "fuzz_kernel_thread.h"
#include "fuzz_module_space.h"
#include "kernel_boot.h"
#include "zvapi_fs_lock.h"
#include "zvrt.h"
#include "zvrt_mem.h"

// The firmware-update application's report of the session's states: no
// session runs here.
extern "C" void handle_fw_set_state_v2(int) {}

namespace {

using namespace fuzz_module_space;
using fuzz_input::Input;
constexpr uint32_t kMaxOps = 24;

// Rows of services this harness does not start (the timer service, the
// message loop, the firmware environment, the HTTP transfers, the
// network stack under the module's sockets, the modem's short-message
// service, the UART lines' threads and their waits for input) or that end
// the run (reset, watchdog), and the firmware-update session's thread
// and its stored URL.
bool served(uint32_t n) {
    switch (n) {
    case 81: case 82: case 161: case 162: case 163: case 241: case 242: case 261: case 321: case 322: case 323: case 324: case 325: case 326:
        return false;
    default:
        const auto in = [n](uint32_t first, uint32_t last) { return n >= first && n <= last; };
        return !in(121, 125) && !in(181, 192) && !in(281, 289) && !in(421, 428) && !in(441, 449) && !in(502, 507);
    }
}

bool set_up() {
    zvrt_mem_init(0x81900000);
    if (zvrt_heap_region_init() != 0) return false;
    efs_pending_reset();
    zvapi_FS_lock_init();
    return map_module();
}

void fail(const char *what) {
    fprintf(stderr, "fuzz: %s\n", what);
    __builtin_trap();
}

void handle(const uint8_t *data, size_t size) {
    fresh();
    blv_uart_pending_clear();   // what the calls printed before
    efs_pending_reset();
    efs_write_file("/f", "0123456789", 10);
    Input in(data, size);
    for (uint32_t n = 0; n < kMaxOps && !in.empty(); ++n) {
        const uint8_t op = in.u8() % 3;
        if (op == 0) {
            const uint32_t at = in.u16() % kDataSize, want = in.u8();
            for (uint32_t i = 0; i < want && at + i < kDataSize && !in.empty(); ++i)
                module_bytes()[kCodeSize + at + i] = in.u8();
            continue;
        }
        const uint32_t id = in.u16() % 700u;
        const uint32_t w1 = word(in), w2 = word(in);
        uint32_t words = 0;
        if (op == 1) {
            words = word(in);
        } else {
            uint32_t w[4];
            for (uint32_t &x : w) x = word(in);
            words = kModVa + kModSize - sizeof w;
            std::memcpy(module_bytes() + (words - kModVa), w, sizeof w);
        }
        if (!served(id)) continue;
        (void)blv_fid_handler(BLV_FID_FIRST + id, w1, w2, words);
    }
    if (!kernel_page_intact()) fail("a call wrote the kernel's page");
    if (holds_kernel_bytes(module_bytes(), kModSize, data, size)) fail("the kernel's bytes reached the module");
    // A file left open by the input must not outlive it.
    for (int fd = 0; fd < 64; ++fd) efs_close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
