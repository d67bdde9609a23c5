// PENDING: the USB network adaptation layer is not built yet. Until it is,
// ECM instances get the init information the layer gives them: the
// standard-ECM form (zero copy, class descriptors, the MAC address string)
// in the standard-ECM composition, else the vendor-specific form; and no
// application callbacks: the functions enumerate in full and carry no data.
#include "hsu_al_ecm.h"

#include "hsu_conf_sel.h"

namespace {

constexpr uint16_t kStdEcmFlags = 0x0901;
constexpr uint16_t kRmnetFlags = 0x081F;
constexpr uint16_t kMaxSegment = 16384;
// Statistics offered: frames and errors in each direction (selectors 1..4).
constexpr uint32_t kStatistics = 0x0000000Fu;

}  // namespace

extern "C" {

int hsu_al_ecm_cdc_init_cb(cdc_ctx *, cdc_init_info *info, cdc_app_callbacks *, void **app) {
    const bool std_ecm = hsu_conf_sel_is_std_ecm_comp() != 0;
    info->flags = std_ecm ? kStdEcmFlags : kRmnetFlags;
    info->max_segment = kMaxSegment;
    info->mac_text = "020000000001";
    info->eth_statistics = kStatistics;
    *app = nullptr;
    return 0;
}

}  // extern "C"
