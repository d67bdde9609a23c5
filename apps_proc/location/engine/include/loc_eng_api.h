/*
 * The location engine interface: the one object through which every
 * adapter of the location services talks to the modem's location service.
 * Operations run on the context's message task (called from messages'
 * proc); the service's indications are converted on the indication thread
 * and posted back to that task as report messages, where each report is
 * fanned out to the registered adapters.
 *
 * Results: 0 success, 1 failure, 2 invalid parameter, 3 a distinct answer,
 * 11 internal, 12 incomplete answer, 101 not supported / not opened.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "loc_client.h"
#include "loc_eng_records.h"
#include "loc_service_msgs.h"
#include "location_interface.h"
#include "loc_msg_task.h"

class VemoAdapterBase;
class ContextBase;

enum : int32_t {
    LOC_API_SUCCESS = 0,
    LOC_API_FAILURE = 1,
    LOC_API_INVALID_PARAMETER = 2,
    LOC_API_DISTINCT_ANSWER = 3,
    LOC_API_INTERNAL = 11,
    LOC_API_INCOMPLETE = 12,
    LOC_API_NOT_SUPPORTED = 101,
};

// Adapter event-mask bits (what adapters ask to hear).
enum : uint32_t {
    LOC_API_ADAPTER_BIT_PARSED_POSITION_REPORT = 0x1,
    LOC_API_ADAPTER_BIT_SATELLITE_REPORT = 0x2,
    LOC_API_ADAPTER_BIT_NMEA_1HZ_REPORT = 0x4,
    LOC_API_ADAPTER_BIT_NMEA_POSITION_REPORT = 0x8,
    LOC_API_ADAPTER_BIT_ASSISTANCE_DATA_REQUEST = 0x20,
    LOC_API_ADAPTER_BIT_STATUS_REPORT = 0x100,
    LOC_API_ADAPTER_BIT_BATCH_FULL = 0x800,
    LOC_API_ADAPTER_BIT_BATCHED_POSITION_REPORT = 0x1000,
    LOC_API_ADAPTER_BIT_WPN_SERVICE_REQUEST = 0x80000,
};

// The engine's supported features: the first answer of request 80 is kept
// for the system (storeFeatureBitmap, 100 bytes, later calls ignored);
// featureBit (n) is bit n % 8 of byte n / 8, false for n of 800 and above or
// before any answer. loc_eng_testing_reset forgets the bitmap.
void storeFeatureBitmap(const uint8_t *bytes);
bool featureBit(uint32_t n);

// Engine-interface result of a client status (0→0, 1→1, 2→2, 3→5, 4→6,
// 5→7, 6→8, 7→9, 10→4, 11→10, else 101).
int32_t mapClientStatus(int32_t clientStatus);

class VemoApiBase {
public:
    static constexpr size_t kMaxAdapters = 10;

    VemoApiBase(const MsgTask *task, uint32_t excludedMask, ContextBase *context);
    virtual ~VemoApiBase() = default;
    VemoApiBase(const VemoApiBase &) = delete;
    VemoApiBase &operator=(const VemoApiBase &) = delete;

    // Slots 2 onwards; the base versions do nothing and return 0.
    // A geofence of a client (its own id) added at a confidence level; the
    // engine's id in *engineId.
    virtual int32_t addGeofence(uint32_t /*clientId*/, const GeofenceOption &/*option*/, const GeofenceInfo &/*info*/,
                                uint32_t /*confidence*/, uint32_t */*engineId*/) { return 0; }
    virtual int32_t removeGeofence(uint32_t /*engineId*/, uint32_t /*clientId*/) { return 0; }
    virtual int32_t open(uint32_t /*mask*/) { return 0; }
    virtual int32_t close() { return 0; }
    virtual int32_t setBatchSize(uint32_t /*size*/) { return 0; }
    virtual int32_t resetState() { return 0; }
    virtual int32_t startFix(uint32_t /*accuracy*/, uint32_t /*intervalMs*/, bool /*single*/, uint32_t /*timeoutMs*/) { return 0; }
    virtual int32_t stopFix() { return 0; }
    virtual int32_t getBatchedLocations(uint32_t /*count*/) { return 0; }
    virtual int32_t releaseBatchBuffer() { return 0; }
    virtual int32_t requestWwanFix() { return 0; }
    virtual int32_t getBestAvailablePosition(LocPositionRecord */*out*/) { return 0; }
    virtual int32_t injectPcid(uint32_t /*low*/, uint32_t /*high*/) { return 0; }
    virtual int32_t injectVornData(const uint8_t */*data*/, uint32_t /*length*/) { return 0; }
    // The assistance client's requests: the version-check level, the time
    // (Unix ms, advanced by the time since the local stamp referenceMs),
    // the server lists (answered through the adapters' onReceiveVornServers)
    // and the data status (answered through their reportVornInfo).
    virtual int32_t setVornConfig(uint32_t /*level*/) { return 0; }
    virtual int32_t injectTime(uint64_t /*timeMs*/, uint64_t /*referenceMs*/, uint32_t /*uncertaintyMs*/) { return 0; }
    virtual int32_t queryVornServers() { return 0; }
    virtual int32_t queryVornInfo(uint32_t /*flags*/, uint16_t /*source*/) { return 0; }
    virtual int32_t enableWpnWwan() { return 0; }
    virtual int32_t disableWpnWwan() { return 0; }
    // The terrestrial-positioning exchange: the observed base stations (the
    // 1128-byte list) and the serving cells (the 248-byte list) filled into
    // out, and the 1080-byte result injected; the base versions answer
    // LOC_API_NOT_SUPPORTED.
    virtual int32_t getWpnEntryList(void */*out*/, uint32_t /*size*/) { return LOC_API_NOT_SUPPORTED; }
    virtual int32_t getWpnEntrySummary(void */*out*/, uint32_t /*size*/) { return LOC_API_NOT_SUPPORTED; }
    virtual int32_t injectVornTData(const void */*record*/, uint32_t /*size*/) { return LOC_API_NOT_SUPPORTED; }
    // Sessions of the position adapter; the base versions do nothing and
    // return 0.
    virtual int32_t startTracking(const LocationOptions &/*options*/, uint32_t /*accuracy*/) { return 0; }
    virtual int32_t startDistanceTracking(uint32_t /*id*/, const LocationOptions &/*options*/) { return 0; }
    virtual int32_t stopDistanceTracking(uint32_t /*id*/) { return 0; }
    virtual int32_t startBatching(uint32_t /*id*/, const LocationOptions &/*options*/, uint32_t /*accuracy*/,
                                  uint32_t /*timeoutMs*/, uint8_t /*allPositions*/) { return 0; }
    virtual int32_t stopBatching(uint32_t /*id*/) { return 0; }
    virtual int32_t getSingleShot(uint8_t /*mode*/, uint32_t /*timeoutMs*/, uint8_t /*powerLevel*/,
                                  uint8_t /*accuracyLevel*/) { return 0; }
    virtual int32_t getBackoffTime(EngineMetaRecord */*out*/) { return 0; }
    virtual int32_t gnssDeleteAidingData(const GnssAidingData &/*data*/) { return 0; }
    virtual int32_t getGnssEnergyConsumed(EngineMetaRecord */*out*/) { return 0; }
    // Fan-out, not an engine request.
    virtual void reportMetaData(const void *data);

    void addAdapter(VemoAdapterBase *adapter);
    void removeAdapter(VemoAdapterBase *adapter);
    void sendMsg(const LocMsg *msg) const;
    // Posts a report message; a null one (no memory) is logged as lost.
    void post(LocMsg *msg, const char *who, const char *what) const;
    size_t adapterCount() const;

    // Report fan-outs, on the task. reportLocation, handleEngineUpEvent,
    // handleEngineLoss and reportMetaData reach every adapter; the others
    // stop at the first adapter that returns true.
    void reportLocation(const LocPositionRecord &location, const PositionExtraRecord &extended, int32_t status);
    void reportWwanFix(const LocPositionRecord &location, int32_t status);
    void reportBreach(uint32_t id, const LocPositionRecord &location, uint32_t type, uint64_t timestamp);
    void reportNmea(const char *sentence, size_t length);
    void reportSv(const LocGnssSvStatus &sv);
    void reportBatch(const LocPositionRecord *locations, uint32_t count);
    // The engine's assistance-data servers (up to three, null for a missing
    // one), then its wish for a download; its wish for the network time.
    void reportVornServers(const char *server1, const char *server2, const char *server3);
    void requestVornDownload();
    void requestNetworkTime();
    // The engine asks for a terrestrial-positioning exchange (the 624-byte
    // client information, or null): every adapter hears it.
    void reportWpnRequest(const void *clientInfo);
    // The engine's assistance-data status: every adapter hears it.
    void reportVornInfo(const VornInfoReport &info);
    void handleEngineUpEvent();
    void handleEngineLoss();

    const MsgTask *task() const { return mMsgTask; }
    uint32_t eventMask() const { return mMask; }

