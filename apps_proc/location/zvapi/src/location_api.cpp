// The location API and control API over the position and geofence adapters.
#include "location_control_api.h"

#include <map>
#include <new>

#include "flp_location_adapter.h"
#include "geofence_adapter.h"
#include "loc_cfg.h"
#include "loc_pthread.h"
#include "location_api_internal.h"
#include "msg.h"
#include "vorn_client.h"
#include "zvrt_guard.h"

// Passes the calls of location clients and of the control object on to shared adapters. Each
// public call takes one process-wide mutex, finds the single LocationData in gState and hands a
// command to the position or geofence adapter, which answers through the client's callbacks. The
// data is made by the first createInstance() of either class, and each adapter when something
// first needs it. When the last user goes, an adapter is sent clean-up messages and deleted once
// its task has run them.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

// __VA_OPT__ drops the comma when a message has no arguments, so API_LOG("text") compiles too.
#define API_LOG(fmt, ...) MSG_LOG_SPRINTF(MSG_LVL_HIGH, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

namespace lp = loc_pthread;

// Waits until an adapter's task has run its clean-up message.
class CleanupSignal {
public:
    CleanupSignal() {
        lp::pthread_mutex_init(&mMutex, nullptr);
        lp::pthread_cond_init(&mCond, nullptr);
    }
    ~CleanupSignal() {
        lp::pthread_cond_destroy(&mCond);
        lp::pthread_mutex_destroy(&mMutex);
    }
    // Static with a void pointer, so that it can be handed to cleanUpCommand() as a plain
    // function; data is the waiting signal.
    static void done(void *data) {
        auto *s = static_cast<CleanupSignal *>(data);
        lp::pthread_mutex_lock(&s->mMutex);
        s->mDone = true;
        // Broadcast before unlocking: the waiter needs the mutex to leave wait(), so it can't
        // destroy the condition variable while it is still being signalled.
        lp::pthread_cond_broadcast(&s->mCond);
        lp::pthread_mutex_unlock(&s->mMutex);
    }
    void wait() {
        // The flag covers a clean-up that ended before the wait began, and the loop covers
        // wake-ups without a signal.
        lp::pthread_mutex_lock(&mMutex);
        while (!mDone) lp::pthread_cond_wait(&mCond, &mMutex);
        lp::pthread_mutex_unlock(&mMutex);
    }

private:
    lp::pthread_mutex_t mMutex{};
    lp::pthread_cond_t mCond{};
    bool mDone = false;
};

// The location data: the clients, the control object and the adapters.
struct LocationData {
    // Keyed by the object's address, which is the client's whole identity. The callbacks are kept
    // as a copy, because destroy() needs them to choose the adapters to tell.
    std::map<LocationAPI *, LocationCallbacks> clients;
    LocationControlAPI *control = nullptr;
    // Shared by the clients and the control object, so it goes only when neither is left.
    FlpLocationAdapter *flp = nullptr;
    GeofenceAdapter *geofence = nullptr;
    VemoAdapterBase *terrestrial = nullptr;   // kept for the chip's life once made
    // Counts adapters made, not those alive: a position adapter made, taken down and made again
    // counts as 2.
    uint32_t adaptersMade = 0;
};

struct State {
    LocationData *data = nullptr;
    zvrt::LazyMutex apiMutex{};
    // Taken while apiMutex is held, in each tear-down; keep that order, since the reverse could
    // deadlock.
    zvrt::LazyMutex cleanupMutex{};
    // Part of the state that endOfChip() resets, so it has to be installed again for the next
    // chip.
    LocationTerrestrialAdapterMaker terrestrialMaker = nullptr;
};

State gState;

bool hasFlpCallbacks(const LocationCallbacks &c) {
    // The metadata callback counts here but not in asksForPositions(): a client with only that one
    // beyond the mandatory three gets the position adapter but doesn't cause the terrestrial one
    // to be made.
    return c.trackingCb != nullptr || c.batchingCb != nullptr || c.singleShotCb != nullptr ||
           c.gnssDataCb != nullptr || c.gnssMetaDataCb != nullptr;
}

// The clients that the terrestrial-positioning adapter serves.
bool asksForPositions(const LocationCallbacks &c) {
    return c.trackingCb != nullptr || c.batchingCb != nullptr || c.singleShotCb != nullptr || c.gnssDataCb != nullptr;
}

bool hasMandatory(const LocationCallbacks &c) {
    return c.capabilitiesCb != nullptr && c.responseCb != nullptr && c.collectiveResponseCb != nullptr;
}

