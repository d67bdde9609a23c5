/*
 * Short messages (service 0x05, IDL 1.25): the C structures of the
 * messages the device application exchanges with the modem (routes, the
 * report of mobile-terminated messages, raw send, raw read, delete, the
 * service-centre address and the acknowledgement of a routed message). Numbers shared with the modem are
 * in zvmi_wms_ids.h.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zvmi_idl.h"
#include "zvmi_service_ids.h"
#include "zvmi_service_objects.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WMS_V01_SERVICE_OBJECT() \
    zvmi_wms_get_service_object(ZVMI_WMS_IDL_MAJOR, ZVMI_WMS_IDL_MINOR, ZVMI_OBJECT_LIBRARY_VERSION)

#define WMS_ROUTES_MAX_V01 10u
#define WMS_MESSAGE_MAX_V01 ZVMI_WMS_RAW_MAX
#define WMS_SMSC_ADDRESS_MAX_V01 ZVMI_WMS_SMSC_ADDRESS_MAX

/* Responses of requests that answer only their result. */
typedef struct wms_result_resp_msg_v01 {
    zvmi_response_type resp;
} wms_result_resp_msg_v01;

/* Request 0x01. */
typedef struct wms_set_event_report_req_msg_v01 {
    uint8_t report_mt_message_valid;
    uint8_t report_mt_message;
} wms_set_event_report_req_msg_v01;

/* A raw message: its format and bytes. */
typedef struct wms_raw_message_v01 {
    uint8_t format;
    uint32_t data_len;
    uint8_t data[WMS_MESSAGE_MAX_V01];
} wms_raw_message_v01;

/* Request 0x20 and its response. */
typedef struct wms_raw_send_req_msg_v01 {
    wms_raw_message_v01 raw_message;
} wms_raw_send_req_msg_v01;
typedef struct wms_raw_send_resp_msg_v01 {
    zvmi_response_type resp;
    uint8_t message_id_valid;
    uint16_t message_id;
} wms_raw_send_resp_msg_v01;

/* Where a message is stored. */
typedef struct wms_storage_index_v01 {
    uint8_t storage_type;
    uint32_t storage_index;
} wms_storage_index_v01;

/* Request 0x22 and its response. */
typedef struct wms_raw_read_req_msg_v01 {
    wms_storage_index_v01 message_memory_storage_identification;
    uint8_t message_mode_valid;
    uint8_t message_mode;
} wms_raw_read_req_msg_v01;
typedef struct wms_read_message_v01 {
    uint8_t tag_type;
    uint8_t format;
    uint32_t data_len;
    uint8_t data[WMS_MESSAGE_MAX_V01];
} wms_read_message_v01;
typedef struct wms_raw_read_resp_msg_v01 {
    zvmi_response_type resp;
    uint8_t raw_message_data_valid;
    wms_read_message_v01 raw_message_data;
} wms_raw_read_resp_msg_v01;

/* Request 0x24. */
typedef struct wms_delete_req_msg_v01 {
    uint8_t storage_type;
    uint8_t index_valid;
    uint32_t index;
    uint8_t tag_type_valid;
    uint8_t tag_type;
    uint8_t message_mode_valid;
    uint8_t message_mode;
} wms_delete_req_msg_v01;

/* Request 0x32: one route per message type and class. */
typedef struct wms_route_v01 {
    uint8_t message_type;
    uint8_t message_class;
    uint8_t route_storage;
    uint8_t receipt_action;
} wms_route_v01;
typedef struct wms_set_routes_req_msg_v01 {
    uint32_t route_list_tuple_len;
    wms_route_v01 route_list_tuple[WMS_ROUTES_MAX_V01];
} wms_set_routes_req_msg_v01;

/* Requests without fields (0x34). */
typedef struct wms_empty_msg_v01 {
    char unused;
} wms_empty_msg_v01;

/* Request 0x34's response and request 0x35: the service-centre address. */
typedef struct wms_get_smsc_address_resp_msg_v01 {
    zvmi_response_type resp;
    uint8_t smsc_address_valid;
    char smsc_address[WMS_SMSC_ADDRESS_MAX_V01 + 1];
} wms_get_smsc_address_resp_msg_v01;
typedef struct wms_set_smsc_address_req_msg_v01 {
    char smsc_address[WMS_SMSC_ADDRESS_MAX_V01 + 1];
} wms_set_smsc_address_req_msg_v01;

/* Request 0x37. Protocol 0 CDMA, 1 GSM/WCDMA. */
typedef struct wms_ack_information_v01 {
    uint32_t transaction_id;
    uint8_t message_protocol;
    uint8_t success;
} wms_ack_information_v01;
typedef struct wms_send_ack_req_msg_v01 {
    wms_ack_information_v01 ack_information;
} wms_send_ack_req_msg_v01;

/* Indication 0x01. */
typedef struct wms_transfer_route_mt_message_v01 {
    uint8_t ack_indicator;   /* 0: the modem waits for an acknowledgement */
    uint32_t transaction_id;
    uint8_t format;
    uint32_t data_len;
    uint8_t data[WMS_MESSAGE_MAX_V01];
} wms_transfer_route_mt_message_v01;
typedef struct wms_event_report_ind_msg_v01 {
    uint8_t mt_message_valid;
    wms_storage_index_v01 mt_message;
    uint8_t transfer_route_mt_message_valid;
    wms_transfer_route_mt_message_v01 transfer_route_mt_message;
    uint8_t message_mode_valid;
    uint8_t message_mode;
    uint8_t sms_on_ims_valid;
    uint8_t sms_on_ims;
} wms_event_report_ind_msg_v01;

#ifdef __cplusplus
}

static_assert(sizeof(wms_raw_message_v01) == 264 && offsetof(wms_raw_message_v01, data) == 8);
static_assert(sizeof(wms_storage_index_v01) == 8 && offsetof(wms_storage_index_v01, storage_index) == 4);
static_assert(sizeof(wms_read_message_v01) == 264 && offsetof(wms_read_message_v01, data_len) == 4);
static_assert(sizeof(wms_route_v01) == 4 && sizeof(wms_ack_information_v01) == 8);
static_assert(sizeof(wms_transfer_route_mt_message_v01) == 272 &&
              offsetof(wms_transfer_route_mt_message_v01, data_len) == 12);
static_assert(offsetof(wms_event_report_ind_msg_v01, transfer_route_mt_message) == 16 &&
              offsetof(wms_event_report_ind_msg_v01, message_mode_valid) == 288);
#endif
