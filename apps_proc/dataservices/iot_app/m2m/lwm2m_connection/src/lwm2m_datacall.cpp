// The data calls of the servers' APNs: brought up per APN and family with
// the data-call contexts' retries, their events turned into bits of the
// client's signal set, and those bits handled between engine steps (lost
// calls started again until the retries are spent, connected calls
// re-connecting their servers). A shared table counts the servers of each
// APN whose calls are up.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "iotapp_dss_util.h"
#include "iotapp_zvmi.h"
#include "lwm2m_client.h"
#include "lwm2m_client_app.h"
#include "lwm2m_conn_objects.h"
#include "lwm2m_connection.h"
#include "lwm2m_core.h"
#include "lwm2m_client_internal.h"
#include "lwm2m_data.h"
#include "lwm2m_log.h"
#include "lwm2m_object_common.h"
#include "lwm2m_psm.h"
#include "lwm2m_server_object.h"
#include "zvrt.h"

namespace {

// These are the values of a record's ip_family. Dual (4) means both an IPv4 and an IPv6 call.
// Non-IP (11) has no handle or state of its own and travels in the record's IPv4 fields, which is
// why the code pairs it with kV4.
constexpr uint8_t kIpv4 = 2;
constexpr uint8_t kIpv6 = 3;
constexpr uint8_t kDual = 4;
constexpr uint8_t kNonIp = 11;
constexpr uint8_t kPrimaryClass = 2;
constexpr int kNbIot = 2;
// Requests of the modem's service-domain preference.
constexpr int kPacketServiceDetach = 45, kPacketServiceAttach = 46;
constexpr uint16_t kCellNetworkObject = 10;

// Call states of a record's family.
constexpr int32_t kIdle = 0, kSpent = 1, kConnected = 3, kDisconnected = 5, kFailed = 7;

// Signal bits of the calls.
constexpr uint32_t kRetriesSpent = 0x1;
// Raised for a no-service event. It names no record, so its handler checks the network itself and
// waits until service is back.
constexpr uint32_t kCallChanged = 0x10000000u;
constexpr uint32_t kRestartBits = LWM2M_CLIENT_SIG_RESTART | LWM2M_CLIENT_SIG_FACTORY_RESET;
// These masks are spelled out from the values Side::up and Side::down return, so a bit changed
// there must be changed here too. For example 0x20 | 0x200 is the primary class's down bit for
// IPv4 and for IPv6.
constexpr uint32_t kAnyDown = 0x20 | 0x80 | 0x200 | 0x800;
constexpr uint32_t kPrimaryDown = 0x20 | 0x200;
constexpr uint32_t kAnyUp = 0x10 | 0x40 | 0x100 | 0x400;
// The connectivity monitoring object's APN renames, and where in
// apn_change_names each finds its new and old name.
constexpr uint32_t kSecondaryApnChange = 0x80000u, kClass6ApnChange = 0x40000u, kClass7ApnChange = 0x8000000u;
constexpr uint8_t kSecondaryClass = 3;
// The two numbers index apn_change_names. For the secondary APN the old name is taken from each
// record instead, since the records are renamed along with the profile.
struct ApnRename {
    uint32_t bit;
    int new_name, old_name;
};
constexpr ApnRename kRenames[] = {{kSecondaryApnChange, 0, 3}, {kClass6ApnChange, 1, 4}, {kClass7ApnChange, 2, 5}};

// One family of a record: its context, its state and its bits.
struct Side {
    // Lets one piece of code serve both families: the member pointers choose the record's IPv4 or
    // IPv6 handle and state, and v6 chooses the signal bits. Non-IP calls use the IPv4 side.
    bool v6;
    void *carrier_apn_cfg_t::*handle;
    int32_t carrier_apn_cfg_t::*state;
    // The bits tell family and class apart but not servers. A secondary IPv6 call that connects
    // raises 0x400 whichever server it belongs to, so a handler has to read the records' states to
    // find which call it was.
    uint32_t up(bool primary) const { return v6 ? (primary ? 0x100 : 0x400) : (primary ? 0x10 : 0x40); }
    uint32_t down(bool primary) const { return v6 ? (primary ? 0x200 : 0x800) : (primary ? 0x20 : 0x80); }
};
constexpr Side kV4{false, &carrier_apn_cfg_t::v4_handle, &carrier_apn_cfg_t::v4_state};
constexpr Side kV6{true, &carrier_apn_cfg_t::v6_handle, &carrier_apn_cfg_t::v6_state};

// Upper bound on different APNs in use at once. Servers on the same APN share one slot, and
// lwm2m_datacall_start lowers the bound to 2 in NB-IoT mode.
constexpr size_t kSharedApns = 4;
// An empty name marks a free slot. The users count goes up for a record whose calls are started on
// the APN and down in stop_record, and the slot is freed when it reaches 0.
struct SharedApn {
    char name[150];
    uint8_t users;
};
struct Shared {
    const lwm2m_context_t *owner = nullptr;   // the table belongs to one context
    SharedApn apns[kSharedApns] = {};
};
Shared g_shared;

// Hands out the table for this context, emptying it first when the last user was another context.
// Counts left from an earlier client life therefore can't hold slots in a new one that has a
// different context.
SharedApn *shared_of(lwm2m_context_t *ctx) {
    if (g_shared.owner != ctx) g_shared = Shared{ctx, {}};
    return g_shared.apns;
}

const lwm2m_client_cfg_t &cfg() { return lwm2m_client_app()->cfg_info; }
zvrt_signal *signals() { return lwm2m_client_app()->signals; }
iot_dss_ctx *call_of(void *h) { return static_cast<iot_dss_ctx *>(h); }
// The class decides who waits. Primary calls are waited for and can end the client life when their
// retries are spent, while secondary calls are started and left to the main loop.
bool primary(const carrier_apn_cfg_t &r) { return r.apn_class == kPrimaryClass; }
// The server id travels in the callback's user pointer as a plain number, not as an address, so
// nothing has to be kept alive for it. bring_up_side does the opposite cast.
int ssid_of(void *user) { return int(reinterpret_cast<uintptr_t>(user)); }

// Callbacks get no client context, so the record is looked up in the global APN list by server id.
// The casts need the record to begin with the same next and id fields as the generic list node.
carrier_apn_cfg_t *record_of(int ssid) {
    return reinterpret_cast<carrier_apn_cfg_t *>(LWM2M_LIST_FIND(lwm2m_get_apn_cfg_list(), uint16_t(ssid)));
}

// The call events of one family and class: on the contexts' thread, they
// only write the call state and raise bits.
template <bool V6, bool Primary>
void call_event(iot_dss_ctx *, void *user, uint32_t event) {
    const int ssid = ssid_of(user);
    if (V6 && Primary)
        LWM2M_LOG_INFO("Primary APN datacall callback event for IPv6 called with status[%d] for SSID[%d]", int(event), ssid);
    else if (V6)
        LWM2M_LOG_INFO("Secondary APN datacall callback event for IPv6 called with status[%d] for SSID[%d]", int(event),
                       ssid);
    else if (Primary)
        LWM2M_LOG_INFO("Primary APN datacall callback event for IPv4 called with status[%d] for SSID[%d]", int(event), ssid);
    else
        LWM2M_LOG_INFO("Secondary APN datacall callback event for IPv4 called with status[%d] for SSID[%d]", int(event),
                       ssid);
    // No service says nothing about a single call, so no record's state is touched; the main loop
    // is only told to check the network.
    if (event == IOT_DSS_EVT_NO_SERVICE) {
        lwm2m_client_signal(kCallChanged);
        return;
    }
    // The record is looked up again at each event instead of being held by the call, so an event
    // that arrives after its record has left the list is dropped here.
    carrier_apn_cfg_t *r = record_of(ssid);
    if (r == nullptr) return;
    const Side &side = V6 ? kV6 : kV4;
    // The state is written before the bit is raised. The thread woken by the bit reads the state
    // to learn which record changed, and in the other order it could wake, find the old state and
    // miss the event.
    switch (event) {
    case IOT_DSS_EVT_CONNECTED:
        r->*side.state = kConnected;
        lwm2m_client_signal(side.up(Primary));
        break;
    // Stopped and dropped raise the same down bit, and the state alone tells them apart:
    // handle_down reports a disconnected call and leaves it, but starts a failed one again.
    case IOT_DSS_EVT_STOPPED:
        r->*side.state = kDisconnected;
        lwm2m_client_signal(side.down(Primary));
        break;
    case IOT_DSS_EVT_DROPPED:
        r->*side.state = kFailed;
        lwm2m_client_signal(side.down(Primary));
        break;
    // Only primary calls have a waiter for this bit. The state is left as it is, and the waiter
    // itself marks the family as spent when the other family may still carry the record.
    case IOT_DSS_EVT_NO_MORE_RETRIES:
        if (Primary) lwm2m_client_signal(kRetriesSpent);
        break;
    default:
        break;
    }
}

// Family and class are template arguments because the user pointer is already taken by the server
// id. Choosing the function is what tells the event handler which side and which bits to use.
iot_dss_cb callback_of(bool v6, bool is_primary) {
    if (v6) return is_primary ? call_event<true, true> : call_event<true, false>;
    return is_primary ? call_event<false, true> : call_event<false, false>;
}

// Takes a single family. A dual record is split into an IPv6 and an IPv4 call before this point,
// since kDual itself would map to IPv4.
uint8_t dss_family(uint8_t family) {
    return family == kIpv6 ? IOT_DSS_FAMILY_IPV6 : family == kNonIp ? IOT_DSS_FAMILY_NONIP : IOT_DSS_FAMILY_IPV4;
}

// Waits for any of the bits, leaving them set.
uint32_t wait_any(uint32_t mask) { return zvrt_signal_wait(signals(), mask, ZVRT_SIGNAL_ATTR_WAIT_ANY); }
// The counterpart of wait_any, which leaves bits set. Whoever has dealt with a bit must clear it
// here, or the next wait on it returns at once.
void clear(uint32_t bits) { zvrt_signal_clear(signals(), bits); }

void take_reattach() {
    lwm2m_packet_service_attach();
    clear(LWM2M_CLIENT_SIG_REATTACH);
}

// A restart or factory reset seen while a call comes up: the life ends.
void take_restart(lwm2m_context_t *ctx, uint32_t bits) {
    LWM2M_LOG_INFO("Got factor reset or restart request.");
    // When both bits are set the factory reset wins: credentials are deleted and the client
    // deregistered, and the life ends with the factory reset reason. Both bits are then cleared
    // together, so the plain restart is not acted on a second time.
    const bool factory = (bits & LWM2M_CLIENT_SIG_FACTORY_RESET) != 0;
    if (factory) {
        LWM2M_LOG_INFO("lwm2m processing factory reset signal");
        lwm2m_delete_server_security_credentials(ctx);
        lwm2m_deregister(ctx);
        reset_global_flags(0);
    } else {
        LWM2M_LOG_INFO("lwm2m processing Restart signal");
    }
    clear(bits & kRestartBits);
    lwm2m_client_end_life(factory ? LWM2M_CLIENT_END_FACTORY_RESET : LWM2M_CLIENT_END_RESTART);
}

void release(carrier_apn_cfg_t &r, const Side &side) {
    // With no handle there is nothing to undo, so releasing twice, or releasing a side that was
    // never brought up, does nothing.
    if (r.*side.handle == nullptr) return;
    // The profile tracking the call ends its record and lets the handle go.
    lwm2m_apn_obj_event_notification(r.*side.handle, r.short_server_id, 1,
                                     side.v6 ? kIpv6 : (r.ip_family == kNonIp ? kNonIp : kIpv4));
    // The call is stopped before its handle is released. The handle is then set to null, because
    // the other methods take a non-null handle to mean the record holds a call.
    iot_dss_stop_datacall(call_of(r.*side.handle));
    iot_dss_release_handle(call_of(r.*side.handle));
    r.*side.handle = nullptr;
    r.*side.state = kIdle;
}

// Here connected also covers a call that was only started, without waiting or for a secondary APN.
// spent means the retries ran out, give_up that a restart or factory reset ended the life, and
// no_context that no call handle could be had.
enum class Up { connected, spent, give_up, no_context };

// One family's call of a record: a context, then (with wait) started
// until it connects or its retries are spent.
Up bring_up_side(lwm2m_context_t *ctx, carrier_apn_cfg_t &r, const Side &side, uint8_t family, bool wait, int ssid) {
    const bool is_primary = primary(r);
    LWM2M_LOG_INFO("Start datacall for APN (%s) and family (%d), associated with SSID[%d]", r.apn_name, int(family),
                   ssid);
    // The request starts zeroed, so fields not set below stay 0. The APN name and retry table are
    // pointers into the record itself.
    iot_dss_ctx_req req{};
    req.cb = callback_of(side.v6, is_primary);
    req.apn = r.apn_name;
    req.user_data = reinterpret_cast<void *>(uintptr_t(ssid));
    req.retry_table = r.retry_list;
    req.retry_count = r.retry_count;
    req.ip_family = dss_family(family);
    req.reserved = r.apn_class;
    req.ce_reason_policy = cfg().skip_retry;
    iot_dss_ctx *call = iot_dss_get_handle(&req);
    if (call == nullptr) {
        if (side.v6) LWM2M_LOG_ERROR("IPv6 DSS register error for SSID[%d]", ssid);
        else LWM2M_LOG_ERROR("IPv4 DSS register error for SSID[%d]", ssid);
        // Nothing has been stored in the record yet, so it keeps its earlier handle and state.
        // lwm2m_datacall_bring_up carries on after this result, while move_secondary reports it as
        // a failure.
        return Up::no_context;
    }
    r.*side.handle = call;
    r.*side.state = kIdle;
    lwm2m_apn_obj_event_notification(call, uint16_t(ssid), 0, family);
    const uint32_t up = side.up(is_primary), down = side.down(is_primary);
    // The retries-spent bit is waited for only on a primary call, as call_event raises it for no
    // other. For a primary IPv4 call the call bits in the mask are 0x10, 0x20 and 0x1.
    const uint32_t mask = kRestartBits | LWM2M_CLIENT_SIG_REATTACH | up | down | (is_primary ? kRetriesSpent : 0);
    // Each pass reports the start to the APN profile and starts the call. A primary call leaves
    // the loop when it connects, when its retries are spent or when the life ends; a failure or a
    // reattach request leads to another pass.
    for (;;) {
        lwm2m_apn_obj_event_notification(call, uint16_t(ssid), 2, family);
        iot_dss_start_datacall(call);
        if (!wait) return Up::connected;
        const uint32_t bits = wait_any(mask);
        // Checked first, so a restart is not held up by a call that keeps failing. The handle
        // stays in the record, and lwm2m_datacall_start stops the calls when it is told to give
        // up.
        if (bits & kRestartBits) {
            take_restart(ctx, bits);
            return Up::give_up;
        }
        if (bits & LWM2M_CLIENT_SIG_REATTACH) take_reattach();
        if (!is_primary) return Up::connected;   // the main loop hears the rest
        if (bits & up) {
            if (side.v6) LWM2M_LOG_INFO("Primary IPv6 (Class-2) APN connected for SSID[%d]", ssid);
            else LWM2M_LOG_INFO("Primary IPv4/NON_IP (%d) APN connected for SSID[%d]", int(family), ssid);
            // The connect is consumed here: with the bit cleared and the state back to idle,
            // lwm2m_datacall_handle_signals doesn't take it for a call that came back and
            // reconnect the servers over it.
            clear(up);
            r.*side.state = kIdle;
            return Up::connected;
        }
        if (bits & kRetriesSpent) {
            clear(kRetriesSpent);
            return Up::spent;
        }
        if (bits & down) {
            if (side.v6)
                LWM2M_LOG_INFO("Primary IPv6 (class-2) APN failed to get connected - retry the data call bring-up for "
                               "SSID[%d]",
                               ssid);
            else
                LWM2M_LOG_INFO("Primary IPv4/NON_IP [%d] APN failed to get connected - retry the bring-up for SSID[%d]",
                               int(family), ssid);
            // Without this the next wait would return at once on the old failure instead of
            // waiting for the result of the new start.
            clear(down);
            r.*side.state = kIdle;
        }
    }
}

void stop_record(lwm2m_context_t *ctx, carrier_apn_cfg_t &r) {
    // The entry keeps its name while other servers' calls still use it.
    SharedApn *table = shared_of(ctx);
    // Gives back this record's share of the APN. With two servers on one APN the count goes from 2
    // to 1 and the name stays; the second stop brings it to 0 and clears the name, so the slot can
    // take another APN.
    for (size_t i = 0; i < kSharedApns; i++) {
        SharedApn &e = table[i];
        if (e.name[0] == '\0' || std::strncmp(e.name, r.apn_name, sizeof e.name) != 0) continue;
        if (e.users > 0) e.users--;
        if (e.users == 0) e.name[0] = '\0';
        break;
    }
    const uint8_t family = r.ip_family;
    if (family == kIpv4 || family == kDual || family == kNonIp) {
        LWM2M_LOG_INFO("Stop data call for APN[%s], ip_family[%d], handle[%u]", r.apn_name,
                       family == kNonIp ? kNonIp : kIpv4, unsigned(iot_dss_get_dss_handle(call_of(r.v4_handle))));
        release(r, kV4);
    }
    if (family == kIpv6 || family == kDual) {
        LWM2M_LOG_INFO("Stop data call for APN[%s], ip_family[%d], handle[%u]", r.apn_name, kIpv6,
                       unsigned(iot_dss_get_dss_handle(call_of(r.v6_handle))));
        release(r, kV6);
    }
}

// The modem's profile of an APN renamed, whatever its PDP type.
void rename_profile(const char *old_name, const char *new_name) {
    // The update needs the profile's PDP type, so that is asked for first. A negative answer skips
    // the update, and either failure is only logged.
    const int type = iotapp_zvmi_wds_get_apn_type(old_name);
    if (type < 0 || iotapp_zvmi_wds_update_profile_apn(old_name, new_name, uint8_t(type)) != 0)
        LWM2M_LOG_ERROR("APN profile [%s] not renamed to [%s]", old_name, new_name);
}

// A class-3 record's calls on the new secondary APN: stopped, the record
// and the modem's profile renamed, new calls started (IPv6 first). False
// when no call context could be had.
bool move_secondary(lwm2m_context_t *ctx, carrier_apn_cfg_t &r, const char *name) {
    const uint8_t family = r.ip_family;
    const bool v4 = family == kIpv4 || family == kNonIp || family == kDual, v6 = family == kIpv6 || family == kDual;
    // The old calls go before the rename because their requests point at the record's name and
    // were made for the old APN.
    if (v4) release(r, kV4);
    if (v6) release(r, kV6);
    // The profile is found by its old name, so it must be renamed before the record's name is
    // overwritten below. If the name is already right the profile is left alone, but the calls are
    // still made anew.
    if (std::strncmp(r.apn_name, name, sizeof r.apn_name) != 0) rename_profile(r.apn_name, name);
    std::snprintf(r.apn_name, sizeof r.apn_name, "%s", name);
    // Started without waiting, so this can't hold up the main loop; the connect events arrive
    // later as signal bits. If IPv6 gets no context, IPv4 is not tried.
    if (v6 && bring_up_side(ctx, r, kV6, kIpv6, false, r.short_server_id) == Up::no_context) return false;
    return !v4 || bring_up_side(ctx, r, kV4, family == kNonIp ? kNonIp : kIpv4, false, r.short_server_id) !=
                      Up::no_context;
}

// A record can serve both bootstrap and registration, and then matches either kind.
// LWM2M_ANY_SERVER turns off the check of the server id.
bool of_kind(const carrier_apn_cfg_t &r, bool bootstrap, int ssid) {
    if (ssid != LWM2M_ANY_SERVER && r.short_server_id != ssid) return false;
    return bootstrap ? r.bootstrap_apn != 0 : r.registration_apn != 0;
}

// Waits for network service; false when a restart came first (its bits
// are left for the main loop).
bool wait_for_service(const char *exit_text) {
    if (iotapp_zvmi_get_service_status() == 1) return true;
    LWM2M_LOG_INFO("Network service is not available, wait for service up signal");
    for (;;) {
        // This wait clears the bits it returns, unlike wait_any. That is why the restart bits are
        // set again before leaving: the main loop would otherwise never see the request.
        const uint32_t bits = zvrt_signal_wait(signals(), kRestartBits | LWM2M_CLIENT_SIG_REATTACH |
                                                              LWM2M_CLIENT_SIG_SERVICE_UP,
                                               ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
        if (bits & kRestartBits) {
            LWM2M_LOG_INFO("%s", exit_text);
            zvrt_signal_set(signals(), bits & kRestartBits);
            return false;
        }
        // A reattach request alone doesn't end the wait. If service-up came in the same wake-up,
        // the attach is requested first and the next check then returns.
        if (bits & LWM2M_CLIENT_SIG_REATTACH) lwm2m_packet_service_attach();
        if (bits & LWM2M_CLIENT_SIG_SERVICE_UP) return true;
    }
}

// A lost or failed call of a record started again; a primary call is
// waited for. False when the client life must end.
bool restart_side(carrier_apn_cfg_t &r, const Side &side, uint8_t family) {
    const int ssid = r.short_server_id;
    const bool is_primary = primary(r);
    const Side &other = side.v6 ? kV4 : kV6;
    // Like the loop in bring_up_side, but it reuses the handle the record already has. A secondary
    // call is started once and its outcome is left to the signal bits.
    for (;;) {
        lwm2m_apn_obj_event_notification(r.*side.handle, uint16_t(ssid), 2, family);
        iot_dss_start_datacall(call_of(r.*side.handle));
        if (!is_primary) return true;
        const uint32_t up = side.up(true), down = side.down(true);
        const uint32_t bits = wait_any(LWM2M_CLIENT_SIG_REATTACH | kRetriesSpent | up | down);
        if (bits & LWM2M_CLIENT_SIG_REATTACH) take_reattach();
        if (bits & kRetriesSpent) {
            clear(kRetriesSpent);
            // A dual record survives the loss of one family. If IPv6 runs out first, v6_state
            // becomes kSpent and the client goes on; if IPv4 later runs out too, it finds the
            // other side spent and returns false, which ends the life. A single-family record ends
            // it straight away.
            if (r.ip_family == kDual && r.*other.state != kSpent) {
                r.*side.state = kSpent;
                if (side.v6)
                    LWM2M_LOG_INFO("Maximum re-tries reached in bringing-up Dual Primary IPv6... waiting for Primary "
                                   "IPv4 status for SSID[%d]",
                                   ssid);
                else
                    LWM2M_LOG_INFO("Maximum re-tries reached bringing Dual Primary IPv4/NON_IP (%d)... waiting for "
                                   "Primary IPv6 status for SSID[%d]",
                                   int(family), ssid);
                return true;
            }
            if (r.ip_family == kDual && side.v6)
                LWM2M_LOG_ERROR("Shutting down LwM2M client as maximum re-tries reached in bringing-up Primary IPv4 "
                                "and IPv6 for SSID[%d]",
                                ssid);
            else if (r.ip_family == kDual)
                LWM2M_LOG_ERROR("Shutting down LwM2M client as maximum re-tries reached in bringing-up DUAL-IP Primary "
                                "IPv4/NON_IP and IPv6 for SSID[%d]",
                                ssid);
            else if (side.v6)
                LWM2M_LOG_ERROR("Shutting down LwM2M client as maximum re-tries reached bringing-up Primary IPv6 for "
                                "SSID[%d]",
                                ssid);
            else
                LWM2M_LOG_ERROR("Shutting down LwM2M client as maximum re-tries reached in bringing-up Primary "
                                "IPv4/NONIP (%d) for SSID[%d]",
                                int(family), ssid);
            return false;
        }
        if (bits & down) {
            // Cleared before the next start, so that the wait sees only the result of that start.
            clear(down);
            if (side.v6)
                LWM2M_LOG_INFO("Primary IPv6 (class-2) failed to get connected - retry the data call bring-up for "
                               "SSID[%d]",
                               ssid);
            else
                LWM2M_LOG_INFO("Primary IPv4/NON_IP (%d) failed to get connected - retry the data call bring-up for "
                               "SSID[%d]",
                               int(family), ssid);
            continue;
        }
        // Unlike bring_up_side, the up bit and the connected state are left in place. The main
        // loop then still reports the connection to the APN profile and reconnects the servers,
        // whose connections were lost with the old call.
        if (bits & up) {
            if (side.v6) LWM2M_LOG_INFO("Primary IPv6 (class-2) connected for SSID[%d]", ssid);
            else LWM2M_LOG_INFO("Primary IPv4/NON_IP (%d) connected for SSID[%d]", int(family), ssid);
            return true;
        }
    }
}

// A failed call whose server's profile changed (object 11, the APN link,
// the radio, the transport) is left to the server, whose registration step
// makes it again with the new profile (bit 0x20). A server that is not
// registered has no step to do that: its call is started again at once,
// and the mark waits for its registration.
bool left_to_server(lwm2m_context_t *ctx, int ssid) {
    auto *s = reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_FIND(ctx->server_list, uint16_t(ssid)));
    // Only a result of exactly 1 counts as a changed profile. With no such change, or no server
    // for the id, the caller restarts the call itself.
    if (s == nullptr || data_call_conn_profile_change(uint16_t(ssid)) != 1) return false;
    // The mark is set before the status check, so it also stays on a server that isn't registered
    // yet.
    s->updateFlags |= LWM2M_SERVER_PENDING_APN;
    if (s->status != STATE_REGISTERED && s->status != STATE_REG_UPDATE_PENDING) return false;
    // Wakes the client so that the server's step runs now instead of at its next timeout.
    lwm2m_client_signal(LWM2M_CLIENT_SIG_WAKEUP);
    return true;
}

// A record's family that went down: restarted unless the life ends.
bool handle_down(lwm2m_context_t *ctx, carrier_apn_cfg_t &r, const Side &side) {
    const int ssid = r.short_server_id;
    const uint8_t family = side.v6 ? kIpv6 : (r.ip_family == kNonIp ? kNonIp : kIpv4);
    const int32_t state = r.*side.state;
    // The down bit names no server, so this is called for both families of every record, and the
    // state picks out the ones that really went down. A state of kSpent or kIdle is passed over.
    if (state != kDisconnected && state != kFailed) return true;
    // Reset before anything else, so that one loss is handled once even if another down bit brings
    // the main loop back here.
    r.*side.state = kIdle;
    // The connection over the call went with it (the stack closed its
    // socket): when the call comes back, even with the same address, the
    // server's connection is made again.
    r.last_address[0] = '\0';
    // The APN profile is told 5 for a call that was stopped and 7 for one that failed.
    lwm2m_apn_obj_event_notification(r.*side.handle, uint16_t(ssid), state == kDisconnected ? 5 : 7, family);
    if (state == kDisconnected) {
        if (side.v6) LWM2M_LOG_INFO("Data call associated with IPv6 successfully disconnected for SSID[%d]", ssid);
        else
            LWM2M_LOG_INFO("Data call associated with IPv4/NON_IP (%d) successfully disconnected for SSID[%d]",
                           int(family), ssid);
        return true;
    }
    if (side.v6) LWM2M_LOG_INFO("Data call associated with IPv6 failed for SSID[%d]", ssid);
    else LWM2M_LOG_INFO("Data call associated with IPv4/NON_IP (%d) failed for SSID[%d]", int(family), ssid);
    if (r.*side.handle == nullptr) return true;
    if (left_to_server(ctx, ssid)) return true;
    return restart_side(r, side, family);
}

}  // namespace

