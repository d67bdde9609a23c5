// The terrestrial-positioning client's sessions and its adapter on the
// engine.
#include "wpn_client.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "loc_cfg.h"
#include "loc_net_iface.h"
#include "loc_os_iface.h"
#include "timer.h"
#include "vemo_pcid.h"
#include "wpn_client_internal.h"

namespace vemo_wpnwwan {

namespace {

// A step posted to a task: calls a function with its data.
class LocMsgWrapper : public LocMsg {
public:
    // The message owns the callable, so data captured by value lives as long as the message does.
    // A captured pointer is not kept alive by it.
    explicit LocMsgWrapper(std::function<void()> work) : mWork(std::move(work)) {}
    void proc() const override { mWork(); }

private:
    std::function<void()> mWork;
};

void sleepMs(uint32_t ms) { timer_sleep(ms, T_MSEC, 1); }

}  // namespace

// ---- Settings ------------------------------------------------------------------

WpnWwanConfig::WpnWwanConfig(const char *path) {
    const char *file = path ? path : LOC_PATH_CONF;
    const loc_cfg_row table[] = {{"WPNWWAN_INTERVAL", &mInterval, nullptr, 'n', 4}};
    loc_read_conf(file, table, 1);
    vemo_vorn::read_texts(file, {{"WPN_URL", {&mUrl, 255}}});
    // An empty WPN_URL falls back to the built-in address, so the later host lookup has a name to
    // work on.
    if (mUrl.empty()) mUrl = kWpnDefaultUrl;
    MSG_LOG_SPRINTF(MSG_LVL_MED, "----->check read WPN_Server from %s : %s,WPNWWAN_DATACALLBACK_INTERVAL = %d", file,
                    mUrl.c_str(), int(mInterval));
}

// ---- Adapter -------------------------------------------------------------------

WpnWwanVemoAdapter::WpnWwanVemoAdapter(ContextBase *context)
    : VemoAdapterBase(LOC_API_ADAPTER_BIT_WPN_SERVICE_REQUEST,
                      context ? context : LocDualContext::backgroundContext("wpnwwan-loc-api", false), 0, 0) {
    MSG_LOG_SPRINTF(MSG_LVL_MED, "WpnWwanVemoAdapter created.");
}

WpnWwanVemoAdapter::~WpnWwanVemoAdapter() {
    delete mClient;
    delete mClientInfo;
}

void WpnWwanVemoAdapter::post(std::function<void()> work) const { sendMsg(new LocMsgWrapper(std::move(work))); }

// The client information is copied on the caller's thread, so the posted work does not depend on
// the caller's memory. Null is accepted only while the information of an earlier request is still
// held; with none held, the request stops here and no client is created.
void WpnWwanVemoAdapter::onRequestBsObservedData(const void *clientInfo) {
    WpnClientInfo copy{};
    const bool given = clientInfo != nullptr;
    if (given) memcpy(&copy, clientInfo, sizeof copy);
    post([this, copy, given] {
        if (mCleanedUp) {
            MSG_LOG_SPRINTF(MSG_LVL_HIGH, "WPN is cleaned up");
            return;
        }
        // Information already held is kept and the new copy dropped, so a request arriving during
        // a session cannot change what that session encodes.
        if (!mClientInfo) {
            mClientInfo = given ? new (std::nothrow) WpnClientInfo(copy) : nullptr;
            if (!mClientInfo) {
                MSG_LOG_SPRINTF(MSG_LVL_ERROR, "malloc failed mClientInfo");
                return;
            }
        }
        // The client is made on first use and kept for later sessions. After a clean-up the next
        // accepted request builds a new one, which reads the configuration file again.
        if (!mClient) mClient = new (std::nothrow) WpnWwanClient(this);
        if (mClient) mClient->onRequestBsObservedData();
    });
}

void WpnWwanVemoAdapter::InitCommand() {
    MSG_LOG_SPRINTF(MSG_LVL_MED, "InitUpCommand()");
    post([this] { mCleanedUp = false; });
}

// Being posted, the clean-up keeps its place among the requests: those queued before it are
// handled first, those behind it find the flag set and are turned away until InitCommand has run.
void WpnWwanVemoAdapter::cleanUpCommand() {
    post([this] {
        mCleanedUp = true;
        delete mClientInfo;
        mClientInfo = nullptr;
        delete mClient;
        mClient = nullptr;
    });
}

// Must run on the adapter task, because it drops mClientInfo. The caller frees its record right
// after this call, so the posted step carries its own copy.
void WpnWwanVemoAdapter::injectWpnData(const WpnResultRecord &result) {
    const WpnResultRecord copy = result;
    // The next request copies fresh client information.
    delete mClientInfo;
    mClientInfo = nullptr;
    post([this, copy] {
        const int32_t rc = mVemoApi->injectVornTData(&copy, sizeof copy);
        // The engine's return code is only logged. A refused injection is not repeated, and the
        // session ends the same way.
        switch (rc) {
            case 0: MSG_LOG_SPRINTF(MSG_LVL_MED, "injectVorn-T Data success"); break;
            case 1: MSG_LOG_SPRINTF(MSG_LVL_ERROR, "injectVorn-TData fail"); break;
            case 2: MSG_LOG_SPRINTF(MSG_LVL_ERROR, "injectVornData fail. reason: invalid arguments."); break;
            default: MSG_LOG_SPRINTF(MSG_LVL_ERROR, "injectVorn-TData unknown rc = %d", int(rc)); break;
        }
    });
}

// ---- Client --------------------------------------------------------------------

WpnWwanClient::WpnWwanClient(WpnWwanVemoAdapter *adapter)
    : mAdapter(adapter),
      mNet(new LocNetIface(
          [](bool connected, void *) { MSG_LOG_SPRINTF(MSG_LVL_LOW, "locNetIfaceCallback: %d", int(connected)); },
          this)) {}

// The session's buffers go first, then the objects that outlive single sessions. Deleting
// mDataRequest also frees an HTTP session and TLS object it may still hold.
WpnWwanClient::~WpnWwanClient() {
    deinitWpnWwanClient();
    delete mNet;
    delete mDataRequest;
    delete mConfig;
    delete mNvItems;
}

namespace {
MsgTask *gDownloadTask = nullptr;
}

// Creates the task on first use. If it has no thread the result is null, but the object is kept,
// so a later call checks the same task instead of creating a second one. Callers must handle null.
const MsgTask *WpnWwanClient::downloadTask() {
    if (!gDownloadTask) gDownloadTask = new MsgTask("VornNtpDownloadMsgTask", true);
    return gDownloadTask->hasThread() ? gDownloadTask : nullptr;
}

void WpnWwanClient::testingEndDownloadTask() {
    if (gDownloadTask) gDownloadTask->destroy(true);
    gDownloadTask = nullptr;
}

// Prepares one session. The lists are cleared each time, while the store, the configuration and
// the request object are made once and reused, so a changed configuration file is noticed only by
// a new client. False means an allocation failed; what was already made stays for the next try.
bool WpnWwanClient::initWpnWwanClient() {
    if (!mObserved) mObserved = new (std::nothrow) WpnObservationList;
    if (!mServing) mServing = new (std::nothrow) WpnServingCellList;
    if (!mObserved || !mServing) return false;
    memset(mObserved, 0, sizeof *mObserved);
    memset(mServing, 0, sizeof *mServing);
    mPcid = vemo_pcid::getPcid();
    if (!mNvItems) mNvItems = new (std::nothrow) WpnWwanNvItems;
    if (!mConfig) mConfig = new (std::nothrow) WpnWwanConfig;
    if (!mDataRequest) mDataRequest = new (std::nothrow) WpnWwanDataRequest(this);
    return mNvItems && mConfig && mDataRequest;
}

// Frees what belongs to one session and puts the state back to 0, which is what lets the next
// request in. Pointers are nulled, so a second call finds nothing to free. Store, configuration,
// request object and data call state are left alone.
void WpnWwanClient::deinitWpnWwanClient() {
    mSessionState = 0;
    mRequestLength = 0;
    delete mResult;
    mResult = nullptr;
    delete mObserved;
    mObserved = nullptr;
    delete mServing;
    mServing = nullptr;
    delete mResponse;
    mResponse = nullptr;
}

void WpnWwanClient::onRequestBsObservedData() {
    if (mSessionState != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_HIGH, "Vorn-t session running so ignoring current request");
        return;
    }
    MSG_LOG_SPRINTF(MSG_LVL_HIGH, "Vorn-t session started");
    // Set before any step is posted, so a second request already waiting on the adapter task finds
    // the session running.
    mSessionState = 1;
    if (!initWpnWwanClient()) {
        onWpnWwanDownloadResult(WPNWWAN_SESSION_NOT_STARTED);
        return;
    }
    // The stored value is a point in time in seconds, not a duration. Written at 1000 for 600
    // seconds it is 1600: a request at 1200 is refused with 400 seconds left, one at 1600 goes
    // through. An empty value counts as 0 and blocks nothing.
    const std::string until = mNvItems->read("blacklisttime");
    const int64_t now = int64_t(LocOSIface_getTimeSec());
    const int64_t limit = until.empty() ? 0 : strtoll(until.c_str(), nullptr, 10);
    if (limit > now) {
        MSG_LOG_SPRINTF(MSG_LVL_HIGH, "Device is blaclisted till %ld sec", long(limit - now));
        onWpnWwanDownloadResult(WPNWWAN_SESSION_NOT_STARTED);
        return;
    }
    const MsgTask *task = downloadTask();
    if (!task) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "%s:Failed to get MsgTask for WpnWwan download", __func__);
        onWpnWwanDownloadResult(WPNWWAN_SESSION_NOT_STARTED);
        return;
    }
    task->sendMsg(new LocMsgWrapper([this] { wpnWwanStartDlTask(); }));
}

