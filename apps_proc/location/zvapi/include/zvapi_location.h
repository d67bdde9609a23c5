/*
 * The location interface of applications: a client with its callback set,
 * fix requests (best available, single shot), tracking sessions, and the
 * location record the callbacks deliver.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the C interface through which an application asks for positions, tracking, batches and
   geofences. A client is opened with a callback set, and its id goes into every later call. Calls
   that start something hand back a session id at once, and the results come later through the
   callbacks, so the return value only tells whether the request was taken. Records begin with
   their size, and some carry flags that tell which members hold a value. Modules see the same
   records in a fixed 32-bit layout, so the order and width of members matter. */
typedef uint32_t zvapi_Loc_Client_Id;

/* Results and callback error codes. */
#define ZVAPI_LOCATION_ERROR_SUCCESS 0
#define ZVAPI_LOCATION_ERROR_GENERAL_FAILURE 1
#define ZVAPI_LOCATION_ERROR_CALLBACK_MISSING 2
#define ZVAPI_LOCATION_ERROR_INVALID_PARAMETER 3
#define ZVAPI_LOCATION_ERROR_ID_EXISTS 4
#define ZVAPI_LOCATION_ERROR_ID_UNKNOWN 5
#define ZVAPI_LOCATION_ERROR_ALREADY_STARTED 6
#define ZVAPI_LOCATION_ERROR_NO_USER_BUFFER 7
#define ZVAPI_LOCATION_ERROR_GEOFENCES_AT_MAX 8
#define ZVAPI_LOCATION_ERROR_NOT_SUPPORTED 9
#define ZVAPI_LOCATION_ERROR_TIMEOUT 10
#define ZVAPI_LOCATION_ERROR_LOAD_FAILURE 11
#define ZVAPI_LOCATION_ERROR_NOT_ENABLED 12
#define ZVAPI_LOCATION_ERROR_BEST_AVAIL_POS_INVALID 13

/* Location flags. */
#define ZVAPI_LOCATION_HAS_LAT_LONG_BIT 0x1u
/* Each flag is a separate bit, so they combine: a fix with position and accuracy only has flags
   0x1 | 0x10 = 0x11. Test the bit before using the member. */
#define ZVAPI_LOCATION_HAS_ALTITUDE_BIT 0x2u
#define ZVAPI_LOCATION_HAS_SPEED_BIT 0x4u
#define ZVAPI_LOCATION_HAS_BEARING_BIT 0x8u
#define ZVAPI_LOCATION_HAS_ACCURACY_BIT 0x10u
#define ZVAPI_LOCATION_HAS_VERTICAL_ACCURACY_BIT 0x20u
#ifndef ZVAPI_LOCATION_BEST_AVAIL_POS_BIT
/* Lies above the six member flags, which together make 0x3f, and still fits the 16-bit flags
   member. A definition made earlier takes precedence. */
#define ZVAPI_LOCATION_BEST_AVAIL_POS_BIT 0x0200u
#endif

/* Takes 72 bytes: size and flags fill 6, two bytes of padding bring timestamp to offset 8, the
   four doubles run from 16 to 48 and the six floats end at 72. A member added or widened would
   break the match with ZVAPI_LOCATION_RECORD_SIZE. */
typedef struct zvapi_Location_t {
    uint32_t size;
    uint16_t flags;
    uint64_t timestamp;                /* ms since 1970 */
    double latitude;
    double longitude;
    double altitude;
    double altitudeMeanSeaLevel;
    float speed;                       /* m/s */
    float bearing;                     /* degrees */
    float accuracy;                    /* m */
    float verticalAccuracy;
    float speedAccuracy;               /* m/s */
    float bearingAccuracy;
} zvapi_Location_t;

/* The report records a module finds in its user buffer (32-bit layouts,
 * little-endian): the position record is the same 72 bytes. */
#define ZVAPI_LOCATION_RECORD_SIZE 72u
#define ZVAPI_MODULE_BREACH_RECORD_SIZE 104u
#define ZVAPI_MODULE_NMEA_RECORD_SIZE 32u
/* Eight 32-bit words, as in zvapi_Gnss_Data_t. */
#define ZVAPI_MODULE_GNSS_DATA_RECORD_SIZE 32u
/* Has room for the four words (16 bytes) and the status byte, rounded up to 20, but not for the
   two 64-bit energy counters, with which zvapi_Meta_Data_t comes to 40. */
#define ZVAPI_MODULE_META_DATA_RECORD_SIZE 20u

/* A geofence breach: the ids of the geofences crossed, where, and how
 * (0 enter, 1 exit, 2 dwell in, 3 dwell out). */
