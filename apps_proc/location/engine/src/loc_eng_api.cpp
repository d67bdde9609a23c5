// The engine interface over the modem's location service: the fan-out of
// reports to the registered adapters (VemoApiBase), and the requests and
// indications of the service's client (VemoApiV02). Indications arrive on
// the client's thread and are posted to the context's task as messages.
#include "loc_eng_api.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>

#include "loc_eng_internal.h"
#include "loc_eng_reports.h"
#include "loc_os_iface.h"
#include "loc_service_msgs.h"
#include "vemo_adapter_base.h"
#include "vorn_client.h"
#include "zvrt_guard.h"

// Statuses 0 to 2 keep their number, 3 to 7 move up by two (5 becomes 7), and 10 and 11 become 4
// and 10. Anything else, 8 and 9 included, ends as LOC_API_NOT_SUPPORTED, so a further client
// status needs its own case here to be told apart.
int32_t mapClientStatus(int32_t s) {
    switch (s) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2;
    case 3: return 5;
    case 4: return 6;
    case 5: return 7;
    case 6: return 8;
    case 7: return 9;
    case 10: return 4;
    case 11: return 10;
    default: return LOC_API_NOT_SUPPORTED;
    }
}

namespace {
// Guards the flag and the bytes together. They belong to the process, not to one engine interface,
// so contexts with separate interfaces share one bitmap.
zvrt::LazyMutex gFeatureLock{};
bool gFeaturesStored = false;
uint8_t gFeatures[ZVMI_LOC_FEATURES_LEN];
}  // namespace

// The first bitmap stored wins. Each successful opening of the engine asks for the features again
// through queryFeatures, and those later answers are dropped here. The caller must give at least
// ZVMI_LOC_FEATURES_LEN bytes; null is ignored and leaves the store open for a later answer.
void storeFeatureBitmap(const uint8_t *bytes) {
    zvrt::MutexGuard g(gFeatureLock.get());
    if (gFeaturesStored || bytes == nullptr) return;
    memcpy(gFeatures, bytes, sizeof gFeatures);
    gFeaturesStored = true;
}

// Bit n sits in byte n / 8 at position n % 8, lowest bit first: n = 10 is tested as byte 1, mask
// 0x04. The range test comes before the array access, so a number past the end reads as an absent
// feature, as does any number before a bitmap is stored.
bool featureBit(uint32_t n) {
    zvrt::MutexGuard g(gFeatureLock.get());
    return gFeaturesStored && n < ZVMI_LOC_FEATURES_LEN * 8 && (gFeatures[n / 8] & (1u << (n % 8))) != 0;
}

// Clearing the flag is what lets the next storeFeatureBitmap take effect again.
void loc_eng_testing_forget_features() {
    zvrt::MutexGuard g(gFeatureLock.get());
    gFeaturesStored = false;
    memset(gFeatures, 0, sizeof gFeatures);
}

namespace {

// Opens the engine with an adapter's mask, on the task.
struct LocOpenMsg : LocMsg {
    // The mask is copied out of the adapter when the message is made, so proc needs the engine
    // interface but not the adapter. Running open on the task also spares the caller of addAdapter
    // the wait for the feature query that open makes.
    LocOpenMsg(VemoApiBase *api, uint32_t mask) : mApi(api), mMask(mask) {}
    void proc() const override { mApi->open(mMask); }
    VemoApiBase *mApi;
    uint32_t mMask;
};

// Reopens the engine after a modem restart with the mask held before.
struct LocSsrMsg : LocMsg {
    explicit LocSsrMsg(VemoApiBase *api) : mApi(api) {}
    void proc() const override {
        // The mask has to be read before close, which sets it to 0. open then starts from an empty
        // mask and or-s this one in, which restores the same registration.
        const uint32_t mask = mApi->eventMask();
        mApi->close();
        mApi->open(mask);
    }
    VemoApiBase *mApi;
};

// Holds the records by value, because the ones onEventIndication converts are locals that are gone
// when the task runs proc.
struct MsgReportLocation : LocMsg {
    MsgReportLocation(VemoApiBase *api, const LocPositionRecord &l, const PositionExtraRecord &e, int32_t s)
        : mApi(api), mLocation(l), mExtended(e), mStatus(s) {}
    void proc() const override { mApi->reportLocation(mLocation, mExtended, mStatus); }
    VemoApiBase *mApi;
    LocPositionRecord mLocation;
    PositionExtraRecord mExtended;
    int32_t mStatus;
};

struct MsgReportNmea : LocMsg {
    // Takes its own copy of n characters plus an ending zero, since the text belongs to the
    // indication. When the allocation fails mSentence stays null; onEventIndication tests for that
    // and deletes the message instead of sending it.
    MsgReportNmea(VemoApiBase *api, const char *s, size_t n) : mApi(api), mLength(n) {
        mSentence = new (std::nothrow) char[n + 1];
        if (mSentence != nullptr) {
            memcpy(mSentence, s, n);
            mSentence[n] = '\0';
        }
    }
    ~MsgReportNmea() override { delete[] mSentence; }
    void proc() const override {
        if (mSentence != nullptr) mApi->reportNmea(mSentence, mLength);
    }
    VemoApiBase *mApi;
    char *mSentence;
    size_t mLength;
};

struct MsgGeofenceBreach : LocMsg {
    MsgGeofenceBreach(VemoApiBase *api, uint32_t id, const LocPositionRecord &l, uint32_t type, uint64_t ts)
        : mApi(api), mId(id), mLocation(l), mType(type), mTimestamp(ts) {}
    void proc() const override { mApi->reportBreach(mId, mLocation, mType, mTimestamp); }
    VemoApiBase *mApi;
    uint32_t mId;
    LocPositionRecord mLocation;
    uint32_t mType;
    uint64_t mTimestamp;
};

// Copies the client information out of the indication, so the pointer that proc hands to the
// adapters is good for the length of that call; an adapter that needs it longer must copy it.
struct MsgWpnRequest : LocMsg {
    MsgWpnRequest(VemoApiBase *api, const loc_wpn_service_request_ind_msg &ind) : mApi(api) {
        memcpy(mInfo, ind.clientInfo, sizeof mInfo);
    }
    void proc() const override { mApi->reportWpnRequest(mInfo); }
    VemoApiBase *mApi;
    uint8_t mInfo[ZVMI_LOC_WPN_CLIENT_INFO_LEN];
};

// Carries the status next to the record, because onWwanFix posts this message for a failed fix as
// well, with a record that then holds no position.
struct MsgReportWwanZppFix : LocMsg {
    MsgReportWwanZppFix(VemoApiBase *api, const LocPositionRecord &l, int32_t s) : mApi(api), mLocation(l), mStatus(s) {}
    void proc() const override { mApi->reportWwanFix(mLocation, mStatus); }
    VemoApiBase *mApi;
    LocPositionRecord mLocation;
    int32_t mStatus;
};

// The engine's servers, then its wish for a download.
struct MsgReportVornServers : LocMsg {
    // Cuts the names out of the indication at once, on the client's thread, so the message does
    // not depend on the payload later.
    MsgReportVornServers(VemoApiBase *api, const loc_server_request_ind_msg &ind) : mApi(api) {
        mCount = serverNamesOf(ind, mNames);
    }
    void proc() const override {
        // Names past mCount are passed as null, not as empty strings: with two names the call is
        // (name 0, name 1, null). The pointers lead into this message and end with it.
        mApi->reportVornServers(mCount > 0 ? mNames[0] : nullptr, mCount > 1 ? mNames[1] : nullptr,
                                mCount > 2 ? mNames[2] : nullptr);
        // Comes after the servers, so an adapter that starts a download on this call has already
        // been told the names.
        mApi->requestVornDownload();
    }
    VemoApiBase *mApi;
    char mNames[ZVMI_LOC_SERVERS_MAX][ZVMI_LOC_SERVER_NAME_LEN] = {};
    uint32_t mCount = 0;
};

struct MsgRequestNetworkTime : LocMsg {
    explicit MsgRequestNetworkTime(VemoApiBase *api) : mApi(api) {}
    void proc() const override { mApi->requestNetworkTime(); }
    VemoApiBase *mApi;
};

// Moves the reading of a full batch to the task. getBatchedLocations waits for answers that come
// in through the client's callbacks, so it must not be run from inside such a callback.
struct FlpGetBatchedLocations : LocMsg {
    FlpGetBatchedLocations(VemoApiBase *api, uint32_t count) : mApi(api), mCount(count) {}
    void proc() const override { mApi->getBatchedLocations(mCount); }
    VemoApiBase *mApi;
    uint32_t mCount;
};

struct MsgReportSv : LocMsg {
    // Made with an empty list; onEventIndication converts the indication straight into mSv, which
    // saves a second copy of the whole satellite list.
    MsgReportSv(VemoApiBase *api) : mApi(api) {}
    void proc() const override { mApi->reportSv(mSv); }
    VemoApiBase *mApi;
    LocGnssSvStatus mSv{};
};

}  // namespace

