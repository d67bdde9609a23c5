// The assistance client's settings read from its configuration file, its
// persistent items in a key=value store, its named timers and the status
// cache.
#include "vorn_store.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "loc_cfg.h"
#include "loc_misc_utils.h"
#include "loc_os_iface.h"
#include "vorn_internal.h"
#include "timer.h"
#include "zvrt_guard.h"

namespace vemo_vorn {

// Reads text settings as name=value lines. A target keeps its default when the file can't be read
// or has no line for it, and when a name occurs twice the later line wins.
void read_texts(const char *path, const std::vector<std::pair<const char *, std::pair<std::string *, size_t>>> &rows) {
    char *buffer = nullptr;
    uint32_t size = 0;
    if (loc_util_read_file(path, &buffer, &size) != 0 || buffer == nullptr) return;
    std::string text(buffer, size);
    delete[] buffer;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        // An overlong line is cut and its tail dropped, because pos moves past the real line end
        // and not past the cut.
        std::string line = text.substr(pos, std::min<size_t>(nl - pos, LOC_MAX_PARAM_LINE - 1));
        pos = nl + 1;
        if (line.empty() || line[0] == '#' || line[0] == '\r') continue;
        // The first '=' splits the line, so a value may contain further ones.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // loc_util_trim_space edits a C string in place, hence the writable copies with a
        // terminating zero.
        std::vector<char> name(line.begin(), line.begin() + static_cast<long>(eq));
        name.push_back('\0');
        std::vector<char> value(line.begin() + static_cast<long>(eq) + 1, line.end());
        value.push_back('\0');
        loc_util_trim_space(name.data());
        loc_util_trim_space(value.data());
        for (const auto &row : rows)
            if (std::strcmp(row.first, name.data()) == 0)
                *row.second.first = std::string(value.data()).substr(0, row.second.second);
    }
}

namespace {

// The number of whole days on the system clock. Daily counters store it and count as expired when
// it differs, whether the clock went forward or back.
uint64_t today() { return LocOSIface_getTimeMs() / 86400000ull; }

}  // namespace

