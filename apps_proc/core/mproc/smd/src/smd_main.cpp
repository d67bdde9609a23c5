// SMD's bring-up and its task "smdtask", which also starts "SMD_HIGH" and
// "SMD_LOW" and the loopback server when the modem asks for it.
#include "err.h"
#include "rcinit.h"
#include "smd_internal.h"
#include "smem.h"
#include "smsm.h"

namespace smd {

namespace {

constexpr const char *kFile = "smd_main.c";
constexpr uint32_t kHelperStack = 4096;

void helper_main(void *arg) { context_loop(uint32_t(reinterpret_cast<uintptr_t>(arg))); }

void start_helper(const char *name, int32_t priority, uint32_t context_no) {
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, name);
    zvrt_thread_attr_set_priority(&attr, uint16_t(priority));
    zvrt_thread_attr_set_stack_size(&attr, kHelperStack);
    zvrt_thread t = nullptr;
    if (priority < 0 || priority > 255 ||
        zvrt_thread_create(&t, &attr, helper_main, reinterpret_cast<void *>(uintptr_t{context_no})) != 0)
        ERR_FATAL_IN(kFile, context_no, uint32_t(priority), 0);
}

// The modem asks for the loopback server by raising its bit.
void loopback_request(uint32_t, uint32_t old_state, uint32_t new_state, void *) {
    if ((new_state & SMSM_LOOPBACK_REQUEST) != 0 && (old_state & SMSM_LOOPBACK_REQUEST) == 0)
        smd_post_cmd(kCmdStartLoopback, 0, nullptr, nullptr, 0);
}

void task_main(uint32_t) {
    rcinit_task_handshake();
    smsm_state_set(SMSM_APPS_STATE, SMSM_SMD_UP);
    if (smsm_state_get(SMSM_APPS_STATE) & SMSM_LOOPBACK_REQUEST)
        smd_post_cmd(kCmdStartLoopback, 0, nullptr, nullptr, 0);
    const int32_t prio = rcinit_lookup_prio("smdtask");
    start_helper("SMD_HIGH", prio - 1, SMD_PRIORITY_HIGH);
    start_helper("SMD_LOW", rcinit_lookup_prio("diag") - 1, SMD_PRIORITY_LOW);
    smsm_cb_register(SMSM_MODEM_STATE, SMSM_LOOPBACK_REQUEST, loopback_request, nullptr);
    // Registration takes the bit's present value as seen: a modem that
    // raised it before (or while) this task registered is not reported by
    // the callback, so the bit is read once more here. A second start is
    // harmless: the server starts once.
    if (smsm_state_get(SMSM_MODEM_STATE) & SMSM_LOOPBACK_REQUEST)
        smd_post_cmd(kCmdStartLoopback, 0, nullptr, nullptr, 0);
    context_loop(SMD_PRIORITY_DEFAULT);
}

}  // namespace

void run_command(smd_cmd *c, uint32_t) {
    switch (c->cmd) {
    case kCmdOpenMemcpy:
        memcpy_open_in_task(channel_of(c->cid), c->flag != 0);
        break;
    case kCmdOpenLite:
        lite_open_in_task(channel_of(c->cid), c->flag != 0);
        break;
    case kCmdClose: {
        channel *ch = channel_of(c->cid);
        smd_port_info *p = &ch->port;
        p->close_cb = reinterpret_cast<smd_close_cb_type>(c->cb);
        p->close_data = c->data;
        if (get(p, false, kState) == kClosed) {
            // Still waiting for the remote to close a channel it kept open
            // from before: the open is given up, nothing else is pending.
            if (!p->wait_remote_close) ERR_FATAL_IN(kFile, c->cid, c->cmd, 0);
            p->wait_remote_close = 0;
            const smd_close_cb_type cb = p->close_cb;
            void *data = p->close_data;
            unbind(ch);
            smd_cid_release(c->cid);
            channel_release(ch);
            if (cb != nullptr) cb(data);
            break;
        }
        if (c->flag) {
            // Flushed first; the close follows when the flush completes.
            p->flush_cb = [](void *data, uint32_t, smd_port_id_type) {
                dispatch(static_cast<smd_port_info *>(data), kEvClose);
            };
            p->flush_data = p;
            if (p->hooks.flush != nullptr) p->hooks.flush(p);
            else dispatch(p, kEvClose);
        } else {
            dispatch(p, kEvClose);
        }
        break;
    }
    case kCmdFlush: {
        smd_port_info *p = &channel_of(c->cid)->port;
        if (get(p, false, kState) == kClosed) ERR_FATAL_IN(kFile, c->cid, c->cmd, 0);
        p->flush_cb = reinterpret_cast<smd_flush_cb_type>(c->cb);
        p->flush_data = c->data;
        if (p->hooks.flush != nullptr) p->hooks.flush(p);
        break;
    }
    case kCmdControl: {
        smd_port_info *p = &channel_of(c->cid)->port;
        control(p, c->code, &c->param);
        zvrt_mutex_lock(&g.lock);
        if (p->pending_ctl != 0) --p->pending_ctl;
        zvrt_mutex_unlock(&g.lock);
        break;
    }
    case kCmdStartLoopback:
        loopback_start();
        break;
    case kCmdProcess: {
        channel *ch = channel_find(c->cid);
        if (ch != nullptr && ch->process != nullptr) ch->process(ch);
        break;
    }
    default:
        MSG_LOG(MSG_LVL_ERROR, "SMD: command %d unknown to this context", c->cmd);
        break;
    }
}

}  // namespace smd

using namespace smd;

extern "C" void smd_init(void) {
    if (g.up) return;
    reset();
    g.smdtask_record = rcinit_lookup("smdtask");
    if (g.smdtask_record == nullptr) ERR_FATAL_IN(kFile, 0, 0, 0);
    if (zvrt_mutex_init(&g.channel_lock) != 0 || zvrt_mutex_init(&g.lock) != 0 || zvrt_mutex_init(&g.port_lock) != 0)
        ERR_FATAL_IN(kFile, 1, 0, 0);
    ring_init();
    tables_init();
    contexts_init();
    if (smem_version_check(kVersionItem, kVersion, 0xFFFFFFFFu) != 1) ERR_FATAL_IN(kFile, kVersion, 0, 0);
    intr_setup();
    g.up = true;
    rcinit_spawn_declared_task(static_cast<const rcinit_info *>(g.smdtask_record), task_main);
}
