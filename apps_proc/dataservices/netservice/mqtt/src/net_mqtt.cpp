// The MQTT client interface without a client behind it: every operation
// answers "not supported" and leaves its arguments as they were.
#include "net_mqtt.h"

namespace {
// Each function below returns this one constant, so they all follow the header's value together;
// being in an unnamed namespace, it stays private to this source.
constexpr int32_t kNo = ZVAPI_NET_MQTT_NOT_SUPPORTED;
}

extern "C" {

// The pointer is never dereferenced, so null also gives -8. A handle the caller left uninitialised
// stays so, and does not become 0.
int32_t zvapi_Net_MQTT_New(zvapi_Net_MQTT_Hdl_t *) { return kNo; }
int32_t zvapi_Net_MQTT_Destroy(zvapi_Net_MQTT_Hdl_t) { return kNo; }
int32_t zvapi_Net_MQTT_Connect(zvapi_Net_MQTT_Hdl_t, const zvapi_Net_MQTT_Config_t *) { return kNo; }
int32_t zvapi_Net_MQTT_Disconnect(zvapi_Net_MQTT_Hdl_t) { return kNo; }
// No message id is assigned, so a caller must test the result before using its msg_id variable.
int32_t zvapi_Net_MQTT_Publish(zvapi_Net_MQTT_Hdl_t, const uint8_t *, const uint8_t *, int32_t, int32_t, uint8_t,
                               uint16_t *) {
    return kNo;
}
int32_t zvapi_Net_MQTT_Subscribe(zvapi_Net_MQTT_Hdl_t, const uint8_t *, int32_t) { return kNo; }
int32_t zvapi_Net_MQTT_Unsubscribe(zvapi_Net_MQTT_Hdl_t, const uint8_t *) { return kNo; }
// The callback is not stored and so never runs; a caller must go by the returned code rather than
// wait for it.
int32_t zvapi_Net_MQTT_Set_Connect_Callback(zvapi_Net_MQTT_Hdl_t, zvapi_Net_MQTT_Connect_CB_t) { return kNo; }
int32_t zvapi_Net_MQTT_Set_Subscribe_Callback(zvapi_Net_MQTT_Hdl_t, zvapi_Net_MQTT_Subscribe_CB_t) { return kNo; }
int32_t zvapi_Net_MQTT_Set_Message_Callback(zvapi_Net_MQTT_Hdl_t, zvapi_Net_MQTT_Message_CB_t) { return kNo; }
int32_t zvapi_Net_MQTT_Set_Publish_Callback(zvapi_Net_MQTT_Hdl_t, zvapi_Net_MQTT_Publish_CB_t) { return kNo; }
int32_t zvapi_Net_MQTT_Allow_Unsub_Publish(zvapi_Net_MQTT_Hdl_t, uint8_t) { return kNo; }
int32_t zvapi_Net_MQTT_Set_Extended_Config_Option(zvapi_Net_MQTT_Hdl_t, int32_t, const void *, uint32_t) { return kNo; }
int32_t zvapi_Net_MQTT_Deserialize_Publish_Header(zvapi_Net_MQTT_Hdl_t, const uint8_t *, uint32_t,
                                                  zvapi_Net_MQTT_Topic_t *, zvapi_Net_MQTT_Publish_Header_t *) {
    return kNo;
}
// The -8 is this call's own result, not a stored error: category and code keep the caller's
// values.
int32_t zvapi_Net_MQTT_Get_Last_Error(zvapi_Net_MQTT_Hdl_t, uint8_t, zvapi_Net_MQTT_Error_t *, uint32_t) { return kNo; }
int32_t zvapi_Net_MQTT_Get_Sock_Fd(zvapi_Net_MQTT_Hdl_t, int32_t *) { return kNo; }

}  // extern "C"
