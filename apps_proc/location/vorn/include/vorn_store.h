/*
 * The assistance-data client's settings (VornConfig, from
 * "/location/location.conf"), its persistent download times and daily
 * counters (VornNvItems), its named one-shot timers (VornTimer) and the
 * status cache shared with the rest of the location services.
 */
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "loc_timer.h"
#include "zvrt_guard.h"

namespace vemo_vorn {

constexpr const char *kVornDefaultNtpServer = "time.assist-service.example";
constexpr const char *kVornDefaultCaPath = "/location/security/cacerts/ca_list.bin";
constexpr const char *kVornNvPath = "/location/readonly/vorn_nv_items.db";
// The store's key of the modem's boot time (seconds of uptime).
constexpr const char *kModemBootTimeKey = "vorn_modem_boot_time";

// The string settings of a configuration file: "NAME = text" lines, as the
// numeric reader takes them, each text cut to its capacity.
void read_texts(const char *path, const std::vector<std::pair<const char *, std::pair<std::string *, size_t>>> &rows);

class VornConfig {
public:
    // Reads path (the location configuration when null) once.
    explicit VornConfig(const char *path = nullptr);

    uint32_t capabilities() const { return mCapabilities; }
    uint32_t versionCheck() const { return mVersionCheck; }
    uint32_t vornInterval() const { return mVornInterval; }
    const std::string &caPath() const { return mCaPath; }
    uint32_t vornMpOnly() const { return mVornMpOnly; }
    uint32_t ntpMpOnly() const { return mNtpMpOnly; }
    uint32_t integrityEnabled() const { return mIntegrityEnabled; }
    uint32_t deviceProfileType() const { return mProfileType; }
    uint32_t fileDurationSetting() const { return mFileDurationHours; }
    uint32_t urlDurationUpdate() const { return mUrlDurationUpdate; }
    uint32_t urlRegionUpdate() const { return mUrlRegionUpdate; }
    uint32_t testEnabled() const { return mTestEnabled; }
    uint32_t systemTimeInject() const { return mSystemTimeInject; }
    uint32_t vornRetryInterval() const { return mVornRetryInterval; }
    uint32_t ntpRetryInterval() const { return mNtpRetryInterval; }
    uint32_t vornRetryTimesCap() const { return mVornRetryCap; }
    uint32_t ntpRetryTimesCap() const { return mNtpRetryCap; }
    uint32_t sockReceiveTimeout() const { return mSockRecvTimeout; }
    uint32_t sockKeepAlive() const { return mSockKeepAlive; }
    uint32_t ntpInterval() const { return mNtpInterval; }
    uint32_t vornIntInterval() const { return mVornIntInterval; }
    uint32_t retryIntervalBase() const { return mRetryBase; }
    uint32_t vornRetryLongInterval() const { return mRetryLong; }
    const std::string &uaManufacturer() const { return mUaManufacturer; }
    const std::string &uaModel() const { return mUaModel; }
    const std::string &uaCarrier() const { return mUaCarrier; }
    const std::string &uaBrand() const { return mUaBrand; }
    uint32_t throttleEnabled() const { return mThrottle; }
    uint32_t forceHttp() const { return mForceHttp; }
    uint32_t forceHttps() const { return mForceHttps; }
    uint32_t intRateCheckMinPerDay() const { return mIntRateMinPerDay; }
    uint32_t intBackoffRetryInterval() const { return mIntBackoff; }
    uint32_t ntpDelaySec() const { return 2; }
    uint32_t configInfoMask() const { return 1; }

    // The file's duration: VORN_FILE_DURATION_HOURS, else by profile.
    uint32_t fileDurationHours() const;