// ---- VemoApiBase ----

// A report message posted to the task; one that could not be made is
// lost, with its log.
void VemoApiBase::post(LocMsg *msg, const char *who, const char *what) const {
    // Callers pass the result of a nothrow new unchecked, so null is an expected input here. After
    // sendMsg the message is the task's and must not be touched.
    if (msg == nullptr) {
        LOC_ENG_LOG("%s: no memory, %s lost", who, what);
        return;
    }
    sendMsg(msg);
}

VemoApiBase::VemoApiBase(const MsgTask *task, uint32_t excludedMask, ContextBase *context)
    : mMsgTask(task), mContext(context), mExcludedMask(excludedMask) {}

void VemoApiBase::sendMsg(const LocMsg *msg) const { mMsgTask->sendMsg(msg); }

// Counts up to the first null, which is right only while the table has no gaps. addAdapter fills
// the first free slot and removeAdapter closes the hole it makes, and the fan-out loops below rely
// on the same rule.
size_t VemoApiBase::adapterCount() const {
    size_t n = 0;
    while (n < kMaxAdapters && mAdapters[n] != nullptr) n++;
    return n;
}

// An adapter already in the table is left where it is and posts no second open message. With
// kMaxAdapters others registered the loop ends without storing the adapter, and no open message is
// posted.
void VemoApiBase::addAdapter(VemoAdapterBase *adapter) {
    for (size_t i = 0; i < kMaxAdapters; i++) {
        if (mAdapters[i] == adapter) break;
        if (mAdapters[i] == nullptr) {
            mAdapters[i] = adapter;
            // Posted for each newly stored adapter, even when the engine is already open: open
            // then merges this adapter's bits into the mask the others brought.
            sendMsg(new LocOpenMsg(this, adapter->getEvtMask()));
            break;
        }
    }
    // Static, so the assistance client is started once per process, by the first adapter of
    // whichever interface comes first, and not once per interface.
    static bool vornStarted = false;
    if (!vornStarted) {
        vornStarted = true;
        vemo_vorn::initVorn();
    } else {
        LOC_ENG_LOG("[VORN2]: VORN Client already created.");
    }
}

void VemoApiBase::removeAdapter(VemoAdapterBase *adapter) {
    const size_t n = adapterCount();
    for (size_t i = 0; i < n; i++) {
        if (mAdapters[i] == adapter) {
            // Moves the last adapter into the hole so that the used slots stay in one run. This
            // changes the order: removing A from A, B, C leaves C, B, and C is then asked before B
            // in the reports that stop at the first taker. When the adapter is itself the last
            // one, it is written onto itself and then cleared.
            mAdapters[i] = mAdapters[n - 1];
            mAdapters[n - 1] = nullptr;
            return;
        }
    }
}

// Uses a bare for without braces, so it must stand as a statement of its own. The test for null
// ends the loop at the first free slot.
#define TO_ALL_ADAPTERS(call)                                                          \
    for (size_t i = 0; i < kMaxAdapters && mAdapters[i] != nullptr; i++) mAdapters[i]->call
// The adapter's call is part of the loop condition: the first one that returns true ends the loop,
// and later adapters do not see the report. If none returns true the report is dropped without a
// trace. Table order therefore decides who gets it.
#define TO_FIRST_ADAPTER(call)                                                         \
    for (size_t i = 0; i < kMaxAdapters && mAdapters[i] != nullptr && !mAdapters[i]->call; i++) {}

void VemoApiBase::reportMetaData(const void *data) { TO_ALL_ADAPTERS(reportMetaData(data)); }
void VemoApiBase::reportLocation(const LocPositionRecord &l, const PositionExtraRecord &e, int32_t s) {
    TO_ALL_ADAPTERS(reportLocation(l, e, s));
}
void VemoApiBase::handleEngineUpEvent() { TO_ALL_ADAPTERS(handleEngineUpEvent()); }
void VemoApiBase::handleEngineLoss() { TO_ALL_ADAPTERS(handleEngineLoss()); }
void VemoApiBase::reportWwanFix(const LocPositionRecord &l, int32_t s) { TO_FIRST_ADAPTER(reportWwanFix(l, s, 0)); }
void VemoApiBase::reportBreach(uint32_t id, const LocPositionRecord &l, uint32_t type, uint64_t ts) {
    TO_FIRST_ADAPTER(reportBreach(id, l, type, ts));
}
// The 4 is the same kind for every sentence sent through here, whichever indication form the text
// came from.
void VemoApiBase::reportNmea(const char *s, size_t n) { TO_FIRST_ADAPTER(reportNmeaSentence(s, n, 4)); }
void VemoApiBase::reportSv(const LocGnssSvStatus &sv) { TO_FIRST_ADAPTER(reportSv(sv)); }
void VemoApiBase::reportBatch(const LocPositionRecord *l, uint32_t n) { TO_FIRST_ADAPTER(reportBatch(l, n)); }
void VemoApiBase::reportVornServers(const char *s1, const char *s2, const char *s3) {
    TO_FIRST_ADAPTER(onReceiveVornServers(s1, s2, s3));
}
void VemoApiBase::requestVornDownload() { TO_FIRST_ADAPTER(requestVornDownload()); }
void VemoApiBase::requestNetworkTime() { TO_FIRST_ADAPTER(requestNetworkTime()); }
void VemoApiBase::reportWpnRequest(const void *clientInfo) { TO_ALL_ADAPTERS(onRequestBsObservedData(clientInfo)); }
void VemoApiBase::reportVornInfo(const VornInfoReport &info) { TO_ALL_ADAPTERS(reportVornInfo(info)); }

#undef TO_ALL_ADAPTERS
#undef TO_FIRST_ADAPTER

// ---- VemoApiV02 ----

namespace {
// Synchronous requests wait this long for their indication.
constexpr uint32_t kSyncTimeoutMs = 1000;
// Aiding-data kinds the engine deletes.
constexpr uint32_t kAidingGnssKnown = 0xFFF;
constexpr uint32_t kAidingCommonKnown = 0x1F;
constexpr uint32_t kAidingConstellationKnown = 0x1F;
constexpr uint32_t kAidingEverySatellite = 0x20;
constexpr uint32_t kAidingSatelliteSlots = 1023;
// The responsiveness class every geofence is added with.
constexpr uint32_t kGeofenceResponsiveness = 5;
// The client gets static functions, so each of them finds its interface through the data pointer,
// which open sets to this. That is why the interface must be closed before it is destroyed.
const locClientCallbacksType kCallbacks = {LOC_CLIENT_CALLBACKS_SIZE, VemoApiV02::onClientEvent,
                                           VemoApiV02::onClientResponse, VemoApiV02::onClientError};
}

