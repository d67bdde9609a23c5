// The transport to the power processor: the message RAM's layout as this
// side reads it, and its state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dsr.h"
#include "glink_os.h"
#include "glink_transport.h"

namespace xport_rpm {

// Where the chip puts the message RAM and its table of contents.
constexpr uint32_t kMsgRamBase = 0x00060000;
constexpr uint32_t kTocAddr = 0x00062F00;

constexpr uint32_t kTocMagic = 0x67727430;       // bytes "0trg"
constexpr uint32_t kMaxEntries = 20;
constexpr uint32_t kTxFifoId = 0x61703272;       // bytes "r2pa": this side writes
constexpr uint32_t kRxFifoId = 0x72326170;       // bytes "pa2r"

struct fifo_hdr {
    uint32_t read_index;
    uint32_t write_index;
};
static_assert(sizeof(fifo_hdr) == 8 && offsetof(fifo_hdr, write_index) == 4);

// Words of the table of contents.
constexpr uint32_t kTocWordMagic = 0, kTocWordCount = 1, kTocWordEntries = 2, kTocEntryWords = 3;

enum : uint16_t {
    kCmdVersion = 0,
    kCmdVersionAck = 1,
    kCmdOpen = 2,
    kCmdClose = 3,
    kCmdOpenAck = 4,
    kCmdTxData = 9,
    kCmdCloseAck = 11,
    kCmdSignals = 15,
};

struct config {
    const char *remote_ss;
    uint32_t tx_fifo_id;
    uint32_t rx_fifo_id;
    uint32_t ipc_target;
    uint32_t ipc_irq;
    uint32_t rx_irq;
};
constexpr config kRpm = {"rpm", kTxFifoId, kRxFifoId, 8, 0, 200};
constexpr uint32_t kPriority = 100;              // also every received priority
constexpr uint32_t kMaxCid = 255;

struct ctx {
    glink_transport_if xport;          // first: the core hands it back
    const config *cfg;
    fifo_hdr *tx_hdr;
    uint8_t *tx_fifo;
    uint32_t tx_fifo_size;
    fifo_hdr *rx_hdr;
    uint8_t *rx_fifo;
    uint32_t rx_fifo_size;
    glink_os::mutex tx_mu, rx_mu;
    uint32_t pkt_offset;               // the packet being received: its data's offset
    uint32_t pkt_size;
    uint8_t reset;                     // set by ssr: the next receive brings the link up
    uint8_t masked;                    // the receive interrupt is masked (polling)
    dsr_obj *dsr;
};

// The transport after start-up (null before, or when it stayed
// unregistered).
ctx *instance();
// The receive routine: 0, or -11 for invalid indices.
int32_t rx_work(ctx *c);
// Forgets the transport (tests start a fresh chip).
void reset();

}  // namespace xport_rpm
