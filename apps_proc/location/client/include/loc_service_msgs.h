/*
 * The modem's location service (0x50, IDL 2.4) as this processor describes
 * it to the message framework: the C records of its messages and the
 * service description. Numbers shared with the modem are in
 * zvmi_loc_ids.h.
 *
 * Every record has the decoded size the client allocates for it
 * (loc_client_req_size, loc_client_event_size, loc_client_resp_ind_size).
 * Requests and indications whose fields no component of this processor
 * reads yet travel as their record (requests) or their first word
 * (indications); the records below are those the modem's engine reports
 * field by field.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zvmi_idl.h"
#include "zvmi_loc_ids.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The description for exactly (2, 4, 6); null for any other version. */
const zvmi_idl_service_object *loc_get_service_object(uint32_t major, uint32_t minor, uint32_t library);

/* Request 33. */
typedef struct loc_reg_events_req_msg {
    /* The 64-bit mask leads, so it needs no padding before it; the flag at 8 and the word at 12
       then fill the record to 16 bytes. */
    uint64_t eventRegMask;
    /* Zero means clientKind was not supplied and its value is to be ignored. The other _valid
       bytes in these records play the same part for the fields they name. */
    uint8_t clientKind_valid;
    uint32_t clientKind;
} loc_reg_events_req_msg;

/* Request 34. */
typedef struct loc_start_req_msg {
    /* Has no valid flag, so a zero here cannot be read as "absent". */
    uint8_t sessionId;
    /* The flag takes offset 1 and the compiler pads to 4 for the word. From there a flag and its
       word repeat every eight bytes: 8 and 12, 16 and 20, up to 48 and 52 for the timeout. */
    uint8_t fixRecurrence_valid;
    uint32_t fixRecurrence;             /* ZVMI_LOC_RECURRENCE_* */
    uint8_t horizontalAccuracyLevel_valid;
    uint32_t horizontalAccuracyLevel;   /* 1, 2, 3 */
    uint8_t intermediateReportState_valid;
    uint32_t intermediateReportState;
    uint8_t configValue_valid;
    uint32_t configValue;
    uint8_t minInterval_valid;
    uint32_t minInterval;               /* ms */
    uint8_t minReportInterval_valid;
    uint32_t minReportInterval;         /* ms */
    uint8_t timeout_valid;
    uint32_t timeout;                   /* ms, single fixes */
    /* Bytes 56 to 71, which bring the record to its decoded size of 72. A field added before them
       has to take its space from here, or the size check below fails. */
    uint8_t reserved[16];
} loc_start_req_msg;

/* Request 35. */
typedef struct loc_stop_req_msg {
    /* With no wider member there is no padding, so the whole record is one byte. */
    uint8_t sessionId;
} loc_stop_req_msg;

/* Request 77. */
typedef struct loc_delete_aiding_req_msg {
    uint8_t deleteAll;
    /* Three flags sit together after deleteAll and fill the first word, so their masks follow at
       4, 8 and 12 without padding. The fourth mask breaks the pattern: its flag is at 16, next to
       its value at 20. */
    uint8_t gnssDataMask_valid;
    uint8_t commonMask_valid;
    uint8_t constellationMask_valid;
    uint32_t gnssDataMask;
    uint32_t commonMask;
    uint32_t constellationMask;
    uint8_t svDataMask_valid;
    uint32_t svDataMask;
    uint8_t reserved[12];
} loc_delete_aiding_req_msg;

/* Request 54. */
typedef struct loc_add_geofence_req_msg {
    /* The answer has a transactionId too, which lets the sender match it to this request before it
       knows any geofence id. */
    uint32_t transactionId;
    uint32_t breachMask;
    uint8_t includePosition;
    uint32_t confidence;
    /* This flag is at 16 and its value at 20; responsivenessSeconds at 24 has no flag of its own. */
    uint8_t responsiveness_valid;
    uint32_t responsiveness;
    uint32_t responsivenessSeconds;
    uint8_t dwell_valid;
    uint32_t dwellSeconds;
    uint32_t dwellMask;
    /* Ten 32-bit slots come before it, the single bytes padded to four each, so the first double
       lands at 40, already a multiple of eight, and needs no extra gap. */
    double latitude;
    double longitude;
    double radius;
    uint8_t reserved[8];
} loc_add_geofence_req_msg;

/* Response indications 54 and 55. */
typedef struct loc_geofence_ind_msg {
    uint32_t status;
    /* Both ids are optional. Test the flag before using the id, since a number left over in the
       field looks no different from a real one. */
    uint8_t transactionId_valid;
    uint32_t transactionId;
    uint8_t geofenceId_valid;
    uint32_t geofenceId;
} loc_geofence_ind_msg;

/* Request 55. */
typedef struct loc_delete_geofence_req_msg {
    /* The geofence id comes first here, while the add request begins with transactionId. Both are
       plain 32-bit words, so swapping them would still compile and pass the size check. */
    uint32_t geofenceId;
    uint32_t transactionId;
} loc_delete_geofence_req_msg;

