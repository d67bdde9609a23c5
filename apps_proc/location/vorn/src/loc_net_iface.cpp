// The location clients' data call over the data-call interface: started
// and stopped with a blocking wait for the modem's answer (or a timer), and
// names resolved by the DNS client through the call's own servers.
#include "loc_net_iface.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "dss_wrap.h"
#include "loc_cfg.h"
#include "loc_os_iface.h"
#include "loc_pthread.h"
#include "loc_timer.h"
#include "net_text.h"
#include "timer.h"
#include "vorn_internal.h"
#include "vorn_store.h"

using loc_pthread::pthread_cond_init;
using loc_pthread::pthread_cond_signal;
using loc_pthread::pthread_cond_wait;
using loc_pthread::pthread_mutex_init;
using loc_pthread::pthread_mutex_lock;
using loc_pthread::pthread_mutex_unlock;

namespace {

constexpr int kEvNetIsConn = ZVAPI_DSS_EVT_NET_IS_CONN_E;
constexpr int kEvNoNet = ZVAPI_DSS_EVT_NET_NO_NET_E;
// Fallback for setUpDns when the data call reports no device name, so the DNS servers are still
// tied to a named interface.
constexpr char kDefaultIfname[] = "rmnet_data0";

const LocNetIface::DataCalls kSystemCalls = {
    dss_wrap_get_data_srvc_hndl,
    zvapi_DSS_Rel_Data_Srvc_Hndl,
    zvapi_DSS_Set_Data_Call_Param,
    zvapi_DSS_Start_Data_Call,
    zvapi_DSS_Stop_Data_Call,
    zvapi_DSS_Get_IP_Addr_per_family,
    zvapi_DSS_Get_IP_Addr,
    zvapi_DSS_Get_Device_Name,
};
// The table through which handles are taken, configured, started, stopped and released.
// zvapi_DSS_Init and the DNS client are called directly and are not replaced with it.
const LocNetIface::DataCalls *gCalls = &kSystemCalls;

// Shared by every instance, made at the first construction.
struct Shared {
    loc_pthread::pthread_mutex_t startMutex{};
    loc_pthread::pthread_cond_t startCond{};
    // waitingForStart is the condition of the wait on startCond: whoever clears it under
    // startMutex also signals. The other two tell the outcome; if both are still 0 after the wait,
    // the timer ended it.
    uint8_t waitingForStart = 0, startSucceeded = 0, startFailed = 0;
    loc_pthread::pthread_mutex_t stopMutex{};
    loc_pthread::pthread_cond_t stopCond{};
    // There is no failure flag for a stop: a wait that ends with stopSucceeded still 0 timed out.
    uint8_t waitingForStop = 0, stopSucceeded = 0;
    // Guards the handles against the event and timer tasks, and the
    // instance names are resolved through.
    loc_pthread::pthread_mutex_t handleMutex{};
    LocNetIface *callUp = nullptr;
    // Held while a name is resolved through callUp: an instance is not
    // deleted under a resolution.
    loc_pthread::pthread_mutex_t resolveMutex{};
};
Shared *gShared = nullptr;

// The object is not freed when instances go, so a timer or event task that calls back late still
// finds its mutexes.
Shared &shared() {
    if (gShared == nullptr) {
        gShared = new Shared;
        pthread_mutex_init(&gShared->startMutex, nullptr);
        pthread_cond_init(&gShared->startCond, nullptr);
        pthread_mutex_init(&gShared->stopMutex, nullptr);
        pthread_cond_init(&gShared->stopCond, nullptr);
        pthread_mutex_init(&gShared->handleMutex, nullptr);
        pthread_mutex_init(&gShared->resolveMutex, nullptr);
    }
    return *gShared;
}

// Read from the file again for each call start and each DNS lookup, so an edited file takes effect
// at the next of these. The initial values here are what a device without the file uses.
struct DssConf {
    std::string apn;
    std::string ipVersion;
    uint32_t dnsTimeoutS = 2;
    uint32_t dnsRetries = 30;
};

DssConf readDssConf() {
    DssConf c;
    // No file: the defaults, without the readers' complaints.
    if (LocFSIface_getFileSize(LOC_DSS_CONF_PATH) < 0) return c;
    const loc_cfg_row rows[] = {
        {"DNS_REQ_TIMEOUT_SEC", &c.dnsTimeoutS, nullptr, 'n', 4},
        {"DNS_RETRY_COUNT", &c.dnsRetries, nullptr, 'n', 4},
    };
    loc_read_conf(LOC_DSS_CONF_PATH, rows, sizeof rows / sizeof rows[0]);
    // An APN of the interface's length at most (the data-call parameter's).
    vemo_vorn::read_texts(LOC_DSS_CONF_PATH, {{"APN", {&c.apn, 100}}, {"IP_VERSION", {&c.ipVersion, 8}}});
    return c;
}

void sleepMs(uint32_t ms) { timer_sleep(ms, T_MSEC, 1); }

}  // namespace

