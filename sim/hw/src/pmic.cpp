// The PMIC model.
#include "pmic.h"

#include "sim_chip.h"

void Pmic::reset() {
    {
        std::lock_guard<std::mutex> g(mu_);
        regs_.clear();
        vbus_ = vbus_changed_ = false;
    }
    sim_irq_lower(SIM_PMIC_VBUS_IRQ);
}

// The line is set outside the lock: the interrupt it raises may read the
// registers at once.
void Pmic::set_vbus(bool present) {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (present == vbus_) return;
        vbus_ = present;
        vbus_changed_ = true;
    }
    sim_irq_raise(SIM_PMIC_VBUS_IRQ);
}

uint32_t Pmic::read32(uint32_t offset) {
    if (rtc_.owns(offset / 4)) return rtc_.read(offset / 4);
    std::lock_guard<std::mutex> g(mu_);
    if (offset / 4 == SIM_PMIC_USB_VBUS_STATUS) return vbus_ ? 1u : 0u;
    if (offset / 4 == SIM_PMIC_USB_VBUS_CHANGED) return vbus_changed_ ? 1u : 0u;
    auto it = regs_.find(offset / 4);
    return it != regs_.end() ? it->second : 0;
}

void Pmic::write32(uint32_t offset, uint32_t value) {
    if (rtc_.owns(offset / 4)) {
        rtc_.write(offset / 4, uint8_t(value));
        return;
    }
    if (offset / 4 == SIM_PMIC_USB_VBUS_CHANGED) {
        if ((value & 1u) == 0) return;
        {
            std::lock_guard<std::mutex> g(mu_);
            vbus_changed_ = false;
        }
        sim_irq_lower(SIM_PMIC_VBUS_IRQ);
        return;
    }
    if (offset / 4 == SIM_PMIC_USB_VBUS_STATUS) return;   // read-only
    std::lock_guard<std::mutex> g(mu_);
    regs_[offset / 4] = uint8_t(value);
}

bool Pmic::ps_hold_shuts_down() {
    std::lock_guard<std::mutex> g(mu_);
    auto it = regs_.find(SIM_PMIC_PS_HOLD_RESET_CTL);
    return it != regs_.end() && (it->second & 0x0F) == SIM_PMIC_RESET_SHUTDOWN;
}
