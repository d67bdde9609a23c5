/*
 * G-Link: named, reliable, bidirectional packet channels to the other
 * processors of the chip.
 *
 * A client opens a channel by remote subsystem and name (optionally naming
 * the transport), gets a handle at once, and may move data only after its
 * notify_state reports GLINK_CH_CONNECTED (both sides open). Before the
 * remote may send, the client announces receive buffers (intents) with
 * glink_queue_rx_intent; received packets are handed over through
 * notify_rx / notify_rxv and given back with glink_rx_done. Packets sent
 * with glink_tx go into intents the remote announced; notify_tx_done tells
 * when the remote has consumed one.
 *
 * Every call returns a glink_err; callbacks run in the transport's receive
 * context or the transmit scheduler's thread, never with a core lock held.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of every G-Link call. */
typedef int32_t glink_err;
enum {
    GLINK_OK = 0,
    GLINK_E_INVALID = -1,        /* null handle/pointer, unknown remote, name too long, no such intent */
    GLINK_E_NO_MEMORY = -3,      /* out of memory or no free channel id */
    GLINK_E_NO_TRANSPORT = -4,   /* no usable transport to the remote */
    GLINK_E_NO_INTENT = -5,      /* no remote intent large enough */
    GLINK_E_NOT_OPEN = -6,       /* channel not fully open */
    GLINK_E_STATE = -7,          /* channel in the wrong state for the call */
    GLINK_E_UNSUPPORTED = -8,    /* the transport has no such operation */
    GLINK_E_INTENT_REQ = -10,    /* sending the intent request failed */
    GLINK_E_IN_USE = -11,        /* a channel of that name is open (or an OS wait failed) */
    GLINK_E_TIMEOUT = -12,       /* no remote intent came within the time-out */
    GLINK_E_TX_WAIT = -13,       /* transport: this channel waits, others may send */
};

typedef struct glink_channel_ctx *glink_handle;

/* notify_state events. */
enum {
    GLINK_CH_CONNECTED = 0,       /* both sides open */
    GLINK_CH_LOCAL_CLOSED = 1,    /* the local close completed */
    GLINK_CH_REMOTE_CLOSED = 2,   /* the remote closed, or the link went down */
};

/* Buffer providers: the address of the byte at offset of the packet that
 * iovec describes, and in *size the contiguous bytes from there (0 past the
 * end). */
typedef void *(*glink_buffer_provider_fn)(void *iovec, size_t offset, size_t *size);

typedef void (*glink_notify_rx_fn)(glink_handle h, const void *priv, const void *pkt_priv,
                                   const void *data, size_t size, size_t intent_size);
typedef void (*glink_notify_rx_tracer_pkt_fn)(glink_handle h, const void *priv,
                                              const void *pkt_priv, const void *data, size_t size);
typedef void (*glink_notify_rxv_fn)(glink_handle h, const void *priv, const void *pkt_priv,
                                    void *iovec, size_t size, glink_buffer_provider_fn vprovider,
                                    glink_buffer_provider_fn pprovider);
typedef void (*glink_notify_tx_done_fn)(glink_handle h, const void *priv, const void *pkt_priv,
                                        const void *data, size_t size);
typedef void (*glink_notify_state_fn)(glink_handle h, const void *priv, uint32_t event);
/* Non-zero grants the remote's request (the client then queues an intent of
 * at least size bytes); 0 refuses. */
typedef int (*glink_notify_rx_intent_req_fn)(glink_handle h, const void *priv, size_t size);
typedef void (*glink_notify_rx_intent_fn)(glink_handle h, const void *priv, size_t size);
typedef void (*glink_notify_rx_sigs_fn)(glink_handle h, const void *priv, uint32_t old_sigs,
                                        uint32_t new_sigs);
typedef void (*glink_notify_rx_abort_fn)(glink_handle h, const void *priv, const void *pkt_priv);
typedef void (*glink_notify_tx_abort_fn)(glink_handle h, const void *priv, const void *pkt_priv);
typedef void (*glink_extra_fn)(glink_handle h, const void *priv);

