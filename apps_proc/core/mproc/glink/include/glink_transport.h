/*
 * The G-Link core's side towards transports: the operation table a
 * transport fills and registers (glink_transport_if), the core operations it
 * calls for every command it receives (glink_core_if), and the intent and
 * packet records they exchange.
 *
 * A transport calls the core from its receive context (a thread: the core
 * takes mutexes); the core calls the transport's commands from client
 * threads and its data transmit from the scheduler thread.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "glink.h"

#ifdef __cplusplus
extern "C" {
#endif

struct glink_transport_if;
struct glink_core_xport_ctx;

/* A receive intent, local (announced by this side) or remote. */
typedef struct glink_rx_intent {
    void *link;                        /* list link */
    void *data;                        /* linear buffer (core), or a remote intent's packet data */
    const void *pkt_priv;
    uint32_t intent_size;
    uint32_t used;                     /* bytes received so far */
    uint32_t pkt_sz;                   /* packet size (remote intent: size sent into it) */
    uint32_t iid;
    void *iovec;                       /* the transport's buffer */
    uint32_t offset;                   /* physical offset */
    glink_buffer_provider_fn vprovider;
    glink_buffer_provider_fn pprovider;
    struct glink_channel_ctx *ch;
    uint32_t cookie;
} glink_rx_intent;

/* A packet on its way out. */
typedef struct glink_tx_pkt {
    void *link;                        /* list link */
    const void *data;                  /* data or iovec */
    const void *pkt_priv;
    uint32_t iid;                      /* remote intent id */
    uint32_t size;
    uint32_t size_remaining;
    void *iovec;                       /* handed to the providers */
    bool tracer_pkt;
    glink_buffer_provider_fn vprovider;
    glink_buffer_provider_fn pprovider;
    uint32_t cookie;
} glink_tx_pkt;

/* One version a transport speaks. */
typedef struct glink_core_version {
    uint32_t version;
    uint32_t features;
    uint32_t (*negotiate_features)(struct glink_transport_if *if_ptr,
                                   const struct glink_core_version *entry, uint32_t features);
} glink_core_version;

/* Capability bits set_version returns. */
#define GLINK_CAPAB_SIG_SUPPORT 0x1u
#define GLINK_CAPAB_INTENTLESS 0x2u

/* The core's operations, called by a transport. */
typedef struct glink_core_if {
    void (*link_up)(struct glink_transport_if *if_ptr);
    void (*link_down)(struct glink_transport_if *if_ptr);
    void (*rx_cmd_version)(struct glink_transport_if *if_ptr, uint32_t version, uint32_t features);
    void (*rx_cmd_version_ack)(struct glink_transport_if *if_ptr, uint32_t version,
                               uint32_t features);
    void (*rx_cmd_ch_remote_open)(struct glink_transport_if *if_ptr, uint32_t rcid,
                                  const char *name, uint32_t priority);
    void (*rx_cmd_ch_open_ack)(struct glink_transport_if *if_ptr, uint32_t lcid, uint32_t priority);
    void (*rx_cmd_ch_close_ack)(struct glink_transport_if *if_ptr, uint32_t lcid);
    void (*rx_cmd_ch_remote_close)(struct glink_transport_if *if_ptr, uint32_t rcid);
    void (*rx_cmd_remote_rx_intent_put)(struct glink_transport_if *if_ptr, uint32_t rcid,
                                        uint32_t iid, size_t size);
    void (*rx_cmd_remote_rx_intent_put_cookie)(struct glink_transport_if *if_ptr, uint32_t rcid,
                                               uint32_t iid, size_t size, uint32_t cookie);
    /* The intent to fill with a packet for intent iid (fatal when the id was
     * never queued); null for an unknown channel. */
    glink_rx_intent *(*rx_get_pkt_ctx)(struct glink_transport_if *if_ptr, uint32_t rcid,
                                       uint32_t iid);
    void (*rx_put_pkt_ctx)(struct glink_transport_if *if_ptr, uint32_t rcid,
                           glink_rx_intent *intent, bool complete);
    void (*rx_cmd_tx_done)(struct glink_transport_if *if_ptr, uint32_t rcid, uint32_t iid,
                           bool reuse);
    void (*rx_cmd_remote_rx_intent_req)(struct glink_transport_if *if_ptr, uint32_t rcid,
                                        size_t size);
    void (*rx_cmd_rx_intent_req_ack)(struct glink_transport_if *if_ptr, uint32_t rcid,
                                     bool granted);
    void (*rx_cmd_remote_sigs)(struct glink_transport_if *if_ptr, uint32_t rcid, uint32_t sigs);
    void (*tx_resume)(struct glink_transport_if *if_ptr);
} glink_core_if;

