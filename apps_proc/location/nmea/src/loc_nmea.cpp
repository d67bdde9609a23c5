// NMEA sentences from positions and satellite reports: each sentence is
// built field by field in a bounded buffer and closed with its checksum.
#include "loc_nmea.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "loc_nmea_internal.h"

namespace {

// Turns satellite reports and position records into NMEA sentences appended to the caller's list.
// Talker rows, walked through kOrder, drive the GSV output; Used rows drive the GSA output and
// supply the counts and mode letters that later position sentences need. Text grows in a Sentence,
// which remembers an overflow, and finish() either adds the checksum and appends it or drops it.
// The position sentences are built in a fixed order, because the GSA pass picks the talker for VTG
// and RMC and the GPS count for GGA. No state is kept between calls.
struct Talker {
    uint32_t maskBit;
    uint8_t type;          // constellation type of the satellite report
    const char *talker;
    int systemId;
    int svIdOffset;
    uint32_t primarySignal;
};

// In the order the sentences come out.
constexpr Talker kGps{LOC_NMEA_MASK_GPS, LOC_GNSS_CONSTELLATION_GPS, "GP", 1, 0, 0x1};
constexpr Talker kGlonass{LOC_NMEA_MASK_GLONASS, LOC_GNSS_CONSTELLATION_GLONASS, "GL", 2, 0, 0x10};
constexpr Talker kGalileo{LOC_NMEA_MASK_GALILEO, LOC_GNSS_CONSTELLATION_GALILEO, "GA", 3, 300, 0x40};
constexpr Talker kQzss{LOC_NMEA_MASK_QZSS, LOC_GNSS_CONSTELLATION_QZSS, "GQ", 5, 192, 0x2000};
constexpr Talker kBeidou{LOC_NMEA_MASK_BEIDOU, LOC_GNSS_CONSTELLATION_BEIDOU, "GB", 4, 200, 0x200};
constexpr const Talker *kOrder[] = {&kGps, &kGlonass, &kGalileo, &kQzss, &kBeidou};

// NMEA signal id of one signal kind; 0 for anything else.
int signalIdOf(uint32_t kind) {
    // Only a single exact bit matches: a mask with two bits set, such as 0x3, gives 0. Ids repeat
    // across constellations, so one means something only beside its talker.
    switch (kind) {
    case 0x1: return 1;
    case 0x2: return 0;
    case 0x4: return 6;
    case 0x8: return 8;
    case 0x10: return 1;
    case 0x20: return 3;
    case 0x40: return 7;
    case 0x80: return 1;
    case 0x100: return 2;
    case 0x200: return 1;
    case 0x400: return 2;
    case 0x800: return 3;
    case 0x1000: return 4;
    case 0x2000: return 1;
    case 0x4000: return 0;
    case 0x8000: return 6;
    case 0x10000: return 8;
    default: return 0;
    }
}

// A value as an int for printing: NaN gives 0, anything beyond a field's
// reach is clamped (the sentence still fits its buffer).
int toInt(double v) {
    if (!(v == v)) return 0;
    if (v > 1e8) return 100000000;
    if (v < -1e8) return -100000000;
    return int(v);
}

// A 200-byte sentence under construction; a field that does not fit marks
// it failed and the sentence is dropped.
class Sentence {
public:
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        // Once a field has failed, later ones are ignored, so a shorter field cannot slip in after
        // a gap and callers need to check only finish().
        if (failed_) return;
        va_list ap;
        va_start(ap, fmt);
        const int n = vsnprintf(buf_ + len_, sizeof buf_ - len_, fmt, ap);
        va_end(ap);
        if (n < 0 || size_t(n) >= sizeof buf_ - len_) {
            failed_ = true;
            return;
        }
        len_ += size_t(n);
    }
    // A value with one decimal ("%d.%d"), rounded to the tenth.
    void tenths(double v, const char *suffix) {
        // Rounding to whole tenths first lets the carry work: 9.96 becomes 100 and prints 10.0.
        // NaN prints 0.0.
        const double r = v == v ? round(v * 10.0) : 0.0;
        const long long t = r > 1e9 ? 1000000000LL : r < -1e9 ? -1000000000LL : (long long)r;
        // The sign is printed apart because integer division loses it: -0.3 is t = -3, and -3 / 10
        // is 0. A value that rounds to 0 prints without a minus.
        add("%s%lld.%lld%s", t < 0 ? "-" : "", llabs(t) / 10, llabs(t) % 10, suffix);
    }
    // Finishes with the checksum and appends to out; false when it did not
    // fit.
    bool finish(std::vector<std::string> &out) {
        if (!failed_ && loc_nmea_put_checksum(buf_, sizeof buf_) > 0) {
            LOC_NMEA_LOG("NMEA sentence %s", buf_);
            out.emplace_back(buf_);
            return true;
        }
        LOC_NMEA_LOG("NMEA Error in string formatting");
        return false;
    }

private:
    char buf_[LOC_NMEA_MAX_LENGTH] = {};
    size_t len_ = 0;
    bool failed_ = false;
};

