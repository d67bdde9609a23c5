// The G-Link core's state: per-transport contexts, channel contexts, intent
// lists and the transmit scheduler.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ulog.h"
#include "glink.h"
#include "glink_os.h"
#include "glink_transport.h"
#include "smp2p.h"

struct glink_channel_ctx;

namespace glink {

constexpr uint32_t kChMagic = 0x6E496C47;   // "GlIn"
constexpr uint32_t kNoPriority = 100000;
constexpr size_t kNameLen = GLINK_CH_NAME_LEN;

// Link status of a transport.
enum : uint8_t { kLinkDown = 0, kLinkNegotiating = 1, kLinkUp = 2 };

// Local states of a channel.
enum : uint8_t { kLocalNone = 0, kLocalClosed = 1, kLocalOpening = 2, kLocalOpen = 3, kLocalClosing = 4 };
// Remote states of a channel.
enum : uint8_t { kRemoteNone = 0, kRemoteClosed = 1, kRemoteOpen = 2, kRemoteGone = 3 };

using channel = glink_channel_ctx;

// The operation set installed after negotiation: full or intentless.
struct core_ops {
    glink_err (*check_config)(channel *ch);
    glink_err (*channel_setup)(channel *ch);
    void (*channel_teardown)(channel *ch);
    void (*rx_complete)(channel *ch, glink_rx_intent *intent);
    glink_err (*tx)(channel *ch, glink_tx_pkt *pkt, uint32_t options);
};
extern const core_ops kFullOps;
extern const core_ops kIntentlessOps;

// A channel's place on the scheduler's ready list.
struct ready_node {
    void *next;
    channel *ch;
};

struct scheduler {
    glink_core_xport_ctx *xport;
    glink_os::event wake;
    glink_os::mutex mu;
    smp2p_list ready;        // of ready_node
    glink_os::thread worker;
};

// Intent lists of a channel on a full transport.
struct intents {
    channel *ch;
    glink_os::mutex mu;
    glink_os::event intent_event;     // wakes a sender waiting for a remote intent
    uint32_t wanted;                  // size a waiting sender asked for, 0: none
    smp2p_list remote_avail;          // glink_rx_intent
    smp2p_list remote_used;
    smp2p_list local_queued;
    smp2p_list local_received;
    glink_rx_intent *filling;         // the receive intent being filled
    smp2p_list tx_queue;              // glink_tx_pkt
};

}  // namespace glink

// The channel context a glink_handle points to.
struct glink_channel_ctx {
    void *link;                       // in the transport's channel list
    char name[GLINK_CH_NAME_LEN];
    uint32_t lcid;
    uint32_t rcid;
    uint8_t local_state;
    uint8_t remote_state;
    uint32_t local_sigs;
    uint32_t remote_sigs;
    glink_os::mutex tx_mu;
    glink::intents *lists;            // full transports, once the remote opened
    glink_transport_if *xport;
    const void *priv;
    glink_notify_rx_fn notify_rx;
    glink_notify_rx_tracer_pkt_fn notify_rx_tracer_pkt;
    glink_notify_rxv_fn notify_rxv;
    glink_notify_tx_done_fn notify_tx_done;
    glink_notify_state_fn notify_state;
    glink_notify_rx_intent_req_fn notify_rx_intent_req;
    glink_notify_rx_intent_fn notify_rx_intent;
    glink_notify_rx_sigs_fn notify_rx_sigs;
    glink_notify_rx_abort_fn notify_rx_abort;
    glink_notify_tx_abort_fn notify_tx_abort;
    uint32_t options;
    uint32_t tx_packets;
    uint64_t tx_bytes;
    uint32_t tx_done_packets;
    uint64_t tx_done_bytes;
    uint32_t rx_packets;
    uint64_t rx_bytes;
    uint32_t rx_done_packets;
    uint64_t rx_done_bytes;
    uint32_t rx_intent_req_timeout_ms;
    uint32_t ref_count;
    uint32_t magic;
    glink_extra_fn extra_cb_1;
    glink_extra_fn extra_cb_2;
    glink::ready_node ready;          // on the scheduler's ready list
};

