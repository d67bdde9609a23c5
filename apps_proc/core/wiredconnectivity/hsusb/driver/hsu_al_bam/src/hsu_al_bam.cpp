// The USB BAM device, its pipe memory and the table of connections.
#include "hsu_al_bam.h"

#include <cstring>
#include <initializer_list>

#include "err.h"
#include "hsu_log.h"
#include "hsu_platform.h"
#include "jslave_fd.h"
#include "zvdss_control.h"

namespace {

// Runs one USB BAM device that is fed by the trace BAM. Initialisation carves the pipe memory and
// brings the device up, allocating a connection fills in its configuration and enters it in a
// fixed table, and connecting hands the same FIFOs to the trace side first and to the USB side
// second. The bulk calls walk that table, so they reach only connections that were allocated. Two
// flags, one per direction, filter repeated enable and disable requests. Releasing the last
// connection also shuts the device down, and the next initialisation brings it up again with the
// same memory map.
constexpr uint32_t kConnections = 4;
constexpr uint32_t kTraceDescriptors = 16;
constexpr uint32_t kWakeupOptions = 0x04000004u;
constexpr uint32_t kBamTopLevelError = 7;

// The regions' cursors and their limits.
struct Region {
    // Next free address; carve() moves it past a record's size as it places the record.
    uint32_t cursor;
    // First address past the region. A cursor equal to it means exactly full, which is allowed.
    uint32_t limit;
};

// Connection 0 is the trace port's: its descriptor FIFO and data FIFO in
// the pipe memory, together exactly the 2 KB of it.
constexpr hsu_al_bam_mem_record kMemLayout[HSU_AL_BAM_MEM_RECORDS] = {
    {HSU_AL_BAM_MEM_NO_MEMORY, 0, 0}, {HSU_AL_BAM_MEM_NO_MEMORY, 0, 0},
    {HSU_AL_BAM_MEM_PIPE, 0, 0x600},  {HSU_AL_BAM_MEM_PIPE, 0, 0x200},
    {HSU_AL_BAM_MEM_NO_MEMORY, 0, 0}, {HSU_AL_BAM_MEM_NO_MEMORY, 0, 0},
    {HSU_AL_BAM_MEM_NO_MEMORY, 0, 0}, {HSU_AL_BAM_MEM_NO_MEMORY, 0, 0},
    {HSU_AL_BAM_MEM_NO_MEMORY, 0, 0}, {HSU_AL_BAM_MEM_NO_MEMORY, 0, 0},
    {HSU_AL_BAM_MEM_NO_MEMORY, 0, 0}, {HSU_AL_BAM_MEM_NO_MEMORY, 0, 0},
    {HSU_AL_BAM_MEM_NO_MEMORY, 0, 0}, {HSU_AL_BAM_MEM_NO_MEMORY, 0, 0},
    {HSU_AL_BAM_MEM_NO_MEMORY, 0, 0}, {HSU_AL_BAM_MEM_NO_MEMORY, 0, 0},
};

struct Bam {
    hsu_al_bam_mem_record mem[HSU_AL_BAM_MEM_RECORDS];
    // Stays set when the device is shut down, so addresses handed out once remain the same after a
    // new initialisation.
    bool carved;
    bool initialised;
    // What was last requested for each direction as a whole, not the state of a single pipe. A
    // reset clears both, so that the next enable request is carried out rather than filtered.
    bool ul_enabled, dl_enabled;
    // The connections occupy conn[0] to conn[count - 1] without gaps; the loops over the table
    // rely on that.
    uint32_t count;
    hsu_al_bam_connection *conn[kConnections];
    bam_handle handle;
};
Bam g;

// Places the records one after another in their region, in table order. With a base of 0x08627800,
// record 2 takes 0x600 bytes there, record 3 starts at 0x08627E00 and its 0x200 bytes end at
// 0x08628000.
void carve() {
    // Indexed by a record's region number. The first two entries have no room between cursor and
    // limit, so a record with a nonzero size placed in one of them fails the check below.
    Region regions[3] = {{0xDEADBEEFu, 0xDEADBEEFu}, {0, 0}, {HSU_AL_BAM_PIPE_MEM_BASE, HSU_AL_BAM_PIPE_MEM_END}};
    std::memcpy(g.mem, kMemLayout, sizeof g.mem);
    for (hsu_al_bam_mem_record &r : g.mem) {
        if (r.region == HSU_AL_BAM_MEM_NO_MEMORY) continue;
        // Must come before the lookup, since a larger region number would index past the array.
        if (r.region > HSU_AL_BAM_MEM_PIPE) ERR_FATAL(r.region, 0, 0);
        r.address = regions[r.region].cursor;
        regions[r.region].cursor += r.size;
    }
    // Checked once after the placing: an overfull region shows up here as a cursor past its limit.
    for (const Region &r : regions)
        if (r.cursor > r.limit) ERR_FATAL(r.cursor, r.limit, 0);
    g.carved = true;
}

// Adapts the driver's callback to the notification handler; the core index is fixed at 0, as there
// is one device.
void bam_cb(bam_result result) { hsu_al_bam_utils_bam_notification_cb(0, result.event); }

void check(bam_status_type rc) {
    if (rc != BAM_SUCCESS) ERR_FATAL(rc, 0, 0);
}

bool is_trace(const hsu_al_bam_connection *c) { return c->type == HSU_AL_BAM_CONN_TRACE; }

// The trace connection's configuration: the USB BAM consumer pipe fed by
// the trace BAM, with connection 0's FIFOs.
void prefill_trace(hsu_al_bam_connection *c) {
    // Starts from a zeroed configuration, so fields not set here are 0 and nothing from an earlier
    // use of the connection remains.
    c->config = bam_pipe_config{};
    c->config.dir = BAM_DIR_CONSUMER;
    c->config.mode = BAM_MODE_BAM2BAM;
    c->config.peer_base_pa = HSU_AL_BAM_TRACE_PEER_PA;
    // Records 3 and 2 belong to connection 0: the descriptor FIFO is the smaller one and lies
    // behind the data FIFO. Their addresses are valid only after carve() has run.
    c->config.desc_base_pa = g.mem[3].address;
    c->config.desc_size = g.mem[3].size;
    c->config.data_base_pa = g.mem[2].address;
    c->config.data_size = g.mem[2].size;
    c->config.evt_thresh = uint16_t(kTraceDescriptors);
    c->producer_pipe = HSU_AL_BAM_NO_PIPE;
    c->consumer_pipe = 0;
}

// A null handle means the pipe was not connected, and is skipped. This lets the bulk calls walk
// connections that have only one direction or none yet.
void enable_pipe(bam_pipe_handle p) {
    if (p != nullptr) check(bam_pipe_enable(p));
}
void disable_pipe(bam_pipe_handle p) {
    if (p != nullptr) check(bam_pipe_disable(p));
}

}  // namespace

