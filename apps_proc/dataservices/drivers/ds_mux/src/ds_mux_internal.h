// The multiplexer's one state record and the calls between its layers:
// task layer, connections and control channel, I/O, logical ports.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ds_mux.h"
#include "ds_mux_utils.h"
#include "msg.h"
#include "queue.h"
#include "rdm.h"
#include "timer.h"
#include "zvrt.h"

MSG_SSID_REGISTER(MSG_SSID_DS);

namespace ds_mux_internal {

// Signal numbers (bit n of the bridge's signal set for signal n).
constexpr uint32_t kSigCmd = 2, kSigSpare = 3, kSigWake = 4, kSigRx = 5, kSigTxFirst = 6,
                   kSigTimers = 9, kSigRdmRetry = 10, kSigLog = 13;
constexpr uint32_t kSignals = 16;
constexpr uint32_t kInitialMask = 0x601C;
constexpr uint32_t kCmdBuffers = 200;

// Flow-mask bits of a DLCI: it transmits only while its mask is 0.
constexpr uint32_t kFlowAggregate = 0x1;   // FCoff
constexpr uint32_t kFlowHost = 0x2;        // MSC FC from the host
constexpr uint32_t kFlowPowerSave = 0x4;
constexpr uint32_t kFlowDtr = 0x10;        // the host's DTR is low (with 0x2)

constexpr uint8_t kDlciCount = DS_MUX_DLCI_COUNT;
constexpr int kPorts = 3;
constexpr uint8_t kConnNone = 0, kConnConnected = 2;

// Control message types (C/R cleared).
enum msg_type : uint8_t {
    kMsgPn = 1, kMsgPsc, kMsgCld, kMsgTest, kMsgFcon, kMsgFcoff, kMsgMsc, kMsgNsc, kMsgRpn, kMsgRls, kMsgSnc,
};
constexpr uint8_t kMsgOctet[] = {0, 0x81, 0x41, 0xC1, 0x21, 0xA1, 0x61, 0xE1, 0x11, 0x91, 0x51, 0xD1};

// V.24 signal octet.
constexpr uint8_t kV24Ea = 0x01, kV24Fc = 0x02, kV24Rtc = 0x04, kV24Rtr = 0x08, kV24Ic = 0x40,
                  kV24Dv = 0x80;

// Log codes.
constexpr uint16_t kLogPhysRx = 0x14D3, kLogPhysTx = 0x14D4, kLogLogicalRx = 0x14D5,
                   kLogLogicalTx = 0x14D6, kLogConn = 0x19C1;
constexpr uint32_t kLogDataMax = 100;

// A control command of this side (an MSC), sent and resent as it is.
struct CtrlCmd {
    q_link link;
    uint8_t type;
    uint8_t len;
    uint8_t bytes[4];
};

struct DlciConn {
    uint8_t dlci;
    uint32_t flow_mask;
    uint8_t state;
    uint8_t frame_type;      // 0 UIH, 1 UI (2 from subset 2: sent as UIH)
    uint8_t cl;              // convergence layer 1..4
    uint8_t priority;
    uint8_t T1;
    uint16_t N1;
    uint8_t N2;
    uint8_t k;
    uint16_t T2;
    uint32_t T3;
    uint8_t retries;
    CtrlCmd *outstanding;
    q_head pending;
    dsm_item *frag;          // layer 4 reassembly
    timer_client t2;
    bool t2_defined;
    bool t2_expired;         // set by the timer, taken by the task
};

struct LogicalPort {
    uint8_t status;          // 0 closed, 3 open
    uint8_t rdm_status;      // port map: 0 none or failed, 1 being assigned, 2 assigned
    uint8_t rdm_retries;
    timer_client rdm_timer;
    bool rdm_timer_defined;
    bool rdm_retry_due;
    rdm_device_id device;
    sio_port_id port;
    uint8_t dlci;            // 255 before registration
    sio_stream_id stream;
    dsm_watermark *rx_q;
    dsm_watermark *tx_q;
    sio_event_data_cb dtr_cb, cd_cb, ri_cb;
    void *dtr_data, *cd_data, *ri_data;
    // Sent to the host.
    uint8_t local_fc, local_rtc, local_dv, local_ic;
    // Received from the host.
    uint8_t remote_dtr, remote_cd, remote_ri, remote_fc;
};

struct Phys {
    sio_stream_id stream;
    bool uart;
    uint8_t dtr;
    dsm_watermark rx_wm;     // received chunks, drained by signal 5
    q_head rx_q;
    dsm_watermark *tx_q;     // the stream's transmit queue (its owner's)
    bool tx_held;            // frames of DLCIs 1..3 wait for tx_q's low mark
};

struct Cmd {
    q_link link;
    uint8_t payload[8];      // kind, DLCI, DV, RTC, FC, IC
};
enum cmd_kind : uint8_t { kPortOpened = 1, kPortClosed = 2, kSignalsChanged = 3, kHostDtrChanged = 4 };

struct State {
    zvrt_mutex mutex;        // DLCI table, flow masks, port records, signals
    bool mutex_made;
    zvrt_signal *signal;
    uint32_t wait_mask;
    ds_mux_sig_handler handlers[kSignals];
    void *handler_data[kSignals];
    Cmd cmd_buffers[kCmdBuffers];
    q_head free_q;
    q_head cmd_q;
    uint32_t most_cmds;

