// Crypto votes: bus bandwidth to the crypto engine and its three clocks
// while the secure world works for this side. Nested votes are counted.
#include "clock_driver.h"
#include "icbarb.h"
#include "npa.h"
#include "zvrt.h"
#include "zvrt_guard.h"
#include "zvtee_internal.h"

namespace {

struct Level {
    uint64_t ib;   // instantaneous, bytes/s
    uint64_t ab;   // average
};
constexpr Level kLevels[] = {
    {2400000000ull, 111000000ull},
    {1600000000ull, 55250000ull},
    {300000000ull, 12350000ull},
};
constexpr const char *kClockNames[] = {"gcc_crypto_clk", "gcc_crypto_axi_clk", "gcc_crypto_ahb_clk"};
constexpr uint32_t kClocks = sizeof kClockNames / sizeof kClockNames[0];
constexpr uint32_t kCryptoHz = 100000000;
constexpr icbarb_master_slave kRoute = {23, 0};

struct Votes {
    zvrt::LazyMutex mutex;
    uint32_t count;
    bool clocks_ready;
    dal_device_handle clock;
    ClockIdType ids[kClocks];
    icbarb_client_handle bus;
    bool bus_asked;
};
Votes g_votes;

void arbiter_available(void *, unsigned int, void *, unsigned int) {
    icbarb_client_handle c = icbarb_create_client("/node/apss/crypto", &kRoute, 1);
    zvrt::MutexGuard g(g_votes.mutex.get());
    if (g_votes.bus == nullptr) g_votes.bus = c;
    else if (c != nullptr) icbarb_destroy_client(c);
}

bool clocks_ready() {
    if (g_votes.clocks_ready) return true;
    if (dal_device_attach(DAL_DEVICE_ID_CLOCK, &g_votes.clock) != DAL_SUCCESS) return false;
    for (uint32_t i = 0; i < kClocks; ++i)
        if (Clock_GetClockId(g_votes.clock, kClockNames[i], &g_votes.ids[i]) != DAL_SUCCESS) return false;
    g_votes.clocks_ready = true;
    return true;
}

void clocks_off() {
    for (uint32_t i = 0; i < kClocks; ++i) Clock_DisableClock(g_votes.clock, g_votes.ids[i]);
}

}  // namespace

namespace zvtee {

// With no vote in force, the clock handle and the bus client go (the
// registry's last user is gone); the next vote makes them again.
void votes_release() {
    zvrt::MutexGuard g(g_votes.mutex.get());
    if (g_votes.count != 0) return;
    if (g_votes.clocks_ready) dal_device_detach(g_votes.clock);
    g_votes.clocks_ready = false;
    if (g_votes.bus != nullptr) icbarb_destroy_client(g_votes.bus);
    g_votes.bus = nullptr;
    g_votes.bus_asked = false;
}

}  // namespace zvtee

namespace {

int32_t vote_on_locked(uint32_t level) {
    if (!clocks_ready()) return ZVTEE_EFAILURE;
    if (g_votes.bus != nullptr) {
        icbarb_request req{};
        req.type = ICBARB_REQUEST_TYPE_IB_AB;
        req.value = kLevels[level].ib;
        req.words[0] = uint32_t(kLevels[level].ab);
        req.words[1] = uint32_t(kLevels[level].ab >> 32);
        if (icbarb_issue_request(g_votes.bus, &req, 1) != ICBARB_OK) return ZVTEE_EFAILURE;
    }
    uint32_t got = 0;
    Clock_SetClockFrequency(g_votes.clock, g_votes.ids[0], kCryptoHz, CLOCK_FREQUENCY_AT_LEAST, &got);
    for (uint32_t i = 0; i < kClocks; ++i) {
        if (Clock_EnableClock(g_votes.clock, g_votes.ids[i]) != DAL_SUCCESS) {
            for (uint32_t j = 0; j < i; ++j) Clock_DisableClock(g_votes.clock, g_votes.ids[j]);
            if (g_votes.count == 0 && g_votes.bus != nullptr) icbarb_complete_request(g_votes.bus);
            return ZVTEE_EFAILURE;
        }
    }
    ++g_votes.count;
    return ZVTEE_OK;
}

}  // namespace

extern "C" {

int32_t zvtee_crypto_vote_on(uint32_t level) {
    if (level >= sizeof kLevels / sizeof kLevels[0]) return ZVTEE_EFAILURE;
    {
        zvrt::MutexGuard g(g_votes.mutex.get());
        if (g_votes.bus_asked) return vote_on_locked(level);
        g_votes.bus_asked = true;
    }
    // The bus client comes once the arbiter is there (at once, or later).
    npa_resource_available_cb("/icb/arbiter", arbiter_available, nullptr);
    zvrt::MutexGuard g(g_votes.mutex.get());
    return vote_on_locked(level);
}

int32_t zvtee_crypto_vote_off(void) {
    zvrt::MutexGuard g(g_votes.mutex.get());
    if (g_votes.count == 0) return ZVTEE_EFAILURE;
    // Each vote enabled the clocks once: each vote off takes its enables
    // back, and the last one withdraws the bandwidth.
    clocks_off();
    if (--g_votes.count == 0 && g_votes.bus != nullptr) icbarb_complete_request(g_votes.bus);
    return ZVTEE_OK;
}

int32_t zvtee_crypto_vote(uint32_t level, int on) {
    return on ? zvtee_crypto_vote_on(level) : zvtee_crypto_vote_off();
}

}  // extern "C"
