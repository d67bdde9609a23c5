/*
 * The client's SMS wake-up: the user data of a mobile-terminated message,
 * the WAP push with its CoAP request, the hourly limits of SMS commands and
 * the client of the modem's short-message service.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lwm2m_uri_t lwm2m_uri_t;

/* The sender number of the last decoded message: at most 32 digits. */
#define LWM2M_SMS_NUMBER_MAX 32
const char *lwm2m_sms_number(void);

/* The user data (header included) of an SMS-DELIVER TPDU in a new heap
 * buffer (lwm2m_free) at *payload_out: its length, or -1 with *payload_out
 * null. smsc_absent 0: the PDU starts with the service-centre address. */
int get_sms_payload(const uint8_t *pdu, int length, uint8_t **payload_out, int smsc_absent);

/* A request carried by a wake-up push. */
typedef struct lwm2m_sms_request_t {
    lwm2m_uri_t *uri;      /* lwm2m_free; null when none */
    uint8_t *payload;      /* the POST payload to resource 8; lwm2m_free */
    size_t payload_len;
    uint8_t confirmable;
} lwm2m_sms_request_t;

/* The WAP push of a user data into *request: 0 with a URI, -1 else (then
 * *request holds nothing). Pushes for another application are dropped. */
int lwm2m_sms_parse_push(const uint8_t *data, size_t length, lwm2m_sms_request_t *request);
void lwm2m_sms_request_release(lwm2m_sms_request_t *request);

/* Rate-limit file of SMS commands: two 12-byte records, operation 0
 * factory reset, 1 registration update. */
#define LWM2M_SMS_RATE_FILE "/datatx/lwm2m/sms_rate"
#define LWM2M_SMS_OP_FACTORY_RESET 0
#define LWM2M_SMS_OP_REG_UPDATE 1
/* 1 allowed (and counted), 0 refused. */
int check_if_sms_rate_exceeded_and_update(int operation);

/* The client of the modem's short-message service. */
int iotapp_zvmi_wms_init(void);
void iotapp_zvmi_wms_release(void);
int iotapp_zvmi_wms_set_event_report(void);
int iotapp_zvmi_wms_send_ack(void);
/* The indication callback's work on a decoded report (for tests): fills
 * the SMS buffer and raises the SMS bit. */
struct wms_event_report_ind_msg_v01;
void lwm2m_sms_take_report(const struct wms_event_report_ind_msg_v01 *report);
/* 1 while the SMS buffer holds a message the client thread has not taken. */
int lwm2m_sms_waiting(void);
/* The push of a wake-up into the client's pending request: 0 with a URI. */
int parse_wms_message_received(const uint8_t *data, size_t length);
/* Reads the SMS buffer into the pending request: 0 with a request URI. */
int zvmi_wms_read_msg_req(void);

#ifdef __cplusplus
}
#endif