/* Event 53. */
typedef struct loc_geofence_breach_ind_msg {
    uint32_t geofenceId;
    uint32_t breachType;
    /* Flags before an eight-byte value are followed by seven bytes of padding, flags before a
       float by three: this one is at 8 with its time at 16, while horUncMinor_valid is at 56 with
       its value at 60. */
    uint8_t timestampUtc_valid;
    uint64_t timestampUtc;
    uint8_t latitude_valid;
    double latitude;
    uint8_t longitude_valid;
    double longitude;
    uint8_t horUncMinor_valid;
    float horUncMinor;
    uint8_t altitude_valid;
    float altitude;
    uint8_t speedHorizontal_valid;
    float speedHorizontal;
    uint8_t heading_valid;
    float heading;
    /* The second uncertainty axis stands apart from horUncMinor, with altitude, speed and heading
       between them, and has its own flag; a reader that needs both must test both. */
    uint8_t horUncMajor_valid;
    float horUncMajor;
    uint8_t reserved[8];
} loc_geofence_breach_ind_msg;

/* A cell of the terrestrial-positioning lists. */
typedef struct loc_wpn_cell {
    /* Five words make 20 bytes with four-byte alignment, so a cell can start at 4, 8 or 12 in the
       records that embed it without any padding. */
    uint32_t airInterfaceType;
    uint32_t id1, id2, id3, id4;
} loc_wpn_cell;

/* Response indication 85: the serving cells; the list from count on is
 * the 248-byte serving-cell list of the terrestrial-positioning client. */
typedef struct loc_wpn_summary_ind_msg {
    uint32_t status;
    uint8_t list_valid;
    /* From here the list takes 4 + 12 * 20 + 4 = 248 bytes, behind 8 bytes of status and flag.
       Code that walks the cells must not go past the array, even if count is larger. */
    uint32_t count;
    loc_wpn_cell cells[ZVMI_LOC_WPN_SERVING_MAX];
    uint32_t reserved;
} loc_wpn_summary_ind_msg;

/* An observed base station as the terrestrial-positioning client lists
 * it (112 bytes). */
typedef struct loc_wpn_observation {
    uint32_t flags;
    /* Puts the cell at 8, while loc_wpn_observed_entry has it at 4. The two records therefore
       cannot be copied into each other as a block and have to be converted field by field. */
    uint32_t reserved4;
    loc_wpn_cell cell;
    uint16_t timeWeek;
    uint16_t reserved30;
    uint32_t timeMs;
    /* This word, the offset and the extra bytes have no counterpart in loc_wpn_observed_entry, so
       a conversion from that record has to decide their values itself. */
    uint32_t value;
    int32_t offset;
    uint32_t reserved44;
    double latitude;
    double longitude;
    float horUnc;
    float altitude;
    float altUnc;
    /* Starts at 76 and ends at 82, the offset in the next member's name; 30 more bytes complete
       the 112. */
    uint8_t extra[6];
    uint8_t reserved82[30];
} loc_wpn_observation;

/* The client's 1,128-byte list of them. */
typedef struct loc_wpn_observation_list {
    uint32_t count;
    /* The records hold doubles and must start on a multiple of eight, so the array begins at 8.
       The list is then 8 + 10 * 112 = 1128 bytes. */
    uint32_t reserved;
    loc_wpn_observation records[ZVMI_LOC_WPN_OBSERVED_MAX];
} loc_wpn_observation_list;

/* An observed base station as indication 94 carries it. */
typedef struct loc_wpn_observed_entry {
    uint32_t flags;
    loc_wpn_cell cell;
    uint16_t timeWeek;
    uint32_t timeMs;
    double latitude;
    double longitude;
    float horUnc;
    float altitude;
    /* Ends at 60; the compiler pads the entry to 64 so that the doubles of the next array element
       are aligned. */
    float altUnc;
} loc_wpn_observed_entry;

/* Response indication 94: the observed base stations. */
typedef struct loc_wpn_list_ind_msg {
    uint32_t status;
    uint8_t list_valid;
    /* Ends at 12, but the entries hold doubles and start at 16. Ten of 64 bytes reach 656, the
       reserved bytes 892, and tail padding rounds the record up to 896. */
    uint32_t count;
    loc_wpn_observed_entry entries[ZVMI_LOC_WPN_OBSERVED_MAX];
    uint8_t reserved[236];
} loc_wpn_list_ind_msg;

/* Event 84: the client-information record as it lies. */
typedef struct loc_wpn_service_request_ind_msg {
    /* A byte array gives no alignment, so a wider field should be copied out of it rather than
       read through a cast pointer. */
    uint8_t clientInfo[ZVMI_LOC_WPN_CLIENT_INFO_LEN];
} loc_wpn_service_request_ind_msg;

/* Request 45: the time. */
typedef struct loc_inject_time_req_msg {
    uint64_t timeMs;
    uint32_t uncertaintyMs;
    /* Spells out the four bytes that the alignment of the 64-bit time would add at the end anyway. */
    uint32_t reserved;
} loc_inject_time_req_msg;

