/*
 * Remote-serial framing: carries the packets of a host debugger's remote
 * serial protocol between one client (the module debug stub) and one
 * byte-stream transport (the USB serial port the device mapper gives to the
 * remote-serial service).
 *
 * Outgoing bodies are framed as '$' (or '%' for a notification), the body
 * with '#', '$', '*' and '}' escaped as '}' and the byte XOR 0x20, '#' and
 * two lower-case hex digits of the checksum (the sum of the bytes sent).
 * Incoming bytes are reassembled and checked; a good packet's body goes to
 * the client, a bad one is answered with '-' (a body longer than the receive
 * buffer is dropped up to its '#' and answered so too); a run of bytes
 * outside any packet is answered with one '-'. The debugger's interrupt
 * (0x03 outside a packet) reaches the client as a body of that one byte.
 * Acknowledgements ('+', '-') can be switched off with rspcom_config.
 *
 * Results: 0 or the transport's result; the negative codes below.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RSPCOM_OK 0
#define RSPCOM_ERR_INVALID -1          /* missing field, invalid handle */
#define RSPCOM_ERR_NO_CORE -2          /* the core was not created */
#define RSPCOM_ERR_NOT_CONNECTED -3    /* transport: the port is not connected */
#define RSPCOM_ERR_NO_MEMORY -4
#define RSPCOM_ERR_REFUSED -5          /* disabled, second registration, bad option */

#define RSPCOM_RX_BUF_DEFAULT 2048u
/* Connection states the transport reports. */
#define RSPCOM_CONN_UNKNOWN 0u
#define RSPCOM_CONN_CONNECTED 1u
#define RSPCOM_CONN_DISCONNECTED 2u
/* rspcom_config options. */
#define RSPCOM_CFG_NO_ACK 1u

/* ---- transports ------------------------------------------------------- */
typedef struct rspcom_piece {
    const void *data;
    uint32_t length;
} rspcom_piece;

typedef struct rspcom_xport_info {
    const char *name;
    void *handle;                      /* the transport's own, given back to its operations */
} rspcom_xport_info;

typedef struct rspcom_xport_ops {
    /* Sends up to three pieces as one write. */
    int32_t (*send_pieces)(void *xport_handle, const rspcom_piece *pieces, uint32_t count);
    /* Sends one buffer. */
    int32_t (*send_buffer)(void *xport_handle, const void *data, uint32_t length);
} rspcom_xport_ops;

/* What the core gives the transport to call. */
typedef void (*rspcom_conn_state_fn)(void *core_handle, uint32_t state);
typedef void (*rspcom_receive_fn)(void *core_handle, const uint8_t *data, uint32_t length);
typedef struct rspcom_core_callbacks {
    rspcom_conn_state_fn conn_state;
    rspcom_receive_fn receive;
} rspcom_core_callbacks;

/* -5 disabled or a transport already registered; -2 no core; -1 missing
 * fields; 0 with the core handle and its callbacks. */
int32_t rspcom_xport_register(const rspcom_xport_info *info, const rspcom_xport_ops *ops,
                              void **core_handle, rspcom_core_callbacks *callbacks);

/* ---- the client ------------------------------------------------------- */
typedef struct rspcom_client *rspcom_handle;
typedef void (*rspcom_client_state_fn)(rspcom_handle handle, void *data, uint32_t state);
/* A received body (without '$', '#' and checksum); unused is always 0. */
typedef void (*rspcom_client_receive_fn)(rspcom_handle handle, uint32_t unused,
                                         const uint8_t *data, uint32_t length);
typedef struct rspcom_client_info {
    void *data;
    const char *name;
    rspcom_client_state_fn state_cb;
    rspcom_client_receive_fn receive_cb;
    uint32_t reserved;
    uint32_t rx_buf_size;              /* 0: 2048 */
} rspcom_client_info;

/* -5 disabled or a client already registered; -2 no core; -1 missing
 * fields; -4 no memory for a larger receive buffer; 0 with the handle. When
 * a connected transport is there, state_cb is called at once with 1. */
int32_t rspcom_client_register(const rspcom_client_info *info, rspcom_handle *handle);
/* A packet '$' body; a notification '%' body. */
int32_t rspcom_send(rspcom_handle handle, const void *body, uint32_t length);
int32_t rspcom_send_notification(rspcom_handle handle, const void *body, uint32_t length);
/* RSPCOM_CFG_NO_ACK: no '+' or '-' from then on; other options -5. */
int32_t rspcom_config(rspcom_handle handle, uint32_t option);

/* Start-up of the core (init function "rspcom"): only when the debug stub is
 * active; otherwise the framing stays disabled. */
void rspcom_init(void);
/* Start-up of the serial transport (init function "rspcom_xport_sio"). */
void rspcom_xport_sio_init(void);

/* ---- text to number --------------------------------------------------- */
/* Statuses of core_strtoul. */
#define CORE_STRTOUL_OK 0u
#define CORE_STRTOUL_NO_DIGITS 1u
#define CORE_STRTOUL_NEGATIVE 2u
#define CORE_STRTOUL_OVERFLOW 3u
#define CORE_STRTOUL_BAD_BASE 4u
/* Base 0 or 2..36: leading spaces and tabs, one sign, "0x" with base 0 or
 * 16, digits and letters below the base. end and status may be null. */
uint32_t core_strtoul(const char *text, uint32_t base, const char **end, uint32_t *status);

#ifdef __cplusplus
}
#endif
