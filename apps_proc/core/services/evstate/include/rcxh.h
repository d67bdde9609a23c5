/*
 * Try / catch / finally per thread, on saved processor contexts.
 *
 *     rcxh_frame f;
 *     RCXH_TRY(f) {
 *         ... RCXH_THROW(some_exception); ...
 *     }
 *     RCXH_CATCH(f, some_exception) { ... }
 *     RCXH_FINALLY(f) { ... }
 *     RCXH_ENDTRY(f);
 *
 * An exception that no catch of the frame takes is thrown again in the
 * outer frame at the end of the try; a throw with no frame at all is a fatal
 * error. A catch takes the thrown exception or any of its parents. Objects
 * with destructors must not live across a throw.
 */
#pragma once

#include <setjmp.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rcxh_exception {
    const char *name;
    const struct rcxh_exception *parent;
} rcxh_exception;

#define RCXH_ARMED 90u

enum {
    RCXH_STATE_TRY = 1,
    RCXH_STATE_THROWN = 2,
    RCXH_STATE_CAUGHT = 3,
    RCXH_STATE_FINALLY = 4,
};
enum { RCXH_PENDING_THROWN = 1, RCXH_PENDING_CAUGHT = 2 };

typedef struct rcxh_frame {
    jmp_buf context;
    struct rcxh_frame *outer;
    uint8_t armed;          /* RCXH_ARMED while the context is valid */
    uint8_t state;
    uint8_t state_before;   /* the state when the exception was thrown */
    uint8_t pending;
    const rcxh_exception *thrown;
    const char *file;
    uint32_t line;
} rcxh_frame;

/* Creates the thread-local slot of the current frames (start-up). */
void rcxh_init(void);
void rcxh_try(rcxh_frame *frame);
/* 1 when the frame's exception is the given one or one of its children. */
int rcxh_catch(rcxh_frame *frame, const rcxh_exception *exception);
void rcxh_finally(rcxh_frame *frame);
void rcxh_endtry(rcxh_frame *frame);
[[noreturn]] void rcxh_throw(const char *file, uint32_t line, const rcxh_exception *exception);

#define RCXH_TRY(f)                                       \
    rcxh_try(&(f));                                       \
    if (setjmp((f).context) == 0) (f).armed = RCXH_ARMED; \
    if ((f).state == RCXH_STATE_TRY)
#define RCXH_CATCH(f, exception) if (rcxh_catch(&(f), &(exception)))
#define RCXH_FINALLY(f) rcxh_finally(&(f));
#define RCXH_ENDTRY(f) rcxh_endtry(&(f))
#define RCXH_THROW(exception) rcxh_throw(__FILE_NAME__, __LINE__, &(exception))

#ifdef __cplusplus
}
#endif
