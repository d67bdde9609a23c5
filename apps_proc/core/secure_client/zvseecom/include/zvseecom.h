/*
 * The secure environment's driver: secure applications loaded by name and
 * shared with use counts, the listeners through which the secure world
 * calls back into this processor while one of its applications runs, and
 * the reader of the secure world's log ring.
 *
 * Callers hold client handles (numbers 100-163 of the object registry of
 * zvtee_invoke.h) and make numbered calls on them (zvseecom_ioctl). A
 * listener is a thread of this side registered with a shared buffer: the
 * secure world writes a request into the buffer and names the listener,
 * the listener receives it and sends its answer through the same buffer
 * (the listener interface ZVSEECom_*, below):
 *
 *   int32_t h;
 *   ZVSEECom_register_listener(&h, 10, 8192, 0);
 *   for (;;) {
 *       ZVSEECom_receive_req(h, req, sizeof req);
 *       ...
 *       ZVSEECom_send_resp(h, resp, resp_len);
 *   }
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- results ------------------------------------------------------------- */
#define ZVSEECOM_OK 0
#define ZVSEECOM_ELOAD (-101)         /* an argument block could not be copied, a load failed */
#define ZVSEECOM_EINVALID (-124)      /* invalid state, handle or command */
#define ZVSEECOM_ENOMEM (-128)
#define ZVSEECOM_EINTERRUPTED (-512)  /* a listener's wait was interrupted: wait again */
#define ZVSEECOM_EPATH (-808)         /* a path too long */
#define ZVSEECOM_EABORTING (-812)     /* the client is aborting */
#define ZVSEECOM_EREGISTERED (-831)   /* the listener id is registered already */
#define ZVSEECOM_ECLOCK (-838)        /* the crypto clock or a physical address failed */
/* Copying a caller's argument: -2 a null pointer, a size 0 against a
 * non-zero one, a range that wraps or overlapping ranges; 14 no calling
 * thread. */
#define ZVSEECOM_ECOPY (-2)
#define ZVSEECOM_ENOTHREAD 14

/* ---- client handles -------------------------------------------------------- */
#define ZVSEECOM_KIND_APP 1u       /* an application client: it holds its applications */
#define ZVSEECOM_KIND_LISTENER 2u  /* it holds a listener's registration */
#define ZVSEECOM_KIND_NEW 4u

/* ---- numbered calls: zvseecom_ioctl(call, handle, arg, arg_size) ---------------- */
#define ZVSEECOM_IOCTL_LOAD_APP 66671u           /* zvseecom_load_app_req; kind 4, or 1 for its own name; becomes 1 */
#define ZVSEECOM_IOCTL_REGISTER_LISTENER 66672u  /* zvseecom_listener_req; kind 4, becomes 2 */
#define ZVSEECOM_IOCTL_UNREGISTER_LISTENER 66673u /* no argument; kind 2, becomes 4 */
#define ZVSEECOM_IOCTL_RECEIVE_REQ 66674u        /* zvseecom_buffer_req; kind 2 */
#define ZVSEECOM_IOCTL_SEND_RESP 66675u          /* zvseecom_buffer_req; kind 2 */
#define ZVSEECOM_IOCTL_GET_VERSION 66676u        /* uint32_t out */
#define ZVSEECOM_IOCTL_OPEN_HANDLE 66677u        /* int32_t out: a new handle of kind 4 */
#define ZVSEECOM_IOCTL_CLOSE_HANDLE 66678u       /* no argument: the handle goes */
#define ZVSEECOM_IOCTL_APP_LOADED 66679u         /* zvseecom_app_query_req; kind 4 or 1, becomes 1 when loaded */
#define ZVSEECOM_IOCTL_UNLOAD_APP 66680u         /* no argument; kind 1 */
#define ZVSEECOM_IOCTL_ALLOC_BUFFER 66681u       /* zvseecom_shared_buffer_req (no handle needed) */
#define ZVSEECOM_IOCTL_FREE_BUFFER 66682u        /* no argument: the buffer's handle goes */

