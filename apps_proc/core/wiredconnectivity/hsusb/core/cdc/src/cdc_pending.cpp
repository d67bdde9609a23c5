// PENDING: the CDC function drivers are not built yet. Until they are, an
// ACM, ECM or OBEX entry of a configuration registers no interface: the
// device enumerates without those functions.
#include "cdc_init.h"

#include "msg.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

extern "C" {

int cdc_init_acm(core_ctx *) {
    MSG_LOG(MSG_LVL_ERROR, "USB ACM function not built: no interface");
    return 0;
}

int cdc_init_ecm(core_ctx *) {
    MSG_LOG(MSG_LVL_ERROR, "USB ECM function not built: no interface");
    return 0;
}

int cdc_init_obex(core_ctx *) {
    MSG_LOG(MSG_LVL_ERROR, "USB OBEX function not built: no interface");
    return 0;
}

}  // extern "C"
