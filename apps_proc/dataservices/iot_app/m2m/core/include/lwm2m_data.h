/*
 * LwM2M value records: the typed values that objects, payload codecs and
 * the application interface exchange, their conversions and the content
 * formats, and the engine's platform calls (heap, texts, time).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Record types (`type`). */
#define LWM2M_TYPE_UNDEFINED 0
#define LWM2M_TYPE_OBJECT 1
#define LWM2M_TYPE_OBJECT_INSTANCE 2
#define LWM2M_TYPE_MULTIPLE_RESOURCE 3
#define LWM2M_TYPE_STRING 4
#define LWM2M_TYPE_OPAQUE 5
#define LWM2M_TYPE_INTEGER 6
#define LWM2M_TYPE_FLOAT 7
#define LWM2M_TYPE_BOOLEAN 8
#define LWM2M_TYPE_OBJECT_LINK 9

/* Content formats (`lwm2m_media_type`). */
typedef enum lwm2m_media_type {
    LWM2M_CONTENT_TEXT = 0,
    LWM2M_CONTENT_LINK = 40,
    LWM2M_CONTENT_OPAQUE = 42,
    LWM2M_CONTENT_TLV = 11542,
    LWM2M_CONTENT_JSON = 11543,
} lwm2m_media_type;

/* One value. Strings carry no terminating zero. Buffers and child arrays
 * belong to the record and go with lwm2m_data_free. */
typedef struct lwm2m_data_t {
    uint8_t type;
    uint16_t id;
    union {
        struct {
            uint32_t length;
            uint8_t *data;
        } buffer;              /* string, opaque */
        int64_t integer;
        double real;
        uint8_t boolean;       /* 0 or 1 */
        uint32_t objlink;      /* object id << 16 | instance id */
        struct {
            uint32_t count;
            struct lwm2m_data_t *array;
        } children;            /* object, object instance, multiple resource */
    } value;
} lwm2m_data_t;

/* Engine heap (the system heap). Null on failure; free ignores null. */
void *lwm2m_malloc(size_t size);
void *lwm2m_calloc(size_t count, size_t size);
void lwm2m_free(void *p);

/* A copy with its terminating zero; null for a null or empty text. */
char *lwm2m_strdup(const char *text);
/* -1 when either text is null, else the bounded comparison. */
int lwm2m_strncmp(const char *a, const char *b, size_t n);
/* Seconds of the system clock; every engine time uses this base. */
uint32_t lwm2m_gettime(void);
/* The blank and the characters 9..13. */
int lwm2m_isspace(int c);

/* count zero-filled records, or null when count < 1 or memory ran out. */
lwm2m_data_t *lwm2m_data_new(int count);
/* Frees each record's buffers and children (recursively), then the array;
 * a count of 0 or a null array does nothing. */
void lwm2m_data_free(int count, lwm2m_data_t *array);
/* Frees one record's buffers and children and zeroes it (not the record). */
void lwm2m_data_clear(lwm2m_data_t *d);

/* Each replaces the record's type and value; null records are ignored. A
 * failed copy leaves type 0. */
void lwm2m_data_encode_string(const char *text, lwm2m_data_t *d);
void lwm2m_data_encode_opaque(const uint8_t *bytes, size_t length, lwm2m_data_t *d);
void lwm2m_data_encode_int(int64_t value, lwm2m_data_t *d);
void lwm2m_data_encode_float(double value, lwm2m_data_t *d);
void lwm2m_data_encode_bool(int value, lwm2m_data_t *d);
void lwm2m_data_encode_objlink(uint32_t link, lwm2m_data_t *d);
/* The record takes the array: an object when the children are instances,
 * an object instance otherwise (also for none). */
void lwm2m_data_encode_children(lwm2m_data_t *children, size_t count, lwm2m_data_t *d);
/* As lwm2m_data_encode_children, then a multiple resource. */
void lwm2m_data_encode_instances(lwm2m_data_t *children, size_t count, lwm2m_data_t *d);
/* A string of length characters (no terminating zero needed). */
void lwm2m_data_encode_counted_string(const char *text, size_t length, lwm2m_data_t *d);

/* Each answers 1 and the value, or 0 (value untouched). */
int lwm2m_data_decode_int(const lwm2m_data_t *d, int64_t *value);
int lwm2m_data_decode_float(const lwm2m_data_t *d, double *value);
int lwm2m_data_decode_bool(const lwm2m_data_t *d, uint8_t *value);
int lwm2m_data_decode_objlink(const lwm2m_data_t *d, uint32_t *link);

struct lwm2m_uri_t;
/* A payload of the format into new records (*records, lwm2m_data_free):
 * their count, 0 on failure. Text and opaque need a resource URI. */
int lwm2m_data_parse(const struct lwm2m_uri_t *uri, const uint8_t *buffer, size_t length,
                     lwm2m_media_type format, lwm2m_data_t **records);
/* The records in *format, which becomes JSON where text or opaque cannot
 * carry them, into a new buffer (*buffer, lwm2m_free): its length, 0 on
 * failure (and no buffer). */
int lwm2m_data_serialize(const struct lwm2m_uri_t *uri, int count, const lwm2m_data_t *records,
                         lwm2m_media_type *format, uint8_t **buffer);

#ifdef __cplusplus
}
#endif
