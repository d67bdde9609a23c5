/*
 * Data-call contexts with retries, for the LwM2M client: up to 12 contexts
 * over the data-call interface, each with its APN, credentials, IP family,
 * retry table and end-reason policy. The task "iot_dss" starts and stops
 * the calls, retries a failed start after the caller's intervals and waits
 * for network service before retrying; each context's callback hears of
 * the call through the events below.
 */
#pragma once

#include <stdint.h>

#include "zvapi_dss.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IOT_DSS_MAX_CTX 12

/* Events given to a context's callback. */
#define IOT_DSS_EVT_CONNECTED 1        /* connected, or reconfigured */
#define IOT_DSS_EVT_STOPPED 2          /* dropped after a stop the user asked for */
#define IOT_DSS_EVT_NO_SERVICE 4       /* the start waits for network service */
#define IOT_DSS_EVT_SERVICE_BACK 8     /* network service is back */
#define IOT_DSS_EVT_DROPPED 16         /* dropped otherwise, or a start failed */
#define IOT_DSS_EVT_NO_MORE_RETRIES 32 /* retries spent, or the end reason forbids them */

/* IP families of a context: 2 IPv4, 11 non-IP, any other value IPv6. */
#define IOT_DSS_FAMILY_IPV4 2
#define IOT_DSS_FAMILY_IPV6 10
#define IOT_DSS_FAMILY_NONIP 11

typedef struct iot_dss_ctx iot_dss_ctx;
typedef void (*iot_dss_cb)(iot_dss_ctx *ctx, void *user_data, uint32_t event);

/* A caller's request for a context. The callback and the APN are required
 * (an empty APN is a context of the modem's default APN); the strings and
 * the retry table are copied. */
typedef struct iot_dss_ctx_req {
    iot_dss_cb cb;
    const char *apn;
    const char *user;
    const char *password;
    uint8_t auth_type;          /* 0: none set */
    uint8_t reserved;           /* kept with the context */
    void *user_data;
    const uint32_t *retry_table;   /* intervals in seconds */
    uint32_t retry_count;
    uint8_t ip_family;
    uint16_t ce_reason_policy;  /* 0: never look at the call's end reason */
} iot_dss_ctx_req;

/* Packet statistics of every context in use, added up. */
typedef struct iot_dss_pkt_stats {
    uint32_t pkts_tx;
    uint32_t pkts_rx;
    uint64_t bytes_tx;
    uint64_t bytes_rx;
} iot_dss_pkt_stats;

/* Once: the task and its signal, lock and timer, and the data-call
 * interface. Later calls do nothing. 0, or -1 when something could not be
 * made. */
int iot_dss_init(void);
/* A context in the first free slot with a data-call handle and its
 * parameters set; null when no slot, no handle or a bad request. */
iot_dss_ctx *iot_dss_get_handle(const iot_dss_ctx_req *req);
void iot_dss_release_handle(iot_dss_ctx *ctx);
/* 0, or -1 when the context is not in use or has no handle. */
int iot_dss_start_datacall(iot_dss_ctx *ctx);
int iot_dss_stop_datacall(iot_dss_ctx *ctx);
zvapi_DSS_Hndl_t iot_dss_get_dss_handle(const iot_dss_ctx *ctx);
/* The first context in use of this APN and family: a new array of its
 * call's addresses (free()) and their count; for non-IP the count is 1 and
 * no array. Null when none matches or the call has no address. */
zvapi_DSS_Addr_Info_t *iot_dss_get_ip_info_by_apn(const char *apn, uint8_t ip_family, uint32_t *count);
zvapi_DSS_Addr_Info_t *iot_dss_get_ip_addr_info(iot_dss_ctx *ctx, uint32_t *count);
int iot_dss_get_pkt_stats(iot_dss_pkt_stats *out);
/* The call's interface name into buf (len >= 1): 0 or -1. */
int iot_dss_get_iface_name(iot_dss_ctx *ctx, char *buf, uint32_t len);
/* The network-access client's notice: service lost (0) or available (1). */
void iot_dss_nas_service_status(int status);

#ifdef __cplusplus
}
#endif
