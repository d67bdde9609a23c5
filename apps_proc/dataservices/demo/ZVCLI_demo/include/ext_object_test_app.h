/*
 * The extensible-object demo: application 0 serves a generic sensor object
 * and application 1 a presence sensor object through the LwM2M application
 * interface, in two generations that share no state. The first uses the
 * interface's 8-bit calls and the objects 1001 and 1002, the second the
 * 16-bit calls and the objects 65533 and 65534 (instances 65434 + slot, the
 * presence object's resources 65528 + n).
 *
 * The console groups "LWM2M_EXT" and "LWM2M_EXT_v2" queue their requests to
 * the demo tasks (command 40 / 65); read, write, execute, res_inst_create,
 * res_inst_delete and display_template work at once in the console thread,
 * under the application's model lock.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "lwm2m_uri.h"
#include "zvapi_lwm2m.h"
#include "zvcli.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EXT_OBJ_MAX_INSTANCES 100u
#define EXT_OBJ_URL_MAX 256u

/* A queued request of the first generation (command 40). */
typedef struct ext_obj_cmd_params {
    uint8_t app_id;
    uint8_t subcode;
    lwm2m_uri_t target;
    char url[EXT_OBJ_URL_MAX];
    uint32_t lifetime;
} ext_obj_cmd_params;

/* A queued request of the second generation (command 65). */
typedef struct ext_obj_cmd_params_v2 {
    uint16_t app_id;
    uint16_t subcode;
    lwm2m_uri_t target;
    char url[EXT_OBJ_URL_MAX];
    uint32_t lifetime;
} ext_obj_cmd_params_v2;

/* Text parsers of the value functions: 1 parsed, else 0. */
int ext_text_to_int(const uint8_t *text, uint32_t length, int64_t *out);
int ext_text_to_float(const uint8_t *text, uint32_t length, double *out);
/* A 4- or 8-byte big-endian IEEE 754 value: its length, else 0. */
int ext_opaque_to_float(const uint8_t *bytes, uint32_t length, double *out);
void ext_copy_value(void *destination, const void *source, uint32_t length);
/* Value records on the engine's heap: made, filled, made containers of
 * children and freed with their children and buffers. */
lwm2m_data_t *ext_data_new(int n);
void ext_data_free(int count, lwm2m_data_t *array);
void ext_data_encode_string(const char *text, lwm2m_data_t *d);
int ext_data_encode_buffer(lwm2m_data_t *d, const uint8_t *bytes, uint32_t length);
void ext_data_encode_int(int64_t value, lwm2m_data_t *d);
void ext_data_encode_float(double value, lwm2m_data_t *d);
void ext_data_encode_bool(bool value, lwm2m_data_t *d);
void ext_data_include(lwm2m_data_t *children, uint32_t count, lwm2m_data_t *d);
void ext_data_encode_instances(lwm2m_data_t *children, uint32_t count, lwm2m_data_t *d);
int ext_data_decode_int(const lwm2m_data_t *data, int64_t *out);
int ext_data_decode_float(const lwm2m_data_t *data, double *out);
int ext_data_decode_bool(const lwm2m_data_t *data, uint8_t *out);

/* Console groups (registered by the demo start-up). */
void ext_obj_register_cli(void);
void ext_obj_register_cli_v2(void);

/* Work of the queued requests (0, -1 refused, or the interface's result). */
int32_t ext_object_app_register(uint8_t app_id);
int32_t ext_object_app_deregister(uint8_t app_id);
int32_t ext_object_app_create_object(uint8_t app_id);
int32_t ext_object_app_config_client(uint8_t app_id);
int32_t ext_object_app_create_instance(ext_obj_cmd_params *params);
int32_t ext_object_app_delete_instance(ext_obj_cmd_params *params);
int32_t ext_object_app_set_obj_link(ext_obj_cmd_params *params);
int32_t ext_object_app_get_obj_link(ext_obj_cmd_params *params);
int32_t ext_object_app_set_server_lifetime(ext_obj_cmd_params *params);
int32_t ext_object_app_get_server_lifetime(ext_obj_cmd_params *params);

int32_t ext_object_app_register_v2(uint16_t app_id);
int32_t ext_object_app_deregister_v2(uint16_t app_id);
int32_t ext_object_app_create_object_v2(uint16_t app_id);
int32_t ext_object_app_create_instance_v2(ext_obj_cmd_params_v2 *params);
int32_t ext_object_app_delete_instance_v2(ext_obj_cmd_params_v2 *params);
int32_t ext_object_app_set_obj_link_v2(ext_obj_cmd_params_v2 *params);
int32_t ext_object_app_get_obj_link_v2(ext_obj_cmd_params_v2 *params);
int32_t ext_object_app_set_server_lifetime_v2(ext_obj_cmd_params_v2 *params);
int32_t ext_object_app_get_server_lifetime_v2(ext_obj_cmd_params_v2 *params);
int32_t ext_object_app_config_bootstrap_v2(uint16_t app_id);
int32_t ext_object_app_start_client_v2(uint16_t app_id);
int32_t ext_object_app_stop_client_v2(uint16_t app_id, int config_type);

/* The applications' request callbacks (copy and queue the request as
 * command 41 / 66), and the notification step of an application's task. */
int32_t ext_object_request_cb(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Server_Request_t *request,
                              void *user_value);
int32_t ext_object_request_cb_v2(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Server_Request_t *request,
                                 void *user_value);
void ext_object_notify_timer_handler(uint8_t app_id, uint32_t now_s);
void ext_object_notify_timer_handler_v2(uint16_t app_id, uint32_t now_s);

#ifdef __cplusplus
}
#endif
