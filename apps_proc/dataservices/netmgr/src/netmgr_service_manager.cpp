// netmgr_service_manager: the network manager's service interface: handles,
// call parameters, the start and stop of a handle's call and the queries on it.
// Each operation runs on the caller's thread under the global mutex (and the
// link's, for one on a call).
#include <string.h>
#include <strings.h>

#include "msg.h"
#include "netmgr_call.h"
#include "netmgr_platform.h"
#include "netmgr_zvmi_dp.h"
#include "netmgr_zvmi_nipd.h"
#include "netmgr_zvmi_wds.h"

// Keeps a table of client handles and turns requests on them into calls on a link. A client draws
// a handle, fills the start request kept in its store, starts the call, which attaches a link
// info, and later queries, stops and releases it. Op finds the slot and holds the locks for the
// length of one operation; its ok(), on_link() and up() checks are increasingly strict, and each
// operation picks the one it needs. The slot's link_info and link_id are separate: a handle can
// have a link info while no valid link is attached yet. The bearer mappings at file level are pure
// table lookups.
MSG_SSID_REGISTER(MSG_SSID_DS);

namespace {

constexpr uint32_t kHandleDraws = 16;   // draws before get-handle gives up
// The limit for user name and password. set_text adds a terminator, so their fields need one byte
// more than this.
constexpr uint32_t kTextMax = 127;
constexpr uint32_t kStatsMask = 963;
// What a family's end reason holds until one is recorded. It differs from the type 255 that
// netmgr_service_get_call_end_reason leaves after a failed query.
constexpr netmgr_reason kNoReason = {0xFFFE, 0xFFFFFFFFu};
constexpr uint32_t kTechCdma = 0x8001;
constexpr uint32_t kTechUmts = 0x8004;

// For %p in log messages only; a handle is a number, not an address.
void *hp(uint32_t handle) { return reinterpret_cast<void *>(uintptr_t(handle)); }

// The caller must hold the global mutex. Handle 0 never matches, and the returned pointer leads
// into the fixed table.
netmgr_store_slot *find_slot(uint32_t handle) {
    if (handle == 0) return nullptr;
    for (netmgr_store_slot &s : netmgr_g.store)
        if (s.in_use && s.store != nullptr && netmgr_store_of(s)->handle == handle) return &s;
    return nullptr;
}

// One service operation: the initialised check, the global mutex and the
// handle's slot; then, for an operation on a call, the link's mutex.
class Op {
public:
    Op(uint32_t handle, bool args_ok) : handle_(handle) {
        if (!netmgr_g.initialized) {
            MSG_LOG(MSG_LVL_ERROR, "Net manager module is not initialized yet");
            return;
        }
        // Set only once the module is initialised; the destructor relies on that to know whether
        // there is a mutex to release.
        global_ = netmgr_g.mutex.get();
        netmgr_mutex_lock(global_);
        // Bad arguments and an unknown handle end the same way, with ok() false. The global mutex
        // is still held until the object goes out of scope.
        slot_ = args_ok ? find_slot(handle) : nullptr;
        if (slot_ == nullptr) MSG_LOG(MSG_LVL_ERROR, "Invalid params, netmgr_hndl[%p]", hp(handle));
    }
    ~Op() {
        // The link's mutex goes first, the reverse of locking. Neither pointer leads into the
        // store slot, so this works after the operation has freed its own slot.
        if (link_ != nullptr) netmgr_mutex_unlock(link_);
        if (global_ != nullptr) netmgr_mutex_unlock(global_);
    }
    Op(const Op &) = delete;
    Op &operator=(const Op &) = delete;

    bool ok() const { return slot_ != nullptr; }
    netmgr_store_slot &slot() { return *slot_; }
    netmgr_store_info &st() { return *netmgr_store_of(*slot_); }
    // May be null until a start has attached a link info; valid to call only after ok().
    netmgr_link_info *li() { return slot_->link_info; }

