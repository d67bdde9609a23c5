/*
 * IPC router packets: chains of buffers. A packet is its first buffer; each
 * buffer holds used bytes at data inside an area of capacity bytes. Buffers
 * the router allocates keep headroom in front of the data so that headers
 * can be pushed without copying; a buffer may instead wrap memory the
 * router does not own, which its release function gives back when the
 * buffer is freed.
 *
 * Packets are owned by one holder at a time and are not locked; packet
 * queues are.
 */
#pragma once

#include <stdint.h>

#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IPC_ROUTER_PACKET_HEADROOM 32u       /* in front of data the router builds or copies */
#define IPC_ROUTER_PACKET_MAGIC 0xDEADBEEFu  /* integrity word of every live buffer */

/* Called once when a wrapping buffer is freed. */
typedef void (*ipc_router_release_fn)(void *arg);

typedef struct ipc_router_packet {
    struct ipc_router_packet *next;    /* next buffer of the chain */
    uint32_t used;                     /* bytes at data */
    uint8_t *data;
    uint8_t *area;                     /* start of the buffer's memory */
    uint32_t capacity;                 /* bytes from area */
    ipc_router_release_fn release;     /* wrapping buffers only */
    void *release_arg;
    struct ipc_router_packet *qnext;   /* packet queues (first buffers only) */
    uint32_t magic;                    /* IPC_ROUTER_PACKET_MAGIC */
} ipc_router_packet;

/* A buffer with headroom bytes in front and room for size bytes (rounded up
 * with the headroom to a multiple of 4); nothing used yet. Null when out of
 * memory. */
ipc_router_packet *ipc_router_packet_new(uint32_t headroom, uint32_t size);
/* A buffer over len bytes at data that the router does not own; release(arg)
 * runs when it is freed. Null when out of memory (release is not called). */
ipc_router_packet *ipc_router_packet_wrap(void *data, uint32_t len, ipc_router_release_fn release,
                                          void *arg);
/* A packet holding a copy of len bytes, with the standard headroom. */
ipc_router_packet *ipc_router_packet_from(const void *data, uint32_t len);

/* Puts len bytes in front: into the first buffer's headroom when it has
 * room, else into a new first buffer. 0, or -1 when out of memory (the
 * packet is unchanged). */
int32_t ipc_router_packet_push(ipc_router_packet **pkt, const void *bytes, uint32_t len);
/* Adds len bytes at the end: the last buffer's room first, then a new one.
 * *pkt may be null (a new packet). 0, or -1 when out of memory. */
int32_t ipc_router_packet_append(ipc_router_packet **pkt, const void *bytes, uint32_t len);
/* Takes up to len bytes from the front into dst (may be null), freeing the
 * buffers it empties; *pkt becomes null when nothing is left. The count
 * taken. */
uint32_t ipc_router_packet_pull(ipc_router_packet **pkt, void *dst, uint32_t len);
/* Keeps the first len bytes and frees what lies beyond. */
void ipc_router_packet_trim(ipc_router_packet *pkt, uint32_t len);
/* Copies up to len bytes from offset into dst without changing the packet;
 * the count copied. */
uint32_t ipc_router_packet_peek(const ipc_router_packet *pkt, uint32_t offset, void *dst, uint32_t len);
uint32_t ipc_router_packet_length(const ipc_router_packet *pkt);
/* The whole chain in one new buffer (standard headroom); null when out of
 * memory. */
ipc_router_packet *ipc_router_packet_copy(const ipc_router_packet *pkt);
/* Frees the chain (null is fine) and sets *pkt to null. A buffer whose
 * integrity word is wrong is counted before it is freed. */
void ipc_router_packet_free(ipc_router_packet **pkt);
/* Buffers found with a wrong integrity word so far. */
uint32_t ipc_router_packet_corrupt_count(void);

/* A FIFO of packets with its own mutex. */
typedef struct ipc_router_packet_queue {
    zvrt_mutex mutex;
    ipc_router_packet *head;
    ipc_router_packet *tail;
    uint32_t count;
} ipc_router_packet_queue;

void ipc_router_packet_queue_init(ipc_router_packet_queue *q);
/* Frees every packet left and the mutex. */
void ipc_router_packet_queue_deinit(ipc_router_packet_queue *q);
void ipc_router_packet_queue_put(ipc_router_packet_queue *q, ipc_router_packet *pkt);
/* Puts a packet back at the head. */
void ipc_router_packet_queue_put_head(ipc_router_packet_queue *q, ipc_router_packet *pkt);
/* Null when empty. */
ipc_router_packet *ipc_router_packet_queue_get(ipc_router_packet_queue *q);
uint32_t ipc_router_packet_queue_count(ipc_router_packet_queue *q);

#ifdef __cplusplus
}
#endif
