// Until the location data-call layer is built: no call is brought up (the
// interface is used as it is), and names go through the assistance
// downloads' resolver.
#include "loc_net_iface.h"

#include "vorn_internal.h"
#include "vorn_net.h"

bool LocNetIface::startDataCallBlocking(uint32_t) {
    MSG_LOG_SPRINTF(MSG_LVL_HIGH, "LocNetIface: no data-call layer in this build, using the interface as it is");
    if (mCallback) mCallback(true, mData);
    return true;
}

bool LocNetIface::stopDataCallBlocking(uint32_t) {
    if (mCallback) mCallback(false, mData);
    return true;
}

int LocNetIface::LocNetIface_gethostbyname(const char *host, uint32_t *addr) {
    return host && addr ? vemo_vorn::vornResolveIpv4(host, addr) : -1;
}
