// The assistance-data client, its adapter on the engine and its download
// task.
#include "vorn_client_impl.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "loc_os_iface.h"
#include "msg.h"
#include "timer.h"
#include "vemo_pcid.h"
#include "vorn_net.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace vemo_vorn {

namespace {

// A step posted to a task; it runs only while its client is the current one.
class LocMsgWrapper : public LocMsg {
public:
    // The client pointer is kept for comparison in proc; the work itself carries whatever it
    // captured.
    LocMsgWrapper(const VornClientImpl *client, std::function<void()> work) : mClient(client), mWork(std::move(work)) {}
    void proc() const override {
        // A step left over from a replaced client is dropped, as its work would touch the wrong
        // object. With no current client at all the step still runs, which lets a client built
        // directly, outside the maker, work.
        if (vornClient() != nullptr && vornClient() != mClient) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Corruption detected: %p %p", static_cast<const void *>(mClient),
                            static_cast<void *>(vornClient()));
            return;
        }
        mWork();
    }

private:
    const VornClientImpl *mClient;
    std::function<void()> mWork;
};

void sleepMs(uint32_t ms) { timer_sleep(ms, T_MSEC, 1); }

// Created by downloadTask on first use and shared by whichever client is current, so it is not
// tied to one client's life.
MsgTask *gDownloadTask = nullptr;

// The order must match the T_ enum below, because a TimerSlot takes its name from here by index.
const char *const kTimerNames[] = {"vorn timer", "vorn retry timer", "bootup_delay_timer", "vorn integrity timer",
                                   "vorn integrity retry timer", "ntp timer", "ntp retry timer", "ntp delay timer"};
// These values index kTimerNames, the period table in the constructor, mTimers and the switch in
// onTimer, so a new timer needs an entry in all of them before T_COUNT.
enum {
    T_VORN, T_VORN_RETRY, T_BOOTUP, T_INT, T_INT_RETRY, T_NTP, T_NTP_RETRY, T_NTP_DELAY, T_COUNT
};

// Reads the settings afresh for this one fetch, so a change in the configuration applies from the
// next download without rebuilding the client.
uint8_t defaultFetch(const VornConfig &c, const std::string &url, int type, uint8_t region, std::string *data) {
    VornDownloadSettings s;
    s.url.forceHttp = c.forceHttp() != 0;
    s.url.forceHttps = c.forceHttps() != 0;
    s.url.regionUpdate = c.urlRegionUpdate() != 0;
    s.url.durationUpdate = c.urlDurationUpdate() != 0;
    s.url.fileDurationHours = c.fileDurationHours();
    s.socket.receiveTimeoutS = c.sockReceiveTimeout();
    s.socket.keepAlive = c.sockKeepAlive() != 0;
    s.socket.caPath = c.caPath();
    VornUaParts ua;
    ua.pcid = vemo_pcid::getPcid();
    ua.throttle = c.throttleEnabled() != 0;
    ua.uptimeS = LocOSIface_getUptimeMs() / 1000;
    // Seconds since the modem booted, held at 0 when the boot time lies ahead of the uptime, since
    // the unsigned subtraction would wrap. Uptime 900 and boot time 40 give 860; uptime 30 and
    // boot time 40 give 0.
    ua.sinceModemBootS = ua.uptimeS >= c.modemBootTime() ? ua.uptimeS - c.modemBootTime() : 0;
    // The identity fields of the user agent come from the configuration in test mode; otherwise
    // they keep the defaults of VornUaParts.
    if (c.testEnabled() != 0) {
        ua.manufacturer = c.uaManufacturer();
        ua.model = c.uaModel();
        ua.carrier = c.uaCarrier();
        ua.brand = c.uaBrand();
    }
    s.userAgent = vornBuildUserAgent(ua);
    return vornDownloadUrl(url, type, region, s, data);
}

}  // namespace

// The timer gets the slot's own address as callback data, so a slot must not move. That is why
// mTimers holds unique_ptrs and not the slots themselves.
struct VornClientImpl::TimerSlot {
    VornClientImpl *client;
    int index;
    VornTimer timer;
    TimerSlot(VornClientImpl *c, int i, uint64_t periodMs)
        : client(c), index(i), timer(kTimerNames[i], periodMs, &VornClientImpl::onTimer, this) {}
};

// ---- Adapter -----------------------------------------------------------------------

VornVemoAdapter::VornVemoAdapter(VornClientImpl *client, ContextBase *context)
    : VemoAdapterBase(LOC_API_ADAPTER_BIT_ASSISTANCE_DATA_REQUEST,
                      context ? context : LocDualContext::backgroundContext("vorn-loc-api", false), 0, 0),
      mClient(client) {
    // Starts the boot-up path for a new client without waiting for an engine-up event. onEngineUp
    // tolerates being run again when the event does arrive.
    post([this] { mClient->onEngineUp(); });
}

// The way onto the task where the client's decisions are made. When memory runs out the step is
// lost and the caller is not told, so a caller cannot count on the work having run.
void VornVemoAdapter::post(std::function<void()> work) const {
    auto *msg = new (std::nothrow) LocMsgWrapper(mClient, std::move(work));
    if (msg == nullptr) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "VornVemoAdapter: no memory, step skipped");
        return;
    }
    sendMsg(msg);
}

// A position report matters here just for its timestamp: it becomes the engine time that
// handleNtpDownloadRequest can inject ahead of a network exchange.
void VornVemoAdapter::reportLocation(const LocPositionRecord &location, const PositionExtraRecord &, int32_t) {
    mClient->setEngineTime(location.timestamp);
}

void VornVemoAdapter::handleEngineUpEvent() { post([this] { mClient->onEngineUp(); }); }

