// SMP2P's client calls: creating and registering entries, writing and
// reading them.
#include "smp2p_internal.h"

#include <string.h>

#include "memheap.h"

namespace smp2p {

namespace {

// Turns a host number and a name into a context, which sits on one of the host's pending lists
// until its name has a slot in a shared table, and on an open list with that slot's index
// afterwards. Creating can drive the handshake and fill the outbound table itself, while
// registering only searches the remote's table. Writes then go by index into the outbound table
// and normally ring the remote; reads load a word of the inbound one. Start-up must have finished
// first, since creating and registering refuse until g.up is set.
bool valid_target(uint32_t host, const char *name) {
    return host > 0 && host < SMP2P_MAX_HOSTS && inbound_item(host) != 0 && name != nullptr &&
           name[0] != '\0';
}

// Compares at most SMP2P_NAME_LEN bytes, as the tables do, so two longer names that differ only
// past that limit count as the same.
bool named(const smp2p_list &list, const char *name) {
    for (auto *c = static_cast<smp2p_context *>(smp2p_list_first(&list)); c;
         c = static_cast<smp2p_context *>(smp2p_list_next(c)))
        if (strncmp(c->name, name, SMP2P_NAME_LEN) == 0) return true;
    return false;
}

smp2p_context *new_context(uint32_t host, uint32_t direction, const char *name) {
    auto *ctx = static_cast<smp2p_context *>(sys_calloc(1, sizeof(smp2p_context)));
    if (ctx == nullptr) return nullptr;
    ctx->remote_host = static_cast<uint16_t>(host);
    ctx->direction = static_cast<uint16_t>(direction);
    // The block is zeroed, so a short name ends up padded with zeros; a name that fills the field
    // has no terminator.
    memcpy(ctx->name, name, strnlen(name, SMP2P_NAME_LEN));
    // A negative index marks a context with no slot yet; reads and writes refuse it.
    ctx->index = -1;
    zvrt_mutex_init(&ctx->wait.mutex);
    zvrt_signal_init_default(&ctx->wait.signal);
    ctx->wait.raise = &ctx->wait.signal;
    g.hosts[host].heap_bytes += sizeof(smp2p_context);
    return ctx;
}

// Holds the host's mutex for a scope, so every early return releases it; with take false the lock
// is left to the caller.
class host_lock {
public:
    host_lock(host_state &h, bool take) : h_(h), take_(take) {
        if (take_) zvrt_mutex_lock(&h_.mutex);
    }
    ~host_lock() {
        if (take_) zvrt_mutex_unlock(&h_.mutex);
    }

private:
    host_state &h_;
    bool take_;
};

}  // namespace

}  // namespace smp2p

using namespace smp2p;

