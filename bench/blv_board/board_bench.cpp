// The board services' costs as ratios to what they are built on, measured
// in the same run: a board-controller command round trip (blv_mcu_command:
// frame, CRC, the controller's line, the answer's check) against a bare
// 168-byte I2C write and read of the same frames to the same slave, and a
// named ADC read (blv_adc_read_locked: the mutex, the name's look-up)
// against a bare conversion of the same input.
#include <benchmark/benchmark.h>

#include <string.h>

#include <chrono>
#include <functional>

#include "adc.h"
#include "blv_i2c.h"
#include "blv_i2c_testing.h"
#include "blv_sys.h"
#include "blv_sys_testing.h"
#include "busywait.h"
#include "clock_testing.h"
#include "dalsys_test_chip.h"
#include "dsr.h"
#include "dsr_testing.h"
#include "i2c_testing.h"
#include "memory_map_testing.h"
#include "pmic_test_chip.h"
#include "sim_board_mcu.h"
#include "ulog_text.h"
#include "zvapi_i2c.h"

namespace {

using Clock = std::chrono::steady_clock;
const dsr_test::Records g_dsr_records;
constexpr int kBaseRounds = 200;

template <typename Op>
double seconds_per(Op op, int rounds) {
    const auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) op();
    return std::chrono::duration<double>(Clock::now() - t0).count() / rounds;
}

template <typename Op>
void measure(benchmark::State &state, double base, Op op) {
    const auto t0 = Clock::now();
    for (auto _ : state) op();
    const double road = std::chrono::duration<double>(Clock::now() - t0).count() / double(state.iterations());
    state.counters["x_bare"] = road / base;
}

void BM_McuCommandRoundTrip(benchmark::State &state) {
    dalsys_test::run([&] {
        ulog_text::forget_all();
        kernel_boot_test::memory_map_up(0x81900000);
        busywait();
        clock_testing_reset();
        i2c_testing_forget();
        dsr_init();
        blv_i2c_testing_forget();
        const uint8_t kick[] = {0x24, 0x03, 0x4B, 0x2C, 0x01, 0x87};
        uint8_t answer[16];
        if (blv_mcu_command(255, kick, sizeof kick, answer, sizeof answer) != 6) {
            state.SkipWithError("no answer");
            return;
        }
        // The request as it went out, for the bare transfers.
        uint8_t frame[SIM_BOARD_MCU_FRAME], reply[SIM_BOARD_MCU_FRAME];
        sim_board_mcu_frames(0, frame, 1);
        dal_device_handle h = static_cast<dal_device_handle>(at_I2cInit());
        zvapi_I2CM_Config cfg{400, SIM_BOARD_MCU_ADDR, 0, 0, 0, 0};
        const zvapi_I2CM_Descriptor w{frame, sizeof frame, 0, ZVAPI_I2CM_FLAG_WRITE | 3u};
        const zvapi_I2CM_Descriptor r{reply, sizeof reply, 0, ZVAPI_I2CM_FLAG_READ | 3u};
        const double base = seconds_per(
            [&] {
                zvapi_I2CM_Transfer(h, &cfg, &w, 1, nullptr, nullptr);
                zvapi_I2CM_Transfer(h, &cfg, &r, 1, nullptr, nullptr);
            },
            kBaseRounds);
        measure(state, base, [&] {
            if (blv_mcu_command(255, kick, sizeof kick, answer, sizeof answer) != 6) state.SkipWithError("no answer");
        });
        blv_i2c_testing_forget();
    });
}
BENCHMARK(BM_McuCommandRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_AdcNamedRead(benchmark::State &state) {
    pmic_test::with_pmic([&] {
        blv_sys_testing_forget();
        dal_device_handle h = nullptr;
        AdcInputPropertiesType props{};
        if (dal_device_attach_ex(nullptr, DAL_DEVICE_ID_ADC, ADC_INTERFACE_VERSION, &h) != DAL_SUCCESS ||
            DalAdc_GetAdcInputProperties(h, "BLV_VOLT_BATT", uint32_t(strlen("BLV_VOLT_BATT")), &props) !=
                DAL_SUCCESS) {
            state.SkipWithError("no ADC");
            return;
        }
        AdcResultType result{};
        const double base = seconds_per([&] { DalAdc_RequestConversion(h, &props, &result); }, kBaseRounds);
        int32_t mv = 0;
        measure(state, base, [&] {
            if (blv_adc_read_locked("BLV_VOLT_BATT", &mv) != 0) state.SkipWithError("read failed");
        });
        const int32_t kept = mv;
        benchmark::DoNotOptimize(kept);
        dal_device_detach(h);
        blv_sys_testing_forget();
    });
}
BENCHMARK(BM_AdcNamedRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