// The servers are the client's: taken, so no later adapter hears them.
bool VornVemoAdapter::onReceiveVornServers(const char *server1, const char *server2, const char *server3) {
    // The names are copied into strings before the post, because the step may run after the
    // caller's pointers have gone. Null and empty names are left out, and a name is cut at 256
    // characters.
    std::vector<std::string> list;
    for (const char *s : {server1, server2, server3})
        if (s != nullptr && s[0] != '\0') list.emplace_back(s, strnlen(s, 256));
    post([this, list] { mClient->onServers(list); });
    return true;
}

// Answers the caller directly, so the rate limit is checked on the calling thread and the download
// itself is posted.
bool VornVemoAdapter::requestVornDownload() { return mClient->engineRequestsDownload(); }

// Accepts the request at once; whether a time exchange follows is decided later, in the posted
// step.
bool VornVemoAdapter::requestNetworkTime() {
    post([this] { mClient->handleNtpDownloadRequest(0, VORN_SRC_ENGINE); });
    return true;
}

void VornVemoAdapter::reportVornInfo(const VornInfoReport &info) { mClient->onReceiveVornConfigInfo(info); }

// ---- Client ------------------------------------------------------------------------

VornClientImpl::VornClientImpl(ContextBase *context, const char *confPath, Transport transport)
    : mConfig(confPath), mTransport(std::move(transport)),
      mNet([](bool connected, void *data) { static_cast<VornClientImpl *>(data)->onNetStatus(connected); }, this) {
    // A test's own function is kept; an empty one is replaced by the real download. The lambda
    // holds this, so it must not outlive the client.
    if (!mTransport.fetch)
        mTransport.fetch = [this](const std::string &url, int type, uint8_t region, std::string *data) {
            return defaultFetch(mConfig, url, type, region, data);
        };
    if (!mTransport.sntp)
        mTransport.sntp = [this](VornSntpResult *r, uint64_t *refMs) {
            // front() needs a server in the list; handleNtpDownloadRequest checks that before it
            // queues the exchange.
            return vornSntpExchange(mConfig.ntpServers().front(), 123, 30000, r, refMs);
        };
    takeModemBootTime();
    // The table is in milliseconds, while start and restart take seconds: the boot-up timer has
    // 3000 here and start(3) in onEngineUp. The integrity timer's 0 is a placeholder, as its delay
    // is worked out at each restart.
    const uint64_t base = uint64_t(mConfig.retryIntervalBase()) * 1000;
    const uint64_t periods[T_COUNT] = {uint64_t(mConfig.vornInterval()) * 1000, base, 3000, 0, base,
                                       uint64_t(mConfig.ntpInterval()) * 1000, base, 2000};
    for (int i = 0; i < T_COUNT; ++i) mTimers.push_back(std::make_unique<TimerSlot>(this, i, periods[i]));
    ConcurrentVornInfoCache::instance().setListener(this);
    // Made after the timers, because its constructor posts onEngineUp, which restarts them.
    mAdapter = new VornVemoAdapter(this, context);
    const uint64_t pcid = vemo_pcid::getPcid();
    if (pcid != 0) {
        VemoApiBase *api = mAdapter->getVemoApi();
        mAdapter->post([api, pcid] {
            // The 64-bit value goes over as low half, then high half: 0x1122334455667788 is passed
            // as 0x55667788 and 0x11223344. A value of 0 counts as none and is not injected.
            const int32_t rc = api->injectPcid(uint32_t(pcid), uint32_t(pcid >> 32));
            MSG_LOG_SPRINTF(MSG_LVL_MED, "injectPcid: %d", int(rc));
        });
    }
}

// The modem's boot time, in seconds of uptime: the stored one, unless it is
// missing or lies past the uptime (the module restarted since), when the
// uptime now becomes the boot time and is stored.
void VornClientImpl::takeModemBootTime() {
    const uint64_t uptimeS = LocOSIface_getUptimeMs() / 1000;
    const int64_t stored = mNv.readTime(kModemBootTimeKey);
    // A negative reading means nothing is stored. The largest value then stands in for it, so the
    // one comparison below covers both the missing and the outdated case.
    uint64_t bootS = stored < 0 ? UINT64_MAX : uint64_t(stored);
    // Uptime starts again at zero with the module, so a stored 500 with an uptime of 100 must come
    // from an earlier run and is replaced by 100. A stored 60 would be kept.
    if (bootS > uptimeS) {
        bootS = uptimeS;
        mNv.writeTime(kModemBootTimeKey, int64_t(bootS));
        MSG_LOG_SPRINTF(MSG_LVL_MED, "modem boot/reboot time set to 0x%x%x sec", unsigned(bootS >> 32),
                        unsigned(bootS));
    }
    mConfig.setModemBootTime(bootS);
}

// The order matters: the listener goes first so the cache stops calling in, then the timers stop,
// and the adapter goes last because onTimer posts through it.
VornClientImpl::~VornClientImpl() {
    ConcurrentVornInfoCache::instance().setListener(nullptr);
    for (auto &t : mTimers) t->timer.stop();
    delete mAdapter;
}

// A name that matches no timer gives the first one, so the result is a valid reference but not
// proof that the name exists.
const VornTimer &VornClientImpl::timer(const char *name) const {
    for (const auto &t : mTimers)
        if (t->timer.name() == name) return t->timer;
    return mTimers.front()->timer;
}

// Gives null when the task has no thread. Callers must then set their state back to idle, or the
// type would look busy and later requests would be ignored.
const MsgTask *VornClientImpl::downloadTask() {
    if (gDownloadTask == nullptr) gDownloadTask = new MsgTask("VornNtpDownloadMsgTask", true);
    return gDownloadTask->hasThread() ? gDownloadTask : nullptr;
}

// Clears the pointer as well, so the next downloadTask call builds a new task.
void VornClientImpl::testingEndDownloadTask() {
    if (gDownloadTask != nullptr) gDownloadTask->destroy(true);
    gDownloadTask = nullptr;
}

