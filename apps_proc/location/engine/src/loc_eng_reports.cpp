// The conversions from the location service's indications to the records
// the adapters take: position and extended fields, satellites, NMEA,
// geofence breaches, fix answers, batch entries and event masks.
#include "loc_eng_reports.h"

#include <cmath>

#include <math.h>
#include <string.h>

#include "loc_eng_internal.h"

// Turns messages from the location service into records owned by the caller, and maps event masks
// between adapter and service. The functions share no state. Optional position values are copied
// only under their valid flag or mask bit and then marked by a flag in the record; the timestamp
// has no such flag. Records are emptied before filling, so an absent value reads as zero. Lengths
// taken from a message are cut or refused before they index an array. convertPositionReport fills
// its two records through fillLocation and fillExtended, and convertWwanFix builds on
// convertFixAnswer.
uint64_t toServiceEventMask(uint32_t m) {
    uint64_t s = 0;
    // The two lowest bits pass unchanged. The tests below overlap, so one adapter bit can ask for
    // several service events: 0x8 gives 0x4 | 0x100 | 0x200 | 0x1000 = 0x1304.
    s |= m & 0x3u;
    if (m & 0xCu) s |= 0x4;
    if (m & 0x20u) s |= 0x38;
    if (m & 0x100u) s |= 0x40;
    if (m & 0x9u) s |= 0x100;
    if (m & 0xAu) s |= 0x200;
    if (m & 0xDu) s |= 0x1000;
    if (m & 0x800u) s |= 0x400;
    if (m & 0x1000u) s |= 0x800;
    if (m & 0x80000u) s |= 0x10000;
    return s;
}

// Clears the bits of 0x4047 and keeps the rest: 0xFFFF becomes 0xBFB8. The constant is widened
// before it is inverted, so bits above 31 survive too.
uint64_t idleEventMask(uint64_t serviceMask) {
    return serviceMask & ~uint64_t(0x1 | 0x2 | 0x4 | 0x40 | 0x4000);
}

// One fixed factor serves all confidences under 68: 10.0 at 50 percent becomes 10.72, while at 68
// or more it stays 10.0.
float scaleAccuracyByConfidence(float accuracy, uint8_t confidencePercent) {
    return confidencePercent < 68 ? accuracy * 1.072f : accuracy;
}

namespace {

struct SvRange {
    uint16_t first, last;
};

// The shifted one must be 64 bits wide, since bits up to 35 are set here; bit has to stay below
// 64.
void setBit(uint64_t *mask, unsigned bit) { *mask |= uint64_t(1) << bit; }

}  // namespace

// Sets bit (id - first of its range) for each id, so id 65 is bit 0 of the GLONASS mask. Ids
// outside the ranges, such as 0 or 198, are skipped, and a repeated id changes nothing. The masks
// replace those in ext, and the flag is set even for an empty list. The caller must have bounded
// count.
void setSvUsedMasks(const uint16_t *ids, uint32_t count, PositionExtraRecord *ext) {
    uint64_t gps = 0, glo = 0, bds = 0, gal = 0, qzss = 0;
    static constexpr SvRange kGps{1, 32}, kGlo{65, 96}, kBds{201, 235}, kGal{301, 336}, kQzss{193, 197};
    for (uint32_t i = 0; i < count; i++) {
        uint16_t id = ids[i];
        auto in = [id](const SvRange &r) { return id >= r.first && id <= r.last; };
        if (in(kGps)) setBit(&gps, id - kGps.first);
        else if (in(kGlo)) setBit(&glo, id - kGlo.first);
        else if (in(kBds)) setBit(&bds, id - kBds.first);
        else if (in(kGal)) setBit(&gal, id - kGal.first);
        else if (in(kQzss)) setBit(&qzss, id - kQzss.first);
    }
    // The GPS, GLONASS and QZSS ranges span at most 32 ids, so narrowing loses nothing; BeiDou
    // with 35 and Galileo with 36 need the full 64 bits.
    ext->gpsSvUsedMask = uint32_t(gps);
    ext->gloSvUsedMask = uint32_t(glo);
    ext->bdsSvUsedMask = bds;
    ext->galSvUsedMask = gal;
    ext->qzssSvUsedMask = uint32_t(qzss);
    ext->flags |= POSITION_EXTRA_HAS_GNSS_SV_USED_DATA;
}

