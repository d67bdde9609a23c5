// The saved position "/gps_location": four key=value lines, written
// through a temporary file and read with every value checked.
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "blv_gnss.h"
#include "blv_gnss_internal.h"
#include "cms.h"
#include "efs.h"

namespace {

// Turns a position into text and back. The writer formats the whole text in memory, writes it to a
// temporary path and moves it to the final name only after a full write, so a short write leaves
// the earlier file in place. The reader first resets the caller's record to its missing values and
// fills it only when the values pass their checks. Both sides share -999.9 as the marker of a
// missing value.
constexpr double kMissing = -999.9;
constexpr char kTemp[] = BLV_GNSS_LOCATION_FILE ".TMP";
constexpr double kMaxUncertainty = 1e7;   // metres

// The value without the line's trailing blanks; false when nothing is left.
bool trimmed(char *value) {
    size_t n = strlen(value);
    while (n > 0 && (value[n - 1] == '\r' || value[n - 1] == ' ' || value[n - 1] == '\t')) value[--n] = '\0';
    return n > 0;
}

// A decimal number (sign, digits, point, exponent) within [lo, hi].
bool real_in(char *text, double lo, double hi, double *out) {
    // The character filter refuses forms that strtod would accept, such as "nan", "inf", "0x10" or
    // leading blanks.
    if (!trimmed(text) || strspn(text, "+-0123456789.eE") != strlen(text)) return false;
    char *end = nullptr;
    errno = 0;
    const double v = strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !isfinite(v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// A decimal 64-bit count, digits only.
bool count_of(char *text, uint64_t *out) {
    // 20 digits is the length of the largest 64-bit value, but some 20-digit numbers are still too
    // large, so the loop checks each step as well.
    if (!trimmed(text) || strspn(text, "0123456789") != strlen(text) || strlen(text) > 20) return false;
    uint64_t v = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        const uint64_t d = uint64_t(*p - '0');
        // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a final digit 5
        // gives exactly UINT64_MAX and passes, while a 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

bool regular_file(const char *path) {
    efs_stat_info st{};
    return path != nullptr && efs_stat(path, &st) == 0 && (st.st_mode & 0xF000u) == EFS_S_IFREG;
}

}  // namespace

extern "C" {

int parse_location_file(const char *path, blv_gnss_last_position *location) {
    if (location == nullptr) {
        GNSS_LOG("location == NULL\n\r");
        return -1;
    }
    *location = blv_gnss_last_position{0, kMissing, kMissing, float(kMissing), 0};
    if (!regular_file(path)) {
        GNSS_LOG("Wrong file: Please check path \"%s\"\n\r", path != nullptr ? path : "NULL");
        return -1;
    }
    char value[CMS_VALUE_MAX];
    bool malformed = false;
    double lat = kMissing, lon = kMissing, unc = kMissing;
    uint64_t utc = 0;
    // A key that cannot be read is not malformed; its variable keeps the missing value, and the
    // final check decides whether the record can do without it.
    if (cms_get_str(path, "latitude", value) == 0) malformed |= !real_in(value, -90.0, 90.0, &lat);
    if (cms_get_str(path, "longitude", value) == 0) malformed |= !real_in(value, -180.0, 180.0, &lon);
    // A position saved without its uncertainty carries the missing value.
    if (cms_get_str(path, "horUncCircular", value) == 0)
        malformed |= !real_in(value, kMissing, kMaxUncertainty, &unc) || (unc < 0 && unc != kMissing);
    if (cms_get_str(path, "timestampUtc", value) == 0) malformed |= !count_of(value, &utc);
    // Only the uncertainty may be missing. The marker lies outside both coordinate ranges, so it
    // cannot be mistaken for a real latitude or longitude.
    if (malformed || lat == kMissing || lon == kMissing || utc == 0) {
        GNSS_LOG("Error to get saved location info, lat=%f, lon=%f, hor=%f, utc=%llu\n\r", lat, lon, unc,
                 (unsigned long long)utc);
        return -1;
    }
    *location = blv_gnss_last_position{1, lat, lon, float(unc), utc};
    return 0;
}

int save_last_location(const blv_gnss_last_position *location) {
    if (location == nullptr) return -1;
    // The missing uncertainty is written as the marker it reads back as.
    const float unc = location->hor_unc_circular;
    char text[160];
    // The marker is printed from the double. The float nearest to -999.9 would print as
    // -999.900024, which is below the reader's lower limit and would make the file unreadable.
    const int n = snprintf(text, sizeof text, "latitude=%f\nlongitude=%f\nhorUncCircular=%f\ntimestampUtc=%llu\n",
                           location->latitude, location->longitude, unc == float(kMissing) ? kMissing : double(unc),
                           (unsigned long long)location->timestamp_utc_ms);
    if (n <= 0 || size_t(n) >= sizeof text) return -1;
    efs_unlink(kTemp);
    const int fd = efs_open(kTemp, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    if (fd < 0) {
        GNSS_LOG("Err: Open\n\r");
        return -1;
    }
    const int32_t wrote = efs_write(fd, text, uint32_t(n));
    efs_close(fd);
    if (wrote != n) {
        GNSS_LOG("Err(%d): Write savedata\n\r", int(wrote));
        efs_unlink(kTemp);
        return -1;
    }
    const int unlinked = efs_unlink(BLV_GNSS_LOCATION_FILE);
    // No earlier file is the normal state at a first save. Other unlink errors are only logged,
    // since the rename decides the result.
    if (unlinked != 0 && efs_errno != EFS_ENOENT) GNSS_LOG("Warn(%d): Unlink\n\r", unlinked);
    const int renamed = efs_rename(kTemp, BLV_GNSS_LOCATION_FILE);
    if (renamed != 0) {
        GNSS_LOG("Err(%d): Rename\n\r", renamed);
        return -1;
    }
    return 0;
}

}  // extern "C"
