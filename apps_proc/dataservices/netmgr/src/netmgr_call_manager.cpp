// netmgr_call_manager: the link info of a started call, its modem clients, the
// start and stop of its families and their asynchronous answers, PDN sharing
// between handles and the call end reasons.
#include <string.h>
#include <strings.h>

#include "msg.h"
#include "netmgr_call.h"
#include "netmgr_platform.h"
#include "netmgr_zvmi_dp.h"
#include "netmgr_zvmi_nipd.h"
#include "netmgr_zvmi_wds.h"

// Takes a data call from the request to the modem to the command that runs the link state machine.
// A link info is created with its modem clients, netmgr_call_start sends a request for each wanted
// family and marks it pending, and the start answer moves the link info to the link the modem
// chose, counts the user and posts a connect command. Stops run the same way towards a disconnect
// command. The store slots in netmgr_g tie handles to link infos, and the reference counts of a
// link tell a shared family from one with a single user.
MSG_SSID_REGISTER(MSG_SSID_DS);

namespace {

// Indexed by netmgr_family, like wds, start, stop and state in the link info, so the order here
// must follow that enum.
constexpr uint8_t kModeBit[NETMGR_FAMILIES] = {NETMGR_CALL_MODE_V4, NETMGR_CALL_MODE_V6,
                                                NETMGR_CALL_MODE_NONIP};
constexpr const char *kFamilyText[NETMGR_FAMILIES] = {"IPv4", "IPv6", "Non IP"};
// Stored together as the end reason of a family whose start request could not be handed to the
// modem client, where no modem answer will supply one.
constexpr uint16_t kReasonUnsent = 255;
constexpr uint32_t kCodeUnsent = 201;

// The verbose reason types kept for a handle.
bool reason_type_kept(int32_t type) {
    // Types 4 and 5 and everything outside 1 to 9 are refused, which leaves the reason stored
    // earlier in place.
    switch (type) {
    case 1: case 2: case 3: case 6: case 7: case 8: case 9: return true;
    default: return false;
    }
}

// Each handle is zeroed once released and zero means "no client", so this works on a half-built
// link info and a second call does nothing.
void release_clients(netmgr_link_info *li) {
    const int link = li->link_id;
    for (zvmi_client_type &h : li->wds)
        if (h != 0) netmgr_wds_release(link, h), h = 0;
    for (zvmi_client_type &h : li->dfs)
        if (h != 0) netmgr_dfs_release(link, h), h = 0;
    if (li->dins != 0) netmgr_dins_release(link, li->dins), li->dins = 0;
    if (li->nipd != 0) netmgr_nipd_release(link, li->nipd), li->nipd = 0;
}

// Takes the IP version, 4 or 6, and not the family index 0 or 1; another value gives null, as
// non-IP calls are not counted. The link is used as an index unchecked, so the caller validates it
// first.
int32_t *ref_of(int32_t link, int32_t ip_family) {
    netmgr_link_rec &r = netmgr_g.links[link];
    return ip_family == 4 ? &r.v4_ref_count : ip_family == 6 ? &r.v6_ref_count : nullptr;
}

// Finds the first slot in use that holds this link info and also has a store record. Callers pass
// the result to netmgr_store_of, hence the check on the record.
netmgr_store_slot *slot_of(const netmgr_link_info *li) {
    for (netmgr_store_slot &s : netmgr_g.store)
        if (s.in_use && s.link_info == li && s.store != nullptr) return &s;
    return nullptr;
}

// The APN list: every entry of this link loses it, then the handle's APN
// gets it (a new entry at the end when it has none).
void attach_apn(const char *apn, int32_t link) {
    // Points at the link field to fill when an entry is added: the list head while the list is
    // empty, otherwise the next field of the last entry.
    netmgr_apn_entry **tail = &netmgr_g.apn_list;
    netmgr_apn_entry *found = nullptr;
    for (netmgr_apn_entry *e = netmgr_g.apn_list; e != nullptr; e = e->next) {
        // Clearing and searching share one pass, so a link belongs to one APN at most. With A on
        // link 0 and B on link 1, attaching B to link 0 leaves A at -1 and B at 0.
        if (e->link_id == link) e->link_id = -1;
        if (found == nullptr && strcasecmp(e->apn, apn) == 0) found = e;
        tail = &e->next;
    }
    if (found != nullptr) {
        MSG_LOG_SPRINTF(MSG_LVL_MED, "Search for APN name [%s], Link Id is [%d]", apn, link);
        found->link_id = link;
        return;
    }
    auto *e = static_cast<netmgr_apn_entry *>(NETMGR_MALLOC(sizeof(netmgr_apn_entry)));
    if (e == nullptr) return;
    memset(e, 0, sizeof *e);
    e->link_id = link;
    // The length is capped at 150 and the array holds 151 bytes, so the terminator fits even for a
    // name that fills the limit.
    const size_t n = strnlen(apn, NETMGR_APN_NAME_MAX);
    memcpy(e->apn, apn, n);
    e->apn[n] = '\0';
    *tail = e;
    MSG_LOG_SPRINTF(MSG_LVL_MED, "Add entry for APN name [%s], Link Id [%d]", apn, link);
}

// A shared call's start: another handle on the link has the family up;
// this handle takes its configuration and hears of the call at once.
bool complete_shared(netmgr_link_info *li, int32_t fam, int32_t link) {
    for (netmgr_store_slot &s : netmgr_g.store) {
        if (!s.in_use || s.link_id != link) continue;
        if (s.link_info == nullptr) {
            MSG_LOG(MSG_LVL_MED, "st_tbl[%p] with NULL link info,link ID [%d]", &s, link);
            continue;
        }
        const netmgr_link_info *o = s.link_info;
        // A usable donor is a different link info whose family is up and still part of its call.
        // Skipping li itself matters because its own slot already carries the same link id.
        if (o == li || o->state[fam] != NETMGR_STATE_UP || !(o->call_mode & kModeBit[fam])) continue;
        MSG_LOG(MSG_LVL_MED, "Found a st_tbl[%p] with the matching link ID %d,link info [%p]", &s, link, o);
        // The start ends here without a connect command: the interface is already configured by
        // the other handle, so copying MTU, technology and address is enough.
        li->start[fam].pending = 0;
        li->start[fam].txn = -1;
        li->state[fam] = NETMGR_STATE_UP;
        li->mtu[fam] = o->mtu[fam];
        li->call_tech = o->call_tech;
        li->addr[fam] = o->addr[fam];
        netmgr_store_slot *mine = slot_of(li);
        if (mine != nullptr) netmgr_notify(netmgr_store_of(*mine), link, ZVAPI_DSS_EVT_NET_IS_CONN_E, nullptr, 0);
        return true;
    }
    return false;
}

// Turns a modem answer into a command for the machine of this family on this link. The WDS client
// travels as a pointer-sized handle, the form that netmgr_family_of_handle turns back into a
// family.
void post_family(netmgr_link_info *li, int32_t fam, uint8_t input, uint8_t state) {
    netmgr_cmd *cmd = netmgr_exec_get_cmd();
    if (cmd == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Command object allocation failed[%p]", cmd);
        return;
    }
    cmd->input = input;
    cmd->link = li->link_id;
    cmd->link_info = li;
    cmd->sm_instance = netmgr_sm_instance(li->link_id, fam);
    cmd->msg_clnt_hndl = reinterpret_cast<void *>(uintptr_t(li->wds[fam]));
    // Set before the command is queued, because the queue's thread may run it as soon as it is in.
    li->state[fam] = state;
    if (netmgr_exec_put_cmd(cmd) != 0) {
        MSG_LOG(MSG_LVL_ERROR, input == NETMGR_CALL_CONNECT_CMD ? "Posting IPv6 call connect command for link failed"
                                                               : "Unable to post command for disconnect cmd");
        // A command the queue refused still belongs to the caller and has to be freed here.
        netmgr_exec_release_cmd(cmd);
    }
}

// A failed start: handles of the failed families hear event 2; the link
// info goes when no call is left on it.
void start_failed(netmgr_link_info *li, bool v4_failed, bool v6_failed, bool nonip_failed) {
    for (netmgr_store_slot &s : netmgr_g.store) {
        if (!s.in_use || s.link_info != li || s.store == nullptr) continue;
        netmgr_store_info *st = netmgr_store_of(s);
        bool detach = false;
        switch (st->call_family) {
        case NETMGR_CALL_V4: detach = v4_failed; break;
        case NETMGR_CALL_V6: detach = v6_failed; break;
        case NETMGR_CALL_NONIP: detach = nonip_failed; break;
        case NETMGR_CALL_DUAL:
            // A dual-stack handle is detached only when both families failed. If IPv4 failed and
            // IPv6 came up, it gets the IPv4 reason stored and keeps its link without hearing
            // event 2.
            detach = v4_failed && v6_failed;
            if (!detach) {
                netmgr_call_set_end_reason(st, v4_failed ? NETMGR_FAMILY_V4 : NETMGR_FAMILY_V6,
                                           &li->start[v4_failed ? 0 : 1].resp, nullptr);
                continue;
            }
            break;
        default:
            MSG_LOG(MSG_LVL_ERROR, "Invalid IP preference[%d] stored for handle[%p]", st->call_family, st);
            continue;
        }
        if (!detach) continue;
        if (v4_failed) netmgr_call_set_end_reason(st, NETMGR_FAMILY_V4, &li->start[0].resp, nullptr);
        if (v6_failed) netmgr_call_set_end_reason(st, NETMGR_FAMILY_V6, &li->start[1].resp, nullptr);
        if (nonip_failed) netmgr_call_set_end_reason(st, NETMGR_FAMILY_NONIP, &li->start[2].resp, nullptr);
        // The link number is copied first because the slot is cleared before the notification,
        // which still has to name the link. The slot's link_info stays set, since the release
        // further down finds the slot through it.
        const int32_t link = s.link_id;
        s.link_id = -1;
        netmgr_notify(st, link, ZVAPI_DSS_EVT_NET_NO_NET_E, nullptr, 0);
    }
    const bool failed[NETMGR_FAMILIES] = {v4_failed, v6_failed, nonip_failed};
    for (int32_t f = 0; f < NETMGR_FAMILIES; ++f) {
        if (!failed[f]) continue;
        MSG_LOG_SPRINTF(MSG_LVL_MED, "Masking %s call information for link id[%p], as there was an async response error",
                kFamilyText[f], li);
        // Dropping the bit takes the family out of the call. With IPv4 and IPv6 set and IPv4
        // failed, the IPv6 bit remains and the link info is kept; once no bit is left it is
        // released.
        li->call_mode &= uint8_t(~kModeBit[f]);
    }
    if (li->call_mode != 0) return;
    MSG_LOG(MSG_LVL_MED,
            "Releasing the link info[%p], as there was an IPv4 and IPv6 or Non IP async response error", li);
    // Copied because li may be freed on the next step while the link record still has to be marked
    // free.
    const int32_t link = li->link_id;
    // The slot may already have lost its link id: release by the link info.
    if (netmgr_call_release_link_info(link, li) == 0) NETMGR_FREE(li);
    if (netmgr_link_valid(link)) {
        zvrt::MutexGuard lock(&netmgr_g.links[link].mutex);
        netmgr_g.links[link].in_use = 0;
    }
}

}  // namespace

