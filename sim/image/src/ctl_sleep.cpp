// apps.ctl "sleep": the sleep framework's own report, and "cpu": CPU
// frequency scaling's, each read on the worker thread. "sleep timer MS"
// arms a timer that wakes the processor from any sleep, for looking at the
// wake-up it causes.
#include "ctl_sleep.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "ctl_kernel.h"
#include "dcvs.h"
#include "sim_control.h"
#include "sim_cpu.h"
#include "sleep.h"
#include "timer.h"

namespace {

// Answers two text reports, on sleep and on CPU frequency scaling, and runs one timer that wakes
// the processor. The command parses its arguments first, then hands the work to the kernel helpers
// with a bound of 5000 ms. Arming defines the timer on first use, clears the fired time and sets a
// due time; the expiry callback stores the counter, and a later query prints both. Due and fired
// are values of the same counter, so their difference shows how late the wake-up came.
std::string sleep_text() {
    std::string out(4096, '\0');
    out.resize(sleep_report(out.data(), uint32_t(out.size())));
    return out;
}

std::string cpu_text() {
    std::string out(1024, '\0');
    out.resize(dcvs_report(out.data(), uint32_t(out.size())));
    return out;
}

// The one timer of "sleep timer": in the non-deferrable group, so its
// expiry bounds every sleep. Never freed: a job that outlived its caller
// may still use it.
struct WakeTimer {
    timer_client client{};
    bool defined = false;
    uint64_t due = 0;
    // Zero means not fired yet. Atomic because the expiry callback writes it while a job may be
    // reading it.
    std::atomic<uint64_t> fired{0};
};
WakeTimer &wake_timer() {
    static WakeTimer *t = new WakeTimer;
    return *t;
}

void wake_timer_fired(timer_cb_data_type) { wake_timer().fired = sim_cpu_counter_read(); }

std::string wake_timer_text() {
    const WakeTimer &t = wake_timer();
    if (!t.defined) return "no timer\n";
    char b[96];
    const uint64_t fired = t.fired.load();
    if (fired == 0)
        snprintf(b, sizeof b, "timer due at 0x%llx not fired\n", static_cast<unsigned long long>(t.due));
    else
        snprintf(b, sizeof b, "timer due at 0x%llx fired at 0x%llx\n", static_cast<unsigned long long>(t.due),
                 static_cast<unsigned long long>(fired));
    return b;
}

std::string arm_wake_timer(uint32_t ms) {
    WakeTimer &t = wake_timer();
    if (!t.defined) {
        if (timer_def(&t.client, &timer_non_deferrable_group, TIMER_FUNC1_CB_TYPE,
                      reinterpret_cast<void *>(wake_timer_fired), 0) != TE_SUCCESS)
            return "error: the timer services refused the timer\n";
        t.defined = true;
    }
    // Cleared before the timer is set: otherwise the last expiry would show against the new due
    // time, and clearing afterwards could wipe out a quick new one.
    t.fired = 0;
    // Widened before the multiplication: at 3600000 ms, a 32-bit product would wrap from 1194
    // counter ticks per millisecond upwards.
    t.due = sim_cpu_counter_read() + uint64_t(ms) * (SIM_CPU_COUNTER_HZ / 1000);
    timer_set_absolute(&t.client, t.due);
    return wake_timer_text();
}

bool sleep_command(const std::string &args, std::string &out) {
    if (args.empty()) return ctl_report_in_kernel(sleep_text, 5000, out);
    char word[8] = {}, extra = 0;
    char ms_text[12] = {};
    // The %c counts a third word, so "timer 500 x" gives 3 and falls through to the usage text.
    const int n = sscanf(args.c_str(), "%7s %11s %c", word, ms_text, &extra);
    if (n >= 1 && n <= 2 && std::string(word) == "timer") {
        if (n == 1) {
            auto text = std::make_shared<std::string>();
            if (!ctl_run_in_kernel([text] { *text = wake_timer_text(); }, 5000)) {
                out += "the firmware did not answer\n";
                return false;
            }
            out += *text;
            return true;
        }
        char *end = nullptr;
        const unsigned long ms = strtoul(ms_text, &end, 10);
        // The leading digit is required because strtoul accepts a sign, and the end check refuses
        // "12x".
        if (ms_text[0] >= '0' && ms_text[0] <= '9' && *end == '\0' && ms >= 1 && ms <= 3600000) {
            auto text = std::make_shared<std::string>();
            if (!ctl_run_in_kernel([text, ms] { *text = arm_wake_timer(uint32_t(ms)); }, 5000)) {
                out += "the firmware did not answer\n";
                return false;
            }
            // The job can hand back text alone, so the prefix marks a failure; its 7 characters
            // are cut from the answer.
            if (text->rfind("error: ", 0) == 0) {
                out += text->substr(7);
                return false;
            }
            out += *text;
            return true;
        }
    }
    out += "usage: sleep | sleep timer [MS (1 to 3600000)]\n";
    return false;
}

}  // namespace

void add_sleep_commands(SimControlSocket &ctl) {
    ctl.add("sleep",
            "sleep cycles, each synthesized and low-power mode (mode NAME entered N time MS), the last "
            "wake-up's reason and time, the idle plugin's state and clients; sleep timer MS: a timer MS ahead "
            "that wakes the processor from any sleep (due at 0x...); sleep timer: when it was due and fired",
            sleep_command);
    ctl.add("cpu", "CPU frequency scaling: the algorithm, the level with its MIPS, kHz and bus MB/s, the active floor, "
                   "isochronous clients, the state, the clock's MIPS and the last sample's idle share",
            [](std::string &out) { return ctl_report_in_kernel(cpu_text, 5000, out); });
}
