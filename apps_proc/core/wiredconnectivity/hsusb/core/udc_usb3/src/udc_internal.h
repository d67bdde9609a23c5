// The controller driver's state and its internal entry points.
#pragma once

#include "hsu_log.h"
#include "hsu_os_bus.h"
#include "jslave_dcd.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "TRBs and events are read in place");

namespace udc {

// ---- registers (offsets in the bus's memory resource) -----------------------------
constexpr uint32_t GSBUSCFG0 = 0xC100, GSBUSCFG1 = 0xC104, GCTL = 0xC110, GCOREID = 0xC120,
                   GHWPARAMS3 = 0xC14C, GUSB2PHYCFG = 0xC200;
constexpr uint32_t GEVNTADRLO(uint32_t n) { return 0xC400 + 16 * n; }
constexpr uint32_t GEVNTADRHI(uint32_t n) { return 0xC404 + 16 * n; }
constexpr uint32_t GEVNTSIZ(uint32_t n) { return 0xC408 + 16 * n; }
constexpr uint32_t GEVNTCOUNT(uint32_t n) { return 0xC40C + 16 * n; }
constexpr uint32_t DCFG = 0xC700, DCTL = 0xC704, DEVTEN = 0xC708, DSTS = 0xC70C, DGCMDPAR = 0xC710,
                   DGCMD = 0xC714, DALEPENA = 0xC720;
constexpr uint32_t DEPCMDPAR2(uint32_t ep) { return 0xC800 + 16 * ep; }
constexpr uint32_t DEPCMDPAR1(uint32_t ep) { return 0xC804 + 16 * ep; }
constexpr uint32_t DEPCMDPAR0(uint32_t ep) { return 0xC808 + 16 * ep; }
constexpr uint32_t DEPCMD(uint32_t ep) { return 0xC80C + 16 * ep; }
// The chip's wrapper lies 0xF8000 into the same resource.
constexpr uint32_t kWrapper = 0xF8000;
constexpr uint32_t WRAP(uint32_t off) { return kWrapper + off; }

constexpr uint32_t kGevntsizMask = 1u << 31;
constexpr uint32_t kDctlRunStop = 1u << 31;
constexpr uint32_t kDctlLinkReqShift = 5, kDctlLinkReqMask = 0xFu << 5;
constexpr uint32_t kDctlAcceptU1 = 1u << 9, kDctlInitU1 = 1u << 10, kDctlAcceptU2 = 1u << 11,
                   kDctlInitU2 = 1u << 12;
constexpr uint32_t kDcfgAddrShift = 3, kDcfgAddrMask = 0x7Fu << 3;
constexpr uint32_t kDevtenLinkChange = 1u << 3;
constexpr uint32_t kLinkU0 = 0, kLinkU3 = 3, kLinkRecovery = 8;

// Endpoint commands.
enum : uint32_t {
    CMD_SETEPCONFIG = 1,
    CMD_SETTRANSFRESOURCE = 2,
    CMD_SETSTALL = 4,
    CMD_CLEARSTALL = 5,
    CMD_START_TRANSFER = 6,
    CMD_UPDATE_TRANSFER = 7,
    CMD_END_TRANSFER = 8,
    CMD_DEPSTARTCFG = 9,
};
constexpr uint32_t kCmdInterrupt = 1u << 8, kCmdActive = 1u << 10, kCmdForceRm = 1u << 11;
constexpr uint32_t kCmdStatusShift = 12, kCmdStatusMask = 0xFu << 12;
constexpr uint32_t kGcmdSetPeriodic = 2, kGcmdDeviceNotification = 7;

// ---- TRBs ---------------------------------------------------------------------------
struct Trb {
    uint32_t w[4];
};
static_assert(sizeof(Trb) == 16, "a TRB is 16 bytes");
constexpr uint32_t kTrbSizeMask = 0x00FFFFFFu;
constexpr uint32_t kTrbSetupPending = 1u << 29;
constexpr uint32_t kTrbHwo = 1u << 0, kTrbLst = 1u << 1, kTrbChn = 1u << 2, kTrbCsp = 1u << 3,
                   kTrbIsp = 1u << 10, kTrbIoc = 1u << 11;
constexpr uint32_t kTrbCtrlShift = 4;
// The control word hands a TRB between the driver and the controller: the
// controller reads the other words only after it sees HWO there, and the
// driver reads them only after it sees HWO gone.
inline bool trb_hw_owned(const Trb &t) { return (__atomic_load_n(&t.w[3], __ATOMIC_ACQUIRE) & kTrbHwo) != 0; }
enum : uint32_t {
    TRB_NORMAL = 1,
    TRB_CONTROL_SETUP = 2,
    TRB_CONTROL_STATUS2 = 3,
    TRB_CONTROL_STATUS3 = 4,
    TRB_CONTROL_DATA = 5,
    TRB_ISOC_FIRST = 6,
    TRB_LINK = 8,
};

// ---- events -------------------------------------------------------------------------
enum : uint32_t {
    EP_EVT_XFER_COMPLETE = 1,
    EP_EVT_XFER_IN_PROGRESS = 2,
    EP_EVT_XFER_NOT_READY = 3,
    EP_EVT_STREAM = 6,
    EP_EVT_CMD_COMPLETE = 7,
};
enum : uint32_t {
    DEV_EVT_DISCONNECT = 0,
    DEV_EVT_RESET = 1,
    DEV_EVT_CONNECT_DONE = 2,
    DEV_EVT_LINK_CHANGE = 3,
    DEV_EVT_WAKEUP = 4,
    DEV_EVT_SUSPEND = 6,
};
// A control endpoint's not-ready status names the stage the host is in.
constexpr uint32_t kCtrlStageSetup = 3;

// ---- controller state -----------------------------------------------------------------
enum : uint8_t {
    STATE_NOT_ATTACHED = 0,
    STATE_ATTACHED = 1,
    STATE_ENABLED = 2,
    STATE_CONNECTED = 4,
    STATE_ADDRESSED = 5,
    STATE_CONFIGURED = 6,
};

// Soft-interrupt flags.
constexpr uint8_t kFlagVbusLow = 0x1, kFlagVbusHigh = 0x2, kFlagL2In = 0x4, kFlagL2Out = 0x8;

// Control-endpoint states.
enum : uint8_t {
    CTRL_SETUP_START = 1,
    CTRL_SETUP_RECEIVED = 2,
    CTRL_DATA_OR_STATUS2 = 3,
    CTRL_DATA = 4,
    CTRL_STATUS3_IN = 5,
    CTRL_STATUS3_OUT = 6,
};
// Control state-machine events.
enum : uint8_t { SM_XFER_COMPLETE = 1, SM_NOT_READY = 2, SM_ERROR = 3, SM_REQUEST_QUEUED = 4 };

struct Controller;

struct Stream {
    Trb *ring;
    uint32_t ring_phys;
    jdma_handle ring_dma;
    uint8_t enq;                 // positions, TRB indices
    uint8_t comp;
    core_request *chain;         // in progress (chains in a row on bulk IN)
    uint16_t rsc;                // transfer resource, 0: none
    uint8_t ring_init;
};

struct Endpoint {
    uint8_t phys;
    uint8_t num;
    uint8_t txfifo;
    uint8_t config, iface, alt;  // owner (config 0: free)
    core_pipe *pipe;
    uint32_t is_in;
    uint8_t type_mask;
    uint16_t mps;
    Stream *streams;
    uint16_t stream_count;
    uint8_t burst;
    uint8_t mult;
    jtask *timeout_task;
    uint8_t timeout_scheduled;
    uint8_t in_timeout_job;       // handle_timeout runs from the endpoint's time-out job
    Controller *ctrl;
    uint8_t ring_len;
    core_request last_req;       // a copy of the last request handed in
    uint32_t iso_interval_mask;
    uint8_t iso_not_ready;
    uint8_t iso_in_progress;
    uint8_t type;                // of the pipe it carries now
};

struct DbmEp {
    uint8_t dbm_ep;              // 255: free
    uint8_t phys;
    uint8_t producer;
    uint32_t params[4];          // data FIFO address and size, descriptor FIFO address and size
};

struct EventBuffer {
    uint8_t *virt;
    uint32_t phys;
    jdma_handle dma;
    uint32_t size;
    uint32_t end;
    uint32_t rpos;
    uint32_t wpos;
};

struct Controller {
    jdevice_t dev;
    uint8_t speed;
    uint8_t ep_count;
    uint8_t in_count;
    Endpoint *eps;
    uint8_t lock_created;
    const hsu_os_bus_resource *mem;
    const hsu_os_bus_resource *irq;
    jinterrupt_handle intr;
    core_ctx *core;
    EventBuffer evt;
    const core_dcd_callbacks *cbs;
    uint32_t core_id;
    uint8_t state;
    uint8_t soft_flags;
    // control endpoint
    core_request *setup_req;
    uint8_t ctrl_trb;            // TRB control of the next control stage
    core_request *ctrl_pending;
    uint8_t not_ready_seen;
    uint8_t not_ready_ep;
    uint8_t ctrl_state;
    core_request *status_req;    // zero-length status read of a 3-stage transfer
    uint32_t enum_allowed;
    uint32_t connect_pending;
    uint32_t remote_wakeup_in_progress;
    uint8_t max_speed;           // the speed limit of this platform
    uint32_t bus;
    DbmEp dbm[4];
    uint8_t dbm_ep_init[4];
    uint8_t dbm_initialised;
    uint8_t link_events_on;
    int16_t pending_address;     // taken once the status stage is done; -1: none
};

#define UDC_LOG(fmt, ...) HSU_ULOG(HSU_LOG_UDC, fmt __VA_OPT__(, ) __VA_ARGS__)
#define UDC_CTRL_LOG(fmt, ...) HSU_ULOG(HSU_LOG_UDC_CTRL, fmt __VA_OPT__(, ) __VA_ARGS__)

// Counted events of the USB log.
constexpr uint32_t kCountL1Exit = 1, kCountL1Enter = 2, kCountIsocMissed = 3;

inline Controller &ctrl_of(jdevice_t dev) { return *static_cast<Controller *>(jdevice_get_softc(dev)); }

// udc_usb3.cpp
uint32_t rd(Controller &c, uint32_t off);
void wr(Controller &c, uint32_t off, uint32_t v);
void set_bits(Controller &c, uint32_t off, uint32_t bits);
void clear_bits(Controller &c, uint32_t off, uint32_t bits);
// An endpoint command: the result bits 16..31, or -110 / -1000.
int ep_cmd(Controller &c, uint8_t ep, uint32_t cmd, uint32_t p0 = 0, uint32_t p1 = 0, uint32_t p2 = 0);
int gen_cmd(Controller &c, uint32_t cmd, uint32_t par);
uint16_t control_mps(const Controller &c);
void link_state_request(Controller &c, uint32_t state);
void link_events(Controller &c, bool on);
void disconnect_handling(Controller &c);
void write_address(Controller &c, uint16_t address);

// udc_ep.cpp
Endpoint *ep_of_pipe(Controller &c, const core_pipe *pipe);
Endpoint *ep_of_address(Controller &c, uint8_t address);
int init_streams(Controller &c, Endpoint &e);
void free_streams(Endpoint &e);
int config_ep(Controller &c, Endpoint &e, bool modify);
int stall_ep(Controller &c, Endpoint &e, bool set);
int enable_ep0(Controller &c);
int disable_ep0(Controller &c);
void free_ep0_requests(Controller &c);
void timeout_job(void *arg);

// udc_xfer.cpp
void init_ring(Endpoint &e, Stream &s);
int enqueue(Controller &c, Endpoint &e, Stream &s, core_request *chain);
int start_next_transfer(Controller &c, Endpoint &e);
void handle_completion(Controller &c, Endpoint &e, Stream &s);
void handle_timeout(Controller &c, Endpoint &e);
int abort_ep(Controller &c, Endpoint &e);
void dequeue_chain(Endpoint &e, core_request *chain);
int send_io_request(Controller &c, core_pipe *pipe, core_request *chain);
bool is_bulk_in(const Endpoint &e);

// udc_ctrl.cpp
void ctrl_sm_notify(Controller &c, Endpoint &e, core_request *req, uint8_t event);
int send_setup_request(Controller &c);
int abort_ep0(Controller &c, bool stall);
void ctrl_abandon(Controller &c);
int stall_ep0(Controller &c);

// udc_events.cpp
int intr(void *ctx);
void soft_intr(void *ctx);
int wake_the_host(jdevice_t dev);
int function_wakeup_request(jdevice_t dev, uint8_t iface);
void function_wakeup_cb(Controller &c);

// udc_dbm.cpp
int set_bam_pipe_params(jdevice_t dev, const core_bam_pipe_params *producer, const core_bam_pipe_params *consumer);
int dbm_ep_init(jdevice_t dev, uint8_t dbm_ep);
int dbm_ep_reset(jdevice_t dev, uint8_t dbm_ep);
int dbm_init(jdevice_t dev);
int set_dbm_data_fifo(jdevice_t dev, uint8_t dbm_ep, uint32_t addr, uint32_t size);
void abort_dbm_ep(Controller &c, uint8_t dbm_ep);
const DbmEp *dbm_of_phys(const Controller &c, uint8_t phys);
void reset_dbm(Controller &c);

}  // namespace udc