// The same rule as in LocMsgWrapper::proc: no current client counts as a match.
bool VornClientImpl::isCurrent() const { return vornClient() == nullptr || vornClient() == this; }
bool VornClientImpl::gpsLocked() const { return !ConcurrentVornInfoCache::instance().isGpsEnabled(); }
bool VornClientImpl::timeValid() const { return LocOSIface_isTimeValid(); }

// Requests from the engine and from the timers are held to one common limit.
bool VornClientImpl::checkRateLimit(bool) { return vornCheckRateLimit(mConfig.throttleEnabled() != 0, timeValid(), mNv); }

// Runs in the timer's context, so it takes what it needs from the slot and posts the rest; the
// states and counters are then changed on the task.
void VornClientImpl::onTimer(void *data) {
    auto *slot = static_cast<TimerSlot *>(data);
    VornClientImpl *c = slot->client;
    const int index = slot->index;
    c->post([c, index] {
        switch (index) {
        case T_VORN:
            // Checked here although the request checks again: a refusal inside
            // handleVornDownloadRequest is treated as a failed download, with a failure injected
            // into the engine. Here an over-limit timer simply passes.
            if (c->checkRateLimit(false)) c->handleVornDownloadRequest(0, VORN_SRC_NONE);
            break;
        case T_VORN_RETRY:
            // onVornDownloadDone may have left the state blocked until this retry, and a blocked
            // state would make the request below be ignored.
            c->mStates[kAssist] = VORN_STATE_IDLE;
            c->handleVornDownloadRequest(1, VORN_SRC_NONE);
            break;
        case T_BOOTUP:
            // Feeds the present lock state in as if it had just changed. Unlocked, with no
            // schedule known yet, that leads to startVornClient.
            c->onGpsLockChanged(c->gpsLocked());
            break;
        case T_INT:
            c->handleVornIntegrityRequest(0, VORN_SRC_INT_TRIGGER, 0);
            break;
        case T_INT_RETRY:
            // While the lock is on, the retry is parked as pending unless a download is running,
            // and onGpsLockChanged takes it up again after the unlock.
            if (c->mConfig.integrityEnabled() != 0 &&
                (!c->gpsLocked() || c->mStates[kIntegrity] == VORN_STATE_IN_PROGRESS)) {
                if (c->mStates[kIntegrity] == VORN_STATE_BLOCKED) c->mStates[kIntegrity] = VORN_STATE_IDLE;
                c->handleVornIntegrityRequest(1, VORN_SRC_NONE, 0);
            } else {
                c->mStates[kIntegrity] = VORN_STATE_PENDING;
            }
            break;
        case T_NTP:
            c->handleNtpDownloadRequest(0, VORN_SRC_NONE);
            break;
        case T_NTP_RETRY:
            c->handleNtpDownloadRequest(1, VORN_SRC_NONE);
            break;
        case T_NTP_DELAY: {
            // Taken and cleared before the call, which stores it again if it is a real source.
            // Going in as a retry also skips the MP-only check and the cached-time injection, both
            // done when the request first came.
            const uint16_t source = c->mPendingTimeSource;
            c->mPendingTimeSource = VORN_SRC_NONE;
            c->handleNtpDownloadRequest(1, source);
            break;
        }
        default:
            break;
        }
    });
}

void VornClientImpl::onGpsLockChanged(bool locked) {
    if (locked) {
        // Stops every timer, the retries included, so nothing is due while the lock lasts.
        // Requests that come in meanwhile are marked pending by their handlers.
        for (auto &t : mTimers) t->timer.stop();
        return;
    }
    // Until a schedule is known the whole start-up is run again, since the lock may have stopped
    // its timers. A running download is left to finish, as its result sets the schedule.
    if (!mScheduleKnown && mStates[kAssist] != VORN_STATE_IN_PROGRESS) {
        startVornClient();
        return;
    }
    if (mStates[kIntegrity] == VORN_STATE_PENDING) {
        mStates[kIntegrity] = VORN_STATE_IDLE;
        // With both files pending, just the orbit file is fetched: its success resets the
        // integrity count and works out the integrity timer anew.
        if (mStates[kAssist] != VORN_STATE_PENDING) handleVornIntegrityRequest(0, VORN_SRC_NONE, 0);
    }
    if (mStates[kAssist] == VORN_STATE_PENDING) {
        mStates[kAssist] = VORN_STATE_IDLE;
        handleVornDownloadRequest(0, VORN_SRC_NONE);
    }
}

void VornClientImpl::startVornClient() {
    VemoApiBase *api = mAdapter->getVemoApi();
    MSG_LOG_SPRINTF(MSG_LVL_MED, "setVornConfig: %d", int(api->setVornConfig(mConfig.versionCheck())));
    api->queryVornInfo(mConfig.configInfoMask(), VORN_SRC_STARTUP);
    // The first delay is what remains of the interval since the stored download. With an interval
    // of 1000 s, a download 300 s ago leaves 700, and one 1200 s ago gives 0, so it is due at
    // once.
    uint64_t first = mConfig.vornInterval();
    const int64_t last = mNv.readTime("vorndownloadtime");
    if (last >= 0 && timeValid()) {
        const int64_t since = int64_t(LocOSIface_getTimeSec()) - last;
        // A stored time ahead of the clock makes since negative; it then counts as 0 and the full
        // interval is waited.
        first = since >= int64_t(first) ? 0 : first - uint64_t(since > 0 ? since : 0);
    }
    mTimers[T_VORN]->timer.restart(first);
    // With capability bit 0x10 set, no periodic time request is armed; onNtpDownloadDone applies
    // the same test.
    if ((mConfig.capabilities() & 0x10) == 0) mTimers[T_NTP]->timer.restart(mConfig.ntpInterval());
}

