/*
 * Location service (service 0x50, IDL 2.4): the numbers of the messages the
 * location services exchange with the modem's location engine. Included by
 * zvmi_service_ids.h.
 *
 * Every request is answered by a response carrying only the result TLV;
 * the answer of a synchronous request then arrives as an indication of the
 * request's id, whose first TLV is its status. Events arrive as
 * indications when their bit is in the client's registered event mask.
 */
#pragma once

#define ZVMI_LOC_SERVICE_ID 0x50u
#define ZVMI_LOC_IDL_MAJOR 2u
#define ZVMI_LOC_IDL_MINOR 4u
#define ZVMI_LOC_LIBRARY_VERSION 6u
#define ZVMI_LOC_INSTANCE 0u
#define ZVMI_LOC_MAX_MSG_LEN 4301u

/* Requests (each answered with the result TLV; see the top). */
#define ZVMI_LOC_REQ_32 0x20u                   /* 4-byte record */
#define ZVMI_LOC_REG_EVENTS_REQ 0x21u           /* 0x01: u64 event mask; 0x10: optional u32 client kind */
#define ZVMI_LOC_START_REQ 0x22u                /* 0x01: u8 session id; 0x10..0x16 below */
#define ZVMI_LOC_STOP_REQ 0x23u                 /* 0x01: u8 session id */
#define ZVMI_LOC_REQ_41 0x29u                   /* no payload */
#define ZVMI_LOC_REQ_42 0x2Au                   /* no payload */
#define ZVMI_LOC_QUERY_SERVERS_REQ 0x2Bu        /* no payload */
#define ZVMI_LOC_REQ_44 0x2Cu                   /* no payload */
#define ZVMI_LOC_INJECT_TIME_REQ 0x2Du
#define ZVMI_LOC_INJECT_POSITION_REQ 0x2Eu
#define ZVMI_LOC_SET_WWAN_POSITIONING_REQ 0x2Fu /* one byte */
#define ZVMI_LOC_REQ_48 0x30u                   /* no payload */
#define ZVMI_LOC_REQ_49 0x31u                   /* no payload */
#define ZVMI_LOC_REQ_50 0x32u
#define ZVMI_LOC_REQ_51 0x33u
#define ZVMI_LOC_ADD_GEOFENCE_REQ 0x36u
#define ZVMI_LOC_DELETE_GEOFENCE_REQ 0x37u
#define ZVMI_LOC_BEST_AVAILABLE_POS_REQ 0x38u
#define ZVMI_LOC_REQ_57 0x39u
#define ZVMI_LOC_GET_BATCH_SIZE_REQ 0x3Cu
#define ZVMI_LOC_START_BATCHING_REQ 0x3Du
#define ZVMI_LOC_READ_BATCH_REQ 0x3Fu
#define ZVMI_LOC_STOP_BATCHING_REQ 0x40u
#define ZVMI_LOC_RELEASE_BATCH_REQ 0x41u
#define ZVMI_LOC_WWAN_FIX_REQ 0x42u
#define ZVMI_LOC_REQ_67 0x43u
#define ZVMI_LOC_SET_ASSIST_CONFIG_REQ 0x44u
#define ZVMI_LOC_REQ_69 0x45u
#define ZVMI_LOC_REQ_70 0x46u
#define ZVMI_LOC_START_DISTANCE_REQ 0x47u
#define ZVMI_LOC_STOP_DISTANCE_REQ 0x4Au
#define ZVMI_LOC_REQ_76 0x4Cu
#define ZVMI_LOC_DELETE_AIDING_REQ 0x4Du
#define ZVMI_LOC_INJECT_ASSIST_DATA_REQ 0x4Eu
#define ZVMI_LOC_INJECT_PCID_REQ 0x4Fu
#define ZVMI_LOC_SUPPORTED_FEATURES_REQ 0x50u
#define ZVMI_LOC_QUERY_ASSIST_INFO_REQ 0x51u
#define ZVMI_LOC_WPN_SUMMARY_REQ 0x55u
#define ZVMI_LOC_INJECT_ASSIST_TDATA_REQ 0x56u
#define ZVMI_LOC_REQ_89 0x59u
#define ZVMI_LOC_WPN_LIST_REQ 0x5Eu
#define ZVMI_LOC_BACKOFF_TIME_REQ 0x61u
#define ZVMI_LOC_ENERGY_CONSUMED_REQ 0x62u      /* no payload */