protected:
    const MsgTask *mMsgTask;
    VemoAdapterBase *mAdapters[kMaxAdapters + 1] = {};
    ContextBase *mContext;
    uint32_t mMask = 0;
    uint32_t mExcludedMask;
};

// The modem's location service behind the interface.
class VemoApiV02 : public VemoApiBase {
public:
    VemoApiV02(const MsgTask *task, uint32_t excludedMask, ContextBase *context);
    ~VemoApiV02() override;

    int32_t open(uint32_t mask) override;
    int32_t close() override;
    int32_t setBatchSize(uint32_t size) override;
    int32_t resetState() override;
    int32_t startFix(uint32_t accuracy, uint32_t intervalMs, bool single, uint32_t timeoutMs) override;
    int32_t stopFix() override;
    // Time-based tracking and single shots run as the service's fix
    // sessions; distance tracking is its own request (71, ended by 74),
    // answered with the request's id.
    int32_t startTracking(const LocationOptions &options, uint32_t accuracy) override;
    int32_t getSingleShot(uint8_t mode, uint32_t timeoutMs, uint8_t powerLevel, uint8_t accuracyLevel) override;
    int32_t startDistanceTracking(uint32_t id, const LocationOptions &options) override;
    int32_t stopDistanceTracking(uint32_t id) override;
    // The engine's back-off time and distance to the nearest geofence
    // (97), each with its valid bit.
    int32_t getBackoffTime(EngineMetaRecord *out) override;
    // The device id (79): 2 without sending when both words are 0.
    int32_t injectPcid(uint32_t low, uint32_t high) override;
    // A position given to the engine (46) at confidence 63: 0, else 1.
    int32_t injectLocation(double latitude, double longitude, float accuracy);
    int32_t gnssDeleteAidingData(const GnssAidingData &data) override;
    // The serving cells (the 248-byte list) and the observed base stations
    // (the 1,128-byte list) copied into out, whose size must be the list's
    // (else 2); the 1,080-byte result record handed to the engine.
    int32_t getWpnEntrySummary(void *out, uint32_t size) override;
    int32_t getWpnEntryList(void *out, uint32_t size) override;
    int32_t injectVornTData(const void *record, uint32_t size) override;
    int32_t enableWpnWwan() override;
    int32_t disableWpnWwan() override;
    // The time (request 45), the local clock set first.
    int32_t injectTime(uint64_t timeMs, uint64_t referenceMs, uint32_t uncertaintyMs) override;
    // The energy the engine used since the device started (98): 0 with
    // GNSS_META_DATA_ENERGY_LAST_BOOT set when the answer holds it; 1 when
    // the request failed.
    int32_t getGnssEnergyConsumed(EngineMetaRecord *out) override;
    // The engine's assistance servers (43): the first three to the
    // adapters' onReceiveVornServers until one takes them; 0, else 1.
    int32_t queryVornServers() override;
    // The assistance client's version-check level (68): 0..3, else 2 without
    // sending.
    int32_t setVornConfig(uint32_t level) override;
    // The assistance-data status (81, bit 0 of flags), reported to every
    // adapter's reportVornInfo with the result: 0, 3 when the engine answers
    // status 11, else 1; returned as well.
    int32_t queryVornInfo(uint32_t flags, uint16_t source) override;
    int32_t addGeofence(uint32_t clientId, const GeofenceOption &option, const GeofenceInfo &info, uint32_t confidence,
                        uint32_t *engineId) override;
    int32_t removeGeofence(uint32_t engineId, uint32_t clientId) override;
    // Batching: the size negotiated with the engine on the first session
    // (request 60), sessions (61, 64), the buffer read in reads of at most
    // five (63) and released (65).
    int32_t startBatching(uint32_t id, const LocationOptions &options, uint32_t accuracy, uint32_t flags,
                          uint8_t value) override;
    int32_t stopBatching(uint32_t id) override;
    int32_t getBatchedLocations(uint32_t count) override;
    int32_t releaseBatchBuffer() override;
    // The network's fix, asked for now (66) and answered later by response
    // indication 66.
    int32_t requestWwanFix() override;
    // The engine's best available position (56): 0 with latitude,
    // longitude and accuracy; 12 when any is missing (the record then holds
    // its size and the time stamp only); 1 on failure.
    int32_t getBestAvailablePosition(LocPositionRecord *out) override;
    // Assistance data in parts of at most 1,024 bytes (78), each answered
    // with its part number: 0; 1 when a part fails; 2 for no data.
    int32_t injectVornData(const uint8_t *data, uint32_t length) override;
    // The engine's batch buffer is full: its locations are read on the task.
    void handleBatchFullEvent(uint32_t count);
    // The network's fix came (response indication 66): converted and posted.
    void onWwanFix(const loc_wwan_fix_ind_msg &ind);
    virtual void onEventIndication(uint32_t id, const void *payload);
    virtual int32_t changeEventMask(uint32_t bits, bool remove);

