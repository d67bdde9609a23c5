/*
 * OS layer: threads, thread-local keys, CPU time, the interrupt lock, atomic
 * helpers, bounded copies, mutexes, signals, condition variables, pipes and
 * the lock-free block pool.
 *
 * Every call answers a zvrt_result unless its comment says otherwise; the
 * mutex and signal calls that say "kernel result" hand the kernel's own code
 * through (0 on success). Nothing here throws.
 *
 * Time-outs are xo_ticks (19.2 MHz counts). Only the low 32 bits count; they
 * become 10 ms kernel ticks as low / 192,000, plus one when the remainder is
 * 96,000 or more. ZVRT_WAIT_FOREVER waits for ever.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zv_rtos.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- results and time ------------------------------------------------- */
typedef int32_t zvrt_result;
enum {
    ZVRT_EOK = 0,
    ZVRT_EFAILED = -1,
    ZVRT_ENOTFOUND_MEM = -2,   /* memory layer and module loader: not found / null */
    ZVRT_ENOMEM = -3,
    ZVRT_EINVALID = -4,
    ZVRT_ETIMEDOUT = -5,
    ZVRT_EKERNEL = -7,         /* kernel call failed or resource busy */
    ZVRT_EMODADDR = -9,        /* module address outside the calling module */
    ZVRT_ENOKEY = -10,         /* no free thread-local key */
    ZVRT_EKEYNOTALLOC = -11,   /* thread-local key not allocated */
    ZVRT_ENOTFOUND = -12,
    ZVRT_EMAPPED = -13,        /* address range already mapped */
};

/* Durations in counts of the 19.2 MHz system counter. */
typedef uint64_t xo_ticks;
#define ZVRT_WAIT_FOREVER ((xo_ticks)0x00000000FFFFFFFFull)
#define ZVRT_XO_PER_TICK 192000u

/* ---- interrupt lock and context tests --------------------------------- */
/* Masks IRQs and returns the previous posture; nests. */
uint32_t zvrt_intlock_save(void);
void zvrt_intlock_restore(uint32_t saved);
/* 1 while an interrupt is being serviced (never during kernel start-up). */
int zvrt_in_interrupt_context(void);
/* 1 when the kernel has started and the caller runs with IRQs masked. */
int zvrt_interrupts_disabled(void);

/* ---- threads ---------------------------------------------------------- */
#define ZVRT_THREAD_NAME_LEN 20   /* 19 characters and the terminator */
#define ZVRT_THREAD_DEFAULT_PRIORITY 128u

typedef struct zvrt_thread_attr {
    char name[ZVRT_THREAD_NAME_LEN];
    uint16_t priority;        /* 0 highest .. 255 lowest */
    uint32_t stack_size;      /* bytes */
    void *stack_address;      /* written by zvrt_thread_create; never taken from the caller */
} zvrt_thread_attr;

/* Handle of a thread: the address of its control block, which begins with
 * the kernel's TX_THREAD. zvrt_thread_get_id() of a kernel thread that was
 * not created here still answers its TX_THREAD. */
typedef struct zvrt_thread_cb *zvrt_thread;
typedef void (*zvrt_thread_entry)(void *arg);

void zvrt_thread_attr_init(zvrt_thread_attr *attr);
void zvrt_thread_attr_set_name(zvrt_thread_attr *attr, const char *name);
void zvrt_thread_attr_set_priority(zvrt_thread_attr *attr, uint16_t priority);
void zvrt_thread_attr_set_stack_size(zvrt_thread_attr *attr, uint32_t size);

/* 0; -4 null handle pointer / attributes or priority > 255; -3 no memory;
 * -7 kernel refused. */
zvrt_result zvrt_thread_create(zvrt_thread *out_handle, zvrt_thread_attr *attr,
                               zvrt_thread_entry entry, void *arg);
/* Ends the calling thread; returns only if the kernel refuses. */
void zvrt_thread_exit(void);
zvrt_thread zvrt_thread_get_id(void);
/* The priority, -1 when the kernel query fails, -4 for null. */
int32_t zvrt_thread_get_priority(zvrt_thread thread);
zvrt_result zvrt_thread_set_priority(zvrt_thread thread, uint16_t priority);
/* Copies the caller's name truncated to size - 1 characters; returns the
 * count copied (0 with no calling thread or size 0); -4 for a null buffer. */