    // The handle's call: attached to a valid link, with a link info.
    bool on_link() {
        if (!ok()) return false;
        // Must precede the indexing below, since a detached slot carries -1.
        if (!netmgr_link_valid(slot_->link_id)) {
            MSG_LOG(MSG_LVL_ERROR, "Net manager handle[%p] attached to invalid link id[%d]", hp(handle_), slot_->link_id);
            return false;
        }
        // Locks on the first call only, so a later on_link() or up() in the same operation does
        // not lock again.
        if (link_ == nullptr) {
            link_ = &netmgr_g.links[slot_->link_id].mutex;
            netmgr_mutex_lock(link_);
        }
        if (slot_->link_info == nullptr) {
            MSG_LOG(MSG_LVL_ERROR, "Net manager information stored for link id[%d] is null", slot_->link_id);
            return false;
        }
        return true;
    }
    // ... and up on IPv4 or IPv6.
    bool up() {
        // Looks at the two IP families only, so a purely non-IP call does not pass; operations
        // that serve non-IP use on_link() instead.
        if (!on_link()) return false;
        const netmgr_link_info *l = slot_->link_info;
        if (l->state[NETMGR_FAMILY_V4] != NETMGR_STATE_UP && l->state[NETMGR_FAMILY_V6] != NETMGR_STATE_UP) {
            MSG_LOG(MSG_LVL_ERROR, "Net manager data call is not connected for link id[%d]", slot_->link_id);
            return false;
        }
        return true;
    }
    // The client of the first family that is up.
    zvmi_client_type up_client() {
        // Takes families in index order and skips one without a client: with IPv4 up but its
        // client 0, an IPv6 family that is up supplies the client. Non-IP is included. Call
        // on_link() first, as the link info is read unchecked.
        for (int32_t f = 0; f < NETMGR_FAMILIES; ++f)
            if (li()->state[f] == NETMGR_STATE_UP && li()->wds[f] != 0) return li()->wds[f];
        MSG_LOG(MSG_LVL_ERROR, "Net manager WDS handles for link id[%d] are invalid", slot_->link_id);
        return 0;
    }

private:
    uint32_t handle_;
    zvrt_mutex *global_ = nullptr;
    zvrt_mutex *link_ = nullptr;
    netmgr_store_slot *slot_ = nullptr;
};

bool handle_taken(uint32_t h) { return find_slot(h) != nullptr; }

// A non-zero handle no slot holds, from the secure world's random source;
// false when the source fails or every draw of the bounded few is taken.
bool draw_handle(uint32_t *out) {
    // The caller must hold the global mutex until the handle is stored, or two clients could be
    // given the same number.
    const netmgr_iface_ops *ops = netmgr_iface();
    if (ops == nullptr || ops->random_u32 == nullptr) return false;
    for (uint32_t i = 0; i < kHandleDraws; ++i) {
        uint32_t h = 0;
        if (ops->random_u32(&h) != 0) {
            MSG_LOG(MSG_LVL_ERROR, "Secure random draw for a handle failed");
            return false;
        }
        // Zero is rejected because find_slot treats it as no handle.
        if (h != 0 && !handle_taken(h)) {
            *out = h;
            return true;
        }
    }
    MSG_LOG(MSG_LVL_ERROR, "No free handle after %u draws", kHandleDraws);
    return false;
}

// A text parameter: 1..max bytes, copied up to its length or its end and
// terminated.
bool set_text(const netmgr_call_param *p, uint32_t max, char *dst, uint8_t *valid) {
    // num is the length offered, not the length stored: five bytes holding "abc", a NUL and one
    // more are stored as "abc". dst must have room for max + 1 bytes.
    if (p->buf == nullptr || p->num < 1 || uint32_t(p->num) > max) return false;
    const size_t n = strnlen(p->buf, size_t(p->num));
    memcpy(dst, p->buf, n);
    dst[n] = '\0';
    *valid = 1;
    return true;
}

// Does nothing while any family still has a call_mode bit. The memory is freed only if the call
// layer agreed to the release by returning 0.
void release_unused(netmgr_store_slot &s) {
    netmgr_link_info *li = s.link_info;
    if (li == nullptr || li->call_mode != 0) return;
    if (netmgr_call_release_link_info(s.link_id, li) == 0) NETMGR_FREE(li);
}

int stop_call(Op &op) {
    netmgr_store_info &st = op.st();
    netmgr_link_info *li = op.li();
    if (li == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Net manager handle[%p] attached to invalid link id[%d]", hp(st.handle), op.slot().link_id);
        return -1;
    }
    // Takes the link's mutex when a link is attached. A start that has no link yet is stopped
    // under the global mutex alone.
    if (netmgr_link_valid(op.slot().link_id)) op.on_link();
    const int32_t cf = st.call_family;
    int rc = 0;
    static const char *const kFail[NETMGR_FAMILIES] = {"Failed to stop IPv4 data call for link info[%p]",
                                                       "Failed to stop IPv6 data call for link info[%p]",
                                                       "Failed to stop Non IP data call for link info[%p]"};
    // The first failure ends the loop, so for a dual call a failed IPv4 stop leaves IPv6
    // untouched.
    for (int32_t f = 0; f < NETMGR_FAMILIES && rc == 0; ++f) {
        if (!netmgr_call_covers(cf, f)) continue;
        // Cleared before the stop, so a reason from an earlier call is not taken for the end of
        // this one.
        st.reason[f] = kNoReason;
        if (netmgr_call_stop(f, li) != 0) {
            MSG_LOG(MSG_LVL_ERROR, kFail[f], li);
            rc = -1;
        }
    }
    MSG_LOG(MSG_LVL_MED, rc == 0 ? "Call teardown success on Link info %p" : "Call teardown failure on Link info %p", li);
    // Starts aborted before any answer leave nothing behind to wait for.
    if (rc == 0 && !netmgr_link_valid(op.slot().link_id)) release_unused(op.slot());
    return rc;
}

// Looks for a different handle that is attached to a link, has a non-IP call and names the same
// APN. The comparison is case-sensitive, unlike the one in apn_entry.
bool nipd_match_link_up(const netmgr_store_info &st) {
    MSG_LOG(MSG_LVL_LOW, "netmgr_nipd_is_match_link_up() in");
    for (const netmgr_store_slot &s : netmgr_g.store) {
        if (!s.in_use || !netmgr_link_valid(s.link_id) || s.link_info == nullptr || s.store == nullptr) continue;
        if (netmgr_store_of(s) == &st || !(s.link_info->call_mode & NETMGR_CALL_MODE_NONIP)) continue;
        if (strcmp(netmgr_store_of(s)->req.apn, st.req.apn) == 0) return true;
    }
    return false;
}

void add(netmgr_pkt_stats *t, const netmgr_pkt_stats &s) {
    t->pkts_tx += s.pkts_tx;
    t->pkts_rx += s.pkts_rx;
    t->bytes_tx += s.bytes_tx;
    t->bytes_rx += s.bytes_rx;
    t->pkts_dropped_tx += s.pkts_dropped_tx;
    t->pkts_dropped_rx += s.pkts_dropped_rx;
}

void add_modem(netmgr_pkt_stats *t, int32_t link, zvmi_client_type h, const char *fam, uint32_t handle) {
    wds_get_pkt_stats_resp_v01 r{};
    // Without a client or an answer the totals stay as they are, and the caller still reports what
    // the other sources gave.
    if (h == 0 || netmgr_wds_get_pkt_stats(link, h, kStatsMask, &r) != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Failed to get %s packet stats for netmgr_hndl[%p] and link id[%d]", fam, hp(handle), link);
        return;
    }
    // A counter the modem did not mark valid adds zero instead of whatever the field holds.
    t->pkts_tx += r.tx_pkts_valid ? r.tx_pkts : 0;
    t->pkts_rx += r.rx_pkts_valid ? r.rx_pkts : 0;
    t->bytes_tx += r.tx_bytes_valid ? r.tx_bytes : 0;
    t->bytes_rx += r.rx_bytes_valid ? r.rx_bytes : 0;
    t->pkts_dropped_tx += r.tx_dropped_valid ? r.tx_dropped : 0;
    t->pkts_dropped_rx += r.rx_dropped_valid ? r.rx_dropped : 0;
}

// Ignores case in the APN name. With any_link the first entry in list order wins and link is not
// looked at.
netmgr_apn_entry *apn_entry(const char *apn, int32_t link, bool any_link) {
    for (netmgr_apn_entry *e = netmgr_g.apn_list; e != nullptr; e = e->next)
        if (strcasecmp(e->apn, apn) == 0 && (any_link || e->link_id == link)) return e;
    return nullptr;
}

}  // namespace

