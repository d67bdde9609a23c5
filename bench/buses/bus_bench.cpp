// The buses' transfers per byte: an I2C 256-byte write then read of the
// register device, a 4 KB SPI full duplex on the loop-back slave, and an
// 8-byte SPMI read and a PMIC register read through the PMIC drivers'
// access layer, each as a ratio (x_direct) to making the same number
// of the engine's or the arbiter's register accesses directly through the
// register accessors, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <vector>

#include "busywait.h"
#include "clock_testing.h"
#include "dsr.h"
#include "dsr_testing.h"
#include "hw_io.h"
#include "icbarb_testing.h"
#include "npa_testing.h"
#include "pm.h"
#include "pmic_testing.h"
#include "sim_chip.h"
#include "sim_zvup.h"
#include "smem_test_chip.h"
#include "spi_api.h"
#include "spi_testing.h"
#include "spmi_bus.h"
#include "ulog_text.h"
#include "zvapi_i2c.h"
#include "zvapi_spi.h"
#include "zvup_regs.h"

namespace {

using Clock = std::chrono::steady_clock;
const dsr_test::Records g_dsr_records;

// The same count of plain register reads as one transfer made.
double direct_per_op(uint32_t addr, uint64_t accesses) {
    constexpr int kRounds = 20;
    volatile uint32_t sink = 0;
    const auto t0 = Clock::now();
    for (int r = 0; r < kRounds; ++r)
        for (uint64_t k = 0; k < accesses; ++k) sink = in_dword(addr);
    (void)sink;
    return std::chrono::duration<double>(Clock::now() - t0).count() / kRounds;
}

template <typename Op>
void measure(benchmark::State &state, uint32_t bytes, uint32_t direct_addr, uint64_t (*accesses)(), Op op) {
    const uint64_t before = accesses();
    op();
    const uint64_t per_op = accesses() - before;
    const double base = direct_per_op(direct_addr, per_op);
    const auto t0 = Clock::now();
    for (auto _ : state) op();
    const double road = std::chrono::duration<double>(Clock::now() - t0).count() / double(state.iterations());
    state.counters["x_direct"] = road / base;
    state.counters["accesses"] = double(per_op);
    state.counters["ns_per_byte"] = road * 1e9 / bytes;
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

uint64_t engine0() { return sim_zvup_accesses(0); }

// Every bus on a chip with shared memory: SPI's open sets its pins, whose
// device keeps its state there, and votes the bus through the arbiter.
void on_chip(const std::function<void()> &body) {
    smem_test::run([&](smem_test::Chip &) {
        ulog_text::forget_all();
        clock_testing_reset();
        busywait();
        spi_testing_forget();   // the devices of an earlier run's chip
        npa_testing_forget_all();
        icbarb_testing_start();
        body();
    });
}

void BM_I2cWriteThenRead256(benchmark::State &state) {
    on_chip([&] {
        dal_device_handle h = nullptr;
        if (zvapi_I2CM_Open(1, &h) != 0) {
            state.SkipWithError("no I2C");
            return;
        }
        std::vector<uint8_t> out(257, 0x5A), in(256);
        out[0] = 0;
        const uint8_t ptr = 0;
        zvapi_I2CM_Config cfg{400, SIM_ZVUP_EEPROM_ADDR, 0, 0, 0, 0};
        measure(state, 512, SIM_ZVUP_BASE(0) + ZVUP_HW_VERSION, engine0, [&] {
            const zvapi_I2CM_Descriptor w{out.data(), 257, 0, ZVAPI_I2CM_FLAG_WRITE};
            const zvapi_I2CM_Descriptor p{const_cast<uint8_t *>(&ptr), 1, 0, ZVAPI_I2CM_FLAG_WRITE};
            const zvapi_I2CM_Descriptor r{in.data(), 256, 0, ZVAPI_I2CM_FLAG_READ};
            if (zvapi_I2CM_Transfer(h, &cfg, &w, 1, nullptr, nullptr) != 0 ||
                zvapi_I2CM_Transfer(h, &cfg, &p, 1, nullptr, nullptr) != 0 ||
                zvapi_I2CM_Transfer(h, &cfg, &r, 1, nullptr, nullptr) != 0)
                state.SkipWithError("transfer failed");
        });
        zvapi_I2CM_Close(h);
    });
}
BENCHMARK(BM_I2cWriteThenRead256)->Unit(benchmark::kMicrosecond);

void BM_SpiFullDuplex4K(benchmark::State &state) {
    on_chip([&] {
        dal_device_handle h = nullptr;
        if (zvapi_SPIM_Open(1, &h) != 0 || zvapi_SPIM_Power_On(h) != 0) {
            state.SkipWithError("no SPI");
            return;
        }
        std::vector<uint8_t> out(4096, 0xA5), in(4096);
        const zvapi_SPIM_Config cfg{0, 0, 0, 8, 0, 0, 10000000, 100, 0, 0};
        const zvapi_SPIM_Descriptor d{in.data(), out.data(), 4096};
        measure(state, 4096, SIM_ZVUP_BASE(0) + ZVUP_HW_VERSION, engine0, [&] {
            if (zvapi_SPIM_Full_Duplex(h, &cfg, &d, 1, nullptr, nullptr) != 0) state.SkipWithError("transfer failed");
        });
        zvapi_SPIM_Power_Off(h);
        zvapi_SPIM_Close(h);
    });
}
BENCHMARK(BM_SpiFullDuplex4K)->Unit(benchmark::kMicrosecond);

void BM_SpmiRead8(benchmark::State &state) {
    on_chip([&] {
        if (SpmiBus_Open() != 0) {
            state.SkipWithError("no SPMI");
            return;
        }
        uint8_t b[8];
        // The arbiter's channel-ownership word of channel 0: a plain read.
        measure(state, 8, SIM_PMIC_ARB_BASE + 0xA700, sim_pmic_arb_accesses, [&] {
            if (SpmiBus_ReadLong(1, 0x4100, b, 8, nullptr) != 0) state.SkipWithError("read failed");
        });
    });
}
BENCHMARK(BM_SpmiRead8)->Unit(benchmark::kNanosecond);

// A PMIC register read as the PMIC drivers make it: the access layer over
// the SPMI device over the bus core.
void BM_PmicReadByte(benchmark::State &state) {
    on_chip([&] {
        pm_testing_open_access();
        uint8_t b = 0;
        measure(state, 1, SIM_PMIC_ARB_BASE + 0xA700, sim_pmic_arb_accesses, [&] {
            if (pm_comm_read_byte(0, 0x0105, &b, 0) != PM_ERR_FLAG_SUCCESS) state.SkipWithError("read failed");
        });
    });
}
BENCHMARK(BM_PmicReadByte)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
