/*
 * LocNetIface: a data call for one location client (the assistance client
 * and the terrestrial-positioning client each own one), brought up and down
 * synchronously, and name resolution through the call's DNS servers.
 *
 * Settings of "/location/dss.conf", read each time they are needed: APN
 * (empty: not set), IP_VERSION ("4", "6" or "10" both; anything else is
 * IPv4), DNS_REQ_TIMEOUT_SEC (2) and DNS_RETRY_COUNT (30 attempts, one a
 * second).
 *
 * The start and stop flags are shared by all instances: only one blocking
 * start and one blocking stop can be in progress in the whole system.
 * Results: 0, or -1.
 */
#pragma once

#include <stdint.h>

#include "dss_netctrl.h"
#include "socket.h"
#include "zvapi_dnsc.h"
#include "zvapi_dss.h"

#define LOC_DSS_CONF_PATH "/location/dss.conf"

class LocUtilTimer;

class LocNetIface {
public:
    typedef void (*StatusCallback)(bool connected, void *data);
    LocNetIface(StatusCallback callback, void *data);
    // A call still held is stopped by force.
    ~LocNetIface();
    LocNetIface(const LocNetIface &) = delete;
    LocNetIface &operator=(const LocNetIface &) = delete;

    // 0 when the call was requested or is up. A handle whose call is not up
    // (a start that timed out, a call that ended) is released first.
    int startDataCall();
    // Waits up to timeoutS for the modem's answer: 0 when the call is up
    // (at once when it is up already).
    int startDataCallBlocking(uint32_t timeoutS);
    // 0 when the stop was requested or nothing is up; -1 also while a start
    // is pending and force is not given. Forced: the handle goes at once.
    int stopDataCall(bool force);
    // Waits up to timeoutS for the call to go down: 0 when it did. A
    // timed-out stop still releases the handle.
    int stopDataCallBlocking(uint32_t timeoutS);
    // A name (or a literal of the family in use) to an address record of
    // type 2 (IPv4) or 3 (IPv6, when the call runs over IPv6).
    int LocNetIface_gethostbyname(const char *host, ip46addr *out);
    // The host's socket address for port: 1 with addr and length filled
    // (a so_sockaddr_in of 16 bytes or a so_sockaddr_in6 of 28), or 0.
    int getSockAddr(const char *host, void *addr, uint32_t size, uint32_t *length, uint16_t port);
    // 255 before the configuration was read; 2, 3 or 4 (both) as asked;
    // the family actually up (2 or 3) once connected.
    uint8_t ipFamily() const { return mIpFamily; }
    bool hasCall() const { return mHandle != 0; }

    // The instance whose call came up last (null when none holds one): the
    // assistance downloads resolve names through it.
    static int resolveOnCallUp(const char *host, uint32_t *addr);

    // The data-call interface under the instances (the system's by
    // default). Tests of the clients put their own in place before any
    // instance exists; null restores the system's.
    struct DataCalls {
        uint32_t (*getHandle)(dss_net_cb cb, void *user);
        int (*release)(zvapi_DSS_Hndl_t h);
        int (*setParam)(zvapi_DSS_Hndl_t h, uint8_t id, const zvapi_DSS_Call_Param_Value_t *value);
        int (*start)(zvapi_DSS_Hndl_t h);
        int (*stop)(zvapi_DSS_Hndl_t h);
        int (*addrOfFamily)(zvapi_DSS_Hndl_t h, zvapi_DSS_Addr_Info_t *info, uint32_t family);
        int (*addrs)(zvapi_DSS_Hndl_t h, zvapi_DSS_Addr_Info_t *info, int count);
        int (*deviceName)(zvapi_DSS_Hndl_t h, char *buf, uint32_t len);
    };
    static void setDataCalls(const DataCalls *calls);

private:
    static void eventCallback(uint32_t handle, void *user, int event, dss_evt_payload *payload);
    static void startTimerCb(void *data);
    static void stopTimerCb(void *data);
    void onEvent(int event);
    void releaseHandle();
    int setUpDns(char *ifname, uint32_t ifnameSize);

    StatusCallback mCallback;
    void *mData;
    uint8_t mDssInitDone = 0;
    volatile zvapi_DSS_Hndl_t mHandle = 0;
    uint8_t mIpFamily = 255;
    volatile uint8_t mStartPending = 0;
    volatile uint8_t mStopPending = 0;
    volatile uint8_t mConnected = 0;   // NET_IS_CONN seen, no NET_NO_NET since
    LocUtilTimer *mStartTimer;
    LocUtilTimer *mStopTimer;
};
