// Private state of the diagnostic service, shared by the task, the
// dispatcher, the receive path and the built-in commands.
#pragma once

#include <atomic>
#include <cstdint>

#include "byteorder.h"
#include "diag.h"
#include "diag_osal.h"
#include "dog.h"
#include "memheap.h"
#include "msg.h"
#include "npa.h"
#include "queue.h"

MSG_SSID_REGISTER(MSG_SSID_DIAG);

namespace diag_internal {

// The service's own command subsystem (the same number as its messages' id).
constexpr uint16_t kSsidDiag = MSG_SSID_DIAG;

constexpr uint32_t kMaxRequest = 8192;  // largest request a frame may carry
constexpr uint32_t kIdleSlots = 10;

// One of the service's heaps, with the wrapper's failure memory.
struct Heap {
    memheap heap;
    bool ready;
    bool failed;
    uint32_t largest[2];   // the two largest free blocks after a failure
};

// The HDLC and non-HDLC decoders of one input source.
struct Decoder {
    uint8_t out[kMaxRequest];   // the request being assembled
    uint32_t used;
    bool escape;                // a 0x7D ended the previous buffer
    bool overlong;              // HDLC: a frame outgrew out; dropped up to its flag
    // non-HDLC frames: {0x7E, 1, 16-bit length, payload, 0x7E}
    uint8_t stage;              // 0 flag, 1 version, 2-3 length, 4 payload, 5 closing flag
    uint32_t want;
    uint32_t bad_bytes;         // since the first invalid input
    uint32_t good_in_row;
    uint32_t drops;             // frames dropped since the last request
};

// Where a request came from: a host buffer or a stored file.
struct Input {
    const uint8_t *data;
    uint32_t count;
    uint32_t at;
};

// Replay of the start files, and the spool of host input meanwhile.
struct Files {
    bool done;
    int stage;          // 0 .DIAGCFG, 1 .DIAGIN, 2 .DIAGINTMP, 3 finished
    int fd;
    int spool_fd;
    uint32_t spooled;
    bool spool_full;
    Decoder dec;
    uint8_t chunk[256];
};

struct IdleSlot {
    diag_idle_fn fn;
    void *param;
};

struct State {
    std::atomic<uint32_t> started;
    std::atomic<bool> initialised;   // diag_services_initialised: set once, never cleared
    osal_tcb_t tcb;                 // the task
    const diag_host_port *port;

    // Locks: each guards its own word or table.
    osal_crit_sect_t sleep_vote_cs, int_sig_cs, conn_changed_cs, flow_ctrl_cs, preset_id_cs,
        tx_mode_drain_cs, idle_cs;

    uint32_t internal_sigs;
    std::atomic<uint32_t> conn;     // connection word
    std::atomic<bool> drain_pending;
    std::atomic<bool> drain_timer_running;
    std::atomic<uint32_t> drain_period_ms;
    osal_timer_t rpt_timer, sleep_timer, drain_timer, rsp_timer, delayed_rsp_timer, flush_timer,
        drain_sig_timer, mask_change_timer, nonhdlc_timer;
    dog_report_type dog;
    uint32_t dog_period_ms;

    // Mask-change announcement.
    std::atomic<uint32_t> mask_changed;
    std::atomic<bool> mask_timer_running;

    // CPU activity vote.
    uint32_t votes;
    uint8_t vote_state;             // 1 withdrawn, 2 voting
    bool vote_enable;
    npa_client_handle npa;
    npa_client_handle npa_test;

    uint8_t stream;
    std::atomic<int> security_lock;

    Heap req_heap, rsp_heap, event_heap;
    q_head req_q;

    IdleSlot idle[kIdleSlots];
    bool idle_running;

    Decoder rx;                     // the host's input
    Input host_in;
    Files files;

    // A flush and the function to call after it (diag_flush_then_call).
    bool flush_call_pending;
    uint32_t flush_call_ms;
    diag_flush_done_fn flush_call_done;
    void *flush_call_data;

    // Drop-rate alarm.
    bool drop_alarm_registered;
    uint8_t drop_rate_threshold, drop_rate_step, last_drop_rate;
};

extern State g;

// ---- heaps (diag_heap.cpp) -----------------------------------------------
void heaps_init();
// Dispatches the requests other tasks queued; or drops them.
void request_queue_work();
void request_queue_work_drop();

// ---- dispatcher (diagpkt*.cpp) ----------------------------------------------
void diagpkt_init();
// Frees every queued response (a service started afresh); with the
// general heap gone (rebuilt for a test) its blocks are only forgotten.
void rsp_queues_clear(bool general_heap_gone = false);
// Forgets every table (a service started afresh).
void tables_clear(bool general_heap_gone = false);
// The delayed id of the request being dispatched to a table that may delay.
uint16_t current_delayed_id();

// ---- receive path (diag_rx.cpp) -------------------------------------------
enum class Decoded { kNone, kRequest, kDropped };
// Takes bytes from in until one request is complete (its bytes and length
// in dec.out / *length), or the input is used up.
Decoded decode(Decoder &dec, Input &in, uint32_t *length);
void decoder_reset(Decoder &dec);
// The receive work of one wake-up (signal 0x2).
void rx_work();
// The non-HDLC revert timer fired.
void nonhdlc_revert();
// A dispatched request came from the host: the host is connected.
void host_connected();

// ---- start files (diag_files.cpp) ------------------------------------------
// One step of the start files' replay: true while more is left.
bool replay_step();
// Rewrites ".DIAGCFG" for the event switch of a command 96.
void config_file_write(uint8_t on);

// ---- task (diag.cpp, diag_svc.cpp) -------------------------------------------
// Runs each idle function once (not nested).
void idle_run();
// The flush a diag_flush_then_call asked for, and its call.
void flush_call_work();
void drain_ring(uint32_t stop_mask);
void report_dog();
bool on_task();

// ---- built-in commands (diagdiag*.cpp, diag_msg_cmds.cpp) ------------------
void builtin_tables_register();
void msg_tables_register();
// Subsystem 18 command 6, and the idle function that reaps its tasks.
void *stress_test(void *request, uint16_t length);
void stress_idle(void *param);
void stress_forget();

// ---- OS abstraction (diag_osal.cpp) ----------------------------------------
// Empties the thread table (the threads of an old kernel never run again).
void osal_forget_threads();

}  // namespace diag_internal
