/*
 * The CDC function driver: the engine under the ACM, OBEX and ECM function
 * drivers, and the interface the adaptation layers use. An adaptation layer
 * fills a cdc_init_info and its callbacks when the core creates a function
 * instance, then reads, writes and answers encapsulated commands; it never
 * sees USB requests. Everything runs under the stack's giant lock.
 */
#pragma once

#include <stdint.h>

#include "jslave_fd.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cdc_ctx cdc_ctx;

/* Transfer status of every completion. */
#define CDC_TRANSFER_OK 0
#define CDC_TRANSFER_CANCELLED 1
#define CDC_TRANSFER_ERROR (-1)

/* cdc_init_info flags. */
#define CDC_INIT_ZERO_COPY 0x0001u        /* requests use the caller's buffers */
#define CDC_INIT_SINGLE_IFACE 0x0002u
#define CDC_INIT_VENDOR_SPECIFIC 0x0004u  /* class 0xFF with the given subclass and protocol */
#define CDC_INIT_NO_FUNC_DESC 0x0008u
#define CDC_INIT_NO_ALT0 0x0010u          /* no empty alternate setting 0 on the data interface */
#define CDC_INIT_NO_IAD 0x0020u
#define CDC_INIT_STD_ECM 0x0100u
#define CDC_INIT_CONTROL_ONLY 0x0200u     /* no bulk endpoints */
#define CDC_INIT_TRACE 0x0400u            /* OBEX: no bulk OUT */
#define CDC_INIT_UL_NO_HW_DMA 0x0800u
#define CDC_INIT_BULK_IN_ONLY 0x1000u

typedef struct cdc_init_info {
    uint16_t flags;
    uint16_t max_segment;        /* largest transfer per request; 0 no limit */
    uint8_t force_zlp;
    uint8_t if_num;              /* 0xFF: the core chooses */
    const char *ctrl_string;
    const char *data_string;
    uint8_t subclass;            /* with CDC_INIT_VENDOR_SPECIFIC */
    uint8_t protocol;
    /* ACM: bit 0 comm features, bit 1 line coding / control lines / serial
     * state, bit 2 SEND_BREAK, bit 3 NETWORK_CONNECTION, bits 4-5 call
     * management. */
    uint8_t acm_capabilities;
    /* ECM */
    const char *mac_text;
    uint32_t eth_statistics;     /* bitmap of the statistics offered */
    uint16_t mc_filters;
    uint8_t power_filters;
} cdc_init_info;

/* The line coding record (7 bytes on the wire). */
typedef struct cdc_line_coding {
    uint32_t rate;
    uint8_t stop_bits;           /* bCharFormat */
    uint8_t parity;
    uint8_t data_bits;
} cdc_line_coding;

typedef struct cdc_acm_callbacks {
    int (*set_comm_feature)(uint8_t selector, uint16_t value, void *app);
    int (*get_comm_feature)(uint16_t selector, uint16_t *value, void *app);
    int (*clear_comm_feature)(uint16_t selector, void *app);
    int (*set_line_coding)(const cdc_line_coding *coding, void *app);
    int (*get_line_coding)(cdc_line_coding *coding, void *app);
    int (*set_control_line_state)(uint16_t value, void *app);
    int (*send_break)(uint16_t value, void *app);
    void (*get_comm_feature_done)(int status, void *app);
    void (*get_line_coding_done)(int status, void *app);
    void (*network_connection_done)(int status, void *app);
    void (*serial_state_done)(int status, void *app);
} cdc_acm_callbacks;

typedef struct cdc_ecm_callbacks {
    int (*set_multicast_filters)(const uint8_t *data, uint16_t count, void *app);
    int (*set_power_filter)(uint16_t filter, uint16_t length, uint16_t mask_size, const uint8_t *mask,
                            const uint8_t *pattern, void *app);
    int (*get_power_filter)(uint16_t filter, uint16_t *active, void *app);
    int (*set_packet_filter)(uint16_t bitmap, void *app);
    int (*get_statistics)(uint32_t feature_bit, uint32_t *value, void *app);
    int (*set_control_line_state)(uint16_t value, void *app);
    void (*get_power_filter_done)(int status, void *app);
    void (*get_statistics_done)(int status, void *app);
    void (*network_connection_done)(int status, void *app);
    void (*speed_change_done)(int status, void *app);
} cdc_ecm_callbacks;

