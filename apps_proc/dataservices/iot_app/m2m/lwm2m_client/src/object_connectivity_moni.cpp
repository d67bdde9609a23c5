// object_connectivity_moni: the connectivity monitoring object (4): bearer, signal, link quality,
// the addresses of the data calls on the APNs in use and the serving
// cell, asked of the modem at every read. In carrier mode it also carries
// the APN names of the carrier's classes (resource 30000), which a server
// may rewrite; such a rewrite is kept in one 600-byte record and handed
// to the client thread, which re-connects the class's call.
#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "efs.h"
#include "iotapp_dss_util.h"
#include "iotapp_zvmi.h"
#include "lwm2m_client.h"
#include "lwm2m_conn_objects.h"
#include "lwm2m_conn_objects_internal.h"
#include "lwm2m_data.h"
#include "lwm2m_log.h"
#include "lwm2m_object_common.h"
#include "lwm2m_std_objects.h"
#include "lwm2m_std_objects_internal.h"

// Serves LwM2M object 4 as a single instance whose state hangs from the object's objData and
// exists only while the instance does. A read works out which resources are present, then
// refreshes and encodes them one by one from modem and data call queries. A server write is
// checked against the resource classes, applied to the carrier names, signalled to the client
// thread and then stored. The connection code feeds APN names in before calls start, and loading
// the stored record replaces the carrier names and copies two of them into the APN configuration.
// Most entry points look the state up first and give an error when there is no instance.
extern "C" char apn_change_names[6][LWM2M_CONN_MON_TEXT];
// Slots 0 to 2 hold the new names of classes 3, 6 and 7, and slots 3 to 5 the names they replace,
// in the same order. apply_rename fills both halves before the signal that announces the change is
// sent.
char apn_change_names[6][LWM2M_CONN_MON_TEXT];

