/*
 * The position adapter: serves every location client's position requests
 * on the shared location task. Time-based tracking sessions share one
 * engine session at the smallest interval and the highest accuracy level;
 * distance-based and batching sessions go to the engine one by one; single
 * shots (GNSS, or for power level 1 the best available and terrestrial
 * positions) hold the engine until their fix or time-out. Each final fix
 * also goes out as NMEA sentences to the clients that asked for them.
 *
 * Every command only posts a message; the maps below belong to the task.
 * Answers are the LOCATION_ERROR_* codes on the client's responseCb.
 */
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <utility>

#include "loc_timer.h"
#include "location_interface.h"
#include "vemo_adapter_base.h"

class FlpLocationAdapter;

// The single-shot timer: every period, the requests past their time-out
// are answered.
class FlpTimer : public LocTimer {
public:
    FlpTimer(FlpLocationAdapter *adapter, uint32_t periodSeconds);
    void timeOutCallback() override;
    void startTimer();
    void stopTimer();
    bool started() const { return mStarted; }

private:
    uint32_t mPeriodMs;
    bool mStarted = false;
    FlpLocationAdapter *mAdapter;
};

class FlpLocationAdapter : public VemoAdapterBase {
public:
    static constexpr uint32_t kEventMask = 0x180D;
    // What the adapter asks of the engine: its mask, and the satellite
    // reports when this processor makes the NMEA (provider 0), whose
    // generator starts on them and whose GSV and GSA need them.
    static uint32_t eventMask(uint32_t nmeaProvider);
    static constexpr uint32_t kSingleShotPeriodSeconds = 5;

    explicit FlpLocationAdapter(ContextBase *context);
    ~FlpLocationAdapter() override;

    // Commands (each posts one message).
    void initializeCommand(uint32_t batchSize);
    void configCommand();
    // Stops every session and releases the batch buffer; then done(data)
    // on the task, which the owner waits for before deleting the adapter.
    void cleanUpCommand(void (*done)(void *), void *data);
    void enableCommand(uint32_t technology);
    void disableCommand(uint32_t technology);
    void setControlCallbacksCommand(const LocationControlCallbacks &callbacks);
    void enableWpnWwanCommand();
    void disableWpnWwanCommand();
    void gnssDeleteAidingDataCommand(const GnssAidingData &data);
    void addClientCommand(LocationAPI *client, const LocationCallbacks &callbacks);
    void removeClientCommand(LocationAPI *client);
    uint32_t startTrackingCommand(LocationAPI *client, const LocationOptions &options, bool gnssData);
    void updateTrackingOptionsCommand(LocationAPI *client, uint32_t id, const LocationOptions &options);
    void stopTrackingCommand(LocationAPI *client, uint32_t id, bool gnssData);
    uint32_t startBatchingCommand(LocationAPI *client, const LocationOptions &options);
    void updateBatchingOptionsCommand(LocationAPI *client, uint32_t id, const LocationOptions &options);
    void stopBatchingCommand(LocationAPI *client, uint32_t id);
    void getBatchedLocationsCommand(LocationAPI *client, uint32_t id, uint32_t count);
    uint32_t getSingleShotCommand(LocationAPI *client, const SingleShotOptions &options);
    void cancelSingleShotCommand(LocationAPI *client, uint32_t id);
    uint32_t getBestAvailablePositionCommand(LocationAPI *client);
    uint32_t getBackoffTimeCommand(LocationAPI *client);
    uint32_t getGnssEnergyConsumedCommand(LocationAPI *client);

    // Reports of the engine, on the task.
    bool reportBatch(const LocPositionRecord *locations, uint32_t count) override;
    void reportLocation(const LocPositionRecord &location, const PositionExtraRecord &extended, int32_t status) override;
    bool reportWwanFix(const LocPositionRecord &location, int32_t status, int32_t reserved) override;
    bool reportNmeaSentence(const char *sentence, size_t length, int32_t kind) override;
    bool reportSv(const LocGnssSvStatus &sv) override;
    void handleEngineUpEvent() override;
    void handleEngineLoss() override;
    void reportMetaData(const void *data) override;
    void reportVornStatus(const char *const *servers) override;

    // The single-shot timer's work, on the task.
    void singleShotTimeout();
    uint32_t activeConstellations() const { return mActiveConstellations; }

private:
    using Key = std::pair<LocationAPI *, uint32_t>;
    struct Client {
        LocationCallbacks callbacks;
        uint8_t firstFix;
    };
    struct SingleShot {
        uint64_t startMs;
        uint8_t mode;
        uint32_t timeoutMs;
        uint8_t powerLevel;
        uint8_t accuracyLevel;
    };
    struct Config {
        uint32_t batchSessionTimeout;
        uint8_t accuracy;
        uint8_t intermediatePos;
        uint32_t wwanAccuracyThreshold;
        uint8_t nmeaProvider;
        uint8_t batchAllPos;
        uint32_t noZppBeforeWwan;
        uint32_t disableNmeaTimeCheck;
        uint32_t nmeaForIntermediatePos;
    };

    void startTracking(LocationAPI *client, uint32_t id, const LocationOptions &options, bool gnssData);
    void updateTracking(LocationAPI *client, uint32_t id, const LocationOptions &options);
    void stopTracking(LocationAPI *client, uint32_t id, bool gnssData);
    void getSingleShot(LocationAPI *client, uint32_t id, const SingleShotOptions &options);
    // The engine's time-based session (re)started with these options.
    int32_t restartEngine(const LocationOptions &options);
    // ... at the smaller interval and the larger accuracy level of both.
    int32_t restartMerged(const LocationOptions &options, const LocationOptions &others);
    int32_t startTimeBased(const LocationOptions &options);
    int32_t stopTimeBased(const Key &key);
    int32_t updateTimeBasedTrackingMultiplex(const Key &key, const LocationOptions &oldOptions,
                                             const LocationOptions &options);
    // Smallest interval (the first of equal ones) and largest accuracy of
    // the time-based sessions other than `except`; false when none.
    bool multiplexOf(const Key *except, LocationOptions *out) const;
    bool gnssSingleShotPending() const;
    void restartTimeBasedOrStop();
    void finishSingleShots();
    void answerWwan(const LocPositionRecord *wwan, const LocPositionRecord *zpp);
    void reportResponse(LocationAPI *client, int32_t error, uint32_t id);
    void reportControlResponse(int32_t error);
    // Back-off time or energy: the engine's answer on gnssMetaDataCb.
    uint32_t metaDataQuery(LocationAPI *client, int32_t (VemoApiBase::*query)(EngineMetaRecord *), const char *what);
    void reportEngineStatus(uint32_t status);
    bool nmeaWanted(bool intermediate) const;
    void deliverNmea(const std::string &text, uint32_t source, uint64_t timestamp);
    const Client *client(LocationAPI *api) const;
    bool hasSession(LocationAPI *api) const;

    std::map<LocationAPI *, Client> mClients;
    std::map<Key, LocationOptions> mTimeBased;
    std::map<Key, LocationOptions> mDistance;
    std::map<Key, LocationOptions> mBatching;
    std::map<Key, SingleShot> mSingleShots;
    uint32_t mGnssDataCount = 0;
    Config mConfig;
    bool mEngineActive = false;
    bool mEngineUpSeen = false;
    uint32_t mActiveConstellations = 0x1F;
    PositionExtraRecord mSvUsed{};
    bool mSvUsedKept = false;
    LocationControlCallbacks mControl{};
    FlpTimer mTimer;
};