extern "C" {

// Passes a call's progress on to the server's APN profile. The codes used here are 0 handle
// obtained, 1 released, 2 started, 3 connected, 5 disconnected and 7 failed. It uses the app's own
// context, because callers such as release have none to pass.
void lwm2m_apn_obj_event_notification(void *handle, uint16_t ssid, int event, uint8_t family) {
    lwm2m_context_t *ctx = lwm2m_client_app()->context;
    const lwm2m_server_t *s =
        ctx == nullptr ? nullptr : reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_FIND(ctx->server_list, ssid));
    if (s == nullptr) {
        LWM2M_LOG_ERROR("Server instance associated with the SSID[%d] is not found", int(ssid));
        return;
    }
    // A 1.0 server has no APN profile; the link names the profile's instance.
    if (s->version == 1.0f) return;
    // An object link packs the object id in the upper 16 bits and the instance in the lower 16, so
    // 0x000B0002 gives instance 2. A negative link means none is set, and 65535 is passed in place
    // of an instance.
    apn_info_event_notify(handle, s->apnLink < 0 ? uint16_t(65535) : uint16_t(s->apnLink & 0xFFFF), event, family);
}

// Returns 1 when the client life must end and 0 otherwise, also when there is no record or no call
// context. A dual record brings up IPv6 first and then IPv4, and fails on spent retries only if
// neither family is left.
int lwm2m_datacall_bring_up(lwm2m_context_t *ctx, carrier_apn_cfg_t *r, int wait, int ssid) {
    if (r == nullptr) return 0;
    const uint8_t family = r->ip_family;
    bool v6_up = false;
    if (family == kIpv6 || family == kDual) {
        const Up u = bring_up_side(ctx, *r, kV6, kIpv6, wait != 0, ssid);
        if (u == Up::give_up) return 1;
        if (u == Up::spent) {
            if (family != kDual) {
                LWM2M_LOG_ERROR("Shutting down LwM2M client as maximum re-tries reached in bringing-up Primary IPv6 "
                                "(Class-2) APN for SSID[%d]",
                                ssid);
                return 1;
            }
            // Kept in the record beyond this method: if IPv4 is later lost and runs out of
            // retries, restart_side sees that IPv6 can't take over.
            r->v6_state = kSpent;
            LWM2M_LOG_INFO("Maximum re-tries reached in bringing-up Dual-IP Primary IPv6 (Class-2) APN... trying IPv4 "
                           "for SSID[%d]",
                           ssid);
        }
        // Stays false when IPv6 ran out of retries or got no context, so IPv4 running out as well
        // then ends the life.
        v6_up = u == Up::connected;
    }
    if (family == kIpv4 || family == kDual || family == kNonIp) {
        const uint8_t f = family == kNonIp ? kNonIp : kIpv4;
        const Up u = bring_up_side(ctx, *r, kV4, f, wait != 0, ssid);
        if (u == Up::give_up) return 1;
        if (u == Up::spent) {
            if (!(family == kDual && v6_up)) {
                LWM2M_LOG_ERROR("Shutting LwM2M client as maximum re-tries reached in bringing-up Primary IPv4/NON_IP "
                                "(%d) APN for SSID[%d]",
                                int(f), ssid);
                return 1;
            }
            r->v4_state = kSpent;
            LWM2M_LOG_INFO("Maximum re-tries reached in bringing-up Dual Primary IPv4 APN... Primary IPv6 APN "
                           "successful for SSID[%d]",
                           ssid);
        }
    }
    return 0;
}

