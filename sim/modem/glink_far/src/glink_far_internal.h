// The far side's records: its channels and the calls that hold its lock.
#pragma once

#include "glink_far.h"

namespace modem_glink {

// Holds the lock for one public call; the image is rung once the outermost
// call has let it go.
struct GlinkFar::Call {
    explicit Call(GlinkFar &f);
    ~Call();
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
    GlinkFar &far;
};

struct ImageIntent {
    uint32_t iid;
    uint32_t size;
};

struct InFlight {
    uint64_t packet;
    uint32_t intent_size;
};

struct GlinkFar::Channel {
    int id = 0;                     // this side's channel id (0 while closed)
    std::string name;
    uint32_t rcid = 0;              // the image's channel id
    Side local = Side::closed;
    bool remote_open = false;
    bool connected = false;
    bool reopen = false;            // open again once the close is acknowledged
    bool open_pending = false;      // opened before the link came up
    std::vector<uint32_t> deferred_intents;        // queued with the pending open
    ChannelHandlers handlers;
    ChannelOptions options;
    uint32_t local_sigs = 0, remote_sigs = 0;
    std::map<uint32_t, uint32_t> my_intents;       // announced to the image: id -> size
    std::deque<ImageIntent> image_intents;         // the image's, not yet used
    std::map<uint32_t, InFlight> in_flight;        // image intent id -> packet sent into it
    std::deque<Out> out;                           // packets waiting for an intent
    bool intent_requested = false;
    uint32_t refusals = 0;                         // of the intent for the first packet
    uint64_t undelivered = 0;                      // bytes given up
    std::vector<uint8_t> rx;                       // packet being received
    bool rx_active = false;
    uint32_t rx_iid = 0;
    std::vector<uint32_t> done_waiting;            // rx dones held back (may_receive)
    uint32_t refused_ask = 0;                      // largest intent refused meanwhile
};

}  // namespace modem_glink
