/*
 * Device information for applications: identity strings, the cell and the
 * network, read from the modem's helper clients (iotapp_zvmi.h), a few
 * settings, change notifications to registered callbacks, and the device's
 * restart.
 *
 * Two generations side by side: the first with one "initialised" flag and
 * up to five plain callbacks, the second with client handles (at most
 * five), one callback each. Results are zvapi_Status_t values: 0, -1 the
 * source failed, -2 bad parameter or unknown id, -3 no memory, -4 no free
 * slot, -7 unknown handle, -13 not initialised.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVAPI_DEVICE_INFO_TEXT_MAX 128u
#define ZVAPI_DEVICE_INFO_LIST_MAX 5u
#define ZVAPI_DEVICE_INFO_CLIENTS_MAX 5u

/* Value types. */
#define ZVAPI_DEVICE_INFO_TYPE_INTEGER 1u
#define ZVAPI_DEVICE_INFO_TYPE_TEXT 2u
#define ZVAPI_DEVICE_INFO_TYPE_LIST 3u

/* Information ids with a change notification. */
#define ZVAPI_DEVICE_INFO_4G_SIG_STRENGTH_E 10u
#define ZVAPI_DEVICE_INFO_MCC_E 12u
#define ZVAPI_DEVICE_INFO_MNC_E 13u
#define ZVAPI_DEVICE_INFO_CELL_ID_E 17u
#define ZVAPI_DEVICE_INFO_NETWORK_IND_E 29u
#define ZVAPI_DEVICE_INFO_ROAMING_E 30u
#define ZVAPI_DEVICE_INFO_NETWORK_BEARER_E 35u
#define ZVAPI_DEVICE_INFO_LINK_QUALITY_E 36u
#define ZVAPI_DEVICE_INFO_TX_BYTES_E 37u
#define ZVAPI_DEVICE_INFO_RX_BYTES_E 38u
#define ZVAPI_DEVICE_INFO_LTE_OP_MODE_E 49u

typedef struct zvapi_Device_Info_t {
    uint8_t id;
    uint8_t type;
    union {
        struct {
            uint32_t low, high;               /* a 64-bit signed integer */
        } valueint;
        struct {
            char buf[ZVAPI_DEVICE_INFO_TEXT_MAX];
            uint32_t len;
        } valuebuf;
        struct {
            uint32_t buf[ZVAPI_DEVICE_INFO_LIST_MAX];
            uint32_t len;
        } valuelist;
    } u;
} zvapi_Device_Info_t;

typedef uint32_t zvapi_Device_Info_Hndl_t;
typedef void (*zvapi_Device_Info_Cb_t)(const zvapi_Device_Info_t *info);
typedef void (*zvapi_Device_Info_Cb2_t)(zvapi_Device_Info_Hndl_t handle, const zvapi_Device_Info_t *info);

/* Second generation. */
int32_t zvapi_Device_Info_Init2(zvapi_Device_Info_Hndl_t *handle);
int32_t zvapi_Device_Info_Get2(zvapi_Device_Info_Hndl_t handle, uint8_t id, zvapi_Device_Info_t *info);
int32_t zvapi_Device_Info_Set(zvapi_Device_Info_Hndl_t handle, uint8_t id, uint32_t len, const void *value);
int32_t zvapi_Device_Info_Set_Callback2(zvapi_Device_Info_Hndl_t handle, uint8_t id, zvapi_Device_Info_Cb2_t cb);
int32_t zvapi_Device_Info_Release2(zvapi_Device_Info_Hndl_t handle);
int32_t zvapi_Device_Info_Reset2(zvapi_Device_Info_Hndl_t handle);

/* First generation. */
int32_t zvapi_Device_Info_Init(void);
int32_t zvapi_Device_Info_Release(void);
int32_t zvapi_Device_Info_Get(uint8_t id, zvapi_Device_Info_t *info);
int32_t zvapi_Device_Info_Set_Callback(uint8_t id, zvapi_Device_Info_Cb_t cb);
int32_t zvapi_Device_Info_Reset(void);

/* Notifications from the helper clients: an integer for the network
 * indication (id 29), or a whole record; the plain names reach the first
 * generation's functions, the names ending in 2 the second generation's
 * clients. */
void device_info_notify_value(int32_t value);
void device_info_notify_value2(int32_t value);
void device_info_notify_record(const zvapi_Device_Info_t *info);
void device_info_notify_record2(const zvapi_Device_Info_t *info);
/* A notification of the modem's helpers: id and its value as text (at
 * most 15 characters kept), to both generations. */
void device_info_post_text(uint8_t id, const char *text);

/* The module calls 66348..66357 (a module's client, its reads, settings,
 * callback and restart; records for a module land in the memory it
 * registered under its handle and application type 8), and the start-up
 * init that binds them. */
int32_t zvapi_device_info_dispatch(uint32_t id, uint32_t w0, uint32_t w1, uint32_t a0, uint32_t a1, uint32_t a2,
                                   uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8,
                                   uint32_t a9);
void register_zvapi_device_info_txm2(void);

/* Start-up task "init_device_info_services_task": the helper clients
 * opened, the service ready. */
void init_device_info_services_task(uint32_t arg);

#ifdef __cplusplus
static_assert(sizeof(zvapi_Device_Info_t) == 136);
}
#endif