/* 66671: the image lies in the shared buffer of buffer_handle; the
 * application's id comes back. */
#define ZVSEECOM_APP_NAME_LEN 64u
typedef struct zvseecom_load_app_req {
    uint32_t first_part_len;
    uint32_t image_len;
    int32_t buffer_handle;
    char name[ZVSEECOM_APP_NAME_LEN];
    uint32_t reserved;
    uint32_t app_id;   /* out */
} zvseecom_load_app_req;

/* 66672: the listener's shared buffer (its handle from 66681) and the
 * length the secure world may use of it. */
typedef struct zvseecom_listener_req {
    uint32_t listener_id;
    int32_t buffer_handle;
    uint32_t length;
} zvseecom_listener_req;

/* 66674 and 66675: the caller's buffer. */
typedef struct zvseecom_buffer_req {
    void *buffer;
    uint32_t length;
} zvseecom_buffer_req;

/* 66679: whether the application of this name is loaded, and its id. */
typedef struct zvseecom_app_query_req {
    char name[ZVSEECOM_APP_NAME_LEN];
    uint32_t app_id;   /* out */
    uint32_t loaded;   /* out: 1 or 0 */
} zvseecom_app_query_req;

/* 66681: a shared buffer of size bytes (rounded up to 4096, below
 * 0xFFFFF000) from pool 0, "DEFAULT_PHYSPOOL"; its address and handle come
 * back. Pool 1 is refused with -124. */
#define ZVSEECOM_POOL_DEFAULT 0u
#define ZVSEECOM_POOL_ZVSEECOM 1u
typedef struct zvseecom_shared_buffer_req {
    void *address;      /* out */
    uint32_t size;
    uint32_t pool;
    int32_t handle;     /* out */
} zvseecom_shared_buffer_req;

/* A numbered call of a system caller on a handle (see above); arg and
 * arg_size are the call's argument block, copied in and out. 0, or a
 * negative ZVSEECOM_E* result; unknown numbers -124 ("Invalid IOCTL:
 * 0x%x"); a handle that is aborting -812. */
int32_t zvseecom_ioctl(uint32_t call, int32_t handle, void *arg, uint32_t arg_size);

/* ---- start-up ------------------------------------------------------------------- */
/* The driver's start: asks the secure world for its version, notices the
 * secure-application region, registers the log ring, loads the common
 * library ("/firmware/image/commonlib.sec") and makes the handle registry
 * ready. 0, or the failure. (The start-up record "zvseecom_init" runs this,
 * then starts the file-system listener: fs_listener.h.) */
int32_t zvseecom_driver_init(void);
/* Start-up record "zvtee_log_driver": the thread "zvtee_log_thread" that
 * copies the secure world's log ring into F3 messages of level MED, when
 * the driver registered the ring. */
void zvtee_log_driver(void);
/* The secure world's version as the driver found it (0x400000 before). */
uint32_t zvseecom_version(void);

/* ---- the listener interface ------------------------------------------------------ */
#define ZVSEECOM_SFS_LISTENER 0x7000u
/* Opens a handle, checks the version (listener 0x7000 needs 0x80000 bytes
 * up to version 0x1400FFF: "Error: Invalid SFS listener size"), allocates
 * the shared buffer and registers: 0 with *handle; -2 when the id is
 * registered already ("Warning::lstnr ID %d already registered"); -1 for
 * any other failure (nothing is kept). */
int32_t ZVSEECom_register_listener(int32_t *handle, uint32_t listener_id, uint32_t length, uint32_t flags);
/* Ends the registration (a waiting receive returns -812) and closes the
 * handle. */
int32_t ZVSEECom_unregister_listener(int32_t handle);
/* Waits for the secure world's next request and copies the shared buffer
 * into buffer (at most length bytes). */
int32_t ZVSEECom_receive_req(int32_t handle, void *buffer, uint32_t length);
/* The answer to the request received: at most the shared buffer's length. */
int32_t ZVSEECom_send_resp(int32_t handle, const void *buffer, uint32_t length);

#ifdef __cplusplus
}
#endif
