// The software-event tracer: clients, events, framing on stimulus ports,
// switching, the rate limiter.
#include "tracer.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "chipinfo.h"
#include "dal.h"
#include "hw_io.h"
#include "memheap.h"
#include "sim_cpu.h"
#include "swevent.h"
#include "tracer_internal.h"
#include "ulog_core.h"
#include "zvdss_control.h"
#include "zvdss_drivers.h"
#include "zvdss_hw.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace tracer {

// Turns client messages and event numbers into framed writes on STM stimulus ports. A message goes
// from tracer_data_write through the on flag, the client's entity bit and the rate limiter to
// write_message; events check the on flag and the event map and bypass the limiter. The control
// functions change the maps under g.mutex and then call settle, while the writers read the same
// state without the lock. tracer_init has to come first, since it makes the mutex and attaches the
// port device; tracer_ports_init then allocates the ports for events written without a client.
State g;

namespace {

// The only entities tracer_entity_control accepts; TRACER_ENTITY_ALL walks this list, not all 256
// bits of the map.
constexpr uint32_t kSwitchable[] = {0, 1, 11, 12, 13};
// Event n is bit n % 32 of word n / 32. The last word covers events 96 to 104, and 104 = 3 × 32 +
// 8 is the one tracer_simple writes. Bit 0 is clear, which keeps a plain popcount equal to the
// count tracer_event_control makes.
constexpr uint32_t kDefaultEvents[4] = {0x0003F800u, 0x007FC000u, 0x0001FFC0u, 0x000001FFu};
// Includes the terminator, so a formatted text of up to 131 characters needs no heap.
constexpr uint32_t kFormatArea = 132;

bool switchable(uint32_t entity) {
    for (uint32_t e : kSwitchable)
        if (e == entity) return true;
    return false;
}

// Does no range check: the caller keeps n inside its map. Event 35, for example, is bit 3 of word
// 1.
bool bit(const uint32_t *map, uint32_t n) { return (map[n / 32] >> (n % 32)) & 1u; }
// A plain read-modify-write, so callers hold g.mutex; otherwise two changes to the same word could
// lose one.
void set_bit(uint32_t *map, uint32_t n, bool on) {
    if (on)
        map[n / 32] |= 1u << (n % 32);
    else
        map[n / 32] &= ~(1u << (n % 32));
}

uint32_t popcount(const uint32_t *map, uint32_t words) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < words; ++i) n += uint32_t(__builtin_popcount(map[i]));
    return n;
}

bool anything_on() { return g.entity_count != 0 || g.event_count != 0; }

// After a change: the hardware goes off when the tracer is off or nothing is on.
void settle() {
    // Called with g.mutex held, after the flag or the maps have their new values.
    if (!g.on || !anything_on()) zvdss_trace_off();
}

// The channel of a write's options.
uint32_t data_channel(uint32_t options) {
    return ((options & TRACER_OPT_GUARANTEED) ? 0u : ZVDSS_SP_INVARIANT) |
           ((options & TRACER_OPT_TIMESTAMP) ? ZVDSS_SP_DATA_TS : ZVDSS_SP_DATA);
}
uint32_t marker_channel(uint32_t options) {
    return ((options & TRACER_OPT_GUARANTEED) ? 0u : ZVDSS_SP_INVARIANT) | ZVDSS_SP_DATA_MARKER;
}
uint32_t flag_channel(uint32_t options) {
    return ((options & TRACER_OPT_GUARANTEED) ? 0u : ZVDSS_SP_INVARIANT) |
           ((options & TRACER_OPT_TIMESTAMP) ? ZVDSS_SP_FLAG_TS : ZVDSS_SP_FLAG);
}

// The widest aligned accesses: a byte at an odd address, a half-word at one
// not 4-aligned, then words, then a half-word, then a byte.
void write_payload(uint32_t port, uint32_t options, const uint8_t *p, uint32_t n) {
    // Every access goes to the same port address; only the source pointer moves. Eight bytes from
    // an address ending in 1 go out as a byte, a half-word at 2, a word at 4 and a last byte.
    const uint32_t at = port + data_channel(options);
    if (n > 0 && (reinterpret_cast<uintptr_t>(p) & 1u)) {
        out_byte(at, *p);
        ++p;
        --n;
    }
    if (n >= 2 && (reinterpret_cast<uintptr_t>(p) & 2u)) {
        uint16_t h;
        memcpy(&h, p, 2);
        out_word(at, h);
        p += 2;
        n -= 2;
    }
    for (; n >= 4; p += 4, n -= 4) {
        uint32_t w;
        memcpy(&w, p, 4);
        out_dword(at, w);
    }
    if (n >= 2) {
        uint16_t h;
        memcpy(&h, p, 2);
        out_word(at, h);
        p += 2;
        n -= 2;
    }
    if (n == 1) out_byte(at, *p);
}