namespace {

constexpr uint16_t kObjectId = 4;
constexpr const char *kStateFile = "/datatx/lwm2m/conn_mon_obj_pr";
// When this marker is present at start, get_object_conn_m returns the object without an instance;
// a successful create removes it.
constexpr const char *kMarkerFile = "/datatx/lwm2m/conn_mon_obj_obj_delete_pr";
// Resources listed whatever the state holds. read_list adds 7 and 30000 only when they have
// entries.
constexpr uint16_t kBaseList[] = {0, 1, 2, 3, 4, 5, 8, 9, 10};
constexpr uint16_t kMandatory[] = {0, 1, 2, 4};
// Leaves the last byte of each fixed-width text for the terminating NUL, both in apn_change_names
// and in the stored record.
constexpr size_t kTextMax = LWM2M_CONN_MON_TEXT - 1;
constexpr uint16_t kCarrierIds = 4;   // classes 2, 3, 6 and 7
// Indexed by carrier entry id, not by class number. Entry 0 (class 2) has no signal because
// write_carrier refuses to write it.
constexpr uint32_t kClassSignal[kCarrierIds] = {0, 0x80000u, 0x40000u, 0x8000000u};

using TextList = std::map<uint16_t, std::string>;

// State of the one instance, owned by objData and freed through release_state. Most modem values
// here are the last ones fetched; a read queries them again before encoding.
struct conn_m_state_t {
    // Keyed by 3 * APN position + family, where the family is 0 for IPv4, 1 for IPv6 and 2 for
    // non-IP. A read of resource 4 or 5 replaces the whole list.
    TextList ip_addresses, router_addresses;
    // Entry 0 is class 2, 1 is class 3, 2 is class 6 and 3 is class 7. An absent entry means that
    // no name is known for the class.
    TextList carrier_apns;       // carrier mode: id = class index
    std::vector<std::string> apns;   // outside carrier mode
    // Wider than the modem's int so that a cell id with the top bit set stays positive: -2 from
    // the query is kept as 4294967294.
    int64_t cell_id = 0;
    int32_t signal_strength = 0, link_quality = 0;
    uint32_t mcc = 0, mnc = 0;
    uint16_t bearer = 0;
    // Kept between reads: when the modem gives no mode preference, resource 1 answers with the
    // previous list.
    std::vector<uint16_t> available;
};

bool carrier_mode() { return lwm2m_client_app()->cfg_info.carrier_type != 0; }

// Finds the instance before trusting objData, since the object can stay registered with no
// instance after a delete. A null object is accepted, so callers can pass on a failed lookup
// unchecked.
conn_m_state_t *state_of(lwm2m_object_t *o, uint16_t id) {
    if (o == nullptr || LWM2M_LIST_FIND(o->instanceList, id) == nullptr) return nullptr;
    return static_cast<conn_m_state_t *>(o->objData);
}

void release_state(void *s) { delete static_cast<conn_m_state_t *>(s); }

// Callback for the shared create and write checks. Resource 6 falls to unknown although its
// neighbours from 0 to 10 are read-only.
lwm2m_obj_access classify(uint16_t id, const void *) {
    if (id == LWM2M_OBJ_CUSTOM_RESOURCE) return LWM2M_OBJ_WRITABLE;
    if (id <= 10 && id != 6) return LWM2M_OBJ_READ_ONLY;
    return LWM2M_OBJ_UNKNOWN;
}

// The bearer of the data system in use, NB-IoT when LTE serves in that mode.
int refresh_bearer(conn_m_state_t *s) {
    iotapp_dsd_system_status st{};
    // On failure the bearer already held stays as it was; callers choose whether that counts as an
    // error.
    if (iotapp_zvmi_dsd_get_system_status(&st) != 0) return -1;
    s->bearer = uint16_t(st.bearer);
    // All three conditions must hold for 7 to replace the reported bearer. They are tested left to
    // right, so the LTE mode is asked for only when the radio and service status match.
    if (st.radio == 3 && iotapp_zvmi_get_service_status() == 1 && zvmi_nas_get_lte_op_mode() == 3) s->bearer = 7;
    return 0;
}

// The connectivity query (m2m_get_connectivity_info): values the modem
// cannot give are zero.
void fill_from_modem(conn_m_state_t *s) {
    // The queries use -1 for "no value". Here that becomes 0 so that an instance can be made
    // without the modem's answers, whereas a read in prv_set_value turns the same -1 into an
    // error.
    const int signal = nas_get_signal_strength("4G Signal Strength");
    if (signal == -1) LWM2M_LOG_INFO("Signal Strength hard coded to zero");
    s->signal_strength = signal == -1 ? 0 : signal;
    const int quality = nas_get_signal_strength("RSRQ");
    if (quality == -1) LWM2M_LOG_INFO("Link Quality hard coded to zero");
    s->link_quality = quality == -1 ? 0 : quality;
    const int cell = nas_get_ue_info("Base Station ID");
    if (cell == -1) LWM2M_LOG_INFO("Cell Id hard coded to zero");
    s->cell_id = cell == -1 ? 0 : uint32_t(cell);
    const int mcc = nas_get_ue_info("MCC");
    if (mcc == -1) LWM2M_LOG_INFO("Country code hard coded to zero");
    s->mcc = mcc == -1 ? 0 : uint32_t(mcc);
    const int mnc = nas_get_ue_info("MNC");
    if (mnc == -1) LWM2M_LOG_INFO("Network code hard coded to zero");
    s->mnc = mnc == -1 ? 0 : uint32_t(mnc);
    // The result is not needed: on failure a new state keeps bearer 0.
    refresh_bearer(s);
}

conn_m_state_t *new_state() {
    auto *s = new (std::nothrow) conn_m_state_t;
    if (s == nullptr) return nullptr;
    fill_from_modem(s);
    // Entry 0 gets no default, so resource 7 stays unlisted until lwm2m_conn_mon_add_apn or the
    // stored record supplies the class 2 name.
    if (carrier_mode()) {
        s->carrier_apns[1] = "APN_INTERNET";
        s->carrier_apns[2] = "APN_CLASS6";
        s->carrier_apns[3] = "APN_IOTTS";
    }
    return s;
}

// The APN names whose calls the address resources list, in order.
std::vector<std::string> apn_names(const conn_m_state_t &s) {
    if (!carrier_mode()) return s.apns;
    std::vector<std::string> out;
    // The map is walked by ascending id, but positions count only the entries present. With entry
    // 0 absent, the class 3 name is at position 0 and its addresses take ids 0 to 2.
    for (const auto &[id, name] : s.carrier_apns) out.push_back(name);
    return out;
}

std::string address_text(const uint8_t *bytes, bool v6) {
    // Sized for the longest IPv6 text, so it fits IPv4 as well. A failed conversion gives an empty
    // string.
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text) == nullptr) return {};
    return text;
}

// Rebuilds resource 4 (router false) or 5 (router true) from the calls.
TextList rebuild_addresses(const conn_m_state_t &s, bool router) {
    TextList out;
    const std::vector<std::string> names = apn_names(s);
    for (size_t pos = 0; pos < names.size(); pos++) {
        const char *apn = names[pos].c_str();
        // Three ids are reserved per APN, so an address keeps its id when another family is down.
        // The IPv6 address of the second APN gets 3 * 1 + 1 = 4.
        const auto base = uint16_t(3 * pos);
        LWM2M_LOG_INFO("fetching IP for APN %s", apn);
        const struct {
            uint8_t family;
            const char *name;
        } families[] = {{IOT_DSS_FAMILY_IPV4, "v4"}, {IOT_DSS_FAMILY_IPV6, "v6"}, {IOT_DSS_FAMILY_NONIP, "Non IP"}};
        for (size_t f = 0; f < std::size(families); f++) {
            uint32_t count = 0;
            zvapi_DSS_Addr_Info_t *info = iot_dss_get_ip_info_by_apn(apn, families[f].family, &count);
            // A family without a call leaves its id out of the list. The query result is released
            // on this path too; free accepts null.
            if (count == 0) {
                LWM2M_LOG_INFO("iot_dss_ip_info_by_apn failed for APN %s %s family", apn, families[f].name);
                free(info);
                continue;
            }
            const auto id = uint16_t(base + f);
            if (families[f].family == IOT_DSS_FAMILY_NONIP) {
                // A non-IP call has no address, so an empty text at its id shows that the call
                // exists.
                out[id] = "";
            } else if (info != nullptr) {
                const bool v6 = families[f].family == IOT_DSS_FAMILY_IPV6;
                // The validity flag matches the address asked for: a call with a valid local
                // address but no valid gateway appears in resource 4 and not in 5.
                const uint32_t valid = router ? info->gw_valid : info->addr_valid;
                if (valid) out[id] = address_text(router ? info->gw : info->addr, v6);
            }
            free(info);
        }
        LWM2M_LOG_INFO("No of IP add %d", int(out.size()));
    }
    return out;
}