namespace {

// Relies on convertPositionReport having zeroed the record and checked latitude and longitude, as
// the flags are only added to and the coordinates are copied unconditionally.
void fillLocation(const loc_position_report_ind_msg &ind, LocPositionRecord *loc) {
    loc->flags |= LOC_POSITION_HAS_LAT_LONG;
    loc->latitude = ind.latitude;
    loc->longitude = ind.longitude;
    if (ind.timestampUtc_valid) loc->timestamp = ind.timestampUtc;
    if (ind.altitudeWrtEllipsoid_valid) {
        loc->flags |= LOC_POSITION_HAS_ALTITUDE;
        loc->altitude = double(ind.altitudeWrtEllipsoid);
    }
    if (ind.altitudeWrtMeanSeaLevel_valid) {
        loc->flags |= LOC_POSITION_HAS_ALTITUDE_MSL;
        loc->altitudeMeanSeaLevel = double(ind.altitudeWrtMeanSeaLevel);
    }
    if (ind.speedHorizontal_valid) {
        loc->flags |= LOC_POSITION_HAS_SPEED;
        loc->speed = ind.speedHorizontal;
    }
    if (ind.heading_valid) {
        loc->flags |= LOC_POSITION_HAS_BEARING;
        loc->bearing = ind.heading;
    }
    // A circular uncertainty wins over the ellipse. Without a confidence it is taken as it stands.
    if (ind.horUncCircular_valid) {
        loc->flags |= LOC_POSITION_HAS_ACCURACY;
        loc->accuracy = ind.horConfidence_valid ? scaleAccuracyByConfidence(ind.horUncCircular, ind.horConfidence)
                                                : ind.horUncCircular;
    } else if (ind.horUncEllipseSemiMinor_valid && ind.horUncEllipseSemiMajor_valid) {
        loc->flags |= LOC_POSITION_HAS_ACCURACY;
        // Both half axes are needed here, and the confidence is not applied: 3 and 4 give an
        // accuracy of 5.
        float a = ind.horUncEllipseSemiMajor, b = ind.horUncEllipseSemiMinor;
        loc->accuracy = sqrtf(a * a + b * b);
    }
    if (ind.vertUnc_valid) {
        loc->flags |= LOC_POSITION_HAS_VERT_ACCURACY;
        loc->verticalAccuracy = ind.vertUnc;
    }
    if (ind.speedUnc_valid) {
        loc->flags |= LOC_POSITION_HAS_SPEED_ACCURACY;
        loc->speedAccuracy = ind.speedUnc;
    }
    if (ind.headingUnc_valid) {
        loc->flags |= LOC_POSITION_HAS_BEARING_ACCURACY;
        loc->bearingAccuracy = ind.headingUnc;
    }
}

// Some values, such as the vertical uncertainty, go into both records, each with its own flag set,
// so a change to one usually concerns fillLocation too.
void fillExtended(const loc_position_report_ind_msg &ind, PositionExtraRecord *ext) {
    if (ind.DOP_valid) {
        ext->flags |= POSITION_EXTRA_HAS_DOP;
        ext->pdop = ind.DOP.PDOP;
        ext->hdop = ind.DOP.HDOP;
        ext->vdop = ind.DOP.VDOP;
    }
    if (ind.altitudeWrtMeanSeaLevel_valid) {
        ext->flags |= POSITION_EXTRA_HAS_ALTITUDE_MEAN_SEA_LEVEL;
        ext->altitudeMeanSeaLevel = ind.altitudeWrtMeanSeaLevel;
    }
    if (ind.magneticDeviation_valid) {
        ext->flags |= POSITION_EXTRA_HAS_MAG_DEV;
        ext->magneticDeviation = ind.magneticDeviation;
    }
    if (ind.vertUnc_valid) {
        ext->flags |= POSITION_EXTRA_HAS_VERT_UNC;
        ext->vert_unc = ind.vertUnc;
    }
    if (ind.speedUnc_valid) {
        ext->flags |= POSITION_EXTRA_HAS_SPEED_UNC;
        ext->speed_unc = ind.speedUnc;
    }
    if (ind.headingUnc_valid) {
        ext->flags |= POSITION_EXTRA_HAS_BEARING_UNC;
        ext->bearing_unc = ind.headingUnc;
    }
    if (ind.horReliability_valid) {
        ext->flags |= POSITION_EXTRA_HAS_HOR_RELIABILITY;
        ext->horizontal_reliability = ind.horReliability;
    }
    if (ind.vertReliability_valid) {
        ext->flags |= POSITION_EXTRA_HAS_VERT_RELIABILITY;
        ext->vertical_reliability = ind.vertReliability;
    }
    if (ind.horUncEllipseSemiMajor_valid) {
        ext->flags |= POSITION_EXTRA_HAS_HOR_ELIP_UNC_MAJOR;
        ext->horUncEllipseSemiMajor = ind.horUncEllipseSemiMajor;
    }
    if (ind.horUncEllipseSemiMinor_valid) {
        ext->flags |= POSITION_EXTRA_HAS_HOR_ELIP_UNC_MINOR;
        ext->horUncEllipseSemiMinor = ind.horUncEllipseSemiMinor;
    }
    if (ind.horUncEllipseOrientAzimuth_valid) {
        ext->flags |= POSITION_EXTRA_HAS_HOR_ELIP_UNC_AZIMUTH;
        ext->horUncEllipseOrientAzimuth = ind.horUncEllipseOrientAzimuth;
    }
    // The lengths come from outside: never beyond the record's arrays.
    if (ind.expandedGnssSvUsedList_valid) {
        uint32_t n = ind.expandedGnssSvUsedList_len;
        // Only the first entries are used when the length is too large. The two lists are never
        // merged: a valid expanded list hides the plain one.
        if (n > ZVMI_LOC_EXT_SV_USED_MAX) n = ZVMI_LOC_EXT_SV_USED_MAX;
        setSvUsedMasks(ind.expandedGnssSvUsedList, n, ext);
    } else if (ind.gnssSvUsedList_valid) {
        uint32_t n = ind.gnssSvUsedList_len;
        if (n > ZVMI_LOC_SV_USED_MAX) n = ZVMI_LOC_SV_USED_MAX;
        setSvUsedMasks(ind.gnssSvUsedList, n, ext);
    }
    if (ind.navSolutionMask_valid) {
        ext->flags |= POSITION_EXTRA_HAS_NAV_SOLUTION_MASK;
        uint32_t m = ind.navSolutionMask;
        // Bit 0x4 implies the two bits below it, while 0x8 is carried over as it is: 0x4 becomes
        // 0x7, 0xC becomes 0xF, and 0x9 stays 0x9. Higher bits are dropped.
        ext->navSolutionMask = (m & 0x4u) ? (0x7u | (m & 0x8u)) : (m & 0xFu);
    }
    if (ind.technologyMask_valid) {
        ext->flags |= POSITION_EXTRA_HAS_POS_TECH_MASK;
        ext->tech_mask = ind.technologyMask & 0xFFu;
    }
}

}  // namespace