// The location data, made when missing; null while location is switched
// off (the next call reads the configuration again).
LocationData *locationData() {
    // The caller holds apiMutex, so two first clients can't both make the data. Once it exists the
    // configuration is not read again here.
    if (gState.data != nullptr) return gState.data;
    loc_core_conf_read(LOC_PATH_CONF);
    const loc_core_conf &c = gLocCoreConf;
    API_LOG("enabled %d, batchSize %u accuracy %u batchingTimeout %u mode %u intermediate_pos %u",
            int(c.location_enabled), unsigned(c.batch_size), unsigned(c.accuracy), unsigned(c.batch_session_timeout),
            unsigned(c.mode), unsigned(c.intermediate_pos));
    API_LOG("singleshot_timeout %u, wwan thold %u, nmea provider %u batch_all_pos %d vorn_int_dl_wait_time %d "
            "vorn_int_dl_retry_limit %d",
            unsigned(c.singleshot_timeout), unsigned(c.wwan_accuracy_threshold), unsigned(c.nmea_provider),
            int(c.batch_all_pos), int(c.vorn_int_dl_wait_time), int(c.vorn_int_dl_retry_limit));
    API_LOG("noZppBeforeWwan %d disableNmeaTimeCheck %d nmeaForIntermediatePos %dmaxEfsLogCount %d",
            int(c.no_zpp_before_wwan), int(c.disable_nmea_time_check), int(c.nmea_for_intermediate_pos),
            int(c.max_efs_log_count));
    if (c.location_enabled == 0) {
        API_LOG("Location is disabled in the configuration");
        return nullptr;
    }
    gState.data = new (std::nothrow) LocationData();
    return gState.data;
}

ContextBase *sharedContext() { return LocDualContext::backgroundContext("LocHalWorker", false); }

FlpLocationAdapter *makeFlp(LocationData *d) {
    if (d->flp == nullptr) {
        API_LOG("Before new FlpLocationAdapter()");
        d->flp = new FlpLocationAdapter(sharedContext());
        API_LOG("After new FlpLocationAdapter()");
        // Batch size and GNSS are set up before the new adapter is returned, so these commands go
        // ahead of any client or control callbacks the caller adds.
        d->flp->initializeCommand(gLocCoreConf.batch_size);
        d->flp->enableCommand(LOCATION_TECHNOLOGY_TYPE_GNSS);
        d->adaptersMade++;
    }
    return d->flp;
}

void tearDownFlp(LocationData *d) {
    if (d->flp == nullptr) return;
    zvrt::MutexGuard g(gState.cleanupMutex.get());
    // The signal lives on this stack and the adapter's task writes to it, so the function must not
    // return before wait() does.
    CleanupSignal signal;
    d->flp->cleanUpCommand(CleanupSignal::done, &signal);
    API_LOG("Waiting on flpCleanupSignal");
    // apiMutex is still held here. Code on the adapter's task that called into this API now would
    // block, and this wait would not end.
    signal.wait();
    API_LOG("flpCleanupSignal received");
    // Messages the clean-up's predecessors posted (the engine's first
    // up event) run before the adapter goes.
    CleanupSignal flushed;
    d->flp->cleanUpCommand(CleanupSignal::done, &flushed);
    flushed.wait();
    delete d->flp;
    // Cleared so that makeFlp() builds a new adapter for the next client.
    d->flp = nullptr;
}

void tearDownGeofence(LocationData *d) {
    if (d->geofence == nullptr) return;
    zvrt::MutexGuard g(gState.cleanupMutex.get());
    CleanupSignal signal;
    d->geofence->cleanUpCommand(CleanupSignal::done, &signal);
    API_LOG("Waiting on geofenceCleanupSignal");
    signal.wait();
    API_LOG("geofenceCleanupSignal received");
    // Two rounds, as for the position adapter: the second message queues behind what was posted
    // before it, so those messages have run by the time the adapter is deleted.
    CleanupSignal flushed;
    d->geofence->cleanUpCommand(CleanupSignal::done, &flushed);
    flushed.wait();
    delete d->geofence;
    d->geofence = nullptr;
}

// The position adapter of a known client, or null (logged).
FlpLocationAdapter *flpFor(LocationAPI *api, const char *what) {
    LocationData *d = gState.data;
    if (d == nullptr) {
        API_LOG("NULL gDataPtr");
        return nullptr;
    }
    // The address is only compared, not followed, so a pointer that was never a client ends here
    // with a log line.
    if (d->clients.find(api) == d->clients.end()) {
        API_LOG("%s: client %p not found", what, static_cast<void *>(api));
        return nullptr;
    }
    if (d->flp == nullptr) API_LOG("%s: no FLP adapter", what);
    return d->flp;
}

