// SMD's records: the shared layouts, the channel context and port record,
// the port-kind hooks, the task contexts and the commands; shared by the
// component's files.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dal.h"
#include "dsr.h"
#include "msg.h"
#include "queue.h"
#include "smd.h"
#include "smd_lite.h"
#include "zvrt.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace smd {

constexpr uint32_t kHosts = SMD_HOST_COUNT;
constexpr uint32_t kIndices = 64;
constexpr uint32_t kContexts = 4;
constexpr uint32_t kCommandRecords = 75;
constexpr uint16_t kNoHost = 0xFFFF;
constexpr uint32_t kNone = 0x7FFFFFF;
constexpr uint32_t kMaxCid = 0x6FF;

constexpr uint32_t kTableItem = 13, kControlItemBase = 14, kFifoItemBase = 338;
constexpr uint32_t kVersionItem = 107, kVersion = 0x00020000;
constexpr uint32_t kTableEntries = 64, kEntrySize = 32, kTableSize = kTableEntries * kEntrySize;
constexpr uint32_t kNameSize = 20, kNameCompare = 19;
constexpr uint32_t kByteRecord = 20, kWordRecord = 44;
constexpr uint32_t kHeader = SMD_PACKET_HEADER_SIZE;

// Task signal bits.
constexpr uint32_t kSigCommand = 0x2;
constexpr uint32_t kSigHostMask = 0x570000;
constexpr uint32_t host_bit(uint32_t host) { return 0x10000u << host; }

// ---- shared layouts ----------------------------------------------------------------

// A channel-table entry.
struct table_entry {
    char name[kNameSize];
    uint32_t index;
    uint32_t type;    // bits 0-7 edge, 8-11 transfer mode, 12-15 zero
    uint32_t refs;
};
static_assert(sizeof(table_entry) == 32);
static_assert(offsetof(table_entry, index) == 20 && offsetof(table_entry, type) == 24 &&
              offsetof(table_entry, refs) == 28);

// A direction record of byte access.
struct byte_record {
    uint32_t state;
    uint8_t dsr, cts, cd, ri;
    uint8_t head_changed, tail_changed, state_changed, block_read;
    uint32_t tail;
    uint32_t head;
};
static_assert(sizeof(byte_record) == 20);
static_assert(offsetof(byte_record, dsr) == 4 && offsetof(byte_record, head_changed) == 8 &&
              offsetof(byte_record, block_read) == 11 && offsetof(byte_record, tail) == 12 &&
              offsetof(byte_record, head) == 16);

// A direction record of word access (edges with the power processor).
struct word_record {
    uint32_t state, dsr, cts, cd, ri;
    uint32_t head_changed, tail_changed, state_changed, block_read;
    uint32_t tail, head;
};
static_assert(sizeof(word_record) == 44);
static_assert(offsetof(word_record, block_read) == 32 && offsetof(word_record, tail) == 36 &&
              offsetof(word_record, head) == 40);

enum field : uint32_t {
    kState,
    kDsr,
    kCts,
    kCd,
    kRi,
    kHeadChanged,
    kTailChanged,
    kStateChanged,
    kBlockRead,
    kTail,
    kHead,
};

enum chan_state : uint32_t {
    kClosed = 0,
    kOpening = 1,
    kOpened = 2,
    kFlushing = 3,
    kClosing = 4,
    kReset = 5,
    kResetOpening = 6,
};

enum event : uint32_t {
    kEvClose = 0,
    kEvOpen = 1,
    kEvRemoteOpened = 2,
    kEvRemoteClosed = 3,
    kEvFlush = 4,
    kEvFlushDone = 5,
    kEvRemoteReopened = 6,
    kEvRemoteReset = 7,
};

// ---- the port record -----------------------------------------------------------------

struct smd_port_info;