// Runs on the download task because starting the data call blocks, for a time governed by
// interval(). On failure mDataCallState does not become 1, so the ending does not try to stop a
// call that never came up.
void WpnWwanClient::wpnWwanStartDlTask() {
    if (mDataCallState == 1) return;
    if (mNet->startDataCallBlocking(mConfig->interval()) != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "FAILURE in starting data call");
        onWpnWwanDownloadResult(WPNWWAN_DATA_CALL_FAILED);
        return;
    }
    MSG_LOG_SPRINTF(MSG_LVL_MED, "data call Established");
    // Set before the next step is posted, so that an ending on the adapter task already sees a
    // call to take down.
    mDataCallState = 1;
    mAdapter->post([this] { sendMsgWpnWwanUploadRequest(); });
}

void WpnWwanClient::sendMsgWpnWwanUploadRequest() {
    VemoApiBase *api = mAdapter->getVemoApi();
    // Observed base stations are optional: if the engine cannot deliver them, the list is cleared
    // so no partial data is encoded, and the session goes on. Serving cells are required, and an
    // empty list ends the session just as a failed call does.
    if (api->getWpnEntryList(mObserved, sizeof *mObserved) != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "FAILED TO get BsObs list from the Modem ");
        memset(mObserved, 0, sizeof *mObserved);
    }
    if (api->getWpnEntrySummary(mServing, sizeof *mServing) != 0 || mServing->count == 0) {
        onWpnWwanDownloadResult(WPNWWAN_NO_SERVING_CELLS);
        return;
    }
    WpnProtocolUtil w;
    // The request is written into a member buffer because the download task reads it after this
    // function has returned.
    wpnBitsInitWriter(&w, mRequest, sizeof mRequest);
    if (!mAdapter->clientInfo() || !wpnEncodeRequest(&w, {mPcid, mAdapter->clientInfo(), mServing, mObserved})) {
        onWpnWwanDownloadResult(WPNWWAN_ENCODE_FAILED);
        return;
    }
    mRequestLength = wpnBitsUsed(&w);
    const MsgTask *task = downloadTask();
    if (!task) {
        onWpnWwanDownloadResult(WPNWWAN_SESSION_NOT_STARTED);
        return;
    }
    task->sendMsg(new LocMsgWrapper([this] { handleWpnWwanDataRequest(); }));
}

