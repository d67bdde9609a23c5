// The location API of one client and the control API of the location
// services. A LocationAPI object is a client's identity: each request goes,
// under one process-wide lock, to the adapter that serves it (the position
// adapter for fixes, tracking and batching, the geofence adapter for
// geofences); reports come back through the client's LocationCallbacks.
// LocationControlAPI is the single control object: the location-enabled
// flag, terrestrial positioning and the assistance-data client switches,
// and deleting aiding data. Both share one location data record, made on
// first use, that owns the adapters.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "location_interface.h"

class VemoAdapterBase;

// The terrestrial-positioning adapter stands on the network stack and TLS,
// above this component: the program installs its maker (the image at
// start-up), and the location API makes the adapter with it for the first
// client that asks for positions. Without a maker clients get none.
using LocationTerrestrialAdapterMaker = VemoAdapterBase *(*)();
void locationSetTerrestrialAdapterMaker(LocationTerrestrialAdapterMaker maker);
// Whether the location API has made its terrestrial-positioning adapter.
bool locationTerrestrialAdapterMade();

class LocationAPI {
public:
    // Null without the three mandatory callbacks or while location is
    // switched off in the configuration.
    static LocationAPI *createInstance(LocationCallbacks &callbacks);
    // Removes the client; the last one takes the adapters down (waiting for
    // their clean-up) and frees this object.
    void destroy();
    void updateCallbacks(LocationCallbacks &callbacks);

    // Session ids; 0 when the client is unknown or no adapter serves it.
    uint32_t startTracking(LocationOptions &options);
    void updateTrackingOptions(uint32_t id, LocationOptions &options);
    void stopTracking(uint32_t id);
    uint32_t startGnssData();
    void stopGnssData(uint32_t id);
    uint32_t startBatching(LocationOptions &options);
    void updateBatchingOptions(uint32_t id, LocationOptions &options);
    void stopBatching(uint32_t id);
    void getBatchedLocations(uint32_t id, size_t count);
    uint32_t getSingleShot(uint32_t powerLevel);
    uint32_t getSingleShotV2(SingleShotOptions &options);
    void cancelSingleShot(uint32_t id);
    uint32_t getBestAvailablePosition();
    uint32_t getBackoffTime();
    uint32_t getGnssEnergyConsumed();
    // count new geofence ids (the caller's to free with delete[]), or null.
    uint32_t *addGeofences(size_t count, GeofenceOption *options, GeofenceInfo *infos);
    void removeGeofences(size_t count, uint32_t *ids);
    void modifyGeofences();
    void pauseGeofences();
    void resumeGeofences();

private:
    LocationAPI() = default;
    ~LocationAPI() = default;
    uint8_t mUnused = 0;
};

class LocationControlAPI {
public:
    // The control object; null when its response callback is missing, when
    // one exists already or while location is switched off.
    static LocationControlAPI *createInstance(LocationControlCallbacks &callbacks);
    // Forgets the control object (location counts as enabled again) and
    // takes the position adapter down when it exists.
    void destroy();
    void enableWpnWwan();
    void disableWpnWwan();
    // The assistance-data client (made on the first enable).
    void enableVorn();
    void disableVorn();
    void gnssDeleteAidingData(GnssAidingData &data);
    // The three fixed forms: everything, the satellite data, the cached
    // location.
    void gnssDeleteAidingDataAll();
    void gnssDeleteAidingDataSatellite();
    void gnssDeleteAidingDataCachedLocation();

    // Whether applications may use location: false without the location
    // data, true without a control object, else the control object's flag.
    static bool locationEnabled();

private:
    LocationControlAPI() = default;
    uint8_t mEnabled = 1;
    uint8_t mWpnWwan = 0;
};

// For test programs, which make one chip after another in one process: ends,
// while the chip's kernel still runs, what location clients made on it (the
// numbered clients, the adapters and the control object, the engine's
// contexts with their modem client, the shared task and the timer task), so
// that the next chip's first client starts them afresh.
void location_testing_end();