// Bearer technology rows.
uint8_t netmgr_bearer_from_ex(const wds_bearer_ex_v01 &b) {
    // The technology selects the group of RAT values, and 0 is the answer for anything without a
    // row.
    if (b.technology == 0) {
        switch (b.rat) {
        case 1: {
            // The order of the tests is the priority. A mask of 0xE gives 15 because 0x8 is tested
            // first; 0x6 gives 17, and would give 12 if the single-bit test for 0x4 came before
            // the pair. With none of these bits set the answer is 9.
            const uint64_t m = b.so_mask;
            if (m & 0x8) return 15;
            if (m & 0x10) return 16;
            if (m & 0x20) return 18;
            if (m & 0x40) return 17;
            if ((m & 0x6) == 0x6) return 17;
            if (m & 0x4) return 12;
            if (m & 0x2) return 11;
            return 9;
        }
        case 2:
            // Again the first match wins: 0x180 gives 13, not 10. A mask with none of the three
            // bits gives 0 without a log entry.
            if (b.so_mask & 0x100) return 13;
            if (b.so_mask & 0x80) return 10;
            if (b.so_mask & 0x200) return 20;
            return 0;
        case 3: return 14;
        case 4: return 19;
        case 5: return 21;
        default: MSG_LOG(MSG_LVL_ERROR, "Unknown 3GPP RAT mask[0x%x]", b.rat); return 0;
        }
    }
    if (b.technology == 1) {
        switch (b.rat) {
        case 101: return 1;
        case 102: return 7;
        case 103: return 5;
        case 104: return 8;
        default: MSG_LOG(MSG_LVL_ERROR, "Unknown 3GPP2 RAT mask[0x%x]", b.rat); return 0;
        }
    }
    return 0;
}

uint8_t netmgr_bearer_from_legacy(const wds_bearer_v01 &b) {
    if (b.network != 1) return 0;
    // The RAT mask is compared as a whole, not bit by bit, so a combination such as 6 falls to the
    // default and gives 0.
    switch (b.rat_mask) {
    case 1: return 1;
    case 2: return 2;
    case 4: return b.so_mask == 8 ? 5 : 3;
    // An exact comparison too: a service option mask of 8 or 32 gives 5, but 40, which has both
    // bits, gives 4.
    case 8: return b.so_mask == 8 || b.so_mask == 32 ? 5 : 4;
    case 16: return 5;
    case 32: return 6;
    default: MSG_LOG(MSG_LVL_ERROR, "Unknown CDMA RAT mask[0x%x]", b.rat_mask); return 0;
    }
}

// Null until a table has been set, which is why callers test both the table and the entry they
// need.
const netmgr_iface_ops *netmgr_iface(void) { return netmgr_g.iface_ops; }

