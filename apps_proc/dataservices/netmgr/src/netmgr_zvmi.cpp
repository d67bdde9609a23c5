// netmgr_zvmi: the network manager's processing of the modem's messages on
// "netmgr_cmdq": start and stop answers, the packet-service status of a call's
// family, statistics reports and non-IP downlink data.
#include <string.h>
#include <strings.h>

#include "msg.h"
#include "netmgr_call.h"
#include "netmgr_platform.h"
#include "netmgr_zvmi_nipd.h"
#include "netmgr_zvmi_wds.h"

// Turns modem messages taken from the command queue into updates of the link's record, call
// notifications and follow-up commands for the state machine. The entry point takes the global
// mutex, checks that the link info is still held, copies the message bytes into a typed struct and
// dispatches by kind; the status and statistics paths then take the link's own mutex as well. A
// connected status fills in MTU and addresses before its event is posted, and a disconnected one
// settles reference counts and end reasons first. The posted copy carries a flag that later
// chooses between bring-up and re-configuration.
MSG_SSID_REGISTER(MSG_SSID_DS);

namespace {

// A start request refused for this reason is counted as a success in async_rsp.
constexpr int32_t kReasonSamePolicy = 236;
constexpr uint32_t kStatusDisconnected = 1;
constexpr uint32_t kStatusConnected = 2;
// The kChanged values are single bits of changed_mask and can be combined: 0x2100 announces a new
// MTU and a new address.
constexpr uint32_t kChangedMtu = 0x2000;
constexpr uint32_t kChangedFamily = 0x8000;
constexpr uint32_t kChangedAddr = 0x100;
constexpr uint32_t kChangedGw = 0x200;
constexpr uint32_t kChangedDns = 0x10;

// Shifting gives network byte order whatever the host's order is: 0x0A0B0C0D is stored as 0A 0B 0C
// 0D.
void put_be32(uint8_t *out, uint32_t v) {
    out[0] = uint8_t(v >> 24);
    out[1] = uint8_t(v >> 16);
    out[2] = uint8_t(v >> 8);
    out[3] = uint8_t(v);
}

// The family's address record from a connected indication: -1 when the
// indication lacks what the changed mask announces.
int update_family(netmgr_link_info *li, int32_t fam, void *handle, wds_pkt_srvc_status_ind_v01 *ind) {
    wds_get_ipv6_ext_resp_v01 *ext = nullptr;
    bool have_ext = false;
    if (fam == NETMGR_FAMILY_V6) {
        // The extended list is an optional better source: if the allocation fails or the list is
        // empty, the address in the indication is used instead.
        ext = static_cast<wds_get_ipv6_ext_resp_v01 *>(NETMGR_MALLOC(sizeof(wds_get_ipv6_ext_resp_v01)));
        if (ext != nullptr) {
            // With the record zeroed, a query that fills in nothing reads as "no list", which is
            // how failure is detected here.
            memset(ext, 0, sizeof *ext);
            netmgr_wds_get_ipv6_ext(li->link_id, zvmi_client_type(uintptr_t(handle)), ext);
            have_ext = ext->list_valid && ext->list_len > 0;
            if (!have_ext) MSG_LOG(MSG_LVL_MED, "Failed to query the modem information for link_id[%d]!", li->link_id);
        }
    }
    int rc = 0;
    // Written into the caller's copy of the indication, which post_state then copies into the
    // connected command; an interface that is already up is thereby re-configured and not brought
    // up anew.
    if (li->state[fam] == NETMGR_STATE_UP) ind->status.reconfig_required = 1;
    // Without a valid mask nothing counts as changed: the steps below are skipped, the stored
    // record stays as it is and the result is 0.
    const uint32_t mask = ind->changed_mask_valid ? ind->changed_mask : 0;
    netmgr_addr_info &a = li->addr[fam];
    if (mask & kChangedMtu) {
        if (!ind->mtu_valid) {
            MSG_LOG(MSG_LVL_ERROR, "MTU size information undefined for link info[%p]", li);
            rc = -1;
        } else {
            li->mtu[fam] = ind->mtu;
        }
    }
    // Only the presence of the family is checked; the family worked on comes from the client
    // handle.
    if (rc == 0 && (mask & kChangedFamily) && !ind->ip_family_valid) {
        MSG_LOG(MSG_LVL_ERROR, "IP family information undefined for link info[%p]", li);
        rc = -1;
    }
    // For IPv6 the first entry of the extended list wins over the indication's own address. An
    // announced address with no source is an error, so no connected event follows.
    if (rc == 0 && (mask & kChangedAddr)) {
        if (fam == NETMGR_FAMILY_V4 && ind->ipv4_addr_valid) {
            put_be32(a.addr, ind->ipv4_addr);
            a.addr_valid = 1;
        } else if (fam == NETMGR_FAMILY_V6 && have_ext) {
            memcpy(a.addr, ext->list[0].addr, 16);
            a.mask_or_prefix = ext->list[0].prefix_len;
            a.addr_valid = 1;
        } else if (fam == NETMGR_FAMILY_V6 && ind->ipv6_addr_valid) {
            memcpy(a.addr, ind->ipv6_addr.addr, 16);
            a.mask_or_prefix = ind->ipv6_addr.prefix_len;
            a.addr_valid = 1;
        } else {
            MSG_LOG(MSG_LVL_ERROR, "Modem iface IP address undefined for link info[%p]", li);
            rc = -1;
        }
    }
    if (rc == 0 && (mask & kChangedGw)) {
        // The field's meaning depends on the family: for IPv4 it holds the mask as bytes in
        // network order, 0xFFFFFF00 becoming FF FF FF 00, and for IPv6 a prefix length. The IPv4
        // mask is taken under the gateway bit, not the address bit.
        if (fam == NETMGR_FAMILY_V4 && ind->ipv4_mask_valid) put_be32(reinterpret_cast<uint8_t *>(&a.mask_or_prefix), ind->ipv4_mask);
        if (fam == NETMGR_FAMILY_V4 && ind->ipv4_gw_valid) {
            put_be32(a.gw, ind->ipv4_gw);
            a.gw_valid = 1;
        } else if (fam == NETMGR_FAMILY_V6 && ind->ipv6_gw_valid) {
            memcpy(a.gw, ind->ipv6_gw.addr, 16);
            a.gw_prefix_len = ind->ipv6_gw.prefix_len;
            a.gw_valid = 1;
        } else {
            MSG_LOG(MSG_LVL_ERROR, "Gateway IP address undefined for link info[%p]", li);
            rc = -1;
        }
    }
    // A missing DNS server is only logged and rc stays 0, so a call can come up without one. The
    // two servers are handled separately, and one that is absent keeps its earlier entry.
    if (rc == 0 && (mask & kChangedDns)) {
        // The comma operator keeps the copy and the valid flag under the same condition.
        if (fam == NETMGR_FAMILY_V4 && ind->ipv4_dns1_valid) put_be32(a.dns1, ind->ipv4_dns1), a.dns1_valid = 1;
        else if (fam == NETMGR_FAMILY_V6 && ind->ipv6_dns1_valid) memcpy(a.dns1, ind->ipv6_dns1, 16), a.dns1_valid = 1;
        else MSG_LOG(MSG_LVL_MED, "Primary DNS address undefined for link info[%p]", li);
        if (fam == NETMGR_FAMILY_V4 && ind->ipv4_dns2_valid) put_be32(a.dns2, ind->ipv4_dns2), a.dns2_valid = 1;
        else if (fam == NETMGR_FAMILY_V6 && ind->ipv6_dns2_valid) memcpy(a.dns2, ind->ipv6_dns2, 16), a.dns2_valid = 1;
        else MSG_LOG(MSG_LVL_MED, "Secondary DNS address undefined for link info[%p]", li);
    }
    // The one exit of the function: the steps above set rc and never return, so the query record
    // is freed on failure too.
    if (ext != nullptr) NETMGR_FREE(ext);
    return rc;
}

// Queues the event instead of driving the state machine directly, because the status message is
// itself being handled inside a state machine input.
void post_state(netmgr_link_info *li, int32_t fam, void *handle, uint8_t input, const wds_pkt_srvc_status_ind_v01 *ind) {
    netmgr_cmd *cmd = netmgr_exec_get_cmd();
    if (cmd == nullptr) return;
    cmd->input = input;
    cmd->link = li->link_id;
    cmd->link_info = li;
    cmd->sm_instance = netmgr_sm_instance(li->link_id, fam);
    cmd->msg_kind = NETMGR_MSG_WDS_IND;
    cmd->msg_clnt_hndl = handle;
    cmd->msg_id = ZVMI_WDS_PKT_SRVC_STATUS_IND;
    // A full copy, since the caller's indication is a local that is gone when the queued command
    // is run.
    memcpy(cmd->msg.bytes, ind, sizeof *ind);
    // Once queued, the command belongs to the queue; only when queuing fails must it be released
    // here.
    if (netmgr_exec_put_cmd(cmd) != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Posting %s event for link[%d] with handle [%p] failed",
                input == NETMGR_WDS_CONNECTED_EV ? "connected" : "disconnected", li->link_id, handle);
        netmgr_exec_release_cmd(cmd);
    }
}

