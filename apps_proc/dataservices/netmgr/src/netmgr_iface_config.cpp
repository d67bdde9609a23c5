// netmgr_iface_config: the state machine's bring-up, re-configuration and
// bring-down of a call family, which put the modem's address, gateway and MTU
// on the link's "rmnet_data" interface (never DNS servers: the data-call
// clients set those) and tell every handle concerned.
#include <string.h>

#include "msg.h"
#include "netmgr_call.h"
#include "netmgr_platform.h"
#include "netmgr_zvmi_dp.h"
#include "netmgr_zvmi_nipd.h"

// Each entry point takes the locks, checks that the link info is still held and that the handle
// matches one of its families, works on the interface, then walks the store table to update slots
// and send events. Interface work goes through the ops table from netmgr_iface(); a missing table
// or entry counts as a failed step. A family counts as up by its state in the link info and as
// belonging to a call by its call_mode bit, and the two change at different moments. Once the last
// call_mode bit is gone the link info is released in the same pass, so nothing may read it
// afterwards.
MSG_SSID_REGISTER(MSG_SSID_DS);

namespace {

// Indexed by the family index, so the order must follow NETMGR_FAMILY_V4, NETMGR_FAMILY_V6 and
// NETMGR_FAMILY_NONIP.
constexpr uint8_t kModeBit[NETMGR_FAMILIES] = {NETMGR_CALL_MODE_V4, NETMGR_CALL_MODE_V6,
                                                NETMGR_CALL_MODE_NONIP};

// Non-IP has no counterpart and gives -1, so callers test for other >= 0 before using the result
// as an index.
int32_t other_ip(int32_t fam) {
    return fam == NETMGR_FAMILY_V4 ? NETMGR_FAMILY_V6 : fam == NETMGR_FAMILY_V6 ? NETMGR_FAMILY_V4 : -1;
}

// Every family but IPv4 gives 3, so the result means something for the two IP families only;
// callers keep non-IP away.
uint16_t af_of(int32_t fam) { return fam == NETMGR_FAMILY_V4 ? 2 : 3; }

// The configuration record of an IP family from its address record.
netmgr_iface_addr config_of(const netmgr_link_info *li, int32_t fam) {
    // Value-initialised, so fields a family does not fill, such as subnet_mask for IPv6, reach the
    // interface layer as zero.
    netmgr_iface_addr c{};
    c.family = af_of(fam);
    const netmgr_addr_info &a = li->addr[fam];
    if (fam == NETMGR_FAMILY_V4) {
        memcpy(&c.addr.v4, a.addr, 4);
        memcpy(&c.gateway.v4, a.gw, 4);
        c.subnet_mask = a.mask_or_prefix;
    } else {
        memcpy(c.addr.v6, a.addr, 16);
        memcpy(c.gateway.v6, a.gw, 16);
    }
    return c;
}

int config_addrs(const netmgr_link_info *li, int32_t fam) {
    const netmgr_iface_ops *ops = netmgr_iface();
    if (ops == nullptr || ops->config_addrs == nullptr) return -1;
    // The record lives on this stack frame, and the address and the family's MTU go down in one
    // call.
    netmgr_iface_addr c = config_of(li, fam);
    return ops->config_addrs(li->iface_name, &c, li->mtu[fam]);
}

int clear_addrs(const netmgr_link_info *li, int32_t fam) {
    const netmgr_iface_ops *ops = netmgr_iface();
    if (ops == nullptr || ops->clear_addrs == nullptr) return -1;
    return ops->clear_addrs(li->iface_name, af_of(fam));
}

int clear_aux(const netmgr_link_info *li) {
    const netmgr_iface_ops *ops = netmgr_iface();
    if (ops == nullptr || ops->clear_ip6_aux_addr == nullptr) return -1;
    return ops->clear_ip6_aux_addr(li->iface_name);
}

// Which family of li the handle belongs to, with its call-mode bit set;
// -1 (logged) otherwise.
int32_t family_for(const netmgr_link_info *li, void *handle) {
    const int32_t fam = netmgr_family_of_handle(li, handle);
    // A matching handle is not enough: if call_mode holds only the IPv4 bit, an event on the IPv6
    // handle is refused, because that family has no call here.
    if (fam < 0 || !(li->call_mode & kModeBit[fam])) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid handle[%p] or call mode[%d] for link[%d]", handle, li->call_mode, li->link_id);
        return -1;
    }
    return fam;
}

