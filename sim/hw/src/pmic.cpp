// The PMIC model.
#include "pmic.h"

#include "sim_chip.h"

void Pmic::reset() {
    {
        std::lock_guard<std::mutex> g(mu_);
        regs_.clear();
        vbus_ = false;
        vbus_changed_ = 0;
    }
    sim_irq_lower(SIM_PMIC_VBUS_IRQ);
}

// The line is set outside the lock: the interrupt it raises may read the
// registers at once.
bool Pmic::set_vbus(bool present) {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (present == vbus_) return false;
        vbus_ = present;
        vbus_changed_ |= SIM_PMIC_VBUS_CHANGED | (present ? SIM_PMIC_VBUS_ROSE : SIM_PMIC_VBUS_FELL);
    }
    sim_irq_raise(SIM_PMIC_VBUS_IRQ);
    return true;
}

uint32_t Pmic::read32(uint32_t offset) {
    if (rtc_.owns(offset / 4)) return rtc_.read(offset / 4);
    std::lock_guard<std::mutex> g(mu_);
    if (offset / 4 == SIM_PMIC_USB_VBUS_STATUS) return vbus_ ? 1u : 0u;
    if (offset / 4 == SIM_PMIC_USB_VBUS_CHANGED) return vbus_changed_;
    auto it = regs_.find(offset / 4);
    return it != regs_.end() ? it->second : 0;
}

void Pmic::write32(uint32_t offset, uint32_t value) {
    if (rtc_.owns(offset / 4)) {
        rtc_.write(offset / 4, uint8_t(value));
        return;
    }
    if (offset / 4 == SIM_PMIC_USB_VBUS_CHANGED) {
        const uint32_t bits = value & (SIM_PMIC_VBUS_CHANGED | SIM_PMIC_VBUS_FELL | SIM_PMIC_VBUS_ROSE);
        if (bits == 0) return;
        bool still = false;
        {
            std::lock_guard<std::mutex> g(mu_);
            vbus_changed_ &= ~bits;
            still = vbus_changed_ != 0;
        }
        if (!still) sim_irq_lower(SIM_PMIC_VBUS_IRQ);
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
