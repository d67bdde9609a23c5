// The data services' command queue and its thread.
#include "ds_cmdq.h"

#include <string.h>

#include "ds_os.h"
#include "msg.h"

MSG_SSID_REGISTER(MSG_SSID_DS);

namespace {

// Bit of the thread's signal: the thread has left its loop for good.
constexpr uint32_t kSigLeft = 0x20u;

// Takes every waiting command off and hands it to its free operation.
// Called with the mutex held; the free operations may not queue on this
// queue (the lock is recursive, so they would not block, but their
// commands would be freed too).
void free_waiting(ds_cmdq_info *q) {
    while (ds_cmd *cmd = ds_cmdq_deq(q))
        if (cmd->free_f != nullptr) cmd->free_f(cmd, cmd->data);
}

void cmdthrd_main(void *arg) {
    auto *q = static_cast<ds_cmdq_info *>(arg);
    if (q == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "ds_cmdthrd_main: Bad Param cmdq NULL");
        return;
    }
    while (q->running) {
        ds_os::mutex_lock(&q->mutex);
        ds_cmd *cmd = ds_cmdq_deq(q);
        ds_os::mutex_unlock(&q->mutex);
        if (cmd != nullptr) {
            if (cmd->execute_f == nullptr) {
                MSG_LOG(MSG_LVL_ERROR, "ds_cmdthrd_main: NULL for cmd->execute_f");
                break;
            }
            cmd->execute_f(cmd, cmd->data);
            if (cmd->free_f != nullptr) cmd->free_f(cmd, cmd->data);
            continue;
        }
        // The bit is set only when the queue turns non-empty, and cleared
        // here before the next dequeue: a command queued in between is
        // still found, so no wake-up is lost.
        ds_os::signal_wait(&q->signal, DS_CMDQ_SIG_CMD);
        ds_os::signal_clear(&q->signal, DS_CMDQ_SIG_CMD);
    }
    // Tells a waiting deinit that the queue's objects are free to go. A
    // queue taken down by one of its own commands is zeroed already.
    if (q->head != nullptr) ds_os::signal_set(&q->signal, kSigLeft);
}

int cmdthrd_init(ds_cmdq_info *q, uint16_t priority, const char *name) {
    if (q == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "ds_cmdthrd_init: Bad Param cmdq NULL");
        return -1;
    }
    ds_os::thread_attr(&q->thread_attr, name != nullptr ? name : DS_CMDQ_DEFAULT_NAME,
                       priority, DS_CMDQ_STACK_SIZE);
    q->running = 1;
    const zvrt_result rc = zvrt_thread_create(&q->thread, &q->thread_attr, cmdthrd_main, q);
    if (rc != 0) {
        q->running = 0;
        q->thread = nullptr;
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Cannot start cmdthrd: (%d)%s", rc, ds_os::result_text(rc));
        return -1;
    }
    q->started = 1;
    return 0;
}

}  // namespace

extern "C" {

int ds_cmdq_init(ds_cmdq_info *cmdq, int32_t nmax, uint16_t priority, const char *thread_name) {
    if (cmdq == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "ds_cmdq_init: Bad Param cmdq NULL");
        return -1;
    }
    memset(cmdq, 0, sizeof *cmdq);
    cmdq->head = ds_dll_init(nullptr);
    if (cmdq->head == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Failed to allocate memory for cmdq");
        return -1;
    }
    cmdq->tail = cmdq->head;
    cmdq->nmax = nmax;
    if (ds_os::mutex_init(&cmdq->mutex) != 0) {
        ds_dll_free(cmdq->head);
        memset(cmdq, 0, sizeof *cmdq);
        return -1;
    }
    if (ds_os::signal_init(&cmdq->signal) != 0 ||
        cmdthrd_init(cmdq, priority, thread_name) != 0) {
        ds_os::signal_destroy(&cmdq->signal);
        ds_os::mutex_destroy(&cmdq->mutex);
        ds_dll_free(cmdq->head);
        memset(cmdq, 0, sizeof *cmdq);
        return -1;
    }
    return 0;
}

