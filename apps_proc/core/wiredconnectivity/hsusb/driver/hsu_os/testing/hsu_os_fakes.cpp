// Recording stand-ins of the services above the USB foundation, for tests.
#include "hsu_os_testing.h"

#include <cstring>

#include "ULogCore.h"
#include "ULogParsers.h"
#include "err.h"
#include "event.h"
#include "hsu_al_task.h"
#include "hsu_bus_mode.h"
#include "hsu_lpm.h"
#include "hsu_os_internal.h"
#include "sim_kernel.h"
#include "zvrt.h"

namespace hsu_os_test {

namespace {
Fakes g_fakes;
}

Fakes &fakes() { return g_fakes; }
void reset_fakes() { g_fakes = Fakes{}; }
void reset_os() { hsu_os::reset(); }

std::vector<std::string> log_lines(uint32_t kind) {
    std::vector<std::string> out;
    ulog_handle h = hsu_log_handle(kind);
    if (h == nullptr) return out;
    for (;;) {
        std::vector<uint8_t> buf(8192);
        uint32_t len = 0;
        if (ulog_core_read(h, uint32_t(buf.size()), buf.data(), &len) != ULOG_SUCCESS || len <= 4) break;
        for (uint32_t at = 4; at + 4 <= len;) {
            char text[1024];
            uint32_t padded = 0;
            if (ulog_parse_message(h, buf.data() + at, text, sizeof text, &padded) != 0 || padded == 0) break;
            std::string s(text);
            while (!s.empty() && s.back() == '\n') s.pop_back();
            const size_t colon = s.find(": ");
            out.push_back(colon == std::string::npos ? s : s.substr(colon + 2));
            at += padded;
        }
    }
    return out;
}

bool logged(uint32_t kind, const std::string &needle) {
    for (const std::string &l : log_lines(kind))
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace hsu_os_test

using hsu_os_test::g_fakes;

extern "C" {

// ---- adaptation task: commands run at once ------------------------------------

void hsu_al_task_queue_command(hsu_al_task_command fn, void *arg) {
    if (fn == nullptr || zvrt_in_interrupt_context()) ERR_FATAL(0, 0, 0);
    ++g_fakes.commands;
    ++g_fakes.locked_commands;
    HSU_GIANT_LOCK();
    fn(arg);
    HSU_GIANT_UNLOCK();
}

void hsu_al_task_queue_command_unlocked(hsu_al_task_command fn, void *arg) {
    if (fn == nullptr || zvrt_in_interrupt_context()) ERR_FATAL(0, 0, 0);
    ++g_fakes.commands;
    fn(arg);
}

// ---- platform --------------------------------------------------------------------

void hsu_bus_mode_notify(uint32_t core, uint32_t mode) {
    g_fakes.modes.push_back({core, mode, sim_clock_now()});
}

void hsu_lpm_clear_sw_vote(uint32_t) { ++g_fakes.sw_vote_clears; }

// ---- diagnostic events ---------------------------------------------------------------

int event_report(uint32_t id) {
    g_fakes.events.push_back({id, {}});
    return 1;
}

int event_report_payload(uint32_t id, uint8_t length, const void *payload) {
    const auto *p = static_cast<const uint8_t *>(payload);
    g_fakes.events.push_back({id, std::vector<uint8_t>(p, p + (p ? length : 0))});
    return 1;
}

// ---- device core -----------------------------------------------------------------------

int core_init(const jslave_controller *, uint8_t count) {
    g_fakes.core_calls.push_back("init " + std::to_string(count));
    return g_fakes.core_init_result;
}

void core_uninit(void) { g_fakes.core_calls.push_back("uninit"); }

int jslave_enable(uint8_t core) {
    g_fakes.core_calls.push_back("enable " + std::to_string(core));
    return g_fakes.enable_fails_for == core ? g_fakes.enable_result : 0;
}

void jslave_disable(uint8_t core) { g_fakes.core_calls.push_back("disable " + std::to_string(core)); }

void core_allow_enumeration(uint8_t) {}

void core_disallow_enumeration(uint8_t) { ++g_fakes.disallows; }

int jslave_wakeup_host(uint8_t) {
    g_fakes.wakeups.push_back(sim_clock_now());
    return g_fakes.wakeup_result;
}

uint8_t jslave_device_state(uint8_t) { return g_fakes.device_state; }

void jslave_resume(uint8_t) { ++g_fakes.resumes; }

}  // extern "C"
