// When the assistance client downloads: time to the next integrity
// download, retry periods with back-off, the data-age refresh, the daily
// rate limit and the walk over the servers.
#include "vorn_schedule.h"

#include <algorithm>
#include <random>

#include "vorn_download.h"
#include "vorn_internal.h"

namespace vemo_vorn {

// Gives the seconds to wait before the next integrity download. 0 means now, and -1 means no wait
// is planned, as with no valid time, a spent quota or a file in its last day. g and h are the days
// passed since t0 and t1.
int64_t vornMinTimeToNextIntDload(const VornIntScheduleInput &in) {
    if (!in.timeValid) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "Valid time unavailable, enforce rate check.");
        return -1;
    }
    if (!in.integrityEnabled) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "VORN INT DL not allowed.");
        return -1;
    }
    if (!in.throttle) return 0;
    const int64_t d = static_cast<int64_t>(in.fileDurationHours) * 3600;
    const int64_t days = d / 86400;
    const int64_t m = in.minutesPerDay;
    // A day here lasts minutesPerDay, so with 10, a now 1800 s after t0 gives g = 3. With 0 the
    // division is skipped and g stays 0.
    const int64_t g = m ? (in.now - in.t0) / 60 / m : 0;
    const int64_t h = m ? (in.now - in.t1) / 60 / m : 0;
    // d stays in real seconds whatever minutesPerDay is: a 168-hour file is refused once more than
    // 518400 s have passed since t0.
    if (in.t0 < 0 || in.t0 + d - 86400 < in.now) return -1;
    if (g >= days - 1) return -1;
    int64_t first, allowed;
    // first is the day from which a download may run, and allowed is the count that ends them. A
    // one-day file gets none, since a count of 0 already meets allowed = 0.
    switch (days) {
        case 7: first = 3; allowed = 2; break;
        case 3: first = 1; allowed = 1; break;
        case 1: first = 1; allowed = 0; break;
        default:
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Invalid vorn file duration %d sec", static_cast<int>(d));
            return -1;
    }
    const int64_t c = in.count;
    if (c >= allowed) return -1;
    if (g >= first && h > 1) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "VORN INT can be downloaded right away.");
        return 0;
    }
    // For a 7-day file with 1440 minutes per day, 86400 s after t0 the wait is 259200 - 86400 =
    // 172800 s.
    if (g < first) return in.t0 + m * 60 * first - in.now;
    if (h <= 1) return in.t1 + m * 120 - in.now;
    return 0;
}

namespace {

// The wait grows linearly with the count. With base 300 and rnd 75 the jitter is 15, so the first
// wait is 315 s, and the second, with the same rnd, 630 s. Once the count has reached cap it
// returns to 0 and the long interval is given, after which the steps begin again.
uint32_t backoff(uint32_t *count, const VornRetrySettings &s, int rnd) {
    if (*count < s.cap) {
        ++*count;
        return *count * (s.base + static_cast<uint32_t>(rnd % 60));
    }
    *count = 0;
    return s.longInterval;
}

}  // namespace

uint32_t vornAssistRetryPeriod(uint8_t status, uint32_t *count, const VornRetrySettings &s, int rnd, bool *blocked) {
    *blocked = false;
    if (status >= 1 && status <= 4) {
        if (s.cap == 0) return 0;
        // The count is compared before it is raised: with cap 3, three calls give retryInterval
        // and the fourth gives longInterval. It is not reset here, so later failures of this kind
        // keep the long interval.
        return (*count)++ < s.cap ? s.retryInterval : s.longInterval;
    }
    if (status == VORN_DL_THROTTLED) {
        *count = 0;
        return s.longInterval;
    }
    if (status == VORN_DL_CLIENT_ERROR) {
        *blocked = true;
        *count = 0;
        return s.longInterval;
    }
    if (s.cap == 0) return 0;
    return backoff(count, s, rnd);
}