// Returns whether there is something to report. Both records are cleared in any case, but *status
// is written only on true, so callers must not read it after false. *utcValid can become true only
// for session statuses 0 and 1.
bool convertPositionReport(const loc_position_report_ind_msg &ind, LocPositionRecord *loc, PositionExtraRecord *ext,
                           int32_t *status, bool *utcValid) {
    memset(loc, 0, sizeof(*loc));
    loc->size = sizeof(*loc);
    memset(ext, 0, sizeof(*ext));
    *utcValid = false;
    switch (ind.sessionStatus) {
    case 0:
    case 1:
        // A fix without both coordinates is dropped before either record is filled.
        if (!ind.latitude_valid || !ind.longitude_valid) {
            LOC_ENG_LOG("convertPositionReport: no latitude/longitude, not reported");
            return false;
        }
        fillLocation(ind, loc);
        fillExtended(ind, ext);
        *utcValid = ind.timestampUtc_valid != 0;
        *status = ind.sessionStatus == 0 ? LOC_REPORT_STATUS_SUCCESS : LOC_REPORT_STATUS_INTERMEDIATE;
        return true;
    // These end states need no position: the records stay empty apart from loc->size. Status 2 and
    // 3 keep their number, 8 becomes 4.
    case 2:
    case 3:
        *status = int32_t(ind.sessionStatus);
        return true;
    case 8:
        *status = 4;
        return true;
    default:
        LOC_ENG_LOG("convertPositionReport: session status %u dropped", unsigned(ind.sessionStatus));
        return false;
    }
}