int32_t zvrt_thread_get_name(char *buffer, uint8_t size);
zvrt_result zvrt_thread_suspend(zvrt_thread thread);
zvrt_result zvrt_thread_resume(zvrt_thread thread);
void zvrt_thread_yield(void);
/* Waits for the thread to exit; *status_out (may be null) gets 0.
 * -12 when the thread is not live or already has a joiner. */
zvrt_result zvrt_thread_join(zvrt_thread thread, int *status_out);
/* Moves a live thread to the ended list, wakes its joiner and terminates it;
 * null when the thread is not live. */
zvrt_thread zvrt_thread_remove(zvrt_thread thread);

/* Start-up of the layer (called by the kernel's application-define step):
 * empties the live and ended lists and installs the CPU-time switch hook. */
void zvrt_thread_lists_init(void);
/* Creates the mutex that guards the thread-local keys. */
void zvrt_tls_init(void);
/* Run by "Idle": deletes ended kernel threads and frees their memory. */
void zvrt_thread_reap(void);

/* ---- sleeping --------------------------------------------------------- */
/* Kernel ticks; bit 31 with other bits set (a value below -1 as a signed
 * number) asks for a deferrable time-out. 19 (the kernel's caller error)
 * outside a thread or on the timer thread; otherwise the wake-up status. */
uint32_t zvrt_thread_sleep_ticks(uint32_t ticks);
zvrt_result zvrt_sleep(xo_ticks counts);        /* deferrable */
zvrt_result zvrt_sleep_basic(xo_ticks counts);  /* wakes a tickless sleep */
/* Smallest remaining non-deferrable thread time-out in ticks; all ones for none. */
uint32_t zvrt_next_thread_timeout(void);

/* ---- thread-local keys ------------------------------------------------ */
#define ZVRT_TLS_KEYS 16
typedef void (*zvrt_tls_destructor)(void *value);
/* 0 with *key_out set; -10 when all sixteen are taken; -4 for null. */
zvrt_result zvrt_tls_create_key(int *key_out, zvrt_tls_destructor destructor);
zvrt_result zvrt_tls_set_specific(int key, const void *value);
/* The caller's value; (void *)-4 for a bad key, (void *)-7 with no thread. */
void *zvrt_tls_get_specific(int key);
/* 0; -11 when not allocated; -4 for a bad key. */
zvrt_result zvrt_tls_delete_key(int key);

/* ---- CPU time (19.2 MHz counts) --------------------------------------- */
zvrt_result zvrt_thread_cputime_reset(zvrt_thread thread);
int64_t zvrt_thread_cputime_get(zvrt_thread thread);   /* -4 for null */
int64_t zvrt_thread_elapsed_get(zvrt_thread thread);   /* -4 for null */
zvrt_result zvrt_idle_time_reset(void);                /* -4 before "Idle" exists */
int64_t zvrt_idle_time_get(void);
int64_t zvrt_idle_elapsed_get(void);
/* The kernel's thread-switch hook (installed by zvrt_thread_lists_init). */
void zvrt_thread_switch_account(TX_THREAD *next);

/* ---- atomic helpers (32-bit words) ------------------------------------ */
uint32_t os_atomic_inc_return(volatile uint32_t *target);           /* new */
uint32_t os_atomic_dec_return(volatile uint32_t *target);           /* new */
uint32_t os_atomic_exchange(volatile uint32_t *target, uint32_t v); /* v */
uint32_t os_atomic_add_fetch(volatile uint32_t *target, uint32_t v);/* new */
uint32_t os_atomic_read(const volatile uint32_t *target);
volatile uint32_t *kernel_bitmap_set_atomic(volatile uint32_t *bitmap, uint32_t bit);
volatile uint32_t *kernel_bitmap_clear_atomic(volatile uint32_t *bitmap, uint32_t bit);
volatile uint32_t *kernel_atomic_add(volatile uint32_t *counter, uint32_t v);
int kernel_atomic_cas(volatile uint32_t *target, uint32_t expected, uint32_t desired);