extern "C" {

// Only the pointer is kept, so the table must stay valid for as long as it is installed.
void netmgr_set_iface_ops(const netmgr_iface_ops *ops) { netmgr_g.iface_ops = ops; }

int netmgr_service_get_data_srvc_hndl(dss_netctrl_client *client, uint32_t *handle) {
    if (!netmgr_g.initialized) {
        MSG_LOG(MSG_LVL_ERROR, "Net manager module is not initialized yet");
        return -1;
    }
    if (client == nullptr || handle == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid params, netmgr_hndl[%p]", handle);
        return -1;
    }
    // Op cannot be used here because there is no handle to look up yet. The lock covers both the
    // search for a slot and the draw, so neither can be taken in between.
    zvrt::MutexGuard lock(netmgr_g.mutex.get());
    auto *st = static_cast<netmgr_store_info *>(NETMGR_MALLOC(sizeof(netmgr_store_info)));
    if (st == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Net manager store object allocation failed.");
        return -1;
    }
    memset(st, 0, sizeof *st);
    MSG_LOG(MSG_LVL_LOW, "Net manager store object allocation successful.");
    netmgr_store_slot *free_slot = nullptr;
    for (int i = 0; i < NETMGR_MAX_HANDLES && free_slot == nullptr; ++i) {
        if (netmgr_g.store[i].in_use) continue;
        free_slot = &netmgr_g.store[i];
        MSG_LOG(MSG_LVL_LOW, "Found an un-used store table index[%d] for store info[%p]", i, st);
    }
    uint32_t h = 0;
    if (free_slot == nullptr) MSG_LOG(MSG_LVL_ERROR, "Couldn't find a free store table slot.");
    // No random number is drawn when the table is full. On either failure the client has not been
    // touched and stays with the caller.
    if (free_slot == nullptr || !draw_handle(&h)) {
        NETMGR_FREE(st);
        return -1;
    }
    st->handle = h;
    // From here the store holds the client, and netmgr_store_free frees it together with the
    // store.
    st->client = client;
    client->handle = h;
    // The zero fill above would otherwise read as a real reason of type 0 and code 0.
    for (netmgr_reason &r : st->reason) r = kNoReason;
    *free_slot = netmgr_store_slot{1, -1, nullptr, st};
    *handle = h;
    MSG_LOG(MSG_LVL_MED, "DSS netctrl handle[%p] maps to net manager handle[%p]", client, hp(h));
    return 0;
}

int netmgr_service_rel_data_srvc_hndl(uint32_t handle) {
    Op op(handle, true);
    if (!op.ok()) return -1;
    netmgr_link_info *li = op.li();
    // With no call left there is nothing to wait for, so the link info and then the store are
    // released at once.
    if (li == nullptr || li->call_mode == 0) {
        release_unused(op.slot());
        netmgr_store_slot &s = op.slot();
        MSG_LOG(MSG_LVL_MED, "Freeing up net manager store information[%p] located at[%p]", s.store, &s);
        netmgr_store_free(&s);
        return 0;
    }
    if (netmgr_link_valid(op.slot().link_id)) {
        MSG_LOG(MSG_LVL_MED, "Stop or abort any data calls that are in progress or pending");
        // Must be set before the stop: netmgr_notify then drops further events for this handle,
        // and the bring-down recognises the slot as one to free.
        op.st().release_pending = 1;
        // The bring-down that ends the last call frees the store.
        stop_call(op);
    }
    return 0;
}

int netmgr_service_set_data_call_param(uint32_t handle, uint32_t id, const netmgr_call_param *p) {
    // Values only change the stored request, which a later start reads; a call already running is
    // not altered from here.
    Op op(handle, p != nullptr && id >= 1 && id <= 10);
    MSG_LOG(MSG_LVL_LOW, "Set param for netmgr_hndl[%p], identifier[%u]", hp(handle), id);
    if (!op.ok()) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid params, netmgr_hndl[%p], identifier[%u], info[%p]", hp(handle), id, p);
        return -1;
    }
    netmgr_store_info &st = op.st();
    wds_start_req_v01 &r = st.req;
    // num has two roles: the value itself for numeric parameters and the length for text ones.
    const int32_t v = p->num;
    switch (id) {
    case NETMGR_PARAM_PROFILE:
    case NETMGR_PARAM_PROFILE_3GPP2:
        // Both profile identifiers write the same field, so the one set last wins.
        r.profile_valid = 1;
        r.profile = uint8_t(v);
        return 0;
    case NETMGR_PARAM_APN:
        if (!set_text(p, NETMGR_APN_NAME_MAX, r.apn, &r.apn_valid)) {
            MSG_LOG(MSG_LVL_ERROR, "Cannot set APN, invalid length [%d]", v);
            return -1;
        }
        MSG_LOG_SPRINTF(MSG_LVL_MED, "Data call params APN name set to [%s]", r.apn);
        return 0;
    case NETMGR_PARAM_USERNAME:
        if (!set_text(p, kTextMax, r.username, &r.username_valid)) {
            MSG_LOG(MSG_LVL_ERROR, "Cannot set user name, invalid length[%d]", v);
            return -1;
        }
        // Credentials are not logged; their length tells enough.
        MSG_LOG(MSG_LVL_MED, "Data call params user name set, length [%d]", int(strlen(r.username)));
        return 0;
    case NETMGR_PARAM_PASSWORD:
        if (!set_text(p, kTextMax, r.password, &r.password_valid)) {
            MSG_LOG(MSG_LVL_ERROR, "Cannot set Password, invalid length[%d]", v);
            return -1;
        }
        MSG_LOG(MSG_LVL_MED, "Data call params password set, length [%d]", int(strlen(r.password)));
        return 0;
    case NETMGR_PARAM_AUTH:
        if (v < 0 || v > 3) {
            MSG_LOG(MSG_LVL_ERROR, "Invalid authentication type specified [%d]", v);
            return -1;
        }
        r.auth_pref_valid = 1;
        r.auth_pref = uint8_t(v);
        return 0;
    case NETMGR_PARAM_TECH:
        // The raw value is kept in any case; only 1 and 2 are carried into the request.
        st.req_tech = v;
        if (v == 1 || v == 2) {
            r.tech_pref_valid = 1;
            r.tech_pref = uint8_t(v);
        } else {
            MSG_LOG(MSG_LVL_MED, "Received technology [%d] that doesn't match with valid ZVMI tech (using default tech)", v);
        }
        return 0;
    case NETMGR_PARAM_IP_FAMILY:
        if (v != 2 && v != 4 && v != 6 && v != 10) {
            MSG_LOG(MSG_LVL_ERROR, "Invalid IP family specified [%d]", v);
            return -1;
        }
        r.ip_family_valid = 1;
        // The dual value 10 is stored as 8, which the start turns into NETMGR_CALL_DUAL; 2, 4 and
        // 6 are stored unchanged.
        r.ip_family = v == 10 ? 8 : v;
        // Choosing a family drops an earlier extended preference, so a client that wants both must
        // set the extended technology after the family.
        r.ext_tech_pref_valid = 0;
        r.ext_tech_pref = 0;
        return 0;
    case NETMGR_PARAM_EXT_TECH:
        if (v != 1) {
            MSG_LOG(MSG_LVL_ERROR, "Invalid extended technology preference specified [%d]", v);
            return -1;
        }
        r.ext_tech_pref_valid = 1;
        r.ext_tech_pref = NETMGR_EXT_TECH_NONIP;
        return 0;
    case NETMGR_PARAM_MO_EXCEPTION:
        if (v < 0 || v > 2) {
            MSG_LOG(MSG_LVL_ERROR, "Invalid MO exception type identifier[%d] not supported", v);
            return -1;
        }
        st.excp_type = v;
        r.mo_exception_valid = v != 0;
        r.mo_exception = v != 0 ? 1 : 0;
        // Type 2 is an exception carried over non-IP, so it also sets the extended preference;
        // type 1 leaves that preference alone.
        if (v == 2) {
            r.ext_tech_pref_valid = 1;
            r.ext_tech_pref = NETMGR_EXT_TECH_NONIP;
        }
        return 0;
    default:
        return -1;
    }
}