// The table is shared by the instances and is also used to release handles already taken. Swap it
// while no instance holds a handle, or a handle from one table is released through the other.
void LocNetIface::setDataCalls(const DataCalls *calls) { gCalls = calls ? calls : &kSystemCalls; }

LocNetIface::LocNetIface(StatusCallback callback, void *data)
    : mCallback(callback),
      mData(data),
      mStartTimer(new LocUtilTimer("locnetiface_start_timer")),
      mStopTimer(new LocUtilTimer("locnetiface_stop_timer")) {
    // Makes the shared state before a timer or a data-call event can need it.
    shared();
    // The period given here is a placeholder; the blocking calls pass the real one to start().
    mStartTimer->set(0, startTimerCb, this);
    mStopTimer->set(0, stopTimerCb, this);
}

// The order matters. The forced stop clears mHandle, which ends the retry loop of a resolution
// running through this instance; taking resolveMutex then waits until that resolution has left the
// object. resolveMutex comes before handleMutex here as in resolveOnCallUp, and reversing one of
// them could deadlock.
LocNetIface::~LocNetIface() {
    if (mHandle != 0) stopDataCall(true);
    Shared &s = shared();
    pthread_mutex_lock(&s.resolveMutex);
    pthread_mutex_lock(&s.handleMutex);
    if (s.callUp == this) s.callUp = nullptr;
    pthread_mutex_unlock(&s.handleMutex);
    pthread_mutex_unlock(&s.resolveMutex);
    delete mStartTimer;
    delete mStopTimer;
}

// Takes the handle out of the instance under handleMutex and releases it after unlocking. With
// mHandle already 0, eventCallback drops late events of this call, and a second caller finds 0 and
// releases nothing, so calling this twice is harmless.
void LocNetIface::releaseHandle() {
    Shared &s = shared();
    pthread_mutex_lock(&s.handleMutex);
    const zvapi_DSS_Hndl_t h = mHandle;
    mHandle = 0;
    mConnected = 0;
    if (s.callUp == this) s.callUp = nullptr;
    pthread_mutex_unlock(&s.handleMutex);
    if (h != 0) {
        const int rc = gCalls->release(h);
        MSG_LOG_SPRINTF(MSG_LVL_MED, "zvapi_DSS_Rel_Data_Srvc_Hndl: %d", rc);
    }
}

