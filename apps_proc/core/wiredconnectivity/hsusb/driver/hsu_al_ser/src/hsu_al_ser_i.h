// The serial instances of the USB serial adaptation layer: the transfer
// engine's part (hsu_al_ser_base.cpp), the ACM and OBEX parts
// (hsu_al_ser_acm.cpp, hsu_al_ser_obex.cpp) and the port dispatch
// (hsu_al_ser.cpp). Everything runs under the stack's giant lock.
#pragma once

#include <cstdint>

#include "cdc_fd.h"
#include "dsm.h"
#include "dsm_queue.h"
#include "hsu_al_bam.h"
#include "hsu_al_ser.h"
#include "hsu_log.h"
#include "hsu_timer.h"
#include "sio.h"

#define SER_LOG(fmt, ...) HSU_ULOG(HSU_LOG_DATA, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace hsu_al_ser {

constexpr uint32_t kAcmInstances = 2;
constexpr uint32_t kObexInstances = 8;
constexpr uint32_t kMaxInflight = 5;
constexpr uint32_t kMaxDeferred = 4;
constexpr uint32_t kRetryMs = 20;
constexpr uint32_t kFlushStepMs = 20;
constexpr uint32_t kFlushAbortMs = 200;
constexpr uint32_t kDunThrottleMs = 5;
constexpr uint32_t kDunThrottleCount = 5;
constexpr uint32_t kDunSmallMax = 63;
constexpr uint32_t kEscapeMs = 900;
constexpr uint8_t kRawDataKind = 26;
constexpr uint8_t kStreamModeDiagPool = 3;
constexpr int kDone = CDC_TRANSFER_OK;
constexpr int kCancelled = CDC_TRANSFER_CANCELLED;

struct InFlight {
    dsm_item *chain;
    void *bounce;          // the bounce buffer this request sends from, or null
};

struct Stats {
    uint32_t zlp_reads, rx_bytes, read_completions, rx_dropped;
    uint32_t tx_requests, tx_bytes, tx_dropped, tx_cancelled, max_inflight, bounce_copies, dequeued, retry_runs;
    uint32_t tx_errors, tx_unrecovered;
    uint32_t piece_writes;   // writes sent in pieces for want of a transfer buffer of their size
};

// The ACM part of an instance.
struct Acm {
    uint16_t line_state;                 // bit 0 DTR, bit 1 RTS
    sio_event_cb dtr_cb;
    cdc_line_coding coding;
    uint16_t ss_wanted, ss_sending, ss_acked;
    uint8_t ss_in_progress;
    struct {
        hsu_timer_handle timer;
        sio_event_cb cb;
        uint8_t count;
        uint8_t state;                   // 0 armed, 1 idle
    } escape;
    bool escape_active;                  // raw-data mode
    uint32_t value;                      // ioctls 27 and 28
    uint8_t bus_mode;
};

// The OBEX part.
struct Obex {
    uint8_t dtr;
    sio_event_cb dtr_cb;
    // The trace port in BAM mode: the trace BAM feeds the bulk IN endpoint
    // through the USB BAM's pipe without the processor.
    uint8_t bam_mode;
    hsu_al_bam_connection bam;
    uint8_t hw_active;                   // the endless transfer runs
    uint8_t bam_enabled;                 // pipes allocated and connected (once)
};