/* Response of every request. */
typedef struct loc_generic_resp_msg {
    /* Tells whether the service accepted the request. The outcome of the work itself comes later,
       in a response indication with a status of its own. */
    zvmi_response_type resp;
} loc_generic_resp_msg;

/* The head of every response indication (its record is longer). */
typedef struct loc_status_ind_msg {
    /* The response indication records here have their status at offset 0, directly or inside
       loc_fix_answer, so a handler can read it through this type before it looks at the rest. A
       new record has to keep it there. */
    uint32_t status;
} loc_status_ind_msg;

/* Twelve bytes under a single flag: the position report's DOP_valid speaks for the three values
   together. */
typedef struct loc_dop {
    float PDOP;
    float HDOP;
    float VDOP;
} loc_dop;

/* Event 36. */
typedef struct loc_position_report_ind_msg {
    uint32_t sessionStatus;
    /* The session byte and the first flag share a word, at 4 and 5, so latitude falls on its
       boundary at 8. */
    uint8_t sessionId;
    uint8_t latitude_valid;
    double latitude;
    uint8_t longitude_valid;
    double longitude;
    uint8_t horUncCircular_valid;
    float horUncCircular;
    /* Flag and value are one byte each, at 40 and 41, and the next flag follows directly at 42
       with its float at 44. The usual step of eight bytes does not hold here. */
    uint8_t horConfidence_valid;
    uint8_t horConfidence;
    uint8_t horUncEllipseSemiMinor_valid;
    float horUncEllipseSemiMinor;
    uint8_t horUncEllipseSemiMajor_valid;
    float horUncEllipseSemiMajor;
    uint8_t speedHorizontal_valid;
    float speedHorizontal;
    /* The two altitudes use different references and have separate flags, so a reader must test
       the flag of the one it takes and not substitute the other silently. */
    uint8_t altitudeWrtEllipsoid_valid;
    float altitudeWrtEllipsoid;
    uint8_t altitudeWrtMeanSeaLevel_valid;
    float altitudeWrtMeanSeaLevel;
    uint8_t vertUnc_valid;
    float vertUnc;
    uint8_t speedUnc_valid;
    float speedUnc;
    uint8_t heading_valid;
    float heading;
    uint8_t headingUnc_valid;
    float headingUnc;
    uint8_t timestampUtc_valid;
    uint64_t timestampUtc;
    uint8_t gnssSvUsedList_valid;
    /* Says how much of the fixed array is in use. Go by it, not by the array's length, and keep it
       within ZVMI_LOC_SV_USED_MAX when indexing. */
    uint32_t gnssSvUsedList_len;
    uint16_t gnssSvUsedList[ZVMI_LOC_SV_USED_MAX];
    uint8_t technologyMask_valid;
    uint32_t technologyMask;
    uint8_t navSolutionMask_valid;
    uint32_t navSolutionMask;
    uint8_t DOP_valid;
    loc_dop DOP;
    uint8_t magneticDeviation_valid;
    float magneticDeviation;
    uint8_t horReliability_valid;
    uint32_t horReliability;
    uint8_t vertReliability_valid;
    uint32_t vertReliability;
    uint8_t horUncEllipseOrientAzimuth_valid;
    float horUncEllipseOrientAzimuth;
    /* A second list with its own flag, length and limit, ZVMI_LOC_EXT_SV_USED_MAX; the length or
       limit of one list must not be used for the other. */
    uint8_t expandedGnssSvUsedList_valid;
    uint32_t expandedGnssSvUsedList_len;
    uint16_t expandedGnssSvUsedList[ZVMI_LOC_EXT_SV_USED_MAX];
    /* These 1728 of the record's 2448 bytes have no named field but count in its size, so a buffer
       for the event has to include them. */
    uint8_t reserved[1728];
} loc_position_report_ind_msg;

/* Event 96. */
typedef struct loc_nmea_ind_msg {
    /* The extra byte leaves room for a terminating zero. The array takes 201 bytes, so the flag is
       at 201 and the expanded text at 202; all members are byte-wide and no padding comes in. */
    char nmea[ZVMI_LOC_NMEA_MAX + 1];
    uint8_t expandedNmea_valid;
    char expandedNmea[ZVMI_LOC_NMEA_EXPANDED_MAX + 1];
} loc_nmea_ind_msg;

/* One satellite of event 99. */
typedef struct loc_sv_info {
    /* One mask takes the place of separate _valid bytes and keeps a satellite to 56 bytes, which
       matters in a list of 80. */
    uint32_t validMask;
    uint32_t system;          /* ZVMI_LOC_SYSTEM_* */
    uint16_t gnssSvId;
    uint8_t healthStatus;
    uint8_t gloFrequency;     /* GLONASS frequency number 1..14 */
    uint32_t svStatus;
    uint32_t svInfoMask;
    float elevation;
    float azimuth;
    float snr;
    /* The members before it add up to exactly 32 bytes, so the 64-bit value is aligned without a
       gap. */
    uint64_t gnssSignalType;
    uint8_t usedInFix;
    uint8_t reserved[15];
} loc_sv_info;

