// The modem side of the transports, shared by its files: the router-socket
// ports, the control and command channels, the forwarding task and the
// compressed buffer.
#pragma once

#include <atomic>
#include <cstdint>

#include "diag.h"
#include "diag_osal.h"
#include "dsm.h"
#include "dsm_queue.h"
#include "zvsocket.h"

namespace diagcomm_modem {

constexpr uint32_t kService = 4097;
constexpr uint8_t kIoSerial = 0, kIoSocket = 2, kIoNone = 255;
enum Channel : uint8_t { kData = 0, kControl = 1, kCommand = 2 };
constexpr uint32_t kMaxSockets = 6;
constexpr uint32_t kFwdItems = 12, kFwdItemSize = 8192;

// A port of the modem side: a datagram socket of the router.
struct SockPort {
    uint8_t io_kind;
    Channel channel;
    bool server;                 // binds its name; else looks it up and connects
    uint32_t instance;
    int32_t fd;
    std::atomic<bool> connected;
    std::atomic<bool> flow;      // the other end accepts data
    std::atomic<bool> send_permitted;
    std::atomic<bool> send_blocked;
    int32_t last_error;
    zvsockaddr_ipcr peer;        // servers: where the modem talks from
    uint8_t *rx_buf;
    uint32_t rx_size;
    std::atomic<uint32_t> rx_len;   // 0 when consumed
    osal_crit_sect_t rx_lock;
};

// ---- the socket transport (diagcomm_io_udp.cpp) -------------------------------
SockPort &port(Channel c);
int32_t io_udp_open(SockPort &p);
void io_udp_close(SockPort &p);
// diag_port_send's socket part: 0, -9 not permitted, -1 empty, -5 refused.
int32_t io_udp_send(SockPort &p, const void *bytes, uint32_t count);
int32_t io_udp_lookup(uint32_t service, uint32_t instance, zvsockaddr_ipcr *out, int32_t timeout_ms);
uint32_t sockets_open();
// Rounds of the receive thread (each poll it made or wait it began).
uint32_t rx_rounds();
void io_udp_reset();
// Copies the port's reception out (at most max bytes) and marks it
// consumed: the bytes copied.
uint32_t take_rx(SockPort &p, uint8_t *out, uint32_t max);

// ---- control channel (diagcomm_ctrl.cpp) ------------------------------------------
// Appends a message; flush sends the buffer. The bytes appended.
uint32_t diag_ctrl_send(const uint8_t *msg, uint32_t length, bool flush, bool *sent);
uint32_t ctrl_pending_count();
void diag_ctrl_receive();
void ctrl_reset();
// The modem's control port opened: every mask kind waits for it.
void ctrl_port_opened();
// Internal work of the diagnostic task that belongs to the peripheral.
void fwd_masks_send();
void peripheral_gone();
bool peripheral_connected();
uint8_t peripheral_features0();

// ---- forwarding (diagcomm_fwd.cpp) ---------------------------------------------------
constexpr uint32_t kFwdSigFlush = 0x200, kFwdSigCbuf = 0x10, kFwdSigCmd = 0x20, kFwdSigFwd = 0x80000,
                   kFwdSigData = 0x800000, kFwdSigDog = 0x2000000;
osal_tcb_t *fwd_tcb();
osal_tcb_t *compress_tcb();
void fwd_signal(uint32_t sigs);
void threads_start();
uint8_t mode();
dsm_pool &fwd_pool();
void modem_init();
void modem_open();
void modem_release();
// Items taken from the modem receive queue (mode 0: framed for the host;
// modes 1 and 2: fed to the compressed buffer).
uint32_t diag_fwd_drain();
uint32_t fwd_queue_packets();
// The times the modem side's flow went down (the forwarding pool ran low,
// a socket send would have blocked), saturating.
uint32_t fwd_drops();
void fwd_count_drop();
// This processor's output chain in modes 1 and 2: its whole frames join
// the modem's traffic on the way to the compressed buffer (the chain's
// items are freed at once).
void fwd_local_output(dsm_item *chain);
// The forwarding pool has room.
bool fwd_flow();
// Requests of the host for the modem.
void diagcomm_send(const void *request, uint16_t length);
void commands_register();

// ---- compressed buffer (diagcomm_cbuf.cpp) ----------------------------------------
constexpr uint32_t kStageSize = 8192;
constexpr uint32_t kRingSize = 65536;
uint32_t cbuf_stage(const uint8_t *bytes, uint32_t count, bool flush);
uint32_t cbuf_pending();
uint32_t cbuf_used();
uint32_t cbuf_fill_percent();
// Sends the next record: 1 a block went, 0 nothing (empty or blocked).
int diag_cbuf_send_next();
void cbuf_reset();
uint32_t cbuf_refusals();
uint32_t cbuf_total();
void compress_task(uint32_t);

}  // namespace diagcomm_modem

namespace diagcomm_internal {
// Whole frames for the host between the frames of the local output: false
// (nothing taken) while the local output is in the middle of a frame.
bool transmit_frames(dsm_item *chain);
bool host_open();
dsm_pool &cmd_pool();
// Frames bytes for the host (HDLC, or the non-HDLC form while it is on)
// into items of pool, appended to *head/*tail: false when the pool ran out
// (what was taken is freed).
bool frame_into(dsm_pool &pool, const uint8_t *payload, uint32_t length, dsm_item **head, dsm_item **tail,
                bool priority);
void flush_partial();
// Event 2618 with the service's drop statistics.
void report_drop_event();
}  // namespace diagcomm_internal
