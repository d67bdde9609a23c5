// The temperature model on the chip's counter: free sensors heat with the
// processor's busy time at its clock rate and cool when it idles, each with
// the time constant; a held sensor stays; a crossing raises the threshold
// interrupt without anyone reading the sensor.
#include <gtest/gtest.h>

#include "hw_io.h"
#include "irq_test_util.h"
#include "sim_clk.h"
#include "sim_kernel.h"
#include "sim_tsens.h"
#include "zv_rtos.h"

#include <cmath>

namespace {

constexpr uint32_t kEnable = SIM_TSENS_BASE + 0x1000, kThreshold = SIM_TSENS_BASE + 0x1004;
int g_irqs = 0;
void on_threshold(uint32_t) {
    ++g_irqs;
    out_dword(kEnable, 0);   // what a driver's handler does: off until re-armed
}

// The code the model gives a temperature on the factory's line (sensor n:
// 480 + 4n at 30 degrees, 712 + 8n at 120).
uint32_t code_of(uint32_t n, double c) {
    const double c30 = 480 + 4.0 * n, c120 = 712 + 8.0 * n;
    return uint32_t(c30 + (c - 30) * (c120 - c30) / 90 + 0.5);
}

TEST(TsensModel, FreeSensorsHeatWithTheBusyProcessorAndCoolWhenItIdles) {
    g_irqs = 0;
    irqtest::run([] {
        irqtest::setup_chip();
        irqtest::attach(SIM_TSENS_IRQ, on_threshold);
        const double mhz = sim_clk_cpu_hz() / 1e6;
        ASSERT_GT(mhz, 1.0);
        // 1 degree per MHz at full load, one second's time constant.
        sim_tsens_model(1000, 1000);
        sim_tsens_ambient(30000);
        sim_tsens_set(0, 40000);
        // Sensor 4's upper threshold 5 degrees above the ambient, the lower
        // one masked; the others masked.
        for (uint32_t s = 0; s < SIM_TSENS_SENSORS; ++s)
            out_dword(kThreshold + 4 * s, s == 4 ? (1u << 20) | code_of(4, 35) << 10 : 3u << 20);
        out_dword(kEnable, 1);
        EXPECT_NEAR(sim_tsens_get(4, nullptr), 30000, 1);
        // Busy for five time constants: nearly ambient plus the full heat.
        sim_clock_consume(5 * SIM_COUNTS_PER_SECOND);
        const double hot = 30000 + 1000 * mhz * (1 - std::exp(-5.0));
        EXPECT_NEAR(sim_tsens_get(4, nullptr), hot, 200);
        EXPECT_NEAR(sim_tsens_get(1, nullptr), hot, 200);
        EXPECT_EQ(sim_tsens_get(0, nullptr), 40000) << "a held sensor stays";
        EXPECT_EQ(g_irqs, 1) << "the crossing raised the line while nothing read the sensor";
        // Idle for five time constants: back near the ambient.
        tx_thread_sleep(500);
        EXPECT_NEAR(sim_tsens_get(4, nullptr), 30000 + (hot - 30000) * std::exp(-5.0), 300);
        // Half busy: half the heat.
        for (int i = 0; i < 100; ++i) {
            sim_clock_consume(SIM_COUNTS_PER_SECOND / 20);
            tx_thread_sleep(5);
        }
        EXPECT_NEAR(sim_tsens_get(4, nullptr), 30000 + 1000 * mhz / 2, 1000 * mhz / 10);
        // Freeing a sensor or a new ambient settles the model there.
        sim_tsens_free(0);
        EXPECT_NEAR(sim_tsens_get(0, nullptr), 30000, 1);
        sim_tsens_ambient(20000);
        EXPECT_NEAR(sim_tsens_get(4, nullptr), 20000, 1);
        sim_tsens_model(SIM_TSENS_HEAT_PER_MHZ, SIM_TSENS_TIME_CONSTANT_MS);
    });
}

}  // namespace
