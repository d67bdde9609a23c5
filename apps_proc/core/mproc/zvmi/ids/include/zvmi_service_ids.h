/*
 * Numbers of the modem's message-framework services: service ids, IDL
 * versions, message ids and TLV types. The image's clients and the modem
 * stand-in's services share these and nothing else: each side encodes and
 * decodes with its own code, so that a fault in one shows against the
 * other.
 *
 * Every response also carries the standard result TLV 0x02 {u16 result,
 * u16 error}.
 */
#pragma once

#include "zvmi_data_ids.h"  /* data services */
#include "zvmi_dms_ids.h"   /* device management */
#include "zvmi_dsd_ids.h"   /* data-system determination */
#include "zvmi_loc_ids.h"   /* location */
#include "zvmi_efs_ids.h"   /* remote file get and put */
#include "zvmi_nas_ids.h"   /* network access */
#include "zvmi_uim_ids.h"   /* SIM */
#include "zvmi_wms_ids.h"   /* short messages */

/* ---- time service ------------------------------------------------------------ */

#define ZVMI_TIME_SERVICE_ID 0x16u
#define ZVMI_TIME_IDL_MAJOR 1u
#define ZVMI_TIME_IDL_MINOR 7u
#define ZVMI_TIME_INSTANCE 0u

/* Requests. */
#define ZVMI_TIME_SET_OFFSET_REQ 0x20u        /* base, offset: the modem stores the base's offset */
#define ZVMI_TIME_REGISTER_IND_REQ 0x21u      /* register: 1 asks for the offset indications */
#define ZVMI_TIME_GET_LEAP_SECONDS_REQ 0x25u  /* no TLVs; response: leap seconds */
/* Indications: base, offset. */
#define ZVMI_TIME_OFFSET_IND 0x27u
#define ZVMI_TIME_OFFSET_IND_2 0x28u
#define ZVMI_TIME_OFFSET_IND_3 0x2Du
#define ZVMI_TIME_OFFSET_IND_4 0x2Eu

/* TLVs. */
#define ZVMI_TIME_TLV_BASE 0x01u              /* u8 time-base id */
#define ZVMI_TIME_TLV_OFFSET 0x02u            /* u64 offset in milliseconds */
#define ZVMI_TIME_TLV_REGISTER 0x01u          /* u32 registration value */
#define ZVMI_TIME_TLV_LEAP_SECONDS 0x10u      /* optional u8 leap-second count */

/* ---- test service (no system service uses its id) ------------------------------ */

#define ZVMI_TEST_SERVICE_ID 0x0FE0u
#define ZVMI_TEST_IDL_MAJOR 1u
#define ZVMI_TEST_INSTANCE 0u

/* Echo: the response carries the request's string, array and optional
 * value back. */
#define ZVMI_TEST_ECHO_REQ 0x0001u
#define ZVMI_TEST_TLV_STRING 0x01u            /* characters, at most ZVMI_TEST_STRING_MAX */
#define ZVMI_TEST_TLV_ARRAY 0x02u             /* request: u8 count, then u16 values (at most ZVMI_TEST_ARRAY_MAX) */
#define ZVMI_TEST_TLV_ECHO_ARRAY 0x03u        /* response: the same array */
#define ZVMI_TEST_TLV_VALUE 0x10u             /* optional u32 */
#define ZVMI_TEST_STRING_MAX 32u
#define ZVMI_TEST_ARRAY_MAX 16u

/* Indication on demand: answered at once, then indication ZVMI_TEST_IND
 * with the same value to the client that asked. */
#define ZVMI_TEST_IND_REQ 0x0002u
#define ZVMI_TEST_IND 0x0003u
#define ZVMI_TEST_TLV_IND_VALUE 0x01u         /* u32, request and indication */

/* Fail: answered with result 1 and the requested error, and without the
 * response's mandatory TLV ZVMI_TEST_TLV_FAIL_VALUE. */
#define ZVMI_TEST_FAIL_REQ 0x0004u
#define ZVMI_TEST_TLV_FAIL_ERROR 0x01u        /* u16 error code */
#define ZVMI_TEST_TLV_FAIL_VALUE 0x01u        /* response: u32, mandatory */