// Tells whether a handle's call type includes a family. Dual stack counts for IPv4 and IPv6 but
// not for non-IP.
bool netmgr_call_covers(int32_t call_family, int32_t family) {
    switch (family) {
    case NETMGR_FAMILY_V4: return call_family == NETMGR_CALL_V4 || call_family == NETMGR_CALL_DUAL;
    case NETMGR_FAMILY_V6: return call_family == NETMGR_CALL_V6 || call_family == NETMGR_CALL_DUAL;
    case NETMGR_FAMILY_NONIP: return call_family == NETMGR_CALL_NONIP;
    default: return false;
    }
}

// Compares addresses without reading through li, so it can be asked about a pointer whose link
// info may already be gone.
bool netmgr_link_info_held(const netmgr_link_info *li) {
    if (li == nullptr) return false;
    for (const netmgr_store_slot &s : netmgr_g.store)
        if (s.in_use && s.link_info == li) return true;
    return false;
}

// Maps the client handle of a callback or command back to its family index. The caller must pass a
// link info that is not null.
int32_t netmgr_family_of_handle(const netmgr_link_info *li, const void *handle) {
    const auto h = zvmi_client_type(uintptr_t(handle));
    // Zero marks a client that was not created. Without this check a null handle on a non-IP link
    // would match the empty IPv4 entry and be taken for family 0.
    if (h == 0) return -1;
    for (int32_t f = 0; f < NETMGR_FAMILIES; ++f)
        if (li->wds[f] == h) return f;
    return -1;
}

