// The time bases' keeping: the state of "time_ipc" and of the time-service
// client, and the time service's messages as this side encodes them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "msg.h"
#include "time_genoff.h"
#include "time_sync.h"
#include "zvmi_client.h"
#include "zvmi_idl.h"
#include "zvrt.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace time_sync {

// 0x20 request and the offset indications.
struct time_offset_msg {
    uint8_t base;             // TLV 1
    uint64_t offset_ms;       // TLV 2
};
static_assert(sizeof(time_offset_msg) == 16 && offsetof(time_offset_msg, offset_ms) == 8);

struct time_register_msg {
    uint32_t value;           // TLV 1
};

struct time_leap_resp {
    zvmi_response_type resp;
    uint8_t leap_valid;
    uint8_t leap;             // TLV 0x10
};
static_assert(sizeof(time_leap_resp) == 12 && offsetof(time_leap_resp, leap) == 9);

extern const zvmi_idl_service_object time_service_v01;

// One write-back slot per base: its offset as it was when queued.
struct Slot {
    int64_t offset;
    uint8_t pending;
};

struct SyncState {
    zvrt_signal signal;
    bool signal_ready;
    Slot slots[TIME_GENOFF_BASE_COUNT];
    // Offsets to tell the modem, refreshed in place while pending.
    Slot reports[TIME_GENOFF_BASE_COUNT];
    uint32_t reset_mask;
    // The time-service client.
    zvmi_client_os_params notifier_os;
    zvmi_client_type notifier;
    zvmi_client_type client;
    int32_t client_state;
};

extern SyncState g_sync;

// Sets bits on "time_ipc" (once its signal exists).
void wake(uint32_t bits);
void client_connect();
void client_send_offsets();
void client_get_leap_seconds();
void path_of(char *out, size_t size, const char *name);

}  // namespace time_sync