    bool isOpen() const { return mClient != nullptr; }
    uint32_t negotiatedBatchSize() const { return mNegotiatedBatchSize; }
    bool tracking() const { return mTracking; }
    uint64_t registeredMask() const { return mServiceMask; }

    // The indication callbacks given to the client (clientData: this).
    static void onClientEvent(locClientHandleType handle, uint32_t id, const void *payload, void *data);
    static void onClientResponse(locClientHandleType handle, uint32_t id, const void *payload, void *data);
    static void onClientError(locClientHandleType handle, int32_t error, void *data);

private:
    int32_t registerMask(uint64_t serviceMask);
    // A synchronous request: sent, and its response indication waited for
    // in ind (indSize bytes, at least the size the client gives that
    // answer, else 11 without sending). 0 when the status is 0, else 1
    // (logged with both statuses).
    int32_t sendSync(uint32_t id, const void *req, void *ind, size_t indSize, const char *what);
    // The engine's supported features (80), kept once for the system.
    void queryFeatures();
    // The guard bytes, then the switch byte, each a request 47.
    int32_t switchWpnWwan(uint8_t on);

    uint32_t mNegotiatedBatchSize = 0;
    uint32_t mWwanTransaction = 0;   // of the network-fix requests, from 1
    uint32_t mRequestedBatchSize = 0;
    bool mTracking = false;
    bool mDistanceTracking = false;
    bool mBatching = false;
    locClientHandleType mClient = nullptr;
    uint64_t mServiceMask = 0;
};

// The owner of an engine interface and the task its reports run on.
class ContextBase {
public:
    ContextBase(const MsgTask *task, uint32_t excludedMask, const char *libraryName);
    virtual ~ContextBase();
    ContextBase(const ContextBase &) = delete;
    ContextBase &operator=(const ContextBase &) = delete;
    const MsgTask *getMsgTask() const { return mMsgTask; }
    VemoApiBase *getVemoApi() const { return mVemoApi; }
    void sendMsg(const LocMsg *msg) const { mMsgTask->sendMsg(msg); }

protected:
    const MsgTask *mMsgTask;
    VemoApiBase *mVemoApi;
};
