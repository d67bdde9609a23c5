/*
 * The LwM2M stub applications of the second generation that keep their
 * instances: cellular network connectivity (object 10, instance 0) and APN
 * connection profiles (object 11, instances chosen by the console). Each
 * registers with a request callback, keeps the ids of the instances it
 * created in a file of 6-byte records, creates them again at its next
 * start, and stops (and forgets its file) on the client's reset, factory
 * reset and rebootstrap events. Server requests reach the demo task of
 * application 0 as commands 91 and 98.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "std_obj_utils.h"
#include "zvcli.h"
#include "zvapi_lwm2m.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CELL_CON_PERSIST_FILE "/datatx/lwm2m/cell_con_app_obj_app_pr"
#define APN_CONN_PERSIST_FILE "/datatx/lwm2m/apn_conn_obj_app_pr"
#define STUB_CELL_CON_CMD_ID 91u
#define STUB_APN_CONN_CMD_ID 98u

/* One stored instance, little-endian on the file: object id, instance id,
 * valid (1 exists, 0 deleted), 0. */
typedef struct stub_persist_record {
    uint16_t object_id;
    uint16_t instance_id;
    uint8_t valid;
    uint8_t reserved;
} stub_persist_record;

/* What a request callback hands to the demo task (released by the task). */
typedef enum stub_request_kind {
    STUB_REQ_REBOOT_OR_DELETE_ALL = 0,
    STUB_REQ_FACTORY_RESET = 1,
    STUB_REQ_REBOOTSTRAP = 2,
    STUB_REQ_SLEEP = 4,
    STUB_REQ_WAKEUP = 5,
    STUB_REQ_CLIENT_RESET = 6,
    STUB_REQ_DELETE = 7,
} stub_request_kind;

typedef struct stub_request_job {
    zvapi_Net_LWM2M_App_Handle_t handle;
    uint8_t kind;
    zvapi_Net_LWM2M_Server_Request_t *request;  /* kind 7 only: a copy without payload */
} stub_request_job;

/* ---- cellular network connectivity ---------------------------------------- */
void cell_con_init_v2(void);
/* The create's result; -2 not started, 0 without memory. */
int cell_con_create_instance_v2(void);
/* The delete's result; -1 not started or without memory. */
int cell_con_delete_instance_v2(void);
/* The get's result; -1 not started or not object 10, -2 null entry. */
int cell_con_get_v2(zvapi_Net_LWM2M_Id_Info_v2_t *entry);
/* The set's result; -1 not started or a resource that takes no write, -2
 * no text, -3 no memory. Resource 0 a string, 1, 4 and 5 integers. */
int cell_con_set_v2(uint16_t resource, const char *text, int32_t length);
void cell_con_app_deregister_v2(void);
int store_cell_nw_list_persistent_info(uint16_t instance, uint8_t valid);
int load_cell_nw_list_persistent_info(std_obj_id_node **head);
int32_t cell_con_object_callback(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Server_Request_t *request,
                                 void *user_value);
int cell_con_handle_request_v2(stub_request_job *job);

/* ---- APN connection profiles ----------------------------------------------- */
void apn_info_init_v2(void);
int apn_info_create_instance_v2(uint16_t instance);
int apn_info_delete_instance_v2(uint16_t instance);
/* Any object id; -1 not started, -2 null entry. */
int apn_info_get_v2(zvapi_Net_LWM2M_Id_Info_v2_t *entry);
/* Strings 0, 1, 5, 6, 7; booleans 2, 3; integers 4, 24; object link 22 as
 * "object:instance" (each 0..65535). */
int apn_info_set_v2(uint16_t instance, uint16_t resource, const char *text, int32_t length);
void apn_info_app_deregister_v2(void);
int store_apn_list_persistent_info(uint16_t instance, uint8_t valid);
int load_apn_list_persistent_info(std_obj_id_node **head);
int32_t apn_info_object_callback(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Server_Request_t *request,
                                 void *user_value);
int apn_info_handle_request_v2(stub_request_job *job);

/* The console group of the first (0) or second (1) generation, filled by
 * its registration. */
const zvcli_command_group *lwm2m_stub_cli_group(int generation);

/* The APN stub's instance ids in list order, for tests and the console:
 * the count written (at most max). */
size_t apn_info_list_ids(uint16_t *ids, size_t max);

#ifdef __cplusplus
}
#endif
