// The position adapter's commands and reports, all on the location task:
// the clients' tracking, distance, batching and single-shot sessions, the
// one engine session the time-based ones share, and the fixes and NMEA
// sentences handed back to the clients.
#include "flp_location_adapter.h"

#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "loc_cfg.h"
#include "loc_nmea.h"
#include "loc_os_iface.h"
#include "msg.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

// __VA_OPT__ drops the comma when the format has no arguments, so FLP_LOG("text") and
// FLP_LOG("%d", x) both expand to a valid call.
#define FLP_LOG(fmt, ...) MSG_LOG_SPRINTF(MSG_LVL_HIGH, fmt __VA_OPT__(, ) __VA_ARGS__)

using FlpMsg = AdapterWorkMsg;

namespace {

constexpr uint32_t kSingleShotTimerType = 1;
// Added to the time-out given to the engine, not to the one stored in mSingleShots. A request of
// 30000 ms runs in the engine for 30500, so by the adapter's own clock it expires first.
constexpr uint32_t kExtraSingleShotTimeoutMs = 500;

}  // namespace

// ---- the single-shot timer --------------------------------------------------

FlpTimer::FlpTimer(FlpLocationAdapter *adapter, uint32_t periodSeconds)
    : mPeriodMs(periodSeconds * 1000), mAdapter(adapter) {
    FLP_LOG("FlpSingleShotTimer created - adapter %p type %d", static_cast<void *>(adapter), int(kSingleShotTimerType));
}

// Does no work itself: it posts a message, so singleShotTimeout() runs on the location task, where
// the session maps can be read and changed without a lock. The lambda captures the adapter pointer
// rather than the timer.
void FlpTimer::timeOutCallback() {
    FLP_LOG("SS timer timeout");
    if (mAdapter == nullptr) {
        FLP_LOG("Flp Adapter null !");
        return;
    }
    FlpLocationAdapter *a = mAdapter;
    a->sendMsg(new FlpMsg(a, [a] { a->singleShotTimeout(); }));
}

// A call while the timer runs changes nothing, so a second single shot joins the running period
// instead of pushing it back. mStarted takes the result of start(): after a failed start it stays
// false and the next request tries again.
void FlpTimer::startTimer() {
    if (mPeriodMs == 0) {
        FLP_LOG("Invalid SS time wait duration.");
        return;
    }
    if (mStarted) return;
    FLP_LOG("SS timer start: %u millis", unsigned(mPeriodMs));
    mStarted = start(mPeriodMs);
}

// Callers need not know whether the timer runs. A request answered at once from the best available
// position, for instance, reaches this through answerWwan() without having started it.
void FlpTimer::stopTimer() {
    if (!mStarted) {
        FLP_LOG("SS timer not started");
        return;
    }
    FLP_LOG("SS timer stop");
    stop();
    mStarted = false;
}

// ---- construction and commands ----------------------------------------------

uint32_t FlpLocationAdapter::eventMask(uint32_t nmeaProvider) {
    // Provider 0 adds the satellite report bit; with another provider the engine is asked for
    // kEventMask alone. The function is static because the constructor needs its result for the
    // base class, before the adapter's own members exist.
    return kEventMask | (nmeaProvider == 0 ? uint32_t(LOC_API_ADAPTER_BIT_SATELLITE_REPORT) : 0u);
}

// The configuration is copied once from gLocCoreConf, so a later change of the global does not
// reach mConfig. The values are listed by position and must stay in the order of the fields of
// Config.
FlpLocationAdapter::FlpLocationAdapter(ContextBase *context)
    : VemoAdapterBase(eventMask(gLocCoreConf.nmea_provider), context, gLocCoreConf.vorn_int_dl_wait_time, gLocCoreConf.vorn_int_dl_retry_limit),
      mConfig{gLocCoreConf.batch_session_timeout,
              uint8_t(gLocCoreConf.accuracy),
              uint8_t(gLocCoreConf.intermediate_pos),
              gLocCoreConf.wwan_accuracy_threshold,
              gLocCoreConf.nmea_provider,
              gLocCoreConf.batch_all_pos,
              gLocCoreConf.no_zpp_before_wwan,
              gLocCoreConf.disable_nmea_time_check,
              gLocCoreConf.nmea_for_intermediate_pos},
      mTimer(this, kSingleShotPeriodSeconds) {
    configCommand();
}

void FlpLocationAdapter::configCommand() {
    sendMsg(new FlpMsg(this, [] {}));
}

// Runs as one message on the task. The engine sessions are stopped first, then the batch buffer
// they may use is released, then the owner is told. The maps are left as they are, since the
// adapter is about to go.
void FlpLocationAdapter::cleanUpCommand(void (*done)(void *), void *data) {
    sendMsg(new FlpMsg(this, [this, done, data] {
        FLP_LOG("Before FLP cleanup stopAllClientSessions");
        // Time-based sessions and single shots share the engine's one fix session, so a single
        // stopFix() ends both kinds. Distance and batching sessions have ids of their own in the
        // engine and are stopped one at a time below.
        if (!mTimeBased.empty() || !mSingleShots.empty()) mVemoApi->stopFix();
        for (const auto &s : mDistance) {
            // A failure is logged and the loop goes on, so one session that cannot be stopped does
            // not keep the others running or hold back done().
            const int32_t err = mVemoApi->stopDistanceTracking(s.first.second);
            if (err != LOC_API_SUCCESS) FLP_LOG("stopDistanceTracking %u failed, err %d", unsigned(s.first.second), int(err));
        }
        for (const auto &s : mBatching) {
            const int32_t err = mVemoApi->stopBatching(s.first.second);
            if (err != LOC_API_SUCCESS) FLP_LOG("stopBatching %u failed, err %d", unsigned(s.first.second), int(err));
        }
        FLP_LOG("Before FLP cleanup releaseBatchBuffer");
        mVemoApi->releaseBatchBuffer();
        FLP_LOG("After FLP cleanup");
        // Must stay the last step: the owner may delete the adapter as soon as this is called, so
        // nothing after it may touch a member.
        if (done != nullptr) done(data);
    }));
}

// Answers to control commands belong to no session and carry the id 0. Until
// setControlCallbacksCommand() has been handled there is nobody to tell, and the answer ends in
// the log.
void FlpLocationAdapter::reportControlResponse(int32_t error) {
    if (mControl.responseCb == nullptr) {
        FLP_LOG("reportControlResponse: no control callbacks, err %d", int(error));
        return;
    }
    mControl.responseCb(error, 0);
}

// The callbacks are copied into the message and change on the task. Commands the task handles
// before this one still answer on the previous set.
void FlpLocationAdapter::setControlCallbacksCommand(const LocationControlCallbacks &callbacks) {
    sendMsg(new FlpMsg(this, [this, callbacks] { mControl = callbacks; }));
}