VemoApiV02::VemoApiV02(const MsgTask *task, uint32_t excludedMask, ContextBase *context)
    : VemoApiBase(task, excludedMask, context) {
    loc_sync_req_init();
}

// Closes the client first, since its callbacks hold a pointer to this object.
VemoApiV02::~VemoApiV02() { close(); }

// Registers the given service mask, cut down by idleEventMask unless a session runs. mTracking
// must therefore hold the wanted state before the call. Neither mMask nor mServiceMask is changed
// here; callers store them once this returns 0, so a refused registration leaves the held masks as
// they were.
int32_t VemoApiV02::registerMask(uint64_t serviceMask) {
    loc_reg_events_req_msg req{};
    req.eventRegMask = mTracking ? serviceMask : idleEventMask(serviceMask);
    return locClientSendReq(mClient, ZVMI_LOC_REG_EVENTS_REQ, &req) == LOC_CLIENT_SUCCESS ? 0 : 1;
}

// Serves both the first opening and later additions. Bits are or-ed into those held, after the
// context's excluded bits are taken out: a mask of 0x411 with 0x1038F excluded adds 0x410. Since
// bits can only be added here, changeEventMask has its own path for removal.
int32_t VemoApiV02::open(uint32_t mask) {
    const uint32_t newMask = mMask | (mask & ~mExcludedMask);
    const uint64_t serviceMask = toServiceEventMask(newMask);
    if (mClient != nullptr) {
        // Nothing new is asked for, so no request goes to the modem. This is the usual case when a
        // second adapter brings bits that are already held or excluded.
        if (newMask == mMask) return LOC_API_SUCCESS;
        if (registerMask(serviceMask) != 0) return LOC_API_NOT_SUPPORTED;
        mMask = newMask;
        mServiceMask = serviceMask;
        return LOC_API_SUCCESS;
    }
    // The same rule as in registerMask, applied to the mask the client is opened with. mTracking
    // outlives a close, so a reopen during a session registers the full mask.
    const uint64_t filtered = mTracking ? serviceMask : idleEventMask(serviceMask);
    const locClientStatusEnumType rc = loc_client_open_retry(filtered, &kCallbacks, &mClient, this);
    if (rc != LOC_CLIENT_SUCCESS) {
        // A failed opening leaves the object as close does, so the next open takes this path again
        // and begins with an empty mask.
        mClient = nullptr;
        mMask = 0;
        mServiceMask = 0;
        LOC_ENG_LOG("locClientOpen failed, status = %d", int(rc));
        return LOC_API_NOT_SUPPORTED;
    }
    mMask = newMask;
    mServiceMask = serviceMask;
    // Runs after the client and both masks are set, because sendSync refuses to work without a
    // client. Its failure is not passed on: the engine counts as open, and featureBit answers
    // false until some later answer is stored.
    queryFeatures();
    // Adapters hear of the engine on a real opening, not when an open client merely gets more
    // bits.
    handleEngineUpEvent();
    return LOC_API_SUCCESS;
}

void VemoApiV02::queryFeatures() {
    // The request has no content of its own, but a pointer is still passed, to one zero byte.
    const uint8_t req = 0;
    loc_features_ind_msg ind{};
    if (sendSync(ZVMI_LOC_SUPPORTED_FEATURES_REQ, &req, &ind, sizeof ind, "supportedFeatures") != LOC_API_SUCCESS)
        return;
    if (!ind.features_valid) {
        LOC_ENG_LOG("supportedFeatures: the answer holds no features");
        return;
    }
    storeFeatureBitmap(ind.features);
}

// The client pointer and masks are dropped even if the service refuses the close, so the object
// counts as closed either way and the result is just information. Closing twice succeeds. The
// session flags and the batch size are left alone; resetState clears those.
int32_t VemoApiV02::close() {
    int32_t rc = LOC_API_SUCCESS;
    if (mClient != nullptr && locClientClose(&mClient) != LOC_CLIENT_SUCCESS) rc = LOC_API_NOT_SUPPORTED;
    mClient = nullptr;
    mMask = 0;
    mServiceMask = 0;
    return rc;
}

// Remembers the size without a request. startBatching sends it when no buffer is negotiated, so a
// change during a negotiated batch takes effect after releaseBatchBuffer or resetState.
int32_t VemoApiV02::setBatchSize(uint32_t size) {
    mRequestedBatchSize = size;
    return LOC_API_SUCCESS;
}

int32_t VemoApiV02::resetState() {
    // Forgets local state without telling the engine. The size of 0 makes the next startBatching
    // negotiate again, and getBatchedLocations reports an empty batch until then.
    mNegotiatedBatchSize = 0;
    mTracking = mDistanceTracking = mBatching = false;
    return LOC_API_SUCCESS;
}

// Starts a periodic session, or a single fix with a timeout. Success means that the request was
// sent; positions follow as indications through onEventIndication.
int32_t VemoApiV02::startFix(uint32_t accuracy, uint32_t intervalMs, bool single, uint32_t timeoutMs) {
    // Set before registerMask, which would otherwise register the idle mask and leave out the
    // position and NMEA events this session is started for. Both failure paths set it back.
    mTracking = true;
    if (mClient == nullptr || registerMask(mServiceMask) != 0) {
        mTracking = false;
        return LOC_API_FAILURE;
    }
    loc_start_req_msg req{};
    // The number stopFix names as well. With one fixed number a further start addresses the same
    // session and does not open a second one.
    req.sessionId = 1;
    req.fixRecurrence_valid = 1;
    req.fixRecurrence = single ? ZVMI_LOC_RECURRENCE_SINGLE : ZVMI_LOC_RECURRENCE_PERIODIC;
    req.horizontalAccuracyLevel_valid = 1;
    // Levels 1 and 2 go out as they are; 0 and anything above 2 become 3.
    req.horizontalAccuracyLevel = (accuracy == 1 || accuracy == 2) ? accuracy : 3;
    req.intermediateReportState_valid = 1;
    req.intermediateReportState = 1;
    req.configValue_valid = 1;
    req.configValue = 2;
    // The two kinds use separate fields: a single fix carries its timeout and no interval, a
    // periodic session carries its interval twice, as the minimum between fixes and between
    // reports, and no timeout.
    if (single) {
        req.timeout_valid = 1;
        req.timeout = timeoutMs;
    } else {
        req.minInterval_valid = req.minReportInterval_valid = 1;
        req.minInterval = req.minReportInterval = intervalMs;
    }
    if (locClientSendReq(mClient, ZVMI_LOC_START_REQ, &req) != LOC_CLIENT_SUCCESS) {
        LOC_ENG_LOG("startFix: request not sent");
        mTracking = false;
        return LOC_API_FAILURE;
    }
    return LOC_API_SUCCESS;
}

int32_t VemoApiV02::stopFix() {
    loc_stop_req_msg req{1};
    if (mClient == nullptr || locClientSendReq(mClient, ZVMI_LOC_STOP_REQ, &req) != LOC_CLIENT_SUCCESS)
        return LOC_API_FAILURE;
    // Cleared after the stop request was sent and before registerMask, which now registers the
    // idle mask. If the stop cannot be sent, the session still counts as running and keeps its
    // events.
    mTracking = false;
    return registerMask(mServiceMask) == 0 ? LOC_API_SUCCESS : LOC_API_FAILURE;
}

