// Bus and clock votes around flash operations: taken before an operation
// when they are off, dropped 250 ms after the last one so that bursts of
// operations do not toggle the clocks.
#include <string.h>

#include "flash_internal.h"
#include "npa.h"
#include "timer.h"
#include "zvrt_guard.h"

namespace flash {

namespace {

constexpr uint32_t kVoteLevel = 100000;
constexpr uint32_t kOffDelayMs = 250;

struct Votes {
    zvrt_mutex lock;       // the off timer runs on the timer service's thread
    npa_client_handle pcnoc;
    npa_client_handle zvpic;
    timer_client off_timer;
    bool on;
    bool made;
};
Votes g_votes;

void votes_off(timer_cb_data_type) {
    zvrt::MutexGuard lock(&g_votes.lock);
    if (!g_votes.on) return;
    npa_complete_request(g_votes.pcnoc);
    npa_complete_request(g_votes.zvpic);
    g_votes.on = false;
}

}  // namespace

void flash_votes_init() {
    // A new driver start: what an earlier one held went with its system.
    g_votes = Votes{};
    zvrt_mutex_init(&g_votes.lock);
    g_votes.pcnoc = npa_create_sync_client("/clk/pcnoc", "FLASH-PCNOC", NPA_CLIENT_REQUIRED);
    g_votes.zvpic = npa_create_sync_client("/clk/zvpic", "FLASH-ZVPIC-TX", NPA_CLIENT_REQUIRED);
    timer_def(&g_votes.off_timer, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(votes_off), 0);
    g_votes.made = true;
}

void flash_votes_release() {
    if (!g_votes.made) return;
    timer_undef(&g_votes.off_timer);
    votes_off(0);
    npa_destroy_client(g_votes.pcnoc);
    npa_destroy_client(g_votes.zvpic);
    zvrt_mutex_destroy(&g_votes.lock);
    g_votes = Votes{};
}

void flash_votes_on() {
    if (!g_votes.made) return;
    zvrt::MutexGuard lock(&g_votes.lock);
    // An off timer from the last operation must not fire during this one.
    timer_clr(&g_votes.off_timer, T_MSEC);
    if (g_votes.on) return;
    npa_issue_scalar_request(g_votes.pcnoc, kVoteLevel);
    npa_issue_scalar_request(g_votes.zvpic, kVoteLevel);
    g_votes.on = true;
}

void flash_votes_off_later() {
    if (!g_votes.made) return;
    timer_set(&g_votes.off_timer, kOffDelayMs, 0, T_MSEC);
}

}  // namespace flash
