// PENDING: the USB platform (clocks, PHY, low-power mode, bus-mode listeners)
// is not built yet. Until it is, a bus mode is an F3 message and there is no
// low-power vote to drop.
#include "hsu_bus_mode.h"
#include "hsu_lpm.h"
#include "msg.h"

extern "C" {

void hsu_bus_mode_notify(uint32_t core, uint32_t mode) {
    MSG(MSG_SSID_DFLT, MSG_LVL_LOW, "USB core %u bus mode %u (no listeners yet)", core, mode);
}

void hsu_lpm_clear_sw_vote(uint32_t) {}

}  // extern "C"
