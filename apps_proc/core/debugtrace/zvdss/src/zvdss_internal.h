// The control layer's record (one, under the control mutex).
#pragma once

#include <stdint.h>

#include "dal.h"
#include "dsm_queue.h"
#include "npa.h"
#include "sio.h"
#include "zvrt.h"

namespace zvdss_ctl {

struct Control {
    bool ready;
    bool debug_allowed;
    zvrt_mutex mutex;
    dal_device_handle tmc, funnel, stm, hwevent, cti, ports, tlmm, tpdm, tpda, timetick;
    bool stm_off_once;
    npa_client_handle clock;   // "zvdss" on the trace clock
    npa_client_handle sd;      // "zvdss" on the SD rail
    uint32_t clock_state;      // 0 not started, 1 started, 2 voted on
    uint32_t err_port;         // the error trigger's stimulus port
    uint32_t sink;
    bool started;
    uint32_t etr_addr, etr_size;
    uint32_t usb_block;
    uint32_t bandwidth;
    uint32_t bandwidth_client;   // the client word of the buffered sink's bandwidth vote
    uint32_t etm;
    bool memory_done;
    int memory_result;
    bool usb_open;
    sio_stream_id usb_stream;
    dsm_watermark usb_tx;
    q_head usb_tx_head;
};
extern Control g;

}  // namespace zvdss_ctl