int lwm2m_datacall_start(lwm2m_context_t *ctx, int kind, int ssid, int wait) {
    // A hook that is set replaces the whole start, including the checks of the context and signals
    // below.
    const lwm2m_connection_stand_in *h = lwm2m_connection_stand_in_hook;
    if (h != nullptr && h->datacall_start != nullptr) return h->datacall_start(ctx, kind, ssid, wait);
    if (ctx == nullptr || signals() == nullptr) return -1;
    if (!wait_for_service("Got restart/request, exit start call")) return -1;
    LWM2M_LOG_INFO("Network service is available, starting data calls");
    // This has to come before the walk below, which takes its APNs, families and retry tables from
    // the context's records. If either call fails, no data call is started.
    if (iot_dss_init() != 0 || update_apn_conn_cfg(ctx, ssid) == nullptr) {
        LWM2M_LOG_ERROR("Updating APN connection configurating failed");
        return -1;
    }
    // The connectivity monitoring object reports the addresses of these APNs' calls.
    update_carrier_apn_info_to_conn_m_obj(ctx);
    const bool bootstrap = kind == LWM2M_DATACALL_START_BOOTSTRAP;
    // The limit counts different APNs, not servers. In NB-IoT mode with two APNs in use, a third
    // server on one of them is still accepted, while one on a new APN is turned away.
    const size_t limit = iotapp_zvmi_nas_op_mode() == kNbIot ? 2 : kSharedApns;
    for (carrier_apn_cfg_t *r = ctx->carrier_apn_cfg_list; r != nullptr; r = r->next) {
        if (!of_kind(*r, bootstrap, ssid)) continue;
        // A record started again gives its calls and its user back first.
        if (r->v4_handle != nullptr || r->v6_handle != nullptr) stop_record(ctx, *r);
        SharedApn *table = shared_of(ctx);
        size_t used = 0;
        SharedApn *entry = nullptr;
        // One pass counts the slots in use and finds the entry for this record's APN. It runs
        // after stop_record above, so a slot freed by that is no longer counted.
        for (size_t i = 0; i < kSharedApns; i++) {
            if (table[i].name[0] == '\0') continue;
            used++;
            if (entry == nullptr && std::strncmp(table[i].name, r->apn_name, sizeof table[i].name) == 0) entry = &table[i];
        }
        // A full table is not an error: the calls already started stay up and 0 is returned. The
        // records further down the list are not looked at, even if their APN is already in the
        // table.
        if (entry == nullptr && used >= limit) {
            LWM2M_LOG_ERROR("No more APNs can be brought up (%d in use) for SSID[%d]", int(used), r->short_server_id);
            return 0;
        }
        // An APN already in the table is counted before its call comes up, and the count is taken
        // back if the bring-up fails. A new APN is entered below, once its bring-up has returned
        // without ending the life.
        if (entry != nullptr) entry->users++;
        if (lwm2m_datacall_bring_up(ctx, r, wait, r->short_server_id) == 1) {
            if (entry != nullptr) entry->users--;
            // One record that can't be brought up undoes the start for all servers of this kind,
            // with keep at 0 so that no shared bootstrap call is spared.
            lwm2m_datacall_stop(ctx, bootstrap ? LWM2M_DATACALL_STOP_BOOTSTRAP : LWM2M_DATACALL_STOP_REGISTRATION,
                                LWM2M_ANY_SERVER, 0);
            return -1;
        }
        if (entry == nullptr) {
            for (size_t i = 0; i < kSharedApns; i++)
                if (table[i].name[0] == '\0') {
                    // Copies the full 150 bytes of the slot's name, so the record's name field
                    // must be at least that long.
                    std::memcpy(table[i].name, r->apn_name, sizeof table[i].name);
                    table[i].users = 1;
                    break;
                }
        }
    }
    return 0;
}

