// The assistance downloads' network side: the socket (with TLS when the URL
// asks for it), name resolution, an HTTP download that follows redirects,
// and one SNTP exchange.
#include "vorn_net.h"

#include <cstdio>
#include <cstring>

#include "loc_misc_utils.h"
#include "loc_net_iface.h"
#include "loc_os_iface.h"
#include "net_text.h"
#include "netif.h"
#include "timer.h"
#include "vorn_internal.h"

namespace vemo_vorn {

namespace {

// Fetches files over HTTP or TLS and asks a time server for the time, with both paths resolving
// names through one replaceable resolver. A download goes round a redirect loop, and each round
// builds a fresh connection object that must be resolved, set up, connected and sent to, in that
// order. The response reader then pulls the answer through a small callback. The time exchange
// uses a datagram socket of its own and waits for a matching reply until a deadline.
VornResolveFn gResolver = nullptr;

// Swaps the two bytes, which serves both directions between host and network order on a
// little-endian machine: 123 (0x007B) becomes 0x7B00 and back.
uint16_t net16(uint16_t v) { return static_cast<uint16_t>(v << 8 | v >> 8); }

// Socket options of the stack (level -1: the socket's own).
constexpr int32_t kLevel = -1;
constexpr int32_t kOptSendTimeout = 0x1005, kOptRecvTimeout = 0x1006;
constexpr int32_t kOptConnectTimeout = 0x2005;
constexpr int32_t kOptKeepIdle = 0x2008, kOptKeepInterval = 0x2009, kOptKeepCount = 0x2010;

bool set_word(int32_t fd, int32_t option, int32_t value) {
    return zvapi_setsockopt(fd, kLevel, option, &value, sizeof value) == 0;
}

}  // namespace

void vornSetResolver(VornResolveFn fn) { gResolver = fn; }

// Returns 0 on success. A numeric address is converted on the spot and does not reach a resolver;
// note that this stack's inet_pton reports success as 0, unlike the POSIX one.
int vornResolveIpv4(const std::string &host, uint32_t *addr) {
    uint32_t a = 0;
    if (ipstack::inet_pton(NET_AF_INET, host.c_str(), &a) == 0) {
        *addr = a;
        return 0;
    }
    if (gResolver == nullptr) return LocNetIface::resolveOnCallUp(host.c_str(), addr);
    return gResolver(host.c_str(), addr);
}

PalNetIf::PalNetIf(bool secure, const VornSocketSettings &settings) : mSecure(secure), mSettings(settings) {}

// TLS is shut down before the socket is closed, because the shutdown exchange runs over that
// socket. Each handle is tested on its own, since a download can stop after any step and leave the
// later ones unset.
PalNetIf::~PalNetIf() {
    if (mSecure) {
        if (mSslCon != 0) MSG_LOG_SPRINTF(MSG_LVL_LOW, "TLS shutdown: %d", net_ssl::SSL_shutdown(mSslCon));
        if (mSslObj != 0)
            MSG_LOG_SPRINTF(MSG_LVL_LOW, "TLS object freed: %d", net_ssl::SSL_obj_free(mSslObj));
        else
            MSG_LOG_SPRINTF(MSG_LVL_LOW, "no TLS object");
    }
    if (mFd >= 0) zvapi_socketclose(mFd);
}

// Prepares the TLS object and connection but does no handshake. It runs once per PalNetIf, and
// resolve must have come first, because the server name checked here is mHost.
uint8_t PalNetIf::setUpTls() {
    if (mSslObj != 0) return VORN_DL_TLS_FAILED;
    mSslObj = net_ssl::SSL_obj_new(net_ssl::SSL_CLIENT_ROLE);
    if (mSslObj == 0) return VORN_DL_TLS_FAILED;
    char *ca = nullptr;
    uint32_t caSize = 0;
    // The file's contents come back in an array this method owns, so it is freed both on the
    // failure path and after the store call. caInfo points into it, which is why the free cannot
    // come earlier.
    const int rc = loc_util_read_file(mSettings.caPath.c_str(), &ca, &caSize);
    if (rc != 0 || ca == nullptr) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "loc_util_ssl_store_read_from_EFS_file failed: ret %d", rc);
        delete[] ca;
        return VORN_DL_TLS_FAILED;
    }
    net_ssl::zvapi_Net_SSL_CA_Info_t caInfo{reinterpret_cast<const uint8_t *>(ca), caSize};
    net_ssl::zvapi_Net_SSL_Cert_Info_t info{};
    info.type = net_ssl::SSL_CA_LIST_TYPE;
    info.info.ca_List.ca_Cnt = 1;
    info.info.ca_List.ca_Info[0] = &caInfo;
    const int stored = net_ssl::SSL_cert_convert_and_store(&info, "loc_vorn_ca_list");
    delete[] ca;
    // The list is loaded under the same name it was stored under, and before the connection is
    // made from the object.
    if (stored != 0 || net_ssl::SSL_cert_load(mSslObj, net_ssl::SSL_CA_LIST_TYPE, "loc_vorn_ca_list") != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "CA list not stored or loaded");
        return VORN_DL_TLS_FAILED;
    }
    mSslCon = net_ssl::SSL_con_new(mSslObj, net_ssl::SSL_TLS_PROTOCOL);
    if (mSslCon == 0) return VORN_DL_TLS_FAILED;
    net_ssl::zvapi_Net_SSL_Config_t cfg{};
    cfg.protocol = 0x33;   // TLS 1.2
    cfg.sni_name = mHost.c_str();
    cfg.sni_name_size = static_cast<uint16_t>(mHost.size());
    // The server must be the one named, with a certificate valid now.
    cfg.verify.domain = 1;
    cfg.verify.time_validity = 1;
    std::snprintf(cfg.verify.match_name, sizeof cfg.verify.match_name, "%s", mHost.c_str());
    if (net_ssl::SSL_configure(mSslCon, &cfg) != 0) return VORN_DL_TLS_FAILED;
    return VORN_DL_SUCCESS;
}

