// The PMIC model.
#include "pmic.h"

#include "sim_chip.h"

void Pmic::reset() {
    std::lock_guard<std::mutex> g(mu_);
    regs_.clear();
}

uint32_t Pmic::read32(uint32_t offset) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = regs_.find(offset / 4);
    return it != regs_.end() ? it->second : 0;
}

void Pmic::write32(uint32_t offset, uint32_t value) {
    std::lock_guard<std::mutex> g(mu_);
    regs_[offset / 4] = uint8_t(value);
}

bool Pmic::ps_hold_shuts_down() {
    std::lock_guard<std::mutex> g(mu_);
    auto it = regs_.find(SIM_PMIC_PS_HOLD_RESET_CTL);
    return it != regs_.end() && (it->second & 0x0F) == SIM_PMIC_RESET_SHUTDOWN;
}
