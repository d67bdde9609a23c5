/*
 * Turns GPX text into a vector of points with expat, then derives the speed and bearing of the
 * legs in a second pass. parse() hands expat a Parse state that on_start, on_text and on_end
 * share: a trkpt start tag opens a point, text gathers for an ele or time directly inside it, and
 * the trkpt end tag appends the point. The first failed check stores its reason and stops the
 * parser, and parse() then empties the output. Times become UTC milliseconds by plain calendar
 * arithmetic, so the host's time zone plays no part.
 */
#include "gpx_track.h"

#include <expat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace gpx_track {

namespace {

constexpr double kEarthRadiusM = 6371008.8;   // mean radius
constexpr double kPi = 3.14159265358979323846;
// Counted before trimming, so white space around the value uses it up too.
constexpr size_t kMaxText = 256;              // of an "ele" or "time"

double rad(double d) { return d * kPi / 180.0; }

// The local part of a name, whatever prefix the document gave it.
const char *local(const char *name) {
    // The parser is created without namespace handling, so a prefixed element arrives as "x:trkpt"
    // and only the part after the last colon is compared.
    const char *colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

bool parse_double(const std::string &text, double *out) {
    if (text.empty() || text.size() > 64) return false;
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    while (end && (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n')) ++end;
    // Overflowing numbers, "inf" and "nan" end here; a NaN would pass the later range checks,
    // whose comparisons are all false for it.
    if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Text of white space alone becomes empty, which parse_double and parse_time both refuse.
std::string trimmed(const std::string &s) {
    const size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    const size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

struct Parse {
    XML_Parser parser;
    std::vector<Point> *out;
    std::string why;
    // 1 is the trkpt itself, 2 a direct child, more anything deeper; each start and end tag inside
    // a point moves it by one.
    int in_point = 0;            // depth inside a trkpt
    int in_trk = 0;
    enum class Field { kNone, kEle, kTime } field = Field::kNone;
    std::string text;
    Point point;

    // Keeps the first reason, as expat may still deliver a callback after being told to stop. The
    // stop cannot be resumed and makes XML_Parse return an error.
    void fail(const std::string &reason) {
        if (why.empty()) why = reason + " (line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ")";
        XML_StopParser(parser, XML_FALSE);
    }
};

void XMLCALL on_start(void *data, const XML_Char *name, const XML_Char **attrs) {
    auto *p = static_cast<Parse *>(data);
    const char *n = local(name);
    // An "ele" or "time" nested in another child, at depth 3 or more, is not the point's own and
    // sets no field.
    if (p->in_point > 0) {
        ++p->in_point;
        if (p->in_point == 2 && std::strcmp(n, "ele") == 0) p->field = Parse::Field::kEle;
        else if (p->in_point == 2 && std::strcmp(n, "time") == 0) p->field = Parse::Field::kTime;
        p->text.clear();
        return;
    }
    if (std::strcmp(n, "trk") == 0) {
        ++p->in_trk;
        return;
    }
    if (std::strcmp(n, "trkpt") != 0 || p->in_trk == 0) return;
    if (p->out->size() >= kMaxPoints) {
        p->fail("more than " + std::to_string(kMaxPoints) + " points");
        return;
    }
    // Starting from defaults keeps the elevation and time of the point before from carrying over.
    p->point = Point{};
    bool has_lat = false, has_lon = false;
    for (int i = 0; attrs[i] != nullptr; i += 2) {
        const char *a = local(attrs[i]);
        if (std::strcmp(a, "lat") == 0) has_lat = parse_double(attrs[i + 1], &p->point.lat);
        else if (std::strcmp(a, "lon") == 0) has_lon = parse_double(attrs[i + 1], &p->point.lon);
    }
    // in_point is still 0 on these returns, so a refused point is never opened and its end tag
    // appends nothing.
    if (!has_lat || p->point.lat < -90 || p->point.lat > 90) return p->fail("trkpt without a latitude in -90..90");
    if (!has_lon || p->point.lon < -180 || p->point.lon > 180)
        return p->fail("trkpt without a longitude in -180..180");
    p->in_point = 1;
}

void XMLCALL on_end(void *data, const XML_Char *name) {
    auto *p = static_cast<Parse *>(data);
    const char *n = local(name);
    if (p->in_point == 0) {
        if (std::strcmp(n, "trk") == 0 && p->in_trk > 0) --p->in_trk;
        return;
    }
    // At depth 2 with a field set, the closing tag is that of the ele or time, so its text is
    // complete.
    if (p->in_point == 2 && p->field != Parse::Field::kNone) {
        const std::string t = trimmed(p->text);
        if (p->field == Parse::Field::kEle) {
            if (!parse_double(t, &p->point.ele)) return p->fail("ele is not a number: \"" + t.substr(0, 40) + "\"");
            p->point.has_ele = true;
        } else {
            if (!parse_time(t, &p->point.unix_ms)) return p->fail("time is not a UTC time: \"" + t.substr(0, 40) + "\"");
            p->point.has_time = true;
        }
        p->field = Parse::Field::kNone;
    }
    if (--p->in_point == 0) p->out->push_back(p->point);
}

// expat may split one value over several calls, so the pieces are joined until the end tag. Text
// outside ele and time is dropped and does not count towards the limit.
void XMLCALL on_text(void *data, const XML_Char *s, int len) {
    auto *p = static_cast<Parse *>(data);
    if (p->field == Parse::Field::kNone) return;
    if (p->text.size() + size_t(len) > kMaxText) return p->fail("ele or time longer than 256 characters");
    p->text.append(s, size_t(len));
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 2026-12-14: era 5, yoe 26, doy 288, doe 9784, so 5 * 146097 + 9784 - 719468 = 20801
    // days.
    return era * 146097 + int64_t(doe) - 719468;
}

bool digits(const std::string &s, size_t at, size_t n, int *out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

}  // namespace

bool parse_time(const std::string &s, int64_t *unix_ms) {
    int y, mo, d, h, mi, se;
    // The length test must stay ahead of the indexed characters; 19 is the length up to the
    // seconds.
    if (!digits(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, &mo) || s[7] != '-' ||
        !digits(s, 8, 2, &d) || s[10] != 'T' || !digits(s, 11, 2, &h) || s[13] != ':' || !digits(s, 14, 2, &mi) ||
        s[16] != ':' || !digits(s, 17, 2, &se))
        return false;
    // A second of 60 is accepted and comes out equal to second 0 of the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
    size_t i = 19;
    int64_t ms = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        // ".5" gives 500 and ".1239" gives 123: after the third digit scale is 0, so further
        // digits add nothing.
        int64_t scale = 100;
        const size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            ms += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start || i - start > 9) return false;
    }
    int64_t offset_min = 0;
    if (i < s.size() && s[i] == 'Z') {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int oh, om;
        if (!digits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, &om) ||
            oh > 23 || om > 59)
            return false;
        // Minutes east of UTC, subtracted below: 21:00:20.500+01:00 gives 60 and ends as
        // 20:00:20.500 UTC.
        offset_min = (s[i] == '+' ? 1 : -1) * (oh * 60 + om);
        i += 6;
    } else {
        return false;
    }
    if (i != s.size()) return false;
    const int64_t days = days_from_civil(y, unsigned(mo), unsigned(d));
    *unix_ms = ((days * 86400 + h * 3600 + mi * 60 + se) - offset_min * 60) * 1000 + ms;
    return true;
}

double distance_m(double lat1, double lon1, double lat2, double lon2) {
    const double dlat = rad(lat2 - lat1), dlon = rad(lon2 - lon1);
    // The haversine formula, which stays precise for the short legs between neighbouring points.
    const double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
                     std::cos(rad(lat1)) * std::cos(rad(lat2)) * std::sin(dlon / 2) * std::sin(dlon / 2);
    return 2 * kEarthRadiusM * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

double bearing_deg(double lat1, double lon1, double lat2, double lon2) {
    const double y = std::sin(rad(lon2 - lon1)) * std::cos(rad(lat2));
    const double x = std::cos(rad(lat1)) * std::sin(rad(lat2)) -
                     std::sin(rad(lat1)) * std::cos(rad(lat2)) * std::cos(rad(lon2 - lon1));
    double b = std::atan2(y, x) * 180.0 / kPi;
    // atan2 gives -180 to 180, so due west, -90, becomes 270.
    if (b < 0) b += 360.0;
    // A tiny negative angle plus 360 can round to exactly 360.0, which must become 0.
    if (b >= 360.0) b -= 360.0;
    return b;
}

bool parse(const std::string &xml, std::vector<Point> *out, std::string *why) {
    out->clear();
    Parse p{XML_ParserCreate(nullptr), out, {}};
    if (p.parser == nullptr) {
        if (why) *why = "no memory for the XML parser";
        return false;
    }
    XML_SetUserData(p.parser, &p);
    XML_SetElementHandler(p.parser, on_start, on_end);
    XML_SetCharacterDataHandler(p.parser, on_text);
    // The text goes in as one final piece, so an element left open is an error at once.
    const bool ok = XML_Parse(p.parser, xml.data(), int(xml.size()), XML_TRUE) == XML_STATUS_OK;
    // After a stop by fail() the reason is already set and is kept; otherwise expat's own error is
    // read, which must happen before the parser is freed.
    if (!ok && p.why.empty())
        p.why = std::string("not GPX: ") + XML_ErrorString(XML_GetErrorCode(p.parser)) + " (line " +
                std::to_string(XML_GetCurrentLineNumber(p.parser)) + ")";
    XML_ParserFree(p.parser);
    if (ok && p.why.empty() && out->empty()) p.why = "no track points";
    if (!p.why.empty()) {
        out->clear();
        if (why) *why = p.why;
        return false;
    }
    for (size_t i = 1; i < out->size(); ++i) {
        Point &a = (*out)[i - 1];
        Point &b = (*out)[i];
        b.bearing = bearing_deg(a.lat, a.lon, b.lat, b.lon);
        // Without two times in rising order the speed stays 0, which also keeps the divisor above
        // zero.
        if (a.has_time && b.has_time && b.unix_ms > a.unix_ms)
            b.speed = distance_m(a.lat, a.lon, b.lat, b.lon) / (double(b.unix_ms - a.unix_ms) / 1000.0);
    }
    if (out->size() > 1) {
        (*out)[0].speed = (*out)[1].speed;
        (*out)[0].bearing = (*out)[1].bearing;
    }
    return true;
}

bool load(const std::string &path, std::vector<Point> *out, std::string *why) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        out->clear();
        if (why) *why = "cannot read " + path;
        return false;
    }
    std::ostringstream text;
    text << f.rdbuf();
    return parse(text.str(), out, why);
}

}  // namespace gpx_track
