/*
 * The diagnostic task "diag" and the control of the diagnostic service.
 *
 * The task brings the service up (heaps, output ring, message service,
 * command tables), replays the stored request files, and then does one
 * piece of work per wake-up: decode a received request and dispatch it,
 * send the queued responses, drain the output ring into the host port,
 * announce mask changes, feed the watchdog, and vote for the CPU while
 * there is diagnostic work. It is the ring's only drainer.
 *
 * Its host I/O goes through a host port (diag_host_port): the transport
 * registers one before the task starts.
 */
#pragma once

#include <stdint.h>

#include "diag_osal.h"
#include "diagbuf.h"
#include "diagpkt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- task signals ------------------------------------------------------ */
#define DIAG_RPT_SIG 0x00000001u            /* watchdog report timer */
#define DIAG_RX_SIG 0x00000002u             /* received data */
#define DIAG_TX_FLUSHED_SIG 0x00000004u     /* transport: its line sent what it was given */
#define DIAG_TX_EVENT_SIG 0x00000008u       /* transport: the host went away */
#define DIAG_EVENT_TIMER_SIG 0x00000010u    /* send pending event reports */
#define DIAG_DELAYED_RSP_SIG 0x00000040u    /* send queued delayed responses */
#define DIAG_DRAIN_SIG 0x00000080u          /* drain the output ring */
#define DIAG_SLEEP_SIG 0x00000100u          /* private sleep */
#define DIAG_RSP_SIG 0x00000200u            /* send queued responses */
#define DIAG_PORT_OPEN_SIG 0x00000800u      /* transport: host port opened */
#define DIAG_PORT_CLOSE_SIG 0x00001000u     /* transport: host port closed */
#define DIAG_THREAD_STARTED_SIG 0x00008000u
#define DIAG_EVENT_WORK_SIG 0x00010000u     /* event service work */
#define DIAG_INTERNAL_SIG 0x00020000u       /* see the internal bits */
#define DIAG_TX_READY_SIG 0x00040000u       /* transport ready */
#define DIAG_CTRL_SIG 0x00080000u           /* transport: control input */
#define DIAG_FLUSH_TIMEOUT_SIG 0x00100000u  /* start hand-shake time-out; ends a flush */
#define DIAG_DRAIN_TIMER_SIG 0x00200000u    /* drain timer expired */
#define DIAG_RESUME_SIG 0x00400000u
/* The bits of the main wait besides the caller's. */
#define DIAG_WAIT_MASK 0x012B1ADBu

/* ---- internal signal bits (raise DIAG_INTERNAL_SIG) ------------------- */
#define DIAG_INT_NONE 0x00000001u
#define DIAG_INT_FWD_MASKS 0x00000002u      /* send mask packets to the peripherals */
#define DIAG_INT_FWD_WORK 0x00000004u
#define DIAG_INT_REQ_WORK 0x00000008u       /* queued requests */
#define DIAG_INT_FLUSH_CALL 0x00000010u     /* flush, then a caller's function */
#define DIAG_INT_DRAIN_TIMER 0x00000200u    /* start the drain timer */
#define DIAG_INT_MASK_CHANGE 0x00000400u    /* announce mask changes */
#define DIAG_INT_FLUSH 0x00008000u          /* flush the output ring */
#define DIAG_INT_PERIPHERAL 0x00100000u
#define DIAG_INT_FLOW 0x01000000u

/* ---- connection word --------------------------------------------------- */
#define DIAG_CONN_HOST 0x01u       /* a valid request came from the host */
#define DIAG_CONN_FLUSHING 0x10u

/* Mask kinds of diag_mask_notify; activity kinds of diag_activity_vote. */
#define DIAG_MASK_EVENT 0u
#define DIAG_MASK_LOG 1u
#define DIAG_MASK_MSG 2u
#define DIAG_VOTE_WORK 0u          /* requests, responses, draining */
#define DIAG_VOTE_EVENT 1u
#define DIAG_VOTE_LOG 2u
#define DIAG_VOTE_MSG 3u

