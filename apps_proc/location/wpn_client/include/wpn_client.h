/*
 * The terrestrial-positioning client: when the engine asks for cell-based
 * positions, it collects the serving cells and the observed base stations,
 * posts them in one binary HTTPS request, decodes the answer and injects
 * the result into the engine, which always gets an answer, a failure
 * included. Decisions and engine calls run on the adapter's task; the data
 * call and the HTTP set-up on the download task; the HTTP callback on the
 * HTTP client's task. They hand work over only by posting messages.
 */
#pragma once

#include <stdint.h>

#include <string>

#include "net_http.h"
#include "vemo_adapter_base.h"
#include "vorn_store.h"
#include "wpn_protocol.h"

class LocNetIface;

namespace vemo_wpnwwan {

// Result of a session.
enum WPNWWAN_DOWNLOAD_STATUS : uint32_t {
    WPNWWAN_SUCCESS = 0,
    WPNWWAN_SESSION_NOT_STARTED = 1,   // blacklisted, no download task, or no client
    WPNWWAN_NO_SERVING_CELLS = 2,
    WPNWWAN_ENCODE_FAILED = 3,
    WPNWWAN_DATA_CALL_FAILED = 4,
    WPNWWAN_TLS_FAILED = 5,
    WPNWWAN_CONNECT_FAILED = 6,        // HTTP client, name resolution or connection
    WPNWWAN_SEND_FAILED = 7,
    WPNWWAN_RESPONSE_FAILED = 8,       // not 200, empty, no memory, closed, receive error
};

constexpr const char *kWpnNvPath = "/location/readonly/wpnwwan_nv_items.db";
constexpr const char *kWpnCaPath = "/location/security/cacerts/wpn_ca_list.bin";
constexpr const char *kWpnCaName = "wpn_ca_list.bin";
constexpr const char *kWpnDefaultUrl = "https://cellpos.position-service.example";
constexpr const char *kWpnPath = "/uds/v4?wpnclientv4";
constexpr uint32_t kWpnBodySize = 10240;
constexpr uint32_t kWpnHeaderSize = 1024;

// WPNWWAN_INTERVAL (s to wait for the data call) and WPN_URL of the
// location configuration.
class WpnWwanConfig {
public:
    explicit WpnWwanConfig(const char *path = nullptr);
    uint32_t interval() const { return mInterval; }
    const std::string &url() const { return mUrl; }

private:
    uint32_t mInterval = 10;
    std::string mUrl = kWpnDefaultUrl;
};

// blacklisttime (s) and retryaftertime (ms) in wpnwwan_nv_items.db.
class WpnWwanNvItems : public vemo_vorn::VornNvItems {
public:
    WpnWwanNvItems() : VornNvItems(kWpnNvPath) {}
};

class WpnWwanClient;

// One POST of the request over HTTPS; the answer comes through the HTTP
// client's callback.
class WpnWwanDataRequest {
public:
    explicit WpnWwanDataRequest(WpnWwanClient *client) : mClient(client) {}
    ~WpnWwanDataRequest() { freeSession(); }
    WpnWwanDataRequest(const WpnWwanDataRequest &) = delete;
    WpnWwanDataRequest &operator=(const WpnWwanDataRequest &) = delete;

    // 0 when the request went out, else the session's status.
    uint32_t doDownloadWpnWwanData(const std::string &url, const uint8_t *body, uint32_t length);
    // The HTTP session, TLS object and configuration freed.
    void freeSession();
    static void http_client_cb(void *arg, int32_t state, void *response);

    // The server's port: always 443 in the field; tests on an unprivileged
    // loopback set another.
    static uint16_t sPort;

private:
    uint32_t setUpTls();
    void finish(uint32_t status);

    WpnWwanClient *mClient;
    zvapi_Net_HTTPc_Handle_t mSession = 0;
    uint32_t mSslObj = 0;
    std::string mHost;
    std::string mBody;   // the answer as it arrives
};

class WpnWwanVemoAdapter;

class WpnWwanClient {
public:
    explicit WpnWwanClient(WpnWwanVemoAdapter *adapter);
    ~WpnWwanClient();
    WpnWwanClient(const WpnWwanClient &) = delete;
    WpnWwanClient &operator=(const WpnWwanClient &) = delete;

    // Starts a session (adapter task).
    void onRequestBsObservedData();
    // Ends a session from any task: the data call down, the result posted.
    void onWpnWwanDownloadResult(uint32_t status);
    // The ending's work on the adapter task.
    void onWpnWwanDownloadResultInternal(uint32_t status);
    bool initWpnWwanClient();
    void deinitWpnWwanClient();

    // The steps of a session, each on its task.
    void wpnWwanStartDlTask();
    void sendMsgWpnWwanUploadRequest();
    void handleWpnWwanDataRequest();
    // The HTTP callback's verdict (HTTP client task): body kept on success.
    void onHttpAnswer(uint32_t status, std::string *body);

    uint8_t sessionState() const { return mSessionState; }
    WpnWwanNvItems *store() const { return mNvItems; }
    // The download task shared with the assistance downloads.
    static const MsgTask *downloadTask();
    // For tests, before their chip ends: the download task ended.
    static void testingEndDownloadTask();

private:
    WpnWwanVemoAdapter *mAdapter;
    WpnObservationList *mObserved = nullptr;
    WpnServingCellList *mServing = nullptr;
    WpnResultRecord *mResult = nullptr;
    uint64_t mPcid = 0;
    LocNetIface *mNet;                     // the client's data call
    volatile uint8_t mDataCallState = 0;   // 0 none, 1 up, 2 taken down
    volatile uint8_t mSessionState = 0;    // 0 idle, 1 running, 2 response received
    std::string *mResponse = nullptr;
    uint8_t mRequest[kWpnRequestBufferSize];
    uint32_t mRequestLength = 0;
    WpnWwanConfig *mConfig = nullptr;
    WpnWwanDataRequest *mDataRequest = nullptr;
    WpnWwanNvItems *mNvItems = nullptr;
};

class WpnWwanVemoAdapter : public VemoAdapterBase {
public:
    // On the shared context (null: the background one, asked for as
    // "wpnwwan-loc-api").
    explicit WpnWwanVemoAdapter(ContextBase *context = nullptr);
    ~WpnWwanVemoAdapter() override;

    void onRequestBsObservedData(const void *clientInfo) override;
    void InitCommand();
    void cleanUpCommand();
    // The result copied and handed to the engine.
    void injectWpnData(const WpnResultRecord &result);

    // Adapter task only.
    const WpnClientInfo *clientInfo() const { return mClientInfo; }
    bool cleanedUp() const { return mCleanedUp; }
    void setCleanedUp(bool on) { mCleanedUp = on; }
    WpnWwanClient *client() const { return mClient; }
    // Posts work to the adapter's task.
    void post(std::function<void()> work) const;

private:
    friend class WpnWwanClient;
    WpnClientInfo *mClientInfo = nullptr;
    WpnWwanClient *mClient = nullptr;
    bool mCleanedUp = false;
};

}  // namespace vemo_wpnwwan