/* Hold: not answered until the modem is told to (then with value 7). */
#define ZVMI_TEST_HOLD_REQ 0x0005u
#define ZVMI_TEST_TLV_HOLD_VALUE 0x01u        /* response: u32 */

/* Bad responses, for the client's receive path: a header whose length
 * claims 16 bytes more than follow; a TLV whose length runs past the
 * payload. */
#define ZVMI_TEST_SHORT_REQ 0x0006u
#define ZVMI_TEST_BAD_TLV_REQ 0x0007u

/* ---- subsystem control --------------------------------------------------------- */

/* Served on both sides: this processor's service is instance 16; the
 * modem's instances are 16 + the peer type (18: instance 34; 20: 36). */
#define ZVMI_SSCTL_SERVICE_ID 0x2Bu
#define ZVMI_SSCTL_IDL_MAJOR 2u
#define ZVMI_SSCTL_IDL_MINOR 5u
#define ZVMI_SSCTL_INSTANCE_APPS 16u
#define ZVMI_SSCTL_PEER_MODEM 18u
#define ZVMI_SSCTL_PEER_SECOND 20u
#define ZVMI_SSCTL_INSTANCE_OF_PEER(peer) (16u + (peer))

/* Messages: requests, their responses and, but for 0x22, an empty
 * indication of the same id once the command is carried out. */
#define ZVMI_SSCTL_RESTART 0x20u              /* empty request */
#define ZVMI_SSCTL_SHUTDOWN 0x21u             /* empty request: power off */
#define ZVMI_SSCTL_GET_FAILURE_REASON 0x22u   /* empty request */
#define ZVMI_SSCTL_SUBSYS_EVENT 0x23u
#define ZVMI_SSCTL_HIBERNATE 0x24u            /* empty request */

/* 0x22 response. */
#define ZVMI_SSCTL_TLV_FAILURE_REASON 0x10u   /* optional: u8 count, up to 90 characters */
#define ZVMI_SSCTL_TLV_FAILURE_EXTRA 0x11u    /* optional: u16 count, up to 256 bytes */
#define ZVMI_SSCTL_FAILURE_REASON_MAX 90u
#define ZVMI_SSCTL_FAILURE_EXTRA_MAX 256u
/* 0x23 request. */
#define ZVMI_SSCTL_TLV_SUBSYS_NAME 0x01u      /* mandatory: u8 count, up to 15 characters */
#define ZVMI_SSCTL_TLV_EVENT 0x02u            /* mandatory: u32 event */
#define ZVMI_SSCTL_TLV_EVENT_DRIVEN 0x10u     /* optional: u32 */
#define ZVMI_SSCTL_SUBSYS_NAME_MAX 15u
/* Events of 0x23. */
#define ZVMI_SSCTL_EVENT_BEFORE_POWERUP 0u
#define ZVMI_SSCTL_EVENT_AFTER_POWERUP 1u
#define ZVMI_SSCTL_EVENT_BEFORE_SHUTDOWN 2u
#define ZVMI_SSCTL_EVENT_AFTER_SHUTDOWN 3u

/* ---- debug-trace control --------------------------------------------------------- */

/* Served by the modem (instance 2) and by the other processors with a
 * trace of their own; the power processor's settings are relayed by the
 * modem or, failing that, by the ADSP (instance 5). */
#define ZVMI_ZVDSS_CTRL_SERVICE_ID 0x33u
#define ZVMI_ZVDSS_CTRL_IDL_MAJOR 1u
#define ZVMI_ZVDSS_CTRL_IDL_MINOR 1u
#define ZVMI_ZVDSS_CTRL_INSTANCE_MODEM 2u
#define ZVMI_ZVDSS_CTRL_INSTANCE_ADSP 5u

