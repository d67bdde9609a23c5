/*
 * The LwM2M JSON payload format (content format 11543): a base name "bn"
 * and an array "e" of entries, each a name "n" below the base and one value
 * ("v" number, "sv" string, "bv" boolean, "ov" object link).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lwm2m_data.h"
#include "lwm2m_uri.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest text a JSON answer may take. */
#define LWM2M_JSON_MAX_OUTPUT 1024

/* The payload as records at the request URI's level (*records,
 * lwm2m_data_free): the object's instances, the instance's resources, or
 * for a resource its instances or the resource itself; with no URI the
 * objects. Returns the count, 0 when the payload has no "e" array, -1 on
 * any error (and no records). */
int json_parse(const lwm2m_uri_t *uri, const uint8_t *buffer, size_t length, lwm2m_data_t **records);

/* The records read at uri as JSON in a new buffer (*buffer, lwm2m_free,
 * not terminated); the length, 0 on failure (and no buffer). Texts are
 * escaped. */
int json_serialize(const lwm2m_uri_t *uri, int count, const lwm2m_data_t *records, uint8_t **buffer);

#ifdef __cplusplus
}
#endif