void FlpLocationAdapter::enableCommand(uint32_t technology) {
    sendMsg(new FlpMsg(this, [this, technology] {
        if (technology == LOCATION_TECHNOLOGY_TYPE_GNSS) {
            // GNSS needs no call to the engine here, so the answer is success at once.
            reportControlResponse(LOCATION_ERROR_SUCCESS);
        } else if (technology == LOCATION_TECHNOLOGY_TYPE_WWAN) {
            const int32_t err = mVemoApi->enableWpnWwan();
            if (err != LOC_API_SUCCESS) FLP_LOG("enableWpnWwan failed, err %d", int(err));
            reportControlResponse(LOCATION_ERROR_SUCCESS);
        } else {
            reportControlResponse(LOCATION_ERROR_INVALID_PARAMETER);
        }
    }));
}

// Makes no engine call: GNSS is acknowledged, WWAN is answered as not supported and another value
// as an invalid parameter. The engine's WWAN switch is reached through disableWpnWwanCommand().
void FlpLocationAdapter::disableCommand(uint32_t technology) {
    sendMsg(new FlpMsg(this, [this, technology] {
        reportControlResponse(technology == LOCATION_TECHNOLOGY_TYPE_GNSS   ? LOCATION_ERROR_SUCCESS
                              : technology == LOCATION_TECHNOLOGY_TYPE_WWAN ? LOCATION_ERROR_NOT_SUPPORTED
                                                                           : LOCATION_ERROR_INVALID_PARAMETER);
    }));
}

// Unlike the WWAN branch of enableCommand(), this passes the engine's result on: any code other
// than LOC_API_SUCCESS becomes LOCATION_ERROR_GENERAL_FAILURE on the control callback.
void FlpLocationAdapter::enableWpnWwanCommand() {
    sendMsg(new FlpMsg(this, [this] {
        reportControlResponse(mVemoApi->enableWpnWwan() == LOC_API_SUCCESS ? LOCATION_ERROR_SUCCESS
                                                                           : LOCATION_ERROR_GENERAL_FAILURE);
    }));
}

void FlpLocationAdapter::disableWpnWwanCommand() {
    sendMsg(new FlpMsg(this, [this] {
        reportControlResponse(mVemoApi->disableWpnWwan() == LOC_API_SUCCESS ? LOCATION_ERROR_SUCCESS
                                                                            : LOCATION_ERROR_GENERAL_FAILURE);
    }));
}

void FlpLocationAdapter::gnssDeleteAidingDataCommand(const GnssAidingData &data) {
    sendMsg(new FlpMsg(this, [this, data] {
        const int32_t err = mVemoApi->gnssDeleteAidingData(data);
        if (err == LOC_API_SUCCESS) FLP_LOG("Delete Aiding data command sent successfully");
        else FLP_LOG("Failed to send Delete Aiding data command, err %d", int(err));
        reportControlResponse(err);
    }));
}

// The timer keeps a raw pointer to this adapter and posts to it on each time-out, so it has to be
// stopped before the adapter goes.
FlpLocationAdapter::~FlpLocationAdapter() {
    if (mTimer.started()) mTimer.stopTimer();
}

void FlpLocationAdapter::initializeCommand(uint32_t batchSize) {
    sendMsg(new FlpMsg(this, [this, batchSize] { mVemoApi->setBatchSize(batchSize); }));
}

// Adding a client that is already known replaces its callbacks and sets firstFix back to 0, so
// reportEngineStatus() can announce a first fix to it again.
void FlpLocationAdapter::addClientCommand(LocationAPI *api, const LocationCallbacks &callbacks) {
    sendMsg(new FlpMsg(this, [this, api, callbacks] { mClients[api] = Client{callbacks, 0}; }));
}

// Stops the client's tracking, distance and batching sessions before forgetting its callbacks. No
// response is sent for any of them. A session leaves its map when the engine has accepted the
// stop.
void FlpLocationAdapter::removeClientCommand(LocationAPI *api) {
    sendMsg(new FlpMsg(this, [this, api] {
        // The keys are collected first because erasing from mTimeBased inside the range loop would
        // invalidate its iterator.
        std::vector<Key> keys;
        for (const auto &s : mTimeBased)
            if (s.first.first == api) keys.push_back(s.first);
        // Each key must still be in the map while it is stopped and gone before the next one is.
        // With two sessions at intervals 1000 and 2000 and no others, stopping the first restarts
        // the engine at 2000; stopping the second finds none left and calls stopFix().
        for (const Key &k : keys)
            if (stopTimeBased(k) == LOC_API_SUCCESS) mTimeBased.erase(k);
        for (auto it = mDistance.begin(); it != mDistance.end();) {
            // The order of the test matters: the engine is asked to stop a session once the owner
            // has matched, so other clients' sessions are not touched.
            if (it->first.first == api && mVemoApi->stopDistanceTracking(it->first.second) == LOC_API_SUCCESS)
                it = mDistance.erase(it);
            else
                ++it;
        }
        for (auto it = mBatching.begin(); it != mBatching.end();) {
            if (it->first.first == api && mVemoApi->stopBatching(it->first.second) == LOC_API_SUCCESS)
                it = mBatching.erase(it);
            else
                ++it;
        }
        mClients.erase(api);
    }));
}

// The id is drawn on the caller's thread and returned before the engine has seen the request. The
// outcome follows on responseCb with the same id.
uint32_t FlpLocationAdapter::startTrackingCommand(LocationAPI *api, const LocationOptions &options, bool gnssData) {
    const uint32_t id = uint32_t(nextSessionId());
    sendMsg(new FlpMsg(
        this, [this, api, id, options, gnssData] { startTracking(api, id, options, gnssData); },
        "FLP Start Tracking pending on VORN INT"));
    return id;
}

void FlpLocationAdapter::updateTrackingOptionsCommand(LocationAPI *api, uint32_t id, const LocationOptions &options) {
    sendMsg(new FlpMsg(this, [this, api, id, options] { updateTracking(api, id, options); }));
}

void FlpLocationAdapter::stopTrackingCommand(LocationAPI *api, uint32_t id, bool gnssData) {
    sendMsg(new FlpMsg(this, [this, api, id, gnssData] { stopTracking(api, id, gnssData); }));
}

// The callback is checked before the options, and the engine is asked last. As with tracking, the
// id is returned at once and says nothing about success.
uint32_t FlpLocationAdapter::startBatchingCommand(LocationAPI *api, const LocationOptions &options) {
    const uint32_t id = uint32_t(nextSessionId());
    sendMsg(new FlpMsg(
        this,
        [this, api, id, options] {
            const Client *c = client(api);
            int32_t err = LOCATION_ERROR_SUCCESS;
            if (c == nullptr || c->callbacks.batchingCb == nullptr) err = LOCATION_ERROR_CALLBACK_MISSING;
            else if (options.size == 0) err = LOCATION_ERROR_INVALID_PARAMETER;
            else err = mVemoApi->startBatching(id, options, mConfig.accuracy, mConfig.batchSessionTimeout,
                                               mConfig.batchAllPos);
            // err may hold a LOCATION_ERROR_* code from the checks above or the engine's LOC_API_*
            // code. A session enters the map when the engine took it, so a refused id is unknown
            // to the update and stop commands.
            if (err == LOC_API_SUCCESS) mBatching[{api, id}] = options;
            reportResponse(api, err, id);
        },
        "FLP Start Batching pending on VORN INT"));
    return id;
}