int lwm2m_datacall_stop(lwm2m_context_t *ctx, int kind, int ssid, int keep) {
    const lwm2m_connection_stand_in *h = lwm2m_connection_stand_in_hook;
    if (h != nullptr && h->datacall_stop != nullptr) return h->datacall_stop(ctx, kind, ssid, keep);
    if (ctx == nullptr) return 0;
    const bool bootstrap = kind == LWM2M_DATACALL_STOP_BOOTSTRAP;
    for (carrier_apn_cfg_t *r = ctx->carrier_apn_cfg_list; r != nullptr; r = r->next) {
        if (!of_kind(*r, bootstrap, ssid)) continue;
        // A record without calls holds no share of its APN, so it must not reach stop_record,
        // which would lower the count on behalf of another server.
        if (r->v4_handle == nullptr && r->v6_handle == nullptr) continue;
        // With keep set, a bootstrap call survives if a registration server can use the same APN,
        // which saves bringing it down and up again. Non-IP calls are not considered for this. A
        // kept record holds on to its handles and its count in the table.
        if (keep && r->bootstrap_apn && r->ip_family != kNonIp) {
            LWM2M_LOG_INFO("apn_name: [%s], ip_family: [%d], transport_binding: [%d]", r->apn_name, int(r->ip_family),
                           r->nonip_binding ? int(LWM2M_TRANSPORT_NONIP) : int(LWM2M_TRANSPORT_UDP));
            if (bootstrap_server_apn_info_match(ctx, r)) {
                LWM2M_LOG_INFO("Match found for bootstrap APN[%s] with the registration server(s) - don't stop the "
                               "data call",
                               r->apn_name);
                continue;
            }
            LWM2M_LOG_INFO("No match found for bootstrap APN[%s] with any registration server(s) - stopping the data "
                           "call",
                           r->apn_name);
        }
        stop_record(ctx, *r);
    }
    return 0;
}

