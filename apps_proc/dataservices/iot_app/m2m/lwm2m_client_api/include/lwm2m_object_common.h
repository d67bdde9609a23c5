/*
 * What the client's standard objects share: the handlers' call arguments,
 * the answer codes, the create/write check and the resource writer's rule
 * for resources a server may not write, the marker file of a deleted
 * single instance, the tagged state records, and the single-instance
 * create and delete steps.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lwm2m_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Answers of the object handlers (CoAP codes, class x 32 + detail). */
#define LWM2M_OBJ_CREATED 65
#define LWM2M_OBJ_DELETED 66
#define LWM2M_OBJ_CHANGED 68
#define LWM2M_OBJ_CONTENT 69
#define LWM2M_OBJ_BAD_REQUEST 128
#define LWM2M_OBJ_NOT_FOUND 132
#define LWM2M_OBJ_NOT_ALLOWED 133
#define LWM2M_OBJ_INTERNAL_ERROR 160
#define LWM2M_OBJ_SERVICE_UNAVAILABLE 163

/* The resource-instance id that names a whole multiple resource. */
#define LWM2M_OBJ_ALL_INSTANCES 255

/* What a handler is told besides instance, values and object. */
typedef struct lwm2m_obj_call_t {
    uint16_t resource_instance_id;   /* LWM2M_OBJ_ALL_INSTANCES: the whole resource */
    uint8_t method;                  /* 2 internal set, else the request's */
    uint8_t internal;                /* bootstrap server or the client itself */
    uint8_t persistent;              /* deletes: leave a marker / mark the record */
} lwm2m_obj_call_t;

/* The arguments of a call through the object's plain operations: the whole
 * resource, persistent deletes, internal while the client is bootstrapping
 * (the bootstrap server's writes may set read-only resources). */
lwm2m_obj_call_t lwm2m_obj_server_call(void);

/* How an object classes a resource id for writes. */
typedef enum lwm2m_obj_access {
    LWM2M_OBJ_WRITABLE = 0,
    LWM2M_OBJ_READ_ONLY = 1,   /* known, a server may not write it */
    LWM2M_OBJ_UNKNOWN = 2,
} lwm2m_obj_access;
typedef lwm2m_obj_access (*lwm2m_obj_classify)(uint16_t resource_id, const void *arg);

/* 68 when the records may be written; else logs the refused id and
 * answers 133 (read-only) or 132 (unknown). Internal calls pass all; of
 * several records none is refused here (the writer skips those it may not
 * write), so only a lone record is refused. */
uint8_t lwm2m_obj_create_write_check(int count, const lwm2m_data_t *data, int internal,
                                     lwm2m_obj_classify classify, const void *arg);
/* The resource writer's answer for a record it may not write: 0 (skip it)
 * when the request carries several records, else 133 or 132. */
uint8_t lwm2m_obj_refuse_alone(int count, lwm2m_obj_access access);

/* Marker file of a single instance deleted by a server. */
int lwm2m_obj_marker_exists(const char *path);
/* 0, or -1 when it cannot be made. */
int lwm2m_obj_marker_create(const char *path);
void lwm2m_obj_marker_remove(const char *path);

/* Tagged state records {32-bit LE tag, length byte, value}. */
typedef struct lwm2m_obj_tagged_t {
    uint32_t tag;
    const void *value;
    size_t length;             /* stored modulo 256 */
} lwm2m_obj_tagged_t;
/* Rewrites the file with the records: 0; -1 with the file removed. */
int lwm2m_obj_tagged_store(const char *path, const lwm2m_obj_tagged_t *records, size_t count);
/* Called per record read; the value is NUL-terminated. Answers 0 when it
 * took the record, 1 for a tag it does not know (logged and skipped). */
typedef int (*lwm2m_obj_tagged_take)(void *arg, uint32_t tag, const uint8_t *value, uint8_t length);
/* 0 loaded, 1 no file, -1 a broken file (removed; what it gave is to be
 * dropped by the caller). */
int lwm2m_obj_tagged_load(const char *path, lwm2m_obj_tagged_take take, void *arg);

/* A read handler's list: with *count 0 the object's default list in new
 * records. 69, or 160 without memory or arguments. */
uint8_t lwm2m_obj_read_list(int *count, lwm2m_data_t **data, const uint16_t *ids, size_t n);

/* Single-instance delete: unlinks instance 0 (132 when absent), frees the
 * entry and calls release on the state (objData null), makes the marker
 * for a persistent call (160 when it cannot), answers 66. */
uint8_t lwm2m_obj_single_delete(lwm2m_object_t *object, uint16_t instance_id, const lwm2m_obj_call_t *call,
                                const char *marker, void (*release)(void *state));
/* Single-instance create, first steps: 160 without object, 128 when the
 * instance exists or (not internal) a mandatory resource is missing;
 * else the check's answer for non-internal calls; 68 to go on. */
uint8_t lwm2m_obj_single_create_check(lwm2m_object_t *object, int count, const lwm2m_data_t *data, int internal,
                                      const uint16_t *mandatory, size_t n_mandatory, lwm2m_obj_classify classify,
                                      const void *arg);
/* Links instance 0 (new) under the object: 0 or -1 without memory. */
int lwm2m_obj_single_link(lwm2m_object_t *object);

/* Custom entries of resource 30000 (carrier mode): {resource-instance id,
 * 16-bit value} pairs sorted by id, at most 10; in state records as 10
 * slots of 6 bytes {used, 0, id LE, value LE}, used slots first. */
#define LWM2M_OBJ_CUSTOM_RESOURCE 30000
#define LWM2M_OBJ_CUSTOM_SLOTS 10
#define LWM2M_OBJ_CUSTOM_RECORD (6 * LWM2M_OBJ_CUSTOM_SLOTS)
typedef struct lwm2m_obj_custom_t {
    uint8_t count;
    struct {
        uint16_t id;
        uint16_t value;
    } entry[LWM2M_OBJ_CUSTOM_SLOTS];
} lwm2m_obj_custom_t;
/* 0, or -1 when the entries are full. */
int lwm2m_obj_custom_set(lwm2m_obj_custom_t *custom, uint16_t id, uint16_t value);
/* 1 with the value, or 0 when there is no such entry. */
int lwm2m_obj_custom_get(const lwm2m_obj_custom_t *custom, uint16_t id, uint16_t *value);
/* A server's write: one entry under a resource-instance id, or the whole
 * list from a multiple resource of integers 0..65535. 68, or 128 with the
 * entries as they were (wrong type or range, an 11th entry). */
uint8_t lwm2m_obj_custom_write(lwm2m_obj_custom_t *custom, const lwm2m_data_t *value, uint16_t resource_instance_id);
/* 69 with the entry or all of them as a multiple resource; 132 for no such
 * entry, 160 without memory. */
uint8_t lwm2m_obj_custom_read(const lwm2m_obj_custom_t *custom, lwm2m_data_t *value, uint16_t resource_instance_id);
void lwm2m_obj_custom_pack(const lwm2m_obj_custom_t *custom, uint8_t slots[LWM2M_OBJ_CUSTOM_RECORD]);
/* Takes the used slots; duplicates and slots past a free one are dropped. */
void lwm2m_obj_custom_unpack(lwm2m_obj_custom_t *custom, const uint8_t slots[LWM2M_OBJ_CUSTOM_RECORD]);

#ifdef __cplusplus
}
#endif