int pkt_srvc_status(netmgr_link_info *li, void *handle, wds_pkt_srvc_status_ind_v01 *ind) {
    const int32_t link = li->link_id;
    // Checked first because the id indexes netmgr_g.links on the way to the mutex.
    if (!netmgr_link_valid(link)) {
        MSG_LOG(MSG_LVL_ERROR, "Link Id is invalid [%d]", link);
        return -1;
    }
    // Taken while netmgr_zvmi_process holds the global mutex, so the lock order is global first,
    // then link.
    zvrt::MutexGuard lock(&netmgr_g.links[link].mutex);
    // The handle tells which family the status is for. A non-IP handle is accepted only on a link
    // marked as non-IP.
    const int32_t fam = netmgr_family_of_handle(li, handle);
    if (fam < 0 || (fam == NETMGR_FAMILY_NONIP && !li->nonip_link)) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid handle in packet status indication for link[%d]/handle[%p]", link, handle);
        return -1;
    }
    const uint32_t tech = ind->technology_valid ? uint32_t(ind->technology) : NETMGR_CALL_TECH_UNKNOWN;
    if (ind->status.status == kStatusConnected) {
        if (fam == NETMGR_FAMILY_NONIP) {
            uint32_t ic = 0;
            // A non-IP call needs its NIPD client and a successful capability query, because the
            // interconnect size may limit the MTU.
            if (li->nipd == 0 || netmgr_nipd_get_capability(li->nipd, &ic) != 0) {
                MSG_LOG(MSG_LVL_ERROR, "Failed to get MTU data for link id[%d]", link);
                return -1;
            }
            // Stricter than the IP families: a non-IP connection must bring its MTU in this very
            // indication, or no connected event is posted.
            if (!(ind->changed_mask_valid && (ind->changed_mask & kChangedMtu))) {
                MSG_LOG(MSG_LVL_ERROR, "NIPD MTU not available since MTU mask is not set for link id[%d], link info [0x%x]",
                        link, li);
                return -1;
            }
            if (!ind->mtu_valid) {
                MSG_LOG(MSG_LVL_ERROR, "Failed to get MTU from Pkt srv ind for link id[%d]", link);
                return -1;
            }
            MSG_LOG(MSG_LVL_MED, "MTU size[%d], Interconnect size[%d] for link id[%d]", ind->mtu, ic, link);
            // Takes the smaller size, with 0 meaning no interconnect limit: an MTU of 1500 gives
            // 1400 with an interconnect size of 1400, but stays 1500 with 2000 or 0.
            li->mtu[fam] = ic != 0 && ic < ind->mtu ? ic : ind->mtu;
            MSG_LOG(MSG_LVL_MED, "MTU size is [%d] bytes for link id[%d] link info [0x%x]", li->mtu[fam], link, li);
        } else if (update_family(li, fam, handle, ind) != 0) {
            MSG_LOG(MSG_LVL_ERROR, "Failed to query link info from the modem for link info[%p] and ip family[%d]", li, fam);
            return -1;
        }
        // The record is complete before the event is queued, as the state machine's bring-up is
        // handed the same link info.
        li->call_tech = tech;
        post_state(li, fam, handle, NETMGR_WDS_CONNECTED_EV, ind);
        return 0;
    }
    if (ind->status.status != kStatusDisconnected) {
        MSG_LOG(MSG_LVL_MED, "Ignoring connection status[%d] received for link_id[%d]", ind->status.status, link);
        return 0;
    }
    // The reference counts are kept for 4 and 6 only; 0 makes a non-IP call skip them.
    const int32_t ipf = fam == NETMGR_FAMILY_V4 ? 4 : fam == NETMGR_FAMILY_V6 ? 6 : 0;
    for (netmgr_store_slot &s : netmgr_g.store) {
        if (!s.in_use || s.link_info != li || s.store == nullptr) continue;
        netmgr_store_info *st = netmgr_store_of(s);
        if (!netmgr_call_covers(st->call_family, fam)) continue;
        if (ipf != 0) {
            int32_t count = 0;
            if (netmgr_call_get_ref_count(li, ipf, &count) != 0) {
                MSG_LOG(MSG_LVL_ERROR, "Not able to get ref count for link info[%p] ipfamily %d", li, ipf);
                return -1;
            }
            // With a count of 2, this handle's configuration is removed, the count is lowered and
            // the function returns. No disconnected event is posted and the link's technology and
            // MTU stay, so the other user is not disturbed.
            if (count > 1) {
                // Shared: only this handle's configuration goes, the link stays.
                netmgr_call_set_end_reason(st, fam, nullptr, ind);
                netmgr_iface_config_bringdown(handle, li, 0);
                if (netmgr_call_dec_ref_count(li, ipf) != 0)
                    MSG_LOG(MSG_LVL_ERROR, "Error in decrementing ref count for link info [%p]ip_family %d", li, ipf);
                return 0;
            }
            if (netmgr_call_dec_ref_count(li, ipf) != 0)
                MSG_LOG(MSG_LVL_ERROR, "Error in decrementing ref count for link info [%p]ip_family %d", li, ipf);
        }
        netmgr_call_set_end_reason(st, fam, nullptr, ind);
    }
    // Reached when no other call shares the family, and also when no stored call matches, so the
    // state machine still gets its disconnected event.
    li->call_tech = NETMGR_CALL_TECH_UNKNOWN;
    li->mtu[fam] = 0;
    post_state(li, fam, handle, NETMGR_WDS_DISCONNECTED_EV, ind);
    return 0;
}

