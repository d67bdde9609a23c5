/*
 * The assistance-data client: decides when the predicted-orbit file, its
 * integrity file and the time are fetched (the engine's requests, the data's
 * age, the daily rate limit, back-off), brings the data call up when there
 * is none, runs the downloads on the download task and hands the results
 * to the engine. Its decisions run on the location services' shared task
 * through its adapter on the engine.
 */
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "loc_net_iface.h"
#include "vemo_adapter_base.h"
#include "vorn_client.h"
#include "vorn_download.h"
#include "vorn_schedule.h"
#include "vorn_store.h"

namespace vemo_vorn {

class VornClientImpl;

// Request sources.
enum : uint16_t {
    VORN_SRC_STARTUP = 0,
    VORN_SRC_CONNECTIVITY = 1,
    VORN_SRC_ENGINE = 2,
    VORN_SRC_INT_TRIGGER = 3,
    VORN_SRC_NONE = 0xFFFF,
};

// Download states.
enum : uint8_t {
    VORN_STATE_IDLE = 0,
    VORN_STATE_WAIT_CALL = 1,
    VORN_STATE_BLOCKED = 2,
    VORN_STATE_PENDING = 3,
    VORN_STATE_IN_PROGRESS = 4,
};

// Engine status events.
enum : uint32_t {
    VORN_ENGINE_DATA_CALL_SUCCESS = 1,
    VORN_ENGINE_DATA_CALL_FAILED = 2,
    VORN_ENGINE_DL_SUCCESS = 3,
    VORN_ENGINE_DL_FAILED = 4,
    VORN_ENGINE_DL_THROTTLED = 5,
    VORN_ENGINE_NTP_SUCCESS = 6,
    VORN_ENGINE_NTP_FAILED = 7,
};

class VornVemoAdapter : public VemoAdapterBase {
public:
    VornVemoAdapter(VornClientImpl *client, ContextBase *context);
    void reportLocation(const LocPositionRecord &location, const PositionExtraRecord &extended, int32_t status) override;
    void handleEngineUpEvent() override;
    bool onReceiveVornServers(const char *server1, const char *server2, const char *server3) override;
    bool requestVornDownload() override;
    bool requestNetworkTime() override;
    void reportVornInfo(const VornInfoReport &info) override;
    uint8_t isIntegritySupported() { return mIntegritySupported = 1; }
    void post(std::function<void()> work) const;

private:
    VornClientImpl *mClient;
    uint8_t mIntegritySupported = 0;
};

class VornClientImpl : public VornClient, private VornCacheListener {
public:
    // How one download and one time exchange are made: through the stack
    // unless a test gives its own.
    struct Transport {
        std::function<uint8_t(const std::string &url, int type, uint8_t region, std::string *data)> fetch;
        std::function<bool(VornSntpResult *result, uint64_t *refMs)> sntp;
    };

    // context: the shared background context when null; confPath: the
    // location configuration when null.
    explicit VornClientImpl(ContextBase *context = nullptr, const char *confPath = nullptr, Transport transport = {});
    ~VornClientImpl() override;

    int64_t getMinTimeToNextVornIntDload() override;
    int32_t handleVornIntegrityRequest(uint8_t isRetry, uint16_t source, uint8_t blocking) override;
    void handleVornDownloadRequest(uint8_t isRetry, uint16_t source);
    void handleNtpDownloadRequest(uint8_t isRetry, uint16_t source);

    // From the download task.
    void onVornDownloadResult(uint8_t status, std::string data);
    void onVornIntegrityResult(uint8_t status, std::string data);
    void onNtpDownloadResult(bool ok, uint64_t timeMs, uint64_t uncertaintyMs, uint64_t referenceMs);
    void onVornThrottle(uint8_t status);

    // From the adapter, on the task.
    void onReceiveVornConfigInfo(const VornInfoReport &info);
    void onServers(const std::vector<std::string> &servers);
    bool engineRequestsDownload();
    void setEngineTime(uint64_t timeMs);
    void onEngineUp();
    void reportEngineStatusEvent(uint32_t status);

    VornVemoAdapter &adapter() { return *mAdapter; }
    VornConfig &config() { return mConfig; }
    VornNvItems &nv() { return mNv; }
    // Read on the task (tests).
    uint8_t state(int type) const { return mStates[type]; }
    const VornTimer &timer(const char *name) const;
    uint32_t ntpRetryCount() const { return mNtpRetryCount; }

    // The download task: "VornNtpDownloadMsgTask", one for the system.
    static const MsgTask *downloadTask();
    static void testingEndDownloadTask();

private:
    enum { kAssist = 0, kIntegrity = 1, kTime = 2 };

    void post(std::function<void()> work) const { mAdapter->post(std::move(work)); }
    void takeModemBootTime();
    bool isCurrent() const;
    bool gpsLocked() const;
    bool timeValid() const;
    bool checkRateLimit(bool engine);
    void startVornClient();
    void startDownloadStep();
    void runDownloadStep();
    void startTimeStep();
    void runTimeStep();
    void runDataRequest(int type);
    void runTimeRequest();
    void tearDownIfIdle(int self);
    void onVornDownloadDone(uint8_t status, const std::string &data);
    void onVornIntegrityDone(uint8_t status, const std::string &data);
    void onNtpDownloadDone(bool ok, uint64_t timeMs, uint64_t uncertaintyMs, uint64_t referenceMs);
    void onVornAgeKnown(uint16_t source);
    void onConnectionStatusChanged(bool connected, bool type100) override;
    void onGpsLockChanged(bool locked) override;
    void onNetStatus(bool connected);
    void reportEngineStatus(uint32_t status);
    void injectTimeNow(uint64_t timeMs, uint64_t referenceMs, uint64_t uncertaintyMs);
    static void onTimer(void *data);
    struct TimerSlot;

    VornConfig mConfig;
    VornNvItems mNv;
    Transport mTransport;
    std::atomic<uint8_t> mStates[3] = {{0}, {0}, {0}};
    std::vector<std::unique_ptr<TimerSlot>> mTimers;
    VornTimeRequest mTimeRequest;
    uint32_t mRetryCount = 0, mIntRetryCount = 0, mNtpRetryCount = 0;
    uint16_t mAbsoluteAgeHours = 0;
    uint64_t mRelativeAge = 0;
    uint16_t mPendingTimeSource = VORN_SRC_NONE;
    uint16_t mCurSource = VORN_SRC_NONE;
    LocNetIface mNet;
    uint8_t mIntInjectRetried = 0;
    uint8_t mEngineUpPending = 1;
    std::atomic<uint8_t> mCurType{255};
    uint8_t mScheduleKnown = 0;
    VornVemoAdapter *mAdapter = nullptr;
};

// Makes the client of the system at initVorn (as the location API does).
void vornClientInstall();

}  // namespace vemo_vorn
