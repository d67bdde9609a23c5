/*
 * The assistance downloads' sockets: PalNetIf, a TCP socket for one HTTP
 * download, the download of one server URL with its redirects, and the
 * SNTP exchange. Names are resolved through the location data call that
 * came up last (LocNetIface), or the resolver put in its place; a dotted
 * IPv4 literal is taken as it is, with no DNS query.
 */
#pragma once

#include <stdint.h>

#include <string>

#include "net_ssl.h"
#include "socket.h"
#include "vorn_download.h"

namespace vemo_vorn {

// A name to an IPv4 address (network order): 0, or -1.
typedef int (*VornResolveFn)(const char *host, uint32_t *addr);
// In place of the location data call's DNS (null: the data call's again).
void vornSetResolver(VornResolveFn fn);
// A literal, else through the resolver: 0 or -1.
int vornResolveIpv4(const std::string &host, uint32_t *addr);

struct VornSocketSettings {
    uint32_t receiveTimeoutS = 10;   // VORN_SOCK_RECEIVE_TIMEOUT (at most 300)
    bool keepAlive = false;          // VORN_SOCK_KEEPALIVE
    std::string caPath = "/location/security/cacerts/ca_list.bin";   // VORN_CA_PATH
};

class PalNetIf {
public:
    PalNetIf(bool secure, const VornSocketSettings &settings);
    ~PalNetIf();
    PalNetIf(const PalNetIf &) = delete;
    PalNetIf &operator=(const PalNetIf &) = delete;

    // Each a VORN_DOWNLOAD_STATUS.
    uint8_t resolve(const std::string &host, uint16_t port);
    uint8_t setUpSocket();
    // TLS (secure): the CA file of caPath stored as "loc_vorn_ca_list", the
    // server's name and the certificates' times checked; a failed handshake
    // gives 9.
    uint8_t connect();
    uint8_t send(const std::string &text);
    int receive(uint8_t *buffer, size_t size);

    int32_t fd() const { return mFd; }
    // The receive time-out in effect, s.
    uint32_t receiveTimeoutS() const { return mRecvTimeoutS; }

private:
    bool mSecure;
    VornSocketSettings mSettings;
    uint32_t mRecvTimeoutS = 0;
    so_sockaddr_in mAddr{};
    std::string mHost;
    int32_t mFd = -1;
    net_ssl::zvapi_Net_SSL_Obj_Hdl_t mSslObj = 0;
    net_ssl::zvapi_Net_SSL_Con_Hdl_t mSslCon = 0;

    uint8_t setUpTls();
};

struct VornDownloadSettings {
    VornUrlSettings url;
    VornSocketSettings socket;
    std::string userAgent;
};
// One server URL with up to 5 redirects (a sixth gives 6); data on 0.
uint8_t vornDownloadUrl(const std::string &url, int type, uint8_t region, const VornDownloadSettings &settings,
                        std::string *data);

// One SNTP exchange with server:port, waiting at most waitMs for the reply.
// A reply counts only from the resolved address and the server's port and
// for the stamp sent. refMs: the local clock (uptime, ms) at reception.
bool vornSntpExchange(const std::string &server, uint16_t port, uint32_t waitMs, VornSntpResult *out,
                      uint64_t *refMs);

}  // namespace vemo_vorn
