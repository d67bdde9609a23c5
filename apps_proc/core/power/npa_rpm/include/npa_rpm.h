/*
 * The power-processor protocol "/protocol/rpm/rpm": the driver of every
 * remote resource defined over it, which turns each aggregated state into
 * key-value votes for the power processor's active, sleep and next-active
 * sets, and "/protocol/rpm/polling_mode", which makes requesters poll the
 * channel instead of waiting on an event.
 *
 * A remote resource over this protocol names its power-processor resource
 * with a remote name that is an npa_rpm_remote_name ({type, id}), and its
 * key with the first four characters of its units ("KHz", "STATE" gives
 * "STAT").
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct npa_rpm_remote_name {
    char type[4];      /* four characters, not terminated */
    uint32_t id;       /* little-endian on the wire and here */
} npa_rpm_remote_name;

/* The remote name of {type, id} as a definition takes it. */
#define NPA_RPM_REMOTE_NAME(name) ((const char *)&(name))

/* Defines the protocol's nodes once "/init/rpm" exists (the client's
 * start-up calls it). */
void npa_rpm_protocol_init(void);

/* Sends the votes that were put off: next-active votes past the 800-byte
 * budget go to the active set (the last one waited for), then deferred
 * sleep votes to the sleep set; the budget starts again. Call it before
 * syncing the next-active set. */
void npa_rpm_flush_deferred(void);

#ifdef __cplusplus
}
#endif
