// Test helpers: a minimal interrupt entry in the shape the firmware's uses,
// a handler table, and running a body on a kernel thread in virtual time.
#pragma once

#include "hw_io.h"
#include "sim_chip.h"
#include "sim_kernel.h"
#include "zv_temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace irqtest {

using Handler = void (*)(uint32_t id);
inline Handler g_handlers[SIM_GIC_LINES];

inline void gicd_bit(uint32_t reg, uint32_t id) { out_dword(SIM_GICD_BASE + reg + 4 * (id / 32), 1u << (id % 32)); }
inline bool gicd_test(uint32_t reg, uint32_t id) {
    return (in_dword(SIM_GICD_BASE + reg + 4 * (id / 32)) >> (id % 32)) & 1u;
}

// Acknowledge, mask the id while its handler runs, end, unmask.
inline void entry() {
    uint32_t iar = in_dword(SIM_GICC_BASE + GICC_IAR);
    uint32_t id = iar & 0x3FFu;
    if (id >= SIM_GIC_LINES) return;
    gicd_bit(GICD_ICENABLER, id);
    if (g_handlers[id]) g_handlers[id](id);
    out_dword(SIM_GICC_BASE + GICC_EOIR, iar);
    gicd_bit(GICD_ISENABLER, id);
}

// A fresh chip with the controller on and the entry installed.
inline void setup_chip(const sim_chip_config *config = nullptr) {
    ASSERT_EQ(0, sim_chip_init(config));
    for (Handler &h : g_handlers) h = nullptr;
    sim_cpu_set_irq_entry(entry);
    out_dword(SIM_GICD_BASE + GICD_CTLR, 1);
    out_dword(SIM_GICC_BASE + GICC_CTLR, 1);
    out_dword(SIM_GICC_BASE + GICC_PMR, 0xFF);
}

inline void attach(uint32_t id, Handler h, bool edge = false, uint8_t priority = 0xA0) {
    g_handlers[id] = h;
    out_byte(SIM_GICD_BASE + GICD_IPRIORITYR + id, priority);
    out_byte(SIM_GICD_BASE + GICD_ITARGETSR + id, 1);
    uint32_t cfg = SIM_GICD_BASE + GICD_ICFGR + 4 * (id / 16);
    uint32_t bit = 2u << (2 * (id % 16));
    out_dword(cfg, edge ? in_dword(cfg) | bit : in_dword(cfg) & ~bit);
    gicd_bit(GICD_ICPENDR, id);
    gicd_bit(GICD_ISENABLER, id);
}

template <class F>
void run(F body, sim_clock_mode mode = SIM_CLOCK_VIRTUAL) {
    sim_kernel_run(mode, [](void *ctx) { (*static_cast<F *>(ctx))(); }, &body, 10);
}

inline bool in_interrupt_context() {
    uint32_t s = tx_thread_system_state();
    return s != 0 && s != TX_INITIALIZE_IN_PROGRESS && s != TX_INITIALIZE_ALMOST_DONE;
}

// A run directory known to a death test's parent and its child alike,
// removed with what is in it when the object goes. A death test's child
// ends without unwinding: the folder it wrote to stays for its parent to
// read and then remove.
class RunDir {
public:
    RunDir()
        : path_(testing::TempDir() + "sim_hw_" + testing::UnitTest::GetInstance()->current_test_info()->name() +
                "_" + std::to_string(getuid())) {
        mkdir(path_.c_str(), 0755);
    }
    ~RunDir() { zv_remove_tree(path_); }
    RunDir(const RunDir &) = delete;
    RunDir &operator=(const RunDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

inline std::string read_file(const std::string &path) {
    std::string out;
    if (FILE *f = fopen(path.c_str(), "r")) {
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        fclose(f);
    }
    return out;
}

}  // namespace irqtest
