/*
 * The HTTP form transfers of the device application: a multipart form
 * (text fields and files) posted over a TCP socket by "HTTP Form Thread",
 * one result through the module's callback, and the response read by
 * "Recv Thread" and posted to the message loop in pieces of 254 bytes.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OEM_HTTP_FORM_RSP 38u
#define BLV_FORM_PIECE_MAX 254u
#define BLV_FORM_RSP_BYTES 268u
#define BLV_FORM_LOCAL_PORT 6666u
#define BLV_FORM_RECV_BYTES 1024u

/* Part kinds. */
#define BLV_FORM_TEXT 0
#define BLV_FORM_FILE 1

/* Result codes of a form transfer. */
#define BLV_FORM_OK 0
#define BLV_FORM_NO_FILE 1
#define BLV_FORM_NO_MEMORY 4
#define BLV_FORM_BUSY 8
#define BLV_FORM_BAD_FORM 10
#define BLV_FORM_FAILED 11

typedef struct blv_form_part {
    char *name;
    uint8_t kind;          /* BLV_FORM_TEXT or BLV_FORM_FILE */
    char *content_type;
    char *file_name;       /* files */
    char *value;           /* a text field's value, or a file's local path */
} blv_form_part;

typedef struct blv_form {
    char *url;
    char *boundary;
    int16_t count;
    blv_form_part **parts;
} blv_form;

typedef void (*blv_form_callback)(int32_t result);

/* One piece of a response as OEM_HTTP_FORM_RSP carries it (268 bytes). */
#pragma pack(push, 1)
typedef struct blv_form_rsp {
    uint32_t context;
    uint32_t status;
    uint16_t content_length;
    uint16_t offset;
    uint8_t length;
    uint8_t data[255];
} blv_form_rsp;
#pragma pack(pop)

/* Copies the form and starts "HTTP Form Thread"; the result reaches cb. */
void at_startFormTransfer(blv_form_callback cb, const blv_form *form, uint32_t context);
/* Creates "recv_event" and starts "Recv Thread": 0, or -1. */
int blv_InitHttpFormReceiver(void);

/* The Content-Length of a form's body (every part and the closing line),
 * with file_size(path) giving each file's size; 0 for an incomplete form. */
size_t blv_form_content_length(const blv_form *form, int64_t (*file_size)(const char *path));

/* Reads one received block of a response: the status code (the previous
 * one stays when the block does not carry one) and the body after the
 * header, bounded by what was received and by Content-Length, handed to
 * piece in order. The number of pieces. */
typedef void (*blv_form_piece_fn)(const blv_form_rsp *piece, void *arg);
uint32_t blv_form_response_block(const uint8_t *block, uint32_t length, uint32_t context, uint32_t *status,
                                 blv_form_piece_fn piece, void *arg);

#ifdef __cplusplus
}
#endif
