/*
 * ULogCore: logs, locks, groups, writer tables and reading.
 *
 * Logs are found by name on one global list (newest first) and never freed;
 * only a log's buffer can be replaced.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "ulog.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- creation and set-up ---------------------------------------------- */
/* Creates the named log, or answers the existing one with ULOG_ERR_EXISTS.
 * Otherwise the result of enabling it (0 for a normal creation). */
ULogResult ulog_core_log_create(ulog_handle *out, const char *name, uint32_t buffer_size,
                                uint32_t flags, uint32_t lock_type);
ULogResult ulog_core_log_create_alias(ulog_handle *out, const char *name, uint32_t buffer_size,
                                      uint32_t flags, uint32_t lock_type);
ULogResult ulog_realtime_init(ulog_handle *out, const char *name, uint32_t buffer_size,
                              uint32_t flags, uint32_t lock_type);
/* A log of fixed 56-byte slots (1..1,170), each written once with "unused". */
ULogResult ulog_static_init(ulog_handle *out, const char *name, uint32_t slot_count,
                            uint32_t flags, uint32_t lock_type);

ULogResult ulog_core_enable(ulog_handle h);
ULogResult ulog_core_disable(ulog_handle h);
/* Re-sizes the buffer (power of two, 64..65,536 bytes). */
ULogResult ulog_core_allocate(ulog_handle h, uint32_t size);

/* Memory kinds of ulog_core_mem_assign / sizes of ulog_core_query. */
enum {
    ULOG_MEM_BUFFER = 0,
    ULOG_MEM_HEADER = 1,
    ULOG_MEM_READ_INDICES = 2,
    ULOG_MEM_WRITE_INDICES = 3,
    ULOG_MEM_OTHER = 4,
};
ULogResult ulog_core_mem_assign(ulog_handle h, uint32_t kind, void *address, uint32_t size);

/* Kinds of ulog_core_query beyond the memory sizes (1..4). */
#define ULOG_QUERY_READ_FLAGS 256u
/* Read flags: a static log was read to its end and restarts. */
#define ULOG_READ_FLAG_RESTARTED 0x1u
ULogResult ulog_core_query(ulog_handle h, uint32_t kind, uint32_t *value);

ULogResult ulog_core_set_header(ulog_handle h, const char *text);
/* Feature bits; bit 0 marks a static log. */
#define ULOG_FEATURE_STATIC 0x1u
ULogResult ulog_core_set_features(ulog_handle h, uint32_t bits);
ULogResult ulog_core_set_user_value(ulog_handle h, uint32_t value);
uint32_t ulog_core_get_user_value(ulog_handle h);
ULogResult ulog_core_set_timestamp_fn(ulog_handle h, ulog_timestamp_fn fn);
/* Switches the lock type and records "**** Switched lock to %d ****". */
ULogResult ulog_core_set_lock(ulog_handle h, uint32_t lock_type);

/* ---- where records go ------------------------------------------------- */
ULogResult ulog_core_transport_ram(ulog_handle h);
ULogResult ulog_core_transport_custom(ulog_handle h, const ulog_writer_table *table);
/* Records go to the trace hardware through a tracer client of entity 11
 * and the protocol (0..127): as raw records, or as text (the client's
 * protocol then has bit 7 set). 0; 2 protocol above 127; 6 already sending
 * that form; 9 null or group handle; 16 a client exists otherwise; -1 the
 * tracer gave no client (or is not up). */
ULogResult ulog_core_transport_stm(ulog_handle h, uint32_t protocol);
ULogResult ulog_core_transport_stm_ascii(ulog_handle h, uint32_t protocol);

/* The tracer's calls behind the trace-port transport; the tracer gives
 * them when it starts (null takes them back). Results as the tracer's:
 * 0 success. */
#define ULOG_TRACE_ENTITY 11u
typedef struct ulog_tracer_ops {
    int (*client_register)(void **client, uint32_t entity, uint32_t protocol);
    int (*client_unregister)(void **client);
    /* length 0: data is a terminated text, sent as it stands */
    int (*write)(void *client, uint32_t options, uint32_t length, const void *data);
} ulog_tracer_ops;
void ulog_core_set_tracer(const ulog_tracer_ops *ops);

/* ---- groups ----------------------------------------------------------- */
/* A group that writes to both (either may be a group already). */
ulog_handle ulog_core_connect(ulog_handle a, ulog_handle b);
/* Takes the log out of the group; null when both handles are the same. */
ulog_handle ulog_core_disconnect(ulog_handle group, ulog_handle log);
/* 1 when the named log is that log or a member of that group. */
int ulog_core_is_member(ulog_handle h, const char *name);

/* ---- names ------------------------------------------------------------ */
/* Finds the named record or makes an empty one (not yet a log): 0, 1 bad
 * name, -1 null out argument or no memory. */
ULogResult ulog_core_name_entry(ulog_handle *out, const char *name);
/* A created log, or null. */
ulog_handle ulog_core_find(const char *name);
/* Packs NUL-terminated names of created logs into the buffer while they
 * fit, after skipping `start` of them; *total gets the number of logs and
 * *returned the names copied. 12 when not even the first name fits. */
ULogResult ulog_core_list_names(uint32_t *total, uint32_t buffer_size, uint32_t *returned,
                                char *buffer);
ULogResult ulog_core_list_names_from(uint32_t start, uint32_t *total, uint32_t buffer_size,
                                     uint32_t *returned, char *buffer);

/* ---- reading ---------------------------------------------------------- */
/* Copies whole records after a 4-byte log status word; *out_len counts the
 * status word. 0; 2 invalid argument or unreadable log; 9 group; 15 writers
 * overtook the reader (the next read goes on from the oldest record). */
ULogResult ulog_core_read(ulog_handle h, uint32_t buffer_size, void *buffer, uint32_t *out_len);
/* The same with at most max_records records (0: no limit). */
ULogResult ulog_core_read_ex(ulog_handle h, uint32_t buffer_size, void *buffer,
                             uint32_t *out_len, uint32_t max_records);
/* Starts the reader afresh. */
ULogResult ulog_core_reset_read(ulog_handle h);
/* Copies the header text from offset, always terminated; *out_len gets the
 * characters copied. */
ULogResult ulog_core_header_read(ulog_handle h, uint32_t offset, char *buffer,
                                 uint32_t buffer_size, uint32_t *out_len);

#ifdef __cplusplus
}
#endif
