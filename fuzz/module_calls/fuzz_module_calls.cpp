// A user module's numbered requests, as the kernel-call page hands them to
// the registry: ids of the kernel's own rows (system timer, diagnostics with
// the message formatter, the message-framework shim, the callback test
// service) and any id outside the rows of subsystems this harness does not
// start (drivers, file system, device application, the timer service), with
// request words and argument blocks that point into the module's data, its
// code, a kernel-only page, past its end or anywhere.
//
// The module has 16 KB of code and 48 KB of data; the kernel-only page
// (shared memory) is filled with a pattern. Nothing crashes; the kernel
// page is never written, and its pattern never reaches the module's memory
// or the host's messages; every message the requests put in the ring
// drains as a well-formed packet and the ring is empty afterwards.
//
// Input (little-endian), operations, one byte each and their operands:
//   0 u16 at u8 n: the next n bytes go into the module's data at at
//   1 u8 row u8 k, word w0, word w1, block: one request (row picks one of
//     the rows below, k the id in it); a word is u8 kind and its operand
//     (see word()); block is u8: 0 none, 1 ten words written into the
//     module's data at its end, else a word used as the block's address
//   2 u32 id, word w0, word w1, block: one request by its raw id (skipped
//     in the rows of subsystems that are not up)
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <vector>

#include "diag_test_util.h"
#include "zv_rtos.h"
#include "zvapi_dispatch.h"
#include "zvapi_dispatch_internal.h"
#include "zvmi_shim.h"
#include "zvrt.h"
#include "kernel_boot.h"
#include "zvrt_mem.h"
#include "zvrt_pgtable.h"
#include "fuzz_input.h"
#include "fuzz_kernel_thread.h"
#include "fuzz_module_space.h"

namespace {

using namespace fuzz_module_space;
constexpr uint32_t kMaxOps = 24;

struct Row {
    uint32_t first, count;
};
constexpr Row kRows[] = {
    {66662, 3},                                              // system timer
    {65686, 100},                                            // diagnostics
    {ZVMI_SHIM_FIRST_ID, ZVMI_SHIM_ID_COUNT},                // message framework
    {ZVMI_SHIM_IDL_FIRST_ID, ZVMI_SHIM_IDL_ID_COUNT},        // message encoding
    {66781, 10},                                             // callback test service
};

// An id this harness serves: one of its rows, or none of the registry's
// rows nor the device application's range (answered unbound or refused).
bool served(uint32_t id) {
    for (const Row &r : kRows)
        if (id - r.first < r.count) return true;
    if (id >= 0x20000 && id <= 0x2FFFF) return false;
    for (uint32_t n = 0; zvapi::kBuiltinRows[n].first_id != 0; ++n)
        if (id - zvapi::kBuiltinRows[n].first_id < zvapi::kBuiltinRows[n].count) return false;
    return true;
}

bool set_up() {
    diag_test::capture_f3();
    zvapi_dispatch_init();
    zvrt_mem_init(0x81900000);
    if (zvrt_heap_region_init() != 0) return false;
    return map_module();
}

using fuzz_input::Input;

void request(Input &in, uint32_t id) {
    const uint32_t w0 = word(in), w1 = word(in);
    uint32_t block = ZVAPI_NO_ARG_BLOCK_WORD;
    switch (in.u8() % 3) {
        case 0: break;
        case 1: {
            uint32_t words[ZVAPI_ARG_WORDS];
            for (uint32_t &w : words) w = word(in);
            block = kModVa + kModSize - sizeof words;
            std::memcpy(module_bytes() + (block - kModVa), words, sizeof words);
            break;
        }
        default: block = word(in); break;
    }
    (void)module_service_dispatch(id, w0, w1, block);
}

void fail(const char *what) {
    fprintf(stderr, "fuzz: %s\n", what);
    __builtin_trap();
}

void handle(const uint8_t *data, size_t size) {
    fresh();
    Input in(data, size);
    for (uint32_t n = 0; n < kMaxOps && !in.empty(); ++n) {
        switch (in.u8() % 3) {
            case 0: {
                const uint32_t at = in.u16() % kModSize, want = in.u8();
                for (uint32_t i = 0; i < want && at + i < kModSize && !in.empty(); ++i) module_bytes()[at + i] = in.u8();
                break;
            }
            case 1: {
                const Row &r = kRows[in.u8() % (sizeof kRows / sizeof kRows[0])];
                request(in, r.first + in.u8() % r.count);
                break;
            }
            default: {
                const uint32_t id = in.u32();
                if (served(id)) request(in, id);
                break;
            }
        }
    }
    if (!kernel_page_intact()) fail("a request wrote the kernel's page");
    if (holds_kernel_bytes(module_bytes(), kModSize, data, size)) fail("the kernel's bytes reached the module");
    // The ring drains whole into well-formed frames, and is empty after.
    diag_test::Bytes raw, rest;
    if (diag_drain_harness_drain(nullptr, &raw) != DIAGBUF_DRAIN_EMPTY) fail("the ring did not drain");
    diag_decode::Deframer d(true);
    std::vector<diag_decode::Frame> frames;
    d.feed(raw.data(), raw.size(), &frames);
    if (d.pending() != 0) fail("the ring held part of a frame");
    for (const diag_decode::Frame &f : frames)
        if (f.status != diag_decode::Frame::kOk) fail("the ring held a bad frame");
    if (holds_kernel_bytes(raw.data(), raw.size(), data, size)) fail("the kernel's bytes reached the host");
    if (diag_drain_harness_drain(nullptr, &rest) != DIAGBUF_DRAIN_EMPTY || !rest.empty()) fail("the ring is not empty after a drain");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