void VornClientImpl::onEngineUp() {
    if (mEngineUpPending != 0) {
        int64_t t = getMinTimeToNextVornIntDload();
        // Zero means the integrity file is due now; it still waits 5 s after the first engine-up.
        // A negative result arms nothing.
        if (t == 0) t = 5;
        if (t > 0) mTimers[T_INT]->timer.restart(uint64_t(t));
    }
    // Later engine-up events leave the integrity timer alone, so a restart of the engine does not
    // push back a schedule already running.
    mEngineUpPending = 0;
    // The first start of the client: its schedule once the boot-up delay
    // passed.
    if (!mScheduleKnown && !mTimers[T_BOOTUP]->timer.isRunning()) mTimers[T_BOOTUP]->timer.start(3);
}

void VornClientImpl::onServers(const std::vector<std::string> &servers) { mConfig.setVornServers(servers); }

void VornClientImpl::setEngineTime(uint64_t timeMs) { mTimeRequest.setEngineTime(timeMs, LocOSIface_getUptimeMs()); }

bool VornClientImpl::engineRequestsDownload() {
    if (checkRateLimit(true)) {
        post([this] { handleVornDownloadRequest(0, VORN_SRC_ENGINE); });
        return true;
    }
    // A refusal tells the engine twice over: as a throttled event, and through the failure path of
    // onVornDownloadDone, which also sets up the retry.
    reportEngineStatusEvent(VORN_ENGINE_DL_THROTTLED);
    onVornThrottle(VORN_DL_THROTTLED);
    return false;
}

// Decides on one orbit-file request. Silent refusals return early; a disabled service or the rate
// limit instead sets a status that goes through onVornThrottle as a failed download.
void VornClientImpl::handleVornDownloadRequest(uint8_t isRetry, uint16_t source) {
    uint8_t status = VORN_DL_SUCCESS;
    // Retries pass, because they continue a request that was let through before.
    if (!isRetry && source != VORN_SRC_ENGINE && mConfig.vornMpOnly() != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "VORN request blocked, only MP requests allowed.");
        return;
    }
    // Pending is missing from this list on purpose of the flow: onGpsLockChanged and new requests
    // must be able to move a pending download on.
    const uint8_t st = mStates[kAssist];
    if (st == VORN_STATE_WAIT_CALL || st == VORN_STATE_BLOCKED || st == VORN_STATE_IN_PROGRESS) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "VORN download state %d, request ignored", int(st));
        return;
    }
    if (!ConcurrentVornInfoCache::instance().isEnabled()) {
        status = VORN_DL_DISABLED;
    } else if (source != VORN_SRC_ENGINE && gpsLocked()) {
        // Not a failure: the request waits, and the unlock starts it again with no source.
        mStates[kAssist] = VORN_STATE_PENDING;
        return;
    } else if (!checkRateLimit(source == VORN_SRC_ENGINE)) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "Failed VORN request rate limit check, ignore download request.");
        status = VORN_DL_THROTTLED;
    } else if (isRetry && mRetryCount >= mConfig.vornRetryTimesCap()) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "Max VORN retries done, ignore this retry");
        return;
    } else {
        // VORN_SRC_NONE keeps the earlier source, so a retry still belongs to whoever asked first.
        if (source != VORN_SRC_NONE) mCurSource = source;
        // A fresh request takes the place of the waiting retry and starts the back-off from zero;
        // otherwise both would lead to a download.
        if (!isRetry && mTimers[T_VORN_RETRY]->timer.isRunning()) {
            mTimers[T_VORN_RETRY]->timer.stop();
            mRetryCount = 0;
        }
        mCurType = kAssist;
        startDownloadStep();
        return;
    }
    onVornThrottle(status);
}

void VornClientImpl::onVornThrottle(uint8_t status) {
    // Posted rather than called, since engineRequestsDownload comes here from outside the task and
    // onVornDownloadDone changes task state.
    post([this, status] { onVornDownloadDone(status, std::string()); });
}

void VornClientImpl::startDownloadStep() {
    const int type = mCurType;
    if (mConfig.vornServers().empty()) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "no assistance server known yet");
        mStates[type] = VORN_STATE_IDLE;
        return;
    }
    // Set before the step is queued. The download task may run at once and move the state on, and
    // a store made afterwards would overwrite that; it also makes a second request be ignored.
    mStates[type] = VORN_STATE_IN_PROGRESS;
    const MsgTask *task = downloadTask();
    if (task == nullptr) {
        mStates[type] = VORN_STATE_IDLE;
        return;
    }
    task->sendMsg(new LocMsgWrapper(this, [this] { runDownloadStep(); }));
}

// Runs on the download task, so it tests the client, the enable flag and the lock afresh: they may
// have changed while the step was queued.
void VornClientImpl::runDownloadStep() {
    if (!isCurrent() || !ConcurrentVornInfoCache::instance().isEnabled() || gpsLocked()) return;
    const int type = mCurType;
    if (type != kAssist && type != kIntegrity) return;
    mStates[type] = VORN_STATE_IN_PROGRESS;
    if (ConcurrentVornInfoCache::instance().isConnected()) {
        runDataRequest(type);
        return;
    }
    // Set before the call is started, because onConnectionStatusChanged looks for this state to
    // know what to resume, and the connection may come up during the blocking start.
    mStates[type] = VORN_STATE_WAIT_CALL;
    // Success fetches nothing here: the connection event sends the request round again, and that
    // time it finds the call up. A failed start is reported as a download result, so it gets the
    // usual back-off.
    if (mNet.startDataCallBlocking(60) != 0) {
        if (type == kAssist)
            onVornDownloadResult(VORN_DL_CONNECT_FAILED, std::string());
        else
            onVornIntegrityResult(VORN_DL_CONNECT_FAILED, std::string());
    }
}

