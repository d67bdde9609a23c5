// The DNS client's interface for applications: a counted start and stop,
// the servers of the data-call interfaces, and resolution into address
// records and host entries.
#include "zvapi_dnsc.h"

#include <string.h>

#include "dnsc.h"
#include "ipstack_internal.h"
#include "net_text.h"
#include "netif.h"

// Applications start and stop the DNS client here, configure its servers and resolve names. A
// counted record behind NET_LOCK_DNSC decides when dnsc_init and dnsc_deinit run, and the
// resolving calls refuse to work until that record says started. Names then pass through
// dnsc_reshost to the resolver, and the answer is reduced to one checked address or written out as
// text entries in a host entry. Server calls turn an interface name into an index and work on that
// interface's slots. Throughout, family 2 means IPv4 and 3 means IPv6.
bool dnsc_addr_valid(uint32_t net_order) {
    const uint32_t h = __builtin_bswap32(net_order);
    return h != 0 && h != 0xFFFFFFFFu && (h >> 28) != 0xE;
}

// An IPv6 address that may name one host: not a group, not all zeros or
// all ones.
static bool dnsc_addr_valid(const uint8_t *a) {
    bool zero = true, ones = true;
    for (int i = 0; i < 16; ++i) {
        zero = zero && a[i] == 0;
        ones = ones && a[i] == 0xFF;
    }
    // A first byte of 0xFF marks a multicast group. Loopback ::1 passes, since its last byte
    // clears the zero flag.
    return a[0] != 0xFF && !zero && !ones;
}

