// PENDING OWNER -- stand-in for the clock driver (device 0x2000145), until the
// power issues build it over the chip's clock controller.
//
// It knows the clocks that the drivers built so far ask for by name, counts
// their enables, keeps the frequency, divider and reset last set, and lets a
// test make a clock stay off or refuse to be enabled
// (clock_pending_testing.h). Of the clock controller it programs only the
// UART core clocks, whose rate the UART lines run at: they run at the input
// frequencies of the UART baud-rate table and no others. Its power resources
// are local nodes of the graph that keep each vote (the driver takes what
// the maximum of the votes asks); the owner carries them to the power
// processor instead.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "clock_driver.h"
#include "clock_pending_testing.h"
#include "hw_io.h"
#include "npa_resource.h"
#include "zvrt_guard.h"

namespace {

// The clocks known so far; the owner's tables replace this list.
constexpr const char *k_names[] = {
    "gcc_pdm_ahb_clk",              "gcc_pwm0_xo512_clk",           "gcc_prng_ahb_clk",
    "gcc_blsp1_ahb_clk",            "gcc_blsp1_zvup1_i2c_apps_clk", "gcc_blsp1_zvup2_i2c_apps_clk",
    "gcc_blsp1_zvup3_i2c_apps_clk", "gcc_blsp1_zvup4_i2c_apps_clk", "gcc_blsp1_zvup1_spi_apps_clk",
    "gcc_blsp1_zvup2_spi_apps_clk", "gcc_blsp1_zvup3_spi_apps_clk", "gcc_blsp1_zvup4_spi_apps_clk",
    "gcc_spmi_ser_clk",             "gcc_spmi_ahb_clk",
    // The USB controller's and its PHY's.
    "gcc_usb_hs_phy_cfg_ahb_clk",   "gcc_usb_hs_system_clk",        "gcc_usb_hs_inactivity_timers_clk",
    "gcc_pcnoc_usb_clk",            "gcc_usb2a_phy_sleep_clk",
    // The crypto engine's, voted for while the secure world works.
    "gcc_crypto_clk",               "gcc_crypto_axi_clk",           "gcc_crypto_ahb_clk",
    "gcc_blsp1_uart0_apps_clk",     "gcc_blsp1_uart1_apps_clk",     "gcc_blsp1_uart2_apps_clk",
    "gcc_blsp1_uart3_apps_clk",
};
// The UART core clocks: the last four names, one per controller, each with
// its block of the clock controller: control (bit 0 enable), the generator's
// frequency in Hz, reset (bit 0 held).
constexpr uint32_t kUartClockBase = 0x01802000;
constexpr uint32_t kUartClockStride = 0x100;
constexpr uint32_t kControl = 0x0, kFrequency = 0x4, kReset = 0x8;
constexpr uint32_t kFirstUart = 22;
constexpr uint32_t kUartClocks = 4;
static_assert(kFirstUart + kUartClocks == sizeof k_names / sizeof k_names[0]);
// What the UART core clocks' generators can make: the baud-rate table's
// input clocks.
constexpr uint32_t kUartHz[] = {
    7372800,  14745600, 16000000, 19200000, 19354839, 20000000, 20689655, 21428571,
    22222222, 23076923, 24000000, 25000000, 26086957, 27272727, 28571429, 32000000,
    40000000, 48000000, 51200000, 56000000, 58982400, 64000000,
};
constexpr uint32_t kClocks = sizeof k_names / sizeof k_names[0];
constexpr uint32_t kXoHz = 19200000;

struct clock_rec {
    clock_pending_state state;
    bool stays_off;
    dal_result enable_result;
};

struct clock_dev {
    dal_device_ctx base;
};

struct clock_stand_in {
    dal_driver_ctx drv;
    clock_dev dev;
    dal_client_ctx client;
    clock_rec clocks[kClocks];
    bool ready;
};

clock_stand_in g_clk;

void reset_all() {
    for (clock_rec &c : g_clk.clocks) c = clock_rec{{0, 0, 0, kXoHz, 1, 0}, false, DAL_SUCCESS};
    g_clk.ready = true;
}

bool is_uart(ClockIdType id) { return id > kFirstUart && id <= kFirstUart + kUartClocks; }

// The controller's view of a UART core clock follows what was asked of it.
void program_uart(ClockIdType id, const clock_rec &c) {
    if (!is_uart(id)) return;
    const uint32_t base = kUartClockBase + kUartClockStride * (id - 1 - kFirstUart);
    out_dword(base + kReset, c.state.in_reset);
    out_dword(base + kFrequency, c.state.frequency);
    out_dword(base + kControl, c.state.refs > 0 && !c.stays_off ? 1u : 0u);
}

// The frequency a UART core clock gives for a request, 0 for none.
uint32_t uart_match(uint32_t hz, uint32_t kind) {
    const uint32_t *end = kUartHz + std::size(kUartHz);
    switch (kind) {
    case CLOCK_FREQUENCY_EXACT: return std::find(kUartHz, end, hz) != end ? hz : 0;
    case CLOCK_FREQUENCY_AT_LEAST: {
        const uint32_t *p = std::lower_bound(kUartHz, end, hz);
        return p != end ? *p : 0;
    }
    case CLOCK_FREQUENCY_AT_MOST: {
        const uint32_t *p = std::upper_bound(kUartHz, end, hz);
        return p != kUartHz ? *(p - 1) : 0;
    }
    default: {
        uint32_t best = kUartHz[0];
        for (uint32_t f : kUartHz)
            if ((f > hz ? f - hz : hz - f) < (best > hz ? best - hz : hz - best)) best = f;
        return best;
    }
    }
}

clock_rec *clock_of(ClockIdType id) {
    if (!g_clk.ready) reset_all();
    return id >= 1 && id <= kClocks ? &g_clk.clocks[id - 1] : nullptr;
}

int index_of(const char *name) {
    if (name == nullptr) return -1;
    for (uint32_t i = 0; i < kClocks; ++i) {
        if (std::strcmp(k_names[i], name) == 0) return int(i);
    }
    return -1;
}

dal_result op_get_id(dal_device_handle, const char *name, ClockIdType *id) {
    if (name == nullptr || id == nullptr) return CLOCK_ERROR_NULL;
    const int i = index_of(name);
    if (i < 0) return CLOCK_ERROR_NOT_FOUND;
    *id = ClockIdType(i + 1);
    return DAL_SUCCESS;
}

dal_result op_enable(dal_device_handle, ClockIdType id) {
    zvrt::IntLock lock;
    clock_rec *c = clock_of(id);
    if (c == nullptr) return DAL_ERROR;
    ++c->state.enables;
    if (c->enable_result != DAL_SUCCESS) return c->enable_result;
    ++c->state.refs;
    program_uart(id, *c);
    return DAL_SUCCESS;
}

dal_result op_disable(dal_device_handle, ClockIdType id) {
    zvrt::IntLock lock;
    clock_rec *c = clock_of(id);
    if (c == nullptr) return DAL_ERROR;
    ++c->state.disables;
    if (c->state.refs > 0) --c->state.refs;
    program_uart(id, *c);
    return DAL_SUCCESS;
}

dal_result op_set_frequency(dal_device_handle, ClockIdType id, uint32_t freq, uint32_t match,
                            uint32_t *result) {
    zvrt::IntLock lock;
    clock_rec *c = clock_of(id);
    if (c == nullptr) return DAL_ERROR;
    const uint32_t scale = match >= CLOCK_FREQUENCY_MHZ   ? 1000000u
                           : match >= CLOCK_FREQUENCY_KHZ ? 1000u
                                                          : 1u;
    if (is_uart(id)) {
        const uint32_t hz = uart_match(freq * scale, match % CLOCK_FREQUENCY_KHZ);
        if (hz == 0) return CLOCK_ERROR_UNSUPPORTED;
        c->state.frequency = hz;
        if (result != nullptr) *result = hz / scale;
        program_uart(id, *c);
        return DAL_SUCCESS;
    }
    // Every other frequency is available here, so each match kind gets what
    // it asked.
    c->state.frequency = freq * scale;
    if (result != nullptr) *result = freq;
    return DAL_SUCCESS;
}

dal_result op_set_divider(dal_device_handle, ClockIdType id, uint32_t divider) {
    zvrt::IntLock lock;
    clock_rec *c = clock_of(id);
    if (c == nullptr) return DAL_ERROR;
    c->state.divider = divider;
    return DAL_SUCCESS;
}

dal_result op_invert(dal_device_handle, ClockIdType, uint32_t) { return CLOCK_ERROR_UNSUPPORTED; }

dal_result op_reset(dal_device_handle, ClockIdType id, uint32_t kind) {
    zvrt::IntLock lock;
    clock_rec *c = clock_of(id);
    if (c == nullptr) return DAL_ERROR;
    c->state.in_reset = kind == CLOCK_RESET_ASSERT ? 1 : 0;
    program_uart(id, *c);
    return DAL_SUCCESS;
}

dal_result op_is_enabled(dal_device_handle, ClockIdType id, uint32_t *on) {
    zvrt::IntLock lock;
    clock_rec *c = clock_of(id);
    if (c == nullptr || on == nullptr) return DAL_ERROR;
    *on = c->state.refs > 0 ? 1 : 0;
    return DAL_SUCCESS;
}

dal_result op_is_on(dal_device_handle, ClockIdType id, uint32_t *on) {
    zvrt::IntLock lock;
    clock_rec *c = clock_of(id);
    if (c == nullptr || on == nullptr) return DAL_ERROR;
    *on = c->state.refs > 0 && !c->stays_off ? 1 : 0;
    return DAL_SUCCESS;
}

dal_result op_get_frequency(dal_device_handle, ClockIdType id, uint32_t *freq) {
    zvrt::IntLock lock;
    clock_rec *c = clock_of(id);
    if (c == nullptr || freq == nullptr) return DAL_ERROR;
    *freq = c->state.frequency;
    return DAL_SUCCESS;
}

dal_result clock_init(dal_device_handle) { return DAL_SUCCESS; }

dal_result clock_attach(const char *name, dal_device_id id, dal_device_handle *out);

constexpr dal_clock_interface k_iface = {
    {clock_attach, dal_std_detach, clock_init, dal_std_deinit, dal_std_open, dal_std_close, dal_std_info, dal_std_power_event,
     dal_std_sys_request},
    op_get_id, op_enable, op_disable, op_set_frequency, op_set_divider, op_invert, op_reset,
    op_is_enabled, op_is_on, op_get_frequency,
};

dal_result clock_attach(const char *name, dal_device_id id, dal_device_handle *out) {
    if (g_clk.drv.devices == nullptr) {
        g_clk.drv = dal_driver_ctx{nullptr, nullptr, 1, sizeof(clock_dev), 0, 0, &g_clk.dev};
    }
    return dal_fw_attach_static(name, id, &g_clk.drv, &g_clk.client, &k_iface.base, out);
}

constexpr dal_device_id k_ids[] = {DAL_DEVICE_ID_CLOCK};

const dal_clock_interface *iface(dal_device_handle h) { return dal_local_iface<dal_clock_interface>(h); }

// The clock driver's power resources: the crystal oscillator and the bus
// and NAND-controller clocks that drivers vote on.
npa_resource_state keep_vote(npa_resource *, npa_client *, npa_resource_state state) { return state; }

npa_resource_definition g_resources[] = {
    {"/xo/cxo", "on/off", 1, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
    {"/clk/pcnoc", "KHz", NPA_MAX_STATE, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
    {"/clk/ddrbus", "KHz", NPA_MAX_STATE, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
    {"/clk/zvpic", "KHz", NPA_MAX_STATE, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
    {"/clk/zvdss", "STATE", NPA_MAX_STATE, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
};
npa_node_definition g_node = {"/node/clock", keep_vote, 0, nullptr, 0, nullptr,
                              sizeof g_resources / sizeof g_resources[0], g_resources};

}  // namespace

extern "C" {

void clk_regime(void) {
    // Once per graph: a rebuilt graph (a test's new chip) needs them again.
    // A name waited for has a record without a node: that is no definition.
    const npa_resource *known = npa_find_resource(g_resources[0].name);
    if (known != nullptr && known->node != nullptr) return;
    npa_define_node(&g_node, nullptr, nullptr, nullptr);
}

const dal_driver_info dal_clock_driver_info = {clock_attach, 1, k_ids};

#define CLOCK_CALL(op, ...)                                  \
    const dal_clock_interface *i = iface(h);                 \
    return i != nullptr ? i->op(h, __VA_ARGS__) : DAL_ERROR

dal_result Clock_GetClockId(dal_device_handle h, const char *name, ClockIdType *id) { CLOCK_CALL(get_clock_id, name, id); }
dal_result Clock_EnableClock(dal_device_handle h, ClockIdType id) { CLOCK_CALL(enable_clock, id); }
dal_result Clock_DisableClock(dal_device_handle h, ClockIdType id) { CLOCK_CALL(disable_clock, id); }
dal_result Clock_SetClockFrequency(dal_device_handle h, ClockIdType id, uint32_t freq, uint32_t match,
                                   uint32_t *result) {
    CLOCK_CALL(set_clock_frequency, id, freq, match, result);
}
dal_result Clock_SetClockDivider(dal_device_handle h, ClockIdType id, uint32_t divider) { CLOCK_CALL(set_clock_divider, id, divider); }
dal_result Clock_InvertClock(dal_device_handle h, ClockIdType id, uint32_t invert) { CLOCK_CALL(invert_clock, id, invert); }
dal_result Clock_ResetClock(dal_device_handle h, ClockIdType id, uint32_t kind) { CLOCK_CALL(reset_clock, id, kind); }
dal_result Clock_IsClockEnabled(dal_device_handle h, ClockIdType id, uint32_t *on) { CLOCK_CALL(is_clock_enabled, id, on); }
dal_result Clock_IsClockOn(dal_device_handle h, ClockIdType id, uint32_t *on) { CLOCK_CALL(is_clock_on, id, on); }
dal_result Clock_GetClockFrequency(dal_device_handle h, ClockIdType id, uint32_t *freq) { CLOCK_CALL(get_clock_frequency, id, freq); }

int clock_pending_get(const char *name, clock_pending_state *out) {
    const int i = index_of(name);
    if (i < 0 || out == nullptr) return -1;
    zvrt::IntLock lock;
    *out = clock_of(ClockIdType(i + 1))->state;
    return 0;
}

int clock_pending_refuse(const char *name, int stays_off, dal_result enable_result) {
    const int i = index_of(name);
    if (i < 0) return -1;
    zvrt::IntLock lock;
    clock_rec *c = clock_of(ClockIdType(i + 1));
    c->stays_off = stays_off != 0;
    c->enable_result = enable_result;
    return 0;
}

void clock_pending_reset(void) {
    zvrt::IntLock lock;
    reset_all();
}

}  // extern "C"