// Frees a link info that has no call left, and the store of a handle whose
// release waited for it.
void release_link(netmgr_link_info *li, netmgr_store_slot *waiting) {
    // Copied first because li may be freed on the next line while the link number is still needed
    // below.
    const int32_t link = li->link_id;
    if (netmgr_call_release_link_info(link, li) == 0) NETMGR_FREE(li);
    if (waiting != nullptr) netmgr_store_free(waiting);
    if (!netmgr_link_valid(link)) return;
    // The link entry is given back only when no slot in use still names it; another handle sharing
    // the link keeps it reserved.
    for (const netmgr_store_slot &s : netmgr_g.store)
        if (s.in_use && s.link_id == link) return;
    netmgr_g.links[link].in_use = 0;
}

void add_pdn_filters(netmgr_link_info *li, int32_t fam) {
    // Needs the port range setting to be enabled and an IP link. A failure below is only logged,
    // so the bring-up goes on without the filter.
    if (!netmgr_g.emb_filter_enabled || li->nonip_link) return;
    MSG_LOG_SPRINTF(MSG_LVL_MED, " netmgr_iface_config_bringup Adding PDN Sharing Filter Rule for %s Port %d : Range %d",
            fam == NETMGR_FAMILY_V4 ? "IPv4" : "IPv6", netmgr_g.emb_start_port, netmgr_g.emb_range);
    netmgr_pdn_filter_result res{};
    if (netmgr_iface_add_shared_pdn_filter_util(li->link_id, li->dfs[fam], fam == NETMGR_FAMILY_V4 ? 4 : 6,
                                                netmgr_g.emb_start_port, netmgr_g.emb_range, &res) != 0)
        MSG_LOG(MSG_LVL_ERROR, "netmgr_service_add_pdn_sharing_filters for link info %p and dfs handle %p ", li,
                reinterpret_cast<void *>(uintptr_t(li->dfs[fam])));
}

// The bring-up and the re-configuration differ in what they do to the
// interface first and in the event they give.
int32_t configure(void *handle, netmgr_link_info *li, bool reconfig) {
    // The held check comes before any read through li, so a pointer that is no longer held is
    // refused without being followed.
    if (li == nullptr || !netmgr_link_info_held(li)) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid link info[%p] for interface configuration", li);
        return NETMGR_STATE_INITED;
    }
    const int32_t fam = family_for(li, handle);
    if (fam < 0) return NETMGR_STATE_INITED;
    const int32_t link = li->link_id;
    // Marked down before the work starts, so an early return below leaves the family not up.
    li->state[fam] = NETMGR_STATE_INITED;
    if (fam == NETMGR_FAMILY_NONIP) {
        MSG_LOG(MSG_LVL_MED, "Configure link info[%p] to bring-up Non-IP data call", li);
    } else {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "%s link[%d] to bring-up %s data call", reconfig ? "Re-configure" : "Configure", link,
                fam == NETMGR_FAMILY_V4 ? "IPv4" : "IPv6");
        if (fam == NETMGR_FAMILY_V6 && netmgr_g.internal_ipv6) {
            // The result is ignored on purpose of order only: the old auxiliary address is cleared
            // first, and setting the new one decides whether to go on.
            if (reconfig) clear_aux(li);
            if (netmgr_iface_internal_ipv6(li) != 0) return NETMGR_STATE_INITED;
        }
        // Only a bring-up adds the filters; a re-configuration does not add them a second time.
        if (!reconfig) add_pdn_filters(li, fam);
    }
    // Stays true for a non-IP call, which has no address to put on the interface.
    bool ok = true;
    if (fam != NETMGR_FAMILY_NONIP) {
        // Failing to clear the old addresses is logged only; the result of config_addrs decides
        // success.
        if (reconfig && clear_addrs(li, fam) != 0)
            MSG_LOG(MSG_LVL_ERROR, "Failed to clear link[%d] to re-configure IP family[%d]", link, af_of(fam));
        ok = config_addrs(li, fam) == 0;
        if (ok)
            MSG_LOG_SPRINTF(MSG_LVL_MED, "Successfully %s the link[%d] to bring-up IP family[%d]",
                    reconfig ? "re-configured" : "configured", link, af_of(fam));
        else
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Failed to %s link[%d] to bring-up IP family[%d]",
                    reconfig ? "re-configure" : "configure", link, af_of(fam));
    }
    if (ok) li->state[fam] = NETMGR_STATE_UP;
    const int32_t other = other_ip(fam);
    for (netmgr_store_slot &s : netmgr_g.store) {
        if (!s.in_use || s.store == nullptr || s.link_info == nullptr) continue;
        // A re-configuration concerns the handles of this link info; a
        // bring-up every handle on the link (those sharing it take over
        // the configuration).
        if (reconfig ? s.link_info != li : s.link_id != link) continue;
        netmgr_store_info *st = netmgr_store_of(s);
        netmgr_link_info *sl = s.link_info;
        if (!netmgr_call_covers(st->call_family, fam)) continue;
        MSG_LOG(MSG_LVL_LOW, " Link info in netmgr_iface_config_bringup %p st_tbl->link_info %p", li, sl);
        if (ok) {
            // Another link info on the same link takes over the result, so queries through its
            // handles see the same state, MTU, technology and addresses.
            if (sl != li) {
                sl->state[fam] = NETMGR_STATE_UP;
                sl->mtu[fam] = li->mtu[fam];
                sl->call_tech = li->call_tech;
                if (fam != NETMGR_FAMILY_NONIP) sl->addr[fam] = li->addr[fam];
            }
            // Example for a dual handle: IPv4 comes up first and gives IS_CONN; when IPv6 follows,
            // the IPv4 state is already UP and the event is NEWADDR. A re-configuration gives
            // RECONFIGURED whatever the other family does.
            int event = ZVAPI_DSS_EVT_NET_IS_CONN_E;
            if (reconfig) event = ZVAPI_DSS_EVT_NET_RECONFIGURED_E;
            else if (st->call_family == NETMGR_CALL_DUAL && other >= 0 && sl->state[other] == NETMGR_STATE_UP)
                event = ZVAPI_DSS_EVT_NET_NEWADDR_E;
            netmgr_notify(st, link, event, nullptr, 0);
        } else {
            sl->call_mode &= uint8_t(~kModeBit[fam]);
            const bool other_call = other >= 0 && (sl->call_mode & kModeBit[other]);
            // A dual handle whose other family still has its call_mode bit stays attached; any
            // other handle is detached. The event below therefore uses the saved link, not the
            // slot's.
            if (st->call_family != NETMGR_CALL_DUAL || !other_call) s.link_id = -1;
            netmgr_notify(st, link, ZVAPI_DSS_EVT_NET_NO_NET_E, nullptr, 0);
        }
    }
    // Only a failure can lead here, since family_for found this family's bit set and success does
    // not clear it.
    if (li->call_mode == 0) {
        MSG_LOG(MSG_LVL_MED, "Releasing the link[%d], link_info[%p], as there are no calls associated", link, li);
        release_link(li, nullptr);
    }
    // Answers from the local flag, as li may already be freed.
    return ok ? NETMGR_STATE_UP : NETMGR_STATE_INITED;
}