void lwm2m_packet_service_attach(void) {
    LWM2M_LOG_INFO("Packet service attach requested");
    if (zvmi_nas_set_sys_sel_pref(kPacketServiceAttach, nullptr, 0) != 0)
        LWM2M_LOG_ERROR("Packet service attach request failed");
}

void lwm2m_packet_service_radio_off(lwm2m_context_t *ctx) {
    lwm2m_object_t *cell = ctx == nullptr ? nullptr
                                          : reinterpret_cast<lwm2m_object_t *>(
                                                LWM2M_LIST_FIND(ctx->object_list, kCellNetworkObject));
    if (cell == nullptr || cell->instanceList == nullptr) return;
    const uint32_t minutes = lwm2m_cell_nw_conn_radio_off_minutes(cell);
    // A period of 0 would detach with no timer to come back.
    if (minutes == 0) return;
    zvrt_sleep_basic(xo_ticks(10) * ZVRT_XO_PER_TICK);   // 100 ms
    LWM2M_LOG_INFO("Detaching for %d minute ", int(minutes));
    if (zvmi_nas_set_sys_sel_pref(kPacketServiceDetach, nullptr, 0) != 0)
        LWM2M_LOG_ERROR("Packet service detach request failed");
    // Armed after the detach request, so the radio-off period doesn't begin before it. This timer
    // is what ends the detached period.
    lwm2m_cell_nw_conn_arm_radio_off(cell);
}

