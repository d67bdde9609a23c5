/*
 * The assistance client's decisions that need no task: when the next
 * integrity download may run, how long to wait after a failed download,
 * when the engine's data age asks for the next refresh, the daily rate
 * limit, and the walk over the server list with its per-server limits.
 */
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "vorn_download.h"
#include "vorn_store.h"

namespace vemo_vorn {

// ---- integrity schedule -------------------------------------------------------
struct VornIntScheduleInput {
    bool timeValid = false;
    bool integrityEnabled = false;
    bool throttle = true;
    uint32_t fileDurationHours = 72;
    int64_t t0 = -1;          // last good assistance download, s (-1 none)
    int64_t t1 = -1;          // last good integrity download, s (-1 none)
    int64_t now = 0;          // s
    uint32_t count = 0;       // integrity downloads since t0
    uint32_t minutesPerDay = 1440;
};
// Seconds until the next integrity download may run: 0 now, -1 never.
int64_t vornMinTimeToNextIntDload(const VornIntScheduleInput &in);

// ---- retry periods ------------------------------------------------------------
struct VornRetrySettings {
    uint32_t cap = 12;              // VORN_RETRY_TIMES_CAP
    uint32_t retryInterval = 300;   // VORN_RETRY_INTERVAL (assistance)
    uint32_t base = 240;            // RETRY_INTERVAL_BASE
    uint32_t longInterval = 86400;  // VORN_RETRY_LONG_INTERVAL
};
// After a failed assistance download (or a refusal) of status: the retry
// period in seconds (0: no retry); count is the retry count, blocked set
// for status 12. rnd: a value of the C library's generator.
uint32_t vornAssistRetryPeriod(uint8_t status, uint32_t *count, const VornRetrySettings &s, int rnd, bool *blocked);
// The same for the integrity download (connection-level failures wait 300 s).
uint32_t vornIntRetryPeriod(uint8_t status, uint32_t *count, const VornRetrySettings &s, int rnd, bool *blocked);
// After a failed time download: count × (interval + rnd mod 60) while
// below the cap, then ntpInterval (count back to 0).
uint32_t vornNtpRetryPeriod(uint32_t *count, uint32_t cap, uint32_t ntpRetryInterval, uint32_t ntpInterval, int rnd);

// The engine's data age: a download is due (true), or the refresh timer
// waits *seconds.
bool vornAgeDue(uint16_t ageHours, uint16_t preferredHours, uint32_t vornInterval, uint64_t *seconds);

// At most one good assistance download a day, with a valid time.
bool vornCheckRateLimit(bool throttle, bool timeValid, const VornNvItems &nv);

// ---- time --------------------------------------------------------------------
// The time downloads' results and the engine's last position time.
class VornTimeRequest {
public:
    struct Report {
        bool ok = false;
        uint64_t timeMs = 0, uncertaintyMs = 0, referenceMs = 0;
    };
    // After an exchange (got: it gave a result, with the local clock at
    // reception refMs): the result to report. The last good result is
    // reported while it is younger than ntpInterval s, also after a failed
    // exchange. nowS: the current time, s.
    Report finish(bool got, const VornSntpResult &result, uint64_t refMs, uint64_t nowS, uint32_t ntpInterval);
    // A position's time (Unix ms) with the local clock then; kept when newer.
    void setEngineTime(uint64_t timeMs, uint64_t localMs);
    // For system-time injection: the engine's time, else the last SNTP
    // time, each only within 7 days of localMs (time and its local stamp).
    bool cachedTime(uint64_t localMs, uint64_t *timeMs, uint64_t *stampMs) const;

private:
    Report mLast;
    uint64_t mStoredAtS = 0;
    bool mStored = false;
    uint64_t mEngineTimeMs = 0, mEngineLocalMs = 0;
};

// ---- the server walk ----------------------------------------------------------
// One download (with its redirects) of url; the status, data filled on 0.
typedef std::function<uint8_t(const std::string &url, std::string *data)> VornFetch;
// Tries the servers in a random order (shuffle: rearranges in place),
// skipping those over their daily attempt limit (2 per server, 6 for all);
// counts attempts when throttling. The status; data on 0.
uint8_t vornTryServers(std::vector<std::string> servers, int type, bool throttle, VornNvItems &nv,
                       const VornFetch &fetch, std::string *data,
                       const std::function<void(std::vector<std::string> &)> &shuffle = nullptr);
// Integrity: every URL's file name becomes "vorn3int.bin"; the region code
// comes from the first file name that gives one.
std::vector<std::string> vornIntegrityServers(const std::vector<std::string> &servers, bool regionUpdate,
                                              uint8_t *region);

}  // namespace vemo_vorn
