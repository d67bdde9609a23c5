/*
 * The real-time kernel as the firmware sees it: its services, records,
 * results and options, and the two calls of the port that enters the kernel
 * and hands it the tick.
 *
 * The service names and result codes are those of the RTOS the firmware was
 * written for; the record layouts are ours. Records are caller memory and
 * hold only plain fields; host objects hang off an opaque pointer owned by
 * the kernel's implementation (the stand-in in sim/kernel, whose own
 * control -- boot, run, clocks, alarms, interrupt lines -- is in
 * sim_kernel.h, which firmware does not include).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- results ---------------------------------------------------------- */
enum {
    TX_SUCCESS = 0x00,
    TX_DELETED = 0x01,
    TX_POOL_ERROR = 0x02,
    TX_PTR_ERROR = 0x03,
    TX_WAIT_ERROR = 0x04,
    TX_SIZE_ERROR = 0x05,
    TX_GROUP_ERROR = 0x06,
    TX_NO_EVENTS = 0x07,
    TX_OPTION_ERROR = 0x08,
    TX_QUEUE_ERROR = 0x09,
    TX_QUEUE_EMPTY = 0x0A,
    TX_QUEUE_FULL = 0x0B,
    TX_SEMAPHORE_ERROR = 0x0C,
    TX_NO_INSTANCE = 0x0D,
    TX_THREAD_ERROR = 0x0E,
    TX_PRIORITY_ERROR = 0x0F,
    TX_NO_MEMORY = 0x10,
    TX_START_ERROR = 0x10,
    TX_DELETE_ERROR = 0x11,
    TX_RESUME_ERROR = 0x12,
    TX_CALLER_ERROR = 0x13,
    TX_SUSPEND_ERROR = 0x14,
    TX_TIMER_ERROR = 0x15,
    TX_TICK_ERROR = 0x16,
    TX_ACTIVATE_ERROR = 0x17,
    TX_THRESH_ERROR = 0x18,
    TX_SUSPEND_LIFTED = 0x19,
    TX_WAIT_ABORTED = 0x1A,
    TX_WAIT_ABORT_ERROR = 0x1B,
    TX_MUTEX_ERROR = 0x1C,
    TX_NOT_AVAILABLE = 0x1D,
    TX_NOT_OWNED = 0x1E,
    TX_INHERIT_ERROR = 0x1F,
    TX_NOT_DONE = 0x20,
    TX_FEATURE_NOT_ENABLED = 0xFF,
};

/* ---- options ---------------------------------------------------------- */
#define TX_NO_WAIT 0u
#define TX_WAIT_FOREVER 0xFFFFFFFFu
/* Bit 31 of a wait option (other than TX_WAIT_FOREVER) marks the time-out
 * deferrable: it is left out of tx_timer_ticks_to_next_expiry(). */
#define TX_WAIT_DEFERRABLE 0x80000000u

#define TX_AUTO_START 1u
#define TX_DONT_START 0u
#define TX_NO_TIME_SLICE 0u
#define TX_AUTO_ACTIVATE 1u
#define TX_NO_ACTIVATE 0u
#define TX_INHERIT 1u
#define TX_NO_INHERIT 0u

#define TX_OR 0u
#define TX_OR_CLEAR 1u
#define TX_AND 2u
#define TX_AND_CLEAR 3u

#define TX_INT_ENABLE 0u
#define TX_INT_DISABLE 1u

#define TX_MAX_PRIORITIES 256u
#define TX_LOWEST_PRIORITY 255u

/* System-state word: 0 in a thread, non-zero while an interrupt is being
 * serviced, one of the two initialisation values until scheduling starts. */
#define TX_INITIALIZE_IN_PROGRESS 0xF0F0F0F0u
#define TX_INITIALIZE_ALMOST_DONE 0xF0F0F0F1u

/* 10 ms kernel tick = 192,000 counts of the 19.2 MHz system counter. */
#define TX_TICK_COUNTS 192000u

/* Thread states (tx_thread_info_get). */
enum {
    TX_READY = 0,
    TX_COMPLETED = 1,
    TX_TERMINATED = 2,
    TX_SUSPENDED = 3,
    TX_SLEEP = 4,
    TX_QUEUE_SUSP = 5,
    TX_SEMAPHORE_SUSP = 6,
    TX_EVENT_FLAG = 7,
    TX_BLOCK_MEMORY = 8,
    TX_BYTE_MEMORY = 9,
    TX_MUTEX_SUSP = 13,
};

/* Object ids kept in the first word of each record, so that a service can
 * tell a live object of its kind from any other memory. */