int32_t VemoApiV02::startTracking(const LocationOptions &options, uint32_t accuracy) {
    // The level of the options wins, and 0 there means that none was given. With options 0 and
    // accuracy 2 the session runs at 2; with options 1 and accuracy 2 it runs at 1.
    const uint32_t level = options.accuracyLevel != 0 ? options.accuracyLevel : accuracy;
    return startFix(level, options.minInterval, false, 0);
}

// Mode and power level have no effect on the request. The result tells whether it was sent; the
// fix itself comes later as a position report.
int32_t VemoApiV02::getSingleShot(uint8_t /*mode*/, uint32_t timeoutMs, uint8_t /*powerLevel*/, uint8_t accuracyLevel) {
    return startFix(accuracyLevel, 0, true, timeoutMs);
}


// Sends a request and blocks up to kSyncTimeoutMs for the answer, which onClientResponse hands
// over through loc_sync_process_ind. The caller must pass a zeroed record whose first field is the
// 32-bit status, since that field is read even if no answer came. LOC_API_FAILURE stands for a
// closed engine, a failed exchange or a non-zero status; LOC_API_INTERNAL means the exchange was
// not tried.
int32_t VemoApiV02::sendSync(uint32_t id, const void *req, void *ind, size_t indSize, const char *what) {
    if (mClient == nullptr) {
        LOC_ENG_LOG("%s: engine not open", what);
        return LOC_API_FAILURE;
    }
    uint32_t need = 0;
    // The answer is written into the caller's record at the size the service defines, so a smaller
    // record is refused before anything is sent. A larger one is fine.
    if (!loc_client_resp_ind_size(id, &need) || need > indSize) {
        LOC_ENG_LOG("%s: no room for the answer of %u", what, unsigned(id));
        return LOC_API_INTERNAL;
    }
    // The id is given twice: as the request to send and as the indication to wait for, as both
    // carry the same number here.
    const locClientStatusEnumType rc = loc_sync_send_req(mClient, id, req, kSyncTimeoutMs, id, ind);
    const uint32_t status = static_cast<const loc_status_ind_msg *>(ind)->status;
    if (rc != LOC_CLIENT_SUCCESS || status != 0) {
        LOC_ENG_LOG("%s: error! status = %d, ind status = %u", what, int(rc), unsigned(status));
        return LOC_API_FAILURE;
    }
    return LOC_API_SUCCESS;
}

int32_t VemoApiV02::gnssDeleteAidingData(const GnssAidingData &data) {
    loc_delete_aiding_req_msg req{};
    // With deleteAll set the masks are ignored and their valid flags stay 0.
    if (data.deleteAll != 0) {
        req.deleteAll = 1;
    } else {
        // Only the kinds the engine knows; constellation bit 0x20 asks for
        // every satellite's data too.
        req.gnssDataMask = data.svMask & kAidingGnssKnown;
        // A mask counts as given when something is left after filtering. A mask made up of unknown
        // bits is thus left out of the request, not sent as an empty one.
        req.gnssDataMask_valid = req.gnssDataMask != 0;
        req.commonMask = data.commonMask & kAidingCommonKnown;
        req.commonMask_valid = req.commonMask != 0;
        req.constellationMask = data.constellationMask & kAidingConstellationKnown;
        req.constellationMask_valid = req.constellationMask != 0;
        // Tests the caller's mask, because the filter above has already removed this bit from the
        // request. A constellation mask of 0x21 goes out as constellation 0x01 together with the
        // satellite mask.
        if ((data.constellationMask & kAidingEverySatellite) != 0) {
            req.svDataMask_valid = 1;
            req.svDataMask = kAidingSatelliteSlots;
        }
    }
    loc_status_ind_msg ind{};
    return sendSync(ZVMI_LOC_DELETE_AIDING_REQ, &req, &ind, sizeof ind, "gnssDeleteAidingData");
}

int32_t VemoApiV02::switchWpnWwan(uint8_t on) {
    const uint8_t bytes[] = {ZVMI_LOC_WWAN_GUARD_0, ZVMI_LOC_WWAN_GUARD_1, ZVMI_LOC_WWAN_GUARD_2,
                             ZVMI_LOC_WWAN_GUARD_3, on};
    // Five requests of one byte each, the four guard bytes and then the switch itself, each
    // answered before the next is sent. The order matters, and the first failure ends the run, so
    // the switch byte goes out only after the guard bytes were accepted.
    for (uint8_t b : bytes) {
        loc_status_ind_msg ind{};
        if (sendSync(ZVMI_LOC_SET_WWAN_POSITIONING_REQ, &b, &ind, sizeof ind, on ? "enableWpnWwan" : "disableWpnWwan") !=
            0)
            return LOC_API_FAILURE;
    }
    return LOC_API_SUCCESS;
}

namespace {
// The serving-cell list, from its count on.
constexpr uint32_t kWpnSummaryLen = sizeof(loc_wpn_summary_ind_msg) - offsetof(loc_wpn_summary_ind_msg, count);
const uint8_t kWpnListRequest[4] = {1, 1, 0, 0};
constexpr size_t kWpnResultAnswerLen = 268;
}  // namespace

int32_t VemoApiV02::getWpnEntrySummary(void *out, uint32_t size) {
    // The size must match exactly, as out receives the tail of the indication as it lies in
    // memory, from count to the end of the structure.
    if (out == nullptr || size != kWpnSummaryLen) return LOC_API_INVALID_PARAMETER;
    auto ind = std::make_unique<loc_wpn_summary_ind_msg>();
    memset(ind.get(), 0, sizeof *ind);
    if (sendSync(ZVMI_LOC_WPN_SUMMARY_REQ, kWpnListRequest, ind.get(), sizeof *ind, "getWpnEntrySummary") != 0)
        return LOC_API_FAILURE;
    // A list that is not marked valid becomes an empty one. The rest of the tail is still copied,
    // so readers must go by count.
    if (!ind->list_valid) ind->count = 0;
    memcpy(out, &ind->count, kWpnSummaryLen);
    return LOC_API_SUCCESS;
}

int32_t VemoApiV02::getWpnEntryList(void *out, uint32_t size) {
    // An exact match again, here with the client's own list type and not with the indication.
    if (out == nullptr || size != sizeof(loc_wpn_observation_list)) return LOC_API_INVALID_PARAMETER;
    auto ind = std::make_unique<loc_wpn_list_ind_msg>();
    memset(ind.get(), 0, sizeof *ind);
    if (sendSync(ZVMI_LOC_WPN_LIST_REQ, kWpnListRequest, ind.get(), sizeof *ind, "getWpnEntryList") != 0)
        return LOC_API_FAILURE;
    // Field by field into the client's list.
    auto list = std::make_unique<loc_wpn_observation_list>();
    memset(list.get(), 0, sizeof *list);
    // The count comes from the engine and bounds the loop below, so it is cut to
    // ZVMI_LOC_WPN_OBSERVED_MAX before any entry is read.
    list->count = ind->list_valid ? std::min<uint32_t>(ind->count, ZVMI_LOC_WPN_OBSERVED_MAX) : 0;
    for (uint32_t i = 0; i < list->count; i++) {
        const loc_wpn_observed_entry &e = ind->entries[i];
        loc_wpn_observation &o = list->records[i];
        o.flags = e.flags;
        o.cell = e.cell;
        o.timeWeek = e.timeWeek;
        o.timeMs = e.timeMs;
        o.latitude = e.latitude;
        o.longitude = e.longitude;
        o.horUnc = e.horUnc;
        o.altitude = e.altitude;
        o.altUnc = e.altUnc;
    }
    // The list is built aside and copied whole at the end, so out is untouched when the request
    // fails. Records past count are zero.
    memcpy(out, list.get(), sizeof *list);
    return LOC_API_SUCCESS;
}

