// Fixes and satellite reports for the NMEA tests, the fuzz target and the
// benchmark.
#pragma once

#include <string.h>

#include <initializer_list>

#include "loc_nmea.h"

namespace loc_nmea_testing {

struct Fix {
    LocPositionRecord location;
    PositionExtraRecord extended;
};

// 2026-03-15 12:35:19.250 UTC.
constexpr uint64_t kFixTime = 1773578119250ull;

// A full fix at (lat, lon): altitude 120 m (100 m above mean sea level),
// 10 m/s on a track of 45 degrees, DOP 1.5/0.9/1.2, the given used masks.
inline Fix fixAt(double lat, double lon, uint32_t gpsUsed, uint32_t gloUsed = 0) {
    Fix f;
    memset(&f, 0, sizeof f);
    f.location.size = sizeof f.location;
    f.location.flags = LOC_POSITION_HAS_LAT_LONG | LOC_POSITION_HAS_ALTITUDE | LOC_POSITION_HAS_SPEED |
                       LOC_POSITION_HAS_BEARING | LOC_POSITION_HAS_ACCURACY;
    f.location.timestamp = kFixTime;
    f.location.latitude = lat;
    f.location.longitude = lon;
    f.location.altitude = 120.0;
    f.location.altitudeMeanSeaLevel = 100.0;
    f.location.speed = 10.0f;
    f.location.bearing = 45.0f;
    f.location.accuracy = 5.0f;
    f.extended.flags = POSITION_EXTRA_HAS_DOP | POSITION_EXTRA_HAS_ALTITUDE_MEAN_SEA_LEVEL |
                       POSITION_EXTRA_HAS_GNSS_SV_USED_DATA | POSITION_EXTRA_HAS_POS_TECH_MASK;
    f.extended.pdop = 1.5f;
    f.extended.hdop = 0.9f;
    f.extended.vdop = 1.2f;
    f.extended.altitudeMeanSeaLevel = 100.0f;
    f.extended.gpsSvUsedMask = gpsUsed;
    f.extended.gloSvUsedMask = gloUsed;
    f.extended.tech_mask = 0x1;
    return f;
}

// The lowest n bits.
constexpr uint32_t lowBits(unsigned n) { return n >= 32 ? ~0u : (1u << n) - 1; }

// A satellite report: for each {constellation, count}, satellites with ids
// from the constellation's first, elevation 10 + 5 i, azimuth 30 i, C/N0
// 20 + i; the first `used` of each marked used.
struct Group {
    uint8_t constellation;
    uint32_t count;
    uint32_t used;
};

inline int16_t firstId(uint8_t constellation) {
    switch (constellation) {
    case LOC_GNSS_CONSTELLATION_GLONASS: return 65;
    case LOC_GNSS_CONSTELLATION_GALILEO: return 301;
    case LOC_GNSS_CONSTELLATION_BEIDOU: return 201;
    case LOC_GNSS_CONSTELLATION_QZSS: return 193;
    default: return 1;
    }
}

inline void skyOf(std::initializer_list<Group> groups, LocGnssSvStatus *svs) {
    memset(svs, 0, sizeof *svs);
    svs->size = sizeof *svs;
    for (const Group &g : groups) {
        for (uint32_t i = 0; i < g.count && svs->num_svs < LOC_GNSS_MAX_SVS; i++) {
            LocGnssSvInfo &sv = svs->gnss_sv_list[svs->num_svs++];
            sv.size = sizeof sv;
            sv.svid = int16_t(firstId(g.constellation) + int(i));
            sv.constellation = g.constellation;
            sv.flags = LOC_GNSS_SV_FLAGS_HAS_ELEVATION | LOC_GNSS_SV_FLAGS_HAS_AZIMUTH | LOC_GNSS_SV_FLAGS_HAS_CN0;
            if (i < g.used) sv.flags |= LOC_GNSS_SV_FLAGS_USED_IN_FIX;
            sv.elevation = 10.0f + 5.0f * float(i);
            sv.azimuth = 30.0f * float(i);
            sv.c_n0_dbhz = 20.0f + float(i);
        }
    }
}

}  // namespace loc_nmea_testing