// Differs from vornAssistRetryPeriod in three ways: statuses 1 to 4 wait a fixed 300 s, a server
// error blocks just as a client error does, and a cap of 0 leads to longInterval instead of a
// period of 0.
uint32_t vornIntRetryPeriod(uint8_t status, uint32_t *count, const VornRetrySettings &s, int rnd, bool *blocked) {
    *blocked = false;
    if (status >= 1 && status <= 4) return (*count)++ < s.cap ? 300 : s.longInterval;
    if (status == VORN_DL_THROTTLED) {
        *count = 0;
        return s.longInterval;
    }
    if (status == VORN_DL_CLIENT_ERROR || status == VORN_DL_SERVER_ERROR) {
        *blocked = true;
        *count = 0;
        return s.longInterval;
    }
    return backoff(count, s, rnd);
}

uint32_t vornNtpRetryPeriod(uint32_t *count, uint32_t cap, uint32_t ntpRetryInterval, uint32_t ntpInterval, int rnd) {
    if (*count < cap) {
        ++*count;
        return *count * (ntpRetryInterval + static_cast<uint32_t>(rnd % 60));
    }
    *count = 0;
    return ntpInterval;
}

// True means the data is due now, and *seconds is then left unset. Otherwise *seconds is the rest
// of the interval in whole hours: 604800 s is 168 h, so an age of 20 h leaves 148 h, or 532800 s.
// An age past the interval gives 0.
bool vornAgeDue(uint16_t ageHours, uint16_t preferredHours, uint32_t vornInterval, uint64_t *seconds) {
    if (ageHours > preferredHours) return true;
    const int64_t hours = static_cast<int64_t>(vornInterval / 3600) - ageHours;
    *seconds = hours > 0 ? static_cast<uint64_t>(hours) * 3600 : 0;
    return false;
}

// Only reads the day's counter; whoever makes the request has to raise it, or this keeps answering
// true.
bool vornCheckRateLimit(bool throttle, bool timeValid, const VornNvItems &nv) {
    if (!throttle) return true;
    if (!timeValid) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "Valid time unavailable, don't download.");
        return false;
    }
    return nv.dailyCount("vorn_request_rate") == 0;
}

// A failed request can still return the previous result, as long as that was stored less than
// ntpInterval seconds ago. The sentinel age is the largest 32-bit value, so it is below no
// interval and leads to the empty Report.
VornTimeRequest::Report VornTimeRequest::finish(bool got, const VornSntpResult &result, uint64_t refMs,
                                                uint64_t nowS, uint32_t ntpInterval) {
    if (got) {
        mLast.ok = true;
        mLast.timeMs = result.timeMs;
        mLast.uncertaintyMs = result.uncertaintyMs;
        mLast.referenceMs = refMs;
        mStoredAtS = nowS;
        mStored = true;
    }
    // No age without a stored result, or with the clock before it.
    uint64_t age = 0xFFFFFFFFull;
    if (mStored && nowS >= mStoredAtS) age = nowS - mStoredAtS;
    if (age < ntpInterval) return mLast;
    return Report{};
}

void VornTimeRequest::setEngineTime(uint64_t timeMs, uint64_t localMs) {
    if (timeMs > mEngineTimeMs) {
        mEngineTimeMs = timeMs;
        mEngineLocalMs = localMs;
    }
}

// Engine time is preferred over the stored network time, and either must be less than a week old.
// The time is returned as it was at *stampMs, so the caller adds the local time passed since then.
bool VornTimeRequest::cachedTime(uint64_t localMs, uint64_t *timeMs, uint64_t *stampMs) const {
    constexpr uint64_t kWeekMs = 604800000ull;
    if (mEngineTimeMs != 0 && localMs >= mEngineLocalMs && localMs - mEngineLocalMs < kWeekMs) {
        *timeMs = mEngineTimeMs;
        *stampMs = mEngineLocalMs;
        return true;
    }
    if (mStored && localMs >= mLast.referenceMs && localMs - mLast.referenceMs < kWeekMs) {
        *timeMs = mLast.timeMs;
        *stampMs = mLast.referenceMs;
        return true;
    }
    return false;
}

