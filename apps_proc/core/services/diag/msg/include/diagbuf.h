/*
 * The diagnostic output ring and its framing.
 *
 * Every message, log and event packet for the host is first written into one
 * 64 KB ring. Producers in any thread allocate a record, fill it and commit
 * it without a lock (compare-and-swap on head); one drainer reads committed
 * records in order, expands terse packets through the registered expanders
 * and frames them into transmit items, in the HDLC form (escapes, CRC-16) or
 * the non-HDLC form (0x7E, version 1, length, payload, 0x7E).
 *
 * The HDLC encoder (command responses, and the host port's re-framing of the
 * ring's output) follows the framing flags: HDLC while HDLC encoding is on
 * (as at start); with it off, {0x7E, 16-bit length, payload, 0x7E}; while
 * non-HDLC mode is on, the non-HDLC form. Non-HDLC mode is armed by the
 * switch command and turns on once the encoder has closed that command's
 * response {75, 18, 536, 1, 0}, which itself still leaves in HDLC.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DIAGBUF_SIZE 0x10000u
#define DIAGBUF_MAX_PAYLOAD 6176u      /* larger allocations are refused */
#define DIAGBUF_MARGIN 320u            /* free bytes always kept */
#define DIAGBUF_COMMIT_THRESHOLD 8192u
#define DIAGBUF_TX_LIMIT 8191u         /* bytes per transmit item */
#define DIAGBUF_FRAME_OVERHEAD 150u

/* Allocation kinds (counted separately). */
#define DIAGBUF_KIND_LOG 1
#define DIAGBUF_KIND_MSG 2
#define DIAGBUF_KIND_EVENT 3           /* event reports: counted by the event service */

/* Record status (low nibble of header byte 0). */
#define DIAGBUF_UNCOMMIT 0
#define DIAGBUF_COMMIT 1
#define DIAGBUF_WRAP 2
#define DIAGBUF_HOLE 3
#define DIAGBUF_EMPTY_MARK 4

/* Drain results. */
#define DIAGBUF_DRAIN_EMPTY 0
#define DIAGBUF_DRAIN_STOPPED 1
#define DIAGBUF_DRAIN_BLOCKED 2

/* Piece states. */
#define DIAGBUF_PIECE_START 0
#define DIAGBUF_PIECE_CONT 1
#define DIAGBUF_PIECE_DONE 5

/* A run of bytes for the framer. first advances as bytes are framed; the
 * piece is used up when first > last. */
typedef struct diagbuf_piece {
    const uint8_t *first;
    const uint8_t *last;   /* inclusive */
    uint8_t state;         /* DIAGBUF_PIECE_* */
    uint8_t last_piece;    /* the frame closes after this piece */
    uint8_t hdlc;          /* 1 HDLC form, 0 non-HDLC form */
    uint8_t response;      /* 1 command-response items, 0 data items */
} diagbuf_piece;

/* An expander turns the ring form of a packet (the piece over the record's
 * payload) into its wire form and hands it to diagbuf_write_piece. It keeps
 * its own state across calls: 0 when the packet has been written, 2 when it
 * had to stop (it is called again with the same piece). */
typedef int (*diagbuf_expander_fn)(diagbuf_piece *record, uint8_t stream_mask);

/* A transmit item of the transport: the writer fills data[used..size). */
typedef struct diagbuf_tx_item {
    uint8_t *data;
    uint32_t size;
    uint32_t used;
} diagbuf_tx_item;

/* What the ring needs of the diagnostic task and its transport: the task
 * sets these (a test harness does without the task). Null members do
 * nothing; a null may_drain lets any thread drain, a null ready finds the
 * host there. */
typedef struct diagbuf_tx_ops {
    diagbuf_tx_item *(*last_item)(int response);  /* the pending chain's last item */
    diagbuf_tx_item *(*alloc)(int response);      /* a new item chained at the end */
    void (*send)(int response);                   /* sends (or frees) the chain */
    void (*signal_drain)(void);                   /* enough bytes committed */
    void (*start_drain_timer)(void);              /* a few bytes committed */
    int (*stop)(uint32_t stop_mask);              /* non-zero: the drain must stop */
    void (*sleep_ms)(uint32_t ms);                /* transmit throttle pause */
    int (*may_drain)(void);                       /* non-zero on the one drainer */
    int (*ready)(void);                           /* host connected, transport has room */
} diagbuf_tx_ops;

/* ---- producers -------------------------------------------------------- */
void diagbuf_init(void);
/* Until the diagnostic service marks itself initialised every allocation
 * fails. */