// Entity 0 is sent as bare payload. The others get a marker word before it and a flag after it, so
// the frame shows where a message begins and ends.
void write_message(const ClientEntry &e, uint32_t options, const uint8_t *data, uint32_t length) {
    if (e.entity == 0) {
        write_payload(e.port, options, data, length);
        return;
    }
    // Entity in bits 16 to 23, protocol in bits 24 to 31: entity 1 with protocol 1 gives
    // 0x01011010.
    out_dword(e.port + marker_channel(options), 0x00001010u | uint32_t(e.entity) << 16 | uint32_t(e.protocol) << 24);
    // The context fills the upper half and the lower half is zero: context 1234 (0x04D2) goes out
    // as 0x04D20000.
    if (e.entity == 1) out_dword(e.port + data_channel(options), uint32_t(e.context) << 16);
    write_payload(e.port, options, data, length);
    out_dword(e.port + flag_channel(options), 0);
}

// The whole event is one 32-bit write, so it needs no closing flag and no port of its own. Event
// 105 (0x69) becomes 0x6980.
void write_event(uint32_t port, uint32_t id) {
    out_dword(port + ZVDSS_SP_INVARIANT + ZVDSS_SP_DATA_MARKER_TS, id << 8 | 0x80u);
}

// The limiter: true when the bytes are dropped.
bool tracer_rate_drop(uint32_t bytes) {
    // With a limit of 1000, two writes of 600 bytes within a millisecond count 1200, and the
    // second is dropped though its bytes stay counted. The clock is read only once the count
    // passes the limit; if the window is at least a millisecond old by then, the write passes and
    // opens a new one.
    const uint32_t limit = g.rate.limit.load();
    if (limit == 0 || g.rate.ticks_per_ms == 0) return false;
    const uint32_t in_window = g.rate.bytes.fetch_add(bytes) + bytes;
    if (in_window <= limit) return false;
    const uint64_t now = sim_cpu_counter_read();
    if (now - g.rate.window_start.load() < g.rate.ticks_per_ms) return true;
    // The new window starts with this write already charged to it.
    g.rate.window_start = now;
    g.rate.bytes = bytes;
    return false;
}

uint32_t tracer_port_claim() {
    // More than three failures means that none of the four pool ports was allocated.
    if (g.pool_failed > 3) return 0;
    for (int i = 0; i < 4; ++i) {
        uint32_t index = g.pool_next.load();
        // Advances the shared index by one, modulo 4, so that callers start at different ports. A
        // failed exchange reloads index, and the loop tries again with the fresh value.
        while (!g.pool_next.compare_exchange_weak(index, (index + 1) % 4)) {
        }
        uint32_t expected = 0;
        // The 0 to 1 exchange is the claim itself: of several callers on one port a single one
        // wins, and the rest move to the next index.
        if (g.pool[index].in_use.compare_exchange_strong(expected, 1)) {
            const uint32_t n = g.pool_used.fetch_add(1) + 1;
            uint32_t m = g.pool_max.load();
            // Raises the high-water mark unless another caller has already stored a larger one.
            while (n > m && !g.pool_max.compare_exchange_weak(m, n)) {
            }
            return g.pool[index].port;
        }
    }
    return g.port_a;   // shared, not claimed
}

// An address that isn't in the pool is ignored. The count drops only if the port was still
// claimed, so a second release doesn't lower it twice.
void port_release(uint32_t port) {
    for (PoolPort &p : g.pool) {
        if (p.port == port && p.port != 0) {
            uint32_t one = 1;
            if (p.in_use.compare_exchange_strong(one, 0)) g.pool_used.fetch_sub(1);
            return;
        }
    }
}