void lwm2m_report_datacall_error(lwm2m_context_t *) {
    // The result is compared with LWM2M_OBJ_CHANGED, the code for a value that was written;
    // anything else is only logged.
    if (lwm2m_update_value_by_uri("/3/0/11", "7") != LWM2M_OBJ_CHANGED)
        LWM2M_LOG_ERROR("Reporting the data call error failed");
}

void lwm2m_datacall_handle_apn_change(lwm2m_context_t *ctx, uint32_t bits) {
    if (ctx == nullptr) return;
    // Several renames can arrive in one set of bits and are handled in table order. With 0xC0000
    // the secondary APN is moved first, to name 0, and then the class 6 profile is renamed from
    // name 4 to name 1.
    for (const ApnRename &c : kRenames) {
        if (!(bits & c.bit)) continue;
        const char *name = apn_change_names[c.new_name];
        // Classes 6 and 7 need just the modem's profile renamed. The secondary APN also has
        // running calls, which must move to the new name record by record.
        if (c.bit != kSecondaryApnChange) {
            LWM2M_LOG_INFO("LWM2M_CONN_MONI_CLASS6_APN_CHANGE %s ", name);
            rename_profile(apn_change_names[c.old_name], name);
            continue;
        }
        LWM2M_LOG_INFO("LWM2M_CONN_MONI_SCND_APN_CHANGE %s", name);
        for (carrier_apn_cfg_t *r = ctx->carrier_apn_cfg_list; r != nullptr; r = r->next) {
            if (r->apn_class != kSecondaryClass) continue;
            if (!move_secondary(ctx, *r, name)) {
                LWM2M_LOG_ERROR("DSS Registration failed");
                // Ends the walk over the records only; renames further down the table are still
                // handled.
                break;
            }
        }
    }
}