typedef struct cdc_app_callbacks {
    void (*enabled)(void *app);
    void (*disabled)(void *app);
    void (*uninit)(void *app);
    int (*encap_command)(const uint8_t *buffer, uint32_t length, void *app);
    void (*encap_response_complete)(int status, uint32_t sent, void *app);
    void (*read_complete)(int status, void *buffer, uint32_t bytes, int short_packet, void *app);
    void (*read_multi_complete)(const int *statuses, void *const *buffers, const uint32_t *bytes,
                                uint32_t count, void *app);
    void (*write_complete)(int status, void *buffer, void *app);
    void (*write_multi_complete)(const int *statuses, void *const *buffers, const uint32_t *bytes,
                                 uint32_t count, void *app);
    int (*resumed)(void *app, cdc_ctx *ctx);
    cdc_acm_callbacks acm;
    cdc_ecm_callbacks ecm;
    /* OBEX: every class request. */
    int (*request)(void *app, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint16_t wLength);
} cdc_app_callbacks;

/* The adaptation layer's part of an instance's creation: fills info and
 * callbacks and gives its instance handle. 0, or a negative code that fails
 * the function's creation. */
typedef int (*cdc_app_init_fn)(cdc_ctx *ctx, cdc_init_info *info, cdc_app_callbacks *callbacks, void **app);

/* ---- data path (0 or a negative code) ---------------------------------------- */
int cdc_write(cdc_ctx *ctx, void *buffer, uint32_t size);
int cdc_write_multiple(cdc_ctx *ctx, void *const *buffers, const uint32_t *sizes, uint32_t count,
                       uint32_t timeout_ms);
/* As cdc_write_multiple, and the write's completion is reported as soon as
 * the host has taken its last request. Other writes are seen done only when
 * cdc_handle_tx_completion (or a later interrupt) looks; a sender whose
 * window of writes is full asks for this one. */
int cdc_write_multiple_notify(cdc_ctx *ctx, void *const *buffers, const uint32_t *sizes, uint32_t count,
                              uint32_t timeout_ms);
int cdc_read(cdc_ctx *ctx, void *buffer, uint32_t size);
int cdc_read_multiple(cdc_ctx *ctx, void *const *buffers, const uint32_t *sizes, uint32_t count,
                      uint32_t timeout_ms);
int cdc_handle_tx_completion(cdc_ctx *ctx);
int cdc_abort_write(cdc_ctx *ctx);
int cdc_abort_read(cdc_ctx *ctx);
/* Hardware-driven transfer on the bulk IN endpoint: the controller's
 * data-buffer manager endpoint dbm_ep drains the USB BAM consumer pipe of
 * that number into it, with no completions. 0, -6 without a bulk IN pipe,
 * or the core's error. */
int cdc_sps_read_write_infinite(cdc_ctx *ctx, uint8_t dbm_ep);

/* ---- encapsulated responses and notifications ---------------------------------- */
/* buffer: a 4-byte sequence number, then length bytes of response. */
int cdc_send_encap_response(cdc_ctx *ctx, const void *buffer, uint32_t length);
int cdc_resend_response_available(cdc_ctx *ctx);
int cdc_get_encap_state(cdc_ctx *ctx);

/* ACM and ECM notifications: 0, -6 no pipe, -1 capability missing, -12. */
int acm_notify_serial_state(cdc_ctx *ctx, uint16_t state);
int acm_notify_network_connection(cdc_ctx *ctx, int connected);
int ecm_notify_network_connection(cdc_ctx *ctx, int connected);
int ecm_notify_speed_change(cdc_ctx *ctx, uint32_t upstream, uint32_t downstream);

/* State an application or a test may read. */
int cdc_is_enabled(cdc_ctx *ctx);
core_ctx *cdc_get_core(cdc_ctx *ctx);
const cdc_init_info *cdc_get_init_info(cdc_ctx *ctx);

/* The locked interface of the adaptation layers (one USB core). */
int hsu_cdc_fd_api_read(cdc_ctx *ctx, void *buffer, uint32_t size);
int hsu_cdc_fd_api_write(cdc_ctx *ctx, void *buffer, uint32_t size);
int hsu_cdc_fd_api_send_encap_response(cdc_ctx *ctx, const void *buffer, uint32_t length);
int hsu_cdc_fd_api_abort_read(cdc_ctx *ctx);
int hsu_cdc_fd_api_abort_write(cdc_ctx *ctx);
uint32_t hsu_cdc_fd_api_get_core_count(void);

#ifdef __cplusplus
}
#endif