int popcount32(uint64_t v, unsigned bits) {
    // Shifting a 64-bit value by 64 is undefined, hence the test. Bits above the limit do not
    // count: 0x3F with 5 bits gives 5.
    if (bits < 64) v &= (uint64_t(1) << bits) - 1;
    return __builtin_popcountll(v);
}

}  // namespace

int loc_nmea_put_checksum(char *buf, size_t size) {
    if (buf == nullptr || size == 0) return -1;
    const size_t len = strnlen(buf, size);
    if (len == size) return -1;
    uint8_t sum = 0;
    // For "$A" the sum is 0x41, giving "$A*41\r\n" and a returned length of 7.
    for (size_t i = buf[0] == '$' ? 1 : 0; i < len; i++) sum ^= uint8_t(buf[i]);
    const int n = snprintf(buf + len, size - len, "*%02X\r\n", sum);
    if (n < 0 || size_t(n) >= size - len) {
        // Takes back the cut-off tail so the caller's text is as it was. The tail is 5 characters
        // plus the terminator, so in a 200-byte buffer a sentence may have up to 194 characters
        // before it.
        buf[len] = '\0';
        return -1;
    }
    return int(len) + n;
}

std::string loc_nmea_join(const std::vector<std::string> &sentences) {
    std::string s;
    size_t n = 0;
    for (const auto &x : sentences) n += x.size();
    s.reserve(n);
    for (const auto &x : sentences) s += x;
    return s;
}