int netmgr_service_start_data_call(uint32_t handle) {
    Op op(handle, true);
    if (!op.ok()) return -1;
    netmgr_store_slot &slot = op.slot();
    netmgr_store_info &st = op.st();
    wds_start_req_v01 &r = st.req;
    // Starting twice is not an error: an attached handle gets 0 and its call goes on unchanged.
    if (netmgr_link_valid(slot.link_id)) {
        MSG_LOG(MSG_LVL_MED, "Link id[%d] already attached the netmgr_hndl[%p], call in progress", slot.link_id, hp(handle));
        return 0;
    }
    // Catches a request in which exception type 2 was set and the extended preference was later
    // given another value.
    if (st.excp_type == 2 && r.mo_exception_valid && r.ext_tech_pref_valid && r.ext_tech_pref != NETMGR_EXT_TECH_NONIP) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid MO exception Non-IP data configuration for netmgr_hndl[%p]", hp(handle));
        return -1;
    }
    // Zero stands for a family that was not set; it is replaced further down, once the link info
    // tells whether the link is non-IP.
    st.call_family = !r.ip_family_valid ? 0 : r.ip_family == 8 ? NETMGR_CALL_DUAL : r.ip_family;
    const bool nonip = (r.ext_tech_pref_valid && r.ext_tech_pref == NETMGR_EXT_TECH_NONIP) ||
                       (r.ip_family_valid && r.ip_family == 2);
    // Tested before a link info is created, so a refusal leaves nothing to undo.
    if (nonip && nipd_match_link_up(st)) {
        MSG_LOG(MSG_LVL_ERROR, "Match NIPD link already up, no further NIPD call allowed");
        return -1;
    }
    // A start may be waiting without a valid link yet. Returning here keeps its link info from
    // being overwritten by a second one.
    if (slot.link_info != nullptr) {
        MSG_LOG(MSG_LVL_MED, "Attached the netmgr_hndl[%p], call in progress", hp(handle));
        return 0;
    }
    netmgr_link_info *li = nullptr;
    if (netmgr_call_create_link_info(0, &st, &li) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Client interface initialization failed");
        MSG_LOG(MSG_LVL_ERROR, "Call bring up failed for netmgr_hndl[%p]", hp(handle));
        return -1;
    }
    // Stored before the call is started, so that release_unused can find the link info through the
    // slot if the start fails.
    slot.link_info = li;
    // The default is also written into the request, so a later start on this handle sees the
    // family as set.
    if (!r.ip_family_valid) {
        r.ip_family_valid = 1;
        if (li->nonip_link) {
            MSG_LOG(MSG_LVL_MED, "IP family not specified, defaulting to Non IP for st_info[%p]", &st);
            r.ip_family = 2;
            st.call_family = NETMGR_CALL_NONIP;
        } else {
            MSG_LOG(MSG_LVL_MED, "IP family not specified, defaulting to IPv4 for st_info[%p]", &st);
            r.ip_family = 4;
            st.call_family = NETMGR_CALL_V4;
        }
    }
    // An extended non-IP preference makes the call non-IP whatever family was set.
    if (li->nonip_link) st.call_family = NETMGR_CALL_NONIP;
    // Forgets the end reasons of an earlier call, for the families this one covers.
    for (int32_t f = 0; f < NETMGR_FAMILIES; ++f)
        if (netmgr_call_covers(st.call_family, f)) st.reason[f] = kNoReason;
    if (netmgr_call_start(&st, 1, li) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "Start network interface failed for IP version[%d]", st.call_family);
        // Frees the link info only if no family got as far as setting its call_mode bit.
        release_unused(slot);
        MSG_LOG(MSG_LVL_ERROR, "Call bring up failed for netmgr_hndl[%p]", hp(handle));
        return -1;
    }
    MSG_LOG(MSG_LVL_MED, "Call bring up success for netmgr_hndl[%p]", hp(handle));
    // Success means that the start was accepted. The connection itself is reported later by an
    // event, when the interface has been configured.
    return 0;
}

int netmgr_service_stop_data_call(uint32_t handle) {
    Op op(handle, true);
    if (!op.ok()) return -1;
    return stop_call(op);
}

int netmgr_service_get_pkt_stats(uint32_t handle, netmgr_pkt_stats *out) {
    Op op(handle, out != nullptr);
    if (!op.ok()) return -1;
    memset(out, 0, sizeof *out);
    netmgr_store_info &st = op.st();
    const int32_t cf = st.call_family;
    // An attached handle gets the modem's live counters plus what the APN's entry for this link
    // holds: 100 packets from the modem and 40 in the entry give 140.
    if (netmgr_link_valid(op.slot().link_id)) {
        // Attached but not up is an error, and the output has already been zeroed by then.
        if (!op.up()) return -1;
        const int32_t link = op.slot().link_id;
        netmgr_apn_entry *e = apn_entry(st.req.apn, link, false);
        if (netmgr_call_covers(cf, NETMGR_FAMILY_V4)) {
            add_modem(out, link, op.li()->wds[0], "IPv4", handle);
            if (e != nullptr) add(out, e->v4);
        }
        if (netmgr_call_covers(cf, NETMGR_FAMILY_V6)) {
            add_modem(out, link, op.li()->wds[1], "IPv6", handle);
            if (e != nullptr) add(out, e->v6);
        }
        MSG_LOG(MSG_LVL_LOW, "link id %d Pkts tx %u Pkts rx %u Bytes tx %llu Bytes rx %llu", link, out->pkts_tx,
                out->pkts_rx, static_cast<unsigned long long>(out->bytes_tx), static_cast<unsigned long long>(out->bytes_rx));
        return 0;
    }
    // The call has ended: what its APN accumulated.
    netmgr_apn_entry *e = apn_entry(st.req.apn, -1, true);
    // After the call only the APN's entry can answer. Both families are added here, whatever
    // family the handle had.
    if (e == nullptr) return -1;
    add(out, e->v4);
    add(out, e->v6);
    return 0;
}

