/*
 * The engine's reports converted into the location services' records: the
 * position report, the satellite list, the NMEA sentence, geofence breach
 * positions, and the event mask the adapters' bits register with the
 * modem's location service. Pure functions: they touch only their
 * arguments.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "loc_eng_records.h"
#include "loc_service_msgs.h"
#include "location_interface.h"

// Adapter event-mask bits converted to the service's 64-bit registration
// mask.
uint64_t toServiceEventMask(uint32_t adapterMask);
// The registration mask while no tracking session runs: position, NMEA and
// fix-related events flow only during a session.
uint64_t idleEventMask(uint64_t serviceMask);

// The horizontal accuracy at the clients' confidence: below 68 % the
// reported value is taken as given at 63 % and scaled by 1.072.
float scaleAccuracyByConfidence(float accuracy, uint8_t confidencePercent);

// A position report of the service (event 36). True with the records and
// the report status filled (0 success, 1 intermediate; 2, 3, 4 for the
// session statuses 2, 3 and 8 with an empty location); false when nothing
// is reported (no valid latitude/longitude, unknown status). *utcValid
// tells whether the timestamp came from the engine's UTC time.
bool convertPositionReport(const loc_position_report_ind_msg &ind, LocPositionRecord *location,
                           PositionExtraRecord *extended, int32_t *status, bool *utcValid);

// Sets the per-constellation used masks of the extended record from a list
// of satellite ids; unknown ids are skipped.
void setSvUsedMasks(const uint16_t *ids, uint32_t count, PositionExtraRecord *extended);

// Carrier frequency in Hz of one signal type (a single bit of the service's
// signal-type mask); GLONASS G1/G2 use the frequency number k in 1..14.
// 0 for any other type.
float carrierFrequencyOf(uint64_t signalType, uint8_t gloFrequency);

// The service's constellation number to the report's.
uint8_t constellationOf(uint32_t system);

// The satellite list (event 99); false (logged) when the list is not valid
// or longer than LOC_GNSS_MAX_SVS.
bool convertSvInfo(const loc_sv_info_ind_msg &ind, LocGnssSvStatus *report);

// The sentence of an NMEA indication (the expanded one when present), and
// its length (0: nothing to report). Bounded by the record's arrays.
const char *nmeaSentenceOf(const loc_nmea_ind_msg &ind, size_t *length);

// A breach position coordinate: degrees when within the limit (90 or 180),
// else a fixed-point value in units of 180 / 2^25 degrees.
double breachCoordinate(double value, double limitDegrees);

// Geofence breach types of the service (1 enter, 2 exit) to the adapters'
// (0, 1; 4 any other).
uint32_t breachTypeOf(uint32_t serviceType);

// A geofence breach (event 53): the engine's geofence id, the breach type
// (breachTypeOf) and the position where it happened (an empty record of
// size 72 when none came), its time stamp in *timestamp (0 when none).
void convertBreach(const loc_geofence_breach_ind_msg &ind, uint32_t *id, uint32_t *type, LocPositionRecord *location,
                   uint64_t *timestamp);

// A position answer of the engine (best available position, 56): 0 with
// latitude/longitude and accuracy (flags 0x11, the confidence rule), the
// time stamp, altitude (0x2) and vertical accuracy (0x20) when valid; 12
// when latitude, longitude or accuracy is missing, the record then holding
// only its size and the time stamp.
int32_t convertFixAnswer(const loc_fix_answer &answer, LocPositionRecord *location);

// The network's fix (response indication 66): 0 as convertFixAnswer; 11
// for an indication status of 2, 1 for any other or for a missing value
// (the record then holds only its size).
int32_t convertWwanFix(const loc_wwan_fix_ind_msg &ind, LocPositionRecord *location);

// The entries of a batch read that may be used: none unless the list is
// valid, at most ZVMI_LOC_BATCH_READ_MAX.
uint32_t batchEntryCount(const loc_read_batch_ind_msg &ind);
// A buffered location: latitude/longitude (0x1) when both are valid,
// altitude (0x2), the time stamp, speed (0x4), bearing (0x8), accuracy
// (0x10).
void convertBatchEntry(const loc_batch_entry &entry, LocPositionRecord *location);

// The server names of event 38, each cut to 255 characters and ended, into
// names; how many (at most ZVMI_LOC_SERVERS_MAX).
uint32_t serverNamesOf(const loc_server_request_ind_msg &ind,
                       char names[ZVMI_LOC_SERVERS_MAX][ZVMI_LOC_SERVER_NAME_LEN]);

// The assistance-data status answer (81) as the adapters hear it: the
// result and source given, the answer's valid bits and values, and its
// names copied into names (each cut to 255 characters and ended), which
// the report points at.
struct VornInfoNames {
    char servers[ZVMI_LOC_SERVERS_MAX][ZVMI_LOC_SERVER_NAME_LEN];
    char timeServers[ZVMI_LOC_SERVERS_MAX][ZVMI_LOC_SERVER_NAME_LEN];
};
void convertVornInfo(const loc_vorn_info_ind_msg &ind, int32_t result, uint16_t source, VornInfoNames *names,
                     VornInfoReport *report);

// The engine's position estimate (event 72): latitude/longitude (0x1) and
// the time stamp always, altitude (0x2), speed (0x4) and bearing (0x8)
// when valid, accuracy (0x10) from the two uncertainty components.
void convertPositionEstimate(const loc_position_estimate_ind_msg &ind, LocPositionRecord *location);