/* Messages (request and response of the same id). */
#define ZVMI_ZVDSS_CTRL_GET_SWT 0x20u          /* response 0x10: u32 state */
#define ZVMI_ZVDSS_CTRL_SET_SWT 0x21u          /* 0x01: u32 state */
#define ZVMI_ZVDSS_CTRL_GET_ENTITY 0x22u       /* 0x01: u32 entity; response 0x10: u32 state */
#define ZVMI_ZVDSS_CTRL_SET_ENTITY 0x23u       /* 0x01: u32 entity; 0x02: u32 state */
#define ZVMI_ZVDSS_CTRL_GET_ALL_ENTITIES 0x24u /* response 0x10: 8 u32 words, the 256-bit entity bitmap */
#define ZVMI_ZVDSS_CTRL_SET_ALL_ENTITIES 0x25u /* 0x01: u32 state */
#define ZVMI_ZVDSS_CTRL_GET_TAG 0x26u          /* response 0x10: characters, at most 12 */
#define ZVMI_ZVDSS_CTRL_GET_EVENT 0x27u        /* 0x01: u32 event id; response 0x10: u32 state */
#define ZVMI_ZVDSS_CTRL_SET_EVENT 0x28u        /* 0x01: u32 event id; 0x02: u32 state */
#define ZVMI_ZVDSS_CTRL_SET_RPM_EVENTS 0x29u   /* 0x01: u32 destination; 0x02: u8 group; 0x03: u64 mask */
#define ZVMI_ZVDSS_CTRL_SET_HWE_REG 0x2Au      /* 0x01: u32 address; 0x02: u32 value */
#define ZVMI_ZVDSS_CTRL_GET_ETM 0x2Bu          /* response 0x10: u32 state */
#define ZVMI_ZVDSS_CTRL_SET_ETM 0x2Cu          /* 0x01: u32 state */
#define ZVMI_ZVDSS_CTRL_SET_RPM_ETM 0x2Du      /* 0x01: u32 state */
#define ZVMI_ZVDSS_CTRL_GET_ETM_CONFIG 0x2Eu   /* 0x01: characters (the item); response 0x10: characters */
#define ZVMI_ZVDSS_CTRL_SET_ETM_CONFIG 0x2Fu   /* 0x01: characters */

#define ZVMI_ZVDSS_CTRL_TLV_ARG1 0x01u
#define ZVMI_ZVDSS_CTRL_TLV_ARG2 0x02u
#define ZVMI_ZVDSS_CTRL_TLV_ARG3 0x03u
#define ZVMI_ZVDSS_CTRL_TLV_ANSWER 0x10u       /* optional */
#define ZVMI_ZVDSS_CTRL_TAG_LEN 12u
#define ZVMI_ZVDSS_CTRL_TEXT_MAX 128u
#define ZVMI_ZVDSS_CTRL_ENTITY_WORDS 8u

/* ---- PMIC application, USB supply notification ----------------------------------- */

#define ZVMI_PMAPP_USB_SERVICE_ID 0x11u
#define ZVMI_PMAPP_USB_IDL_MAJOR 1u
#define ZVMI_PMAPP_USB_IDL_MINOR 10u
#define ZVMI_PMAPP_USB_INSTANCE 0u

#define ZVMI_PMAPP_USB_VBUS_REQ 0x27u          /* 0x10: u8 VBUS state (1 high); response: result only */
#define ZVMI_PMAPP_USB_TLV_VBUS 0x10u          /* optional */

/* ---- thermal mitigation devices ----------------------------------------------------- */

#define ZVMI_TMD_SERVICE_ID 0x18u
#define ZVMI_TMD_IDL_MAJOR 1u
#define ZVMI_TMD_IDL_MINOR 2u
#define ZVMI_TMD_INSTANCE_MODEM 0u
#define ZVMI_TMD_INSTANCE_ADSP 1u

/* 0x20: empty request; response: result, optional 0x10 the device list
 *       {u32 count; count x {u8 id length, id bytes, u8 max level}}.
 * 0x21: 0x01 {u8 id length, id bytes, u8 level}; response: result only. */
#define ZVMI_TMD_GET_DEVICE_LIST_REQ 0x20u
#define ZVMI_TMD_SET_LEVEL_REQ 0x21u
#define ZVMI_TMD_TLV_DEVICE_LIST 0x10u         /* optional */
#define ZVMI_TMD_TLV_DEVICE_LEVEL 0x01u        /* mandatory */
#define ZVMI_TMD_ID_MAX 32u
#define ZVMI_TMD_DEVICES_MAX 32u