// Builds a link info with either the non-IP clients or the IPv4 and IPv6 pairs. On success the
// caller owns it through out and has to put it in a store slot; on failure out is untouched and
// everything created so far is released.
int netmgr_call_create_link_info(int32_t link_index, netmgr_store_info *st, netmgr_link_info **out) {
    if (st == nullptr || out == nullptr || !netmgr_link_valid(link_index)) return -1;
    auto *li = static_cast<netmgr_link_info *>(NETMGR_MALLOC(sizeof(netmgr_link_info)));
    if (li == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Link object allocation failed for link id[%d]", link_index);
        return -1;
    }
    memset(li, 0, sizeof *li);
    MSG_LOG(MSG_LVL_MED, "Netmgr LINK INFO CREATED [%p]", li);
    const char *dev = netmgr_dev_names[link_index];
    // The block was zeroed and one byte less than the array is copied, so the name stays
    // terminated even when it is cut.
    strncpy(li->dev_name, dev, sizeof li->dev_name - 1);
    strncpy(li->iface_name, netmgr_iface_names[link_index], sizeof li->iface_name - 1);
    li->link_id = uint8_t(link_index);
    li->call_tech = NETMGR_CALL_TECH_UNKNOWN;
    li->mo_excp = uint8_t(st->excp_type);
    // Transaction -1 means that no request is outstanding; the zero left by memset could be read
    // as a real transaction.
    for (netmgr_start_rec &r : li->start) r.txn = -1;
    for (netmgr_stop_rec &r : li->stop) r.txn = -1;
    // Either an extended technology preference of non-IP or an IP family of 2 in the request makes
    // this a non-IP link, provided the matching valid flag is set.
    li->nonip_link = (st->req.ext_tech_pref_valid && st->req.ext_tech_pref == NETMGR_EXT_TECH_NONIP) ||
                     (st->req.ip_family_valid && st->req.ip_family == 2);
    bool ok = true;
    if (li->nonip_link) {
        if (netmgr_wds_init(dev, &li->wds[NETMGR_FAMILY_NONIP], li, 1) != 0 ||
            netmgr_nipd_init(dev, &li->nipd, li, 1) != 0) {
            MSG_LOG(MSG_LVL_ERROR, "ZVMI NIPD client initialization failed for link id[%d]", link_index);
            ok = false;
        } else if (netmgr_nipd_register_ind(li->nipd) != 0) {
            MSG_LOG(MSG_LVL_ERROR, "NIPD client downlink data indication registration failed for link info[%p]", li);
            ok = false;
        } else {
            MSG_LOG(MSG_LVL_MED, "Non-IP ZVMI WDS/NIPD handles [%p]/[%p] created successfully for link info[%p]",
                    reinterpret_cast<void *>(uintptr_t(li->wds[2])), reinterpret_cast<void *>(uintptr_t(li->nipd)), li);
        }
    } else {
        if (netmgr_wds_init(dev, &li->wds[0], li, 1) != 0) {
            MSG_LOG(MSG_LVL_ERROR, "IPv4 ZVMI WDS client initialization failed for link id[%d]", link_index);
            ok = false;
        } else if (netmgr_wds_init(dev, &li->wds[1], li, 1) != 0) {
            MSG_LOG(MSG_LVL_ERROR, "IPv6 ZVMI WDS client initialization failed for link id[%d]", link_index);
            ok = false;
        } else if (netmgr_dfs_init(dev, &li->dfs[0], li, 1) != 0) {
            MSG_LOG(MSG_LVL_ERROR, "IPv4 ZVMI DFS client initialization failed for link id[%d]", link_index);
            ok = false;
        } else if (netmgr_dfs_init(dev, &li->dfs[1], li, 1) != 0) {
            MSG_LOG(MSG_LVL_ERROR, "IPv6 ZVMI DFS client initialization failed for link id[%d]", link_index);
            ok = false;
        } else if (netmgr_g.internal_ipv6 && netmgr_dins_init(dev, &li->dins) != 0) {
            ok = false;
        }
    }
    if (ok && netmgr_call_config_data_format() != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Link data format configuration failed");
        ok = false;
    }
    if (!ok) {
        // The init calls stop at the first failure, so some handles may still be zero;
        // release_clients skips those.
        release_clients(li);
        NETMGR_FREE(li);
        return -1;
    }
    *out = li;
    return 0;
}

