/*
 * The SMS service of the device application: texts sent for the customer
 * module as SMS-SUBMIT PDUs through the modem's short-message service, and
 * received messages read, decoded, joined when they are parts of one
 * message, deleted from the modem and posted to the message loop as
 * OEM_SMS_REV_MSG (4,160 bytes: the text from byte 0, one byte per
 * character, the sender from byte 4,096). The thread "sms_thread" does the
 * reading; sent and received counts go to "/belvra_cfg/sms.conf" as
 * "sms_tx" and "sms_rx".
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zvmi_client.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SMS_RECV_QUEUE_NAME "sms receive mq"
#define SMS_RECV_PDU_CHARS 349u
#define SMS_SEND_PDU_BYTES 1024u

/* A stored message reported by the modem, as the thread reads it. */
typedef struct sms_recv_record {
    uint32_t storage_index;
    uint32_t format;          /* the report's transfer-route format, 0 when absent */
    uint32_t on_ims;
    char pdu[352];            /* hexadecimal, at most 349 characters and a zero */
} sms_recv_record;

/* One PDU to send. */
typedef struct sms_send_record {
    uint32_t length;                  /* octets without the service-centre octet */
    char pdu[SMS_SEND_PDU_BYTES];     /* hexadecimal, zero-terminated */
    uint32_t cdma;                    /* 0 for every message sent here */
} sms_send_record;

/* Results of sms_recv_info_queue_send. */
#define SMS_QUEUE_OK 0
#define SMS_QUEUE_FULL 1
#define SMS_QUEUE_NULL_RECORD 3
#define SMS_QUEUE_NO_MEMORY 4
#define SMS_QUEUE_MISSING 5

/* Starts "sms_thread": 0, or -1. */
int sms_app_init(void);
/* The thread's body. */
void sms_app_main(uint32_t unused);
/* Shutdown slot 1: deletes the receive queue, which ends the thread. 0, or -1. */
int sms_app_stop(uint32_t reason);
/* Opens the short-message client, sets the routes and the report: 0, or an error. */
int register_sms_service(void);

/* Module calls. 1 sent, 0 failed. */
int at_sendMessage(const char *number, const char *text);
/* 0 the card's store, 1 the modem's non-volatile store, 2 both: 1 when a
 * delete request went out, 0 otherwise. */
int at_DeleteAllSMS(uint8_t storage);

int zvz7k_request_send_sms(const sms_send_record *record);
void zvz7k_request_get_sms_from_buf(sms_recv_record *record);
/* Index -1 deletes by tag. 1 sent, 0 not. */
int zvz7k_del_sms_request(int32_t index, uint32_t storage_type, uint32_t tag);
int sms_recv_info_queue_send(const sms_recv_record *record, uint32_t length);

/* The short-message client's indications (the modem's report of a new
 * message); any bytes are decoded with the service's tables first. */
void zvmi_ind_wms(zvmi_client_type handle, uint32_t msg_id, const void *buffer, uint32_t length, void *data);

/* The low byte of each "%04x" group of text (length characters) into
 * output, zero-terminated: output holds length / 4 + 1 bytes. */
void ucs2str_to_ascii(const char *text, size_t length, char *output);

#ifdef __cplusplus
static_assert(sizeof(sms_recv_record) == 364, "received-message record");
static_assert(sizeof(sms_send_record) == 1032, "send record");
}
#endif