namespace {

// count has meaning only while started is true; a freshly zeroed record therefore reads as not
// started.
struct StartRecord {
    bool started;
    uint32_t count;
};
// Null whenever the client is stopped. The start, stop and query paths touch it only under
// NET_LOCK_DNSC, because the last stop frees it.
StartRecord *g_start = nullptr;

// The first start initialises the client and sets the count to 1; later ones only add to it. After
// two starts the count is 2, so two stops are needed before the client is torn down.
int dnsc_start() {
    net_resource_lock(NET_LOCK_DNSC, NET_WAIT_FOREVER);
    int rc = 0;
    if (g_start == nullptr) {
        // dnsc_init runs with the lock released, so another thread may create the record
        // meanwhile. That is why g_start is tested again after relocking, and the later caller
        // then just raises the count.
        net_resource_unlock(NET_LOCK_DNSC);
        if (dnsc_init() != 0) return -1;
        net_resource_lock(NET_LOCK_DNSC, NET_WAIT_FOREVER);
        if (g_start == nullptr) g_start = static_cast<StartRecord *>(net_zalloc(sizeof(StartRecord)));
        if (g_start == nullptr) {
            MSG_LOG(MSG_LVL_ERROR, "DNSC start : DNSc info alloc failed");
            net_resource_unlock(NET_LOCK_DNSC);
            dnsc_deinit();
            return -1;
        }
    }
    if (!g_start->started) {
        g_start->started = true;
        g_start->count = 1;
        MSG_LOG(MSG_LVL_HIGH, "DNSC started");
    } else {
        ++g_start->count;
    }
    // Logged before unlocking, as a stop on another thread could free the record afterwards.
    MSG_LOG(MSG_LVL_HIGH, "DNSC start : Ref count = %d", g_start->count);
    net_resource_unlock(NET_LOCK_DNSC);
    return rc;
}

// Balances one dnsc_start. A stop without a running client changes nothing and still returns 0.
int dnsc_stop() {
    net_resource_lock(NET_LOCK_DNSC, NET_WAIT_FOREVER);
    bool remove = false;
    if (g_start != nullptr && g_start->started) {
        --g_start->count;
        MSG_LOG(MSG_LVL_HIGH, "DNSC stop : Ref count = %d", g_start->count);
        if (g_start->count == 0) {
            MSG_LOG(MSG_LVL_HIGH, "DNSC stopped");
            net_free(g_start);
            g_start = nullptr;
            remove = true;
        }
    }
    net_resource_unlock(NET_LOCK_DNSC);
    // The flag carries the decision out of the locked section, so dnsc_deinit runs without the
    // lock, as dnsc_init does.
    if (remove) dnsc_deinit();
    return 0;
}

// Resolves name for a family (2 or 3) on interface iface ("rmnet_data0"
// for the calls without one).
int dnsc_reshost(const char *name, int family, int iface, dnsc_answer *ans) {
    return in46_reshost(name, family == 3 ? DNSC_TYPE_AAAA : DNSC_TYPE_A, ans, iface);
}

// Fills a caller's host entry from an answer (or the single address of a
// numeric name).
void fill_hostent(zv_hostent *out, const char *official, int family, const dnsc_answer &ans) {
    // The caller owns h_name, h_addr_list and the buffers behind them; either pointer may be null,
    // and that part is then skipped.
    if (out->h_name != nullptr) memcpy(out->h_name, official, strlen(official));
    out->h_addrtype = family;
    out->h_length = family == 3 ? 16 : 4;
    MSG_LOG(MSG_LVL_LOW, "h_addrtype: %d, h_length: %d", out->h_addrtype, out->h_length);
    if (out->h_addr_list == nullptr) return;
    // A null entry ends the caller's list early, so a list shorter than DNSC_ANSWERS must be
    // null-terminated. Entries beyond the last address written keep their previous contents.
    for (int i = 0; i < DNSC_ANSWERS; ++i) {
        char *buf = out->h_addr_list[i];
        if (buf == nullptr) break;
        if (family == 3) {
            if (i >= ans.n6) break;
            ipstack::inet_ntop(3, ans.v6[i], buf, 48);
            MSG_LOG(MSG_LVL_LOW, "i: %d, ipaddr->h_addr_list: %s", i, buf);
        } else {
            // A zero address also ends the list: with n4 at 3 and v4[1] zero, only entry 0 is
            // filled.
            if (i >= ans.n4 || ans.v4[i] == 0) break;
            ipstack::inet_ntop(2, &ans.v4[i], buf, 16);
            MSG_LOG(MSG_LVL_LOW, "i: %d, h_addr_list: in: %x, out: %s", i, ans.v4[i], buf);
        }
    }
}

// dnsc_gethostbyname and dnsc_gethostbyname2 (by family).
int host_by_name(const char *name, int family, zv_hostent *out, const char *bad, const char *not_started,
                 const char *success) {
    if (name == nullptr || name[0] == 0 || out == nullptr || (family != 2 && family != 3)) {
        MSG_LOG(MSG_LVL_ERROR, "%s", bad);
        return -2;
    }
    if (!zvapi_Net_DNSc_Is_Started()) {
        MSG_LOG(MSG_LVL_ERROR, "%s", not_started);
        return -13;
    }
    dnsc_answer ans{};
    uint32_t v4 = 0;
    if (family == 2 && ipstack::inet_pton(2, name, &v4) == 0) {
        ans.n4 = 1;
        ans.v4[0] = v4;
        strncpy(ans.official, name, 31);
    } else {
        if (dnsc_reshost(name, family, 0, &ans) != 0) return -1;
        if ((family == 2 ? ans.n4 : ans.n6) == 0) return -1;
    }
    MSG_LOG(MSG_LVL_HIGH, success, name);
    // The resolver's official name is preferred; when it left that field empty, the name asked for
    // is used.
    fill_hostent(out, ans.official[0] != 0 ? ans.official : name, family, ans);
    return 0;
}

}  // namespace

extern "C" int zvapi_Net_DNSc_Command(int32_t command) {
    if (command == ZVAPI_DNSC_START) return dnsc_start();
    if (command == ZVAPI_DNSC_STOP) return dnsc_stop();
    // A zero that matches neither command fails without a log line; other unknown values are
    // logged.
    if (command != 0) MSG_LOG(MSG_LVL_ERROR, "ZVAPI DNSC command : Bad parameter");
    return -1;
}

// Takes NET_LOCK_DNSC itself, and the answer describes only the moment the lock was held.
extern "C" int zvapi_Net_DNSc_Is_Started(void) {
    net_resource_lock(NET_LOCK_DNSC, NET_WAIT_FOREVER);
    const int started = g_start != nullptr && g_start->started ? 1 : 0;
    net_resource_unlock(NET_LOCK_DNSC);
    return started;
}

