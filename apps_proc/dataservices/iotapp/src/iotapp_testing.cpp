// Test support: the helper clients forgotten with the chip they ran on.
#include "iotapp_zvmi_common.h"

extern "C" void iotapp_testing_reset(void) {
    iotapp::forget_dms();
    iotapp::forget_uim();
    iotapp::forget_nas();
    iotapp::forget_dsd();
    iotapp::forget_wds();
    iotapp_log_forget();
}
