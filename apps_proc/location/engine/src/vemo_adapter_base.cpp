// The shared location task and injection context, and what every adapter
// inherits: session ids, and the messages held back (and posted again from
// a timer) while an integrity download of assistance data runs.
#include "vemo_adapter_base.h"

#include <atomic>

#include "loc_eng_internal.h"
#include "vorn_client.h"
#include "zvrt_guard.h"

namespace {

// Creates the background and foreground contexts on demand over one shared message task, and gives
// adapters a way to delay work during an integrity download. Work arrives as AdapterWorkMsg; if
// getPendingDelay asks for a wait, a copy is held and a timer started. When the timer fires, the
// retry count rises and the held messages return to the task, where each is tested again. This
// lock guards the contexts and the task, while each adapter's own lock guards its held list and
// retry count.
zvrt::LazyMutex gContextLock{};
const MsgTask *gMsgTask = nullptr;
ContextBase *gBackground = nullptr;
ContextBase *gForeground = nullptr;
ContextBase *gInjection = nullptr;

// Holds the last id given, so the first one handed out is 3.
std::atomic<int32_t> gSessionId{2};

}  // namespace

LocDualContext::LocDualContext(const MsgTask *task, uint32_t excludedMask)
    : ContextBase(task, excludedMask, "vemo-api") {}

// Only the first call uses its arguments; the task then serves both contexts. It takes no lock
// itself: makeContext calls it with gContextLock held.
const MsgTask *LocDualContext::sharedLocMsgTask(LocThreadCreator creator, const char *name, bool joinable) {
    if (gMsgTask == nullptr) gMsgTask = new MsgTask(creator, name, joinable);
    return gMsgTask;
}

// Creates the context in *slot once, but sends firstMsg on each call that has one. The excluded
// mask counts only at creation.
static ContextBase *makeContext(ContextBase **slot, uint32_t excluded, LocThreadCreator creator,
                                const LocMsg *firstMsg, const char *name, bool joinable,
                                ContextBase *(*make)(const MsgTask *, uint32_t)) {
    zvrt::MutexGuard lock(gContextLock.get());
    if (*slot == nullptr) {
        *slot = make(LocDualContext::sharedLocMsgTask(creator, name, joinable), excluded);
        // Whichever context is made first also becomes the injection context; it is an alias, not
        // a third object.
        if (gInjection == nullptr) gInjection = *slot;
    }
    if (firstMsg != nullptr) (*slot)->sendMsg(firstMsg);
    return *slot;
}

ContextBase *LocDualContext::backgroundContext(LocThreadCreator creator, const LocMsg *firstMsg, const char *name,
                                               bool joinable) {
    return makeContext(&gBackground, 0, creator, firstMsg, name, joinable,
                       [](const MsgTask *t, uint32_t m) -> ContextBase * { return new LocDualContext(t, m); });
}

ContextBase *LocDualContext::foregroundContext(LocThreadCreator creator, const LocMsg *firstMsg, const char *name,
                                               bool joinable) {
    return makeContext(&gForeground, kForegroundExcludedMask, creator, firstMsg, name, joinable,
                       [](const MsgTask *t, uint32_t m) -> ContextBase * { return new LocDualContext(t, m); });
}

// Null until a background or foreground context has been requested.
ContextBase *LocDualContext::injectionContext() {
    zvrt::MutexGuard lock(gContextLock.get());
    return gInjection;
}

VemoAdapterBase::VemoAdapterBase(uint32_t eventMask, ContextBase *context, uint32_t delaySeconds,
                                 uint32_t maxRetries)
    : mEvtMask(eventMask),
      mContext(context),
      mVemoApi(context->getVemoApi()),
      mMsgTask(context->getMsgTask()),
      mDelay(delaySeconds),
      mMaxRetries(maxRetries) {
    // The timer is tied to this object before addAdapter makes the adapter known to the API.
    mPendingMsgTimer.set(0, sPendingMsgTimerCallback, this);
    mVemoApi->addAdapter(this);
}

// Leaves the API first, then stops the timer, and only then deletes the messages still held, which
// the adapter owns until it sends them.
VemoAdapterBase::~VemoAdapterBase() {
    mVemoApi->removeAdapter(this);
    mPendingMsgTimer.stop();
    zvrt::MutexGuard lock(mPendingLock.get());
    for (LocMsg *m : mPendingMsgs) delete m;
    mPendingMsgs.clear();
}

int32_t VemoAdapterBase::nextSessionId() {
    int32_t expected = gSessionId.load();
    for (;;) {
        // Unsigned arithmetic lets the step past the largest int32_t wrap to the smallest instead
        // of overflowing.
        int32_t next = int32_t(uint32_t(expected) + 1u);
        if (next == -1) next = 2;
        // The counter wraps through the negative values; -1, 0 and 1 are
        // never given.
        if (next == 0 || next == 1) next = 2;
        // On failure expected is reloaded with the current value, so the loop computes a new
        // candidate and two threads never get the same step.
        if (gSessionId.compare_exchange_weak(expected, next)) return next;
    }
}

