// PENDING: the USB device core is not built yet. Until it is, the stack
// start gets "not supported" from it and nothing is enumerated.
#include "jslave.h"

#include "msg.h"

namespace {
constexpr int kNotSupported = -95;
}

extern "C" {

int core_init(const jslave_controller *, uint8_t count) {
    MSG(MSG_SSID_DFLT, MSG_LVL_ERROR, "USB device core not built: %u controllers left alone", count);
    return kNotSupported;
}

void core_uninit(void) {}

int jslave_enable(uint8_t) { return kNotSupported; }

void jslave_disable(uint8_t) {}

void core_allow_enumeration(uint8_t) {}

void core_disallow_enumeration(uint8_t) {}

int jslave_wakeup_host(uint8_t) { return kNotSupported; }

uint8_t jslave_device_state(uint8_t) { return 0; }

void jslave_resume(uint8_t) {}

}  // extern "C"