// Leaves out the client lookup, because the control calls have no LocationAPI to look up. For
// batching, the adapter gets the caller's pointer unchecked by this layer.
FlpLocationAdapter *flpAny(const char *what) {
    LocationData *d = gState.data;
    if (d == nullptr) {
        API_LOG("NULL gDataPtr");
        return nullptr;
    }
    if (d->flp == nullptr) API_LOG("%s: no FLP adapter", what);
    return d->flp;
}

// Null unless some client has registered a breach callback, since only that makes the geofence
// adapter; addGeofences() then returns null and the other geofence calls do nothing.
GeofenceAdapter *geofenceAny(const char *what) {
    LocationData *d = gState.data;
    if (d == nullptr) {
        API_LOG("NULL gDataPtr");
        return nullptr;
    }
    if (d->geofence == nullptr) API_LOG("%s: no geofence adapter", what);
    return d->geofence;
}

zvrt_mutex *apiMutex() { return gState.apiMutex.get(); }

}  // namespace

// ---- LocationAPI ------------------------------------------------------------------

LocationAPI *LocationAPI::createInstance(LocationCallbacks &callbacks) {
    if (!hasMandatory(callbacks)) {
        API_LOG("createInstance: a mandatory callback is missing");
        return nullptr;
    }
    zvrt::MutexGuard g(apiMutex());
    LocationData *d = locationData();
    if (d == nullptr) return nullptr;
    // The object holds no session state; its address serves as the key in the client map and in
    // the adapters.
    auto *api = new (std::nothrow) LocationAPI();
    if (api == nullptr) return nullptr;
    if (hasFlpCallbacks(callbacks)) makeFlp(d)->addClientCommand(api, callbacks);
    if (callbacks.geofenceBreachCb != nullptr) {
        if (d->geofence == nullptr) {
            API_LOG("Before new GeofenceAdapter()");
            d->geofence = new GeofenceAdapter(sharedContext());
            API_LOG("After new GeofenceAdapter()");
            d->adaptersMade++;
        }
        d->geofence->addClientCommand(api, callbacks);
    }
    // Made at most once, for the first client that asks for positions after a maker is installed.
    // If the maker returns null, the next such client tries again.
    if (asksForPositions(callbacks) && d->terrestrial == nullptr && gState.terrestrialMaker != nullptr) {
        API_LOG("Before new WpnWwanVemoAdapter()");
        d->terrestrial = gState.terrestrialMaker();
        API_LOG("After new WpnWwanVemoAdapter()");
        if (d->terrestrial != nullptr) d->adaptersMade++;
    }
    // Written under the same lock as the registration with the adapters, so a request made on
    // another task from an early callback waits and then finds its client.
    d->clients[api] = callbacks;
    // Runs for each new client, while destroy() calls the matching deinitVorn() only when no
    // client is left.
    vemo_vorn::initVorn();
    return api;
}

void locationSetTerrestrialAdapterMaker(LocationTerrestrialAdapterMaker maker) {
    zvrt::MutexGuard g(apiMutex());
    // Affects later clients only; an adapter already made stays.
    gState.terrestrialMaker = maker;
}

bool locationTerrestrialAdapterMade() {
    zvrt::MutexGuard g(apiMutex());
    return gState.data != nullptr && gState.data->terrestrial != nullptr;
}

void LocationAPI::destroy() {
    {
        zvrt::MutexGuard g(apiMutex());
        LocationData *d = gState.data;
        if (d == nullptr) {
            API_LOG("NULL gDataPtr");
        } else {
            auto it = d->clients.find(this);
            if (it != d->clients.end()) {
                // The callbacks stored last decide which adapters are told to drop the client.
                if (hasFlpCallbacks(it->second) && d->flp != nullptr) d->flp->removeClientCommand(this);
                if (it->second.geofenceBreachCb != nullptr && d->geofence != nullptr)
                    d->geofence->removeClientCommand(this);
                d->clients.erase(it);
            }
            if (d->clients.empty()) {
                // A control object keeps the position adapter alive without clients. The geofence
                // adapter serves clients only, so it goes regardless.
                if (d->flp != nullptr && d->control == nullptr) {
                    // GNSS is switched off before the clean-up, while the adapter can still take
                    // commands.
                    d->flp->disableCommand(LOCATION_TECHNOLOGY_TYPE_GNSS);
                    tearDownFlp(d);
                }
                tearDownGeofence(d);
                API_LOG("Before vemo_vorn::deinitVorn()");
                vemo_vorn::deinitVorn();
                API_LOG("After vemo_vorn::deinitVorn()");
            }
        }
    }
    // Runs even when the data is missing or the client unknown, so the pointer is dead after this
    // call in every case. The block above has released the mutex by now.
    delete this;
}