// The reported values are added to running totals, so they are treated as increments; a counter
// marked absent leaves its total alone.
void add_stats(netmgr_pkt_stats *s, const wds_event_report_ind_v01 *ev) {
    if (ev->tx_pkts_valid) s->pkts_tx += ev->tx_pkts;
    if (ev->rx_pkts_valid) s->pkts_rx += ev->rx_pkts;
    if (ev->tx_bytes_valid) s->bytes_tx += ev->tx_bytes;
    if (ev->rx_bytes_valid) s->bytes_rx += ev->rx_bytes;
    if (ev->tx_dropped_valid) s->pkts_dropped_tx += ev->tx_dropped;
    if (ev->rx_dropped_valid) s->pkts_dropped_rx += ev->rx_dropped;
}

int stats_report(netmgr_link_info *li, void *handle, const wds_event_report_ind_v01 *ev) {
    const int32_t link = li->link_id;
    if (!netmgr_link_valid(link)) {
        MSG_LOG(MSG_LVL_ERROR, "Link Id is invalid [%d]", link);
        return -1;
    }
    const int32_t fam = netmgr_family_of_handle(li, handle);
    if (fam < 0) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid handle in packet stats indication for link[%d]/handle[%p]", link, handle);
        return -1;
    }
    if (fam == NETMGR_FAMILY_NONIP) return 0;
    zvrt::MutexGuard lock(&netmgr_g.links[link].mutex);
    // A report is credited only when exactly one call uses the family. With a count of 2 the
    // traffic could not be assigned to one APN, and no total changes.
    const int32_t ref = fam == NETMGR_FAMILY_V4 ? netmgr_g.links[link].v4_ref_count : netmgr_g.links[link].v6_ref_count;
    for (netmgr_store_slot &s : netmgr_g.store) {
        if (!s.in_use || s.link_info != li || s.store == nullptr) continue;
        netmgr_store_info *st = netmgr_store_of(s);
        if (!netmgr_call_covers(st->call_family, fam) || ref != 1) continue;
        for (netmgr_apn_entry *e = netmgr_g.apn_list; e != nullptr; e = e->next) {
            // APN names are compared without regard to case.
            if (e->link_id != link || strcasecmp(e->apn, st->req.apn) != 0) continue;
            e->stats_valid = 1;
            netmgr_pkt_stats &t = fam == NETMGR_FAMILY_V4 ? e->v4 : e->v6;
            add_stats(&t, ev);
            MSG_LOG(MSG_LVL_LOW, "link id %d Pkts tx %u Pkts rx %u Bytes tx %llu Bytes rx %llu", link, t.pkts_tx,
                    t.pkts_rx, static_cast<unsigned long long>(t.bytes_tx), static_cast<unsigned long long>(t.bytes_rx));
            break;
        }
        // The first call that covers the family ends the search, even if no APN entry matched, so
        // a report is never counted twice.
        break;
    }
    return 0;
}

