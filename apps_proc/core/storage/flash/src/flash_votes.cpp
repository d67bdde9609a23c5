// Bus and clock votes around flash operations: taken before an operation
// when they are off, dropped 250 ms after the last one so that bursts of
// operations do not toggle the clocks. The clients come once their
// resources exist; until then operations run without votes.
#include <stdint.h>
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
    uint32_t generation;   // of the driver start the waiting callbacks belong to
};
Votes g_votes;
uint32_t g_generation;

// A client made when its resource appears, for the driver start that asked.
void resource_ready(npa_client_handle Votes::*slot, const char *name, void *context) {
    if (!g_votes.made) return;   // released: its lock is gone too
    zvrt::MutexGuard lock(&g_votes.lock);
    if (uintptr_t(context) != g_votes.generation || g_votes.*slot != nullptr) return;
    npa_client_handle c = npa_create_sync_client(slot == &Votes::pcnoc ? "/clk/pcnoc" : "/clk/zvpic", name,
                                                 NPA_CLIENT_REQUIRED);
    g_votes.*slot = c;
    if (c != nullptr && g_votes.on) npa_issue_scalar_request(c, kVoteLevel);
}
void pcnoc_ready(void *context, unsigned int, void *, unsigned int) {
    resource_ready(&Votes::pcnoc, "FLASH-PCNOC", context);
}
void zvpic_ready(void *context, unsigned int, void *, unsigned int) {
    resource_ready(&Votes::zvpic, "FLASH-ZVPIC-TX", context);
}

void issue(npa_client_handle c) {
    if (c != nullptr) npa_issue_scalar_request(c, kVoteLevel);
}
void complete(npa_client_handle c) {
    if (c != nullptr) npa_complete_request(c);
}

void votes_off(timer_cb_data_type) {
    zvrt::MutexGuard lock(&g_votes.lock);
    if (!g_votes.on) return;
    complete(g_votes.pcnoc);
    complete(g_votes.zvpic);
    g_votes.on = false;
}

}  // namespace

void flash_votes_init() {
    // A new driver start: what an earlier one held went with its system.
    g_votes = Votes{};
    zvrt_mutex_init(&g_votes.lock);
    g_votes.generation = ++g_generation;
    timer_def(&g_votes.off_timer, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(votes_off), 0);
    g_votes.made = true;
    void *const context = reinterpret_cast<void *>(uintptr_t(g_votes.generation));
    npa_resource_available_cb("/clk/pcnoc", pcnoc_ready, context);
    npa_resource_available_cb("/clk/zvpic", zvpic_ready, context);
}

void flash_votes_release() {
    if (!g_votes.made) return;
    timer_undef(&g_votes.off_timer);
    votes_off(0);
    npa_destroy_client(g_votes.pcnoc);   // null ones are ignored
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
    issue(g_votes.pcnoc);
    issue(g_votes.zvpic);
    g_votes.on = true;
}

void flash_votes_off_later() {
    if (!g_votes.made) return;
    timer_set(&g_votes.off_timer, kOffDelayMs, 0, T_MSEC);
}

}  // namespace flash