/* Events the service reports. */
#define DIAG_EVENT_STARTED 414u
#define DIAG_EVENT_DROP_RATE 2618u

/* ---- the host port ----------------------------------------------------- */
/* What the task needs of the transport that carries the host's traffic.
 * Output: transmit items chained per kind (priority 1: command responses,
 * HDLC-framed; 0: the ring's non-HDLC frames, which the transport frames
 * for the host); the chain goes out (or is freed) on send. Input: the next
 * received buffer of the host, kept until released; the transport calls
 * diag_signal_rx() when data arrives. */
typedef struct diag_host_port {
    diagbuf_tx_item *(*tx_last_item)(int priority);
    diagbuf_tx_item *(*tx_alloc)(int priority);
    void (*tx_send)(int priority);
    /* Non-zero while the host path can take output. Null: always. */
    int (*tx_ready)(void);
    const uint8_t *(*rx_get)(uint32_t *count);
    void (*rx_release)(const uint8_t *data);
    uint32_t (*rx_pending)(void);
    /* The transport's own work on the task: the port open, close and
     * control-input signals it raised (DIAG_PORT_OPEN_SIG ...). Null: none. */
    void (*task_work)(uint32_t sigs);
    /* The transport's share of the internal work: forwarding, flow and
     * the peripheral's mask packets (DIAG_INT_FWD_WORK, DIAG_INT_FLOW,
     * DIAG_INT_PERIPHERAL, DIAG_INT_FWD_MASKS). Null: none. */
    void (*internal_work)(uint32_t bit);
    /* Calls done (from any context) once what the port was given has left
     * its line; at once when nothing is open. Null: nothing to wait for. */
    void (*tx_flush)(void (*done)(void));
} diag_host_port;

/* Before the task starts; later registrations replace the port. */
void diag_host_port_register(const diag_host_port *port);

/* ---- the image-version packet ------------------------------------------ */
/* Start-up hook: when shared memory holds the image-version table (item 469,
 * at least 2048 bytes), registers its version packet, subsystem 99 command
 * 0: a 5-byte request whose byte 4 is 0 gets 2054 bytes {header, 16-bit
 * 2048, the table's first 2048 bytes}; another length error 21, another
 * byte 4 error 20. Without the item nothing is registered. */
void version_diagpkt(void);
/* Registers the packet (once) over the table at table (2048 bytes, kept by
 * the caller). */
void version_diagpkt_table_register(const uint8_t *table);

/* ---- the task ---------------------------------------------------------- */
/* Entry of the start-up task "diag"; never returns. */
void diag_task(uint32_t arg);
/* The service's start-up, run at the top of the task. The output ring and
 * message service are brought up here unless they are up already (a host
 * monitor may bring them up before the kernel to keep the start-up
 * messages). */
void diag_init(void);
/* The main loop: returns the signals when one of mask arrives; 0 runs for
 * ever. */
uint32_t diag_wait(uint32_t mask);
/* 1 on the diagnostic task. */
int diag_is_task(void);
/* The task's record: the services it runs (events, logs) define their
 * timers on its signals. */
osal_tcb_t *diag_task_tcb(void);
/* For tests: the service as never started (the chip and the kernel are
 * fresh for each test, the service's own records are not). */
void diag_reset_for_test(void);

void diag_set_internal_sigs(uint32_t bits);
void diag_clear_internal_sigs(uint32_t bits);
/* Sets the drain signal once until the task takes it (from an interrupt:
 * through a 1 ms timer). */
void diag_signal_drain(void);
void diag_signal_rx(void);
void diag_start_drain_timer(void);
void diag_stop_drain_timer(void);
/* 0 stops the timer. */
void diag_set_drain_timer_period(uint32_t ms);
uint32_t diag_drain_timer_period(void);
/* A one-shot timer on DIAG_SLEEP_SIG and a wait for it (the task only). */
void diag_sleep(uint32_t ms);

