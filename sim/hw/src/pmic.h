// PMIC model: the byte registers of the PMICs on the bus (the arbiter,
// pmic_arb.h, reaches them as words ((slave << 16) | address) * 4), the
// identification bytes of their peripherals, the interrupt blocks of the
// peripherals that interrupt, and the power-on block: what a PS_HOLD drop
// does, the power key and the PMIC's own watchdog (sim_pmic.h).
#pragma once

#include <stdint.h>

#include <map>
#include <mutex>

#include "pmic_rtc.h"
#include "pmic_vadc.h"
#include "sim_hw_model.h"
#include "sim_kernel.h"

class PmicArbiter;

class Pmic : public SimDevice {
public:
    Pmic();
    // Registers back to their power-on values: the identity and the
    // peripherals' identification bytes laid out, interrupts quiet, the
    // watchdog off, the key released.
    void reset();
    // Where the peripherals' interrupts go.
    void connect(PmicArbiter *arbiter) { arbiter_ = arbiter; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    // A PS_HOLD drop shuts the PMIC down (the power-on block's PS_HOLD
    // reset type is the shutdown code) rather than resetting the chip.
    bool ps_hold_shuts_down();
    // The connector's VBUS level changed (the USB controller model's cable):
    // the change and its edge are latched and the VBUS interrupt line raised.
    // True when the level changed.
    bool set_vbus(bool present);
    void set_powerkey(bool pressed);
    bool powerkey();
    // The battery-backed clock: a reset of the PMIC's registers leaves it.
    PmicRtc &rtc() { return rtc_; }
    // The voltage ADC and its inputs.
    PmicVadc &vadc() { return vadc_; }

private:
    // Interrupt block of one peripheral (sim_pmic.h).
    struct IrqBlock {
        uint8_t rt = 0, edge = 0, high = 0, low = 0, latched = 0, enabled = 0;
    };
    static uint32_t key(uint32_t slave, uint32_t periph) { return (slave << 8) | periph; }
    // The bits of the block that are newly latched and enabled.
    uint8_t set_input_locked(uint32_t slave, uint32_t periph, uint8_t bit, bool level);
    bool irq_access_locked(uint32_t reg, bool write, uint32_t value, uint32_t *out, uint8_t *raise,
                           uint32_t *slave, uint32_t *periph);
    void raise(uint32_t slave, uint32_t periph, uint8_t bits);
    void rearm_watchdog_locked();
    static void watchdog_fired(sim_alarm *alarm, void *ctx);
    // The clock's alarm drives bit 0 of its peripheral's interrupt block:
    // high once the count reaches it, low when it is moved or turned off.
    void rtc_alarm_changed();
    static void rtc_alarm_fired(sim_alarm *alarm, void *ctx);

    std::mutex mu_;
    std::map<uint32_t, uint8_t> regs_;   // (slave << 16 | address) -> value
    std::map<uint32_t, IrqBlock> irqs_;  // key(slave, periph)
    bool vbus_ = false;
    uint32_t vbus_changed_ = 0;   // SIM_PMIC_VBUS_* bits
    bool key_ = false;
    uint64_t petted_at_ = 0;
    sim_alarm wdog_ = {};
    sim_alarm rtc_alarm_ = {};
    PmicArbiter *arbiter_ = nullptr;
    PmicRtc rtc_;
    PmicVadc vadc_;
};
