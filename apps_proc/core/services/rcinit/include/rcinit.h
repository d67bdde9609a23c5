/*
 * Start-up framework: brings the system up from one constant start-up table
 * and takes it down again through the termination groups.
 *
 * Every component with start-up work has a record: an init function, called
 * once, or a task, a thread created with the priority and stack of its
 * record. The records are divided into start-up groups 0 to 7. The thread
 * "RCINIT" runs the groups in order: the group's init functions one after
 * another on "rcinit_worker", then the group's tasks are created, and the
 * next group starts only when every one of them has called
 * rcinit_task_handshake. So when an init function runs, every init function
 * and task of the lower groups has finished its start-up part.
 *
 * On "ssr:shutdown" the same thread runs the termination groups 7 down to 0:
 * each task registered for a group is told (its signal bits are set) and the
 * group waits for its acknowledgements (rcinit_handshake_term) up to the
 * group's time; then the group's termination functions run.
 */
#pragma once

#include <stdint.h>

#include "rcecb.h"
#include "rcevt.h"
#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RCINIT_GROUP_0 0u
#define RCINIT_GROUP_1 1u
#define RCINIT_GROUP_2 2u
#define RCINIT_GROUP_3 3u
#define RCINIT_GROUP_4 4u
#define RCINIT_GROUP_5 5u
#define RCINIT_GROUP_6 6u
#define RCINIT_GROUP_7 7u
#define RCINIT_GROUP_MAX 8u
#define RCINIT_GROUP_NONE 8u   /* outside a group run; "not found" */

/* Record kinds. Only init functions and tasks of the OS layer are in use. */
enum {
    RCINIT_KIND_POLICYFN = 1,
    RCINIT_KIND_INITFN = 2,
    RCINIT_KIND_TASK_ZVRT = 6,
};

#define RCINIT_PRIO_NONE (-2)         /* every record that is not a task */
#define RCINIT_STKSZ_NONE 0u
#define RCINIT_ATTR_DEFAULT 0xFFu
#define RCINIT_NAME_MAX 16u           /* bytes of a name the task tables keep */
#define RCINIT_TASK_TABLE_SIZE 50u

typedef void (*rcinit_init_fn)(void);
typedef void (*rcinit_task_fn)(uint32_t arg);
/* Gets the null-terminated list of policy names, answers the one to use. */
typedef const char *(*rcinit_policy_fn)(const char *const *policy_names);

/* The entry of a record; which member holds it follows from the kind. */
typedef union rcinit_entry {
    rcinit_init_fn init;
    rcinit_task_fn task;
    rcinit_policy_fn policy;
} rcinit_entry;

/* One per task record, writable. entry is written when the task is
 * started; RCINIT_TASK_NEVER marks a task that is never started. */
typedef struct rcinit_task_context {
    zvrt_thread thread;
    void *stack;
    rcinit_task_fn entry;
} rcinit_task_context;
#define RCINIT_TASK_NEVER ((rcinit_task_fn)(uintptr_t)1)

/* One record of the start-up table. */
typedef struct rcinit_info {
    const char *name;        /* unique, lower case; a task's thread name */
    uint32_t hash;           /* rcinit_name_hash(name) */
    uint32_t kind;
    rcinit_entry entry;      /* null where the component starts the task itself */
    int32_t priority;        /* 0..255 for tasks, else RCINIT_PRIO_NONE */
    uint32_t stksz;          /* bytes for tasks, else 0 */
    uint32_t attribute;      /* RCINIT_ATTR_DEFAULT */
    rcinit_task_context *context;
} rcinit_info;

/* ---- start-up ---------------------------------------------------------- */
/* Called once by "kernel_root": creates "RCINIT" over the table in use
 * (rcinit_table.h); "kernel_root" then goes on as the exception thread. */
void rcinit_thread_start(void);
/* Called once by every task of the table when its own start-up is done;
 * returns when the whole group is released. */
void rcinit_task_handshake(void);
/* Starts a task record of group 0 that has no entry of its own, from an
 * init function of group 0, and returns once the task has hand-shaken.
 * Any other use is a fatal error. */
void rcinit_spawn_declared_task(const rcinit_info *record, rcinit_task_fn entry);

/* ---- look-ups (names compare without regard to case) ------------------- */
const rcinit_info *rcinit_lookup(const char *name);          /* null if unknown */
int32_t rcinit_lookup_prio(const char *name);                 /* 0 if unknown */
uint32_t rcinit_lookup_stksz(const char *name);               /* 0 if unknown */
rcinit_entry rcinit_lookup_entry(const char *name);           /* null if unknown */
uint32_t rcinit_lookup_attribute(const char *name);           /* 0 if unknown */
/* Group 0..7 of the record in the current policy, 8 if not found. */
uint32_t rcinit_lookup_group(const char *name);
/* Group of the first record whose entry is fn (a task's entry compares as
 * its address), 8 if none. */
uint32_t rcinit_lookup_group_by_entry(rcinit_init_fn fn);
int32_t rcinit_lookup_policy(const char *policy_name);        /* -1 if unknown */
uint32_t rcinit_current_group(void);                          /* 8 outside a run */
uint32_t rcinit_current_policy(void);
/* The calling task's record; null for a thread not started from the table. */
const rcinit_info *rcinit_self(void);
/* ELF hash of a name ("fs" is 0x6D3); 0 for null. */
uint32_t rcinit_name_hash(const char *name);

/* ---- termination ------------------------------------------------------- */
/* Records the caller for the group and registers its signal on
 * "rci:term:<group>"; groups above 7 are ignored. Only signal objects of the
 * OS layer (RCEVT_SIGEX_TYPE_SIGZVRT) can be registered. */
void rcinit_register_term_group(uint32_t group, uint32_t kind, const rcevt_sigex *sigex);
void rcinit_unregister_term_group(uint32_t group, uint32_t kind, const rcevt_sigex *sigex);
void rcinit_register_term(uint32_t kind, const rcevt_sigex *sigex);     /* group 7 */
void rcinit_unregister_term(uint32_t kind, const rcevt_sigex *sigex);
/* Termination functions of a group (called after its tasks acknowledged). */
void rcinit_register_term_cb(uint32_t group, rcecb_fn fn);
void rcinit_unregister_term_cb(uint32_t group, rcecb_fn fn);
void rcinit_register_termfn(rcecb_fn fn);                              /* group 7 */
/* Acknowledges the current termination group. */
void rcinit_handshake_term(void);
/* Runs the whole termination (called by "RCINIT"). */
void rcinit_term_run(void);

/* Settings: device configuration "tms_rcinit" or the defaults. The setters
 * answer the old value. */
void rcinit_term_config_load(void);
uint32_t rcinit_term_err_fatal_set(uint32_t enable);
uint32_t rcinit_term_latency_set(uint32_t enable);
uint32_t rcinit_term_timeout_set(uint32_t ms);             /* 0: no bail-out timer */
uint32_t rcinit_term_timeout_get(void);
/* Groups 0..7 (others are ignored and answer 0); 0 ms: no group timer. */
uint32_t rcinit_term_timeout_group_set(uint32_t group, uint32_t ms);
uint32_t rcinit_term_timeout_group_get(uint32_t group);

/* ---- host build -------------------------------------------------------- */
/* Every log line of the framework is also offered here as text while the
 * image has no diagnostic output of its own; null turns it off. */
typedef void (*rcinit_log_hook)(const char *line);
void rcinit_log_hook_set(rcinit_log_hook hook);

#ifdef __cplusplus
}
#endif
