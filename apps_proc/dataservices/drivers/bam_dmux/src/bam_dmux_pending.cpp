// PENDING: the BAM multiplexer is not built yet. Until it is, no channel
// opens (the USB network function's vendor-specific data path stays
// closed), and nothing can be written or given back.
#include "bam_dmux.h"

extern "C" {

int bam_dmux_open(uint32_t channel, void *, bam_dmux_event_cb event_cb, bam_dmux_tx_done_cb tx_done_cb,
                  bam_dmux_rx_cb rx_cb, bam_dmux_handle *out) {
    if (channel >= BAM_DMUX_CHANNELS || event_cb == nullptr || tx_done_cb == nullptr || rx_cb == nullptr ||
        out == nullptr)
        return BAM_DMUX_EINVAL;
    *out = nullptr;
    return BAM_DMUX_EINVAL;
}

int bam_dmux_close(bam_dmux_handle) { return BAM_DMUX_EINVAL; }

int bam_dmux_write(bam_dmux_handle, void *, void *, uint32_t) { return BAM_DMUX_EALREADY; }

int bam_dmux_free_bufdesc(bam_dmux_handle, bam_dmux_bufdesc *) { return BAM_DMUX_EINVAL; }

}  // extern "C"