// A return of 0 means only that the request went out; the session then ends through the HTTP
// callback and onHttpAnswer. With any other value this function does the ending itself: HTTP
// session freed, HTTP client stopped, status reported.
void WpnWwanClient::handleWpnWwanDataRequest() {
    const uint32_t rc = mDataRequest->doDownloadWpnWwanData(mConfig->url(), mRequest, mRequestLength);
    if (rc != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Failure in Data request %d", int(rc));
        mDataRequest->freeSession();
        zvapi_Net_HTTPc_Stop();
        mSessionState = 2;
        onWpnWwanDownloadResult(rc);
    }
}

void WpnWwanClient::onHttpAnswer(uint32_t status, std::string *body) {
    // On the download task: the HTTP session is freed there, then the
    // session ends.
    mSessionState = 2;
    const MsgTask *task = downloadTask();
    // The answer moves to the heap because the callback's string is gone by the time the posted
    // step runs. The step takes over the pointer and hands it to mResponse. If the allocation
    // fails, a success turns into WPNWWAN_RESPONSE_FAILED.
    std::string *kept = body ? new (std::nothrow) std::string(std::move(*body)) : nullptr;
    if (body && !kept) status = WPNWWAN_RESPONSE_FAILED;
    auto done = [this, status, kept] {
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "Vorn-T Test DownloadResultMsg proc()");
        mDataRequest->freeSession();
        zvapi_Net_HTTPc_Stop();
        if (kept) {
            delete mResponse;
            mResponse = kept;
        }
        onWpnWwanDownloadResult(status);
    };
    if (task) task->sendMsg(new LocMsgWrapper(done));
    else done();
}

