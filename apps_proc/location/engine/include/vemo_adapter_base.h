/*
 * The base of every adapter of the location services, and the shared
 * context they live in. An adapter registers with its context's engine
 * interface (which opens the engine with the adapter's event mask),
 * receives the engine's reports through the virtual operations below on
 * the context's message task, and may hold messages back while an
 * assistance-integrity download runs, posting them again from a timer.
 */
#pragma once

#include <stdint.h>

#include <functional>
#include <list>

#include "loc_eng_api.h"
#include "loc_timer.h"
#include "zvrt_guard.h"

// One message task and one engine interface shared by all adapters.
class LocDualContext : public ContextBase {
public:
    // The one message task of the location services, named by its first
    // caller.
    static const MsgTask *sharedLocMsgTask(LocThreadCreator creator, const char *name, bool joinable);
    // The context with no excluded events, made on the first call; the
    // first message (may be null) is posted to it.
    static ContextBase *backgroundContext(LocThreadCreator creator, const LocMsg *firstMsg, const char *name,
                                          bool joinable);
    static ContextBase *backgroundContext(const char *name, bool joinable) {
        return backgroundContext(nullptr, nullptr, name, joinable);
    }
    // The same over the same task, excluding the position-related events.
    static ContextBase *foregroundContext(LocThreadCreator creator, const LocMsg *firstMsg, const char *name,
                                          bool joinable);
    static ContextBase *injectionContext();

    static constexpr uint32_t kForegroundExcludedMask = 0x1038F;

private:
    LocDualContext(const MsgTask *task, uint32_t excludedMask);
};

class VemoAdapterBase {
public:
    VemoAdapterBase(uint32_t eventMask, ContextBase *context, uint32_t delaySeconds, uint32_t maxRetries);
    virtual ~VemoAdapterBase();
    VemoAdapterBase(const VemoAdapterBase &) = delete;
    VemoAdapterBase &operator=(const VemoAdapterBase &) = delete;

    virtual bool reportBatch(const LocPositionRecord */*locations*/, uint32_t /*count*/) { return false; }
    virtual void reportLocation(const LocPositionRecord &/*location*/, const PositionExtraRecord &/*extended*/,
                                int32_t /*status*/) {}
    virtual bool reportWwanFix(const LocPositionRecord &/*location*/, int32_t /*status*/, int32_t /*reserved*/) { return false; }
    virtual bool reportBreach(uint32_t /*id*/, const LocPositionRecord &/*location*/, uint32_t /*type*/, uint64_t /*timestamp*/) {
        return false;
    }
    virtual bool reportNmeaSentence(const char */*sentence*/, size_t /*length*/, int32_t /*kind*/) { return false; }
    virtual bool reportSv(const LocGnssSvStatus &/*sv*/) { return false; }
    virtual void handleEngineUpEvent() {}
    virtual void handleEngineLoss() {}
    virtual void reportMetaData(const void */*data*/) {}
    // The engine's assistance-data servers (up to three names, null for a
    // missing one), then its wish for a download, and its wish for the
    // network time; each stops at the first adapter that returns true.
    virtual bool onReceiveVornServers(const char */*server1*/, const char */*server2*/, const char */*server3*/) {
        return false;
    }
    virtual bool requestVornDownload() { return false; }
    virtual bool requestNetworkTime() { return false; }
    // The assistance-data server names in use (three).
    virtual void reportVornStatus(const char *const */*servers*/) {}
    // The engine's assistance-data status (its answer to the status query).
    virtual void reportVornInfo(const VornInfoReport &/*info*/) {}
    // The engine asks for a terrestrial-positioning exchange with its
    // 624-byte client information.
    virtual void onRequestBsObservedData(const void */*clientInfo*/) {}

    uint32_t getEvtMask() const { return mEvtMask; }
    ContextBase *getContext() const { return mContext; }
    VemoApiBase *getVemoApi() const { return mVemoApi; }
    void sendMsg(const LocMsg *msg) const { mMsgTask->sendMsg(msg); }

    // A process-wide session counter: 3 first, never -1, 0 or 1.
    static int32_t nextSessionId();
    // Seconds to hold a location request for the integrity download; 0 to
    // run it now.
    uint32_t getPendingDelay();
    void holdMessage(LocMsg *msg);
    void releaseHeldMessages();
    void pendingMsgTimerCallback();
    static void sPendingMsgTimerCallback(void *adapter);
    void triggerVornIntDload();
    // Holds the message for the download when a delay applies; false (the
    // message still the caller's) when it should run now.
    bool holdForIntegrityDownload(LocMsg *msg);
    // Holds the message, asks for the integrity download and starts the
    // pending-message timer for the delay unless it runs already.
    void holdUntilTimer(LocMsg *msg, uint32_t delaySeconds);

    uint32_t retryCount() const;
    size_t heldCount() const;

protected:
    uint32_t mEvtMask;
    ContextBase *mContext;
    VemoApiBase *mVemoApi;
    const MsgTask *mMsgTask;

private:
    mutable zvrt::LazyMutex mPendingLock{};   // the task and the timer task share these
    std::list<LocMsg *> mPendingMsgs;
    LocUtilTimer mPendingMsgTimer{"vemo_adapter_pending_msg_timer"};
    uint32_t mDelay;
    uint32_t mRetryCount = 0;
    uint32_t mMaxRetries;
};

// A command's work run on an adapter's task. With a wait log (what waits,
// logged with the seconds), the work waits once for a running
// assistance-integrity download: the first run holds a copy until the
// pending-message timer posts it again, and that copy runs at once.
class AdapterWorkMsg : public LocMsg {
public:
    AdapterWorkMsg(VemoAdapterBase *adapter, std::function<void()> work, const char *waitLog = nullptr)
        : mAdapter(adapter), mWork(std::move(work)), mWaitLog(waitLog) {}
    void proc() const override;

private:
    VemoAdapterBase *mAdapter;
    std::function<void()> mWork;
    const char *mWaitLog;
};

// For tests, on a fresh chip: the contexts, their engine interfaces and the
// shared task ended and forgotten, and the engine's features; the session
// counter set to value.
void loc_eng_testing_reset();
void loc_eng_testing_forget_features();
void loc_eng_testing_set_session_id(int32_t value);