// An unknown id and options of size 0 are both refused before the engine is touched, so a bad
// update leaves the running session as it was.
void FlpLocationAdapter::updateBatchingOptionsCommand(LocationAPI *api, uint32_t id, const LocationOptions &options) {
    sendMsg(new FlpMsg(this, [this, api, id, options] {
        auto it = mBatching.find({api, id});
        int32_t err = LOCATION_ERROR_ID_UNKNOWN;
        if (it != mBatching.end() && options.size == 0) {
            err = LOCATION_ERROR_INVALID_PARAMETER;
        } else if (it != mBatching.end()) {
            // The update is a stop and a new start under the same id, so the id the client holds
            // stays valid. The stored options change once the new start has succeeded;
            // handleEngineUpEvent() reads them later.
            mVemoApi->stopBatching(id);
            err = mVemoApi->startBatching(id, options, mConfig.accuracy, mConfig.batchSessionTimeout,
                                          mConfig.batchAllPos);
            if (err == LOC_API_SUCCESS) it->second = options;
        }
        reportResponse(api, err, id);
    }));
}

// The response carries just the engine's result code. Positions reach batchingCb through
// reportBatch(), which serves each client that has a batching session, not just the one that
// asked.
void FlpLocationAdapter::getBatchedLocationsCommand(LocationAPI *api, uint32_t id, uint32_t count) {
    sendMsg(new FlpMsg(this, [this, api, id, count] {
        const Client *c = client(api);
        int32_t err;
        if (c == nullptr || c->callbacks.batchingCb == nullptr) err = LOCATION_ERROR_CALLBACK_MISSING;
        else if (!mBatching.count({api, id})) err = LOCATION_ERROR_ID_UNKNOWN;
        else err = mVemoApi->getBatchedLocations(count);
        reportResponse(api, err, id);
    }));
}

void FlpLocationAdapter::stopBatchingCommand(LocationAPI *api, uint32_t id) {
    sendMsg(new FlpMsg(this, [this, api, id] {
        auto it = mBatching.find({api, id});
        int32_t err = LOCATION_ERROR_ID_UNKNOWN;
        if (it != mBatching.end()) {
            err = mVemoApi->stopBatching(id);
            // After a failed stop the entry stays, so the client can try again with the same id
            // instead of getting LOCATION_ERROR_ID_UNKNOWN.
            if (err == LOC_API_SUCCESS) mBatching.erase(it);
        }
        reportResponse(api, err, id);
    }));
}

uint32_t FlpLocationAdapter::getSingleShotCommand(LocationAPI *api, const SingleShotOptions &options) {
    const uint32_t id = uint32_t(nextSessionId());
    FLP_LOG("getSingleShotCommand(): client %p, id %u, power %u, accuracy %d, timeout %d ", static_cast<void *>(api),
            unsigned(id), unsigned(options.powerLevel), int(options.accuracyLevel), int(options.timeout));
    // The terrestrial path does not wait for the integrity download.
    const char *wait = options.powerLevel == 1 ? nullptr : "FLP Get Singleshot pending on VORN INT";
    sendMsg(new FlpMsg(this, [this, api, id, options] { getSingleShot(api, id, options); }, wait));
    return id;
}

void FlpLocationAdapter::cancelSingleShotCommand(LocationAPI *api, uint32_t id) {
    sendMsg(new FlpMsg(this, [this, api, id] {
        auto it = mSingleShots.find({api, id});
        if (it == mSingleShots.end()) {
            FLP_LOG("Unknown single shot id %u for client %p", unsigned(id), static_cast<void *>(api));
            reportResponse(api, LOCATION_ERROR_ID_UNKNOWN, id);
            return;
        }
        // The request has to be gone before restartTimeBasedOrStop() looks, or it would still
        // count as holding the engine. With a second GNSS shot waiting, the engine is left to it;
        // otherwise the time-based sessions get the engine back, or it is stopped.
        mSingleShots.erase(it);
        restartTimeBasedOrStop();
        if (mSingleShots.empty()) mTimer.stopTimer();
        reportResponse(api, LOCATION_ERROR_SUCCESS, id);
    }));
}

// Answered within one message: no entry in mSingleShots, no timer. The client first gets the
// response, then the position on singleShotCb if there is one.
uint32_t FlpLocationAdapter::getBestAvailablePositionCommand(LocationAPI *api) {
    const uint32_t id = uint32_t(nextSessionId());
    FLP_LOG("getBestAvailablePositionCommand(): client %p, id %u", static_cast<void *>(api), unsigned(id));
    sendMsg(new FlpMsg(this, [this, api, id] {
        const Client *c = client(api);
        if (c == nullptr || c->callbacks.singleShotCb == nullptr) {
            FLP_LOG("Failed to get singleShotcb, err %d", int(LOCATION_ERROR_CALLBACK_MISSING));
            reportResponse(api, LOCATION_ERROR_CALLBACK_MISSING, id);
            return;
        }
        LocPositionRecord pos{};
        pos.size = sizeof pos;
        const int32_t err = mVemoApi->getBestAvailablePosition(&pos);
        if (err != LOC_API_SUCCESS) FLP_LOG("Failed to get ZPP fix, err %d", int(err));
        reportResponse(api, err, id);
        // LOC_API_INCOMPLETE still comes with a position worth handing on; the same code is passed
        // to singleShotCb, so the client can tell it from a full success.
        if (err != LOC_API_SUCCESS && err != LOC_API_INCOMPLETE) return;
        if (pos.timestamp == 0) {
            FLP_LOG("No timestamp in best avail pos, fill in system time");
            pos.timestamp = LocOSIface_getUtcTimeMs();
        }
        // Marks the record as a best available position, since singleShotCb also delivers fixes
        // made for a request.
        pos.flags |= ZVAPI_LOCATION_BEST_AVAIL_POS_BIT;
        c->callbacks.singleShotCb(api, pos, err);
    }));
    return id;
}

// Shared by the two engine queries, which differ in the member function called. The response goes
// out first, the record after it and just on success. what is kept as a bare pointer until the
// message runs, so it must be a string that lives that long, such as a literal.
uint32_t FlpLocationAdapter::metaDataQuery(LocationAPI *api, int32_t (VemoApiBase::*query)(EngineMetaRecord *),
                                           const char *what) {
    const uint32_t id = uint32_t(nextSessionId());
    sendMsg(new FlpMsg(this, [this, api, id, query, what] {
        EngineMetaRecord meta{};
        meta.size = sizeof meta;
        const int32_t err = (mVemoApi->*query)(&meta);
        reportResponse(api, err, id);
        if (err != LOC_API_SUCCESS) {
            FLP_LOG("Failed to get %s, err %d", what, int(err));
            return;
        }
        const Client *c = client(api);
        if (c == nullptr || c->callbacks.gnssMetaDataCb == nullptr) {
            FLP_LOG("No metaDataCb to report %s.", what);
            return;
        }
        FLP_LOG("Reporting metaDataCb: Size: %u, Flags:%p, Backoff: %u, NrstGf: %u, energy lastboot 0x%x%x frstboot 0x%x%x",
                unsigned(meta.size), reinterpret_cast<void *>(uintptr_t(meta.flags)), unsigned(meta.backoffTime),
                unsigned(meta.nearestGeofence), unsigned(meta.energySinceLastBoot >> 32),
                unsigned(meta.energySinceLastBoot), unsigned(meta.energySinceFirstBoot >> 32),
                unsigned(meta.energySinceFirstBoot));
        c->callbacks.gnssMetaDataCb(api, meta);
    }));
    return id;
}