// msg_id holds the id of the request being answered and so decides which struct the bytes are
// copied into. Status 0 means success and -2 a refusal by the modem; an answer to another request
// is ignored with 0.
int async_rsp(netmgr_cmd *cmd) {
    if (cmd->msg_id == ZVMI_WDS_START_NET_REQ) {
        wds_start_resp_v01 r;
        memcpy(&r, cmd->msg.bytes, sizeof r);
        int32_t status = 0;
        if (r.resp.result != 0) {
            // Status stays 0 in this case, although the modem's error code is still passed on to
            // netmgr_call_start_rsp.
            if (r.verbose_reason_valid && r.verbose_reason.reason == kReasonSamePolicy) {
                MSG_LOG(MSG_LVL_MED, "Call with the same policy(APN + IP) is already active.Treating this as call bring up success");
            } else {
                status = -2;
                MSG_LOG(MSG_LVL_ERROR, "Async start response ZVMI error[%d] for link info[%p]", r.resp.error, cmd->link_info);
            }
        }
        return netmgr_call_start_rsp(cmd->msg_clnt_hndl, cmd->link_info, status, r.resp.error, &r);
    }
    if (cmd->msg_id == ZVMI_WDS_STOP_NET_REQ) {
        wds_resp_v01 r;
        memcpy(&r, cmd->msg.bytes, sizeof r);
        const int32_t status = r.resp.result == 0 ? 0 : -2;
        if (status != 0) MSG_LOG(MSG_LVL_ERROR, "Async stop response ZVMI error[%d] for link info[%p]", r.resp.error, cmd->link_info);
        return netmgr_call_stop_rsp(cmd->msg_clnt_hndl, cmd->link_info, status, r.resp.error, &r);
    }
    MSG_LOG(MSG_LVL_MED, "Ignoring async response[%d] received for link_id[%d]", cmd->msg_id, cmd->link);
    return 0;
}

