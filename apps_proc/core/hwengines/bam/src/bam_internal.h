// Records and helpers shared by the BAM driver's modules.
#pragma once

#include <stdint.h>

#include "msg.h"
#include "ulog.h"
#include "bam.h"
#include "dal.h"
#include "dsr.h"
#include "zvrt.h"

// F3 messages of this component carry the default subsystem id.
MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace bam_drv {
struct Device;
}

// A client of a device (bam_handle) and a pipe (bam_pipe_handle).
struct bam_client {
    bam_client *next;
    bam_drv::Device *dev;
    bam_callback cb;
    uint32_t irq_mask;
};

struct bam_pipe {
    bam_drv::Device *dev;
    uint32_t num;
    uint32_t irq_mode;          // 1: interrupt mode
    uint32_t irq_flags;         // status bits that interrupt
    bam_pipe_config cfg;
    bam_callback cb;
    void **user;                // per descriptor slot (system mode)
    int32_t last_off;           // last written descriptor, -1 none
    uint32_t write_off;
    uint32_t ack_off;
    uint32_t accum;
    zvrt_mutex submit_mu;
    zvrt_mutex complete_mu;
    uint8_t *desc_va;
    uint8_t *data_va;
    uint32_t peer_regs;         // the peer BAM's register base (BAM-to-BAM)
    uint32_t zlt_count, empty_checks, replications;
    uint32_t snap_status, snap_enable;  // taken by the interrupt for the deferred routine
    bool deferred;
};

namespace bam_drv {

// ---- registers (byte offsets from the block's base) -----------------------
constexpr uint32_t kCtrl = 0x0000, kDescThreshold = 0x0008, kIrqStatus = 0x0014,
                   kIrqClear = 0x0018, kIrqEnable = 0x001C, kConfig = 0x007C,
                   kRevision = 0x1000, kRevision2 = 0x1004, kNumPipes = 0x1008,
                   kTestBusSelect = 0x1010, kTestBusValue = 0x1014, kErrStatus = 0x1024,
                   kErrAddress = 0x1028, kErrData = 0x102C, kErrAddressHigh = 0x1104;
constexpr uint32_t ee_reg(uint32_t ee, uint32_t r) { return 0x3000 + ee * 0x1000 + r; }
constexpr uint32_t kEeSources = 0x0, kEeSourceMask = 0x4, kEeUnmasked = 0x8, kEeEnable = 0xC;
constexpr uint32_t pipe_reg(uint32_t n, uint32_t r) { return 0x13000 + n * 0x1000 + r; }
constexpr uint32_t kPipeCtrl = 0x000, kPipeReset = 0x004, kPipeState = 0x008,
                   kPipeIrqStatus = 0x010, kPipeIrqClear = 0x014, kPipeIrqEnable = 0x018,
                   kPipeTimer = 0x01C, kPipeTimerCtrl = 0x020, kPipeState2 = 0x024,
                   kPipeState3 = 0x028, kPipeSwOffset = 0x800, kPipeEvent = 0x818,
                   kPipeDescFifo = 0x81C, kPipeFifoSizes = 0x820, kPipeDataFifo = 0x824,
                   kPipeEventThreshold = 0x828, kPipePeer = 0x82C, kPipeDescFifoHigh = 0x914,
                   kPipeDataFifoHigh = 0x924, kPipePeerHigh = 0x934;

constexpr uint32_t kCtrlReset = 1u << 0, kCtrlEnable = 1u << 1, kCtrlBusBits = 3u << 17;
constexpr uint32_t kPipeCtrlEnable = 1u << 1, kPipeCtrlProducer = 1u << 3,
                   kPipeCtrlOption = 1u << 4, kPipeCtrlSystem = 1u << 5;
constexpr uint32_t kSourceBam = 1u << 31;
// Pipe status bits that report descriptors: interrupt descriptor, end of
// transfer.
constexpr uint32_t kPipeStatusDescs = 0x21;

// Descriptor word 1.
constexpr uint32_t kDescCmd = 1u << 27, kDescNwd = 1u << 28, kDescEot = 1u << 30,
                   kDescInt = 1u << 31, kDescImm = 1u << 24;
constexpr uint32_t kDescSize = 8;

constexpr uint32_t kPeerMapSize = 0x40000;
constexpr uint32_t kLogSize = 4096;

struct Device;
using Client = ::bam_client;
using Pipe = ::bam_pipe;

struct Device {
    Device *next;
    bam_config config;
    uint32_t regs;              // register base
    const bam_target_config *target;
    uint32_t ee;
    // Read by the core check.
    uint32_t num_pipes;
    uint32_t version;
    uint32_t revision;
    bool addr36;
    bool checked;
    bool core_initialised;
    bool no_lock;
    uint32_t active_mask;       // bit per pipe; kSourceBam with BAM-level interrupts
    bool irq_used;
    uint32_t irq_mask;          // OR of the clients' masks
    Pipe **pipes;
    zvrt_mutex mu;
    bam_result last_error;
    Client *clients;
    dsr_obj *dsr;
    uint32_t refs;
};

struct Driver {
    bool up;
    dal_device_handle intc;
    dal_device_handle clock;
    const bam_target_config *targets;
    uint32_t target_count;
    ulog_handle log;
    zvrt_mutex mu;
    Device *devices;
};

extern Driver g;

// ---- logging (bam_log.cpp) ------------------------------------------------
// Levels 0 and 1 (register traces) are dropped; 2 information, 3 errors.
enum { kLogTrace = 1, kLogInfo = 2, kLogError = 3 };
void log(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
bool log_open();

// ---- register access and the core (bam_hal.cpp) ---------------------------
uint32_t rd(uint32_t regs, uint32_t offset);
void wr(uint32_t regs, uint32_t offset, uint32_t value);
void barrier();
// Reads the revision and pipe count; false (logged) when the version is not
// supported or the core is not enabled.
bool core_check(Device *d);
void core_init(Device *d);
void core_disable(Device *d);
// Programs pipe p from its configuration; false when the enable bit does
// not stick.
bool pipe_program(Pipe *p);
void pipe_irq_program(Pipe *p, bool on);
// The target asks this processor to initialise the core.
bool target_inits_core(const Device *d);

// ---- devices (bam_drv.cpp) ------------------------------------------------
// The driver's device and pipe locks; none for a no-locking target, and
// none in interrupt context (threads take the interrupt lock around what an
// interrupt may also touch).
class DeviceLock {
public:
    explicit DeviceLock(Device *d);
    ~DeviceLock();
    DeviceLock(const DeviceLock &) = delete;
    DeviceLock &operator=(const DeviceLock &) = delete;

private:
    zvrt_mutex *m_;
};

class PipeLock {
public:
    PipeLock(Pipe *p, zvrt_mutex *m);
    ~PipeLock();
    PipeLock(const PipeLock &) = delete;
    PipeLock &operator=(const PipeLock &) = delete;

private:
    zvrt_mutex *m_;
    uint32_t saved_;
};

void free_pipe(Pipe *p);
// The handler of a device's interrupt (also run by its deferred routine).
void handle_pipe_status(Pipe *p, uint32_t status);

// ---- pipes (bam_pipe.cpp) -------------------------------------------------
// Walks descriptors the engine has processed. With single set, stops after
// the first one that reports an event and fills *out (event 4 when none).
// Without, calls the callback for each. Returns the events reported.
uint32_t process_completions(Pipe *p, bam_result *out);
void pipe_callback(Pipe *p, uint32_t event);

}  // namespace bam_drv