void lwm2m_datacall_handle_signals(lwm2m_context_t *ctx, uint32_t bits) {
    if (ctx == nullptr) return;
    // Losses are handled before connects, so a call that must be started again is under way before
    // the servers are reconnected below.
    if (bits & kAnyDown) {
        if (bits & kPrimaryDown) lwm2m_report_datacall_error(ctx);
        for (carrier_apn_cfg_t *r = ctx->carrier_apn_cfg_list; r != nullptr; r = r->next) {
            // IPv6 is handled before IPv4. When one side reports that the life must end, the other
            // side and the remaining records are left alone, and nothing further is done with
            // these bits.
            if (!handle_down(ctx, *r, kV6) || !handle_down(ctx, *r, kV4)) {
                lwm2m_client_end_life(LWM2M_CLIENT_END_EXIT);
                return;
            }
        }
    }
    // A false result means a restart is pending with its bits set again, so reconnecting the
    // servers would be pointless.
    if ((bits & kCallChanged) && !wait_for_service("Got restart/request, exit")) return;
    if (bits & kCallChanged) LWM2M_LOG_INFO("Network service is available, proceeding...");
    if (bits & kAnyUp) {
        for (carrier_apn_cfg_t *r = ctx->carrier_apn_cfg_list; r != nullptr; r = r->next) {
            if (r->v4_state == kConnected) {
                LWM2M_LOG_INFO("Data call associated with IPv4/NON_IP (%d) successfully connected for SSID[%d]",
                               r->ip_family == kNonIp ? kNonIp : kIpv4, r->short_server_id);
                // Back to idle, so that the connection is reported to the APN profile once and not
                // again when another call's up bit arrives.
                r->v4_state = kIdle;
                lwm2m_apn_obj_event_notification(r->v4_handle, r->short_server_id, 3,
                                                 r->ip_family == kNonIp ? kNonIp : kIpv4);
            }
            if (r->v6_state == kConnected) {
                LWM2M_LOG_INFO("Data call associated with IPv6 successfully connected for SSID[%d]",
                               r->short_server_id);
                r->v6_state = kIdle;
                lwm2m_apn_obj_event_notification(r->v6_handle, r->short_server_id, 3, kIpv6);
            }
        }
        // Done once after all records have been looked at, however many calls came up together.
        lwm2m_reconnect_all_servers(ctx);
    }
}

}  // extern "C"

