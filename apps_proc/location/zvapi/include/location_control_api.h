// The location control interface: operations on the location engine as a
// whole (aiding data, terrestrial positioning over the cellular network,
// assistance downloads), and the energy query of a location client.
#pragma once

#include <stdint.h>

#include "zvapi_location.h"

typedef void (*location_control_response_cb)(uint32_t err, uint32_t id);

// Control callbacks record.
struct LocationControlCallbacks {
    uint32_t size;
    location_control_response_cb responseCb;
};

class LocationControlAPI {
public:
    // The one instance (created on the first call; later calls return it),
    // or null when the location data is missing.
    static LocationControlAPI *createInstance(const LocationControlCallbacks &callbacks);
    // Answered through the control response callback.
    void deleteAidingDataCold();
    void deleteAidingDataWarm();
    void deleteCachedLocation();
    void enableWpnWwan();
    void disableWpnWwan();
    // No response follows.
    void enableVorn();
    void disableVorn();

private:
    explicit LocationControlAPI(const LocationControlCallbacks &callbacks) : callbacks_(callbacks) {}
    void respond();
    LocationControlCallbacks callbacks_;
};

class LocationAPI {
public:
    // A client of the location interface from the callback record; null when
    // the interface refuses it.
    static LocationAPI *createInstance(const zvapi_Loc_Callbacks_t &callbacks);
    // The request id, 0 when the location engine is not available; the
    // energy arrives through the client's meta data callback.
    uint32_t getGnssEnergyConsumed();

private:
    explicit LocationAPI(zvapi_Loc_Client_Id id) : id_(id) {}
    zvapi_Loc_Client_Id id_;
};
