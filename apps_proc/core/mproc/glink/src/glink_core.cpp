// G-Link core: transports and their links, version negotiation, link-state
// clients, the channel table with its open/close handshake, and signals.
#include <cstring>
#include <initializer_list>
#include <new>

#include "ulog_core.h"
#include "ulog_front.h"
#include "err.h"
#include "glink_internal.h"
#include "xport_rpm_internal.h"
#include "xport_smem_internal.h"

using namespace glink;

namespace glink {

namespace {

// The position in this table is the remote's number: it indexes g.remotes and is what
// glink_remote_index returns, so the order has to match the numbers given in glink_transport.h.
constexpr const char *kRemotes[GLINK_NUM_REMOTES] = {"apss", "mpss", "lpass", "dsps", "wcnss",
                                                     "tz",   "rpm",  "spss",  "cdsp"};
constexpr uint32_t kMainLogSize = 16384, kErrorLogSize = 2048;

// A link-state client, as the core keeps it.
struct link_reg {
    // Must stay the first member, because the list code keeps its link in the first word of an
    // element; replace_in_list relies on the same layout for channels.
    void *link;
    // Copies of the client's filters. An empty string means no filter and matches every transport,
    // or every remote in the next field.
    char xport[kNameLen];
    char remote_ss[kNameLen];
    glink_link_state_notif_fn notifier;
    void *priv;
};

// The transports registered for one remote. The mutex guards the list, while each transport's
// channels have a mutex of their own.
struct remote {
    glink_os::mutex mu;
    smp2p_list xports;    // glink_transport_if
};

struct core_state {
    // Set at the end of glink_init; registering a transport and opening a channel are refused
    // until then.
    bool up;
    ulog_handle log;
    ulog_handle err_log;
    glink_os::mutex regs_mu;
    smp2p_list regs;      // link_reg
    remote remotes[GLINK_NUM_REMOTES];
};
core_state g;

// Log arguments are 32-bit words, so a string is passed as its address, cut to the low 32 bits
// where pointers are wider.
uint32_t word(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Tells the matching link-state clients about one link. The registration list stays locked during
// the calls, so an entry can't be freed by a deregistration on another thread while its notifier
// runs.
void notify_link(glink_core_xport_ctx *x, uint32_t state) {
    glink_link_info info = {x->xport, x->remote_ss, state};
    glink_os::lock held(&g.regs_mu);
    for (auto *r = static_cast<link_reg *>(smp2p_list_first(&g.regs)); r != nullptr;
         r = static_cast<link_reg *>(smp2p_list_next(r))) {
        if (r->xport[0] != '\0' && std::strcmp(r->xport, x->xport) != 0) continue;
        if (r->remote_ss[0] != '\0' && std::strcmp(r->remote_ss, x->remote_ss) != 0) continue;
        r->notifier(&info, r->priv);
    }
}

// For contexts that are not in the channel list, or have just been replaced in it. Unlike release
// it runs no channel_teardown, so the lists of a replaced context must have been handed over
// first.
void free_context(channel *ch) {
    ch->magic = 0;
    glink_os::mutex_destroy(&ch->tx_mu);
    glink_os::free(ch);
}

// The context comes zeroed: no references, no ids, and neither side opened. add_channel gives it
// its first reference; until then the creator frees it with free_context.
channel *new_context(const char *name, glink_transport_if *xp) {
    auto *ch = static_cast<channel *>(glink_os::calloc(sizeof(channel)));
    if (ch == nullptr) return nullptr;
    glink_os::strlcpy(ch->name, name, sizeof ch->name);
    ch->xport = xp;
    ch->magic = kChMagic;
    glink_os::mutex_init(&ch->tx_mu);
    return ch;
}

// The caller holds the channel-list mutex, otherwise the answer could be out of date before it is
// used.
bool id_in_use(glink_core_xport_ctx *x, uint32_t lcid) {
    for (auto *c = static_cast<channel *>(smp2p_list_first(&x->channels)); c != nullptr;
         c = static_cast<channel *>(smp2p_list_next(c)))
        if (c->lcid == lcid) return true;
    return false;
}

// The next free local channel id (the channel-list mutex is held); 0 when
// every id is taken.
uint32_t next_lcid(glink_core_xport_ctx *x) {
    // Ids run from 1 to max_cid - 1, as 0 stands for no id. The search starts after the last id
    // given, so a freed id is not reused at once. With max_cid 4 and next_cid 3, a free 3 is
    // returned and next_cid wraps to 1; if 3 is taken, the search goes on at 1.
    uint32_t id = x->next_cid;
    for (uint32_t tries = 0; tries < x->max_cid; ++tries) {
        if (id == 0 || id >= x->max_cid) id = 1;
        if (!id_in_use(x, id)) {
            x->next_cid = id + 1 >= x->max_cid ? 1 : id + 1;
            return id;
        }
        ++id;
    }
    return 0;
}

// Puts `to` where `from` is in the channel list.
void replace_in_list(smp2p_list *list, channel *from, channel *to) {
    void *prev = nullptr;
    for (void *e = list->first; e != nullptr; prev = e, e = smp2p_list_next(e)) {
        if (e != from) continue;
        to->link = from->link;
        if (prev != nullptr)
            *static_cast<void **>(prev) = to;
        else
            list->first = to;
        if (list->last == from) list->last = to;
        from->link = nullptr;
        return;
    }
}

// Adds a context made by an open (local) or a remote open. Returns the
// context that stands for the channel now (the new one, or the candidate
// of a remote open), with a reference for the caller; null with *rc set.
enum class side { local, remote };

// Takes over ch: it is freed on failure, and also when a remote open joins an existing context, so
// callers go on with *out only. The list and the states change under the channel mutex; the
// messages to the remote go out after it is released. A channel holds one reference for each side
// that has opened it, plus short-lived ones for callers.
glink_err add_channel(channel *ch, side who, uint32_t rcid, uint32_t priority, channel **out) {
    glink_transport_if *xp = ch->xport;
    glink_core_xport_ctx *x = xp->glink_core_priv;
    channel *candidate = nullptr;
    glink_err rc = GLINK_OK;
    {
        glink_os::lock held(&x->channels_mu);
        for (auto *c = static_cast<channel *>(smp2p_list_first(&x->channels)); c != nullptr;
             c = static_cast<channel *>(smp2p_list_next(c))) {
            // Contexts left over from a link that went down keep their name but no longer stand
            // for the channel, so a new open passes them by.
            if (c->remote_state == kRemoteGone || std::strcmp(c->name, ch->name) != 0) continue;
            // Each opener looks at its own side's state. None means that only the other side has
            // opened, so the two belong together; closed means the context is on its way out and a
            // new one may exist beside it; anything else is a second open of the same name.
            const uint8_t state = who == side::local ? c->local_state : c->remote_state;
            if (state == kLocalNone) {  // kRemoteNone: the same value
                candidate = c;
                break;
            }
            if (state == kLocalClosed) continue;   // kRemoteClosed
            rc = GLINK_E_IN_USE;
            break;
        }
        if (rc != GLINK_OK) {
            free_context(ch);
            return rc;
        }
        if (candidate != nullptr && who == side::local) {
            // The remote opened it first: this context takes its place.
            ch->lcid = candidate->lcid;
            // The ids and signals agreed with the remote carry over, so the remote does not notice
            // that the context was exchanged.
            ch->rcid = candidate->rcid;
            ch->lists = candidate->lists;
            // The lists point back to their channel and must follow the move, or they would lead
            // to the context freed below.
            if (ch->lists != nullptr) ch->lists->ch = ch;
            ch->remote_state = candidate->remote_state;
            ch->remote_sigs = candidate->remote_sigs;
            // The candidate's references come along, among them the remote open's, and one is
            // added for this open.
            ch->ref_count = candidate->ref_count + 1;
            ch->local_state = kLocalOpening;
            replace_in_list(&x->channels, candidate, ch);
            free_context(candidate);
        } else if (candidate != nullptr) {
            // This side opened first: the remote's open joins it.
            free_context(ch);
            // The client already holds this context as its handle, so it is the one that has to
            // survive.
            ch = candidate;
            ch->rcid = rcid;
            ++ch->ref_count;
            // If the set-up fails, the remote state stays at none and the client's side of the
            // channel lives on; the reference just added is dropped further down.
            rc = x->ops->channel_setup(ch);
            if (rc == GLINK_OK) ch->remote_state = kRemoteOpen;
        } else {
            // A channel opened first by the remote gets a local id as well, which a later local
            // open takes over from it.
            if (smp2p_list_count(&x->channels) >= x->max_cid || (ch->lcid = next_lcid(x)) == 0) {
                free_context(ch);
                return GLINK_E_NO_MEMORY;
            }
            if (who == side::remote) {
                ch->rcid = rcid;
                rc = x->ops->channel_setup(ch);
                if (rc != GLINK_OK) {
                    free_context(ch);
                    return rc;
                }
                ch->remote_state = kRemoteOpen;
            } else {
                ch->local_state = kLocalOpening;
            }
            ch->ref_count = 1;
            smp2p_list_append(&x->channels, ch);
        }
        // Once the mutex is released the channel could be closed from another thread; this
        // reference keeps the context alive until the messages are sent.
        ++ch->ref_count;   // the caller's, for the messages below
    }
    if (who == side::local) {
        // On failure two references go, the open's here and the caller's below. For a new channel
        // that takes the count from 2 to 0 and frees it.
        rc = xp->tx_cmd_ch_open(xp, ch->lcid, ch->name, priority);
        if (rc != GLINK_OK) release(ch);   // the open's reference
    } else {
        // Keeps the set-up result, which decides what happens after the ack has been sent.
        const glink_err set_up = rc;
        (void)xp->tx_cmd_ch_remote_open_ack(xp, rcid, priority);
        if (set_up != GLINK_OK) {
            release(ch);   // the remote open's
        } else if (candidate != nullptr && ch->local_state == kLocalOpen) {
            // Reached when the local open was acknowledged before the remote's open came. In the
            // opposite order core_rx_open_ack makes this call, so the client hears of the
            // connection once.
            notify_state(ch, GLINK_CH_CONNECTED);
        }
        rc = set_up;
    }
    if (rc != GLINK_OK) {
        release(ch);
        return rc;
    }
    *out = ch;
    return GLINK_OK;
}

// Both the version and the version-ack handler can get here, and the one that agrees second
// returns at the status check. The operations are chosen before the status turns to up, because
// glink_open uses x->ops as soon as it finds a link up.
void complete_negotiation(glink_transport_if *xp, uint32_t version, uint32_t features) {
    glink_core_xport_ctx *x = xp->glink_core_priv;
    if (x->status == kLinkUp) return;
    x->capabilities = xp->set_version(xp, version, features);
    if (x->capabilities & GLINK_CAPAB_INTENTLESS) {
        x->ops = &kIntentlessOps;
        // From here on the transport calls the intentless set of core operations. Such a link
        // starts no transmit scheduler.
        xp->glink_core_if_ptr = &kCoreIfIntentless;
    } else {
        x->ops = &kFullOps;
        scheduler_start(x);
    }
    x->status = kLinkUp;
    log_event("GLINK_EVENT_LINK_UP", nullptr, xp, version);
    notify_link(x, GLINK_LINK_UP);
}

// Without a function of its own, a version keeps the features both sides have: an offer of 0x3
// against our 0x1 gives 0x1. Callers take a result equal to the offer as agreement.
uint32_t negotiate(glink_transport_if *xp, const glink_core_version *v, uint32_t features) {
    return v->negotiate_features != nullptr ? v->negotiate_features(xp, v, features)
                                            : (v->features & features);
}

// Runs the close ack for a channel in local state 4.
void close_ack(channel *ch) {
    glink_core_xport_ctx *x = ch->xport->glink_core_priv;
    smp2p_list rx_aborts, tx_aborts;
    smp2p_list_init(&rx_aborts);
    smp2p_list_init(&tx_aborts);
    {
        glink_os::lock held(&x->channels_mu);
        if (ch->local_state != kLocalClosing) ERR_FATAL(ch->lcid, ch->local_state, 0);
        ch->local_state = kLocalClosed;
        // Gives the id back to next_lcid. find_lcid never matches 0, so a late or repeated ack no
        // longer finds this channel.
        ch->lcid = 0;
        // The aborted packets and intents are gathered under the mutex but handed to the client
        // after it is released, and before the closed event, which is the last thing the client
        // hears of this channel's close.
        collect_aborts(ch, &rx_aborts, &tx_aborts);
    }
    log_event("GLINK_EVENT_CH_CLOSE_ACK", ch, ch->xport, 0);
    deliver_aborts(ch, &rx_aborts, &tx_aborts);
    notify_state(ch, GLINK_CH_LOCAL_CLOSED);
    release(ch);   // the open's reference
}

// The remote closed its side (or the link went down under it).
void remote_close(channel *ch) {
    glink_transport_if *xp = ch->xport;
    glink_core_xport_ctx *x = xp->glink_core_priv;
    uint32_t rcid = 0;
    uint8_t local = 0;
    {
        glink_os::lock held(&x->channels_mu);
        // Lets a remote close through once only; a second one would drop the remote open's
        // reference twice.
        if (ch->remote_state != kRemoteOpen) return;
        ch->remote_state = kRemoteClosed;
        rcid = ch->rcid;
        // The remote may now use the id for another channel, so the ack below needs the copy.
        ch->rcid = 0;
        local = ch->local_state;
    }
    // A sender waiting for an intent from this remote would otherwise wait for one that can't come
    // any more.
    wake_intent_waiter(ch);
    log_event("GLINK_EVENT_CH_REMOTE_CLOSE", ch, xp, rcid);
    // core_link_down changes the status before it calls this, so no ack is sent over a dead link.
    if (x->status == kLinkUp) (void)xp->tx_cmd_ch_remote_close_ack(xp, rcid);
    // A context the client never opened, or has finished closing, has nobody to tell.
    if (local != kLocalNone && local != kLocalClosed) notify_state(ch, GLINK_CH_REMOTE_CLOSED);
    release(ch);   // the remote open's reference
}

// Picks among the links that are up; the smallest number wins, and on a tie the transport
// registered first. With no link up it returns null and kNoPriority. The caller holds the remote's
// mutex.
glink_core_xport_ctx *best_transport(uint32_t remote, uint32_t *priority) {
    glink_core_xport_ctx *best = nullptr;
    uint32_t best_prio = kNoPriority;
    for (auto *xp = static_cast<glink_transport_if *>(smp2p_list_first(&g.remotes[remote].xports));
         xp != nullptr; xp = static_cast<glink_transport_if *>(smp2p_list_next(xp))) {
        if (xp->glink_core_priv->status != kLinkUp || xp->glink_priority >= best_prio) continue;
        best = xp->glink_core_priv;
        best_prio = xp->glink_priority;
    }
    if (priority != nullptr) *priority = best_prio;
    return best;
}

bool valid_name(const char *name) { return name != nullptr && std::strlen(name) < kNameLen; }

}  // namespace

// ---- logs ---------------------------------------------------------------------

ulog_handle main_log() { return g.log; }

// Destroys and rebuilds the state in place, so up is false again and glink_init has to run before
// anything can be opened. The OS layer and both transports are reset along with it.
void reset() {
    g.~core_state();
    new (&g) core_state{};
    glink_os::reset();
    xport_smem::reset();
    xport_rpm::reset();
}
ulog_handle error_log() { return g.err_log; }

// Does nothing before glink_init has made the log. The channel and the transport may be null and
// then show as empty strings.
void log_event(const char *event, const channel *ch, const glink_transport_if *xp, uint32_t value) {
    if (g.log == nullptr) return;
    const glink_core_xport_ctx *x = xp != nullptr ? xp->glink_core_priv : nullptr;
    ulog_realtime_printf(g.log, 5, "[%s, %s, %s, %s, %x]", word(event),
                         word(ch != nullptr ? ch->name : ""), word(x != nullptr ? x->xport_name : ""),
                         word(x != nullptr ? kRemotes[x->remote] : ""), value);
}

// Errors go to both logs, so they appear among the events around them and also stay in the smaller
// log that holds nothing else. Three values are always passed, even when the format uses fewer.
void log_error(const char *format, uint32_t a, uint32_t b, uint32_t c) {
    for (ulog_handle h : {g.err_log, g.log})
        if (h != nullptr) ulog_realtime_printf(h, 3, format, a, b, c);
}

// Has the layout of log_event, with the event fixed and the transport's text in place of the
// channel name.
void log_xport(const glink_transport_if *xp, const char *what, uint32_t value) {
    if (g.log == nullptr) return;
    const glink_core_xport_ctx *x = xp != nullptr ? xp->glink_core_priv : nullptr;
    ulog_realtime_printf(g.log, 5, "[%s, %s, %s, %s, %x]", word("GLINK_EVENT_XPORT_INTERNAL"),
                         word(what), word(x != nullptr ? x->xport_name : ""),
                         word(x != nullptr ? kRemotes[x->remote] : ""), value);
}

// ---- references ---------------------------------------------------------------

glink_err acquire(channel *ch) {
    if (ch == nullptr || ch->magic != kChMagic || ch->xport == nullptr) return GLINK_E_INVALID;
    glink_core_xport_ctx *x = ch->xport->glink_core_priv;
    glink_os::lock held(&x->channels_mu);
    if (ch->magic != kChMagic || ch->ref_count == 0) return GLINK_E_INVALID;
    ++ch->ref_count;
    return GLINK_OK;
}

// The last reference takes the channel off the list within the same lock, so find_lcid and
// find_rcid can't hand it out once the count is 0. Teardown and freeing follow without the lock.
void release(channel *ch) {
    glink_core_xport_ctx *x = ch->xport->glink_core_priv;
    {
        glink_os::lock held(&x->channels_mu);
        // A release too many is fatal here, before the count could wrap below 0.
        if (ch->ref_count == 0 || ch->magic != kChMagic) ERR_FATAL(ch->ref_count, ch->magic, 0);
        if (--ch->ref_count != 0) return;
        ch->magic = 0;
        smp2p_list_remove(&x->channels, ch);
    }
    if (x->ops != nullptr) x->ops->channel_teardown(ch);
    glink_os::mutex_destroy(&ch->tx_mu);
    glink_os::free(ch);
}

// The channel comes back with a reference, taken under the lock, that the caller must release. Id
// 0 is refused because closed channels carry it.
channel *find_lcid(glink_core_xport_ctx *x, uint32_t lcid) {
    glink_os::lock held(&x->channels_mu);
    for (auto *c = static_cast<channel *>(smp2p_list_first(&x->channels)); c != nullptr;
         c = static_cast<channel *>(smp2p_list_next(c))) {
        if (lcid == 0 || c->lcid != lcid) continue;
        ++c->ref_count;
        return c;
    }
    return nullptr;
}

channel *find_rcid(glink_core_xport_ctx *x, uint32_t rcid) {
    glink_os::lock held(&x->channels_mu);
    for (auto *c = static_cast<channel *>(smp2p_list_first(&x->channels)); c != nullptr;
         c = static_cast<channel *>(smp2p_list_next(c))) {
        // The remote's side must be open too, so commands for a channel it has already closed are
        // reported as unknown.
        if (rcid == 0 || c->rcid != rcid || c->remote_state != kRemoteOpen) continue;
        ++c->ref_count;
        return c;
    }
    return nullptr;
}

// Reads the states without the channel mutex, so the answer holds for this moment only; a close
// may follow at once.
bool fully_open(const channel *ch) {
    return ch->xport->glink_core_priv->status == kLinkUp && ch->local_state == kLocalOpen &&
           ch->remote_state == kRemoteOpen;
}

void notify_state(channel *ch, uint32_t event) {
    // A channel opened only by the remote has no client yet and so no callback.
    if (ch->notify_state != nullptr) ch->notify_state(ch, ch->priv, event);
}

// ---- core interface: link and version -----------------------------------------

void core_link_up(glink_transport_if *xp) {
    // Negotiation starts over with the last, highest version each time the link comes up, whatever
    // was agreed before.
    glink_core_xport_ctx *x = xp->glink_core_priv;
    x->status = kLinkNegotiating;
    x->version_idx = x->version_count - 1;
    const glink_core_version &v = x->versions[x->version_idx];
    (void)xp->tx_cmd_version(xp, v.version, v.features);
}

void core_rx_version(glink_transport_if *xp, uint32_t version, uint32_t features) {
    glink_core_xport_ctx *x = xp->glink_core_priv;
    const glink_core_version *cur = &x->versions[x->version_idx];
    // Answers an offer of another version with our own; the remote then has to offer again.
    if (version != cur->version) {
        (void)xp->tx_cmd_version_ack(xp, cur->version, cur->features);
        return;
    }
    const uint32_t r = negotiate(xp, cur, features);
    (void)xp->tx_cmd_version_ack(xp, version, r);
    // If our features cut the offer down, the ack tells the remote what is left and the link stays
    // in negotiation. An offer of 0x3 against our 0x1 is acknowledged with 0x1, and a new offer of
    // 0x1 then completes it.
    if (r == features) complete_negotiation(xp, version, r);
}

void core_rx_version_ack(glink_transport_if *xp, uint32_t version, uint32_t features) {
    glink_core_xport_ctx *x = xp->glink_core_priv;
    const glink_core_version *cur = &x->versions[x->version_idx];
    if (version == cur->version) {
        // The remote may have removed features. If we can take exactly what it acknowledged the
        // link is up, otherwise the reduced set is offered again.
        const uint32_t r = negotiate(xp, cur, features);
        if (r == features)
            complete_negotiation(xp, version, r);
        else
            (void)xp->tx_cmd_version(xp, version, r);
        return;
    }
    while (version < x->versions[x->version_idx].version && x->version_idx > 0) --x->version_idx;
    // By now the index has stepped down to the highest version not above the remote's, stopping at
    // the first entry. With versions 1, 2 and 3 and an ack for 1, it goes from 2 to 0 and version
    // 1 is offered next.
    cur = &x->versions[x->version_idx];
    (void)xp->tx_cmd_version(xp, cur->version, cur->features);
}

void core_link_down(glink_transport_if *xp) {
    glink_core_xport_ctx *x = xp->glink_core_priv;
    // Must come first: with the status down, remote_close sends no ack, and a client that calls
    // glink_close from its callback is finished at once instead of waiting for the remote.
    x->status = kLinkDown;
    log_event("GLINK_EVENT_LINK_DOWN", nullptr, xp, 0);
    notify_link(x, GLINK_LINK_DOWN);
    // Walk a snapshot of the channels, each held by a reference.
    for (;;) {
        // Each round takes the first channel not yet marked gone, so the client callbacks run
        // without the lock and may open or close channels meanwhile. The mark set at the end of
        // the round is what lets the loop finish.
        channel *ch = nullptr;
        {
            glink_os::lock held(&x->channels_mu);
            for (auto *c = static_cast<channel *>(smp2p_list_first(&x->channels)); c != nullptr;
                 c = static_cast<channel *>(smp2p_list_next(c))) {
                if (c->remote_state == kRemoteGone) continue;
                ch = c;
                ++ch->ref_count;
                break;
            }
        }
        if (ch == nullptr) break;
        if (ch->remote_state == kRemoteOpen)
            remote_close(ch);
        else if (ch->local_state == kLocalOpening || ch->local_state == kLocalOpen)
            notify_state(ch, GLINK_CH_REMOTE_CLOSED);
        // The remote's close ack will not arrive any more, so the close is completed here.
        if (ch->local_state == kLocalClosing) close_ack(ch);
        {
            glink_os::lock held(&x->channels_mu);
            // From now on an open of the same name passes this context by and makes a new one, and
            // closing it completes without the remote.
            ch->remote_state = kRemoteGone;
        }
        release(ch);
    }
    // Packets still queued are given back by the scheduler.
    if (x->sched != nullptr) glink_os::event_set(&x->sched->wake);
}

// ---- core interface: channels -------------------------------------------------

void core_rx_remote_open(glink_transport_if *xp, uint32_t rcid, const char *name, uint32_t priority) {
    glink_core_xport_ctx *x = xp->glink_core_priv;
    (void)priority;
    // The operations are first set when a negotiation completes, and add_channel can't set up a
    // channel without them.
    if (x->ops == nullptr) {   // before the version is agreed
        log_error("Dropping remote open (rcid=%d) before the link is up", rcid);
        return;
    }
    {
        // A channel of that name on another transport of the remote would
        // move here; with one transport per remote in this system the open
        // always stays on this transport.
        glink_os::lock remote_held(&g.remotes[x->remote].mu);
        glink_os::lock held(&x->channels_mu);
        // This scan only logs that the name exists here; it changes nothing. Contexts without a
        // client have no notify_state and are left out.
        for (auto *c = static_cast<channel *>(smp2p_list_first(&x->channels)); c != nullptr;
             c = static_cast<channel *>(smp2p_list_next(c))) {
            if (c->remote_state == kRemoteGone || c->notify_state == nullptr ||
                std::strcmp(c->name, name) != 0)
                continue;
            log_event("GLINK_EVENT_CH_NO_MIGRATION", c, xp, rcid);
            break;
        }
    }
    // Made before it is known whether it is needed: if the client has already opened this name,
    // add_channel frees it and returns the client's context.
    channel *ch = new_context(name, xp);
    if (ch == nullptr) ERR_FATAL(rcid, 0, 0);
    log_event("GLINK_EVENT_RM_CH_OPEN", ch, xp, rcid);
    channel *joined = nullptr;
    const glink_err rc = add_channel(ch, side::remote, rcid, xp->glink_priority, &joined);
    if (rc != GLINK_OK) {
        log_error("Dropping remote open (rcid=%d), err=%d", rcid, static_cast<uint32_t>(rc));
        return;
    }
    // Drops the reference add_channel took for this function. The remote open's own stays until
    // remote_close.
    release(joined);
}

void core_rx_open_ack(glink_transport_if *xp, uint32_t lcid, uint32_t priority) {
    (void)priority;
    glink_core_xport_ctx *x = xp->glink_core_priv;
    channel *ch = find_lcid(x, lcid);
    if (ch == nullptr) {
        if (x->capabilities & GLINK_CAPAB_INTENTLESS)
            log_error("Dropping open ack for closed/closing channel(lcid=%d,chctx=%x)", lcid, 0);
        else
            log_error("Dropping open ack for unknown channel(lcid=%d)", lcid);
        return;
    }
    bool connected = false;
    {
        glink_os::lock held(&x->channels_mu);
        // The client may close before the ack for its open arrives. The close then stands, and the
        // late ack must not turn the channel back to open.
        if (ch->local_state == kLocalClosing) {
            log_error("Dropping open ack for closed/closing channel(lcid=%d,chctx=%x)", lcid,
                      word(ch));
        } else {
            if (ch->local_state != kLocalOpening) ERR_FATAL(lcid, ch->local_state, 0);
            ch->local_state = kLocalOpen;
            // Decided under the mutex, as the remote's open may be arriving too. If it has not
            // come yet, add_channel reports the connection when it does.
            connected = ch->remote_state == kRemoteOpen;
        }
    }
    log_event("GLINK_EVENT_CH_OPEN_ACK", ch, xp, lcid);
    if (connected) notify_state(ch, GLINK_CH_CONNECTED);
    release(ch);
}

void core_rx_close_ack(glink_transport_if *xp, uint32_t lcid) {
    channel *ch = find_lcid(xp->glink_core_priv, lcid);
    if (ch == nullptr) {
        log_error("Dropping close ack for unknown channel(lcid=%d)", lcid);
        return;
    }
    // Fatal inside close_ack if the client never asked for the close, since the channel must be in
    // the closing state.
    close_ack(ch);
    release(ch);
}

void core_rx_remote_close(glink_transport_if *xp, uint32_t rcid) {
    channel *ch = find_rcid(xp->glink_core_priv, rcid);
    if (ch == nullptr) {
        log_error("Dropping remote close for unknown channel(rcid=%d)", rcid);
        return;
    }
    remote_close(ch);
    release(ch);
}

void core_rx_remote_sigs(glink_transport_if *xp, uint32_t rcid, uint32_t sigs) {
    channel *ch = find_rcid(xp->glink_core_priv, rcid);
    if (ch == nullptr) {
        log_error("Dropping remote sigs update for unknown channel(rcid=%d), sigs=0x%x", rcid, sigs);
        return;
    }
    const uint32_t old = ch->remote_sigs;
    // Stored even without a client callback. glink_sigs_remote_get returns the value, and a client
    // that opens the channel later inherits it in add_channel.
    ch->remote_sigs = sigs;
    if (ch->notify_rx_sigs != nullptr) ch->notify_rx_sigs(ch, ch->priv, old, sigs);
    release(ch);
}

}  // namespace glink

// ---- the client interface -------------------------------------------------------

extern "C" {

// An exact, case-sensitive match. Null or an unknown name gives GLINK_NUM_REMOTES, so callers must
// check the result before they use it as an index.
uint32_t glink_remote_index(const char *remote_ss) {
    if (remote_ss == nullptr) return GLINK_NUM_REMOTES;
    for (uint32_t i = 0; i < GLINK_NUM_REMOTES; ++i)
        if (std::strcmp(kRemotes[i], remote_ss) == 0) return i;
    return GLINK_NUM_REMOTES;
}

void glink_init(void) {
    // A second call must not get past this point, or it would wipe the registered transports and
    // clients.
    if (g.up) return;
    new (&g) core_state{};
    // A result other than success is tolerated as long as there is a log handle; without one,
    // start-up can't go on. The error log is treated the same way.
    if (ulog_core_log_create(&g.log, "G-LINK ULOG", kMainLogSize, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS) !=
            ULOG_SUCCESS &&
        g.log == nullptr)
        ERR_FATAL(0, 0, 0);
    if (ulog_core_log_create(&g.err_log, "G-LINK ERROR ULOG", kErrorLogSize, ULOG_ALLOC_DEFAULT,
                             ULOG_LOCK_OS) != ULOG_SUCCESS &&
        g.err_log == nullptr)
        ERR_FATAL(0, 0, 0);
    glink_os::mutex_init(&g.regs_mu);
    smp2p_list_init(&g.regs);
    for (remote &r : g.remotes) {
        glink_os::mutex_init(&r.mu);
        smp2p_list_init(&r.xports);
    }
    // Set last, when the mutexes and lists that registering and opening use are ready.
    g.up = true;
}

glink_err glink_core_register_transport(glink_transport_if *xp, const glink_core_transport_cfg *cfg) {
    if (xp == nullptr || cfg == nullptr || !valid_name(cfg->name) || cfg->versions == nullptr ||
        cfg->version_count == 0 || cfg->max_cid == 0 || xp->tx_cmd_version == nullptr ||
        xp->tx_cmd_version_ack == nullptr || xp->set_version == nullptr ||
        xp->tx_cmd_ch_open == nullptr || xp->tx_cmd_ch_close == nullptr ||
        xp->tx_cmd_ch_remote_open_ack == nullptr || xp->tx_cmd_ch_remote_close_ack == nullptr ||
        xp->ssr == nullptr)
        return GLINK_E_INVALID;
    const uint32_t remote = glink_remote_index(cfg->remote_ss);
    // The known remotes are fixed in kRemotes, and the per-remote lists exist only after
    // glink_init.
    if (remote >= GLINK_NUM_REMOTES || !g.up) return GLINK_E_INVALID;
    auto *x = static_cast<glink_core_xport_ctx *>(glink_os::calloc(sizeof(glink_core_xport_ctx)));
    if (x == nullptr) return GLINK_E_NO_MEMORY;
    glink_os::strlcpy(x->xport, cfg->name, sizeof x->xport);
    glink_os::strlcpy(x->remote_ss, cfg->remote_ss, sizeof x->remote_ss);
    // This name and the version table below are kept as pointers into the caller's data, so both
    // must live as long as the transport.
    x->xport_name = cfg->name;
    x->remote = remote;
    x->versions = cfg->versions;
    x->version_count = cfg->version_count;
    // The versions are in ascending order, so the last one is tried first.
    x->version_idx = cfg->version_count - 1;
    x->max_cid = cfg->max_cid;
    x->next_cid = 1;
    smp2p_list_init(&x->channels);
    glink_os::mutex_init(&x->channels_mu);
    glink_os::mutex_init(&x->iid_mu);
    x->if_ptr = xp;
    // Must be set before the transport is listed, since everyone who walks the list reads it
    // without a null check.
    xp->glink_core_priv = x;
    xp->glink_core_if_ptr = &kCoreIf;
    {
        glink_os::lock held(&g.remotes[remote].mu);
        smp2p_list_append(&g.remotes[remote].xports, xp);
    }
    log_event("GLINK_EVENT_REGISTER_XPORT", nullptr, xp, 0);
    return GLINK_OK;
}

glink_err glink_register_link_state_cb(glink_link_id *link_id, void *priv) {
    if (link_id == nullptr || link_id->version != GLINK_LINK_ID_VERSION ||
        link_id->link_notifier == nullptr)
        return GLINK_E_INVALID;
    // A remote filter has to be a known remote, but a transport filter is only checked for length:
    // a name nobody has registered is accepted and matches nothing for now.
    if ((link_id->transport != nullptr && !valid_name(link_id->transport)) ||
        (link_id->remote_ss != nullptr &&
         (!valid_name(link_id->remote_ss) || glink_remote_index(link_id->remote_ss) >= GLINK_NUM_REMOTES)))
        return GLINK_E_INVALID;
    auto *r = static_cast<link_reg *>(glink_os::calloc(sizeof(link_reg)));
    if (r == nullptr) return GLINK_E_NO_MEMORY;
    if (link_id->transport != nullptr) glink_os::strlcpy(r->xport, link_id->transport, kNameLen);
    if (link_id->remote_ss != nullptr) glink_os::strlcpy(r->remote_ss, link_id->remote_ss, kNameLen);
    r->notifier = link_id->link_notifier;
    r->priv = priv;
    // Written before any notifier runs, so a call made from inside this function already finds the
    // handle filled in.
    link_id->handle = reinterpret_cast<glink_link_handle>(r);
    // Held until the function returns. A link that comes up meanwhile waits in notify_link and
    // then finds the new entry in the list.
    glink_os::lock held(&g.regs_mu);
    smp2p_list_append(&g.regs, r);
    // Links already up are told at once.
    for (remote &rm : g.remotes) {
        glink_os::lock remote_held(&rm.mu);
        for (auto *xp = static_cast<glink_transport_if *>(smp2p_list_first(&rm.xports)); xp != nullptr;
             xp = static_cast<glink_transport_if *>(smp2p_list_next(xp))) {
            glink_core_xport_ctx *x = xp->glink_core_priv;
            if (x->status != kLinkUp) continue;
            if (r->xport[0] != '\0' && std::strcmp(r->xport, x->xport) != 0) continue;
            if (r->remote_ss[0] != '\0' && std::strcmp(r->remote_ss, x->remote_ss) != 0) continue;
            glink_link_info info = {x->xport, x->remote_ss, GLINK_LINK_UP};
            r->notifier(&info, priv);
        }
    }
    return GLINK_OK;
}

glink_err glink_deregister_link_state_cb(glink_link_handle handle) {
    if (handle == nullptr) return GLINK_E_INVALID;
    // Waits for a notify_link in progress on another thread, so the notifier is not running there
    // once this has returned.
    glink_os::lock held(&g.regs_mu);
    // The list search also serves as the check of the handle: one that is not registered is
    // refused and not freed.
    if (smp2p_list_remove(&g.regs, handle) != 0) return GLINK_E_INVALID;
    glink_os::free(handle);
    return GLINK_OK;
}

// Chooses a link that is up, fills a context from the configuration and gives it to add_channel,
// which sends the open. Success means only that the open was sent; the client waits for
// GLINK_CH_CONNECTED. That call can come from the receive context before this function has stored
// the handle, so a callback should use the handle it is passed.
glink_err glink_open(const glink_open_config *cfg, glink_handle *handle) {
    if (cfg == nullptr || handle == nullptr || cfg->remote_ss == nullptr || cfg->name == nullptr ||
        cfg->notify_state == nullptr || !g.up)
        return GLINK_E_INVALID;
    const uint32_t remote = glink_remote_index(cfg->remote_ss);
    if (remote >= GLINK_NUM_REMOTES) return GLINK_E_INVALID;
    glink_core_xport_ctx *x = nullptr;
    uint32_t priority = kNoPriority;
    {
        glink_os::lock held(&g.remotes[remote].mu);
        uint32_t best_prio = kNoPriority;
        glink_core_xport_ctx *best = best_transport(remote, &best_prio);
        if (cfg->transport != nullptr) {
            for (auto *xp = static_cast<glink_transport_if *>(smp2p_list_first(&g.remotes[remote].xports));
                 xp != nullptr; xp = static_cast<glink_transport_if *>(smp2p_list_next(xp))) {
                // A transport asked for by name must itself be up. If it is down there is no
                // fallback to another one, and the open fails with GLINK_E_NO_TRANSPORT.
                if (std::strcmp(xp->glink_core_priv->xport, cfg->transport) != 0) continue;
                if (xp->glink_core_priv->status == kLinkUp) x = xp->glink_core_priv;
                break;
            }
            if (x != nullptr)
                priority = (cfg->options & GLINK_OPEN_OPT_BEST_XPORT) ? best_prio : x->if_ptr->glink_priority;
        } else {
            x = best;
            priority = best_prio;
        }
    }
    if (x == nullptr) return GLINK_E_NO_TRANSPORT;
    channel *ch = new_context(cfg->name, x->if_ptr);
    if (ch == nullptr) return GLINK_E_NO_MEMORY;
    ch->priv = cfg->priv;
    ch->notify_rx = cfg->notify_rx;
    ch->notify_rx_tracer_pkt = cfg->notify_rx_tracer_pkt;
    ch->notify_rxv = cfg->notify_rxv;
    ch->notify_tx_done = cfg->notify_tx_done;
    ch->notify_state = cfg->notify_state;
    ch->notify_rx_intent_req = cfg->notify_rx_intent_req;
    ch->notify_rx_intent = cfg->notify_rx_intent;
    ch->notify_rx_sigs = cfg->notify_rx_sigs;
    ch->notify_rx_abort = cfg->notify_rx_abort;
    ch->notify_tx_abort = cfg->notify_tx_abort;
    ch->options = cfg->options;
    ch->rx_intent_req_timeout_ms = cfg->rx_intent_req_timeout_ms;
    if (cfg->options & GLINK_OPEN_OPT_EXTRA_CBS) {
        ch->extra_cb_1 = cfg->extra_cb_1;
        ch->extra_cb_2 = cfg->extra_cb_2;
    }
    // Checked before the channel is listed or announced, so a refused configuration leaves no
    // trace and the context can simply be freed.
    glink_err rc = x->ops->check_config(ch);
    if (rc != GLINK_OK) {
        free_context(ch);
        return rc;
    }
    channel *opened = nullptr;
    rc = add_channel(ch, side::local, 0, priority, &opened);
    // On failure opened is still null, since add_channel has already given up the context; the
    // event is then logged with an empty name.
    log_event("GLINK_EVENT_CH_OPEN", opened, x->if_ptr, static_cast<uint32_t>(rc));
    if (rc != GLINK_OK) return rc;
    *handle = opened;
    release(opened);   // add_channel's; the open's stays
    return GLINK_OK;
}

glink_err glink_close(glink_handle ch) {
    if (acquire(ch) != GLINK_OK) return GLINK_E_INVALID;
    glink_transport_if *xp = ch->xport;
    glink_core_xport_ctx *x = xp->glink_core_priv;
    glink_err rc = GLINK_OK;
    bool at_once = false;
    uint32_t lcid = 0;
    {
        glink_os::lock held(&x->channels_mu);
        // A second close, or one on a channel that never got an open, changes nothing and returns
        // GLINK_E_STATE.
        if (ch->local_state != kLocalOpen && ch->local_state != kLocalOpening) {
            rc = GLINK_E_STATE;
        } else {
            ch->local_state = kLocalClosing;
            // With the link down or the remote gone no ack would ever arrive, so the close is
            // completed in this call and the client gets its closed event before glink_close
            // returns.
            at_once = ch->remote_state == kRemoteGone || x->status != kLinkUp;
            // Copied under the mutex, because close_ack sets the field to 0.
            lcid = ch->lcid;
        }
    }
    if (rc == GLINK_OK) {
        if (at_once)
            close_ack(ch);
        else
            rc = xp->tx_cmd_ch_close(xp, lcid);
    }
    log_event("GLINK_EVENT_CH_CLOSE", ch, xp, static_cast<uint32_t>(rc));
    release(ch);
    return rc;
}

glink_err glink_sigs_set(glink_handle ch, uint32_t sigs) {
    if (acquire(ch) != GLINK_OK) return GLINK_E_INVALID;
    glink_err rc = GLINK_E_NOT_OPEN;
    if (fully_open(ch)) {
        rc = ch->xport->tx_cmd_set_sigs != nullptr ? ch->xport->tx_cmd_set_sigs(ch->xport, ch->lcid, sigs)
                                                    : GLINK_E_UNSUPPORTED;
        // The local copy changes only after the transport has accepted the signals, so
        // glink_sigs_local_get returns what was last sent.
        if (rc == GLINK_OK) ch->local_sigs = sigs;
    }
    log_event("GLINK_EVENT_CH_SIG_SET", ch, ch->xport, sigs);
    release(ch);
    return rc;
}

glink_err glink_sigs_local_get(glink_handle ch, uint32_t *sigs) {
    // The pointer is tested first, so that a null one is refused before a reference is taken that
    // nobody would release.
    if (sigs == nullptr || acquire(ch) != GLINK_OK) return GLINK_E_INVALID;
    *sigs = ch->local_sigs;
    release(ch);
    return GLINK_OK;
}

glink_err glink_sigs_remote_get(glink_handle ch, uint32_t *sigs) {
    if (sigs == nullptr || acquire(ch) != GLINK_OK) return GLINK_E_INVALID;
    *sigs = ch->remote_sigs;
    release(ch);
    return GLINK_OK;
}

glink_err glink_rx_poll(glink_handle ch) {
    if (ch == nullptr || ch->magic != kChMagic) return GLINK_E_INVALID;
    glink_transport_if *xp = ch->xport;
    // Polling and interrupt masking are optional slots that registration does not check, so they
    // are tested at each call.
    return xp->poll != nullptr ? xp->poll(xp) : GLINK_E_UNSUPPORTED;
}

glink_err glink_rx_irq_mask(glink_handle ch, int mask) {
    if (ch == nullptr || ch->magic != kChMagic) return GLINK_E_INVALID;
    glink_transport_if *xp = ch->xport;
    return xp->mask_rx_irq != nullptr ? xp->mask_rx_irq(xp, mask != 0) : GLINK_E_UNSUPPORTED;
}

}  // extern "C"

// Gives tests with C linkage a way to return the core and its transports to the state before
// glink_init.
extern "C" void glink_testing_reset(void) { glink::reset(); }
