/*
 * Remote file get and put (service 0x15, IDL 1.2): a file of the modem's
 * own file system read or written whole by path. Included by
 * zvmi_service_ids.h.
 */
#pragma once

#define ZVMI_EFS_SERVICE_ID 0x15u
#define ZVMI_EFS_IDL_MAJOR 1u
#define ZVMI_EFS_IDL_MINOR 2u
#define ZVMI_EFS_INSTANCE 0u

#define ZVMI_EFS_PATH_MAX 1024u    /* bytes of the path, its terminating zero included */
#define ZVMI_EFS_DATA_MAX 32768u   /* bytes of one file */

/* Requests (and their responses, of the same id). */
#define ZVMI_EFS_PUT_REQ 0x20u   /* 0x01 path, 0x02 data, 0x03 u32 open flags, 0x04 u32 mode */
#define ZVMI_EFS_GET_REQ 0x21u   /* 0x01 path, 0x10 optional u32 bytes wanted; response 0x10 errno, 0x11 data */

/* TLVs. Paths and data: a u16 count, then the bytes (a path with its
 * terminating zero). */
#define ZVMI_EFS_TLV_PATH 0x01u
#define ZVMI_EFS_TLV_DATA 0x02u
#define ZVMI_EFS_TLV_FLAGS 0x03u
#define ZVMI_EFS_TLV_MODE 0x04u
#define ZVMI_EFS_TLV_SIZE 0x10u        /* request of 0x21: u32 */
#define ZVMI_EFS_TLV_ERRNO 0x10u       /* responses: optional s32, the file system's error number */
#define ZVMI_EFS_TLV_GET_DATA 0x11u    /* response of 0x21: optional, u16 count and bytes */
