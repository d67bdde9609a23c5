/*
 * Message encoding of the message framework: every message is a 7-byte
 * header followed by TLVs (u8 type, u16 little-endian length, value).
 * Callers never build TLVs by hand: they fill one C structure per message,
 * and this engine encodes it into TLVs, or decodes TLVs back into it, driven
 * by static interface tables that belong to each service.
 *
 * Tables. A service object lists the service's request, response and
 * indication messages {message id, message reference, maximum encoded
 * length}, sorted by id. A reference names an entry of a type-table
 * object's message table (top 4 bits: which referenced table object, low 12
 * bits: the entry); an entry gives the message's C size and its TLV list.
 *
 * TLV list of a message: per TLV a byte (bit 7: last TLV; bit 6 clear: a
 * mandatory TLV whose type is the low 4 bits; bit 6 set: optional, the next
 * byte is its type and the low 4 bits are the distance back from the field
 * to its u8 valid flag), then one field descriptor. Field list of an
 * aggregate type: field descriptors ended by the byte 0x20.
 *
 * Field descriptor: flag byte(s) (bit 3: a second byte with bits 8-15
 * follows; bit 15: a third with bits 16-23), the C offset (1 byte; 2 with
 * bit 7; 3 with bit 9), for arrays (bit 6) the maximum count (1 byte; 2 with
 * bit 5 or bit 14; with bit 14 two more bytes, unused), for variable arrays
 * (bit 4, not strings) the distance back to the u32 count field, for
 * aggregates (type 7) the type index (12 bits) and the referenced table
 * (4 bits), and with bit 22 a u32 range-check index. The ZVMI_IDL_F_* bits
 * below name the flags.
 *
 * Every entry returns 0 or a zvmi_idl_error; nothing partly written is
 * cleaned up on failure.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the wire ------------------------------------------------------------ */

#define ZVMI_HEADER_LEN 7u

/* Control byte of the header. */
#define ZVMI_CTL_REQUEST 0u
#define ZVMI_CTL_RESPONSE 2u
#define ZVMI_CTL_INDICATION 4u

/* The standard result TLV of every response: {u16 result, u16 error}. */
#define ZVMI_RESULT_TLV 0x02u
#define ZVMI_RESULT_SUCCESS 0u
#define ZVMI_RESULT_FAILURE 1u

/* The header's fields. */
typedef struct zvmi_msg_header {
    uint8_t control;
    uint16_t txn_id;
    uint16_t msg_id;
    uint16_t length;     /* TLV bytes that follow */
} zvmi_msg_header;

void zvmi_msg_header_encode(const zvmi_msg_header *h, uint8_t out[ZVMI_HEADER_LEN]);
void zvmi_msg_header_decode(const uint8_t in[ZVMI_HEADER_LEN], zvmi_msg_header *h);

/* ---- results ----------------------------------------------------------------- */

typedef int32_t zvmi_idl_error;
enum {
    ZVMI_IDL_LIB_NO_ERR = 0,
    ZVMI_IDL_LIB_BUFFER_TOO_SMALL = -41,     /* C structure too small, or < 3 bytes for a TLV header */
    ZVMI_IDL_LIB_ARRAY_TOO_BIG = -42,        /* array or string longer than its maximum */
    ZVMI_IDL_LIB_MESSAGE_ID_NOT_FOUND = -43,
    ZVMI_IDL_LIB_TLV_DUPLICATED = -44,
    ZVMI_IDL_LIB_LENGTH_INCONSISTENCY = -45, /* short buffer, bad TLV length, field outside the C structure */
    ZVMI_IDL_LIB_MISSING_TLV = -46,
    ZVMI_IDL_LIB_PARAMETER_ERROR = -47,
    ZVMI_IDL_LIB_UNRECOGNIZED_SERVICE_VERSION = -48,
    ZVMI_IDL_LIB_UNKNOWN_MANDATORY_TLV = -49,
    ZVMI_IDL_LIB_INCOMPATIBLE_SERVICE_VERSION = -50,
    ZVMI_IDL_LIB_RANGE_FAILURE = -51,
};

/* Message types of the engine calls. */
#define ZVMI_IDL_REQUEST 0u
#define ZVMI_IDL_RESPONSE 1u
#define ZVMI_IDL_INDICATION 2u

/* ---- field descriptor flags ---------------------------------------------------- */

#define ZVMI_IDL_F_TYPE_MASK 0x7u
#define ZVMI_IDL_T_INT8 0u
#define ZVMI_IDL_T_INT16 1u
#define ZVMI_IDL_T_INT32 2u
#define ZVMI_IDL_T_INT64 3u
#define ZVMI_IDL_T_ENUM8 4u       /* 4 bytes in C, 1 on the wire */
#define ZVMI_IDL_T_ENUM16 5u      /* 4 bytes in C, 2 on the wire */
#define ZVMI_IDL_T_STRING 6u
#define ZVMI_IDL_T_AGGREGATE 7u

#define ZVMI_IDL_F_SECOND_BYTE (1u << 3)
#define ZVMI_IDL_F_VAR_LEN (1u << 4)
#define ZVMI_IDL_F_SZ_IS_16 (1u << 5)      /* 2-byte count prefix, 16-bit maximum */
#define ZVMI_IDL_F_ARRAY (1u << 6)
#define ZVMI_IDL_F_OFFSET_16 (1u << 7)
#define ZVMI_IDL_F_WIDE_STRING (1u << 8)
#define ZVMI_IDL_F_OFFSET_24 (1u << 9)
#define ZVMI_IDL_F_UNSIGNED (1u << 10)     /* enumerations zero-extended */
#define ZVMI_IDL_F_NO_PREFIX (1u << 11)    /* count = remaining TLV length / element size */
#define ZVMI_IDL_F_COUNT_ONLY (1u << 12)   /* the count prefix, no elements */
#define ZVMI_IDL_F_COUNT_EARLIER (1u << 13) /* elements, count from the C count field */
#define ZVMI_IDL_F_SZ_IS_32 (1u << 14)     /* 4-byte count prefix and maximum */
#define ZVMI_IDL_F_THIRD_BYTE (1u << 15)
#define ZVMI_IDL_F_RANGE_CHECK (1u << 22)

