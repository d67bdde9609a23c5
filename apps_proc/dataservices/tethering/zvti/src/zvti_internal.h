// The relay's state, its command queue and the actions its task runs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dsm.h"
#include "dsm_queue.h"
#include "msg.h"
#include "queue.h"
#include "sio.h"
#include "zvmi_client.h"
#include "zvrt.h"
#include "zvti.h"

MSG_SSID_REGISTER(MSG_SSID_DS);

namespace zvti_internal {

constexpr uint32_t kSigCommand = 0x1;
constexpr uint32_t kDpmAttempts = 10;
constexpr uint32_t kDpmWaitMs = 1000;
constexpr uint8_t kStreamMode = 4;

enum CmdId : uint8_t {
    kCmdDpmUp = 0,
    kCmdDtr = 1,
    kCmdPacket = 2,
    kCmdHostQueueLow = 3,
    kCmdHostQueueHigh = 4,
    kCmdModemQueueLow = 5,
    kCmdModemQueueHigh = 6,
    kCmdModemClosed = 7,
    kCmdRdmOpen = 9,
    kCmdRdmClose = 10,
};

struct Cmd {
    q_link link;
    uint8_t id;
    int16_t value;          // the stream of a packet
    dsm_item *packet;
};

struct State {
    zvrt_signal signal;
    zvrt_mutex mutex;
    sio_stream_id usb_stream;
    sio_stream_id modem_stream;
    q_head cmdq;
    q_head flowq;           // the queues' level commands, served first
    uint8_t dpm_ready;
    zvmi_client_type dpm_client;
    zvmi_client_type notifier;
    zvmi_client_os_params notifier_os;
    uint8_t modem_port_open;
    zvti_ep_info eps;
    dsm_watermark host_wm;
    q_head host_q;
    dsm_watermark modem_wm;
    q_head modem_q;
    uint8_t ul_flow_ctl;
    // What the modem sent while the queue toward the host was too full to
    // take it (the hold-off was on its way): it waits here, in order, and
    // goes on as that queue drains.
    dsm_watermark spill_wm;
    q_head spill_q;
    zvrt_thread task;
    zvti_stats stats;
    // A packet being relayed and its rewrite (the task's only).
    uint8_t in[ZVTI_MSG_MAX];
    uint8_t out[ZVTI_MSG_MAX];
};
extern State g;

// Posting from any thread; without a command record the system stops.
void post(uint8_t id, int16_t value = -1, dsm_item *packet = nullptr);
void process_commands();

// Serial side (zvti_sio.cpp).
sio_stream_id zvti_sio_open(sio_port_id port);
void zvti_process_rdm_open_evt();
void zvti_process_rdm_close_evt();
void zvti_smd_port_close();
bool zvti_get_line_state();
void zvti_handle_dtr_high_signal();
void zvti_handle_dtr_low_signal();
void zvti_smd_flow_enable();
void zvti_smd_flow_disable();
// The queue toward the host fell below its low level.
void zvti_host_queue_low();
void zvti_relay(int16_t stream, dsm_item *packet);

// The port mapper (zvti_dpm.cpp).
void zvti_dpm_init();
void zvti_dpm_client_init();
bool zvti_dpm_port_open();
void zvti_dpm_port_close();

}  // namespace zvti_internal
