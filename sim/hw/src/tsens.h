// The temperature-sensor block and its calibration fuses (sim_tsens.h).
#pragma once

#include <stdint.h>

#include <mutex>

#include "sim_hw_model.h"
#include "sim_kernel.h"
#include "sim_tsens.h"

// Simulates temperature sensors whose codes come from a thermal model or a held value, converted
// through fuse calibration. Enable and threshold writes step the model to the present before
// changing state, then re-arm the alarm and re-evaluate the interrupt line. The fuses have their
// own mutex, taken while the block's is held.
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
    explicit TsensBlock(TsensFuses *fuses);
    ~TsensBlock() override;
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
    void model(int32_t heat_mdeg_per_mhz, uint32_t time_constant_ms);

private:
    static void step_fired(sim_alarm *alarm, void *ctx);
    void step_locked();
    void arm_locked();
    uint64_t quiet_counts_locked();
    int32_t temp_locked(uint32_t sensor) const;
    // With the typical line, 25000 gives 480 + (25 - 30) / 0.3846, rounded to 467; results are
    // clamped to 0..1023.
    uint32_t code_locked(uint32_t sensor);
    bool line_locked();
    void update_irq();   // outside the lock
    TsensFuses *fuses_;
    std::mutex mu_;
    uint32_t enable_ = 0;
    // Bits 0-9 hold the lower code, 10-19 the upper; bit 20 masks the lower, bit 21 the upper.
    uint32_t thresholds_[SIM_TSENS_SENSORS] = {};
    int32_t ambient_ = 25000;
    int32_t temp_[SIM_TSENS_SENSORS] = {25000, 25000, 25000, 25000, 25000};
    bool held_[SIM_TSENS_SENSORS] = {};
    bool line_ = false;
    // the model of the free sensors
    double model_[SIM_TSENS_SENSORS] = {25000, 25000, 25000, 25000, 25000};
    int32_t heat_ = SIM_TSENS_HEAT_PER_MHZ;
    uint32_t tau_ms_ = SIM_TSENS_TIME_CONSTANT_MS;
    // Both advance together, so busy over elapsed counts gives the load since the last step.
    uint64_t stepped_at_ = 0, busy_at_ = 0;
    sim_alarm step_{};
};