/* Event 99. */
typedef struct loc_sv_info_ind_msg {
    uint8_t altitudeAssumed_valid;
    uint8_t altitudeAssumed;
    uint8_t svList_valid;
    /* Three single bytes come before it, so the length is at 4 and the list at 8; 8 + 80 * 56
       gives the 4488 bytes. Entries from svList_len on are not part of the report. */
    uint32_t svList_len;
    loc_sv_info svList[ZVMI_LOC_SV_LIST_MAX];
} loc_sv_info_ind_msg;

/* The answers of 56 (best available position) and 66 (a network fix):
 * the status, then the position, each field with its valid flag. */
typedef struct loc_fix_answer {
    uint32_t status;
    uint32_t reserved4;
    uint8_t latitude_valid;
    double latitude;
    uint8_t longitude_valid;
    double longitude;
    uint8_t horUncCircular_valid;
    float horUncCircular;
    uint8_t horConfidence_valid;
    uint8_t horConfidence;
    /* Comes straight after the confidence byte, at 50, and the 64-bit time then skips to 56. */
    uint8_t timestampUtc_valid;
    uint64_t timestampUtc;
    uint8_t altitude_valid;
    float altitude;
    uint8_t vertUnc_valid;
    float vertUnc;
} loc_fix_answer;

/* Request 56: a zero word. */
typedef struct loc_best_position_req_msg {
    uint32_t reserved;
} loc_best_position_req_msg;

/* Response indication 56. */
typedef struct loc_best_position_ind_msg {
    loc_fix_answer fix;
    /* Computed from the two lengths, so the answer keeps its full size if loc_fix_answer grows and
       ZVMI_LOC_FIX_LEN is raised with it. The position itself takes the first 80 bytes. */
    uint8_t reserved[ZVMI_LOC_BEST_POSITION_IND_LEN - ZVMI_LOC_FIX_LEN];
} loc_best_position_ind_msg;

/* Request 66: the transaction number. */
typedef struct loc_wwan_fix_req_msg {
    uint32_t transactionId;
} loc_wwan_fix_req_msg;

/* Response indication 66, which comes when the network answered. */
typedef struct loc_wwan_fix_ind_msg {
    /* The same block as in the best-position answer, so code that reads a loc_fix_answer serves
       both; the reserved tail has its own length. */
    loc_fix_answer fix;
    uint8_t reserved[ZVMI_LOC_WWAN_FIX_IND_LEN - ZVMI_LOC_FIX_LEN];
} loc_wwan_fix_ind_msg;

/* Request 60: the batch size asked for. */
typedef struct loc_batch_size_req_msg {
    uint32_t transactionId;
    uint32_t batchSize;
    uint8_t reserved[8];
} loc_batch_size_req_msg;

/* Response indication 60: the size granted. */
typedef struct loc_batch_size_ind_msg {
    uint32_t status;
    uint8_t batchSize_valid;
    /* Can differ from the size asked for, so the caller has to go on with this number, once the
       flag is set. */
    uint32_t batchSize;
} loc_batch_size_ind_msg;

/* Request 61: a batching session. */
typedef struct loc_start_batching_req_msg {
    uint8_t minInterval_valid;
    uint32_t minInterval;       /* ms */
    uint8_t minDistance_valid;
    uint32_t minDistance;       /* m */
    uint8_t accuracyLevel_valid;
    uint32_t accuracyLevel;     /* 1, 2, 3 */
    uint8_t flags_valid;
    uint32_t flags;
    /* Four pairs of flag and value fill the first 32 bytes. This id and the word after it have no
       flags and complete the 40. */
    uint32_t requestId;
    uint32_t value;
} loc_start_batching_req_msg;

/* A buffered location of answer 63 (ZVMI_LOC_BATCH_HAS_* valid bits). */
typedef struct loc_batch_entry {
    /* A field whose bit is clear is absent even if it reads as a plausible number: a latitude of
       0.0 may be the equator or nothing at all. */
    uint32_t validMask;
    uint32_t reserved4;
    double latitude;
    double longitude;
    float horUncCircular;
    float speed;
    float altitude;
    float heading;
    uint64_t timestampUtc;
    /* Brings the entry from 48 to 96 bytes, the step from one location to the next; another length
       here would misplace the locations after the first. */
    uint8_t reserved[48];
} loc_batch_entry;

/* Request 63: how many to read. */
typedef struct loc_read_batch_req_msg {
    /* One answer has room for ZVMI_LOC_BATCH_READ_MAX locations, so reading more than that takes
       several requests. */
    uint32_t numberToRead;
    uint32_t transactionId;
    uint8_t reserved[8];
} loc_read_batch_req_msg;

/* Response indication 63: the locations read, oldest first. */
typedef struct loc_read_batch_ind_msg {
    uint32_t status;
    uint8_t list_valid;
    /* Ends at 12, and the entries start at 16 because they hold doubles. */
    uint32_t count;
    loc_batch_entry entries[ZVMI_LOC_BATCH_READ_MAX];
    uint8_t reserved[8];
} loc_read_batch_ind_msg;