// The core's context of one registered transport.
struct glink_core_xport_ctx {
    char xport[glink::kNameLen];
    char remote_ss[glink::kNameLen];
    const char *xport_name;                   // the registration's constant name (for logs)
    uint32_t remote;                          // index of the remote
    const glink_core_version *versions;
    uint32_t version_count;
    uint32_t version_idx;                     // the version being negotiated
    uint8_t status;                           // kLink*
    uint32_t capabilities;
    uint32_t max_cid;
    uint32_t next_cid;                        // next local channel id to try
    smp2p_list channels;                      // glink_channel_ctx
    glink_os::mutex channels_mu;
    uint32_t next_iid;                        // next local intent id
    glink_os::mutex iid_mu;
    glink::scheduler *sched;                  // full transports, after negotiation
    const glink::core_ops *ops;               // chosen after negotiation
    glink_transport_if *if_ptr;
    // Set by a transport that leaves the data its tx wrote unannounced: the
    // core calls it after each pass of the transmit walk (and after each
    // intentless send), so the remote is told once per batch.
    void (*tx_pass_end)(glink_transport_if *if_ptr);
};

namespace glink {

// ---- glink_core.cpp ---------------------------------------------------------

// One event record "[event, channel, transport, remote, value]".
void log_event(const char *event, const channel *ch, const glink_transport_if *xp, uint32_t value);
// A record of the error log (and of the main log).
void log_error(const char *format, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0);
// A transport-internal event: "GLINK_EVENT_XPORT_INTERNAL" with the message.
void log_xport(const glink_transport_if *xp, const char *what, uint32_t value);
ulog_handle main_log();
ulog_handle error_log();
// Forgets the core, its transports and devices (tests start a fresh chip).
void reset();

// Takes a reference on a valid context: 0, -1 for a null or invalid handle.
glink_err acquire(channel *ch);
// Drops a reference; the last one frees the context.
void release(channel *ch);
// The channel with that local / remote id, with a reference taken; null when
// none.
channel *find_lcid(glink_core_xport_ctx *x, uint32_t lcid);
channel *find_rcid(glink_core_xport_ctx *x, uint32_t rcid);
bool fully_open(const channel *ch);
// Calls the client's notify_state.
void notify_state(channel *ch, uint32_t event);

// ---- glink_data.cpp ----------------------------------------------------------

extern const glink_core_if kCoreIf;
extern const glink_core_if kCoreIfIntentless;
// Creates the transmit scheduler of a full transport (once).
void scheduler_start(glink_core_xport_ctx *x);
// Wakes a sender waiting for a remote intent as if refused.
void wake_intent_waiter(channel *ch);
// Close ack: takes the aborted intents off under the lists' mutex.
void collect_aborts(channel *ch, smp2p_list *rx_aborts, smp2p_list *tx_aborts);
void deliver_aborts(channel *ch, smp2p_list *rx_aborts, smp2p_list *tx_aborts);

// Core-interface slots of glink_core.cpp that glink_data.cpp's tables hold.
void core_link_up(glink_transport_if *if_ptr);
void core_link_down(glink_transport_if *if_ptr);
void core_rx_version(glink_transport_if *if_ptr, uint32_t version, uint32_t features);
void core_rx_version_ack(glink_transport_if *if_ptr, uint32_t version, uint32_t features);
void core_rx_remote_open(glink_transport_if *if_ptr, uint32_t rcid, const char *name,
                         uint32_t priority);
void core_rx_open_ack(glink_transport_if *if_ptr, uint32_t lcid, uint32_t priority);
void core_rx_close_ack(glink_transport_if *if_ptr, uint32_t lcid);
void core_rx_remote_close(glink_transport_if *if_ptr, uint32_t rcid);
void core_rx_remote_sigs(glink_transport_if *if_ptr, uint32_t rcid, uint32_t sigs);

}  // namespace glink