uint32_t FlpLocationAdapter::getBackoffTimeCommand(LocationAPI *api) {
    FLP_LOG("getBackoffTimeCommand() client %p", static_cast<void *>(api));
    return metaDataQuery(api, &VemoApiBase::getBackoffTime, "backoff time");
}

uint32_t FlpLocationAdapter::getGnssEnergyConsumedCommand(LocationAPI *api) {
    FLP_LOG("getGnssEnergyConsumedCommand() client %p", static_cast<void *>(api));
    return metaDataQuery(api, &VemoApiBase::getGnssEnergyConsumed, "gnss energy consumed");
}

// ---- tracking ---------------------------------------------------------------

const FlpLocationAdapter::Client *FlpLocationAdapter::client(LocationAPI *api) const {
    // Null means the client is not registered, which callers must expect: it may have been removed
    // between the posting of a command and its handling. The pointer stays valid until that
    // client's entry is erased, because other changes to a std::map do not move its elements.
    auto it = mClients.find(api);
    return it == mClients.end() ? nullptr : &it->second;
}

void FlpLocationAdapter::reportResponse(LocationAPI *api, int32_t error, uint32_t id) {
    const Client *c = client(api);
    if (c == nullptr || c->callbacks.responseCb == nullptr) {
        FLP_LOG("reportResponse: client %p or its responseCb missing", static_cast<void *>(api));
        return;
    }
    c->callbacks.responseCb(api, error, id);
}

// Power level 1 is served by requestWwanFix() and does not occupy the engine's fix session. Thus a
// lone request of level 1 gives false, and time-based sessions start, stop and change as usual
// beside it.
bool FlpLocationAdapter::gnssSingleShotPending() const {
    for (const auto &s : mSingleShots)
        if (s.second.powerLevel != 1) return true;
    return false;
}

// Works out what the one shared engine session must run at. The options come whole from the
// session with the smallest interval, except for the accuracy level, which is the largest of all
// those counted. When it returns false, *out has not been written.
bool FlpLocationAdapter::multiplexOf(const Key *except, LocationOptions *out) const {
    bool any = false;
    for (const auto &s : mTimeBased) {
        if (except != nullptr && s.first == *except) continue;
        if (!any) {
            *out = s.second;
            any = true;
            continue;
        }
        if (s.second.minInterval < out->minInterval) {
            // Copying the faster session would overwrite the accuracy gathered so far, so it is
            // saved and put back. Sessions of interval 1000 with accuracy 2 and interval 500 with
            // accuracy 1 thus give 500 with accuracy 2.
            const uint8_t acc = out->accuracyLevel;
            *out = s.second;
            out->accuracyLevel = acc;
        }
        if (s.second.accuracyLevel > out->accuracyLevel) out->accuracyLevel = s.second.accuracyLevel;
    }
    return any;
}

int32_t FlpLocationAdapter::restartEngine(const LocationOptions &options) {
    // The new session has shown no sign of life yet. Until a satellite report or an intermediate
    // position sets this again, no NMEA is generated and no first fix is announced.
    mEngineActive = false;
    return mVemoApi->startTracking(options, mConfig.accuracy);
}

int32_t FlpLocationAdapter::restartMerged(const LocationOptions &options, const LocationOptions &others) {
    // Starts from the caller's own options and takes just the interval and accuracy from the
    // others, when they are stricter. Options of 2000 with accuracy 3 against others of 1000 with
    // accuracy 1 run at 1000 with accuracy 3.
    LocationOptions run = options;
    if (others.minInterval < run.minInterval) run.minInterval = others.minInterval;
    if (others.accuracyLevel > run.accuracyLevel) run.accuracyLevel = others.accuracyLevel;
    FLP_LOG("Restarting tracking session, tbf %d dist %d acc %d", int(run.minInterval), int(run.minDistance),
            int(run.accuracyLevel));
    return restartEngine(run);
}

int32_t FlpLocationAdapter::startTimeBased(const LocationOptions &options) {
    // Success is the right answer although nothing starts: the caller stores the session in
    // mTimeBased, and it is picked up from there when the shot ends, in restartTimeBasedOrStop()
    // or finishSingleShots().
    if (gnssSingleShotPending()) return LOC_API_SUCCESS;   // the single shot holds the engine
    LocationOptions others;
    if (!multiplexOf(nullptr, &others)) {
        return restartEngine(options);
    }
    // The running session already serves the new one. With the engine at 1000 and accuracy 2, a
    // request for 5000 with accuracy 1 changes nothing, while 5000 with accuracy 3 restarts it at
    // 1000 with accuracy 3.
    if (options.minInterval >= others.minInterval && options.accuracyLevel <= others.accuracyLevel)
        return LOC_API_SUCCESS;
    return restartMerged(options, others);
}

// minDistance decides the kind of session: other than 0 it goes to the engine under its own id, at
// 0 it joins the shared time-based session. Each path ends in exactly one response.
void FlpLocationAdapter::startTracking(LocationAPI *api, uint32_t id, const LocationOptions &options, bool gnssData) {
    const Client *c = client(api);
    int32_t err;
    if (c == nullptr || c->callbacks.trackingCb == nullptr) {
        FLP_LOG("startTracking: client %p has no trackingCb", static_cast<void *>(api));
        err = LOCATION_ERROR_CALLBACK_MISSING;
    } else if (options.size == 0) {
        FLP_LOG("startTracking: options of size 0");
        err = LOCATION_ERROR_INVALID_PARAMETER;
    } else if (options.minDistance != 0) {
        err = mVemoApi->startDistanceTracking(id, options);
        mDistance[{api, id}] = options;
    } else {
        // Counts the time-based sessions opened for GNSS data; reportLocation() uses it to hold
        // back positions that nobody else is waiting for.
        if (gnssData) mGnssDataCount++;
        // The engine is handled before the session is stored. Stored first, it would be among the
        // others in multiplexOf(), look already covered, and a first session would not start the
        // engine.
        err = startTimeBased(options);
        mTimeBased[{api, id}] = options;
    }
    reportResponse(api, err, id);
    FLP_LOG("updateClient() %p", static_cast<void *>(api));
}

// Leaves the map alone: the caller erases the session afterwards. The key must still be present,
// since at() throws for one that is missing.
int32_t FlpLocationAdapter::stopTimeBased(const Key &key) {
    if (gnssSingleShotPending()) return LOC_API_SUCCESS;
    LocationOptions others;
    if (!multiplexOf(&key, &others)) return mVemoApi->stopFix();
    const LocationOptions &stopped = mTimeBased.at(key);
    // Nothing to do if the stopped session did not set the pace. With 1000 remaining and equal
    // accuracy, stopping one at 5000 leaves the engine as it is, while stopping one at 500 slows
    // it down to 1000.
    if (stopped.minInterval >= others.minInterval && stopped.accuracyLevel <= others.accuracyLevel)
        return LOC_API_SUCCESS;
    FLP_LOG("Restarting tracking session, tbf %d dist %d acc %d", int(others.minInterval), int(others.minDistance),
            int(others.accuracyLevel));
    return restartEngine(others);
}