bool config_marked(uint32_t bits) {
    if (g.config == nullptr) return false;
    // Reads the volatile word once, so the marker and the bits tested come from the same value.
    const uint32_t w = *g.config;
    return (w >> 16) == TRACER_CONFIG_MARKER && (w & bits) != 0;
}

}  // namespace

// ---- diagnostic table (tracer_diag.cpp) ------------------------------------------
void register_diag();

}  // namespace tracer

using namespace tracer;

namespace {

// ULog's trace-port transport writes through these.
int ulog_register(void **client, uint32_t entity, uint32_t protocol) {
    // A typed local stands in for the void pointer; a failed registration leaves it null, and so
    // the caller's *client as well.
    tracer_client_handle c = nullptr;
    const int r = tracer_client_register(&c, entity, protocol);
    *client = c;
    return r;
}
int ulog_unregister(void **client) {
    auto c = static_cast<tracer_client_handle>(*client);
    // Clears c only on success, so after a failure the caller still has its handle.
    const int r = tracer_client_unregister(&c);
    *client = c;
    return r;
}
int ulog_write(void *client, uint32_t options, uint32_t length, const void *data) {
    auto c = static_cast<tracer_client_handle>(client);
    // A text goes as it stands: a '%' in it must not fetch an argument.
    return length == 0 ? tracer_data_write(c, options, 0, "%s", data) : tracer_data_write(c, options, length, data);
}
constexpr ulog_tracer_ops kUlogOps = {ulog_register, ulog_unregister, ulog_write};

}  // namespace