// Asks for the call and returns without waiting for the modem: 0 means asked, already pending or
// already up, -1 refused or failed. The outcome arrives later in onEvent.
int LocNetIface::startDataCall() {
    // Answering 0 lets startDataCallBlocking wait for the result of the start that is already
    // under way.
    if (mStartPending) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "LocNetIface: start already pending");
        return 0;
    }
    if (mStopPending) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "LocNetIface: stop pending, start refused");
        return -1;
    }
    Shared &s = shared();
    if (mHandle != 0) {
        if (mConnected) {
            // Tells startDataCallBlocking, which cleared this flag before calling, that no event
            // will follow and it must not wait.
            s.startSucceeded = 1;
            return 0;
        }
        // A handle whose call is not up (its start timed out, or the call
        // ended): it goes, and the call is asked anew.
        MSG_LOG_SPRINTF(MSG_LVL_MED, "LocNetIface: the handle's call is not up, starting anew");
        // Forced, so mHandle is 0 on return whether or not the stop request succeeds, and the code
        // below can store a new handle without losing the old one.
        stopDataCall(true);
    }
    if (!mDssInitDone) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "zvapi_DSS_Init: %d", zvapi_DSS_Init(0));
        mDssInitDone = 1;
    }
    const zvapi_DSS_Hndl_t h = gCalls->getHandle(eventCallback, this);
    if (h == 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "LocNetIface: no data-service handle");
        return -1;
    }
    // Stored before the call is started, because eventCallback discards events whose handle
    // differs from mHandle.
    mHandle = h;
    const DssConf conf = readDssConf();
    // A parameter carries either text with its length, as the APN does, or a null pointer with the
    // number in the second field, as the IP family does.
    zvapi_DSS_Call_Param_Value_t v{nullptr, 0};
    gCalls->setParam(h, NETMGR_PARAM_TECH, &v);
    if (!conf.apn.empty()) {
        v = {conf.apn.c_str(), static_cast<int32_t>(conf.apn.size())};
        MSG_LOG_SPRINTF(MSG_LVL_MED, "DSS_CALL_INFO_APN_NAME = %s", conf.apn.c_str());
        gCalls->setParam(h, NETMGR_PARAM_APN, &v);
    }
    // Two numberings are in play. The data call takes 4, 6 or 10, while mIpFamily holds the IP
    // stack's 2 for IPv4 and 3 for IPv6. Version "6" thus gives family 6 and mIpFamily 3; "10"
    // gives mIpFamily 4, which the DNS code treats like 2. Without a setting the last branch
    // chooses IPv4.
    int32_t family = 4;
    if (conf.ipVersion == "4") {
        mIpFamily = 2;
    } else if (conf.ipVersion == "6") {
        mIpFamily = 3;
        family = 6;
    } else if (conf.ipVersion == "10") {
        mIpFamily = 4;
        family = 10;
    } else {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "IP_VERSION \"%s\" not valid, using IPv4", conf.ipVersion.c_str());
        mIpFamily = 2;
    }
    v = {nullptr, family};
    gCalls->setParam(h, NETMGR_PARAM_IP_FAMILY, &v);
    // Pending before the start: its answer may come at once.
    mStartPending = 1;
    if (gCalls->start(h) != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "zvapi_DSS_Start_Data_Call failed");
        // No event will come for a start that was refused, so the pending mark has to be taken
        // back here or later starts would report 0 without doing anything.
        mStartPending = 0;
        releaseHandle();
        return -1;
    }
    return 0;
}

// Returns 0 once the call is up, -1 on refusal, failure or time-out. After a NO_NET the handle is
// released; after a time-out it is kept, so that a late NET_IS_CONN is still accepted by
// eventCallback.
int LocNetIface::startDataCallBlocking(uint32_t timeoutS) {
    Shared &s = shared();
    // Held across startDataCall: an event from another task blocks in onEvent until the wait gives
    // the mutex up, so an answer that comes at once cannot slip in between the check and the wait.
    pthread_mutex_lock(&s.startMutex);
    s.waitingForStart = 1;
    s.startSucceeded = 0;
    s.startFailed = 0;
    // A call already up answers at once: there is no event to wait for.
    if (startDataCall() == 0 && s.waitingForStart == 1 && s.startSucceeded == 0) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "Blocking for NET_IS_CONN event or %d sec timeout..", int(timeoutS));
        mStartTimer->start(timeoutS);
        while (s.waitingForStart == 1) pthread_cond_wait(&s.startCond, &s.startMutex);
    }
    if (mStartTimer->isStarted()) mStartTimer->stop();
    // Cleared also when startDataCall failed and no wait took place, so that a later event does
    // not signal a waiter that is gone.
    s.waitingForStart = 0;
    const bool failed = s.startFailed != 0, succeeded = s.startSucceeded != 0;
    pthread_mutex_unlock(&s.startMutex);
    if (failed) {
        releaseHandle();
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Start failed, DSS Handle released !");
    }
    if (!succeeded || mHandle == 0) return -1;
    // The addresses actually assigned decide the family, not the configured version. IPv4 is tried
    // first: a call with both address kinds gets mIpFamily 2 and resolves names to IPv4.
    zvapi_DSS_Addr_Info_t info{};
    if (gCalls->addrOfFamily(mHandle, &info, 4) == 0 && info.addr_valid)
        mIpFamily = 2;
    else if (gCalls->addrOfFamily(mHandle, &info, 6) == 0 && info.addr_valid)
        mIpFamily = 3;
    MSG_LOG_SPRINTF(MSG_LVL_HIGH, "Data call connected over %d", int(mIpFamily));
    // Needed besides the same step in onEvent: a call that was already up produces no new event,
    // yet it becomes the one names go through. mHandle is checked under the mutex because
    // releaseHandle clears it there.
    pthread_mutex_lock(&s.handleMutex);
    if (mHandle != 0) s.callUp = this;
    pthread_mutex_unlock(&s.handleMutex);
    return 0;
}