    zvti_bridge_cmux_params *params;
    ds_mux_client_event_info *client;
    uint8_t mux_state;
    uint8_t initiator;
    DlciConn *conns[kDlciCount];
    LogicalPort ports[kPorts];
    bool ports_prepared;
    Phys *phys;
    ds_mux_decoder *io;
    ds_mux_stats stats;
};
extern State g;

// ---- task layer ----
void send_cmd(const uint8_t payload[8]);
void set_sig(uint32_t sig);

// ---- connections and control channel ----
DlciConn *conn(uint8_t dlci);                     // null when none
DlciConn *alloc_conn(uint8_t dlci);
// The decoder's bound for the DLCI's frames: its connection's N1, else the
// multiplexer's (any DLCI above 3 takes the multiplexer's too).
void decoder_n1_update(uint8_t dlci);
// 0 to go on, non-zero once the multiplexer has closed down.
int process_frame(ds_mux_frame *frame);
void prepare_and_send_msc(uint8_t dlci, uint8_t fc, uint8_t rtc, uint8_t dv, uint8_t ic, uint8_t rtr);
void enable_flow_mask(uint8_t dlci, uint32_t bits);
void disable_flow_mask(uint8_t dlci, uint32_t bits);
void disconnect_dlci(uint8_t dlci);
void close_down_mux();
void timers_sig_hdlr(uint32_t sig, void *data);
void conn_log(uint8_t dlci, uint8_t event, const char *text);

// ---- I/O ----
bool phys_create();
void phys_release();
bool phys_claim(sio_stream_id stream, dsm_watermark *tx_q);
void phys_transmit(dsm_item **chain);
bool phys_has_room();
// Frames a packet on a DLCI: a response or command of this side.
bool send_frame(uint8_t dlci, uint8_t frame_type, bool is_command, bool pf, dsm_item **info);
void transmit_msg_cmd(const CtrlCmd &cmd);
void transmit_data(uint8_t dlci, dsm_item **packet);
void rx_data_frame(ds_mux_frame *frame);
void tx_sig_hdlr(uint32_t sig, void *data);
void rx_sig_hdlr(uint32_t sig, void *data);
void log_data(uint16_t code, uint8_t dlci, const dsm_item *packet);
// Command kind 4: the host's DTR changed.
void apply_host_dtr_cmd();

// ---- logical ports ----
void logical_prepare();
void logical_activate();
void ds_mux_logical_notify_conneted_dlci(uint8_t dlci);
void ds_mux_logical_notify_disconneted_dlci(uint8_t dlci);
void logical_remote_signals(uint8_t dlci, uint8_t v24);
void logical_deliver(uint8_t dlci, dsm_item **packet);
LogicalPort *port_of_dlci(uint8_t dlci);
void rdm_retry_sig_hdlr(uint32_t sig, void *data);

// ---- de-initialisation ----
void ds_muxi_deinit();

}  // namespace ds_mux_internal