// The port kind's entry points, called by the core.
struct port_hooks {
    void (*reset)(smd_port_info *);
    void (*read)(smd_port_info *);
    void (*write)(smd_port_info *);
    void (*flush)(smd_port_info *);
    void (*dtr)(smd_port_info *, uint32_t);
    void (*drain)(smd_port_info *);
    void (*remote_closed)(smd_port_info *);
    void (*opened)(smd_port_info *);
    void (*reserved)(smd_port_info *);
    uint32_t (*take_tx)(smd_port_info *);
    uint32_t (*take_rx)(smd_port_info *);
};

struct event_data_cb {
    smd_event_data_cb_type cb;
    void *data;
};

struct packet_framing;

// The memcpy port's own fields.
struct memcpy_fields {
    smd_memcpy_tx_cb_type source;
    void *source_data;
    smd_memcpy_rx_cb_type sink;
    void *sink_data;
    smd_memcpy_overflow_cb_type overflow;
    void *overflow_data;
    smd_notify_cb_type notify;
    void *notify_data;
    uint8_t *tx_buf;
    uint32_t tx_left;
    uint8_t *rx_buf;
    uint32_t rx_size;
    uint32_t rx_room;
    packet_framing *framing;   // while control 43 chose mode 2
};

// The lite port's own fields.
struct lite_fields {
    uint8_t stream;
    zvrt_mutex rx_mutex, tx_mutex, event_mutex;
    smd_lite_notify_cb_type cb;
    void *cb_data;
    uint8_t notify_write;
    uint32_t header_have;        // 0..20
    uint8_t header[kHeader];     // word 0: the packet's length
    uint8_t previous[kHeader];
    uint32_t skip;               // bytes of an oversized packet still to skip
    uint32_t counted;            // bytes of the current packet already taken
};

struct smd_port_info {
    uint32_t cid;
    uint32_t edge;
    byte_record *local_byte;
    byte_record *remote_byte;
    word_record *local_word;
    word_record *remote_word;
    uint32_t head;               // of the transmit FIFO
    uint32_t tail;               // of the receive FIFO
    uint8_t tx_flow_mode, rx_flow_mode;
    uint8_t word_access;
    uint8_t out_flow_active, in_flow_active;
    uint8_t drain_kind;          // control 39
    uint8_t packet_option;       // controls 41 and 43
    smd_event_cb_type dtr_cb;
    event_data_cb dtr_ext, cd_cb, ri_cb, cts_cb;
    uint8_t last_dtr, last_cd, last_cts, last_ri;
    uint8_t no_framing;
    uint8_t packet_mode;         // control 43
    uint8_t wait_remote_close, close_pending, flush_pending, rx_kick, tx_kick;
    uint32_t last_remote_state;
    smd_close_cb_type close_cb;
    void *close_data;
    smd_flush_cb_type flush_cb;
    void *flush_data;
    port_hooks hooks;
    uint32_t pending_ctl;
    uint32_t max_xfer;
    memcpy_fields mem;
    lite_fields lite;
    uint32_t fifo_size;
    uint8_t *tx_fifo;
    uint8_t *rx_fifo;
    void *(*copy_in)(void *, const void *, size_t);
    void *(*copy_out)(void *, const void *, size_t);
};

struct binding;

struct channel {   // one smd_channel
    channel *free_next;
    channel *active_next;
    binding *bind;
    uint16_t cid;                // kNoCid when released
    uint8_t edge;
    char name[kNameSize];
    void (*process)(channel *);
    smd_port_info port;
};
constexpr uint16_t kNoCid = 0xFFFF;

// ---- the tasks ---------------------------------------------------------------------

struct context;

struct binding {
    uint32_t context_no;
    context *ctx;
    channel *channels;           // bound here, through active_next
    uint8_t in_routine;
    uint8_t extra_wake;
};

struct context {
    q_head queue;
    zvrt_mutex mutex;
    zvrt_signal signal;
    binding bindings[kHosts];
    const char *name;
};

enum command_code : uint32_t {
    kCmdOpenMemcpy = 0,
    kCmdClose = 1,
    kCmdFlush = 2,
    kCmdControl = 3,
    kCmdStartLoopback = 6,
    kCmdOpenLite = 7,
    kCmdProcess = 8,
    kCmdLast = 8,
};