// Expects exactly one signal bit in type; a combination such as 0x3 matches no case and gives 0.
// The result is in hertz, and k matters only for the two GLONASS bands.
float carrierFrequencyOf(uint64_t type, uint8_t k) {
    switch (type) {
    case 0x1: case 0x2: case 0x40: case 0x400: case 0x2000: case 0x4000: case 0x20000:
        return 1575.42e6f;
    case 0x4: case 0x8000:
        return 1227.6e6f;
    case 0x8: case 0x80: case 0x1000: case 0x10000:
        return 1176.45e6f;
    case 0x100: case 0x800:
        return 1207.14e6f;
    case 0x200:
        return 1561.098e6f;
    case 0x10:
        // GLONASS channels 1 to 14 stand for offsets -7 to +6 from the band centre, so k = 1 gives
        // 1598.0625 MHz and k = 8 the centre itself. Any other k also falls back to the centre.
        // The sum is done in double and rounded to float once.
        return k >= 1 && k <= 14 ? float(1602.0e6 + (int(k) - 8) * 562.5e3) : 1602.0e6f;
    case 0x20:
        return k >= 1 && k <= 14 ? float(1246.0e6 + (int(k) - 8) * 437.5e3) : 1246.0e6f;
    default:
        LOC_ENG_LOG("Unsupported signalType 0x%x%x", unsigned(type >> 32), unsigned(type));
        return 0.0f;
    }
}

// Two service systems, 4 and 6, share the BeiDou constellation; unlisted numbers become unknown
// rather than failing the report.
uint8_t constellationOf(uint32_t system) {
    switch (system) {
    case 1: return LOC_GNSS_CONSTELLATION_GPS;
    case 2: return LOC_GNSS_CONSTELLATION_GALILEO;
    case 3: return LOC_GNSS_CONSTELLATION_SBAS;
    case 4: case 6: return LOC_GNSS_CONSTELLATION_BEIDOU;
    case 5: return LOC_GNSS_CONSTELLATION_GLONASS;
    case 7: return LOC_GNSS_CONSTELLATION_QZSS;
    default:
        LOC_ENG_LOG("Unsupported System type  = %d", int(system));
        return LOC_GNSS_CONSTELLATION_UNKNOWN;
    }
}