/* Event indications and the bit of the registered event mask that lets
 * each through (0: always sent). */
#define ZVMI_LOC_POSITION_REPORT_IND 0x24u      /* mask 0x1 */
#define ZVMI_LOC_SV_INFO_IND 0x63u              /* mask 0x2 */
#define ZVMI_LOC_NMEA_IND 0x60u                 /* mask 0x4 */
#define ZVMI_LOC_TIME_REQUEST_IND 0x25u         /* mask 0x8 */
#define ZVMI_LOC_SERVER_REQUEST_IND 0x26u       /* mask 0x10 */
#define ZVMI_LOC_EVENT_39_IND 0x27u             /* mask 0x40 */
#define ZVMI_LOC_EVENT_40_IND 0x28u             /* mask 0x80 */
#define ZVMI_LOC_EVENT_52_IND 0x34u             /* mask 0x100 */
#define ZVMI_LOC_GEOFENCE_BREACH_IND 0x35u      /* mask 0x200 */
#define ZVMI_LOC_BATCH_FULL_IND 0x3Eu           /* mask 0x400 */
#define ZVMI_LOC_POSITION_ESTIMATE_IND 0x48u    /* mask 0 */
#define ZVMI_LOC_EVENT_75_IND 0x4Bu             /* mask 0x4000 */
#define ZVMI_LOC_WPN_SERVICE_REQUEST_IND 0x54u  /* mask 0x10000 */

/* 0x2D time: u64 ms since 1970 at 0, u32 uncertainty ms at 8; 16 bytes. */

#define ZVMI_LOC_MASK_POSITION_REPORT 0x1ull
#define ZVMI_LOC_MASK_SV_INFO 0x2ull
#define ZVMI_LOC_MASK_NMEA 0x4ull

/* TLVs of every message. */
#define ZVMI_LOC_TLV_RECORD 0x01u        /* a request not listed below: its record's bytes as they lie */
#define ZVMI_LOC_TLV_STATUS 0x01u        /* response indications: u32 status, 0 success */
#define ZVMI_LOC_TLV_EVENT_WORD 0x01u    /* events not listed below: their first u32 */

/* 0x21 register events. */
#define ZVMI_LOC_TLV_EVENT_MASK 0x01u    /* u64 */
#define ZVMI_LOC_TLV_CLIENT_KIND 0x10u   /* optional u32 */
/* 0x22 start, 0x23 stop. */
#define ZVMI_LOC_TLV_SESSION_ID 0x01u    /* u8 */
#define ZVMI_LOC_TLV_RECURRENCE 0x10u    /* optional u32: 1 periodic, 2 single */
#define ZVMI_LOC_TLV_ACCURACY 0x11u      /* optional u32: 1 low, 2 medium, 3 high */
#define ZVMI_LOC_TLV_INTERMEDIATE 0x12u  /* optional u32: 1 intermediate reports on */
#define ZVMI_LOC_TLV_CONFIG 0x13u        /* optional u32 */
#define ZVMI_LOC_TLV_MIN_INTERVAL 0x14u  /* optional u32 ms between reports */
#define ZVMI_LOC_TLV_REPORT_INTERVAL 0x15u /* optional u32 ms */
#define ZVMI_LOC_TLV_TIMEOUT 0x16u       /* optional u32 ms of a single fix */
#define ZVMI_LOC_RECURRENCE_PERIODIC 1u
#define ZVMI_LOC_RECURRENCE_SINGLE 2u

/* 0x24 position report. Floats and doubles go as their IEEE bytes,
 * little-endian. */
