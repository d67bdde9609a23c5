// SMP2P's handshake with a remote host and the tracking of both tables.
#include "smp2p_internal.h"

#include <string.h>

#include "err.h"
#include "msg.h"
#include "smem.h"

namespace smp2p {

namespace {

// Brings up the pair of tables shared with each remote host and keeps the contexts in step with
// them. The negotiate function moves a host's state one step per call, comparing the version words
// of the two tables until they agree, or waiting for a restart to be acknowledged. Once the pair
// is open, process_entries matches pending contexts to table slots. An incoming ring drives all of
// this through handle_interrupt, which holds the host's mutex, then compares inbound values and
// signals the contexts that changed. Shared data is stored before a barrier, and the ring comes
// after it.
constexpr const char *kFile = "smp2p_internal.c";

// A word of 0x101 splits into version 1 and features 0x100.
uint32_t version_of(uint32_t word) { return word & 0xFFu; }
uint32_t features_of(uint32_t word) { return word & ~0xFFu; }

void log_step(uint32_t host, uint32_t step, uint32_t data) {
    smp2p_log_event(kEvNegotiate, host, step, data, 0);
}

// The remote's table, when it has one with a version written.
table_header *find_inbound(uint32_t host, uint32_t *size) {
    smem_request req = {static_cast<uint16_t>(host), static_cast<uint16_t>(inbound_item(host)), 0,
                        nullptr, SMEM_FLAG_DEFAULT};
    // The size passed in is 0 and the lookup fills in the real one; an item too small for a header
    // counts as no table.
    if (smem_get_addr_ex(&req) != SMEM_OK || req.size < sizeof(table_header)) return nullptr;
    auto *t = static_cast<table_header *>(req.addr);
    // Version 0 means the table is still being filled: negotiate writes its own version as 0 first
    // and the real one last.
    if (version_of(ld(t->version_features)) == 0) return nullptr;
    *size = req.size;
    return t;
}

table_header *find_outbound(uint32_t host) {
    smem_request req = {static_cast<uint16_t>(host), static_cast<uint16_t>(SMEM_ITEM_SMP2P_OUT_BASE + host),
                        0, nullptr, SMEM_FLAG_DEFAULT};
    // An item below 340 bytes, a 20-byte header and 16 entries of 20 bytes, counts as absent.
    if (smem_get_addr_ex(&req) != SMEM_OK || req.size < kOutboundSize) return nullptr;
    return static_cast<table_header *>(req.addr);
}

// A failed handshake: tell the remote, then stop.
[[noreturn]] void fail(uint32_t host, uint32_t detail) {
    host_state &h = g.hosts[host];
    // The whole word is replaced, features included, and it goes out before the ring so that the
    // remote finds it when it looks.
    if (h.out) st(h.out->version_features, kFailed);
    barrier();
    send_interrupt(host);
    ERR_FATAL_IN(kFile, host, detail, 0);
}

// Takes the remote's entry count, which must fit both the limit and the
// item the remote gave its table.
void take_remote_total(uint32_t host) {
    host_state &h = g.hosts[host];
    const uint32_t total = ld(h.in->total_entries);
    // find_inbound has already required a full header, so the subtraction cannot wrap. An item of
    // 340 bytes has room for (340 - 20) / 20 = 16 entries.
    const uint32_t room = (h.in_size - sizeof(table_header)) / sizeof(table_entry);
    if (total > kMaxRemoteEntries || total > room) fail(host, total);
    // At most 1024, so it fits 16 bits. Later bounds checks use this copy, not the shared word,
    // which the remote can change.
    h.remote_total = static_cast<uint16_t>(total);
}

// The version this side offers against the remote's: ours when the remote
// speaks at least ours.
uint32_t choose_version(uint32_t host) {
    const uint32_t theirs = version_of(ld(g.hosts[host].in->version_features));
    // A remote at version 2 gets 1 back, and the words then differ until the remote comes down to
    // 1 as well.
    if (theirs < kVersion) fail(host, theirs);
    return kVersion;
}

// The whole words must match, so the feature bits have to agree as well as the version.
bool words_agree(const host_state &h) {
    return ld(h.out->version_features) == ld(h.in->version_features);
}

// Only changes the state; ringing the remote and placing the waiting entries are left to the
// callers.
void opened(uint32_t host) {
    host_state &h = g.hosts[host];
    h.state = kOpen;
    const uint32_t word = ld(h.out->version_features);
    MSG_LOG(MSG_LVL_HIGH, "SMP2P: pair with host %d open, version %d features 0x%x", host,
        version_of(word), features_of(word) >> 8);
}

int32_t find_name(table_header *t, uint32_t count, const char *name) {
    for (uint32_t i = 0; i < count; ++i)
        if (strncmp(entries(t)[i].name, name, SMP2P_NAME_LEN) == 0) return static_cast<int32_t>(i);
    return -1;
}

}  // namespace

// A host with no item gets 0, which makes valid_target refuse it.
uint32_t inbound_item(uint32_t host) {
    switch (host) {
        case 1: return 435;
        case 2: return 443;
        case 4: return 451;
        case 6: return 459;
        default: return 0;
    }
}

void negotiate(uint32_t host) {
    host_state &h = g.hosts[host];
    switch (h.state) {
        case kClosed: {
            uint32_t in_size = 0;
            table_header *out = find_outbound(host);
            table_header *in = find_inbound(host, &in_size);
            if (out && in && ld(out->version_features) == ld(in->version_features)) {
                // This processor restarted while the remote kept running.
                h.out = out;
                h.in = in;
                h.in_size = in_size;
                // Needs h.in and h.in_size, so it comes after both are set.
                take_remote_total(host);
                const uint32_t valid = ld(out->valid_entries);
                // Only the values are cleared. Names and the count stay, so process_entries finds
                // a recreated name in its old slot and the remote's index for it stays good.
                for (uint32_t i = 0; i < valid && i < SMP2P_MAX_ENTRIES; ++i) st(entries(out)[i].value, 0u);
                if (features_of(ld(out->version_features)) & kFeatureRestart) {
                    const uint32_t flags = ld(out->flags);
                    const uint32_t remote_ack = (ld(in->flags) & kFlagRestartAck) ? 1u : 0u;
                    // Equal bits mean the last restart was acknowledged, so the done bit is
                    // flipped to announce this one: done 0 and ack 0 become done 1, and the remote
                    // answers with ack 1. Bits that already differ belong to an announcement still
                    // unanswered, and flipping again would make it look acknowledged.
                    if ((flags & kFlagRestartDone) == remote_ack) st(out->flags, flags ^ kFlagRestartDone);
                    h.state = kWaitRestartAck;
                    barrier();
                    send_interrupt(host);
                    log_step(host, kStepRestartSent, 0);
                } else {
                    // Without the restart feature there is no acknowledgement to wait for, so the
                    // pair opens at once.
                    opened(host);
                    barrier();
                    send_interrupt(host);
                    log_step(host, kStepReopened, 0);
                }
                return;
            }
            // A table left from an earlier run whose word does not match the remote's is reused,
            // and its header is filled in afresh.
            if (out == nullptr) {
                smem_request req = {static_cast<uint16_t>(host),
                                    static_cast<uint16_t>(SMEM_ITEM_SMP2P_OUT_BASE + host), kOutboundSize,
                                    nullptr, SMEM_FLAG_DEFAULT};
                if (smem_alloc_ex(&req) != SMEM_OK) ERR_FATAL_IN(kFile, host, req.size, 0);
                out = static_cast<table_header *>(req.addr);
                h.smem_bytes += req.size;
            }
            h.out = out;
            // Version 0 keeps a remote from taking the table while the other fields change; the
            // real version is stored after the barrier.
            st(out->version_features, 0u);
            st(out->local_host, uint16_t{0});
            st(out->remote_host, static_cast<uint16_t>(host));
            st(out->total_entries, static_cast<uint16_t>(SMP2P_MAX_ENTRIES));
            st(out->valid_entries, uint16_t{0});
            st(out->flags, 0u);
            st(out->magic, kMagic);
            barrier();
            // With no remote table yet, the version is offered alone and the remote's ring brings
            // the next step.
            if (in == nullptr) {
                st(out->version_features, kVersion | kFeatureRestart);
                h.state = kOpening;
                log_step(host, kStepVersionRemoteAbsent, 0);
                barrier();
                send_interrupt(host);
                return;
            }
            h.in = in;
            h.in_size = in_size;
            take_remote_total(host);
            st(out->version_features, choose_version(host) | kFeatureRestart);
            log_step(host, kStepFirstVersion, ld(in->version_features));
            // The result of process_entries can be ignored here, because the ring below is sent in
            // either case.
            if (words_agree(h)) {
                opened(host);
                // The remote reads our table when this ring reaches it: the
                // entries waiting for the pair go in first.
                process_entries(host);
            } else {
                h.state = kOpening;
            }
            barrier();
            send_interrupt(host);
            return;
        }
        case kOpening: {
            if (h.in == nullptr) {
                uint32_t in_size = 0;
                h.in = find_inbound(host, &in_size);
                // The remote has still not published a version, so the state stays kOpening for
                // the next ring.
                if (h.in == nullptr) return;
                h.in_size = in_size;
            }
            take_remote_total(host);
            if (!words_agree(h)) {
                // The restart feature is kept only if the remote has it too. Against 0x001 our
                // 0x101 becomes 0x001 and the pair opens; against 0x102 ours stays 0x101 and the
                // pair waits.
                const uint32_t word =
                    choose_version(host) | (ld(h.in->version_features) & kFeatureRestart);
                st(h.out->version_features, word);
                log_step(host, kStepVersionResent, word);
                barrier();
                send_interrupt(host);
            }
            // Checked again because the store above may have just made the words equal.
            if (words_agree(h)) {
                log_step(host, kStepVersionCheck, ld(h.out->version_features));
                opened(host);
            }
            return;
        }
        case kWaitRestartAck: {
            const uint32_t done = ld(h.out->flags) & kFlagRestartDone;
            const uint32_t acked = (ld(h.in->flags) & kFlagRestartAck) ? 1u : 0u;
            // The pair opens once the remote's ack bit has followed our done bit, whichever value
            // that is.
            if (done == acked) {
                log_step(host, kStepRestartAcked, 0);
                opened(host);
            }
            return;
        }
        default:
            return;
    }
}

// The pair must be open and the host's mutex held: both table pointers and remote_total are used
// unchecked.
bool process_entries(uint32_t host) {
    host_state &h = g.hosts[host];
    bool made = false;
    // Outbound entries wanted while the pair was closed.
    smp2p_list waiting;
    smp2p_list_init(&waiting);
    smp2p_list_move(&h.out_pending, &waiting);
    while (auto *ctx = static_cast<smp2p_context *>(smp2p_list_first(&waiting))) {
        // An element has a single link, so it must leave this list before it joins out_open.
        smp2p_list_remove(&waiting, ctx);
        const uint32_t valid = ld(h.out->valid_entries);
        // After a restart the name may still have its slot; reusing it leaves made false, since
        // the remote already knows the entry.
        int32_t index = find_name(h.out, valid < SMP2P_MAX_ENTRIES ? valid : SMP2P_MAX_ENTRIES, ctx->name);
        if (index < 0) {
            if (valid >= ld(h.out->total_entries) || valid >= SMP2P_MAX_ENTRIES)
                ERR_FATAL_IN(kFile, host, valid, 0);
            // The name and value go in before the count that exposes them, with a barrier between,
            // so the remote does not see a slot that is half filled.
            memcpy(entries(h.out)[valid].name, ctx->name, SMP2P_NAME_LEN);
            st(entries(h.out)[valid].value, 0u);
            barrier();
            st(h.out->valid_entries, static_cast<uint16_t>(valid + 1));
            barrier();
            index = static_cast<int32_t>(valid);
            made = true;
        }
        ctx->index = index;
        smp2p_list_append(&h.out_open, ctx);
        signal(ctx);
    }
    // Inbound entries the remote created since the last look.
    uint32_t valid = ld(h.in->valid_entries);
    if (valid > h.remote_total) valid = h.remote_total;
    for (uint32_t i = h.in_seen; i < valid; ++i) {
        const table_entry &e = entries(h.in)[i];
        for (auto *ctx = static_cast<smp2p_context *>(smp2p_list_first(&h.in_pending)); ctx;
             ctx = static_cast<smp2p_context *>(smp2p_list_next(ctx))) {
            if (strncmp(e.name, ctx->name, SMP2P_NAME_LEN) != 0) continue;
            // Removal clears the link this loop walks by, so it has to break afterwards. One match
            // is enough, because registering refuses a name that is already pending.
            smp2p_list_remove(&h.in_pending, ctx);
            ctx->index = static_cast<int32_t>(i);
            ctx->last_value = ld(e.value);
            smp2p_list_append(&h.in_open, ctx);
            signal(ctx);
            break;
        }
    }
    // Slots nobody was waiting for are passed for good; smp2p_register searches from slot 0
    // itself.
    if (valid > h.in_seen) h.in_seen = static_cast<uint16_t>(valid);
    return made;
}

void handle_interrupt(uint32_t host) {
    host_state &h = g.hosts[host];
    smp2p_log_event(kEvInterrupt, host, 0, 0, 0);
    zvrt_mutex_lock(&h.mutex);
    // Runs first, so a ring that completes the handshake also places the waiting entries in the
    // same pass.
    negotiate(host);
    if (h.state == kOpen) {
        // The remote learns of new entries only when rung.
        if (process_entries(host)) send_interrupt(host);
        bool changed = false;
        for (auto *ctx = static_cast<smp2p_context *>(smp2p_list_first(&h.in_open)); ctx;
             ctx = static_cast<smp2p_context *>(smp2p_list_next(ctx))) {
            const uint32_t value = ld(entries(h.in)[ctx->index].value);
            // Contexts that process_entries has just opened carry the current value, so they are
            // not signalled twice for it. Several writes between two passes show up as one change.
            if (value == ctx->last_value) continue;
            MSG_LOG(MSG_LVL_HIGH, "SMP2P: host %d entry %d 0x%x -> 0x%x", host, ctx->index,
                ctx->last_value, value);
            ctx->last_value = value;
            ++h.changes;
            changed = true;
            signal(ctx);
        }
        // A ring that brought only new entries counts here too, as no value changed.
        if (!changed) ++h.spurious;
    }
    // The remote restarted: acknowledge once its restart flag turns.
    if (h.in && h.out && (features_of(ld(h.in->version_features)) & kFeatureRestart)) {
        const uint32_t flags = ld(h.out->flags);
        const uint32_t remote_done = ld(h.in->flags) & kFlagRestartDone;
        // Our ack bit follows the remote's done bit. If done turns to 1 while our ack is 0, ack
        // flips to 1; a repeated ring then finds them equal and does nothing.
        if (((flags & kFlagRestartAck) ? 1u : 0u) != remote_done) {
            st(h.out->flags, flags ^ kFlagRestartAck);
            barrier();
            send_interrupt(host);
        }
    }
    zvrt_mutex_unlock(&h.mutex);
}

}  // namespace smp2p