void loc_nmea_generate_sv(const LocGnssSvStatus &svs, uint32_t mask, std::vector<std::string> &out) {
    LOC_NMEA_LOG("loc_nmea_generate_sv");
    // num_svs bounds the loops over gnss_sv_list below, so an oversized count has to stop here.
    if (svs.num_svs > LOC_GNSS_MAX_SVS) {
        LOC_NMEA_LOG("NMEA Error invalid argument. %u satellites", unsigned(svs.num_svs));
        return;
    }
    for (const Talker *t : kOrder) {
        if (!(mask & t->maskBit)) continue;
        int count = 0;
        for (uint32_t i = 0; i < svs.num_svs; i++) count += svs.gnss_sv_list[i].constellation == t->type;
        const int signalId = signalIdOf(t->primarySignal);
        if (count == 0) {
            // A selected constellation without satellites still gets a sentence: for GPS
            // "$GPGSV,1,1,0,1" plus the checksum.
            Sentence s;
            s.add("$%sGSV,1,1,0,%d", t->talker, signalId);
            s.finish(out);
            continue;
        }
        // Four satellites to a sentence, rounded up: 9 give (9 + 3) / 4 = 3.
        const int sentences = (count + 3) / 4;
        uint32_t next = 0;
        for (int j = 1; j <= sentences; j++) {
            Sentence s;
            s.add("$%sGSV,%d,%d,%02d", t->talker, sentences, j, count);
            // next lives across sentences, so each one resumes after the last satellite of the one
            // before. The step runs before the limit is tested, so the fourth satellite is not
            // printed twice.
            for (int inThis = 0; inThis < 4 && next < svs.num_svs; next++) {
                const LocGnssSvInfo &sv = svs.gnss_sv_list[next];
                if (sv.constellation != t->type) continue;
                // A satellite without a signal mask counts as being on the constellation's primary
                // signal.
                const uint32_t kind = sv.gnssSignalTypeMask != 0 ? sv.gnssSignalTypeMask : t->primarySignal;
                if (signalIdOf(kind) != signalId) continue;
                // The report's id less the constellation's offset: a Galileo svid of 301 prints
                // 01.
                s.add(",%02d", sv.svid - t->svIdOffset);
                // Adding 0.5 before the cut rounds the elevation, 44.6 to 45, while the other two
                // values are just cut. A missing value leaves its field empty, which keeps four
                // fields per satellite.
                if (sv.flags & LOC_GNSS_SV_FLAGS_HAS_ELEVATION) s.add(",%02d", toInt(sv.elevation + 0.5));
                else s.add(",");
                if (sv.flags & LOC_GNSS_SV_FLAGS_HAS_AZIMUTH) s.add(",%03d", toInt(sv.azimuth));
                else s.add(",");
                if (sv.flags & LOC_GNSS_SV_FLAGS_HAS_CN0) s.add(",%02d", toInt(sv.c_n0_dbhz));
                else s.add(",");
                inThis++;
            }
            s.add(",%d", signalId);
            if (!s.finish(out)) break;
        }
    }
}

namespace {

struct Clock {
    bool valid = false;
    int hour = 0, min = 0, sec = 0, hundredths = 0, day = 0, month = 0, year = 0;
};

// Splits a UTC time in milliseconds: 1234567890129 gives 23:31:30.12 on 13 02 09, with the last
// digit cut, not rounded. A zero timestamp or a failed conversion leaves valid false, and the
// sentences then carry empty time fields.
Clock clockOf(uint64_t timestampMs) {
    Clock c;
    if (timestampMs == 0) {
        LOC_NMEA_LOG("UTC time not available in position report, Keeping time field empty");
        return c;
    }
    const time_t secs = time_t(timestampMs / 1000);
    struct tm tm;
    if (gmtime_r(&secs, &tm) == nullptr) return c;
    c.valid = true;
    c.hour = tm.tm_hour;
    c.min = tm.tm_min;
    c.sec = tm.tm_sec;
    c.hundredths = int(timestampMs % 1000 / 10);
    c.day = tm.tm_mday;
    c.month = tm.tm_mon + 1;
    c.year = tm.tm_year % 100;
    if (c.year < 0) c.year += 100;
    return c;
}

// ddmm.mmmmm,N or dddmm.mmmmm,E (minutes rounded to 1/100000).
void addCoordinate(Sentence &s, double v, bool latitude) {
    const char letter = latitude ? (v < 0 ? 'S' : 'N') : (v < 0 ? 'W' : 'E');
    double a = fabs(v);
    if (!(a == a) || a > 360.0) a = 0;
    // Rounding the whole value to 1/100000 minute before splitting it keeps the minutes below 60:
    // 11.9999999999 becomes 12 degrees 00.00000. A latitude of 48.1 gives 288600000, which prints
    // "4806.00000,N,".
    const long long total = llround(a * 60.0 * 100000.0);
    const long long deg = total / 6000000, minutes = total / 100000 % 60, frac = total % 100000;
    s.add(latitude ? "%02lld%02lld.%05lld,%c," : "%03lld%02lld.%05lld,%c,", deg, minutes, frac, letter);
}

void addPosition(Sentence &s, const LocPositionRecord &loc) {
    if (loc.flags & LOC_POSITION_HAS_LAT_LONG) {
        addCoordinate(s, loc.latitude, true);
        addCoordinate(s, loc.longitude, false);
    } else {
        s.add(",,,,");
    }
}

// A dilution of precision, one decimal (rounded: 0.9 held as a float just
// below it still prints 0.9).
void addDop(Sentence &s, float v, const char *suffix) { s.tenths(v, suffix); }

// One row per constellation, in the order the GSA sentences come out. gnsPlace follows another
// order: QZSS comes before BeiDou in the rows but after it in the mode string.
struct Used {
    const Talker *talker;
    uint64_t mask;
    unsigned bits;      // counted at most
    int idBase;         // id of bit 0
    int gnsPlace;       // in the GNS mode string
};

}  // namespace

