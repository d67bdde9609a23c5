/* The seam between the fatal-error service's interface (err.h) and the
 * image's pre-reset sequence (err_reset.h), which installs itself here
 * before the kernel starts and works on the service's crash record. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "err.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct err_fatal_path {
    /* err_fatal's first steps, interrupts just disabled (posture: the mask
     * before): the timer count, watchdog kicks, the processor context and
     * the F3 RAM trace. */
    void (*enter)(uint32_t posture, const err_fatal_desc *desc, uint32_t v1, uint32_t v2,
                  uint32_t v3);
    /* err_fatal_text's text (at most 79 characters), for the failure
     * reason. */
    void (*text)(const char *text);
    /* The time stamp of the failure. */
    uint64_t (*time)(void);
    /* The pre-reset sequence, once the record holds the failure; it never
     * returns. */
    void (*pre_reset)(void);
} err_fatal_path;

/* Null: none (a fatal error then resets at once, its reason the failure's
 * position and values). */
void err_fatal_path_install(const err_fatal_path *path);
/* The crash record, for the sequence to fill. */
err_fatal_record *err_fatal_record_edit(void);
/* Copies text into a record's text field of size bytes, cut to fit and
 * zero-filled; null copies nothing. */
void err_text_copy(char *field, size_t size, const char *text);
/* Clears the error-message record table and makes it usable (err_init). */
void err_msg_table_init(void);

#ifdef __cplusplus
}
#endif
