// The temperature-sensor block and its calibration fuses (sim_tsens.h).
#pragma once

#include <stdint.h>

#include <mutex>

#include "sim_hw_model.h"
#include "sim_tsens.h"

class TsensFuses : public SimDevice {
public:
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t, uint32_t) override {}   // blown at the factory
    void set(uint32_t w0, uint32_t w1, uint32_t w2);
    void words(uint32_t out[3]);

private:
    std::mutex mu_;
    uint32_t w_[3] = {SIM_TSENS_FUSE_W0, SIM_TSENS_FUSE_W1, SIM_TSENS_FUSE_W2};
};

class TsensBlock : public SimDevice {
public:
    explicit TsensBlock(TsensFuses *fuses) : fuses_(fuses) {}
    // Registers to their power-on values; the temperatures stay.
    void reset();
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void set(uint32_t sensor, int32_t mdeg);
    void free(uint32_t sensor);
    void ambient(int32_t mdeg);
    int32_t get(uint32_t sensor, bool *held);
    int32_t ambient_get();
    uint32_t code(uint32_t sensor);

private:
    uint32_t code_locked(uint32_t sensor);
    bool line_locked();
    void update_irq();   // outside the lock
    TsensFuses *fuses_;
    std::mutex mu_;
    uint32_t enable_ = 0;
    uint32_t thresholds_[SIM_TSENS_SENSORS] = {};
    int32_t ambient_ = 25000;
    int32_t temp_[SIM_TSENS_SENSORS] = {25000, 25000, 25000, 25000, 25000};
    bool held_[SIM_TSENS_SENSORS] = {};
    bool line_ = false;
};