int32_t FlpLocationAdapter::updateTimeBasedTrackingMultiplex(const Key &key, const LocationOptions &oldOptions,
                                                             const LocationOptions &options) {
    FLP_LOG("updateTimeBasedTrackingMultiplex()");
    if (gnssSingleShotPending()) {
        FLP_LOG("Single shot request active, ignore update multiplex request.");
        return LOC_API_SUCCESS;
    }
    LocationOptions others;
    if (!multiplexOf(&key, &others)) {
        return restartEngine(options);
    }
    // Both the old and the new options must be covered by the others. If the old ones were
    // stricter, the engine has to relax: going from 500 to 2000 beside a session at 1000 restarts
    // it at 1000. If the new ones are stricter, it has to speed up.
    if (oldOptions.minInterval >= others.minInterval && options.minInterval >= others.minInterval &&
        oldOptions.accuracyLevel <= others.accuracyLevel && options.accuracyLevel <= others.accuracyLevel)
        return LOC_API_SUCCESS;
    return restartMerged(options, others);
}

void FlpLocationAdapter::updateTracking(LocationAPI *api, uint32_t id, const LocationOptions &options) {
    const Key key{api, id};
    if (mSingleShots.count(key)) {
        FLP_LOG("updateTracking: id %u is a single shot", unsigned(id));
        return;
    }
    auto tb = mTimeBased.find(key);
    auto db = mDistance.find(key);
    if (tb == mTimeBased.end() && db == mDistance.end()) {
        FLP_LOG("Unknown session ID %d for client %p", int(id), static_cast<void *>(api));
        reportResponse(api, LOCATION_ERROR_ID_UNKNOWN, id);
        return;
    }
    if (options.size == 0) {
        reportResponse(api, LOCATION_ERROR_INVALID_PARAMETER, id);
        return;
    }
    int32_t err;
    // A change of minDistance between zero and non-zero moves the session to the other map under
    // the same id. That makes four cases: time to distance, distance to time, distance to
    // distance, and time to time.
    if (tb != mTimeBased.end() && options.minDistance != 0) {
        // Stop first, erase second: stopTimeBased() compares the stored options with those of the
        // other sessions.
        err = stopTimeBased(key);
        mTimeBased.erase(key);
        if (err == LOC_API_SUCCESS) {
            err = mVemoApi->startDistanceTracking(id, options);
            if (err == LOC_API_SUCCESS) mDistance[key] = options;
        }
    } else if (db != mDistance.end() && options.minDistance == 0) {
        err = mVemoApi->stopDistanceTracking(id);
        mDistance.erase(key);
        if (err == LOC_API_SUCCESS) {
            // As in startTracking(), the engine is handled before the entry is stored, so that the
            // session is not compared with itself.
            err = startTimeBased(options);
            mTimeBased[key] = options;
        }
    } else if (db != mDistance.end()) {
        // The session is stopped and started again under its own id; the stored options are
        // replaced once both steps have succeeded.
        err = mVemoApi->stopDistanceTracking(id);
        if (err == LOC_API_SUCCESS) err = mVemoApi->startDistanceTracking(id, options);
        if (err == LOC_API_SUCCESS) db->second = options;
    } else {
        // A copy, not a reference: the entry is erased on the next line, and the old options are
        // needed both for the comparison and to restore the session if the engine refuses the new
        // ones.
        const LocationOptions old = tb->second;
        mTimeBased.erase(tb);
        err = updateTimeBasedTrackingMultiplex(key, old, options);
        if (err != LOC_API_SUCCESS) {
            FLP_LOG("updateTimeBasedTrackingMultiplex failed, err %d", int(err));
            mTimeBased[key] = old;
        } else {
            mTimeBased[key] = options;
        }
    }
    reportResponse(api, err, id);
}

// The caller gives no hint of the kind of session, so the maps decide. An id found in neither is
// answered with LOCATION_ERROR_ID_UNKNOWN, which includes single shots and batching sessions;
// these have their own commands.
void FlpLocationAdapter::stopTracking(LocationAPI *api, uint32_t id, bool gnssData) {
    const Key key{api, id};
    int32_t err;
    if (mTimeBased.count(key)) {
        err = stopTimeBased(key);
        // gnssData has to be the value given at the start, as the session does not store it. The
        // test for zero keeps the unsigned counter from wrapping round.
        if (gnssData && mGnssDataCount > 0) mGnssDataCount--;
        if (err == LOC_API_SUCCESS) mTimeBased.erase(key);
    } else if (mDistance.count(key)) {
        err = mVemoApi->stopDistanceTracking(id);
        if (err == LOC_API_SUCCESS) mDistance.erase(key);
    } else {
        FLP_LOG("Unknown session ID %d for client %p", int(id), static_cast<void *>(api));
        err = LOCATION_ERROR_ID_UNKNOWN;
    }
    reportResponse(api, err, id);
}

// Hands the engine on after single shots were removed, so the caller must erase them first. A GNSS
// shot still waiting keeps the engine; failing that, the time-based sessions get it back; with
// none of those it is stopped.
void FlpLocationAdapter::restartTimeBasedOrStop() {
    if (gnssSingleShotPending()) return;
    LocationOptions run;
    if (multiplexOf(nullptr, &run)) {
        restartEngine(run);
    } else {
        mVemoApi->stopFix();
    }
}

// ---- single shots -----------------------------------------------------------

void FlpLocationAdapter::getSingleShot(LocationAPI *api, uint32_t id, const SingleShotOptions &options) {
    const Client *c = client(api);
    if (c == nullptr || c->callbacks.singleShotCb == nullptr) {
        reportResponse(api, LOCATION_ERROR_CALLBACK_MISSING, id);
        return;
    }
    // A time-out of 0 is refused: such a request would count as expired at the first check of the
    // timer.
    if (options.size == 0 || options.timeout == 0) {
        reportResponse(api, LOCATION_ERROR_INVALID_PARAMETER, id);
        return;
    }
    // The start is taken from the uptime clock, the same one singleShotTimeout() reads, so setting
    // the system time does not shorten or stretch a request.
    const SingleShot request{LocOSIface_getUptimeMs(), options.mode, options.timeout, options.powerLevel,
                             options.accuracyLevel};
    int32_t err;
    if (options.powerLevel == 1) {
        if (!mConfig.noZppBeforeWwan) {
            LocPositionRecord zpp{};
            zpp.size = sizeof zpp;
            // The shortcut wants an accuracy above 0 and strictly below the threshold: with 1000
            // configured, 999 is answered at once and 1000 goes on to requestWwanFix(). The limit
            // in answerWwan() is wider, so a position accepted here is not turned down there.
            if (mVemoApi->getBestAvailablePosition(&zpp) == LOC_API_SUCCESS && zpp.accuracy > 0 &&
                zpp.accuracy < float(mConfig.wwanAccuracyThreshold)) {
                // Answered now: the request is stored only to be answered.
                mSingleShots[{api, id}] = request;
                reportResponse(api, LOCATION_ERROR_SUCCESS, id);
                answerWwan(nullptr, &zpp);
                return;
            }
        }
        err = mVemoApi->requestWwanFix();
    } else {
        // The engine now works for the shot, so its activity has to be shown afresh. Time-based
        // sessions stay in their map meanwhile and are started again when the shots are done.
        mEngineActive = false;
        // An accuracy level of 0 means no wish of the client's; the configured one is used
        // instead.
        const uint8_t accuracy = options.accuracyLevel != 0 ? options.accuracyLevel : mConfig.accuracy;
        err = mVemoApi->getSingleShot(options.mode, options.timeout + kExtraSingleShotTimeoutMs, options.powerLevel,
                                      accuracy);
    }
    if (err == LOC_API_SUCCESS) {
        // Stored once the engine has accepted it, so a refused request is answered by the error
        // response alone and does not time out later. The timer may already be running for another
        // request.
        mSingleShots[{api, id}] = request;
        mTimer.startTimer();
    }
    reportResponse(api, err, id);
}

