// Listeners: their registration with the secure world, the serving of the
// secure world's incomplete and blocked answers by the thread that made the
// call, and the listener thread's receive and send.
#include <cstring>

#include "memheap.h"
#include "zvseecom_internal.h"
#include "zvtee_invoke.h"

namespace zvseecom {

namespace {

// The answer's status word: the listener answered, or this side gave up
// (the client is aborting).
constexpr uint32_t kAnswered = 0;
constexpr uint32_t kAborted = 0xFFFFFFFFu;

void wait(Listener *l) { zvrt_cond_wait(&l->cv, &l->mu); }
void wake(Listener *l) { zvrt_cond_broadcast(&l->cv); }

// A buffer-list table for a new listener: one 32-byte slot of a region the
// listeners share, made with the first of them.
bool table_take(uint32_t *slot) {
    if (g_drv.tables.region == nullptr && !region_create(kListTableSize * kMaxListeners, g_drv.tables))
        return false;
    for (uint32_t i = 0; i < kMaxListeners; ++i) {
        if (g_drv.tables_used & (1u << i)) continue;
        g_drv.tables_used |= 1u << i;
        *slot = i;
        return true;
    }
    return false;
}

void table_give(uint32_t slot) {
    g_drv.tables_used &= ~(1u << slot);
    if (g_drv.tables_used == 0) region_delete(g_drv.tables);
}

uint32_t table_phys(const Listener *l) { return g_drv.tables.phys + kListTableSize * l->table_slot; }

// Sends the listener's answer (command 31, or 7 without whitelisted
// buffers), with the crypto clock for the listeners that need it.
int32_t send_answer(Listener *l, uint32_t status, bool loading, Resp *resp) {
    const bool clock = l->id == kCryptoListener || (loading && l->id == kStorageListener);
    if (clock && clock_on() != 0) return ZVSEECOM_ECLOCK;
    int32_t r;
    if (g_drv.whitelist) {
        const uint32_t args[4] = {l->id, status, table_phys(l), kListTableSize};
        r = send_command(kResponseWithList, args, 4, resp);
    } else {
        const uint32_t args[2] = {l->id, status};
        r = send_command(kResponse, args, 2, resp);
    }
    if (clock) clock_off();
    return r;
}

// The secure world wrote a request into the listener's buffer: the listener
// thread serves it while this thread waits, then the answer goes back.
int32_t serve_request(Resp *resp, bool loading) {
    Listener *l = listener_find(resp->data);
    if (l == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Listener Svc %d does not exist\n", resp->data);
        return ZVSEECOM_EINVALID;
    }
    uint32_t status = kAnswered;
    zvrt_mutex_lock(&l->mu);
    while (l->in_use && !l->aborting) wait(l);
    bool claimed = false;
    if (l->aborting) {
        status = kAborted;
    } else {
        claimed = true;
        l->in_use = true;
        l->response_sent = false;
        l->request_waiting = true;
        wake(l);
        while (!l->response_sent && !l->aborting) wait(l);
        status = l->response_sent ? kAnswered : kAborted;
    }
    zvrt_mutex_unlock(&l->mu);
    Resp next{};
    int32_t r = send_answer(l, status, loading, &next);
    zvrt_mutex_lock(&l->mu);
    if (claimed) {
        l->in_use = false;
        l->request_waiting = false;
        l->response_sent = false;
        wake(l);
    }
    zvrt_mutex_unlock(&l->mu);
    listener_put(l);
    if (status == kAborted) return ZVSEECOM_EABORTING;
    if (r != 0) return ZVSEECOM_EINVALID;
    *resp = next;
    return 0;
}

// The listener is busy with another request: once it is free the secure
// world continues the blocked one.
int32_t serve_blocked(Resp *resp) {
    const uint32_t id = resp->data, session = resp->type;
    Listener *l = listener_find(id);
    if (l == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Listener Svc %d does not exist\n", id);
        return ZVSEECOM_EINVALID;
    }
    app_set_blocked(session, id);
    zvrt_mutex_lock(&l->mu);
    while (l->in_use && !l->aborting) wait(l);
    const bool aborting = l->aborting;
    zvrt_mutex_unlock(&l->mu);
    app_set_blocked(session, 0);
    listener_put(l);
    if (aborting) return ZVSEECOM_EABORTING;
    MSG_LOG(MSG_LVL_HIGH, "Lsntr %d is available, unblock session(%d) in TZ\n", id, session);
    const uint32_t args[1] = {id};
    Resp next{};
    if (send_command(kContinue, args, 1, &next) != 0) return ZVSEECOM_EINVALID;
    *resp = next;
    return 0;
}

int32_t serve_one(Resp *resp, bool loading) {
    if (resp->result == kIncomplete) return serve_request(resp, loading);
    if (resp->result == kBlocked) return serve_blocked(resp);
    return 0;
}

void listener_free(Listener *l) {
    // The buffer goes with the last user (a receive may still copy from it).
    buffer_put(l->buf);
    zvrt_cond_destroy(&l->cv);
    zvrt_mutex_destroy(&l->mu);
    sys_free(l);
}

// The handle's listener, retained: its thread may wait on it while the
// registration ends.
Listener *listener_of(Handle *h) {
    zvrt::MutexGuard g(g_drv.list_mutex.get());
    Listener *l = h->listener;
    if (l != nullptr) __atomic_add_fetch(&l->refs, 1, __ATOMIC_ACQ_REL);
    return l;
}

}  // namespace

Listener *listener_find(uint32_t id) {
    zvrt::MutexGuard g(g_drv.list_mutex.get());
    for (Listener *l : g_drv.listeners) {
        if (l == nullptr || l->id != id) continue;
        __atomic_add_fetch(&l->refs, 1, __ATOMIC_ACQ_REL);
        return l;
    }
    return nullptr;
}

void listener_put(Listener *l) {
    if (l != nullptr && __atomic_sub_fetch(&l->refs, 1, __ATOMIC_ACQ_REL) == 0) listener_free(l);
}

int32_t serve(Resp *resp, bool loading) {
    while (resp->result == kIncomplete || resp->result == kBlocked) {
        const int32_t r = serve_one(resp, loading);
        if (r != 0) return r;
    }
    return 0;
}

int32_t serve_callback(uint32_t results[3]) {
    Resp resp{results[0], results[1], results[2]};
    const int32_t r = serve_one(&resp, false);
    if (r != 0) return r;
    results[0] = resp.result;
    results[1] = resp.type;
    results[2] = resp.data;
    return 0;
}

int32_t run_command(uint32_t cmd, const uint32_t *args, uint32_t count, Resp *resp, bool loading,
                    const char *name) {
    const int32_t r = send_command(cmd, args, count, resp, name);
    if (r != 0) return r;
    return serve(resp, loading);
}

int32_t listener_register(Handle *h, uint32_t id, int32_t buffer_handle, uint32_t length) {
    Listener *known = listener_find(id);
    if (known != nullptr) {
        listener_put(known);
        return ZVSEECOM_EREGISTERED;
    }
    SharedBuf *buf = buffer_get(buffer_handle);
    if (buf == nullptr) return ZVSEECOM_EINVALID;
    if (length == 0 || length > buf->mem.size) {
        buffer_put(buf);
        return ZVSEECOM_EINVALID;
    }
    auto *l = static_cast<Listener *>(sys_malloc(sizeof(Listener)));
    uint32_t slot = 0;
    if (l == nullptr || !table_take(&slot)) {
        if (l) sys_free(l);
        buffer_put(buf);
        return ZVSEECOM_ENOMEM;
    }
    std::memset(l, 0, sizeof *l);
    l->id = id;
    l->buffer_handle = buffer_handle;
    l->buf = buf;
    l->table_slot = slot;
    l->refs = 1;   // the list's
    zvrt_mutex_init(&l->mu);
    zvrt_cond_init(&l->cv);
    const uint32_t args[3] = {id, buf->mem.phys, length};
    Resp resp{};
    const int32_t r = send_command(kRegister, args, 3, &resp);
    if (r != 0 || resp.result != kDone) {
        table_give(slot);
        listener_free(l);   // with the buffer's reference
        return ZVSEECOM_EINVALID;
    }
    {
        // A table slot per listener: the list has room for each.
        zvrt::MutexGuard g(g_drv.list_mutex.get());
        for (Listener *&at : g_drv.listeners) {
            if (at != nullptr) continue;
            at = l;
            break;
        }
        h->kind = ZVSEECOM_KIND_LISTENER;
        h->listener = l;
    }
    return 0;
}

int32_t listener_unregister(Handle *h) {
    Listener *l = h->listener;
    if (l == nullptr) return ZVSEECOM_EINVALID;
    // A receive and any sender served by it stop waiting.
    zvrt_mutex_lock(&l->mu);
    l->aborting = true;
    wake(l);
    zvrt_mutex_unlock(&l->mu);
    {
        zvrt::MutexGuard g(g_drv.list_mutex.get());
        for (Listener *&slot : g_drv.listeners)
            if (slot == l) slot = nullptr;
        h->listener = nullptr;
    }
    const uint32_t args[1] = {l->id};
    Resp resp{};
    const int32_t r = send_command(kDeregister, args, 1, &resp);
    if (r != 0 || resp.result != kDone)
        MSG_LOG(MSG_LVL_ERROR, "deregistration of listener %u failed: %d %d", l->id, r, int32_t(resp.result));
    table_give(l->table_slot);
    // The buffer's entry in the registry, and the listener's own reference.
    zvtee_cb_remove(l->buffer_handle, kSystemOwner);
    h->kind = ZVSEECOM_KIND_NEW;
    listener_put(l);
    return 0;
}

int32_t listener_receive(Handle *h, void *buf, uint32_t len) {
    Listener *l = listener_of(h);
    if (l == nullptr) return ZVSEECOM_EINVALID;
    int32_t r = 0;
    zvrt_mutex_lock(&l->mu);
    while (!l->request_waiting && !l->aborting && !__atomic_load_n(&h->aborting, __ATOMIC_ACQUIRE)) wait(l);
    if (l->request_waiting && !l->aborting) {
        const Region &mem = l->buf->mem;
        cache_invalidate(mem.phys, mem.size);
        if (len < mem.size) MSG_LOG(MSG_LVL_LOW, "[zvseecom_receive_req] Overflow\n");
        std::memcpy(buf, mem.host, len < mem.size ? len : mem.size);
        l->request_waiting = false;
    } else {
        r = ZVSEECOM_EABORTING;
    }
    zvrt_mutex_unlock(&l->mu);
    listener_put(l);
    return r;
}

void listener_wake(Handle *h) {
    Listener *l = listener_of(h);
    if (l == nullptr) return;
    zvrt_mutex_lock(&l->mu);
    wake(l);
    zvrt_mutex_unlock(&l->mu);
    listener_put(l);
}

int32_t listener_send(Handle *h, const void *buf, uint32_t len) {
    if (!g_drv.whitelist) {
        MSG_LOG(MSG_LVL_ERROR, "zvseecom_send_resp not supported");
        return ZVSEECOM_EINVALID;
    }
    Listener *l = listener_of(h);
    if (l == nullptr) return ZVSEECOM_EINVALID;
    int32_t r = ZVSEECOM_EINVALID;
    zvrt_mutex_lock(&l->mu);
    const Region &mem = l->buf->mem;
    // Only a request being served has someone waiting for its answer.
    if (len <= mem.size && l->in_use && !l->request_waiting && !l->response_sent && !l->aborting) {
        std::memcpy(mem.host, buf, len);
        cache_clean(mem.phys, mem.size);
        l->response_sent = true;
        wake(l);
        r = 0;
    }
    zvrt_mutex_unlock(&l->mu);
    listener_put(l);
    return r;
}

}  // namespace zvseecom