int32_t VemoApiV02::injectVornTData(const void *record, uint32_t size) {
    if (record == nullptr || size != ZVMI_LOC_WPN_RESULT_LEN) return LOC_API_INVALID_PARAMETER;
    // The answer's record is longer than its status, which alone is read.
    struct {
        // Aligned so that sendSync can read the status at its start as a 32-bit number. The size
        // must stay at least that of the service's answer, or sendSync refuses the request.
        alignas(8) uint8_t bytes[kWpnResultAnswerLen];
    } ind{};
    return sendSync(ZVMI_LOC_INJECT_ASSIST_TDATA_REQ, record, &ind, sizeof ind, "injectVornTData");
}

// Brings the time forward by its age. Time and reference describe the same moment, the reference
// on the uptime clock: with reference 5000 and an uptime of 5200, 200 ms are added to timeMs.
int32_t VemoApiV02::injectTime(uint64_t timeMs, uint64_t referenceMs, uint32_t uncertaintyMs) {
    const uint64_t nowMs = LocOSIface_getUptimeMs();
    uint64_t t = timeMs;
    // Tested first because the difference is unsigned: a reference later than now would wrap round
    // to a huge age.
    if (referenceMs < nowMs) {
        t += nowMs - referenceMs;
    } else {
        LOC_ENG_LOG("injectTime: reference %llu not before now, time sent as it is",
                    static_cast<unsigned long long>(referenceMs));
    }
    // The system side gets the corrected time before the engine is asked, so it has it even when
    // the engine is closed or refuses the request.
    LocOSIface_injectTime(t, LOC_TIME_SOURCE_NETWORK);
    loc_inject_time_req_msg req{};
    req.timeMs = t;
    req.uncertaintyMs = uncertaintyMs;
    loc_status_ind_msg ind{};
    return sendSync(ZVMI_LOC_INJECT_TIME_REQ, &req, &ind, sizeof ind, "injectTime");
}

int32_t VemoApiV02::enableWpnWwan() { return switchWpnWwan(1); }
int32_t VemoApiV02::disableWpnWwan() { return switchWpnWwan(0); }
int32_t VemoApiV02::getGnssEnergyConsumed(EngineMetaRecord *out) {
    if (out == nullptr) return LOC_API_INVALID_PARAMETER;
    const uint8_t req = 0;
    loc_energy_ind_msg ind{};
    if (sendSync(ZVMI_LOC_ENERGY_CONSUMED_REQ, &req, &ind, sizeof ind, "getGnssEnergyConsumed") != LOC_API_SUCCESS)
        return LOC_API_FAILURE;
    // The answer has room for the energy since the device started only.
    if (ind.energy_valid) {
        // Or-ed in, so this and getBackoffTime can fill one record in turn. The caller must start
        // with its flags cleared; without a valid value the record is left unchanged and the call
        // still succeeds.
        out->flags |= GNSS_META_DATA_ENERGY_LAST_BOOT;
        out->energySinceLastBoot = ind.energy;
    }
    return LOC_API_SUCCESS;
}

int32_t VemoApiV02::queryVornServers() {
    const uint8_t req = 0;
    auto ind = std::make_unique<loc_server_query_ind_msg>();
    memset(ind.get(), 0, sizeof *ind);
    if (sendSync(ZVMI_LOC_QUERY_SERVERS_REQ, &req, ind.get(), sizeof *ind, "queryVornServers") != LOC_API_SUCCESS)
        return LOC_API_FAILURE;
    // One row for each name. The rows live until this method returns, so adapters must copy the
    // names they keep.
    auto names = std::make_unique<char[][ZVMI_LOC_SERVER_NAME_LEN]>(ZVMI_LOC_SERVERS_MAX);
    const uint32_t n = serverNamesOf(ind->servers, names.get());
    // Calls the adapters directly on the caller's thread, with null for missing names. Unlike
    // MsgReportVornServers it asks for no download afterwards.
    reportVornServers(n > 0 ? names[0] : nullptr, n > 1 ? names[1] : nullptr, n > 2 ? names[2] : nullptr);
    return LOC_API_SUCCESS;
}

int32_t VemoApiV02::setVornConfig(uint32_t level) {
    // Levels 0 to 3 are accepted; a higher one is refused before a request is made.
    if (level > 3) return LOC_API_INVALID_PARAMETER;
    loc_status_ind_msg ind{};
    return sendSync(ZVMI_LOC_SET_ASSIST_CONFIG_REQ, &level, &ind, sizeof ind, "setVornConfig");
}

namespace {
// The status of an assistance-data answer that is a distinct result.
constexpr uint32_t kVornInfoDistinctStatus = 11;
}  // namespace

int32_t VemoApiV02::queryVornInfo(uint32_t flags, uint16_t source) {
    // Only the lowest bit of flags goes to the engine: 0x3 is sent as 1, 0x2 as 0.
    const uint32_t req = flags & 0x1u;
    auto ind = std::make_unique<loc_vorn_info_ind_msg>();
    memset(ind.get(), 0, sizeof *ind);
    int32_t result = sendSync(ZVMI_LOC_QUERY_ASSIST_INFO_REQ, &req, ind.get(), sizeof *ind, "queryVornInfo");
    // The record was zeroed, so a status of 11 can only have come from the engine and not from a
    // timeout or a closed client. Other failures, LOC_API_INTERNAL among them, are reduced to
    // LOC_API_FAILURE so that adapters tell three results apart.
    if (result == LOC_API_FAILURE && ind->status == kVornInfoDistinctStatus) result = LOC_API_DISTINCT_ANSWER;
    else if (result != LOC_API_SUCCESS) result = LOC_API_FAILURE;
    // Holds the text that the report's name pointers lead to, so it must outlive the
    // reportVornInfo call below.
    auto names = std::make_unique<VornInfoNames>();
    VornInfoReport info;
    convertVornInfo(*ind, result, source, names.get(), &info);
    // Sent after a failed query too, with the result inside, so an adapter waiting for the status
    // gets an answer in either case.
    reportVornInfo(info);
    return result;
}
int32_t VemoApiV02::addGeofence(uint32_t clientId, const GeofenceOption &option, const GeofenceInfo &info,
                                uint32_t confidence, uint32_t *engineId) {
    loc_add_geofence_req_msg req{};
    req.transactionId = clientId;
    // The option's mask packs two pairs: bits 0 and 1 are the breach types, bits 2 and 3 the dwell
    // types that are shifted down below. A mask of 0x0D gives a breach mask of 1 and a dwell mask
    // of 3.
    req.breachMask = option.breachTypeMask & 0x3u;
    req.includePosition = 1;
    // Values 2 and 3 are kept; any other, 0 included, becomes 1.
    req.confidence = (confidence == 2 || confidence == 3) ? confidence : 1;
    req.responsiveness_valid = 1;
    req.responsiveness = kGeofenceResponsiveness;
    // Whole seconds, rounded down but not below one: 2500 gives 2, while 999 and 0 give 1.
    req.responsivenessSeconds = option.responsiveness / 1000 != 0 ? option.responsiveness / 1000 : 1;
    // Without a dwell time the dwell bits of the mask are not sent at all.
    if (option.dwellTime != 0) {
        req.dwell_valid = 1;
        req.dwellSeconds = option.dwellTime;
        req.dwellMask = (option.breachTypeMask >> 2) & 0x3u;
    }
    req.latitude = info.latitude;
    req.longitude = info.longitude;
    req.radius = info.radius;
    loc_geofence_ind_msg ind{};
    if (sendSync(ZVMI_LOC_ADD_GEOFENCE_REQ, &req, &ind, sizeof ind, "addGeofence") != LOC_API_SUCCESS)
        return LOC_API_FAILURE;
    // A good status alone is not enough: without the engine's id the caller could neither match a
    // later breach to this geofence nor remove it. engineId is written on success alone.
    if (!ind.geofenceId_valid) {
        LOC_ENG_LOG("addGeofence: the answer holds no geofence id");
        return LOC_API_FAILURE;
    }
    if (engineId != nullptr) *engineId = ind.geofenceId;
    return LOC_API_SUCCESS;
}