// Ends the blocking wait without setting an outcome flag, which startDataCallBlocking reads as a
// time-out. Clearing mStartPending lets a later start or stop through.
void LocNetIface::startTimerCb(void *data) {
    auto *self = static_cast<LocNetIface *>(data);
    if (self != nullptr && self->mHandle != 0)
        self->mStartPending = 0;
    else
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Invalid locnetifaceInstPtr %p", data);
    Shared &s = shared();
    pthread_mutex_lock(&s.startMutex);
    if (s.waitingForStart) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "LocNetIface: no answer to the start in time");
        s.waitingForStart = 0;
        pthread_cond_signal(&s.startCond);
    }
    pthread_mutex_unlock(&s.startMutex);
}

void LocNetIface::eventCallback(uint32_t handle, void *user, int event, dss_evt_payload *) {
    auto *self = static_cast<LocNetIface *>(user);
    // Filters events of a call already released or replaced, for example a NO_NET that follows a
    // forced stop.
    if (self == nullptr || self->mHandle == 0 || self->mHandle != handle) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "LocNetIface: event %d for no call (handle %u)", event, unsigned(handle));
        return;
    }
    self->onEvent(event);
}

void LocNetIface::onEvent(int event) {
    Shared &s = shared();
    if (event == kEvNetIsConn) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "LocNetIface: NET_IS_CONN");
        pthread_mutex_lock(&s.startMutex);
        if (s.waitingForStart) {
            s.waitingForStart = 0;
            s.startSucceeded = 1;
            pthread_cond_signal(&s.startCond);
        }
        pthread_mutex_unlock(&s.startMutex);
        mConnected = 1;
        // Names go through the call that came up last, also one that came
        // up after its blocking start gave up.
        pthread_mutex_lock(&s.handleMutex);
        if (mHandle != 0) s.callUp = this;
        pthread_mutex_unlock(&s.handleMutex);
        // Runs after the shared mutexes are released, and while mStartPending is still set, so an
        // unforced stop from inside the callback is refused.
        if (mCallback) mCallback(true, mData);
        mStartPending = 0;
    } else if (event == kEvNoNet) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "LocNetIface: NET_NO_NET");
        // NO_NET has several meanings: the start failed, a requested stop is complete, or the
        // network ended the call. Both waiters are therefore checked. The handle stays with the
        // instance; the blocking callers, the next start or the destructor release it.
        pthread_mutex_lock(&s.startMutex);
        if (s.waitingForStart) {
            s.waitingForStart = 0;
            s.startFailed = 1;
            pthread_cond_signal(&s.startCond);
        }
        pthread_mutex_unlock(&s.startMutex);
        pthread_mutex_lock(&s.stopMutex);
        if (s.waitingForStop) {
            s.waitingForStop = 0;
            s.stopSucceeded = 1;
            pthread_cond_signal(&s.stopCond);
        }
        pthread_mutex_unlock(&s.stopMutex);
        pthread_mutex_lock(&s.handleMutex);
        if (s.callUp == this) s.callUp = nullptr;
        pthread_mutex_unlock(&s.handleMutex);
        mConnected = 0;
        if (mCallback) mCallback(false, mData);
        mStartPending = 0;
        mStopPending = 0;
    }
}

// Unforced, 0 means the request was accepted and the handle stays until the call's end is
// reported. Forced, pending marks are ignored and the handle is released at once, without waiting
// for NO_NET.
int LocNetIface::stopDataCall(bool force) {
    Shared &s = shared();
    if (mHandle == 0) {
        // Nothing to stop counts as done, and the flag keeps stopDataCallBlocking from waiting for
        // an event that will not come.
        s.stopSucceeded = 1;
        return 0;
    }
    if (mStopPending && !force) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "LocNetIface: stop already pending");
        return 0;
    }
    if (mStartPending && !force) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "LocNetIface: start pending, stop refused");
        return -1;
    }
    mStopPending = 1;
    if (gCalls->stop(mHandle) != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "zvapi_DSS_Stop_Data_Call failed");
        // A failed stop request still gives up the handle, so the instance can start afresh
        // although the caller gets -1.
        releaseHandle();
        mStopPending = 0;
        return -1;
    }
    if (force) {
        releaseHandle();
        mStopPending = 0;
        mStartPending = 0;
    }
    return 0;
}

