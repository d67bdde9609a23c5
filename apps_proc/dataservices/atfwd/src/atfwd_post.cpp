// The daemon's posting calls: each copies its texts into a command and
// queues it for the daemon's task.
#include <string.h>
#include <strings.h>

#include "atfwd_internal.h"
#include "memheap.h"
#include "zvrt_guard.h"

namespace atfwd {

// The one state shared by the callers' threads and the daemon's task. The posting calls read its
// names list, started flag and pending flag to refuse early, then hand the work over through cmdq.
// The lists themselves are changed in the processing functions.
State g;

namespace {

// A null text gives null and leaves the flag alone, so a caller can tell an absent text from a
// failed allocation. The flag is never cleared here, so one flag can cover several copies.
char *copy(const char *text, bool *failed) {
    if (text == nullptr) return nullptr;
    const size_t n = strlen(text) + 1;
    auto *c = static_cast<char *>(sys_malloc(n));
    if (c == nullptr) {
        *failed = true;
        return nullptr;
    }
    memcpy(c, text, n);
    return c;
}

void free_cmd(atfwd_cmd *c) {
    sys_free(c->text);
    sys_free(c->resp_text);
    sys_free(c->urc_text);
    sys_free(c);
}

}  // namespace

void atfwd_cmdq_init() { q_init(&g.cmdq); }

// The zero fill matters: texts a command kind does not use stay null, and free_cmd and run_cmd
// read those fields.
atfwd_cmd *new_cmd(uint8_t kind) {
    auto *c = static_cast<atfwd_cmd *>(sys_malloc(sizeof(atfwd_cmd)));
    if (c == nullptr) return nullptr;
    memset(c, 0, sizeof *c);
    c->kind = kind;
    return c;
}

// Returns 0 for equal names, as strcmp does. Comparing over the longer length keeps a prefix from
// matching: "+CMUX" against "+CMUXA" compares 6 characters and differs at the NUL.
int atfwd_name_equal(const char *a, const char *b) {
    const size_t n = strlen(a) > strlen(b) ? strlen(a) : strlen(b);
    return strncasecmp(a, b, n);
}

NameNode *find_name(const char *name) {
    if (g.names == nullptr) return nullptr;
    void *data = nullptr;
    for (ds_dll_node *n = ds_dll_next(g.names, &data); n != nullptr; n = ds_dll_next(n, &data)) {
        auto *node = static_cast<NameNode *>(data);
        if (node != nullptr && node->name != nullptr && atfwd_name_equal(node->name, name) == 0) return node;
    }
    return nullptr;
}

}  // namespace atfwd

using namespace atfwd;

extern "C" {

// Takes over the command whatever the result: it is queued or, before start, freed here. Callers
// must not touch it afterwards.
int atfwd_cmd_post(atfwd_cmd *cmd) {
    if (!g.started) {
        // Nothing can take it before the daemon's queue exists.
        MSG_LOG(MSG_LVL_ERROR, "ATFWD not started: command kind %d dropped", cmd->kind);
        free_cmd(cmd);
        return -1;
    }
    q_link_init(cmd, &cmd->link);
    q_put(&g.cmdq, &cmd->link);
    // The signal follows the queueing, so a task woken by it finds the command in the queue.
    zvrt::MutexGuard held(&g.mutex);
    zvrt_signal_set(&g.signal, kSigWork);
    return 0;
}

// Null names are allowed and ask for the service-up notice instead. ATFWD_OK only means queued;
// the outcome of the registration comes later through cb.
int atfwd_reg_cmds(const char *names, atfwd_cmd_cb cb) {
    if (cb == nullptr) return ATFWD_BAD_ARGUMENT;
    atfwd_cmd *c = new_cmd(ATFWD_CMD_REG);
    bool failed = false;
    if (c != nullptr) c->text = copy(names, &failed);
    if (c == nullptr || failed) {
        if (c != nullptr) free_cmd(c);
        return ATFWD_NO_MEMORY;
    }
    c->cb = cb;
    return atfwd_cmd_post(c) == 0 ? ATFWD_OK : ATFWD_NO_MEMORY;
}

int atfwd_dereg_cmds(const char *names) {
    if (names == nullptr) return ATFWD_BAD_ARGUMENT;
    if (g.names == nullptr) return ATFWD_NEVER_REGISTERED;
    atfwd_cmd *c = new_cmd(ATFWD_CMD_DEREG);
    bool failed = false;
    if (c != nullptr) c->text = copy(names, &failed);
    if (c == nullptr || failed) {
        if (c != nullptr) free_cmd(c);
        return ATFWD_NO_MEMORY;
    }
    return atfwd_cmd_post(c) == 0 ? ATFWD_OK : ATFWD_NO_MEMORY;
}

int atfwd_send_resp(const char *name, const char *text, int result) {
    if (name == nullptr) return ATFWD_BAD_ARGUMENT;
    if (g.names == nullptr) return ATFWD_NEVER_REGISTERED;
    // The name serves this check alone; the command carries just the text and the result.
    if (find_name(name) == nullptr) return ATFWD_NOT_REGISTERED;
    if (!g.response_pending) return ATFWD_NOT_PENDING;
    atfwd_cmd *c = new_cmd(ATFWD_CMD_RESP);
    bool failed = false;
    if (c != nullptr) c->resp_text = copy(text, &failed);
    if (c == nullptr || failed) {
        if (c != nullptr) free_cmd(c);
        return ATFWD_NO_MEMORY;
    }
    // The command has not been posted yet, so it is still owned here and must be freed.
    if (result != 0 && result != 1) {
        free_cmd(c);
        return ATFWD_BAD_ARGUMENT;
    }
    c->result = result;
    return atfwd_cmd_post(c) == 0 ? ATFWD_OK : ATFWD_NO_MEMORY;
}

int atfwd_send_urc(const char *name, const char *text) {
    if (name == nullptr || text == nullptr) return ATFWD_BAD_ARGUMENT;
    atfwd_cmd *c = new_cmd(ATFWD_CMD_URC);
    bool failed = false;
    if (c != nullptr) {
        c->text = copy(name, &failed);
        c->urc_text = copy(text, &failed);
    }
    if (c == nullptr || failed) {
        if (c != nullptr) free_cmd(c);
        return ATFWD_NO_MEMORY;
    }
    return atfwd_cmd_post(c) == 0 ? ATFWD_OK : ATFWD_NO_MEMORY;
}

void atfwd_set_post_process_cbs(atfwd_cmux_cb cmux, atfwd_ipr_cb ipr) {
    if (!g.started) {
        g.cmux_cb = cmux;
        g.ipr_cb = ipr;
        return;
    }
    // Both pointers change under one lock because atfwd_process_resp copies them as a pair under
    // the same mutex.
    zvrt::MutexGuard held(&g.mutex);
    g.cmux_cb = cmux;
    g.ipr_cb = ipr;
}

// The tethering bridge sets its callback at start-up, possibly before the
// daemon's task has made the mutex.
void atfwd_set_service_up_cb(atfwd_service_up_cb cb) {
    if (!g.started) {
        g.service_up_cb = cb;
        return;
    }
    zvrt::MutexGuard held(&g.mutex);
    g.service_up_cb = cb;
}

// Also known as atfwd_thread_handle_get.
zvrt_thread atfwd_get_thread_id(void) { return g.thread; }

}  // extern "C"