// addr->type is an input: the caller sets 2 or 3 to choose the family. The address is written only
// on success, so a failed call leaves addr as it was.
extern "C" int zvapi_Net_DNSc_Reshost_on_iface(const char *name, ip46addr *addr, const char *ifname) {
    const int iface = dnsc_iface_index(ifname);
    if (name == nullptr || name[0] == 0 || addr == nullptr || (addr->type != 2 && addr->type != 3) || iface < 0) {
        MSG_LOG(MSG_LVL_ERROR, "ZVAPI DNSC reshost : Bad parameter");
        return -1;
    }
    if (!zvapi_Net_DNSc_Is_Started()) {
        MSG_LOG(MSG_LVL_ERROR, "ZVAPI DNSC reshost : DNSC not started");
        return -1;
    }
    dnsc_answer ans{};
    const int rc = dnsc_reshost(name, addr->type, iface, &ans);
    if (rc != 0) {
        MSG_LOG(MSG_LVL_ERROR, "DNSC reshost : DNS resolution Failed! err = %d", rc);
        return rc;
    }
    if (addr->type == 2) {
        if (ans.n4 == 0 || !dnsc_addr_valid(ans.v4[0])) {
            MSG_LOG(MSG_LVL_ERROR, "DNSC reshost : Invalid dns resolved ipv4 address");
            return NET_ERR_INVALID_ADDR;
        }
        addr->a.addr4 = ans.v4[0];
    } else {
        if (ans.n6 == 0 || !dnsc_addr_valid(ans.v6[0])) {
            MSG_LOG(MSG_LVL_ERROR, "DNSC reshost : Invalid dns resolved ipv6 address");
            return NET_ERR_INVALID_ADDR;
        }
        memcpy(addr->a.addr6, ans.v6[0], 16);
    }
    MSG_LOG(MSG_LVL_HIGH, "DNSC reshost : DNS resolution Successfull!");
    return 0;
}

extern "C" int zvapi_Net_DNSc_Reshost(const char *name, ip46addr *addr) {
    return zvapi_Net_DNSc_Reshost_on_iface(name, addr, "rmnet_data0");
}

extern "C" int zvapi_Net_DNSc_Add_Server_on_iface(const char *text, uint32_t slot, const char *ifname) {
    const int iface = dnsc_iface_index(ifname);
    if (text == nullptr || text[0] == 0 || iface < 0) {
        MSG_LOG(MSG_LVL_ERROR, "ZVAPI DNSC add server : Bad parameter");
        return -1;
    }
    // The slot is passed on as given, and the result of dnsc_add_server_slot goes straight back to
    // the caller.
    return dnsc_add_server_slot(iface, slot, text);
}

extern "C" int zvapi_Net_DNSc_Add_Server(const char *text, uint32_t slot) {
    return zvapi_Net_DNSc_Add_Server_on_iface(text, slot, "rmnet_data0");
}

extern "C" int zvapi_Net_DNSc_Del_Server_on_iface(uint32_t slot, const char *ifname) {
    const int iface = dnsc_iface_index(ifname);
    // The slot is unsigned, so this one comparison bounds it on both sides.
    if (slot >= DNSC_SERVERS || iface < 0) {
        MSG_LOG(MSG_LVL_ERROR, "ZVAPI DNSC del server : Bad parameter");
        return -1;
    }
    return dnsc_del_server_slot(iface, slot);
}

extern "C" int zvapi_Net_DNSc_Del_Server(uint32_t slot) { return zvapi_Net_DNSc_Del_Server_on_iface(slot, "rmnet_data0"); }

