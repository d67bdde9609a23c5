// SMP2P's state and the table layout shared with the remote hosts.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dal.h"
#include "dsr.h"
#include "shm_access.h"
#include "smp2p.h"
#include "msg.h"

// The subsystem id of the component's F3 messages.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace smp2p {

struct table_header {
    uint32_t magic;
    uint32_t version_features;   // version in bits 7..0, features in 31..8
    uint16_t local_host;
    uint16_t remote_host;
    uint16_t total_entries;
    uint16_t valid_entries;
    uint32_t flags;
};
static_assert(sizeof(table_header) == 20 && offsetof(table_header, total_entries) == 12 &&
              offsetof(table_header, flags) == 16);

struct table_entry {
    char name[SMP2P_NAME_LEN];
    uint32_t value;
};
static_assert(sizeof(table_entry) == 20 && offsetof(table_entry, value) == 16);

constexpr uint32_t kMagic = 0x504D5324;   // "$SMP"
constexpr uint32_t kVersion = 1;
constexpr uint32_t kFeatureRestart = 0x100;
constexpr uint32_t kFailed = 0xFF;
constexpr uint32_t kFlagRestartDone = 0x1, kFlagRestartAck = 0x2;
constexpr uint32_t kOutboundSize = sizeof(table_header) + SMP2P_MAX_ENTRIES * sizeof(table_entry);
static_assert(kOutboundSize == 340);
constexpr uint32_t kMaxRemoteEntries = 1024;
constexpr uint32_t kMaxPendingOutbound = 16;
constexpr uint32_t kMaxPendingInbound = 1024;
constexpr uint32_t kNone = 0x7FFFFFF;
constexpr uint32_t kSignalBit = 0x2;

enum negotiation : uint8_t { kClosed = 0, kOpening = 1, kOpen = 2, kWaitRestartAck = 3 };

// Log events and the negotiation steps they report.
enum {
    kEvInterrupt = 1, kEvCreate = 2, kEvRegister = 3, kEvWrite = 4, kEvRead = 5, kEvNegotiate = 14,
};
enum {
    kStepRestartAcked = 1, kStepRestartSent = 2, kStepReopened = 3, kStepFirstVersion = 4,
    kStepVersionRemoteAbsent = 5, kStepVersionCheck = 6, kStepVersionResent = 7,
};

struct log_record {
    uint32_t time;
    uint8_t host;
    uint8_t state;
    uint16_t event;
    uint32_t data1;
    uint32_t data2;
};
static_assert(sizeof(log_record) == 16);
constexpr uint32_t kLogRecords = 16;

struct host_state {
    table_header *out;
    table_header *in;
    uint32_t in_size;          // bytes of the inbound item
    uint16_t in_seen;
    uint16_t remote_total;
    uint8_t state;
    uint32_t smem_bytes;
    uint32_t heap_bytes;
    uint32_t writes;
    uint32_t changes;
    uint32_t spurious;
    zvrt_mutex mutex;
    smp2p_list out_open, out_pending, in_open, in_pending;
    // Interrupt wiring.
    bool wired;
    uint32_t ipc_target;
    uint32_t ipc_interrupt;
    uint32_t vector;
    dsr_obj *dsr;
};

struct state {
    bool up;
    host_state hosts[SMP2P_MAX_HOSTS];
    dal_device_handle timer;
    dal_device_handle ipc;
    dal_device_handle intc;
    zvrt_mutex log_mutex;
    log_record log[kLogRecords];
    uint32_t log_next;
};

extern state g;

inline table_entry *entries(table_header *t) { return reinterpret_cast<table_entry *>(t + 1); }

// A word of either table, read and written whole (shm_access.h).
template <typename T>
T ld(const T &v) {
    return shm_load(v);
}
template <typename T>
void st(T &v, T x) {
    shm_store(v, x);
}

// ("smp2p_internal.c") Runs the handshake; the host's mutex is held.
void negotiate(uint32_t host);
// Creates pending outbound entries and finds pending inbound ones; true
// when it made outbound entries the remote has not been rung for.
bool process_entries(uint32_t host);
// The interrupt's deferred work for host.
void handle_interrupt(uint32_t host);
// The inbound item id of host, 0 when it has none.
uint32_t inbound_item(uint32_t host);

// ("smp2p_zvrt.c")
void signal(smp2p_context *ctx);
void send_interrupt(uint32_t host);
void barrier();
void reset();

}  // namespace smp2p
