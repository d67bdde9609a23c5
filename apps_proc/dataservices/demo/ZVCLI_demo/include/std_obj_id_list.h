/*
 * The stub applications' sorted instance-id lists, their decimal parser
 * for 64-bit values, and the files of 6-byte records in which the
 * cellular-connectivity and APN-profile stubs keep their instance ids.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Node of a sorted instance-id list; the caller allocates and releases. */
typedef struct std_obj_id_node {
    struct std_obj_id_node *next;
    uint16_t id;
} std_obj_id_node;

/* Inserts behind equal ids; the new head. */
std_obj_id_node *std_obj_utils_list_add(std_obj_id_node *head, std_obj_id_node *node);
std_obj_id_node *std_obj_utils_list_find(std_obj_id_node *head, uint16_t id);
/* Unlinks the first node with the id into *out (null when none); the new
 * head. */
std_obj_id_node *std_obj_utils_list_remove(std_obj_id_node *head, uint16_t id, std_obj_id_node **out);

/* Exactly length characters of decimal text ("-" first for a negative
 * value) into *value: 1, or 0 (and *value untouched). */
int std_obj_utils_text_to_int(const char *text, uint32_t length, int64_t *value);

/* A record file: {object id, instance id, valid (1 exists, 0 deleted), 0},
 * little-endian, 6 bytes each. */
#define STUB_PERSIST_RECORD_SIZE 6u

/* Whole records of a file's bytes added to *head in ascending order
 * (records marked deleted skipped, a cut last record ignored): the records
 * taken, or -1 when a node could not be had (calloc). */
int stub_persist_parse(const uint8_t *bytes, size_t length, std_obj_id_node **head);
/* Releases (free) every node of a list. */
void stub_persist_list_free(std_obj_id_node **head);
/* The file's records into *head: 0; -1 the file cannot be opened; -2 a
 * read failed or memory ran out (the nodes taken stay). */
int stub_persist_load(const char *path, std_obj_id_node **head);
/* The instance's record rewritten in place, else added after the last
 * whole record (a cut one is dropped); the file made with 0644 when
 * missing: 0; -1 the file cannot be opened; -2 the write failed. */
int stub_persist_store(const char *path, uint16_t object, uint16_t instance, uint8_t valid);

#ifdef __cplusplus
}
#endif
