// A module image is whatever a file or a raw partition holds: the loader
// takes any bytes as an ELF image or a raw "UDOM" image, and a bad one is
// refused with a result, never read or written past, and leaves the instance
// empty. An image it accepts is mapped and unloaded again.
//
// Input: one byte of options (bit 0: raw-partition reader, bits 1-2: the
// reader's largest read 0, 1, 512 or 4096), then the image.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz_kernel_thread.h"
#include "kernel_boot.h"
#include "txm_module.h"
#include "zvrt.h"
#include "zvrt_mem.h"

namespace {

struct Input {
    const uint8_t *data;
    size_t size;
    uint32_t chunk;
};

int read_input(void *ctx, uint32_t offset, void *buffer, uint32_t length) {
    const Input &in = *static_cast<const Input *>(ctx);
    if (uint64_t(offset) + length > in.size) return -1;
    if (in.chunk != 0 && length > in.chunk) __builtin_trap();   // the reader's limit is kept
    memcpy(buffer, in.data + offset, length);
    return 0;
}

void load(const uint8_t *data, size_t size) {
    if (size == 0) return;
    static const uint32_t kChunks[4] = {0, 1, 512, 4096};
    Input in{data + 1, size - 1, kChunks[(data[0] >> 1) & 3u]};
    const txm_module_reader reader{read_input, &in, in.chunk, uint32_t(data[0] & 1u)};
    txm_module_instance m;
    memset(static_cast<void *>(&m), 0, sizeof m);
    const int32_t r = txm_module_manager_image_load(&m, "fuzz", &reader);
    if (r != 0) {
        if (m.id != 0 || m.block != nullptr || m.secure != nullptr) __builtin_trap();
        if (txm_module_list(nullptr, 0) != 0) __builtin_trap();
        return;
    }
    // What it accepted is laid out inside its own block.
    if (m.id != TXM_MODULE_ID || m.state != TXM_MODULE_LOADED) __builtin_trap();
    if (m.code_start == 0 || (m.code_start & 0xFFFu) || m.code_size == 0 || m.data_size == 0) __builtin_trap();
    if (m.code_end != m.code_start + m.code_size - 1 || m.data_start != m.code_end + 1 ||
        m.data_end != m.data_start + m.data_size - 1 || m.data_end < m.data_start)
        __builtin_trap();
    if (m.code_start <= TXM_KERNEL_CALL_PAGE && TXM_KERNEL_CALL_PAGE <= m.data_end) __builtin_trap();
    if (m.start_stack < m.data_start || m.callback_stack > m.data_end) __builtin_trap();
    // Mapping may refuse an address the kernel uses; either way it all goes.
    if (zvrt_txm_module_map_memory(&m) == 0 && m.asid == 0) __builtin_trap();
    if (txm_module_manager_unload(&m) != 0 || m.id != 0) __builtin_trap();
    if (txm_module_list(nullptr, 0) != 0) __builtin_trap();
}

bool set_up() {
    zvrt_mem_init(0x81900000);
    // The heap's pages out of the physical pool, as start-up takes them.
    if (zvrt_heap_region_init() != 0) return false;
    uint32_t base = 0, size = 0;
    zvrt_mem_pool pool = nullptr;
    static zvrt_mem_region region;   // the module area stays for the session
    zvrt_mem_region_attr attr;
    zvrt_mem_region_attr_init(&attr);
    attr.kind = ZVRT_MEM_REGION_KIND_PHYS;
    attr.perm = 7;
    bool ok = zvrt_getMemRegionInfo(MEM_REGION_ID_APP_MODULES, &base, &size) == 0 && size > 0x100000u &&
              zvrt_mem_pool_attach("OEM_POOL", &pool) == 0;
    if (ok) {
        attr.physaddr = base;
        size = (size - 0x40001u) & ~0xFFFu;
        ok = zvrt_mem_region_create(&region, size, pool, &attr) == 0 &&
             txm_module_manager_initialize(base, size) == 0;
    }
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, load); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64 * 1024) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