// Global mutex first, then the link's.
class CallLocks {
public:
    explicit CallLocks(const netmgr_link_info *li) : global_(netmgr_g.mutex.get()) {
        netmgr_mutex_lock(global_);
        // The held check runs under the global mutex, before link_id is read. If it fails, only
        // the global mutex is held.
        if (li != nullptr && netmgr_link_info_held(li) && netmgr_link_valid(li->link_id))
            link_ = &netmgr_g.links[li->link_id].mutex;
        if (link_ != nullptr) netmgr_mutex_lock(link_);
    }
    ~CallLocks() {
        // Released in reverse order. link_ points into netmgr_g.links and not into the link info,
        // so it can still be unlocked after release_link freed li.
        if (link_ != nullptr) netmgr_mutex_unlock(link_);
        netmgr_mutex_unlock(global_);
    }
    CallLocks(const CallLocks &) = delete;
    CallLocks &operator=(const CallLocks &) = delete;

private:
    zvrt_mutex *global_;
    zvrt_mutex *link_ = nullptr;
};

}  // namespace

// A delivered buffer passes to the receiver. It is freed here when the handle is waiting for its
// release, which gets no more events, or when the delivery fails.
void netmgr_notify(netmgr_store_info *st, int32_t link, int event, void *buf, uint32_t len) {
    if (st == nullptr || st->client == nullptr) return;
    if (st->release_pending) {
        if (buf != nullptr) NETMGR_FREE(buf);
        return;
    }
    dss_netctrl_event_info info{link, st->client, {buf, len}};
    const int rc = dss_netctrl_notify(event, &info);
    if (rc != DSS_NETCTRL_OK) {
        MSG_LOG(MSG_LVL_ERROR, "Event[%d] for handle[%p] not delivered: %d", event, st, rc);
        // Undelivered data stays ours.
        if (buf != nullptr) NETMGR_FREE(buf);
    }
}

// Frees the client and the store and empties the slot, but not the link info, which the caller has
// to deal with separately.
void netmgr_store_free(netmgr_store_slot *slot) {
    netmgr_store_info *st = netmgr_store_of(*slot);
    MSG_LOG(MSG_LVL_MED, "Freeing up net manager store information[%p] located at[%p], call mode %d", st, slot,
            slot->link_info != nullptr ? slot->link_info->call_mode : 0);
    if (st != nullptr) {
        if (st->client != nullptr) dss_netctrl_free(st->client, __LINE__);
        NETMGR_FREE(st);
    }
    *slot = netmgr_store_slot{0, -1, nullptr, nullptr};
}