// Takes an interface index rather than a name. Positions are kept, so server[i] describes slot i,
// and out is left untouched on failure.
extern "C" int zvapi_Net_DNSc_Get_Server_List(zvapi_dnsc_servers *out, uint32_t iface) {
    if (out == nullptr || iface >= DNSC_IFACES) {
        MSG_LOG(MSG_LVL_ERROR, "ZVAPI DNSC get server list : Bad parameter");
        return -1;
    }
    dnsc_server slots[DNSC_SERVERS];
    if (dnsc_server_list(int(iface), slots) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "ZVAPI DNSC get server list : dnscstatep not initialized");
        return -1;
    }
    // Clearing first leaves a zero address in slots whose family is neither 2 nor 3.
    memset(out, 0, sizeof *out);
    for (int i = 0; i < DNSC_SERVERS; ++i) {
        out->server[i].type = slots[i].family;
        if (slots[i].family == 2) out->server[i].a.addr4 = slots[i].v4;
        if (slots[i].family == 3) memcpy(out->server[i].a.addr6, slots[i].v6, 16);
    }
    return 0;
}

// Finds the slot holding the address given as text. Bad arguments give -2, unparsable text
// NET_ERR_INVALID_ADDR, and -1 covers both a missing client state and no match; index is written
// only on a match.
extern "C" int zvapi_Net_DNSc_Get_Server_Index(const char *text, uint32_t *index, const char *ifname) {
    const int iface = dnsc_iface_index(ifname);
    if (text == nullptr || index == nullptr || iface < 0) {
        MSG_LOG(MSG_LVL_ERROR, "ZVAPI DNSC get server index : Bad parameter");
        return -2;
    }
    dnsc_server slots[DNSC_SERVERS];
    if (dnsc_server_list(iface, slots) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "ZVAPI DNSC get server index : dnscstatep not initialized");
        return -1;
    }
    uint32_t v4 = 0;
    uint8_t v6[16];
    int family = 0;
    if (ipstack::inet_pton(2, text, &v4) == 0)
        family = 2;
    else if (ipstack::inet_pton(3, text, v6) == 0)
        family = 3;
    else
        return NET_ERR_INVALID_ADDR;
    // Addresses are compared in binary, so "::1" matches a server entered as "0:0:0:0:0:0:0:1".
    // The family is compared first because v6 is filled only for IPv6 text. If an address sits in
    // several slots, the lowest slot wins.
    for (uint32_t i = 0; i < DNSC_SERVERS; ++i)
        if (slots[i].family == family &&
            (family == 2 ? slots[i].v4 == v4 : memcmp(slots[i].v6, v6, 16) == 0)) {
            *index = i;
            return 0;
        }
    return -1;
}

extern "C" int zvapi_Net_DNSc_Set_Client_timeout(uint32_t ms) {
    // This tests for the client's state directly instead of the start record. The permitted range
    // is enforced by dnsc_timeout_set, which reports a rejected value as non-zero.
    if (!dnsc_exists()) {
        MSG_LOG(MSG_LVL_ERROR, "ZVAPI DNSC set client timeout : dnscstatep not initialized");
        return -1;
    }
    if (dnsc_timeout_set(ms) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "ZVAPI DNSC set client timeout failed: Out of Range\n");
        return -1;
    }
    MSG_LOG(MSG_LVL_HIGH, "ZVAPI DNSC set client timeout to %d msec", ms);
    return 0;
}

extern "C" int zvapi_Net_DNSc_Host_By_Name(const char *name, zv_hostent *out) {
    return host_by_name(name, 2, out, "ZVAPI DNSC host by name : Bad parameter",
                        "ZVAPI DNSC host by name : dnsc not started",
                        "ZVAPI DNSC host by name : dnsc resolution success forhostname %s");
}

extern "C" int zvapi_Net_DNSc_Host_By_Name2(const char *name, int32_t family, zv_hostent *out) {
    return host_by_name(name, family, out, "ZVAPI DNSC host by name2 : Bad parameter",
                        "ZVAPI DNSC host by name2 : dnsc not started",
                        "ZVAPI DNSC host by name2 : dnsc resolution success forhostname %s");
}

namespace ipstack_internal {
void dnsc_reset_for_tests();
void dhcps_reset_for_tests();
void dns_proxy_reset_for_tests();
void dns_reset_for_tests() {
    // With the record pointer cleared, the next start runs dnsc_init again and counts from 1. No
    // lock is taken here, so no other thread may be using the client during a reset.
    g_start = nullptr;
    dnsc_reset_for_tests();
    dhcps_reset_for_tests();
    dns_proxy_reset_for_tests();
}
}  // namespace ipstack_internal