extern "C" {

int32_t smp2p_create(smp2p_context **context, uint32_t host, const char *name) {
    if (context == nullptr || !valid_target(host, name) || !g.up) return SMP2P_EINVAL;
    host_state &h = g.hosts[host];
    host_lock lock(h, true);
    if (named(h.out_open, name) || named(h.out_pending, name)) return SMP2P_EINUSE;
    if (smp2p_list_count(&h.out_pending) >= kMaxPendingOutbound) return SMP2P_ETOOMANY;
    smp2p_context *ctx = new_context(host, SMP2P_DIR_OUTBOUND, name);
    if (ctx == nullptr) return SMP2P_ENOMEM;
    smp2p_log_event(kEvCreate, host, 0, 0, 0);
    // Queued before the handshake runs, because negotiate can open the pair and place the waiting
    // entries itself. The process_entries call below then finds nothing new and does not ring a
    // second time.
    smp2p_list_append(&h.out_pending, ctx);
    if (h.state != kOpen) negotiate(host);
    // The remote learns of a new entry only when rung.
    if (h.state == kOpen && process_entries(host)) send_interrupt(host);
    *context = ctx;
    // SMP2P_ENOTOPEN still hands out a context: it stays queued, and process_entries gives it an
    // index and signals it once the pair opens.
    return ctx->index >= 0 ? SMP2P_OK : SMP2P_ENOTOPEN;
}

int32_t smp2p_register(smp2p_context **context, uint32_t host, const char *name) {
    if (context == nullptr || !valid_target(host, name) || !g.up) return SMP2P_EINVAL;
    host_state &h = g.hosts[host];
    host_lock lock(h, true);
    if (named(h.in_open, name) || named(h.in_pending, name)) return SMP2P_EINUSE;
    if (smp2p_list_count(&h.in_pending) >= kMaxPendingInbound) return SMP2P_ETOOMANY;
    smp2p_context *ctx = new_context(host, SMP2P_DIR_INBOUND, name);
    if (ctx == nullptr) return SMP2P_ENOMEM;
    smp2p_log_event(kEvRegister, host, 0, 0, 0);
    *context = ctx;
    // process_entries looks only at slots from in_seen on, so a name the remote created earlier
    // must be found here. Taking last_value now keeps the next interrupt from reporting the same
    // value as a change, and the signal lets a first wait return at once.
    if (h.state == kOpen) {
        uint32_t valid = ld(h.in->valid_entries);
        if (valid > h.remote_total) valid = h.remote_total;
        for (uint32_t i = 0; i < valid; ++i) {
            const table_entry &e = entries(h.in)[i];
            if (strncmp(e.name, ctx->name, SMP2P_NAME_LEN) != 0) continue;
            ctx->index = static_cast<int32_t>(i);
            ctx->last_value = ld(e.value);
            smp2p_list_append(&h.in_open, ctx);
            signal(ctx);
            return SMP2P_OK;
        }
    }
    smp2p_list_append(&h.in_pending, ctx);
    return SMP2P_EPENDING;
}

int32_t smp2p_modify_ex(smp2p_context *ctx, uint32_t clear_mask, uint32_t set_mask, uint32_t flags) {
    if (ctx == nullptr || ctx->remote_host >= SMP2P_MAX_HOSTS || ctx->direction != SMP2P_DIR_OUTBOUND)
        return SMP2P_EINVAL;
    host_state &h = g.hosts[ctx->remote_host];
    // With SMP2P_FLAG_NO_LOCK nothing here keeps two writers' read-modify-write steps apart.
    host_lock lock(h, (flags & SMP2P_FLAG_NO_LOCK) == 0);
    if (h.state != kOpen) return SMP2P_ENOTOPEN;
    if (ctx->index < 0 || static_cast<uint32_t>(ctx->index) >= ld(h.out->valid_entries) ||
        ctx->index >= static_cast<int32_t>(SMP2P_MAX_ENTRIES))
        return SMP2P_EINVAL;
    table_entry &e = entries(h.out)[ctx->index];
    // Clearing comes before setting, so a bit in both masks ends up set: 0x0F with clear 0x03 and
    // set 0x10 gives 0x1C.
    st(e.value, (ld(e.value) & ~clear_mask) | set_mask);
    // The new value must be in shared memory before the ring that makes the remote look.
    barrier();
    ++h.writes;
    if ((flags & SMP2P_FLAG_NO_INTERRUPT) == 0) send_interrupt(ctx->remote_host);
    smp2p_log_event(kEvWrite, ctx->remote_host, set_mask, clear_mask, flags);
    return SMP2P_OK;
}

int32_t smp2p_write(smp2p_context *ctx, uint32_t value) {
    return smp2p_modify_ex(ctx, 0xFFFFFFFFu, value, 0);
}

int32_t smp2p_modify(smp2p_context *ctx, uint32_t clear_mask, uint32_t set_mask) {
    return smp2p_modify_ex(ctx, clear_mask, set_mask, 0);
}

int32_t smp2p_read_ex(smp2p_context *ctx, uint32_t *value, uint32_t flags) {
    int32_t rc = SMP2P_OK;
    if (ctx == nullptr || value == nullptr || ctx->remote_host >= SMP2P_MAX_HOSTS ||
        ctx->direction != SMP2P_DIR_INBOUND) {
        rc = SMP2P_EINVAL;
    } else {
        host_state &h = g.hosts[ctx->remote_host];
        // Tested before the table is touched, since h.in can be null until the pair opens. Reading
        // leaves last_value and the pending event alone, so a change already read here is still
        // signalled.
        if (h.state != kOpen)
            rc = SMP2P_ENOTOPEN;
        else if (ctx->index < 0 || static_cast<uint32_t>(ctx->index) >= ld(h.in->valid_entries) ||
                 static_cast<uint32_t>(ctx->index) >= h.remote_total)
            rc = SMP2P_EINVAL;
        else
            *value = ld(entries(h.in)[ctx->index].value);
    }
    if (rc == SMP2P_OK)
        smp2p_log_event(kEvRead, ctx->remote_host, *value, 0, flags);
    else
        smp2p_log_event(kEvRead, 0xFFFF, 0, static_cast<uint32_t>(rc), flags);
    return rc;
}

int32_t smp2p_read(smp2p_context *ctx, uint32_t *value) { return smp2p_read_ex(ctx, value, 0); }

}  // extern "C"
