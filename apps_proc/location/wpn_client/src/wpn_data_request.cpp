// One terrestrial-positioning request over HTTPS and the reading of its
// answer.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "http_response.h"
#include "net_url.h"
#include "loc_misc_utils.h"
#include "loc_os_iface.h"
#include "net_ssl.h"
#include "vorn_net.h"
#include "wpn_client.h"
#include "wpn_client_internal.h"

namespace vemo_wpnwwan {

uint16_t WpnWwanDataRequest::sPort = 443;

namespace {

// The name only: no path, port or user part travels into DNS or TLS; a
// bare host name is taken whole, and "" stands for a URL that does not
// split.
std::string hostOf(const std::string &url) {
    char host[256];
    const int32_t rc = net_url_host(url.c_str(), host, sizeof host);
    if (rc != NET_URL_OK) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "ERROR: server URL refused: %s", net_url_error_text(rc));
        return "";
    }
    return host;
}

// The seconds of a "Retry-After:" field, 0 when absent.
uint64_t retryAfterOf(const char *header, uint32_t length) {
    uint32_t seconds = 0;
    return httpc_header_number(header, length, "Retry-After:", &seconds) ? seconds : 0;
}

}  // namespace

// Frees the session before the TLS object it was created with. Both handles are zeroed, so
// repeated calls do nothing more; it runs before a download, after a failed connect, after an
// answer and on destruction. Clearing mBody keeps bytes of one answer out of the next.
void WpnWwanDataRequest::freeSession() {
    if (mSession) zvapi_Net_HTTPc_Free_Session(mSession);
    mSession = 0;
    if (mSslObj) net_ssl::SSL_obj_free(mSslObj);
    mSslObj = 0;
    mBody.clear();
}

// Reads the CA list from its file, stores it under kWpnCaName and loads it by that name into a new
// TLS object. This happens on every attempt, so a replaced file is used from the next request on.
// On failure mSslObj may remain set; the caller's freeSession releases it.
uint32_t WpnWwanDataRequest::setUpTls() {
    mSslObj = net_ssl::SSL_obj_new(net_ssl::SSL_CLIENT_ROLE);
    if (mSslObj == 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "ERROR: Unable to create SSL context\n");
        return WPNWWAN_TLS_FAILED;
    }
    char *ca = nullptr;
    uint32_t caSize = 0;
    if (loc_util_read_file(kWpnCaPath, &ca, &caSize) != 0 || !ca) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "ERROR: Reading source EFS file failed!!");
        delete[] ca;
        return WPNWWAN_TLS_FAILED;
    }
    if (caSize == 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "ERROR: no certificate data.");
        delete[] ca;
        return WPNWWAN_TLS_FAILED;
    }
    // caInfo only points into the file buffer, so the buffer may be freed only after the
    // conversion below has read it.
    net_ssl::zvapi_Net_SSL_CA_Info_t caInfo{reinterpret_cast<const uint8_t *>(ca), caSize};
    net_ssl::zvapi_Net_SSL_Cert_Info_t info{};
    info.type = net_ssl::SSL_CA_LIST_TYPE;
    info.info.ca_List.ca_Cnt = 1;
    info.info.ca_List.ca_Info[0] = &caInfo;
    const int stored = net_ssl::SSL_cert_convert_and_store(&info, kWpnCaName);
    delete[] ca;
    if (stored != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "ERROR: failed to store %s\n", kWpnCaName);
        return WPNWWAN_TLS_FAILED;
    }
    MSG_LOG_SPRINTF(MSG_LVL_MED, "%s is stored in NV memory\n", kWpnCaName);
    // Unlike the store call above, where anything but 0 is a failure, only a negative result
    // counts as one here.
    if (net_ssl::SSL_cert_load(mSslObj, net_ssl::SSL_CA_LIST_TYPE, kWpnCaName) < 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "ERROR: Unable to load the SSL CA list");
        return WPNWWAN_TLS_FAILED;
    }
    return WPNWWAN_SUCCESS;
}