// Keeps the name as well as the address, since TLS later needs it for the server name and the
// certificate check. On failure the members keep their old values.
uint8_t PalNetIf::resolve(const std::string &host, uint16_t port) {
    uint32_t addr = 0;
    if (vornResolveIpv4(host, &addr) != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "DNS resolution on %s failed..", host.c_str());
        return VORN_DL_DNS_FAILED;
    }
    mHost = host;
    mAddr = so_sockaddr_in{};
    mAddr.family = NET_AF_INET;
    mAddr.port = net16(port);
    mAddr.addr = addr;
    return VORN_DL_SUCCESS;
}

// Opens the socket and sets its time-outs. On failure an opened socket stays in mFd for the
// destructor to close.
uint8_t PalNetIf::setUpSocket() {
    // At most 300 seconds. With keep-alive on, a setting of 20 becomes 65 below, 60 stays 60 and
    // 400 becomes 300; with it off, 20 stays 20.
    mRecvTimeoutS = std::min<uint32_t>(mSettings.receiveTimeoutS, 300);
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "sockRecvTimeout %d socketKeepAlive %d", static_cast<int>(mRecvTimeoutS),
                    mSettings.keepAlive ? 1 : 0);
    mFd = zvapi_socket(NET_AF_INET, SOCK_STREAM_T, 0);
    if (mFd < 0) return VORN_DL_SOCKET_FAILED;
    if (mSettings.keepAlive) {
        if (!set_word(mFd, kOptKeepIdle, 5) || !set_word(mFd, kOptKeepInterval, 5) ||
            !set_word(mFd, kOptKeepCount, 10))
            return VORN_DL_SOCKET_FAILED;
        // The time-out must outlast the keep-alive probes (5 + 5 × 10 s).
        if (mRecvTimeoutS < 55) {
            mRecvTimeoutS = 65;
            MSG_LOG_SPRINTF(MSG_LVL_MED, "SocketRcvTimeout Modified to %d as per Keepalive timings", 65);
        }
    }
    // Seconds, then the fraction, which is zero; the same pair is used for receiving and sending.
    const int32_t tv[2] = {static_cast<int32_t>(mRecvTimeoutS), 0};
    if (zvapi_setsockopt(mFd, kLevel, kOptRecvTimeout, tv, sizeof tv) != 0 ||
        zvapi_setsockopt(mFd, kLevel, kOptSendTimeout, tv, sizeof tv) != 0)
        return VORN_DL_SOCKET_FAILED;
    return VORN_DL_SUCCESS;
}

