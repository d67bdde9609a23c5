// PMIC model: the byte registers of the PMICs on the bus (the arbiter,
// pmic_arb.h, reaches them as words ((slave << 16) | address) * 4), and
// what the power-on block makes of a PS_HOLD drop.
#pragma once

#include <stdint.h>

#include <map>
#include <mutex>

#include "pmic_rtc.h"
#include "sim_hw_model.h"

class Pmic : public SimDevice {
public:
    void reset();
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    // A PS_HOLD drop shuts the PMIC down (the power-on block's PS_HOLD
    // reset type is the shutdown code) rather than resetting the chip.
    bool ps_hold_shuts_down();
    // The connector's VBUS level changed (the USB controller model's cable):
    // the change and its edge are latched and the VBUS interrupt line raised.
    // True when the level changed.
    bool set_vbus(bool present);
    // The battery-backed clock: a reset of the PMIC's registers leaves it.
    PmicRtc &rtc() { return rtc_; }

private:
    std::mutex mu_;
    std::map<uint32_t, uint8_t> regs_;   // (slave << 16 | address) -> value
    bool vbus_ = false;
    uint32_t vbus_changed_ = 0;   // SIM_PMIC_VBUS_* bits
    PmicRtc rtc_;
};
