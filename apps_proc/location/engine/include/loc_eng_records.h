/*
 * The records the location engine interface hands to its adapters: the
 * location record clients receive, its extended form, and the satellite
 * report.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Flags of LocPositionRecord. */
#define LOC_POSITION_HAS_LAT_LONG 0x0001u
#define LOC_POSITION_HAS_ALTITUDE 0x0002u
#define LOC_POSITION_HAS_SPEED 0x0004u
#define LOC_POSITION_HAS_BEARING 0x0008u
#define LOC_POSITION_HAS_ACCURACY 0x0010u
#define LOC_POSITION_HAS_VERT_ACCURACY 0x0020u
#define LOC_POSITION_HAS_SPEED_ACCURACY 0x0040u
#define LOC_POSITION_HAS_BEARING_ACCURACY 0x0080u
#define LOC_POSITION_HAS_ALTITUDE_MSL 0x0100u

/* The 72-byte position record of the location clients. */
typedef struct LocPositionRecord {
    uint32_t size;   /* 72 */
    uint16_t flags;
    uint64_t timestamp;   /* ms since 1970 */
    double latitude;
    double longitude;
    double altitude;
    double altitudeMeanSeaLevel;
    float speed;
    float bearing;
    float accuracy;
    float verticalAccuracy;
    float speedAccuracy;
    float bearingAccuracy;
} LocPositionRecord;

/* Flags of PositionExtraRecord. */
#define POSITION_EXTRA_HAS_DOP 0x0001u
#define POSITION_EXTRA_HAS_ALTITUDE_MEAN_SEA_LEVEL 0x0002u
#define POSITION_EXTRA_HAS_MAG_DEV 0x0004u
#define POSITION_EXTRA_HAS_VERT_UNC 0x0010u
#define POSITION_EXTRA_HAS_SPEED_UNC 0x0020u
#define POSITION_EXTRA_HAS_BEARING_UNC 0x0040u
#define POSITION_EXTRA_HAS_HOR_RELIABILITY 0x0080u
#define POSITION_EXTRA_HAS_VERT_RELIABILITY 0x0100u
#define POSITION_EXTRA_HAS_HOR_ELIP_UNC_MAJOR 0x0200u
#define POSITION_EXTRA_HAS_HOR_ELIP_UNC_MINOR 0x0400u
#define POSITION_EXTRA_HAS_HOR_ELIP_UNC_AZIMUTH 0x0800u
#define POSITION_EXTRA_HAS_GNSS_SV_USED_DATA 0x1000u
#define POSITION_EXTRA_HAS_NAV_SOLUTION_MASK 0x2000u
#define POSITION_EXTRA_HAS_POS_TECH_MASK 0x4000u

/* The 128-byte extended position record. */
typedef struct PositionExtraRecord {
    uint32_t flags;
    float pdop;
    float hdop;
    float vdop;
    float altitudeMeanSeaLevel;
    float magneticDeviation;
    float vert_unc;
    float speed_unc;
    float bearing_unc;
    uint32_t horizontal_reliability;
    uint32_t vertical_reliability;
    float horUncEllipseSemiMajor;
    float horUncEllipseSemiMinor;
    float horUncEllipseOrientAzimuth;
    uint32_t gpsSvUsedMask;       /* bit id - 1 */
    uint32_t gloSvUsedMask;       /* bit id - 65 */
    uint64_t bdsSvUsedMask;       /* bit id - 201 */
    uint64_t galSvUsedMask;       /* bit id - 301 */
    uint32_t qzssSvUsedMask;      /* bit id - 193 */
    uint32_t navSolutionMask;
    uint32_t tech_mask;
    uint32_t flags2;              /* 0x4 differential age, 0x8 reference station */
    float differentialAge;        /* s */
    uint16_t refStationId;
    uint8_t reserved[26];
} PositionExtraRecord;

/* Constellations of the satellite report. */
#define LOC_GNSS_CONSTELLATION_UNKNOWN 0u
#define LOC_GNSS_CONSTELLATION_GPS 1u
#define LOC_GNSS_CONSTELLATION_SBAS 2u
#define LOC_GNSS_CONSTELLATION_GLONASS 3u
#define LOC_GNSS_CONSTELLATION_QZSS 4u
#define LOC_GNSS_CONSTELLATION_BEIDOU 5u
#define LOC_GNSS_CONSTELLATION_GALILEO 6u

/* Satellites a report carries at most. */
#define LOC_GNSS_MAX_SVS 79u

typedef struct LocGnssSvInfo {
    uint32_t size;   /* 36 */
    int16_t svid;
    uint8_t constellation;
    uint8_t flags;
    float c_n0_dbhz;
    float elevation;
    float azimuth;
    float carrier_frequency;   /* Hz */
    uint32_t gnssSignalTypeMask;
    uint8_t usedInFix;
    uint8_t reserved[7];
} LocGnssSvInfo;

/* The 2892-byte satellite report. */
typedef struct LocGnssSvStatus {
    uint32_t size;   /* 2892 */
    uint32_t num_svs;   /* at most LOC_GNSS_MAX_SVS */
    LocGnssSvInfo gnss_sv_list[LOC_GNSS_MAX_SVS + 1];
    uint32_t reserved;
} LocGnssSvStatus;

/* Statuses of a reported location. */
#define LOC_REPORT_STATUS_SUCCESS 0
#define LOC_REPORT_STATUS_INTERMEDIATE 1

#ifdef __cplusplus
static_assert(sizeof(LocPositionRecord) == 72);
static_assert(sizeof(PositionExtraRecord) == 128);
static_assert(sizeof(LocGnssSvInfo) == 36);
static_assert(sizeof(LocGnssSvStatus) == 2892);
}
#endif