uint8_t PalNetIf::connect() {
    // The limit must be in place before zvapi_connect, the call it applies to.
    if (!set_word(mFd, kOptConnectTimeout, 4)) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "socket connect timeout failed.");
        return VORN_DL_SOCKET_FAILED;
    }
    if (zvapi_connect(mFd, &mAddr, sizeof mAddr) != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "connect failed Error %d", static_cast<int>(zvapi_errno(mFd)));
        zvapi_socketclose(mFd);
        // Marks the socket as closed, so that the destructor does not close the same descriptor
        // again.
        mFd = -1;
        return VORN_DL_CONNECT_FAILED;
    }
    if (!mSecure) return VORN_DL_SUCCESS;
    uint8_t rc = setUpTls();
    if (rc != VORN_DL_SUCCESS) return rc;
    // The TLS connection needs its socket before the handshake, which is sent over it.
    if (net_ssl::SSL_fd_set(mSslCon, mFd) != 0) return VORN_DL_TLS_FAILED;
    const int hs = net_ssl::SSL_connect(mSslCon);
    timer_sleep(50, T_MSEC, 1);
    if (hs != net_ssl::SSL_CONNECTED && hs != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "TLS handshake with %s failed: %d", mHost.c_str(), hs);
        return VORN_DL_TLS_FAILED;
    }
    MSG_LOG_SPRINTF(MSG_LVL_MED, "TLS connected to %s", mHost.c_str());
    return VORN_DL_SUCCESS;
}

// One call may take just part of the text, so the loop goes on from where it stopped: if 600 of
// 1000 bytes go out, the next call offers the remaining 400. An incomplete request closes the
// socket, and receive then returns -1.
uint8_t PalNetIf::send(const std::string &text) {
    size_t sent = 0;
    while (sent < text.size()) {
        const int32_t left = static_cast<int32_t>(text.size() - sent);
        const int32_t n = mSecure ? net_ssl::SSL_write(mSslCon, text.data() + sent, left)
                                  : zvapi_send(mFd, text.data() + sent, left, 0);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    if (sent != text.size()) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "request sent %u of %u bytes", static_cast<unsigned>(sent),
                        static_cast<unsigned>(text.size()));
        zvapi_socketclose(mFd);
        mFd = -1;
        return VORN_DL_SEND_FAILED;
    }
    return VORN_DL_SUCCESS;
}

int PalNetIf::receive(uint8_t *buffer, size_t size) {
    if (mFd < 0) return -1;
    if (mSecure) return net_ssl::SSL_read(mSslCon, buffer, static_cast<int32_t>(size));
    return zvapi_recv(mFd, buffer, static_cast<int32_t>(size), 0);
}

namespace {

// Lets vornReadResponse read from a PalNetIf without knowing the type; a result below 1 ends its
// reading.
int recv_from_net(void *ctx, uint8_t *buffer, size_t n) { return static_cast<PalNetIf *>(ctx)->receive(buffer, n); }

// Makes one request without following a redirect. `data` may be null, but `location` must not be,
// as it is written when the answer is VORN_DL_REDIRECT.
uint8_t download_once(const std::string &url, int type, uint8_t region, const VornDownloadSettings &s,
                      std::string *data, std::string *location) {
    VornTarget t;
    uint8_t rc = vornResolveTarget(url, type, region, s.url, &t);
    if (rc != VORN_DL_SUCCESS) return rc;
    // A local object, so each early return below closes whatever was opened so far. It takes the
    // resolved security, which the settings or the region may have changed from the URL's scheme.
    PalNetIf net(t.secure, s.socket);
    if ((rc = net.resolve(t.host, t.port)) != VORN_DL_SUCCESS) return rc;
    if ((rc = net.setUpSocket()) != VORN_DL_SUCCESS) return rc;
    if ((rc = net.connect()) != VORN_DL_SUCCESS) return rc;
    if ((rc = net.send(vornBuildRequest(t, s.userAgent))) != VORN_DL_SUCCESS) return rc;
    VornResponse r;
    rc = vornReadResponse(recv_from_net, &net, t.secure, &r);
    // Copies the body without the header in front of it; on any other result the caller's string
    // is left as it was.
    if (rc == VORN_DL_SUCCESS && data) data->assign(r.body.data() + r.bodyOffset, r.body.size() - r.bodyOffset);
    if (rc == VORN_DL_REDIRECT) *location = r.location;
    return rc;
}

}  // namespace

