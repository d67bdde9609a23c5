// Recording stand-ins of the services above the USB foundation, for tests.
#include "hsu_os_testing.h"

#include <cstring>

#include "ulog_core.h"
#include "ulog_parsers.h"
#include "err.h"
#include "event.h"
#include "hsu_al_task.h"
#include "hsu_bus_mode.h"
#include "hsu_lpm.h"
#include "hsu_platform.h"
#include "hsu_vregmgr.h"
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

void hsu_lpm_udc_set_ss_phy_mode(uint32_t, int super_speed) { g_fakes.ss_phy_mode = super_speed; }

int hsu_lpm_udc_is_ss_phy_mode(uint32_t) { return g_fakes.ss_phy_mode; }

void hsu_lpm_udc_handle_l2(uint32_t, uint32_t path) { g_fakes.l2_events.push_back(path); }

void hsu_lpm_gpio_remote_wakeup_gpio_low(void) { ++g_fakes.wakeup_gpio_lows; }

void hsu_lpm_gpio_log_clear_feature_for_remote_wakeup(void) { ++g_fakes.wakeup_clear_features; }

uint8_t hsu_platform_kind(void) { return g_fakes.platform_kind; }

int hsu_platform_is_hs_only(void) { return g_fakes.hs_only; }

int hsu_vregmgr_is_vbus_high(void) { return g_fakes.vbus_high; }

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

}  // extern "C"