// Blocks the download task through name lookup and connecting. Early returns leave the session and
// TLS object in place; handleWpnWwanDataRequest frees them and stops the HTTP client for any
// status but 0.
uint32_t WpnWwanDataRequest::doDownloadWpnWwanData(const std::string &url, const uint8_t *body, uint32_t length) {
    freeSession();
    const int32_t started = zvapi_Net_HTTPc_Start();
    if (started != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP Client start failed %d", int(started));
        return WPNWWAN_CONNECT_FAILED;
    }
    // Only the host of the configured URL is used. A path or port in it has no effect, since the
    // request goes to kWpnPath on sPort.
    mHost = hostOf(url);
    uint32_t addr = 0;
    if (mHost.empty() || vemo_vorn::vornResolveIpv4(mHost, &addr) != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "ERROR: DNS resolution failed");
        return WPNWWAN_CONNECT_FAILED;
    }
    char address[16];
    const uint8_t *a = reinterpret_cast<const uint8_t *>(&addr);
    snprintf(address, sizeof address, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "----->dss ip family value  %d", 2);

    // A second attempt is made only when the first connect fails with HTTPC_ERR_TLS; other errors
    // return at once. Each attempt starts with a new TLS object and session, because freeSession
    // dropped the old ones. The loop is left by break only with a connected session.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const uint32_t tls = setUpTls();
        if (tls != WPNWWAN_SUCCESS) return tls;
        // The server is checked: its name is the URL's host and its
        // certificate must carry it, be trusted and be valid now.
        net_ssl::zvapi_Net_SSL_Config_t cfg{};
        cfg.protocol = 0x33;
        cfg.cipher[0] = 0x002F;
        cfg.verify.domain = 1;
        cfg.verify.time_validity = 1;
        cfg.verify.send_alert = 1;
        snprintf(cfg.verify.match_name, sizeof cfg.verify.match_name, "%s", mHost.c_str());
        cfg.max_frag_len = 4096;
        // This is a pointer into mHost, not a copy. mHost is a member, so the text stays in place
        // after this function returns.
        cfg.sni_name = mHost.c_str();
        cfg.sni_name_size = uint16_t(mHost.size());
        mSession = zvapi_Net_HTTPc_New_Session(10000, mSslObj, http_client_cb, this, kWpnBodySize, kWpnHeaderSize);
        if (mSession == 0) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "No available http client session,%d ", 0);
            return WPNWWAN_CONNECT_FAILED;
        }
        const int32_t configured = zvapi_Net_HTTPc_Configure_SSL(mSession, &cfg);
        if (configured != 0) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "http client configuration failed on error: %d\n", int(configured));
            return WPNWWAN_CONNECT_FAILED;
        }
        MSG_LOG_SPRINTF(MSG_LVL_MED, "zvapi_Net_HTTPc_Connect start %s.", address);
        // The connection goes to the numeric address, so the server's name reaches TLS only
        // through match_name and sni_name set above.
        const int32_t connected = zvapi_Net_HTTPc_Connect(mSession, address, sPort);
        if (connected == 0) break;
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Http connect failure %d", int(connected));
        freeSession();
        if (connected != HTTPC_ERR_TLS || attempt == 1) return WPNWWAN_CONNECT_FAILED;
    }
    // Header fields and body have to be in place before the request is sent. The chain stops at
    // the first call that fails, so a request is not sent with a part missing.
    if (zvapi_Net_HTTPc_Add_Header_Field(mSession, "Content-Type", "application/octet-stream") != 0 ||
        zvapi_Net_HTTPc_Add_Header_Field(mSession, "User-Agent", "geoLark/1.00 ") != 0 ||
        zvapi_Net_HTTPc_Set_Body(mSession, reinterpret_cast<const char *>(body), length) != 0 ||
        zvapi_Net_HTTPc_Request(mSession, HTTPC_POST, kWpnPath) != 0)
        return WPNWWAN_SEND_FAILED;
    return WPNWWAN_SUCCESS;
}

// Called on the HTTP client's task, possibly several times per answer. A positive state means more
// is to come, 0 the end of the answer, a negative one an error. Only 0 and negative states pass a
// verdict to onHttpAnswer, which moves the freeing of the session to the download task.
void WpnWwanDataRequest::http_client_cb(void *arg, int32_t state, void *response) {
    auto *self = static_cast<WpnWwanDataRequest *>(arg);
    if (!self) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP arg error %d", int(state));
        return;
    }
    const auto *r = static_cast<const zvapi_Net_HTTPc_Response_t *>(response);
    // Pieces of a long body come with state 1; they are kept up to the
    // session's body size so that nothing of the answer is lost.
    if (r && r->data && r->length && self->mBody.size() + r->length <= kWpnBodySize)
        self->mBody.append(static_cast<const char *>(r->data), r->length);
    else if (r && r->data && r->length)
        state = state > 0 ? HTTPC_RX_READ_ERROR : state;
    if (state > 0) {
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "HTTP Client to receive more data");
        return;
    }
    if (state < 0) {
        if (state == HTTPC_RX_CLOSED) MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP Client server closed ");
        else MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP Client Receive error: %d", int(state));
        self->mClient->onHttpAnswer(WPNWWAN_RESPONSE_FAILED, nullptr);
        return;
    }
    // An end without a response object gives code 0, which is logged as not handled and reported
    // as a failure.
    const uint32_t code = r ? r->resp_Code : 0;
    if (code == 200 && !self->mBody.empty()) {
        MSG_LOG_SPRINTF(MSG_LVL_HIGH, "HTTP RECEIVED RESPOSNE: total size %d, response code %d\n",
                        int(self->mBody.size()), int(code));
        std::string body = std::move(self->mBody);
        // A moved-from string has an unspecified value, so it is emptied explicitly.
        self->mBody.clear();
        self->mClient->onHttpAnswer(WPNWWAN_SUCCESS, &body);
        return;
    }
    if (code == 200) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "EMPTY response");
    } else if (code == 503) {
        // The wait is stored as an end time in milliseconds, unlike blacklisttime, which is in
        // seconds. At 5000000 ms a "Retry-After: 120" gives 5120000. Without the field the current
        // time is stored.
        const uint64_t seconds = retryAfterOf(r ? static_cast<const char *>(r->header) : nullptr,
                                              r ? r->header_Length : 0);
        if (self->mClient->store())
            self->mClient->store()->write("retryaftertime", std::to_string(LocOSIface_getTimeMs() + seconds * 1000));
    } else if (code != 400) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "HTTP Reponse code %d is not handled", int(code));
    }
    self->mClient->onHttpAnswer(WPNWWAN_RESPONSE_FAILED, nullptr);
}

}  // namespace vemo_wpnwwan