// A list that is too long is refused whole, not cut, and the report is then left untouched. One
// entry of unknown system or signal does not stop the others.
bool convertSvInfo(const loc_sv_info_ind_msg &ind, LocGnssSvStatus *report) {
    if (!ind.svList_valid || ind.svList_len > LOC_GNSS_MAX_SVS) {
        LOC_ENG_LOG("convertSvInfo: list not valid or %u entries, dropped", unsigned(ind.svList_len));
        return false;
    }
    memset(report, 0, sizeof(*report));
    report->size = sizeof(*report);
    report->num_svs = ind.svList_len;
    for (uint32_t i = 0; i < ind.svList_len; i++) {
        const loc_sv_info &in = ind.svList[i];
        LocGnssSvInfo &out = report->gnss_sv_list[i];
        out.size = sizeof(out);
        out.svid = int16_t(in.gnssSvId);
        out.constellation = constellationOf(in.system);
        // Only the low eight bits fit: 0x1FF becomes 0xFF.
        out.flags = uint8_t(in.svInfoMask);
        out.c_n0_dbhz = in.snr;
        out.elevation = in.elevation;
        out.azimuth = in.azimuth;
        out.carrier_frequency = carrierFrequencyOf(in.gnssSignalType, in.gloFrequency);
        uint64_t t = in.gnssSignalType;
        // t & (t - 1) clears the lowest set bit, so zero means a single bit: 0x10 & 0xF is 0, but
        // 0x3 & 0x2 is 2. The upper limit is the highest type carrierFrequencyOf knows. Anything
        // else is reported as mask 0.
        bool single = t != 0 && (t & (t - 1)) == 0 && t <= 0x20000;
        out.gnssSignalTypeMask = single ? uint32_t(t) : 0;
        out.usedInFix = in.usedInFix;
    }
    return true;
}

// The returned pointer leads into ind and lives no longer than it. A sentence filling its array
// has no terminator, so readers must go by *length.
const char *nmeaSentenceOf(const loc_nmea_ind_msg &ind, size_t *length) {
    const char *s = ind.expandedNmea_valid ? ind.expandedNmea : ind.nmea;
    size_t max = ind.expandedNmea_valid ? ZVMI_LOC_NMEA_EXPANDED_MAX : ZVMI_LOC_NMEA_MAX;
    *length = strnlen(s, max);
    return s;
}

// A value within the limit counts as degrees. One outside it is scaled as fixed point with 2^25
// units for 180 degrees: 8388608 with limit 90 gives 45.
double breachCoordinate(double value, double limitDegrees) {
    if (value >= -limitDegrees && value <= limitDegrees) return value;
    return value * (180.0 / 33554432.0);
}

uint32_t breachTypeOf(uint32_t serviceType) {
    switch (serviceType) {
    case 1: return 0;
    case 2: return 1;
    default: return 4;
    }
}

// Id and type are passed on even without a position. The record is built locally and copied whole,
// so nothing stale remains in *location; *timestamp is 0 when the time is not valid.
void convertBreach(const loc_geofence_breach_ind_msg &ind, uint32_t *id, uint32_t *type, LocPositionRecord *location,
                   uint64_t *timestamp) {
    *id = ind.geofenceId;
    *type = breachTypeOf(ind.breachType);
    LocPositionRecord l{};
    l.size = sizeof(LocPositionRecord);
    if (ind.latitude_valid && ind.longitude_valid) {
        l.flags |= LOC_POSITION_HAS_LAT_LONG;
        l.latitude = breachCoordinate(ind.latitude, 90.0);
        l.longitude = breachCoordinate(ind.longitude, 180.0);
    }
    if (ind.timestampUtc_valid) l.timestamp = ind.timestampUtc;
    if (ind.altitude_valid) {
        l.flags |= LOC_POSITION_HAS_ALTITUDE;
        l.altitude = ind.altitude;
    }
    if (ind.speedHorizontal_valid) {
        l.flags |= LOC_POSITION_HAS_SPEED;
        l.speed = ind.speedHorizontal;
    }
    if (ind.heading_valid) {
        l.flags |= LOC_POSITION_HAS_BEARING;
        l.bearing = ind.heading;
    }
    // Either axis is enough here, unlike in fillLocation; a missing one counts as 0, so a major
    // axis of 4 alone gives 4.
    if (ind.horUncMinor_valid || ind.horUncMajor_valid) {
        const float a = ind.horUncMinor_valid ? ind.horUncMinor : 0.0f;
        const float b = ind.horUncMajor_valid ? ind.horUncMajor : 0.0f;
        l.flags |= LOC_POSITION_HAS_ACCURACY;
        l.accuracy = std::sqrt(a * a + b * b);
    }
    *location = l;
    *timestamp = l.timestamp;
}

