/*
 * A small engine for hierarchical, table-driven state machines.
 *
 * A machine type is constant tables (states, inputs, a transition table,
 * hooks); each instance is one small mutable record in an array of the
 * type's instance count. Operations that take a machine and an index work
 * on element index of the array the given record belongs to. A state may
 * have a child machine: instance i of the parent uses element i of the
 * child's array.
 *
 * The engine has no lock: callers serialise every operation on the
 * instances of one type. A busy flag per instance turns re-entry from a
 * callback into STM2_BUSY. A missing instance, per-instance record or type
 * is a fatal error.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results; every failure also goes to the type's error hook. */
#define STM2_SUCCESS 0
#define STM2_BUSY (-1)
#define STM2_BAD_INSTANCE (-2)
#define STM2_UNPROCESSED (-3)
#define STM2_INACTIVE (-4)
#define STM2_BAD_STATE (-5)

/* States are 0..count-1; these are what a transition may return besides. */
#define STM2_STATE_NOCHANGE (-1)
#define STM2_STATE_DEACTIVATED (-2)

/* Debug hook kinds, each with the value it is given. */
#define STM2_DEBUG_SM_ENTRY 0     /* current state, after machine entry */
#define STM2_DEBUG_STATE_ENTRY 1  /* previous state, after state entry */
#define STM2_DEBUG_SM_EXIT 2      /* current state, after machine exit */
#define STM2_DEBUG_STATE_EXIT 3   /* next state, after state exit */
#define STM2_DEBUG_BEFORE_TRANS 4 /* current state */
#define STM2_DEBUG_AFTER_TRANS 5  /* returned state */

typedef int32_t stm2_state_t;
typedef struct stm2_state_machine stm2_state_machine;

typedef void (*stm2_entry_f)(stm2_state_machine *sm, stm2_state_t previous, void *payload);
typedef void (*stm2_exit_f)(stm2_state_machine *sm, stm2_state_t next, void *payload);
/* The next state, STM2_STATE_DEACTIVATED or STM2_STATE_NOCHANGE. */
typedef stm2_state_t (*stm2_transition_f)(stm2_state_machine *sm, void *payload);
typedef void (*stm2_sm_entry_f)(stm2_state_machine *sm, void *payload);
typedef void (*stm2_sm_exit_f)(stm2_state_machine *sm, void *payload);
typedef void (*stm2_error_f)(int32_t code, const char *file, uint32_t line, stm2_state_machine *sm);
typedef void (*stm2_debug_f)(int32_t kind, stm2_state_machine *sm, int32_t value, void *payload);

typedef struct stm2_state_map {
    const char *name;
    stm2_entry_f entry_f;      /* may be null */
    stm2_exit_f exit_f;        /* may be null */
    stm2_state_machine *child; /* element 0 of a child type's instances, or null */
} stm2_state_map;

typedef struct stm2_input_map {
    const char *name;
    int32_t value;   /* what callers pass; the position indexes the table */
} stm2_input_map;

/* One machine type. */
typedef struct stm2_const_data {
    uint32_t num_instances;
    uint32_t num_states;
    const stm2_state_map *state_map;
    uint32_t num_inputs;
    const stm2_input_map *input_map;
    /* num_states x num_inputs cells, row-major (state x num_inputs +
     * input position); a null cell is an input the state ignores. */
    const stm2_transition_f *trans_map;
    stm2_sm_entry_f entry_f;   /* may be null */
    stm2_sm_exit_f exit_f;     /* may be null */
    stm2_error_f error_f;      /* null: failures are only logged */
    stm2_debug_f debug_f;      /* may be null */
    stm2_state_t init_state;
} stm2_const_data;

/* What is fixed for one instance. */
typedef struct stm2_pi_const_data {
    const stm2_const_data *const_data;
    const char *name;
    uint32_t tag;
    uint32_t index;
} stm2_pi_const_data;

/* One instance; start each as STM2_INSTANCE(&its_pi_const_data). */
struct stm2_state_machine {
    const stm2_pi_const_data *pi_const_data;
    stm2_state_t current_state;
    int32_t curr_input_index;   /* position of the input processed, -1 none */
    uint32_t input_tag;
    uint8_t propagate_input;
    uint8_t busy;
    void *user_data;
    uint32_t debug_value;
};

#define STM2_INSTANCE(pi) {(pi), STM2_STATE_DEACTIVATED, -1, 0, 0, 0, 0, 0}

int32_t stm2_activate(stm2_state_machine *sm, uint32_t index, void *payload);
int32_t stm2_deactivate(stm2_state_machine *sm, uint32_t index, void *payload);
int32_t stm2_process_input(uint32_t input_tag, stm2_state_machine *sm, uint32_t index,
                           int32_t input, void *payload);
/* Asks the parent to process the input this child just processed too. */
void stm2_set_propagate(stm2_state_machine *sm, int flag);

/* Accessors of one instance. */
stm2_state_t stm2_get_current_state(stm2_state_machine *sm);
uint32_t stm2_get_num_states(stm2_state_machine *sm);
uint32_t stm2_get_num_instances(stm2_state_machine *sm);
uint32_t stm2_get_instance_index(stm2_state_machine *sm);
const char *stm2_get_name(stm2_state_machine *sm);
uint32_t stm2_get_tag(stm2_state_machine *sm);
/* -1: the current state; -2: "DEACTIVATED"; outside -2..count-1: "Invalid State". */
const char *stm2_get_state_name(stm2_state_machine *sm, stm2_state_t state);
/* This instance's child in the state, or null. */
stm2_state_machine *stm2_get_child(stm2_state_machine *sm, stm2_state_t state);
/* The value of the input being processed, -1 for none. */
int32_t stm2_get_input(stm2_state_machine *sm);
/* Its name, "No Input Received" for none. */
const char *stm2_get_input_name(stm2_state_machine *sm);
uint32_t stm2_get_input_tag(stm2_state_machine *sm);
void *stm2_get_user_data(stm2_state_machine *sm);
void stm2_set_user_data(stm2_state_machine *sm, void *user_data);
uint32_t stm2_get_debug_value(stm2_state_machine *sm);
void stm2_set_debug_value(stm2_state_machine *sm, uint32_t value);

const char *stm2_result_text(int32_t code);

#ifdef __cplusplus
}

#include "err.h"
#include "msg.h"

/* A missing instance, per-instance record, type or payload is a fault of
 * the tables, not a run-time condition: it is logged as "<file>, <line> -
 * Fatal Error: '<text>'" (under the caller's subsystem id) and stops the
 * system at the caller's position. For the engine and the operations of
 * its tables alike. */
#define STM2_REQUIRE(cond, text)                                                         \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            MSG_LOG_SPRINTF(MSG_LVL_FATAL, "%s, %d - Fatal Error: '" text "'", __FILE_NAME__, \
                            __LINE__);                                                   \
            ERR_FATAL(0, 0, 0);                                                          \
        }                                                                                \
    } while (0)
#endif