int ds_cmdq_enq(ds_cmdq_info *cmdq, ds_cmd *cmd) {
    if (cmdq == nullptr || cmd == nullptr || cmdq->head == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "ds_cmdq_enq: Bad Param");
        return -1;
    }
    if (cmd->execute_f == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "ds_cmdq_enq: Bad Param cmd->execute_f NULL");
        return -1;
    }
    if (ds_os::mutex_lock(&cmdq->mutex) != 0) return -1;
    // A warning threshold, not a limit: the command is still queued.
    if (cmdq->nel > cmdq->nmax)
        MSG_LOG(MSG_LVL_HIGH, "Command queue exceeds configured maximum! %d > %d", cmdq->nel,
                cmdq->nmax);
    ds_dll_node *node = ds_dll_enq(cmdq->tail, nullptr, cmd);
    if (node == nullptr) {
        ds_os::mutex_unlock(&cmdq->mutex);
        MSG_LOG(MSG_LVL_ERROR, "Failed to insert into cmdq");
        return -1;
    }
    cmdq->tail = node;
    if (cmdq->nel++ == 0) ds_os::signal_set(&cmdq->signal, DS_CMDQ_SIG_CMD);
    ds_os::mutex_unlock(&cmdq->mutex);
    return 0;
}

ds_cmd *ds_cmdq_deq(ds_cmdq_info *cmdq) {
    if (cmdq == nullptr || cmdq->head == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "ds_cmdq_deq: Bad Param cmdq NULL");
        return nullptr;
    }
    // The mutex is recursive: the command thread and flush already hold it.
    ds_os::mutex_lock(&cmdq->mutex);
    void *data = nullptr;
    ds_dll_node *node = ds_dll_deq(cmdq->head, &cmdq->tail, &data);
    if (node != nullptr) {
        ds_dll_free(node);
        --cmdq->nel;
    }
    ds_os::mutex_unlock(&cmdq->mutex);
    return static_cast<ds_cmd *>(data);
}

int ds_cmdq_flush(ds_cmdq_info *cmdq) {
    if (cmdq == nullptr || cmdq->head == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "ds_cmdq_flush Bad Param cmdq NULL");
        return -1;
    }
    if (ds_os::mutex_lock(&cmdq->mutex) != 0) return -1;
    free_waiting(cmdq);
    ds_os::mutex_unlock(&cmdq->mutex);
    return 0;
}

int ds_cmdthrd_deinit(ds_cmdq_info *cmdq) {
    if (cmdq == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "ds_cmdthrd_deinit: Bad Param cmdq NULL");
        return -1;
    }
    cmdq->running = 0;
    ds_os::signal_set(&cmdq->signal, DS_CMDQ_SIG_CMD);
    return 0;
}

int ds_cmdq_join_thread(ds_cmdq_info *cmdq) {
    if (cmdq == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "ds_cmdq_join_thread: Bad Param cmdq NULL");
        return -1;
    }
    if (!cmdq->started) {
        MSG_LOG(MSG_LVL_ERROR, "Command thread not initialized");
        return -1;
    }
    return 0;
}

int ds_cmdq_deinit(ds_cmdq_info *cmdq) {
    if (cmdq == nullptr || cmdq->head == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "ds_cmdq_deinit: Bad Param cmdq NULL");
        return -1;
    }
    ds_cmdthrd_deinit(cmdq);
    ds_cmdq_join_thread(cmdq);
    // The mutex, the signal and the list go only once the thread cannot
    // touch them: it is waited for until it has left its loop (its last
    // touch of the queue is the signal that says so). Called from the
    // thread itself (a command taking its own queue down) there is nothing
    // to wait for: the loop ends on the zeroed record when the command
    // returns.
    if (cmdq->started && cmdq->thread != ds_os::thread_self())
        ds_os::signal_wait(&cmdq->signal, kSigLeft);
    ds_os::mutex_lock(&cmdq->mutex);
    free_waiting(cmdq);
    ds_os::mutex_unlock(&cmdq->mutex);
    ds_os::mutex_destroy(&cmdq->mutex);
    ds_os::signal_destroy(&cmdq->signal);
    ds_dll_destroy(cmdq->head);
    memset(cmdq, 0, sizeof *cmdq);
    return 0;
}

}  // extern "C"