typedef struct zvapi_Geofence_Breach_Notification_t {
    uint32_t size;
    uint32_t count;
    uint32_t *ids;
    zvapi_Location_t location;
    uint8_t type;
} zvapi_Geofence_Breach_Notification_t;

/* Jammer indicators of the constellations. */
typedef struct zvapi_Gnss_Data_t {
    uint32_t size;
    uint32_t flags;
    /* The reserved words follow the first two indicators only: GPS is at offset 8, GLONASS at 16,
       BeiDou at 24 and Galileo at 28. Dropping them would move the later members. */
    uint32_t jammerGps, reserved0;
    uint32_t jammerGlonass, reserved1;
    uint32_t jammerBeidou;
    uint32_t jammerGalileo;
} zvapi_Gnss_Data_t;

/* The values jump from 0x4 to 0x10, so a flag can't be worked out from a member's position. */
#define ZVAPI_META_DATA_HAS_BACKOFF_TIME 0x1u
#define ZVAPI_META_DATA_HAS_NEAREST_GEOFENCE 0x2u
#define ZVAPI_META_DATA_HAS_ENERGY 0x4u
#define ZVAPI_META_DATA_HAS_ENGINE_STATUS 0x10u

typedef struct zvapi_Meta_Data_t {
    uint32_t size;
    uint32_t flags;
    uint32_t backoffTimeMillis;
    uint32_t nearestGeofenceMeters;
    uint8_t engineStatus;
    uint64_t energySinceLastBoot;
    uint64_t energySinceFirstBoot;
} zvapi_Meta_Data_t;

typedef struct zvapi_Gnss_Nmea_t {
    uint32_t size;
    uint64_t timestamp;
    const char *nmea;
    uint32_t length;
    uint8_t source;
} zvapi_Gnss_Nmea_t;

typedef void (*zvapi_Loc_Capabilities_Cb)(uint32_t capabilities);
typedef void (*zvapi_Loc_Response_Cb)(uint32_t err, uint32_t id);
typedef void (*zvapi_Loc_Collective_Response_Cb)(size_t count, uint32_t *errs, uint32_t *ids);
/* The record arrives by value, so the callback has its own copy. In the breach and NMEA records
   below, that copy still shares what ids and nmea point to. */
typedef void (*zvapi_Loc_Tracking_Cb)(zvapi_Location_t location);
typedef void (*zvapi_Loc_Single_Shot_Cb)(zvapi_Location_t location, uint32_t err);
typedef void (*zvapi_Loc_Other_Cb)(void);
typedef void (*zvapi_Loc_Batching_Cb)(size_t count, zvapi_Location_t *locations);
typedef void (*zvapi_Loc_Geofence_Breach_Cb)(zvapi_Geofence_Breach_Notification_t breach);
typedef void (*zvapi_Loc_Gnss_Data_Cb)(zvapi_Gnss_Data_t data);
typedef void (*zvapi_Loc_Meta_Data_Cb)(zvapi_Meta_Data_t meta);
typedef void (*zvapi_Loc_Nmea_Cb)(zvapi_Gnss_Nmea_t nmea);

typedef struct zvapi_Loc_Callbacks_t {
    /* With 32-bit pointers this word and the ten callbacks take 4 + 10 * 4 = 44 bytes, and the
       reserved pointer makes 48, the two module sizes given below. On a 64-bit host the struct is
       larger, so its sizeof can't stand for a module's record. */
    size_t size;
    zvapi_Loc_Capabilities_Cb capabilitiesCb;
    zvapi_Loc_Response_Cb responseCb;
    zvapi_Loc_Collective_Response_Cb collectiveResponseCb;
    zvapi_Loc_Tracking_Cb trackingCb;
    zvapi_Loc_Batching_Cb batchingCb;
    zvapi_Loc_Geofence_Breach_Cb geofenceBreachCb;
    zvapi_Loc_Single_Shot_Cb singleShotCb;
    zvapi_Loc_Gnss_Data_Cb gnssDataCb;
    zvapi_Loc_Meta_Data_Cb gnssMetaDataCb;
    zvapi_Loc_Nmea_Cb gnssNmeaCb;
    void *reserved;                    /* left null */
} zvapi_Loc_Callbacks_t;

/* Geofence options and area. */
typedef struct zvapi_Geofence_Option_t {
    uint32_t size;
    uint16_t breachTypeMask;
    /* Mind the units: this is in milliseconds, while dwellTime below is in seconds. */
    uint32_t responsiveness;           /* ms */
    uint32_t dwellTime;                /* s */
} zvapi_Geofence_Option_t;

typedef struct zvapi_Geofence_Info_t {
    uint32_t size;
    double latitude;
    double longitude;
    double radius;                     /* m */
} zvapi_Geofence_Info_t;

