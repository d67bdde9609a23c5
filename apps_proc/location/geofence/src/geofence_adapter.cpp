// The geofence adapter: clients' geofences added to and removed from the
// engine on the location task, and the engine's breaches given to the
// client that owns the geofence.
#include "geofence_adapter.h"

#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "loc_cfg.h"
#include "msg.h"

// Turns client calls into messages for the location task, where they call the engine and update
// three maps: clients to callbacks, engine ids to geofences, and client keys to engine ids. The
// last two describe the same geofences and are changed together, so a breach can be traced to its
// owner and a client's id to the engine's. Since those maps have no lock, code that touches them
// has to run on that task. When the engine comes up, the stored geofences are added again under
// new engine ids while the clients keep theirs.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

// __VA_OPT__ drops the comma when a message has no arguments.
#define GF_LOG(fmt, ...) MSG_LOG_SPRINTF(MSG_LVL_HIGH, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

using GeofenceMsg = AdapterWorkMsg;
constexpr const char *kAddWaitLog = "Add geofence pending on VORN INT";

// Sends one result byte per id, in the order of the ids. The arrays belong to the calling message,
// so a client that needs them after the callback has to copy them.
void respond(const std::map<LocationAPI *, LocationCallbacks> &clients, LocationAPI *api,
             const std::vector<uint8_t> &results, const std::vector<uint32_t> &ids) {
    auto it = clients.find(api);
    if (it == clients.end() || it->second.collectiveResponseCb == nullptr) {
        GF_LOG("collective response: client %p or its callback missing", static_cast<void *>(api));
        return;
    }
    it->second.collectiveResponseCb(api, results.size(), results.data(), ids.data());
}

}  // namespace

GeofenceAdapter::GeofenceAdapter(ContextBase *context)
    : VemoAdapterBase(kEventMask, context, gLocCoreConf.vorn_int_dl_wait_time, gLocCoreConf.vorn_int_dl_retry_limit) {}

// The callbacks are captured by value, so the caller's copy may go before the message runs. Adding
// a known client again replaces its callbacks.
void GeofenceAdapter::addClientCommand(LocationAPI *api, const LocationCallbacks &callbacks) {
    sendMsg(new GeofenceMsg(this, [this, api, callbacks] { mClients[api] = callbacks; }));
}

void GeofenceAdapter::removeClientCommand(LocationAPI *api) {
    sendMsg(new GeofenceMsg(this, [this, api] {
        // Erasing while walking: erase() returns the next entry, and the two paths that keep an
        // entry step on themselves.
        for (auto it = mIds.begin(); it != mIds.end();) {
            if (it->first.first != api) {
                ++it;
                continue;
            }
            // A geofence the engine keeps stays stored.
            if (mVemoApi->removeGeofence(it->second, it->first.second) != LOC_API_SUCCESS) {
                ++it;
                continue;
            }
            // Goes first, because it reads the engine id from the entry that the next line erases.
            mGeofences.erase(it->second);
            it = mIds.erase(it);
        }
        // The client goes even if the engine kept some of its geofences; reportBreach then finds
        // no client for them and makes no call.
        mClients.erase(api);
    }));
}

uint32_t *GeofenceAdapter::addGeofencesCommand(LocationAPI *api, size_t count, const GeofenceOption *options,
                                              const GeofenceInfo *infos) {
    if (count == 0) return nullptr;
    uint32_t *ids = new (std::nothrow) uint32_t[count];
    if (ids == nullptr) return nullptr;
    // Taken in the caller's thread, so the ids can be returned without waiting for the task.
    for (size_t i = 0; i < count; i++) ids[i] = uint32_t(nextSessionId());
    // The returned array is the caller's and may be freed before the message runs, so the message
    // works on its own copy.
    std::vector<uint32_t> idCopy(ids, ids + count);
    std::vector<GeofenceOption> optionCopy;
    std::vector<GeofenceInfo> infoCopy;
    // count is above 0 here, so an empty copy later means that the caller passed null.
    if (options != nullptr) optionCopy.assign(options, options + count);
    if (infos != nullptr) infoCopy.assign(infos, infos + count);
    sendMsg(new GeofenceMsg(
        this,
        [this, api, idCopy, optionCopy, infoCopy] {
            std::vector<uint8_t> results(idCopy.size());
            for (size_t i = 0; i < idCopy.size(); i++) {
                // Without options or infos each id gets an invalid-parameter result, and the
                // client still receives its response.
                if (optionCopy.empty() || infoCopy.empty()) {
                    results[i] = uint8_t(LOCATION_ERROR_INVALID_PARAMETER);
                    continue;
                }
                uint32_t engineId = 0;
                const int32_t err = mVemoApi->addGeofence(idCopy[i], optionCopy[i], infoCopy[i], kConfidence, &engineId);
                results[i] = uint8_t(err);
                // A failed geofence is not stored, and the loop goes on: with three ids and the
                // second refused, the first and third are still added.
                if (err != LOC_API_SUCCESS) continue;
                const Key key{api, idCopy[i]};
                mGeofences[engineId] = Geofence{key, optionCopy[i], infoCopy[i]};
                mIds[key] = engineId;
                logGeofences();
            }
            respond(mClients, api, results, idCopy);
        },
        kAddWaitLog));
    return ids;
}

