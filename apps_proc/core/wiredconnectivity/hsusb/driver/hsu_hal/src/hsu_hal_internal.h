// The register-access layer's state and the builders of its operation tables.
#pragma once

#include "hsu_hal.h"

namespace hsu_hal {

struct State {
    bool initialised;
    hsu_hal_core core[HSU_HAL_MAX_CORES];
    uint16_t phy_state[HSU_HAL_MAX_CORES];   // one PHY per core at most here
    hsu_hal_ops ops;                         // core 0's table
};
extern State g;

// Builds the table of a version: the previous version's table first, then
// this version's word and slots. There is no version 7.
void build_ops(uint32_t version, hsu_hal_ops *ops);

void set_error(uint8_t core, uint8_t error);
// Slot 2 answers (error << 8) | byte; slot 3 the error.
uint32_t phy_read_slot(uint8_t core, uint32_t phy, uint32_t reg, uint32_t);
uint32_t phy_write_slot(uint8_t core, uint32_t phy, uint32_t reg, uint32_t value);

// Tests: forget everything, or give core 0 the table of another version.
void reset();
void install_version(uint32_t version);

}  // namespace hsu_hal
