// The service side's framework: its transport table and common messages,
// the registration of services on every transport, and their end.
#include <string.h>

#include <new>

#include "memheap.h"
#include "zvmi_csi_internal.h"

namespace zvmi_csi {

// Holds the one global record of transports, common hooks and services, and takes a service from
// registration to its end. Registration builds the service, opens it on a snapshot of the
// transport table and gives out a handle once at least one transport took its server, so
// transports have to be registered first. The end runs the other way: each transport is asked to
// close, and its report through zvmi_csi_xport_closed drops its clients, the last one freeing the
// service. Calls into the transports are made with the mutexes released, and where both are held
// service_mutex is taken before client_mutex.
framework g;

namespace {

// The request table sorted by message id, entries of one id in the order
// given (the first one serves).
zvmi_csi_req_entry *sorted_copy(const zvmi_csi_req_entry *table, uint16_t count) {
    // An empty table still gets room for one entry, so a null result means only that the heap is
    // exhausted.
    auto *copy = static_cast<zvmi_csi_req_entry *>(sys_malloc(sizeof(zvmi_csi_req_entry) * (count ? count : 1)));
    if (copy == nullptr) return nullptr;
    for (uint16_t i = 0; i < count; ++i) {
        // Insertion keeps equal ids in their order.
        uint16_t at = i;
        // The strict comparison stops behind an equal id: ids 2, 1, 2 become 1, 2, 2 with the
        // earlier 2 still in front.
        while (at > 0 && copy[at - 1].msg_id > table[i].msg_id) {
            copy[at] = copy[at - 1];
            --at;
        }
        copy[at] = table[i];
    }
    return copy;
}

// The service was built by placement new in heap memory, so its destructor is run by hand before
// the memory goes. The table is freed first because its pointer lives in the service. The service
// must be off the list by now.
void free_service(service *s) {
    if (s->req_table != nullptr) sys_free(s->req_table);
    s->~service();
    sys_free(s);
}

// Closes every transport record still open; each reports its close, maybe
// at once, and the last report frees the service: nothing of it is read
// once the first close is asked for.
void close_xports(service *s) {
    struct {
        const zvmi_csi_xport_ops *ops;
        void *handle;
    } todo[kMaxXports];
    uint32_t n = 0;
    {
        // Handles are moved out and cleared under the lock, so a second pass finds nothing to
        // close twice. The closes wait until the lock is released, because a report made at once
        // takes service_mutex itself.
        zvrt::MutexGuard held(&g.service_mutex);
        for (uint32_t i = 0; i < s->n_xports; ++i) {
            zvmi_csi_xport &x = s->xports[i];
            if (x.handle != nullptr) todo[n++] = {x.ops, x.handle};
            x.handle = nullptr;
        }
    }
    for (uint32_t i = 0; i < n; ++i) todo[i].ops->close(todo[i].handle);
}

// Gives the counter's value and steps it, passing over 0, which stands for no service: after
// 0xFFFFFFFF comes 1. The caller holds the lock that guards the counter.
uint32_t new_handle(uint32_t &counter) {
    uint32_t h;
    do {
        h = counter++;
    } while (h == 0);
    return h;
}

}  // namespace

// Zero is refused before the walk because services that are closing, or that no transport took,
// stay listed with handle 0 and would match. The caller holds service_mutex for as long as it uses
// the result, since a last close report may free the service.
service *find_service(uint32_t handle) {
    if (handle == 0) return nullptr;
    for (service *s = g.services.front(); s != nullptr; s = g.services.next(s))
        if (s->handle == handle) return s;
    return nullptr;
}

}  // namespace zvmi_csi

using namespace zvmi_csi;