// Releases the modem clients and detaches the first slot holding li, but does not free li. A
// result of 0 tells the caller that a slot was detached and that the memory is now its to free.
// The link id serves only the log.
int netmgr_call_release_link_info(int32_t link_id, netmgr_link_info *li) {
    if (li == nullptr) return -1;
    release_clients(li);
    for (netmgr_store_slot &s : netmgr_g.store) {
        if (s.in_use && s.link_info == li) {
            s.link_info = nullptr;
            s.link_id = -1;
            return 0;
        }
    }
    MSG_LOG(MSG_LVL_ERROR, "No store slot held link info[%p] of link id[%d]", li, link_id);
    return -1;
}

void netmgr_call_set_end_reason(netmgr_store_info *st, int32_t family, const wds_start_resp_v01 *rsp,
                                const wds_pkt_srvc_status_ind_v01 *ind) {
    if (st == nullptr || family < 0 || family >= NETMGR_FAMILIES) return;
    const wds_verbose_reason_v01 *r = nullptr;
    if (rsp != nullptr && rsp->verbose_reason_valid) r = &rsp->verbose_reason;
    // When both messages carry a verbose reason, the one from the indication wins over the one
    // from the start response.
    if (ind != nullptr && ind->verbose_reason_valid) r = &ind->verbose_reason;
    if (r == nullptr || !reason_type_kept(r->type)) return;
    st->reason[family] = {uint16_t(r->type), uint32_t(r->reason)};
}