/* A transport's operations; the last four slots are the core's. */
typedef struct glink_transport_if {
    void *link;                                                        /* per-remote list */
    glink_err (*tx_cmd_version)(struct glink_transport_if *if_ptr, uint32_t version,
                                uint32_t features);
    glink_err (*tx_cmd_version_ack)(struct glink_transport_if *if_ptr, uint32_t version,
                                    uint32_t features);
    uint32_t (*set_version)(struct glink_transport_if *if_ptr, uint32_t version,
                            uint32_t features);
    glink_err (*tx_cmd_ch_open)(struct glink_transport_if *if_ptr, uint32_t lcid,
                                const char *name, uint32_t priority);
    glink_err (*tx_cmd_ch_close)(struct glink_transport_if *if_ptr, uint32_t lcid);
    glink_err (*tx_cmd_ch_remote_open_ack)(struct glink_transport_if *if_ptr, uint32_t rcid,
                                           uint32_t priority);
    glink_err (*tx_cmd_ch_remote_close_ack)(struct glink_transport_if *if_ptr, uint32_t rcid);
    glink_err (*allocate_rx_intent)(struct glink_transport_if *if_ptr, size_t size,
                                    glink_rx_intent *intent);
    glink_err (*deallocate_rx_intent)(struct glink_transport_if *if_ptr, glink_rx_intent *intent);
    glink_err (*tx_cmd_local_rx_intent)(struct glink_transport_if *if_ptr, uint32_t lcid,
                                        size_t size, uint32_t iid);
    glink_err (*tx_cmd_local_rx_done)(struct glink_transport_if *if_ptr, uint32_t lcid,
                                      uint32_t iid, bool reuse);
    glink_err (*tx)(struct glink_transport_if *if_ptr, uint32_t lcid, glink_tx_pkt *pkt);
    glink_err (*tx_cmd_rx_intent_req)(struct glink_transport_if *if_ptr, uint32_t lcid,
                                      size_t size);
    glink_err (*tx_cmd_remote_rx_intent_req_ack)(struct glink_transport_if *if_ptr,
                                                 uint32_t lcid, bool granted);
    glink_err (*tx_cmd_set_sigs)(struct glink_transport_if *if_ptr, uint32_t lcid, uint32_t sigs);
    void (*ssr)(struct glink_transport_if *if_ptr);
    glink_err (*poll)(struct glink_transport_if *if_ptr);                  /* optional */
    glink_err (*mask_rx_irq)(struct glink_transport_if *if_ptr, bool mask); /* optional */
    struct glink_core_xport_ctx *glink_core_priv;
    const glink_core_if *glink_core_if_ptr;
    uint32_t glink_priority;                       /* smaller is better */
    const void *rate_control;                      /* kept, not consulted */
} glink_transport_if;

/* What a transport registers with. */
typedef struct glink_core_transport_cfg {
    const char *name;                    /* transport name, e.g. "SMEM" */
    const char *remote_ss;               /* one of the remote subsystems */
    const glink_core_version *versions;  /* ascending; the last is offered first */
    uint32_t version_count;
    uint32_t max_cid;
} glink_core_transport_cfg;

/* Registers a transport: GLINK_OK; GLINK_E_INVALID for a missing mandatory
 * slot or configuration field or an unknown remote; GLINK_E_NO_MEMORY. */
glink_err glink_core_register_transport(glink_transport_if *if_ptr,
                                        const glink_core_transport_cfg *cfg);

/* Index of a remote subsystem's name ("apss" 0 ... "cdsp" 8), 9 when unknown. */
uint32_t glink_remote_index(const char *remote_ss);
#define GLINK_NUM_REMOTES 9u

#ifdef __cplusplus
}
#endif