int netmgr_service_reset_pkt_stats(uint32_t handle) {
    Op op(handle, true);
    // Needs a link but not a connected family, unlike reading the counters.
    if (!op.on_link()) return -1;
    netmgr_store_info &st = op.st();
    const int32_t link = op.slot().link_id;
    netmgr_apn_entry *e = apn_entry(st.req.apn, link, false);
    int rc = 0;
    for (int32_t f = 0; f < 2; ++f) {
        if (!netmgr_call_covers(st.call_family, f)) continue;
        if (netmgr_wds_reset_pkt_stats(link, op.li()->wds[f]) != 0) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Failed to reset %s packet stats for netmgr_hndl[%p] and link id[%d]",
                    f == 0 ? "IPV4" : "IPV6", hp(handle), link);
            rc = -1;
            // The APN's stored counts are kept when the modem refused the reset. The other family
            // is still tried, but the result stays -1.
            continue;
        }
        if (e != nullptr) (f == 0 ? e->v4 : e->v6) = netmgr_pkt_stats{};
    }
    return rc;
}

int netmgr_service_get_call_end_reason(uint32_t handle, netmgr_end_reason *reason) {
    // Filled in before the checks, so a caller that ignores a -1 still reads defined values.
    // family is an input and is left alone.
    if (reason != nullptr) {
        reason->type = 255;
        reason->code = 0xFFFFFFFFu;
    }
    Op op(handle, reason != nullptr && reason->family >= 0 && reason->family < NETMGR_FAMILIES);
    if (!op.ok()) return -1;
    // No link is required, because the reason is usually asked for after the call has ended and
    // the handle was detached.
    const netmgr_reason &r = op.st().reason[reason->family];
    reason->type = r.type;
    reason->code = r.code;
    MSG_LOG(MSG_LVL_MED, "Net manager call end reason code/type[%d/%d] on handle[%p] and link id[%d] for IP family[%d]",
            int32_t(r.code), int16_t(r.type), hp(handle), op.slot().link_id, reason->family);
    return 0;
}

int netmgr_service_get_call_tech(uint32_t handle, uint8_t *out) {
    Op op(handle, out != nullptr);
    if (!op.up()) return -1;
    const uint32_t tech = op.li()->call_tech;
    *out = tech == kTechCdma ? 1 : tech == kTechUmts ? 2 : 0;
    // An unknown technology is still a success with 0 as the answer, so callers must look at the
    // value too.
    if (*out == 0) MSG_LOG(MSG_LVL_ERROR, "Unknown data call technology[0x%x] on link id[%d]", tech, op.slot().link_id);
    return 0;
}

int netmgr_service_get_current_data_bearer_tech(uint32_t handle, uint8_t *out) {
    Op op(handle, out != nullptr);
    if (!op.up()) return -1;
    const int32_t link = op.slot().link_id;
    netmgr_link_info *li = op.li();
    // up() has shown that at least one IP family is up, so if IPv4 is not, IPv6 must be.
    const zvmi_client_type h = li->state[0] == NETMGR_STATE_UP ? li->wds[0] : li->wds[1];
    wds_get_bearer_ex_resp_v01 ex{};
    // The older query below is the fallback, used when this one fails or answers without a bearer.
    if (netmgr_wds_get_bearer_tech_ex(link, h, &ex) == 0 && ex.bearer_valid) {
        MSG_LOG(MSG_LVL_MED, "Current bearer extended tech info, technology[0x%x] RAT mask[0x%x] SO mask[%ld]",
                ex.bearer.technology, ex.bearer.rat, long(ex.bearer.so_mask));
        *out = netmgr_bearer_from_ex(ex.bearer);
        return 0;
    }
    wds_get_bearer_resp_v01 lg{};
    if (netmgr_wds_get_bearer_tech(link, h, &lg) != 0 || !lg.bearer_valid) return -1;
    MSG_LOG(MSG_LVL_MED, "Current bearer tech info, current network[0x%x] RAT mask[0x%x] SO mask[0x%x]",
            lg.bearer.network, lg.bearer.rat_mask, lg.bearer.so_mask);
    *out = netmgr_bearer_from_legacy(lg.bearer);
    return 0;
}

int netmgr_service_get_device_name(uint32_t handle, char *buf, uint32_t len) {
    // Buffers of 12 bytes or fewer are refused outright. The name needs only a link info, so it
    // can be read before the call is up.
    Op op(handle, buf != nullptr && len > 12);
    if (!op.ok() || op.li() == nullptr) return -1;
    strncpy(buf, op.li()->iface_name, len - 1);
    // strncpy does not terminate a name that fills the whole space, so the last byte is set here.
    buf[len - 1] = '\0';
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "Device name for link id[%d] is %s", op.slot().link_id, buf);
    return 0;
}

int netmgr_service_get_zvmi_port_name(uint32_t handle, char *buf, uint32_t len) {
    Op op(handle, buf != nullptr && len > 12);
    if (!op.ok() || op.li() == nullptr) return -1;
    // The port name is the interface name, the same text that netmgr_service_get_device_name
    // gives.
    strncpy(buf, op.li()->iface_name, len - 1);
    buf[len - 1] = '\0';
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "Port name for link id[%d] is %s", op.slot().link_id, buf);
    return 0;
}

int netmgr_service_get_ip_addr_count(uint32_t handle, uint32_t *count) {
    Op op(handle, count != nullptr);
    if (!op.up()) return -1;
    const int32_t cf = op.st().call_family;
    *count = 0;
    // Covers IPv4 and IPv6 only, so the count is at most 2.
    for (int32_t f = 0; f < 2; ++f)
        if (netmgr_call_covers(cf, f) && op.li()->addr[f].addr_valid) ++*count;
    return 0;
}

