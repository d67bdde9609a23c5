// The bridge's records, its command queue and the actions its task runs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ds_mux.h"
#include "dsm.h"
#include "dsm_queue.h"
#include "msg.h"
#include "queue.h"
#include "sio.h"
#include "zvrt.h"
#include "zvti_bridge.h"

MSG_SSID_REGISTER(MSG_SSID_DS);

namespace zvti_bridge_internal {

constexpr int kBridges = 2;
constexpr uint32_t kSigCommand = 0x1;
constexpr uint32_t kSigMuxWake = 0x10;      // the multiplexer changed the mask
constexpr uint32_t kPauseEvery = 30;        // commands of one pass between two pauses
constexpr uint32_t kPauseUs = 200;
constexpr uint32_t kDneFileBytes = 256;

constexpr sio_port_id kPortUart1 = 0x101, kPortUart2 = 0x102, kPortUsbCdc = 0x201,
                      kPortUsbCdc2 = 0x21B;
constexpr sio_port_id kPortDs = 0x401, kPortData1 = 0x40B;
constexpr int kMuxChannels = 3;             // logical ports 0x901.. <-> DATA1..DATA3
constexpr sio_port_id kPortMuxFirst = 0x901, kPortMuxLast = 0x903;
constexpr uint16_t kRateUart = 21;          // 1,000,000 bit/s
constexpr uint8_t kModeUart = 2, kModeOther = 4;

// Command ids; 12 to 25 belong to the AT commands, the multiplexer and its
// logical channels.
enum cmd_id : uint8_t {
    kCmdOpen = 0,
    kCmdClose = 1,
    kCmdFromModem = 2,
    kCmdFromHost = 3,
    kCmdModemDtr = 4,
    kCmdHostDtr = 5,
    kCmdModemCd = 6,
    kCmdModemRi = 7,
    kCmdModemQueueLow = 8,
    kCmdModemQueueHigh = 9,
    kCmdHostQueueLow = 10,
    kCmdHostQueueHigh = 11,
    kCmdAtCommand = 12,
    kCmdIprPostProcess = 13,
    kCmdMuxFromModem = 14,
    kCmdMuxModemQueueLow = 15,
    kCmdMuxModemQueueHigh = 16,
    kCmdMuxModemDtr = 17,
    kCmdMuxModemCd = 18,
    kCmdMuxModemRi = 19,
    kCmdMuxLogicalDtr = 20,
    kCmdMuxLogicalCd = 21,
    kCmdMuxLogicalRi = 22,
    kCmdMuxLogicalClosed = 23,
    kCmdAtfwdServiceUp = 24,
    kCmdCmuxPostProcess = 25,
    kCmdLast = 25,
};
// Kinds of command 12; the last is the console's switch, which needs no
// AT command.
enum at_kind : uint8_t { kAtCmux = 1, kAtIpr = 2, kAtZvembp = 3, kAtCmuxDirect = 4 };
constexpr size_t kAtParamBytes = 500;       // a forwarded command's parameters
constexpr size_t kAtTextBytes = 500;        // an answer's text

// A forwarded command, one at a time (command 12's data, freed after).
struct fwd_at_cmd {
    int op;                       // at_cmd_op
    uint32_t handle;              // the modem's AT channel
    char params[kAtParamBytes];   // NUL-ended strings, an empty one last
};
// Commands 15 and 16 name the queue whose level changed in value2.
enum mux_queue : uint8_t { kQueueTowardModem = 0, kQueueLogicalTx = 1 };

// One logical channel: logical port 0x901 + i joined to DATA1 + i.
struct mux_channel {
    sio_stream_id modem_stream;
    sio_stream_id logical_stream;
    dsm_watermark modem_wm;       // toward the modem
    q_head modem_q;
    dsm_watermark ltx_wm;         // the multiplexer's framed output toward the host
    q_head ltx_q;
    dsm_watermark lrx_wm;         // what the host sent on the DLCI
    q_head lrx_q;
};

struct bridge_rec {
    sio_port_id modem_port;       // 0 when closed
    sio_stream_id modem_stream;   // -1 when not open
    dsm_watermark modem_wm;       // toward the modem
    q_head modem_q;
    dsm_watermark host_wm;        // toward the host
    q_head host_q;
    sio_port_id host_port;
    sio_stream_id host_stream;
    sio_stream_id baud_stream;    // the host stream when it is the UART's
    uint16_t pending_baud;
    // What came from one side while the queue toward the other was too full
    // to take it (the hold-off was still on its way): it waits here, in
    // order, and goes on when that queue drains. Index 0 toward the modem,
    // 1 toward the host.
    dsm_watermark spill_wm[2];
    q_head spill_q[2];
};

struct cmd_rec {
    q_link link;
    uint8_t id;
    uint32_t value;
    uint32_t value2;
    dsm_item *packet;
    void *data;                   // command 12: its parameters (freed after)
};

struct bridge_state {
    bridge_rec bridges[kBridges];
    q_head cmdq;
    q_head flowq;                 // watermark commands, run first
    zvrt_mutex mutex;             // the signal's bits and the port ids a close completes
    zvrt_signal signal;
    uint32_t wait_mask;
    zvrt_thread task;
    uint32_t dne;
    uint8_t mux_mode;
    uint32_t dropped_commands;    // ids out of range
    // Multiplexing: the pending switch, the logical channels (made at the
    // first switch and kept), what the modem said on "DS" meanwhile (no
    // host hears it: dropped and counted), the last "+CMUX" outcome.
    uint8_t cmux_pending;
    mux_channel *mux;
    uint32_t ds_dropped_packets;
    uint32_t ds_dropped_bytes;
    int32_t last_cmux_result;
    // From an accepted switch until the multiplexer has the port, what the
    // host sends on bridge 0 waits here: a host starts framing as soon as it
    // reads the OK, which leaves before the switch.
    uint8_t mux_hold;
    dsm_watermark mux_held_wm;
    q_head mux_held_q;
};
extern bridge_state g;

// ---- posting (any thread) ----
// Without a command record the serial and mapper callbacks stop the system;
// the AT-forwarding ones only log.
void post(uint8_t id, uint32_t value, uint32_t value2 = 0, dsm_item *packet = nullptr,
          bool fatal_without_record = true, void *data = nullptr);

// ---- the task's actions ----
void process_commands();
void run_command(cmd_rec &c);
void zvti_bridge_sio_open(sio_port_id port);
void zvti_bridge_sio_close(sio_port_id port);
void zvti_bridge_open(int bridge);
void zvti_bridge_sio_forward(int bridge, uint8_t id, dsm_item *packet);
void zvti_bridge_sio_set_dtr(int bridge, uint8_t id);
void zvti_bridge_sio_set_cd(int bridge);
void zvti_bridge_sio_set_ri(int bridge);
void zvti_bridge_set_flow_ctl(int bridge, uint8_t id);
// A serial command on a stream that is open (nothing on -1), and a line's
// state read with one (off on -1).
void ioctl(sio_stream_id stream, sio_ioctl_cmd cmd, sio_ioctl_param *param = nullptr);
bool read_line(sio_stream_id stream, sio_ioctl_cmd cmd);
// Forwards what waits in the spill queue toward one side while it fits.
void zvti_bridge_sio_unspill(int bridge, bool to_host);

// ---- multiplexing (zvti_bridge_mux.cpp) ----
void run_mux_command(cmd_rec &c);
// A set "+CMUX" with its parsed parameters: true when accepted.
bool zvti_bridge_validate_cmux_params(const zvti_bridge_cmux_params &params);
// Hands accepted parameters to the idle multiplexer (refused otherwise:
// the answer stays OK, and the switch then finds it not ready).
void zvti_bridge_cmux_prepare(const zvti_bridge_cmux_params &params);
void zvti_bridge_post_process_cmux_cmd();
// What bridge 0's host sent while the switch was pending goes to the
// multiplexer (it took the port) or to the modem (the switch failed).
void zvti_bridge_release_held_host(bool to_mux);
void zvti_bridge_ds_mux_event_cb(int32_t event, int32_t, void *);
// ---- the bridge's AT commands (zvti_bridge_at.cpp) ----
void zvti_bridge_register_at_cmds();
void zvti_bridge_process_at_cmds(uint8_t kind, const fwd_at_cmd *c);
void zvti_bridge_post_process_at_cmd();
// Bridge 0's own DTR mirroring on its host stream.
void zvti_bridge_register_host_dtr(int bridge);

// ---- start-up ----
void zvti_bridge_rdm_registration_init();
void zvti_bridge_cmdq_init();
// The don't-exceed level from the file's text: its leading decimal digits;
// 0, no digits or an overflow give the default.
uint32_t dne_from_text(const char *text, size_t n);
void zvti_bridge_set_dne_wm_level();

}  // namespace zvti_bridge_internal
