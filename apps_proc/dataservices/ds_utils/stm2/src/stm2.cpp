// The table-driven state-machine engine.
#include "stm2.h"

#include "err.h"
#include "msg.h"

// Runs machines from their tables: it looks up the cell for the current state and input, calls it,
// and wraps the change of state in exit and entry hooks. Activation, deactivation and input
// processing each hold an Operation until they return, and pass the same index on to the child of
// the current state. An input goes to the child first, and to the parent's own table if the child
// did not take it or asked for propagation. Start-up runs from parent to child, shutdown from
// child to parent.
MSG_SSID_REGISTER(MSG_SSID_DS);

namespace {

constexpr char kFile[] = __FILE_NAME__;

// Checks each pointer on the way to the type, so code after it can follow them freely. Callers
// that drop the result want just this check.
const stm2_const_data *type_of(stm2_state_machine *sm) {
    STM2_REQUIRE(sm != nullptr, "sm == NULL");
    STM2_REQUIRE(sm->pi_const_data != nullptr, "sm->pi_const_data == NULL");
    STM2_REQUIRE(sm->pi_const_data->const_data != nullptr, "sm->pi_const_data->const_data == NULL");
    return sm->pi_const_data->const_data;
}

// The line is the caller's, so the hook learns where the failure was detected. A child's failure
// that stops its parent is reported again on the parent.
void report(stm2_state_machine *sm, int32_t code, uint32_t line) {
    const stm2_const_data *t = type_of(sm);
    if (t->error_f == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "NULL error function pointer");
        return;
    }
    t->error_f(code, kFile, line, sm);
}

void debug(stm2_state_machine *sm, int32_t kind, int32_t value, void *payload) {
    const stm2_const_data *t = type_of(sm);
    if (t->debug_f != nullptr) t->debug_f(kind, sm, value, payload);
}

// Element index of the array that sm belongs to (index within the count).
stm2_state_machine *element(stm2_state_machine *sm, uint32_t index) {
    type_of(sm);
    // Stepping back by the record's own index reaches element 0: from element 2, index 5 is sm - 2
    // + 5. This needs contiguous instances whose stored index matches their position, and the
    // bound is not checked here.
    stm2_state_machine *target = sm - sm->pi_const_data->index + index;
    type_of(target);
    return target;
}

// The same, checked: null (reported) past the count.
stm2_state_machine *checked_instance(stm2_state_machine *sm, uint32_t index) {
    const stm2_const_data *t = type_of(sm);
    // The index is tested before any pointer is formed from it; being unsigned, a negative
    // argument arrives as a large value and is refused too.
    if (index >= t->num_instances) {
        report(sm, STM2_BAD_INSTANCE, __LINE__);
        return nullptr;
    }
    return element(sm, index);
}

// The negative markers are not valid states, so child_in returns null for a deactivated machine.
bool valid_state(const stm2_const_data *t, stm2_state_t s) {
    return s >= 0 && static_cast<uint32_t>(s) < t->num_states;
}

// Gives the child as the table has it, element 0. The caller still has to apply the instance
// index.
stm2_state_machine *child_in(stm2_state_machine *sm, stm2_state_t s) {
    const stm2_const_data *t = type_of(sm);
    return valid_state(t, s) ? t->state_map[s].child : nullptr;
}

// One operation on instance index of the array sm belongs to, holding the
// instance's busy flag: tested and set without waiting, so that re-entry
// from a callback is refused (and leaves the flag to its holder).
class Operation {
public:
    Operation(stm2_state_machine *sm, uint32_t index) : sm_(checked_instance(sm, index)) {
        if (sm_ == nullptr) {
            refusal_ = STM2_BAD_INSTANCE;
        } else if (sm_->busy) {
            report(sm_, STM2_BUSY, __LINE__);
            refusal_ = STM2_BUSY;
            // With the pointer null, the destructor leaves the flag alone; otherwise a refused
            // inner call would unlock the instance while the outer one is still running.
            sm_ = nullptr;
        } else {
            sm_->busy = 1;
        }
    }
    ~Operation() {
        if (sm_ != nullptr) sm_->busy = 0;
    }
    // Null when the operation is refused.
    stm2_state_machine *instance() const { return sm_; }
    int32_t refusal() const { return refusal_; }
    // A copy would clear the flag when it is destroyed, before the original operation has ended.
    Operation(const Operation &) = delete;
    Operation &operator=(const Operation &) = delete;

private:
    stm2_state_machine *sm_;
    int32_t refusal_ = STM2_SUCCESS;
};