// A list as the value (one instance) or as a multiple resource.
uint8_t encode_list(const TextList &list, lwm2m_data_t *d, uint16_t riid) {
    // A single instance is encoded straight into d as a plain string, with no child array.
    if (riid != LWM2M_OBJ_ALL_INSTANCES) {
        auto it = list.find(riid);
        if (it == list.end()) return LWM2M_OBJ_NOT_FOUND;
        lwm2m_data_encode_string(it->second.c_str(), d);
        return LWM2M_OBJ_CONTENT;
    }
    // An empty list is a valid answer: it is encoded as zero instances with a null array, so only
    // a failed allocation for a non-empty list is an error.
    lwm2m_data_t *children = list.empty() ? nullptr : lwm2m_data_new(int(list.size()));
    if (!list.empty() && children == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    int k = 0;
    for (const auto &[id, text] : list) {
        children[k].id = id;
        lwm2m_data_encode_string(text.c_str(), &children[k]);
        LWM2M_LOG_INFO("Encoded IP  %s ri = %d", text.c_str(), int(id));
        k++;
    }
    lwm2m_data_encode_instances(children, size_t(list.size()), d);
    return LWM2M_OBJ_CONTENT;
}

// Splits the names between two resources: true gives those of resource 7, false those of 30000. In
// carrier mode entry 0 goes to 7 and the others to 30000, with their ids kept. Outside carrier
// mode all names go to 7, numbered from 0, and 30000 is empty.
TextList class2_entries(const conn_m_state_t &s, bool class2) {
    TextList out;
    if (carrier_mode()) {
        for (const auto &[id, name] : s.carrier_apns)
            if ((id == 0) == class2) out[id] = name;
        return out;
    }
    if (!class2) return out;
    for (size_t k = 0; k < s.apns.size(); k++) out[uint16_t(k)] = s.apns[k];
    return out;
}

// Fills one item with a fresh value according to its id. The resource instance id matters only to
// the multiple resources 1, 4, 5, 7 and 30000; the others ignore it.
uint8_t prv_set_value(conn_m_state_t *s, lwm2m_data_t *d, uint16_t riid) {
    switch (d->id) {
        case 0:
            if (refresh_bearer(s) != 0) return LWM2M_OBJ_INTERNAL_ERROR;
            lwm2m_data_encode_int(s->bearer, d);
            return LWM2M_OBJ_CONTENT;
        case 1: {
            const int pref = iotapp_zvmi_get_mode_pref();
            // Unlike resource 0, a failure here is ignored and the last known bearer is used
            // below.
            refresh_bearer(s);
            if (pref > 0) {
                s->available.clear();
                if (pref & 4) s->available.push_back(0);
                // Bearers 0 and 2 are the values the other two bits add, so 6 stands in for them
                // here. A preference of 20 (4 + 16) gives {0, 7} when the bearer is 7, and {0, 6}
                // when it is 0.
                if (pref & 16) s->available.push_back(s->bearer == 0 || s->bearer == 2 ? 6 : s->bearer);
                if (pref & 8) s->available.push_back(2);
            }
            if (riid != LWM2M_OBJ_ALL_INSTANCES) {
                // Instance ids are positions in the list, so three entries are read as 0, 1 and 2.
                if (riid >= s->available.size()) return LWM2M_OBJ_NOT_FOUND;
                lwm2m_data_encode_int(s->available[riid], d);
                return LWM2M_OBJ_CONTENT;
            }
            LWM2M_LOG_INFO("length : %d", int(s->available.size()));
            lwm2m_data_t *children = s->available.empty() ? nullptr : lwm2m_data_new(int(s->available.size()));
            if (!s->available.empty() && children == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
            for (size_t k = 0; k < s->available.size(); k++) {
                children[k].id = uint16_t(k);
                lwm2m_data_encode_int(s->available[k], &children[k]);
            }
            lwm2m_data_encode_instances(children, s->available.size(), d);
            return LWM2M_OBJ_CONTENT;
        }
        case 2: {
            const int v = nas_get_signal_strength("4G Signal Strength");
            if (v == -1) return LWM2M_OBJ_INTERNAL_ERROR;
            s->signal_strength = v;
            LWM2M_LOG_INFO("Signal Strength: %d", v);
            lwm2m_data_encode_int(v, d);
            return LWM2M_OBJ_CONTENT;
        }
        case 3: {
            const int v = nas_get_signal_strength("RSRQ");
            if (v == -1) {
                LWM2M_LOG_INFO("Link Quality hard coded to zero");
                return LWM2M_OBJ_INTERNAL_ERROR;
            }
            s->link_quality = v;
            lwm2m_data_encode_int(v, d);
            return LWM2M_OBJ_CONTENT;
        }
        case 4:
        case 5: {
            TextList &list = d->id == 4 ? s->ip_addresses : s->router_addresses;
            // The whole list is rebuilt even for one instance, because an id is only known once
            // the APN positions and live calls are.
            list = rebuild_addresses(*s, d->id == 5);
            return encode_list(list, d, riid);
        }
        case 7: return encode_list(class2_entries(*s, true), d, riid);
        case LWM2M_OBJ_CUSTOM_RESOURCE:
            // Without this test an empty list would be answered as content outside carrier mode.
            // Entry 0 is not offered here because it is read through resource 7.
            if (!carrier_mode() || riid == 0) return LWM2M_OBJ_NOT_FOUND;
            return encode_list(class2_entries(*s, false), d, riid);
        case 8:
        case 9:
        case 10: {
            const char *name = d->id == 8 ? "Base Station ID" : d->id == 9 ? "MNC" : "MCC";
            const int v = nas_get_ue_info(name);
            if (v == -1) return LWM2M_OBJ_INTERNAL_ERROR;
            if (d->id == 8) s->cell_id = uint32_t(v);
            else (d->id == 9 ? s->mnc : s->mcc) = uint32_t(v);
            // The cell id is encoded from the widened field so that a large id does not come out
            // negative; MNC and MCC are encoded from the int itself.
            lwm2m_data_encode_int(d->id == 8 ? s->cell_id : v, d);
            return LWM2M_OBJ_CONTENT;
        }
        default: return LWM2M_OBJ_NOT_FOUND;
    }
}

std::vector<uint16_t> read_list(const conn_m_state_t &s) {
    // Decides what exists for both read and discover, so the two agree on when 7 and 30000 are
    // present.
    std::vector<uint16_t> ids(std::begin(kBaseList), std::end(kBaseList));
    if (!class2_entries(s, true).empty()) ids.push_back(7);
    if (carrier_mode() && !class2_entries(s, false).empty()) ids.push_back(LWM2M_OBJ_CUSTOM_RESOURCE);
    return ids;
}

uint8_t prv_read(uint16_t instance_id, int *count, lwm2m_data_t **data, lwm2m_object_t *object) {
    conn_m_state_t *s = state_of(object, instance_id);
    if (s == nullptr) return LWM2M_OBJ_NOT_FOUND;
    if (count == nullptr || data == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    // Must be taken before lwm2m_obj_read_list, which receives count and may change it. A count of
    // 0 means the whole instance is read, so each multiple resource is encoded in full and the
    // call's instance id is not used.
    const uint16_t riid = *count == 0 ? uint16_t(LWM2M_OBJ_ALL_INSTANCES) : lwm2m_obj_server_call().resource_instance_id;
    const std::vector<uint16_t> ids = read_list(*s);
    uint8_t rc = lwm2m_obj_read_list(count, data, ids.data(), ids.size());
    // Stops at the first resource that fails and returns its code, so one missing modem value
    // decides the answer to a whole-instance read.
    for (int k = 0; k < *count && rc == LWM2M_OBJ_CONTENT; k++) rc = prv_set_value(s, &(*data)[k], riid);
    return rc;
}

uint8_t prv_discover(uint16_t instance_id, int *count, lwm2m_data_t **data, lwm2m_object_t *object) {
    conn_m_state_t *s = state_of(object, instance_id);
    if (s == nullptr) return LWM2M_OBJ_NOT_FOUND;
    if (count == nullptr || data == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    const std::vector<uint16_t> ids = read_list(*s);
    // With nothing named, the list itself is the answer. Otherwise each named id is only checked
    // for presence; no value is fetched from the modem.
    if (*count == 0) return lwm2m_obj_read_list(count, data, ids.data(), ids.size());
    for (int k = 0; k < *count; k++) {
        bool known = false;
        for (uint16_t r : ids) known = known || r == (*data)[k].id;
        if (!known) return LWM2M_OBJ_NOT_FOUND;
    }
    return LWM2M_OBJ_CONTENT;
}

// Accepts a text only if it fits with its terminator. An embedded NUL is refused because the names
// are later handled as C strings and would be cut there. On failure the output may already have
// been overwritten.
bool decode_text(const lwm2m_data_t &d, std::string *out) {
    if (d.type != LWM2M_TYPE_STRING && d.type != LWM2M_TYPE_OPAQUE) return false;
    if (d.value.buffer.length > kTextMax) return false;
    out->assign(reinterpret_cast<const char *>(d.value.buffer.data), d.value.buffer.length);
    return out->find('\0') == std::string::npos;
}

// One carrier entry renamed: its old name in the class's old slot, the new
// one in its new slot, and the client told.
void apply_rename(uint16_t id, const std::string &old_name, const std::string &new_name, uint32_t *signals) {
    // Slot 0 is null because entry 0 never gets here: write_carrier turns it away first.
    static const char *const kLog[kCarrierIds] = {nullptr, "Class 3 APN name is changed", "Class 6 APN name is changed",
                                                 "Class 7 APN name is changed"};
    // Entry 2 (class 6) gives slot 1, so its new name goes to apn_change_names[1] and its old one
    // to [4].
    const int slot = id - 1;
    strncpy(apn_change_names[3 + slot], old_name.c_str(), kTextMax);
    // strncpy adds no terminator when the name fills the limit, so it is set by hand.
    apn_change_names[3 + slot][kTextMax] = '\0';
    strncpy(apn_change_names[slot], new_name.c_str(), kTextMax);
    apn_change_names[slot][kTextMax] = '\0';
    LWM2M_LOG_INFO("%s", kLog[id]);
    *signals |= kClassSignal[id];
}

// Resource 30000: one instance, or the whole list (an update renames the
// named entries; a replace takes the children as the new list, entry 0
// kept). Nothing changes unless every child is valid.
uint8_t write_carrier(conn_m_state_t *s, const lwm2m_data_t &d, uint16_t riid, uint8_t method, uint32_t *signals) {
    // Edits go to a copy. The live map keeps the old names for apply_rename and stays untouched
    // when a child is refused.
    TextList next = s->carrier_apns;
    std::vector<std::pair<uint16_t, std::string>> writes;
    std::string text;
    if (riid != LWM2M_OBJ_ALL_INSTANCES) {
        LWM2M_LOG_INFO("Write on  %d Resource Instance ID", int(riid));
        if (riid == 0) return LWM2M_OBJ_NOT_FOUND;
        // An update of one instance can rename an existing entry but not add a missing one.
        if (riid >= kCarrierIds || next.count(riid) == 0) return LWM2M_OBJ_INTERNAL_ERROR;
        if (!decode_text(d, &text)) return LWM2M_OBJ_BAD_REQUEST;
        writes.emplace_back(riid, text);
    } else {
        if (d.type != LWM2M_TYPE_MULTIPLE_RESOURCE || d.value.children.count == 0) return LWM2M_OBJ_BAD_REQUEST;
        // Method 3 is the replace; create passes 2, so a new instance keeps its default names
        // except where the data renames them.
        const bool replace = method == 3;
        // A replace that carries only child 2 leaves entries 0 and 2, and drops 1 and 3.
        if (replace)
            for (auto it = next.begin(); it != next.end();) it = it->first == 0 ? std::next(it) : next.erase(it);
        for (uint32_t k = 0; k < d.value.children.count; k++) {
            const lwm2m_data_t &c = d.value.children.array[k];
            if (c.id == 0) return LWM2M_OBJ_NOT_ALLOWED;
            // A replace may bring in any id from 1 to 3, while an update must name an entry
            // already there.
            if (c.id >= kCarrierIds || (!replace && next.count(c.id) == 0)) return LWM2M_OBJ_INTERNAL_ERROR;
            if (!decode_text(c, &text)) return LWM2M_OBJ_BAD_REQUEST;
            writes.emplace_back(c.id, text);
        }
    }
    // Reached only once each child has been checked. An entry that did not exist before is
    // announced with an empty old name. If an id comes twice, the later text wins.
    for (const auto &[id, name] : writes) {
        auto old = s->carrier_apns.find(id);
        apply_rename(id, old == s->carrier_apns.end() ? std::string() : old->second, name, signals);
        next[id] = name;
    }
    s->carrier_apns = std::move(next);
    return LWM2M_OBJ_CHANGED;
}

uint8_t prv_conn_m_write_resources(conn_m_state_t *s, int count, const lwm2m_data_t *data, uint16_t riid, uint8_t method) {
    uint32_t signals = 0;
    for (int k = 0; k < count; k++) {
        const lwm2m_data_t &d = data[k];
        if (d.id != LWM2M_OBJ_CUSTOM_RESOURCE) {
            const uint8_t refused = lwm2m_obj_refuse_alone(count, classify(d.id, nullptr));
            if (refused != 0) return refused;
            continue;
        }
        const uint8_t rc = write_carrier(s, d, riid, method, &signals);
        if (rc != LWM2M_OBJ_CHANGED) return rc;
    }
    // Sent once for all changed classes, after the names and the map are in place, so the client
    // thread finds them when it handles the signal.
    if (signals != 0) lwm2m_client_signal(signals);
    return LWM2M_OBJ_CHANGED;
}

uint8_t prv_write_conn_m(uint16_t instance_id, int count, lwm2m_data_t *data, lwm2m_object_t *object) {
    if (object == nullptr) return LWM2M_OBJ_INTERNAL_ERROR;
    if (instance_id != 0) return LWM2M_OBJ_NOT_FOUND;
    conn_m_state_t *s = state_of(object, instance_id);
    if (s == nullptr) return LWM2M_OBJ_NOT_FOUND;
    const lwm2m_obj_call_t call = lwm2m_obj_server_call();
    // prv_conn_m_create_write_check: the create/write check is this call with the object's classifier.
    const uint8_t check = lwm2m_obj_create_write_check(count, data, call.internal, classify, nullptr);
    if (check != LWM2M_OBJ_CHANGED) {
        LWM2M_LOG_ERROR("LWM2M_LOG :Write operation failed due to write on Readable resource. ");
        return check;
    }
    const uint8_t rc = prv_conn_m_write_resources(s, count, data, call.resource_instance_id, call.method);
    // Only an accepted write is stored. A failed store is logged there and does not change the
    // answer to the server.
    if (rc == LWM2M_OBJ_CHANGED) store_conn_mon_persistent_info(s);
    return rc;
}

uint8_t prv_conn_mon_create(uint16_t instance_id, int count, lwm2m_data_t *data, lwm2m_object_t *object) {
    // Only logs; the refusal itself is left to lwm2m_obj_single_create_check.
    if (object != nullptr && object->instanceList != nullptr) LWM2M_LOG_ERROR("Connectivity Monitoring object instance exist");
    const lwm2m_obj_call_t call = lwm2m_obj_server_call();
    const uint8_t check = lwm2m_obj_single_create_check(object, count, data, call.internal, kMandatory,
                                                        std::size(kMandatory), classify, nullptr);
    if (check != LWM2M_OBJ_CHANGED) return check;
    conn_m_state_t *s = new_state();
    if (s == nullptr || instance_id != 0) {
        delete s;
        return s == nullptr ? LWM2M_OBJ_INTERNAL_ERROR : LWM2M_OBJ_BAD_REQUEST;
    }
    if (carrier_mode()) {
        for (int k = 0; k < count; k++) {
            if (data[k].id != LWM2M_OBJ_CUSTOM_RESOURCE) continue;
            // Collected because write_carrier needs somewhere to put them, but not sent: a create
            // raises no client signal.
            uint32_t signals = 0;
            if (write_carrier(s, data[k], LWM2M_OBJ_ALL_INSTANCES, 2, &signals) != LWM2M_OBJ_CHANGED) {
                delete s;
                return LWM2M_OBJ_BAD_REQUEST;
            }
        }
    }
    // Linked only after the steps that can refuse the data, so those paths just free the state and
    // leave the object as it was.
    if (lwm2m_obj_single_link(object) != 0) {
        delete s;
        return LWM2M_OBJ_INTERNAL_ERROR;
    }
    // From here the object owns the state. The marker goes last, so a failed create leaves the
    // deleted condition in force for the next start.
    object->objData = s;
    lwm2m_obj_marker_remove(kMarkerFile);
    return LWM2M_OBJ_CREATED;
}

uint8_t prv_conn_mon_delete(uint16_t instance_id, lwm2m_object_t *object) {
    const lwm2m_obj_call_t call = lwm2m_obj_server_call();
    return lwm2m_obj_single_delete(object, instance_id, &call, kMarkerFile, release_state);
}

}  // namespace

extern "C" {

int lwm2m_conn_mon_record_decode(const uint8_t *record, size_t length, char out[4][LWM2M_CONN_MON_TEXT]) {
    // Only a record of the exact size is taken; a shorter or longer one is refused whole.
    if (record == nullptr || out == nullptr || length != LWM2M_CONN_MON_RECORD) return -1;
    for (int k = 0; k < 4; k++) {
        // Entry k starts at k * LWM2M_CONN_MON_TEXT. The last byte of each field is not copied but
        // set to NUL, so a field stored without a terminator still gives a bounded string.
        memcpy(out[k], record + k * LWM2M_CONN_MON_TEXT, kTextMax);
        out[k][kTextMax] = '\0';
    }
    return 0;
}

int store_conn_mon_persistent_info(void *state) {
    const auto *s = static_cast<const conn_m_state_t *>(state);
    if (s == nullptr) return -1;
    // Zeroed first, so an absent entry is stored as an empty text, which lwm2m_conn_mon_obj_load
    // reads back as absent.
    uint8_t record[LWM2M_CONN_MON_RECORD] = {};
    for (const auto &[id, name] : s->carrier_apns)
        if (id < 4) memcpy(record + id * LWM2M_CONN_MON_TEXT, name.data(), std::min(name.size(), kTextMax));
    const int fd = efs_open(kStateFile, EFS_O_WRONLY | EFS_O_CREAT, 0644);
    // The file is not truncated on open; the record always has the same size, so a full write
    // covers the old one. A short write counts as a failure.
    const bool ok = fd >= 0 && efs_write(fd, record, sizeof record) == int32_t(sizeof record);
    if (fd >= 0) efs_close(fd);
    if (!ok) {
        LWM2M_LOG_ERROR("failed to store persistent value of connectivity monitoring instance ");
        return -1;
    }
    return 0;
}

int load_conn_mon_persistent_info(lwm2m_context_t *context) {
    if (context == nullptr) return -1;
    auto *o = reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(context->object_list, kObjectId));
    if (lwm2m_conn_mon_obj_load(o) != 0) return -1;
    const auto *s = static_cast<const conn_m_state_t *>(o->objData);
    // The calls of classes 2 and 3 use the names kept; the records as
    // configured take them too, since every data call's start makes the
    // records in use again from those.
    for (carrier_apn_cfg_t *list : {context->carrier_apn_cfg_list, context->factory_apn_cfg_list})
        for (carrier_apn_cfg_t *r = list; r != nullptr; r = r->next) {
            // Entry ids run from 0 to 3, so 0xFFFF is never found and records of other classes
            // keep their configured names.
            const uint16_t id = r->apn_class == 2 ? 0 : r->apn_class == 3 ? 1 : 0xFFFF;
            auto it = s->carrier_apns.find(id);
            if (it == s->carrier_apns.end()) continue;
            strncpy(r->apn_name, it->second.c_str(), sizeof r->apn_name - 1);
            r->apn_name[sizeof r->apn_name - 1] = '\0';
        }
    return 0;
}

int lwm2m_conn_mon_obj_load(lwm2m_object_t *object) {
    conn_m_state_t *s = state_of(object, 0);
    if (s == nullptr) return -1;
    uint8_t record[LWM2M_CONN_MON_RECORD] = {};
    const int fd = efs_open(kStateFile, EFS_O_RDONLY, 0);
    // A missing file gives -1 and a short one too few bytes; either way the function fails before
    // the names are touched.
    const int32_t n = fd >= 0 ? efs_read(fd, record, sizeof record) : -1;
    if (fd >= 0) efs_close(fd);
    char texts[4][LWM2M_CONN_MON_TEXT];
    if (n < 0 || lwm2m_conn_mon_record_decode(record, size_t(n), texts) != 0) {
        LWM2M_LOG_ERROR("failed to open connectivity monitoring persistence file");
        return -1;
    }
    // The record replaces the names outright, defaults from new_state included: a class stored
    // empty has no entry afterwards.
    s->carrier_apns.clear();
    for (uint16_t k = 0; k < 4; k++)
        if (texts[k][0] != '\0') s->carrier_apns[k] = texts[k];
    return 0;
}

lwm2m_object_t *get_object_conn_m(void) {
    auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
    if (o == nullptr) return nullptr;
    o->objID = kObjectId;
    o->read_op = prv_read;
    o->discover_op = prv_discover;
    o->create_op = prv_conn_mon_create;
    o->delete_op = prv_conn_mon_delete;
    // Outside carrier mode the write operation stays null from the zeroed allocation.
    if (carrier_mode()) o->write_op = prv_write_conn_m;
    if (lwm2m_obj_marker_exists(kMarkerFile)) return o;
    conn_m_state_t *s = new_state();
    // The link is tried only if the state was made. On either failure both are freed and the
    // caller gets null.
    if (s == nullptr || lwm2m_obj_single_link(o) != 0) {
        delete s;
        lwm2m_free(o);
        return nullptr;
    }
    o->objData = s;
    return o;
}

int lwm2m_conn_mon_add_apn(lwm2m_object_t *object, uint8_t apn_class, const char *name) {
    conn_m_state_t *s = state_of(object, 0);
    if (s == nullptr || name == nullptr) return -1;
    // Cuts an overlong name to the limit instead of refusing it, and reads no further than that.
    const std::string text(name, strnlen(name, kTextMax));
    if (carrier_mode()) {
        const int id = apn_class == 2 ? 0 : apn_class == 3 ? 1 : apn_class == 6 ? 2 : apn_class == 7 ? 3 : -1;
        // A class without a carrier entry is skipped and still counts as success, so callers can
        // pass on a whole configuration list.
        if (id < 0) return 0;
        LWM2M_LOG_INFO("LWM2M_LOG: apn name %s apn_class %d", text.c_str(), int(apn_class));
        s->carrier_apns[uint16_t(id)] = text;
        return 0;
    }
    // A repeated name keeps its first position. This keeps its address ids stable and its calls
    // from being listed twice.
    for (const auto &a : s->apns)
        if (a == text) return 0;
    s->apns.push_back(text);
    return 0;
}

lwm2m_object_t *conn_m_of(lwm2m_context_t *context) {
    return context == nullptr ? nullptr
                              : reinterpret_cast<lwm2m_object_t *>(LWM2M_LIST_FIND(context->object_list, kObjectId));
}

int conn_mon_refresh_network_bearer(lwm2m_context_t *context) {
    conn_m_state_t *s = state_of(conn_m_of(context), 0);
    // Fails only when there is no instance; if the modem query fails, the old bearer stays and 0
    // is returned.
    return s == nullptr ? -1 : (refresh_bearer(s), 0);
}

int populate_carrier_apn_info_to_conn_m_obj(lwm2m_context_t *context) {
    lwm2m_object_t *o = conn_m_of(context);
    // Also covers a null context, which conn_m_of turns into a null object, so the context can be
    // used below.
    if (state_of(o, 0) == nullptr) return -1;
    LWM2M_LOG_INFO("LWM2M_LOG: carrier_apn Not NULL");
    for (carrier_apn_cfg_t *r = context->carrier_apn_cfg_list; r != nullptr; r = r->next)
        lwm2m_conn_mon_add_apn(o, r->apn_class, r->apn_name);
    return 0;
}

int update_carrier_apn_info_to_conn_m_obj(lwm2m_context_t *context) {
    lwm2m_object_t *o = conn_m_of(context);
    conn_m_state_t *s = state_of(o, 0);
    if (s == nullptr) return -1;
    // The list is made again for the calls about to start: the bootstrap
    // APN as configured first, then every APN the calls use.
    s->apns.clear();
    for (const carrier_apn_cfg_t *r = context->factory_apn_cfg_list; r != nullptr; r = r->next)
        if (r->bootstrap_apn) {
            lwm2m_conn_mon_add_apn(o, r->apn_class, r->apn_name);
            // Only the first bootstrap record counts. Outside carrier mode it takes position 0, so
            // its addresses get ids 0 to 2, and meeting its name again below does not move it.
            break;
        }
    if (context->carrier_apn_cfg_list == nullptr) return -1;
    LWM2M_LOG_INFO("LWM2M_LOG: carrier_apn Not NULL");
    for (const carrier_apn_cfg_t *r = context->carrier_apn_cfg_list; r != nullptr; r = r->next)
        lwm2m_conn_mon_add_apn(o, r->apn_class, r->apn_name);
    return 0;
}

// The monitoring values an application sets (2, 3, 4, 5 and 8); only in
// carrier mode, where the object is writable at all.
uint8_t connectivity_moni_change(lwm2m_object_t *object, uint16_t instance_id, int count, lwm2m_data_t *data) {
    conn_m_state_t *s = state_of(object, instance_id);
    if (s == nullptr || (count > 0 && data == nullptr)) return LWM2M_OBJ_INTERNAL_ERROR;
    if (!carrier_mode()) return LWM2M_OBJ_NOT_ALLOWED;
    for (int k = 0; k < count; k++) {
        const lwm2m_data_t &d = data[k];
        int64_t v = 0;
        std::string text;
        switch (d.id) {
            case 2:
            case 3:
                // The range is checked on the 64-bit value, before narrowing could change it.
                if (lwm2m_data_decode_int(&d, &v) != 1 || v < INT32_MIN || v > INT32_MAX) return LWM2M_OBJ_BAD_REQUEST;
                (d.id == 2 ? s->signal_strength : s->link_quality) = int32_t(v);
                break;
            case 8:
                if (lwm2m_data_decode_int(&d, &v) != 1) return LWM2M_OBJ_BAD_REQUEST;
                s->cell_id = v;
                break;
            case 4:
            case 5:
                // Up to 71 bytes are accepted but at most 64 are kept: a text of 70 loses its last
                // 6, and one of 72 is refused.
                if (d.type != LWM2M_TYPE_STRING || d.value.buffer.length > 71) return LWM2M_OBJ_BAD_REQUEST;
                text.assign(reinterpret_cast<const char *>(d.value.buffer.data),
                            std::min<size_t>(d.value.buffer.length, 64));
                (d.id == 4 ? s->ip_addresses : s->router_addresses)[0] = text;
                break;
            default: return LWM2M_OBJ_NOT_ALLOWED;
        }
    }
    return LWM2M_OBJ_CHANGED;
}

void lwm2m_conn_m_obj_clean(lwm2m_object_t *object) {
    if (object == nullptr) return;
    release_state(object->objData);
    // Both pointers are cleared so that later lookups find no instance. The object itself is not
    // freed here.
    object->objData = nullptr;
    LWM2M_LIST_FREE(object->instanceList);
    object->instanceList = nullptr;
}

}  // extern "C"