// Sends the start requests for the handle's call type and returns without waiting; the answers
// arrive in netmgr_call_start_rsp. A result of 0 means that requests were accepted, not that the
// call is up.
int netmgr_call_start(netmgr_store_info *st, int start, netmgr_link_info *li) {
    if (st == nullptr || li == nullptr) return -1;
    const int32_t cf = st->call_family;
    bool asked[NETMGR_FAMILIES] = {};
    bool sent[NETMGR_FAMILIES] = {};
    auto send = [&](int32_t f, int32_t pref) {
        asked[f] = true;
        // A family counts as sent when the caller asked for no real start or when its mode bit is
        // already set, so a repeated start does not send a second request.
        if (!start || (li->call_mode & kModeBit[f])) {
            sent[f] = true;
            return;
        }
        li->start[f].result = 0;
        li->start[f].error = 0;
        if (pref != 0) {
            st->req.ip_family_valid = 1;
            st->req.ip_family = pref;
        }
        MSG_LOG_SPRINTF(MSG_LVL_MED, "Sending SNI for %s call link info %p, call mode %d", kFamilyText[f], li, li->call_mode);
        int32_t txn = -1;
        if (netmgr_wds_start_nw_if(li->wds[f], &st->req, li, &txn) == 0) {
            li->start[f].pending = 1;
            li->start[f].txn = txn;
            // The bit is set when the request is sent, so it means "part of this call" and not
            // "up". A failed answer clears it again in start_failed.
            li->call_mode |= kModeBit[f];
            sent[f] = true;
        }
    };
    if (cf == NETMGR_CALL_V4 || cf == NETMGR_CALL_DUAL) send(NETMGR_FAMILY_V4, cf == NETMGR_CALL_DUAL ? 4 : 0);
    if (cf == NETMGR_CALL_V6 || cf == NETMGR_CALL_DUAL) {
        send(NETMGR_FAMILY_V6, cf == NETMGR_CALL_DUAL ? 6 : 0);
        // The two requests went out with IP family 4 and then 6 in the same request record; 8 is
        // put back so the handle's stored request describes both.
        if (cf == NETMGR_CALL_DUAL) st->req.ip_family = 8;
    }
    if (cf == NETMGR_CALL_NONIP) send(NETMGR_FAMILY_NONIP, 0);
    // Dual stack succeeds if one family was sent, a single family only if that one was. With IPv4
    // refused and IPv6 accepted the result is 0, and IPv4 keeps the unsent reason.
    bool all = true, any = false, none_asked = true;
    for (int32_t f = 0; f < NETMGR_FAMILIES; ++f) {
        if (!asked[f]) continue;
        none_asked = false;
        any |= sent[f];
        all &= sent[f];
        if (sent[f]) continue;
        li->start[f].pending = 0;
        li->start[f].txn = -1;
        st->reason[f] = {kReasonUnsent, kCodeUnsent};
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Start network interface failed on link info[%p] with code/type [%d/%d] for %s call",
                li, kCodeUnsent, kReasonUnsent, kFamilyText[f]);
        if (f == NETMGR_FAMILY_NONIP) li->call_mode &= uint8_t(~NETMGR_CALL_MODE_NONIP);
    }
    // Reached when the call type is none of the known ones, so no family was even tried.
    if (none_asked) return -1;
    return (cf == NETMGR_CALL_DUAL ? any : all) ? 0 : -1;
}

