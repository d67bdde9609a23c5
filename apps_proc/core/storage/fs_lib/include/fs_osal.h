/*
 * The file system's OS layer: the kernel services it uses, each behind a
 * wrapper that checks its object (and, where named, its argument) and
 * stops the system on a null object or a zero mask instead of passing it
 * on. The task argument of the signal calls is accepted and ignored:
 * signals are addressed by their object.
 */
#pragma once

#include <stdint.h>

#include "timer.h"
#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef zvrt_mutex fs_os_mutex;
typedef zvrt_signal fs_os_signal;
typedef timer_client fs_os_timer;
typedef zvrt_thread fs_os_thread;

void fs_osal_mutex_init(fs_os_mutex *m);      /* recursive, priority-inheriting */
void fs_osal_mutex_lock(fs_os_mutex *m);
void fs_osal_mutex_unlock(fs_os_mutex *m);

void fs_osal_signal_init(fs_os_signal *s);
void fs_osal_signal_destroy(fs_os_signal *s);
void fs_osal_signal_clear(fs_os_thread task, fs_os_signal *s, uint32_t bits);
/* The kernel's result. */
int fs_osal_signal_set(fs_os_thread task, fs_os_signal *s, uint32_t bits);
/* Waits for any bit of mask; the bits seen (not cleared). */
uint32_t fs_osal_signal_wait(fs_os_signal *s, uint32_t mask);

/* A timer that sets bits on s when it fires. */
void fs_osal_timer_def(fs_os_timer *timer, fs_os_thread task, fs_os_signal *s, uint32_t bits);
void fs_osal_timer_set(fs_os_timer *timer, uint32_t ms);   /* one-shot */
void fs_osal_timer_undef(fs_os_timer *timer);               /* stops, then undefines */
/* Arms timer (defined on s) for ms, then waits for any bit of mask. */
uint32_t fs_osal_wait_timed(fs_os_signal *s, uint32_t mask, fs_os_timer *timer, uint32_t ms);

fs_os_thread fs_osal_thread_self(void);
/* The calling thread's name into buf (len taken modulo 256); its length. */
int32_t fs_osal_thread_name(char *buf, uint32_t len);
/* A started thread; any failure is fatal. */
void fs_osal_thread_create(fs_os_thread *thread, uint32_t stack_size, uint16_t priority,
                           zvrt_thread_entry entry, void *arg, const char *name);
/* A new thread-local key (for the error number); a failure is fatal. */
int fs_osal_errno_key_create(void);

#ifdef __cplusplus
}
#endif
