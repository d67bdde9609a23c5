// What the sleep framework did, as text for the person at the keyboard.
#include <stdarg.h>
#include <stdio.h>

#include "npa.h"
#include "npa_resource.h"
#include "sleep.h"
#include "sleep_idle_plugin.h"
#include "sleep_lpr.h"
#include "sleep_os.h"
#include "sleep_stats.h"

namespace {

using namespace sleep_fw;

// Fills the caller's buffer with text lines on cycle counts, modes, the last wake-up and the idle
// plugin's voters. sleep_report takes one copy of the counts, reads the mode tables and the
// plugin's client list directly, and passes every line through one Out, which keeps the write
// position and drops what no longer fits. Times are whole milliseconds, fractions cut off.
constexpr uint64_t kTicksPerMs = 19200;

struct Out {
    char *buf;
    uint32_t size;
    uint32_t len = 0;

    __attribute__((format(printf, 2, 3))) void line(const char *fmt, ...) {
        if (len + 1 >= size) return;
        va_list ap;
        va_start(ap, fmt);
        const int n = vsnprintf(buf + len, size - len, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length the whole text would have had, so a cut line is clamped:
        // with size 16, len 10 and n 9, the sum 19 becomes 15, the terminator's place, and later
        // calls return at once.
        if (n > 0) len = len + uint32_t(n) < size ? len + uint32_t(n) : size - 1;
    }
};

const char *plugin_name(uint32_t state) {
    switch (state) {
    case kIdleSleep: return "Default";
    case kIdleSwfiOnly: return "SWFI only";
    default: return "no sleep";
    }
}

}  // namespace

extern "C" uint32_t sleep_report(char *buf, uint32_t size) {
    // A size of 0 must stop here: there is no room even for the terminator, and size - 1 in Out
    // would wrap.
    if (buf == nullptr || size == 0) return 0;
    buf[0] = '\0';
    Out out{buf, size};
    const SleepOsCounts c = sleep_os_counts();
    out.line("cycles %u full %u swfi %u abandoned %u\n", c.cycles, c.full, c.swfi, c.abandoned);
    const SynthLpr &s = synth();
    for (uint32_t i = 0; i < kSynthModes; ++i)
        out.line("mode %s entered %u time %llu\n", s.modes[i].name, c.synth_entered[i],
                 static_cast<unsigned long long>(c.synth_ticks[i] / kTicksPerMs));
    for (const char *name : {"cpu_vdd", "cxo", "rpm", "vdd_dig"}) {
        const Lpr *lpr = lpr_find(name);
        if (lpr == nullptr) continue;
        for (uint32_t m = 0; m < lpr->mode_count; ++m) {
            const Lprm &mode = lpr->modes[m];
            out.line("mode %s.%s entered %u time %llu%s\n", lpr->name, mode.name, mode.enter_count,
                     static_cast<unsigned long long>(mode.total_time / kTicksPerMs),
                     !lpr->registered ? " (not registered)" : mode.enabled ? "" : " (disabled)");
        }
    }
    // Reason 0 is named "Rude", so without this test zeroed counts would report a wake-up that
    // never happened.
    if (c.full != 0)
        out.line("last wake-up %s at 0x%llx\n", wakeup_reason_name(c.last_reason),
                 static_cast<unsigned long long>(c.last_wake));
    else
        out.line("last wake-up none\n");
    const uint32_t state = idle_handler_state();
    out.line("idle plugin %u (%s)\n", state, plugin_name(state));
    if (const npa_resource *r = npa_find_resource("/sleep/idle/plugin")) {
        for (const npa_client *cl = r->clients; cl != nullptr; cl = cl->next)
            out.line("client \"%s\" type 0x%x request %u\n", cl->name != nullptr ? cl->name : "",
                     unsigned(cl->type), unsigned(NPA_ACTIVE_REQUEST(cl).state));
    }
    return out.len;
}
