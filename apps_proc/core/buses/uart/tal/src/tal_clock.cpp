// The UART's clocks and bus-bandwidth votes.
#include "uart_tal.h"

#include <initializer_list>

#include "clock_driver.h"
#include "icbarb.h"
#include "tal_props.h"

// Holds the clocks of one UART device together with the bandwidth votes that its speed calls for.
// Opening reads the settings from the device's properties into the context, so the later calls
// work from that copy. A caller then enables the clocks and sets the input frequency, which places
// the votes before it touches the core clock. A failed open hands back no handle and goes through
// the same release as close, which copes with a half-filled context because the context starts out
// zeroed.
struct tal_clock_ctx {
    dal_device_id device;
    dal_device_handle clock;
    ClockIdType core;
    ClockIdType bus;
    uint32_t manage_pclk, reset_clock, fund_freq;
    uint32_t pnoc_vote, pnoc_master, pnoc_slave, pnoc_ib, pnoc_ab;
    uint32_t nocap_master, nocap_slave, nocap_ib, nocap_ab;
    icbarb_client_handle pnoc;
    icbarb_client_handle ddr;
    // Set once a requested frequency was accepted; from then on enabling leaves the rate alone.
    uint8_t freq_set;
};

namespace {

constexpr uint32_t kFirstHz = 1000000;
// Below this input clock the peripheral bus needs no more than a token vote.
constexpr uint32_t kFastHz = 16000000;
constexpr uint64_t kTokenVote = 500000;

// Undoes whatever part of opening succeeded, skipping null clients and a null clock. A client's
// request is completed before the client itself is destroyed.
void release(tal_clock_ctx *c) {
    for (icbarb_client_handle *client : {&c->pnoc, &c->ddr}) {
        if (*client == nullptr) continue;
        icbarb_complete_request(*client);
        icbarb_destroy_client(*client);
        *client = nullptr;
    }
    if (c->clock != nullptr) dal_device_detach(c->clock);
    uart_os_free(c);
}

// The 64-bit ab goes out as two words, low half first: 0x100000005 becomes 5 and 1.
bool vote(icbarb_client_handle client, uint64_t ib, uint64_t ab) {
    icbarb_request r{};
    r.type = ICBARB_REQUEST_TYPE_IB_AB;
    r.value = ib;
    r.words[0] = uint32_t(ab);
    r.words[1] = uint32_t(ab >> 32);
    return icbarb_issue_request(client, &r, 1) == ICBARB_OK;
}

}  // namespace