/* glink_open_config options. */
#define GLINK_OPEN_OPT_BEST_XPORT 0x1u    /* choose the transport by priority */
#define GLINK_OPEN_OPT_EXTRA_CBS 0x2u     /* the two extra callbacks are given */

/* glink_tx / glink_txv options. */
#define GLINK_TX_REQ_INTENT 0x1u          /* ask the remote for an intent when none fits */

#define GLINK_CH_NAME_LEN 32u              /* bytes with the terminator */

/* What a client fills to open a channel; read only during glink_open. */
typedef struct glink_open_config {
    const char *transport;       /* optional: "SMEM" or "RPM" */
    const char *remote_ss;       /* mandatory: one of the remote subsystems */
    const char *name;            /* mandatory: at most 31 characters kept */
    uint32_t options;            /* GLINK_OPEN_OPT_* */
    const void *priv;
    glink_notify_rx_fn notify_rx;
    glink_notify_rx_tracer_pkt_fn notify_rx_tracer_pkt;
    glink_notify_rxv_fn notify_rxv;
    glink_notify_tx_done_fn notify_tx_done;
    glink_notify_state_fn notify_state;            /* mandatory */
    glink_notify_rx_intent_req_fn notify_rx_intent_req;
    glink_notify_rx_intent_fn notify_rx_intent;
    glink_notify_rx_sigs_fn notify_rx_sigs;
    glink_notify_rx_abort_fn notify_rx_abort;
    glink_notify_tx_abort_fn notify_tx_abort;
    uint32_t rx_intent_req_timeout_ms;             /* 0: wait without limit */
    glink_extra_fn extra_cb_1;                     /* taken with GLINK_OPEN_OPT_EXTRA_CBS */
    glink_extra_fn extra_cb_2;
} glink_open_config;

/* Link-state registration. */
#define GLINK_LINK_ID_VERSION 1u
enum { GLINK_LINK_UP = 0, GLINK_LINK_DOWN = 1 };

typedef struct glink_link_info {
    const char *transport;
    const char *remote_ss;
    uint32_t link_state;         /* GLINK_LINK_UP / GLINK_LINK_DOWN */
} glink_link_info;

typedef void (*glink_link_state_notif_fn)(const glink_link_info *info, void *priv);
typedef struct glink_link_reg *glink_link_handle;

typedef struct glink_link_id {
    uint32_t version;            /* GLINK_LINK_ID_VERSION */
    const char *transport;       /* optional filter */
    const char *remote_ss;       /* optional filter */
    glink_link_state_notif_fn link_notifier;
    glink_link_handle handle;    /* out */
} glink_link_id;

/* Start-up entry "glink": logs, the registration list and the per-remote
 * transport lists. */
void glink_init(void);

glink_err glink_open(const glink_open_config *config, glink_handle *handle);
/* Starts closing; completion is notify_state(GLINK_CH_LOCAL_CLOSED). */
glink_err glink_close(glink_handle handle);
glink_err glink_tx(glink_handle handle, const void *pkt_priv, const void *data, size_t size,
                   uint32_t options);
glink_err glink_txv(glink_handle handle, const void *pkt_priv, void *iovec, size_t size,
                    glink_buffer_provider_fn vprovider, glink_buffer_provider_fn pprovider,
                    uint32_t options);
glink_err glink_queue_rx_intent(glink_handle handle, const void *pkt_priv, size_t size);
/* data: the pointer notify_rx gave (or the iovec of notify_rxv). */
glink_err glink_rx_done(glink_handle handle, const void *data, int reuse);
glink_err glink_sigs_set(glink_handle handle, uint32_t sigs);
glink_err glink_sigs_local_get(glink_handle handle, uint32_t *sigs);
glink_err glink_sigs_remote_get(glink_handle handle, uint32_t *sigs);
glink_err glink_register_link_state_cb(glink_link_id *link_id, void *priv);
glink_err glink_deregister_link_state_cb(glink_link_handle handle);
/* The transport's poll / receive-interrupt mask; GLINK_E_UNSUPPORTED when it
 * has none. */
glink_err glink_rx_poll(glink_handle handle);
glink_err glink_rx_irq_mask(glink_handle handle, int mask);

#ifdef __cplusplus
}
#endif