struct smd_cmd {
    q_link link;
    uint32_t cmd;
    uint32_t cid;
    void *cb;                    // close / flush callback, or the control code
    void *data;
    uint32_t flag;
    uint32_t code;
    smd_ioctl_param_type param;
};

// Wiring of a host's interrupts.
struct host_intr {
    uint32_t ipc_target;
    uint32_t ipc_interrupt;
    uint32_t vector;
    dsr_obj *dsr;
    uint8_t enabled;
    uint8_t registered;
};

struct state {
    bool up;
    uint32_t intr_enabled;           // bit per host
    uint8_t *tables[kHosts];         // the channel table each remote host uses
    channel *contexts_of[kHosts][kIndices];
    channel *free_channels;
    zvrt_mutex channel_lock;         // the free list
    zvrt_mutex lock;                 // pending control counts and signal callbacks
    zvrt_mutex port_lock;            // the serial ports' queues (smd_port_lock)
    context ctx[kContexts];
    zvrt_mutex ctx3_run;             // processing of context 3
    q_head free_commands;
    smd_cmd commands[kCommandRecords];
    host_intr intr[kHosts];
    dal_device_handle ipc;
    dal_device_handle intc;
    // The deferred-call ring.
    zvrt_mutex ring_lock;
    struct {
        smd_deferred_fn fn;
        void *arg;
    } ring[16];
    uint32_t ring_read, ring_write;
    dsr_obj *ring_dsr;
    uint8_t loopback_started;
    const void *smdtask_record;
    uint32_t wakes[kContexts];       // interrupts that woke each task (tests read them)
    uint32_t routine_runs;           // runs of context 3 for an interrupt
};

extern state g;

// ---- the core (smd_internal.cpp) ----
uint32_t remote_host(uint32_t edge);     // 0xFFFF without host 0; fatal above 18
bool edge_enabled(uint32_t edge);
uint32_t get(const smd_port_info *p, bool remote, field f);
void put(smd_port_info *p, bool remote, field f, uint32_t value);
// Raises a flag in this side's record: barrier, flag, barrier, interrupt.
void notify_remote(smd_port_info *p, field flag);
uint32_t fifo_readable(uint32_t head, uint32_t tail, uint32_t size);
uint32_t fifo_writable(uint32_t head, uint32_t tail, uint32_t size);
int32_t smd_channel_alloc_shared(uint32_t cid, smd_port_info *p);
channel *channel_create(uint32_t cid, uint32_t edge, const char *name);
channel *channel_of(uint32_t cid);       // fatal when none
channel *channel_find(uint32_t cid);     // null when none
void channel_release(channel *c);
void dispatch(smd_port_info *p, uint32_t ev);
void remote_state_changed(smd_port_info *p);
void process_channel(channel *c);
void control(smd_port_info *p, uint32_t code, smd_ioctl_param_type *param);
void close_stale_channels();
void tables_init();
// Sets this side's signals and flags to closed (state 0).
void clear_local(smd_port_info *p);

// ---- the tasks (smd_zvrt.cpp) ----
void contexts_init();
void bind(channel *c, uint32_t context_no);
void unbind(channel *c);
// Joins the channel's binding list (once).
void bind_join(channel *c);
void smd_post_cmd(uint32_t cmd, uint32_t cid, void *cb, void *data, uint32_t flag, uint32_t code = 0,
          const smd_ioctl_param_type *param = nullptr);
void context_loop(uint32_t context_no);
void intr_setup();
void ring_init();
void run_command(smd_cmd *c, uint32_t context_no);
uint32_t context_of_priority(uint32_t priority);

// ---- the port kinds ----
void memcpy_install(smd_port_info *p);
void memcpy_open_in_task(channel *c, bool loopback);
void lite_open_in_task(channel *c, bool loopback);
void loopback_start();
void packet_framing_switch(smd_port_info *p, uint32_t mode);
void memcpy_reset_framing(smd_port_info *p);

// Forgets every channel, context and device (a test's fresh chip).
void reset();

}  // namespace smd
