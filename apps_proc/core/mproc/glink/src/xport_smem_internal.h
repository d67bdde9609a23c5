// The shared-memory transport to the modem: its layouts in shared memory
// and its state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dsr.h"
#include "glink_os.h"
#include "glink_transport.h"
#include "smp2p.h"

namespace xport_smem {

// ---- layouts shared with the modem ----------------------------------------------

constexpr uint32_t kDescriptorItem = 478;     // two FIFO descriptors
constexpr uint32_t kFifoLowHost = 479;        // transmit FIFO of the lower host id
constexpr uint32_t kFifoHighHost = 480;
constexpr uint32_t kDescriptorSize = 32;

struct fifo_desc {
    uint32_t read_index;
    uint32_t write_index;
};
static_assert(sizeof(fifo_desc) == 8 && offsetof(fifo_desc, write_index) == 4);

// One command word: the unit of the protocol.
struct cmd_word {
    uint16_t id;
    uint16_t param1;     // channel id (version commands: the version)
    uint32_t param2;
};
static_assert(sizeof(cmd_word) == 8 && offsetof(cmd_word, param2) == 4);

// The data header: the command word (param2 = remote intent id), then the
// fragment's size and what remains after it.
struct data_hdr {
    cmd_word cmd;
    uint32_t size;
    uint32_t size_left;
};
static_assert(sizeof(data_hdr) == 16 && offsetof(data_hdr, size_left) == 12);

// An announced intent entry of command 5.
struct intent_entry {
    uint32_t size;
    uint32_t iid;
};
static_assert(sizeof(intent_entry) == 8);

enum : uint16_t {
    kCmdVersion = 0,
    kCmdVersionAck = 1,
    kCmdOpen = 2,
    kCmdClose = 3,
    kCmdOpenAck = 4,
    kCmdRxIntents = 5,
    kCmdRxDone = 6,
    kCmdRxIntentReq = 7,
    kCmdRxIntentReqAck = 8,
    kCmdTxData = 9,
    kCmdCloseAck = 11,
    kCmdTxDataCont = 12,
    kCmdReadNotify = 13,
    kCmdRxDoneReuse = 14,
    kCmdSignals = 15,
    kCmdTracerPkt = 16,
    kCmdTracerPktCont = 17,
};

constexpr uint32_t kVersion = 1;
constexpr uint32_t kFeatures = 0x3;             // bit 0 signals, bit 1 open priority
constexpr uint32_t kFeaturePriority = 0x2;
constexpr uint32_t kFeatureTracer = 0x4;
constexpr uint32_t kDefaultPriority = 100;

// ---- configuration ----------------------------------------------------------------

struct config {
    const char *remote_ss;
    uint32_t remote_host;
    uint32_t tx_fifo_size;
    uint32_t max_frag;
    uint32_t ipc_target;
    uint32_t ipc_irq;
    uint32_t rx_irq;
};
constexpr config kModem = {"mpss", 1, 16384, 4096, 2, 3, 60};
constexpr uint32_t kLocalHost = 0;

// A command that waited for room.
struct pending_cmd {
    void *link;
    cmd_word word;
    uint32_t len;
    void *data;
};

struct ctx {
    glink_transport_if xport;          // first: the core hands it back
    const config *cfg;
    fifo_desc *tx_desc;
    fifo_desc *rx_desc;
    uint8_t *tx_fifo;
    uint32_t tx_fifo_size;
    uint8_t *rx_fifo;                  // null until the remote allocated it
    uint32_t rx_fifo_size;
    bool rx_cached;
    uint32_t rx_read;                  // local copy of the receive read index
    uint32_t tx_write;                 // local copy of the transmit write index
    uint32_t max_frag;
    uint32_t version;
    uint32_t features;
    bool tx_blocked;
    bool tx_unpublished;               // data written since the write index was last published
    glink_os::mutex tx_mu, rx_mu, pending_mu, free_mu;
    smp2p_list pending;                // pending_cmd, in order
    smp2p_list free_records;
    dsr_obj *dsr;
    // The remote's state bits, once watched: its started bit, and a drop of
    // it that the receive work has not acted on yet.
    bool watching;
    bool remote_started;
    bool remote_went_down;
};

// The transport after start-up (null before, or when its shared memory
// could not be allocated).
ctx *instance();
// The receive work of the interrupt (its deferred routine).
void rx_work(ctx *c);
// Forgets the transport (tests start a fresh chip).
void reset();
// Watches the remote's SMSM entry (SMSM must be up): when its started bit
// drops the transport goes down and its channels see the remote go; once
// it is set again the link comes back up.
void watch_remote(ctx *c);

}  // namespace xport_smem
