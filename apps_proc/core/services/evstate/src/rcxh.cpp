// Try / catch / finally on saved contexts, one chain of frames per thread.
#include "rcxh.h"

#include "err.h"
#include "msg.h"
#include "rcnode.h"
#include "zvrt.h"
#include "swevent.h"

namespace {

MSG_SSID_REGISTER(MSG_SSID_STARTUP);
constexpr const char *kFile = "rcxh";

// Every piece of global state: the slot that holds each thread's innermost
// frame.
struct RcxhState {
    int key;
    bool ready;
};
RcxhState g_rcxh;

rcxh_frame *current() {
    if (!g_rcxh.ready) return nullptr;
    void *v = zvrt_tls_get_specific(g_rcxh.key);
    // Error answers of the slot are small negative numbers, never a frame.
    if (v == reinterpret_cast<void *>(intptr_t{-4}) || v == reinterpret_cast<void *>(intptr_t{-7}))
        return nullptr;
    return static_cast<rcxh_frame *>(v);
}

void set_current(rcxh_frame *f) {
    if (g_rcxh.ready) zvrt_tls_set_specific(g_rcxh.key, f);
}

struct Self {
    char name[ZVRT_THREAD_NAME_LEN] = "*";
    uint32_t hash = 0;
    Self() {
        if (zvrt_thread_get_name(name, sizeof name) <= 0) name[0] = '*', name[1] = '\0';
        hash = rcnode_name_hash(name);
    }
};

const char *name_of(const rcxh_exception *e) { return e && e->name ? e->name : "*"; }

[[noreturn]] void no_frame(uint32_t line, const void *p) {
    ERR_FATAL_AT(kFile, line, err_ptr_word(p), 0, 0);
}

}  // namespace

extern "C" {

void rcxh_init(void) {
    int key = -1;
    g_rcxh.ready = zvrt_tls_create_key(&key, nullptr) == ZVRT_EOK;
    g_rcxh.key = key;
}

void rcxh_try(rcxh_frame *f) {
    if (!f) no_frame(60, f);
    Self self;
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "RCXH_TRY %s task_hash %x task_name %s", "*", self.hash,
                self.name);
    f->outer = current();
    f->armed = 0;
    f->state = RCXH_STATE_TRY;
    f->state_before = 0;
    f->pending = 0;
    f->thrown = nullptr;
    f->file = nullptr;
    f->line = 0;
    set_current(f);
}

void rcxh_throw(const char *file, uint32_t line, const rcxh_exception *e) {
    rcxh_frame *f = current();
    Self self;
    for (;;) {
        if (!f) {
            swevent_emit(SWEVENT_RCXH_FATAL);
            no_frame(120, e);
        }
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "RCXH_THROW check %s %s#%d task_hash %x task_name %s",
                    name_of(e), file ? file : "*", int(line), self.hash, self.name);
        // A throw from a finally part, or before a catch took the last one,
        // belongs to the outer frame.
        if (f->state != RCXH_STATE_FINALLY && f->state != RCXH_STATE_THROWN) break;
        f = f->outer;
        set_current(f);
    }
    f->state_before = f->state;
    f->file = file;
    f->line = line;
    f->thrown = e;
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "RCXH_THROW unwind %s %s#%d task_hash %x task_name %s",
                name_of(e), file ? file : "*", int(line), self.hash, self.name);
    f->state = RCXH_STATE_THROWN;
    f->pending = RCXH_PENDING_THROWN;
    if (f->armed == RCXH_ARMED) longjmp(f->context, 1);
    swevent_emit(SWEVENT_RCXH_FATAL);
    no_frame(140, f);
}

int rcxh_catch(rcxh_frame *f, const rcxh_exception *e) {
    if (!f) no_frame(150, f);
    Self self;
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "RCXH_CATCH check %s task_hash %x task_name %s", name_of(e),
                self.hash, self.name);
    // Only an exception still in flight is caught, and only once: after one
    // catch took it, later catches of the same frame do not run. A throw from
    // inside a catch goes on to the outer frame.
    if (f->state != RCXH_STATE_THROWN || f->state_before == RCXH_STATE_CAUGHT) return 0;
    for (const rcxh_exception *t = f->thrown; t; t = t->parent) {
        if (t != e) continue;
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "RCXH_CATCH caught %s task_hash %x task_name %s",
                    name_of(e), self.hash, self.name);
        f->state = RCXH_STATE_CAUGHT;
        f->pending = RCXH_PENDING_CAUGHT;
        return 1;
    }
    return 0;
}

void rcxh_finally(rcxh_frame *f) {
    if (!f) no_frame(170, f);
    Self self;
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "RCXH_FINALLY %s task_hash %x task_name %s",
                name_of(f->thrown), self.hash, self.name);
    f->state = RCXH_STATE_FINALLY;
}

void rcxh_endtry(rcxh_frame *f) {
    if (!f) no_frame(180, f);
    Self self;
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "RCXH_ENDTRY %s task_hash %x task_name %s",
                name_of(f->thrown), self.hash, self.name);
    set_current(f->outer);
    f->armed = 0;   // the context dies with the caller's frame
    if (f->pending == RCXH_PENDING_THROWN) rcxh_throw(f->file, f->line, f->thrown);
}

}  // extern "C"
