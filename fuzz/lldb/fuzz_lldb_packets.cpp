// A debugger's packet bodies, as any bytes, answered by the module debug
// stub for a module whose address space holds a read-write-execute page, a
// read-only page and, as a module's table does, the kernel's privileged
// mappings (shared memory among them). The first byte chooses whether the
// module is stopped. Nothing is read or written outside the buffers; the
// kernel's page is never written and never shown; nothing crashes.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <string>

#include "fuzz_kernel_thread.h"
#include "hw_io.h"
#include "lldb.h"
#include "lldb_internal.h"
#include "rspcom.h"
#include "txm_module.h"
#include "zvrt_pgtable.h"

namespace {

constexpr uint32_t kCodeVa = 0x60000000, kReadOnlyVa = 0x60001000;
constexpr uint32_t kCodePa = 0x81F00000, kReadOnlyPa = 0x81F01000;   // top of DDR
constexpr uint32_t kKernelVa = 0x87C00000;   // shared memory, privileged
constexpr uint8_t kKernelByte = 0xA5;
constexpr uint32_t kCacheWriteBack = 14;

void *g_core;
rspcom_core_callbacks g_cb;
std::string g_wire;
txm_module_instance g_module;

int32_t send_pieces(void *, const rspcom_piece *pieces, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) g_wire.append(static_cast<const char *>(pieces[i].data), pieces[i].length);
    return 0;
}
int32_t send_buffer(void *, const void *data, uint32_t length) {
    g_wire.append(static_cast<const char *>(data), length);
    return 0;
}

uint8_t *host(uint32_t pa) { return static_cast<uint8_t *>(sim_phys_to_virt(pa)); }

bool set_up() {
    if (host(kCodePa) == nullptr || host(kReadOnlyPa) == nullptr || host(kKernelVa) == nullptr) return false;
    zvrt_pgtable_init();
    if (zvrt_pgtable_map(kKernelVa, kKernelVa, ZVRT_PAGE_4K, kCacheWriteBack,
                         ZVRT_PERM_READ | ZVRT_PERM_WRITE, ZVRT_ASID_KERNEL) != 0)
        return false;
    const int asid = zvrt_asid_alloc();
    if (asid <= 0 || zvrt_pgtable_copy_kernel(uint32_t(asid)) != 0) return false;
    if (zvrt_pgtable_map_one(kCodeVa, kCodePa, ZVRT_PAGE_4K, kCacheWriteBack,
                             ZVRT_PERM_READ | ZVRT_PERM_WRITE | ZVRT_PERM_EXECUTE, uint32_t(asid)) != 0 ||
        zvrt_pgtable_map_one(kReadOnlyVa, kReadOnlyPa, ZVRT_PAGE_4K, kCacheWriteBack, ZVRT_PERM_READ,
                             uint32_t(asid)) != 0)
        return false;
    std::memset(host(kKernelVa), kKernelByte, ZVRT_PAGE_4K);

    rspcom_init();
    static const rspcom_xport_info xi = {"FUZZ", nullptr};
    static const rspcom_xport_ops ops = {send_pieces, send_buffer};
    if (rspcom_xport_register(&xi, &ops, &g_core, &g_cb) != 0) return false;
    g_cb.conn_state(g_core, RSPCOM_CONN_CONNECTED);
    if (lldb_driver() != 0) return false;
    g_module.id = TXM_MODULE_ID;
    g_module.asid = uint32_t(asid);
    lldb::Stub &s = lldb::stub();
    s.selected = &g_module;
    s.asid = uint32_t(asid);
    return true;
}

bool kernel_page_intact() {
    const uint8_t *k = host(kKernelVa);
    for (uint32_t i = 0; i < ZVRT_PAGE_4K; ++i)
        if (k[i] != kKernelByte) return false;
    return true;
}

// The kernel's bytes in an answer, where the module's pages do not hold them.
bool kernel_bytes_shown() {
    if (g_wire.find("a5a5a5a5") == std::string::npos) return false;
    const uint8_t pattern[4] = {kKernelByte, kKernelByte, kKernelByte, kKernelByte};
    for (uint32_t pa : {kCodePa, kReadOnlyPa}) {
        const uint8_t *p = host(pa);
        for (uint32_t i = 0; i + 4 <= ZVRT_PAGE_4K; ++i)
            if (std::memcmp(p + i, pattern, 4) == 0) return false;
    }
    return true;
}

void handle(const uint8_t *data, size_t size) {
    if (size == 0) return;
    lldb::Stub &s = lldb::stub();
    s.state = (data[0] & 1) ? lldb::kStopped : lldb::kRunning;
    s.bp_count = 0;
    s.stop = lldb::StopRecord{};
    s.selected = &g_module;
    s.asid = g_module.asid;
    g_wire.clear();
    lldb::handle_packet(reinterpret_cast<const char *>(data + 1), uint32_t(size - 1));
    if (!kernel_page_intact() || kernel_bytes_shown()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