#define ZVMI_LOC_TLV_SESSION_STATUS 0x01u  /* u32: 0 success, 1 in progress, 2, 3, 8 failures */
#define ZVMI_LOC_TLV_POS_SESSION_ID 0x02u  /* u8 */
#define ZVMI_LOC_TLV_LATITUDE 0x10u        /* optional f64 degrees */
#define ZVMI_LOC_TLV_LONGITUDE 0x11u       /* optional f64 degrees */
#define ZVMI_LOC_TLV_HOR_UNC_CIRCULAR 0x12u /* optional f32 m */
#define ZVMI_LOC_TLV_HOR_CONFIDENCE 0x13u  /* optional u8 percent */
#define ZVMI_LOC_TLV_HOR_UNC_MINOR 0x14u   /* optional f32 m, ellipse semi-minor axis */
#define ZVMI_LOC_TLV_HOR_UNC_MAJOR 0x15u   /* optional f32 m, ellipse semi-major axis */
#define ZVMI_LOC_TLV_SPEED 0x16u           /* optional f32 m/s */
#define ZVMI_LOC_TLV_ALTITUDE 0x17u        /* optional f32 m above the ellipsoid */
#define ZVMI_LOC_TLV_ALTITUDE_MSL 0x18u    /* optional f32 m above mean sea level */
#define ZVMI_LOC_TLV_VERT_UNC 0x19u        /* optional f32 m */
#define ZVMI_LOC_TLV_SPEED_UNC 0x1Au       /* optional f32 m/s */
#define ZVMI_LOC_TLV_HEADING 0x1Bu         /* optional f32 degrees */
#define ZVMI_LOC_TLV_HEADING_UNC 0x1Cu     /* optional f32 degrees */
#define ZVMI_LOC_TLV_TIMESTAMP_UTC 0x1Du   /* optional u64 ms since 1970 */
#define ZVMI_LOC_TLV_SV_USED 0x1Eu         /* optional {u8 count, count x u16 satellite id}, at most 80 */
#define ZVMI_LOC_TLV_TECHNOLOGY 0x1Fu      /* optional u32 technology mask */
#define ZVMI_LOC_TLV_NAV_SOLUTION 0x20u    /* optional u32 navigation solution mask */
#define ZVMI_LOC_TLV_DOP 0x21u             /* optional {f32 position, f32 horizontal, f32 vertical} */
#define ZVMI_LOC_TLV_MAGNETIC_DEV 0x22u    /* optional f32 degrees */
#define ZVMI_LOC_TLV_HOR_RELIABILITY 0x23u /* optional u32 */
#define ZVMI_LOC_TLV_VERT_RELIABILITY 0x24u /* optional u32 */
#define ZVMI_LOC_TLV_ELLIPSE_AZIMUTH 0x25u /* optional f32 degrees */
#define ZVMI_LOC_TLV_EXT_SV_USED 0x26u     /* optional {u8 count, count x u16}, at most 176 */
#define ZVMI_LOC_SV_USED_MAX 80u
#define ZVMI_LOC_EXT_SV_USED_MAX 176u

/* 0x60 NMEA: the sentence, or a longer one in the expanded TLV. */
#define ZVMI_LOC_TLV_NMEA 0x01u            /* characters, at most 200 */
#define ZVMI_LOC_TLV_NMEA_EXPANDED 0x10u   /* optional characters, at most 4095 */
#define ZVMI_LOC_NMEA_MAX 200u
#define ZVMI_LOC_NMEA_EXPANDED_MAX 4095u

/* 0x63 satellites. */
#define ZVMI_LOC_TLV_ALTITUDE_ASSUMED 0x10u /* optional u8 */
#define ZVMI_LOC_TLV_SV_LIST 0x11u         /* optional {u8 count, count x satellite}, at most 80; a satellite:
                                              {u32 valid mask, u32 system, u16 id, u8 health, u8 GLONASS
                                              frequency number, u32 status, u32 flags, f32 elevation, f32
                                              azimuth, f32 carrier-to-noise, u64 signal type, u8 used in fix} */