// Reads the file in two passes, since the second depends on VORN_TEST_ENABLED from the first. With
// it set, extra keys are accepted and no ranges are enforced. Without it, the intervals below are
// forced into range.
VornConfig::VornConfig(const char *path) {
    const char *file = path ? path : LOC_PATH_CONF;
    const loc_cfg_row first[] = {
        {"CAPABILITIES", &mCapabilities, nullptr, 'n', 4},
        {"VORN_VERSION_CHECK", &mVersionCheck, nullptr, 'n', 4},
        {"VORN_INTERVAL", &mVornInterval, nullptr, 'n', 4},
        {"VORN_MP_ONLY", &mVornMpOnly, nullptr, 'n', 4},
        {"NTP_MP_ONLY", &mNtpMpOnly, nullptr, 'n', 4},
        {"VORN_INTEGRITY_DOWNLOAD_ENABLED", &mIntegrityEnabled, nullptr, 'n', 4},
        {"DEVICE_PROFILE_TYPE", &mProfileType, nullptr, 'n', 4},
        {"VORN_FILE_DURATION_HOURS", &mFileDurationHours, nullptr, 'n', 4},
        {"VORN_URL_DURATION_UPDATE_ENABLED", &mUrlDurationUpdate, nullptr, 'n', 4},
        {"VORN_URL_REGION_UPDATE_ENABLED", &mUrlRegionUpdate, nullptr, 'n', 4},
        {"VORN_TEST_ENABLED", &mTestEnabled, nullptr, 'n', 4},
        {"VORN_SYSTEM_TIME_INJECT", &mSystemTimeInject, nullptr, 'n', 4},
        {"VORN_RETRY_INTERVAL", &mVornRetryInterval, nullptr, 'n', 4},
        {"NTP_RETRY_INTERVAL", &mNtpRetryInterval, nullptr, 'n', 4},
        {"VORN_RETRY_TIMES_CAP", &mVornRetryCap, nullptr, 'n', 4},
        {"NTP_RETRY_TIMES_CAP", &mNtpRetryCap, nullptr, 'n', 4},
        {"VORN_SOCK_RECEIVE_TIMEOUT", &mSockRecvTimeout, nullptr, 'n', 4},
        {"VORN_SOCK_KEEPALIVE", &mSockKeepAlive, nullptr, 'n', 4},
    };
    loc_read_conf(file, first, sizeof first / sizeof first[0]);
    read_texts(file, {{"NTP_SERVER", {&mNtpServer, 255}}, {"VORN_CA_PATH", {&mCaPath, 80}}});
    if (mTestEnabled != 0) {
        const loc_cfg_row second[] = {
            {"NTP_INTERVAL", &mNtpInterval, nullptr, 'n', 4},
            {"VORN_INT_INTERVAL", &mVornIntInterval, nullptr, 'n', 4},
            {"RETRY_INTERVAL_BASE", &mRetryBase, nullptr, 'n', 4},
            {"VORN_RETRY_LONG_INTERVAL", &mRetryLong, nullptr, 'n', 4},
            {"VORN_THROTTLE_ENABLED", &mThrottle, nullptr, 'n', 4},
            {"VORN_FORCE_HTTP", &mForceHttp, nullptr, 'n', 4},
            {"VORN_FORCE_HTTPS", &mForceHttps, nullptr, 'n', 4},
            {"VORN_INT_RATE_CHECK_MIN_PER_DAY", &mIntRateMinPerDay, nullptr, 'n', 4},
            {"VORN_INT_BACKOFF_RETRY_INTERVAL", &mIntBackoff, nullptr, 'n', 4},
        };
        loc_read_conf(file, second, sizeof second / sizeof second[0]);
        read_texts(file, {{"VORN_UA_MANUFACTURER", {&mUaManufacturer, 1023}},
                          {"VORN_UA_MODEL", {&mUaModel, 1023}},
                          {"VORN_UA_CARRIER", {&mUaCarrier, 1023}},
                          {"VORN_UA_BRAND", {&mUaBrand, 1023}}});
    } else {
        if (mVornRetryInterval < 30) {
            MSG_LOG_SPRINTF(MSG_LVL_MED, "VORN_RETRY_INTERVAL %u below 30, using 30", mVornRetryInterval);
            mVornRetryInterval = 30;
        }
        if (mNtpRetryInterval < 30) {
            MSG_LOG_SPRINTF(MSG_LVL_MED, "NTP_RETRY_INTERVAL %u below 30, using 30", mNtpRetryInterval);
            mNtpRetryInterval = 30;
        }
        // A value outside 2 to 7 days becomes the maximum and not the nearest bound: 100000 gives
        // 604800, not 172800.
        if (mVornInterval < 172800 || mVornInterval > 604800) {
            MSG_LOG_SPRINTF(MSG_LVL_MED, "VORN_INTERVAL %u out of range, using 604800", mVornInterval);
            mVornInterval = 604800;
        }
        // The range runs from 12 hours to 24 hours 15 minutes, and here too a value below it turns
        // into the upper bound.
        if (mVornIntInterval < 43200 || mVornIntInterval > 87300) {
            MSG_LOG_SPRINTF(MSG_LVL_MED, "VORN_INT_INTERVAL %u out of range, using 87300", mVornIntInterval);
            mVornIntInterval = 87300;
        }
    }
    mNtpServers = {mNtpServer};
}

// A configured duration wins and is returned unchecked. The defaults of 168, 24 and 72 hours are
// the 7, 1 and 3 days that vornMinTimeToNextIntDload has cases for; 48 hours would match none of
// them.
uint32_t VornConfig::fileDurationHours() const {
    if (mFileDurationHours != 0) return mFileDurationHours;
    switch (mProfileType) {
        case 1:
        case 2: return 168;
        case 4: return 24;
        default: return 72;
    }
}

// Keeps the first occurrence of each name in the given order and drops empty ones. If nothing
// remains, the server from the configuration is used, so the list is never left empty.
void VornConfig::setNtpServers(const std::vector<std::string> &servers) {
    std::vector<std::string> out;
    for (const auto &s : servers)
        if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    if (out.empty()) out.push_back(mNtpServer);
    mNtpServers = out;
}

// ---- VornNvItems -------------------------------------------------------------

VornNvItems::VornNvItems(const char *path) : mPath(path ? path : kVornNvPath) {
    LocFSIface_mkdir("/location/", 0660);
    LocFSIface_mkdir("/location/readonly/", 0660);
    // The entry is "true" while an object is alive and the destructor sets it to "false". A "true"
    // found before this write means the last owner ended without its destructor's write taking
    // effect.
    write("vorn_db_opened", "true");
}

VornNvItems::~VornNvItems() { write("vorn_db_opened", "false"); }