void VornClientImpl::runDataRequest(int type) {
    std::vector<std::string> servers;
    uint8_t region = 0;
    const bool throttle = mConfig.throttleEnabled() != 0;
    // The integrity file has server names derived from the configured ones, and the call fills in
    // region for the fetch. For the orbit file region stays 0.
    servers = type == kIntegrity ? vornIntegrityServers(mConfig.vornServers(), mConfig.urlRegionUpdate() != 0, &region)
                                 : mConfig.vornServers();
    std::string data;
    const uint8_t status = vornTryServers(
        servers, type, throttle, mNv,
        [this, type, region](const std::string &url, std::string *out) {
            MSG_LOG_SPRINTF(MSG_LVL_MED, "request type: %d, trying server %s...", type, vornUrlForLog(url).c_str());
            return mTransport.fetch(url, type, region, out);
        },
        &data);
    // Bytes go on just with a success; any other status carries an empty string, so partial data
    // cannot reach the engine.
    if (type == kAssist)
        onVornDownloadResult(status, status == VORN_DL_SUCCESS ? std::move(data) : std::string());
    else
        onVornIntegrityResult(status, status == VORN_DL_SUCCESS ? std::move(data) : std::string());
}

void VornClientImpl::tearDownIfIdle(int self) {
    // The finishing type is left out because its state is reset later, by the posted done step.
    // Any other type that is not idle keeps the call up, for example a time request waiting for
    // it.
    for (int i = 0; i < 3; ++i)
        if (i != self && mStates[i] != VORN_STATE_IDLE) return;
    if (!ConcurrentVornInfoCache::instance().isConnected()) return;
    mNet.stopDataCallBlocking(5);
    ConcurrentVornInfoCache::instance().updateConnectionStatus(false, 0);
}

void VornClientImpl::onVornDownloadResult(uint8_t status, std::string data) {
    // Before the post: once the done step runs, the task may start a new request, and tearing down
    // after that could take away its call.
    tearDownIfIdle(kAssist);
    post([this, status, data = std::move(data)] { onVornDownloadDone(status, data); });
    // Holds the download task for half a second, so its next queued step does not start right
    // after this result.
    sleepMs(500);
}

void VornClientImpl::onVornIntegrityResult(uint8_t status, std::string data) {
    tearDownIfIdle(kIntegrity);
    post([this, status, data = std::move(data)] { onVornIntegrityDone(status, data); });
    sleepMs(500);
}

void VornClientImpl::onNtpDownloadResult(bool ok, uint64_t timeMs, uint64_t uncertaintyMs, uint64_t referenceMs) {
    tearDownIfIdle(kTime);
    // Captures the numbers by value, as the step runs after this frame may have ended.
    post([=, this] { onNtpDownloadDone(ok, timeMs, uncertaintyMs, referenceMs); });
    sleepMs(500);
}

void VornClientImpl::onNetStatus(bool connected) {
    if (!isCurrent()) return;
    if (connected) {
        ConcurrentVornInfoCache::instance().updateConnectionStatus(true, 0);
        return;
    }
    // One failure event is enough, however many types are waiting. The states stay as they are
    // here; the failed start in the step reports the result that resets them.
    for (int i = 0; i < 3; ++i)
        if (mStates[i] == VORN_STATE_WAIT_CALL) {
            reportEngineStatusEvent(VORN_ENGINE_DATA_CALL_FAILED);
            return;
        }
}

void VornClientImpl::onConnectionStatusChanged(bool connected, bool type100) {
    if (!connected) return;
    post([this, type100] {
        if (mStates[kIntegrity] == VORN_STATE_WAIT_CALL) {
            mStates[kIntegrity] = VORN_STATE_IDLE;
            // Blocking is 1 so that the engine's back-off time cannot put off a request for which
            // a call was just brought up. If the orbit file waits too, that one goes first and
            // integrity falls back to idle.
            if (mStates[kAssist] != VORN_STATE_WAIT_CALL) handleVornIntegrityRequest(0, VORN_SRC_NONE, 1);
        }
        if (mStates[kAssist] == VORN_STATE_WAIT_CALL) {
            reportEngineStatus(VORN_ENGINE_DATA_CALL_SUCCESS);
            mStates[kAssist] = VORN_STATE_IDLE;
            // Handed back to the request, so one from the engine still passes the MP-only check
            // after the wait.
            const uint16_t source = mCurSource;
            mCurSource = VORN_SRC_NONE;
            // With nothing downloaded today and no age known, a new connection of this type is
            // used to ask the engine for the data's age.
            handleVornDownloadRequest(0, source);
        } else if (type100 && mStates[kAssist] == VORN_STATE_IDLE && mNv.dailyCount("vorn_request_rate") == 0 &&
                   mAbsoluteAgeHours == 0 && mRelativeAge == 0) {
            mAdapter->getVemoApi()->queryVornInfo(1, VORN_SRC_CONNECTIVITY);
        }
        if (mStates[kTime] == VORN_STATE_WAIT_CALL) {
            reportEngineStatus(VORN_ENGINE_DATA_CALL_SUCCESS);
            mStates[kTime] = VORN_STATE_IDLE;
            // The exchange waits 2 s after the connection; T_NTP_DELAY then restores the pending
            // source.
            mTimers[T_NTP_DELAY]->timer.restart(2);
        }
    });
}