// Stops one family. One that is not part of the call is already stopped and gives 0. Otherwise 0
// means that the start was aborted or that a stop request is under way, answered later in
// netmgr_call_stop_rsp.
int netmgr_call_stop(int32_t family, netmgr_link_info *li) {
    if (li == nullptr || family < 0 || family >= NETMGR_FAMILIES) return -1;
    if (!(li->call_mode & kModeBit[family])) return 0;
    li->stop[family].pending = 0;
    // A start still waiting for its answer is aborted first. If the abort took effect there is no
    // call to stop, so clearing the mode bit finishes the job; if it came too late, the normal
    // stop request follows.
    if (li->start[family].pending) {
        int aborted = 0;
        if (netmgr_wds_abort(li->wds[family], li->start[family].txn, &aborted) != 0) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Failed to abort network interface using %s bound handle for link id[%d]",
                    kFamilyText[family], li->link_id);
            return -1;
        }
        if (aborted) {
            li->start[family].pending = 0;
            li->call_mode &= uint8_t(~kModeBit[family]);
            return 0;
        }
    }
    li->stop[family].result = 0;
    li->stop[family].error = 0;
    int32_t txn = -1;
    // The packet handle comes from the saved start response, which is why netmgr_call_start_rsp
    // stores that response on the shared path too.
    if (netmgr_wds_stop_nw_if(li->link_id, li->wds[family], li->start[family].resp.pkt_handle, 1, li, &txn) != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Failed to stop network interface using %s bound handle for link info[%p]",
                kFamilyText[family], li);
        return -1;
    }
    li->stop[family].pending = 1;
    li->stop[family].txn = txn;
    return 0;
}

namespace {

// The count of a link's family, under the link's mutex: read, or changed
// by delta (never below 0: a disconnect for a start whose count was never
// raised must not leave the next call looking shared).
int ref_count(const netmgr_link_info *li, int32_t ip_family, int32_t delta, int32_t *count) {
    if (li == nullptr || !netmgr_link_valid(li->link_id)) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid params, link_id[%d]", li != nullptr ? li->link_id : -1);
        return -1;
    }
    int32_t *ref = ref_of(li->link_id, ip_family);
    if (ref == nullptr) return -1;
    netmgr_link_rec &r = netmgr_g.links[li->link_id];
    // Held over both the change and the read, so the value handed back belongs to this very step.
    zvrt::MutexGuard lock(&r.mutex);
    if (delta > 0) {
        ++*ref;
        MSG_LOG(MSG_LVL_MED, "Call REF count v4 [%d] /v6 [%d] for link_id[%d]", r.v4_ref_count, r.v6_ref_count,
                li->link_id);
    } else if (delta < 0) {
        if (*ref > 0) --*ref;
        MSG_LOG(MSG_LVL_MED, "Netmgr list v4 ref count [%d]/ v6 ref count[%d]", r.v4_ref_count, r.v6_ref_count);
    }
    if (count != nullptr) *count = *ref;
    return 0;
}

}  // namespace

int netmgr_call_get_ref_count(const netmgr_link_info *li, int32_t ip_family, int32_t *count) {
    return count != nullptr ? ref_count(li, ip_family, 0, count) : -1;
}

int netmgr_call_inc_ref_count(const netmgr_link_info *li, int32_t ip_family) {
    return ref_count(li, ip_family, 1, nullptr);
}

int netmgr_call_dec_ref_count(const netmgr_link_info *li, int32_t ip_family) {
    return ref_count(li, ip_family, -1, nullptr);
}