#define ZVMI_IDL_TLV_LAST 0x80u
#define ZVMI_IDL_TLV_OPTIONAL 0x40u
#define ZVMI_IDL_FIELD_END 0x20u

/* ---- tables -------------------------------------------------------------------- */

/* One message of a service. */
typedef struct zvmi_idl_service_message_table_entry {
    uint16_t message_id;
    uint16_t message_ref;      /* top 4 bits: referenced table; low 12: entry */
    uint16_t max_msg_len;      /* longest encoding of the message */
} zvmi_idl_service_message_table_entry;

typedef struct zvmi_idl_type_table_entry {
    uint32_t c_struct_sz;
    const uint8_t *p_encoded_type_data;   /* field list ended by 0x20 */
} zvmi_idl_type_table_entry;

typedef struct zvmi_idl_message_table_entry {
    uint32_t c_struct_sz;                 /* 1 for an empty message */
    const uint8_t *p_encoded_tlv_data;    /* null: no TLVs */
} zvmi_idl_message_table_entry;

/* A range check: 0 accepts the value; encoding refuses anything else (-51);
 * decoding takes -2 as "invalid" (an optional TLV is then not valid), -1 as
 * "corrected in place", and returns a positive answer as the error. */
typedef int32_t (*zvmi_idl_range_fn)(void *value, uint32_t size);

typedef struct zvmi_idl_type_table_object {
    uint16_t n_types;
    uint16_t n_messages;
    uint8_t n_type_table_objects;         /* 1 in every table */
    const zvmi_idl_type_table_entry *p_types;
    const zvmi_idl_message_table_entry *p_messages;
    /* [0] the object itself, [1] zvmi_idl_common_type_table, ... */
    const struct zvmi_idl_type_table_object *const *p_referenced_tables;
    const zvmi_idl_range_fn *p_ranges;    /* null in every table of this system */
} zvmi_idl_type_table_object;

typedef struct zvmi_idl_service_object {
    uint32_t library_version;             /* 1 to 6 */
    uint32_t idl_version;                 /* major */
    uint32_t service_id;
    uint32_t max_msg_len;
    uint16_t n_msgs[3];                   /* requests, responses, indications */
    const zvmi_idl_service_message_table_entry *msgid_to_msg[3];
    const zvmi_idl_type_table_object *p_type_table;
    uint32_t idl_minor_version;           /* library versions 5 and 6 */
    const struct zvmi_idl_service_object *parent_service_obj;   /* versions 5 and 6 */
} zvmi_idl_service_object;

/* The table shared by all services; its type 0 is the result aggregate
 * {2-byte enumeration result at 0, 2-byte enumeration error at 4}. */
extern const zvmi_idl_type_table_object zvmi_idl_common_type_table;

/* C form of the result aggregate. */
typedef struct zvmi_response_type {
    int32_t result;
    int32_t error;
} zvmi_response_type;

/* ---- entries ------------------------------------------------------------------ */

int32_t zvmi_idl_get_idl_version(const zvmi_idl_service_object *svc, uint32_t *out);
int32_t zvmi_idl_get_service_id(const zvmi_idl_service_object *svc, uint32_t *out);
int32_t zvmi_idl_get_max_service_len(const zvmi_idl_service_object *svc, uint32_t *out);
int32_t zvmi_idl_get_idl_minor_version(const zvmi_idl_service_object *svc, uint32_t *out);
int32_t zvmi_idl_get_message_c_struct_len(const zvmi_idl_service_object *svc, uint32_t msg_type,
                                          uint16_t msg_id, uint32_t *out);
int32_t zvmi_idl_get_max_message_len(const zvmi_idl_service_object *svc, uint32_t msg_type, uint16_t msg_id,
                                     uint32_t *out);
int32_t zvmi_idl_get_max_c_struct_len(const zvmi_idl_service_object *svc, uint32_t *out);

int32_t zvmi_idl_message_encode(const zvmi_idl_service_object *svc, uint32_t msg_type, uint16_t msg_id,
                                const void *c_struct, uint32_t c_len, void *buf, uint32_t buf_len,
                                uint32_t *encoded_len);
int32_t zvmi_idl_message_decode(const zvmi_idl_service_object *svc, uint32_t msg_type, uint16_t msg_id,
                                const void *buf, uint32_t buf_len, void *c_struct, uint32_t c_len);

/* Makes parent the parent of svc (a message id svc's tables lack is looked up
 * there): 0; -47 a null object, a parent that has a parent, or svc itself;
 * -50 either below library version 5; -48 either above 6. */
int32_t zvmi_idl_set_parent_service_object(zvmi_idl_service_object *svc, const zvmi_idl_service_object *parent);

/* The standard result TLV {0x02, 4, result, error} into buf: 0, or -47 for
 * a null buffer or a size below 7. */
int32_t zvmi_svc_hdr_encode(uint16_t result, uint16_t error, void *buf, uint32_t size);
uint32_t zvmi_svc_hdr_len(void);

#ifdef __cplusplus
}
#endif