extern "C" {

void tracer_init(void) {
    {
        // The mutex can't guard its own creation, so this short section runs under the interrupt
        // lock instead.
        zvrt::IntLock lock;
        if (!g.mutex_made) {
            zvrt_mutex_init(&g.mutex);
            g.mutex_made = true;
        }
    }
    zvrt::MutexGuard guard(&g.mutex);
    // initialised is set only after the port device is attached, so a call after a failed attach
    // runs the set-up again.
    if (g.initialised) return;
    g.on = false;
    memset(g.entities, 0, sizeof g.entities);
    g.entity_count = 0;
    memset(g.events, 0, sizeof g.events);
    g.event_count = 0;
    g.config = reinterpret_cast<volatile uint32_t *>(shared_imem_get_base());
    if (config_marked(TRACER_CONFIG_DEFAULT_EVENTS)) {
        memcpy(g.events, kDefaultEvents, sizeof g.events);
        g.event_count = popcount(g.events, 4);
        if (g.event_count != 0) g.on = true;
    }
    g.clients = nullptr;
    register_diag();
    g.rate.limit = 0;
    g.rate.bytes = 0;
    g.rate.window_start = sim_cpu_counter_read();
    // 19200 counts of the 19.2 MHz clock make one millisecond.
    g.rate.ticks_per_ms = 19200000u / 1000u;
    if (dal_device_attach_ex(nullptr, ZVDSS_DEVICE_ID_STM_PORTS, ZVDSS_INTERFACE_VERSION, &g.ports) == DAL_SUCCESS) {
        g.initialised = true;
        // The low layers' events (start-up, try/throw) come here from now on.
        swevent_set_writer(tracer_event_simple);
        ulog_core_set_tracer(&kUlogOps);
    }
}

// Needs the device handle from tracer_init. The event writers that use these ports test g.ready,
// which is set last, so they don't see a half-filled pool.
void tracer_ports_init(void) {
    zvrt::MutexGuard guard(&g.mutex);
    if (!g.initialised || g.ready) return;
    g.pool_next = 0;
    g.pool_used = 0;
    g.pool_max = 0;
    g.pool_failed = 0;
    if (zvdss_stm_alloc_port(g.ports, &g.port_a) != DAL_SUCCESS) return;
    // Both shared ports are needed: if the second fails, the first is given back and the tracer
    // stays not ready.
    if (zvdss_stm_alloc_port(g.ports, &g.port_b) != DAL_SUCCESS) {
        zvdss_stm_free_port(g.ports, g.port_a);
        g.port_a = 0;
        return;
    }
    for (PoolPort &p : g.pool) {
        p.in_use = 0;
        p.port = 0;
        if (zvdss_stm_alloc_port(g.ports, &p.port) != DAL_SUCCESS) {
            p.in_use = 1;   // never handed out
            p.port = 0;
            ++g.pool_failed;
        }
    }
    // One working pool port is enough, as tracer_port_claim skips the entries marked in use.
    g.ready = g.pool_failed <= 3;
}

// Client ports aren't touched; each is freed by its own tracer_client_unregister.
void tracer_ports_deinit(void) {
    zvrt::MutexGuard guard(&g.mutex);
    if (!g.ready) return;
    for (PoolPort &p : g.pool)
        if (p.port != 0) zvdss_stm_free_port(g.ports, p.port);
    zvdss_stm_free_port(g.ports, g.port_b);
    zvdss_stm_free_port(g.ports, g.port_a);
    g.port_a = g.port_b = 0;
    g.ready = false;
}

// The order matters: the ports need the attached device, and event 104 needs port_b. The event is
// written only if the tracer and its bit are on, as they are after the default events were loaded.
void tracer_simple(void) {
    tracer_init();
    if (g.initialised && !g.ready) tracer_ports_init();
    tracer_event_simple(104);
}

int tracer_client_register(tracer_client_handle *handle, uint32_t entity, uint32_t protocol) {
    if (handle == nullptr) return 1;
    *handle = nullptr;
    // Entity and protocol are stored in one byte each, which also keeps the entity inside the
    // 256-bit map that the writers index.
    if (entity == TRACER_ENTITY_EVENTS || entity > 255 || protocol > 255 || !g.mutex_made) return 1;
    zvrt::MutexGuard guard(&g.mutex);
    if (!g.initialised) return 1;
    // Node and entry share one zeroed block, with the entry right behind the node, so a single
    // sys_free releases both.
    auto *node = static_cast<tracer_client_node *>(sys_calloc(1, sizeof(tracer_client_node) + sizeof(ClientEntry)));
    if (node == nullptr) return 1;
    auto *e = reinterpret_cast<ClientEntry *>(node + 1);
    if (zvdss_stm_alloc_port(g.ports, &e->port) != DAL_SUCCESS) {
        sys_free(node);
        return 1;
    }
    e->entity = uint8_t(entity);
    e->protocol = uint8_t(protocol);
    // Only the low 16 bits of the thread id fit. Entity 1 is the only one whose context
    // write_message sends.
    e->context = entity == 1 ? uint16_t(reinterpret_cast<uintptr_t>(zvrt_thread_get_id())) : 0;
    node->entry = e;
    node->entry_size = sizeof(ClientEntry);
    node->prev = nullptr;
    node->next = g.clients;
    if (g.clients != nullptr) g.clients->prev = node;
    g.clients = node;
    *handle = node;
    return 0;
}

int tracer_client_unregister(tracer_client_handle *handle) {
    if (handle == nullptr || *handle == nullptr || !g.mutex_made) return 1;
    zvrt::MutexGuard guard(&g.mutex);
    tracer_client_node *node = *handle;
    // Only a node on the list is freed: a stale handle changes nothing.
    tracer_client_node *n = g.clients;
    while (n != nullptr && n != node) n = n->next;
    // Up to here the node has only been compared, not dereferenced, since a stale handle may point
    // to freed memory.
    if (n == nullptr) return 1;
    if (node->prev) node->prev->next = node->next;
    else g.clients = node->next;
    if (node->next) node->next->prev = node->prev;
    // The port address lies in the block freed next, so it has to be used first.
    zvdss_stm_free_port(g.ports, node->entry->port);
    sys_free(node);
    *handle = nullptr;
    return 0;
}

int tracer_client_set_context(tracer_client_handle handle, uint32_t id) {
    if (handle == nullptr) return 1;
    // Takes no lock and keeps the low 16 bits of id.
    handle->entry->context = uint16_t(id);
    return 0;
}

// A length of 0 means that data is a printf format for args; otherwise data is that many raw
// bytes. The result is 1 only for a null handle or a failed heap allocation. A message that is
// switched off or dropped by the limiter still returns 0.
int tracer_data_vwrite(tracer_client_handle handle, uint32_t options, uint32_t length, const void *data,
                       va_list args) {
    if (handle == nullptr) return 1;
    const ClientEntry &e = *handle->entry;
    if (!bit(g.entities, e.entity) || !g.on || !g.initialised) return 0;
    char area[kFormatArea];
    char *heap = nullptr;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    uint32_t n = length;
    if (length == 0) {
        if (data == nullptr) return 0;
        va_list again;
        // The first vsnprintf uses up args, so a possible second pass into the heap needs its own
        // copy.
        va_copy(again, args);
        const int need = vsnprintf(area, sizeof area, static_cast<const char *>(data), args);
        // A text that can't be formatted is sent as a single '!'.
        if (need < 0) {
            area[0] = '!';
            area[1] = '\0';
            n = 1;
        } else if (uint32_t(need) >= kFormatArea) {
            // need leaves out the terminator: 131 characters fit the stack area, while 132 take a
            // heap block of 133 bytes. The terminator isn't sent.
            heap = static_cast<char *>(sys_malloc(uint32_t(need) + 1));
            if (heap == nullptr) {
                va_end(again);
                return 1;
            }
            vsnprintf(heap, uint32_t(need) + 1, static_cast<const char *>(data), again);
            n = uint32_t(need);
        } else {
            n = uint32_t(need);
        }
        va_end(again);
        bytes = reinterpret_cast<const uint8_t *>(heap != nullptr ? heap : area);
    } else if (data == nullptr) {
        return 0;
    }
    // Only payload bytes are charged to the limiter, not the marker, context and flag words.
    if (!tracer_rate_drop(n)) write_message(e, options, bytes, n);
    sys_free(heap);
    return 0;
}

int tracer_data_write(tracer_client_handle handle, uint32_t options, uint32_t length, const void *data, ...) {
    va_list args;
    va_start(args, data);
    const int r = tracer_data_vwrite(handle, options, length, data, args);
    va_end(args);
    return r;
}

int tracer_event(tracer_client_handle handle, uint32_t event_id) {
    if (handle == nullptr) return 1;
    const ClientEntry &e = *handle->entry;
    // Needs the client's entity switched on as well as the event. The result is 0 whether or not
    // anything was written.
    if (g.on && g.initialised && bit(g.entities, e.entity) && event_id < TRACER_EVENT_ID_COUNT && bit(g.events, event_id))
        write_event(e.port, event_id);
    return 0;
}

int tracer_event_simple(uint32_t event_id) {
    // Takes no lock and returns 1 only when the event was written. All callers share port_b, which
    // works because write_event is a single access.
    if (!g.on || !g.initialised || !g.ready || g.port_b == 0 || event_id >= TRACER_EVENT_ID_COUNT ||
        !bit(g.events, event_id))
        return 0;
    write_event(g.port_b, event_id);
    return 1;
}

int tracer_event_simple_vargs(uint32_t event_id, uint32_t count, ...) {
    if (!g.on || !g.initialised || !g.ready || event_id >= TRACER_EVENT_ID_COUNT || !bit(g.events, event_id))
        return 0;
    // This frame takes several writes, so it gets a port of its own where one is free, to keep it
    // apart from other callers' frames.
    const uint32_t port = tracer_port_claim();
    if (port == 0) return 0;
    // The same value write_message would build for entity 2 and protocol 1.
    out_dword(port + ZVDSS_SP_INVARIANT + ZVDSS_SP_DATA_MARKER, 0x01021010u);
    out_dword(port + ZVDSS_SP_INVARIANT + ZVDSS_SP_DATA, event_id);
    va_list args;
    va_start(args, count);
    // Each argument is read as 32 bits, so callers have to pass exactly count values of that
    // width. With 1174 and 4112 the frame is five writes: marker, event, two values, flag.
    for (uint32_t i = 0; i < count; ++i) out_dword(port + ZVDSS_SP_INVARIANT + ZVDSS_SP_DATA, va_arg(args, uint32_t));
    va_end(args);
    out_dword(port + ZVDSS_SP_INVARIANT + ZVDSS_SP_FLAG_TS, 0);
    if (port != g.port_a) port_release(port);
    return 1;
}

int tracer_set_state(int on) {
    if (!g.mutex_made) return TRACER_RETURN_NOT_INITIALISED;
    zvrt::MutexGuard guard(&g.mutex);
    if (!g.initialised) return TRACER_RETURN_NOT_INITIALISED;
    int r = TRACER_RETURN_SUCCESS;
    if (on) {
        if (anything_on()) {
            // On failure g.on keeps its old value.
            if (zvdss_trace_on() != 0) return TRACER_RETURN_HW_FAILED;
        } else {
            r = TRACER_RETURN_NOT_TRACING;
        }
        // Set even when nothing is selected: the result is then TRACER_RETURN_NOT_TRACING, but the
        // next entity or event switched on starts the hardware.
        g.on = true;
    } else {
        // Cleared before the hardware goes off, so that writers, which don't take the lock, begin
        // turning back first.
        g.on = false;
        zvdss_trace_off();
    }
    settle();
    return r;
}

int tracer_entity_control(uint32_t entity, int on) {
    if (!g.mutex_made) return TRACER_RETURN_NOT_INITIALISED;
    zvrt::MutexGuard guard(&g.mutex);
    if (!g.initialised) return TRACER_RETURN_NOT_INITIALISED;
    if (entity != TRACER_ENTITY_ALL && !switchable(entity)) return TRACER_RETURN_BAD_ID;
    bool changed = false;
    for (uint32_t e : kSwitchable) {
        if (entity != TRACER_ENTITY_ALL && e != entity) continue;
        // One differing bit is enough: switching all on while some are already on still counts as
        // a change.
        if (bit(g.entities, e) != (on != 0)) changed = true;
    }
    if (!changed) return TRACER_RETURN_ALREADY;
    // The hardware comes first, so a failure leaves the map as it was.
    if (on && g.on && zvdss_trace_on() != 0) return TRACER_RETURN_HW_FAILED;
    for (uint32_t e : kSwitchable)
        if (entity == TRACER_ENTITY_ALL || e == entity) set_bit(g.entities, e, on != 0);
    g.entity_count = popcount(g.entities, 8);
    // TRACER_RETURN_NOT_TRACING doesn't undo anything: the new bits stay. Switching off the last
    // entity with no event on returns it too.
    const int r = g.on && anything_on() ? TRACER_RETURN_SUCCESS : TRACER_RETURN_NOT_TRACING;
    settle();
    return r;
}

int tracer_event_control(uint32_t event_id, int on) {
    if (!g.mutex_made) return TRACER_RETURN_NOT_INITIALISED;
    zvrt::MutexGuard guard(&g.mutex);
    if (!g.initialised) return TRACER_RETURN_NOT_INITIALISED;
    const bool all = event_id == TRACER_EVENT_ALL;
    if (!all && (event_id == 0 || event_id >= TRACER_EVENT_ID_COUNT)) return TRACER_RETURN_BAD_ID;
    if (all) {
        // Event 0 can't be switched and isn't counted, so all on means TRACER_EVENT_ID_COUNT - 1.
        if (on ? g.event_count == TRACER_EVENT_ID_COUNT - 1 : g.event_count == 0) return TRACER_RETURN_ALREADY;
    } else if (bit(g.events, event_id) == (on != 0)) {
        return TRACER_RETURN_ALREADY;
    }
    if (on && g.on && zvdss_trace_on() != 0) return TRACER_RETURN_HW_FAILED;
    if (all) {
        // Bit 0 keeps its value.
        const bool zero = bit(g.events, 0);
        for (uint32_t i = 1; i < TRACER_EVENT_ID_COUNT; ++i) set_bit(g.events, i, on != 0);
        set_bit(g.events, 0, zero);
        g.event_count = on ? TRACER_EVENT_ID_COUNT - 1 : 0;
    } else {
        set_bit(g.events, event_id, on != 0);
        g.event_count = popcount(g.events, 4) - (bit(g.events, 0) ? 1u : 0u);
    }
    const int r = g.on && anything_on() ? TRACER_RETURN_SUCCESS : TRACER_RETURN_NOT_TRACING;
    settle();
    return r;
}

int tracer_is_initialized(void) { return g.initialised ? 1 : 0; }
int tracer_output_ready(void) { return g.ready ? 1 : 0; }
int tracer_is_enabled(void) { return g.initialised && g.on ? 1 : 0; }
int tracer_entity_is_on(uint32_t entity) { return entity < 256 && bit(g.entities, entity) ? 1 : 0; }
int tracer_event_is_on(uint32_t event_id) { return event_id < TRACER_EVENT_ID_COUNT && bit(g.events, event_id) ? 1 : 0; }
uint32_t tracer_entity_count(void) { return g.entity_count; }
uint32_t tracer_event_count(void) { return g.event_count; }
uint32_t tracer_event_max(void) { return 128; }
int tracer_hw_is_on(void) { return zvdss_trace_is_on(); }

// The buffer has to hold the whole 32-byte map; a smaller one gets nothing and the result is -1.
int tracer_entity_bitmap_get(uint8_t *buffer, uint32_t size) {
    if (buffer == nullptr || size < sizeof g.entities) return -1;
    memcpy(buffer, g.entities, sizeof g.entities);
    return 0;
}

int tracer_event_bitmap_get(uint8_t *buffer, uint32_t index, uint32_t size) {
    if (buffer == nullptr) return -1;
    const auto *bytes = reinterpret_cast<const uint8_t *>(g.events);
    // The 64-bit product can't overflow. With size 32, index 0 gives the 16 map bytes and 16
    // zeros, and index 1 only zeros.
    const uint64_t from = uint64_t(index) * size;
    for (uint32_t i = 0; i < size; ++i) buffer[i] = from + i < sizeof g.events ? bytes[from + i] : 0;
    return 0;
}

int tracer_tag_get(char *buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return -1;
    const uint32_t len = sizeof TRACER_TAG - 1;
    // A buffer longer than the tag is padded with zeros. At exactly the tag's length or below, it
    // is filled completely and has no terminator.
    if (size > len) {
        memset(buffer, 0, size);
        memcpy(buffer, TRACER_TAG, len + 1);
    } else {
        memcpy(buffer, &TRACER_TAG[len - size], size);   // its last size characters
    }
    return 0;
}

// Only the low 16 bits of value are kept; the marker above them is what makes config_marked accept
// the word. Running state doesn't change here: tracer_init and the self-test read the word.
int tracer_config_word_set(uint32_t value) {
    if (g.config == nullptr || !g.initialised) return TRACER_RETURN_CONFIG_NONE;
    *g.config = TRACER_CONFIG_MARKER << 16 | (value & 0xFFFFu);
    return TRACER_RETURN_SUCCESS;
}

uint32_t tracer_rate_limit_get(void) { return g.rate.limit.load(); }
void tracer_rate_limit_set(uint32_t bytes_per_ms) {
    // Count and window start afresh, so bytes written under the old limit aren't charged to the
    // new one. A limit of 0 switches the limiter off.
    g.rate.limit = bytes_per_ms;
    g.rate.bytes = 0;
    g.rate.window_start = sim_cpu_counter_read();
}

// Mode 0 switches the tracer off and restores the default events, mode 1 leaves everything on, and
// other modes keep the state the test produced. A result of 0 says only that the client could be
// registered.
int tracer_self_test(uint32_t mode) {
    tracer_client_handle c = nullptr;
    if (tracer_client_register(&c, 1, 1) != 0) return 1;
    tracer_entity_control(1, 1);
    tracer_set_state(1);
    tracer_data_write(c, 2, 0, "Events enabled by default: %d", int(tracer_event_count()));
    tracer_data_write(c, 3, 0, "Hello, World!");
    tracer_client_set_context(c, 1234);
    tracer_data_write(c, 0, 0, "My thread 1234");
    // 105 and 106 lie just past the default events, which end at 104.
    tracer_event_control(105, 1);
    tracer_event_control(106, 1);
    tracer_data_write(c, 1, 0, "Events enabled for test: %d", int(tracer_event_count()));
    // Writes nothing: bit 0 is clear in the defaults, and tracer_event_control refuses event 0.
    tracer_event(c, 0);
    tracer_event(c, 105);
    tracer_event_simple(105);
    tracer_event_simple_vargs(105, 2, 1174u, 4112u);
    tracer_event_simple_vargs(106, 3, 1u, 2u, 3u);
    if (mode == 0) {
        // These two calls take the mutex themselves, so the guard for the event map starts after
        // them and ends with this branch, before the client is unregistered.
        tracer_set_state(0);
        tracer_entity_control(TRACER_ENTITY_ALL, 0);
        // The defaults back.
        zvrt::MutexGuard guard(&g.mutex);
        memset(g.events, 0, sizeof g.events);
        if (config_marked(TRACER_CONFIG_DEFAULT_EVENTS)) memcpy(g.events, kDefaultEvents, sizeof g.events);
        g.event_count = popcount(g.events, 4);
    } else if (mode == 1) {
        tracer_entity_control(TRACER_ENTITY_ALL, 1);
        tracer_event_control(TRACER_EVENT_ALL, 1);
        tracer_set_state(1);
    }
    tracer_client_unregister(&c);
    return 0;
}

}  // extern "C"
