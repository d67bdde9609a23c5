// Location threads and message tasks: a thread's delegate outlives whichever
// of owner and thread lets go first; a task's thread takes one message at a
// time from its queue, runs it and frees it.
#include "loc_msg_task.h"

#include <atomic>
#include <new>

#include "loc_fw_internal.h"
#include "zvrt_guard.h"

namespace lp = loc_pthread;

// Shared by the owner (LocThread) and the thread itself: whichever lets go
// last releases the OS thread.
class LocThreadDelegate {
public:
    LocThreadDelegate(LocRunnable *runnable, bool joinable)
        : mRunnable(runnable), mRunning(true), mJoinable(joinable) {
        lp::pthread_mutex_init(&mMutex, nullptr);
    }

    static void *threadMain(void *arg);
    void stop(bool join);
    void release();

    LocRunnable *const mRunnable;
    std::atomic<bool> mRunning;
    bool mJoinable;
    lp::pthread_t mHandle = nullptr;

private:
    ~LocThreadDelegate() { lp::pthread_mutex_destroy(&mMutex); }
    lp::pthread_mutex_t mMutex;
    int mRefCount = 2;
};

void *LocThreadDelegate::threadMain(void *arg) {
    auto *d = static_cast<LocThreadDelegate *>(arg);
    LocRunnable *r = d->mRunnable;
    if (d->mRunning) {
        r->prerun();
        while (d->mRunning && r->run()) {
        }
        if (d->mRunning) r->postrun();
    }
    // The runnable belongs to its loop: a stopped task ends here.
    d->mRunning = false;
    delete r;
    d->release();
    return nullptr;
}

void LocThreadDelegate::stop(bool join) {
    mRunning = false;
    if (mJoinable) {
        mJoinable = false;
        if (join) lp::pthread_join(mHandle);
    }
}

void LocThreadDelegate::release() {
    int left;
    {
        zvrt::MutexGuard lock(&mMutex);
        left = --mRefCount;
    }
    if (left != 0) return;
    const lp::pthread_t handle = mHandle;
    delete this;
    // From the thread itself this ends it; from the owner it ends a thread
    // already past its loop, or does nothing when it has gone.
    lp::pthread_release(handle);
}

// ---- LocThread --------------------------------------------------------------

LocThread::~LocThread() { stop(); }

bool LocThread::start(LocThreadCreator creator, const char *name, LocRunnable *runnable,
                      bool joinable) {
    if (mThread != nullptr || runnable == nullptr) return false;
    auto *d = new (std::nothrow) LocThreadDelegate(runnable, joinable);
    if (d == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "LocThread: no memory for the thread delegate");
        return false;
    }
    if (name == nullptr) name = "LocThread";
    lp::pthread_t handle = nullptr;
    int rc;
    if (creator != nullptr) {
        handle = creator(name, LocThreadDelegate::threadMain, d);
        rc = handle != nullptr ? 0 : -1;
    } else {
        rc = lp::pthread_create(&handle, nullptr, LocThreadDelegate::threadMain, d);
    }
    if (rc != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "LocThread: %s not started, rc %d", name, rc);
        // The thread never ran: both references are ours.
        d->release();
        d->release();
        return false;
    }
    d->mHandle = handle;
    if (!joinable) lp::pthread_detach(handle);
    mThread = d;
    return true;
}

void LocThread::stop(bool join) {
    if (mThread == nullptr) return;
    LocThreadDelegate *d = mThread;
    mThread = nullptr;
    d->stop(join);
    d->release();
}

// ---- MsgTask ----------------------------------------------------------------

namespace {

void delete_msg(void *data) { delete static_cast<LocMsg *>(data); }

}  // namespace

MsgTask::MsgTask(LocThreadCreator creator, const char *name, bool joinable)
    : mQueue(msg_q_init2()), mThread(nullptr) {
    if (mQueue == nullptr) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "MsgTask %s: no queue", name ? name : "");
        return;
    }
    auto *thread = new (std::nothrow) LocThread;
    if (thread == nullptr) return;
    // Set before the thread may run, so that sends from its first message on
    // find it.
    mThread = thread;
    if (!thread->start(creator, name, this, joinable)) {
        mThread = nullptr;
        delete thread;
    }
}

MsgTask::~MsgTask() {
    msg_q_flush(mQueue);
    msg_q_destroy(&mQueue);
}

void MsgTask::sendMsg(const LocMsg *msg) const {
    if (msg == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "sendMsg: null message");
        return;
    }
    LocMsg *m = const_cast<LocMsg *>(msg);
    if (mThread == nullptr) {
        // Nobody would ever run or free it.
        MSG_LOG(MSG_LVL_ERROR, "sendMsg: task has no thread, message %p deleted", msg);
        delete m;
        return;
    }
    m->mTask = this;
    // Counted before it can be processed, so the count never dips below 0.
    const uint32_t pending = __atomic_add_fetch(&mPendingCount, 1u, __ATOMIC_RELAXED);
    const int rc = msg_q_snd(mQueue, m, delete_msg);
    if (rc != eMSG_Q_SUCCESS) {
        __atomic_sub_fetch(&mPendingCount, 1u, __ATOMIC_RELAXED);
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "sendMsg: queue refused message (%s), deleted",
                        loc_get_msg_q_status(rc));
        delete m;
        return;
    }
    if (pending > kPendingWarning)
        MSG_LOG(MSG_LVL_HIGH, "sendMsg: %u messages pending on task %p", pending, this);
}

bool MsgTask::run() {
    void *data = nullptr;
    const int rc = msg_q_rcv(mQueue, &data);
    if (rc != eMSG_Q_SUCCESS) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "MsgTask::run: msg_q_rcv %s", loc_get_msg_q_status(rc));
        return false;
    }
    auto *msg = static_cast<LocMsg *>(data);
    __atomic_sub_fetch(&mPendingCount, 1u, __ATOMIC_RELAXED);
    if (msg->mTask != this) {
        MSG_LOG(MSG_LVL_ERROR, "MsgTask::run: message %p for task %p, not this %p", msg, msg->mTask,
                this);
        delete msg;
        return false;
    }
    msg->log();
    msg->proc();
    delete msg;
    return true;
}

void MsgTask::destroy(bool join) {
    LocThread *thread = mThread;
    if (thread == nullptr) {
        delete this;
        return;
    }
    mThread = nullptr;
    msg_q_unblock(mQueue);
    // From here the loop may end and delete this task at any time.
    thread->stop(join);
    delete thread;
}