int nipd_downlink(netmgr_cmd *cmd) {
    auto *dl = static_cast<nipd_downlink_ind_v01 *>(cmd->nipd_dl_data);
    netmgr_link_info *li = cmd->link_info;
    // The length comes with the message, so it is checked against the fixed array before any byte
    // is copied; a rejected message is logged and returns 0.
    if (cmd->nipd_msg_id != ZVMI_NIPD_DOWNLINK_IND || dl->data_len > sizeof dl->data) {
        MSG_LOG(MSG_LVL_ERROR, "Ignoring NIPD indication[%d] received for link info[%p]", cmd->nipd_msg_id, li);
        return 0;
    }
    // The data goes to the first matching call only, since the loop returns after one
    // notification.
    for (netmgr_store_slot &s : netmgr_g.store) {
        if (!s.in_use || s.link_info != li || !netmgr_link_valid(s.link_id) || s.store == nullptr) continue;
        void *copy = nullptr;
        if (dl->data_len > 0) {
            // A copy is needed because netmgr_zvmi_process frees the command's data on its way
            // out. It is passed to netmgr_notify and not freed here; an empty message passes null
            // with length 0.
            copy = NETMGR_MALLOC(dl->data_len);
            if (copy == nullptr) {
                MSG_LOG(MSG_LVL_ERROR, "Net manager NIPD DL data allocation failed for link id[%d]", s.link_id);
                return -1;
            }
            memcpy(copy, dl->data, dl->data_len);
        }
        netmgr_notify(netmgr_store_of(s), s.link_id, ZVAPI_DSS_EVT_NIPD_DL_DATA_E, copy, dl->data_len);
        return 0;
    }
    MSG_LOG(MSG_LVL_ERROR, "Ignoring NIPD indication[%d] received for link info[%p]", cmd->nipd_msg_id, li);
    return 0;
}

}  // namespace