void VornClientImpl::onVornDownloadDone(uint8_t status, const std::string &data) {
    mStates[kAssist] = VORN_STATE_IDLE;
    // Set on failure too: from here on the timers carry the schedule, and an unlock need not run
    // startVornClient again.
    mScheduleKnown = 1;
    mAbsoluteAgeHours = 0;
    mRelativeAge = 0;
    VemoApiBase *api = mAdapter->getVemoApi();
    if (status == VORN_DL_SUCCESS) {
        const int32_t rc = api->injectVornData(reinterpret_cast<const uint8_t *>(data.data()), uint32_t(data.size()));
        MSG_LOG_SPRINTF(MSG_LVL_MED, "injectVornData: %d (%u bytes)", int(rc), unsigned(data.size()));
        // Written before getMinTimeToNextVornIntDload below, which reads this time and the
        // integrity count. Both must already describe the new file, or the wait would be worked
        // out for the old one.
        mNv.writeTime("vorndownloadtime", int64_t(LocOSIface_getTimeSec()));
        mNv.incrementDaily("vorn_request_rate");
        mTimers[T_VORN]->timer.restart(mConfig.vornInterval());
        mRetryCount = 0;
        mNv.writeCount("vorn_int_dload_count", 0);
        const int64_t t = getMinTimeToNextVornIntDload();
        if (t > 0) mTimers[T_INT]->timer.restart(uint64_t(t));
        reportEngineStatus(VORN_ENGINE_DL_SUCCESS);
        return;
    }
    MSG_LOG_SPRINTF(MSG_LVL_MED, "Injecting VORN failure indication to modem");
    // A single byte of value 1 takes the place of the file to tell the engine that the download
    // failed.
    const uint8_t failure = 1;
    api->injectVornData(&failure, 1);
    // A disabled service gives no failure event, though the failure byte above is still injected.
    if (status != VORN_DL_DISABLED) reportEngineStatus(VORN_ENGINE_DL_FAILED);
    VornRetrySettings s;
    s.cap = mConfig.vornRetryTimesCap();
    s.retryInterval = mConfig.vornRetryInterval();
    s.base = mConfig.retryIntervalBase();
    s.longInterval = mConfig.vornRetryLongInterval();
    bool blocked = false;
    // The count goes in by pointer and is advanced by the call; the random number is an input to
    // the period. The success path above sets the count back to 0.
    const uint32_t period = vornAssistRetryPeriod(status, &mRetryCount, s, rand(), &blocked);
    // Blocked makes other requests be ignored until the retry timer sets the state back to idle.
    if (blocked) mStates[kAssist] = VORN_STATE_BLOCKED;
    if (period == 0) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "Reatry timer set to zero");
        return;
    }
    mTimers[T_VORN_RETRY]->timer.restart(period);
}

// Gathers the stored times, count and settings for the schedule rule. Callers treat a positive
// result as seconds to wait and 0 as due now.
int64_t VornClientImpl::getMinTimeToNextVornIntDload() {
    VornIntScheduleInput in;
    in.timeValid = timeValid();
    in.integrityEnabled = mConfig.integrityEnabled() != 0;
    in.throttle = mConfig.throttleEnabled() != 0;
    in.fileDurationHours = mConfig.fileDurationHours();
    in.t0 = mNv.readTime("vorndownloadtime");
    in.t1 = mNv.readTime("vornintdownloadtime");
    in.now = int64_t(LocOSIface_getTimeSec());
    in.count = mNv.readCount("vorn_int_dload_count");
    in.minutesPerDay = mConfig.intRateCheckMinPerDay();
    return vornMinTimeToNextIntDload(in);
}

// Returns 1 when a download step was queued and 0 otherwise, whether the request was refused, put
// off or merged into one already running.
int32_t VornClientImpl::handleVornIntegrityRequest(uint8_t isRetry, uint16_t source, uint8_t blocking) {
    MSG_LOG_SPRINTF(MSG_LVL_MED,
                    "state:%d retry:%d curReqSource:%d newreqSource:0x%x isCon:%d isIntegritySupported:%d isBlocking %d",
                    int(mStates[kIntegrity]), int(isRetry), int(mCurSource), unsigned(source),
                    int(ConcurrentVornInfoCache::instance().isConnected()), 1, int(blocking));
    if (mAdapter->isIntegritySupported() == 0 || mConfig.integrityEnabled() == 0) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "VORN INT DL not supported.");
        return 0;
    }
    // The schedule is binding for retries and outside callers as well: with 600 s left, the timer
    // is set to 600 and nothing is fetched.
    const int64_t t = getMinTimeToNextVornIntDload();
    if (t >= 1) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "VORN INT DL not required now.");
        mTimers[T_INT]->timer.restart(uint64_t(t));
        return 0;
    }
    if (mStates[kIntegrity] == VORN_STATE_IN_PROGRESS) return 0;
    EngineMetaRecord md{};
    md.size = sizeof md;
    mAdapter->getVemoApi()->getBackoffTime(&md);
    // A back-off time this large is taken as no session on the modem, so the file is not fetched
    // yet. An interval of 0 in the configuration turns the later try off.
    if (!blocking && md.backoffTime >= 65535000u) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "No GNSS session on Modem, retry INT dl after %d sec",
                        int(mConfig.intBackoffRetryInterval()));
        if (mConfig.intBackoffRetryInterval() != 0) mTimers[T_INT]->timer.restart(mConfig.intBackoffRetryInterval());
        return 0;
    }
    // Recorded before the state checks, so a request that joins a waiting one still leaves its
    // source.
    if (source != VORN_SRC_NONE) mCurSource = source;
    if (mStates[kIntegrity] == VORN_STATE_WAIT_CALL || mStates[kIntegrity] == VORN_STATE_BLOCKED) return 0;
    if (!ConcurrentVornInfoCache::instance().isEnabled() || gpsLocked()) {
        // The lock alone makes the request pending; with the service disabled it is dropped, as no
        // unlock would bring it back.
        if (gpsLocked()) mStates[kIntegrity] = VORN_STATE_PENDING;
        return 0;
    }
    // As for the orbit file, a fresh request replaces the waiting retry and its back-off count.
    if (!isRetry && mTimers[T_INT_RETRY]->timer.isRunning()) {
        mTimers[T_INT_RETRY]->timer.stop();
        mIntRetryCount = 0;
    }
    // Set before sendMsg for the same reason as in startDownloadStep, and undone below if there is
    // no task or no server.
    mStates[kIntegrity] = VORN_STATE_IN_PROGRESS;
    mCurType = kIntegrity;
    const MsgTask *task = downloadTask();
    if (task == nullptr || mConfig.vornServers().empty()) {
        mStates[kIntegrity] = VORN_STATE_IDLE;
        return 0;
    }
    task->sendMsg(new LocMsgWrapper(this, [this] { runDownloadStep(); }));
    return 1;
}