void LocationAPI::updateCallbacks(LocationCallbacks &callbacks) {
    zvrt::MutexGuard g(apiMutex());
    LocationData *d = gState.data;
    if (d == nullptr) {
        API_LOG("NULL gDataPtr");
        return;
    }
    if (!hasMandatory(callbacks)) {
        API_LOG("updateCallbacks: a mandatory callback is missing");
        return;
    }
    // Unlike createInstance(), this makes no adapter: only those that already exist take the new
    // set. The client map keeps it either way.
    bool taken = false;
    if (d->flp != nullptr && hasFlpCallbacks(callbacks)) {
        d->flp->addClientCommand(this, callbacks);
        taken = true;
    }
    if (d->geofence != nullptr && callbacks.geofenceBreachCb != nullptr) {
        d->geofence->addClientCommand(this, callbacks);
        taken = true;
    }
    if (!taken) API_LOG("updateCallbacks: no adapter took client %p", static_cast<void *>(this));
    d->clients[this] = callbacks;
}

uint32_t LocationAPI::startTracking(LocationOptions &options) {
    zvrt::MutexGuard g(apiMutex());
    FlpLocationAdapter *flp = flpFor(this, "startTracking");
    if (flp == nullptr) return 0;
    // The configured mode replaces whatever the caller set, and the change is made in the caller's
    // own struct.
    options.mode = uint8_t(gLocCoreConf.mode);
    return flp->startTrackingCommand(this, options, false);
}

void LocationAPI::updateTrackingOptions(uint32_t id, LocationOptions &options) {
    zvrt::MutexGuard g(apiMutex());
    if (FlpLocationAdapter *flp = flpFor(this, "updateTrackingOptions")) flp->updateTrackingOptionsCommand(this, id, options);
}

void LocationAPI::stopTracking(uint32_t id) {
    zvrt::MutexGuard g(apiMutex());
    if (FlpLocationAdapter *flp = flpFor(this, "stopTracking")) flp->stopTrackingCommand(this, id, false);
}

uint32_t LocationAPI::startGnssData() {
    zvrt::MutexGuard g(apiMutex());
    FlpLocationAdapter *flp = flpFor(this, "startGnssData");
    if (flp == nullptr) return 0;
    // The caller gives no options for this kind of session, so fixed ones are used with the
    // configured mode. The true below marks it as a GNSS data session, where startTracking()
    // passes false.
    const LocationOptions options{16, 1000, 0, uint8_t(gLocCoreConf.mode), 0};
    return flp->startTrackingCommand(this, options, true);
}

void LocationAPI::stopGnssData(uint32_t id) {
    zvrt::MutexGuard g(apiMutex());
    // The flag must match the one startGnssData() passed.
    if (FlpLocationAdapter *flp = flpFor(this, "stopGnssData")) flp->stopTrackingCommand(this, id, true);
}

uint32_t LocationAPI::startBatching(LocationOptions &options) {
    zvrt::MutexGuard g(apiMutex());
    FlpLocationAdapter *flp = flpAny("startBatching");
    return flp != nullptr ? flp->startBatchingCommand(this, options) : 0;
}

void LocationAPI::updateBatchingOptions(uint32_t id, LocationOptions &options) {
    zvrt::MutexGuard g(apiMutex());
    if (FlpLocationAdapter *flp = flpAny("updateBatchingOptions")) flp->updateBatchingOptionsCommand(this, id, options);
}

void LocationAPI::stopBatching(uint32_t id) {
    zvrt::MutexGuard g(apiMutex());
    if (FlpLocationAdapter *flp = flpAny("stopBatching")) flp->stopBatchingCommand(this, id);
}

void LocationAPI::getBatchedLocations(uint32_t id, size_t count) {
    zvrt::MutexGuard g(apiMutex());
    if (FlpLocationAdapter *flp = flpAny("getBatchedLocations")) flp->getBatchedLocationsCommand(this, id, uint32_t(count));
}