// Handles the modem's answer to one family's start. A success binds the link info to its final
// link and either shares a running call or posts a connect command. Failures are acted on once the
// other IP family has answered as well.
int netmgr_call_start_rsp(void *handle, netmgr_link_info *li, int32_t status, int32_t error,
                          const wds_start_resp_v01 *resp) {
    if (li == nullptr || resp == nullptr) return -1;
    const int32_t fam = netmgr_family_of_handle(li, handle);
    if (fam < 0) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid handle in async start response callback for link info[%p]", li);
        return -1;
    }
    if (status == 0) {
        // MUX ids count from 1 and links from 0: id 3 is link 2. A response without an id gives
        // -1, which the validity check refuses.
        const int32_t link = resp->mux_id_valid ? int32_t(resp->mux_id) - 1 : -1;
        MSG_LOG(MSG_LVL_MED, "MUX ID received in SNI response [%d], Link Id is [%d]",
                resp->mux_id_valid ? resp->mux_id : -1, link);
        if (!netmgr_link_valid(link)) {
            MSG_LOG(MSG_LVL_ERROR, "Invalid params, link_id[%d]", link);
            return -1;
        }
        netmgr_store_slot *slot = slot_of(li);
        if (slot == nullptr) {
            MSG_LOG(MSG_LVL_ERROR, "Unable to find store table with matching link info %p", li);
            return -1;
        }
        // The modem may pick another link than the one the link info was created for, so the
        // interface name, the slot and the in-use mark have to follow before anything below uses
        // link_id.
        li->link_id = uint8_t(link);
        strncpy(li->iface_name, netmgr_iface_names[link], sizeof li->iface_name - 1);
        slot->link_id = link;
        {
            zvrt::MutexGuard lock(&netmgr_g.links[link].mutex);
            netmgr_g.links[link].in_use = 1;
        }
        attach_apn(netmgr_store_of(*slot)->req.apn, link);
    }
    li->start[fam].result = status;
    li->start[fam].error = error;
    if (status == 0 && fam != NETMGR_FAMILY_NONIP) {
        const int32_t ipf = fam == NETMGR_FAMILY_V4 ? 4 : 6;
        MSG_LOG_SPRINTF(MSG_LVL_MED, "%s DFS handles[%p] for DFS Bind", kFamilyText[fam],
                reinterpret_cast<void *>(uintptr_t(li->dfs[fam])));
        if (!li->nonip_link && netmgr_dfs_bind(uint8_t(li->link_id + 1), li->dfs[fam], uint32_t(ipf)) != 0) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Error in DFS %s Bind client", kFamilyText[fam]);
            return -1;
        }
        int32_t count = 0;
        if (netmgr_call_inc_ref_count(li, ipf) != 0) {
            MSG_LOG(MSG_LVL_ERROR, "Not able to update Linked list info for link ID[%d] ipfamily %d", li->link_id, ipf);
            return -1;
        }
        if (netmgr_call_get_ref_count(li, ipf, &count) != 0) {
            MSG_LOG(MSG_LVL_ERROR, "Not able to get ref count for link ID[%d] ipfamily %d", li->link_id, ipf);
            return -1;
        }
        // The count includes this handle, so 2 or more means another one already uses the family
        // on this link. The first handle sees 1 and goes on to configure the interface.
        if (count >= 2) {
            li->start[fam].resp = *resp;
            if (complete_shared(li, fam, li->link_id)) return 0;
            // No other handle has the family up yet: this start stays waiting.
            return 0;
        }
    } else if (status == 0 && fam == NETMGR_FAMILY_NONIP) {
        if (netmgr_nipd_bind(uint8_t(li->link_id + 1), li->nipd) != 0) {
            MSG_LOG(MSG_LVL_ERROR, "Error in NIPD Bind client");
            return -1;
        }
    }
    if (status == 0) post_family(li, fam, NETMGR_CALL_CONNECT_CMD, NETMGR_STATE_COMING_UP);
    li->start[fam].pending = 0;
    li->start[fam].txn = -1;
    li->start[fam].resp = *resp;
    MSG_LOG_SPRINTF(MSG_LVL_MED, "Async start response received for %s call on link info[%p]", kFamilyText[fam], li);
    const int32_t other = fam == NETMGR_FAMILY_V4 ? 1 : fam == NETMGR_FAMILY_V6 ? 0 : -1;
    // For a dual-stack call the first answer stops here with its result saved; the second one
    // judges both, so a handle hears of a failure once.
    if (other >= 0 && li->start[other].pending) {
        MSG_LOG(MSG_LVL_MED, "Delay calling client callback until both IPv4 and IPv6 callbacks arrive");
        return 0;
    }
    // The mode bit is tested too, so that a result in a family outside this call is not counted as
    // a failure.
    const bool v4_failed = (li->call_mode & NETMGR_CALL_MODE_V4) && li->start[0].result != 0;
    const bool v6_failed = (li->call_mode & NETMGR_CALL_MODE_V6) && li->start[1].result != 0;
    const bool nonip_failed = (li->call_mode & NETMGR_CALL_MODE_NONIP) && li->start[2].result != 0;
    if (!v4_failed && !v6_failed && !nonip_failed) {
        MSG_LOG(MSG_LVL_MED, "Async start network response success for IPv4[%d]/IPv6[%d] calls on link info[%p]",
                li->start[0].result, li->start[1].result, li);
        return 0;
    }
    MSG_LOG(MSG_LVL_ERROR, "Async start network response failure for IPv4[%d]/IPv6[%d] calls on link info[%p]",
            li->start[0].result, li->start[1].result, li);
    // This may free li, so nothing after it may touch the link info.
    start_failed(li, v4_failed, v6_failed, nonip_failed);
    return 0;
}