// current_state must already be the new state, since it picks the table row. The debug hook runs
// only if there is an entry function.
void enter_state(stm2_state_machine *sm, stm2_state_t previous, void *payload) {
    const stm2_state_map &st = type_of(sm)->state_map[sm->current_state];
    if (st.entry_f != nullptr) {
        st.entry_f(sm, previous, payload);
        debug(sm, STM2_DEBUG_STATE_ENTRY, previous, payload);
    }
}

// The counterpart of enter_state: call it while current_state is still the state being left.
void exit_state(stm2_state_machine *sm, stm2_state_t next, void *payload) {
    const stm2_state_map &st = type_of(sm)->state_map[sm->current_state];
    if (st.exit_f != nullptr) {
        st.exit_f(sm, next, payload);
        debug(sm, STM2_DEBUG_STATE_EXIT, next, payload);
    }
}

void exit_machine(stm2_state_machine *sm, void *payload) {
    const stm2_const_data *t = type_of(sm);
    // Set before the hook, so both exit_f and the debug hook see the machine as deactivated.
    sm->current_state = STM2_STATE_DEACTIVATED;
    if (t->exit_f != nullptr) {
        t->exit_f(sm, payload);
        debug(sm, STM2_DEBUG_SM_EXIT, sm->current_state, payload);
    }
}

// The transition cell of the input's position in the current state, or
// null when the value is not an input of the type or the cell is empty.
stm2_transition_f cell_for(stm2_state_machine *sm, int32_t input, int32_t *position) {
    const stm2_const_data *t = type_of(sm);
    for (uint32_t i = 0; i < t->num_inputs; ++i) {
        if (t->input_map[i].value != input) continue;
        *position = static_cast<int32_t>(i);
        // With 4 inputs, state 2 and position 2 give cell 2 * 4 + 2 = 10. The first match ends the
        // search even if its cell is null, so a repeated input value further down is not reached.
        // The machine must be active, or the row would be negative.
        return t->trans_map[static_cast<uint32_t>(sm->current_state) * t->num_inputs + i];
    }
    return nullptr;
}

}  // namespace

