/*
 * The MQTT client interface: a context per connection with a broker,
 * connect, publish, subscribe, unsubscribe, disconnect, the received
 * publish's header, the last error and the extended options.
 *
 * This firmware carries no MQTT client: every operation answers
 * ZVAPI_NET_MQTT_NOT_SUPPORTED (-8) and writes nothing, not even the
 * context handle of zvapi_Net_MQTT_New.
 */
#pragma once

#include <stdint.h>

#include "net_ssl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZVAPI_NET_MQTT_NOT_SUPPORTED (-8)

typedef uint32_t zvapi_Net_MQTT_Hdl_t;   /* 0: no context */

/* A socket option the connection sets on its socket. */
typedef struct {
    int32_t level;
    int32_t option_name;
    void *option_value;
    uint32_t option_size;
} zvapi_Net_MQTT_Sock_Opt_t;

/* Connection settings; addresses are socket address records (16 bytes for
 * IPv4, 28 for IPv6) in a 36-byte field, ports in network order. */
typedef struct {
    uint8_t local[36];
    uint8_t remote[36];
    uint8_t nonblocking_connect;
    uint8_t client_id[128];
    uint32_t client_id_len;
    uint32_t keepalive_duration;
    uint8_t clean_session;
    const uint8_t *will_topic;
    uint32_t will_topic_len;
    const uint8_t *will_message;
    uint32_t will_message_len;
    uint8_t will_retained;
    uint8_t will_qos;
    const uint8_t *username;
    uint32_t username_len;
    const uint8_t *password;
    uint32_t password_len;
    uint32_t connack_timed_out_sec;
    uint32_t sock_options_cnt;
    zvapi_Net_MQTT_Sock_Opt_t *sock_options;
#ifdef __cplusplus
    net_ssl::zvapi_Net_SSL_Config_t ssl_cfg;
#else
    uint8_t ssl_cfg[96];
#endif
    const char *ca_list;
    const char *cert;
} zvapi_Net_MQTT_Config_t;

/* Extended options. */
enum { ZVAPI_NET_MQTT_EXT_SEC_MODE = 0, ZVAPI_NET_MQTT_EXT_PSK_TABLE = 1, ZVAPI_NET_MQTT_EXT_PASS_HEADER = 2 };

typedef struct {
    const uint8_t *topic;
    uint32_t topic_len;
} zvapi_Net_MQTT_Topic_t;

typedef struct {
    uint32_t dup;
    uint32_t qos;
    uint32_t retained;
    uint16_t msg_id;
    const uint8_t *payload;
    uint32_t payload_len;
} zvapi_Net_MQTT_Publish_Header_t;

typedef struct {
    uint8_t category;
    int32_t code;
} zvapi_Net_MQTT_Error_t;

typedef void (*zvapi_Net_MQTT_Connect_CB_t)(zvapi_Net_MQTT_Hdl_t ctx, int32_t reason);
typedef void (*zvapi_Net_MQTT_Subscribe_CB_t)(zvapi_Net_MQTT_Hdl_t ctx, int32_t reason, const uint8_t *topic);
typedef void (*zvapi_Net_MQTT_Message_CB_t)(zvapi_Net_MQTT_Hdl_t ctx, int32_t reason, const uint8_t *topic,
                                            int32_t topic_len, const uint8_t *msg, int32_t msg_len);
typedef void (*zvapi_Net_MQTT_Publish_CB_t)(zvapi_Net_MQTT_Hdl_t ctx, int32_t kind, int32_t qos, uint16_t msg_id);

int32_t zvapi_Net_MQTT_New(zvapi_Net_MQTT_Hdl_t *ctx);
int32_t zvapi_Net_MQTT_Destroy(zvapi_Net_MQTT_Hdl_t ctx);
int32_t zvapi_Net_MQTT_Connect(zvapi_Net_MQTT_Hdl_t ctx, const zvapi_Net_MQTT_Config_t *cfg);
int32_t zvapi_Net_MQTT_Disconnect(zvapi_Net_MQTT_Hdl_t ctx);
int32_t zvapi_Net_MQTT_Publish(zvapi_Net_MQTT_Hdl_t ctx, const uint8_t *topic, const uint8_t *msg, int32_t msg_len,
                               int32_t qos, uint8_t retain, uint16_t *msg_id);
int32_t zvapi_Net_MQTT_Subscribe(zvapi_Net_MQTT_Hdl_t ctx, const uint8_t *topic, int32_t qos);
int32_t zvapi_Net_MQTT_Unsubscribe(zvapi_Net_MQTT_Hdl_t ctx, const uint8_t *topic);
int32_t zvapi_Net_MQTT_Set_Connect_Callback(zvapi_Net_MQTT_Hdl_t ctx, zvapi_Net_MQTT_Connect_CB_t cb);
int32_t zvapi_Net_MQTT_Set_Subscribe_Callback(zvapi_Net_MQTT_Hdl_t ctx, zvapi_Net_MQTT_Subscribe_CB_t cb);
int32_t zvapi_Net_MQTT_Set_Message_Callback(zvapi_Net_MQTT_Hdl_t ctx, zvapi_Net_MQTT_Message_CB_t cb);
int32_t zvapi_Net_MQTT_Set_Publish_Callback(zvapi_Net_MQTT_Hdl_t ctx, zvapi_Net_MQTT_Publish_CB_t cb);
int32_t zvapi_Net_MQTT_Allow_Unsub_Publish(zvapi_Net_MQTT_Hdl_t ctx, uint8_t allow);
int32_t zvapi_Net_MQTT_Set_Extended_Config_Option(zvapi_Net_MQTT_Hdl_t ctx, int32_t option, const void *value,
                                                  uint32_t length);
int32_t zvapi_Net_MQTT_Deserialize_Publish_Header(zvapi_Net_MQTT_Hdl_t ctx, const uint8_t *msg, uint32_t msg_len,
                                                  zvapi_Net_MQTT_Topic_t *topic,
                                                  zvapi_Net_MQTT_Publish_Header_t *header);
int32_t zvapi_Net_MQTT_Get_Last_Error(zvapi_Net_MQTT_Hdl_t ctx, uint8_t selector, zvapi_Net_MQTT_Error_t *error,
                                      uint32_t size);
/* The connection's socket descriptor (no caller in this firmware). */
int32_t zvapi_Net_MQTT_Get_Sock_Fd(zvapi_Net_MQTT_Hdl_t ctx, int32_t *fd);

#ifdef __cplusplus
}
#endif
