// The boot loader's PBS information: the "PM_PBS_INFO" record of the
// driver framework's global context, one 40-byte row per PMIC after the
// record's header.
#include <string.h>

#include "dal_glb_ctx.h"
#include "pmapp_battery.h"
#include "zvrt_guard.h"

namespace {

constexpr uint32_t kRowBytes = 40, kHeaderBytes = sizeof(dal_glb_ctx_header);
static_assert(kHeaderBytes == 32);

struct Pbs {
    bool looked_up;
    dal_glb_ctx_header *record;
};
Pbs g;

uint32_t word(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

}  // namespace

extern "C" {

pm_err_flag_type pm_get_pbs_info(uint32_t pmic_index, pm_pbs_info *out) {
    if (pmic_index >= PM_MAX_PMICS || out == nullptr) return PM_ERR_FLAG_FEATURE_NOT_SUPPORTED;
    dal_glb_ctx_header *record;
    {
        zvrt::IntLock lock;
        record = g.record;
    }
    if (record == nullptr) {
        // Looked up once; a boot loader that left none leaves none later.
        bool looked;
        {
            zvrt::IntLock lock;
            looked = g.looked_up;
        }
        if (looked) return PM_ERR_FLAG_FEATURE_NOT_SUPPORTED;
        dal_glb_ctx_header *found = nullptr;
        if (dal_glb_ctx_find("PM_PBS_INFO", &found) != 0) found = nullptr;
        zvrt::IntLock lock;
        g.looked_up = true;
        g.record = found;
        record = found;
        if (record == nullptr) return PM_ERR_FLAG_FEATURE_NOT_SUPPORTED;
    }
    // The row must lie inside the record, and its check word be 1..0xFFFF.
    const uint32_t end = kHeaderBytes + (pmic_index + 1) * kRowBytes;
    if (record->size < end) return PM_ERR_FLAG_FEATURE_NOT_SUPPORTED;
    const uint8_t *row = reinterpret_cast<const uint8_t *>(record) + kHeaderBytes + pmic_index * kRowBytes;
    const uint32_t check = word(row);
    if (check == 0 || check > 0xFFFF) return PM_ERR_FLAG_FEATURE_NOT_SUPPORTED;
    memcpy(out->bytes, row + 4, sizeof out->bytes);
    for (uint32_t i = 0; i < 6; ++i) out->words[i] = word(row + 16 + 4 * i);
    return PM_ERR_FLAG_SUCCESS;
}

void pm_pbs_info_forget(void) {
    zvrt::IntLock lock;
    g = Pbs{};
}

}  // extern "C"
