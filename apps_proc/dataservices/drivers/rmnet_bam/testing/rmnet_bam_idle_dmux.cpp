// Default channel 0 for programs without the multiplexer (see
// rmnet_bam_testing.h): opens at once, and each frame written is sent and
// given back at once. Only bam_dmux_* and the channel's own accessors live
// in this file, so that the linker takes it whole or not at all.
#include "bam_dmux.h"
#include "rmnet_bam_testing.h"

struct bam_dmux_ch {
    bam_dmux_tx_done_cb tx_done;
    bam_dmux_rx_cb rx;
    void *priv;
};

namespace {
bam_dmux_ch g_channel;
uint32_t g_lent;
}

extern "C" int rmnet_bam_testing_deliver(const void *payload, uint32_t length) {
    if (g_channel.rx == nullptr) return -1;
    ++g_lent;
    // The buffer descriptor is opaque to the client: any non-null token.
    g_channel.rx(&g_channel, g_channel.priv, reinterpret_cast<bam_dmux_bufdesc *>(&g_lent), const_cast<void *>(payload),
                 length);
    return 0;
}

extern "C" uint32_t rmnet_bam_testing_lent(void) { return g_lent; }

extern "C" void bam_dmux(void) {}

extern "C" int bam_dmux_open(uint32_t ch_id, void *priv, bam_dmux_event_cb event_cb, bam_dmux_tx_done_cb tx_done_cb,
                             bam_dmux_rx_cb rx_cb, bam_dmux_handle *out) {
    if (ch_id >= BAM_DMUX_CHANNELS || event_cb == nullptr || tx_done_cb == nullptr || rx_cb == nullptr ||
        out == nullptr)
        return BAM_DMUX_EINVAL;
    g_channel = bam_dmux_ch{tx_done_cb, rx_cb, priv};
    *out = &g_channel;
    return BAM_DMUX_OK;
}

extern "C" int bam_dmux_close(bam_dmux_handle handle) { return handle == nullptr ? BAM_DMUX_EINVAL : BAM_DMUX_OK; }

extern "C" int bam_dmux_write(bam_dmux_handle handle, void *user_data, void *data, uint32_t data_len) {
    if (handle == nullptr || data == nullptr || data_len == 0) return BAM_DMUX_EINVAL;
    handle->tx_done(handle, handle->priv, user_data, data, data_len + BAM_DMUX_HEADROOM, 0);
    return BAM_DMUX_OK;
}

extern "C" int bam_dmux_rx_done(bam_dmux_handle handle, bam_dmux_bufdesc *buffer) {
    if (handle != &g_channel || buffer == nullptr || g_lent == 0) return BAM_DMUX_EINVAL;
    --g_lent;
    return BAM_DMUX_OK;
}
