// The client framework: its handle and transport tables, service
// discovery, and the life of clients and notifiers.
#include <string.h>

#include <initializer_list>
#include <new>

#include "memheap.h"
#include "zvmi_cci_internal.h"

namespace zvmi_cci {

namespace {

// The table and data pointers together identify a transport; the id is what a zvmi_service_info
// carries in its xport field.
struct xport_row {
    const zvmi_cci_xport_ops *ops;
    void *data;
    uint8_t id;
};

// Two mutexes split this state: table_mutex guards the handle buckets and next_handle, xport_mutex
// guards the transport rows and next_id.
struct framework {
    bool up;
    zvrt_mutex table_mutex;
    zvrt_mutex xport_mutex;
    ilist<client, &client::bucket_link> buckets[kBuckets];
    uint32_t next_handle;
    xport_row rows[kMaxXports];
    uint32_t n_rows;
    uint8_t next_id;
};

framework g;

// The caller holds table_mutex. Masking the handle picks the bucket, which needs kBuckets to be a
// power of two.
client *find(uint32_t handle) {
    ilist<client, &client::bucket_link> &b = g.buckets[handle & (kBuckets - 1)];
    for (client *c = b.front(); c != nullptr; c = b.next(c))
        if (c->handle == handle) return c;
    return nullptr;
}

// A new client of the kind, in the handle table, with the caller's
// reference; null when out of memory.
client *make(const zvmi_idl_service_object *svc, uint8_t kind) {
    void *mem = sys_malloc(sizeof(client));
    if (mem == nullptr) return nullptr;
    auto *c = new (mem) client{};
    c->svc = svc;
    c->kind = kind;
    // This first reference belongs to whoever owns the handle; zvmi_client_release_async or
    // discard gives it back.
    c->refs = 1;
    c->next_txn = 1;
    c->tx_enabled = true;
    // The mutexes must be ready before the client goes into the table, since from then on another
    // thread can find it by its handle.
    for (zvrt_mutex *m : {&c->pending_mutex, &c->txq_mutex, &c->state_mutex}) zvrt_mutex_init(m);
    zvrt::MutexGuard held(&g.table_mutex);
    // Skips 0, which is never a valid handle, and any handle still in use once the counter has
    // wrapped. After 0xFFFFFFFF the counter gives 0, which is passed over, then 1, which is taken
    // only if no listed client has it.
    do {
        c->handle = g.next_handle++;
    } while (c->handle == 0 || find(c->handle) != nullptr);
    g.buckets[c->handle & (kBuckets - 1)].push_back(c);
    return c;
}

// Takes the handle out of the table: false when it was not there.
bool unlist(client *c) {
    zvrt::MutexGuard held(&g.table_mutex);
    // When two threads release the same handle, only one finds it on the list; the other gets
    // false and must not drop the owner's reference again.
    if (!ilist<client, &client::bucket_link>::on_a_list(c)) return false;
    g.buckets[c->handle & (kBuckets - 1)].remove(c);
    return true;
}

// Closes every open transport handle; each reports its close later.
void close_xports(client *c) {
    // The caller must hold a reference of its own, because a close may give up the transport's
    // while this loop still reads the client.
    for (uint32_t i = 0; i < c->n_xports; ++i) {
        void *h = c->xports[i].handle;
        // Cleared before the close, so a second pass over the client does not close the same
        // handle twice.
        c->xports[i].handle = nullptr;
        if (h != nullptr) c->xports[i].ops->close(h);
    }
}

// Undoes a client whose set-up failed.
void discard(client *c) {
    // Taken off the table first so that no new caller can get it. The client's memory stays until
    // every transport that was opened has reported its close.
    unlist(c);
    close_xports(c);
    put(c);
}

// Opens a transport for the client: true with the handle recorded.
bool open_xport(client *c, const xport_row &row, uint32_t service_id, uint32_t version, bool with_addr,
                uint32_t max_len) {
    // Both callers hold xport_mutex. The next free slot is filled in place, but n_xports grows
    // only on success, so a failed open leaves the slot for the next try.
    xport_rec &x = c->xports[c->n_xports];
    x.ops = row.ops;
    const uint32_t len = row.ops->addr_len();
    // Cut to the size of the address buffer: a transport that reports 20 bytes is taken as 16.
    x.addr_len = len < ZVMI_ADDR_LEN ? len : ZVMI_ADDR_LEN;
    ref(c);   // the transport's, until it reports its close
    // The transport gets the place of the server address, not its value: zvmi_client_init fills
    // server_addr only after this returns.
    x.handle = row.ops->open(row.data, c, service_id, version, with_addr ? c->server_addr : nullptr, max_len);
    if (x.handle == nullptr) {
        // Drops just the reference taken for the transport. The owner's is still held, so the
        // client is not freed here.
        put(c);
        return false;
    }
    ++c->n_xports;
    return true;
}

int32_t service_numbers(const zvmi_idl_service_object *svc, uint32_t *id, uint32_t *version) {
    if (int32_t rc = zvmi_idl_get_service_id(svc, id)) return rc;
    return zvmi_idl_get_idl_version(svc, version);
}

// Runs on whichever thread drops the last reference.
void free_client(client *c) {
    for (zvrt_mutex *m : {&c->pending_mutex, &c->txq_mutex, &c->state_mutex}) zvrt_mutex_destroy(m);
    // Done before the release callback, because once that has run, the owner may reuse or discard
    // the record.
    if (c->kind == kNotifier) zvmi_cci_os_signal_deinit(c->notify_os);
    // Copied out because the client is gone by the time the callback runs.
    const zvmi_client_release_cb cb = c->release_cb;
    void *data = c->release_data;
    c->~client();
    sys_free(c);
    if (cb != nullptr) cb(data);
}

// Whether the instance at addr is among those the transport lists.
bool listed(const zvmi_idl_service_object *svc, uint8_t xport_id, const uint8_t *addr, uint32_t addr_len) {
    // With no array, this call only fetches the total, which sizes the first allocation.
    uint32_t count = 0, total = 0;
    zvmi_client_get_service_list(svc, nullptr, &count, &total);
    zvmi_service_info *list = nullptr;
    // The list may grow between two looks: look again until it all fits.
    for (;;) {
        sys_free(list);
        // A total of 0 also ends up here with a null list, so an empty listing returns false.
        list = total != 0 ? static_cast<zvmi_service_info *>(sys_malloc(total * sizeof *list)) : nullptr;
        if (list == nullptr) return false;
        count = total;
        // If a list sized for 2 meets 3 instances, count is 2 and total 3, and the loop goes round
        // with room for 3. On failure total becomes 0, which either matches a count of 0 or ends
        // the next round without an allocation.
        if (zvmi_client_get_service_list(svc, list, &count, &total) != 0) total = 0;
        if (count == total) break;
    }
    bool found = false;
    for (uint32_t i = 0; i < count && !found; ++i)
        found = list[i].xport == xport_id && memcmp(list[i].addr, addr, addr_len) == 0;
    sys_free(list);
    return found;
}

// Stores a callback when the client is of the right kind (kind tells, under
// the state mutex) and one is given; *pending: an event waited for it.
template <typename Store>
int32_t set_callback(client *c, bool kind_ok, bool given, bool *pending, Store store) {
    // The callback is stored and the waiting event taken in one hold of the mutex, so an event
    // recorded under it falls either before or after both steps. A refused call changes neither.
    // The caller runs the callback itself, after the mutex is released.
    zvrt::MutexGuard held(&c->state_mutex);
    if (!kind_ok) return ZVMI_INVALID_CLNT;
    if (!given) return ZVMI_PARAM_ERR;
    store();
    *pending = c->pending_event != 0;
    c->pending_event = 0;
    return ZVMI_NO_ERR;
}

}  // namespace

bool framework_up() { return g.up; }

client *get(zvmi_client_type handle) {
    if (!g.up) return nullptr;
    zvrt::MutexGuard held(&g.table_mutex);
    client *c = find(handle);
    // The reference is taken while the table is still locked. A listed client keeps its owner's
    // reference, so it cannot be freed between the search and this line. Each client returned here
    // needs a matching put.
    if (c != nullptr) ref(c);
    return c;
}

void ref(client *c) { c->refs.fetch_add(1); }

void put(client *c) {
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last
    // reference.
    if (c->refs.fetch_sub(1) == 1) free_client(c);
}

void reset_framework() { g = framework{}; }

}  // namespace zvmi_cci

