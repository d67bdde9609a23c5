/*
 * ULog: named circular logs in RAM. Writers store the format's address, the
 * raw 32-bit argument words and a 64-bit time stamp; text is made only when a
 * log is read (ulog_parsers.h).
 *
 * Results shared by every ULog call are the ULOG_* values below. Writers
 * answer only 0 or -1.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A log or a group of logs. Logs live for the life of the system. */
typedef struct ulog_handle_s *ulog_handle;

typedef int32_t ULogResult;
enum {
    ULOG_SUCCESS = 0,
    ULOG_ERROR = -1,              /* general failure or refusal */
    ULOG_ERR_NAME = 1,            /* name empty or longer than 23 characters */
    ULOG_ERR_INVALID = 2,         /* invalid argument */
    ULOG_ERR_EXISTS = 4,          /* already created; its handle is returned */
    ULOG_ERR_ALREADY = 6,         /* already in that state */
    ULOG_ERR_NOT_READY = 7,       /* memory or header missing, or not created */
    ULOG_ERR_NOT_RAM = 8,         /* not a writable RAM log */
    ULOG_ERR_BAD_HANDLE = 9,      /* group or null handle where a log is needed */
    ULOG_ERR_MALLOC = 10,         /* memory allocation failed */
    ULOG_ERR_ASSIGN = 11,         /* memory assignment failed */
    ULOG_ERR_BUFFER = 12,         /* buffer too small */
    ULOG_ERR_LOCK = 14,           /* lock creation failed */
    ULOG_ERR_OVERRUN = 15,        /* a read stopped: writers overtook the reader */
    ULOG_ERR_UNSUPPORTED = 16,    /* not supported or busy */
};

#define ULOG_MAX_NAME 24            /* bytes with the terminator */
#define ULOG_MAX_RECORD 1024u       /* bytes of one record after padding */
#define ULOG_MAX_ARGS 10u
#define ULOG_MIN_BUFFER 64u
#define ULOG_MAX_BUFFER 65536u

/* Creation flags. Bits 0..7 are the memory kind; kind 1 is the heap. */
#define ULOG_MEM_KIND_MASK 0xFFu
#define ULOG_MEM_HEAP 0x1u           /* also: allocate memory at creation */
#define ULOG_MEM_OWNER 0x4u          /* the owner supplies memory; no re-sizing */
#define ULOG_FLAG_READABLE 0x100u
#define ULOG_FLAG_RAM 0x200u         /* writable RAM log */
#define ULOG_FLAG_REFUSED 0x20000u
/* What every caller passes: heap memory now, readable, writable. */
#define ULOG_ALLOC_DEFAULT 0x10301u

/* Lock types. */
enum {
    ULOG_LOCK_NONE = 0,
    ULOG_LOCK_OS = 1,
    ULOG_LOCK_REFUSED = 2,
    ULOG_LOCK_INT = 3,        /* interrupt-safe */
};

/* Log status word, reported at the head of every read. */
#define ULOG_LOG_LOST 0x1u        /* the reader's position was overwritten */
#define ULOG_LOG_REFUSED 0x2u     /* a record too large for the buffer was refused */
#define ULOG_LOG_SKIPPED 0x4u     /* a record larger than the reader's buffer was skipped */
#define ULOG_LOG_RESET 0x8u       /* the buffer was reset */

/* Record header word: type in bits 0..15, length (header included, before
 * padding) in bits 16..31. Types 1..7 carry an 8-byte time stamp, low word
 * first. */
enum {
    ULOG_TYPE_RAW = 0,
    ULOG_TYPE_PRINTF = 1,
    ULOG_TYPE_BYTES = 2,
    ULOG_TYPE_STRING = 3,
    ULOG_TYPE_WORDS = 4,
    ULOG_TYPE_WORDS_DEC = 5,
    ULOG_TYPE_VECTOR = 6,
    ULOG_TYPE_MULTIPART = 7,
    ULOG_TYPE_MULTIPART_END = 8,
    ULOG_TYPE_RAW8 = 13,
    ULOG_TYPE_RAW16 = 14,
    ULOG_TYPE_RAW32 = 15,
};

/* Forms of a writer-table write. */
#define ULOG_WRITE_RAW 1u         /* no time stamp */
#define ULOG_WRITE_TIMESTAMPED 2u

/* Where an owner's log sends its records (transport 2). */
typedef struct ulog_writer_table {
    int32_t (*write)(ulog_handle log, uint32_t header_len, const char *header,
                     uint32_t data_len, const char *data, uint32_t form);
    int32_t (*multipart_begin)(ulog_handle log);
    int32_t (*multipart_end)(ulog_handle log);
} ulog_writer_table;

typedef uint64_t (*ulog_timestamp_fn)(void);

/* Argument words are 32 bits. A 64-bit value (for "%llu") is passed as two
 * words, low word first; this keeps the word count right whatever the
 * calling convention does with 64-bit variadic arguments. */
#define ULOG_ARG64(v) (uint32_t)((uint64_t)(v)), (uint32_t)((uint64_t)(v) >> 32)

#ifdef __cplusplus
}
#endif