/* Request 64. */
typedef struct loc_stop_batching_req_msg {
    uint32_t requestId;
    uint8_t reserved[16];
} loc_stop_batching_req_msg;

/* Request 65. */
typedef struct loc_release_batch_req_msg {
    uint32_t value;
    uint8_t reserved[8];
} loc_release_batch_req_msg;

/* Request 78: one part of the assistance data. */
typedef struct loc_assist_data_req_msg {
    /* Length of the whole data, while partLength covers this part. When the total is not a
       multiple of the part size, the last part is shorter. */
    uint32_t totalLength;
    uint32_t totalParts;
    uint32_t partNumber;
    uint32_t partLength;
    /* Has its full length whatever partLength says, so the record is 1044 bytes even for a short
       part; what lies beyond partLength is not data. */
    uint8_t data[ZVMI_LOC_ASSIST_PART_MAX];
    uint32_t reserved;
} loc_assist_data_req_msg;

/* Response indication 78: the part taken. */
typedef struct loc_inject_assist_ind_msg {
    uint32_t status;
    uint8_t partNumber_valid;
    uint8_t reserved5[3];
    /* Sixteen bits wide here but 32 in the request, so a number above 65535 could not come back
       whole. */
    uint16_t partNumber;
    uint8_t reserved[14];
} loc_inject_assist_ind_msg;

/* Event 38: the engine asks for assistance data from these servers. */
typedef struct loc_server_request_ind_msg {
    /* Can exceed ZVMI_LOC_SERVERS_MAX, so a loop over names has to stop at the smaller of the two. */
    uint32_t count;   /* servers the engine names; the first three are here */
    char names[ZVMI_LOC_SERVERS_MAX][ZVMI_LOC_SERVER_NAME_LEN];
    uint8_t reserved[12];
} loc_server_request_ind_msg;

/* Request 71: distance tracking. */
typedef struct loc_start_distance_req_msg {
    uint32_t requestId;
    uint32_t minDistance;
    uint8_t minInterval_valid;
    /* In seconds, whereas the intervals of requests 34 and 61 are in milliseconds: 5000 there is 5
       here. */
    uint32_t minIntervalSeconds;
    uint32_t flags;
    uint8_t reserved[8];
} loc_start_distance_req_msg;

/* Response indications 71 and 74: the request id taken. */
typedef struct loc_distance_ind_msg {
    uint32_t status;
    uint32_t requestId;
} loc_distance_ind_msg;

/* Request 97. */
typedef struct loc_backoff_req_msg {
    uint32_t value;
} loc_backoff_req_msg;

/* Response indication 97. */
typedef struct loc_backoff_ind_msg {
    uint32_t status;
    uint8_t backoff_valid;
    uint32_t backoffSeconds;
    /* Separate from backoff_valid, so either value can come without the other. */
    uint8_t nearestGeofence_valid;
    uint32_t nearestGeofenceMeters;
    uint8_t reserved[8];
} loc_backoff_ind_msg;

/* Request 79: the device id. */
typedef struct loc_inject_pcid_req_msg {
    /* Two 32-bit words, low first, keep the record at 8 bytes with four-byte alignment. */
    uint32_t low;
    uint32_t high;
} loc_inject_pcid_req_msg;

/* Request 46: a position injected. */
typedef struct loc_inject_position_req_msg {
    double latitude;
    double longitude;
    float horUncCircular;
    uint8_t horConfidence;
    /* The 21 is where the confidence byte ends: 8 + 8 + 4 + 1. The total length must stay a
       multiple of eight, or tail padding makes the size check below fail. */
    uint8_t reserved[ZVMI_LOC_INJECT_POSITION_LEN - 21];
} loc_inject_position_req_msg;

/* Response indication 43: the engine's assistance servers. */
typedef struct loc_server_query_ind_msg {
    uint32_t status;
    /* The record of event 38 as a whole, so the same reader serves both. Its widest member is four
       bytes, which lets it start at 4, and here too its count can exceed the names present. */
    loc_server_request_ind_msg servers;
    uint8_t reserved[4];
} loc_server_query_ind_msg;

/* Response indication 80: the engine's supported features. */
typedef struct loc_features_ind_msg {
    uint32_t status;
    uint8_t features_valid;
    /* Named bytes 5 to 7 instead of compiler padding, so the features start at 8. */
    uint8_t reserved[3];
    uint8_t features[ZVMI_LOC_FEATURES_LEN];
} loc_features_ind_msg;