void WpnWwanClient::onWpnWwanDownloadResult(uint32_t status) {
    // Only state 1 leads to a stop, and the state then becomes 2, so the call is taken down once
    // per start. A later session may start it again, since only 1 counts as up.
    if (mDataCallState == 1) {
        mNet->stopDataCallBlocking(1);
        mDataCallState = 2;
    }
    mAdapter->post([this, status] {
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "Vorn-T DownloadResultMsg proc()");
        onWpnWwanDownloadResultInternal(status);
    });
    // Holds the calling task for half a second. When the caller is the adapter task itself, the
    // ending just posted cannot run until this wait is over.
    sleepMs(500);
}

void WpnWwanClient::onWpnWwanDownloadResultInternal(uint32_t status) {
    if (mAdapter->cleanedUp()) {
        MSG_LOG_SPRINTF(MSG_LVL_HIGH, "WPN is cleaned up");
        return;
    }
    if (!mResult) mResult = new (std::nothrow) WpnResultRecord;
    if (!mResult) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "%s: inject data memory allocation failure", __func__);
        return;
    }
    // The record is cleared first, so a failed session hands the engine its status and zeros in
    // all other fields.
    memset(mResult, 0, sizeof *mResult);
    mResult->status = status;
    if (status != WPNWWAN_SUCCESS) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "WPN FAILED");
    } else {
        MSG_LOG_SPRINTF(MSG_LVL_HIGH, "VORN-T DOWNLOAD SUCCESS, inject data into modem.");
        if (mResponse) {
            WpnDecodeOutcome outcome;
            if (!wpnDecodeResponse(reinterpret_cast<const uint8_t *>(mResponse->data()), uint32_t(mResponse->size()),
                                   mServing, mResult, &outcome))
                MSG_LOG_SPRINTF(MSG_LVL_ERROR, "the server's answer did not decode");
            // Checked whether or not the answer decoded. The duration is turned into an end time
            // in seconds, the form onRequestBsObservedData compares with the clock.
            if (outcome.blacklistSeconds && mNvItems) {
                mNvItems->write("blacklisttime",
                                std::to_string(LocOSIface_getTimeSec() + uint64_t(outcome.blacklistSeconds)));
            }
            delete mResponse;
            mResponse = nullptr;
        }
    }
    // The order matters: injectWpnData copies the record before deinitWpnWwanClient frees it. The
    // serving list also had to last until here, because decoding uses it.
    mAdapter->injectWpnData(*mResult);
    deinitWpnWwanClient();
}

}  // namespace vemo_wpnwwan
