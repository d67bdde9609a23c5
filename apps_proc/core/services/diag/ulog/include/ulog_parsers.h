/* ULogParsers: turns one record (as copied out by ulog_core_read) into text. */
#pragma once

#include <stdint.h>

#include "ulog.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Formats the record at `record` into out (always terminated when
 * out_size > 0) and sets *padded_len to the record's padded length. 0; -1
 * for a null argument or a length field outside 5..1,024 (text empty). The
 * handle is not used. */
int32_t ulog_parse_message(ulog_handle h, const void *record, char *out, uint32_t out_size,
                           uint32_t *padded_len);

#ifdef __cplusplus
}
#endif