// Needs latitude, longitude and circular uncertainty together. If one is missing it returns 12
// with a record holding only its size and, when valid, the time.
int32_t convertFixAnswer(const loc_fix_answer &a, LocPositionRecord *location) {
    LocPositionRecord l{};
    l.size = sizeof(LocPositionRecord);
    if (a.timestampUtc_valid) l.timestamp = a.timestampUtc;
    if (!a.latitude_valid || !a.longitude_valid || !a.horUncCircular_valid) {
        *location = l;
        return 12;   // an incomplete answer
    }
    l.flags = LOC_POSITION_HAS_LAT_LONG | LOC_POSITION_HAS_ACCURACY;
    l.latitude = a.latitude;
    l.longitude = a.longitude;
    l.accuracy = a.horConfidence_valid ? scaleAccuracyByConfidence(a.horUncCircular, a.horConfidence)
                                       : a.horUncCircular;
    if (a.altitude_valid) {
        l.flags |= LOC_POSITION_HAS_ALTITUDE;
        l.altitude = double(a.altitude);
    }
    if (a.vertUnc_valid) {
        l.flags |= LOC_POSITION_HAS_VERT_ACCURACY;
        l.verticalAccuracy = a.vertUnc;
    }
    *location = l;
    return 0;
}

// Returns 0 for a usable fix. Service status 2 becomes 11 and other failures 1; the 12 of
// convertFixAnswer is turned into 1 as well. On failure the record holds nothing but its size.
int32_t convertWwanFix(const loc_wwan_fix_ind_msg &ind, LocPositionRecord *location) {
    if (ind.fix.status != 0) {
        *location = LocPositionRecord{};
        location->size = sizeof(LocPositionRecord);
        return ind.fix.status == 2 ? 11 : 1;
    }
    if (convertFixAnswer(ind.fix, location) != 0) {
        LOC_ENG_LOG("convertWwanFix: latitude, longitude or accuracy missing");
        *location = LocPositionRecord{};
        location->size = sizeof(LocPositionRecord);
        return 1;
    }
    return 0;
}

// Gives the number of entries that may be read, so loops over the list should use this and not
// ind.count.
uint32_t batchEntryCount(const loc_read_batch_ind_msg &ind) {
    if (!ind.list_valid) return 0;
    if (ind.count > ZVMI_LOC_BATCH_READ_MAX) {
        LOC_ENG_LOG("batch read of %u entries cut to %u", unsigned(ind.count), unsigned(ZVMI_LOC_BATCH_READ_MAX));
        return ZVMI_LOC_BATCH_READ_MAX;
    }
    return ind.count;
}

// Validity comes from bits of one mask instead of separate flags, and the coordinates need both of
// theirs. The accuracy is copied without confidence scaling.
void convertBatchEntry(const loc_batch_entry &e, LocPositionRecord *location) {
    LocPositionRecord l{};
    l.size = sizeof(LocPositionRecord);
    const uint32_t m = e.validMask;
    if ((m & ZVMI_LOC_BATCH_HAS_LATITUDE) && (m & ZVMI_LOC_BATCH_HAS_LONGITUDE)) {
        l.flags |= LOC_POSITION_HAS_LAT_LONG;
        l.latitude = e.latitude;
        l.longitude = e.longitude;
    }
    if (m & ZVMI_LOC_BATCH_HAS_ALTITUDE) {
        l.flags |= LOC_POSITION_HAS_ALTITUDE;
        l.altitude = double(e.altitude);
    }
    if (m & ZVMI_LOC_BATCH_HAS_TIME) l.timestamp = e.timestampUtc;
    if (m & ZVMI_LOC_BATCH_HAS_SPEED) {
        l.flags |= LOC_POSITION_HAS_SPEED;
        l.speed = e.speed;
    }
    if (m & ZVMI_LOC_BATCH_HAS_HEADING) {
        l.flags |= LOC_POSITION_HAS_BEARING;
        l.bearing = e.heading;
    }
    if (m & ZVMI_LOC_BATCH_HAS_HOR_UNC) {
        l.flags |= LOC_POSITION_HAS_ACCURACY;
        l.accuracy = e.horUncCircular;
    }
    *location = l;
}

