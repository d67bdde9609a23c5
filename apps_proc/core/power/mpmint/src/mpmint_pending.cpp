// PENDING OWNER -- stand-in for the wake-up controller's driver, until the
// power issues build it over the power processor's message RAM.
//
// It records each input's trigger and enable, by line and by GPIO, so that
// tests of the drivers that program wake-up inputs can see them
// (mpmint_pending_testing.h). Nothing reaches the power processor.
#include "mpmint.h"
#include "mpmint_pending_testing.h"
#include "zvrt_guard.h"

namespace {

constexpr uint32_t kGpios = 64;
mpmint_pending_input g_lines[MPMINT_INPUTS];
mpmint_pending_input g_gpios[kGpios];

int copy_out(const mpmint_pending_input *table, uint32_t n, uint32_t i, mpmint_pending_input *out) {
    if (i >= n || out == nullptr) return -1;
    zvrt::IntLock lock;
    *out = table[i];
    return 0;
}

}  // namespace

extern "C" {

void mpmint_set_trigger(uint32_t line, uint32_t edge, uint32_t high) {
    if (line >= MPMINT_INPUTS) return;
    zvrt::IntLock lock;
    g_lines[line].edge = edge;
    g_lines[line].high = high;
}

void mpmint_enable(uint32_t line, uint32_t processor) {
    if (line >= MPMINT_INPUTS) return;
    zvrt::IntLock lock;
    g_lines[line].enabled = 1;
    g_lines[line].processor = processor;
}

void mpmint_disable(uint32_t line) {
    if (line >= MPMINT_INPUTS) return;
    zvrt::IntLock lock;
    g_lines[line].enabled = 0;
}

void mpmint_config_gpio(uint32_t gpio, uint32_t edge, uint32_t polarity, uint32_t processor) {
    if (gpio >= kGpios) return;
    zvrt::IntLock lock;
    g_gpios[gpio] = mpmint_pending_input{edge, polarity, 1, processor};
}

void mpmint_disable_gpio(uint32_t gpio, uint32_t) {
    if (gpio >= kGpios) return;
    zvrt::IntLock lock;
    g_gpios[gpio].enabled = 0;
}

int mpmint_pending_line(uint32_t line, mpmint_pending_input *out) {
    return copy_out(g_lines, MPMINT_INPUTS, line, out);
}

int mpmint_pending_gpio(uint32_t gpio, mpmint_pending_input *out) {
    return copy_out(g_gpios, kGpios, gpio, out);
}

void mpmint_pending_reset(void) {
    zvrt::IntLock lock;
    for (auto &i : g_lines) i = {};
    for (auto &i : g_gpios) i = {};
}

}  // extern "C"