// A failed WWAN fix can still be answered by the best available position. A null argument tells
// answerWwan() that this source has nothing to offer.
bool FlpLocationAdapter::reportWwanFix(const LocPositionRecord &location, int32_t status, int32_t) {
    LocPositionRecord zpp{};
    zpp.size = sizeof zpp;
    const bool haveZpp = !mConfig.noZppBeforeWwan && mVemoApi->getBestAvailablePosition(&zpp) == LOC_API_SUCCESS;
    answerWwan(status == LOC_API_SUCCESS ? &location : nullptr, haveZpp ? &zpp : nullptr);
    return true;
}

// Picks the better of two positions and answers the waiting requests of power level 1 with it.
// When there is no position, or none good enough, they stay in the map and singleShotTimeout()
// deals with them later.
void FlpLocationAdapter::answerWwan(const LocPositionRecord *wwan, const LocPositionRecord *zpp) {
    const LocPositionRecord *pos = nullptr;
    if (wwan == nullptr && zpp == nullptr) {
        FLP_LOG("WWAN and ZPP both failed !");
        return;
    }
    if (wwan != nullptr && zpp != nullptr) {
        FLP_LOG("ZPP accuracy %d WWAN accuracy %d", int(zpp->accuracy), int(wwan->accuracy));
        // The smaller accuracy figure wins, and a tie goes to the WWAN fix: 40 against 60 selects
        // the best available position, 50 against 50 the WWAN one.
        pos = zpp->accuracy < wwan->accuracy ? zpp : wwan;
    } else if (zpp != nullptr) {
        FLP_LOG("ZPP accuracy %d WWAN accuracy NA", int(zpp->accuracy));
        pos = zpp;
    } else {
        pos = wwan;
    }
    // On this path the threshold itself is acceptable: whole metres not
    // above it.
    if (!(pos->accuracy > 0) || !(pos->accuracy < float(mConfig.wwanAccuracyThreshold) + 1.0f)) {
        // With a threshold of 1000, an accuracy of 1000.9 still passes and 1001 does not. The
        // negated comparisons above also turn away a NaN, for which both tests are false.
        FLP_LOG("Accuracy unacceptable %d, required %d", int(pos->accuracy), int(mConfig.wwanAccuracyThreshold));
        return;
    }
    // One position serves all waiting requests of power level 1, whichever client made them; GNSS
    // shots keep waiting for the engine. An entry is erased even if its client is gone. No
    // response is sent here, as the client had it when the request was taken.
    for (auto it = mSingleShots.begin(); it != mSingleShots.end();) {
        if (it->second.powerLevel != 1) {
            ++it;
            continue;
        }
        const Client *c = client(it->first.first);
        if (c != nullptr && c->callbacks.singleShotCb != nullptr)
            c->callbacks.singleShotCb(it->first.first, *pos, LOCATION_ERROR_SUCCESS);
        it = mSingleShots.erase(it);
    }
    if (mSingleShots.empty()) mTimer.stopTimer();
}

// Requests are checked when the timer fires, not at their exact deadline. With the period of 5
// seconds, a time-out of 7000 ms that began with the timer is still waiting at 5000 and is
// answered at the check at 10000.
void FlpLocationAdapter::singleShotTimeout() {
    const uint64_t now = LocOSIface_getUptimeMs();
    for (auto it = mSingleShots.begin(); it != mSingleShots.end();) {
        // The difference of the two uptimes is compared, and a request whose age equals its
        // time-out has expired.
        if (now - it->second.startMs < it->second.timeoutMs) {
            ++it;
            continue;
        }
        LocationAPI *api = it->first.first;
        const Client *c = client(api);
        // Without a fallback the client gets this empty record, with just its size set, together
        // with LOCATION_ERROR_TIMEOUT; it should look at the error before the position.
        LocPositionRecord pos{};
        pos.size = sizeof pos;
        int32_t err = LOCATION_ERROR_TIMEOUT;
        // Power level 1 gets a last chance: the best available position, if its accuracy is above
        // 0 and below the threshold, turns the time-out into a success. noZppBeforeWwan plays no
        // part here.
        if (it->second.powerLevel == 1) {
            LocPositionRecord best{};
            best.size = sizeof best;
            if (mVemoApi->getBestAvailablePosition(&best) == LOC_API_SUCCESS && best.accuracy > 0 &&
                best.accuracy < float(mConfig.wwanAccuracyThreshold)) {
                FLP_LOG("Providing best avail pos on singleshot timeout, accuracy %d", int(best.accuracy));
                pos = best;
                err = LOCATION_ERROR_SUCCESS;
            }
        }
        if (c != nullptr && c->callbacks.singleShotCb != nullptr) c->callbacks.singleShotCb(api, pos, err);
        it = mSingleShots.erase(it);
    }
    // Comes after the loop, so that the choice of who gets the engine rests on the requests still
    // waiting.
    restartTimeBasedOrStop();
    if (mSingleShots.empty()) mTimer.stopTimer();
}

// Drops the shots once they have been answered and gives the engine back to the time-based
// sessions. With none of those it sends nothing to the engine, unlike restartTimeBasedOrStop(),
// which would stop it.
void FlpLocationAdapter::finishSingleShots() {
    mSingleShots.clear();
    LocationOptions run;
    if (multiplexOf(nullptr, &run)) restartEngine(run);
    mTimer.stopTimer();
}

// ---- reports ----------------------------------------------------------------

bool FlpLocationAdapter::hasSession(LocationAPI *api) const {
    // A generic lambda, because mSingleShots holds another value type than the three session maps;
    // the test needs just the client in the key.
    auto owns = [api](const auto &map) {
        for (const auto &s : map)
            if (s.first.first == api) return true;
        return false;
    };
    return owns(mTimeBased) || owns(mDistance) || owns(mBatching) || owns(mSingleShots);
}

