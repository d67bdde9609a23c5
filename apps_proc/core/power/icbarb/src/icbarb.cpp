// The bus arbiter "/icb/arbiter": bandwidth votes per master-slave pair,
// summed along each route into node totals, bus-clock votes and the bus
// configuration's updates (local quality of service, remote votes).
#include <string.h>

#include <initializer_list>

#include "icb_config.h"
#include "icb_internal.h"
#include "../testing/icbarb_testing.h"
#include "icbarb.h"
#include "memheap.h"
#include "npa.h"
#include "npa_resource.h"
#include "ulog_core.h"
#include "ulog_front.h"

namespace {

constexpr uint32_t kWords = 8;      // one request: eight 32-bit words
constexpr uint32_t kStatusInvalid = 2;
constexpr uint32_t kRefusedRoute = 4;
constexpr uint32_t kRefusedMemory = 6;
constexpr uint32_t kClasses = 3;
constexpr uint32_t kLogSize = 0;

// What one client currently asks of one pair. Each node along the pair's route holds a pointer to
// it, so it must leave those lists before its memory goes.
struct Record {
    uint64_t ib;
    uint64_t ab;
    npa_client *client;
    npa_client_type type;
    uint32_t latency;
};

struct Pair {
    uint32_t master;
    uint32_t slave;
    const icb_route *route;
};

// One allocation holds this header, then the pairs, then the records. An invalid request leaves
// its mark in status, which icbarb_issue_request reads and clears.
struct ClientData {
    uint32_t count;
    uint32_t status;
    uint32_t requests, completes;   // for diagnosis
    Pair *pairs;
    Record *records;
};

// One master or slave port with everything asked of it. The averages in ab are running sums that
// issue adjusts by difference, while peaks are searched afresh in records, since a maximum cannot
// be undone by subtraction. The need is the outcome of the last vote_clocks.
struct Node {
    bool master;
    uint32_t id;
    const char *name;
    const icb_bus_def *bus;
    Record **records;
    uint32_t count, capacity;
    uint64_t ab[kClasses];
    uint64_t need;
    npa_client_handle clocks[kClasses];   // required, suppressible, suppressible2
    Node *next_queued;
    bool queued;
    bool latency_queued;
    icbarb_notification *notifications;   // threshold watches on the node
};

// A request passes through here in steps: arbiter_update sets current, issue adjusts the sums and
// queues the nodes touched, and commit empties the queue into clock votes and bus updates. Outside
// a request, current is null and the queue is empty.
struct Arbiter {
    icb::Tables t;
    Node *masters;
    Node *slaves;
    Node *queue;                 // newest first
    npa_resource *resource;
    npa_client *current;         // the client whose request is committed
    ulog_handle log;
};
Arbiter g;

uint64_t ceil_div(uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

// The class indexes Node::ab and Node::clocks alike. A type that is not one of the two
// suppressible ones counts as required.
uint32_t class_of(npa_client_type type) {
    if (type == NPA_CLIENT_SUPPRESSIBLE_VECTOR) return 1;
    if (type == NPA_CLIENT_SUPPRESSIBLE2_VECTOR) return 2;
    return 0;
}

Node *find_node(Node *nodes, uint32_t count, uint32_t id) {
    for (uint32_t i = 0; i < count; ++i)
        if (nodes[i].id == id) return &nodes[i];
    return nullptr;
}
Node *master_node(uint32_t id) { return find_node(g.masters, g.t.master_count, id); }
Node *slave_node(uint32_t id) { return find_node(g.slaves, g.t.slave_count, id); }

// Grows the list ten entries at a time; if that fails, the old list and its capacity stay valid.
// An unknown node also returns false, which makes arbiter_create refuse the client.
bool add_record(Node *n, Record *r) {
    if (n == nullptr) return false;
    if (n->count == n->capacity) {
        auto **grown = static_cast<Record **>(sys_realloc(n->records, (n->capacity + 10) * sizeof(Record *)));
        if (grown == nullptr) return false;
        n->records = grown;
        n->capacity += 10;
    }
    n->records[n->count++] = r;
    return true;
}

void remove_record(Node *n, const Record *r) {
    if (n == nullptr) return;
    for (uint32_t i = 0; i < n->count; ++i) {
        if (n->records[i] != r) continue;
        // The last entry fills the gap, so the order of records is not kept. One call takes out
        // one entry, matching one add_record per hop.
        n->records[i] = n->records[--n->count];
        return;
    }
}

// Peak, average and latency of one request; false for an invalid one.
bool convert(const uint32_t *w, uint64_t &ib, uint64_t &ab, uint32_t &latency) {
    const uint64_t value = uint64_t(w[2]) | uint64_t(w[3]) << 32;
    latency = 0;
    switch (w[0]) {
    // An amount with two times in microseconds, w[4] for the peak and w[5] for the average, scaled
    // to a second: 3000 with times 2 and 1000 gives a peak of 1,500,000,000 and an average of
    // 3,000,000.
    case 0: case 3: case 6:
        if (w[4] == 0 || w[5] == 0) return false;
        ib = value == 0 ? 0 : ceil_div(value, w[4]) * 1000000;
        ab = value == 0 ? 0 : ceil_div(value, w[5]) * 1000000;
        if (w[0] == 6) latency = w[6];
        return true;
    case 1: case 4: case 7:
        ib = value;
        // The average is a percentage of the peak: 1000 at 30 gives 300. The division comes first
        // and rounds up.
        ab = ceil_div(value, 100) * w[4];
        if (w[0] == 7) latency = w[5];
        return true;
    case 2: case 5: case 8:
        ib = value;
        ab = uint64_t(w[4]) | uint64_t(w[5]) << 32;
        if (w[0] == 8) latency = w[6];
        return true;
    default:
        return false;
    }
}

// A node stands in the queue once however many pairs touch it, so commit updates it after all of
// them are summed.
void enqueue(Node *n) {
    if (n == nullptr || n->queued) return;
    n->queued = true;
    n->next_queued = g.queue;
    g.queue = n;
}

uint32_t percent_for(const icb_bus_def &b, uint64_t average) {
    if (b.pct_mode == 1) return b.pct_average;
    if (b.pct_mode != 2 || b.pct_table == nullptr || b.pct_average == 0) return 100;
    const uint64_t mbps = ceil_div(average, 1000000);
    // In mode 2 pct_average is the number of rows, and the first row whose threshold reaches the
    // average wins, so rows must rise. With thresholds 1000 and 2000, an average of 1,500,000,000
    // takes the second row; above 2000 the last row still applies.
    for (uint32_t i = 0; i < b.pct_average; ++i)
        if (b.pct_table[i].threshold_mbps >= mbps) return b.pct_table[i].percent;
    return b.pct_table[b.pct_average - 1].percent;
}

// The node's need and its bus-clock votes, largest class first.
void vote_clocks(Node *n, const uint64_t ib_in[kClasses]) {
    const icb_bus_def *b = n->bus;
    const uint64_t p = b != nullptr && b->ports != 0 ? b->ports : 1;
    // A class with an average of its own asks for the sum down to the required class, and one
    // without asks for 0: averages of 300, 0 and 200 become 300, 0 and 500.
    uint64_t a[kClasses] = {n->ab[0], n->ab[1] != 0 ? n->ab[0] + n->ab[1] : 0,
                            n->ab[2] != 0 ? n->ab[0] + n->ab[1] + n->ab[2] : 0};
    uint64_t ib[kClasses] = {ib_in[0], ib_in[1], ib_in[2]};
    uint64_t amax = 0, ibmax = 0;
    for (uint32_t k = 0; k < kClasses; ++k) {
        if (a[k] > amax) amax = a[k];
        if (ib[k] > ibmax) ibmax = ib[k];
    }
    // Taken before the percentages and before the early return below, so nodes without a clock
    // have a need too. With the 500 above over 2 ports and a peak of 200, it is 250.
    n->need = ibmax > ceil_div(amax, p) ? ibmax : ceil_div(amax, p);
    const uint32_t mode = b != nullptr ? b->pct_mode : 0;
    for (uint32_t k = 0; k < kClasses; ++k) {
        if (mode == 0) {
            a[k] = ceil_div(a[k], p);
        } else {
            // The percentage raises or lowers the average before it is spread over the ports,
            // while the peak is divided by its own: an average of 1000 at 150 percent on 2 ports
            // gives 750, a peak of 800 at 80 percent gives 1000.
            a[k] = ceil_div(ceil_div(a[k] * percent_for(*b, a[k]), 100), p);
            if (b->pct_peak != 0) ib[k] = ceil_div(ib[k] * 100, b->pct_peak);
        }
    }
    if (b == nullptr || b->clock == nullptr || b->divisor == 0) return;
    uint32_t order[kClasses] = {0, 1, 2};
    uint64_t need[kClasses];
    for (uint32_t k = 0; k < kClasses; ++k) need[k] = ib[k] > a[k] ? ib[k] : a[k];
    // Insertion sort, largest need first; equal needs keep class order. When a demand moves from
    // one class to another, the clock thus sees the new vote rise before the old one falls.
    for (uint32_t i = 1; i < kClasses; ++i)
        for (uint32_t j = i; j > 0 && need[order[j]] > need[order[j - 1]]; --j) {
            const uint32_t t = order[j];
            order[j] = order[j - 1];
            order[j - 1] = t;
        }
    // A positive divisor is multiplied by 1000 to reach kHz: a need of 800,000,000 with divisor 8
    // gives 100000 kHz. A negative one has its top bit removed and is used as it stands, which
    // allows fractions: 2500 acts like 2.5.
    const uint64_t divisor = b->divisor < 0 ? uint64_t(uint32_t(b->divisor) & 0x7FFFFFFFu) : uint64_t(b->divisor) * 1000;
    for (uint32_t k : order) {
        npa_client_handle c = n->clocks[k];
        if (c == nullptr) continue;
        const uint64_t khz = ceil_div(need[k], divisor);
        // The clock request inherits the client's attributes, except the type-change mark: that
        // belongs to the arbiter's client, and the clock clients keep their types.
        if (g.current != nullptr) npa_set_request_attribute(c, g.current->request_attr & ~NPA_REQUEST_CHANGED_TYPE);
        npa_issue_scalar_request(c, khz > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(khz));
    }
}

int next_wake() { return g.current != nullptr && (g.current->request_attr & NPA_REQUEST_NEXT_AWAKE) ? 1 : 0; }

void check_notifications(Node *n);

void update_node(Node *n) {
    check_notifications(n);
    uint64_t ib[kClasses] = {};
    for (uint32_t i = 0; i < n->count; ++i) {
        const Record *r = n->records[i];
        const uint32_t k = class_of(r->type);
        // The highest peak of each class; peaks do not add up as averages do.
        if (r->ib > ib[k]) ib[k] = r->ib;
    }
    const uint64_t total = n->ab[0] + n->ab[1] + n->ab[2];
    if (!n->master) icb_slave_update(n->id, total, n->ab[0] + n->ab[1], n->ab[0], next_wake());
    vote_clocks(n, ib);
    // Masters report after vote_clocks because they pass on the need it has just computed. Slaves
    // do not pass the need and report before it.
    if (n->master) icb_master_update(n->id, n->need, total, n->ab[0] + n->ab[1], n->ab[0], next_wake());
}

// Finds the tightest latency over three nested groups: all records, those without suppressible2,
// and the required ones. Zero means no demand and is passed over: required 500 and suppressible2
// 200 give 200, 500 and 500.
void update_latency(Node *n) {
    uint32_t all = 0, vectors = 0, required = 0;
    const auto lower = [](uint32_t &at, uint32_t v) {
        if (v != 0 && (at == 0 || v < at)) at = v;
    };
    for (uint32_t i = 0; i < n->count; ++i) {
        const Record *r = n->records[i];
        lower(all, r->latency);
        if (r->type != NPA_CLIENT_SUPPRESSIBLE2_VECTOR) lower(vectors, r->latency);
        if (r->type == NPA_CLIENT_VECTOR) lower(required, r->latency);
    }
    icb_master_latency_update(n->id, all, vectors, required, next_wake());
}

void commit() {
    while (Node *n = g.queue) {
        g.queue = n->next_queued;
        // The node is taken off the queue completely before its update. Being newest first, one
        // pair's route is worked from the last slave back to the first master.
        n->queued = false;
        n->next_queued = nullptr;
        if (n->latency_queued) {
            n->latency_queued = false;
            if (icb_master_has_latency(n->id)) update_latency(n);
        }
        update_node(n);
    }
}

// One pair's new request against its old one, hop by hop.
void issue(ClientData *d, uint32_t i, const Record &now, bool type_changed) {
    Record &old = d->records[i];
    const Pair &p = d->pairs[i];
    for (uint32_t h = 0; h < p.route->hop_count; ++h) {
        Node *m = master_node(p.route->hops[h].master);
        Node *s = slave_node(p.route->hops[h].slave);
        // Latency concerns the first hop's master alone. A type change counts as a new latency,
        // since update_latency groups the records by type.
        if (h == 0 && m != nullptr && (now.latency != old.latency || type_changed)) {
            ulog_realtime_printf(g.log, 2, "Issue Master Latency Request (MID: %d) (Latency: 0x%4d)", m->id, now.latency);
            m->latency_queued = true;
            enqueue(m);
        }
        if (now.ib == old.ib && now.ab == old.ab && !type_changed) continue;
        enqueue(m);
        enqueue(s);
        ulog_realtime_printf(g.log, 4, "Issue Pair Request (MID: %d, SID: %d) (request: Ib: 0x%08x Ab: 0x%08x)",
                             p.master, p.slave, uint32_t(now.ib), uint32_t(now.ab));
        for (Node *n : {m, s}) {
            if (n == nullptr) continue;
            // The old average leaves the class it was counted in, which after a type change
            // differs from the new one. The record must therefore still hold the old values when
            // issue runs.
            n->ab[class_of(old.type)] -= old.ab;
            n->ab[class_of(now.type)] += now.ab;
        }
    }
}

npa_resource_state arbiter_update(npa_resource *, npa_client *c) {
    auto *d = static_cast<ClientData *>(c->resource_data);
    if (d == nullptr) return 0;
    const npa_work_request &w = NPA_PENDING_REQUEST(c);
    const auto *words = reinterpret_cast<const uint32_t *>(w.pointer);
    // A vector too short for one request, or none at all, is a completion: every pair falls back
    // to zero.
    const bool completion = w.state < kWords || words == nullptr;
    const bool type_changed = (c->request_attr & NPA_REQUEST_CHANGED_TYPE) != 0;
    Record now[64];
    // arbiter_create refuses more than 64 pairs, so the array on the stack holds them all.
    const uint32_t count = d->count < 64 ? d->count : 64;
    bool valid = true;
    for (uint32_t i = 0; i < count; ++i) {
        now[i] = Record{0, 0, c, c->type, 0};
        if (completion) continue;
        if (w.state < (i + 1) * kWords || !convert(words + i * kWords, now[i].ib, now[i].ab, now[i].latency)) valid = false;
    }
    if (!valid) {
        d->status = kStatusInvalid;
        // One bad request voids the whole vector: all pairs drop to zero, those already converted
        // included, and the earlier votes do not stay in force.
        for (uint32_t i = 0; i < count; ++i) now[i] = Record{0, 0, c, c->type, 0};
    }
    if (completion) ++d->completes;
    else ++d->requests;
    g.current = c;
    for (uint32_t i = 0; i < count; ++i) {
        issue(d, i, now[i], type_changed);
        // Stored after issue, which needs the old values for its differences, and before commit,
        // which searches the records for peaks and latencies.
        d->records[i] = now[i];
    }
    commit();
    icb_barrier((c->request_attr & NPA_REQUEST_FIRE_AND_FORGET) == 0);
    g.current = nullptr;
    return 0;
}

unsigned int arbiter_create(npa_client *c, unsigned int value, void *pointer) {
    // The value is a length in words, as icbarb_create_client passes it: 24 means 3 pairs.
    const uint32_t count = value / kWords;
    const auto *pairs = static_cast<const icbarb_master_slave *>(pointer);
    if (count == 0 || pairs == nullptr || count > 64) return kRefusedRoute;
    auto *d = static_cast<ClientData *>(sys_calloc(1, sizeof(ClientData) + count * (sizeof(Pair) + sizeof(Record))));
    if (d == nullptr) return kRefusedMemory;
    d->count = count;
    d->pairs = reinterpret_cast<Pair *>(d + 1);
    d->records = reinterpret_cast<Record *>(d->pairs + count);
    // All pairs and zero records are filled in before any is attached, so the undo below can read
    // every route.
    for (uint32_t i = 0; i < count; ++i) {
        d->pairs[i] = Pair{pairs[i].master, pairs[i].slave, icb::find_route(g.t, pairs[i].master, pairs[i].slave)};
        d->records[i] = Record{0, 0, c, c->type, 0};
    }
    uint32_t refused = 0;
    uint32_t done = 0;
    for (; done < count && refused == 0; ++done) {
        const Pair &p = d->pairs[done];
        if (p.route == nullptr) {
            refused = kRefusedRoute;
            break;
        }
        for (uint32_t h = 0; h < p.route->hop_count && refused == 0; ++h) {
            if (!add_record(master_node(p.route->hops[h].master), &d->records[done]) ||
                !add_record(slave_node(p.route->hops[h].slave), &d->records[done]))
                refused = kRefusedRoute;
        }
    }
    if (refused != 0) {
        // Undoes what was attached, including the pair that failed halfway. The range may reach
        // one pair too far and hops never attached, which is harmless because remove_record passes
        // over a record it does not find.
        for (uint32_t i = 0; i <= done && i < count; ++i) {
            if (d->pairs[i].route == nullptr) continue;
            for (uint32_t h = 0; h < d->pairs[i].route->hop_count; ++h) {
                remove_record(master_node(d->pairs[i].route->hops[h].master), &d->records[i]);
                remove_record(slave_node(d->pairs[i].route->hops[h].slave), &d->records[i]);
            }
        }
        sys_free(d);
        return refused;
    }
    c->resource_data = d;
    return 0;
}

void arbiter_destroy(npa_client *c) {
    auto *d = static_cast<ClientData *>(c->resource_data);
    if (d == nullptr) return;
    // The nodes' lists point into this block, so each hop gives up its entry before the block is
    // freed. The routes cannot be null here, as arbiter_create refuses such a client.
    for (uint32_t i = 0; i < d->count; ++i)
        for (uint32_t h = 0; h < d->pairs[i].route->hop_count; ++h) {
            remove_record(master_node(d->pairs[i].route->hops[h].master), &d->records[i]);
            remove_record(slave_node(d->pairs[i].route->hops[h].slave), &d->records[i]);
        }
    c->resource_data = nullptr;
    sys_free(d);
}

// The client types accepted here are the ones class_of sorts into classes; another type added here
// would count as required.
const npa_resource_plugin kArbiterPlugin = {
    arbiter_update, NPA_CLIENT_VECTOR | NPA_CLIENT_SUPPRESSIBLE_VECTOR | NPA_CLIENT_SUPPRESSIBLE2_VECTOR,
    nullptr, arbiter_destroy, arbiter_create, nullptr};

// The node's own driver changes nothing; the work of a request is done in arbiter_update.
npa_resource_state keep_state(npa_resource *r, npa_client *, npa_resource_state) { return r->active_state; }

// Clients may change type while they hold votes, which is why arbiter_update looks for the
// type-change attribute and issue moves averages between classes.
npa_resource_definition g_arbiter_res = {"/icb/arbiter", "Arbitration Request", 0xFFFFFFFFu, &kArbiterPlugin,
                                         NPA_RESOURCE_DRIVER_UNCONDITIONAL | NPA_RESOURCE_INTERPROCESS_ACCESS_ALLOWED |
                                             NPA_RESOURCE_ALLOW_CLIENT_TYPE_CHANGE,
                                         nullptr, nullptr, nullptr, nullptr};
// clocks_ready defines the first of these names once the clock clients exist, which holds the
// arbiter back until votes have somewhere to go.
npa_node_dependency g_arbiter_deps[] = {{"/bus/masters/inited", NPA_NO_CLIENT, nullptr},
                                        {"/bus/axicfg/inited", NPA_NO_CLIENT, nullptr},
                                        {"/protocol/rpm/rpm", NPA_NO_CLIENT, nullptr}};
npa_node_definition g_arbiter_node = {"/icb/arbiter", keep_state, 0, nullptr, 3, g_arbiter_deps, 1, &g_arbiter_res};

void arbiter_created(void *, unsigned int, void *, unsigned int) {
    // Notifications and queries refuse to work while this is null, that is, until the resource has
    // been created.
    g.resource = npa_find_created_resource("/icb/arbiter");
    icb_config_restore();
}

// The handles follow the order of class_of. A node without a bus clock keeps null handles and
// casts no votes.
void make_clients(Node &n) {
    if (n.bus == nullptr || n.bus->clock == nullptr) return;
    n.clocks[0] = npa_create_sync_client(n.bus->clock, n.name, NPA_CLIENT_REQUIRED);
    n.clocks[1] = npa_create_sync_client(n.bus->clock, n.name, NPA_CLIENT_SUPPRESSIBLE);
    n.clocks[2] = npa_create_sync_client(n.bus->clock, n.name, NPA_CLIENT_SUPPRESSIBLE2);
}

void clocks_ready(void *, unsigned int, void *, unsigned int) {
    for (uint32_t i = 0; i < g.t.master_count; ++i) make_clients(g.masters[i]);
    for (uint32_t i = 0; i < g.t.slave_count; ++i) make_clients(g.slaves[i]);
    npa_define_marker("/bus/masters/inited");
}

}  // namespace

// A threshold watch on one node.
struct icbarb_notification {
    icbarb_notify_selector sel;
    icbarb_notify_cb callback;
    void *context;
    // Null until arm has linked the watch for the first time.
    Node *node;
    icbarb_notify_status status;   // flags and the values last compared
    icbarb_notification *next;
};

namespace {

// The watched quantities, in the order of Values.
enum Quantity : uint32_t { kAverage, kPeak, kNeed, kQuantities };
using Values = uint64_t[kQuantities];

// The peak spans all classes. The need is the stored one, as left by the last vote_clocks.
void current_values(const Node *n, Values &v) {
    uint64_t peak = 0;
    for (uint32_t i = 0; i < n->count; ++i)
        if (n->records[i]->ib > peak) peak = n->records[i]->ib;
    v[kAverage] = n->ab[0] + n->ab[1] + n->ab[2];
    v[kPeak] = peak;
    v[kNeed] = n->need;
}

// The default covers peak and average together and leaves the need out.
bool watches(const icbarb_notify_selector &s, Quantity q) {
    switch (s.watch) {
    case ICBARB_WATCH_AVERAGE: return q == kAverage;
    case ICBARB_WATCH_PEAK: return q == kPeak;
    case ICBARB_WATCH_NEED: return q == kNeed;
    default: return q == kAverage || q == kPeak;
    }
}

const icbarb_threshold &threshold_of(const icbarb_notify_selector &s, Quantity q) {
    return q == kAverage ? s.average : q == kPeak ? s.peak : s.need;
}

void set_values(icbarb_notify_status &st, const Values &v) {
    st.average = v[kAverage];
    st.peak = v[kPeak];
    st.need = v[kNeed];
}

// Compares the node's values with the last ones; true when a flag rose.
bool compare(icbarb_notification &w, const Values &now) {
    const Values old = {w.status.average, w.status.peak, w.status.need};
    const bool both = w.sel.both_directions != 0;
    bool raised = false;
    for (uint32_t i = 0; i < kQuantities; ++i) {
        const auto q = static_cast<Quantity>(i);
        if (!watches(w.sel, q)) continue;
        const icbarb_threshold &t = threshold_of(w.sel, q);
        // By default the high mark watches for a fall and the low mark for a rise: with high at
        // 1000, going from 1200 to 900 counts, and with low at 100, going from 100 to 101 does.
        // both_directions adds the opposite crossings.
        const bool fell_below_high = old[q] >= t.high && now[q] < t.high;
        const bool rose_to_high = old[q] < t.high && now[q] >= t.high;
        const bool rose_above_low = old[q] <= t.low && now[q] > t.low;
        const bool fell_to_low = old[q] > t.low && now[q] <= t.low;
        // A raised flag stays up, and further crossings of that mark go unreported, until
        // icbarb_clear_notification or arm takes it down.
        if (w.status.high_crossed == 0 && (fell_below_high || (both && rose_to_high))) {
            w.status.high_crossed = 1;
            raised = true;
        }
        if (w.status.low_crossed == 0 && (rose_above_low || (both && fell_to_low))) {
            w.status.low_crossed = 1;
            raised = true;
        }
    }
    // Kept even when nothing was raised, so the next comparison starts from this update.
    set_values(w.status, now);
    return raised;
}

// At a node's update, before its new need: under the arbiter's node lock.
void check_notifications(Node *n) {
    if (n->notifications == nullptr) return;
    Values now;
    current_values(n, now);
    // The next pointer is read after the callback returns, so a callback must not free its watch
    // or move it to another node.
    for (icbarb_notification *w = n->notifications; w != nullptr; w = w->next) {
        if (!compare(*w, now)) continue;
        const icbarb_notify_status status = w->status;
        w->callback(w, &status, w->context);
    }
}

Node *selected_node(const icbarb_notify_selector *s) {
    if (s == nullptr || s->kind > ICBARB_NODE_SLAVE || s->watch > ICBARB_WATCH_PEAK_AND_AVERAGE ||
        s->both_directions > 1)
        return nullptr;
    return s->kind == ICBARB_NODE_MASTER ? master_node(s->id) : slave_node(s->id);
}

// Walks the links themselves, so the head of the list needs no special case. The watch's own node
// and next stay as they were; arm overwrites them.
void unlink(icbarb_notification *w) {
    for (icbarb_notification **at = &w->node->notifications; *at != nullptr; at = &(*at)->next) {
        if (*at != w) continue;
        *at = w->next;
        return;
    }
}

// Flags down, the node's values as old and new, the callback once (outside
// the lock, so that it may clear or update).
void arm(icbarb_notification *w, Node *n, const icbarb_notify_selector &s) {
    Values now;
    icbarb_notify_status status{};
    npa_resource_lock(g.resource);
    // A watch already on this node stays where it is; linking it again would tie the list into a
    // loop.
    if (w->node != n) {
        if (w->node != nullptr) unlink(w);
        w->node = n;
        w->next = n->notifications;
        n->notifications = w;
    }
    w->sel = s;
    // The present values become the starting point, so the first later update is not compared with
    // zeros.
    current_values(n, now);
    w->status = icbarb_notify_status{};
    set_values(w->status, now);
    // Copied under the lock because the callback runs after it is released.
    status = w->status;
    npa_resource_unlock(g.resource);
    w->callback(w, &status, w->context);
}

// The distinct clock resources of a client's routes, in the order met;
// false when there are more than fit.
bool route_clocks(const ClientData &d, const char **names, uint32_t capacity, uint32_t &count) {
    count = 0;
    const auto note = [&](const Node *n) {
        if (n == nullptr || n->bus == nullptr || n->bus->clock == nullptr) return true;
        // Clocks are compared by name, since several buses may name the same one.
        for (uint32_t i = 0; i < count; ++i)
            if (strcmp(names[i], n->bus->clock) == 0) return true;
        if (count == capacity) return false;
        names[count++] = n->bus->clock;
        return true;
    };
    for (uint32_t i = 0; i < d.count; ++i)
        for (uint32_t h = 0; h < d.pairs[i].route->hop_count; ++h)
            if (!note(master_node(d.pairs[i].route->hops[h].master)) ||
                !note(slave_node(d.pairs[i].route->hops[h].slave)))
                return false;
    return true;
}

}  // namespace

extern "C" {

void icbarb_init(void) {
    // Once per graph: a rebuilt graph (a test's new chip) needs it again.
    // A name waited for has a record without a node: that is no definition.
    const npa_resource *known = npa_find_resource(g_arbiter_res.name);
    if (known != nullptr && known->node != nullptr) return;
    g = Arbiter{};
    // The bus configuration is started before the nodes are built, as icb_config_bus is asked for
    // each node's bus below.
    icb_config_init();
    // Its size is the device's setting; none here, so the log stays empty
    // until someone sizes it.
    const ULogResult rc = ulog_core_log_create(&g.log, "ICB Arb Log", kLogSize, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS);
    if (rc != ULOG_SUCCESS && rc != ULOG_ERR_EXISTS) g.log = nullptr;
    if (!icb::load_tables(g.t)) return;   // incomplete: the arbiter never starts
    // One entry more than needed, so an empty table does not ask for zero bytes and a null result
    // means a failed allocation.
    g.masters = static_cast<Node *>(sys_calloc(g.t.master_count + 1, sizeof(Node)));
    g.slaves = static_cast<Node *>(sys_calloc(g.t.slave_count + 1, sizeof(Node)));
    if (g.masters == nullptr || g.slaves == nullptr) return;
    for (uint32_t i = 0; i < g.t.master_count; ++i) {
        const icb_master_def &m = g.t.masters[i];
        g.masters[i] = Node{};
        g.masters[i].master = true;
        g.masters[i].id = m.id;
        g.masters[i].name = m.name;
        g.masters[i].bus = icb_config_bus(m.bus);
    }
    for (uint32_t i = 0; i < g.t.slave_count; ++i) {
        const icb_slave_def &s = g.t.slaves[i];
        g.slaves[i] = Node{};
        g.slaves[i].id = s.id;
        g.slaves[i].name = s.name;
        g.slaves[i].bus = icb_config_bus(s.bus);
    }
    // With no clocks to wait for, the callback is called directly, so the marker the arbiter
    // depends on is defined either way.
    if (g.t.clock_count == 0) clocks_ready(nullptr, 0, nullptr, 0);
    else npa_resources_available(g.t.clocks, g.t.clock_count, clocks_ready, nullptr);
    static const npa_resource_state zero = 0;
    npa_define_node(&g_arbiter_node, &zero, arbiter_created, nullptr);
}

icbarb_client_handle icbarb_create_client(const char *name, const icbarb_master_slave *pairs, uint32_t count) {
    if (name == nullptr || pairs == nullptr || count == 0) return nullptr;
    // Clients start as suppressible vectors, class 1. The length is given in request words
    // although the pointer leads to pairs; arbiter_create turns it back into a pair count and
    // copies the ids.
    return reinterpret_cast<icbarb_client_handle>(npa_create_sync_client(
        "/icb/arbiter", name, NPA_CLIENT_SUPPRESSIBLE_VECTOR, count * kWords, const_cast<icbarb_master_slave *>(pairs)));
}

uint32_t icbarb_issue_request(icbarb_client_handle client, const icbarb_request *requests, uint32_t count) {
    auto *c = reinterpret_cast<npa_client *>(client);
    if (c == nullptr || requests == nullptr || c->resource_data == nullptr) return ICBARB_ERROR;
    auto *d = static_cast<ClientData *>(c->resource_data);
    // A request must cover all pairs of the client, in the order given at creation, since records
    // are matched by index.
    if (count != d->count) return ICBARB_ERROR_COUNT;
    npa_issue_vector_request(c, count * kWords,
                             reinterpret_cast<npa_resource_state *>(const_cast<icbarb_request *>(requests)));
    // Read once and cleared, so an invalid request is reported by its own call and not by the next
    // one. The client's votes are zero after such an error.
    const uint32_t status = d->status;
    d->status = 0;
    return status != 0 ? ICBARB_ERROR : ICBARB_OK;
}

void icbarb_complete_request(icbarb_client_handle client) {
    if (client != nullptr) npa_complete_request(reinterpret_cast<npa_client *>(client));
}

void icbarb_destroy_client(icbarb_client_handle client) {
    if (client != nullptr) npa_destroy_client(reinterpret_cast<npa_client *>(client));
}

icbarb_notify_handle icbarb_create_notification(const icbarb_notify_selector *selector, icbarb_notify_cb callback,
                                                void *context) {
    Node *n = g.resource != nullptr ? selected_node(selector) : nullptr;
    if (n == nullptr || callback == nullptr) return nullptr;
    auto *w = static_cast<icbarb_notification *>(sys_calloc(1, sizeof(icbarb_notification)));
    if (w == nullptr) return nullptr;
    w->callback = callback;
    w->context = context;
    // The callback runs once in here, before the caller has the handle; it receives the handle as
    // its first argument.
    arm(w, n, *selector);
    return w;
}

uint32_t icbarb_update_notification(icbarb_notify_handle w, const icbarb_notify_selector *selector) {
    Node *n = w != nullptr ? selected_node(selector) : nullptr;
    if (n == nullptr) return 0;
    arm(w, n, *selector);
    return 1;
}

void icbarb_destroy_notification(icbarb_notify_handle w) {
    if (w == nullptr || g.resource == nullptr) return;
    npa_resource_lock(g.resource);
    // Taken off the list under the lock, because a node update walks that list; after this no
    // update can reach the memory.
    unlink(w);
    npa_resource_unlock(g.resource);
    sys_free(w);
}

uint32_t icbarb_get_notification_status(icbarb_notify_handle w, icbarb_notify_status *status) {
    if (w == nullptr || status == nullptr || g.resource == nullptr) return 0;
    npa_resource_lock(g.resource);
    *status = w->status;
    npa_resource_unlock(g.resource);
    return 1;
}

uint32_t icbarb_clear_notification(icbarb_notify_handle w, uint32_t mask) {
    if (w == nullptr || g.resource == nullptr) return 0;
    npa_resource_lock(g.resource);
    // Lets the mark be reported again. The values last compared stay, so a crossing that has
    // already happened does not repeat.
    if (mask & ICBARB_NOTIFY_HIGH) w->status.high_crossed = 0;
    if (mask & ICBARB_NOTIFY_LOW) w->status.low_crossed = 0;
    npa_resource_unlock(g.resource);
    return 1;
}

uint32_t icbarb_query_info(icbarb_query *q) {
    if (q == nullptr || g.resource == nullptr) return ICBARB_ERROR;
    if (q->kind == ICBARB_QUERY_SLAVE_BUS) {
        const Node *n = slave_node(q->slave);
        if (n == nullptr || n->bus == nullptr) return ICBARB_ERROR;
        q->bus = n->bus;
        return ICBARB_OK;
    }
    auto *c = reinterpret_cast<npa_client *>(q->client);
    if (c == nullptr || c->resource_data == nullptr ||
        (q->kind != ICBARB_QUERY_CLOCK_COUNT && q->kind != ICBARB_QUERY_CLOCKS))
        return ICBARB_ERROR;
    const auto &d = *static_cast<const ClientData *>(c->resource_data);
    // Every hop's master and slave may bring a clock of its own.
    uint32_t hops = 0;
    for (uint32_t i = 0; i < d.count; ++i) hops += d.pairs[i].route->hop_count;
    // Room for two names per hop, the most the routes can yield, so route_clocks cannot run out.
    // The extra entry keeps the size above zero.
    auto **names = static_cast<const char **>(sys_calloc(2 * hops + 1, sizeof(const char *)));
    if (names == nullptr) return ICBARB_ERROR;
    npa_resource_lock(g.resource);
    uint32_t count = 0;
    route_clocks(d, names, 2 * hops, count);
    npa_resource_unlock(g.resource);
    uint32_t rc = ICBARB_OK;
    if (q->kind == ICBARB_QUERY_CLOCK_COUNT) {
        // The names query demands exactly this count, so a caller asks for it first and then sizes
        // its array.
        q->count = count;
    } else if (q->names == nullptr || q->count != count) {
        rc = ICBARB_ERROR;
    } else {
        // The strings belong to the bus definitions; freeing the temporary array leaves the copied
        // pointers valid.
        for (uint32_t i = 0; i < count; ++i) q->names[i] = names[i];
    }
    sys_free(names);
    return rc;
}

// ---- for tests ------------------------------------------------------------

int icbarb_testing_get(const char *name, icbarb_testing_client *out) {
    if (name == nullptr || out == nullptr || g.resource == nullptr) return -1;
    // Reports the first client of that name that has data, with the values of its first pair.
    for (npa_client *c = g.resource->clients; c != nullptr; c = c->next) {
        if (c->name == nullptr || strcmp(c->name, name) != 0 || c->resource_data == nullptr) continue;
        const auto *d = static_cast<const ClientData *>(c->resource_data);
        *out = icbarb_testing_client{1, d->count, {d->pairs[0].master, d->pairs[0].slave}, d->records[0].ib,
                                     d->records[0].ab, d->requests, d->completes};
        return 0;
    }
    return -1;
}

int icbarb_testing_node(int master, uint32_t id, uint64_t ab[3], uint64_t *need) {
    const Node *n = master ? master_node(id) : slave_node(id);
    if (n == nullptr) return -1;
    if (ab != nullptr)
        for (uint32_t k = 0; k < kClasses; ++k) ab[k] = n->ab[k];
    if (need != nullptr) *need = n->need;
    return 0;
}

// Counts nodes still waiting for an update; after a finished request it is 0, as commit empties
// the queue.
uint32_t icbarb_testing_queued(void) {
    uint32_t n = 0;
    for (const Node *q = g.queue; q != nullptr; q = q->next_queued) ++n;
    return n;
}

void icbarb_testing_use_tables(const icb_tables *t) { icb::use_tables(t); }

// Defines those awaited names that the resource check reports as absent, so the arbiter's
// dependencies can be met without their real providers, and then starts the arbiter.
void icbarb_testing_start(void) {
    static const char *const kWaited[] = {"/protocol/rpm/rpm", "/clk/pcnoc", "/clk/ddrbus"};
    for (const char *name : kWaited)
        if (npa_resource_exists(name) != 0) npa_define_marker(name);
    icbarb_init();
}

}  // extern "C"