void VornClientImpl::onVornIntegrityDone(uint8_t status, const std::string &data) {
    mStates[kIntegrity] = VORN_STATE_IDLE;
    if (status != VORN_DL_SUCCESS) {
        VornRetrySettings s;
        s.cap = mConfig.vornRetryTimesCap();
        s.base = mConfig.retryIntervalBase();
        s.longInterval = mConfig.vornRetryLongInterval();
        bool blocked = false;
        const uint32_t period = vornIntRetryPeriod(status, &mIntRetryCount, s, rand(), &blocked);
        if (blocked) mStates[kIntegrity] = VORN_STATE_BLOCKED;
        // After a failure the retry timer alone leads to the next attempt; the regular timer would
        // otherwise compete with it.
        mTimers[T_INT]->timer.stop();
        if (period != 0) mTimers[T_INT_RETRY]->timer.restart(period);
        return;
    }
    const int32_t rc =
        mAdapter->getVemoApi()->injectVornData(reinterpret_cast<const uint8_t *>(data.data()), uint32_t(data.size()));
    // A refused file is fetched once more. The flag stops a loop: the first refusal sets it and
    // asks again, a second one in a row clears it and asks no further.
    if (rc != 0 && mIntInjectRetried == 0) {
        mIntInjectRetried = 1;
        handleVornIntegrityRequest(1, VORN_SRC_NONE, 0);
    } else {
        mIntInjectRetried = 0;
    }
    // Time and count are stored before the next wait is worked out, since
    // getMinTimeToNextVornIntDload reads both.
    mNv.writeTime("vornintdownloadtime", int64_t(LocOSIface_getTimeSec()));
    mNv.writeCount("vorn_int_dload_count", mNv.readCount("vorn_int_dload_count") + 1);
    if (mScheduleKnown && mConfig.throttleEnabled() != 0) mNv.incrementDaily("vorn_int_request_rate");
    int64_t t = getMinTimeToNextVornIntDload();
    // A result of 0 would fetch again immediately, so the configured interval is used instead.
    if (t == 0) t = mConfig.vornIntInterval();
    if (t > 0) mTimers[T_INT]->timer.restart(uint64_t(t));
    mIntRetryCount = 0;
    mTimers[T_INT_RETRY]->timer.stop();
}

void VornClientImpl::injectTimeNow(uint64_t timeMs, uint64_t referenceMs, uint64_t uncertaintyMs) {
    // The uncertainty is narrowed to 32 bits for the engine call, so it has to stay below 2^32 ms.
    const int32_t rc = mAdapter->getVemoApi()->injectTime(timeMs, referenceMs, uint32_t(uncertaintyMs));
    MSG_LOG_SPRINTF(MSG_LVL_MED, "injectTime: %d", int(rc));
}

// Decides on one time request. Unlike the orbit file, a refusal here is silent: no failure is
// injected and no retry is set up.
void VornClientImpl::handleNtpDownloadRequest(uint8_t isRetry, uint16_t source) {
    // Start-up passes along with the engine, as the engine's own start-up report can ask for time.
    if (!isRetry && mConfig.ntpMpOnly() != 0 && source != VORN_SRC_ENGINE && source != VORN_SRC_STARTUP) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "NTP request blocked, only MP requests allowed.");
        return;
    }
    if (mConfig.ntpServers().empty()) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "no time server configured");
        return;
    }
    // Remembered past this call, so that a retry or the delayed start can tell whom it serves.
    if (source != VORN_SRC_NONE) mPendingTimeSource = source;
    if (!isRetry && mConfig.systemTimeInject() != 0) {
        uint64_t timeMs = 0, stampMs = 0;
        // Gives the engine a rough time, with 12000 ms uncertainty, before the exchange. It comes
        // ahead of the state checks, so a request that joins a running one still gets it.
        if (mTimeRequest.cachedTime(LocOSIface_getUptimeMs(), &timeMs, &stampMs)) injectTimeNow(timeMs, stampMs, 12000);
    }
    const uint8_t st = mStates[kTime];
    if (st == VORN_STATE_IN_PROGRESS || st == VORN_STATE_WAIT_CALL) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "NTP download state %d, request ignored", int(st));
        return;
    }
    if (!ConcurrentVornInfoCache::instance().isEnabled()) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "VORN disabled, NTP request ignored");
        return;
    }
    // Tests the remembered source and not the argument, so a retry without a source still passes
    // the lock when the engine asked first.
    if (mPendingTimeSource != VORN_SRC_ENGINE && gpsLocked()) return;
    if (!isRetry && mTimers[T_NTP_RETRY]->timer.isRunning()) {
        mTimers[T_NTP_RETRY]->timer.stop();
        mNtpRetryCount = 0;
    }
    mStates[kTime] = VORN_STATE_IN_PROGRESS;
    const MsgTask *task = downloadTask();
    if (task == nullptr) {
        mStates[kTime] = VORN_STATE_IDLE;
        return;
    }
    task->sendMsg(new LocMsgWrapper(this, [this] { runTimeStep(); }));
}

void VornClientImpl::runTimeStep() {
    if (!isCurrent() || !ConcurrentVornInfoCache::instance().isEnabled()) return;
    if (ConcurrentVornInfoCache::instance().isConnected()) {
        runTimeRequest();
        return;
    }
    // Set before the start, as in runDownloadStep; the connection event then goes on through
    // T_NTP_DELAY.
    mStates[kTime] = VORN_STATE_WAIT_CALL;
    if (mNet.startDataCallBlocking(60) != 0) onNtpDownloadResult(false, 0, 0, 0);
}