void GeofenceAdapter::removeGeofencesCommand(LocationAPI *api, size_t count, const uint32_t *ids) {
    // Returns without posting, so the client gets no response in this case.
    if (count == 0 || ids == nullptr) return;
    std::vector<uint32_t> idCopy(ids, ids + count);
    sendMsg(new GeofenceMsg(this, [this, api, idCopy] {
        std::vector<uint8_t> results(idCopy.size());
        for (size_t i = 0; i < idCopy.size(); i++) {
            // The client is part of the key, so one client cannot remove another's geofence. An id
            // listed twice is unknown the second time if its first removal succeeded.
            auto it = mIds.find({api, idCopy[i]});
            if (it == mIds.end()) {
                results[i] = uint8_t(LOCATION_ERROR_ID_UNKNOWN);
                continue;
            }
            const int32_t err = mVemoApi->removeGeofence(it->second, idCopy[i]);
            results[i] = uint8_t(err);
            if (err != LOC_API_SUCCESS) continue;
            mGeofences.erase(it->second);
            mIds.erase(it);
            logGeofences();
        }
        respond(mClients, api, results, idCopy);
    }));
}

void GeofenceAdapter::cleanUpCommand(void (*done)(void *), void *data) {
    // Touches no map; the message serves as a marker in the task's queue, and a null done is
    // allowed.
    sendMsg(new GeofenceMsg(this, [done, data] {
        if (done != nullptr) done(data);
    }));
}

void GeofenceAdapter::modifyGeofencesCommand() { GF_LOG("modifyGeofencesCommand() unsupported."); }
void GeofenceAdapter::pauseGeofencesCommand() { GF_LOG("pauseGeofencesCommand() unsupported."); }
void GeofenceAdapter::resumeGeofencesCommand() { GF_LOG("resumeGeofencesCommand() unsupported."); }

void GeofenceAdapter::logGeofences() const {
    // Coordinates are logged as whole numbers scaled by 100000: a latitude of 48.5 appears as
    // 4850000.
    for (const auto &g : mGeofences)
        GF_LOG("geofence engine id %u client %p id %u breach mask 0x%x lat %d lon %d radius %d", unsigned(g.first),
               static_cast<void *>(g.second.key.first), unsigned(g.second.key.second),
               unsigned(g.second.option.breachTypeMask), int(g.second.info.latitude * 1e5),
               int(g.second.info.longitude * 1e5), int(g.second.info.radius));
    for (const auto &i : mIds)
        GF_LOG("client %p id %u -> engine id %u", static_cast<void *>(i.first.first), unsigned(i.first.second),
               unsigned(i.second));
}

// Reads the maps directly instead of posting, so it has to be called on the location task. It
// returns true on each path, even for an unknown id or a client without a breach callback.
bool GeofenceAdapter::reportBreach(uint32_t id, const LocPositionRecord &location, uint32_t type, uint64_t timestamp) {
    auto g = mGeofences.find(id);
    if (g == mGeofences.end()) {
        GF_LOG("reportBreach: unknown engine geofence id %u", unsigned(id));
        return true;
    }
    LocationAPI *owner = g->second.key.first;
    auto c = mClients.find(owner);
    if (c == mClients.end() || c->second.geofenceBreachCb == nullptr) return true;
    // The notification carries a pointer to this local, so the client must copy the id if it needs
    // it after the callback.
    uint32_t clientId = g->second.key.second;
    GeofenceBreachNotification n{};
    n.size = 104;
    n.count = 1;
    n.ids = &clientId;
    n.location = location;
    n.type = type;
    n.timestamp = timestamp;
    c->second.geofenceBreachCb(owner, n);
    return true;
}

void GeofenceAdapter::handleEngineUpEvent() {
    sendMsg(new GeofenceMsg(this, [this] {
        if (mGeofences.empty()) return;
        // Moved aside because the loop fills mGeofences anew, and inserting into the map being
        // walked could visit entries twice.
        const std::map<uint32_t, Geofence> stored = std::move(mGeofences);
        // A moved-from map is valid but its content is not specified, hence the explicit clear.
        mGeofences.clear();
        mIds.clear();
        for (const auto &g : stored) {
            GeofenceOption option = g.second.option;
            option.size = 16;
            GeofenceInfo info = g.second.info;
            info.size = 32;
            // The engine may still hold it: an up event also comes with the
            // engine's first opening, and twice for one restart. Removed
            // first, so it is never held twice (a restarted engine answers
            // that it does not know the id).
            mVemoApi->removeGeofence(g.first, g.second.key.second);
            uint32_t engineId = 0;
            // Passes the client's own id again, so the ids handed out by addGeofencesCommand stay
            // valid across a restart.
            const int32_t err = mVemoApi->addGeofence(g.second.key.second, option, info, kConfidence, &engineId);
            if (err != LOC_API_SUCCESS) {
                // Kept under its old id, so the next up event adds it again.
                GF_LOG("re-adding geofence %u failed, err %d", unsigned(g.second.key.second), int(err));
                mGeofences[g.first] = g.second;
                mIds[g.second.key] = g.first;
                continue;
            }
            // If the engine held the geofence as 7 and now answers 3, it is stored under 3 and the
            // client's key leads to 3.
            mGeofences[engineId] = Geofence{g.second.key, option, info};
            mIds[g.second.key] = engineId;
        }
        logGeofences();
    }));
}
