// The default IP link of the USB network function (see hsu_al_ecm_testing.h).
// Only the function's calls the IP stack makes and this default's own
// accessors live in this file, so that the linker takes it whole or not at
// all.
#include <stdlib.h>
#include <string.h>

#include "hsu_al_ecm_ip.h"
#include "hsu_al_ecm_testing.h"

namespace {

struct NoUsb {
    hsu_al_ecm_ip_rx_fn rx;
    hsu_al_ecm_ip_tx_free_fn tx_free;
    hsu_al_ecm_testing_tx_fn on_tx;
    void *ctx;
    int open = 1;
    uint32_t lent;
};
NoUsb g;

void give_back(void *buffer) {
    if (buffer == nullptr) return;
    free(buffer);
    --g.lent;
}

void transmit(void *buffer, void *handle, uint32_t length) {
    if (g.on_tx != nullptr && buffer != nullptr) g.on_tx(static_cast<const uint8_t *>(buffer), length, g.ctx);
    if (g.tx_free != nullptr) g.tx_free(handle);
}

}  // namespace

extern "C" int hsu_al_ecm_usb_iVovar_cb_reg(hsu_al_ecm_ip_rx_fn rx, hsu_al_ecm_return_buffer_fn *return_buffer,
                                            hsu_al_ecm_transmit_fn *transmit_fn, hsu_al_ecm_ip_tx_free_fn tx_free) {
    if (rx == nullptr || return_buffer == nullptr || transmit_fn == nullptr || tx_free == nullptr) abort();
    g.rx = rx;
    g.tx_free = tx_free;
    *return_buffer = give_back;
    *transmit_fn = transmit;
    return 1;
}

extern "C" int hsu_al_ecm_ip_link_up(void) { return g.open; }

extern "C" void hsu_al_ecm_testing_on_transmit(hsu_al_ecm_testing_tx_fn fn, void *ctx) {
    g.on_tx = fn;
    g.ctx = ctx;
}

extern "C" void hsu_al_ecm_testing_set_open(int open) { g.open = open; }

extern "C" int hsu_al_ecm_testing_deliver(const uint8_t *frame, uint32_t length) {
    if (g.rx == nullptr) return -1;
    void *buffer = malloc(length != 0 ? length : 1);
    if (buffer == nullptr) return -1;
    if (length != 0) memcpy(buffer, frame, length);
    ++g.lent;
    g.rx(buffer, length);
    return 0;
}

extern "C" uint32_t hsu_al_ecm_testing_lent(void) { return g.lent; }

extern "C" void hsu_al_ecm_testing_reset(void) { g = NoUsb{}; }
