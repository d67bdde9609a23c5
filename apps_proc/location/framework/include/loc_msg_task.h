/*
 * Message objects and the tasks that run them. A LocMsg's proc runs on the
 * task it is sent to, one message at a time, in the order of the sends; all
 * work on a component's state is posted to its task this way.
 */
#pragma once

#include <stdint.h>

#include "loc_pthread.h"
#include "msg_q.h"

class MsgTask;

class LocMsg {
public:
    LocMsg() = default;
    virtual ~LocMsg() = default;
    LocMsg(const LocMsg &) = delete;
    LocMsg &operator=(const LocMsg &) = delete;
    // The work of the message, on its task's thread.
    virtual void proc() const = 0;
    virtual void log() const {}

    const MsgTask *mTask = nullptr;   // set when sent
    bool mPending = false;            // held back by its owner
};

class LocRunnable {
public:
    virtual ~LocRunnable() = default;
    // Called again for as long as it returns true.
    virtual bool run() = 0;
    virtual void prerun() {}
    virtual void postrun() {}
};

// A thread creator given by an owner instead of pthread_create: called with
// the name, the entry and its argument; returns the OS thread or null.
typedef zvrt_thread (*LocThreadCreator)(const char *name, void *(*entry)(void *), void *arg);

class LocThreadDelegate;

class LocThread {
public:
    LocThread() = default;
    virtual ~LocThread();
    LocThread(const LocThread &) = delete;
    LocThread &operator=(const LocThread &) = delete;

    // Starts a thread that runs the runnable's loop. False when this object
    // already started one or the thread could not be made (the runnable is
    // then the caller's again).
    bool start(LocThreadCreator creator, const char *name, LocRunnable *runnable,
               bool joinable = true);
    bool start(const char *name, LocRunnable *runnable, bool joinable = true) {
        return start(nullptr, name, runnable, joinable);
    }
    // Tells the loop to stop (with join, waits for a joinable thread to
    // end) and lets go of it.
    void stop(bool join = true);

private:
    LocThreadDelegate *mThread = nullptr;
};

class MsgTask : public LocRunnable {
public:
    // The thread starts at once; without one the task refuses messages.
    MsgTask(LocThreadCreator creator, const char *name, bool joinable = true);
    MsgTask(const char *name, bool joinable = true) : MsgTask(nullptr, name, joinable) {}

    // Takes ownership of the message: it is deleted after its proc, or at
    // once when the task cannot take it (no thread, queue unblocked).
    void sendMsg(const LocMsg *msg) const;
    // Ends the task: the message in progress finishes, the others are
    // deleted without running. The task deletes itself; do not use it after.
    void destroy(bool join = true);

    bool run() override;
    bool hasThread() const { return mThread != nullptr; }
    uint32_t pendingCount() const { return mPendingCount; }

    // Messages pending above which each send warns.
    static constexpr uint32_t kPendingWarning = 10;

protected:
    ~MsgTask() override;

private:
    friend class LocThreadDelegate;
    msg_q *mQueue;
    LocThread *mThread;
    mutable volatile uint32_t mPendingCount = 0;
};
