/*
 * The geofence adapter: keeps the geofences of every location client, adds
 * them to and removes them from the engine, maps the engine's ids to the
 * clients' own, adds them all again after the engine restarts and turns
 * the engine's breaches into each owner's geofenceBreachCb. Commands copy
 * their arguments and post a message; the maps belong to the location task.
 * Results go to the client's collectiveResponseCb, one byte per geofence.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <utility>

#include "location_interface.h"
#include "vemo_adapter_base.h"

class GeofenceAdapter : public VemoAdapterBase {
public:
    static constexpr uint32_t kEventMask = 0x42000;
    static constexpr uint32_t kConfidence = 3;

    explicit GeofenceAdapter(ContextBase *context);

    void addClientCommand(LocationAPI *client, const LocationCallbacks &callbacks);
    void removeClientCommand(LocationAPI *client);
    // The client's new geofence ids (count of them, the caller's to free
    // with delete[]; null for a count of 0), known before the engine
    // answers.
    uint32_t *addGeofencesCommand(LocationAPI *client, size_t count, const GeofenceOption *options,
                                  const GeofenceInfo *infos);
    void removeGeofencesCommand(LocationAPI *client, size_t count, const uint32_t *ids);
    // done(data) on the task once every command before it has run.
    void cleanUpCommand(void (*done)(void *), void *data);
    void modifyGeofencesCommand();
    void pauseGeofencesCommand();
    void resumeGeofencesCommand();

    bool reportBreach(uint32_t id, const LocPositionRecord &location, uint32_t type, uint64_t timestamp) override;
    void handleEngineUpEvent() override;

    size_t geofenceCount() const { return mGeofences.size(); }

private:
    using Key = std::pair<LocationAPI *, uint32_t>;
    struct Geofence {
        Key key;
        GeofenceOption option;
        GeofenceInfo info;
    };
    void logGeofences() const;

    std::map<LocationAPI *, LocationCallbacks> mClients;
    std::map<uint32_t, Geofence> mGeofences;   // by engine id
    std::map<Key, uint32_t> mIds;               // client key to engine id
};