/* Response indication 81: the assistance-data status. */
typedef struct loc_vorn_info_ind_msg {
    uint32_t status;
    uint32_t validMask;
    uint64_t relativeAge;
    uint16_t absoluteAgeHours;
    uint8_t reserved16[2];
    uint8_t indicator;
    uint8_t reserved21;
    /* At 22, after the one-byte indicator at 20 and a filler byte that keeps this 16-bit field on
       an even offset. */
    uint16_t preferredAgeHours;
    uint8_t reserved24[16];
    /* The two name tables have the same shape and lie back to back from 40. There is no count
       beside them, unlike loc_server_request_ind_msg. */
    char vornServers[ZVMI_LOC_SERVERS_MAX][ZVMI_LOC_SERVER_NAME_LEN];
    char timeServers[ZVMI_LOC_SERVERS_MAX][ZVMI_LOC_SERVER_NAME_LEN];
} loc_vorn_info_ind_msg;

/* Response indication 98: the energy used. */
typedef struct loc_energy_ind_msg {
    uint32_t status;
    uint8_t energy_valid;
    uint8_t reserved[3];
    uint64_t energy;
} loc_energy_ind_msg;

#ifdef __cplusplus
/* These checks tie the records to the constants shared with the modem: a member moved or resized
   on one side stops the build instead of shifting data at run time. They are compiled for C++
   sources and skipped for C. */
static_assert(offsetof(loc_server_query_ind_msg, servers) == ZVMI_LOC_SERVER_QUERY_COUNT_AT);
static_assert(sizeof(loc_server_query_ind_msg) == ZVMI_LOC_SERVER_QUERY_IND_LEN);
static_assert(sizeof(loc_features_ind_msg) == ZVMI_LOC_FEATURES_IND_LEN);
static_assert(offsetof(loc_features_ind_msg, features) == ZVMI_LOC_FEATURES_AT);
static_assert(offsetof(loc_vorn_info_ind_msg, relativeAge) == ZVMI_LOC_VORN_INFO_RELATIVE_AT);
static_assert(offsetof(loc_vorn_info_ind_msg, absoluteAgeHours) == ZVMI_LOC_VORN_INFO_ABSOLUTE_AT);
static_assert(offsetof(loc_vorn_info_ind_msg, indicator) == ZVMI_LOC_VORN_INFO_INDICATOR_AT);
static_assert(offsetof(loc_vorn_info_ind_msg, preferredAgeHours) == ZVMI_LOC_VORN_INFO_PREFERRED_AT);
static_assert(offsetof(loc_vorn_info_ind_msg, vornServers) == ZVMI_LOC_VORN_INFO_SERVERS_AT);
static_assert(offsetof(loc_vorn_info_ind_msg, timeServers) == ZVMI_LOC_VORN_INFO_TIME_SERVERS_AT);
static_assert(sizeof(loc_vorn_info_ind_msg) == ZVMI_LOC_VORN_INFO_IND_LEN);
static_assert(offsetof(loc_energy_ind_msg, energy) == ZVMI_LOC_ENERGY_AT);
static_assert(sizeof(loc_energy_ind_msg) == ZVMI_LOC_ENERGY_IND_LEN);
static_assert(sizeof(loc_start_distance_req_msg) == 28);
static_assert(offsetof(loc_start_distance_req_msg, minIntervalSeconds) == 12);
static_assert(sizeof(loc_distance_ind_msg) == 8);
static_assert(offsetof(loc_distance_ind_msg, requestId) == ZVMI_LOC_DISTANCE_ID_ANSWER_AT);
static_assert(sizeof(loc_backoff_ind_msg) == ZVMI_LOC_BACKOFF_IND_LEN);
static_assert(offsetof(loc_backoff_ind_msg, backoffSeconds) == ZVMI_LOC_BACKOFF_AT);
static_assert(offsetof(loc_backoff_ind_msg, nearestGeofenceMeters) == ZVMI_LOC_NEAREST_GEOFENCE_AT);
static_assert(sizeof(loc_inject_pcid_req_msg) == 8);
static_assert(sizeof(loc_inject_position_req_msg) == ZVMI_LOC_INJECT_POSITION_LEN);
static_assert(offsetof(loc_inject_position_req_msg, horConfidence) == 20);
#endif

/* Event 72: the engine's position estimate. */
typedef struct loc_position_estimate_ind_msg {
    double latitude;
    double longitude;
    uint64_t timestampUtc;
    uint8_t altitude_valid;
    float altitude;
    uint8_t speed_valid;
    float speed;
    uint8_t heading_valid;
    float heading;
    /* The two uncertainties have no flags, unlike altitude, speed and heading before them. */
    float horUncAlong;
    float horUncPerp;
    /* The 56 is the end of horUncPerp, 52 + 4; a field added before this array has to raise it by
       the same amount. */
    uint8_t reserved[ZVMI_LOC_POSITION_ESTIMATE_LEN - 56];
} loc_position_estimate_ind_msg;

#ifdef __cplusplus
static_assert(sizeof(loc_position_estimate_ind_msg) == ZVMI_LOC_POSITION_ESTIMATE_LEN);
static_assert(offsetof(loc_position_estimate_ind_msg, altitude) == 28);
static_assert(offsetof(loc_position_estimate_ind_msg, heading) == 44);
static_assert(offsetof(loc_position_estimate_ind_msg, horUncPerp) == 52);
#endif

