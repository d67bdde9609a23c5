/*
 * The records and callbacks of the location clients (the objects of the
 * location API, opaque here): what the adapters take from a client and
 * give back to it. Every callback gets the client's object first.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "loc_eng_records.h"

class LocationAPI;

// The 72-byte position record.
typedef LocPositionRecord Location;

// Set on a position that is the engine's best available one.
#define ZVAPI_LOCATION_BEST_AVAIL_POS_BIT 0x0200u

struct LocationOptions {
    uint32_t size;
    uint32_t minInterval;   // ms
    uint32_t minDistance;   // m
    uint8_t mode;
    uint8_t accuracyLevel;
};

struct SingleShotOptions {
    uint32_t size;          // 16
    uint8_t mode;
    uint32_t timeout;       // ms
    uint8_t powerLevel;     // 0 GNSS, 1 terrestrial / best available, 2
    uint8_t accuracyLevel;
};

// Meta data valid bits.
enum : uint32_t {
    GNSS_META_DATA_BACKOFF_TIME = 0x1,
    GNSS_META_DATA_NEAREST_GEOFENCE = 0x2,
    GNSS_META_DATA_ENERGY_LAST_BOOT = 0x4,
    GNSS_META_DATA_ENERGY_FIRST_BOOT = 0x8,
    GNSS_META_DATA_ENGINE_STATUS = 0x10,
};

// Engine statuses of the meta data.
enum : uint32_t {
    GNSS_ENGINE_STATUS_FIX_SUCCESS = 8,
    GNSS_ENGINE_STATUS_FIX_TIMEOUT = 9,
    GNSS_ENGINE_STATUS_FIX_FAILED = 10,
};

// The engine's assistance-data status (its answer to the status query):
// which fields are valid (bit 0 absolute age, 1 relative age, 2 assistance
// servers, 3 time servers, 4 indicator, 5 preferred age), the values, and
// up to three names of each server list.
struct VornInfoReport {
    int32_t status;
    uint16_t source;
    uint32_t mask;
    uint16_t absoluteAgeHours;
    uint64_t relativeAge;
    uint8_t indicator;
    uint16_t preferredAgeHours;
    const char *timeServers[3];
    const char *vornServers[3];
};

struct EngineMetaRecord {
    uint32_t size;   // 40
    uint32_t flags;
    uint32_t backoffTime;
    uint32_t nearestGeofence;
    uint32_t engineStatus;
    uint32_t reserved;
    uint64_t energySinceLastBoot;
    uint64_t energySinceFirstBoot;
};

// Where an NMEA text comes from.
enum : uint32_t {
    GNSS_NMEA_SOURCE_POSITION = 1,
    GNSS_NMEA_SOURCE_INTERMEDIATE_POSITION = 2,
    GNSS_NMEA_SOURCE_SATELLITES = 3,
    GNSS_NMEA_SOURCE_ENGINE = 4,
};

struct GnssNmeaNotification {
    uint32_t size;
    uint32_t source;
    uint64_t timestamp;
    const char *nmea;
    uint32_t length;
};

struct GnssDataNotification {
    uint32_t size;   // 32
    uint32_t flags;
    double jammerIndicator[3];
};

struct GeofenceOption {
    uint32_t size;          // 16
    uint16_t breachTypeMask;
    uint32_t responsiveness;
    uint32_t dwellTime;
};

struct GeofenceInfo {
    uint32_t size;          // 32
    double latitude;
    double longitude;
    double radius;
};

struct GeofenceBreachNotification {
    uint32_t size;          // 104 on the 32-bit target
    size_t count;
    uint32_t *ids;
    Location location;
    uint32_t type;          // 0 enter, 1 exit
    uint64_t timestamp;
};

struct LocationCallbacks {
    uint32_t size;
    void (*capabilitiesCb)(LocationAPI *api, uint32_t capabilities);
    void (*responseCb)(LocationAPI *api, int32_t error, uint32_t id);
    void (*collectiveResponseCb)(LocationAPI *api, size_t count, const uint8_t *errors, const uint32_t *ids);
    void (*trackingCb)(LocationAPI *api, const Location &location);
    void (*batchingCb)(LocationAPI *api, size_t count, const Location *locations);
    void (*geofenceBreachCb)(LocationAPI *api, const GeofenceBreachNotification &notification);
    void (*singleShotCb)(LocationAPI *api, const Location &location, int32_t error);
    void (*gnssDataCb)(LocationAPI *api, const GnssDataNotification &data);
    void (*gnssMetaDataCb)(LocationAPI *api, const EngineMetaRecord &metaData);
    void (*gnssNmeaCb)(LocationAPI *api, const GnssNmeaNotification &nmea);
};

// The control client's callbacks.
struct LocationControlCallbacks {
    uint32_t size;
    void (*responseCb)(int32_t error, uint32_t id);
};

// Location technologies that can be switched.
enum : uint32_t {
    LOCATION_TECHNOLOGY_TYPE_GNSS = 0,
    LOCATION_TECHNOLOGY_TYPE_WWAN = 1,
};

// Aiding data to delete: every kind, or the kinds of the masks.
struct GnssAidingData {
    uint32_t size;              // 24
    uint8_t deleteAll;
    uint32_t svMask;            // GNSS data kinds
    uint32_t constellationMask; // 0x20: every satellite's data as well
    uint32_t commonMask;
};

// The adapters' answers.
enum : int32_t {
    LOCATION_ERROR_SUCCESS = 0,
    LOCATION_ERROR_GENERAL_FAILURE = 1,
    LOCATION_ERROR_CALLBACK_MISSING = 2,
    LOCATION_ERROR_INVALID_PARAMETER = 3,
    LOCATION_ERROR_ID_EXISTS = 4,
    LOCATION_ERROR_ID_UNKNOWN = 5,
    LOCATION_ERROR_ALREADY_STARTED = 6,
    LOCATION_ERROR_GEOFENCES_AT_MAX = 7,
    LOCATION_ERROR_NOT_SUPPORTED = 8,
    LOCATION_ERROR_TIMEOUT = 9,
    LOCATION_ERROR_LOAD_FAILURE = 10,
    LOCATION_ERROR_LOCATION_DISABLED = 11,
    LOCATION_ERROR_BEST_AVAIL_POS_INVALID = 12,
};

static_assert(sizeof(EngineMetaRecord) == 40);
static_assert(sizeof(GnssDataNotification) == 32);