// Tells the clients that have a session of any kind. Success is announced to a client once, until
// it is added again, and just while the engine is known to be active; a failure or time-out is
// passed on each time.
void FlpLocationAdapter::reportEngineStatus(uint32_t status) {
    FLP_LOG("reportMetaData() status %d", int(status));
    EngineMetaRecord meta{};
    meta.size = sizeof meta;
    meta.flags = GNSS_META_DATA_ENGINE_STATUS;
    meta.engineStatus = status;
    for (auto &c : mClients) {
        if (c.second.callbacks.gnssMetaDataCb == nullptr || !hasSession(c.first)) continue;
        if (status == GNSS_ENGINE_STATUS_FIX_SUCCESS) {
            if (c.second.firstFix != 0 || !mEngineActive) continue;
            c.second.firstFix = 1;
        }
        c.second.callbacks.gnssMetaDataCb(c.first, meta);
    }
}

// Sentences are made here when the engine is active, the provider is 0, some client has an NMEA
// callback and a time-based session or single shot exists. Distance and batching sessions do not
// count. Intermediate positions need nmeaForIntermediatePos as well.
bool FlpLocationAdapter::nmeaWanted(bool intermediate) const {
    bool callback = false;
    for (const auto &c : mClients) callback |= c.second.callbacks.gnssNmeaCb != nullptr;
    const bool session = !mTimeBased.empty() || !mSingleShots.empty();
    if (mEngineActive && mConfig.nmeaProvider == 0 && callback && session &&
        !(intermediate && mConfig.nmeaForIntermediatePos == 0))
        return true;
    FLP_LOG("Not generating NMEAs. provider %d tracking session %d singleshot session %d CB registered %d",
            int(mConfig.nmeaProvider), int(mTimeBased.size()), int(mSingleShots.size()), int(callback));
    return false;
}

void FlpLocationAdapter::deliverNmea(const std::string &text, uint32_t source, uint64_t timestamp) {
    GnssNmeaNotification n{};
    n.size = sizeof n;
    n.timestamp = timestamp;
    n.source = source;
    // Points into text, which lives for the duration of the callbacks; a client that wants to keep
    // the sentences has to copy them.
    n.nmea = text.c_str();
    n.length = uint32_t(text.size());
    for (const auto &c : mClients)
        if (c.second.callbacks.gnssNmeaCb != nullptr) c.second.callbacks.gnssNmeaCb(c.first, n);
}

// Takes each position report through fixed stages: a request to repeat the shot, satellite data to
// keep, the engine's status, the NMEA sentences, then the tracking clients and the single shots.
// Several stages return early, so their order decides what a client still receives.
void FlpLocationAdapter::reportLocation(const LocPositionRecord &location, const PositionExtraRecord &extended,
                                        int32_t status) {
    FLP_LOG("reportLocation(), Status %d", int(status));
    if (status == 3) {   // the engine asks for the single shot again
        for (const auto &s : mSingleShots) {
            // One repeated request is enough, as the shots share the engine: the first GNSS one in
            // the map is sent and the loop ends. The engine gets the full time-out anew, but
            // startMs stays, so the adapter still counts from the original request.
            if (s.second.powerLevel == 1) continue;
            mEngineActive = false;
            mVemoApi->getSingleShot(s.second.mode, s.second.timeoutMs + kExtraSingleShotTimeoutMs, s.second.powerLevel,
                                    s.second.accuracyLevel != 0 ? s.second.accuracyLevel : mConfig.accuracy);
            break;
        }
        return;
    }
    if (extended.flags & POSITION_EXTRA_HAS_GNSS_SV_USED_DATA) {
        // Kept for the next satellite report, where reportSv() marks the satellites that this
        // position used.
        mSvUsed = extended;
        mSvUsedKept = true;
    }
    const bool intermediate = status == LOC_REPORT_STATUS_INTERMEDIATE;
    if (status == LOC_REPORT_STATUS_SUCCESS || intermediate) {
        // Set before the status is reported, because the first-fix notice requires an active
        // engine. A final fix does not set it by itself.
        if (intermediate) mEngineActive = true;
        reportEngineStatus(GNSS_ENGINE_STATUS_FIX_SUCCESS);
    } else {
        // A failed report ends here without answering the single shots; they wait for a later fix
        // or for singleShotTimeout().
        mEngineActive = false;
        reportEngineStatus(status == 4 ? GNSS_ENGINE_STATUS_FIX_TIMEOUT : GNSS_ENGINE_STATUS_FIX_FAILED);
        FLP_LOG("Ignoring position report with status %d", int(status));
        return;
    }
    // With a GNSS data session as the only time-based one and no single shot, neither position nor
    // NMEA goes out. One such session alone is held back; a second time-based session lets the
    // report through. The engine status above has been sent either way.
    if (mGnssDataCount > 0 && mTimeBased.size() < 2 && mSingleShots.empty()) {
        FLP_LOG("Ignoring position report, gnssDataSessionCount %d, tracking sessions %d", int(mGnssDataCount),
                int(mTimeBased.size()));
        return;
    }
    if (nmeaWanted(intermediate)) {
        // False at latitude and longitude 0, and for an intermediate position while
        // intermediatePos is off; the generator is told so and gets the same position either way.
        const bool full = !(location.latitude == 0 && location.longitude == 0) &&
                          !(intermediate && mConfig.intermediatePos == 0);
        std::vector<std::string> sentences;
        loc_nmea_generate_pos(location, extended, full, sentences, mActiveConstellations);
        for (const auto &s : sentences) FLP_LOG("NMEA %s", s.c_str());
        deliverNmea(loc_nmea_join(sentences),
                    intermediate ? GNSS_NMEA_SOURCE_INTERMEDIATE_POSITION : GNSS_NMEA_SOURCE_POSITION,
                    location.timestamp);
    }
    // Placed after the NMEA step, so sentences for an intermediate position can go out even when
    // the position itself is not delivered.
    if (intermediate && mConfig.intermediatePos == 0) return;
    for (const auto &c : mClients) {
        if (c.second.callbacks.trackingCb == nullptr) continue;
        // Collected over both maps first, so a client with several sessions gets the position
        // once.
        bool tracking = false;
        for (const auto &s : mTimeBased) tracking |= s.first.first == c.first;
        for (const auto &s : mDistance) tracking |= s.first.first == c.first;
        if (tracking) c.second.callbacks.trackingCb(c.first, location);
    }
    if (mSingleShots.empty()) return;
    // A position that gets this far answers each waiting shot, whatever its power level. The
    // callbacks come first because finishSingleShots() empties the map.
    for (const auto &s : mSingleShots) {
        const Client *c = client(s.first.first);
        if (c != nullptr && c->callbacks.singleShotCb != nullptr)
            c->callbacks.singleShotCb(s.first.first, location, LOCATION_ERROR_SUCCESS);
    }
    finishSingleShots();
}

