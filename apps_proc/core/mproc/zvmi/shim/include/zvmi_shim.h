/*
 * Message-framework clients for user modules: the kernel side of module
 * service numbers 0x10032-0x10059 (clients, messages, the module's callback
 * queue) and 0x1005A-0x1006D (the encoding engine's operations).
 *
 * A module first creates its shim context (one per module: the callback
 * queue "zvmi_cci_shim", 16 messages of 12 words). Every framework callback
 * of its clients becomes a 48-byte callback message {kind, module function,
 * arguments} that the module's callback thread fetches with 0x1004D and runs
 * itself; message bytes that came with a callback (indications, message
 * traces, asynchronous responses) wait in the kernel until the module
 * fetches them.
 *
 * The module's word for a client, transaction or stored message is a token
 * looked up in the calling module's own lists (-18 when it names none of
 * them; nothing behind it is read). Module buffers are copied in and out
 * through the memory layer's ownership checks (-9) and never handed to the
 * framework; a module's service object and its interface tables are
 * translated into a kernel copy, every pointer checked.
 *
 * Request words: the call's arguments in order, the first two in word0 and
 * word1, the rest in the argument block.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVMI_SHIM_FIRST_ID 0x10032u
#define ZVMI_SHIM_ID_COUNT 40u
#define ZVMI_SHIM_IDL_FIRST_ID 0x1005Au
#define ZVMI_SHIM_IDL_ID_COUNT 20u

/* Client operations (framework results pass through). */
#define ZVMI_SHIM_NOTIFIER_INIT 0x10032u        /* (service object, OS params, out handle) */
#define ZVMI_SHIM_CLIENT_INIT 0x10033u          /* (service info, service object, ind cb, ind data, OS params, out handle) */
#define ZVMI_SHIM_SEND_RAW_ASYNC 0x10034u       /* (client, msg id, req, req len, resp, resp size, cb, cb data, out txn) */
#define ZVMI_SHIM_SEND_ASYNC 0x10035u           /* the same with C structures */
#define ZVMI_SHIM_DELETE_TXN 0x10036u           /* (client, txn) */
#define ZVMI_SHIM_SEND_RAW_SYNC 0x10037u        /* (client, msg id, req, req len, resp, resp size, out resp len, timeout) */
#define ZVMI_SHIM_SEND_SYNC 0x10038u            /* (client, msg id, req, req len, resp, resp len, timeout) */
#define ZVMI_SHIM_RELEASE_ASYNC 0x10039u        /* (client, release cb, cb data) */
#define ZVMI_SHIM_RELEASE 0x1003Au              /* (client) */
#define ZVMI_SHIM_ENCODE 0x1003Bu               /* (client, type, msg id, c struct, c len, buf, buf len, out len) */
#define ZVMI_SHIM_DECODE 0x1003Cu               /* (client, type, msg id, buf, buf len, c struct, c len) */
#define ZVMI_SHIM_SERVICE_LIST 0x1003Du         /* (service object, array, in/out count, out total) */
#define ZVMI_SHIM_SERVICE_INSTANCE 0x1003Eu     /* (service object, instance, out service info) */
#define ZVMI_SHIM_INSTANCE_ID 0x1003Fu          /* (service info, out instance id) */
#define ZVMI_SHIM_REGISTER_ERROR_CB 0x10040u    /* (client, cb, cb data) */
#define ZVMI_SHIM_REGISTER_NOTIFY_CB 0x10041u   /* (client, cb, cb data) */
#define ZVMI_SHIM_REGISTER_LOG_CB 0x10042u      /* (client, cb, cb data) */
#define ZVMI_SHIM_CLIENT_INIT_INSTANCE 0x10043u /* (service object, instance, ind cb, ind data, OS params, timeout, out handle) */
#define ZVMI_SHIM_CONTEXT_CREATE 0x1004Bu       /* (out context) */
#define ZVMI_SHIM_CONTEXT_DESTROY 0x1004Cu      /* (context) */
#define ZVMI_SHIM_WAIT 0x1004Du                 /* (context, 48-byte message buffer): 1 no valid context */
#define ZVMI_SHIM_FETCH 0x1004Eu                /* (client, data handle, length, buffer, buffer size): bytes copied; 1 none */

