/*
 * Message loop of the device application: producers anywhere post a kind
 * and a payload (copied); one thread, "blv_loop_thread", hands each to the
 * registered handler, times it and keeps the last 96 in a history.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t blv_msg_id;
#define OEM_UART_REV_MSG 0u
#define OEM_SMS_REV_MSG 1u
#define OEM_AT_CMD_MSG 9u
#define OEM_UDP_RECEIVE_DATA 6u
#define OEM_HEART_BEAT_MSG 29u
#define OEM_VIRTUAL_AT_RSP_MSG 27u
#define OEM_UART_INPUT_DATA_MSG 26u
#define OEM_CAN_INPUT_DATA_MSG 34u
#define OEM_ADC_READ_RSP 14u
#define OEM_MCU_INPUT_DATA_MSG 36u
#define OEM_DM_SESSION_STATE_MSG 20u
#define BLV_HTTP_MSG 42u
#define BLV_MSG_INVALID_MAX 43u

#define BLV_LOOP_DEPTH 96u
#define BLV_SMS_TEXT_BYTES 4096u
#define BLV_SMS_PAYLOAD_BYTES 4160u

/* enqueue results */
#define BLV_LOOP_OK 0
#define BLV_LOOP_FULL 1
#define BLV_LOOP_BAD_ARGUMENT 3
#define BLV_LOOP_NO_MEMORY 4
#define BLV_LOOP_NOT_READY 5

/* One queued or handled message. */
typedef struct blv_loop_msg {
    blv_msg_id id;
    uint32_t length;
    uint32_t enqueue_ms, begin_ms, end_ms;
    uint32_t reserved[2];
    void *payload;   /* the loop's copy; null when length is 0 */
} blv_loop_msg;

typedef void (*blv_loop_handler)(blv_msg_id id, void *payload, uint32_t length);

/* The handler's view of a received datagram. */
typedef struct blv_udp_recv_view {
    uint16_t socket_index;
    uint16_t length;
    const uint8_t *data;
    uint32_t peer_address;
    uint16_t peer_port;
} blv_udp_recv_view;

/* The handler's view of a short message. */
typedef struct blv_sms_view {
    const char *text;
    const char *sender;
} blv_sms_view;

/* 1 when a handler's payload is the loop's record of pointers into the
 * message (a short message's or a datagram's view above), 0 when it is the
 * message's bytes themselves: a handler that passes messages on tells the
 * two apart by this, never by the kind and length alone. */
int blv_loop_view_is_record(const void *payload);

/* The kind's name; "BLV_MSG_INVALID_MAX" above 42. */
const char *blv_msg_name(blv_msg_id id);

int blv_loop_init(void);
int blv_loop_msg_enqueue(blv_msg_id id, const void *payload, uint32_t length);
int blv_loop_msg_callback_register(blv_loop_handler handler);
void blv_loop_msg_wait_done_enable(void);
/* The handler finished (wait-for-done mode). */
void at_msgHandleCallBack_dispatcher_done(void);
int blv_loop_msg_dump(void);
/* Copies the kind's name, cut to size and terminated, into buffer. */
char *msgid2str_buff(blv_msg_id id, char *buffer, uint32_t size);
/* Copies min(destination_size, source_length) bytes to destination: 0, or
 * -1 with nothing copied. A kernel-side caller's destination is its own
 * memory; a module's must lie wholly in that module's memory. */
int blv_copy_to_user(void *destination, uint32_t destination_size, const void *source, uint32_t source_length);

/* The heartbeat: "OEM_HEART_BEAT_MSG" every second with the uptime. */
int blv_heartbeat_start(void);
void blv_heartbeat_stop(void);
void at_msgHandleCallBackStart(blv_loop_handler handler);
void at_msgHandleCallBackStop(void);

/* The queue's and the history's dumps, printed now (the loop thread prints
 * them on a dump request when "blv_msg_queue_debug" is on). */
void blv_loop_dump_queued(void);
void blv_loop_dump_handled(void);
/* The history's dump a line at a time to out(line, context), oldest
 * message first; for the control commands. */
void blv_loop_history_each(void (*out)(const char *line, void *context), void *context);

#ifdef __cplusplus
}
#endif
