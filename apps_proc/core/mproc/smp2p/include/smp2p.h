/*
 * Shared-memory point-to-point state (SMP2P): for each remote host, an
 * outbound table that this processor writes and an inbound table that the
 * remote writes, each holding up to 16 named 32-bit entries. A version and
 * feature handshake opens a pair; writers create entries by name, readers
 * register for names and wait for changes.
 *
 * Remote hosts are 1 to 6 (1 the modem, 6 the power processor). Host 0
 * would be a local loopback pair, which nothing in this system sets up:
 * every call on it is refused with SMP2P_EINVAL.
 */
#pragma once

#include <stdint.h>

#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SMP2P_NAME_LEN 16u
#define SMP2P_MAX_ENTRIES 16u
#define SMP2P_MAX_HOSTS 7u

/* Results. */
enum {
    SMP2P_OK = 0,
    SMP2P_ENOMEM = -1,
    SMP2P_EINVAL = -2,
    SMP2P_ENOTOPEN = -3,     /* create: pending until the pair opens */
    SMP2P_ETOOMANY = -4,
    SMP2P_EINUSE = -5,
    SMP2P_EPENDING = -6,     /* register: pending until the entry exists */
};

/* smp2p_modify_ex flags. */
#define SMP2P_FLAG_NO_INTERRUPT 0x1u
#define SMP2P_FLAG_NO_LOCK 0x2u   /* the fatal-error path */

/* ---- list: an element's first word is its next pointer ---------------- */
typedef struct smp2p_list {
    void *first;
    void *last;
    uint32_t count;
} smp2p_list;

void smp2p_list_init(smp2p_list *list);
void smp2p_list_append(smp2p_list *list, void *element);
/* Before the first element for which before(new, element) is non-zero; at
 * the tail when there is none. */
void smp2p_list_insert(smp2p_list *list, void *element, int (*before)(void *new_element, void *element));
/* 0, or -1 when the element is not on the list. */
int32_t smp2p_list_remove(smp2p_list *list, void *element);
void *smp2p_list_first(const smp2p_list *list);
void *smp2p_list_next(const void *element);
uint32_t smp2p_list_count(const smp2p_list *list);
/* Moves every element of from to the end of to; from is left empty. */
void smp2p_list_move(smp2p_list *from, smp2p_list *to);

/* ---- contexts ---------------------------------------------------------- */
#define SMP2P_DIR_OUTBOUND 1u
#define SMP2P_DIR_INBOUND 2u

typedef struct smp2p_wait_block {
    zvrt_mutex mutex;
    zvrt_signal signal;
    zvrt_signal *raise;      /* the signal a change raises: its own or a waiter's */
    uint32_t event_pending;
    uint32_t waiting;
} smp2p_wait_block;

typedef struct smp2p_context {
    struct smp2p_context *next;   /* list link */
    uint16_t remote_host;
    uint16_t direction;
    char name[SMP2P_NAME_LEN];
    int32_t index;                /* -1 until the entry exists */
    uint32_t last_value;
    smp2p_wait_block wait;
} smp2p_context;

/* Start-up hook "smp2p". */
void smp2p_init(void);

/* Creates the outbound entry name towards host: SMP2P_OK when the pair is
 * open; SMP2P_ENOTOPEN when it is created (and the context signalled) once
 * the pair opens; -2, -4, -5, -1 as listed above. */
int32_t smp2p_create(smp2p_context **context, uint32_t host, const char *name);
/* Registers for the remote's entry name: SMP2P_OK when it exists (the
 * context holds its value and is signalled once); SMP2P_EPENDING until the
 * remote creates it (then the context is signalled); -2, -4, -5, -1. */
int32_t smp2p_register(smp2p_context **context, uint32_t host, const char *name);

/* Outbound entries: 0; -2 invalid context; -3 pair not open. */
int32_t smp2p_write(smp2p_context *context, uint32_t value);
int32_t smp2p_modify(smp2p_context *context, uint32_t clear_mask, uint32_t set_mask);
int32_t smp2p_modify_ex(smp2p_context *context, uint32_t clear_mask, uint32_t set_mask,
                        uint32_t flags);
/* Inbound entries: the current value; 0, -2, -3. */
int32_t smp2p_read(smp2p_context *context, uint32_t *value);
int32_t smp2p_read_ex(smp2p_context *context, uint32_t *value, uint32_t flags);

/* Waits until the context is signalled. */
void smp2p_wait(smp2p_context *context);
/* Waits until one of count contexts is signalled: 0 with its index; -2 for
 * a null list or index or a count of 0. */
int32_t smp2p_wait_multiple(smp2p_context **contexts, uint32_t count, uint32_t *index);

/* The pair's event log (16 records in this processor's memory). */
void smp2p_log_event(uint32_t event, uint32_t host, uint32_t data1, uint32_t data2, uint32_t flags);
void smp2p_os_free(void *block);

#ifdef __cplusplus
}
#endif