#define ZVMI_LOC_SV_LIST_MAX 80u
#define ZVMI_LOC_SV_WIRE_LEN 41u
/* Satellite systems. */
#define ZVMI_LOC_SYSTEM_GPS 1u
#define ZVMI_LOC_SYSTEM_GALILEO 2u
#define ZVMI_LOC_SYSTEM_SBAS 3u
#define ZVMI_LOC_SYSTEM_COMPASS 4u
#define ZVMI_LOC_SYSTEM_GLONASS 5u
#define ZVMI_LOC_SYSTEM_BDS 6u
#define ZVMI_LOC_SYSTEM_QZSS 7u
/* Signal types. */
#define ZVMI_LOC_SIGNAL_GPS_L1CA 0x1ull
#define ZVMI_LOC_SIGNAL_GLONASS_G1 0x10ull

/* 0x54 terrestrial-positioning service request (event): the client
 * information record of 624 bytes as it lies. */
#define ZVMI_LOC_TLV_WPN_CLIENT_INFO 0x01u
#define ZVMI_LOC_WPN_CLIENT_INFO_LEN 624u
#define ZVMI_LOC_MASK_WPN_SERVICE_REQUEST 0x10000ull
/* 0x55 indication: the serving cells {u8 count, count x cell}, at most 12;
 * a cell: {u32 air interface, u32 id1, u32 id2, u32 id3, u32 id4}. */
#define ZVMI_LOC_TLV_WPN_SERVING 0x10u
#define ZVMI_LOC_WPN_SERVING_MAX 12u
#define ZVMI_LOC_WPN_CELL_WIRE_LEN 20u
/* 0x5E indication: the observed base stations {u8 count, count x
 * observation}, at most 10; an observation: {u32 flags (the record's
 * validity bits), cell, u16 GPS week, u32 GPS ms, f64 latitude, f64
 * longitude, f32 horizontal uncertainty, f32 altitude, f32 altitude
 * uncertainty}. */
#define ZVMI_LOC_TLV_WPN_OBSERVED 0x10u
#define ZVMI_LOC_WPN_OBSERVED_MAX 10u
#define ZVMI_LOC_WPN_OBS_WIRE_LEN 58u
/* 0x56 request: the 1,080-byte result record (ZVMI_LOC_TLV_RECORD). */
#define ZVMI_LOC_WPN_RESULT_LEN 1080u

/* 0x2F request: one byte. The engine switches terrestrial positioning only
 * when the four guard bytes below came in this order right before the
 * switch byte (1 on, 0 off). */
#define ZVMI_LOC_WWAN_GUARD_0 0xA5u
#define ZVMI_LOC_WWAN_GUARD_1 0x5Au
#define ZVMI_LOC_WWAN_GUARD_2 0xC3u
#define ZVMI_LOC_WWAN_GUARD_3 0x3Cu

/* 0x4D request (36-byte record): aiding data to delete. u8 everything at 0
 * (the masks then unused); u8 valid flags at 1, 2, 3 of the u32 masks at 4
 * (GNSS data, bits 0x1..0x800), 8 (common data, bits 0x1..0x10) and 12
 * (constellations, bits 0x1..0x10); u8 valid at 16 of the u32 satellite
 * mask at 20 (bit n: satellite data of slot n, 1023 every slot). */
#define ZVMI_LOC_AIDING_ALL_AT 0u
#define ZVMI_LOC_AIDING_GNSS_AT 4u
#define ZVMI_LOC_AIDING_COMMON_AT 8u
#define ZVMI_LOC_AIDING_CONSTELLATION_AT 12u
#define ZVMI_LOC_AIDING_SV_VALID_AT 16u
#define ZVMI_LOC_AIDING_SV_AT 20u
#define ZVMI_LOC_AIDING_LEN 36u