int LocNetIface::stopDataCallBlocking(uint32_t timeoutS) {
    Shared &s = shared();
    // Held across the stop request for the same reason as startMutex in startDataCallBlocking: the
    // answer cannot be signalled before the wait begins.
    pthread_mutex_lock(&s.stopMutex);
    s.waitingForStop = 1;
    s.stopSucceeded = 0;
    if (stopDataCall(false) == 0 && s.waitingForStop == 1 && s.stopSucceeded == 0) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "Blocking for NO_NET event or %d sec timeout..", int(timeoutS));
        mStopTimer->start(timeoutS);
        while (s.waitingForStop == 1) pthread_cond_wait(&s.stopCond, &s.stopMutex);
    }
    if (mStopTimer->isStarted()) mStopTimer->stop();
    s.waitingForStop = 0;
    const bool succeeded = s.stopSucceeded != 0;
    pthread_mutex_unlock(&s.stopMutex);
    // On a time-out stopTimerCb has already released the handle, and after a refusal because a
    // start is pending the handle must stay, so this is done for success alone.
    if (succeeded) {
        releaseHandle();
        MSG_LOG_SPRINTF(MSG_LVL_MED, "Stop completed, DSS Handle released");
    }
    return succeeded ? 0 : -1;
}

// Unlike the start timer, this one gives the handle up, and does so before waking the waiter.
// stopSucceeded stays 0, so the blocking stop returns -1 although the instance is free for a new
// start.
void LocNetIface::stopTimerCb(void *data) {
    auto *self = static_cast<LocNetIface *>(data);
    if (self != nullptr && self->mHandle != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "LocNetIface: no answer to the stop in time, handle released");
        self->mStartPending = 0;
        self->mStopPending = 0;
        self->releaseHandle();
    }
    Shared &s = shared();
    pthread_mutex_lock(&s.stopMutex);
    if (s.waitingForStop) {
        s.waitingForStop = 0;
        pthread_cond_signal(&s.stopCond);
    }
    pthread_mutex_unlock(&s.stopMutex);
}

// Starts the DNS client and gives it the call's servers, writing the interface name to ifname for
// the queries. After 0 the client is running and the caller must stop it; the failures after a
// successful start stop it here.
int LocNetIface::setUpDns(char *ifname, uint32_t ifnameSize) {
    const zvapi_DSS_Hndl_t h = mHandle;
    if (h == 0) return -1;
    zvapi_DSS_Addr_Info_t info{};
    if (gCalls->addrs(h, &info, 1) != 0 || (!info.dns1_valid && !info.dns2_valid)) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "LocNetIface: the call has no DNS server");
        return -1;
    }
    // The servers go to the call's own interface.
    if (gCalls->deviceName(h, ifname, ifnameSize) != 0 || ifname[0] == 0)
        std::snprintf(ifname, ifnameSize, "%s", kDefaultIfname);
    if (zvapi_Net_DNSc_Command(ZVAPI_DNSC_START) != 0) return -1;
    // The text conversion knows 2 and 3 here, so an mIpFamily of 4 is handled as IPv4.
    const int family = mIpFamily == 3 ? 3 : 2;
    const struct {
        uint32_t valid;
        const uint8_t *addr;
        const char *which;
    } servers[] = {{info.dns1_valid, info.dns1, "Primary"}, {info.dns2_valid, info.dns2, "Secondary"}};
    for (const auto &sv : servers) {
        if (!sv.valid) continue;
        char text[48];
        if (ipstack::inet_ntop(family, sv.addr, text, sizeof text) == nullptr) {
            zvapi_Net_DNSc_Command(ZVAPI_DNSC_STOP);
            return -1;
        }
        const int rc = zvapi_Net_DNSc_Add_Server_on_iface(text, ZVAPI_DNSC_ANY_SLOT, ifname);
        // -12 is accepted like 0 and the loop goes on; other codes abandon the setup.
        if (rc != 0 && rc != -12) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Failed to add %s DNS server", sv.which);
            zvapi_Net_DNSc_Command(ZVAPI_DNSC_STOP);
            return -1;
        }
        MSG_LOG_SPRINTF(MSG_LVL_MED, "Added %s DNS Server to DNSc [%s]", sv.which, text);
    }
    const DssConf conf = readDssConf();
    // Seconds to the client's milliseconds: the default 2 becomes 2000.
    if (zvapi_Net_DNSc_Set_Client_timeout(conf.dnsTimeoutS * 1000u) != 0)
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "LocNetIface: DNS client time-out not set");
    return 0;
}