int netmgr_iface_internal_ipv6(netmgr_link_info *li) {
    if (li == nullptr || li->dins == 0) return -1;
    uint8_t addr[16];
    // The identifier asked for is the link number plus one, so link 0 asks with 1.
    if (netmgr_dins_get_ipv6(li->dins, uint8_t(li->link_id + 1), addr) != 0) return -1;
    const netmgr_iface_ops *ops = netmgr_iface();
    if (ops == nullptr || ops->set_ip6_aux_addr == nullptr) return -1;
    return ops->set_ip6_aux_addr(li->iface_name, addr) == 0 ? 0 : -1;
}

int32_t netmgr_iface_config_bringup(void *handle, netmgr_link_info *link_info) {
    CallLocks lock(link_info);
    return configure(handle, link_info, false);
}

int32_t netmgr_iface_reconfig_bringup(void *handle, netmgr_link_info *link_info) {
    CallLocks lock(link_info);
    return configure(handle, link_info, true);
}

// Answers INITED on every path, so the result does not tell whether the interface work succeeded.
// clear_iface chooses whether the addresses are removed.
int32_t netmgr_iface_config_bringdown(void *handle, netmgr_link_info *li, int clear_iface) {
    CallLocks lock(li);
    if (li == nullptr || !netmgr_link_info_held(li)) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid link info[%p] for interface bring-down", li);
        return NETMGR_STATE_INITED;
    }
    const int32_t fam = family_for(li, handle);
    if (fam < 0) return NETMGR_STATE_INITED;
    const int32_t link = li->link_id;
    bool iface_step = true;
    if (fam == NETMGR_FAMILY_NONIP) {
        MSG_LOG(MSG_LVL_MED, "Configure link info[%p] to bring-down Non ip data call", li);
    } else {
        // If the auxiliary address cannot be cleared, the address step below is skipped, but the
        // state, the call_mode bit and the events are still handled.
        if (fam == NETMGR_FAMILY_V6 && netmgr_g.internal_ipv6 && clear_aux(li) != 0) iface_step = false;
        MSG_LOG_SPRINTF(MSG_LVL_MED, "Configure link[%d] to bring-down %s data call", link,
                fam == NETMGR_FAMILY_V4 ? "IPv4" : "IPv6");
    }
    li->state[fam] = NETMGR_STATE_INITED;
    if (!li->nonip_link && fam != NETMGR_FAMILY_NONIP && iface_step) {
        if (clear_iface && clear_addrs(li, fam) != 0)
            MSG_LOG(MSG_LVL_ERROR, "Failed to clear link[%d] to re-configure IP family[%d]", link, af_of(fam));
        MSG_LOG(MSG_LVL_MED, "Successfully configured the link[%d] to bring-down IP family[%d]", link, af_of(fam));
    }
    const int32_t other = other_ip(fam);
    netmgr_store_slot *waiting = nullptr;
    for (netmgr_store_slot &s : netmgr_g.store) {
        if (!s.in_use || s.link_info != li || s.store == nullptr) continue;
        netmgr_store_info *st = netmgr_store_of(s);
        if (!netmgr_call_covers(st->call_family, fam)) continue;
        li->call_mode &= uint8_t(~kModeBit[fam]);
        // Tests call_mode, not state, so a dual handle stays attached while its other family is
        // still starting.
        const bool other_call = other >= 0 && (li->call_mode & kModeBit[other]);
        if (st->call_family != NETMGR_CALL_DUAL || !other_call) s.link_id = -1;
        // Tests state instead: with IPv6 up, a dual handle losing IPv4 gets DELADDR; if IPv6 is
        // not up it gets NO_NET.
        const bool other_up = st->call_family == NETMGR_CALL_DUAL && other >= 0 && li->state[other] == NETMGR_STATE_UP;
        // The slot is only remembered here and freed after the loop, once no family of the link
        // info has a call left.
        if (st->release_pending) {
            if (li->call_mode == 0) waiting = &s;
            continue;
        }
        netmgr_notify(st, link, other_up ? ZVAPI_DSS_EVT_NET_DELADDR_E : ZVAPI_DSS_EVT_NET_NO_NET_E, nullptr, 0);
    }
    if (li->call_mode == 0) {
        MSG_LOG(MSG_LVL_MED, "Releasing the link[%d] link_info[%p], as there are no calls associated", link, li);
        release_link(li, waiting);
    }
    return NETMGR_STATE_INITED;
}