// A failed lookup and an empty value both come back as "", so callers can't tell them apart.
std::string VornNvItems::read(const std::string &key) const {
    char value[1024];
    if (LocDBIface_getEntry(mPath.c_str(), key.c_str(), value, sizeof value) != 0) return "";
    return value;
}

// Blocks the caller for about 50 ms after the store call, whether it succeeded or not. Keep this
// in mind before calling it in a loop or under a lock.
int VornNvItems::write(const std::string &key, const std::string &value) {
    const int rc = LocDBIface_setEntry(mPath.c_str(), key.c_str(), value.c_str());
    if (rc != 0) MSG_LOG_SPRINTF(MSG_LVL_ERROR, "vorn store: write of %s failed", key.c_str());
    timer_sleep(50, T_MSEC, 1);
    return rc;
}

// Strict parsing: a missing entry, or text with anything after the number such as "123x", gives
// -1, which callers treat as no time stored.
int64_t VornNvItems::readTime(const std::string &key) const {
    const std::string v = read(key);
    if (v.empty()) return -1;
    char *end = nullptr;
    const long long t = std::strtoll(v.c_str(), &end, 10);
    return (end == v.c_str() || *end != '\0') ? -1 : static_cast<int64_t>(t);
}

int VornNvItems::writeTime(const std::string &key, int64_t seconds) {
    return write(key, std::to_string(static_cast<long long>(seconds)));
}

// More lenient than readTime: "12x" reads as 12, and a missing or non-numeric entry as 0.
uint32_t VornNvItems::readCount(const std::string &key) const {
    const std::string v = read(key);
    if (v.empty()) return 0;
    return static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
}

int VornNvItems::writeCount(const std::string &key, uint32_t count) { return write(key, std::to_string(count)); }

// Each counter is a pair of entries, key_time for the day and key_num for the count. A count from
// another day reads as 0 without being rewritten, so no reset at midnight is needed.
uint32_t VornNvItems::dailyCount(const std::string &key) const {
    const int64_t day = readTime(key + "_time");
    // The sign is tested before the cast, as -1 would otherwise turn into a huge day number.
    if (day < 0 || static_cast<uint64_t>(day) != today()) return 0;
    return readCount(key + "_num");
}

// The first call of a day stamps the day and sets the count to 1, whatever it was before. If the
// stamp can't be written the count is left alone and -1 is returned.
int VornNvItems::incrementDaily(const std::string &key) {
    const int64_t day = readTime(key + "_time");
    const uint64_t now = today();
    if (day < 0 || static_cast<uint64_t>(day) != now) {
        if (writeTime(key + "_time", static_cast<int64_t>(now)) != 0) return -1;
        return writeCount(key + "_num", 1);
    }
    return writeCount(key + "_num", readCount(key + "_num") + 1);
}

// ---- VornTimer ---------------------------------------------------------------

namespace {
// The longest single arming of the OS timer (its period is 32-bit ms).
constexpr uint64_t kChunkMs = 0x7FFFFFFFull;
}  // namespace

// Creates the timer without starting it. data is just kept and passed to the callback; the timer
// does not free it.
VornTimer::VornTimer(const char *name, uint64_t periodMs, Callback callback, void *data)
    : mName(name ? name : ""), mPeriodMs(periodMs), mCallback(callback), mData(data) {
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "VornTimer %s created.", mName.c_str());
}

VornTimer::~VornTimer() {
    if (mRunning) LocTimer::stop();
}

// Starts the next piece of the wait; mRemainingMs then holds what is left after this piece. A
// 30-day wait of 2592000000 ms is armed for 2147483647 ms first and for 444516353 ms when that
// expires.
void VornTimer::arm() {
    LocTimer::stop();
    const uint64_t now = std::min(mRemainingMs, kChunkMs);
    mRemainingMs -= now;
    // A zero wait becomes 1 ms, so the callback still arrives through the timer's expiry and not
    // from within start().
    LocTimer::start(static_cast<uint32_t>(now == 0 ? 1 : now));
}

void VornTimer::start() {
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "start timer %s, waiting %ld ms...", mName.c_str(), static_cast<long>(mPeriodMs));
    // Set before arming, because timeOutCallback ignores an expiry while this is false.
    mRunning = true;
    mRemainingMs = mPeriodMs;
    arm();
}

// A refused value changes nothing: the period and a timer already running stay as they were.
bool VornTimer::start(uint64_t seconds) {
    if (seconds > kMaxSeconds) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Not starting timer, value more than a year. Timer value %d",
                        static_cast<int>(seconds));
        return false;
    }
    mPeriodMs = seconds * 1000ull;
    start();
    return true;
}

