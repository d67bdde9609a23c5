/*
 * Answers the data calls of LocNetIface from a small table of clients, with no network behind it.
 * A handle is an index into that table, and a slot is free while its callback is null. Starting or
 * stopping a call raises a counter and posts an event to the location timer task, which later runs
 * the client's callback there. useAnsweringCalls clears the table and the counters before it
 * installs the functions, so handles from before it are no longer valid.
 */
#include "loc_net_iface_testing.h"

#include <atomic>
#include <cstring>
#include <new>

#include "loc_msg_task.h"
#include "loc_net_iface.h"
#include "loc_timer.h"

namespace loc_net_iface_testing {

namespace {

struct Client {
    dss_net_cb cb = nullptr;
    void *user = nullptr;
};
constexpr uint32_t kClients = 8;
// Slot 0 is never handed out, because handle 0 means failure; hence the extra element.
Client gClients[kClients + 1];
std::atomic<uint32_t> gStarts{0}, gStops{0};

class Event : public LocMsg {
public:
    Event(uint32_t h, int event) : mHandle(h), mEvent(event) {}
    void proc() const override {
        // The client is looked up when the event is delivered, not when it is posted: if the
        // handle was released in between, the callback is null and the event is dropped. Working
        // on a copy lets the callback release its own handle.
        const Client c = gClients[mHandle];
        if (c.cb) c.cb(mHandle, c.user, mEvent, nullptr);
    }

private:
    uint32_t mHandle;
    int mEvent;
};

// The range test comes before the table access, so a handle above 8 never indexes the table.
bool valid(uint32_t h) { return h != 0 && h <= kClients && gClients[h].cb != nullptr; }

int post(uint32_t h, int event) {
    MsgTask *task = loc_timer_msg_task();
    if (!valid(h) || task == nullptr) return -1;
    task->sendMsg(new (std::nothrow) Event(h, event));
    return 0;
}

// Hands out the lowest free slot, or 0 when there is no callback or all eight slots are taken.
uint32_t getHandle(dss_net_cb cb, void *user) {
    if (cb == nullptr) return 0;
    for (uint32_t h = 1; h <= kClients; ++h)
        if (gClients[h].cb == nullptr) {
            gClients[h] = {cb, user};
            return h;
        }
    return 0;
}

int release(zvapi_DSS_Hndl_t h) {
    if (!valid(h)) return -2;
    gClients[h] = {};
    return 0;
}

int setParam(zvapi_DSS_Hndl_t h, uint8_t, const zvapi_DSS_Call_Param_Value_t *) { return valid(h) ? 0 : -2; }

int start(zvapi_DSS_Hndl_t h) {
    // Counted before the handle is checked, so starts() tells how often a start was asked for, not
    // how often one succeeded; stop does the same.
    ++gStarts;
    return post(h, ZVAPI_DSS_EVT_NET_IS_CONN_E);
}

int stop(zvapi_DSS_Hndl_t h) {
    ++gStops;
    return post(h, ZVAPI_DSS_EVT_NET_NO_NET_E);
}

int addrOfFamily(zvapi_DSS_Hndl_t h, zvapi_DSS_Addr_Info_t *info, uint32_t family) {
    if (!valid(h) || info == nullptr || family != 4) return -1;
    // Clearing the whole record leaves all fields but the address and its valid flag at zero.
    std::memset(info, 0, sizeof *info);
    info->addr_valid = 1;
    const uint8_t a[4] = {10, 0, 2, 15};
    std::memcpy(info->addr, a, 4);
    return 0;
}

int addrs(zvapi_DSS_Hndl_t h, zvapi_DSS_Addr_Info_t *info, int count) {
    // Fills in one entry however many the caller has room for.
    return count >= 1 ? addrOfFamily(h, info, 4) : -1;
}

int deviceName(zvapi_DSS_Hndl_t h, char *buf, uint32_t len) {
    // "rmnet_data0" has 11 characters, so with its terminating zero it needs 12 bytes.
    if (!valid(h) || buf == nullptr || len < 12) return -1;
    std::strcpy(buf, "rmnet_data0");
    return 0;
}

// Initialized by position, so the order must follow the members of DataCalls.
const LocNetIface::DataCalls kAnswering = {getHandle, release, setParam, start, stop, addrOfFamily, addrs, deviceName};

}  // namespace

void useAnsweringCalls() {
    for (Client &c : gClients) c = {};
    gStarts = 0;
    gStops = 0;
    LocNetIface::setDataCalls(&kAnswering);
}

void useSystemCalls() { LocNetIface::setDataCalls(nullptr); }

uint32_t starts() { return gStarts; }
uint32_t stops() { return gStops; }

}  // namespace loc_net_iface_testing