struct Inst {
    bool acm;
    uint8_t slot;
    cdc_ctx *ctx;
    bool in_use;                         // the slot is taken by an open port
    // Open parameters.
    uint16_t port;
    uint8_t func_code;
    sio_stream_id stream;                // -1 when closed
    uint8_t mode;
    dsm_watermark *tx_wm, *rx_wm;
    dsm_watermark own_tx;                // when the client gives no transmit queue
    q_head own_tx_q;
    sio_rx_cb rx_cb;
    sio_done_cb close_cb;
    uint8_t aborts;
    dsm_pool *pool;
    uint8_t flow[2];
    uint8_t enabled, keep_tx, drop_tx_suspended, multi_buffer;
    // Transmit.
    InFlight inflight[kMaxInflight];
    uint32_t inflight_count, max_inflight;
    dsm_item *pending;
    dsm_item *recovered;                 // cancelled in flight, to go again
    uint32_t tx_timeout;
    hsu_timer_handle retry_timer;
    uint8_t retry_armed;
    uint8_t transfer_in_flight, abort_issued, sending;
    uint8_t reaping;                     // sending from a write completion
    sio_done_cb flush_cb;
    hsu_timer_handle flush_timer;
    uint32_t flush_elapsed;
    uint8_t flush_running;
    bool close_after_flush;              // a close with callback waits for this flush
    bool closing;                        // aborts outstanding for a close
    // Receive.
    uint8_t inbound_flow;
    uint32_t deferred_count;
    int deferred_status[kMaxDeferred];
    uint32_t deferred_size[kMaxDeferred];
    dsm_item *read_chain;
    uint8_t read_pending;
    uint32_t read_size;
    uint32_t rx_timeout;
    uint8_t waiting_pool;
    uint8_t read_refused;                // the function driver refused the read: the retry timer sets it up
    uint32_t dun_small;
    hsu_timer_handle dun_timer;
    uint8_t dun_armed;
    Stats stats;
    Acm a;
    Obex o;
};

Inst &acm_instance(uint32_t slot);
Inst &obex_instance(uint32_t slot);
bool is_open(const Inst &s);

// ---- the transfer engine (hsu_al_ser_base.cpp) ----
struct OpenParams {
    const sio_open_record *record;
    dsm_pool *pool;
    uint32_t max_inflight;
};
bool base_open(Inst &s, const OpenParams &p);
void base_close(Inst &s, bool abort_writes);
void base_transmit(Inst &s, dsm_item *chain);
void base_flush(Inst &s, sio_done_cb cb);
void base_enabled(Inst &s);
void base_disabled(Inst &s);
void base_resumed(Inst &s);
void base_setup_read(Inst &s);
void base_arm_retry(Inst &s);
void base_cancel_retry(Inst &s);
void base_cancel_dun(Inst &s);
void base_replay_deferred(Inst &s);
void base_drop_queued(Inst &s);
// Gives the slot back and calls the port's close callback (hsu_al_ser.cpp).
void on_closed(Inst &s);
// The function driver let the instance go (the stack stops): once every
// instance of its kind has gone, the next start makes them afresh.
void instance_gone(Inst &s);
// A change of the host's DTR (or its emulation): the port's DTR callback
// runs on the adaptation task without the stack's lock, so that it may
// call back into the serial layer (whose lock a close holds while it
// takes the stack's).
void base_notify_dtr(Inst &s);
// Reads waiting for a pool that recovered are set up again.
void restart_reads(dsm_pool *pool);

// ---- ACM (hsu_al_ser_acm.cpp) ----
bool acm_open(Inst &s, const OpenParams &p);
void acm_close(Inst &s, bool abort_writes);
void acm_transmit(Inst &s, dsm_item *chain);
void acm_flush(Inst &s, sio_done_cb cb);
// false: not one of the ACM's commands.
bool acm_ioctl(Inst &s, sio_ioctl_cmd cmd, sio_ioctl_param *param);
void acm_escape_sees(Inst &s, const uint8_t *data, uint32_t n);
void acm_fill(Inst &s, cdc_init_info *info, cdc_app_callbacks *cb);

// ---- OBEX (hsu_al_ser_obex.cpp) ----
bool obex_open(Inst &s, const OpenParams &p);
void obex_close(Inst &s, bool abort_writes);
void obex_transmit(Inst &s, dsm_item *chain);
bool obex_ioctl(Inst &s, sio_ioctl_cmd cmd, sio_ioctl_param *param);
void obex_fill(Inst &s, cdc_init_info *info, cdc_app_callbacks *cb, bool trace);

// The function driver's data completions, shared by both kinds.
void read_multi_complete(const int *statuses, void *const *buffers, const uint32_t *bytes, uint32_t count,
                         void *app);
void write_multi_complete(const int *statuses, void *const *buffers, const uint32_t *bytes, uint32_t count,
                          void *app);

}  // namespace hsu_al_ser