// Returns the seconds to wait, or 0 to go ahead. A wait needs retries left and a client whose next
// integrity download is due now; with mMaxRetries 0 nothing is ever delayed.
uint32_t VemoAdapterBase::getPendingDelay() {
    zvrt::MutexGuard lock(mPendingLock.get());
    if (mRetryCount >= mMaxRetries) {
        if (mMaxRetries != 0) LOC_ENG_LOG("Delayed GNSS session for INT DL %d times", int(mRetryCount));
        return 0;
    }
    vemo_vorn::VornClient *client = vemo_vorn::vornClient();
    if (client != nullptr && client->getMinTimeToNextVornIntDload() == 0) return mDelay;
    return 0;
}

void VemoAdapterBase::holdMessage(LocMsg *msg) {
    zvrt::MutexGuard lock(mPendingLock.get());
    msg->mPending = true;
    mPendingMsgs.push_back(msg);
}

void VemoAdapterBase::releaseHeldMessages() {
    std::list<LocMsg *> held;
    {
        zvrt::MutexGuard lock(mPendingLock.get());
        // The swap empties the shared list under the lock, and sending happens outside it. A
        // message held meanwhile lands in the new list and waits for the next timer.
        held.swap(mPendingMsgs);
    }
    for (LocMsg *m : held) {
        // Cleared so that AdapterWorkMsg::proc checks the delay again; the message may be held
        // once more.
        m->mPending = false;
        mMsgTask->sendMsg(m);
    }
}

void VemoAdapterBase::pendingMsgTimerCallback() {
    LOC_ENG_LOG("pendingMsgTimerCallback: sending the held messages");
    {
        zvrt::MutexGuard lock(mPendingLock.get());
        // Must come before the release: the messages sent next compare this count with
        // mMaxRetries, which ends the waiting.
        mRetryCount++;
    }
    releaseHeldMessages();
}

void VemoAdapterBase::sPendingMsgTimerCallback(void *adapter) {
    static_cast<VemoAdapterBase *>(adapter)->pendingMsgTimerCallback();
}

void VemoAdapterBase::triggerVornIntDload() {
    LOC_ENG_LOG("triggerVornIntDload()");
    if (vemo_vorn::VornClient *client = vemo_vorn::vornClient()) client->handleVornIntegrityRequest(0, 3, 1);
}

// True means the message was taken over and the caller must not use or delete it; on false it
// stays with the caller.
bool VemoAdapterBase::holdForIntegrityDownload(LocMsg *msg) {
    const uint32_t delay = getPendingDelay();
    if (delay == 0) return false;
    holdUntilTimer(msg, delay);
    return true;
}

// The message is put in the list before the timer starts, so the callback finds it. A running
// timer is not restarted; it releases this message with the earlier ones.
void VemoAdapterBase::holdUntilTimer(LocMsg *msg, uint32_t delay) {
    holdMessage(msg);
    triggerVornIntDload();
    if (mPendingMsgTimer.isStarted()) {
        LOC_ENG_LOG("Pending msg timer already running");
    } else {
        mPendingMsgTimer.start(delay);
    }
}

uint32_t VemoAdapterBase::retryCount() const {
    zvrt::MutexGuard lock(mPendingLock.get());
    return mRetryCount;
}

size_t VemoAdapterBase::heldCount() const {
    zvrt::MutexGuard lock(mPendingLock.get());
    return mPendingMsgs.size();
}

void loc_eng_testing_reset() {
    zvrt::MutexGuard lock(gContextLock.get());
    // The task is stopped before the contexts built on it are deleted. gInjection points to one of
    // the two and is only cleared, as deleting it would free that context twice.
    if (gMsgTask != nullptr) const_cast<MsgTask *>(gMsgTask)->destroy(true);
    delete gBackground;
    delete gForeground;
    gMsgTask = nullptr;
    gBackground = gForeground = gInjection = nullptr;
    gSessionId = 2;
    loc_eng_testing_forget_features();
}

void loc_eng_testing_set_session_id(int32_t value) { gSessionId = value; }

// Without a wait text the work runs at once. Otherwise the delay is asked for each time the
// message is processed, until the retries run out or no download is due.
void AdapterWorkMsg::proc() const {
    if (mWaitLog != nullptr && !mPending) {
        const uint32_t delay = mAdapter->getPendingDelay();
        if (delay != 0) {
            LOC_ENG_LOG("%s, wait %d sec", mWaitLog, int(delay));
            // A fresh copy with the same work is held, and this message ends without running it.
            mAdapter->holdUntilTimer(new AdapterWorkMsg(mAdapter, mWork, mWaitLog), delay);
            return;
        }
    }
    mWork();
}