using namespace zvmi_cci;

extern "C" {

// ---- the framework and its transports --------------------------------------------

void zvmi_client_framework_init(void) {
    if (g.up) return;
    zvrt_mutex_init(&g.table_mutex);
    zvrt_mutex_init(&g.xport_mutex);
    g.next_handle = 1;
    g.up = true;
}

void zvmi_client_framework_deinit(void) {
    if (!g.up) return;
    zvrt_mutex_destroy(&g.table_mutex);
    zvrt_mutex_destroy(&g.xport_mutex);
    g.up = false;
}

void zvmi_cci_xport_register(const zvmi_cci_xport_ops *ops, void *xport_data) {
    if (ops == nullptr || !g.up) return;
    zvrt::MutexGuard held(&g.xport_mutex);
    if (g.n_rows == kMaxXports) return;
    for (uint32_t i = 0; i < g.n_rows; ++i)
        if (g.rows[i].ops == ops && g.rows[i].data == xport_data) return;
    // The next id no registered row uses.
    for (bool used = true; used;) {
        // next_id is 8 bits wide and wraps, so an id may still be taken when it comes round again.
        // With ids 0 and 1 in use and next_id back at 0, the loop steps to 2. At most kMaxXports
        // ids are in use, so a free one turns up.
        used = false;
        for (uint32_t i = 0; i < g.n_rows; ++i) used |= g.rows[i].id == g.next_id;
        if (used) ++g.next_id;
    }
    g.rows[g.n_rows++] = {ops, xport_data, g.next_id++};
}

void zvmi_cci_xport_unregister(const zvmi_cci_xport_ops *ops, void *xport_data) {
    if (!g.up) return;
    zvrt::MutexGuard held(&g.xport_mutex);
    for (uint32_t i = 0; i < g.n_rows; ++i) {
        if (g.rows[i].ops != ops || g.rows[i].data != xport_data) continue;
        // Later rows move up; the ids stay with the row positions.
        for (uint32_t j = i; j + 1 < g.n_rows; ++j) {
            g.rows[j].ops = g.rows[j + 1].ops;
            g.rows[j].data = g.rows[j + 1].data;
        }
        --g.n_rows;
        return;
    }
}

// ---- discovery -------------------------------------------------------------------

zvmi_client_error zvmi_client_get_service_list(const zvmi_idl_service_object *svc, zvmi_service_info *array,
                                               uint32_t *count, uint32_t *total) {
    if (total == nullptr) return ZVMI_PARAM_ERR;
    *total = 0;
    uint32_t id = 0, version = 0;
    if (int32_t rc = service_numbers(svc, &id, &version)) return rc;
    if (!g.up) return ZVMI_CLIENT_FW_NOT_UP;
    // Without an array or a count there is no room, and the transports are asked only how many
    // instances they know.
    const uint32_t room = array != nullptr && count != nullptr ? *count : 0;
    uint32_t filled = 0, found = 0;
    {
        zvrt::MutexGuard held(&g.xport_mutex);
        for (uint32_t i = 0; i < g.n_rows; ++i) {
            // n goes in as the room left and comes back as the number filled. With room for 3 and
            // two transports of 2 instances each, the first fills 2, the second 1, and found is 4.
            uint32_t n = room - filled;
            found += g.rows[i].ops->lookup(g.rows[i].data, g.rows[i].id, id, version, &n,
                                           room != 0 ? array + filled : nullptr);
            filled += n;
        }
    }
    if (count != nullptr) *count = filled;
    *total = found;
    // Finding an instance counts as success even when there was no room to store it; callers
    // compare count with total to notice.
    return found != 0 ? ZVMI_NO_ERR : ZVMI_SERVICE_ERR;
}

zvmi_client_error zvmi_client_get_service_instance(const zvmi_idl_service_object *svc, uint32_t instance,
                                                   zvmi_service_info *out) {
    if (out == nullptr) return ZVMI_PARAM_ERR;
    // Room for one record, so for ZVMI_ANY_INSTANCE the first one listed goes straight into out.
    uint32_t count = 1, total = 0;
    if (instance == ZVMI_ANY_INSTANCE) {
        const int32_t rc = zvmi_client_get_service_list(svc, out, &count, &total);
        return rc != 0 ? rc : count == 1 ? ZVMI_NO_ERR : ZVMI_SERVICE_ERR;
    }
    count = 0;
    // The first call gets only the total, for the allocation; the second fills the list. An
    // instance that arrives between the two may not fit and is then not found.
    if (int32_t rc = zvmi_client_get_service_list(svc, nullptr, &count, &total)) return rc;
    auto *list = static_cast<zvmi_service_info *>(sys_malloc(total * sizeof(zvmi_service_info)));
    if (list == nullptr) return ZVMI_CLIENT_ALLOC_FAILURE;
    count = total;
    int32_t rc = zvmi_client_get_service_list(svc, list, &count, &total);
    if (rc == 0) {
        rc = ZVMI_SERVICE_ERR;
        // rc doubles as the found flag and stops the search at the first match. Instance ids are 8
        // bits in the record, so a request above 255 other than ZVMI_ANY_INSTANCE matches nothing.
        for (uint32_t i = 0; i < count && rc != 0; ++i)
            if (list[i].instance == instance) {
                *out = list[i];
                rc = ZVMI_NO_ERR;
            }
    }
    sys_free(list);
    return rc;
}

zvmi_client_error zvmi_client_get_instance_id(const zvmi_service_info *info, uint32_t *out) {
    if (info == nullptr || out == nullptr) return ZVMI_PARAM_ERR;
    *out = info->instance;
    return ZVMI_NO_ERR;
}

// ---- clients ----------------------------------------------------------------------

zvmi_client_error zvmi_client_init(const zvmi_service_info *info, const zvmi_idl_service_object *svc,
                                   zvmi_client_ind_cb ind_cb, void *ind_data, zvmi_client_os_params *,
                                   zvmi_client_type *out) {
    if (info == nullptr || out == nullptr) return ZVMI_PARAM_ERR;
    *out = 0;
    uint32_t id = 0, version = 0, max_len = 0;
    if (int32_t rc = service_numbers(svc, &id, &version)) return rc;
    if (int32_t rc = zvmi_idl_get_max_service_len(svc, &max_len)) return rc;
    if (!g.up) return ZVMI_CLIENT_FW_NOT_UP;
    client *c = make(svc, kConnected);
    if (c == nullptr) return ZVMI_CLIENT_ALLOC_FAILURE;
    c->ind_cb = ind_cb;
    c->ind_data = ind_data;
    // Stays the result if no registered transport has the id that the service info names.
    int32_t rc = ZVMI_PARAM_ERR;
    {
        zvrt::MutexGuard held(&g.xport_mutex);
        for (uint32_t i = 0; i < g.n_rows && rc == ZVMI_PARAM_ERR; ++i) {
            if (g.rows[i].id != info->xport) continue;
            rc = open_xport(c, g.rows[i], id, version, true, max_len) ? ZVMI_NO_ERR : ZVMI_XPORT_ERR;
        }
    }
    if (rc == ZVMI_NO_ERR) {
        c->addr_len = c->xports[0].addr_len;
        memcpy(c->server_addr, info->addr, c->addr_len);
        // The info may be out of date, so the server is looked up again now that the transport is
        // open. This must come after the block above, because the listing takes xport_mutex
        // itself.
        if (!listed(svc, info->xport, c->server_addr, c->addr_len)) rc = ZVMI_SERVICE_ERR;
    }
    if (rc != ZVMI_NO_ERR) {
        discard(c);
        return rc;
    }
    *out = c->handle;
    return ZVMI_NO_ERR;
}

zvmi_client_error zvmi_client_notifier_init(const zvmi_idl_service_object *svc, zvmi_client_os_params *os,
                                            zvmi_client_type *out) {
    if (out == nullptr || svc == nullptr) return ZVMI_PARAM_ERR;
    *out = 0;
    uint32_t id = 0, version = 0;
    if (int32_t rc = service_numbers(svc, &id, &version)) return rc;
    if (!g.up) return ZVMI_CLIENT_FW_NOT_UP;
    if (os == nullptr) return ZVMI_PARAM_ERR;
    zvmi_cci_os_signal_prepare(os);
    if (!os->initialised) return ZVMI_CLIENT_INVALID_SIG;
    client *c = make(svc, kNotifier);
    if (c == nullptr) {
        // No client owns the record yet, so it is undone here. Once notify_os is set, free_client
        // does it, which is why the later failure path only calls discard.
        zvmi_cci_os_signal_deinit(os);
        return ZVMI_CLIENT_ALLOC_FAILURE;
    }
    c->notify_os = os;
    {
        zvrt::MutexGuard held(&g.xport_mutex);
        for (uint32_t i = 0; i < g.n_rows; ++i) {
            // A notifier listens on every transport that opens. One that fails is passed over, and
            // only having none at all is an error.
            if (!open_xport(c, g.rows[i], id, version, false, 0)) continue;
            // Already there: the caller hears of it at once.
            if (g.rows[i].ops->lookup(g.rows[i].data, g.rows[i].id, id, version, nullptr, nullptr) != 0) {
                zvmi_cci_os_signal_set(os);
                zvrt::MutexGuard state(&c->state_mutex);
                // Kept until a notify callback is registered, which then runs at once with
                // ZVMI_SERVICE_ARRIVED.
                c->pending_event = 1;
            }
        }
    }
    if (c->n_xports == 0) {
        discard(c);
        return ZVMI_XPORT_ERR;
    }
    *out = c->handle;
    return ZVMI_NO_ERR;
}

zvmi_client_error zvmi_client_init_instance(const zvmi_idl_service_object *svc, uint32_t instance,
                                            zvmi_client_ind_cb ind_cb, void *ind_data,
                                            zvmi_client_os_params *os_params, uint32_t timeout_ms,
                                            zvmi_client_type *out) {
    if (svc == nullptr || out == nullptr) return ZVMI_PARAM_ERR;
    zvmi_service_info info;
    int32_t rc = zvmi_client_get_service_instance(svc, instance, &info);
    if (rc == 0) {
        rc = zvmi_client_init(&info, svc, ind_cb, ind_data, os_params, out);
        // ZVMI_SERVICE_ERR means that the server went between the lookup and the open, so the code
        // goes on to wait; any other result is final.
        if (rc != ZVMI_SERVICE_ERR) return rc;
    }
    // Not there yet: wait for the service to arrive.
    zvmi_client_os_params os = {};
    zvmi_cci_os_signal_set_defaults(&os);
    zvmi_client_type notifier = 0;
    rc = zvmi_client_notifier_init(svc, &os, &notifier);
    if (rc != 0) return rc;
    // Armed once, before the loop, so the time-out covers the whole wait however many arrivals
    // wake it.
    if (timeout_ms != 0) os_arm(&os, timeout_ms);
    for (;;) {
        // Only the reply bit: a time-out that came meanwhile must stay seen.
        zvrt_signal_clear(signal_of(&os), os.reply_mask);
        rc = zvmi_client_get_service_instance(svc, instance, &info);
        if (rc == 0) {
            rc = zvmi_client_init(&info, svc, ind_cb, ind_data, os_params, out);
            if (rc != ZVMI_SERVICE_ERR) break;
        }
        const uint32_t bits = os_wait_bits(&os);
        rc = ZVMI_TIMEOUT_ERR;
        // If an arrival and the time-out come together, the instance is looked for once more. The
        // time-out bit is still set, so if that look fails and nothing new arrives, the next wait
        // ends with ZVMI_TIMEOUT_ERR.
        if ((bits & os.timeout_mask) != 0 && (bits & os.reply_mask) == 0) break;
    }
    // The notifier uses os, which is on this stack, so this has to be the release that waits until
    // the client is gone.
    zvmi_client_release(notifier);
    return rc;
}

zvmi_client_error zvmi_client_register_notify_cb(zvmi_client_type handle, zvmi_client_notify_cb cb, void *data) {
    client *c = get(handle);
    if (c == nullptr) return ZVMI_INVALID_CLNT;
    bool now = false;
    const int32_t rc = set_callback(c, c->kind == kNotifier, cb != nullptr, &now, [&] {
        c->notify_cb = cb;
        c->cb_data = data;
    });
    // Called with the state mutex already released, on the registering thread; the reference from
    // get keeps the client alive meanwhile.
    if (now) cb(handle, c->svc, ZVMI_SERVICE_ARRIVED, data);
    put(c);
    return rc;
}

zvmi_client_error zvmi_client_register_error_cb(zvmi_client_type handle, zvmi_client_error_cb cb, void *data) {
    client *c = get(handle);
    if (c == nullptr) return ZVMI_INVALID_CLNT;
    bool gone = false;
    int32_t rc = set_callback(c, c->kind != kNotifier, cb != nullptr, &gone, [&] {
        c->error_cb = cb;
        // cb_data is shared with the notify callback. The kind check lets a client have only one
        // of the two, so they do not overwrite each other.
        c->cb_data = data;
    });
    if (gone) {
        cb(handle, ZVMI_SERVICE_ERR, data);
        // The callback stays registered although the call returns an error.
        rc = ZVMI_SERVICE_ERR;
    }
    put(c);
    return rc;
}

zvmi_client_error zvmi_client_register_log_cb(zvmi_client_type handle, zvmi_client_log_cb cb, void *data) {
    client *c = get(handle);
    if (c == nullptr) return ZVMI_INVALID_CLNT;
    int32_t rc = ZVMI_NO_ERR;
    {
        zvrt::MutexGuard held(&c->state_mutex);
        if (c->kind != kConnected) rc = ZVMI_INVALID_CLNT;
        else if (cb == nullptr) rc = ZVMI_PARAM_ERR;
        if (rc == 0) {
            c->log_cb = cb;
            // The log callback has its own data field, so it can be set alongside an error
            // callback.
            c->log_data = data;
        }
    }
    put(c);
    return rc;
}

zvmi_client_error zvmi_client_release_async(zvmi_client_type handle, zvmi_client_release_cb cb, void *data) {
    client *c = get(handle);
    // A second release ends here in either of two ways: the handle is no longer found, or another
    // thread took it off the table after get. In the second case the reference from get still has
    // to go back.
    if (c == nullptr || !unlist(c)) {
        if (c != nullptr) put(c);
        return ZVMI_INVALID_CLNT;
    }
    if (c->kind != kNotifier) {
        zvrt::MutexGuard held(&c->txq_mutex);
        // Sending is switched off before the outstanding work is failed.
        c->tx_enabled = false;
    }
    fail_all(c, ZVMI_INTERNAL_ERR);
    // Must be set before the references are dropped, since free_client reads both fields when the
    // last one goes.
    c->release_cb = cb;
    c->release_data = data;
    close_xports(c);
    // Two references go: the one from make and the one from get at the top. The client is freed
    // here only if every transport has already given up its own; otherwise that happens when the
    // last of them does.
    put(c);   // the caller's
    put(c);   // this call's
    return ZVMI_NO_ERR;
}

zvmi_client_error zvmi_client_release(zvmi_client_type handle) {
    zvmi_client_os_params done = {};
    zvmi_cci_os_signal_init(&done);
    if (!done.initialised) return ZVMI_CLIENT_INVALID_SIG;
    const int32_t rc = zvmi_client_release_async(
        handle,
        [](void *data) {
            auto *p = static_cast<zvmi_client_os_params *>(data);
            p->complete = 0;
            zvmi_cci_os_signal_set(p);
        },
        &done);
    // When the release was refused, the callback is never run, so waiting for it would not end.
    if (rc == 0)
        while (__atomic_load_n(&done.complete, __ATOMIC_ACQUIRE) != 0) os_wait_bits(&done);
    zvmi_cci_os_signal_deinit(&done);
    return rc;
}

void zvmi_client_testing_reset(void) { reset_framework(); }

}  // extern "C"