/* 0x36 request (72-byte record): a circular geofence. u32 transaction id
 * at 0; u32 breach mask at 4 (1 enter, 2 exit); u8 include the position
 * at 8; u32 confidence at 12 (1 low, 2 medium, 3 high); u8 valid at 16 of
 * the u32 responsiveness class at 20; u32 responsiveness in seconds at
 * 24; u8 valid at 28 of the u32 dwell time in seconds at 32 and the u32
 * dwell mask at 36 (1 inside, 2 outside); f64 latitude at 40, f64
 * longitude at 48, f64 radius in metres at 56. */
#define ZVMI_LOC_GEOFENCE_TXN_AT 0u
#define ZVMI_LOC_GEOFENCE_BREACH_MASK_AT 4u
#define ZVMI_LOC_GEOFENCE_CONFIDENCE_AT 12u
#define ZVMI_LOC_GEOFENCE_RESPONSIVENESS_AT 20u
#define ZVMI_LOC_GEOFENCE_SECONDS_AT 24u
#define ZVMI_LOC_GEOFENCE_DWELL_VALID_AT 28u
#define ZVMI_LOC_GEOFENCE_DWELL_AT 32u
#define ZVMI_LOC_GEOFENCE_DWELL_MASK_AT 36u
#define ZVMI_LOC_GEOFENCE_LATITUDE_AT 40u
#define ZVMI_LOC_GEOFENCE_LONGITUDE_AT 48u
#define ZVMI_LOC_GEOFENCE_RADIUS_AT 56u
#define ZVMI_LOC_GEOFENCE_LEN 72u
/* 0x36 indication: the status, then optional u32 transaction id and u32
 * geofence id. */
#define ZVMI_LOC_TLV_GEOFENCE_TXN 0x10u
#define ZVMI_LOC_TLV_GEOFENCE_ID 0x11u
/* 0x37 request (8-byte record): u32 geofence id at 0, u32 transaction id
 * at 4. */
/* 0x35 breach (event): u32 geofence id, u32 breach type (1 enter, 2 exit),
 * then the position where it happened, each field optional: u64 UTC ms,
 * f64 latitude, f64 longitude (degrees, or in units of 180 / 2^25 degrees
 * beyond 90 and 180), f32 horizontal uncertainty along one axis, f32
 * altitude, f32 speed, f32 heading, f32 horizontal uncertainty along the
 * other axis. */
#define ZVMI_LOC_TLV_BREACH_ID 0x01u
#define ZVMI_LOC_TLV_BREACH_TYPE 0x02u
#define ZVMI_LOC_TLV_BREACH_TIME 0x10u
#define ZVMI_LOC_TLV_BREACH_LATITUDE 0x11u
#define ZVMI_LOC_TLV_BREACH_LONGITUDE 0x12u
#define ZVMI_LOC_TLV_BREACH_HOR_UNC 0x13u
#define ZVMI_LOC_TLV_BREACH_ALTITUDE 0x14u
#define ZVMI_LOC_TLV_BREACH_SPEED 0x15u
#define ZVMI_LOC_TLV_BREACH_HEADING 0x16u
#define ZVMI_LOC_TLV_BREACH_HOR_UNC_2 0x17u
#define ZVMI_LOC_MASK_GEOFENCE_BREACH 0x200ull

/* Errors of a refused request (the result TLV's error). */
#define ZVMI_LOC_ERR_MALFORMED 1u
#define ZVMI_LOC_ERR_INVALID_ARG 48u
#define ZVMI_LOC_ERR_NO_EFFECT 23u
#define ZVMI_LOC_ERR_NOT_SUPPORTED 94u

/* Answers that carry more than their status: TLV 0x01 the u32 status,
 * TLV 0x02 the rest of the answer's record as it lies (from byte 4). */
#define ZVMI_LOC_TLV_ANSWER 0x02u

/* 0x38 best available position (request: a zero word) and the 0x42
 * answer of a network fix (request: u32 transaction number). The
 * position in the record of both answers, from byte 8: u8 valid at 8 of
 * f64 latitude at 16; u8 valid at 24 of f64 longitude at 32; u8 valid at
 * 40 of f32 circular horizontal uncertainty at 44; u8 valid at 48 of u8
 * confidence at 49; u8 valid at 50 of u64 UTC ms at 56; u8 valid at 64 of
 * f32 altitude at 68; u8 valid at 72 of f32 vertical uncertainty at 76. */
