/*
 * The HTTP client's response parser: the bytes read from a session's
 * connection, in whatever pieces they arrive, become calls of the session's
 * callback: status and header first, then the body in pieces, following
 * "Content-Length:" or chunked transfer coding. The parser keeps no memory
 * of its own beyond the session's header buffer and the small state below;
 * every byte it hands out lies inside the read it was given or the header
 * buffer.
 */
#pragma once

#include <stdint.h>

/* The response record handed to a session's callback. */
typedef struct {
    uint32_t length;       /* body bytes in this call; the content length in a one-call answer */
    uint32_t resp_Code;    /* the HTTP status code */
    const void *data;      /* body bytes of this call, or null */
    const void *header;    /* status line and fields up to the empty line, first call only */
    uint32_t header_Length;
} zvapi_Net_HTTPc_Response_t;

/* Callback states. */
enum {
    HTTPC_RX_MORE = 1,
    HTTPC_RX_DONE = 0,
    HTTPC_RX_READ_ERROR = -1,
    HTTPC_RX_TIMEOUT = -4,
    HTTPC_RX_BAD_CODE = -5,
    HTTPC_RX_HEADER_TOO_LARGE = -6,
    HTTPC_RX_BAD_CHUNK = -7,
    HTTPC_RX_CLOSED = -8,
};

/* Request methods. */
enum { HTTPC_GET = 1, HTTPC_POST = 2, HTTPC_PUT = 3, HTTPC_PATCH = 4, HTTPC_HEAD = 5, HTTPC_CONNECT = 6 };

typedef void (*httpc_rx_deliver_fn)(void *ctx, int32_t state, const zvapi_Net_HTTPc_Response_t *rsp);

/* One response in progress. The owner sets method, hdr_buf and hdr_size
 * (at least 2) before the first bytes and calls httpc_rx_reset after the
 * response ended. */
typedef struct {
    uint8_t method;
    char *hdr_buf;
    uint32_t hdr_size;
    uint32_t hdr_fill;       /* bytes of the header received so far */
    uint32_t hdr_len;        /* through the empty line, 0 until it arrived */
    uint32_t code;
    uint32_t content_length;
    uint8_t in_body;         /* the header is complete */
    uint8_t chunked;
    uint8_t header_given;    /* the header went out with a callback */
    uint8_t ended;           /* a final callback was made */
    uint32_t remaining;      /* plain body bytes still to come */
    uint32_t chunk_owed;     /* bytes of the current chunk still to come */
    uint8_t crlf_owed;       /* bytes of the line end after a chunk still to come */
    uint8_t last_chunk;      /* the size-0 chunk was read */
    uint8_t hold_len;
    char hold[16];           /* a chunk-size line split across reads */
} httpc_rx_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Clears the response state (not the header buffer's owner fields). */
void httpc_rx_reset(httpc_rx_t *rx);

/* Parses one read. Answers HTTPC_RX_MORE while the response goes on, or
 * the state it ended with (0 or a negative state); in both cases the final
 * callback has been made, once. */
int32_t httpc_rx_input(httpc_rx_t *rx, const uint8_t *data, uint32_t len, httpc_rx_deliver_fn fn, void *ctx);

/* Ends a response in progress with a state from outside the parser (read
 * error, time-out, closed connection): the final callback unless one was
 * made. */
void httpc_rx_fail(httpc_rx_t *rx, int32_t state, httpc_rx_deliver_fn fn, void *ctx);

/* The pieces of a response header the parser reads, for those who read a
 * response themselves. hdr is the header's text, the status line first;
 * nothing is read at or after hdr + hdr_len. */

/* The status code: the digits after the status line's ninth character
 * ("HTTP/1.1 ") and any spaces; 0 unless they make a code from 100 to 999. */
uint32_t httpc_status_code(const char *hdr, uint32_t hdr_len);

/* The value of a header field (name with its colon, in any case) at the
 * start of a line after the first: the text after its leading spaces and
 * tabs up to the line end, without trailing ones. 1 when found, 0 when
 * absent. */
int httpc_header_field(const char *hdr, uint32_t hdr_len, const char *name, const char **value,
                       uint32_t *value_len);

/* A header field's value as a decimal number of up to 32 bits: 1, or 0
 * when the field is absent or its value is not such a number. */
int httpc_header_number(const char *hdr, uint32_t hdr_len, const char *name, uint32_t *out);

#ifdef __cplusplus
}
#endif