uint32_t LocationAPI::getSingleShot(uint32_t powerLevel) {
    // Mode and time-out come from the configuration; a caller who wants to choose them uses
    // getSingleShotV2().
    SingleShotOptions options{16, uint8_t(gLocCoreConf.mode), gLocCoreConf.singleshot_timeout, uint8_t(powerLevel), 0};
    zvrt::MutexGuard g(apiMutex());
    FlpLocationAdapter *flp = flpFor(this, "getSingleShot");
    return flp != nullptr ? flp->getSingleShotCommand(this, options) : 0;
}

uint32_t LocationAPI::getSingleShotV2(SingleShotOptions &options) {
    API_LOG("getSingleShotV2() LocationAPI %p", static_cast<void *>(this));
    // Zero asks for the configured time-out. It is replaced in the caller's struct, so a struct
    // used again carries the replaced value.
    if (options.timeout == 0) options.timeout = gLocCoreConf.singleshot_timeout;
    zvrt::MutexGuard g(apiMutex());
    FlpLocationAdapter *flp = flpFor(this, "getSingleShotV2");
    return flp != nullptr ? flp->getSingleShotCommand(this, options) : 0;
}

void LocationAPI::cancelSingleShot(uint32_t id) {
    zvrt::MutexGuard g(apiMutex());
    if (FlpLocationAdapter *flp = flpFor(this, "cancelSingleShot")) flp->cancelSingleShotCommand(this, id);
}

uint32_t LocationAPI::getBestAvailablePosition() {
    API_LOG("getBestAvailablePosition() LocationAPI %p", static_cast<void *>(this));
    zvrt::MutexGuard g(apiMutex());
    FlpLocationAdapter *flp = flpFor(this, "getBestAvailablePosition");
    return flp != nullptr ? flp->getBestAvailablePositionCommand(this) : 0;
}

uint32_t LocationAPI::getBackoffTime() {
    zvrt::MutexGuard g(apiMutex());
    FlpLocationAdapter *flp = flpFor(this, "getBackoffTime");
    return flp != nullptr ? flp->getBackoffTimeCommand(this) : 0;
}

uint32_t LocationAPI::getGnssEnergyConsumed() {
    API_LOG("getGnssEnergyConsumed() LocationAPI %p", static_cast<void *>(this));
    zvrt::MutexGuard g(apiMutex());
    FlpLocationAdapter *flp = flpFor(this, "getGnssEnergyConsumed");
    return flp != nullptr ? flp->getGnssEnergyConsumedCommand(this) : 0;
}

uint32_t *LocationAPI::addGeofences(size_t count, GeofenceOption *options, GeofenceInfo *infos) {
    zvrt::MutexGuard g(apiMutex());
    GeofenceAdapter *gf = geofenceAny("addGeofences");
    return gf != nullptr ? gf->addGeofencesCommand(this, count, options, infos) : nullptr;
}

void LocationAPI::removeGeofences(size_t count, uint32_t *ids) {
    zvrt::MutexGuard g(apiMutex());
    if (GeofenceAdapter *gf = geofenceAny("removeGeofences")) gf->removeGeofencesCommand(this, count, ids);
}

void LocationAPI::modifyGeofences() {
    zvrt::MutexGuard g(apiMutex());
    if (GeofenceAdapter *gf = geofenceAny("modifyGeofences")) gf->modifyGeofencesCommand();
}

void LocationAPI::pauseGeofences() {
    zvrt::MutexGuard g(apiMutex());
    if (GeofenceAdapter *gf = geofenceAny("pauseGeofences")) gf->pauseGeofencesCommand();
}

void LocationAPI::resumeGeofences() {
    zvrt::MutexGuard g(apiMutex());
    if (GeofenceAdapter *gf = geofenceAny("resumeGeofences")) gf->resumeGeofencesCommand();
}

// ---- LocationControlAPI -----------------------------------------------------------

LocationControlAPI *LocationControlAPI::createInstance(LocationControlCallbacks &callbacks) {
    zvrt::MutexGuard g(apiMutex());
    // Comes before the callback check, so a call refused for its missing callback has still read
    // the configuration and may have made the data.
    LocationData *d = locationData();
    if (d == nullptr || callbacks.responseCb == nullptr) return nullptr;
    // The existing object is not handed out again; it has to be destroyed before another can be
    // made.
    if (d->control != nullptr) return nullptr;
    d->control = new (std::nothrow) LocationControlAPI();
    if (d->control == nullptr) return nullptr;
    API_LOG("LocationControlAPI::createInstance() %p", static_cast<void *>(d->control));
    // The control object needs the position adapter even when there are no clients, so it is made
    // here if missing.
    makeFlp(d)->setControlCallbacksCommand(callbacks);
    return d->control;
}