// Returns how many names were written; slots from that number on are left as they were.
uint32_t serverNamesOf(const loc_server_request_ind_msg &ind,
                       char names[ZVMI_LOC_SERVERS_MAX][ZVMI_LOC_SERVER_NAME_LEN]) {
    uint32_t n = ind.count;
    if (n > ZVMI_LOC_SERVERS_MAX) {
        LOC_ENG_LOG("server request of %u servers: the first %u used", unsigned(n), unsigned(ZVMI_LOC_SERVERS_MAX));
        n = ZVMI_LOC_SERVERS_MAX;
    }
    for (uint32_t i = 0; i < n; i++) {
        // Looking at one byte less than the slot leaves room for the terminator even when the
        // source has none.
        const size_t len = strnlen(ind.names[i], ZVMI_LOC_SERVER_NAME_LEN - 1);
        memcpy(names[i], ind.names[i], len);
        names[i][len] = '\0';
    }
    return n;
}

// Position, time and accuracy have no valid flags in this message and are taken as present. The
// accuracy joins the two uncertainty components as the root of their squares' sum.
void convertPositionEstimate(const loc_position_estimate_ind_msg &ind, LocPositionRecord *location) {
    LocPositionRecord l{};
    l.size = sizeof(LocPositionRecord);
    l.flags = LOC_POSITION_HAS_LAT_LONG | LOC_POSITION_HAS_ACCURACY;
    l.latitude = ind.latitude;
    l.longitude = ind.longitude;
    l.timestamp = ind.timestampUtc;
    if (ind.altitude_valid) {
        l.flags |= LOC_POSITION_HAS_ALTITUDE;
        l.altitude = double(ind.altitude);
    }
    if (ind.speed_valid) {
        l.flags |= LOC_POSITION_HAS_SPEED;
        l.speed = ind.speed;
    }
    if (ind.heading_valid) {
        l.flags |= LOC_POSITION_HAS_BEARING;
        l.bearing = ind.heading;
    }
    l.accuracy = std::sqrt(ind.horUncAlong * ind.horUncAlong + ind.horUncPerp * ind.horUncPerp);
    *location = l;
}

// The report's name pointers lead into *names, which must therefore outlive the report. Values are
// copied whatever validMask says; readers consult report->mask. All slots get a pointer, an unused
// one to an empty string.
void convertVornInfo(const loc_vorn_info_ind_msg &ind, int32_t result, uint16_t source, VornInfoNames *names,
                     VornInfoReport *report) {
    *report = VornInfoReport{};
    report->status = result;
    report->source = source;
    report->mask = ind.validMask;
    report->absoluteAgeHours = ind.absoluteAgeHours;
    report->relativeAge = ind.relativeAge;
    report->indicator = ind.indicator;
    report->preferredAgeHours = ind.preferredAgeHours;
    for (size_t i = 0; i < ZVMI_LOC_SERVERS_MAX; i++) {
        size_t len = strnlen(ind.vornServers[i], ZVMI_LOC_SERVER_NAME_LEN - 1);
        memcpy(names->servers[i], ind.vornServers[i], len);
        names->servers[i][len] = '\0';
        len = strnlen(ind.timeServers[i], ZVMI_LOC_SERVER_NAME_LEN - 1);
        memcpy(names->timeServers[i], ind.timeServers[i], len);
        names->timeServers[i][len] = '\0';
        report->vornServers[i] = names->servers[i];
        report->timeServers[i] = names->timeServers[i];
    }
}