// Nothing to prepare: the processing works on netmgr_g and the command it is given.
int netmgr_zvmi_init(void) { return 0; }

int netmgr_zvmi_process(netmgr_cmd *cmd) {
    if (cmd == nullptr) return -1;
    // Held until return, so the check of the link info and the handlers relying on it run under
    // one lock.
    zvrt::MutexGuard lock(netmgr_g.mutex.get());
    // A message for a call that has gone (its link info freed) is dropped
    // before anything reads the link info.
    const bool held = netmgr_link_info_held(cmd->link_info);
    int rc = 0;
    switch (cmd->msg_kind) {
    case NETMGR_MSG_WDS_IND:
        if (!held) break;
        if (cmd->msg_id == ZVMI_WDS_EVENT_REPORT_IND) {
            wds_event_report_ind_v01 ev;
            memcpy(&ev, cmd->msg.bytes, sizeof ev);
            rc = stats_report(cmd->link_info, cmd->msg_clnt_hndl, &ev);
        } else if (cmd->msg_id == ZVMI_WDS_PKT_SRVC_STATUS_IND) {
            wds_pkt_srvc_status_ind_v01 ind;
            // A local copy gives the bytes a proper type and alignment, and lets update_family set
            // the re-configuration flag without altering the queued command.
            memcpy(&ind, cmd->msg.bytes, sizeof ind);
            rc = pkt_srvc_status(cmd->link_info, cmd->msg_clnt_hndl, &ind);
        } else {
            MSG_LOG(MSG_LVL_MED, "Ignoring WDS indication[%d] received for link_info[%p]", cmd->msg_id, cmd->link_info);
        }
        if (rc != 0) MSG_LOG(MSG_LVL_ERROR, "Net manager WDS response processing failed!");
        break;
    case NETMGR_MSG_WDS_ASYNC_RSP:
        if (!held) break;
        rc = async_rsp(cmd);
        if (rc != 0) MSG_LOG(MSG_LVL_ERROR, "Net manager async response processing failed!");
        break;
    case NETMGR_MSG_NIPD_IND:
        if (held && cmd->nipd_dl_data != nullptr) rc = nipd_downlink(cmd);
        if (rc != 0) MSG_LOG(MSG_LVL_ERROR, "Net manager NIPD response processing failed!");
        break;
    default:
        MSG_LOG(MSG_LVL_MED, "Received unknown command type[%d]", cmd->msg_kind);
        break;
    }
    if (!held) MSG_LOG(MSG_LVL_MED, "Dropping message[0x%x] for a call that has gone, link info[%p]", cmd->msg_id, cmd->link_info);
    // Done for dropped and failed messages as well, because the command owns this data. Clearing
    // the pointer keeps a later user of the command from touching or freeing it again.
    if (cmd->msg_kind == NETMGR_MSG_NIPD_IND && cmd->nipd_dl_data != nullptr) {
        NETMGR_FREE(cmd->nipd_dl_data);
        cmd->nipd_dl_data = nullptr;
    }
    return rc;
}

// Reads the flag that update_family set before the event was posted. For any other message the
// answer is 0, which makes the connected handler run the plain bring-up.
int netmgr_zvmi_reconfig_required(const netmgr_cmd *cmd) {
    if (cmd == nullptr || cmd->msg_id != ZVMI_WDS_PKT_SRVC_STATUS_IND) return 0;
    wds_pkt_srvc_status_ind_v01 ind;
    memcpy(&ind, cmd->msg.bytes, sizeof ind);
    return ind.status.reconfig_required != 0;
}