uint8_t vornDownloadUrl(const std::string &first, int type, uint8_t region, const VornDownloadSettings &s,
                        std::string *data) {
    std::string url = first;
    uint8_t rc = VORN_DL_FAILED;
    for (int redirects = 0;; ++redirects) {
        std::string location;
        rc = download_once(url, type, region, s, data, &location);
        if (rc != VORN_DL_REDIRECT) break;
        // Five redirects are followed, so at most six requests are made. The code is changed to
        // VORN_DL_FAILED so that the caller does not get VORN_DL_REDIRECT as a final result.
        if (redirects == 5) {
            rc = VORN_DL_FAILED;
            break;
        }
        // A relative location stays on the same server.
        if (!location.empty() && location[0] == '/') {
            VornUrl parts;
            if (vornParseUrl(url, &parts) == VORN_DL_SUCCESS)
                location = (parts.secure ? "https://" : "http://") + parts.host + location;
        }
        url = location;
        MSG_LOG_SPRINTF(MSG_LVL_MED, "VORN download redirect to %s", vornUrlForLog(url).c_str());
    }
    MSG_LOG_SPRINTF(MSG_LVL_MED, "VORN download %s", rc == VORN_DL_SUCCESS ? "success" : "fail");
    return rc;
}

// Sends one request and waits up to waitMs for its answer. On success `out` holds the time at
// receipt and refMs the uptime at that same moment, so a caller can carry the time forward by the
// uptime that has passed since.
bool vornSntpExchange(const std::string &server, uint16_t port, uint32_t waitMs, VornSntpResult *out,
                      uint64_t *refMs) {
    MSG_LOG_SPRINTF(MSG_LVL_MED, "Resolving hostname for SNTP server %s.", server.c_str());
    uint32_t addr = 0;
    if (vornResolveIpv4(server, &addr) != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "DNS resolution on %s failed..", server.c_str());
        return false;
    }
    const int32_t fd = zvapi_socket(NET_AF_INET, SOCK_DGRAM_T, 0);
    if (fd < 0) return false;
    so_sockaddr_in to{};
    to.family = NET_AF_INET;
    to.port = net16(port);
    to.addr = addr;
    const uint64_t sendUs = LocOSIface_getUtcTimeMs() * 1000ull;
    // The elapsed time is measured by uptime, so setting the UTC clock during the wait does not
    // distort it. The two clocks are read one after the other because they must describe the same
    // moment.
    const uint64_t sendUptime = LocOSIface_getUptimeMs();
    const uint64_t stamp = vornNtpStamp(sendUs);
    uint8_t req[kSntpPacket];
    vornSntpBuildRequest(req, stamp);
    bool ok = false;
    if (zvapi_sendto(fd, req, sizeof req, 0, &to, sizeof to) != static_cast<int32_t>(sizeof req)) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "SNTP send failed: %d", static_cast<int>(zvapi_errno(fd)));
        zvapi_socketclose(fd);
        return false;
    }
    // Replies that do not count are dropped and the wait goes on until the
    // deadline.
    const uint64_t deadline = sendUptime + waitMs;
    for (;;) {
        const uint64_t now = LocOSIface_getUptimeMs();
        if (now >= deadline) break;
        zv_fd_set rd;
        zvapi_fd_zero(&rd);
        zvapi_fd_set(fd, &rd);
        // Waits for the time still left, not the full wait again: with 3000 ms allowed and a stray
        // reply after 1200, the next wait is 1800.
        if (zvapi_select(&rd, nullptr, nullptr, static_cast<int32_t>(deadline - now)) <= 0) break;
        uint8_t reply[128];
        so_sockaddr_in from{};
        int32_t fromLen = sizeof from;
        const int32_t n = zvapi_recv_from(fd, reply, sizeof reply, 0, &from, &fromLen);
        const uint64_t recvUptime = LocOSIface_getUptimeMs();
        if (n <= 0) break;
        // Both ports are in network order here, so they compare directly; the swap in the message
        // is for reading.
        if (from.port != net16(port) || from.addr != addr) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "SNTP reply from another sender (port %u) ignored",
                            static_cast<unsigned>(net16(from.port)));
            continue;
        }
        // A reply that fails the check does not end the exchange; the loop waits for another one.
        if (vornSntpParseReply(reply, static_cast<size_t>(n), stamp, sendUs / 1000, recvUptime - sendUptime, out)) {
            *refMs = recvUptime;
            ok = true;
            break;
        }
    }
    zvapi_socketclose(fd);
    return ok;
}

}  // namespace vemo_vorn