#define TX_THREAD_ID 0x54485244u
#define TX_MUTEX_ID 0x4D555445u
#define TX_SEMAPHORE_ID 0x53454D41u
#define TX_EVENT_FLAGS_ID 0x4456444Eu
#define TX_QUEUE_ID 0x51554555u
#define TX_BYTE_POOL_ID 0x42595445u
#define TX_BLOCK_POOL_ID 0x424C4F43u
#define TX_TIMER_ID 0x4154494Du

struct sim_kthread;   /* host side of a thread, owned by the stand-in */
struct tx_thread;

/* Suspension list link: every object a thread can wait on keeps a FIFO of
 * these, one per waiting thread. */
typedef struct tx_wait_list {
    struct tx_thread *head;
    struct tx_thread *tail;
    uint32_t count;
} tx_wait_list;

/* Kernel timer list entry: application timers and thread time-outs. */
typedef struct tx_timer_entry {
    uint64_t expiry_tick;            /* absolute kernel tick of expiry */
    uint32_t reload_ticks;           /* 0: one-shot */
    uint32_t deferrable;             /* not counted in next-expiry */
    uint32_t active;
    void (*expire)(struct tx_timer_entry *entry);
    struct tx_timer_entry *next;     /* sorted by expiry, then arming order */
    uint64_t seq;                    /* arming order among equal expiries */
} tx_timer_entry;

#define TX_THREAD_EXT_SLOTS 16

typedef struct tx_thread {
    uint32_t id;
    const char *name;
    void (*entry)(uint32_t input);
    uint32_t input;
    void *stack_start;
    uint32_t stack_size;
    uint32_t priority;               /* current (inherited) priority */
    uint32_t base_priority;          /* priority set by create/priority_change */
    uint32_t preempt_threshold;
    uint32_t user_threshold;
    uint32_t time_slice;
    uint32_t slice_left;
    uint32_t state;
    uint32_t suspend_status;         /* result handed to a waiter on wake-up */
    uint32_t run_count;
    struct tx_thread *ready_next;    /* ready list within one priority */
    struct tx_thread *wait_next;     /* suspension list of the awaited object */
    void *wait_object;               /* object waited on (or null) */
    tx_wait_list *wait_list;
    uint32_t wait_info[4];           /* per-service request details */
    void *wait_ptr;
    tx_timer_entry timeout;
    struct tx_mutex *owned_mutexes;  /* mutexes held, for inheritance */
    struct tx_thread *created_next;
    /* Extension words for the OS layer: thread-local slots and CPU time. */
    uintptr_t ext_slots[TX_THREAD_EXT_SLOTS];
    uint64_t ext_switch_in;
    uint64_t ext_cputime;
    uint64_t ext_acct_start;
    uint32_t int_posture;            /* interrupt mask saved across switches */
    uint32_t suspend_pending;        /* suspend requested while waiting */
    uint32_t timeout_status;         /* result if the current wait times out */
    struct sim_kthread *host;        /* host thread; opaque */
} TX_THREAD;

typedef struct tx_mutex {
    uint32_t id;
    const char *name;
    TX_THREAD *owner;
    uint32_t count;                  /* recursion depth */
    uint32_t inherit;
    tx_wait_list waiters;
    struct tx_mutex *owned_next;     /* owner's list of held mutexes */
} TX_MUTEX;

typedef struct tx_semaphore {
    uint32_t id;
    const char *name;
    uint32_t count;
    tx_wait_list waiters;
} TX_SEMAPHORE;

typedef struct tx_event_flags {
    uint32_t id;
    const char *name;
    uint32_t current;
    tx_wait_list waiters;
} TX_EVENT_FLAGS_GROUP;

typedef struct tx_queue {
    uint32_t id;
    const char *name;
    uint32_t message_words;          /* words per message */
    uint32_t capacity;               /* messages */
    uint32_t enqueued;
    uint32_t *start;
    uint32_t *read;
    uint32_t *write;
    uint32_t *end;
    tx_wait_list waiters;            /* senders or receivers (never both) */
} TX_QUEUE;

typedef struct tx_byte_pool {
    uint32_t id;
    const char *name;
    uint8_t *start;
    uint32_t size;
    uint32_t available;
    uint32_t fragments;
    tx_wait_list waiters;
} TX_BYTE_POOL;

typedef struct tx_block_pool {
    uint32_t id;
    const char *name;
    uint8_t *start;
    uint32_t total_size;
    uint32_t block_size;
    uint32_t total;
    uint32_t available;
    uint8_t *free_list;
    tx_wait_list waiters;
} TX_BLOCK_POOL;

