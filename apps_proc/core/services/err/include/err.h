/* Fatal-error service: a broken invariant anywhere ends here, never returns.
 *
 * err_fatal records the failure in the crash record, writes a one-line
 * failure reason for the peers, runs the registered crash callbacks once,
 * tells the modem, waits up to 2 s for its acknowledgement and resets the
 * chip through a watchdog bite. A fatal error before err_init, or inside the
 * sequence (a crash callback that fails), goes straight to the bite.
 *
 * This header is the service's interface, usable from the lowest layer; the
 * pre-reset sequence and err_init are the image's (err_reset.h). */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ERR_FATAL_FORMAT "Error Fatal, parameters: %d %d %d"

/* One constant per call site. It has the form of an F3 message's full
 * descriptor {line, subsystem 0, level ERR_FATAL_LEVEL, format, file}, so
 * that the F3 RAM trace keeps the failure like any message. */
#define ERR_FATAL_LEVEL 0x10u
typedef struct err_fatal_desc {
    uint16_t line;
    uint16_t ss_id;     /* 0 */
    uint32_t ss_mask;   /* ERR_FATAL_LEVEL */
    const char *fmt;    /* always ERR_FATAL_FORMAT */
    const char *fname;  /* source file name without directories */
} err_fatal_desc;
#define ERR_FATAL_DESC(line_no, file) {(uint16_t)(line_no), 0, ERR_FATAL_LEVEL, ERR_FATAL_FORMAT, (file)}

[[noreturn]] void err_fatal(const err_fatal_desc *desc, uint32_t v1, uint32_t v2, uint32_t v3);
[[noreturn]] void err_fatal_0(const err_fatal_desc *desc);
[[noreturn]] void err_fatal_1(const err_fatal_desc *desc, uint32_t v1);
[[noreturn]] void err_fatal_2(const err_fatal_desc *desc, uint32_t v1, uint32_t v2);
/* As err_fatal with values 0; the text (at most 79 characters) goes into
 * the record and, when no reason was written yet, becomes the reason. It
 * lets a constant descriptor carry a position known only at run time (the
 * last user of a buffer): the text also goes into the reset's reason. */
[[noreturn]] void err_fatal_text(const err_fatal_desc *desc, const char *text, uint32_t len);
/* Records the failure and runs the pre-reset sequence (also used for
 * processor exceptions: line = instruction address, no file). */
[[noreturn]] void err_fatal_core(uint32_t line, const char *file, const char *format, uint32_t v1,
                                 uint32_t v2, uint32_t v3);

#define ERR_MAX_CRASH_CB 10
typedef void (*err_crash_cb)(void);
/* 1 when stored in a free slot, 0 when all 10 are taken (or cb is null). */
int err_crash_cb_register(err_crash_cb cb);

/* ---- error-message record table --------------------------------------- */
#define ERR_MSG_RECORDS 20
#define ERR_MSG_CLEAR_ALL 255

typedef struct err_msg_record {
    uint32_t count;     /* hits, stops at 255 */
    char file[8];       /* source base name up to its first '.', NUL-padded */
    uint16_t line;
} err_msg_record;

/* Counts an error-level message by source position. */
void err_msg_hit_record(uint16_t line, const char *path);
/* 0, or 1 for a bad index or before the table is initialised (err_init). */
int err_msg_record_get(uint32_t index, err_msg_record *out);
/* index 0..19 or ERR_MSG_CLEAR_ALL; 0, or 1 when disabled or bad. */
int err_msg_record_clear(uint32_t index);
/* Entries added and hits missed (table full or count stopped). */
uint32_t err_msg_record_added(void);
uint32_t err_msg_record_missed(void);

/* ---- crash record ------------------------------------------------------ */
#define ERR_FILE_LEN 50
#define ERR_TEXT_LEN 80
#define ERR_VERSION_LEN 128

typedef struct err_crash_cb_slot {
    uint64_t function;   /* host address of the callback; 0 = free */
    uint8_t called;
    uint8_t reserved[7];
    uint64_t time;       /* system-timer count when the slot was reached */
} err_crash_cb_slot;

/* Kept in RAM for the dump and the crash tools. Addresses are host
 * addresses held whole in 64-bit fields. */
typedef struct err_fatal_record {
    uint32_t header_word0;      /* 1 */
    uint8_t header_byte0;       /* 1 */
    uint8_t reserved0[3];
    uint32_t header_word1;      /* 1 */
    uint8_t header_byte1;       /* 2 */
    uint8_t reserved1[3];
    uint32_t header_word2;      /* 1 */
    uint32_t reserved2;
    uint64_t thread_id;         /* first failing thread (kept on re-entry) */
    uint32_t header_word3;      /* 4 */
    uint32_t line;              /* source line, or instruction address */
    uint64_t time;              /* time stamp of the failure */
    uint64_t timer_at_entry;    /* system-timer count */
    uint64_t timer_at_dload;    /* system-timer count at the download-mode step */
    char file[ERR_FILE_LEN];
    char format[ERR_TEXT_LEN];
    uint8_t reserved3[2];
    uint32_t value[3];
    char caller_text[ERR_TEXT_LEN];
    char reentry_text[ERR_TEXT_LEN];
    uint64_t pre_reset_hook;
    uint8_t pre_reset_hook_called;
    uint8_t reserved4[7];
    uint64_t pre_reset_hook_time;
    err_crash_cb_slot cb[ERR_MAX_CRASH_CB];
    uint64_t time_after_cbs;
    uint64_t running_step;      /* pre-reset step now running */
    uint64_t desc;              /* the failure's descriptor */
    char image_version[ERR_VERSION_LEN];
    char image_variant[ERR_VERSION_LEN];
    char oem_version[ERR_VERSION_LEN];
} err_fatal_record;

/* The crash record (for the crash tools and tests). */
const err_fatal_record *err_fatal_record_get(void);

/* A pointer among a fatal error's parameters: its low 32 bits (the
 * addresses of this system's memory). */
static inline uint32_t err_ptr_word(const void *p) { return (uint32_t)(uintptr_t)p; }

#ifdef __cplusplus
}
#endif

/* The fatal macros, one family. Each makes a constant descriptor for its
 * call site and never returns:
 *   ERR_FATAL(v1, v2, v3)                 at this source file and line;
 *   ERR_FATAL_IN(file, v1, v2, v3)        at this line of the file name the
 *                                         crash tools know the code by;
 *   ERR_FATAL_AT(file, line, v1, v2, v3)  at a call site the crash tools
 *                                         know by file and line (name the
 *                                         line: constexpr uint16_t kLine...).
 * A pointer among the values goes as err_ptr_word(p). */
#define ERR_FATAL_AT(file, line_no, v1, v2, v3)                                      \
    do {                                                                             \
        static const err_fatal_desc err_fatal_desc_ = ERR_FATAL_DESC(line_no, file);  \
        err_fatal(&err_fatal_desc_, (uint32_t)(v1), (uint32_t)(v2), (uint32_t)(v3)); \
    } while (0)

#define ERR_FATAL_IN(file, v1, v2, v3) ERR_FATAL_AT(file, __LINE__, v1, v2, v3)

#define ERR_FATAL(v1, v2, v3) ERR_FATAL_IN(__FILE_NAME__, v1, v2, v3)