int netmgr_call_stop_rsp(void *handle, netmgr_link_info *li, int32_t status, int32_t error,
                         const wds_resp_v01 *resp) {
    if (li == nullptr || resp == nullptr) return -1;
    const int32_t fam = netmgr_family_of_handle(li, handle);
    if (fam < 0) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid handle in async start response callback for link[%d]", li->link_id);
        return -1;
    }
    li->stop[fam].result = status;
    li->stop[fam].error = error;
    // A failure saved for one family also holds back the answers of the others. netmgr_call_stop
    // resets a family's result before it sends a new request.
    if (li->stop[0].result != 0 || li->stop[1].result != 0 || li->stop[2].result != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Async stop network response failure for IPv4[%d]/IPv6[%d]/NonIP[%d] calls on link id[%d]",
                li->stop[0].result, li->stop[1].result, li->stop[2].result, li->link_id);
        return 0;
    }
    MSG_LOG_SPRINTF(MSG_LVL_MED, "Async stop response received for %s call on link[%d]", kFamilyText[fam], li->link_id);
    int32_t count = 0;
    if (fam != NETMGR_FAMILY_NONIP) {
        const int32_t ipf = fam == NETMGR_FAMILY_V4 ? 4 : 6;
        if (netmgr_call_get_ref_count(li, ipf, &count) != 0) return -1;
        // With two users, the one leaving lowers the count to 1 and no disconnect command is
        // posted. The last user finds 1 and goes on to the disconnect. Non-IP calls have no count
        // and take that path directly.
        if (count >= 2) {
            li->stop[fam].pending = 0;
            li->stop[fam].txn = -1;
            // Others still use the call: only this handle's configuration goes.
            netmgr_iface_config_bringdown(handle, li, 0);
            if (netmgr_call_dec_ref_count(li, ipf) != 0)
                MSG_LOG(MSG_LVL_ERROR, "Error in decrementing ref count for link info [%p]ip_family %d", li, ipf);
            return 0;
        }
    }
    li->stop[fam].pending = 0;
    li->stop[fam].txn = -1;
    li->stop[fam].resp = *resp;
    if (li->stop[0].pending || li->stop[1].pending) {
        MSG_LOG(MSG_LVL_MED, "Delay calling client callback until both IPv4 and IPv6 callbacks arrive");
        return 0;
    }
    MSG_LOG(MSG_LVL_MED, "Async stop network response success for IPv4[%d]/IPv6[%d]/ Non IP[%d] calls on link id[%d]",
            li->stop[0].result, li->stop[1].result, li->stop[2].result, li->link_id);
    post_family(li, fam, NETMGR_CALL_DISCONNECT_CMD, NETMGR_STATE_GOING_DOWN);
    return 0;
}
