// SMSM's state.
#pragma once

#include <stdint.h>

#include "dal.h"
#include "dsr.h"
#include "smsm.h"
#include "zvrt.h"
#include "msg.h"

// The subsystem id of the component's F3 messages.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace smsm {

constexpr uint32_t kMaxHosts = 16;
constexpr uint32_t kConfigHosts = 4;     // rows of the interrupt configuration
constexpr uint32_t kInterruptHosts = 5;  // hosts that can be interrupted
constexpr uint32_t kNoHost = 6;
constexpr uint32_t kThisHost = 0;
constexpr uint32_t kNone = 0x7FFFFFF;

struct intr_record {
    uint32_t source;       // kNoHost: not wired
    uint32_t destination;
    uint32_t ipc_target;
    uint32_t ipc_interrupt;
    uint32_t vector;
    dsr_obj *dsr;
};

struct entry_record {
    uint32_t entry;
    uint32_t owner;        // kNoHost: nobody
    uint32_t last;         // the last state seen
};

struct cb_record {
    uint32_t mask;
    smsm_cb_type cb;
    void *data;
    cb_record *next;
};

struct state {
    bool up;
    uint32_t hosts;
    uint32_t this_host;
    uint32_t entries;
    volatile uint32_t *states;   // item 85
    volatile uint32_t *masks;    // item 333: [entry * hosts + host]
    intr_record intr[kMaxHosts];
    entry_record ent[SMSM_MAX_ENTRIES];
    cb_record *cbs[SMSM_MAX_ENTRIES];
    zvrt_mutex mutex;
    dal_device_handle ipc;
    dal_device_handle intc;
};

extern state g;

// Interrupt wiring ("smsm_intr_dal.c").
void intr_setup();
void intr_send(uint32_t host);
// Reports the changes of host's entries to the callbacks (deferred routine).
void process_host(uint32_t host);
// Forgets everything (a test's fresh chip).
void reset();

}  // namespace smsm