typedef struct tx_timer {
    uint32_t id;
    const char *name;
    void (*function)(uint32_t input);
    uint32_t input;
    tx_timer_entry entry;
    struct tx_timer *expired_next;   /* queue of the timer thread */
    uint32_t expired_queued;
} TX_TIMER;

/* ---- threads ---------------------------------------------------------- */
/* These check their arguments and answer the kernel's error codes: they are
 * the checked entries txe_thread_create, txe_thread_info_get,
 * txe_thread_terminate and txe_thread_delete. */
uint32_t tx_thread_create(TX_THREAD *thread, const char *name, void (*entry)(uint32_t),
                          uint32_t input, void *stack_start, uint32_t stack_size,
                          uint32_t priority, uint32_t preempt_threshold,
                          uint32_t time_slice, uint32_t auto_start);
uint32_t tx_thread_delete(TX_THREAD *thread);
uint32_t tx_thread_terminate(TX_THREAD *thread);
uint32_t tx_thread_suspend(TX_THREAD *thread);
uint32_t tx_thread_resume(TX_THREAD *thread);
uint32_t tx_thread_sleep(uint32_t ticks);
void tx_thread_relinquish(void);
uint32_t tx_thread_wait_abort(TX_THREAD *thread);
uint32_t tx_thread_priority_change(TX_THREAD *thread, uint32_t new_priority,
                                   uint32_t *old_priority);
uint32_t tx_thread_preemption_change(TX_THREAD *thread, uint32_t new_threshold,
                                     uint32_t *old_threshold);
TX_THREAD *tx_thread_identify(void);
uint32_t tx_thread_info_get(TX_THREAD *thread, const char **name, uint32_t *state,
                            uint32_t *run_count, uint32_t *priority,
                            uint32_t *preemption_threshold, uint32_t *time_slice,
                            TX_THREAD **next_thread);
/* Thread-switch hook: called inside the scheduler each time a thread is about
 * to run (never for interrupt context). It must not call kernel services. */
void tx_thread_switch_hook_set(void (*hook)(TX_THREAD *next));
/* First thread of the created list (walk with created_next). */
TX_THREAD *tx_thread_created_first(void);

/* ---- mutexes ---------------------------------------------------------- */
uint32_t tx_mutex_create(TX_MUTEX *mutex, const char *name, uint32_t inherit);
uint32_t tx_mutex_delete(TX_MUTEX *mutex);
uint32_t tx_mutex_get(TX_MUTEX *mutex, uint32_t wait_option);
uint32_t tx_mutex_put(TX_MUTEX *mutex);

/* ---- counting semaphores ---------------------------------------------- */
/* Checked as the threads' calls: txe_semaphore_create, txe_semaphore_get,
 * txe_semaphore_put, txe_semaphore_delete. */
uint32_t tx_semaphore_create(TX_SEMAPHORE *sem, const char *name, uint32_t initial_count);
uint32_t tx_semaphore_delete(TX_SEMAPHORE *sem);
uint32_t tx_semaphore_get(TX_SEMAPHORE *sem, uint32_t wait_option);
uint32_t tx_semaphore_put(TX_SEMAPHORE *sem);
/* Moves the highest-priority waiter to the front of the suspension list. */
uint32_t tx_semaphore_prioritize(TX_SEMAPHORE *sem);
uint32_t tx_semaphore_info_get(TX_SEMAPHORE *sem, const char **name, uint32_t *current_value,
                               TX_THREAD **first_suspended, uint32_t *suspended_count);

/* ---- event flags ------------------------------------------------------ */
/* Checked as the threads' calls: txe_event_flags_get, txe_event_flags_set,
 * txe_event_flags_delete. */
uint32_t tx_event_flags_create(TX_EVENT_FLAGS_GROUP *group, const char *name);
uint32_t tx_event_flags_delete(TX_EVENT_FLAGS_GROUP *group);
/* set_option TX_OR sets the bits, TX_AND keeps only the given bits. */
uint32_t tx_event_flags_set(TX_EVENT_FLAGS_GROUP *group, uint32_t flags, uint32_t set_option);
/* Returns the flags as they were when the request was satisfied (before any
 * clearing) in *actual. */
uint32_t tx_event_flags_get(TX_EVENT_FLAGS_GROUP *group, uint32_t requested,
                            uint32_t get_option, uint32_t *actual, uint32_t wait_option);
uint32_t tx_event_flags_info_get(TX_EVENT_FLAGS_GROUP *group, const char **name,
                                 uint32_t *current_flags, TX_THREAD **first_suspended,
                                 uint32_t *suspended_count);

