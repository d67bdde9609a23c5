// The network instance of the USB network adaptation layer: the control
// path and port operations (hsu_al_ecm.cpp, hsu_al_ecm_ctrl.cpp) and the
// frame path with its buffer records (hsu_al_ecm_data.cpp). Everything runs
// under the stack's giant lock unless a function says otherwise.
#pragma once

#include <cstdint>

#include "bam_dmux.h"
#include "cdc_fd.h"
#include "dsm.h"
#include "dsm_queue.h"
#include "hsu_al_ecm.h"
#include "hsu_log.h"
#include "hsu_timer.h"
#include "sio.h"

#define ECM_LOG(fmt, ...) HSU_ULOG(HSU_LOG_DATA, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace hsu_al_ecm {

constexpr uint32_t kRxCount = 8;
constexpr uint32_t kTxCount = 5;
constexpr uint32_t kRxTimeoutMs = 8;
constexpr uint32_t kTxTimerMs = 50;
constexpr uint32_t kMaxFrame = 0x4000;
constexpr uint32_t kMaxResponse = 8192;
constexpr uint32_t kMinItemSize = 2048;
constexpr uint32_t kPacketSize = 512;
constexpr uint32_t kDmuxChannel = 8;
constexpr uint32_t kHeadroom = BAM_DMUX_HEADROOM;
constexpr int kSuspended = -200;

enum State : uint8_t { kUnbound = 0, kBound = 1, kHalfOpen = 2, kOpen = 3 };

// A buffer record: a receive buffer of the ring, or a downlink frame the
// supplier owns while it is sent.
struct Rb {
    q_link task_link; // on the adaptation task's frame queue
    Rb *link;         // in a transmit queue
    uint32_t phys;
    uint8_t *virt;
    uint32_t length;
    uint8_t free;
    uint8_t ready;
    Rb *next;         // the next record of its list
    void *owner;      // receive: the instance; transmit: the supplier's handle
};

struct RbQueue {
    Rb *head = nullptr, *tail = nullptr;
    void push(Rb *r) {
        r->link = nullptr;
        if (tail != nullptr) tail->link = r;
        else head = r;
        tail = r;
    }
    Rb *pop() {
        Rb *r = head;
        if (r == nullptr) return nullptr;
        head = r->link;
        if (head == nullptr) tail = nullptr;
        r->link = nullptr;
        return r;
    }
    bool empty() const { return head == nullptr; }
};

// The network instance record (hsu_al_ecm_instance).
struct Instance {
    cdc_ctx *cdc;
    uint8_t state;
    uint8_t enabled;
    // Kind.
    bool std_ecm, control_only, in_only;
    // Client callbacks.
    sio_event_cb link_cb;
    sio_event_data_cb link_cb_ext;
    void *link_cb_data;
    hsu_al_ecm_filter_fn filter_cb;
    void *filter_cb_data;
    // Control path.
    sio_stream_id ctrl_stream;
    dsm_watermark *ctrl_rx_queue;
    dsm_watermark *ctrl_tx_queue;
    sio_rx_cb ctrl_rx_cb;
    struct {
        uint32_t seq;
        uint8_t buf[kMaxResponse];
    } resp;
    uint32_t resp_len;
    dsm_item *resp_item;
    uint8_t resend;
    sio_stream_id data_stream;
    // Frame path.
    bool inbound_on;
    Rb rx[kRxCount];
    Rb *rx_current;
    void *rx_buffers[kRxCount];
    uint32_t rx_sizes[kRxCount];
    uint32_t rx_count;
    uint32_t rx_done;
    uint32_t rx_read_size;      // bytes asked per read
    bool rx_closing;            // the buffers are being given back: no new chain
    Rb tx[kTxCount];
    bool lists_made;
    uint32_t tx_pending, tx_pending_max;
    hsu_timer_handle tx_timer;
    bool tx_timer_running;
    uint32_t tx_drops_logged;
    RbQueue parked, submitted, suspended;
    bam_dmux_handle dmux_handle;
    int (*dmux_write)(bam_dmux_handle, void *, void *, uint32_t);
    int (*dmux_rx_done)(bam_dmux_handle, bam_dmux_bufdesc *);
    bool dmux_ready;
    hsu_al_ecm_ip_rx_fn ip_rx;
    hsu_al_ecm_ip_tx_free_fn ip_tx_free;
    // Link state and the rest.
    hsu_al_ecm_speed speed;
    uint16_t port_id;
    uint8_t dtr;
    char mac[HSU_AL_ECM_MAC_TEXT];
    uint32_t mac_reads;
    uint8_t keep_mode, keep_released;
    uint32_t ctrl_seq;
    uint32_t bus_mode;
    hsu_al_ecm_stats stats;
};