/* A single shot: power level (0 high, 1 low, 2 medium), accuracy (1 low,
 * 2 medium, 3 high, 0 unknown) and time-out (0: the system's). */
typedef struct zvapi_Single_Shot_Request_t {
    uint32_t size;
    uint8_t powerLevel;
    uint8_t accuracyLevel;
    uint32_t timeout;                  /* ms */
} zvapi_Single_Shot_Request_t;

typedef struct zvapi_Loc_Options_t {
    /* A size_t here, not the uint32_t of the other option records, so the struct takes 16 bytes
       with 32-bit pointers and 24 with 64-bit ones. */
    size_t size;
    uint32_t minInterval;              /* ms */
    uint32_t minDistance;              /* m */
    uint8_t accuracyLevel;             /* tracking only */
} zvapi_Loc_Options_t;

/* The callback record a module passes: the size word and ten 32-bit
 * callbacks, 44 bytes (at most 48 taken). */
#define ZVAPI_MODULE_CALLBACKS_SIZE 44u
#define ZVAPI_MODULE_CALLBACKS_MAX 48u

/* Each: 0 or an error code. */
int zvapi_Loc_Init(zvapi_Loc_Client_Id *client, const zvapi_Loc_Callbacks_t *callbacks);
int zvapi_Loc_Deinit(zvapi_Loc_Client_Id client);
int zvapi_Loc_Set_User_Buffer(zvapi_Loc_Client_Id client, uint8_t *buffer, size_t size);
int zvapi_Loc_Get_Best_Available_Position(zvapi_Loc_Client_Id client, uint32_t *session_id);
int zvapi_Loc_Get_Single_Shot(zvapi_Loc_Client_Id client, uint32_t power_level, uint32_t *session_id);
int zvapi_Loc_Start_Tracking(zvapi_Loc_Client_Id client, const zvapi_Loc_Options_t *options, uint32_t *session_id);
int zvapi_Loc_Stop_Tracking(zvapi_Loc_Client_Id client, uint32_t session_id);
/* Needs the session id that zvapi_Loc_Start_Tracking gave; the session goes on under the same id. */
int zvapi_Loc_Update_Tracking_Options(zvapi_Loc_Client_Id client, uint32_t session_id,
                                      const zvapi_Loc_Options_t *options);
int zvapi_Loc_Get_Single_Shot_V2(zvapi_Loc_Client_Id client, const zvapi_Single_Shot_Request_t *request,
                                 uint32_t *session_id);
int zvapi_Loc_Cancel_Single_Shot(zvapi_Loc_Client_Id client, uint32_t session_id);
int zvapi_Loc_Start_Batching(zvapi_Loc_Client_Id client, const zvapi_Loc_Options_t *options, uint32_t *session_id);
int zvapi_Loc_Stop_Batching(zvapi_Loc_Client_Id client, uint32_t session_id);
int zvapi_Loc_Update_Batching_Options(zvapi_Loc_Client_Id client, uint32_t session_id,
                                      const zvapi_Loc_Options_t *options);
int zvapi_Loc_Get_Batched_Locations(zvapi_Loc_Client_Id client, uint32_t session_id, size_t count);
/* *ids_out: count new geofence ids, valid until the next add. */
int zvapi_Loc_Add_Geofences(zvapi_Loc_Client_Id client, size_t count, const zvapi_Geofence_Option_t *options,
                            const zvapi_Geofence_Info_t *data, uint32_t **ids_out);
int zvapi_Loc_Remove_Geofences(zvapi_Loc_Client_Id client, size_t count, const uint32_t *ids);
int zvapi_Loc_Modify_Geofences(zvapi_Loc_Client_Id client, size_t count, const uint32_t *ids,
                               const zvapi_Geofence_Option_t *options);
int zvapi_Loc_Pause_Geofences(zvapi_Loc_Client_Id client, size_t count, const uint32_t *ids);
int zvapi_Loc_Resume_Geofences(zvapi_Loc_Client_Id client, size_t count, const uint32_t *ids);
int zvapi_Loc_Start_Get_Gnss_Data(zvapi_Loc_Client_Id client, uint32_t *session_id);
int zvapi_Loc_Stop_Get_Gnss_Data(zvapi_Loc_Client_Id client, uint32_t session_id);
/* Gives only a session id; the time itself has its place in zvapi_Meta_Data_t. */
int zvapi_Loc_Get_Backoff_Time(zvapi_Loc_Client_Id client, uint32_t *session_id);
/* Not supported: 9. */
int zvapi_Loc_Start_Motion_Tracking(zvapi_Loc_Client_Id client);
int zvapi_Loc_Stop_Motion_Tracking(zvapi_Loc_Client_Id client);

#ifdef __cplusplus
}
#endif