int netmgr_service_get_ip_addr(uint32_t handle, netmgr_addr_info *out, uint32_t count) {
    Op op(handle, out != nullptr && count > 0);
    if (!op.up()) return -1;
    const int32_t cf = op.st().call_family;
    uint32_t n = 0;
    // IPv4 is written before IPv6. With count 1, a dual call that has both addresses yields only
    // the IPv4 one. The number written is not returned; netmgr_service_get_ip_addr_count tells it.
    for (int32_t f = 0; f < 2 && n < count; ++f)
        if (netmgr_call_covers(cf, f) && op.li()->addr[f].addr_valid) out[n++] = op.li()->addr[f];
    return n > 0 ? 0 : -1;
}

int netmgr_service_get_ip_addr_per_family(uint32_t handle, netmgr_addr_info *out, uint32_t family) {
    Op op(handle, out != nullptr && (family == 4 || family == 6));
    if (!op.up()) return -1;
    // Goes by the link's address record alone and does not compare the family with the handle's
    // own call family.
    const netmgr_addr_info &a = op.li()->addr[family == 4 ? 0 : 1];
    if (!a.addr_valid) {
        MSG_LOG(MSG_LVL_ERROR, "Net manager found no valid IPv%d address for link_id[%d]", family, op.slot().link_id);
        return -1;
    }
    *out = a;
    return 0;
}

int netmgr_service_get_link_mtu(uint32_t handle, uint32_t *mtu) {
    Op op(handle, mtu != nullptr);
    if (!op.on_link()) return -1;
    const netmgr_link_info *li = op.li();
    const bool v4 = li->state[0] == NETMGR_STATE_UP, v6 = li->state[1] == NETMGR_STATE_UP, nip = li->state[2] == NETMGR_STATE_UP;
    int32_t fam = -1;
    switch (op.st().call_family) {
    case NETMGR_CALL_V4: fam = v4 ? 0 : -1; break;
    case NETMGR_CALL_V6: fam = v6 ? 1 : -1; break;
    case NETMGR_CALL_NONIP: fam = nip ? 2 : -1; break;
    case NETMGR_CALL_DUAL:
        // Takes the family with the smaller MTU, so that a packet fits both: 1500 for IPv4 and
        // 1280 for IPv6 choose IPv6 and give 1280. With equal values either choice gives the same
        // number.
        if (v4 && v6) fam = li->mtu[0] >= li->mtu[1] ? 1 : 0;
        else fam = v4 ? 0 : v6 ? 1 : -1;
        break;
    default: break;
    }
    if (fam < 0) {
        MSG_LOG(MSG_LVL_ERROR, "Net manager data call context is correpted");
        return -1;
    }
    // Zero means that no MTU is stored, which is reported as an error and not handed out as a
    // size.
    if (li->mtu[fam] == 0) {
        MSG_LOG(MSG_LVL_ERROR, "Net manager data call mtu stored is invalid");
        return -1;
    }
    *mtu = li->mtu[fam];
    MSG_LOG(MSG_LVL_LOW, "Get link MTU, For IP family [%d], MTU size [%d]", fam, *mtu);
    return 0;
}

int netmgr_service_get_link_mtu_per_family(uint32_t handle, uint32_t *mtu, uint32_t family_index) {
    Op op(handle, mtu != nullptr && family_index < NETMGR_FAMILIES);
    if (!op.on_link()) return -1;
    const netmgr_link_info *li = op.li();
    // The requested family itself must be up; there is no falling back to another one as a dual
    // handle gets above.
    if (li->state[family_index] != NETMGR_STATE_UP) return -1;
    if (li->mtu[family_index] == 0) {
        MSG_LOG(MSG_LVL_ERROR, "Net manager data call mtu stored is invalid");
        return -1;
    }
    *mtu = li->mtu[family_index];
    return 0;
}

int netmgr_service_nipd_send(uint32_t handle, const uint8_t *data, uint32_t len, uint8_t exception) {
    Op op(handle, data != nullptr || len == 0);
    if (!op.on_link()) return -1;
    netmgr_link_info *li = op.li();
    const int32_t link = op.slot().link_id;
    // Both limits apply: the link's MTU and the room in the request. A payload of exactly the
    // smaller limit is accepted.
    if (len > li->mtu[NETMGR_FAMILY_NONIP] || len > ZVMI_NIPD_DATA_MAX) {
        MSG_LOG(MSG_LVL_ERROR,
                "Net manager non-ip payload data size (%d) is greater than the allowed MTU size(%d) for link id[%d]", len,
                li->mtu[NETMGR_FAMILY_NONIP], link);
        return -1;
    }
    if (li->state[NETMGR_FAMILY_NONIP] != NETMGR_STATE_UP || li->nipd == 0) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid NIPD handle - failed to send uplink data for netmgr_hndl[%p] and link id[%d]",
                hp(handle), link);
        return -1;
    }
    auto *req = static_cast<nipd_uplink_req_v01 *>(NETMGR_MALLOC(sizeof(nipd_uplink_req_v01)));
    if (req == nullptr) return -1;
    memset(req, 0, sizeof *req);
    req->data_len = len;
    // Null data is allowed for an empty payload, so the copy is skipped then.
    if (len > 0) memcpy(req->data, data, len);
    // Only the value 2 marks the packet as an exception; any other value sends it as ordinary
    // data.
    if (exception == 2) {
        req->exception_valid = 1;
        req->exception = 1;
        req->exception_b_valid = 1;
        req->exception_b = 1;
    }
    const int rc = netmgr_nipd_send_uplink(li->nipd, req);
    // The request belongs to this function and is freed whatever the send returned.
    NETMGR_FREE(req);
    if (rc != 0) MSG_LOG(MSG_LVL_ERROR, "Failed to send uplink data for netmgr_hndl[%p] and link id[%d]", hp(handle), link);
    return rc;
}