#define ZVMI_LOC_FIX_AT 8u
#define ZVMI_LOC_FIX_LAT_AT 16u
#define ZVMI_LOC_FIX_LON_AT 32u
#define ZVMI_LOC_FIX_UNC_AT 44u
#define ZVMI_LOC_FIX_CONFIDENCE_AT 49u
#define ZVMI_LOC_FIX_TIME_AT 56u
#define ZVMI_LOC_FIX_ALT_AT 68u
#define ZVMI_LOC_FIX_VERT_UNC_AT 76u
#define ZVMI_LOC_FIX_LEN 80u
#define ZVMI_LOC_BEST_POSITION_IND_LEN 2232u
#define ZVMI_LOC_WWAN_FIX_IND_LEN 160u

/* Batching. 0x3C request (16 bytes): u32 transaction at 0, u32 requested
 * size at 4; its answer: u8 valid at 4 of the u32 size granted at 8.
 * 0x3D request (40 bytes): u8 valid at 0 of u32 minimum interval (ms) at
 * 4; u8 valid at 8 of u32 minimum distance (m) at 12; u8 valid at 16 of
 * u32 accuracy level at 20; u8 valid at 24 of u32 flags at 28; u32
 * request id at 32; u32 value at 36. 0x3F request (16 bytes): u32 number
 * to read at 0, u32 transaction at 4; its answer: u8 valid at 4 of the u32
 * count at 8 of the entries at 16 (at most five of 96 bytes). 0x40
 * request (20 bytes): u32 request id at 0. 0x41 request (12 bytes): u32 1
 * at 0. 0x3E batch full (event): u32 entries buffered at 0. */
#define ZVMI_LOC_BATCH_SIZE_AT 8u
#define ZVMI_LOC_BATCH_COUNT_AT 8u
#define ZVMI_LOC_BATCH_ENTRIES_AT 16u
#define ZVMI_LOC_BATCH_READ_MAX 5u
#define ZVMI_LOC_BATCH_ENTRY_LEN 96u
#define ZVMI_LOC_BATCH_READ_IND_LEN 504u
/* A batch entry: u32 valid bits at 0; f64 latitude at 8, longitude at 16;
 * f32 horizontal uncertainty at 24, speed at 28, altitude at 32, heading at
 * 36; u64 UTC ms at 40. */
#define ZVMI_LOC_BATCH_HAS_LATITUDE 0x1u
#define ZVMI_LOC_BATCH_HAS_LONGITUDE 0x2u
#define ZVMI_LOC_BATCH_HAS_HOR_UNC 0x4u
#define ZVMI_LOC_BATCH_HAS_SPEED 0x8u
#define ZVMI_LOC_BATCH_HAS_ALTITUDE 0x10u
#define ZVMI_LOC_BATCH_HAS_HEADING 0x20u
#define ZVMI_LOC_BATCH_HAS_TIME 0x40u

/* 0x4E assistance data in parts (1,044-byte record): u32 total length at
 * 0, u32 total parts at 4, u32 part number (from 1) at 8, u32 part length
 * at 12, the part's bytes at 16 (at most 1,024); its answer: u8 valid at 4
 * of the u16 part number taken at 8. */
#define ZVMI_LOC_ASSIST_PART_MAX 1024u
#define ZVMI_LOC_ASSIST_DATA_AT 16u
#define ZVMI_LOC_ASSIST_PART_ANSWER_AT 8u

/* 0x26 server request (event, the 784-byte record as it lies): the u32
 * server count at 0 (may exceed 3); the names of the first three from 4,
 * 256 bytes each (zero-terminated). */