extern "C" {

void zvmi_csi_init(void) {
    if (g.up) return;
    zvrt::IntLock once;
    // Two threads may both pass the first test; without this second one the later would initialise
    // mutexes already in use. The flag is set last, after the mutexes and counters.
    if (g.up) return;
    zvrt_mutex_init(&g.service_mutex);
    zvrt_mutex_init(&g.client_mutex);
    zvrt_mutex_init(&g.request_mutex);
    g.next_service = g.next_client = g.next_request = 1;
    g.up = true;
}

// Returns the number of transports in the table, or 0 when refused. Registering the same ops and
// data again adds no row and returns the current count, not the row's position: with three rows,
// repeating the first gives 3.
uint32_t zvmi_csi_xport_register(const zvmi_csi_xport_ops *ops, void *xport_data) {
    // One of each send and open pair is enough. The other entries, reg, handle_event and
    // client_decision, may be null and are tested where they are used.
    if (ops == nullptr || (ops->send == nullptr && ops->send_ex == nullptr) ||
        (ops->open == nullptr && ops->open_ex == nullptr) || ops->close == nullptr || ops->addr_len == nullptr)
        return 0;
    zvmi_csi_init();
    zvrt::MutexGuard held(&g.service_mutex);
    for (uint32_t i = 0; i < g.n_xports; ++i)
        if (g.xports[i].ops == ops && g.xports[i].data == xport_data) return g.n_xports;
    if (g.n_xports == kMaxXports) return 0;
    g.xports[g.n_xports].ops = ops;
    g.xports[g.n_xports].data = xport_data;
    return ++g.n_xports;
}

zvmi_csi_error zvmi_csi_register_common_hook(uint32_t msg_id, zvmi_csi_common_hook handler) {
    // The id indexes the hook array directly, hence the bound. A later registration for the same
    // id replaces the earlier hook.
    if (handler == nullptr || msg_id >= kCommonHooks) return ZVMI_CSI_INTERNAL_ERR;
    zvmi_csi_init();
    zvrt::MutexGuard held(&g.service_mutex);
    g.hooks[msg_id] = handler;
    return ZVMI_CSI_NO_ERR;
}

zvmi_csi_error zvmi_csi_register(const zvmi_idl_service_object *svc, zvmi_csi_connect_cb connect,
                                 zvmi_csi_disconnect_cb disconnect, zvmi_csi_process_req_cb process_req,
                                 void *service_cookie, zvmi_csi_os_params *os_params,
                                 zvmi_csi_service_handle *out) {
    return zvmi_csi_register_with_options(svc, connect, disconnect, process_req, service_cookie, os_params,
                                          nullptr, out);
}

zvmi_csi_error zvmi_csi_register_with_options(const zvmi_idl_service_object *svc, zvmi_csi_connect_cb connect,
                                              zvmi_csi_disconnect_cb disconnect,
                                              zvmi_csi_process_req_cb process_req, void *service_cookie,
                                              zvmi_csi_os_params *os_params, const zvmi_csi_options *options,
                                              zvmi_csi_service_handle *out) {
    const uint16_t mask = options != nullptr ? options->mask : 0;
    // A table makes process_req optional. The mask bit with a null table counts as no table, and
    // process_req is then required.
    const bool table = (mask & ZVMI_CSI_OPT_REQ_TABLE) && options->req_table != nullptr;
    if (svc == nullptr || connect == nullptr || disconnect == nullptr || out == nullptr ||
        (process_req == nullptr && !table))
        return ZVMI_CSI_INVALID_ARGS;
    if (mask & ZVMI_CSI_OPT_NOT_SUPPORTED) return ZVMI_CSI_OPTIONS_ERR;
    zvmi_csi_init();
    // The service's later decision travels only through client_decision, so one transport without
    // it refuses the whole registration, before anything is allocated.
    if (mask & ZVMI_CSI_OPT_DEFERRED_CONNECT) {
        zvrt::MutexGuard held(&g.service_mutex);
        for (uint32_t i = 0; i < g.n_xports; ++i)
            if (g.xports[i].ops->client_decision == nullptr) return ZVMI_CSI_OPTIONS_ERR;
    }
    uint32_t service_id = 0, version = 0, max_len = 0;
    if (zvmi_idl_get_service_id(svc, &service_id) != 0 || zvmi_idl_get_idl_version(svc, &version) != 0 ||
        zvmi_idl_get_max_service_len(svc, &max_len) != 0)
        return ZVMI_CSI_INTERNAL_ERR;

    void *mem = sys_malloc(sizeof(service));
    if (mem == nullptr) return ZVMI_CSI_NO_MEM;
    auto *s = new (mem) service{};
    s->obj = svc;
    s->service_id = service_id;
    // The low byte is the interface version and the instance sits above it: version 1 with
    // instance 3 registers as 0x301.
    s->version = version & 0xFFu;
    if (mask & ZVMI_CSI_OPT_INSTANCE_ID) s->version |= uint32_t(options->instance_id) << 8;
    s->connect = connect;
    s->disconnect = disconnect;
    s->process_req = process_req;
    s->cookie = service_cookie;
    s->xport_options.max_outstanding_inds = ZVMI_CSI_DEFAULT_MAX_OUTSTANDING_INDS;
    if ((mask & ZVMI_CSI_OPT_MAX_OUTSTANDING_INDS) && options->max_outstanding_inds != 0)
        s->xport_options.max_outstanding_inds = options->max_outstanding_inds;
    if (mask & ZVMI_CSI_OPT_RAW_WORDS) {
        s->xport_options.raw_words[0] = options->raw_words[0];
        s->xport_options.raw_words[1] = options->raw_words[1];
        s->xport_options.raw_words_valid = 1;
    }
    if (mask & ZVMI_CSI_OPT_PRE_REQUEST_FILTER) s->pre_filter = options->pre_request_filter;
    if (mask & ZVMI_CSI_OPT_RESUME_IND) s->resume = options->resume_ind;
    if (mask & ZVMI_CSI_OPT_LOG_MSG) s->log_msg = options->log_msg;
    s->deferred_connect = (mask & ZVMI_CSI_OPT_DEFERRED_CONNECT) != 0;
    if (table) {
        // The copy lets the caller's array go after this call. has_req_table is kept apart from
        // the count, so an empty table still counts as a table.
        s->req_table = sorted_copy(options->req_table, options->req_table_count);
        if (s->req_table == nullptr) {
            free_service(s);
            return ZVMI_CSI_NO_MEM;
        }
        s->req_count = options->req_table_count;
        s->has_req_table = true;
    }

    struct {
        const zvmi_csi_xport_ops *ops;
        void *data;
    } rows[kMaxXports];
    uint32_t n_rows;
    {
        // Rows are copied so that the opens below run without the lock; a transport registered
        // after this point is not opened for this service.
        zvrt::MutexGuard held(&g.service_mutex);
        n_rows = g.n_xports;
        for (uint32_t i = 0; i < n_rows; ++i) rows[i] = {g.xports[i].ops, g.xports[i].data};
    }
    // Requests may reach the transports once the server is registered; they
    // wait there until the service's thread lets them in.
    bool served = false;
    for (uint32_t i = 0; i < n_rows; ++i) {
        const zvmi_csi_xport_ops *ops = rows[i].ops;
        // The record is claimed only when the open succeeds. With three rows of which the second
        // fails, records 0 and 1 hold rows 0 and 2. The transport is given the record's address,
        // so it must not move afterwards.
        zvmi_csi_xport &x = s->xports[s->n_xports];
        x.ops = ops;
        const uint32_t len = ops->addr_len();
        x.addr_len = len < kMaxAddrLen ? len : kMaxAddrLen;
        x.svc = s;
        // The size passed is the longest payload plus the header, 14 + 7 = 21 for the test
        // service. Only open_ex is handed the indication limit and the raw words.
        x.handle = ops->open != nullptr
                       ? ops->open(rows[i].data, &x, max_len + ZVMI_HEADER_LEN, os_params)
                       : ops->open_ex(rows[i].data, &x, max_len + ZVMI_HEADER_LEN, os_params, &s->xport_options);
        if (x.handle == nullptr) continue;
        x.open = true;
        ++s->n_xports;
        ++s->open_xports;
        // One accepted registration is enough to serve; a transport that opened but did not take
        // the server stays open beside it.
        if (ops->reg != nullptr && ops->reg(x.handle, service_id, s->version) == 0) served = true;
    }
    {
        // The transports report their close against the list; the record
        // stays there, without a handle, until the last one has.
        zvrt::MutexGuard held(&g.service_mutex);
        g.services.push_back(s);
        if (served) s->handle = new_handle(g.next_service);
    }
    if (!served) {
        ZVMI_CSI_MSG(MSG_LVL_ERROR, "service 0x%x: no transport took its server", service_id);
        // With a transport open, its close report does the removing and freeing. With none open no
        // report will ever come, so both are done here.
        if (s->n_xports != 0) {
            close_xports(s);
        } else {
            {
                zvrt::MutexGuard held(&g.service_mutex);
                g.services.remove(s);
            }
            free_service(s);
        }
        return ZVMI_CSI_INTERNAL_ERR;
    }
    *out = s->handle;
    return ZVMI_CSI_NO_ERR;
}

zvmi_csi_error zvmi_csi_handle_event(zvmi_csi_service_handle handle, zvmi_csi_os_params *os_params) {
    // The transports deliver their events from here: no lock may be held
    // while they do.
    struct {
        const zvmi_csi_xport_ops *ops;
        void *handle;
    } todo[kMaxXports];
    uint32_t n = 0;
    {
        if (!g.up) return ZVMI_CSI_INVALID_HANDLE;
        zvrt::MutexGuard held(&g.service_mutex);
        service *s = find_service(handle);
        if (s == nullptr) return ZVMI_CSI_INVALID_HANDLE;
        // A record whose close was already asked for has no handle and is skipped, as is a
        // transport without an event handler.
        for (uint32_t i = 0; i < s->n_xports; ++i)
            if (s->xports[i].handle != nullptr && s->xports[i].ops->handle_event != nullptr)
                todo[n++] = {s->xports[i].ops, s->xports[i].handle};
    }
    for (uint32_t i = 0; i < n; ++i) todo[i].ops->handle_event(todo[i].handle, os_params);
    return ZVMI_CSI_NO_ERR;
}

zvmi_csi_error zvmi_csi_unregister(zvmi_csi_service_handle handle) {
    if (!g.up) return ZVMI_CSI_INVALID_HANDLE;
    service *s;
    {
        zvrt::MutexGuard held(&g.service_mutex);
        s = find_service(handle);
        if (s == nullptr) return ZVMI_CSI_INVALID_HANDLE;
        // Cleared under the same lock that found it, so of two callers only one goes on to close;
        // the other gets ZVMI_CSI_INVALID_HANDLE.
        s->handle = 0;
    }
    close_xports(s);
    return ZVMI_CSI_NO_ERR;
}

zvmi_csi_error zvmi_csi_get_txn_id(zvmi_csi_req_handle req, uint32_t *out) {
    if (out == nullptr) return ZVMI_CSI_INTERNAL_ERR;
    if (!g.up) return ZVMI_CSI_INVALID_HANDLE;
    zvrt::MutexGuard held(&g.request_mutex);
    for (request *r = g.requests.front(); r != nullptr; r = g.requests.next(r)) {
        if (r->handle == req) {
            *out = r->txn_id;
            return ZVMI_CSI_NO_ERR;
        }
    }
    return ZVMI_CSI_INVALID_HANDLE;
}

zvmi_csi_error zvmi_csi_conn_complete(zvmi_csi_client_handle client_id, uint8_t accept) {
    if (!g.up) return ZVMI_CSI_INVALID_HANDLE;
    const zvmi_csi_xport_ops *ops;
    void *handle;
    void *cookie = nullptr;
    zvmi_csi_disconnect_cb disconnect = nullptr;
    void *service_cookie = nullptr;
    {
        zvrt::MutexGuard held(&g.client_mutex);
        client *c = find_client_id(client_id);
        if (c == nullptr || c->xport->handle == nullptr) return ZVMI_CSI_INVALID_HANDLE;
        ops = c->xport->ops;
        handle = c->xport->handle;
        // What the disconnect callback needs is copied out before the client is dropped, and the
        // callback runs after the lock is released. On acceptance only the transport is told.
        if (!accept) {
            cookie = c->conn_cookie;
            disconnect = c->svc->disconnect;
            service_cookie = c->svc->cookie;
            drop_client(c);
        }
    }
    // The service accepted the connection once: a refusal now ends it.
    if (disconnect != nullptr) disconnect(cookie, service_cookie);
    if (ops->client_decision != nullptr) ops->client_decision(handle, accept);
    return ZVMI_CSI_NO_ERR;
}

void zvmi_csi_xport_closed(zvmi_csi_xport *x) {
    if (x == nullptr || x->svc == nullptr || !g.up) return;
    service *s = x->svc;
    bool last;
    {
        zvrt::MutexGuard services(&g.service_mutex);
        {
            zvrt::MutexGuard clients(&g.client_mutex);
            for (client *c = s->clients.front(); c != nullptr;) {
                // The successor is read first because the client may be dropped in this pass.
                // Clients that came over other transports are left alone.
                client *next = s->clients.next(c);
                if (c->xport == x) drop_client(c);
                c = next;
            }
        }
        x->handle = nullptr;
        // The flag lets each opened record lower the count only once. With two transports the
        // first report takes it from 2 to 1 and the service stays; the second reaches 0 and ends
        // it.
        if (x->open) {
            x->open = false;
            --s->open_xports;
        }
        last = s->open_xports == 0;
        if (last) {
            s->handle = 0;
            if (ilist<service, &service::link>::on_a_list(s)) g.services.remove(s);
        }
    }
    if (last) free_service(s);
}

}  // extern "C"

// Tests start every case on a fresh chip: the framework forgets its
// transports and services (their memory went with the old heap).
extern "C" void zvmi_csi_testing_reset(void) { g = framework{}; }
