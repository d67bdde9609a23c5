// The "zvmesa" module: loaded through the module loader, which has the
// secure world authenticate an ELF image before it is mapped and started.
#include "zvmesa.h"

#include "msg.h"
#include "txm_module_load.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace {

txm_module_instance g_module;

}  // namespace

extern "C" int32_t zvmesa(void) {
    const int32_t r = zvrt_txm_module_load_and_start(&g_module, ZVMESA_NAME, ZVMESA_PATH);
    if (r != 0) MSG_LOG_SPRINTF(MSG_LVL_HIGH, "zvmesa: %s not started (result %d)", ZVMESA_PATH, int(r));
    else MSG_LOG_SPRINTF(MSG_LVL_HIGH, "zvmesa: %s started", ZVMESA_PATH);
    return r;
}