/* Full-barrier family. */
uint32_t os_atomic_add(volatile uint32_t *target, uint32_t v);        /* old */
uint32_t os_atomic_sub(volatile uint32_t *target, uint32_t v);        /* old */
uint32_t os_atomic_or(volatile uint32_t *target, uint32_t v);         /* old */
uint32_t os_atomic_and(volatile uint32_t *target, uint32_t v);        /* old */
uint32_t os_atomic_xor(volatile uint32_t *target, uint32_t v);        /* old */
uint32_t os_atomic_nand(volatile uint32_t *target, uint32_t v);       /* old */
uint32_t os_atomic_add_return(volatile uint32_t *target, uint32_t v); /* new */
uint32_t os_atomic_sub_return(volatile uint32_t *target, uint32_t v); /* new */
uint32_t os_atomic_or_return(volatile uint32_t *target, uint32_t v);  /* new */
uint32_t os_atomic_and_return(volatile uint32_t *target, uint32_t v); /* new */
uint32_t os_atomic_xor_return(volatile uint32_t *target, uint32_t v); /* new */
uint32_t os_atomic_nand_return(volatile uint32_t *target, uint32_t v);/* new */
int os_atomic_cas(volatile uint32_t *target, uint32_t expected, uint32_t desired);
uint32_t os_atomic_cmpxchg(volatile uint32_t *target, uint32_t expected, uint32_t desired); /* old */
uint32_t os_atomic_xchg(volatile uint32_t *target, uint32_t v);       /* old */
void os_atomic_clear_release(volatile uint32_t *target);

/* ---- bounded copies --------------------------------------------------- */
/* Copy min(dst_size, src_size) bytes and return that count. */
size_t memcpy_bounded(void *dst, size_t dst_size, const void *src, size_t src_size);
size_t memsmove(void *dst, size_t dst_size, const void *src, size_t src_size);

/* ---- mutexes ---------------------------------------------------------- */
/* Recursive and priority-inheriting; caller-owned memory. */
typedef struct zvrt_mutex {
    TX_MUTEX kmutex;
} zvrt_mutex;
typedef zvrt_mutex zvrt_pimutex;

int zvrt_mutex_init(zvrt_mutex *mutex);     /* kernel result */
int zvrt_pimutex_init(zvrt_mutex *mutex);   /* kernel result */
/* Waits for ever; kernel result. Fatal for null, in an interrupt, or with
 * interrupts masked when the mutex is not free. */
int zvrt_mutex_lock(zvrt_mutex *mutex);
/* 0; -5 time-out; -7 other kernel error; -4 null. Fatal as zvrt_mutex_lock. */
zvrt_result zvrt_mutex_lock_timed(zvrt_mutex *mutex, xo_ticks timeout);          /* deferrable */
zvrt_result zvrt_mutex_lock_timed_nodefer(zvrt_mutex *mutex, xo_ticks timeout);
/* 0; -7 held by another thread; -4 null. */
zvrt_result zvrt_mutex_try_lock(zvrt_mutex *mutex);
int zvrt_mutex_unlock(zvrt_mutex *mutex);   /* kernel result */
void zvrt_mutex_destroy(zvrt_mutex *mutex);

/* ---- signals (32 event bits) ------------------------------------------ */
typedef struct zvrt_signal {
    TX_EVENT_FLAGS_GROUP group;
} zvrt_signal;
/* No attribute changes a signal today; the record keeps the call shape. */
typedef struct zvrt_signal_attr {
    uint32_t reserved;
} zvrt_signal_attr;

#define ZVRT_SIGNAL_ATTR_WAIT_ANY 0u
#define ZVRT_SIGNAL_ATTR_WAIT_ALL 2u
#define ZVRT_SIGNAL_ATTR_CLEAR_MASK 4u

int zvrt_signal_init(zvrt_signal *signal, const zvrt_signal_attr *attr); /* kernel result */
int zvrt_signal_init_default(zvrt_signal *signal);                      /* kernel result */
void zvrt_signal_destroy(zvrt_signal *signal);
int zvrt_signal_set(zvrt_signal *signal, uint32_t mask);    /* kernel result */
int zvrt_signal_clear(zvrt_signal *signal, uint32_t mask);  /* kernel result */
uint32_t zvrt_signal_get(zvrt_signal *signal);              /* 0 on failure */
/* Waits for ever; the bits when satisfied (before clearing), 0 on failure.
 * Fatal in an interrupt or with interrupts masked. */
uint32_t zvrt_signal_wait(zvrt_signal *signal, uint32_t mask, uint32_t options);
/* 0 with *bits_out; -5 time-out; -7 kernel error; -4 null signal. */
zvrt_result zvrt_signal_wait_timed(zvrt_signal *signal, uint32_t mask, uint32_t options,
                                   uint32_t *bits_out, xo_ticks timeout); /* deferrable */
zvrt_result zvrt_signal_wait_timed_nodefer(zvrt_signal *signal, uint32_t mask,
                                           uint32_t options, uint32_t *bits_out,
                                           xo_ticks timeout);

/* ---- counting semaphore ----------------------------------------------- */
/* The kernel's create with its checks; cb_size must be sizeof(TX_SEMAPHORE). */
uint32_t zvrt_kernel_semaphore_create(TX_SEMAPHORE *sem, const char *name,
                                      uint32_t initial_count, uint32_t cb_size);