int32_t VemoApiV02::removeGeofence(uint32_t engineId, uint32_t clientId) {
    // The engine's own id comes first, then the client's number as the transaction, as addGeofence
    // sent it.
    const loc_delete_geofence_req_msg req{engineId, clientId};
    loc_geofence_ind_msg ind{};
    return sendSync(ZVMI_LOC_DELETE_GEOFENCE_REQ, &req, &ind, sizeof ind, "removeGeofence") == LOC_API_SUCCESS
               ? LOC_API_SUCCESS
               : LOC_API_FAILURE;
}

namespace {
// An interval or distance of the options that is not given.
constexpr uint32_t kNotGiven = 0xFFFFFFFFu;
// Room for an answer read only for its status (the batching session's
// and the release's answers are longer than the status).
struct StatusAnswer {
    uint32_t status;
    uint8_t rest[28];
};
}  // namespace

int32_t VemoApiV02::startBatching(uint32_t id, const LocationOptions &options, uint32_t accuracy, uint32_t flags,
                                  uint8_t value) {
    // The buffer is negotiated once and kept, also if the start request below fails, so a second
    // attempt goes straight to that request.
    if (mNegotiatedBatchSize == 0) {
        loc_batch_size_req_msg req{};
        req.batchSize = mRequestedBatchSize;
        loc_batch_size_ind_msg ind{};
        if (sendSync(ZVMI_LOC_GET_BATCH_SIZE_REQ, &req, &ind, sizeof ind, "getBatchSize") != LOC_API_SUCCESS)
            return LOC_API_FAILURE;
        if (!ind.batchSize_valid || ind.batchSize == 0) {
            LOC_ENG_LOG("startBatching: the engine grants no batch buffer");
            return LOC_API_FAILURE;
        }
        mNegotiatedBatchSize = ind.batchSize;
    }
    loc_start_batching_req_msg req{};
    // Here 0 is a value that is sent; the field is left out for 0xFFFFFFFF. The distance below
    // follows the same rule.
    if (options.minInterval != kNotGiven) {
        req.minInterval_valid = 1;
        req.minInterval = options.minInterval;
    }
    if (options.minDistance != kNotGiven) {
        req.minDistance_valid = 1;
        req.minDistance = options.minDistance;
    }
    req.accuracyLevel_valid = 1;
    // Taken from the accuracy argument, with the same mapping as in startFix; the level in the
    // options is not looked at.
    req.accuracyLevel = (accuracy == 1 || accuracy == 2) ? accuracy : 3;
    if (flags != 0) {
        req.flags_valid = 1;
        req.flags = flags;
    }
    req.requestId = id;
    req.value = value;
    StatusAnswer ind{};
    if (sendSync(ZVMI_LOC_START_BATCHING_REQ, &req, &ind, sizeof ind, "startBatching") != LOC_API_SUCCESS)
        return LOC_API_FAILURE;
    mBatching = true;
    return LOC_API_SUCCESS;
}

int32_t VemoApiV02::stopBatching(uint32_t id) {
    loc_stop_batching_req_msg req{};
    req.requestId = id;
    StatusAnswer ind{};
    if (sendSync(ZVMI_LOC_STOP_BATCHING_REQ, &req, &ind, sizeof ind, "stopBatching") != LOC_API_SUCCESS)
        return LOC_API_FAILURE;
    // The negotiated size stays, so locations still buffered can be read after the stop until
    // releaseBatchBuffer.
    mBatching = false;
    return LOC_API_SUCCESS;
}

int32_t VemoApiV02::getBatchedLocations(uint32_t count) {
    // Never more than the engine's buffer holds, whatever the caller or a batch-full event asks
    // for. Without a negotiated buffer this is 0 and an empty batch is reported.
    const uint32_t n = std::min(count, mNegotiatedBatchSize);
    if (n == 0) {
        reportBatch(nullptr, 0);
        return LOC_API_SUCCESS;
    }
    // Location j of the engine lands at index n - j: the first it gives
    // ends last.
    std::unique_ptr<LocPositionRecord[]> all(new (std::nothrow) LocPositionRecord[n + 1]());
    auto ind = std::make_unique<loc_read_batch_ind_msg>();
    if (all == nullptr || ind == nullptr) {
        LOC_ENG_LOG("getBatchedLocations: no memory for %u locations", unsigned(n));
        return LOC_API_INTERNAL;
    }
    uint32_t read = 0;
    bool failed = false;
    // Reads in pieces of at most ZVMI_LOC_BATCH_READ_MAX until n locations are there, an answer
    // holds no entries, or a request fails. Each round asks just for what is still missing.
    while (read < n) {
        loc_read_batch_req_msg req{};
        req.numberToRead = std::min<uint32_t>(n - read, ZVMI_LOC_BATCH_READ_MAX);
        // One record serves all rounds, so it is cleared to keep entries and valid flags of the
        // last answer out of this one.
        memset(ind.get(), 0, sizeof *ind);
        if (sendSync(ZVMI_LOC_READ_BATCH_REQ, &req, ind.get(), sizeof *ind, "getBatchedLocations") !=
            LOC_API_SUCCESS) {
            failed = true;
            break;
        }
        const uint32_t got = batchEntryCount(*ind);
        if (got == 0) break;
        for (uint32_t i = 0; i < got; i++) {
            // An answer may hold more entries than were asked for. Past n the index below would
            // wrap below zero, so the surplus is logged and skipped.
            if (read == n) {
                LOC_ENG_LOG("getBatchedLocations: entry beyond the %u asked for dropped", unsigned(n));
                continue;
            }
            // Fills from the back, which turns the engine's order round. With n = 5 the first
            // entry goes to index 5, the third to index 3; index 0 is not used.
            convertBatchEntry(ind->entries[i], &all[n - read]);
            read++;
        }
    }
    // A read that failed before anything came is not a success.
    if (failed && read == 0) return LOC_API_FAILURE;
    // The filled part starts at n - read + 1. With n = 5 and three read it is indexes 3 to 5,
    // reported as three locations. A later failure still reports what came before it. The array
    // ends with this method, so adapters must copy.
    reportBatch(read != 0 ? &all[n - read + 1] : nullptr, read);
    return LOC_API_SUCCESS;
}

int32_t VemoApiV02::releaseBatchBuffer() {
    // Nothing was negotiated, so there is nothing to give back; this is a failure and no request
    // is sent.
    if (mNegotiatedBatchSize == 0) return LOC_API_FAILURE;
    loc_release_batch_req_msg req{};
    req.value = 1;
    StatusAnswer ind{};
    if (sendSync(ZVMI_LOC_RELEASE_BATCH_REQ, &req, &ind, sizeof ind, "releaseBatchBuffer") != LOC_API_SUCCESS)
        return LOC_API_FAILURE;
    mNegotiatedBatchSize = 0;
    return LOC_API_SUCCESS;
}

