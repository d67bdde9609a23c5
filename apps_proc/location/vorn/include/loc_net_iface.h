/*
 * LocNetIface: a data call for one location client, brought up and down
 * synchronously, and name resolution through the call's DNS servers.
 */
#pragma once

#include <stdint.h>

class LocNetIface {
public:
    typedef void (*StatusCallback)(bool connected, void *data);
    LocNetIface(StatusCallback callback, void *data) : mCallback(callback), mData(data) {}
    LocNetIface(const LocNetIface &) = delete;
    LocNetIface &operator=(const LocNetIface &) = delete;

    // Waits up to timeoutS for the modem's answer; true when the call is up.
    bool startDataCallBlocking(uint32_t timeoutS);
    bool stopDataCallBlocking(uint32_t timeoutS);
    // A name to an IPv4 address (network order): 0, or -1.
    int LocNetIface_gethostbyname(const char *host, uint32_t *addr);
    // 2 IPv4, 3 IPv6 once a call is up.
    uint8_t ipFamily() const { return mIpFamily; }

private:
    StatusCallback mCallback;
    void *mData;
    uint8_t mIpFamily = 2;
};
