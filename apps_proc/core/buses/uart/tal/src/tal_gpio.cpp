// The UART's pins.
#include "uart_tal.h"

#include "tal_props.h"
#include "tlmm.h"

namespace {

// Claims a UART's pins from the pin multiplexer and switches them between their configured and
// inactive settings. Opening looks up each named pin and keeps its id and configuration word;
// enabling, disabling and closing then walk the same four slots and pass over those whose id is 0.
// A kept id stands for a claim that closing gives back.
struct pin {
    const char *name;
    uint32_t config;
    uint32_t id;   // 0: not used
};

constexpr const char *kNames[4] = {"GpioTxDataName", "GpioRxDataName", "GpioCtsDataName",
                                   "GpioRfrDataName"};
constexpr const char *kConfigs[4] = {"GpioTxConfig", "GpioRxConfig", "GpioCtsConfig",
                                     "GpioRfrConfig"};
// Index into pins, kNames and kConfigs, which must keep one common order.
constexpr int kRx = 1;

// Pull and drive are shifted down to plain numbers; a word without the output flag makes the pin
// an input.
tlmm_gpio_settings settings_of(uint32_t word) {
    return tlmm_gpio_settings{(word & TLMM_DIR_OUTPUT) ? TLMM_OUTPUT : TLMM_INPUT,
                              (word & TLMM_PULL_MASK) >> TLMM_PULL_SHIFT,
                              (word & TLMM_DRIVE_MASK) >> TLMM_DRIVE_SHIFT};
}

}  // namespace

struct tal_gpio_ctx {
    dal_device_handle tlmm;
    pin pins[4];
};

extern "C" {

void tal_gpio_close(tal_gpio_handle h) {
    if (h == nullptr) return;
    for (pin &p : h->pins)
        if (p.id != 0) tlmm_release_gpio_id(h->tlmm, p.id);
    if (h->tlmm != nullptr) {
        dal_device_close(h->tlmm);
        dal_device_detach(h->tlmm);
    }
    uart_os_free(h);
}

int32_t tal_gpio_open(dal_device_id device, tal_gpio_handle *out) {
    if (out == nullptr) return -1;
    *out = nullptr;
    auto *g = static_cast<tal_gpio_ctx *>(uart_os_malloc(sizeof(tal_gpio_ctx)));
    if (g == nullptr) return -1;
    *g = tal_gpio_ctx{};
    if (dal_device_attach(DAL_DEVICE_ID_TLMM, &g->tlmm) != DAL_SUCCESS) {
        g->tlmm = nullptr;
        tal_gpio_close(g);
        return -1;
    }
    dal_device_open(g->tlmm, 0);
    for (int i = 0; i < 4; ++i) {
        pin &p = g->pins[i];
        p.name = tal::text(device, kNames[i]);
        if (p.name == nullptr) continue;
        // A named pin needs its configuration, and must be the board's.
        if (!tal::present(device, kConfigs[i], &p.config) ||
            TLMM_GetGpioId(g->tlmm, p.name, &p.id) != DAL_SUCCESS) {
            // Zeroed so that closing does not release a pin that was not obtained; pins from
            // earlier rounds keep their ids and are released.
            p.id = 0;
            tal_gpio_close(g);
            return -1;
        }
    }
    *out = g;
    return 0;
}

int32_t tal_gpio_enable(tal_gpio_handle h) {
    if (h == nullptr) return -1;
    for (const pin &p : h->pins) {
        if (p.id == 0) continue;
        const tlmm_gpio_settings s = settings_of(p.config);
        if (tlmm_configure_gpio_id(h->tlmm, p.id, &s) != DAL_SUCCESS) return -1;
    }
    return 0;
}

int32_t tal_gpio_disable(tal_gpio_handle h) {
    if (h == nullptr) return -1;
    // One refusal does not stop the others, whereas enabling returns at the first pin that fails.
    int32_t r = 0;
    for (const pin &p : h->pins)
        if (p.id != 0 && tlmm_configure_gpio_id_inactive(h->tlmm, p.id) != DAL_SUCCESS) r = -1;
    return r;
}

int32_t tal_gpio_rx_interrupt(tal_gpio_handle h, uint32_t *gpio) {
    // The number comes from the configuration word, not from the multiplexer's id. Without a
    // receive pin the output is left untouched.
    if (h == nullptr || gpio == nullptr || h->pins[kRx].id == 0) return -1;
    *gpio = TLMM_GPIO_NUMBER(h->pins[kRx].config);
    return 0;
}

}  // extern "C"