// Gives 0 with *out filled, or -1 with *out untouched. This blocks: with the default 30 attempts a
// name that does not resolve costs 29 pauses of 1 s besides the queries themselves.
int LocNetIface::LocNetIface_gethostbyname(const char *host, ip46addr *out) {
    if (host == nullptr || host[0] == 0 || out == nullptr) return -1;
    ip46addr rec{};
    // Also decides which literals are recognised: an IPv6 literal on an IPv4 call does not parse
    // below and goes on to the DNS client. A parse result of 0 means success here, unlike POSIX,
    // where it is 1.
    rec.type = mIpFamily == 3 ? 3 : 2;
    if (ipstack::inet_pton(rec.type, host, rec.type == 3 ? static_cast<void *>(rec.a.addr6)
                                                         : static_cast<void *>(&rec.a.addr4)) == 0) {
        *out = rec;
        return 0;
    }
    char ifname[32] = {};
    if (setUpDns(ifname, sizeof ifname) != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "DNS Module setup failed");
        return -1;
    }
    const DssConf conf = readDssConf();
    // mHandle is looked at again before each attempt, so releasing the call ends the loop early.
    // The pause comes before a retry, not before the first query.
    for (uint32_t attempt = 0; attempt < conf.dnsRetries && mHandle != 0; ++attempt) {
        if (attempt != 0) sleepMs(1000);
        if (zvapi_Net_DNSc_Reshost_on_iface(host, &rec, ifname) == 0) {
            char text[48] = {};
            ipstack::inet_ntop(rec.type, rec.type == 3 ? static_cast<const void *>(rec.a.addr6)
                                                       : static_cast<const void *>(&rec.a.addr4),
                               text, sizeof text);
            MSG_LOG_SPRINTF(MSG_LVL_HIGH, "DNS done, %s = %s", host, text);
            zvapi_Net_DNSc_Command(ZVAPI_DNSC_STOP);
            *out = rec;
            return 0;
        }
    }
    // The call may have gone during the attempts: no address then either.
    zvapi_Net_DNSc_Command(ZVAPI_DNSC_STOP);
    MSG_LOG_SPRINTF(MSG_LVL_ERROR, "DNS resolution of %s failed", host);
    return -1;
}

// Returns 1 on success and 0 on failure, the reverse of the 0 and -1 used by the other calls.
// *length is written on success alone.
int LocNetIface::getSockAddr(const char *host, void *addr, uint32_t size, uint32_t *length, uint16_t port) {
    ip46addr rec{};
    if (addr == nullptr || length == nullptr || LocNetIface_gethostbyname(host, &rec) != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "DNS resolution on %s failed..", host ? host : "");
        return 0;
    }
    // Swaps the bytes to network order; the cast drops what the shift pushes above 16 bits. Port
    // 443 is 0x01BB, the expression gives 0x1BB01, and 0xBB01 is kept.
    const uint16_t netPort = static_cast<uint16_t>(port << 8 | port >> 8);
    if (rec.type == 2 && size >= sizeof(so_sockaddr_in)) {
        so_sockaddr_in a{};
        a.family = 2;
        a.port = netPort;
        a.addr = rec.a.addr4;
        std::memcpy(addr, &a, sizeof a);
        *length = sizeof a;
        return 1;
    }
    if (rec.type == 3 && size >= sizeof(so_sockaddr_in6)) {
        so_sockaddr_in6 a{};
        a.family = 3;
        a.port = netPort;
        std::memcpy(a.addr, rec.a.addr6, 16);
        std::memcpy(addr, &a, sizeof a);
        *length = sizeof a;
        return 1;
    }
    MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Undefined IP family type %d", int(rec.type));
    return 0;
}

// Resolves through whichever instance is in callUp, for callers that hold none. Only an IPv4
// result counts, as addr has room for nothing else; over an IPv6 call the answer is -1.
int LocNetIface::resolveOnCallUp(const char *host, uint32_t *addr) {
    if (host == nullptr || addr == nullptr) return -1;
    Shared &s = shared();
    // Held until the lookup is over, so the destructor waits for it. handleMutex covers just the
    // read of callUp, since events and releaseHandle need it during a lookup that can take many
    // seconds.
    pthread_mutex_lock(&s.resolveMutex);
    pthread_mutex_lock(&s.handleMutex);
    LocNetIface *up = s.callUp;
    pthread_mutex_unlock(&s.handleMutex);
    ip46addr rec{};
    int rc = -1;
    if (up == nullptr)
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "no location data call to resolve %s", host);
    else if (up->LocNetIface_gethostbyname(host, &rec) == 0 && rec.type == 2)
        rc = 0;
    pthread_mutex_unlock(&s.resolveMutex);
    if (rc == 0) *addr = rec.a.addr4;
    return rc;
}