void VornTimer::stop() {
    if (!mRunning) {
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "vorn timer [%s] not started yet", mName.c_str());
        return;
    }
    LocTimer::stop();
    mRunning = false;
}

// The old wait is stopped before the new value is checked, so when start refuses it the timer is
// left stopped.
bool VornTimer::restart(uint64_t seconds) {
    if (mRunning) stop();
    return start(seconds);
}

void VornTimer::timeOutCallback() {
    if (!mRunning) return;   // stopped while its expiry waited
    // This expiry ended one piece of a longer wait, so the next is armed and the callback is held
    // back.
    if (mRemainingMs > 0) {
        arm();
        return;
    }
    LocTimer::stop();
    // Cleared before the callback runs, so that the callback can start this same timer again
    // without its new state being overwritten.
    mRunning = false;
    if (mCallback) mCallback(mData);
}

// ---- ConcurrentVornInfoCache ---------------------------------------------------

ConcurrentVornInfoCache &ConcurrentVornInfoCache::instance() {
    // Built on first use; the language makes that initialisation happen once even when several
    // threads arrive together.
    static ConcurrentVornInfoCache cache;
    return cache;
}

// The values and the listener are copied under the lock and the listener is called after its
// release, so a listener that reads the cache does not wait on a lock held by its own caller.
void ConcurrentVornInfoCache::updateConnectionStatus(bool connected, uint32_t type) {
    VornCacheListener *listener;
    bool type100;
    {
        zvrt::MutexGuard lock(mMutex.get());
        mConnected = connected;
        // Recorded even when connected is false, so the type 100 flag alone does not tell that a
        // connection is up.
        mType100 = type == 100;
        type100 = mType100;
        listener = mListener;
    }
    if (listener) listener->onConnectionStatusChanged(connected, type100);
}

bool ConcurrentVornInfoCache::isConnected() {
    zvrt::MutexGuard lock(mMutex.get());
    return mConnected;
}

void ConcurrentVornInfoCache::updateGpsLock(bool locked) {
    VornCacheListener *listener;
    {
        zvrt::MutexGuard lock(mMutex.get());
        // Stored inverted, while the listener gets the lock state as it was passed in.
        mGpsEnabled = !locked;
        listener = mListener;
    }
    if (listener) listener->onGpsLockChanged(locked);
}

bool ConcurrentVornInfoCache::isGpsEnabled() {
    zvrt::MutexGuard lock(mMutex.get());
    return mGpsEnabled;
}

void ConcurrentVornInfoCache::setEnabled(bool enabled) {
    zvrt::MutexGuard lock(mMutex.get());
    mEnabled = enabled;
}

bool ConcurrentVornInfoCache::isEnabled() {
    zvrt::MutexGuard lock(mMutex.get());
    return mEnabled;
}

bool ConcurrentVornInfoCache::isType100Connection() {
    zvrt::MutexGuard lock(mMutex.get());
    return mType100;
}

// "000|00" is ignored and the last stored value stays. Other texts replace it, an empty one
// included.
void ConcurrentVornInfoCache::setMccMnc(const std::string &text) {
    if (text == "000|00") {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "MCC/MNC %s not stored", text.c_str());
        return;
    }
    zvrt::MutexGuard lock(mMutex.get());
    mMccMnc = text;
}

std::string ConcurrentVornInfoCache::getMccMnc() {
    zvrt::MutexGuard lock(mMutex.get());
    return mMccMnc;
}

void ConcurrentVornInfoCache::setText2(const std::string &text) {
    zvrt::MutexGuard lock(mMutex.get());
    mText2 = text;
}

std::string ConcurrentVornInfoCache::getText2() {
    zvrt::MutexGuard lock(mMutex.get());
    return mText2;
}

// The cache does not own the listener. The update methods call a copy of the pointer outside the
// lock, so a call under way can still reach the old listener after this returns; keep it alive
// until then.
void ConcurrentVornInfoCache::setListener(VornCacheListener *listener) {
    zvrt::MutexGuard lock(mMutex.get());
    mListener = listener;
}

// GPS goes back to enabled and the other flags to false. The listener is removed without being
// told of the change.
void ConcurrentVornInfoCache::testingReset() {
    zvrt::MutexGuard lock(mMutex.get());
    mConnected = mType100 = mEnabled = false;
    mGpsEnabled = true;
    mMccMnc.clear();
    mText2.clear();
    mListener = nullptr;
}

}  // namespace vemo_vorn
