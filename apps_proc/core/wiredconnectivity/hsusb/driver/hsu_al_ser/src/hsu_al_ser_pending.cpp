// PENDING: the USB serial adaptation layer is not built yet. Until it is,
// ACM and OBEX instances get the init information the layer gives them
// (zero copy, one vendor-specific interface without functional descriptors;
// OBEX without an empty alternate setting, and on the trace function no
// bulk OUT endpoint) and no application callbacks: the functions enumerate
// in full and carry no data.
#include "hsu_al_ser.h"

#include "hsu_conf_sel.h"

namespace {

constexpr uint16_t kAcmFlags = 0x000F;
constexpr uint16_t kObexFlags = 0x001F;
uint8_t g_obex_instances;   // created in this configuration build

}  // namespace

extern "C" {

int hsu_al_ser_acm_init(cdc_ctx *, cdc_init_info *info, cdc_app_callbacks *, void **app) {
    info->flags = kAcmFlags;
    *app = nullptr;
    return 0;
}

int hsu_al_ser_obex_init(cdc_ctx *, cdc_init_info *info, cdc_app_callbacks *, void **app) {
    const uint8_t serial_count = hsu_conf_sel_current() != nullptr ? hsu_conf_sel_current()->counts[HSU_COUNT_SERIAL] : 0;
    if (serial_count != 0 && g_obex_instances >= serial_count) g_obex_instances = 0;   // a new build
    const uint8_t code = hsu_conf_sel_func_code_of_instance(g_obex_instances++, HSU_FUNC_FIRST_SERIAL);
    info->flags = kObexFlags | (code == HSU_FUNC_TRACE ? CDC_INIT_TRACE : 0);
    *app = nullptr;
    return 0;
}

}  // extern "C"
