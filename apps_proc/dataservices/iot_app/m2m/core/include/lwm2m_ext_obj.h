/*
 * Extensible objects and registrations: the create window after start that
 * holds the first registration back while applications add their objects,
 * the objects each server last accepted (kept across restarts in
 * "/datatx/lwm2m/registed_ext_obj_pr"), and the tagged records of that and
 * other persistence files.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lwm2m_context_t lwm2m_context_t;
typedef struct lwm2m_server_t lwm2m_server_t;
typedef struct lwm2m_list_t lwm2m_list_t;

#define LWM2M_REGISTERED_EXT_OBJ_FILE "/datatx/lwm2m/registed_ext_obj_pr"
/* Instances of one object kept in the file at most. */
#define LWM2M_EXT_OBJ_MAX_INSTANCES 50

/* An extensible object of a server's lists (id-sorted by object id), with
 * its instance ids as an id-sorted list of plain nodes. */
typedef struct lwm2m_ext_obj_entry_t {
    struct lwm2m_ext_obj_entry_t *next;
    uint16_t id;
    lwm2m_list_t *instances;
} lwm2m_ext_obj_entry_t;

/* 1 for the standard objects, which the tracking ignores. */
int lwm2m_is_standard_object(uint16_t object_id);

/* 1 while the create window runs, else 0. */
int IsInExtObjCreateWindow(void);
/* Starts the window for MAX_BOOTSTRAP_WAIT_TIME seconds, unless
 * REG_UPDATE_ON_RECONNECT is 1 or a bootstrap server is not done yet. */
void StartExtObjCreateWindow(lwm2m_context_t *context);
void StopExtObjCreateWindow(void);
/* The window's end: registered servers are checked for changed objects,
 * the others wake the client thread. */
void extObjCreateWindowTimercb(uintptr_t data);
/* Asks a registration update with objects when the applications' objects
 * differ from what the server last accepted. */
void extObjRegUpdateCheck(lwm2m_server_t *server);
/* Releases the window's timer of a context being closed. */
void lwm2m_ext_obj_window_release(lwm2m_context_t *context);

/* 0, or -1 for a null server or no memory. */
int storeRegisteringExtObj(lwm2m_server_t *server, uint16_t object_id, uint16_t instance_id, int has_instance);
void storeRegisteredExtObj(lwm2m_server_t *server, int success);
void cleanExtObjInfoList(lwm2m_server_t *server);
void deleteExtObjInfoList(lwm2m_list_t *list);
/* 0, or -1 (no context, or the file could not be written: it is deleted). */
int persistRegisterdExtObj(void);
/* 0, or -1 when the file is missing or refused (a refused file is deleted). */
int loadRegisterdExtObj(lwm2m_context_t *context);

/* Tagged records: 4-byte little-endian tag, length byte, value. 1 or 0. */
int write_Tlv_to_file(int fd, uint32_t tag, uint8_t length, const uint8_t *value);
/* 1 with a new zero-terminated value (lwm2m_free), 0 at the end of the
 * file, -1 on a short or failed read. */
int read_Tlv_from_file(int fd, uint32_t *tag, uint8_t *length, uint8_t **value);

#ifdef __cplusplus
}
#endif
