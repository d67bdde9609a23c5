/*
 * Feeds the load measurement from the system counter instead of the kernel's idle accounting.
 * Setting a share installs kShare as the time source, and changing it carries the idle count on.
 * reset() returns the driver to its initial state and the time source to the kernel's.
 */
#include "dcvs_testing.h"

#include "dcvs_internal.h"
#include "sim_cpu.h"

namespace dcvs_testing {

namespace {

int g_idle_percent = 0;
uint64_t g_base = 0;

uint64_t elapsed() { return sim_cpu_counter_read() - g_base; }
void reset_counts() {}

// The idle count must never go back when the share changes: it continues
// from where it was.
uint64_t g_idle_before = 0, g_elapsed_at_change = 0;
// With 1000 idle counts at the change and 50 % since, 200 further counts give 1100.
uint64_t idle_continued() { return g_idle_before + (elapsed() - g_elapsed_at_change) * uint64_t(g_idle_percent) / 100; }

const dcvs_fw::KernelTimes kShare = {elapsed, idle_continued, reset_counts};

}  // namespace

void reset() { dcvs_fw::reset_all(); dcvs_fw::kernel_times_set(nullptr); }

void set_idle_percent(int idle_percent) {
    if (idle_percent < 0) {
        dcvs_fw::kernel_times_set(nullptr);
        return;
    }
    if (&dcvs_fw::kernel_times() != &kShare) {
        g_base = sim_cpu_counter_read();
        g_idle_before = 0;
        g_elapsed_at_change = 0;
    } else {
        // The idle count must be taken first: it still needs the old share and the old
        // g_elapsed_at_change.
        g_idle_before = idle_continued();
        g_elapsed_at_change = elapsed();
    }
    g_idle_percent = idle_percent;
    dcvs_fw::kernel_times_set(&kShare);
}

State state() {
    const dcvs_fw::CoreCpu &k = dcvs_fw::core();
    return {k.started, k.active_floor, k.isochronous_count, k.impulse, k.level, k.state,
            k.algorithm != nullptr ? k.algorithm->name : nullptr};
}

}  // namespace dcvs_testing