// Called on the client's thread, so the reading is left to a message. The count is just an upper
// wish, which getBatchedLocations limits.
void VemoApiV02::handleBatchFullEvent(uint32_t count) {
    auto *msg = new (std::nothrow) FlpGetBatchedLocations(this, count);
    if (msg == nullptr) {
        LOC_ENG_LOG("handleBatchFullEvent: no memory, batch of %u not read", unsigned(count));
        return;
    }
    sendMsg(msg);
}

// Does not wait. The answer comes back through onClientResponse under the same id, and onWwanFix
// passes it to the adapters.
int32_t VemoApiV02::requestWwanFix() {
    loc_wwan_fix_req_msg req{};
    req.transactionId = ++mWwanTransaction;
    if (mClient == nullptr || locClientSendReq(mClient, ZVMI_LOC_WWAN_FIX_REQ, &req) != LOC_CLIENT_SUCCESS) {
        LOC_ENG_LOG("requestWwanFix: request not sent");
        return LOC_API_INTERNAL;
    }
    return LOC_API_SUCCESS;
}

int32_t VemoApiV02::getBestAvailablePosition(LocPositionRecord *out) {
    if (out == nullptr) return LOC_API_INVALID_PARAMETER;
    const loc_best_position_req_msg req{};
    auto ind = std::make_unique<loc_best_position_ind_msg>();
    memset(ind.get(), 0, sizeof *ind);
    if (sendSync(ZVMI_LOC_BEST_AVAILABLE_POS_REQ, &req, ind.get(), sizeof *ind, "getBestAvailablePosition") !=
        LOC_API_SUCCESS)
        return LOC_API_FAILURE;
    // When latitude, longitude or accuracy is missing, LOC_API_INCOMPLETE is returned and out has
    // still been written, with its size and time stamp. After a failed request out is untouched.
    return convertFixAnswer(ind->fix, out) == 0 ? LOC_API_SUCCESS : LOC_API_INCOMPLETE;
}

int32_t VemoApiV02::injectVornData(const uint8_t *data, uint32_t length) {
    // Rounds up without adding to length, which could overflow: a length of exactly one part gives
    // 1, one byte more gives 2. Zero is handled apart, because length - 1 would wrap.
    const uint32_t parts = length == 0 ? 0 : (length - 1) / ZVMI_LOC_ASSIST_PART_MAX + 1;
    // The part numbers are 16 bits on the wire.
    if (data == nullptr || length == 0 || parts > 0xFFFF) return LOC_API_INVALID_PARAMETER;
    auto req = std::make_unique<loc_assist_data_req_msg>();
    // Parts are numbered from 1 and sent in order, each after the one before was confirmed. A
    // failure ends the transfer, and a new call begins again with part 1.
    for (uint32_t part = 1; part <= parts; part++) {
        const uint32_t at = (part - 1) * ZVMI_LOC_ASSIST_PART_MAX;
        const uint32_t n = std::min<uint32_t>(length - at, ZVMI_LOC_ASSIST_PART_MAX);
        // The last part is usually shorter, and without clearing it would carry the tail of the
        // part before it.
        memset(req.get(), 0, sizeof *req);
        req->totalLength = length;
        req->totalParts = parts;
        req->partNumber = part;
        req->partLength = n;
        memcpy(req->data, data + at, n);
        loc_inject_assist_ind_msg ind{};
        if (sendSync(ZVMI_LOC_INJECT_ASSIST_DATA_REQ, req.get(), &ind, sizeof ind, "injectVornData") !=
            LOC_API_SUCCESS)
            return LOC_API_FAILURE;
        // The engine must name the part it took; an answer for a different part counts as a
        // failure even with a good status.
        if (!ind.partNumber_valid || ind.partNumber != part) {
            LOC_ENG_LOG("injectVornData: part %u of %u not taken", unsigned(part), unsigned(parts));
            return LOC_API_FAILURE;
        }
    }
    return LOC_API_SUCCESS;
}

namespace {
// The flags every distance-tracking request carries.
constexpr uint32_t kDistanceFlags = 1;
// The confidence of an injected position.
constexpr uint8_t kInjectedConfidence = 63;
}  // namespace

int32_t VemoApiV02::startDistanceTracking(uint32_t id, const LocationOptions &options) {
    loc_start_distance_req_msg req{};
    req.requestId = id;
    req.minDistance = options.minDistance;
    // An interval of 0 means none and is left out. Others go out in whole seconds of at least one:
    // 1500 gives 1, and 400 also gives 1.
    if (options.minInterval != 0) {
        req.minInterval_valid = 1;
        req.minIntervalSeconds = std::max<uint32_t>(options.minInterval / 1000, 1);
    }
    req.flags = kDistanceFlags;
    loc_distance_ind_msg ind{};
    if (sendSync(ZVMI_LOC_START_DISTANCE_REQ, &req, &ind, sizeof ind, "startDistanceTracking") != LOC_API_SUCCESS)
        return LOC_API_FAILURE;
    // The answer must be for this request, else the session does not count as started.
    if (ind.requestId != id) {
        LOC_ENG_LOG("startDistanceTracking: the answer names %u, not %u", unsigned(ind.requestId), unsigned(id));
        return LOC_API_FAILURE;
    }
    mDistanceTracking = true;
    return LOC_API_SUCCESS;
}

int32_t VemoApiV02::stopDistanceTracking(uint32_t id) {
    const uint8_t req = uint8_t(id);
    loc_distance_ind_msg ind{};
    if (sendSync(ZVMI_LOC_STOP_DISTANCE_REQ, &req, &ind, sizeof ind, "stopDistanceTracking") != LOC_API_SUCCESS)
        return LOC_API_FAILURE;
    mDistanceTracking = false;
    return LOC_API_SUCCESS;
}

int32_t VemoApiV02::getBackoffTime(EngineMetaRecord *out) {
    if (out == nullptr) return LOC_API_INVALID_PARAMETER;
    const loc_backoff_req_msg req{1};
    loc_backoff_ind_msg ind{};
    if (sendSync(ZVMI_LOC_BACKOFF_TIME_REQ, &req, &ind, sizeof ind, "getBackoffTime") != LOC_API_SUCCESS)
        return LOC_API_FAILURE;
    // The two values are independent: the engine may give one, both or none, and the flags tell
    // the caller which fields to read. They are or-ed in, so the record must come with its flags
    // set up.
    if (ind.backoff_valid) {
        out->flags |= GNSS_META_DATA_BACKOFF_TIME;
        out->backoffTime = ind.backoffSeconds;
    }
    if (ind.nearestGeofence_valid) {
        out->flags |= GNSS_META_DATA_NEAREST_GEOFENCE;
        out->nearestGeofence = ind.nearestGeofenceMeters;
    }
    return LOC_API_SUCCESS;
}

int32_t VemoApiV02::injectPcid(uint32_t low, uint32_t high) {
    // Zero in both halves stands for no identifier and is refused; a zero in one half is valid.
    if (low == 0 && high == 0) return LOC_API_INVALID_PARAMETER;
    const loc_inject_pcid_req_msg req{low, high};
    loc_status_ind_msg ind{};
    return sendSync(ZVMI_LOC_INJECT_PCID_REQ, &req, &ind, sizeof ind, "injectPcid");
}