    const std::vector<std::string> &vornServers() const { return mVornServers; }
    void setVornServers(const std::vector<std::string> &servers) { mVornServers = servers; }
    // Duplicates dropped; an empty list leaves the configured server alone.
    const std::vector<std::string> &ntpServers() const { return mNtpServers; }
    void setNtpServers(const std::vector<std::string> &servers);
    uint16_t preferredMaxAgeHours() const { return mPreferredAge; }
    void setPreferredMaxAgeHours(uint16_t hours) { mPreferredAge = hours; }
    uint64_t modemBootTime() const { return mBootTime; }
    void setModemBootTime(uint64_t seconds) { mBootTime = seconds; }

private:
    uint32_t mCapabilities = 0, mVersionCheck = 0, mVornInterval = 604800;
    std::string mNtpServer = kVornDefaultNtpServer, mCaPath = kVornDefaultCaPath;
    uint32_t mVornMpOnly = 1, mNtpMpOnly = 1, mIntegrityEnabled = 0, mProfileType = 0, mFileDurationHours = 0;
    uint32_t mUrlDurationUpdate = 1, mUrlRegionUpdate = 1, mTestEnabled = 0, mSystemTimeInject = 0;
    uint32_t mVornRetryInterval = 300, mNtpRetryInterval = 240, mVornRetryCap = 12, mNtpRetryCap = 3;
    uint32_t mSockRecvTimeout = 10, mSockKeepAlive = 0;
    uint32_t mNtpInterval = 86400, mVornIntInterval = 87300, mRetryBase = 240, mRetryLong = 86400;
    std::string mUaManufacturer = "-", mUaModel = "-", mUaCarrier = "-", mUaBrand = "-";
    uint32_t mThrottle = 1, mForceHttp = 0, mForceHttps = 0, mIntRateMinPerDay = 1440, mIntBackoff = 3600;
    std::vector<std::string> mVornServers, mNtpServers;
    uint16_t mPreferredAge = 120;
    uint64_t mBootTime = 0;
};

// Text values under keys in a key=value store; daily counters kept as
// K_time (day number) and K_num (count).
class VornNvItems {
public:
    explicit VornNvItems(const char *path = kVornNvPath);
    ~VornNvItems();
    VornNvItems(const VornNvItems &) = delete;
    VornNvItems &operator=(const VornNvItems &) = delete;

    std::string read(const std::string &key) const;   // "" when missing
    int write(const std::string &key, const std::string &value);

    // Times in seconds; a missing one reads as -1.
    int64_t readTime(const std::string &key) const;
    int writeTime(const std::string &key, int64_t seconds);
    // A missing count reads as 0.
    uint32_t readCount(const std::string &key) const;
    int writeCount(const std::string &key, uint32_t count);
    // Today's count of a daily counter (0 when written another day), and
    // its increment (1 on a new day).
    uint32_t dailyCount(const std::string &key) const;
    int incrementDaily(const std::string &key);

private:
    std::string mPath;
};

// A named one-shot timer whose expiry runs its callback on the location
// timer task. Periods may exceed what one OS timer holds: it is re-armed
// for the rest.
class VornTimer : private LocTimer {
public:
    typedef void (*Callback)(void *data);
    static constexpr uint64_t kMaxSeconds = 31556952;   // a year

    VornTimer(const char *name, uint64_t periodMs, Callback callback, void *data);
    ~VornTimer() override;

    void start();
    // Refused (and stopped) above a year; true when started.
    bool start(uint64_t seconds);
    void stop();
    bool restart(uint64_t seconds);
    bool isRunning() const { return mRunning; }
    uint64_t periodMs() const { return mPeriodMs; }
    const std::string &name() const { return mName; }

private:
    void arm();
    void timeOutCallback() override;

    std::string mName;
    uint64_t mPeriodMs;
    uint64_t mRemainingMs = 0;
    Callback mCallback;
    void *mData;
    volatile bool mRunning = false;
};

class IVornInfoCache {
public:
    virtual void updateConnectionStatus(bool connected, uint32_t type) = 0;
    virtual bool isConnected() = 0;
    virtual void updateGpsLock(bool locked) = 0;
    virtual bool isGpsEnabled() = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() = 0;
    virtual bool isType100Connection() = 0;
    virtual void setMccMnc(const std::string &text) = 0;
    virtual std::string getMccMnc() = 0;
    virtual void setText2(const std::string &text) = 0;
    virtual std::string getText2() = 0;
    virtual uint64_t passThrough(uint64_t value) = 0;
    virtual int constantOne() = 0;
    virtual ~IVornInfoCache() = default;
};

// Listener of the cache's connection and lock updates (the client).
class VornCacheListener {
public:
    virtual void onConnectionStatusChanged(bool connected, bool type100) = 0;
    virtual void onGpsLockChanged(bool locked) = 0;
protected:
    ~VornCacheListener() = default;
};

class ConcurrentVornInfoCache : public IVornInfoCache {
public:
    static ConcurrentVornInfoCache &instance();

    void updateConnectionStatus(bool connected, uint32_t type) override;
    bool isConnected() override;
    void updateGpsLock(bool locked) override;
    bool isGpsEnabled() override;
    void setEnabled(bool enabled) override;
    bool isEnabled() override;
    bool isType100Connection() override;
    void setMccMnc(const std::string &text) override;
    std::string getMccMnc() override;
    void setText2(const std::string &text) override;
    std::string getText2() override;
    uint64_t passThrough(uint64_t value) override { return value; }
    int constantOne() override { return 1; }

    void setListener(VornCacheListener *listener);
    // For tests: the initial values again, no listener.
    void testingReset();

private:
    zvrt::LazyMutex mMutex{};
    bool mConnected = false, mType100 = false, mGpsEnabled = true, mEnabled = false;
    std::string mMccMnc, mText2;
    VornCacheListener *mListener = nullptr;
};

}  // namespace vemo_vorn