void VornClientImpl::runTimeRequest() {
    VornSntpResult r;
    uint64_t refMs = 0;
    const bool got = mTransport.sntp(&r, &refMs);
    // finish turns the raw exchange into the values to report, and is called for a failed exchange
    // too, so ok comes from it and not from got.
    const VornTimeRequest::Report rep =
        mTimeRequest.finish(got, r, refMs, LocOSIface_getTimeSec(), mConfig.ntpInterval());
    onNtpDownloadResult(rep.ok, rep.timeMs, rep.uncertaintyMs, rep.referenceMs);
}

void VornClientImpl::onNtpDownloadDone(bool ok, uint64_t timeMs, uint64_t uncertaintyMs, uint64_t referenceMs) {
    mStates[kTime] = VORN_STATE_IDLE;
    if (ok) {
        injectTimeNow(timeMs, referenceMs, uncertaintyMs);
        if ((mConfig.capabilities() & 0x10) == 0) mTimers[T_NTP]->timer.restart(mConfig.ntpInterval());
        mNtpRetryCount = 0;
        reportEngineStatus(VORN_ENGINE_NTP_SUCCESS);
        return;
    }
    // The regular interval is passed in beside the retry interval and the cap, so the wait can
    // depend on how many retries were made. There is no blocked state for time.
    const uint32_t period = vornNtpRetryPeriod(&mNtpRetryCount, mConfig.ntpRetryTimesCap(), mConfig.ntpRetryInterval(),
                                               mConfig.ntpInterval(), rand());
    mTimers[T_NTP_RETRY]->timer.restart(period);
    reportEngineStatus(VORN_ENGINE_NTP_FAILED);
}

void VornClientImpl::onReceiveVornConfigInfo(const VornInfoReport &info) {
    std::vector<std::string> vorn, ntp;
    // Everything needed is copied out of info first, because the posted step runs after this call
    // has returned. A list counts just when its mask bit is set, and null or empty names are
    // skipped.
    for (int i = 0; i < 3; ++i) {
        if ((info.mask & 0x4) && info.vornServers[i] && info.vornServers[i][0]) vorn.emplace_back(info.vornServers[i]);
        if ((info.mask & 0x8) && info.timeServers[i] && info.timeServers[i][0]) ntp.emplace_back(info.timeServers[i]);
    }
    const int32_t status = info.status;
    const uint16_t source = info.source;
    const uint32_t mask = info.mask;
    const uint8_t indicator = info.indicator;
    // An age whose mask bit is off becomes 0, which the rest of the client reads as unknown.
    const uint16_t absolute = (mask & 0x1) ? info.absoluteAgeHours : 0;
    const uint64_t relative = (mask & 0x2) ? info.relativeAge : 0;
    const uint16_t preferred = info.preferredAgeHours;
    post([=, this] {
        // Servers go in first, so a request made further down already uses them. A set bit with no
        // usable names stores an empty list.
        if (mask & 0x4) mConfig.setVornServers(vorn);
        if (mask & 0x8) mConfig.setNtpServers(ntp);
        mAbsoluteAgeHours = absolute;
        mRelativeAge = relative;
        // A preferred age above 168 is ignored and the earlier value stays: 72 is taken, 200 is
        // not.
        if ((mask & 0x20) && preferred <= 168) mConfig.setPreferredMaxAgeHours(preferred);
        if (status == 3) {
            MSG_LOG_SPRINTF(MSG_LVL_MED, "VORN info status 3");
            mAbsoluteAgeHours = 0;
            mRelativeAge = 0;
            // Status 3 ends the start-up with no request made. Other non-zero statuses leave the
            // schedule unknown, so the next unlock asks again.
            mScheduleKnown = 1;
            return;
        }
        if (status != 0) {
            MSG_LOG_SPRINTF(MSG_LVL_MED, "VORN info status %d", int(status));
            mAbsoluteAgeHours = 0;
            mRelativeAge = 0;
            return;
        }
        // Time is requested when the start-up answer asks for it, or when the age is given as
        // relative alone. A mask of 0x2 leads to a time request; with 0x3 the absolute age is
        // there and the second case does not apply.
        if (((mask & 0x10) && indicator == 1 && source == VORN_SRC_STARTUP) || (!(mask & 0x1) && (mask & 0x2))) {
            mPendingTimeSource = source;
            handleNtpDownloadRequest(0, source);
        }
        // With an absolute age the schedule is set from it; with a relative one alone the step
        // ends after the time request. No age at all means there is no data to judge, so a
        // download is requested.
        if (mask & 0x3) {
            if (mask & 0x1) onVornAgeKnown(source);
            return;
        }
        handleVornDownloadRequest(0, source);
    });
}

void VornClientImpl::onVornAgeKnown(uint16_t source) {
    uint64_t seconds = 0;
    // Either the data is old enough to be fetched now, or seconds receives the wait for the timer.
    if (vornAgeDue(mAbsoluteAgeHours, mConfig.preferredMaxAgeHours(), mConfig.vornInterval(), &seconds)) {
        handleVornDownloadRequest(0, source);
    } else {
        mTimers[T_VORN]->timer.restart(seconds);
        mScheduleKnown = 1;
    }
    // The ages are used up here; left in place, they would keep onConnectionStatusChanged from
    // asking the engine again.
    mAbsoluteAgeHours = 0;
    mRelativeAge = 0;
}

// For callers outside the task, such as onNetStatus; code already on the task calls
// reportEngineStatus directly and keeps its order.
void VornClientImpl::reportEngineStatusEvent(uint32_t status) { post([this, status] { reportEngineStatus(status); }); }

void VornClientImpl::reportEngineStatus(uint32_t status) {
    EngineMetaRecord md{};
    md.size = 40;
    md.flags = 16;
    md.engineStatus = status;
    mAdapter->getVemoApi()->reportMetaData(&md);
}

namespace {
// Gives null when there is no memory for the client, so whoever uses the maker must expect that.
VornClient *makeClient() { return new (std::nothrow) VornClientImpl(); }
}  // namespace

void vornClientInstall() { vornSetClientMaker(&makeClient); }

}  // namespace vemo_vorn
