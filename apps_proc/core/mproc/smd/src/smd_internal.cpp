// SMD core: the channel tables, the shared records of a channel, its
// context, the open/close state machine, the processing of the remote's
// notifications and signals, and the control commands common to all port
// kinds.
#include "smd_internal.h"

#include <string.h>

#include <initializer_list>
#include <new>

#include "err.h"
#include "memheap.h"
#include "shm_access.h"
#include "sim_cpu.h"
#include "smem.h"
#include "spinlock.h"
#include "zvrt_guard.h"

namespace smd {

// The state shared by the whole driver: table addresses, contexts by host and index, the free list
// and the locks.
state g;

namespace {

constexpr const char *kFile = "smd_internal.c";
constexpr const char *kMainFile = "smd_main.c";

struct edge_hosts {
    uint8_t first, second;
};
// Indexed by edge number. The order within a pair matters: the first host owns the first half of
// the control and FIFO items. Edge 15 is {0, 6}, so this processor has the first half there.
constexpr edge_hosts kEdges[SMD_EDGE_COUNT] = {
    {0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 3}, {0, 4}, {1, 4}, {2, 4}, {3, 4},
    {0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {0, 6}, {1, 6}, {2, 6}, {4, 6},
};

// Orders accesses to shared memory as the other processor sees them.
void dmb() { sim_cpu_barrier(SIM_BARRIER_DMB); }

// Byte offsets and widths of the fields in a byte-access record.
constexpr uint8_t kByteOffset[] = {0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16};
// State, tail and head are 32-bit words in both layouts; in a byte record the other fields are
// single bytes.
constexpr bool wide(field f) { return f == kState || f == kTail || f == kHead; }

// Null until smd_channel_alloc_shared has set the pointers, which process_channel tests before it
// reads a field.
uint8_t *record_of(const smd_port_info *p, bool remote) {
    if (p->word_access) return reinterpret_cast<uint8_t *>(remote ? p->remote_word : p->local_word);
    return reinterpret_cast<uint8_t *>(remote ? p->remote_byte : p->local_byte);
}

bool open_or_flushing(uint32_t s) { return s == kOpened || s == kFlushing; }

// The port is a member of its channel, so stepping back by its offset gives the context. This
// holds only for a port embedded in a channel.
channel *owner(smd_port_info *p) {
    return reinterpret_cast<channel *>(reinterpret_cast<uint8_t *>(p) - offsetof(channel, port));
}

table_entry *entries_of(uint32_t host) {
    if (host >= kHosts || g.tables[host] == nullptr) ERR_FATAL_IN(kFile, host, 0, 0);
    return reinterpret_cast<table_entry *>(g.tables[host]);
}

// Copies the name out of shared memory first, then compares kNameCompare characters; names that
// differ only beyond that are the same channel.
bool name_matches(const table_entry &e, const char *name) {
    char stored[kNameSize];
    memcpy(stored, const_cast<const char *>(e.name), kNameSize);
    return strncmp(stored, name, kNameCompare) == 0;
}

bool used(const table_entry &e) { return shm_load32(&e) != 0; }

// Fills a free entry; the name's first word, which marks it used, goes last.
void fill_entry(table_entry &e, const char *name, uint32_t index, uint32_t type, uint32_t refs) {
    // Zeroed first, so the unused end of the name is stored as zeros.
    char bytes[kNameSize] = {};
    strncpy(bytes, name, kNameCompare);
    shm_store(e.index, index);
    shm_store(e.type, type);
    shm_store(e.refs, refs);
    memcpy(e.name + 4, bytes + 4, kNameSize - 4);
    // A processor that sees the first word set must also find the index, type, references and the
    // rest of the name in place.
    dmb();
    uint32_t first;
    memcpy(&first, bytes, 4);
    shm_store32(e.name, first);
    dmb();
}

// Takes a reference on a matching entry; mode conflicts are fatal.
void take_entry(table_entry &e, uint32_t mode) {
    // Bits 0-7 hold the edge and bits 8-11 the mode; bits 12-15 must be clear. Mode 0 on either
    // side agrees with the other: type 0x00F taken with mode 2 becomes 0x20F.
    const uint32_t type = shm_load(e.type);
    const uint32_t have = (type >> 8) & 0xF;
    if ((type & 0xF000) != 0 || (mode != 0 && have != 0 && have != mode)) ERR_FATAL_IN(kFile, type, mode, 0);
    if (mode != 0 && have == 0) shm_store(e.type, type | mode << 8);
    shm_store(e.refs, shm_load(e.refs) + 1);
    dmb();
}

// The caller holds SPINLOCK_SMEM_ALLOC. The edge is compared as well as the name, because hosts
// without a partition of their own share one table.
int32_t find_locked(table_entry *t, const char *name, uint32_t edge) {
    for (uint32_t i = 0; i < kTableEntries; ++i)
        if (used(t[i]) && (shm_load(t[i].type) & 0xFF) == edge && name_matches(t[i], name)) return int32_t(i);
    return -1;
}

// Closes every channel this processor still has open in a remote's record
// set: the local record back to closed, the state-changed flag raised.
bool clear_stale(uint8_t *ctl, bool word, bool first) {
    const uint32_t rec = word ? kWordRecord : kByteRecord;
    uint8_t *mine = ctl + (first ? 0 : rec);
    // Already closed: nothing is written, and false keeps the caller from interrupting the remote
    // for this entry.
    if (shm_load32(mine) == 0) return false;
    if (word) {
        auto *w = reinterpret_cast<word_record *>(mine);
        shm_store(w->state, 0u);
        shm_store(w->dsr, 0u);
        shm_store(w->cts, 0u);
        shm_store(w->cd, 0u);
        shm_store(w->ri, 0u);
        shm_store(w->head_changed, 0u);
        shm_store(w->tail_changed, 0u);
        shm_store(w->block_read, 0u);
        // The cleared fields have to be visible before the flag that makes the remote look at
        // them.
        dmb();
        shm_store(w->state_changed, 1u);
    } else {
        auto *b = reinterpret_cast<byte_record *>(mine);
        shm_store(b->state, 0u);
        // Offsets 4 to 11 are the eight byte-wide signals and flags; the FIFO positions from
        // offset 12 on are left as they are.
        for (uint32_t i = 4; i < 12; ++i) __atomic_store_n(mine + i, uint8_t{0}, __ATOMIC_RELAXED);
        dmb();
        shm_store(b->state_changed, uint8_t{1});
    }
    return true;
}

}  // namespace

// ---- hosts, edges and shared fields --------------------------------------------------

uint32_t remote_host(uint32_t edge) {
    // An edge that does not touch this processor yields kNoHost: edge 2 joins hosts 1 and 2.
    // Callers test the result against kHosts before using it as an index.
    if (edge >= SMD_EDGE_COUNT) ERR_FATAL_IN(kFile, edge, 0, 0);
    if (kEdges[edge].first == SMD_HOST_APPS) return kEdges[edge].second;
    if (kEdges[edge].second == SMD_HOST_APPS) return kEdges[edge].first;
    return kNoHost;
}

// This processor is always there; a remote host is enabled by its bit of
// the interrupt configuration.
bool edge_enabled(uint32_t edge) {
    if (edge >= SMD_EDGE_COUNT) return false;
    // For edge 15 this comes down to bit 6 of the interrupt configuration.
    auto on = [](uint32_t h) { return h == SMD_HOST_APPS || (g.intr_enabled & (1u << h)) != 0; };
    return on(kEdges[edge].first) && on(kEdges[edge].second);
}

// A word record has field f at offset 4 * f, so the order of the field enumeration is part of the
// shared layout; a byte record goes through kByteOffset.
uint32_t get(const smd_port_info *p, bool remote, field f) {
    const uint8_t *r = record_of(p, remote);
    if (p->word_access) return shm_load32(r + 4 * f);
    if (wide(f)) return shm_load32(r + kByteOffset[f]);
    return __atomic_load_n(r + kByteOffset[f], __ATOMIC_RELAXED);
}

// With remote set it writes into the other side's record. That is how its change flags are taken
// down once seen, and raised again to make process_channel repeat a read or write.
void put(smd_port_info *p, bool remote, field f, uint32_t value) {
    uint8_t *r = record_of(p, remote);
    if (p->word_access) shm_store32(r + 4 * f, value);
    else if (wide(f)) shm_store32(r + kByteOffset[f], value);
    else __atomic_store_n(r + kByteOffset[f], uint8_t(value), __ATOMIC_RELAXED);
}

// What the flag announces is made visible first, then the flag, then the interrupt goes out;
// otherwise the remote could wake and find nothing changed.
void notify_remote(smd_port_info *p, field flag) {
    dmb();
    put(p, false, flag, 1);
    dmb();
    smd_send_interrupt(p->cid >> 8);
}

// Head is where the writer stands and tail where the reader stands. With size 1024, head 8 and
// tail 1000 the data wraps and 32 bytes are readable.
uint32_t fifo_readable(uint32_t head, uint32_t tail, uint32_t size) { return (head + size - tail) % size; }
uint32_t fifo_writable(uint32_t head, uint32_t tail, uint32_t size) {
    // Four bytes stay unused so that a full FIFO differs from an empty one. With size 1024, head 8
    // and tail 1000 there is room for 988 bytes, and 988 + 32 = 1020. Adding the size twice keeps
    // the unsigned difference from going below zero.
    return (tail + 2 * size - head - 4) % size;
}

void clear_local(smd_port_info *p) {
    // The head and tail positions are not touched. The state-changed flag is cleared too, so
    // notify_remote has to come after this call.
    put(p, false, kState, kClosed);
    for (field f : {kDsr, kCts, kCd, kRi, kHeadChanged, kTailChanged, kStateChanged, kBlockRead})
        put(p, false, f, 0);
    dmb();
}

// ---- the channel tables ---------------------------------------------------------------

void tables_init() {
    if (smem_host_count() < kHosts) ERR_FATAL_IN(kMainFile, smem_host_count(), 0, 0);
    // Host 0 comes first because its table stands in for the hosts without a partition of their
    // own.
    for (uint32_t host = 0; host < kHosts; ++host) {
        if (host != SMD_HOST_APPS && smem_partition_size(host) == 0) {
            g.tables[host] = g.tables[SMD_HOST_APPS];
            continue;
        }
        smem_request r = {uint16_t(host), uint16_t(kTableItem), kTableSize, nullptr, SMEM_FLAG_DEFAULT};
        const int32_t rc = smem_alloc_ex(&r);
        // A size mismatch gets past the result test, but the size itself must still be exactly
        // kTableSize.
        if ((rc != SMEM_OK && rc != SMEM_SIZE_MISMATCH) || r.addr == nullptr || r.size != kTableSize)
            ERR_FATAL_IN(kFile, host, rc, r.size);
        g.tables[host] = static_cast<uint8_t *>(r.addr);
    }
}

}  // namespace smd

using namespace smd;

extern "C" {

smd_port_id_type smd_cid_alloc(const char *name, smd_channel_type edge, smd_xfrflow_type mode) {
    const uint32_t host = remote_host(edge);
    if (host >= kHosts || name == nullptr || uint32_t(mode) > 2) ERR_FATAL_IN(kFile, host, edge, mode);
    table_entry *t = entries_of(host);
    // Held from the search to the filled entry, so that two processors cannot add the same name
    // twice or take the same free entry.
    spin_lock(SPINLOCK_SMEM_ALLOC);
    int32_t index = find_locked(t, name, edge);
    if (index >= 0) {
        take_entry(t[index], mode);
    } else if (edge == SMD_APPS_MODEM && strcmp(name, "DS") == 0) {
        // Index 0 is kept for "DS" on the modem's edge.
        index = 0;
        // Filled with no references because take_entry adds the first one; the ordinary new entry
        // below starts at 1 instead.
        if (!used(t[0])) fill_entry(t[0], name, 0, edge | uint32_t(mode) << 8, 0);
        take_entry(t[0], mode);
    } else {
        // Starts at 1 to leave index 0 to "DS". A full table leaves index at -1, which is fatal
        // once the spinlock is released.
        for (uint32_t i = 1; i < kTableEntries && index < 0; ++i)
            if (!used(t[i])) index = int32_t(i);
        if (index < 0) {
            spin_unlock(SPINLOCK_SMEM_ALLOC);
            ERR_FATAL_IN(kFile, host, edge, 0);
        }
        fill_entry(t[index], name, uint32_t(index), edge | uint32_t(mode) << 8, 1);
    }
    spin_unlock(SPINLOCK_SMEM_ALLOC);
    // Index 5 on edge 15 gives 0x605.
    return host << 8 | uint32_t(index);
}

// Takes no reference and returns the bare index, without the host bits of a channel id.
int32_t smd_cid_find(const char *name, smd_channel_type edge) {
    const uint32_t host = remote_host(edge);
    if (host >= kHosts || name == nullptr) return -1;
    table_entry *t = entries_of(host);
    spin_lock(SPINLOCK_SMEM_ALLOC);
    const int32_t index = find_locked(t, name, edge);
    spin_unlock(SPINLOCK_SMEM_ALLOC);
    return index;
}

uint32_t smd_cid_set_mode(smd_port_id_type cid, smd_xfrflow_type mode) {
    if (cid > kMaxCid || (cid & 0xFF) >= kIndices || (mode != SMD_STREAMING_TYPE && mode != SMD_PKTXFR_TYPE))
        return 1;
    table_entry &e = entries_of(cid >> 8)[cid & 0xFF];
    spin_lock(SPINLOCK_SMEM_ALLOC);
    const uint32_t type = shm_load(e.type);
    const uint32_t have = (type >> 8) & 0xF;
    uint32_t result = 6;
    // A mode is set once: a later call with the other mode gets 7 and leaves the entry unchanged.
    if (have == 0) shm_store(e.type, type | uint32_t(mode) << 8);
    else if (have != uint32_t(mode)) result = 7;
    dmb();
    spin_unlock(SPINLOCK_SMEM_ALLOC);
    return result;
}

void smd_cid_release(smd_port_id_type cid) {
    if (cid > kMaxCid || (cid & 0xFF) >= kIndices) ERR_FATAL_IN(kFile, cid, 0, 0);
    table_entry &e = entries_of(cid >> 8)[cid & 0xFF];
    spin_lock(SPINLOCK_SMEM_ALLOC);
    const uint32_t refs = shm_load(e.refs);
    if (refs == 0) {
        spin_unlock(SPINLOCK_SMEM_ALLOC);
        ERR_FATAL_IN(kFile, cid, 0, 0);
    }
    // The entry keeps its name, edge and mode even at zero references, so a later smd_cid_alloc of
    // the same name gets the same index back and its mode must still agree.
    shm_store(e.refs, refs - 1);
    dmb();
    spin_unlock(SPINLOCK_SMEM_ALLOC);
}

}  // extern "C"

namespace smd {

// ---- the shared structures of a channel -----------------------------------------------

int32_t smd_channel_alloc_shared(uint32_t cid, smd_port_info *p) {
    // Finds or makes the two items of a channel and points the port at its halves of them. The
    // port's edge and fifo_size must be set before the call. Returns 0, or -4 when an existing
    // FIFO forced another size into fifo_size.
    const uint32_t host = cid >> 8, index = cid & 0xFF;
    if (cid > kMaxCid || index >= kIndices) ERR_FATAL_IN(kFile, cid, 0, 0);
    const uint32_t size = p->fifo_size;
    if (size < SMD_FIFO_MIN || size > SMD_FIFO_MAX || size % 32 != 0) ERR_FATAL_IN(kFile, cid, size, 0);
    // Records shared with the power processor use whole words for each field, so their size and
    // field offsets differ from the byte records.
    p->word_access = host == SMD_HOST_RPM ? 1 : 0;
    const uint32_t rec = p->word_access ? kWordRecord : kByteRecord;
    // One item holds the records of both sides.
    smem_request ctl = {uint16_t(host), uint16_t(kControlItemBase + index), 2 * rec, nullptr, SMEM_FLAG_DEFAULT};
    int32_t rc = smem_alloc_ex(&ctl);
    if (rc != SMEM_OK || ctl.addr == nullptr) ERR_FATAL_IN(kFile, cid, rc, ctl.size);
    smem_request fifo = {uint16_t(host), uint16_t(kFifoItemBase + index), 2 * size, nullptr, SMEM_FLAG_DEFAULT};
    rc = smem_alloc_ex(&fifo);
    int32_t result = 0;
    if (rc == SMEM_SIZE_MISMATCH && fifo.addr != nullptr) {
        // The item was made with another size: that size is the channel's.
        const uint32_t have = fifo.size / 2;
        // The item covers both directions. If 8192 was asked for and the item has 32768 bytes, the
        // size becomes 16384 and the result -4; a half outside the limits is fatal.
        if (fifo.size % 2 != 0 || have < SMD_FIFO_MIN || have > SMD_FIFO_MAX || have % 32 != 0)
            ERR_FATAL_IN(kFile, cid, fifo.size, 0);
        p->fifo_size = have;
        result = -4;
    } else if (rc != SMEM_OK || fifo.addr == nullptr) {
        ERR_FATAL_IN(kFile, cid, rc, fifo.size);
    }
    // The edge's first host owns the first half of each structure.
    if (p->edge >= SMD_EDGE_COUNT) ERR_FATAL_IN(kFile, cid, p->edge, 0);
    // Both sides have to derive this from the same table order, or they would write to the same
    // record.
    const bool first = kEdges[p->edge].first == SMD_HOST_APPS;
    auto *c = static_cast<uint8_t *>(ctl.addr);
    uint8_t *mine = first ? c : c + rec;
    uint8_t *theirs = first ? c + rec : c;
    if (p->word_access) {
        p->local_word = reinterpret_cast<word_record *>(mine);
        p->remote_word = reinterpret_cast<word_record *>(theirs);
    } else {
        p->local_byte = reinterpret_cast<byte_record *>(mine);
        p->remote_byte = reinterpret_cast<byte_record *>(theirs);
    }
    auto *f = static_cast<uint8_t *>(fifo.addr);
    // Uses the size found above, not the size asked for. This side's transmit half is the remote's
    // receive half.
    p->tx_fifo = first ? f : f + p->fifo_size;
    p->rx_fifo = first ? f + p->fifo_size : f;
    // Plain copies are the default for both directions.
    p->copy_in = memcpy;
    p->copy_out = memcpy;
    // The most the FIFO can hold, as four bytes always stay free.
    p->max_xfer = p->fifo_size - 4;
    return result;
}

// ---- channel contexts ---------------------------------------------------------------------

channel *channel_create(uint32_t cid, uint32_t edge, const char *name) {
    const uint32_t host = cid >> 8, index = cid & 0xFF;
    if (cid > kMaxCid || index >= kIndices || host >= kHosts) ERR_FATAL_IN(kFile, cid, 0, 0);
    channel *c = nullptr;
    {
        zvrt::MutexGuard lock(&g.channel_lock);
        // A channel has one context at a time; a second create before the release is fatal.
        if (g.contexts_of[host][index] != nullptr) ERR_FATAL_IN(kFile, cid, 1, 0);
        c = g.free_channels;
        if (c != nullptr) g.free_channels = c->free_next;
    }
    // The heap is used when the free list is empty, and outside the lock.
    if (c == nullptr) c = static_cast<channel *>(sys_malloc(sizeof(channel)));
    if (c == nullptr) ERR_FATAL_IN(kFile, cid, 2, 0);
    // A context from the free list still holds its former channel's fields.
    memset(static_cast<void *>(c), 0, sizeof(channel));
    c->cid = uint16_t(cid);
    c->edge = uint8_t(edge);
    strncpy(c->name, name, kNameCompare);
    c->port.cid = cid;
    c->port.edge = edge;
    {
        // Entered in the table once it is filled in, because channel_find reads the table without
        // the lock.
        zvrt::MutexGuard lock(&g.channel_lock);
        g.contexts_of[host][index] = c;
    }
    return c;
}

// Null for an id out of range or without a context, for callers that can go on without one;
// channel_of treats both as fatal.
channel *channel_find(uint32_t cid) {
    if (cid > kMaxCid || (cid & 0xFF) >= kIndices) return nullptr;
    return g.contexts_of[cid >> 8][cid & 0xFF];
}

channel *channel_of(uint32_t cid) {
    if (cid > kMaxCid || (cid & 0xFF) >= kIndices) ERR_FATAL_IN(kFile, cid, 0, 0);
    channel *c = g.contexts_of[cid >> 8][cid & 0xFF];
    if (c == nullptr) ERR_FATAL_IN(kFile, cid, 1, 0);
    return c;
}

void channel_release(channel *c) {
    zvrt::MutexGuard lock(&g.channel_lock);
    const uint32_t cid = c->cid;
    // The slot is cleared only if it still refers to this context.
    if (cid != kNoCid && g.contexts_of[cid >> 8][cid & 0xFF] == c) g.contexts_of[cid >> 8][cid & 0xFF] = nullptr;
    // Marks the context as gone for released and process_channel. The memory goes to the free
    // list, not the heap, so code still holding the port can read this field after the release.
    c->cid = kNoCid;
    c->free_next = g.free_channels;
    g.free_channels = c;
}

namespace {

// Both sides have closed: the channel leaves its task, the table loses a
// reference, the context goes back and the client is told.
void finish_close(smd_port_info *p) {
    channel *c = owner(p);
    // The callback and its data are copied out first, because the context can be reused as soon as
    // it is released.
    const smd_close_cb_type cb = p->close_cb;
    void *data = p->close_data;
    const uint32_t cid = c->cid;
    unbind(c);
    smd_cid_release(cid);
    channel_release(c);
    // Comes last, when the id and context are already given back, so the client can open a channel
    // from inside the callback.
    if (cb != nullptr) cb(data);
}

// Gone from its task and back on the free list (a close callback may have
// made a new channel in the same context since).
bool released(smd_port_info *p, uint32_t cid) { return owner(p)->cid != cid; }

void open_init(smd_port_info *p) {
    // With these at 0, a signal the remote already holds up counts as a change at the next look
    // and is reported.
    p->last_dtr = p->last_cd = p->last_cts = p->last_ri = 0;
    p->max_xfer = p->fifo_size - 4;
    // Lets the port kind reset its own part before the remote can see this side opening.
    if (p->hooks.reset != nullptr) p->hooks.reset(p);
    put(p, false, kHeadChanged, 0);
    put(p, false, kTailChanged, 0);
    put(p, false, kStateChanged, 0);
    put(p, false, kState, kOpening);
    dmb();
}

void local_close(smd_port_info *p) {
    clear_local(p);
    notify_remote(p, kStateChanged);
    // With the remote still opened or flushing, the context stays, with the local state closed,
    // until the remote's close arrives and handle finishes the job. Otherwise the close is
    // completed here.
    const uint32_t rs = get(p, true, kState);
    if (rs == kClosed || rs == kOpening || rs == kClosing) finish_close(p);
}

void set_state(smd_port_info *p, uint32_t s) {
    put(p, false, kState, s);
    dmb();
}

// The state goes first, so the hook already finds the channel open.
void became_opened(smd_port_info *p) {
    set_state(p, kOpened);
    if (p->hooks.opened != nullptr) p->hooks.opened(p);
}

// Stands for "no event", both as handle's answer and in remote_state_changed.
constexpr uint32_t kDone = 0xFF;

// One event in the present state: the event to dispatch next, or kDone.
uint32_t handle(smd_port_info *p, uint32_t s, uint32_t ev) {
    switch (s) {
    case kClosed:
        if (ev == kEvOpen) {
            bind_join(owner(p));
            if (get(p, true, kState) == kOpened) {
                // The remote still has this channel open from before: wait for
                // it to close first.
                p->wait_remote_close = 1;
                // The local state stays closed. The remote's close then arrives in this same state
                // and is turned back into kEvOpen below.
                return kDone;
            }
            open_init(p);
            const uint32_t rs = get(p, true, kState);
            // A remote that is already opening or flushing needs no further news: the returned
            // event takes this side from opening to opened within the same dispatch.
            return rs == kClosed || rs == kClosing || rs == kReset ? kDone : kEvRemoteOpened;
        }
        if (ev == kEvRemoteClosed) {
            if (p->wait_remote_close) {
                p->wait_remote_close = 0;
                return kEvOpen;
            }
            // The other half of local_close: this side closed earlier and was waiting for the
            // remote.
            finish_close(p);
        }
        return kDone;
    case kOpening:
        if (ev == kEvClose) local_close(p);
        else if (ev == kEvFlush) p->flush_pending = 1;
        else if (ev == kEvRemoteOpened) {
            // A flush asked for before the open is remembered and turns the open straight into
            // flushing; the opened hook then runs when the flush is done.
            if (p->flush_pending) {
                p->flush_pending = 0;
                set_state(p, kFlushing);
            } else {
                became_opened(p);
            }
            // Kicks that came before the open run now.
            bool kick = false;
            if (p->rx_kick) {
                p->rx_kick = 0;
                // Raises the remote's own flag as if it had sent data, so the next process_channel
                // calls the read hook. The transmit kick does the same with the tail flag and the
                // write hook.
                put(p, true, kHeadChanged, 1);
                kick = true;
            }
            if (p->tx_kick) {
                p->tx_kick = 0;
                put(p, true, kTailChanged, 1);
                kick = true;
            }
            // One signal covers both kicks.
            if (kick) smd_signal_channel(p->cid);
        }
        return kDone;
    case kOpened:
        if (ev == kEvClose) local_close(p);
        else if (ev == kEvRemoteClosed) set_state(p, kClosing);
        else if (ev == kEvFlush) {
            set_state(p, kFlushing);
            put(p, false, kBlockRead, 0);
        }
        return kDone;
    case kFlushing:
        if (ev == kEvClose) {
            // A close during a flush waits for the outcome of the flush, which is handled below.
            p->close_pending = 1;
        } else if (ev == kEvRemoteClosed || ev == kEvFlushDone) {
            // The event code itself is handed over as the outcome, so these two events have to
            // keep the numbers smd.h gives for flush results.
            if (p->flush_cb != nullptr) p->flush_cb(p->flush_data, ev, p->cid);
            // The callback may have closed the channel, after which the port must not be changed.
            if (released(p, p->cid)) return kDone;
            // The postponed close takes precedence over both ways of going on.
            if (p->close_pending) {
                p->close_pending = 0;
                local_close(p);
            } else if (ev == kEvRemoteClosed) {
                set_state(p, kClosing);
            } else {
                became_opened(p);
            }
        }
        return kDone;
    case kClosing:
        if (ev == kEvClose) local_close(p);
        else if (ev == kEvRemoteOpened || ev == kEvRemoteReopened) {
            // The remote came back before this side closed. The open is redone from the start, and
            // the returned event completes it.
            open_init(p);
            return kEvRemoteOpened;
        } else if (ev == kEvFlush) {
            // The client is told at once, and the state does not change.
            if (p->flush_cb != nullptr) p->flush_cb(p->flush_data, SMD_FLUSH_WHILE_CLOSING, p->cid);
        }
        return kDone;
    case kReset:
        if (ev == kEvClose) local_close(p);
        else if (ev == kEvRemoteOpened || ev == kEvRemoteReopened) {
            open_init(p);
            return kEvRemoteOpened;
        } else if (ev == kEvRemoteClosed) {
            set_state(p, kClosing);
        }
        return kDone;
    case kResetOpening:
        // Whatever the remote reports about its state here starts a new open.
        if (ev == kEvRemoteOpened || ev == kEvRemoteClosed || ev == kEvRemoteReopened) {
            open_init(p);
            return kEvRemoteOpened;
        }
        return kDone;
    default:
        ERR_FATAL_IN(kFile, p->cid, s, ev);
    }
    return kDone;
}

}  // namespace

void dispatch(smd_port_info *p, uint32_t ev) {
    // Kept aside because a handler can release the context, and released compares against the id
    // the dispatch began with.
    const uint32_t cid = p->cid;
    for (;;) {
        const uint32_t s = get(p, false, kState);
        if (s > kResetOpening) ERR_FATAL_IN(kFile, cid, s, ev);
        // The port kind hears of the remote's close before the state machine acts on it.
        if (ev == kEvRemoteClosed && p->hooks.remote_closed != nullptr) p->hooks.remote_closed(p);
        if (released(p, cid)) return;
        uint32_t next = kDone;
        if (ev == kEvRemoteReset) {
            // Relies on the numeric order of the states from opening to closing. In the other
            // states a reset changes nothing.
            if (s >= kOpening && s <= kClosing) {
                // The remote processor reset: its record is cleared for it.
                put(p, true, kState, kClosed);
                for (field f : {kDsr, kCts, kCd, kRi}) put(p, true, f, 0);
                set_state(p, kReset);
            }
        } else {
            next = handle(p, s, ev);
        }
        if (released(p, cid) || next == kDone) break;
        ev = next;
    }
    // One notification covers the whole chain: an open that finds the remote already opening goes
    // through two events and is announced here once. After a release there is no record left to
    // speak for.
    if (!released(p, cid)) notify_remote(p, kStateChanged);
}

void remote_state_changed(smd_port_info *p) {
    const uint32_t last = p->last_remote_state;
    const uint32_t now = get(p, true, kState);
    // A repeated notification without a new state ends here.
    if (last == now) return;
    if (last > kResetOpening) ERR_FATAL_IN(kFile, p->cid, last, now);
    const uint32_t mine = get(p, false, kState);
    // This side is past its open phase, so a remote that opens now counts as reopened.
    const bool resetting = mine >= kClosing && mine <= kResetOpening;
    uint32_t ev = kDone;
    // The cases go by the last state seen, since steps in between can be missed: a remote seen
    // closed and then opened still gives one open event. A change without a case, such as to
    // kReset, is only remembered.
    if (now == kClosed || now == kClosing) ev = kEvRemoteClosed;
    else if (last == kClosed && now >= kOpening && now <= kFlushing) ev = resetting ? kEvRemoteReopened : kEvRemoteOpened;
    else if (last == kClosed && now == kResetOpening) ev = kEvRemoteClosed;
    else if (last == kOpening && (now == kOpened || now == kFlushing)) ev = kEvRemoteOpened;
    else if ((last == kOpened && now == kFlushing) || (last == kFlushing && now == kOpened))
        ev = resetting ? kEvRemoteReopened : kEvRemoteOpened;
    else if (last >= kClosing && now >= kOpening && now <= kFlushing) ev = kEvRemoteOpened;
    // Stored before the dispatch, which may release the context or lead back here.
    p->last_remote_state = now;
    if (ev != kDone) dispatch(p, ev);
}

namespace {

// The remote's signals as seen here: its DSR is our DTR.
void signals(smd_port_info *p) {
    const uint32_t cid = p->cid;
    const uint8_t dtr = uint8_t(get(p, true, kDsr));
    if (dtr != p->last_dtr) {
        // Remembered before the callbacks run. Each callback may close the channel, hence the
        // repeated tests for release before the next signal is looked at.
        p->last_dtr = dtr;
        if (p->hooks.dtr != nullptr) p->hooks.dtr(p, 0);
        if (released(p, cid)) return;
        if (p->dtr_cb != nullptr) p->dtr_cb();
        if (p->dtr_ext.cb != nullptr) p->dtr_ext.cb(p->dtr_ext.data);
        if (released(p, cid)) return;
    }
    const uint8_t cd = uint8_t(get(p, true, kCd));
    if (cd != p->last_cd) {
        p->last_cd = cd;
        if (p->cd_cb.cb != nullptr) p->cd_cb.cb(p->cd_cb.data);
        if (released(p, cid)) return;
    }
    const uint8_t ri = uint8_t(get(p, true, kRi));
    if (ri != p->last_ri) {
        p->last_ri = ri;
        if (p->ri_cb.cb != nullptr) p->ri_cb.cb(p->ri_cb.data);
        if (released(p, cid)) return;
    }
    const uint8_t cts = uint8_t(get(p, true, kCts));
    if (cts != p->last_cts) {
        // Worked out before last_cts is overwritten. A rising CTS restarts sending, but only with
        // outbound flow control on.
        const bool rose = cts != 0 && p->last_cts == 0;
        p->last_cts = cts;
        if (p->cts_cb.cb != nullptr) p->cts_cb.cb(p->cts_cb.data);
        if (released(p, cid)) return;
        if (rose && p->out_flow_active && p->hooks.write != nullptr) p->hooks.write(p);
    }
}

}  // namespace

void process_channel(channel *c) {
    smd_port_info *p = &c->port;
    const uint32_t cid = c->cid;
    // A released context or one without shared records has nothing to process.
    if (cid == kNoCid || record_of(p, true) == nullptr) return;
    if (get(p, true, kStateChanged) != 0) {
        // Taken down before the state is read: a change made after this raises the flag again and
        // is seen in the next pass. Clearing it afterwards could lose that change.
        put(p, true, kStateChanged, 0);
        dmb();
        // On an open channel the signals come first, while the channel is still open to report
        // them. On a channel not yet open they wait until the state change has opened it.
        if (open_or_flushing(get(p, false, kState))) {
            signals(p);
            if (released(p, cid)) return;
            remote_state_changed(p);
        } else {
            remote_state_changed(p);
            if (released(p, cid)) return;
            if (open_or_flushing(get(p, false, kState))) signals(p);
        }
        if (released(p, cid)) return;
    }
    const bool open = open_or_flushing(get(p, false, kState));
    // The remote has read data and so made room. A kick is looked at only when this flag did not
    // already lead to a write.
    if (open && get(p, true, kTailChanged) != 0) {
        put(p, true, kTailChanged, 0);
        if (p->hooks.write != nullptr) p->hooks.write(p);
    } else if (p->tx_kick && p->drain_kind != 0) {
        if (open) {
            p->tx_kick = 0;
            if (p->hooks.write != nullptr) p->hooks.write(p);
        } else if (p->hooks.drain != nullptr) {
            // While the channel is not open the drain hook gets the kick. It stays set here, so
            // the opening can still act on it.
            p->hooks.drain(p);
        }
    }
    if (released(p, cid)) return;
    // The state is read again because the write hook may have changed it. The flag is taken down
    // before the read, so data arriving meanwhile raises it anew.
    if (open_or_flushing(get(p, false, kState)) && get(p, true, kHeadChanged) != 0) {
        put(p, true, kHeadChanged, 0);
        if (p->hooks.read != nullptr) p->hooks.read(p);
    }
}

// ---- control commands -------------------------------------------------------------------

namespace {

void set_signal(smd_port_info *p, field f, uint32_t v) {
    put(p, false, f, v);
    // The new value is stored first; notify_remote's barrier makes it visible before the flag.
    notify_remote(p, kStateChanged);
}

void store_cb(event_data_cb &slot, const smd_ioctl_param_type *param, uint32_t code, uint8_t now, uint32_t cid) {
    if (param == nullptr || param->event_data.cb == nullptr) ERR_FATAL_IN(kFile, cid, code, 0);
    {
        zvrt::MutexGuard lock(&g.lock);
        slot = {param->event_data.cb, param->event_data.data};
    }
    // Reports the present state at once, as signals only reports changes. The lock is released by
    // now, so the callback may issue controls itself.
    if (now) slot.cb(slot.data);
}

}  // namespace

// The commands common to the port kinds. Codes without a case, the GET codes of smd.h among them,
// end in the fatal default, so they have to be answered before this is called.
void control(smd_port_info *p, uint32_t code, smd_ioctl_param_type *param) {
    const uint32_t cid = p->cid;
    switch (code) {
    case SMD_IOCTL_CD_ASSERT: set_signal(p, kCd, 1); break;
    case SMD_IOCTL_CD_DEASSERT: set_signal(p, kCd, 0); break;
    case SMD_IOCTL_RI_ASSERT: set_signal(p, kRi, 1); break;
    case SMD_IOCTL_RI_DEASSERT: set_signal(p, kRi, 0); break;
    case SMD_IOCTL_ENABLE_DTR_EVENT:
        if (param == nullptr || param->event_cb == nullptr) ERR_FATAL_IN(kFile, cid, code, 0);
        {
            zvrt::MutexGuard lock(&g.lock);
            p->dtr_cb = param->event_cb;
        }
        // A signal that is already up would otherwise never show as a change.
        if (get(p, true, kDsr) != 0) p->dtr_cb();
        break;
    case SMD_IOCTL_DISABLE_DTR_EVENT: {
        zvrt::MutexGuard lock(&g.lock);
        p->dtr_cb = nullptr;
        break;
    }
    case SMD_IOCTL_INBOUND_FLOW_ENABLE:
        // Without inbound flow control the remote is not held back, and CTS stays as it is.
        if (!p->in_flow_active) break;
        set_signal(p, kCts, 1);
        if (open_or_flushing(get(p, false, kState))) {
            // Data left in the FIFO while the flow was off is read now.
            put(p, true, kHeadChanged, 1);
            smd_signal_channel(cid);
        }
        break;
    case SMD_IOCTL_INBOUND_FLOW_DISABLE:
        if (p->in_flow_active) set_signal(p, kCts, 0);
        break;
    case SMD_IOCTL_DSR_ASSERT: set_signal(p, kDsr, 1); break;
    case SMD_IOCTL_DSR_DEASSERT: set_signal(p, kDsr, 0); break;
    case SMD_IOCTL_SET_FLOW_CTL:
        if (param == nullptr) ERR_FATAL_IN(kFile, cid, code, 0);
        // A zero leaves that direction's mode unchanged. Mode 4 is the one that turns flow control
        // on.
        if (param->flow.tx_flow != 0) p->tx_flow_mode = param->flow.tx_flow;
        if (param->flow.rx_flow != 0) p->rx_flow_mode = param->flow.rx_flow;
        p->out_flow_active = p->tx_flow_mode == 4;
        if (p->rx_flow_mode == 4) {
            p->in_flow_active = 1;
        } else {
            p->in_flow_active = 0;
            // Raised when flow control ends, or the remote could stay held off by an earlier CTS
            // drop.
            set_signal(p, kCts, 1);
        }
        break;
    case SMD_IOCTL_SET_MAX_XFER:
        if (param == nullptr) ERR_FATAL_IN(kFile, cid, code, 0);
        // With a FIFO of 8192 bytes a request for 10000 becomes 8188.
        p->max_xfer = param->value < p->fifo_size - 4 ? param->value : p->fifo_size - 4;
        break;
    case SMD_IOCTL_NOP: break;
    case SMD_IOCTL_SET_XFRFLOW:
        if (param == nullptr) ERR_FATAL_IN(kFile, cid, code, 0);
        // 6 is the success code. A refusal is logged and the channel keeps its mode.
        if (smd_cid_set_mode(cid, smd_xfrflow_type(param->value)) != 6)
            MSG_LOG(MSG_LVL_ERROR, "SMD: channel 0x%x refused transfer mode %d", cid, param->value);
        break;
    // Called at once only when the remote's DSR is up, while the CD, RI and CTS events below are
    // reported at once in either state.
    case SMD_IOCTL_ENABLE_DTR_EVENT_EXT: store_cb(p->dtr_ext, param, code, get(p, true, kDsr) != 0, cid); break;
    case SMD_IOCTL_DISABLE_DTR_EVENT_EXT: {
        zvrt::MutexGuard lock(&g.lock);
        p->dtr_ext = {};
        break;
    }
    case SMD_IOCTL_ENABLE_CD_EVENT_EXT: store_cb(p->cd_cb, param, code, 1, cid); break;
    case SMD_IOCTL_DISABLE_CD_EVENT_EXT: {
        zvrt::MutexGuard lock(&g.lock);
        p->cd_cb = {};
        break;
    }
    case SMD_IOCTL_ENABLE_RI_EVENT_EXT: store_cb(p->ri_cb, param, code, 1, cid); break;
    case SMD_IOCTL_DISABLE_RI_EVENT_EXT: {
        zvrt::MutexGuard lock(&g.lock);
        p->ri_cb = {};
        break;
    }
    case SMD_IOCTL_SET_DRAIN_KIND:
        if (param == nullptr) ERR_FATAL_IN(kFile, cid, code, 0);
        p->drain_kind = uint8_t(param->value);
        break;
    case SMD_IOCTL_SET_FULL_RX_BUFFERS:
        if (param == nullptr) ERR_FATAL_IN(kFile, cid, code, 0);
        // Framed mode needs the option at 1, as set below, so a change is ignored while it is on.
        if (p->packet_mode != SMD_PACKET_MODE_FRAMED) p->packet_option = uint8_t(param->value);
        break;
    case SMD_IOCTL_SET_PACKET_MODE: {
        if (param == nullptr || param->value > 2) ERR_FATAL_IN(kFile, cid, code, param ? param->value : 0);
        const uint8_t mode = uint8_t(param->value);
        if (mode == SMD_PACKET_MODE_FRAMED) p->packet_option = 1;
        // The framing is switched only on a real change; setting the same mode again does not
        // disturb a transfer.
        if (mode != p->packet_mode) {
            p->packet_mode = mode;
            packet_framing_switch(p, mode);
        }
        break;
    }
    case SMD_IOCTL_TAKE_TX_BUFFER:
    case SMD_IOCTL_TAKE_RX_BUFFER: {
        if (param == nullptr || param->take.cb == nullptr) ERR_FATAL_IN(kFile, cid, code, 0);
        uint32_t (*hook)(smd_port_info *) = code == SMD_IOCTL_TAKE_TX_BUFFER ? p->hooks.take_tx : p->hooks.take_rx;
        // The callback runs even when the port kind has no such hook, with 0 bytes.
        param->take.cb(param->take.data, hook != nullptr ? hook(p) : 0);
        break;
    }
    case SMD_IOCTL_ENABLE_CTS_EVENT_EXT: store_cb(p->cts_cb, param, code, 1, cid); break;
    case SMD_IOCTL_DISABLE_CTS_EVENT_EXT: {
        zvrt::MutexGuard lock(&g.lock);
        p->cts_cb = {};
        break;
    }
    case SMD_IOCTL_SET_NOTIFY:
        if (param == nullptr) ERR_FATAL_IN(kFile, cid, code, 0);
        // A null callback is accepted here, unlike in the event commands.
        p->mem.notify = param->notify.cb;
        p->mem.notify_data = param->notify.data;
        break;
    default: ERR_FATAL_IN(kFile, cid, code, 0);
    }
}

// ---- bring-up ----------------------------------------------------------------------------

void close_stale_channels() {
    // Takes down what an earlier run of this processor left open, so the remotes see those
    // channels close. Host 0 is this processor and is skipped.
    for (uint32_t host = 1; host < kHosts; ++host) {
        if (g.tables[host] == nullptr) continue;
        auto *t = reinterpret_cast<table_entry *>(g.tables[host]);
        bool cleared = false;
        for (uint32_t i = 0; i < kTableEntries; ++i) {
            if (!used(t[i])) continue;
            const uint32_t edge = shm_load(t[i].type) & 0xFF;
            if (edge >= SMD_EDGE_COUNT) continue;
            const edge_hosts e = kEdges[edge];
            // Hosts may share one table, so an entry counts only if its edge joins this processor
            // with the host being looked at.
            const bool ours = (e.first == 0 && e.second == host) || (e.second == 0 && e.first == host);
            if (!ours) continue;
            smem_request r = {uint16_t(host), uint16_t(kControlItemBase + i), 0, nullptr, SMEM_FLAG_DEFAULT};
            // An entry whose control item is absent has no record to clear.
            if (smem_get_addr_ex(&r) != SMEM_OK || r.addr == nullptr) continue;
            const bool word = host == SMD_HOST_RPM;
            if (r.size < 2 * (word ? kWordRecord : kByteRecord)) continue;
            // clear_stale stands on the left of the ||, so it runs for each entry even after one
            // has been cleared.
            cleared = clear_stale(static_cast<uint8_t *>(r.addr), word, e.first == 0) || cleared;
        }
        // One interrupt per host is enough, as the flags are already raised in the records.
        if (cleared) {
            dmb();
            smd_send_interrupt(host);
        }
    }
}

}  // namespace smd
