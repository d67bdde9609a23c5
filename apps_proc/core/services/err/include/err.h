/* Fatal-error service: a broken invariant anywhere ends here, never returns. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ERR_FATAL_FORMAT "Error Fatal, parameters: %d %d %d"

/* One constant per call site. */
typedef struct err_fatal_desc {
    uint16_t line;
    const char *fmt;    /* always ERR_FATAL_FORMAT */
    const char *fname;  /* source file name without directories */
} err_fatal_desc;

[[noreturn]] void err_fatal(const err_fatal_desc *desc, uint32_t v1, uint32_t v2, uint32_t v3);

#ifdef __cplusplus
}
#endif

/* Fatal error with an explicit source name and line (the names the crash
 * tools know the call sites by). */
#define ERR_FATAL_AT(file, line_no, v1, v2, v3)                                      \
    do {                                                                             \
        static const err_fatal_desc err_fatal_desc_ = {(uint16_t)(line_no),          \
                                                        ERR_FATAL_FORMAT, (file)};   \
        err_fatal(&err_fatal_desc_, (uint32_t)(v1), (uint32_t)(v2), (uint32_t)(v3)); \
    } while (0)

/* Fatal error at this source position. */
#define ERR_FATAL(v1, v2, v3) ERR_FATAL_AT(__FILE_NAME__, __LINE__, v1, v2, v3)
