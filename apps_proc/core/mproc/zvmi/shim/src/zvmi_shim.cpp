// Message-framework clients for user modules: shim contexts with their
// callback queues, shim clients over framework clients, the wrappers that
// turn framework callbacks into callback messages, and the module calls.
#include "zvmi_shim.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <vector>

#include "err.h"
#include "msg.h"
#include "txm_module.h"
#include "zv_rtos.h"
#include "zvmi_client.h"
#include "zvmi_shim_internal.h"
#include "zvrt.h"
#include "zvrt_guard.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);
#define SHIM_MSG(lvl, fmt, ...) MSG_LOG(lvl, "ZVMI shim: " fmt __VA_OPT__(, ) __VA_ARGS__)

namespace zvmi_shim {

namespace {

constexpr uint32_t kContextMarker = 0xD2D2D2D2u;
constexpr uint32_t kClientMarker = 0xC3C3C3C3u;
constexpr uint32_t kQueueWait = 10;           // ticks a callback message may wait for room
constexpr uint32_t kDestroyWait = 1;          // ticks (10 ms) for the callback thread to leave
constexpr uint32_t kStopWait = 10;            // ticks for waiters of a stopped module
constexpr uint32_t kMaxBuffer = 64 * 1024;    // largest module buffer taken in or out
constexpr uint32_t kNotifier = 0, kService = 2;

struct Context;
struct Client;

struct Stored {
    uint32_t handle;
    std::vector<uint8_t> data;
};

// An asynchronous request: the framework writes its response into resp;
// the module's buffer gets it when its callback thread takes the message.
struct Txn {
    uint32_t token;
    Client *client;
    zvmi_txn_handle txn;
    uint32_t module_resp;
    uint32_t cb, cb_data;
    uint32_t raw;
    uint32_t resp_len;
    bool answered;
    std::vector<uint8_t> resp;
};

// A client lives while its context lists it and while a module call holds
// it: another thread of the module may release it meanwhile, and the last
// reference frees it.
struct Client {
    uint32_t marker;
    uint32_t token;
    std::atomic<uint32_t> refs;
    Context *ctx;
    zvmi_client_type fw;
    uint32_t kind;
    zvmi_shim_os_params module_os;
    zvmi_client_os_params os;
    std::unique_ptr<ServiceCopy> svc;
    zvrt_mutex mutex;
    uint32_t last_event;
    bool event_pending;
    std::list<Stored> stored;
    std::list<Txn *> txns;
    uint32_t notify_cb, notify_data;
    uint32_t log_cb, log_data;
    uint32_t ind_cb, ind_data;
    uint32_t error_cb, error_data;
    uint32_t release_cb, release_data;
};

struct Context {
    uint32_t marker;
    uint32_t token;
    txm_module_instance *module;
    TX_QUEUE queue;
    uint32_t area[ZVMI_SHIM_QUEUE_DEPTH * ZVMI_SHIM_MSG_WORDS];
    zvrt_mutex mutex;                    // clients
    std::list<Client *> clients;
    uint32_t waiting;                    // callback threads inside 0x1004D
    uint32_t live;                       // clients not freed yet (under g_lock)
};

zvrt::LazyMutex g_lock;                  // the list of contexts and the tokens
std::list<Context *> g_contexts;
uint32_t g_next_token = 1;
uint32_t g_clients;
zvmi_shim_lookup_hook g_lookup_hook;

uint32_t next_token(uint32_t tag) {
    zvrt::MutexGuard g(g_lock.get());
    const uint32_t t = tag | (g_next_token++ & 0xFFFFFFu);
    if ((g_next_token & 0xFFFFFFu) == 0) g_next_token = 1;
    return t;
}

// ---- look-ups: only the caller's own ------------------------------------------------

Context *context_of(txm_module_instance *m) {
    zvrt::MutexGuard g(g_lock.get());
    for (Context *c : g_contexts)
        if (c->module == m && c->marker == kContextMarker) return c;
    return nullptr;
}

Context *own_context() {
    txm_module_instance *m = txm_module_current();
    return m == nullptr ? nullptr : context_of(m);
}

// The caller's client named by token (under its context's mutex), or null.
Client *find_client(Context *ctx, uint32_t token) {
    for (Client *c : ctx->clients)
        if (c->token == token && c->marker == kClientMarker) return c;
    return nullptr;
}

void client_put(Client *c);

// The caller's client, held for the call.
struct OwnClient {
    Context *ctx = nullptr;
    Client *client = nullptr;
    zvmi_client_type fw = 0;
    OwnClient() = default;
    OwnClient(const OwnClient &) = delete;
    OwnClient &operator=(const OwnClient &) = delete;
    ~OwnClient() {
        if (client != nullptr) client_put(client);
    }
};

// -18 (logged) when the token names none of the caller's clients.
int32_t own_client(uint32_t token, OwnClient *out) {
    out->ctx = own_context();
    if (out->ctx != nullptr) {
        zvrt::MutexGuard g(&out->ctx->mutex);
        out->client = find_client(out->ctx, token);
        if (out->client != nullptr) {
            out->client->refs.fetch_add(1);   // listed: the list's reference keeps it
            out->fw = out->client->fw;
        }
    }
    if (out->client == nullptr) {
        SHIM_MSG(MSG_LVL_ERROR, "handle 0x%x is not a client of this module", token);
        return ZVMI_SHIM_ERR_NOT_SHIM;
    }
    if (zvmi_shim_lookup_hook hook = g_lookup_hook) hook(token);
    return 0;
}

// ---- callback messages -----------------------------------------------------------------

void post(Context *ctx, std::initializer_list<uint32_t> words) {
    uint32_t msg[ZVMI_SHIM_MSG_WORDS] = {};
    uint32_t i = 0;
    for (uint32_t w : words) msg[i++] = w;
    if (tx_queue_send(&ctx->queue, msg, kQueueWait) != TX_SUCCESS)
        SHIM_MSG(MSG_LVL_ERROR, "callback message of kind %d lost: the module's queue is full", msg[0]);
}

// Stores bytes for the module to fetch; 0 (length 0) when there is no room.
uint32_t store(Client *c, const void *data, uint32_t len) {
    if (data == nullptr || len == 0) return 0;
    Stored s;
    s.handle = next_token(0xDA000000u);
    s.data.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + len);
    zvrt::MutexGuard g(&c->mutex);
    c->stored.push_back(std::move(s));
    return c->stored.back().handle;
}

// A callback for another framework client than the shim client's is a
// broken framework: fatal. (Until creation returns the handle is not known.)
void check_handle(const Client *c, zvmi_client_type handle) {
    const zvmi_client_type fw = __atomic_load_n(&c->fw, __ATOMIC_ACQUIRE);
    if (fw != 0 && fw != handle) ERR_FATAL(handle, fw, c->token);
}

// ---- wrappers (framework callback contexts) ---------------------------------------------

void notify_wrapper(zvmi_client_type handle, const zvmi_idl_service_object *, uint32_t event, void *data) {
    auto *c = static_cast<Client *>(data);
    check_handle(c, handle);
    uint32_t cb = 0, cb_data = 0;
    {
        zvrt::MutexGuard g(&c->mutex);
        c->last_event = event;
        cb = c->notify_cb;
        cb_data = c->notify_data;
        c->event_pending = cb == 0;
    }
    if (c->module_os.signal != 0) post(c->ctx, {ZVMI_SHIM_CB_SIGNAL, c->module_os.signal, c->module_os.reply_mask});
    if (cb != 0) post(c->ctx, {ZVMI_SHIM_CB_NOTIFY, cb, c->token, c->svc->module_address(), event, cb_data});
}

void ind_wrapper(zvmi_client_type handle, uint32_t msg_id, const void *payload, uint32_t len, void *data) {
    auto *c = static_cast<Client *>(data);
    check_handle(c, handle);
    if (c->ind_cb == 0) return;
    const uint32_t h = store(c, payload, len);
    post(c->ctx, {ZVMI_SHIM_CB_INDICATION, c->ind_cb, c->token, msg_id, h, h ? len : 0, c->ind_data});
}

void log_wrapper(zvmi_client_type handle, uint32_t kind, uint32_t msg_id, uint32_t txn_id, const void *payload,
                 uint32_t len, zvmi_client_error error, void *data) {
    auto *c = static_cast<Client *>(data);
    check_handle(c, handle);
    const uint32_t h = store(c, payload, len);
    post(c->ctx, {ZVMI_SHIM_CB_LOG, c->log_cb, c->token, kind, msg_id, txn_id, h, h ? len : 0, uint32_t(error),
                  c->log_data});
}

void error_wrapper(zvmi_client_type handle, zvmi_client_error error, void *data) {
    auto *c = static_cast<Client *>(data);
    check_handle(c, handle);
    post(c->ctx, {ZVMI_SHIM_CB_ERROR, c->error_cb, c->token, uint32_t(error), c->error_data});
}

void response_wrapper(zvmi_client_type handle, uint32_t msg_id, void *, uint32_t len, void *data,
                      zvmi_client_error error) {
    auto *t = static_cast<Txn *>(data);
    Client *c = t->client;
    check_handle(c, handle);
    {
        zvrt::MutexGuard g(&c->mutex);
        t->answered = true;
        t->resp_len = len;
    }
    // The transaction's token rides in the last word; the module never sees it.
    post(c->ctx, {t->raw ? uint32_t(ZVMI_SHIM_CB_RAW_RESPONSE) : uint32_t(ZVMI_SHIM_CB_RESPONSE), t->cb, c->token, msg_id,
                  t->module_resp, len, t->cb_data, uint32_t(error), 0, 0, 0, t->token});
}

// ---- shim clients -------------------------------------------------------------------------

Client *client_new(Context *ctx, uint32_t kind, const zvmi_shim_os_params &os) {
    auto *c = new (std::nothrow) Client{};
    if (c == nullptr) return nullptr;
    c->marker = kClientMarker;
    c->token = next_token(0xC3000000u);
    c->refs = 1;   // its creator's
    c->ctx = ctx;
    c->kind = kind;
    c->module_os = os;
    zvmi_cci_os_signal_init(&c->os);
    zvrt_mutex_init(&c->mutex);
    zvrt::MutexGuard g(g_lock.get());
    ++g_clients;
    ++ctx->live;
    return c;
}

// Frees what the client holds: the last reference went, so it has left its
// context's list and its framework client is gone.
void client_free(Client *c) {
    c->marker = 0;
    for (Txn *t : c->txns) delete t;
    c->txns.clear();
    c->stored.clear();
    zvmi_cci_os_signal_deinit(&c->os);
    zvrt_mutex_destroy(&c->mutex);
    {
        zvrt::MutexGuard g(g_lock.get());
        --g_clients;
        --c->ctx->live;
    }
    delete c;
}

void client_put(Client *c) {
    if (c->refs.fetch_sub(1) == 1) client_free(c);
}

void client_join(Context *ctx, Client *c) {
    c->refs.fetch_add(1);   // the list's
    zvrt::MutexGuard g(&ctx->mutex);
    ctx->clients.push_back(c);
}

bool client_leave(Context *ctx, Client *c) {
    zvrt::MutexGuard g(&ctx->mutex);
    const size_t before = ctx->clients.size();
    ctx->clients.remove(c);
    return ctx->clients.size() != before;
}

void release_wrapper(void *data) {
    auto *c = static_cast<Client *>(data);
    post(c->ctx, {ZVMI_SHIM_CB_RELEASE, c->release_cb, c->release_data});
    if (client_leave(c->ctx, c)) client_put(c);
}

// ---- module calls ---------------------------------------------------------------------------

int32_t read_os(uint32_t va, zvmi_shim_os_params *os) {
    *os = {};
    if (va != 0 && !copy_in(os, va, sizeof *os)) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    return 0;
}

// 0x10032, 0x10033, 0x10043.
int32_t create_client(uint32_t id, uint32_t info_va, uint32_t svc_va, uint32_t ind_cb, uint32_t ind_data,
                      uint32_t os_va, uint32_t timeout_ms, uint32_t instance, uint32_t out_va) {
    if (out_va == 0) return ZVMI_SHIM_ERR_NO_OUTPUT;
    if (!writable(out_va, 4)) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    Context *ctx = own_context();
    if (ctx == nullptr) return ZVMI_SHIM_ERR_NOT_SHIM;
    zvmi_shim_os_params os{};
    if (int32_t r = read_os(os_va, &os)) return r;
    zvmi_service_info info{};
    if (id == ZVMI_SHIM_CLIENT_INIT && (info_va == 0 || !copy_in(&info, info_va, sizeof info)))
        return info_va == 0 ? int32_t(ZVMI_PARAM_ERR) : ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    std::unique_ptr<ServiceCopy> svc;
    if (int32_t r = ServiceCopy::make(svc_va, &svc)) return r;
    Client *c = client_new(ctx, id == ZVMI_SHIM_NOTIFIER_INIT ? kNotifier : kService, os);
    if (c == nullptr) return ZVMI_SHIM_ERR_NO_MEMORY;
    c->svc = std::move(svc);
    c->ind_cb = ind_cb;
    c->ind_data = ind_data;
    zvmi_client_type fw = 0;
    int32_t r;
    switch (id) {
    case ZVMI_SHIM_NOTIFIER_INIT:
        r = zvmi_client_notifier_init(c->svc->object(), &c->os, &fw);
        break;
    case ZVMI_SHIM_CLIENT_INIT:
        r = zvmi_client_init(&info, c->svc->object(), ind_wrapper, c, &c->os, &fw);
        break;
    default:
        r = zvmi_client_init_instance(c->svc->object(), instance, ind_wrapper, c, &c->os, timeout_ms, &fw);
        break;
    }
    if (r != 0) {
        client_put(c);
        return r;
    }
    __atomic_store_n(&c->fw, fw, __ATOMIC_RELEASE);
    client_join(ctx, c);
    if (c->kind == kNotifier) {
        r = zvmi_client_register_notify_cb(fw, notify_wrapper, c);
        if (r != 0) {
            zvmi_client_release(fw);
            if (client_leave(ctx, c)) client_put(c);
            client_put(c);
            return r;
        }
    }
    const uint32_t token = c->token;
    client_put(c);
    copy_out(out_va, &token, 4);
    return 0;
}

// 0x10034, 0x10035.
int32_t send_async(uint32_t id, uint32_t token, uint32_t msg_id, uint32_t req_va, uint32_t req_len,
                   uint32_t resp_va, uint32_t resp_size, uint32_t cb, uint32_t cb_data, uint32_t txn_out) {
    OwnClient oc;
    if (int32_t r = own_client(token, &oc)) return r;
    if (req_len > kMaxBuffer || resp_size > kMaxBuffer) return ZVMI_PARAM_ERR;
    if (!writable(resp_va, resp_size) || (txn_out != 0 && !writable(txn_out, 4)))
        return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    std::vector<uint8_t> req(req_len);
    if (req_len != 0 && !copy_in(req.data(), req_va, req_len)) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    auto *t = new (std::nothrow) Txn{};
    if (t == nullptr) return ZVMI_SHIM_ERR_NO_MEMORY;
    t->token = next_token(0x7A000000u);
    t->client = oc.client;
    t->module_resp = resp_va;
    t->cb = cb;
    t->cb_data = cb_data;
    t->raw = id == ZVMI_SHIM_SEND_RAW_ASYNC;
    t->resp.resize(resp_size ? resp_size : 1);
    {
        zvrt::MutexGuard g(&oc.client->mutex);
        oc.client->txns.push_back(t);
    }
    const void *req_p = req_len ? req.data() : nullptr;
    void *resp_p = resp_size ? t->resp.data() : nullptr;
    // The answer may come, and the module's callback thread take it and
    // free the record, before the send returns: the framework's handle goes
    // to a local and into the record only while it is still there.
    const uint32_t txn_token = t->token;
    const bool raw = t->raw;
    zvmi_txn_handle handle = nullptr;
    const int32_t r = raw ? zvmi_client_send_raw_msg_async(oc.fw, msg_id, req_p, req_len, resp_p, resp_size,
                                                           response_wrapper, t, &handle)
                          : zvmi_client_send_msg_async(oc.fw, msg_id, req_p, req_len, resp_p, resp_size,
                                                       response_wrapper, t, &handle);
    {
        zvrt::MutexGuard g(&oc.client->mutex);
        // No callback comes for a send that failed.
        if (r != 0) {
            oc.client->txns.remove(t);
            delete t;
            return r;
        }
        for (Txn *x : oc.client->txns)
            if (x->token == txn_token) x->txn = handle;
    }
    if (txn_out != 0) copy_out(txn_out, &txn_token, 4);
    return 0;
}

int32_t delete_txn(uint32_t token, uint32_t txn_token) {
    OwnClient oc;
    if (int32_t r = own_client(token, &oc)) return r;
    // The callback thread may take and free the record meanwhile: only its
    // handle is read under the lock, and it is found again to be freed.
    zvmi_txn_handle handle = nullptr;
    {
        zvrt::MutexGuard g(&oc.client->mutex);
        Txn *t = nullptr;
        for (Txn *x : oc.client->txns)
            if (x->token == txn_token) t = x;
        if (t == nullptr) return ZVMI_INVALID_TXN;
        handle = t->txn;
    }
    const int32_t r = zvmi_client_delete_async_txn(oc.fw, handle);
    if (r == 0) {
        zvrt::MutexGuard g(&oc.client->mutex);
        // An answer already queued finds no transaction and writes nothing.
        for (Txn *x : oc.client->txns)
            if (x->token == txn_token) {
                oc.client->txns.remove(x);
                delete x;
                break;
            }
    }
    return r;
}

int32_t send_sync(uint32_t id, uint32_t token, uint32_t msg_id, uint32_t req_va, uint32_t req_len, uint32_t resp_va,
                  uint32_t resp_size, uint32_t resp_len_out, uint32_t timeout_ms) {
    OwnClient oc;
    if (int32_t r = own_client(token, &oc)) return r;
    if (req_len > kMaxBuffer || resp_size > kMaxBuffer) return ZVMI_PARAM_ERR;
    const bool raw = id == ZVMI_SHIM_SEND_RAW_SYNC;
    if (!writable(resp_va, resp_size) || (raw && resp_len_out != 0 && !writable(resp_len_out, 4)))
        return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    std::vector<uint8_t> req(req_len ? req_len : 1), resp(resp_size ? resp_size : 1);
    if (req_len != 0 && !copy_in(req.data(), req_va, req_len)) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    const void *req_p = req_len ? req.data() : nullptr;
    void *resp_p = resp_size ? resp.data() : nullptr;
    uint32_t got = 0;
    const int32_t r = raw ? zvmi_client_send_raw_msg_sync(oc.fw, msg_id, req_p, req_len, resp_p, resp_size, &got,
                                                          timeout_ms)
                          : zvmi_client_send_msg_sync(oc.fw, msg_id, req_p, req_len, resp_p, resp_size, timeout_ms);
    if (!raw) got = resp_size;
    if (got > resp_size) got = resp_size;
    if (r == 0 && !copy_out(resp_va, resp.data(), got)) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    if (raw && resp_len_out != 0 && !copy_out(resp_len_out, &got, 4)) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    return r;
}

// Releases the framework client and takes the client off the context's
// list; the caller holds it, and the last reference frees it.
int32_t release_client(Context *ctx, Client *c, zvmi_client_type fw) {
    const int32_t r = zvmi_client_release(fw);
    if (client_leave(ctx, c)) client_put(c);
    return r;
}

int32_t register_cb(uint32_t id, uint32_t token, uint32_t cb, uint32_t data) {
    OwnClient oc;
    if (int32_t r = own_client(token, &oc)) return r;
    Client *c = oc.client;
    switch (id) {
    case ZVMI_SHIM_REGISTER_ERROR_CB: {
        {
            zvrt::MutexGuard g(&c->mutex);
            c->error_cb = cb;
            c->error_data = data;
        }
        return zvmi_client_register_error_cb(oc.fw, error_wrapper, c);
    }
    case ZVMI_SHIM_REGISTER_LOG_CB: {
        {
            zvrt::MutexGuard g(&c->mutex);
            c->log_cb = cb;
            c->log_data = data;
        }
        return zvmi_client_register_log_cb(oc.fw, log_wrapper, c);
    }
    default: {
        bool deliver = false;
        uint32_t event = 0;
        {
            zvrt::MutexGuard g(&c->mutex);
            c->notify_cb = cb;
            c->notify_data = data;
            if (c->kind == kNotifier && c->event_pending && cb != 0) {
                deliver = true;
                event = c->last_event;
                c->event_pending = false;
            }
        }
        if (c->kind != kNotifier) return zvmi_client_register_notify_cb(oc.fw, notify_wrapper, c);
        // An event that came before the callback is delivered now.
        if (deliver) post(c->ctx, {ZVMI_SHIM_CB_NOTIFY, cb, c->token, c->svc->module_address(), event, data});
        return 0;
    }
    }
}

int32_t encode_decode(uint32_t id, uint32_t token, uint32_t type, uint32_t msg_id, uint32_t in_va, uint32_t in_len,
                      uint32_t out_va, uint32_t out_len, uint32_t len_out) {
    OwnClient oc;
    if (int32_t r = own_client(token, &oc)) return r;
    if (in_len > kMaxBuffer || out_len > kMaxBuffer) return ZVMI_PARAM_ERR;
    if (!writable(out_va, out_len) || (len_out != 0 && !writable(len_out, 4))) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    std::vector<uint8_t> in(in_len ? in_len : 1), out(out_len ? out_len : 1);
    if (in_len != 0 && !copy_in(in.data(), in_va, in_len)) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    const void *in_p = in_va ? in.data() : nullptr;
    void *out_p = out_va ? out.data() : nullptr;
    if (id == ZVMI_SHIM_ENCODE) {
        uint32_t n = 0;
        const int32_t r = zvmi_client_message_encode(oc.fw, type, msg_id, in_p, in_len, out_p, out_len,
                                                     len_out ? &n : nullptr);
        if (r == 0 && n > out_len) n = out_len;
        if (r == 0 && (!copy_out(out_va, out.data(), n) || (len_out && !copy_out(len_out, &n, 4))))
            return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
        return r;
    }
    const int32_t r = zvmi_client_message_decode(oc.fw, type, msg_id, in_p, in_len, out_p, out_len);
    if (r == 0 && !copy_out(out_va, out.data(), out_len)) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    return r;
}

int32_t service_list(uint32_t svc_va, uint32_t array_va, uint32_t count_va, uint32_t total_va) {
    if (total_va == 0) return ZVMI_PARAM_ERR;
    uint32_t count = 0;
    if (count_va != 0 && !copy_in(&count, count_va, 4)) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    if (count > 256) count = 256;
    if (array_va == 0) count = 0;
    if (!writable(total_va, 4) || (count_va && !writable(count_va, 4)) ||
        !writable(array_va, count * uint32_t(sizeof(zvmi_service_info))))
        return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    std::unique_ptr<ServiceCopy> svc;
    if (int32_t r = ServiceCopy::make(svc_va, &svc)) return r;
    std::vector<zvmi_service_info> list(count ? count : 1);
    uint32_t total = 0;
    const int32_t r = zvmi_client_get_service_list(svc->object(), count ? list.data() : nullptr,
                                                   count_va ? &count : nullptr, &total);
    copy_out(array_va, list.data(), count * uint32_t(sizeof(zvmi_service_info)));
    if (count_va) copy_out(count_va, &count, 4);
    copy_out(total_va, &total, 4);
    return r;
}

int32_t service_instance(uint32_t svc_va, uint32_t instance, uint32_t out_va) {
    if (out_va == 0) return ZVMI_PARAM_ERR;
    if (!writable(out_va, sizeof(zvmi_service_info))) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    std::unique_ptr<ServiceCopy> svc;
    if (int32_t r = ServiceCopy::make(svc_va, &svc)) return r;
    zvmi_service_info info{};
    const int32_t r = zvmi_client_get_service_instance(svc->object(), instance, &info);
    if (r == 0) copy_out(out_va, &info, sizeof info);
    return r;
}

int32_t instance_id(uint32_t info_va, uint32_t out_va) {
    if (info_va == 0 || out_va == 0) return ZVMI_PARAM_ERR;
    zvmi_service_info info{};
    if (!copy_in(&info, info_va, sizeof info) || !writable(out_va, 4)) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    uint32_t id = 0;
    const int32_t r = zvmi_client_get_instance_id(&info, &id);
    if (r == 0) copy_out(out_va, &id, 4);
    return r;
}

// ---- the shim context -------------------------------------------------------------------------

void on_module_stop(txm_module_instance *m);

int32_t context_create(uint32_t out_va) {
    if (out_va == 0) return ZVMI_SHIM_ERR_NO_OUTPUT;
    if (!writable(out_va, 4)) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    txm_module_instance *m = txm_module_current();
    if (m == nullptr) return ZVMI_SHIM_ERR_NOT_SHIM;
    if (Context *old = context_of(m)) {   // one per module
        copy_out(out_va, &old->token, 4);
        return 0;
    }
    auto *ctx = new (std::nothrow) Context{};
    if (ctx == nullptr) return ZVMI_SHIM_ERR_NO_MEMORY;
    ctx->marker = kContextMarker;
    ctx->token = next_token(0xD2000000u);
    ctx->module = m;
    txm_module_stop_hook_add(on_module_stop);
    if (tx_queue_create(&ctx->queue, "zvmi_cci_shim", ZVMI_SHIM_MSG_WORDS, ctx->area, sizeof ctx->area) !=
        TX_SUCCESS) {
        delete ctx;
        return ZVMI_INTERNAL_ERR;
    }
    zvrt_mutex_init(&ctx->mutex);
    {
        zvrt::MutexGuard g(g_lock.get());
        g_contexts.push_back(ctx);
    }
    copy_out(out_va, &ctx->token, 4);
    return 0;
}

// Releases the context's clients, ends its callback thread (when it can
// still run) and frees it; the context has left the global list. A thread
// of a stopped module may be gone while it waited: then the context is
// left as it is after a few ticks rather than freed under it.
void teardown(Context *ctx, bool module_running) {
    for (;;) {
        Client *c = nullptr;
        zvmi_client_type fw = 0;
        {
            zvrt::MutexGuard g(&ctx->mutex);
            if (!ctx->clients.empty()) {
                c = ctx->clients.front();
                c->refs.fetch_add(1);
                fw = c->fw;
            }
        }
        if (c == nullptr) break;
        release_client(ctx, c, fw);
        client_put(c);
    }
    if (module_running) {
        post(ctx, {ZVMI_SHIM_CB_END});
        tx_thread_sleep(kDestroyWait);
    }
    tx_queue_delete(&ctx->queue);   // a thread still waiting wakes with an error
    // Waiters in 0x1004D leave, and calls of other module threads still
    // holding a client end.
    for (uint32_t ticks = 0;; ++ticks) {
        uint32_t waiting, live;
        {
            zvrt::MutexGuard g(g_lock.get());
            waiting = ctx->waiting;
            live = ctx->live;
        }
        if (waiting == 0 && live == 0) break;
        if (!module_running && ticks >= kStopWait) {
            SHIM_MSG(MSG_LVL_ERROR, "shim context 0x%x kept: %d waiters and %d clients of a stopped module",
                     ctx->token, waiting, live);
            return;
        }
        tx_thread_sleep(1);
    }
    zvrt_mutex_destroy(&ctx->mutex);
    delete ctx;
}

// A module stopping without destroying its shim loses it: nothing is queued
// for a module that is gone, and one loaded again into the same instance
// starts without a shim.
void on_module_stop(txm_module_instance *m) {
    Context *ctx = nullptr;
    {
        zvrt::MutexGuard g(g_lock.get());
        for (Context *c : g_contexts)
            if (c->module == m) ctx = c;
        if (ctx == nullptr) return;
        g_contexts.remove(ctx);
        ctx->marker = 0;
    }
    teardown(ctx, false);
}

int32_t context_destroy(uint32_t token) {
    Context *ctx = own_context();
    if (ctx == nullptr || ctx->token != token) {
        SHIM_MSG(MSG_LVL_ERROR, "0x%x is not this module's shim context", token);
        return ZVMI_SHIM_ERR_NOT_SHIM;
    }
    {
        zvrt::MutexGuard g(g_lock.get());
        g_contexts.remove(ctx);
        ctx->marker = 0;
    }
    teardown(ctx, true);
    return 0;
}

// 0x1004D: the next message, an asynchronous response copied into the
// module's buffer first.
int32_t wait_message(uint32_t token, uint32_t buffer_va) {
    Context *ctx = own_context();
    if (ctx == nullptr || ctx->token != token) return 1;
    if (!writable(buffer_va, ZVMI_SHIM_MSG_WORDS * 4)) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    {
        zvrt::MutexGuard g(g_lock.get());
        if (ctx->marker != kContextMarker) return 1;
        ++ctx->waiting;
    }
    uint32_t msg[ZVMI_SHIM_MSG_WORDS] = {};
    const uint32_t r = tx_queue_receive(&ctx->queue, msg, TX_WAIT_FOREVER);
    if (r == TX_SUCCESS && (msg[0] == ZVMI_SHIM_CB_RESPONSE || msg[0] == ZVMI_SHIM_CB_RAW_RESPONSE)) {
        const uint32_t txn_token = msg[ZVMI_SHIM_MSG_WORDS - 1];
        msg[ZVMI_SHIM_MSG_WORDS - 1] = 0;
        zvrt::MutexGuard g(&ctx->mutex);
        if (Client *c = find_client(ctx, msg[2])) {
            Txn *t = nullptr;
            {
                zvrt::MutexGuard gc(&c->mutex);
                for (Txn *x : c->txns)
                    if (x->token == txn_token && x->answered) t = x;
                if (t != nullptr) c->txns.remove(t);
            }
            if (t != nullptr) {
                const uint32_t n = std::min<uint32_t>(t->resp_len, uint32_t(t->resp.size()));
                if (t->module_resp != 0 && n != 0 && !copy_out(t->module_resp, t->resp.data(), n)) {
                    msg[5] = 0;   // nothing reached the module's buffer
                    msg[7] = uint32_t(ZVMI_SHIM_ERR_NOT_MODULE_MEMORY);
                }
                delete t;
            }
        }
    }
    {
        zvrt::MutexGuard g(g_lock.get());
        --ctx->waiting;
    }
    if (r != TX_SUCCESS) return int32_t(r);
    return copy_out(buffer_va, msg, sizeof msg) ? 0 : ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
}

// 0x1004E: bytes copied, or 1 when the client holds no such record.
int32_t fetch(uint32_t token, uint32_t handle, uint32_t length, uint32_t buffer_va, uint32_t buffer_size) {
    OwnClient oc;
    if (int32_t r = own_client(token, &oc)) return r;
    if (!writable(buffer_va, buffer_size)) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    Stored s;
    {
        zvrt::MutexGuard g(&oc.client->mutex);
        auto it = std::find_if(oc.client->stored.begin(), oc.client->stored.end(), [&](const Stored &x) {
            return x.handle == handle && x.data.size() == length;
        });
        if (it == oc.client->stored.end()) return 1;
        s = std::move(*it);
        oc.client->stored.erase(it);
    }
    const uint32_t n = std::min<uint32_t>(buffer_size, uint32_t(s.data.size()));
    if (!copy_out(buffer_va, s.data.data(), n)) return ZVMI_SHIM_ERR_NOT_MODULE_MEMORY;
    return int32_t(n);
}

}  // namespace

}  // namespace zvmi_shim