bool FlpLocationAdapter::reportSv(const LocGnssSvStatus &sv) {
    FLP_LOG("reportSv()");
    // Satellite reports show that the engine is running, so this is set even if the report itself
    // is dropped below. It must come before nmeaWanted(), which tests it.
    mEngineActive = true;
    // The loop below uses num_svs as its bound into gnss_sv_list, so a count above the array's
    // size has to be turned away here.
    if (sv.num_svs > LOC_GNSS_MAX_SVS) {
        FLP_LOG("reportSv: %u satellites, dropped", unsigned(sv.num_svs));
        return true;
    }
    // The report is const, so the used-in-fix marks are set in a copy.
    auto marked = std::make_unique<LocGnssSvStatus>(sv);
    if (mSvUsedKept) {
        for (uint32_t i = 0; i < marked->num_svs; i++) {
            LocGnssSvInfo &s = marked->gnss_sv_list[i];
            uint64_t mask = 0;
            // first is the satellite number that bit 0 of the mask stands for. GLONASS number 70
            // gives 70 - 65 = bit 5, and BeiDou 201 gives bit 0. A constellation without a case
            // keeps the mask 0, so none of its satellites is marked.
            int first = 1;
            switch (s.constellation) {
            case LOC_GNSS_CONSTELLATION_GPS: mask = mSvUsed.gpsSvUsedMask; break;
            case LOC_GNSS_CONSTELLATION_GLONASS: mask = mSvUsed.gloSvUsedMask; first = 65; break;
            case LOC_GNSS_CONSTELLATION_BEIDOU: mask = mSvUsed.bdsSvUsedMask; first = 201; break;
            case LOC_GNSS_CONSTELLATION_GALILEO: mask = mSvUsed.galSvUsedMask; first = 301; break;
            case LOC_GNSS_CONSTELLATION_QZSS: mask = mSvUsed.qzssSvUsedMask; first = 193; break;
            default: break;
            }
            const int bit = s.svid - first;
            // The range is checked before the shift, because shifting a 64-bit value by a negative
            // count or by 64 and more is undefined.
            if (bit >= 0 && bit < 64 && (mask >> bit & 1)) {
                s.flags |= LOC_GNSS_SV_FLAGS_USED_IN_FIX;
                s.usedInFix = 1;
            }
        }
    }
    if (nmeaWanted(false)) {
        std::vector<std::string> sentences;
        loc_nmea_generate_sv(*marked, mActiveConstellations, sentences);
        deliverNmea(loc_nmea_join(sentences), GNSS_NMEA_SOURCE_SATELLITES, LocOSIface_getUtcTimeMs());
    }
    // The data of one position serves one satellite report. Without this, later reports would go
    // on showing satellites as used when no newer position says so.
    mSvUsedKept = false;
    return true;
}

// Goes to each client with a batching session, once even if it has several. The array is passed on
// as it came, without a copy.
bool FlpLocationAdapter::reportBatch(const LocPositionRecord *locations, uint32_t count) {
    for (const auto &c : mClients) {
        if (c.second.callbacks.batchingCb == nullptr) continue;
        bool batching = false;
        for (const auto &s : mBatching) batching |= s.first.first == c.first;
        if (batching) c.second.callbacks.batchingCb(c.first, count, locations);
    }
    return true;
}

// Passes on sentences the engine made itself, to each client with an NMEA callback. Neither the
// configured provider nor the clients' sessions are tested, and the notification points at the
// engine's own buffer.
bool FlpLocationAdapter::reportNmeaSentence(const char *sentence, size_t length, int32_t) {
    GnssNmeaNotification n{};
    n.size = sizeof n;
    n.timestamp = LocOSIface_getUtcTimeMs();
    n.source = GNSS_NMEA_SOURCE_ENGINE;
    n.nmea = sentence;
    n.length = uint32_t(length);
    for (const auto &c : mClients)
        if (c.second.callbacks.gnssNmeaCb != nullptr) c.second.callbacks.gnssNmeaCb(c.first, n);
    return false;   // the engine's status history hears it too
}

// The untyped pointer must refer to an EngineMetaRecord. Unlike reportEngineStatus(), this reaches
// clients without a session too.
void FlpLocationAdapter::reportMetaData(const void *data) {
    if (data == nullptr) return;
    const EngineMetaRecord &meta = *static_cast<const EngineMetaRecord *>(data);
    FLP_LOG("reportMetaData() flags 0x%x", unsigned(meta.flags));
    for (const auto &c : mClients)
        if (c.second.callbacks.gnssMetaDataCb != nullptr) c.second.callbacks.gnssMetaDataCb(c.first, meta);
}

void FlpLocationAdapter::handleEngineUpEvent() {
    sendMsg(new FlpMsg(this, [this] {
        // The first up event is just noted. A later one means the engine came up again, and the
        // sessions in the maps are then started anew with their old ids, so the clients need do
        // nothing.
        if (!mEngineUpSeen) {
            mEngineUpSeen = true;
            return;
        }
        LocationOptions run;
        // The time-based sessions come back as the one merged session they share, the distance and
        // batching ones singly below.
        if (multiplexOf(nullptr, &run)) restartEngine(run);
        for (const auto &s : mDistance) mVemoApi->startDistanceTracking(s.first.second, s.second);
        for (const auto &s : mBatching)
            mVemoApi->startBatching(s.first.second, s.second, mConfig.accuracy, mConfig.batchSessionTimeout,
                                    mConfig.batchAllPos);
    }));
}

void FlpLocationAdapter::handleEngineLoss() { FLP_LOG("handleEngineLoss()"); }

// Reads the constellations from the names of up to three servers: the letters between "vorn3" and
// the last dot each stand for one. A name containing "vorn3gr.bin" gives GPS and GLONASS. The
// result decides what the NMEA generators are told is active.
void FlpLocationAdapter::reportVornStatus(const char *const *servers) {
    uint32_t all = 0;
    // A null list skips the loop, and a null entry is passed over; both leave the mask as it was
    // unless another name sets something.
    for (int i = 0; i < 3 && servers != nullptr; i++) {
        const char *name = servers[i];
        if (name == nullptr) continue;
        FLP_LOG("VORN URL : %s", name);
        uint32_t mask = 0;
        const char *from = strstr(name, "vorn3");
        const char *dot = strrchr(name, '.');
        // The last dot must not lie before the end of "vorn3", or the letters' range would run
        // backwards. "vorn3.bin" passes with an empty range and adds nothing.
        if (from == nullptr || dot == nullptr || dot < from + 5) {
            FLP_LOG("path unexpected [%s]", name);
        } else {
            for (const char *p = from + 5; p < dot; p++) {
                switch (*p) {
                case 'g': case 'G': mask |= LOC_NMEA_MASK_GPS; break;
                case 'r': case 'R': mask |= LOC_NMEA_MASK_GLONASS; break;
                case 'e': case 'E': mask |= LOC_NMEA_MASK_GALILEO; break;
                case 'c': case 'C': case 'b': case 'B': mask |= LOC_NMEA_MASK_BEIDOU; break;
                case 'j': case 'J': mask |= LOC_NMEA_MASK_QZSS; break;
                case 'i': case 'I': mask |= 0x20; break;
                default: break;
                }
            }
        }
        FLP_LOG("Active constelation mask for the current URL %x", unsigned(mask));
        // The servers add up: one name with g and another with e give GPS and Galileo together.
        all |= mask;
    }
    // If no name yielded a constellation, the previous mask stays, at first the initial 0x1F, so
    // unreadable names do not switch them all off.
    if (all != 0) {
        mActiveConstellations = all;
        FLP_LOG("Active constellation mask %x", unsigned(all));
    }
}