void loc_nmea_generate_pos(const LocPositionRecord &loc, const PositionExtraRecord &ext, bool generateFull,
                           std::vector<std::string> &out, uint32_t mask) {
    LOC_NMEA_LOG("loc_nmea_generate_pos %d", int(generateFull));
    if (!generateFull) {
        static constexpr struct {
            uint32_t bit;
            const char *text;
        } kFixed[] = {
            {LOC_NMEA_MASK_GPS, "$GPGSA,A,1,,,,,,,,,,,,,,,"},     {LOC_NMEA_MASK_GLONASS, "$GLGSA,A,1,,,,,,,,,,,,,,,"},
            {LOC_NMEA_MASK_GALILEO, "$GAGSA,A,1,,,,,,,,,,,,,,,"}, {LOC_NMEA_MASK_BEIDOU, "$GBGSA,A,1,,,,,,,,,,,,,,,"},
            {LOC_NMEA_MASK_QZSS, "$GQGSA,A,1,,,,,,,,,,,,,,,"},    {~0u, "$GNGSA,A,1,,,,,,,,,,,,,,,"},
            {~0u, "$GNVTG,,T,,M,,N,,K,N"},                        {~0u, "$GNRMC,,V,,,,,,,,,,N,V"},
            {~0u, "$GPGGA,,,,,,0,,,,,,,,"},
        };
        for (const auto &f : kFixed) {
            // An all-ones bit passes for each nonzero mask, so a mask of GPS, GLONASS and Galileo
            // gives their three GSA lines and the last four, seven in all; a mask of 0 gives none.
            if (!(mask & f.bit)) continue;
            Sentence s;
            s.add("%s", f.text);
            s.finish(out);
        }
        return;
    }

    const Clock clock = clockOf(loc.timestamp);
    const bool svUsed = ext.flags & POSITION_EXTRA_HAS_GNSS_SV_USED_DATA;
    if (svUsed) {
        LOC_NMEA_LOG("ConstellationMask %d SV id Mask GPS %d GLO %d GAL %d BDS %d QZSS %d ", int(mask),
                     int(ext.gpsSvUsedMask), int(ext.gloSvUsedMask), int(ext.galSvUsedMask), int(ext.bdsSvUsedMask),
                     int(ext.qzssSvUsedMask));
    }
    const Used used[] = {
        {&kGps, svUsed ? ext.gpsSvUsedMask : 0, 32, 1, 0},
        {&kGlonass, svUsed ? ext.gloSvUsedMask : 0, 32, 65, 1},
        {&kGalileo, svUsed ? ext.galSvUsedMask : 0, 32, 1, 2},
        {&kQzss, svUsed ? ext.qzssSvUsedMask : 0, 5, 1, 4},
        {&kBeidou, svUsed ? ext.bdsSvUsedMask : 0, 32, 1, 3},
    };
    // Counted over all five rows before the mask is applied, so a constellation left out of the
    // output still counts toward the fix type, the GN talker and the GNS total.
    int totalUsed = 0, constellationsUsed = 0;
    for (const Used &u : used) {
        const int n = popcount32(u.mask, u.bits);
        totalUsed += n;
        constellationsUsed += n > 0;
    }
    const bool combined = constellationsUsed > 1;
    const bool dop = ext.flags & POSITION_EXTRA_HAS_DOP;
    const char fixType = totalUsed == 0 ? '1' : totalUsed <= 3 ? '2' : '3';

    // GSA, one per constellation with used satellites (GPS always).
    const char *rmcTalker = "GP";
    int ggaCount = 0;
    for (const Used &u : used) {
        if (!(mask & u.talker->maskBit)) continue;
        const int n = popcount32(u.mask, u.bits);
        if (n == 0 && u.talker != &kGps) {
            LOC_NMEA_LOG("SV count zero or SV type is not GPS");
            continue;
        }
        const char *talker = combined ? "GN" : u.talker->talker;
        Sentence s;
        s.add("$%sGSA,A,%c,", talker, fixType);
        int printed = 0;
        // Ids come from bit positions: a GPS mask of 0x5 prints 01,03, and GLONASS bit 0 prints
        // 65. At most 12 are printed; the loop below fills the rest with commas so the precision
        // fields keep their place.
        for (unsigned bit = 0; bit < u.bits && bit < 64 && printed < 12; bit++) {
            if (!(u.mask >> bit & 1)) continue;
            s.add("%02d,", u.idBase + int(bit));
            printed++;
        }
        for (; printed < 12; printed++) s.add(",");
        if (dop) {
            addDop(s, ext.pdop, ",");
            addDop(s, ext.hdop, ",");
            addDop(s, ext.vdop, ",");
        } else {
            s.add(",,,");
        }
        s.add("%d", u.talker->systemId);
        s.finish(out);
        if (u.talker == &kGps) ggaCount = n;
        // The last of these three to print decides: with only GLONASS used, GPS still prints first
        // and then GL wins; with several constellations used it is GN. QZSS and BeiDou leave it
        // alone.
        if (u.talker == &kGps || u.talker == &kGlonass || u.talker == &kGalileo) rmcTalker = talker;
    }

    // Mode indicators.
    const bool position = loc.flags & LOC_POSITION_HAS_LAT_LONG;
    const bool nav = ext.flags & POSITION_EXTRA_HAS_NAV_SOLUTION_MASK;
    const bool tech = ext.flags & POSITION_EXTRA_HAS_POS_TECH_MASK;
    char gnsMode[7] = "NNNNNN";
    if (position && nav) {
        const uint32_t m = ext.navSolutionMask;
        // Tested in this order, so the first match wins: 0x41 gives P, not D. Constellations
        // without used satellites keep their N.
        const char letter = m & 0x40 ? 'P' : m & 0x80 ? 'R' : m & 0x20 ? 'F' : m & 0x11 ? 'D' : 'N';
        for (const Used &u : used)
            if (u.mask != 0) gnsMode[u.gnsPlace] = letter;
    } else if (tech) {
        if (ext.tech_mask & 0x1)
            for (const Used &u : used)
                if (u.mask != 0) gnsMode[u.gnsPlace] = 'A';
        if (ext.tech_mask & 0x8) memset(gnsMode, 'E', 6);
    }
    // mode and quality are chosen by the same tests and must stay in step: N with 0, D with 2, E
    // with 6, A with 1. E needs tech_mask to be exactly 8; 9 gives A.
    const char mode = !position ? 'N' : nav && (ext.navSolutionMask & 0x1) ? 'D' : tech && ext.tech_mask == 8 ? 'E' : 'A';
    const char quality = !position ? '0' : nav && (ext.navSolutionMask & 0x1) ? '2' : tech && ext.tech_mask == 8 ? '6' : '1';
    LOC_NMEA_LOG("gps quality: %s, rmc mode indicator: %c, vtg mode indicator: %c", gnsMode, mode, mode);

    const bool speed = loc.flags & LOC_POSITION_HAS_SPEED;
    const bool bearing = loc.flags & LOC_POSITION_HAS_BEARING;
    const bool msl = ext.flags & POSITION_EXTRA_HAS_ALTITUDE_MEAN_SEA_LEVEL;
    const bool separation = msl && (loc.flags & LOC_POSITION_HAS_ALTITUDE);
    // Worked out in any case but printed only under separation, when both altitudes are present:
    // 550 - 503 gives 47.0.
    const double geoid = double(loc.altitude) - double(ext.altitudeMeanSeaLevel);

    {   // VTG
        Sentence s;
        if (bearing) {
            s.add("$%sVTG,", rmcTalker);
            s.tenths(loc.bearing, ",T,");
            s.tenths(loc.bearing, ",M,");
        } else {
            s.add("$%sVTG,,T,,M,", rmcTalker);
        }
        if (speed) {
            // Metres per second to knots, then to km/h: 10 gives 19.4 and 36.0.
            s.tenths(double(loc.speed) * 1.9438444, ",N,");
            s.tenths(double(loc.speed) * 3.6, ",K,");
        } else {
            s.add(",N,,K,");
        }
        s.add("%c", mode);
        s.finish(out);
    }
    {   // RMC
        Sentence s;
        if (clock.valid) s.add("$%sRMC,%02d%02d%02d.%02d,A,", rmcTalker, clock.hour, clock.min, clock.sec, clock.hundredths);
        else s.add("$%sRMC,,A,", rmcTalker);
        addPosition(s, loc);
        if (speed) s.tenths(double(loc.speed) * 1.9438444, ",");
        else s.add(",");
        if (bearing) s.tenths(loc.bearing, ",");
        else s.add(",");
        if (clock.valid) s.add("%2.2d%2.2d%2.2d,", clock.day, clock.month, clock.year);
        else s.add(",");
        if (ext.flags & POSITION_EXTRA_HAS_MAG_DEV) {
            // The magnitude is printed and the sign moves into the letter: -2.5 gives "2.5,W,".
            s.tenths(fabs(double(ext.magneticDeviation)), "");
            s.add(",%c,", ext.magneticDeviation < 0 ? 'W' : 'E');
        } else {
            s.add(",,");
        }
        s.add("%c,%c", mode, 'V');
        s.finish(out);
    }
    {   // GGA
        Sentence s;
        if (clock.valid) s.add("$GPGGA,%02d%02d%02d.%02d,", clock.hour, clock.min, clock.sec, clock.hundredths);
        else s.add("$GPGGA,,");
        addPosition(s, loc);
        // Only GPS satellites count here, at most 12, while GNS prints the total over the
        // constellations.
        const int count = ggaCount > 12 ? 12 : ggaCount;
        if (dop) {
            s.add("%c,%02d,", quality, count);
            addDop(s, ext.hdop, ",");
        } else {
            s.add("%c,%02d,,", quality, count);
        }
        if (msl) s.tenths(ext.altitudeMeanSeaLevel, ",M,");
        else s.add(",,");
        if (separation) s.tenths(geoid, ",M,,");
        else s.add(",,,");
        s.finish(out);
    }
    {   // GNS
        Sentence s;
        if (clock.valid) s.add("$GNGNS,%02d%02d%02d.%02d,", clock.hour, clock.min, clock.sec, clock.hundredths);
        else s.add("$GNGNS,,");
        addPosition(s, loc);
        s.add("%s,", gnsMode);
        if (dop) {
            s.add("%02d,", totalUsed);
            addDop(s, ext.hdop, ",");
        } else {
            s.add("%02d,,", totalUsed);
        }
        if (msl) s.tenths(ext.altitudeMeanSeaLevel, ",");
        else s.add(",");
        if (separation) s.tenths(geoid, ",");
        else s.add(",");
        if (ext.flags2 & POSITION_EXTRA_HAS_DIFF_AGE) s.tenths(ext.differentialAge, ",");
        else s.add(",");
        // The separator after this field comes from the closing ",V", so an absent station id
        // still leaves its empty field.
        if (ext.flags2 & POSITION_EXTRA_HAS_REF_STATION_ID) s.add("%04d", int(ext.refStationId));
        s.add(",%c", 'V');
        s.finish(out);
    }
}