extern "C" {

// Can be called repeatedly. Carving and device start have separate guards, because the device is
// started again after a shutdown while the memory map must stay as it was.
void hsu_al_bam_init(void) {
    if (!g.carved) carve();
    if (g.initialised) return;
    const bam_config cfg = {HSU_AL_BAM_PA, 0, HSU_AL_BAM_IRQ, 6, 0x3601, 0, 0};
    const bam_callback cb = {bam_cb, nullptr};
    g.handle = bam_init(&cfg, &cb);
    if (g.handle == nullptr) ERR_FATAL(HSU_AL_BAM_PA, 0, 0);
    HSU_ULOG(HSU_LOG_BAM, "bam_init");
    bam_info info{};
    check(bam_get_info(g.handle, &info));
    // Set last, after the device has been created and has answered the information request.
    g.initialised = true;
}

// Registers the connection and returns 1, also when it is already connected or already in the
// table. The table keeps the caller's pointer, so the object must stay alive until
// hsu_al_bam_pipe_disable_and_deinit() takes it out.
int hsu_al_bam_allocate_pipes(hsu_al_bam_connection *conn) {
    if (conn == nullptr) ERR_FATAL(0, 0, 0);
    // A connected connection is left alone; filling it in again would overwrite the configuration
    // its pipe was set up with.
    if (conn->producer != nullptr || conn->consumer != nullptr) return 1;
    if (conn->type != HSU_AL_BAM_CONN_MODEM && conn->type != HSU_AL_BAM_CONN_TRACE) ERR_FATAL(conn->type, 0, 0);
    if (is_trace(conn)) prefill_trace(conn);
    for (uint32_t i = 0; i < g.count; ++i)
        if (g.conn[i] == conn) return 1;
    if (g.count >= kConnections) ERR_FATAL(g.count, 0, 0);
    g.conn[g.count++] = conn;
    return 1;
}

// Needs a trace connection already filled in by hsu_al_bam_allocate_pipes(), since both pipe
// configurations are copied from it. For a modem connection it does nothing.
void hsu_al_bam_pipe_connect(hsu_al_bam_connection *conn) {
    if (conn == nullptr) ERR_FATAL(0, 0, 0);
    if (conn->type == HSU_AL_BAM_CONN_MODEM) return;
    if (!is_trace(conn)) ERR_FATAL(conn->type, 0, 0);
    if (!g.initialised) hsu_al_bam_init();
    // The trace side gets the same FIFOs, its peer being this BAM.
    bam_pipe_config peer = conn->config;
    // The trace side produces into the FIFOs from which the USB side consumes, so direction and
    // peer are mirrored here. The FIFO addresses and sizes stay as copied.
    peer.dir = BAM_DIR_PRODUCER;
    peer.mode = BAM_MODE_BAM2BAM;
    peer.peer_base_pa = HSU_AL_BAM_PA;
    peer.peer_pipe_num = conn->consumer_pipe;
    peer.evt_thresh = uint16_t(kTraceDescriptors);
    bam_handle trace_pipe = nullptr;
    uint32_t value = 0;
    if (zvdss_usb_bam_connect(&peer, &trace_pipe, &value) != 0) ERR_FATAL(conn->type, 0, 0);
    bam_pipe_config own = conn->config;
    own.mode = BAM_MODE_BAM2BAM;
    own.peer_base_pa = HSU_AL_BAM_TRACE_PEER_PA;
    conn->consumer = bam_pipe_init(g.handle, conn->consumer_pipe, &own, nullptr);
    if (conn->consumer == nullptr) {
        HSU_ULOG(HSU_LOG_BAM, "zvdss, con_idx %u", uint32_t(conn->consumer_pipe));
        ERR_FATAL(conn->consumer_pipe, 0, 0);
    }
    // Records both directions as enabled, so a following hsu_al_bam_utils_enable_all_pipes() is
    // filtered until a disable or a reset clears the flags.
    g.ul_enabled = g.dl_enabled = true;
}

void hsu_al_bam_pipe_enable(hsu_al_bam_connection *conn, int ul, int dl) {
    if (ul) enable_pipe(conn->producer);
    if (dl) enable_pipe(conn->consumer);
}

void hsu_al_bam_pipe_disable(hsu_al_bam_connection *conn, int ul, int dl) {
    if (ul) disable_pipe(conn->producer);
    if (dl && conn->consumer != nullptr) {
        // The wakeup interrupt mode is taken back while the pipe is still enabled, then the pipe
        // is disabled.
        hsu_al_bam_unregister_wakeup_event(conn);
        disable_pipe(conn->consumer);
    }
}

void hsu_al_bam_pipe_disable_and_deinit(hsu_al_bam_connection *conn) {
    // Handles both directions alike: disable, deinitialise, then clear the handle, so that a
    // second call finds nothing left to do for the pipes.
    for (bam_pipe_handle *p : {&conn->producer, &conn->consumer}) {
        if (*p == nullptr) continue;
        check(bam_pipe_disable(*p));
        check(bam_pipe_deinit(*p));
        *p = nullptr;
    }
    // Allows the endless transfer to be started again after the next connect.
    conn->started = 0;
    // Closes the gap in place and keeps the order: removing B from A, B, C moves C to slot 1 and
    // leaves a count of 2. A connection not in the table changes nothing.
    uint32_t at = 0;
    for (uint32_t i = 0; i < g.count; ++i)
        if (g.conn[i] != conn) g.conn[at++] = g.conn[i];
    g.count = at;
    // With no connection left the device goes too. Clearing both fields makes the next
    // hsu_al_bam_init() create it anew.
    if (g.count == 0 && g.handle != nullptr) {
        check(bam_deinit(g.handle, 0));
        g.handle = nullptr;
        g.initialised = false;
    }
}

void hsu_al_bam_register_wakeup_event(hsu_al_bam_connection *conn) {
    if (conn->consumer != nullptr) check(bam_pipe_setirqmode(conn->consumer, 1, kWakeupOptions));
}

void hsu_al_bam_unregister_wakeup_event(hsu_al_bam_connection *conn) {
    if (conn->consumer != nullptr) check(bam_pipe_setirqmode(conn->consumer, 0, 0));
}

void hsu_al_bam_utils_enable_all_pipes(int ul, int dl) {
    if (ul) {
        if (g.ul_enabled) {
            HSU_ULOG(HSU_LOG_BAM, "filtered, ul");
        } else {
            for (uint32_t i = 0; i < g.count; ++i) enable_pipe(g.conn[i]->producer);
            g.ul_enabled = true;
        }
    }
    if (dl) {
        if (g.dl_enabled) {
            HSU_ULOG(HSU_LOG_BAM, "filtered, dl");
        } else {
            for (uint32_t i = 0; i < g.count; ++i) enable_pipe(g.conn[i]->consumer);
            g.dl_enabled = true;
        }
    }
}

void hsu_al_bam_utils_disable_all_pipe(int ul, int dl) {
    if (ul) {
        if (!g.ul_enabled) {
            HSU_ULOG(HSU_LOG_BAM, "filtered, ul");
        } else {
            for (uint32_t i = 0; i < g.count; ++i) disable_pipe(g.conn[i]->producer);
            g.ul_enabled = false;
        }
    }
    if (dl) {
        if (!g.dl_enabled) {
            HSU_ULOG(HSU_LOG_BAM, "filtered, dl");
        } else {
            // Goes through hsu_al_bam_pipe_disable() rather than disable_pipe(), because consumer
            // pipes also have a wakeup registration to undo.
            for (uint32_t i = 0; i < g.count; ++i) hsu_al_bam_pipe_disable(g.conn[i], 0, 1);
            g.dl_enabled = false;
        }
    }
}

void hsu_al_bam_reset(void) {
    if (g.handle == nullptr) return;
    g.ul_enabled = g.dl_enabled = false;
    // The reset is bracketed by switching the BAM off and on again at the PHY layer; keep the
    // three calls in this order.
    hsu_phy_utils_disable_BAM(0);
    check(bam_reset(g.handle));
    hsu_phy_utils_enable_BAM(0);
}

void hsu_al_bam_utils_reset_and_enable_all_pipes(int ul, int dl) {
    // The reset hits the whole device, so a request for a single direction is refused.
    if (!ul || !dl) ERR_FATAL(ul, dl, 0);
    // With an empty table there is no reset and the flags keep their values, so the enable below
    // may be filtered.
    if (g.count != 0) hsu_al_bam_reset();
    hsu_al_bam_utils_enable_all_pipes(ul, dl);
}

// Returns 1 when no connected consumer pipe holds data, which includes an empty table.
int hsu_al_bam_utils_are_DL_pipes_empty(void) {
    for (uint32_t i = 0; i < g.count; ++i) {
        const hsu_al_bam_connection *c = g.conn[i];
        if (c->consumer == nullptr) continue;
        // A connected trace pipe counts as not empty without its FIFO being asked, so the answer
        // is 0 as soon as one is found.
        if (is_trace(c)) {
            HSU_ULOG(HSU_LOG_BAM, "tigger_remote_wakeup_for_zvdss, connection_index %u", i);
            return 0;
        }
        if (!bam_pipe_isempty(c->consumer)) return 0;
    }
    return 1;
}

void hsu_al_bam_utils_print_all_pipe(void) {
    uint32_t consumers = 0, producers = 0;
    // The bound of 32 keeps the shift within the mask. Connections 0 and 2 with data give
    // 0x00000005.
    for (uint32_t i = 0; i < g.count && i < 32; ++i) {
        const hsu_al_bam_connection *c = g.conn[i];
        if (c->consumer != nullptr && !bam_pipe_isempty(c->consumer)) consumers |= 1u << i;
        if (c->producer != nullptr && !bam_pipe_isempty(c->producer)) producers |= 1u << i;
    }
    HSU_ULOG(HSU_LOG_BAM, "non_empty_cons 0x%08X, non_empty_prod 0x%08X", consumers, producers);
}

void hsu_al_bam_utils_peer_all_pipe_enable(void) {
    for (uint32_t i = 0; i < g.count; ++i)
        if (is_trace(g.conn[i])) zvdss_bam_pipe_enable();
}

void hsu_al_bam_utils_peer_all_pipe_disable(void) {
    for (uint32_t i = 0; i < g.count; ++i)
        if (is_trace(g.conn[i])) zvdss_bam_pipe_disable();
}

// Starts the endless transfer on a trace connection once. The conditions that are not met yet are
// only logged, so the call can be repeated later; a refused start is fatal.
void hsu_al_bam_enable_read_write_infinite_zvdss_bam_ep(void) {
    for (uint32_t i = 0; i < g.count; ++i) {
        hsu_al_bam_connection *c = g.conn[i];
        if (!is_trace(c)) continue;
        if (!c->bam_mode) {
            HSU_ULOG(HSU_LOG_BAM, "not_bam_mode");
        } else if (c->started) {
            HSU_ULOG(HSU_LOG_BAM, "already_done");
        } else if (c->cdc == nullptr || !cdc_is_enabled(c->cdc)) {
            HSU_ULOG(HSU_LOG_BAM, "instance_not_enabled");
        } else {
            if (cdc_sps_read_write_infinite(c->cdc, c->consumer_pipe) != 0) ERR_FATAL(i, 0, 0);
            c->started = 1;
        }
    }
}

// Fatal for whatever event arrives; the top-level error differs only in being logged first.
void hsu_al_bam_utils_bam_notification_cb(uint32_t core, uint32_t event) {
    if (event == kBamTopLevelError) HSU_ULOG(HSU_LOG_BAM, "bam_top_level_error, core_idx %u", core);
    ERR_FATAL(core, event, 0);
}

int hsu_al_bam_ul_enabled(void) { return g.ul_enabled ? 1 : 0; }
int hsu_al_bam_dl_enabled(void) { return g.dl_enabled ? 1 : 0; }
uint32_t hsu_al_bam_connection_count(void) { return g.count; }
const hsu_al_bam_mem_record *hsu_al_bam_mem_map(void) { return g.mem; }
bam_handle hsu_al_bam_handle(void) { return g.handle; }

}  // extern "C"