extern "C" {

int32_t stm2_activate(stm2_state_machine *sm_in, uint32_t index, void *payload) {
    Operation op(sm_in, index);
    stm2_state_machine *sm = op.instance();
    if (sm == nullptr) return op.refusal();
    // Activating an active machine succeeds without running any hook.
    if (sm->current_state != STM2_STATE_DEACTIVATED) return STM2_SUCCESS;
    const stm2_const_data *t = type_of(sm);
    if (!valid_state(t, t->init_state)) {
        report(sm, STM2_BAD_STATE, __LINE__);
        return STM2_BAD_STATE;
    }
    // Forgets the input of an earlier activation, so the entry hooks see none.
    sm->curr_input_index = -1;
    sm->input_tag = 0;
    if (t->entry_f != nullptr) {
        // The machine's entry hook runs while current_state is still deactivated; the initial
        // state is set after it.
        t->entry_f(sm, payload);
        debug(sm, STM2_DEBUG_SM_ENTRY, sm->current_state, payload);
    }
    sm->current_state = t->init_state;
    enter_state(sm, STM2_STATE_DEACTIVATED, payload);
    if (stm2_state_machine *child = child_in(sm, sm->current_state)) {
        // The child has its own busy flag, so the nested call is not refused. Its array needs an
        // element for this index, or the parent's start is undone as well.
        const int32_t rc = stm2_activate(child, index, payload);
        if (rc != STM2_SUCCESS) {
            // A machine whose child cannot start does not start either.
            exit_state(sm, STM2_STATE_DEACTIVATED, payload);
            exit_machine(sm, payload);
            report(sm, rc, __LINE__);
            return rc;
        }
    }
    return STM2_SUCCESS;
}

int32_t stm2_deactivate(stm2_state_machine *sm_in, uint32_t index, void *payload) {
    Operation op(sm_in, index);
    stm2_state_machine *sm = op.instance();
    if (sm == nullptr) return op.refusal();
    if (sm->current_state == STM2_STATE_DEACTIVATED) return STM2_SUCCESS;
    if (stm2_state_machine *child = child_in(sm, sm->current_state)) {
        // If the child refuses, the parent stays active in its state and none of its exit hooks
        // have run.
        const int32_t rc = stm2_deactivate(child, index, payload);
        if (rc != STM2_SUCCESS) {
            report(sm, rc, __LINE__);
            return rc;
        }
    }
    // The state's exit must come first, because exit_machine overwrites the current_state it looks
    // up.
    exit_state(sm, STM2_STATE_DEACTIVATED, payload);
    exit_machine(sm, payload);
    return STM2_SUCCESS;
}

int32_t stm2_process_input(uint32_t input_tag, stm2_state_machine *sm_in, uint32_t index,
                           int32_t input, void *payload) {
    Operation op(sm_in, index);
    stm2_state_machine *sm = op.instance();
    if (sm == nullptr) return op.refusal();
    if (sm->current_state == STM2_STATE_DEACTIVATED) {
        report(sm, STM2_INACTIVE, __LINE__);
        return STM2_INACTIVE;
    }
    // Cleared for each input, so an earlier request to propagate does not carry over.
    sm->propagate_input = 0;

    int32_t result = STM2_UNPROCESSED;
    if (stm2_state_machine *child = child_in(sm, sm->current_state)) {
        result = stm2_process_input(input_tag, child, index, input, payload);
        // The flag is read from this instance's child, not from element 0. Success without the
        // flag ends the input here.
        if (result == STM2_SUCCESS && !element(child, index)->propagate_input) return STM2_SUCCESS;
        // A child that did not process the input, or is inactive, leaves it to this machine;
        // another failure, such as busy, stops it.
        if (result != STM2_SUCCESS && result != STM2_UNPROCESSED && result != STM2_INACTIVE) {
            report(sm, result, __LINE__);
            return result;
        }
    }

    int32_t position = -1;
    const stm2_transition_f trans = cell_for(sm, input, &position);
    // Keeps the child's answer: success if it took the input and propagated it, unprocessed if
    // there was no child.
    if (trans == nullptr) return result;

    const stm2_const_data *t = type_of(sm);
    // Stored before the transition so that callbacks can ask for the input. It is not reset
    // afterwards, so the getters go on returning the last input handled until the next one or a
    // new activation.
    sm->curr_input_index = position;
    sm->input_tag = input_tag;
    const stm2_state_t current = sm->current_state;
    debug(sm, STM2_DEBUG_BEFORE_TRANS, current, payload);
    const stm2_state_t next = trans(sm, payload);
    debug(sm, STM2_DEBUG_AFTER_TRANS, next, payload);

    // Returning the current state counts as no change: no exit or entry hook runs and the child
    // stays as it is.
    if (next == STM2_STATE_NOCHANGE || next == current) return STM2_SUCCESS;
    // Checked before any exit hook, so a bad return value leaves the machine and its child in the
    // old state.
    if (next != STM2_STATE_DEACTIVATED && !valid_state(t, next)) {
        report(sm, STM2_BAD_STATE, __LINE__);
        return STM2_BAD_STATE;
    }
    if (stm2_state_machine *child = child_in(sm, current)) {
        // The old state's child stops before the state is left. If that fails, this machine stays
        // where it was.
        const int32_t rc = stm2_deactivate(child, index, payload);
        if (rc != STM2_SUCCESS) {
            report(sm, rc, __LINE__);
            return rc;
        }
    }
    exit_state(sm, next, payload);
    sm->current_state = next;
    if (next == STM2_STATE_DEACTIVATED) {
        // Returns before enter_state, which would index the state table with a negative number.
        exit_machine(sm, payload);
        return STM2_SUCCESS;
    }
    enter_state(sm, current, payload);
    if (stm2_state_machine *child = child_in(sm, next)) {
        // A failure here leaves this machine in the new state with its entry hook done; unlike
        // stm2_activate, nothing is rolled back.
        const int32_t rc = stm2_activate(child, index, payload);
        if (rc != STM2_SUCCESS) {
            report(sm, rc, __LINE__);
            return rc;
        }
    }
    return STM2_SUCCESS;
}

// Meant for the child's own record during its transition: the parent reads the flag once the child
// returns.
void stm2_set_propagate(stm2_state_machine *sm, int flag) {
    type_of(sm);
    sm->propagate_input = flag != 0 ? 1 : 0;
}

stm2_state_t stm2_get_current_state(stm2_state_machine *sm) {
    type_of(sm);
    return sm->current_state;
}

uint32_t stm2_get_num_states(stm2_state_machine *sm) { return type_of(sm)->num_states; }

uint32_t stm2_get_num_instances(stm2_state_machine *sm) { return type_of(sm)->num_instances; }

uint32_t stm2_get_instance_index(stm2_state_machine *sm) {
    type_of(sm);
    return sm->pi_const_data->index;
}

const char *stm2_get_name(stm2_state_machine *sm) {
    type_of(sm);
    return sm->pi_const_data->name;
}

uint32_t stm2_get_tag(stm2_state_machine *sm) {
    type_of(sm);
    return sm->pi_const_data->tag;
}

const char *stm2_get_state_name(stm2_state_machine *sm, stm2_state_t state) {
    const stm2_const_data *t = type_of(sm);
    // Resolved first, because the current state may itself be deactivated, which the next test
    // then catches.
    if (state == STM2_STATE_NOCHANGE) state = sm->current_state;
    if (state == STM2_STATE_DEACTIVATED) return "DEACTIVATED";
    if (!valid_state(t, state)) return "Invalid State";
    return t->state_map[state].name;
}

stm2_state_machine *stm2_get_child(stm2_state_machine *sm, stm2_state_t state) {
    stm2_state_machine *child = child_in(sm, state);
    if (child == nullptr) return nullptr;
    // Uses the parent's index without comparing it with the child's instance count.
    return element(child, sm->pi_const_data->index);
}

int32_t stm2_get_input(stm2_state_machine *sm) {
    const stm2_const_data *t = type_of(sm);
    if (sm->curr_input_index < 0) return -1;
    return t->input_map[sm->curr_input_index].value;
}

const char *stm2_get_input_name(stm2_state_machine *sm) {
    const stm2_const_data *t = type_of(sm);
    if (sm->curr_input_index < 0) return "No Input Received";
    return t->input_map[sm->curr_input_index].name;
}

uint32_t stm2_get_input_tag(stm2_state_machine *sm) {
    type_of(sm);
    return sm->input_tag;
}

void *stm2_get_user_data(stm2_state_machine *sm) {
    type_of(sm);
    return sm->user_data;
}

void stm2_set_user_data(stm2_state_machine *sm, void *user_data) {
    type_of(sm);
    sm->user_data = user_data;
}

uint32_t stm2_get_debug_value(stm2_state_machine *sm) {
    type_of(sm);
    return sm->debug_value;
}

void stm2_set_debug_value(stm2_state_machine *sm, uint32_t value) {
    type_of(sm);
    sm->debug_value = value;
}

const char *stm2_result_text(int32_t code) {
    switch (code) {
    case STM2_SUCCESS: return "General Success/Input Processed";
    case STM2_BUSY: return "State Machine Busy";
    case STM2_BAD_INSTANCE: return "Nonexistent Instance";
    case STM2_UNPROCESSED: return "Input Not Processed";
    case STM2_INACTIVE: return "State Machine Inactive";
    case STM2_BAD_STATE: return "Invalid State Returned from Transition Function";
    default: return "Unknown error code";
    }
}

}  // extern "C"