#define ZVMI_LOC_SERVER_REQUEST_LEN 784u
#define ZVMI_LOC_SERVER_NAME_LEN 256u
#define ZVMI_LOC_SERVERS_MAX 3u
#define ZVMI_LOC_MASK_BATCH_FULL 0x400ull
#define ZVMI_LOC_MASK_SERVER_REQUEST 0x10ull
#define ZVMI_LOC_MASK_TIME_REQUEST 0x8ull

/* 0x47 distance tracking (28-byte record): u32 request id at 0, u32
 * minimum distance (m) at 4, u8 valid at 8 of the u32 minimum interval in
 * seconds at 12, u32 flags at 16; 0x4A its end (1 byte): the request id.
 * Their answers: the status, then the u32 request id taken at 4. */
#define ZVMI_LOC_DISTANCE_ID_ANSWER_AT 4u
/* 0x61 back-off (request: u32 1); its answer: u8 valid at 4 of the u32
 * back-off time (s) at 8, u8 valid at 12 of the u32 distance to the
 * nearest geofence (m) at 16. */
#define ZVMI_LOC_BACKOFF_AT 8u
#define ZVMI_LOC_NEAREST_GEOFENCE_AT 16u
#define ZVMI_LOC_BACKOFF_IND_LEN 28u
/* 0x4F device id (8-byte record): u32 low word at 0, u32 high word at 4.
 * 0x2E injected position (568-byte record): f64 latitude at 0, f64
 * longitude at 8, f32 circular horizontal uncertainty at 16, u8
 * confidence at 20. */
#define ZVMI_LOC_INJECT_POSITION_LEN 568u
/* 0x48 position estimate (event, the 2,104-byte record as it lies): f64
 * latitude at 0, f64 longitude at 8, u64 UTC ms at 16; u8 valid at 24 of
 * f32 altitude at 28; u8 valid at 32 of f32 speed at 36; u8 valid at 40
 * of f32 heading at 44; f32 the two horizontal uncertainty components at
 * 48 and 52. */
#define ZVMI_LOC_POSITION_ESTIMATE_LEN 2104u

/* 0x50 supported features (request: one byte, 0); its answer: u8 valid at
 * 4 of the 100-byte feature bitmap at 8 (feature n: bit n % 8 of byte
 * n / 8). */
#define ZVMI_LOC_FEATURES_AT 8u
#define ZVMI_LOC_FEATURES_LEN 100u
#define ZVMI_LOC_FEATURES_IND_LEN 108u
/* 0x51 assistance-data status (request: u32, bit 0 of the caller's flags);
 * its answer: u32 valid bits at 4; u64 at 8 (0x2, the data's age, seconds);
 * u16 at 16 (0x1, absolute age in hours); u8 at 20 (0x10, indicator); u16
 * at 22 (0x20, preferred age in hours); three zero-terminated names of 256
 * bytes from 40 (0x4, the assistance servers) and three from 808 (0x8, the
 * time servers). */
#define ZVMI_LOC_VORN_INFO_VALID_AT 4u
#define ZVMI_LOC_VORN_INFO_RELATIVE_AT 8u
#define ZVMI_LOC_VORN_INFO_ABSOLUTE_AT 16u
#define ZVMI_LOC_VORN_INFO_INDICATOR_AT 20u
#define ZVMI_LOC_VORN_INFO_PREFERRED_AT 22u
#define ZVMI_LOC_VORN_INFO_SERVERS_AT 40u
#define ZVMI_LOC_VORN_INFO_TIME_SERVERS_AT 808u
#define ZVMI_LOC_VORN_INFO_IND_LEN 1576u
/* 0x62 energy (request: none); its answer: u8 valid at 4 of the u64 energy
 * the engine used since the device last started, at 8. */
#define ZVMI_LOC_ENERGY_AT 8u
#define ZVMI_LOC_ENERGY_IND_LEN 16u
/* 0x2B assistance servers (request: none); its answer: the u32 server
 * count at 4 (may exceed 3), the first three names from 8, 256 bytes each
 * (zero-terminated). */
#define ZVMI_LOC_SERVER_QUERY_COUNT_AT 4u
#define ZVMI_LOC_SERVER_QUERY_IND_LEN 792u