namespace {

// An empty url asks about the day's total over all servers, limit 6, with a separate counter for
// type 1. A given url asks about that server alone, limit 2.
bool retry_allowed(const std::string &url, int type, bool throttle, const VornNvItems &nv) {
    if (!throttle) return true;
    const bool all = url.empty();
    const std::string key = all ? (type == 1 ? "vorn_int_request_retry" : "vorn_request_retry") : url;
    const uint32_t limit = all ? 6 : 2;
    const uint32_t count = nv.dailyCount(key);
    const bool ok = count < limit;
    MSG_LOG_SPRINTF(MSG_LVL_MED, "VORN retry throttle Server:%s retryLimit:%u CurCnt:%u limitAllow:%d type:%d",
                    all ? "NULL" : vornUrlForLog(url).c_str(), limit, count, ok ? 1 : 0, type);
    return ok;
}

}  // namespace

// The list is taken by value, so shuffling leaves the caller's order alone. An empty list gives
// VORN_DL_THROTTLED, the same as when the limits skip each server.
uint8_t vornTryServers(std::vector<std::string> servers, int type, bool throttle, VornNvItems &nv,
                       const VornFetch &fetch, std::string *data,
                       const std::function<void(std::vector<std::string> &)> &shuffle) {
    if (shuffle) {
        shuffle(servers);
    } else {
        std::minstd_rand rng(static_cast<unsigned>(std::rand()));
        std::shuffle(servers.begin(), servers.end(), rng);
    }
    uint8_t last = VORN_DL_THROTTLED;   // when every server is skipped
    bool tried = false;
    for (const std::string &url : servers) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "request type: %d, trying server %s...", type, vornUrlForLog(url).c_str());
        if (!retry_allowed(url, type, throttle, nv) || !retry_allowed("", type, throttle, nv)) {
            MSG_LOG_SPRINTF(MSG_LVL_MED, "check Vorn request retry limit for %s. out of limit. retry dropped.",
                            vornUrlForLog(url).c_str());
            continue;
        }
        tried = true;
        std::string got;
        last = fetch(url, &got);
        // A server that was not reached uses up none of its daily tries. The counters are raised
        // before the next pass, so the limit check there already sees this attempt.
        if (last != VORN_DL_DNS_FAILED && last != VORN_DL_CONNECT_FAILED && throttle) {
            nv.incrementDaily(url);
            nv.incrementDaily(type == 1 ? "vorn_int_request_retry" : "vorn_request_retry");
        }
        // These results end the walk, and the body is handed over for the errors too. Any other
        // status moves on to the next server, except a failed connection, which stops the walk
        // without data.
        if (last == VORN_DL_SUCCESS || last == VORN_DL_NO_MEMORY || last == VORN_DL_CLIENT_ERROR ||
            last == VORN_DL_SERVER_ERROR) {
            if (data) *data = std::move(got);
            return last;
        }
        if (last == VORN_DL_CONNECT_FAILED) return last;
    }
    return tried ? last : static_cast<uint8_t>(VORN_DL_THROTTLED);
}

// *region comes from the first URL that yields a non-zero code and stays 0 if none does. The
// output has one entry per input in the same order: a path ending in /a/data.bin becomes
// /a/vorn3int.bin, and a text without a slash is passed through.
std::vector<std::string> vornIntegrityServers(const std::vector<std::string> &servers, bool regionUpdate,
                                              uint8_t *region) {
    *region = 0;
    for (const auto &url : servers) {
        VornUrl parts;
        if (*region == 0 && vornParseUrl(url, &parts) == VORN_DL_SUCCESS)
            *region = vornRegionCode(parts.path, regionUpdate);
    }
    std::vector<std::string> out;
    for (const auto &url : servers) {
        const size_t slash = url.rfind('/');
        if (slash == std::string::npos) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "invalid url %s", vornUrlForLog(url).c_str());
            out.push_back(url);
            continue;
        }
        out.push_back(url.substr(0, slash + 1) + "vorn3int.bin");
    }
    return out;
}

}  // namespace vemo_vorn