#ifdef __cplusplus
/* Two answers embed this block at offset 0, so the offsets checked here hold for both. */
static_assert(sizeof(loc_fix_answer) == ZVMI_LOC_FIX_LEN);
static_assert(offsetof(loc_fix_answer, latitude_valid) == ZVMI_LOC_FIX_AT);
static_assert(offsetof(loc_fix_answer, latitude) == ZVMI_LOC_FIX_LAT_AT);
static_assert(offsetof(loc_fix_answer, longitude) == ZVMI_LOC_FIX_LON_AT);
static_assert(offsetof(loc_fix_answer, horUncCircular) == ZVMI_LOC_FIX_UNC_AT);
static_assert(offsetof(loc_fix_answer, horConfidence) == ZVMI_LOC_FIX_CONFIDENCE_AT);
static_assert(offsetof(loc_fix_answer, timestampUtc) == ZVMI_LOC_FIX_TIME_AT);
static_assert(offsetof(loc_fix_answer, altitude) == ZVMI_LOC_FIX_ALT_AT);
static_assert(offsetof(loc_fix_answer, vertUnc) == ZVMI_LOC_FIX_VERT_UNC_AT);
static_assert(sizeof(loc_best_position_ind_msg) == ZVMI_LOC_BEST_POSITION_IND_LEN);
static_assert(sizeof(loc_wwan_fix_ind_msg) == ZVMI_LOC_WWAN_FIX_IND_LEN);
static_assert(sizeof(loc_batch_size_req_msg) == 16);
static_assert(sizeof(loc_batch_size_ind_msg) == 12);
static_assert(offsetof(loc_batch_size_ind_msg, batchSize) == ZVMI_LOC_BATCH_SIZE_AT);
static_assert(sizeof(loc_start_batching_req_msg) == 40);
static_assert(offsetof(loc_start_batching_req_msg, requestId) == 32);
static_assert(sizeof(loc_batch_entry) == ZVMI_LOC_BATCH_ENTRY_LEN);
static_assert(offsetof(loc_batch_entry, timestampUtc) == 40);
static_assert(sizeof(loc_read_batch_req_msg) == 16);
static_assert(offsetof(loc_read_batch_ind_msg, count) == ZVMI_LOC_BATCH_COUNT_AT);
static_assert(offsetof(loc_read_batch_ind_msg, entries) == ZVMI_LOC_BATCH_ENTRIES_AT);
static_assert(sizeof(loc_read_batch_ind_msg) == ZVMI_LOC_BATCH_READ_IND_LEN);
static_assert(sizeof(loc_stop_batching_req_msg) == 20);
static_assert(sizeof(loc_release_batch_req_msg) == 12);
static_assert(sizeof(loc_assist_data_req_msg) == 1044);
static_assert(offsetof(loc_assist_data_req_msg, data) == ZVMI_LOC_ASSIST_DATA_AT);
static_assert(sizeof(loc_inject_assist_ind_msg) == 24);
static_assert(offsetof(loc_inject_assist_ind_msg, partNumber) == ZVMI_LOC_ASSIST_PART_ANSWER_AT);
static_assert(sizeof(loc_server_request_ind_msg) == ZVMI_LOC_SERVER_REQUEST_LEN);
static_assert(offsetof(loc_server_request_ind_msg, names) == 4);
#endif

#ifdef __cplusplus
static_assert(sizeof(loc_reg_events_req_msg) == 16);
static_assert(sizeof(loc_start_req_msg) == 72);
static_assert(offsetof(loc_start_req_msg, timeout) == 52);
static_assert(sizeof(loc_stop_req_msg) == 1);
static_assert(sizeof(loc_generic_resp_msg) == 8);
static_assert(sizeof(loc_wpn_cell) == 20);
static_assert(offsetof(loc_wpn_summary_ind_msg, count) == 8);
static_assert(offsetof(loc_wpn_summary_ind_msg, cells) == 12);
/* Written as a sum to keep the 8-byte head apart from the 248-byte list that the
   terrestrial-positioning client uses. */