/* Kind 0 events, 1 logs, 2 messages: announced once per 60 ms as the
 * start-up events "diag:event_mask_change", "diag:log_mask_change" and
 * "diag:msg_mask_change". */
void diag_mask_notify(uint32_t kind);
/* Votes for the CPU (kinds 0..3) or withdraws the vote. */
void diag_activity_vote(uint32_t kind, int withdraw);
uint32_t diag_activity_votes(void);

typedef void (*diag_idle_fn)(void *param);
/* 1 registered (also when already there), 0 the 10 slots are taken. */
int diag_idle_register(diag_idle_fn fn, void *param);
int diag_idle_unregister(diag_idle_fn fn, void *param);

/* Copies a request for the task, which dispatches it with the callback:
 * 1, or 0 for no bytes, length 0 or no memory. */
int diag_queue_request(const void *bytes, uint32_t length, diagpkt_rsp_func_type cb,
                       void *cb_data);

/* 1 while diagnostic access is locked: protected commands answer 71. */
int diag_get_security_lock(void);
int diag_set_security_lock(int locked);

/* 1 when an activity kind 1..3 is voted, or the connection word has bit 2
 * or 3. */
int diag_is_busy(void);
uint32_t diag_connection(void);

/* Only stream 1 exists: other ids get a message and 1; 0 when set. */
int diag_set_stream(uint8_t stream);
uint8_t diag_get_stream(void);

/* The service's heaps. */
void *diag_req_alloc(uint32_t length);
void diag_req_free(void *p);
void *diag_rsp_alloc(uint32_t length);
void diag_rsp_free(void *p);
void *diag_event_alloc(uint32_t length);
void diag_event_free(void *p);

/* ---- the output ring's task-side operations ---------------------------- */
/* Drains everything now: message masks off, drain until empty or until
 * the time-out (ms, 0 none), send the queued responses, then the host
 * counts as gone. From another task it only asks the task to do it. */
void diagbuf_flush(uint32_t timeout_ms);
/* For a caller about to reset the chip, so that the host has the answers
 * it was given before the reset: asks the task to flush as diagbuf_flush
 * does (message output stops; what the ring holds and the committed
 * responses go to the host port), for at most timeout_ms, then to wait at
 * most timeout_ms again for the port's line to send it all, and then to
 * call done(data) on the task. 1 when asked; 0 for a time-out of 0, when
 * the task does not run or a call is pending already (done is not called). */
typedef void (*diag_flush_done_fn)(void *data);
int diag_flush_then_call(uint32_t timeout_ms, diag_flush_done_fn done, void *data);
/* Termination of start-up group 7: every commit wakes the drainer. */
void diagbuf_shutdown_cb(void);

/* ---- request files ----------------------------------------------------- */
#define DIAG_CFG_FILE ".DIAGCFG"
#define DIAG_IN_FILE ".DIAGIN"
#define DIAG_IN_TMP_FILE ".DIAGINTMP"
#define DIAG_IN_TMP_MAX 16384u

/* ---- settings ---------------------------------------------------------- */
/* The device-configuration device of the service's settings: "image_id"
 * (the image id of the subsystem commands made with tms_diag_make_entry)
 * and DIAG_ACCESS_CODE_PROP, the 8-byte access code; without it, or equal
 * to the unset value (eight 0xFF bytes), access is not locked. */
#define DIAG_SETTINGS_DEVICE "tms_diag"
#define DIAG_ACCESS_CODE_PROP "diag_access_code"
#define DIAG_ACCESS_CODE_LEN 8u

/* Fills a table entry whose codes are (image id x 256 + command). */
void tms_diag_make_entry(diagpkt_user_table_entry_type *entry, uint16_t command,
                         diagpkt_cmd_handler handler);
/* Answers a subsystem request with its own 4-byte header. */
void *tms_diag_send_ack(const void *request, uint16_t length);
int diagdiag_stub(void);

#ifdef __cplusplus
}
#endif
