// The multiplexer's insides: the core (channels, framing, descriptors,
// power states), the pipe interface, the power vote and the uncached memory
// of the descriptor rings.
#pragma once

#include <stdint.h>

#include "bam_dmux.h"
#include "ulog.h"
#include "ulog_front.h"

// A buffer on its way to or from the pipes.
struct bam_dmux_bufdesc {
    bam_dmux_ch *owner;
    void (*done)(bam_dmux_bufdesc *desc);
    uint8_t *va;
    uint32_t pa;
    uint16_t len;            // header included
    void *user_data;
    int8_t status;
    bam_dmux_bufdesc *prev, *next;
    // receive descriptors: the buffer's allocation and whether a client holds it
    void *alloc;
    uint8_t held;
    uint8_t submitted;
};

struct bam_dmux_ch {
    uint8_t id;
    uint8_t local;           // kLocal*
    uint8_t remote;          // kRemote*
    void *priv;
    bam_dmux_event_cb event_cb;
    bam_dmux_tx_done_cb tx_done_cb;
    bam_dmux_rx_cb rx_cb;
    uint8_t open_cmd;        // 1, or 0 meaning command 4
    uint8_t peer_states_size;
    uint16_t peer_max;
    bam_dmux_hdr *pending_cmd;
    bam_dmux_hdr *cmd_in_flight;
    uint8_t tx_blocked;
    uint32_t cmds_out;       // command descriptors queued or on the pipe
    // The peer offered the channel again while this side's CLOSE was on its
    // way (the peer forgets the channel when it reads that CLOSE): the OPEN's
    // command and options, kept for the record that outlives the client.
    uint8_t reoffer, reoffer_cmd, reoffer_opts;
    bam_dmux_bufdesc *tx_head, *tx_tail;
    uint32_t tx_count;
    uint32_t tx_outstanding, tx_total, rx_held, rx_total;
};

namespace bam_dmux_impl {

constexpr uint8_t kLocalClosed = 0, kLocalOpening = 1, kLocalOpen = 2, kLocalClosing = 3;
constexpr uint8_t kRemoteClosed = 0, kRemoteOpen = 2;

// Local vote and remote power states of the core.
constexpr uint8_t POWER_UNVOTED = 0, POWER_UNVOTING = 1, POWER_VOTING = 2, POWER_VOTED = 3;
constexpr uint8_t POWER_REMOTE_OFF = 0, POWER_REMOTE_ON = 1;
// Power events reported to the core.
enum PowerEvent : uint32_t {
    kEventPowerOff = 0,
    kEventPowerOn = 1,
    kEventPowerVoted = 2,
    kEventPowerUnvoted = 3,
    kEventPowerFatal = 0xDEAD,
};

constexpr uint32_t kTxDescs = 16, kRxDescs = 16;
constexpr uint32_t kRxBufferSize = 4096;
constexpr uint32_t kRxAlloc = 4224;
constexpr uint32_t kInactivityMs = 500;
constexpr uint32_t kAckTimeoutMs = 1000, kPowerOnTimeoutMs = 5000;
constexpr uint32_t kTxFlags = 0x0C00;
constexpr uint8_t kFillAtEnable = 0x4F, kFillAtResubmit = 0x44;

// Shared-state bits of the vote.
constexpr uint32_t kPowerControl = 0x00000002u, kPowerAck = 0x00000800u;

// ---- logs ----
ulog_handle info_log();
ulog_handle dbg_log();
template <typename... A>
inline void log_info(const char *fmt, A... a) {
    ulog_realtime_printf(info_log(), sizeof...(A), fmt, a...);
}
template <typename... A>
inline void log_dbg(const char *fmt, A... a) {
    ulog_realtime_printf(dbg_log(), sizeof...(A), fmt, a...);
}

// ---- core, for the power module ----
void core_power_event(uint32_t event);

// ---- power module (bam_dmux_power) ----
void bam_dmux_power_init();
int bam_dmux_power_vote();
int bam_dmux_power_unvote();
void power_forget();

// ---- pipe interface (bam_dmux_bam_iface) ----
enum Pipe : uint32_t { kTxPipe = 0, kRxPipe = 1 };
// First enable: attach, both pipes up and enabled; later: reset and enable.
void iface_enable(bool first);
void iface_disable();
// 0 queued; non-zero: the pipe is full or disabled (the caller keeps it).
int iface_transfer(Pipe pipe, uint32_t pa, uint32_t size, bam_dmux_bufdesc *desc);
void iface_forget();
// Completions: (event, buffer address, size, descriptor).
void core_tx_complete(uint32_t event, uint32_t pa, uint32_t size, bam_dmux_bufdesc *desc);
void core_rx_complete(uint32_t event, uint32_t pa, uint32_t size, bam_dmux_bufdesc *desc);

// ---- uncached memory (bam_dmux_os_zvrt) ----
// Carves size bytes of the rings' shared item, 64-byte aligned; fatal when
// it is used up.
void *os_uncached_alloc(uint32_t size, uint32_t *pa);
void os_forget();

// ---- for tests ----
struct Counters {
    uint32_t local_power, remote_power, bam_enabled, tx_free, rx_submitted, pc_allowed;
};
Counters counters();
void reset_all();

}  // namespace bam_dmux_impl