void diagbuf_set_service_initialized(int initialized);
int diagbuf_service_initialized(void);

/* Returns the payload (first byte the command code) or null. */
void *diagbuf_alloc(uint8_t code, uint32_t length, uint32_t reserve, uint8_t kind,
                    uint8_t companion, uint8_t pair);
/* A log packet with an id: one slot of length + 16 bytes (kind log) holds
 * the 8-byte id record {code, 1, 1, 0, 32-bit id} (companion class 1) and,
 * 12 bytes further, the packet of length bytes (companion class 2), whose
 * payload is returned. Shortening it to 0 makes holes of both; each record
 * is committed on its own. Null as diagbuf_alloc. */
void *diagbuf_alloc_pair(uint8_t code, uint32_t length, uint32_t id);
/* The same for another allocation kind. */
void *diagbuf_alloc_pair_kind(uint8_t code, uint32_t length, uint32_t id, uint8_t kind);
/* What a payload is in its pair: 0 a record on its own, 1 the id record,
 * 2 the packet that follows it. */
int diagbuf_pair_part(const void *payload);
/* The id record that precedes a pair's second payload, or null when the
 * payload is not the second record of a pair. */
void *diagbuf_pair_first(void *second);
/* New length 0 turns the record into a hole; a shorter length keeps the
 * record and leaves the rest as a hole. Lengths above the current one are
 * ignored. */
void diagbuf_shorten(void *payload, uint32_t new_length);
void diagbuf_commit(void *payload);
void diagbuf_set_stream_bits(void *payload, uint8_t stream_mask);
uint8_t diagbuf_get_stream_bits(const void *payload);

void diagbuf_set_commit_threshold(uint32_t bytes);
void diagbuf_set_tx_throttle(uint32_t bytes, uint32_t pause_ms);
/* 1 on success, 0 when the table is full. */
int diagbuf_register_expander(uint8_t code, diagbuf_expander_fn fn);
void diagbuf_set_tx_ops(const diagbuf_tx_ops *ops);

/* ---- framing flags ---------------------------------------------------- */
/* HDLC encoding on (non-zero, the start value) or off. */
void diagbuf_set_hdlc_on(int on);
int diagbuf_hdlc_on(void);
/* Arms the switch: non-HDLC mode turns on after the switch command's
 * response has been framed. */
void diagbuf_arm_nonhdlc_switch(void);
/* Leaves non-HDLC mode and drops an armed switch (the host went away, or
 * stopped sending valid non-HDLC frames). */
void diagbuf_leave_nonhdlc_mode(void);
int diagbuf_nonhdlc_mode(void);

/* ---- drainer (one thread only) ---------------------------------------- */
/* Frames committed records while the host is there and the transport has
 * room: 0 empty; 1 stopped with work left (a stop signal, or the host or
 * the transport went away); 2 the next record is not committed yet, no
 * transmit item was free, or the caller is not the drainer. */
int diagbuf_drain(uint32_t stop_mask);
/* 0 when the piece was written (state DONE), 2 when no item was available. */
int diagbuf_write_piece(diagbuf_piece *piece, uint8_t stream_mask);
/* diagbuf_write_piece for the records of a pair: the id record's first
 * byte becomes 152 and opens a frame that the packet after it continues
 * and closes (an id record not for stream 1 is consumed unwritten). */
int diagbuf_write_pair_piece(diagbuf_piece *piece, uint8_t stream_mask);
/* 1 while an id record's frame waits for the packet that closes it. */
int diagbuf_pair_open(void);
/* Frame as much of the piece as fits in [*out, out_end); both resume. */
void diagbuf_hdlc_encode(diagbuf_piece *piece, uint8_t **out, uint8_t *out_end);
void diagbuf_nonhdlc_encode(diagbuf_piece *piece, uint8_t **out, uint8_t *out_end);

/* ---- counters --------------------------------------------------------- */
typedef struct diagbuf_stats_type {
    uint32_t log_alloc_ok;
    uint32_t log_alloc_fail;
    uint32_t msg_alloc_ok;
    uint32_t msg_alloc_fail;
    uint32_t tx_items_taken;
    uint32_t tx_items_filled;
} diagbuf_stats_type;
void diagbuf_get_stats(diagbuf_stats_type *out);
/* Both kinds' allocation counters; one kind's (DIAGBUF_KIND_*); the
 * transmit item counters. */
void diagbuf_reset_alloc_stats(void);
void diagbuf_reset_kind_stats(uint8_t kind);
void diagbuf_reset_tx_stats(void);
/* Bytes between tail and head. */
uint32_t diagbuf_used(void);

#ifdef __cplusplus
}
#endif
