/*
 * The MQTT demo commands of the "Net" console group ("mqtt"): one MQTT
 * context per demo application, connected to a broker with will message,
 * credentials, TLS and socket options, and its publish, subscribe,
 * unsubscribe, disconnect, last-error and received-header commands, over
 * the MQTT client interface (net_mqtt.h).
 */
#pragma once

#include <stdint.h>

#include "net_mqtt.h"
#include "zvcli.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MQTT_DEMO_MSG_BUF 1000u
#define MQTT_DEMO_TEXT 64u

/* The work of the "mqtt" row: 0 done, 1 failed, 2 argument error. */
int32_t mqtt_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);

/* The callbacks registered with every context. */
void mqtt_connect_cb(zvapi_Net_MQTT_Hdl_t ctx, int32_t reason);
void mqtt_subscribe_cb(zvapi_Net_MQTT_Hdl_t ctx, int32_t reason, const uint8_t *topic);
void mqtt_message_cb(zvapi_Net_MQTT_Hdl_t ctx, int32_t reason, const uint8_t *topic, int32_t topic_len,
                     const uint8_t *msg, int32_t msg_len);
void mqtt_publish_cb(zvapi_Net_MQTT_Hdl_t ctx, int32_t kind, int32_t qos, uint16_t msg_id);

/* What the last "connect" of an application gathered (for tests). */
const zvapi_Net_MQTT_Config_t *mqtt_demo_config(uint32_t app_id);
/* The last message the message callback kept (terminated). */
const char *mqtt_demo_last_message(void);

#ifdef __cplusplus
}
#endif