static_assert(sizeof(loc_wpn_summary_ind_msg) == 8 + 248);
static_assert(sizeof(loc_wpn_observation) == 112);
static_assert(offsetof(loc_wpn_observation, cell) == 8);
static_assert(offsetof(loc_wpn_observation, timeWeek) == 28);
static_assert(offsetof(loc_wpn_observation, latitude) == 48);
static_assert(offsetof(loc_wpn_observation, altUnc) == 72);
static_assert(sizeof(loc_wpn_observation_list) == 1128);
static_assert(sizeof(loc_wpn_observed_entry) == 64);
static_assert(offsetof(loc_wpn_observed_entry, timeWeek) == 24);
static_assert(offsetof(loc_wpn_observed_entry, timeMs) == 28);
static_assert(offsetof(loc_wpn_observed_entry, latitude) == 32);
static_assert(offsetof(loc_wpn_observed_entry, horUnc) == 48);
static_assert(offsetof(loc_wpn_observed_entry, altUnc) == 56);
static_assert(offsetof(loc_wpn_list_ind_msg, entries) == 16);
static_assert(sizeof(loc_wpn_list_ind_msg) == 896);
static_assert(sizeof(loc_wpn_service_request_ind_msg) == ZVMI_LOC_WPN_CLIENT_INFO_LEN);
static_assert(sizeof(loc_inject_time_req_msg) == 16);
static_assert(sizeof(loc_add_geofence_req_msg) == ZVMI_LOC_GEOFENCE_LEN);
static_assert(offsetof(loc_add_geofence_req_msg, confidence) == ZVMI_LOC_GEOFENCE_CONFIDENCE_AT);
static_assert(offsetof(loc_add_geofence_req_msg, responsiveness) == ZVMI_LOC_GEOFENCE_RESPONSIVENESS_AT);
static_assert(offsetof(loc_add_geofence_req_msg, responsivenessSeconds) == ZVMI_LOC_GEOFENCE_SECONDS_AT);
static_assert(offsetof(loc_add_geofence_req_msg, dwell_valid) == ZVMI_LOC_GEOFENCE_DWELL_VALID_AT);
static_assert(offsetof(loc_add_geofence_req_msg, dwellMask) == ZVMI_LOC_GEOFENCE_DWELL_MASK_AT);
static_assert(offsetof(loc_add_geofence_req_msg, latitude) == ZVMI_LOC_GEOFENCE_LATITUDE_AT);
static_assert(offsetof(loc_add_geofence_req_msg, radius) == ZVMI_LOC_GEOFENCE_RADIUS_AT);
static_assert(sizeof(loc_geofence_ind_msg) == 20);
static_assert(offsetof(loc_geofence_ind_msg, transactionId) == 8);
static_assert(offsetof(loc_geofence_ind_msg, geofenceId) == 16);
static_assert(sizeof(loc_delete_geofence_req_msg) == 8);
static_assert(sizeof(loc_geofence_breach_ind_msg) == 104);
static_assert(offsetof(loc_geofence_breach_ind_msg, timestampUtc) == 16);
static_assert(offsetof(loc_geofence_breach_ind_msg, latitude) == 32);
static_assert(offsetof(loc_geofence_breach_ind_msg, longitude) == 48);
static_assert(offsetof(loc_geofence_breach_ind_msg, horUncMinor) == 60);
static_assert(offsetof(loc_geofence_breach_ind_msg, altitude) == 68);
static_assert(offsetof(loc_geofence_breach_ind_msg, speedHorizontal) == 76);
static_assert(offsetof(loc_geofence_breach_ind_msg, heading) == 84);
static_assert(offsetof(loc_geofence_breach_ind_msg, horUncMajor) == 92);
static_assert(sizeof(loc_delete_aiding_req_msg) == ZVMI_LOC_AIDING_LEN);
static_assert(offsetof(loc_delete_aiding_req_msg, gnssDataMask) == ZVMI_LOC_AIDING_GNSS_AT);
static_assert(offsetof(loc_delete_aiding_req_msg, commonMask) == ZVMI_LOC_AIDING_COMMON_AT);
static_assert(offsetof(loc_delete_aiding_req_msg, constellationMask) == ZVMI_LOC_AIDING_CONSTELLATION_AT);
static_assert(offsetof(loc_delete_aiding_req_msg, svDataMask_valid) == ZVMI_LOC_AIDING_SV_VALID_AT);
static_assert(offsetof(loc_delete_aiding_req_msg, svDataMask) == ZVMI_LOC_AIDING_SV_AT);
static_assert(offsetof(loc_position_report_ind_msg, latitude) == 8);
static_assert(offsetof(loc_position_report_ind_msg, horConfidence) == 41);
static_assert(offsetof(loc_position_report_ind_msg, timestampUtc) == 120);
static_assert(offsetof(loc_position_report_ind_msg, gnssSvUsedList) == 136);
/* Lies behind the satellite list, so a changed ZVMI_LOC_SV_USED_MAX can show up here, while the
   offsets checked before it would stay as they are. */
static_assert(offsetof(loc_position_report_ind_msg, technologyMask) == 300);
static_assert(offsetof(loc_position_report_ind_msg, DOP) == 316);
static_assert(offsetof(loc_position_report_ind_msg, horUncEllipseOrientAzimuth) == 356);
static_assert(offsetof(loc_position_report_ind_msg, expandedGnssSvUsedList) == 368);
static_assert(sizeof(loc_position_report_ind_msg) == 2448);
static_assert(offsetof(loc_nmea_ind_msg, expandedNmea) == 202);
/* Not a multiple of four, which is possible because the record has no member wider than a byte. */
static_assert(sizeof(loc_nmea_ind_msg) == 4298);
static_assert(offsetof(loc_sv_info, gnssSignalType) == 32);
static_assert(sizeof(loc_sv_info) == 56);
static_assert(offsetof(loc_sv_info_ind_msg, svList) == 8);
static_assert(sizeof(loc_sv_info_ind_msg) == 4488);
#endif

#ifdef __cplusplus
}
#endif