/* Engine operations (the engine's results). */
#define ZVMI_SHIM_IDL_GET_SERVICE_ID 0x1005Au          /* (service object, out) */
#define ZVMI_SHIM_IDL_GET_MINOR_VERSION 0x1005Bu       /* (service object, out) */
#define ZVMI_SHIM_IDL_GET_VERSION 0x1005Cu             /* (service object, out) */
#define ZVMI_SHIM_IDL_GET_MAX_SERVICE_LEN 0x1005Du     /* (service object, out) */
#define ZVMI_SHIM_IDL_GET_MAX_MESSAGE_LEN 0x1005Eu     /* (service object, type, msg id, out) */
#define ZVMI_SHIM_IDL_GET_C_STRUCT_LEN 0x1005Fu        /* (service object, type, msg id, out) */
#define ZVMI_SHIM_IDL_GET_MAX_C_STRUCT_LEN 0x10060u    /* (service object, out) */
#define ZVMI_SHIM_IDL_DECODE 0x10061u                  /* (service object, type, msg id, buf, buf len, c struct, c len) */
#define ZVMI_SHIM_IDL_ENCODE 0x10062u                  /* (service object, type, msg id, c struct, c len, buf, buf len, out len) */
#define ZVMI_SHIM_SVC_HDR_ENCODE 0x10063u              /* (result, error, buf, size) */
#define ZVMI_SHIM_SVC_HDR_LEN 0x10064u                 /* () */
#define ZVMI_SHIM_IDL_ATTACH_PARENT 0x10065u           /* (service object, parent service object) */
#define ZVMI_SHIM_IDL_GET_PARENT 0x10066u              /* zvmi_idl_get_parent_service_obj (service object, out parent) */

/* Results of the shim itself. */
#define ZVMI_SHIM_ERR_NO_OUTPUT (-17)
#define ZVMI_SHIM_ERR_NO_MEMORY (-15)
#define ZVMI_SHIM_ERR_NOT_SHIM (-18)
#define ZVMI_SHIM_ERR_NOT_MODULE_MEMORY (-9)

/* Callback messages: twelve words {kind, module function, arguments}. */
#define ZVMI_SHIM_MSG_WORDS 12u
#define ZVMI_SHIM_QUEUE_DEPTH 16u
enum {
    ZVMI_SHIM_CB_SIGNAL = 0,        /* (signal, bits) */
    ZVMI_SHIM_CB_NOTIFY = 1,        /* (client, service object, event, data) */
    ZVMI_SHIM_CB_LOG = 2,           /* (client, kind, msg id, txn id, data handle, length, error, data) */
    ZVMI_SHIM_CB_INDICATION = 3,    /* (client, msg id, data handle, length, data) */
    ZVMI_SHIM_CB_ERROR = 4,         /* (client, error, data) */
    ZVMI_SHIM_CB_RELEASE = 5,       /* (data) */
    ZVMI_SHIM_CB_RESPONSE = 6,      /* (client, msg id, response buffer, length, data, error) */
    ZVMI_SHIM_CB_RAW_RESPONSE = 7,  /* the same */
    ZVMI_SHIM_CB_END = 8,           /* the callback thread ends */
};

/* The module's OS-parameter record (32-bit words): the signal word, reply
 * and time-out bits. A signal word that is not 0 makes a notifier's events
 * also queue kind 0 (signal, reply bits). */
typedef struct zvmi_shim_os_params {
    uint32_t signal;
    uint32_t reply_mask;
    uint32_t timeout_mask;
} zvmi_shim_os_params;

/* The module service object as the module lays it out (32-bit words);
 * library versions 1-4 end before idl_minor_version. */
typedef struct zvmi_shim_module_service_object {
    uint32_t library_version;
    uint32_t idl_version;
    uint32_t service_id;
    uint32_t max_msg_len;
    uint16_t n_msgs[3];
    uint16_t reserved;
    uint32_t msgid_to_msg[3];        /* 6-byte entries */
    uint32_t p_type_table;
    uint32_t idl_minor_version;
    uint32_t parent_service_obj;
} zvmi_shim_module_service_object;

/* A type-table object as a module lays it out. */
typedef struct zvmi_shim_module_type_table {
    uint16_t n_types;
    uint16_t n_messages;
    uint8_t n_type_table_objects;
    uint8_t reserved[3];
    uint32_t p_types;                /* {u32 size, u32 encoded data} */
    uint32_t p_messages;             /* {u32 size, u32 encoded data} */
    uint32_t p_referenced_tables;    /* up to 16 words (0: none) */
    uint32_t p_ranges;               /* must be 0: module code is not called from here */
} zvmi_shim_module_type_table;

/* Registry handlers. */
int32_t zvmi_shim_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1,
                           uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                           uint32_t a7, uint32_t a8, uint32_t a9);
int32_t zvmi_shim_idl_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0,
                               uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                               uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9);

/* Shim contexts and clients alive (for tests and the report). */
uint32_t zvmi_shim_context_count(void);
uint32_t zvmi_shim_client_count(void);
/* Forgets every context (tests start a fresh kernel). */
void zvmi_shim_testing_reset(void);
/* Tests: called on the calling module thread once a handle named one of its
 * clients, before the call uses it (null: none). */
typedef void (*zvmi_shim_lookup_hook)(uint32_t token);
void zvmi_shim_testing_lookup_hook_set(zvmi_shim_lookup_hook hook);

#ifdef __cplusplus
}

static_assert(sizeof(zvmi_shim_os_params) == 12);
static_assert(sizeof(zvmi_shim_module_service_object) == 48);
static_assert(__builtin_offsetof(zvmi_shim_module_service_object, msgid_to_msg) == 24);
static_assert(sizeof(zvmi_shim_module_type_table) == 24);
#endif