extern "C" {

int32_t tal_clock_open(dal_device_id device, tal_clock_handle *out) {
    if (out == nullptr) return -1;
    *out = nullptr;
    auto *c = static_cast<tal_clock_ctx *>(uart_os_malloc(sizeof(tal_clock_ctx)));
    if (c == nullptr) return -1;
    *c = tal_clock_ctx{};
    c->device = device;
    const char *core = tal::text(device, "UartClockName");
    // The order matters: the clock's id can be looked up only through a driver that has been
    // attached.
    if (core == nullptr || dal_device_attach(DAL_DEVICE_ID_CLOCK, &c->clock) != DAL_SUCCESS ||
        Clock_GetClockId(c->clock, core, &c->core) != DAL_SUCCESS) {
        release(c);
        return -1;
    }
    c->manage_pclk = tal::number(device, "ManagePCLK");
    if (c->manage_pclk != 0) {
        const char *bus = tal::text(device, "PClockName");
        if (bus == nullptr || Clock_GetClockId(c->clock, bus, &c->bus) != DAL_SUCCESS) {
            release(c);
            return -1;
        }
    }
    c->reset_clock = tal::number(device, "ResetClock");
    c->fund_freq = tal::number(device, "ClockFundFreq");
    c->pnoc_vote = tal::number(device, "PnocVoteEnable");
    c->pnoc_master = tal::number(device, "PnocArbMaster");
    c->pnoc_slave = tal::number(device, "PnocArbSlave");
    c->pnoc_ib = tal::number(device, "PnocIBval");
    c->pnoc_ab = tal::number(device, "PnocABval");
    c->nocap_master = tal::number(device, "NocapArbMaster");
    c->nocap_slave = tal::number(device, "NocapArbSlave");
    c->nocap_ib = tal::number(device, "NocapIBval");
    c->nocap_ab = tal::number(device, "NocapABval");
    // With voting on, the master, ib and ab must be nonzero or the open fails; the slave is passed
    // on unchecked.
    if (c->pnoc_vote != 0) {
        if (c->pnoc_master == 0 || c->pnoc_ib == 0 || c->pnoc_ab == 0) {
            release(c);
            return -1;
        }
        const icbarb_master_slave pair = {c->pnoc_master, c->pnoc_slave};
        c->pnoc = icbarb_create_client("/node/core/bus/uart/pnocclk", &pair, 1);
        if (c->pnoc == nullptr) {
            release(c);
            return -1;
        }
    }
    // Created from its own two values alone, but its vote is placed only when PnocVoteEnable is
    // set too and the frequency is a fast one.
    if (c->nocap_ib != 0 && c->nocap_ab != 0) {
        const icbarb_master_slave pair = {c->nocap_master, c->nocap_slave};
        c->ddr = icbarb_create_client("/node/core/bus/uart/ddrbusclk", &pair, 1);
        if (c->ddr == nullptr) {
            release(c);
            return -1;
        }
    }
    *out = c;
    return 0;
}

void tal_clock_close(tal_clock_handle h) {
    if (h != nullptr) release(h);
}

int32_t tal_clock_enable(tal_clock_handle h) {
    if (h == nullptr) return -1;
    if (h->reset_clock != 0 && Clock_ResetClock(h->clock, h->core, CLOCK_RESET_DEASSERT) != DAL_SUCCESS)
        return -1;
    // Until a caller has set a frequency, the core clock gets a starting rate here before it is
    // turned on.
    if (!h->freq_set) {
        uint32_t got = 0;
        if (Clock_SetClockFrequency(h->clock, h->core, kFirstHz, CLOCK_FREQUENCY_AT_LEAST, &got) !=
            DAL_SUCCESS)
            return -1;
    }
    if (Clock_EnableClock(h->clock, h->core) != DAL_SUCCESS) return -1;
    if (h->manage_pclk != 0 && Clock_EnableClock(h->clock, h->bus) != DAL_SUCCESS) return -1;
    return 0;
}

int32_t tal_clock_disable(tal_clock_handle h) {
    if (h == nullptr) return -1;
    // The bus clock is turned off even when the core clock refuses, and either failure gives -1.
    int32_t r = Clock_DisableClock(h->clock, h->core) == DAL_SUCCESS ? 0 : -1;
    if (h->manage_pclk != 0 && Clock_DisableClock(h->clock, h->bus) != DAL_SUCCESS) r = -1;
    return r;
}

int32_t tal_clock_set_frequency(tal_clock_handle h, uint32_t hz) {
    if (h == nullptr || hz == 0) return -1;
    if (h->pnoc_vote != 0) {
        const bool fast = hz >= kFastHz;
        // 16000000 Hz already counts as fast and takes the configured values; 15999999 Hz gets the
        // token vote for both.
        if (!vote(h->pnoc, fast ? h->pnoc_ib : kTokenVote, fast ? h->pnoc_ab : kTokenVote)) return -1;
        if (fast && h->nocap_ib != 0 && h->ddr != nullptr && !vote(h->ddr, h->nocap_ib, h->nocap_ab))
            return -1;
    }
    if (h->fund_freq != 0) {
        // A remainder smaller than d means that the source divided by d, fraction dropped, is
        // exactly hz. From 100000000, hz 33333333 gives d 3 and remainder 1 and is accepted;
        // 33000000 gives d 3 and remainder 1000000 and is refused. An hz above the source makes d
        // 0, which the same test refuses before any divider is set.
        const uint32_t d = h->fund_freq / hz;
        if (h->fund_freq % hz >= d || Clock_SetClockDivider(h->clock, h->core, d) != DAL_SUCCESS)
            return -1;
    } else {
        uint32_t got = 0;
        if (Clock_SetClockFrequency(h->clock, h->core, hz, CLOCK_FREQUENCY_EXACT, &got) != DAL_SUCCESS ||
            got != hz)
            return -1;
    }
    h->freq_set = 1;
    return 0;
}

}  // extern "C"
