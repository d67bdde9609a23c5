// Where shared memory is: the boot loader's target-information record,
// found through the register block "CORE_TOP_CSR".
#include "hw_io.h"
#include "hwio.h"
#include "smem_internal.h"

namespace smem {

namespace {

constexpr const char *kFile = "smem_dal.c";
constexpr uint32_t kTargetInfoReg = 0x3D000;

}  // namespace

void locate() {
    if (g.located) return;
    const smem_target_info *info = smem_target_info_map();
    if (info == nullptr) ERR_FATAL_IN(kFile, 0, 0, 0);
    const uint32_t magic = load(info->magic);
    const uint32_t size = load(info->size);
    const uint32_t base = load(info->phys_base);
    if (magic != SMEM_TARGET_INFO_MAGIC) ERR_FATAL_IN(kFile, magic, 0, 0);
    // The block must hold the fixed area and the table of contents, start on
    // a page and lie wholly in memory this processor can reach.
    auto *host = static_cast<uint8_t *>(sim_phys_to_virt(base));
    if (size < kFixedEnd + kTocSize || size % kPage != 0 || base % kPage != 0 || host == nullptr ||
        uint64_t{base} + size > 0x100000000ull ||
        sim_phys_to_virt(base + size - 1) != host + size - 1)
        ERR_FATAL_IN(kFile, base, size, 0);
    g.phys_base = base;
    g.size = size;
    g.base = host;
    g.located = true;
}

}  // namespace smem

using namespace smem;

extern "C" uint32_t smem_get_total_size(void) {
    const smem_target_info *info = smem_target_info_map();
    if (info == nullptr || reinterpret_cast<uintptr_t>(info) == UINTPTR_MAX ||
        load(info->magic) != SMEM_TARGET_INFO_MAGIC)
        ERR_FATAL_IN(kFile, 0, 0, 0);
    return load(info->size);
}

// smem_get_target_info: mapped on the first call, then kept.
extern "C" const smem_target_info *smem_target_info_map(void) {
    if (g.target_info != nullptr) return g.target_info;
    if (g.csr_base == 0) {
        uint32_t csr = 0;
        if (g.hwio == nullptr && dal_device_attach(DAL_DEVICE_ID_HWIO, &g.hwio) != DAL_SUCCESS) {
            g.hwio = nullptr;
            return nullptr;
        }
        if (hwio_map_named_region(g.hwio, "CORE_TOP_CSR", &csr) != DAL_SUCCESS || csr == 0)
            return nullptr;
        g.csr_base = csr;
    }
    const uint32_t record = in_dword(g.csr_base + kTargetInfoReg);
    (void)in_dword(g.csr_base + kTargetInfoReg + 4);  // the high word: addresses are 32-bit
    if (record == 0) return nullptr;
    uint32_t mapped = 0;
    if (hwio_map_region(record, sizeof(smem_target_info), 0, &mapped) != 0) return nullptr;
    g.target_info = static_cast<const smem_target_info *>(sim_phys_to_virt(mapped));
    return g.target_info;
}