/* ---- condition variables ---------------------------------------------- */
/* Zero the record before zvrt_cond_init. */
typedef struct zvrt_cond {
    TX_SEMAPHORE sem;
    uint32_t initialised;
} zvrt_cond;

zvrt_result zvrt_cond_init(zvrt_cond *cond);
zvrt_result zvrt_cond_destroy(zvrt_cond *cond);
zvrt_result zvrt_cond_signal(zvrt_cond *cond);
zvrt_result zvrt_cond_broadcast(zvrt_cond *cond);
/* Releases the mutex while waiting and holds it again on 0; on -7 (also an
 * expired time-out) the mutex is left unlocked. */
zvrt_result zvrt_cond_wait(zvrt_cond *cond, zvrt_mutex *mutex);
zvrt_result zvrt_cond_wait_timed(zvrt_cond *cond, zvrt_mutex *mutex, xo_ticks timeout);
zvrt_result zvrt_cond_wait_timed_deferrable(zvrt_cond *cond, zvrt_mutex *mutex,
                                            xo_ticks timeout);
zvrt_result zvrt_cond_wait_timed_flag(zvrt_cond *cond, zvrt_mutex *mutex, xo_ticks timeout,
                                      int deferrable);

/* ---- pipes ------------------------------------------------------------ */
#define ZVRT_PIPE_MIN_ELEMENT_SIZE 4u
#define ZVRT_PIPE_MAX_ELEMENT_SIZE 259u

typedef struct zvrt_pipe_attr {
    uint32_t elements;
    uint32_t element_size;   /* bytes, 4..259 */
} zvrt_pipe_attr;
typedef struct zvrt_pipe_obj *zvrt_pipe;

void zvrt_pipe_attr_init(zvrt_pipe_attr *attr);
void zvrt_pipe_attr_set_elements(zvrt_pipe_attr *attr, uint32_t count);
void zvrt_pipe_attr_set_element_size(zvrt_pipe_attr *attr, uint32_t size);
/* 0 with *out_pipe; -4 bad attributes; -3 no memory; -7 kernel refused. */
zvrt_result zvrt_pipe_create(zvrt_pipe *out_pipe, const zvrt_pipe_attr *attr);
void zvrt_pipe_delete(zvrt_pipe pipe);
/* Each element moves exactly element_size bytes. */
zvrt_result zvrt_pipe_send(zvrt_pipe pipe, const void *element);
zvrt_result zvrt_pipe_try_send(zvrt_pipe pipe, const void *element);   /* -7 when full */
zvrt_result zvrt_pipe_send_timed(zvrt_pipe pipe, const void *element, xo_ticks timeout);
zvrt_result zvrt_pipe_send_timed_deferrable(zvrt_pipe pipe, const void *element,
                                            xo_ticks timeout);
zvrt_result zvrt_pipe_send_timed_flag(zvrt_pipe pipe, const void *element, xo_ticks timeout,
                                      int deferrable);
zvrt_result zvrt_pipe_receive(zvrt_pipe pipe, void *element_out);
zvrt_result zvrt_pipe_try_receive(zvrt_pipe pipe, void *element_out);  /* -5 when empty */
zvrt_result zvrt_pipe_receive_timed(zvrt_pipe pipe, void *element_out, xo_ticks timeout);
zvrt_result zvrt_pipe_receive_timed_deferrable(zvrt_pipe pipe, void *element_out,
                                               xo_ticks timeout);
zvrt_result zvrt_pipe_receive_timed_flag(zvrt_pipe pipe, void *element_out,
                                         xo_ticks timeout, int deferrable);
zvrt_result zvrt_pipe_flush(zvrt_pipe pipe);

/* ---- block pool (no lock: the user serialises) ------------------------ */
typedef struct kernel_block_pool {
    uint8_t *start;
    void *free_head;      /* each free block holds the address of the next */
    uint32_t size;
    uint32_t block_size;
} kernel_block_pool;

/* Fatal for a bad block size, size or alignment, or a null pool. */
int kernel_block_pool_init(kernel_block_pool *pool, void *buffer, uint32_t buffer_size,
                           uint32_t block_size);
void *kernel_block_pool_alloc(kernel_block_pool *pool);   /* null when empty */
/* Fatal for a block not aligned to the block size or not inside the buffer. */
void kernel_block_pool_free(kernel_block_pool *pool, void *block);

#ifdef __cplusplus
}
#endif
