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

typedef uint32_t zvapi_Loc_Client_Id;

/* Results and callback error codes. */
#define ZVAPI_LOCATION_ERROR_SUCCESS 0
#define ZVAPI_LOCATION_ERROR_GENERAL_FAILURE 1
#define ZVAPI_LOCATION_ERROR_TIMEOUT 10
#define ZVAPI_LOCATION_ERROR_BEST_AVAIL_POS_INVALID 13

/* Location flags. */
#define ZVAPI_LOCATION_HAS_LAT_LONG_BIT 0x1u
#define ZVAPI_LOCATION_HAS_ALTITUDE_BIT 0x2u
#define ZVAPI_LOCATION_HAS_SPEED_BIT 0x4u
#define ZVAPI_LOCATION_HAS_BEARING_BIT 0x8u
#define ZVAPI_LOCATION_HAS_ACCURACY_BIT 0x10u
#define ZVAPI_LOCATION_HAS_VERTICAL_ACCURACY_BIT 0x20u
#define ZVAPI_LOCATION_BEST_AVAIL_POS_BIT 0x200u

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

typedef void (*zvapi_Loc_Capabilities_Cb)(uint32_t capabilities);
typedef void (*zvapi_Loc_Response_Cb)(uint32_t err, uint32_t id);
typedef void (*zvapi_Loc_Collective_Response_Cb)(size_t count, uint32_t *errs, uint32_t *ids);
typedef void (*zvapi_Loc_Tracking_Cb)(zvapi_Location_t location);
typedef void (*zvapi_Loc_Single_Shot_Cb)(zvapi_Location_t location, uint32_t err);
typedef void (*zvapi_Loc_Other_Cb)(void);

typedef struct zvapi_Loc_Callbacks_t {
    size_t size;
    zvapi_Loc_Capabilities_Cb capabilitiesCb;
    zvapi_Loc_Response_Cb responseCb;
    zvapi_Loc_Collective_Response_Cb collectiveResponseCb;
    zvapi_Loc_Tracking_Cb trackingCb;
    zvapi_Loc_Other_Cb batchingCb;
    zvapi_Loc_Other_Cb geofenceBreachCb;
    zvapi_Loc_Single_Shot_Cb singleShotCb;
    zvapi_Loc_Other_Cb gnssDataCb;
} zvapi_Loc_Callbacks_t;

typedef struct zvapi_Loc_Options_t {
    size_t size;
    uint32_t minInterval;              /* ms */
    uint32_t minDistance;              /* m */
} zvapi_Loc_Options_t;

/* Each: 0 or an error code. */
int zvapi_Loc_Init(zvapi_Loc_Client_Id *client, const zvapi_Loc_Callbacks_t *callbacks);
int zvapi_Loc_Deinit(zvapi_Loc_Client_Id client);
int zvapi_Loc_Set_User_Buffer(zvapi_Loc_Client_Id client, uint8_t *buffer, size_t size);
int zvapi_Loc_Get_Best_Available_Position(zvapi_Loc_Client_Id client, uint32_t *session_id);
int zvapi_Loc_Get_Single_Shot(zvapi_Loc_Client_Id client, uint32_t power_level, uint32_t *session_id);
int zvapi_Loc_Start_Tracking(zvapi_Loc_Client_Id client, const zvapi_Loc_Options_t *options, uint32_t *session_id);
int zvapi_Loc_Stop_Tracking(zvapi_Loc_Client_Id client, uint32_t session_id);
int zvapi_Loc_Update_Tracking_Options(zvapi_Loc_Client_Id client, uint32_t session_id,
                                      const zvapi_Loc_Options_t *options);

#ifdef __cplusplus
}
#endif