void LocationControlAPI::destroy() {
    zvrt::MutexGuard g(apiMutex());
    LocationData *d = gState.data;
    if (d == nullptr) return;
    // From here on the last client's destroy() takes the position adapter down, which it doesn't
    // do while a control object exists.
    if (d->control == this) d->control = nullptr;
    // The clients' own adapter stays while clients need it.
    if (d->clients.empty()) tearDownFlp(d);
    delete this;
}

void LocationControlAPI::enableWpnWwan() {
    zvrt::MutexGuard g(apiMutex());
    if (FlpLocationAdapter *flp = flpAny("enableWpnWwan")) flp->enableWpnWwanCommand();
    mWpnWwan = 1;
}

void LocationControlAPI::disableWpnWwan() {
    zvrt::MutexGuard g(apiMutex());
    if (FlpLocationAdapter *flp = flpAny("disableWpnWwan")) flp->disableWpnWwanCommand();
    mWpnWwan = 0;
}

void LocationControlAPI::enableVorn() {
    API_LOG("Enabling VORN module");
    zvrt::MutexGuard g(apiMutex());
    vemo_vorn::initVorn();
}

void LocationControlAPI::disableVorn() {
    API_LOG("Disabling VORN module");
    zvrt::MutexGuard g(apiMutex());
    // Without a client there is nothing to end, so disabling twice does nothing the second time.
    if (vemo_vorn::vornClient() != nullptr) vemo_vorn::deinitVorn();
}

void LocationControlAPI::gnssDeleteAidingData(GnssAidingData &data) {
    zvrt::MutexGuard g(apiMutex());
    if (FlpLocationAdapter *flp = flpAny("gnssDeleteAidingData")) flp->gnssDeleteAidingDataCommand(data);
}

void LocationControlAPI::gnssDeleteAidingDataAll() {
    // No lock here, as in the two forms below: gnssDeleteAidingData() takes it.
    GnssAidingData data{24, 1, 0, 0, 0};
    gnssDeleteAidingData(data);
}

void LocationControlAPI::gnssDeleteAidingDataSatellite() {
    GnssAidingData data{24, 0, 1, 0xFFFFFFFFu, 0};
    gnssDeleteAidingData(data);
}

void LocationControlAPI::gnssDeleteAidingDataCachedLocation() {
    API_LOG("gnssDeleteAidingDataCachedLocation()");
    GnssAidingData data{24, 0, 0, 0, 0x21};
    gnssDeleteAidingData(data);
}

bool LocationControlAPI::locationEnabled() {
    zvrt::MutexGuard g(apiMutex());
    LocationData *d = gState.data;
    if (d == nullptr) {
        API_LOG("NULL gDataPtr");
        return false;
    }
    return d->control == nullptr || d->control->mEnabled != 0;
}

// ---- what tests look at ------------------------------------------------------------

namespace location_api_internal {

AdapterCounts adapters() {
    zvrt::MutexGuard g(apiMutex());
    const LocationData *d = gState.data;
    if (d == nullptr) return {};
    // The terrestrial adapter shows only in the count: one tracking client with a working maker on
    // fresh data gives true, false, 2.
    return {d->flp != nullptr, d->geofence != nullptr, d->adaptersMade};
}

FlpLocationAdapter *flpAdapter() {
    zvrt::MutexGuard g(apiMutex());
    // The lock is released on return, so the pointer holds only until something takes the adapter
    // down.
    return gState.data != nullptr ? gState.data->flp : nullptr;
}

// With every client gone: the control object and its adapter, then the
// location data; the mutexes go with the chip they were made on.
void endOfChip() {
    {
        zvrt::MutexGuard g(apiMutex());
        LocationData *d = gState.data;
        if (d != nullptr) {
            // Deleted directly, because LocationControlAPI::destroy() would take the mutex that is
            // already held here.
            delete d->control;
            d->control = nullptr;
            // The adapters go before the data, which holds the only pointers to them here.
            tearDownFlp(d);
            tearDownGeofence(d);
            delete d;
            gState.data = nullptr;
        }
    }
    // Comes after the block that held apiMutex, because this destroys both mutexes; no other task
    // may be in the API now. The state built in its place has no data and no maker.
    gState.~State();
    new (&gState) State{};
}

}  // namespace location_api_internal
