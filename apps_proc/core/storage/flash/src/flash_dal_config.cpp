// Whether the NAND is served at all, and the driver's configuration values.
#include <string.h>

#include "byteorder.h"
#include "err.h"
#include "flash_internal.h"
#include "smem.h"

namespace flash {

namespace {

constexpr uint32_t kTableItem = 9;
constexpr uint32_t kMagic1 = 0x55EE73AAu, kMagic2 = 0xE35EBDDBu, kVersion = 4;

// Partition-check states.
constexpr uint32_t kInvalid = 0, kServe = 2, kNoEfs2 = 3;

// An empty entry, then the NAND probe.
constexpr ProbeFn k_nand_probes[] = {nullptr, flash_nand_probe};
constexpr ProbeList k_nand_list = {2, k_nand_probes};
constexpr ProbeList k_empty_list = {0, nullptr};

struct ConfigState {
    bool checked;
    uint32_t state;
};
ConfigState g_cfg;

uint32_t check() {
    uint32_t size = 0;
    const uint8_t *t = static_cast<const uint8_t *>(smem_get_addr(kTableItem, &size));
    if (t == nullptr || size < 4 || le32_get(t) == 0) return kNoEfs2;  // no table
    if (size < 16 || le32_get(t) != kMagic1 || le32_get(t + 4) != kMagic2 || le32_get(t + 8) != kVersion) return kInvalid;
    const uint32_t count = le32_get(t + 12);
    for (uint32_t i = 0; i < count && 16 + 28 * (i + 1) <= size; ++i) {
        const char *name = reinterpret_cast<const char *>(t + 16 + 28 * i);
        if (strncmp(name, "0:EFS2", 16) == 0 || strncmp(name, "efs2", 16) == 0) return kServe;
    }
    return kNoEfs2;
}

}  // namespace

uint32_t flash_dal_config() {
    if (!g_cfg.checked) {
        g_cfg.state = check();
        g_cfg.checked = true;
    }
    return g_cfg.state;
}

void flash_dal_config_reset() { g_cfg = ConfigState{}; }

const ProbeList *flash_probe_list_for(uint32_t device_id) {
    if (device_id == FLASH_DEVICE_ID_OTHER) return &k_empty_list;
    switch (flash_dal_config()) {
    case kServe: return &k_nand_list;
    case kNoEfs2: return &k_empty_list;
    case kInvalid: return nullptr;
    default: ERR_FATAL_IN("flash_dal_config", g_cfg.state, 0, 0);
    }
}

}  // namespace flash

extern "C" int32_t flash_config_get(uint32_t key) {
    switch (key) {
    case 0: return 1;      // the driver's own DMA regions, addresses translated
    case 1: return 3072;   // command elements and lists
    case 2: return 4320;   // page data
    case 3: return 1;      // one page per transfer
    case 4: return int32_t(flash::k_nand_list.count);
    case 5: {
        const flash::ProbeList *l = flash::flash_probe_list_for(FLASH_DEVICE_ID_NAND);
        return l ? int32_t(l->count) : -1;
    }
    case 6: return int32_t(flash::k_empty_list.count);
    case 10: return 7;
    case 12: return 0;     // copy mode 2
    case 22: return 100;   // timing scale
    default: return -1;
    }
}
