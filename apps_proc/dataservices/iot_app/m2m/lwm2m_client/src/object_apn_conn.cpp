// The APN connection profile object (11): one instance per access-point
// profile, its settings kept in the profiles' file, its APN kept in line
// with the modem's data-profile table (the profile action, which answers
// the server once the modem is done), and per instance the history of its
// data calls and their addresses.
#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "iotapp_dss_util.h"
#include "iotapp_zvmi.h"
#include <arpa/inet.h>
#include "lwm2m_client.h"
#include "lwm2m_client_app.h"
#include "lwm2m_app_notice.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_conn_objects.h"
#include "lwm2m_data.h"
#include "lwm2m_list.h"
#include "lwm2m_log.h"
#include "lwm2m_object_common.h"
#include "lwm2m_pktq.h"
#include "lwm2m_std_objects.h"
#include "lwm2m_std_objects_internal.h"
#include "zvapi_coap.h"
#include "zvapi_dss.h"

namespace {

constexpr uint16_t kObjectId = 11;
// The order here is the order of the answer to a whole-instance read. Resource 6 is listed, but
// prv_apn_conn_read takes it out.
constexpr uint16_t kReadList[] = {3, 13, 23, 14, 22, 25, 0, 1, 2, 4, 5, 6, 7, 24, 9, 10, 11, 12, 15, 16, 17, 18, 19, 20};
// Holds the same ids as kReadList in another order; here resource 6 stays in, since discovery
// shows no value.
constexpr uint16_t kDiscoverList[] = {3, 9, 10, 11, 12, 13, 23, 14, 15, 16, 17, 18, 19, 20, 22, 25, 0, 1, 2, 4, 5, 6, 7, 24};
// Both halves are 65535, the link that stands for no object and no instance.
constexpr uint32_t kNoLink = 0xFFFFFFFFu;
// Seconds from the start of 1970 to 6 January 1980, added to lwm2m_gettime() so that the history's
// times count from 1970.
constexpr uint32_t kUnixFromGps = 315964800u;
constexpr uint8_t kUpdateApn = 0x20;

// Bits of an instance's changed field. Several take their value from LWM2M_APN_PARAM constants
// because get_apn_conn_params hands the field out as it is. The enabled flag and the vendor link
// have no bit.
enum Changed : uint8_t {
    kChName = 0x01, kChApn = LWM2M_APN_PARAM_APN, kChAuto = 0x04, kChAuth = LWM2M_APN_PARAM_AUTH,
    kChUser = LWM2M_APN_PARAM_USER, kChSecret = LWM2M_APN_PARAM_PASSWORD, kChSchedule = 0x40,
    kChPdn = LWM2M_APN_PARAM_PDN,
};
// Tells who asked for a write. Creates and server writes are queued and answered by a CoAP
// message; an application's set runs at once and gets its result as a return value.
enum Mode : uint8_t { kCreate = 1, kServerWrite = 2, kAppSet = 3 };

// One attempt of a data call, newest first.
struct conn_record_t {
    // 0 for the newest attempt, one more for each older one. It serves as the resource instance id
    // of resources 9 to 12.
    uint16_t position;
    // As the events give it: 3 is IPv6, 11 is non-IP.
    uint8_t family;
    // Tell which of the fields below are filled; read_history and discovery skip a record whose
    // flag is missing.
    bool has_start, has_end, has_result, has_cause;
    uint32_t start, end;
    // The result is 0 for a call that came up and 1 for one that failed; the cause accompanies a
    // failure.
    uint16_t result, cause;
};

struct ip_entry_t {
    uint16_t id;   // 0 the IPv4 or non-IP call, 1 the IPv6 call
    std::string text;
};

// The list macros and casts treat this as a generic list node, so next and instanceId must stay
// the first two members. The vectors need construction and destruction, hence new and delete
// instead of the lwm2m allocator.
struct apn_instance_t {
    apn_instance_t *next;
    uint16_t instanceId;
    void *handle[2];   // IPv4 or non-IP, IPv6
    char profile_name[51];
    // Becomes 1 once resource 1 is written, even with empty text. While it is 0, the default APN
    // is only a text to read and no modem profile is touched.
    uint8_t apn_set;
    char apn[151];
    uint8_t auto_select, enabled, auth_type;
    char user_name[128], secret[128], schedule[256];
    std::vector<conn_record_t> history;
    // The last totals obtained from the bound calls, kept so that reads still have an answer once
    // the calls are gone.
    uint64_t bytes_sent, packets_sent, bytes_received;
    std::vector<ip_entry_t> lists[6];   // resources 15..20
    uint32_t vendor_link;
    uint8_t pdn_type;
    int64_t rate_control;
    // Gathers bits over all writes and is saved with the record, so a setting written long ago
    // still counts as changed.
    uint8_t changed;
};

// The request the profile action runs.
struct profile_request_t {
    uint16_t instance_id;
    uint8_t action;   // 0 modify, 1 widen to IPv4v6, 2 create
    uint8_t mode;
    // Set when the write switches an enabled profile off; the server is then answered before the
    // modem works.
    uint8_t disable;
    // This and the token are noted while the request is being handled, since the answer goes out
    // later from another task.
    uint16_t short_server_id;
    uint8_t token_len;
    uint8_t token[8];
    // Can hold a user name and password, so the request is zeroed before it is freed.
    iotapp_wds_profile profile;
};

// Longer text is cut to size - 1 characters and the result is terminated in every case; size must
// be at least 1.
void copy_text(char *out, size_t size, const char *text) {
    const size_t n = strnlen(text, size - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

apn_instance_t *instance_of(lwm2m_object_t *o, uint16_t id) {
    return o == nullptr ? nullptr : reinterpret_cast<apn_instance_t *>(LWM2M_LIST_FIND(o->instanceList, id));
}

// Sets neither apn_set nor any changed bit, so defaults alone are not sent to the modem. The
// credentials come from the client's configuration.
void prv_apn_conn_default_values(apn_instance_t *i) {
    copy_text(i->profile_name, sizeof i->profile_name, "ZVCOM_PROFILE");
    copy_text(i->apn, sizeof i->apn, "internet.15.234");
    i->enabled = 1;
    i->auth_type = 3;
    const lwm2m_client_cfg_t &cfg = lwm2m_client_app()->cfg_info;
    copy_text(i->user_name, sizeof i->user_name, cfg.apn_profile_user_name);
    copy_text(i->secret, sizeof i->secret, cfg.apn_profile_secret);
    copy_text(i->schedule, sizeof i->schedule, "10,60,600,3600,86400");
    i->vendor_link = kNoLink;
    i->rate_control = -1;
}

// The instance starts zeroed, gets the defaults and is linked into the object's list before it is
// returned. A caller that fails afterwards has to remove it with free_instance.
apn_instance_t *new_instance(lwm2m_object_t *o, uint16_t id) {
    auto *i = new (std::nothrow) apn_instance_t{};
    if (i == nullptr) return nullptr;
    i->instanceId = id;
    prv_apn_conn_default_values(i);
    o->instanceList = LWM2M_LIST_ADD(o->instanceList, i);
    return i;
}

void wipe(apn_instance_t *i) {
    // The secret leaves nothing on the heap.
    volatile char *s = i->secret;
    // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
    // about to be released.
    for (size_t k = 0; k < sizeof i->secret; k++) s[k] = 0;
}

// Unlinking comes first because it needs the id and the list links that delete destroys. The saved
// record is left to the caller.
void free_instance(lwm2m_object_t *o, apn_instance_t *i) {
    lwm2m_list_t *gone = nullptr;
    o->instanceList = LWM2M_LIST_REMOVE(o->instanceList, i->instanceId, &gone);
    wipe(i);
    delete i;
}

// The copies use the record's field sizes and take_record uses the instance's, so the text arrays
// must be equally large in both structures. auto_select, vendor_link, the history, the totals and
// the address lists are not saved.
lwm2m_apn_conn_record_t to_record(const apn_instance_t &i, bool in_use) {
    lwm2m_apn_conn_record_t r{};
    r.instance_id = i.instanceId;
    r.changed = i.changed;
    memcpy(r.profile_name, i.profile_name, sizeof r.profile_name);
    r.apn_set = i.apn_set;
    memcpy(r.apn, i.apn, sizeof r.apn);
    r.auth_type = i.auth_type;
    memcpy(r.user_name, i.user_name, sizeof r.user_name);
    memcpy(r.secret, i.secret, sizeof r.secret);
    memcpy(r.schedule, i.schedule, sizeof r.schedule);
    r.pdn_type = i.pdn_type;
    r.enabled = i.enabled;
    r.in_use = in_use ? 1 : 0;
    return r;
}

// in_use false saves the record as that of a removed instance. The local copy of the secret is
// cleared whether or not saving worked.
int store(const apn_instance_t *i, bool in_use) {
    if (i == nullptr) {
        LWM2M_LOG_ERROR(" null args passed");
        return -1;
    }
    lwm2m_apn_conn_record_t r = to_record(*i, in_use);
    const int rc = lwm2m_apn_conn_record_store(&r);
    memset(r.secret, 0, sizeof r.secret);
    return rc;
}

// Resources 8 and 21 fall through to unknown. Resource 22 is read-only in this table, although
// prv_apn_conn_write_resources can take it from an application.
lwm2m_obj_access classify(uint16_t id, const void *) {
    if (id <= 7 || id == 24) return LWM2M_OBJ_WRITABLE;
    if ((id >= 9 && id <= 20) || id == 22 || id == 23 || id == 25) return LWM2M_OBJ_READ_ONLY;
    return LWM2M_OBJ_UNKNOWN;
}

// A text of 1..max characters (empty allowed when said) into out.
bool take_text(const lwm2m_data_t &d, char *out, size_t size, bool empty_ok) {
    if (d.type != LWM2M_TYPE_STRING && d.type != LWM2M_TYPE_OPAQUE) return false;
    const size_t n = d.value.buffer.length;
    // One byte is kept for the terminator: the 51-byte profile name takes 50 characters and
    // refuses 51.
    if ((n == 0 && !empty_ok) || n > size - 1 || (n > 0 && d.value.buffer.data == nullptr)) return false;
    // A zero byte inside the value would silently end the text for later string calls.
    if (n > 0 && memchr(d.value.buffer.data, '\0', n) != nullptr) return false;
    if (n > 0) memcpy(out, d.value.buffer.data, n);
    out[n] = '\0';
    return true;
}

// Authentication and PDN types: 0..3, and 48..51 for them.
bool take_type(const lwm2m_data_t &d, uint8_t *out) {
    int64_t v = 0;
    if (lwm2m_data_decode_int(&d, &v) != 1) return false;
    // These are the character codes of "0" to "3", so 50 becomes 2. Values such as 4 or 47 are
    // refused by the next check.
    if (v >= 48 && v <= 51) v -= 48;
    if (v < 0 || v > 3) return false;
    *out = uint8_t(v);
    return true;
}

// Sets the APN bit in the update flags of the servers that the carrier configuration ties to this
// instance; nothing is sent from here.
void mark_servers_for_update(uint16_t instance_id) {
    lwm2m_context_t *c = lwm2m_client_app()->context;
    if (c == nullptr) return;
    for (carrier_apn_cfg_t *a = c->carrier_apn_cfg_list; a != nullptr; a = a->next) {
        if (a->index != int32_t(instance_id)) continue;
        for (lwm2m_server_t *s = c->server_list; s != nullptr; s = s->next)
            if (s->shortID == a->short_server_id) s->updateFlags |= kUpdateApn;
    }
}

// Indexed by the PDN type of resource 24; callers mask the index with 3 to stay inside the table.
constexpr uint8_t kModemPdp[4] = {4, 0, 2, 3};     // non-IP, IPv4, IPv6, IPv4v6
// Indexed by the authentication type of resource 4.
constexpr uint8_t kModemAuth[4] = {1, 2, 3, 0};    // PAP, CHAP, PAP or CHAP, none

// Prepares the profile action of an instance whose APN was set: run now
// for an application's set, else queued for the packet task, which answers
// the server. 0 when done or queued, else the answer to give.
uint8_t prepare_profile_action(const apn_instance_t &i, Mode mode, bool disable) {
    uint8_t found = 0;
    const uint8_t pdp = kModemPdp[i.pdn_type & 3];
    // The search result doubles as the action number of profile_request_t: 0 modifies, 1 widens
    // and 2 creates. Anything outside that range is refused before memory is taken.
    const int search = iotapp_zvmi_wds_search_profile(i.apn, pdp, &found);
    LWM2M_LOG_INFO(" Search profile result %d", search);
    if (search < 0 || search > 2) return LWM2M_OBJ_BAD_REQUEST;
    // Zeroed memory matters here: the valid flags and the token length that are not set below must
    // read as 0.
    auto *r = static_cast<profile_request_t *>(lwm2m_calloc(1, sizeof(profile_request_t)));
    if (r == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    r->instance_id = i.instanceId;
    r->action = uint8_t(search);
    r->mode = mode;
    r->disable = disable ? 1 : 0;
    iotapp_wds_profile &p = r->profile;
    copy_text(p.apn, sizeof p.apn, i.apn);
    p.pdp_type = pdp;
    // When a profile is to be created there is no found one, so the wanted type stands in for it.
    p.found_type = search == 2 ? pdp : found;
    p.disabled = i.enabled ? 0 : 1;
    // Credentials and authentication go to the modem only if they were ever written; the valid
    // flag tells set ones from defaults.
    if (i.changed & kChUser) {
        p.user_valid = 1;
        copy_text(p.user, sizeof p.user, i.user_name);
    }
    if (i.changed & kChSecret) {
        p.password_valid = 1;
        copy_text(p.password, sizeof p.password, i.secret);
    }
    if (i.changed & kChAuth) {
        p.auth_valid = 1;
        p.auth = kModemAuth[i.auth_type & 3];
    }
    // lwm2m_profile_action frees the request, so r must not be used after this call.
    if (mode == kAppSet) return lwm2m_profile_action(r) == 0 ? LWM2M_OBJ_CHANGED : LWM2M_OBJ_BAD_REQUEST;
    r->short_server_id = lwm2m_current_server_id;
    // A missing request, or a token over 8 bytes, leaves the length at 0 and the later answer goes
    // without a token.
    if (const zvapi_Coap_Packet_t *m = lwm2m_last_dm_request; m != nullptr && m->token_len <= sizeof r->token) {
        r->token_len = m->token_len;
        memcpy(r->token, m->token, m->token_len);
    }
    lwm2m_pkt_t *pkt = lwm2m_get_pkt_buffer();
    if (pkt == nullptr) {
        LWM2M_LOG_ERROR("Memory allocation failure.");
        // The request was not handed over, so it is cleared and freed here.
        memset(r, 0, sizeof *r);
        lwm2m_free(r);
        return LWM2M_OBJ_BAD_REQUEST;
    }
    pkt->kind = LWM2M_PKT_PROFILE_ACTION;
    pkt->session = 0;
    pkt->message = nullptr;
    // From here the packet carries the request, and lwm2m_profile_action frees it in the end.
    pkt->arg = r;
    // Queued before the signal, so that the woken task finds the packet.
    lwm2m_pktq_put(pkt);
    lwm2m_pktq_signal();
    // Tells the caller that no answer is due yet; the profile action sends it.
    return 0;
}

// Runs in three steps: all values are checked into the copy, the profile action is prepared if an
// APN is set, and only then does the copy replace the instance and get saved. Returns
// LWM2M_OBJ_CHANGED even when the action is merely queued; the callers look at apn_set to hold
// their answer back.
uint8_t prv_apn_conn_write_resources(apn_instance_t *i, int count, const lwm2m_data_t *data, Mode mode) {
    // Written into a copy: a refused value leaves the instance as it was.
    apn_instance_t v = *i;
    bool disable = false;
    for (int k = 0; k < count; k++) {
        const lwm2m_data_t &d = data[k];
        switch (d.id) {
            case 0:
                // The name may not be empty, whereas the APN in the next case may.
                if (!take_text(d, v.profile_name, sizeof v.profile_name, false)) return LWM2M_OBJ_BAD_REQUEST;
                v.changed |= kChName;
                break;
            case 1:
                if (!take_text(d, v.apn, sizeof v.apn, true)) return LWM2M_OBJ_BAD_REQUEST;
                v.apn_set = 1;
                v.changed |= kChApn;
                break;
            case 2:
                if (lwm2m_data_decode_bool(&d, &v.auto_select) != 1) return LWM2M_OBJ_BAD_REQUEST;
                v.changed |= kChAuto;
                break;
            case 3: {
                uint8_t on = 0;
                if (lwm2m_data_decode_bool(&d, &on) != 1) return LWM2M_OBJ_BAD_REQUEST;
                // Counts only the step from enabled to disabled; writing 0 to a profile that is
                // already off does not ask for the early answer.
                if (v.enabled && !on) disable = true;
                v.enabled = on;
                break;
            }
            case 4:
                if (!take_type(d, &v.auth_type)) return LWM2M_OBJ_BAD_REQUEST;
                v.changed |= kChAuth;
                break;
            case 5:
                if (!take_text(d, v.user_name, sizeof v.user_name, false)) return LWM2M_OBJ_BAD_REQUEST;
                v.changed |= kChUser;
                break;
            case 6:
                if (!take_text(d, v.secret, sizeof v.secret, false)) return LWM2M_OBJ_BAD_REQUEST;
                v.changed |= kChSecret;
                break;
            case 7:
                if (!take_text(d, v.schedule, sizeof v.schedule, false)) return LWM2M_OBJ_BAD_REQUEST;
                v.changed |= kChSchedule;
                break;
            case 22:
                if (lwm2m_data_decode_objlink(&d, &v.vendor_link) != 1) return LWM2M_OBJ_BAD_REQUEST;
                break;
            case 24:
                if (!take_type(d, &v.pdn_type)) return LWM2M_OBJ_BAD_REQUEST;
                v.changed |= kChPdn;
                break;
            default:
                // An id not handled here is an error when it is the only one written; among
                // several it is skipped.
                if (count == 1) return LWM2M_OBJ_NOT_FOUND;
                break;
        }
    }
    // Compared now because the instance's old value is overwritten further down.
    const bool changed_enable = v.enabled != i->enabled;
    if (v.apn_set) {
        // Works from the copy, before the instance is touched, so a failed search or allocation
        // still leaves the old settings in force.
        const uint8_t rc = prepare_profile_action(v, mode, disable);
        // 0 means queued and LWM2M_OBJ_CHANGED means done at once; both go on to take the
        // settings.
        if (rc != 0 && rc != LWM2M_OBJ_CHANGED) {
            wipe(&v);
            return rc;
        }
    }
    // Only the settings are taken: history and lists stay the instance's.
    v.history.clear();
    for (auto &l : v.lists) l.clear();
    // The copy's own vectors were emptied above; swapping puts the instance's real ones into v,
    // and the move back returns them untouched.
    std::swap(v.history, i->history);
    for (size_t k = 0; k < std::size(v.lists); k++) std::swap(v.lists[k], i->lists[k]);
    *i = std::move(v);
    store(i, true);
    // Done after the new settings are in place, and only when the enabled flag really changed.
    if (changed_enable) mark_servers_for_update(i->instanceId);
    return LWM2M_OBJ_CHANGED;
}

// The packet statistics of the instance's bound calls, by PDN type.
bool bound_totals(const apn_instance_t &i, uint64_t *sent, uint64_t *packets, uint64_t *received) {
    *sent = *packets = *received = 0;
    // Types 0 and 1 use slot 0 and type 2 uses slot 1. Type 3 takes whichever slots are bound, so
    // a dual-stack profile with both calls up reports their sum.
    const bool v4 = i.pdn_type == 0 || i.pdn_type == 1 || (i.pdn_type == 3 && i.handle[0] != nullptr);
    const bool v6 = i.pdn_type == 2 || (i.pdn_type == 3 && i.handle[1] != nullptr);
    for (int f = 0; f < 2; f++) {
        if (!(f == 0 ? v4 : v6) || i.handle[f] == nullptr) continue;
        zvapi_DSS_Data_Pkt_Stats_t s{};
        // One failed query fails the whole total. The sums may then hold the first call alone, so
        // callers use them only after a true result.
        if (get_packet_info_by_apn_info(i.handle[f], &s) != 0) return false;
        *sent += s.bytes_tx;
        *packets += s.pkts_tx;
        *received += s.bytes_rx;
    }
    return true;
}

// Serves resources 9 to 12, where d->id picks the field: start, result, cause or end. With a
// resource instance id it gives one number, otherwise a multiple resource with all records that
// have the field.
uint8_t read_history(const apn_instance_t &i, lwm2m_data_t *d, uint16_t riid) {
    auto carries = [&](const conn_record_t &r) {
        switch (d->id) {
            case 9: return r.has_start;
            case 10: return r.has_result;
            case 11: return r.has_cause;
            default: return r.has_end;
        }
    };
    auto value = [&](const conn_record_t &r) -> int64_t {
        switch (d->id) {
            case 9: return r.start;
            case 10: return r.result;
            case 11: return r.cause;
            default: return r.end;
        }
    };
    if (riid != LWM2M_OBJ_ALL_INSTANCES) {
        for (const conn_record_t &r : i.history)
            if (r.position == riid && carries(r)) {
                lwm2m_data_encode_int(value(r), d);
                return LWM2M_OBJ_CONTENT;
            }
        return LWM2M_OBJ_NOT_FOUND;
    }
    size_t n = 0;
    for (const conn_record_t &r : i.history) n += carries(r) ? 1 : 0;
    // With no record to show there is nothing to allocate, and the read succeeds with an empty
    // multiple resource.
    lwm2m_data_t *children = n == 0 ? nullptr : lwm2m_data_new(int(n));
    if (n != 0 && children == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    size_t k = 0;
    for (const conn_record_t &r : i.history) {
        if (!carries(r)) continue;
        // The id is the record's position, not k, so ids may have gaps. If record 0 is still
        // running and record 1 has ended, a read of resource 12 holds instance 1 alone.
        children[k].id = r.position;
        lwm2m_data_encode_int(value(r), &children[k]);
        k++;
    }
    lwm2m_data_encode_instances(children, n, d);
    return LWM2M_OBJ_CONTENT;
}

// With a resource instance id, the entry is looked up by its family id, 0 or 1, and a missing one
// is not found. A read of the whole list succeeds even when it is empty.
uint8_t read_list(const std::vector<ip_entry_t> &l, lwm2m_data_t *d, uint16_t riid) {
    if (riid != LWM2M_OBJ_ALL_INSTANCES) {
        for (const ip_entry_t &e : l)
            if (e.id == riid) {
                lwm2m_data_encode_string(e.text.c_str(), d);
                return LWM2M_OBJ_CONTENT;
            }
        return LWM2M_OBJ_NOT_FOUND;
    }
    lwm2m_data_t *children = l.empty() ? nullptr : lwm2m_data_new(int(l.size()));
    if (!l.empty() && children == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    for (size_t k = 0; k < l.size(); k++) {
        children[k].id = uint16_t(k);
        lwm2m_data_encode_string(l[k].text.c_str(), &children[k]);
    }
    lwm2m_data_encode_instances(children, l.size(), d);
    return LWM2M_OBJ_CONTENT;
}

// Fills d according to d->id. Reading can also refresh the instance: the enabled flag, the totals
// and the rate control are brought up to date here, which is why i is not const.
uint8_t prv_set_value(apn_instance_t *i, lwm2m_data_t *d, uint16_t riid) {
    switch (d->id) {
        case 0: lwm2m_data_encode_string(i->profile_name, d); return LWM2M_OBJ_CONTENT;
        case 1: lwm2m_data_encode_string(i->apn, d); return LWM2M_OBJ_CONTENT;
        case 5: lwm2m_data_encode_string(i->user_name, d); return LWM2M_OBJ_CONTENT;
        case 7: lwm2m_data_encode_string(i->schedule, d); return LWM2M_OBJ_CONTENT;
        case 2: lwm2m_data_encode_bool(i->auto_select, d); return LWM2M_OBJ_CONTENT;
        case 22: lwm2m_data_encode_objlink(i->vendor_link, d); return LWM2M_OBJ_CONTENT;
        case 3:
            if (i->apn_set) {
                const int disabled = iotapp_zvmi_wds_profile_disabled(i->apn, kModemPdp[i->pdn_type & 3]);
                // A negative result keeps the remembered flag. Otherwise the modem's view wins, so
                // a profile switched off elsewhere is shown as off.
                if (disabled >= 0) i->enabled = disabled == 0;
            }
            lwm2m_data_encode_bool(i->enabled, d);
            return LWM2M_OBJ_CONTENT;
        case 4: lwm2m_data_encode_int(i->auth_type, d); return LWM2M_OBJ_CONTENT;
        case 24: lwm2m_data_encode_int(i->pdn_type, d); return LWM2M_OBJ_CONTENT;
        // The secret is written, never read back.
        case 6: case 8: case 21: return LWM2M_OBJ_NOT_ALLOWED;
        case 9: case 10: case 11: case 12: return read_history(*i, d, riid);
        // The lists start at resource 15, so resource 17 reads lists[2].
        case 15: case 16: case 17: case 18: case 19: case 20: return read_list(i->lists[d->id - 15], d, riid);
        case 13: case 14: case 23: {
            // While a call is bound the totals are fetched afresh and a failure is reported; with
            // none bound the last known ones are given.
            if (i->handle[0] != nullptr || i->handle[1] != nullptr) {
                uint64_t s = 0, p = 0, r = 0;
                if (!bound_totals(*i, &s, &p, &r)) return LWM2M_OBJ_INTERNAL_ERROR;
                i->bytes_sent = s;
                i->packets_sent = p;
                i->bytes_received = r;
            }
            const uint64_t v = d->id == 13 ? i->bytes_sent : d->id == 14 ? i->bytes_received : i->packets_sent;
            lwm2m_data_encode_int(int64_t(v), d);
            return LWM2M_OBJ_CONTENT;
        }
        case 25: {
            // With no call bound the answer is -1, the same value as for a call without rate
            // control.
            if (i->handle[0] == nullptr && i->handle[1] == nullptr) {
                lwm2m_data_encode_int(-1, d);
                return LWM2M_OBJ_CONTENT;
            }
            uint32_t rate[2] = {};
            // An empty slot 0 gives -2, which leads on to the IPv6 call for PDN types 2 and 3. A
            // result of -8 is final and is shown as -1 without asking the second call.
            int rc = get_apn_rate_control(i->handle[0], rate);
            if (rc != 0 && rc != -8 && (i->pdn_type == 2 || i->pdn_type == 3))
                rc = get_apn_rate_control(i->handle[1], rate);
            if (rc == -8)
                i->rate_control = -1;
            else if (rc != 0)
                return LWM2M_OBJ_NOT_FOUND;
            else
                i->rate_control = int64_t(rate[0]);
            lwm2m_data_encode_int(i->rate_control, d);
            return LWM2M_OBJ_CONTENT;
        }
        default: return LWM2M_OBJ_NOT_FOUND;
    }
}

// A count of 0 asks for the whole instance and the list is then built here; otherwise the caller's
// list says which resources to fill. The resource instance id comes from the server call in
// progress, not from a parameter.
uint8_t prv_apn_conn_read(uint16_t instance_id, int *count, lwm2m_data_t **data, lwm2m_object_t *object) {
    apn_instance_t *i = instance_of(object, instance_id);
    if (i == nullptr) return LWM2M_OBJ_NOT_FOUND;
    if (count == nullptr || data == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    const bool whole = *count == 0;
    const uint16_t riid = whole ? uint16_t(LWM2M_OBJ_ALL_INSTANCES) : lwm2m_obj_server_call().resource_instance_id;
    if (whole) {
        // A whole-instance read leaves the write-only secret out.
        uint16_t ids[std::size(kReadList)];
        size_t n = 0;
        for (uint16_t id : kReadList)
            if (id != 6) ids[n++] = id;
        const uint8_t rc = lwm2m_obj_read_list(count, data, ids, n);
        if (rc != LWM2M_OBJ_CONTENT) return rc;
    }
    uint8_t rc = LWM2M_OBJ_CONTENT;
    // Stops at the first resource that fails and returns its code, so entries after it stay
    // unfilled.
    for (int k = 0; k < *count && rc == LWM2M_OBJ_CONTENT; k++) {
        LWM2M_LOG_INFO("APN Connection profile READ ON  Resource ID %d ", int((*data)[k].id));
        rc = prv_set_value(i, &(*data)[k], riid);
    }
    return rc;
}

// Fills in no values; for the multiple resources it reports how many instances exist now. A count
// of 0 stands for all resources of kDiscoverList.
uint8_t prv_apn_conn_discover(uint16_t instance_id, int *count, lwm2m_data_t **data, lwm2m_object_t *object) {
    apn_instance_t *i = instance_of(object, instance_id);
    if (i == nullptr) return LWM2M_OBJ_NOT_FOUND;
    if (count == nullptr || data == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    if (*count == 0) {
        const uint8_t rc = lwm2m_obj_read_list(count, data, kDiscoverList, std::size(kDiscoverList));
        if (rc != LWM2M_OBJ_CONTENT) return rc;
    }
    for (int k = 0; k < *count; k++) {
        lwm2m_data_t &d = (*data)[k];
        if (classify(d.id, nullptr) == LWM2M_OBJ_UNKNOWN || d.id == 8 || d.id == 21) return LWM2M_OBJ_NOT_FOUND;
        size_t n = 0;
        if (d.id >= 9 && d.id <= 12) {
            // Counts only records that have the field, by the same rule as read_history, so
            // discovery and reading agree.
            for (const conn_record_t &r : i->history)
                n += (d.id == 9 ? r.has_start : d.id == 10 ? r.has_result : d.id == 11 ? r.has_cause : r.has_end) ? 1 : 0;
        } else if (d.id >= 15 && d.id <= 20) {
            n = i->lists[d.id - 15].size();
        } else {
            // Single resources stay as the list builder or the caller set them.
            continue;
        }
        d.type = LWM2M_TYPE_MULTIPLE_RESOURCE;
        d.value.children.count = n;
        // Only the count matters here, so there are no children behind it and the array must not
        // be followed.
        d.value.children.array = nullptr;
    }
    return LWM2M_OBJ_CONTENT;
}

uint8_t prv_apn_conn_write(uint16_t instance_id, int count, lwm2m_data_t *data, lwm2m_object_t *object) {
    apn_instance_t *i = instance_of(object, instance_id);
    if (i == nullptr) return LWM2M_OBJ_NOT_FOUND;
    // prv_apn_conn_create_write_check: the create/write check is this call with the object's classifier.
    const uint8_t check = lwm2m_obj_create_write_check(count, data, lwm2m_obj_server_call().internal, classify, nullptr);
    if (check != LWM2M_OBJ_CHANGED) {
        LWM2M_LOG_ERROR("Write operation failed due to write on Readable resource. ");
        return check;
    }
    // Gets past this point only after the check has accepted every id for this caller. Without an
    // APN the result is final and returned at once.
    const uint8_t rc = prv_apn_conn_write_resources(i, count, data, kServerWrite);
    // With an APN set, the profile action answers the server.
    return rc == LWM2M_OBJ_CHANGED && i->apn_set ? 0 : rc;
}

// The object has no executable resource: known numbers up to 25 are "not allowed" and higher ones
// "not found".
uint8_t prv_apn_conn_execute(uint16_t instance_id, uint16_t resource_id, uint8_t *, int, lwm2m_object_t *object) {
    if (object == nullptr) {
        LWM2M_LOG_ERROR("Passed  Argument is NULL");
        return LWM2M_OBJ_BAD_REQUEST;
    }
    if (instance_of(object, instance_id) == nullptr) return LWM2M_OBJ_NOT_FOUND;
    return resource_id <= 25 ? LWM2M_OBJ_NOT_ALLOWED : LWM2M_OBJ_NOT_FOUND;
}

// Checks first, then links a new instance, then writes the values into it. The write needs an
// instance to work on, so a refused value means taking the new one out again.
uint8_t prv_apn_conn_create(uint16_t instance_id, int count, lwm2m_data_t *data, lwm2m_object_t *object) {
    if (object == nullptr) {
        LWM2M_LOG_ERROR("Passed  Argument is NULL");
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    if (instance_of(object, instance_id) != nullptr) return LWM2M_OBJ_BAD_REQUEST;
    const bool internal = lwm2m_obj_server_call().internal;
    // An internal create, not one from a server, skips both the mandatory resources and the access
    // check.
    if (!internal) {
        // A server has to give the profile name and the authentication type.
        for (uint16_t mandatory : {uint16_t(0), uint16_t(4)}) {
            bool there = false;
            for (int k = 0; k < count; k++) there = there || data[k].id == mandatory;
            if (!there) {
                LWM2M_LOG_ERROR("LWM2M_LOG: failed for mandatory resource id %d ", int(mandatory));
                return LWM2M_OBJ_BAD_REQUEST;
            }
        }
        const uint8_t check = lwm2m_obj_create_write_check(count, data, 0, classify, nullptr);
        if (check != LWM2M_OBJ_CHANGED) {
            LWM2M_LOG_ERROR("Creating instance failed ");
            return check;
        }
    }
    apn_instance_t *i = new_instance(object, instance_id);
    if (i == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    const uint8_t rc = prv_apn_conn_write_resources(i, count, data, kCreate);
    if (rc != LWM2M_OBJ_CHANGED) {
        free_instance(object, i);
        // The precise code of the failed write is not passed on; a create that fails here is
        // always a bad request.
        return LWM2M_OBJ_BAD_REQUEST;
    }
    // With an APN set, the profile action sends the answer, and it removes this instance again if
    // the modem refuses the profile.
    return i->apn_set ? 0 : LWM2M_OBJ_CREATED;
}

uint8_t prv_apn_conn_delete(uint16_t instance_id, lwm2m_object_t *object) {
    apn_instance_t *i = instance_of(object, instance_id);
    if (i == nullptr) return LWM2M_OBJ_NOT_FOUND;
    // Saved as no longer in use before the instance is freed, because the record is built from its
    // fields.
    store(i, false);
    free_instance(object, i);
    return LWM2M_OBJ_DELETED;
}

// Called with the object as arg for a saved record. Fields are copied directly instead of going
// through prv_apn_conn_write_resources, so loading neither starts a profile action nor saves
// again.
int take_record(void *arg, const lwm2m_apn_conn_record_t *r) {
    auto *o = static_cast<lwm2m_object_t *>(arg);
    if (instance_of(o, r->instance_id) != nullptr) return 0;   // an id once
    // Brings the defaults for whatever the record does not hold, such as the vendor link.
    apn_instance_t *i = new_instance(o, r->instance_id);
    if (i == nullptr) return -1;
    i->changed = r->changed;
    memcpy(i->profile_name, r->profile_name, sizeof i->profile_name);
    i->apn_set = r->apn_set;
    memcpy(i->apn, r->apn, sizeof i->apn);
    i->auth_type = r->auth_type;
    memcpy(i->user_name, r->user_name, sizeof i->user_name);
    memcpy(i->secret, r->secret, sizeof i->secret);
    memcpy(i->schedule, r->schedule, sizeof i->schedule);
    i->pdn_type = r->pdn_type;
    i->enabled = r->enabled;
    return 0;
}

// Data-call tracking: the instance whose slot for the family holds the
// handle.
int slot_of(uint8_t family) { return family == 3 ? 1 : 0; }

// The handle must not be null, since an unbound slot would match it; apn_info_event_notify turns
// null away beforehand.
apn_instance_t *holder(lwm2m_object_t *o, void *handle, uint8_t family) {
    for (auto *i = reinterpret_cast<apn_instance_t *>(o->instanceList); i != nullptr; i = i->next)
        if (i->handle[slot_of(family)] == handle) return i;
    return nullptr;
}

void add_connection_record(apn_instance_t &i, uint8_t family) {
    const uint8_t limit = lwm2m_client_app()->cfg_info.connection_count;
    // Ageing comes before trimming. With a limit of 3, positions 0, 1, 2 become 1, 2, 3, the last
    // is dropped, and the new record takes position 0.
    for (conn_record_t &r : i.history) r.position++;
    while (!i.history.empty() && i.history.back().position >= limit) i.history.pop_back();
    conn_record_t r{};
    r.family = family;
    r.has_start = true;
    r.start = lwm2m_gettime() + kUnixFromGps;
    // Inserted at the front, which keeps the vector newest first; both the trimming from the back
    // and newest_of depend on that.
    i.history.insert(i.history.begin(), r);
}

// The IPv4 and IPv6 calls share one history, so the family picks the attempt an event belongs to.
// The pointer holds only until the history changes.
conn_record_t *newest_of(apn_instance_t &i, uint8_t family) {
    for (conn_record_t &r : i.history)
        if (r.family == family) return &r;
    return nullptr;
}

// Clears one call's entries from all six lists and leaves the other family's in place.
void drop_entries(apn_instance_t &i, uint16_t id) {
    for (auto &l : i.lists)
        for (auto it = l.begin(); it != l.end();) it = it->id == id ? l.erase(it) : it + 1;
}

// Replaces the entry with this id or appends one, so an id stands at most once in a list even when
// a call reports its addresses again.
void set_entry(apn_instance_t &i, int list, uint16_t id, const std::string &text) {
    auto &l = i.lists[list];
    for (ip_entry_t &e : l)
        if (e.id == id) {
            e.text = text;
            return;
        }
    l.push_back(ip_entry_t{id, text});
}

// The buffer is sized for IPv6 and so holds either family; a failed conversion gives empty text.
std::string address_text(int af, const uint8_t *bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    return inet_ntop(af, bytes, text, sizeof text) != nullptr ? text : "";
}

void take_addresses(apn_instance_t &i, void *handle, uint8_t family) {
    // A non-IP call has no addresses, but still gets an empty entry in each list, so that the
    // resources show one instance.
    if (family == 11) {
        for (int l = 0; l < 6; l++) set_entry(i, l, 0, "");
        return;
    }
    zvapi_DSS_Addr_Info_t a{};
    if (get_ip_info_by_apn_info(handle, &a, family) != 0) return;
    const bool v6 = family == 3;
    const int af = v6 ? AF_INET6 : AF_INET;
    const uint16_t id = v6 ? 1 : 0;
    // A field not marked valid is skipped, which leaves an earlier entry with this id as it was.
    if (a.addr_valid) set_entry(i, 0, id, address_text(af, a.addr));
    if (v6) {
        // IPv6 fills the prefix length in resource 16 and leaves the mask in 17 empty; IPv4 does
        // it the other way round. Both lists thus get an entry for either family.
        set_entry(i, 1, id, std::to_string(a.mask_or_prefix));
        set_entry(i, 2, id, "");
    } else {
        set_entry(i, 1, id, "");
        uint8_t mask[4];
        // The bytes are taken in memory order, as inet_ntop expects an address in network order.
        memcpy(mask, &a.mask_or_prefix, sizeof mask);
        set_entry(i, 2, id, address_text(AF_INET, mask));
    }
    if (a.gw_valid) set_entry(i, 3, id, address_text(af, a.gw));
    if (a.dns1_valid) set_entry(i, 4, id, address_text(af, a.dns1));
    if (a.dns2_valid) set_entry(i, 5, id, address_text(af, a.dns2));
}

// Events 2, 3 or 6, 4 and 7 mean attempted, up, stopped and failed; others are ignored. Later
// events complete the record that event 2 opened, and without such a record that part is skipped.
void call_event(apn_instance_t &i, void *handle, int event, uint8_t family) {
    const uint16_t id = family == 3 ? 1 : 0;
    switch (event) {
        case 2:
            LWM2M_LOG_INFO("ZVAPI_Data call attempted .");
            add_connection_record(i, family);
            break;
        case 3:
        case 6:
            LWM2M_LOG_INFO("ZVAPI_Data call successful .");
            if (conn_record_t *r = newest_of(i, family)) {
                r->has_result = true;
                r->result = 0;
            }
            take_addresses(i, handle, family);
            break;
        case 4: {
            LWM2M_LOG_INFO("ZVAPI_Data call stopped .");
            if (conn_record_t *r = newest_of(i, family)) {
                r->has_end = true;
                r->end = lwm2m_gettime() + kUnixFromGps;
            }
            uint64_t s = 0, p = 0, rx = 0;
            // Needs the handle still in its slot, so callers unbind only after this event. If the
            // query fails, the earlier totals stay.
            if (bound_totals(i, &s, &p, &rx)) {
                i.bytes_sent = s;
                i.packets_sent = p;
                i.bytes_received = rx;
            }
            drop_entries(i, id);
            break;
        }
        case 7: {
            LWM2M_LOG_INFO("ZVAPI_Data call un-successful .");
            if (conn_record_t *r = newest_of(i, family)) {
                r->has_result = true;
                r->result = 1;
                // A failed call counts as ended at once, so its record gets both a result and an
                // end time.
                r->has_end = true;
                r->end = lwm2m_gettime() + kUnixFromGps;
                lwm2m_call_end_reason_t why{};
                if (get_apn_conn_failure_reason(handle, &why, family) == 0) {
                    r->has_cause = true;
                    // Codes below 112 are kept and the rest are folded into 255: 111 stays 111,
                    // while 112 becomes 255.
                    r->cause = why.reason_code < 112 ? uint16_t(why.reason_code) : 255;
                }
            }
            drop_entries(i, id);
            break;
        }
        default: break;
    }
}

void delete_all(lwm2m_object_t *o) {
    while (o->instanceList != nullptr) prv_apn_conn_delete(o->instanceList->id, o);
}

// An application's value: written as the application's own (an APN set
// runs the profile action at once) and reported to the resource's
// observers; 1 when taken, 0 when refused.
uint8_t prv_apn_conn_setvalue(uint16_t instance_id, lwm2m_data_t *value, lwm2m_object_t *object) {
    return lwm2m_app_notice::app_set(kObjectId, instance_id, instance_of(object, instance_id), value,
                                     [](apn_instance_t &i, const lwm2m_data_t &v) {
                                         // Passed with a count of 1, so an id the object does not
                                         // handle is refused and not skipped.
                                         return prv_apn_conn_write_resources(&i, 1, &v, kAppSet);
                                     });
}

// One resource for an application, every instance of a multiple one.
uint8_t prv_apn_conn_getvalue(uint16_t instance_id, lwm2m_data_t *value, lwm2m_object_t *object) {
    apn_instance_t *i = instance_of(object, instance_id);
    if (i == nullptr || value == nullptr) return LWM2M_OBJ_NOT_FOUND;
    // Shares prv_set_value with the server's reads, so the secret is refused to applications as
    // well.
    return prv_set_value(i, value, LWM2M_OBJ_ALL_INSTANCES);
}

}  // namespace

extern "C" {

// Returns an object without instances; load_apn_info_persistent_info adds the saved ones. Zeroed
// memory leaves the instance list empty and unset operations null.
lwm2m_object_t *get_object_apn_conn(void) {
    auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
    if (o == nullptr) return nullptr;
    o->objID = kObjectId;
    o->read_op = prv_apn_conn_read;
    o->write_op = prv_apn_conn_write;
    o->execute_op = prv_apn_conn_execute;
    o->create_op = prv_apn_conn_create;
    o->delete_op = prv_apn_conn_delete;
    o->discover_op = prv_apn_conn_discover;
    o->set_value_op = prv_apn_conn_setvalue;
    o->get_value_op = prv_apn_conn_getvalue;
    return o;
}

// All or nothing: when loading fails, the instances taken so far are deleted again.
int load_apn_info_persistent_info(lwm2m_object_t *object) {
    if (object == nullptr) return -1;
    if (lwm2m_apn_conn_records_load(take_record, object) == 0) return 0;
    delete_all(object);
    return -1;
}

int store_apn_info_persistent_info(void *instance, int in_use) {
    return store(static_cast<const apn_instance_t *>(instance), in_use != 0);
}

// Deletes the instances, including their standing in the saved records, but does not free the
// object itself.
void clean_apn_conn_object(lwm2m_object_t *object) {
    if (object == nullptr) {
        LWM2M_LOG_ERROR(" objectP passed is NULL");
        return;
    }
    delete_all(object);
}

// Fills only the fields whose changed bit is set and leaves the others as the caller had them;
// out->changed tells which are valid. Returns -2 for bad input or no context, -7 when there is no
// such instance or no APN, and -1 when memory runs out.
int get_apn_conn_params(uint32_t apn_link, lwm2m_apn_conn_params_t *out) {
    lwm2m_context_t *c = lwm2m_client_app()->context;
    // The upper half of a link is the object id and the lower half the instance: 0x000B0002 names
    // instance 2 of object 11.
    if (out == nullptr || (apn_link >> 16) != kObjectId) {
        LWM2M_LOG_ERROR("ZVAPI_Invalid input parameters ");
        return -2;
    }
    if (c == nullptr) {
        LWM2M_LOG_ERROR("LwM2M context is NULL.");
        return -2;
    }
    auto *o = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(c->object_list, kObjectId));
    if (o == nullptr) {
        LWM2M_LOG_ERROR("ZVAPI_Object 11 not found.");
        return -7;
    }
    const uint16_t id = uint16_t(apn_link & 0xFFFF);
    const apn_instance_t *i = instance_of(o, id);
    if (i == nullptr) {
        LWM2M_LOG_ERROR("ZVAPI_Instance id %d not found ", int(id));
        return -7;
    }
    if (!i->apn_set) {
        LWM2M_LOG_ERROR("ZVAPI_No APN name configured. Use pre configured values.");
        return -7;
    }
    out->changed = i->changed;
    if (i->changed & kChApn) copy_text(out->apn, sizeof out->apn, i->apn);
    // Moves this object's numbering to the caller's by one step, with the last wrapping round: 0,
    // 1, 2, 3 become 1, 2, 3, 0, so "none" becomes 0.
    if (i->changed & kChAuth) out->auth_type = uint8_t((i->auth_type + 1) % 4);
    if (i->changed & kChUser) copy_text(out->user_name, sizeof out->user_name, i->user_name);
    if (i->changed & kChSecret) copy_text(out->password, sizeof out->password, i->secret);
    if (i->changed & kChPdn) {
        // Indexed by PDN type: non-IP gives 11, IPv4 2, IPv6 3 and IPv4v6 4.
        constexpr uint8_t kFamily[4] = {11, 2, 3, 4};
        out->ip_family = kFamily[i->pdn_type & 3];
    }
    if (i->changed & kChSchedule) {
        char text[257];
        // strtok_r writes into the text it splits, so it works on a copy and the stored schedule
        // stays whole.
        copy_text(text, sizeof text, i->schedule);
        std::vector<uint32_t> waits;
        // Empty parts are passed over: "10,,60" gives 10 and 60.
        for (char *save = nullptr, *t = strtok_r(text, ",", &save); t != nullptr; t = strtok_r(nullptr, ",", &save))
            waits.push_back(uint32_t(strtoul(t, nullptr, 10)));
        if (!waits.empty()) {
            auto *a = static_cast<uint32_t *>(lwm2m_malloc(waits.size() * sizeof(uint32_t)));
            if (a == nullptr) return -1;
            memcpy(a, waits.data(), waits.size() * sizeof(uint32_t));
            // The array now belongs to the caller. With no numbers in the schedule, neither field
            // is written.
            out->schedule = a;
            out->schedule_count = uint32_t(waits.size());
        }
    }
    LWM2M_LOG_INFO("ZVAPI_Input params passed successfully.");
    return 0;
}

// Event 0 binds a handle to an instance and event 1 unbinds it; the rest go to call_event for the
// instance that holds the handle. Events other than 0 for an unbound handle are dropped, so
// registration has to come first.
void apn_info_event_notify(void *handle, uint16_t instance_id, int event, uint8_t family) {
    if (handle == nullptr) return;
    lwm2m_context_t *c = lwm2m_client_app()->context;
    if (c == nullptr) {
        LWM2M_LOG_ERROR("LwM2M context is NULL.");
        return;
    }
    auto *o = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(c->object_list, kObjectId));
    if (o == nullptr || o->instanceList == nullptr) {
        LWM2M_LOG_ERROR("ZVAPI_Object 11 not found.");
        return;
    }
    LWM2M_LOG_INFO("Handle [0x%x] event %d, family %d", unsigned(uintptr_t(handle)), event, int(family));
    const int slot = slot_of(family);
    apn_instance_t *i = holder(o, handle, family);
    if (event == 0) {
        LWM2M_LOG_INFO("ZVAPI_Register event received for handle [0x%x]", unsigned(uintptr_t(handle)));
        // 65535 stands for no particular instance and falls back to instance 0.
        const uint16_t id = instance_id == 65535 ? 0 : instance_id;
        apn_instance_t *target = instance_of(o, id);
        // Checked before the old binding is undone, so an unknown target leaves the handle where
        // it was.
        if (target == nullptr) {
            LWM2M_LOG_ERROR("ZVAPI_Instance id %d not found ", int(id));
            return;
        }
        if (i != nullptr) {
            // A handle that is already bound is first closed as if stopped, which sets the end
            // time, saves the totals and drops the addresses; then it moves to its new place.
            call_event(*i, handle, 4, family);
            i->handle[slot] = nullptr;
        }
        target->handle[slot] = handle;
        return;
    }
    if (i == nullptr) {
        LWM2M_LOG_ERROR("ZVAPI_Instance id not found ");
        return;
    }
    if (event == 1) {
        LWM2M_LOG_INFO("ZVAPI_De-Register event received for handle [0x%x]", unsigned(uintptr_t(handle)));
        // The stop is handled before the slot is cleared, because the final totals are read
        // through the handle.
        call_event(*i, handle, 4, family);
        i->handle[slot] = nullptr;
        return;
    }
    call_event(*i, handle, event, family);
}

// The figures are zeroed before the query, so a failed lookup does not leave the caller's old
// numbers behind.
int get_packet_info_by_apn_info(void *handle, zvapi_DSS_Data_Pkt_Stats_t *stats) {
    if (handle == nullptr || stats == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    *stats = {};
    const zvapi_DSS_Hndl_t h = iot_dss_get_dss_handle(static_cast<iot_dss_ctx *>(handle));
    if (h == 0 || zvapi_DSS_Get_Pkt_Stats(h, stats) != 0) {
        LWM2M_LOG_ERROR("Failed to get the packet statistics for hndl[%p]", handle);
        return -1;
    }
    return 0;
}

int get_apn_rate_control(void *handle, uint32_t out[2]) {
    if (handle == nullptr || out == nullptr) {
        LWM2M_LOG_ERROR(" Passed  Argument is NULL");
        return -2;
    }
    const zvapi_DSS_Hndl_t h = iot_dss_get_dss_handle(static_cast<iot_dss_ctx *>(handle));
    const int rc = h == 0 ? -1 : zvapi_DSS_Get_Apn_Rate_Control(h, out);
    // -8 is an expected answer, which resource 25 shows as -1, so it is passed on without an error
    // in the log.
    if (rc != 0 && rc != -8) LWM2M_LOG_ERROR("Failed to get the apn rate control for hndl[%p]", handle);
    return rc;
}

int get_apn_conn_failure_reason(void *handle, lwm2m_call_end_reason_t *out, uint8_t family) {
    if (out == nullptr) return -1;
    *out = {};
    // The reason is kept per family, so a dual-stack call has to be asked about once for each.
    if (family == 4) {
        LWM2M_LOG_ERROR("Dual IP family specified.");
        return -1;
    }
    const zvapi_DSS_Hndl_t h = handle == nullptr ? 0 : iot_dss_get_dss_handle(static_cast<iot_dss_ctx *>(handle));
    zvapi_DSS_Call_End_Reason_t why{};
    // The last argument picks the family, 1 for IPv6 and 0 for anything else.
    if (h == 0 || zvapi_DSS_Get_Call_End_Reason(h, &why, family == 3 ? 1 : 0) != 0) {
        LWM2M_LOG_ERROR("Failed to get the call end reason for hndl[%p]", handle);
        return -1;
    }
    out->reason_type = why.reason_type;
    out->reason_code = why.reason_code;
    return 0;
}

int get_ip_info_by_apn_info(void *handle, zvapi_DSS_Addr_Info_t *out, uint8_t family) {
    if (out == nullptr) return -1;
    *out = {};
    // Addresses are fetched for one family at a time; 2 and 3 become 4 and 6 in the query below.
    if (family != 2 && family != 3) {
        LWM2M_LOG_ERROR("Non IP or dual IP family specified.");
        return -1;
    }
    const zvapi_DSS_Hndl_t h = handle == nullptr ? 0 : iot_dss_get_dss_handle(static_cast<iot_dss_ctx *>(handle));
    if (h == 0 || zvapi_DSS_Get_IP_Addr_per_family(h, out, family == 3 ? 6 : 4) != 0) {
        LWM2M_LOG_ERROR("Failed to get the IP address statistics for hndl[%p]", handle);
        return -1;
    }
    return 0;
}

// Owns the request: every path except the null check frees it, so the caller must not touch it
// afterwards. A server's request is answered with a CoAP message, an application's through the
// return value alone.
int lwm2m_profile_action(void *action) {
    auto *r = static_cast<profile_request_t *>(action);
    if (r == nullptr) return -1;
    // Tests may take the action in place of the modem's work.
    if (auto &hook = lwm2m_client_pending_test::record().on_profile_action) {
        hook(action);
        lwm2m_free(action);
        return 0;
    }
    lwm2m_context_t *c = lwm2m_client_app()->context;
    lwm2m_server_t *server = nullptr;
    zvapi_Coap_Packet_t *message = nullptr;
    const bool answers = r->mode != kAppSet;
    // The way out for all returns below: it clears the credentials, frees the request and passes
    // the result through. r is invalid afterwards.
    auto done = [&](int rc) {
        memset(r, 0, sizeof *r);
        lwm2m_free(r);
        return rc;
    };
    if (answers && c != nullptr) {
        // Bootstrap servers are searched first, and the outcome also decides between "created" and
        // "changed" for a successful create.
        server = reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_FIND(c->bootstrap_server_list, r->short_server_id));
        const bool bootstrap = server != nullptr;
        if (server == nullptr)
            server = reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_FIND(c->server_list, r->short_server_id));
        // If the server has gone since the request was queued, the modem is left alone.
        if (server == nullptr) return done(-1);
        // The message is made before the modem's work, so that a profile is not changed when no
        // answer could be built.
        if (zvapi_Coap_Init_Message(server->sessionH, &message, COAP_TYPE_NON, 0) != COAP_STATUS_OK) {
            LWM2M_LOG_ERROR("Creating LWM2M message/status[0x%x/0x%x] to server[0x%x] failed", 1, 0,
                            unsigned(r->short_server_id));
            return done(-1);
        }
        // The token of the original request lets the server match this separate message to it.
        if (r->token_len > 0) zvapi_Coap_Set_Header(server->sessionH, message, ZVAPI_COAP_TOKEN, r->token, r->token_len);
        auto send = [&](uint8_t code) {
            zvapi_Coap_Set_Header(server->sessionH, message, ZVAPI_COAP_CODE, &code, 1);
            zvapi_Coap_Message_Params_t params{};
            if (zvapi_Coap_Send_Message(server->sessionH, message, &params) != COAP_STATUS_OK)
                LWM2M_LOG_ERROR("COAP:LWM2M_RX zvapi_Coap_Send_Message returned error");
            zvapi_Coap_Free_Message(server->sessionH, message);
            // Marks the answer as sent, which keeps the code further down from sending or freeing
            // it twice.
            message = nullptr;
        };
        // A disable is answered before the modem is asked.
        if (r->disable) send(LWM2M_OBJ_CHANGED);
        const int rc = r->action == 2 ? iotapp_zvmi_wds_create_profile(&r->profile)
                                      : iotapp_zvmi_wds_modify_profile(&r->profile);
        LWM2M_LOG_INFO("Profile action result %d", rc);
        // Stays a bad request unless the modem succeeds. A failed create also removes the instance
        // that prv_apn_conn_create had already linked.
        uint8_t code = LWM2M_OBJ_BAD_REQUEST;
        if (rc == 0)
            code = r->mode == kCreate && !bootstrap ? LWM2M_OBJ_CREATED : LWM2M_OBJ_CHANGED;
        else if (r->mode == kCreate)
            lwm2m_delete_object_instance(kObjectId, r->instance_id);
        // Null after an early answer to a disable; the modem's result then shows only in the log
        // and the return value.
        if (message != nullptr) send(code);
        return done(rc);
    }
    // Without a context (or for an application's set) nobody is answered.
    const int rc = r->action == 2 ? iotapp_zvmi_wds_create_profile(&r->profile)
                                  : iotapp_zvmi_wds_modify_profile(&r->profile);
    LWM2M_LOG_INFO("Profile action result %d", rc);
    return done(rc);
}

}  // extern "C"
