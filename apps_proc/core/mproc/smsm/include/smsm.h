/*
 * Shared state bits (SMSM): one 32-bit state word per processor entry in a
 * shared table, and a matrix of masks saying which bits of which entry each
 * processor wants to be interrupted for. This processor is SMSM host 0 and
 * writes only its own entry (0); clients watch bits of any entry through
 * callbacks, which run in a deferred-service worker with the SMSM lock held
 * (a callback may call SMSM again).
 *
 * Entries are 0 to 7; an entry beyond the table or beyond 7 is a fatal
 * error, and so is changing an entry another processor owns.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SMSM_APPS_STATE 0u
#define SMSM_MODEM_STATE 1u
#define SMSM_MAX_ENTRIES 8u

/* Bits this system gives a meaning, named after what they mean here. */
#define SMSM_STARTED 0x00000001u            /* SMSM is up on the entry's host */
#define SMSM_MUX_POWER_REQUEST 0x00000002u  /* the multiplexer's power request toggle */
#define SMSM_SMD_UP 0x00000008u             /* SMD is up on the entry's host */
#define SMSM_IN_ERROR 0x00000040u           /* the host met a fatal error */
#define SMSM_MUX_POWER_ACK 0x00000800u      /* acknowledgement of the power toggle */
#define SMSM_GOING_DOWN 0x00040000u         /* the chip is about to be reset or powered off */
#define SMSM_LOOPBACK_REQUEST 0x00800000u   /* start the SMD loopback server */
#define SMSM_STARTED_FROM_RESET 0x08000000u /* set with SMSM_STARTED on a fresh entry */

/* Called (entry, old state, new state, data) for a change of watched bits. */
typedef void (*smsm_cb_type)(uint32_t entry, uint32_t old_state, uint32_t new_state, void *data);

/* Start-up hook "smsm". */
void smsm_init(void);

/* The entry's state word. Fatal before start-up. */
uint32_t smsm_state_get(uint32_t entry);
/* (state & ~clear_mask) | set_mask, for this processor's entry only; the
 * other processors whose masks cover a changed bit are interrupted and the
 * local callbacks run. */
void smsm_state_modify(uint32_t entry, uint32_t clear_mask, uint32_t set_mask);
void smsm_state_set(uint32_t entry, uint32_t bits);
void smsm_state_clear(uint32_t entry, uint32_t bits);

/* 1: a new record; 2: merged into the record with the same callback and
 * data (masks ORed). */
uint32_t smsm_cb_register(uint32_t entry, uint32_t mask, smsm_cb_type cb, void *data);
/* 0: none found; 1: bits removed, record kept; 2: record removed. */
uint32_t smsm_cb_deregister(uint32_t entry, uint32_t mask, smsm_cb_type cb);

/* flag set: this processor's host; 0: the other end of the apps-modem pair
 * (1 for host 0, 0 for host 1), 9 for any other host. Fatal before
 * start-up. */
uint32_t smsm_get_host(uint32_t flag);
/* The fatal-error path: clears bits in this processor's entry and sets
 * SMSM_IN_ERROR without the lock or local callbacks, then interrupts the
 * watching processors. Nothing before start-up. */
void smsm_state_set_on_error(uint32_t bits);
/* The last state seen of an entry. */
uint32_t smsm_state_get_cached(uint32_t entry);

#ifdef __cplusplus
}
#endif