extern "C" void check_roaming_status(void) {
    // Does nothing unless the roaming feature is on and the modem reports roaming. Otherwise it
    // blocks the caller until the out-of-roaming signal, with in_roaming at 1 for the length of
    // the wait.
    if (!cfg().roaming_feat || signals() == nullptr || nas_get_ue_info("RoamStatus") != 1) return;
    LWM2M_LOG_INFO("Device is in Roaming State\nWaiting for Out of Roaming signal");
    lwm2m_client_app()->in_roaming = 1;
    zvrt_signal_wait(signals(), LWM2M_CLIENT_SIG_OUT_OF_ROAMING, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
    LWM2M_LOG_INFO("Device is out of Roaming State");
    lwm2m_client_app()->in_roaming = 0;
}

extern "C" void lwm2m_handle_in_roaming_signal(lwm2m_context_t *context) {
    lwm2m_client_app_t *app = lwm2m_client_app();
    if (signals() == nullptr) return;
    app->in_roaming = 1;
    // Call events seen while roaming are handed back to the loop afterwards,
    // so a call lost meanwhile is still started again.
    uint32_t calls = 0;
    for (;;) {
        const uint32_t bits = zvrt_signal_wait(signals(), kAnyDown | LWM2M_CLIENT_SIG_OUT_OF_ROAMING | kRestartBits,
                                               ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
        // The wait has already taken these bits out of the signal set, so they are gathered here.
        // A primary IPv4 loss (0x20) followed by a secondary IPv6 loss (0x800) leaves 0x820 to
        // hand back.
        calls |= bits & kAnyDown;
        if (bits & kRestartBits) {
            // The life ends; the next one checks the roaming state at its start.
            zvrt_signal_set(signals(), (bits & kRestartBits) | calls);
            return;
        }
        // Other signals are not acted on during this inner wait. They stay in the set, because it
        // clears only the service-up bit, and the next pass of the loop picks them up.
        if ((bits & kPrimaryDown) && iotapp_zvmi_get_service_status() != 1) {
            LWM2M_LOG_INFO("Network service is not available, wait for service up signal");
            zvrt_signal_wait(signals(), LWM2M_CLIENT_SIG_SERVICE_UP, ZVRT_SIGNAL_ATTR_WAIT_ALL | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
            LWM2M_LOG_INFO("Network service is available, proceeding");
        }
        // Tested last, so a call loss that arrives together with the end of roaming is still
        // gathered before the loop is left.
        if (bits & LWM2M_CLIENT_SIG_OUT_OF_ROAMING) break;
    }
    LWM2M_LOG_INFO("NAS_OUT_OF_ROAMING_IND signal ");
    app->in_roaming = 0;
    // The time spent roaming must not count as idle time, so the activity clock starts afresh
    // here, before power saving is told of activity below.
    lwm2m_client::globals().last_activity = lwm2m_gettime();
    if (calls != 0) zvrt_signal_set(signals(), calls);
    if (context != nullptr && cfg().enable_psm) {
        const int rc = lwm2m_psm_operation(context, 0, nullptr, 0, 0, 0, LWM2M_PSM_OP_ACTIVITY);
        LWM2M_LOG_INFO("PSM result  %d", rc);
    }
}
