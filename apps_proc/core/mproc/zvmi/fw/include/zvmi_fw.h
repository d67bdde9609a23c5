/*
 * Start-up of the message framework, the registry of service descriptions
 * and the two common messages every service of this processor answers from
 * it.
 *
 * A service that describes itself adds an entry {service id, instance, IDL
 * versions, description}; a remote client then learns from message 30
 * which message ids the service supports and from message 31 which TLV
 * types each form of one message carries. A service without an entry
 * answers both itself: the common handlers pass them on.
 */
#pragma once

#include <stdint.h>

#include "zvmi_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up entry "zvmi_fw": the registry (emptied), the client framework,
 * the client and service transports over the IPC router, and the common
 * handlers of messages 30 and 31. */
void zvmi_fw_init(void);
/* Start-up entry "zvmi_fw_service": the service side needs no start-up of
 * its own beyond what "zvmi_fw" does. */
void zvmi_fw_service_init(void);

/* ---- service descriptions ------------------------------------------------------ */

/* The forms of a message, in this order. */
#define ZVMI_FW_FORMS 3u   /* request, response, indication */

/* One form of a message: whether the service has it, and the bitmap of its
 * TLV types (bit t % 8 of byte t / 8), len bytes long. */
typedef struct zvmi_fw_form_desc {
    uint32_t valid;
    uint32_t len;
    const uint8_t *tlvs;
} zvmi_fw_form_desc;

typedef struct zvmi_fw_msg_desc {
    uint32_t msg_id;
    zvmi_fw_form_desc forms[ZVMI_FW_FORMS];
} zvmi_fw_msg_desc;

/* What a service supports. Constant, owned by the service; the registry
 * keeps its address. */
typedef struct zvmi_fw_service_desc {
    uint32_t n_msgs;
    const zvmi_fw_msg_desc *msgs;
} zvmi_fw_service_desc;

typedef struct zvmi_fw_svc_entry {
    uint32_t service_id;
    uint32_t instance;
    uint32_t idl_major;
    uint32_t idl_minor;
    const zvmi_fw_service_desc *desc;
} zvmi_fw_svc_entry;

#define ZVMI_FW_OK 0
#define ZVMI_FW_NOT_FOUND (-1)
#define ZVMI_FW_NO_MEMORY (-2)
#define ZVMI_FW_BAD_ENTRY (-4)   /* no description or service id 0 */
#define ZVMI_FW_NOT_READY (-5)   /* before "zvmi_fw" */
#define ZVMI_FW_DUPLICATE (-6)   /* the service id and instance have an entry */

int32_t zvmi_fw_svc_desc_add(const zvmi_fw_svc_entry *entry);
/* Removes every entry of the service id and instance: -1 when none. */
int32_t zvmi_fw_svc_desc_remove(uint32_t service_id, uint32_t instance);
/* Copies of the entries of the service id and instance (at most max into
 * out, which may be null); the number of matching entries. */
uint32_t zvmi_fw_svc_desc_find(uint32_t service_id, uint32_t instance, zvmi_fw_svc_entry *out, uint32_t max);
/* Copies of every entry, oldest first; their number. */
uint32_t zvmi_fw_svc_desc_list(zvmi_fw_svc_entry *out, uint32_t max);

/* ---- the common messages --------------------------------------------------------- */

#define ZVMI_FW_MSG_SUPPORTED_MSGS 30u
#define ZVMI_FW_MSG_SUPPORTED_FIELDS 31u

/* C forms a service's interface tables give the two messages; the handlers
 * answer with these through the service's own encoding. A description the
 * answer cannot hold (a message id from 0x10000, a TLV bitmap over 32
 * bytes) is answered with result 1 and error 3. */
#define ZVMI_FW_MSG_BITMAP_MAX 8192u
#define ZVMI_FW_FIELD_BITMAP_MAX 32u

typedef struct zvmi_fw_supported_msgs_resp {
    zvmi_response_type resp;
    uint8_t valid;
    uint32_t len;                                  /* highest id / 8 + 1 */
    uint8_t bitmap[ZVMI_FW_MSG_BITMAP_MAX];
} zvmi_fw_supported_msgs_resp;

typedef struct zvmi_fw_supported_fields_req {
    uint16_t msg_id;
} zvmi_fw_supported_fields_req;

typedef struct zvmi_fw_fields {
    uint8_t valid;
    uint32_t len;                                  /* trailing zero bytes trimmed */
    uint8_t bitmap[ZVMI_FW_FIELD_BITMAP_MAX];
} zvmi_fw_fields;

typedef struct zvmi_fw_supported_fields_resp {
    zvmi_response_type resp;
    zvmi_fw_fields forms[ZVMI_FW_FORMS];
} zvmi_fw_supported_fields_resp;

#ifdef __cplusplus
}

static_assert(sizeof(zvmi_fw_supported_msgs_resp) == 8208);
static_assert(sizeof(zvmi_fw_supported_fields_resp) == 128);
#endif