using namespace zvmi_shim;

extern "C" {

int32_t zvmi_shim_dispatch(uint32_t id, uint32_t w0, uint32_t w1, uint32_t a0, uint32_t a1, uint32_t a2,
                           uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t, uint32_t, uint32_t) {
    switch (id) {
    case ZVMI_SHIM_NOTIFIER_INIT:   // (svc, os, out)
        return create_client(id, 0, w0, 0, 0, w1, 0, 0, a0);
    case ZVMI_SHIM_CLIENT_INIT:     // (info, svc, ind cb, ind data, os, out)
        return create_client(id, w0, w1, a0, a1, a2, 0, 0, a3);
    case ZVMI_SHIM_CLIENT_INIT_INSTANCE:   // (svc, instance, ind cb, ind data, os, timeout, out)
        return create_client(id, 0, w0, a0, a1, a2, a3, w1, a4);
    case ZVMI_SHIM_SEND_RAW_ASYNC:
    case ZVMI_SHIM_SEND_ASYNC:
        return send_async(id, w0, w1, a0, a1, a2, a3, a4, a5, a6);
    case ZVMI_SHIM_DELETE_TXN:
        return delete_txn(w0, w1);
    case ZVMI_SHIM_SEND_RAW_SYNC:   // (client, msg, req, req len, resp, resp size, out len, timeout)
        return send_sync(id, w0, w1, a0, a1, a2, a3, a4, a5);
    case ZVMI_SHIM_SEND_SYNC:       // (client, msg, req, req len, resp, resp len, timeout)
        return send_sync(id, w0, w1, a0, a1, a2, a3, 0, a4);
    case ZVMI_SHIM_RELEASE_ASYNC: {
        OwnClient oc;
        if (int32_t r = own_client(w0, &oc)) return r;
        {
            zvrt::MutexGuard g(&oc.client->mutex);
            oc.client->release_cb = w1;
            oc.client->release_data = a0;
        }
        return zvmi_client_release_async(oc.fw, release_wrapper, oc.client);
    }
    case ZVMI_SHIM_RELEASE: {
        OwnClient oc;
        if (int32_t r = own_client(w0, &oc)) return r;
        return release_client(oc.ctx, oc.client, oc.fw);
    }
    case ZVMI_SHIM_ENCODE:   // (client, type, msg, c struct, c len, buf, buf len, out len)
        return encode_decode(id, w0, w1, a0, a1, a2, a3, a4, a5);
    case ZVMI_SHIM_DECODE:   // (client, type, msg, buf, buf len, c struct, c len)
        return encode_decode(id, w0, w1, a0, a1, a2, a3, a4, 0);
    case ZVMI_SHIM_SERVICE_LIST:
        return service_list(w0, w1, a0, a1);
    case ZVMI_SHIM_SERVICE_INSTANCE:
        return service_instance(w0, w1, a0);
    case ZVMI_SHIM_INSTANCE_ID:
        return instance_id(w0, w1);
    case ZVMI_SHIM_REGISTER_ERROR_CB:
    case ZVMI_SHIM_REGISTER_NOTIFY_CB:
    case ZVMI_SHIM_REGISTER_LOG_CB:
        return register_cb(id, w0, w1, a0);
    case ZVMI_SHIM_CONTEXT_CREATE:
        return context_create(w0);
    case ZVMI_SHIM_CONTEXT_DESTROY:
        return context_destroy(w0);
    case ZVMI_SHIM_WAIT:
        return wait_message(w0, w1);
    case ZVMI_SHIM_FETCH:   // (client, handle, length, buffer, size)
        return fetch(w0, w1, a0, a1, a2);
    default:
        return ZVMI_INTERNAL_ERR;
    }
}

uint32_t zvmi_shim_context_count(void) {
    zvrt::MutexGuard g(g_lock.get());
    return uint32_t(g_contexts.size());
}

uint32_t zvmi_shim_client_count(void) {
    zvrt::MutexGuard g(g_lock.get());
    return g_clients;
}

void zvmi_shim_testing_reset(void) {
    g_contexts.clear();
    g_clients = 0;
    g_next_token = 1;
    g_lock = zvrt::LazyMutex{};
    g_lookup_hook = nullptr;
}

void zvmi_shim_testing_lookup_hook_set(zvmi_shim_lookup_hook hook) { g_lookup_hook = hook; }

}  // extern "C"
