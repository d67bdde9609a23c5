// Serial ports over G-Link: the stream records, the work queue and the port
// table, shared by the driver's files.
#pragma once

#include <stdint.h>

#include "glink.h"
#include "glink_sio.h"
#include "msg.h"
#include "timer.h"
#include "zvrt.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace glink_sio {

constexpr uint32_t kMinorMax = 52;
constexpr uint32_t kMajorEntries = 2;        // majors 4 and 7
constexpr uint32_t kEscapeGuardMs = 900;
constexpr uint32_t kAggregateMax = 4096;
constexpr uint32_t kWorkRecords = 64;

// Escape detector states.
enum : uint8_t { kEscIdle = 0, kEscArmed = 1, kEscOne = 2, kEscTwo = 3, kEscThree = 4, kEscReserved = 5 };

struct event_data_cb {
    sio_event_data_cb cb;
    void *data;
};

// Indexes of the four callbacks of ioctls 33, 35, 37 and 39.
enum { kCbDtr = 0, kCbRts = 1, kCbCd = 2, kCbRi = 3 };

struct stream {
    sio_stream_id id;
    dsm_watermark *rx_queue;
    dsm_watermark *tx_queue;
    sio_open_record record;          // the open record, for re-opening
    uint16_t port_id;
    glink_sio_pool_config pool;
    uint8_t control;                 // 1: the control side
    uint8_t major_entry;
    glink_handle handle;
    sio_done_cb close_cb;
    event_data_cb close_ext;         // a close with callback data
    sio_done_cb flush_cb;
    sio_event_cb dtr_cb;
    sio_event_cb escape_cb;
    event_data_cb ext[4];
    uint8_t open;                    // connected
    uint8_t opening;                 // glink_open issued
    uint8_t close_requested;
    uint8_t escape_state;
    timer_client escape_timer;
    uint8_t escape_timer_defined;
    uint8_t stream_mode;
    uint8_t flow_stopped;
    uint8_t drop_closed;
    dsm_item *held;                  // taken from the queue, not sent yet
    dsm_item *carry;                 // put back ahead of the queue by aggregation
    uint8_t tx_allowed;
    uint32_t local_sigs;
    uint32_t remote_sigs;
    uint32_t deferred_intent;        // size of an intent still owed to the modem
    uint8_t inbound_held;            // the client stopped inbound flow: intents wait
    uint32_t pending;                // packets queued, not yet done
    uint8_t aggregate;
};

using work_fn = void (*)(void *arg);

struct work_item {
    work_item *next;
    work_fn fn;
    void *arg;
    uint8_t dynamic;
};

struct state {
    zvrt_mutex lock;                 // the streams
    zvrt_mutex work_lock;            // the work queue
    zvrt_signal task_event;
    work_item records[kWorkRecords];
    work_item *free_list;
    work_item *head, *tail;
    uint8_t link_down;
    uint8_t started;
    glink_link_id link_id;
    stream *data[kMinorMax][kMajorEntries];
    stream *control[kMinorMax][kMajorEntries];
};

extern state g;

// ---- the port table (glink_sio_ports.cpp) ----
struct port_row {
    uint16_t port;   // the port number of both serial layers (smd_port)
    const char *channel;
    const char *control;
};
// The row of a port number; a port without one is a fatal error.
const port_row &port_lookup(uint32_t port);
// The 49 rows, in order.
const port_row *port_rows(uint32_t *count);

struct major_entry {
    uint32_t major;
    const char *remote;              // null: not served
};
// Index 0 or 1 of a served major, -1 otherwise.
int major_index(uint32_t major);
const char *major_remote(uint32_t index);
// True for a port id whose receive chains come from the stream's pool.
bool pool_port(uint32_t port_id);

// ---- the work queue and the task (glink_sio_work.cpp) ----
void work_init();
// Queues fn(arg); unless dups, an identical queued item makes it a no-op.
void work_queue(work_fn fn, void *arg, bool dups);
void task_main(uint32_t arg);
void link_state_cb(const glink_link_info *info, void *priv);

// ---- the driver (glink_sio.cpp) ----
extern const sio_driver_ops kOps;
void reset_for_tests();

}  // namespace glink_sio