int32_t VemoApiV02::injectLocation(double latitude, double longitude, float accuracy) {
    auto req = std::make_unique<loc_inject_position_req_msg>();
    // Cleared so that the optional fields not filled below go out marked as not given.
    memset(req.get(), 0, sizeof *req);
    req->latitude = latitude;
    req->longitude = longitude;
    req->horUncCircular = accuracy;
    req->horConfidence = kInjectedConfidence;
    loc_status_ind_msg ind{};
    return sendSync(ZVMI_LOC_INJECT_POSITION_REQ, req.get(), &ind, sizeof ind, "injectLocation");
}

int32_t VemoApiV02::changeEventMask(uint32_t bits, bool remove) {
    if (!remove) return open(mMask | bits);
    // Less bits than held: registered as they are, not or-ed in.
    const uint32_t mask = mMask & ~bits;
    // A closed engine has no registration to narrow, so this opens it with the remaining bits.
    if (mClient == nullptr) return open(mask);
    // open cannot do this: with 0x7 held and 0x2 to remove it would compute 0x7 | 0x5 = 0x7 and
    // return with nothing changed. The masks are stored after the service agreed, so a refusal
    // keeps the old ones.
    if (registerMask(toServiceEventMask(mask)) != 0) return LOC_API_NOT_SUPPORTED;
    mMask = mask;
    mServiceMask = toServiceEventMask(mask);
    return LOC_API_SUCCESS;
}

// Runs on the client's thread and does no adapter work itself: each known event is converted or
// copied into a message that holds no pointer into the payload, and is then left to the task. The
// payload's type follows from the id alone, so a new case must cast to the structure of its own
// event.
void VemoApiV02::onEventIndication(uint32_t id, const void *payload) {
    if (payload == nullptr) return;
    switch (id) {
    case ZVMI_LOC_POSITION_REPORT_IND: {
        LocPositionRecord loc;
        PositionExtraRecord ext;
        int32_t status = 0;
        bool utc = false;
        if (!convertPositionReport(*static_cast<const loc_position_report_ind_msg *>(payload), &loc, &ext, &status,
                                   &utc))
            return;
        post(new (std::nothrow) MsgReportLocation(this, loc, ext, status), "onEventIndication", "position report");
        return;
    }
    case ZVMI_LOC_POSITION_ESTIMATE_IND: {
        LocPositionRecord loc;
        convertPositionEstimate(*static_cast<const loc_position_estimate_ind_msg *>(payload), &loc);
        // An estimate takes the same way to the adapters as a position report, with an empty
        // extended record and the success status.
        post(new (std::nothrow) MsgReportLocation(this, loc, PositionExtraRecord{}, LOC_REPORT_STATUS_SUCCESS),
             "onEventIndication", "position estimate");
        return;
    }
    case ZVMI_LOC_NMEA_IND: {
        size_t n = 0;
        const char *s = nmeaSentenceOf(*static_cast<const loc_nmea_ind_msg *>(payload), &n);
        if (n == 0) return;
        auto *msg = new (std::nothrow) MsgReportNmea(this, s, n);
        // Checks the text as well as the message, so that a failed copy is logged here and does
        // not turn into a message that does nothing.
        if (msg == nullptr || msg->mSentence == nullptr) {
            delete msg;
            LOC_ENG_LOG("onEventIndication: no memory, NMEA sentence lost");
            return;
        }
        sendMsg(msg);
        return;
    }
    case ZVMI_LOC_SV_INFO_IND: {
        auto *msg = new (std::nothrow) MsgReportSv(this);
        if (msg == nullptr) {
            LOC_ENG_LOG("onEventIndication: no memory, satellite report lost");
            return;
        }
        // A refused list is not sent, so the message, still owned here, has to be deleted.
        if (!convertSvInfo(*static_cast<const loc_sv_info_ind_msg *>(payload), &msg->mSv)) {
            delete msg;
            return;
        }
        sendMsg(msg);
        return;
    }
    case ZVMI_LOC_GEOFENCE_BREACH_IND: {
        uint32_t geofence = 0, type = 0;
        LocPositionRecord loc;
        uint64_t ts = 0;
        convertBreach(*static_cast<const loc_geofence_breach_ind_msg *>(payload), &geofence, &type, &loc, &ts);
        post(new (std::nothrow) MsgGeofenceBreach(this, geofence, loc, type, ts), "onEventIndication",
             "geofence breach");
        return;
    }
    case ZVMI_LOC_TIME_REQUEST_IND: {
        post(new (std::nothrow) MsgRequestNetworkTime(this), "onEventIndication", "network-time request");
        return;
    }
    case ZVMI_LOC_SERVER_REQUEST_IND: {
        post(new (std::nothrow) MsgReportVornServers(this, *static_cast<const loc_server_request_ind_msg *>(payload)),
             "onEventIndication", "server request");
        return;
    }
    case ZVMI_LOC_BATCH_FULL_IND: {
        uint32_t count = 0;
        // Copied byte by byte since the payload is an untyped pointer; the event's content is read
        // as one 32-bit count.
        memcpy(&count, payload, sizeof count);
        handleBatchFullEvent(count);
        return;
    }
    case ZVMI_LOC_WPN_SERVICE_REQUEST_IND: {
        post(new (std::nothrow) MsgWpnRequest(this, *static_cast<const loc_wpn_service_request_ind_msg *>(payload)),
             "onEventIndication", "terrestrial-positioning request");
        return;
    }
    default:
        LOC_ENG_LOG("onEventIndication: event %u ignored", unsigned(id));
        return;
    }
}

// Steps from the client's C-style callback to the object that open gave as data.
void VemoApiV02::onClientEvent(locClientHandleType, uint32_t id, const void *payload, void *data) {
    auto *api = static_cast<VemoApiV02 *>(data);
    if (api == nullptr) {
        LOC_ENG_LOG("onClientEvent: no engine interface, event %u dropped", unsigned(id));
        return;
    }
    api->onEventIndication(id, payload);
}

void VemoApiV02::onWwanFix(const loc_wwan_fix_ind_msg &ind) {
    LocPositionRecord loc;
    const int32_t status = convertWwanFix(ind, &loc);
    post(new (std::nothrow) MsgReportWwanZppFix(this, loc, status), "onWwanFix", "network fix");
}

void VemoApiV02::onClientResponse(locClientHandleType handle, uint32_t id, const void *payload, void *data) {
    auto *api = static_cast<VemoApiV02 *>(data);
    // The network fix was sent without a waiter, so its answer goes to the adapters. Other
    // answers, and this one if it comes without payload or interface, go on to wake the thread
    // blocked in sendSync.
    if (id == ZVMI_LOC_WWAN_FIX_REQ && payload != nullptr && api != nullptr) {
        api->onWwanFix(*static_cast<const loc_wwan_fix_ind_msg *>(payload));
        return;
    }
    loc_sync_process_ind(handle, id, payload);
}

void VemoApiV02::onClientError(locClientHandleType, int32_t error, void *data) {
    auto *api = static_cast<VemoApiV02 *>(data);
    // Other client errors are ignored; losing the service is the one that needs a new client.
    if (api == nullptr || error != LOC_CLIENT_ERROR_SERVICE_GONE) return;
    // The reopening is left to the task, while the loss and up events below are called straight
    // from this callback, in that order. Adapters therefore hear them on the client's thread.
    api->sendMsg(new LocSsrMsg(api));
    api->handleEngineLoss();
    api->handleEngineUpEvent();
}

// ---- ContextBase ----

ContextBase::ContextBase(const MsgTask *task, uint32_t excludedMask, const char *)
    : mMsgTask(task), mVemoApi(new VemoApiV02(task, excludedMask, this)) {}

// The context owns the interface that its constructor made. Adapters and queued messages hold
// plain pointers to it, so they must be finished before the context is deleted.
ContextBase::~ContextBase() { delete mVemoApi; }