// The layer's state.
struct Layer {
    bool table_ready;
    bool bus_listener;
    uint8_t bound[1];            // instances bound to core 0
    uint8_t next_index;          // network instance number of the next function created
    Instance inst;
    hsu_al_ecm_ip_rx_fn ip_rx;   // the IP stack's link, kept across binds
    hsu_al_ecm_ip_tx_free_fn ip_tx_free;
};
extern Layer g;

// ---- the frame path (hsu_al_ecm_data.cpp) ----------------------------------------
void hsu_al_ecm_open_data(Instance &s);
void setup_read(Instance &s);
void enable_inbound_flow(Instance &s);
// The receive buffers back to free (their memory given back too when
// release_memory is set; their addresses are then cleared).
void reset_rx(Instance &s, bool release_memory);
// Every downlink record back to its supplier, the lists free.
void reset_tx(Instance &s);
void stop_tx_timer(Instance &s);
// Parked downlink records go out (enable, release).
void send_parked(Instance &s);
// Records refused while the bus was suspended go out again (resume).
void send_suspended(Instance &s);
void read_multi_complete(const int *statuses, void *const *buffers, const uint32_t *bytes, uint32_t count, void *app);
void write_multi_complete(const int *statuses, void *const *buffers, const uint32_t *bytes, uint32_t count,
                          void *app);
void dmux_event_cb(bam_dmux_handle handle, void *priv, uint32_t event, void *payload);
void free_rx_buffer_cb(bam_dmux_handle handle, void *priv, void *unused, void *buffer, uint32_t length,
                       int32_t status);
void tx_data_cb(bam_dmux_handle handle, void *priv, bam_dmux_bufdesc *desc, void *buffer, uint32_t length);
void ip_return_buffer(void *buffer);
// The adaptation task's delivery of a received frame's record.
void hsu_al_ecm_forward_rx_to_app(void *record);
void ip_transmit(void *buffer, void *handle, uint32_t length);

// ---- the control path (hsu_al_ecm_ctrl.cpp) ----------------------------------------
void queue_pending_control(Instance &s);
void hsu_al_ecm_transmit_pending_control_pkt(Instance &s);
void hsu_al_ecm_send_encap_response(Instance &s, dsm_item *chain);
void drop_control_queue(Instance &s);
int hsu_al_ecm_encap_command_cb(const uint8_t *buffer, uint32_t length, void *app);
void hsu_al_ecm_encap_resp_comp_cb(int status, uint32_t sent, void *app);
void control_transmit(Instance &s, dsm_item *chain);
// The adaptation task's delivery of a host control message.
void hsu_al_ecm_forward_control_rx_to_app(void *chain);

Instance &of(void *app);
void hsu_al_ecm_notify_link_state(Instance &s);
// The control port is open: its messages cross both ways, also while the
// data side is closed (the multiplexer refused its channel).
inline bool control_up(const Instance &s) {
    return s.ctrl_stream != SIO_NO_STREAM && (s.state == kHalfOpen || s.state == kOpen);
}
// The function has a bulk OUT endpoint (frames from the host), a bulk IN
// endpoint (frames to it).
inline bool has_bulk_out(const Instance &s) { return !s.control_only && !s.in_only; }
inline bool has_bulk_in(const Instance &s) { return !s.control_only; }

}  // namespace hsu_al_ecm