/* ---- message queues (messages of message_words 32-bit words) ---------- */
/* Checked as the threads' calls: txe_queue_send (11 when full),
 * txe_queue_receive. */
uint32_t tx_queue_create(TX_QUEUE *queue, const char *name, uint32_t message_words,
                         void *start, uint32_t size_bytes);
uint32_t tx_queue_delete(TX_QUEUE *queue);
uint32_t tx_queue_send(TX_QUEUE *queue, const void *message, uint32_t wait_option);
uint32_t tx_queue_front_send(TX_QUEUE *queue, const void *message, uint32_t wait_option);
uint32_t tx_queue_receive(TX_QUEUE *queue, void *message, uint32_t wait_option);
uint32_t tx_queue_flush(TX_QUEUE *queue);
uint32_t tx_queue_info_get(TX_QUEUE *queue, const char **name, uint32_t *enqueued,
                           uint32_t *available);

/* ---- byte and block pools over caller memory -------------------------- */
uint32_t tx_byte_pool_create(TX_BYTE_POOL *pool, const char *name, void *start, uint32_t size);
uint32_t tx_byte_pool_delete(TX_BYTE_POOL *pool);
uint32_t tx_byte_allocate(TX_BYTE_POOL *pool, void **memory, uint32_t size, uint32_t wait_option);
uint32_t tx_byte_release(void *memory);

uint32_t tx_block_pool_create(TX_BLOCK_POOL *pool, const char *name, uint32_t block_size,
                              void *start, uint32_t size);
uint32_t tx_block_pool_delete(TX_BLOCK_POOL *pool);
uint32_t tx_block_allocate(TX_BLOCK_POOL *pool, void **block, uint32_t wait_option);
uint32_t tx_block_release(void *block);

/* ---- application timers (run on the "System Timer Thread") ------------ */
uint32_t tx_timer_create(TX_TIMER *timer, const char *name, void (*function)(uint32_t),
                         uint32_t input, uint32_t initial_ticks, uint32_t reschedule_ticks,
                         uint32_t auto_activate);
uint32_t tx_timer_delete(TX_TIMER *timer);
uint32_t tx_timer_activate(TX_TIMER *timer);
uint32_t tx_timer_deactivate(TX_TIMER *timer);
uint32_t tx_timer_change(TX_TIMER *timer, uint32_t initial_ticks, uint32_t reschedule_ticks);
uint32_t tx_timer_info_get(TX_TIMER *timer, const char **name, uint32_t *active,
                           uint32_t *remaining_ticks, uint32_t *reschedule_ticks);

/* ---- time and the tick ------------------------------------------------ */
uint32_t tx_time_get(void);
void tx_time_set(uint32_t ticks);
/* The kernel's timer interrupt: one tick. Called by the firmware's tick
 * handler once it owns the system timer (see zv_rtos_external_tick). */
void tx_timer_interrupt(void);
/* Ticks until the next non-deferrable expiry (timers and thread time-outs);
 * 0xFFFFFFFF when nothing is due. */
uint32_t tx_timer_ticks_to_next_expiry(void);
/* Advances the timer list by n ticks at once (tickless idle catch-up),
 * expiring everything that fell due. */
void tx_timer_advance(uint32_t n);

/* ---- interrupts and system state -------------------------------------- */
/* Sets the interrupt posture (TX_INT_DISABLE / TX_INT_ENABLE); returns the old. */
uint32_t tx_interrupt_control(uint32_t new_posture);
uint32_t tx_thread_system_state(void);

/* ---- exception thread ------------------------------------------------- */
typedef struct tx_exception_info {
    TX_THREAD *thread;   /* faulting thread */
    uint32_t cause;
    uint32_t address;
    uint32_t status;
} tx_exception_info;
/* The first caller becomes the exception thread and blocks until a processor
 * exception of another thread is reported; any other caller gets -1. */
int32_t tx_exception_wait(tx_exception_info *info);

/* ---- the port --------------------------------------------------------- */
/* Enters the kernel on the calling thread: state word set to
 * initialisation, "System Timer Thread" created, app_define(first_free)
 * called, then scheduling. On the host it returns when the kernel is
 * stopped. */
void zv_rtos_enter(void (*app_define)(void *first_free));
/* The firmware takes over the tick: from now on ticks come only from
 * tx_timer_interrupt(); until then the kernel ticks by itself. */
void zv_rtos_external_tick(void);
/* The calling context's interrupt posture (TX_INT_DISABLE or
 * TX_INT_ENABLE), read as the processor's status register is: no change and
 * no preemption point, where tx_interrupt_control needs two calls. */
uint32_t zv_rtos_interrupt_posture(void);

#ifdef __cplusplus
}
#endif