int netmgr_nipd_register_callback(uint32_t handle, const dss_netctrl_client *client) {
    Op op(handle, client != nullptr);
    if (!op.ok() || op.st().client == nullptr) return -1;
    // Only the callback and its argument are copied into the client given at handle creation; the
    // one passed in is not kept.
    op.st().client->nipd_cb = client->nipd_cb;
    op.st().client->nipd_user_data = client->nipd_user_data;
    MSG_LOG(MSG_LVL_MED, "Register NIPD callback success");
    return 0;
}

int netmgr_service_set_data_transfer_status(uint32_t handle, int32_t value) {
    Op op(handle, true);
    if (!op.on_link()) return -1;
    // up_client() also considers the non-IP family, so this works for non-IP calls. A result of 0
    // means that no family is both up and supplied with a client.
    const zvmi_client_type h = op.up_client();
    return h != 0 ? netmgr_wds_set_xfer_status(op.slot().link_id, h, value) : -1;
}

int netmgr_service_get_apn_rate_control(uint32_t handle, uint32_t out[2]) {
    Op op(handle, out != nullptr);
    if (!op.on_link()) return -1;
    // The query goes out on a single client, that of the first family that is up, even for a dual
    // call.
    const zvmi_client_type h = op.up_client();
    return h != 0 ? netmgr_wds_get_apn_rate(op.slot().link_id, h, out) : -1;
}

int netmgr_service_get_splmn_rate_control(uint32_t handle, uint32_t *out) {
    Op op(handle, out != nullptr);
    if (!op.on_link()) return -1;
    const zvmi_client_type h = op.up_client();
    return h != 0 ? netmgr_wds_get_splmn_rate(op.slot().link_id, h, out) : -1;
}

int netmgr_service_add_mo_exception_ipdata_filters(uint32_t handle, const dfs_rule_v01 *rules, uint32_t count,
                                                   netmgr_filter_result *out) {
    Op op(handle, rules != nullptr && out != nullptr && count >= 1 && count <= ZVMI_DFS_RULES_MAX);
    if (!op.up()) return -1;
    netmgr_link_info *li = op.li();
    if (li == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Add MO Ex Filter, Link Info is NULL");
        return -1;
    }
    const int32_t link = op.slot().link_id;
    const int32_t cf = op.st().call_family;
    auto *req = static_cast<dfs_add_filters_req_v01 *>(NETMGR_MALLOC(sizeof(dfs_add_filters_req_v01)));
    auto *resp = static_cast<dfs_add_filters_resp_v01 *>(NETMGR_MALLOC(sizeof(dfs_add_filters_resp_v01)));
    if (req == nullptr || resp == nullptr) {
        // Either allocation may have succeeded alone, so each is freed on its own.
        if (req != nullptr) NETMGR_FREE(req);
        if (resp != nullptr) NETMGR_FREE(resp);
        return -1;
    }
    memset(out, 0, sizeof *out);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t v = rules[i].ip.ip_version;
        const int32_t fam = v == 4 ? NETMGR_FAMILY_V4 : v == 6 ? NETMGR_FAMILY_V6 : -1;
        // A rule of another IP version, or of a family the handle's call does not cover, is passed
        // over without a log entry.
        if (fam < 0 || !netmgr_call_covers(cf, fam)) continue;
        memset(req, 0, sizeof *req);
        memset(resp, 0, sizeof *resp);
        // One request is sent for each rule, so a rule the modem refuses does not cost the others.
        req->rules_valid = 1;
        req->rules_len = 1;
        req->rules[0] = rules[i];
        if (netmgr_dfs_add_filters(link, li->dfs[fam], ZVMI_DFS_ADD_MO_EX_FILTERS_REQ, req, resp) != 0 ||
            !resp->handles_valid || resp->handles_len == 0) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Failed to add %s filters for netmgr_hndl[%p] and link id[%d]",
                            fam == NETMGR_FAMILY_V4 ? "IPv4" : "IPv6", hp(handle), link);
            continue;
        }
        // Results are packed, so their index is not the rule's index: if the first of three rules
        // fails, the second rule's handle lands in position 0.
        out->handles[out->count] = resp->handles[0];
        if (resp->entries_valid && resp->entries_len > 0) out->entries[out->count] = resp->entries[0];
        ++out->count;
    }
    NETMGR_FREE(req);
    NETMGR_FREE(resp);
    // One added filter is enough for success. A caller that needs all of them must compare
    // out->count with the number it passed.
    return out->count > 0 ? 0 : -1;
}

int netmgr_service_remove_mo_exception_ipdata_filters(uint32_t handle, const netmgr_filter_handles *list) {
    // The count is bounded before it is used for indexing and copying. An empty list sends no
    // request and gives 0, provided the call is up and the request could be allocated.
    Op op(handle, list != nullptr && list->count <= 255);
    if (!op.up()) return -1;
    const int32_t link = op.slot().link_id;
    netmgr_link_info *li = op.li();
    auto *req = static_cast<dfs_remove_filters_req_v01 *>(NETMGR_MALLOC(sizeof(dfs_remove_filters_req_v01)));
    if (req == nullptr) return -1;
    int rc = 0;
    for (uint32_t i = 0; i < list->count && rc == 0; ++i) {
        memset(req, 0, sizeof *req);
        req->handles_len = 1;
        req->handles[0] = list->handles[i];
        if (netmgr_dfs_remove_filters(link, li->dfs[0], req) == 0) continue;
        memset(req, 0, sizeof *req);
        req->handles_len = list->count;
        memcpy(req->handles, list->handles, list->count * sizeof list->handles[0]);
        if (netmgr_dfs_remove_filters(link, li->dfs[1], req) != 0) {
            MSG_LOG(MSG_LVL_ERROR, "Failed to remove filters for netmgr_hndl[%p] and link id[%d]", hp(handle), link);
            rc = -1;
        }
    }
    NETMGR_FREE(req);
    return rc;
}

}  // extern "C"
