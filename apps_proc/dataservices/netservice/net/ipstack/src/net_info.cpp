// Ping for applications and the network information calls: interface
// names, numbers and addresses, IPv4 configuration and IPv6 prefixes.
#include "net_info.h"

#include <string.h>

#include "ip6.h"
#include "ipstack_internal.h"
#include "net_text.h"
#include "netif.h"
#include "ping.h"

namespace {

// The interface of that name (compared over at most 20 characters) and its
// number 1..; 0 when absent. Called with the stack's lock held.
int number_of(const char *ifname) {
    if (ifname == nullptr) return 0;
    int n = 1;
    // The number is the interface's place in the list at this moment, not a stored id, so adding
    // or removing an interface ahead of it shifts it. The first entry answers 1, which leaves 0
    // free to mean absent.
    for (const netif *i = if_list(); i != nullptr; i = i->next, ++n)
        if (strncmp(i->name, ifname, 20) == 0) return n;
    return 0;
}

}  // namespace

// Holds the stack's lock only for the walk over the list. The answer can be out of date once the
// lock is released, so use it soon and do not store it.
extern "C" int net_ifname_to_index(const char *ifname) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    const int n = number_of(ifname);
    net_resource_unlock(NET_LOCK_STACK);
    return n;
}

extern "C" int zvapi_Net_Interface_Exist(const char *ifname) { return net_ifname_to_index(ifname) > 0 ? 1 : 0; }

// Uses the interface's 1-based number as the scope id. Answers -1 for a null argument and -2 for
// an unknown name, and writes *scope_id only on success.
extern "C" int zvapi_Net_IPv6_Get_Scope_ID(const char *ifname, uint32_t *scope_id) {
    if (ifname == nullptr || scope_id == nullptr) return -1;
    const int n = net_ifname_to_index(ifname);
    if (n <= 0) return -2;
    *scope_id = uint32_t(n);
    return 0;
}

// ---- ping --------------------------------------------------------------------------------
namespace {

// One ICMP answer, matched on both type and code, and the text shown for it.
struct TextRow {
    int32_t type, code;
    const char *text;
};
const TextRow kTexts[] = {
    {3, 0, "Destination network unreachable"},
    {3, 1, "Destination host unreachable"},
    {3, 2, "Destination protocol unreachable"},
    {3, 3, "Destination port unreachable"},
    {3, 4, "Fragmentation required, and DF flag set"},
    {3, 5, "Source route failed"},
    {3, 6, "Destination network unknown"},
    {3, 7, "Destination host unknown"},
    {3, 8, "Source host isolated"},
    {3, 9, "Network administratively prohibited"},
    {3, 10, "Host administratively prohibited"},
    {3, 11, "Network unreachable for ToS"},
    {3, 12, "Host unreachable for ToS"},
    {3, 13, "Communication administratively prohibited"},
    {3, 14, "Host Precedence Violation"},
    {3, 15, "Precedence cutoff in effect"},
    {5, 0, "Redirect Datagram for the Network"},
    {5, 1, "Redirect Datagram for the Host"},
    {5, 2, "Redirect Datagram for the ToS & network"},
    {5, 3, "Redirect Datagram for the ToS & host"},
    {11, 0, "TTL expired in transit"},
    {11, 1, "Fragment reassembly time exceeded"},
    {12, 0, "Pointer indicates the error"},
    {12, 1, "Missing a required option"},
    {12, 2, "Bad length"},
};

// Sets *result to 0 only for the expected reply type with code 0. A row found in the table still
// counts as a failed ping. When no row matches, prev itself comes back, so a caller can compare
// pointers to see that there is no new text. With reply_type 0, type 3 and code 3 give
// "Destination port unreachable" and -1.
const char *text_for(int32_t reply_type, int32_t type, int32_t code, const char *prev, int *result) {
    if (type == reply_type && code == 0) {
        *result = 0;
        return "Ping Reply";
    }
    *result = -1;
    for (const TextRow &r : kTexts)
        if (r.type == type && r.code == code) return r.text;
    return prev;
}

// dst must have room for 128 bytes. Longer text is cut to 127 characters, and the last byte is set
// by hand because strncpy writes no terminator when the source fills the count.
void set_text(char *dst, const char *text) {
    strncpy(dst, text, 127);
    dst[127] = 0;
}

// One echo on the caller's own event, started by start (the request's id
// or ping_start's errors), its answer in the caller's own result: 0 echo
// reply (of type reply_type), 1 time-out, -1 another answer, -2 a source
// no interface holds, -3 no request made.
template <typename Start>
int echo_once(Start start, int32_t reply_type, int32_t *type, int32_t *code, char *text, uint8_t *rx_ttl) {
    // The event and the result live on this stack frame while the ping task works on them, so the
    // function must not return between a successful start and the wake-up.
    osport_event ev{};
    if (osport_event_build(&ev) != 0) return -3;
    ping_result res{};
    const int id = start(&ev, &res);
    if (id < 0) {
        osport_event_destroy(&ev);
        if (id == -2) {
            // type and code go together: a caller that passes type must pass code too, since only
            // type is checked for null.
            if (type != nullptr) *type = *code = -2;
            if (text != nullptr) set_text(text, "Bind Failure");
            return -2;
        }
        return -3;
    }
    // The wait has no limit of its own because the ping task applies the request's time-out. It
    // sets bit 0x1 when the time runs out and bit 0x2 when an answer came.
    const uint32_t got = osport_event_wait_bits(&ev, 0x3, NET_WAIT_FOREVER);
    osport_event_destroy(&ev);
    // Bit 0x2 alone is not enough: it says that the ping task saw a reply event, while res.replied
    // says that this request was answered. Without both, the ping counts as timed out.
    if ((got & 0x2) == 0 || !res.replied) {
        if (type != nullptr) *type = *code = -1;
        if (text != nullptr) set_text(text, "Request timeout");
        return 1;
    }
    int result = -1;
    // The caller's own buffer goes in as the previous text, so an answer without a row in the
    // table leaves that buffer as it was.
    const char *t = text_for(reply_type, res.type, res.code, text != nullptr ? text : "", &result);
    if (type != nullptr) {
        *type = res.type;
        *code = res.code;
    }
    // The pointer comparison keeps strncpy from copying the buffer onto itself, which is undefined
    // for overlapping strings.
    if (text != nullptr && t != text) set_text(text, t);
    if (rx_ttl != nullptr) *rx_ttl = res.ttl;
    return result;
}

// One IPv4 echo through echo_once. Type 0 is the ICMP echo reply, so another type, or a code other
// than 0, ends as -1.
int ping_once(uint32_t dst, uint32_t src, uint32_t size, uint32_t timeout_ms, uint8_t ttl, int32_t *type,
              int32_t *code, char *text, uint8_t *rx_ttl) {
    return echo_once(
        [&](osport_event *ev, ping_result *res) { return ping_start(0, dst, src, 1, size, timeout_ms, ttl, ev, res); },
        0, type, code, text, rx_ttl);
}

// The IPv6 counterpart, where the echo reply is ICMPv6 type 129. scope is the 1-based interface
// number, or 0 when the caller named no interface.
int ping6_once(const uint8_t dst[16], const uint8_t src[16], uint32_t scope, uint32_t size, uint32_t timeout_ms,
               uint8_t hops, int32_t *type, int32_t *code, char *text, uint8_t *rx_ttl) {
    return echo_once(
        [&](osport_event *ev, ping_result *res) {
            return ping6_start(0, dst, src, scope, 1, size, timeout_ms, hops, ev, res);
        },
        129, type, code, text, rx_ttl);
}

}  // namespace

// Writes through result without a check, so it must not be null. prev may be null if the caller
// can take a null answer for an unlisted pair.
extern "C" const char *ping_result_text(int32_t type, int32_t code, const char *prev, int *result) {
    return text_for(0, type, code, prev, result);
}
extern "C" const char *ping6_result_text(int32_t type, int32_t code, const char *prev, int *result) {
    return text_for(129, type, code, prev, result);
}

// Pings with a one-second time-out, TTL 64 and no chosen source. It keeps the time-out apart from
// other failures: 0 is a reply, 1 a time-out, and -1 covers both an error answer and a request
// that was not made.
extern "C" int zvapi_Net_Ping(uint32_t dst, uint32_t size) {
    if (!net_addr_valid(dst)) return NET_ERR_INVALID_ADDR;
    const int rc = ping_once(dst, 0, size, 1000, 64, nullptr, nullptr, nullptr, nullptr);
    return rc == 0 ? 0 : rc == 1 ? 1 : -1;
}

// Answers -1 for every failed ping, and out tells the cases apart: type -1 is a time-out, -2 a
// source that no interface holds, and other values come from the ICMP answer. A request that was
// never made leaves out zeroed, which looks like type 0, code 0, so check the return value first.
extern "C" int zvapi_Net_Ping_With_Result(const zvapi_ping_opts *opts, zvapi_ping_result *out) {
    if (opts == nullptr || out == nullptr) return -1;
    memset(out, 0, sizeof *out);
    // A source of 0 means none was chosen and skips the address check.
    if (!net_addr_valid(opts->dst) || (opts->src != 0 && !net_addr_valid(opts->src))) return NET_ERR_INVALID_ADDR;
    const int rc = ping_once(opts->dst, opts->src, opts->size, opts->timeout_ms, 64, &out->type, &out->code,
                             out->text, nullptr);
    return rc == 0 ? 0 : -1;
}

extern "C" int zvapi_Net_Ping_With_Options(const zvapi_ping_opts_mask *opts, zvapi_ping_result_ttl *out) {
    if (opts == nullptr || out == nullptr) return -1;
    memset(out, 0, sizeof *out);
    // The destination has no default, so its mask bit is required.
    if ((opts->mask & ZVAPI_PING_DST) == 0 || !net_addr_valid(opts->dst)) return NET_ERR_INVALID_ADDR;
    uint32_t src = 0;
    if (opts->src != 0) {
        // A non-zero source without its mask bit is refused, not ignored, unlike the size,
        // time-out and TTL below. A zero source is accepted with or without the bit.
        if ((opts->mask & ZVAPI_PING_SRC) == 0 || !net_addr_valid(opts->src)) return NET_ERR_INVALID_ADDR;
        src = opts->src;
    }
    // Fields whose mask bit is clear are not read and take defaults: 64 for the size, 1000 ms and
    // TTL 64. With the bit set, the value is used as given, zero included.
    const uint32_t size = (opts->mask & ZVAPI_PING_SIZE) ? opts->size : 64;
    const uint32_t timeout = (opts->mask & ZVAPI_PING_TIMEOUT) ? opts->timeout_ms : 1000;
    const uint8_t ttl = (opts->mask & ZVAPI_PING_TTL) ? opts->ttl : 64;
    const int rc = ping_once(opts->dst, src, size, timeout, ttl, &out->type, &out->code, out->text, &out->ttl);
    return rc == 0 ? 0 : -1;
}

// Needs the mask bits of both destination and source, but does not check the addresses themselves.
// out is cleared before the mask is tested, so early failures leave it zeroed.
extern "C" int zvapi_Net_Ping6_With_Options(const zvapi_ping6_opts_mask *opts, zvapi_ping_result_ttl *out) {
    if (opts == nullptr || out == nullptr) return -1;
    memset(out, 0, sizeof *out);
    if ((opts->mask & ZVAPI_PING_DST) == 0 || (opts->mask & ZVAPI_PING_SRC) == 0) return -1;
    const int scope = opts->ifname != nullptr ? net_ifname_to_index(opts->ifname) : 0;
    // A name that was given but not found ends here, before a request is made, because scope 0
    // would otherwise read as no interface chosen.
    if (opts->ifname != nullptr && scope == 0) {
        out->type = out->code = NET_ERR_SCOPE_NOT_FOUND;
        set_text(out->text, "Interface not found");
        return -1;
    }
    const uint32_t size = (opts->mask & ZVAPI_PING_SIZE) ? opts->size : 64;
    const uint32_t timeout = (opts->mask & ZVAPI_PING_TIMEOUT) ? opts->timeout_ms : 1000;
    const uint8_t hops = (opts->mask & ZVAPI_PING6_HOP_LIMIT) ? opts->hop_limit : 255;
    const int rc = ping6_once(opts->dst, opts->src, uint32_t(scope), size, timeout, hops, &out->type, &out->code,
                              out->text, &out->ttl);
    return rc == 0 ? 0 : -1;
}

// Turns the plain options into the masked form with all five bits set, so no default applies: a
// size or time-out of 0 is passed on as 0.
extern "C" int zvapi_Net_Ping6_With_Result(const zvapi_ping6_opts *opts, zvapi_ping_result *out) {
    if (opts == nullptr || out == nullptr) return -1;
    zvapi_ping6_opts_mask full{};
    full.mask = ZVAPI_PING_DST | ZVAPI_PING_SRC | ZVAPI_PING_SIZE | ZVAPI_PING_TIMEOUT | ZVAPI_PING6_HOP_LIMIT;
    memcpy(full.dst, opts->dst, 16);
    memcpy(full.src, opts->src, 16);
    full.size = opts->size;
    full.timeout_ms = opts->timeout_ms;
    full.ifname = opts->ifname;
    full.hop_limit = 255;
    zvapi_ping_result_ttl res{};
    const int rc = zvapi_Net_Ping6_With_Options(&full, &res);
    out->type = res.type;
    out->code = res.code;
    // Copies as many bytes as out's text holds, so the text field of the TTL form must be at least
    // that long.
    memcpy(out->text, res.text, sizeof out->text);
    return rc;
}

// The source stays all zero because opts starts cleared and only dst is copied.
extern "C" int zvapi_Net_Ping6(const uint8_t dst[16], uint32_t size, const char *ifname) {
    if (dst == nullptr) return -1;
    zvapi_ping6_opts opts{};
    memcpy(opts.dst, dst, 16);
    opts.size = size;
    opts.timeout_ms = 1000;
    opts.ifname = ifname;
    zvapi_ping_result res{};
    if (zvapi_Net_Ping6_With_Result(&opts, &res) == 0) return 0;
    // The time-out is read back from the type that echo_once stored: a time-out leaves -1 there
    // and gives 1, while an ICMP answer of type 3 gives -1.
    return res.type == -1 ? 1 : -1;
}

// ---- interface lists -----------------------------------------------------------------------
extern "C" int zvapi_Net_Get_All_Ifnames(zvapi_ifname_entry *list) {
    if (list == nullptr) return 0;
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    uint32_t n = 0;
    // list must have room for ZVAPI_IFNAMES_MAX entries. Interfaces beyond that are left out
    // without an error, and the return value counts the entries written.
    for (netif *ifp = if_list(); ifp != nullptr && n < ZVAPI_IFNAMES_MAX; ifp = ifp->next, ++n) {
        list[n].if_index = uint32_t(if_index(ifp));
        // The entry's name field is shorter than the interface's: the name
        // is cut to it and always ends inside it.
        memset(list[n].name, 0, sizeof list[n].name);
        memcpy(list[n].name, ifp->name, strnlen(ifp->name, sizeof list[n].name - 1));
        list[n].ipv4_configured = ifp->n_ipaddr != 0 ? 1 : 0;
    }
    net_resource_unlock(NET_LOCK_STACK);
    return int(n);
}

// *buf is the caller's storage and is not replaced. It needs room for 8 bytes, because *len is
// only written here and not read as a capacity. Answers -3 for an unknown interface and -2 for one
// whose flags give no address length.
extern "C" int zvapi_Net_Interface_Get_Physical_Address(const char *ifname, uint8_t **buf, uint32_t *len) {
    if (ifname == nullptr || buf == nullptr || *buf == nullptr || len == nullptr) return -1;
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    const netif *ifp = if_find(ifname);
    int rc = 0;
    if (ifp == nullptr) {
        rc = -3;
    } else if ((ifp->n_flags & NF_IEEE48) != 0) {
        *len = 6;
    } else if ((ifp->n_flags & (NF_IEEE64 | NF_IP6_FIXED)) != 0) {
        *len = 8;
    } else {
        rc = -2;
    }
    // The copy is made under the lock, while ifp is still known to be on the list.
    if (rc == 0) memcpy(*buf, ifp->ha, *len);
    net_resource_unlock(NET_LOCK_STACK);
    return rc;
}

// ---- addresses -----------------------------------------------------------------------------
extern "C" int zvapi_Net_IPv4_Config(const char *ifname, int32_t command, uint32_t *addr, uint32_t *mask,
                                     uint32_t *gw) {
    // Setting needs a valid address and a mask pointer; the gateway is optional, but must be valid
    // and differ from the address. These checks come before the lock, so a refused call changes
    // nothing.
    if (command == ZVAPI_IPV4_SET) {
        if (addr == nullptr || mask == nullptr || !net_addr_valid(*addr)) return NET_ERR_INVALID_ADDR;
        if (gw != nullptr && (*gw == *addr || !net_addr_valid(*gw))) return NET_ERR_INVALID_ADDR;
    } else if (command != ZVAPI_IPV4_GET) {
        return -1;
    }
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    netif *ifp = ifname != nullptr ? if_find(ifname) : nullptr;
    int rc = ifp != nullptr ? 0 : -1;
    if (ifp != nullptr && command == ZVAPI_IPV4_SET) {
        // an interface without an address is not configured from here
        if (ifp->n_ipaddr != 0) ifp->n_ipaddr = *addr;
        // Mask and gateway follow the same rule one by one: a field that is 0 stays 0. The result
        // 0 therefore says that the interface was found, not that a field changed.
        if (ifp->snmask != 0) ifp->snmask = *mask;
        if (gw != nullptr && ifp->n_defgw != 0) ifp->n_defgw = *gw;
    } else if (ifp != nullptr) {
        // A field that is 0 leaves the caller's variable untouched, so a caller that must notice
        // an unset value should clear its variables first.
        if (addr != nullptr && ifp->n_ipaddr != 0) *addr = ifp->n_ipaddr;
        if (mask != nullptr && ifp->snmask != 0) *mask = ifp->snmask;
        if (gw != nullptr && ifp->n_defgw != 0) *gw = ifp->n_defgw;
    }
    net_resource_unlock(NET_LOCK_STACK);
    return rc;
}

extern "C" int zvapi_Net_IPv6_Add_Prefix(const char *ifname, const uint8_t prefix[16], uint32_t len,
                                         uint32_t preferred_s, uint32_t valid_s) {
    if (ifname == nullptr || prefix == nullptr || len < 1 || len > 128 || valid_s < preferred_s) return -1;
    // Lifetimes at or above these limits become IP6_FOREVER and shorter ones stay in seconds:
    // 86400 is kept, 300000 becomes forever. The limits differ by one, so 223696 is forever as a
    // valid time but still a number of seconds as a preferred time.
    constexpr uint32_t kValidForever = 223696, kPreferredForever = 223697;
    const uint32_t valid = valid_s >= kValidForever ? IP6_FOREVER : valid_s;
    const uint32_t preferred = preferred_s >= kPreferredForever ? IP6_FOREVER : preferred_s;
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    netif *ifp = if_find(ifname);
    prefix_entry *p = nullptr;
    if (ifp != nullptr && (ifp->n_flags & NF_IPV6)) {
        char text[48];
        MSG_LOG(MSG_LVL_HIGH, "%s Adding prefix=%s len=%d pmtu=%ld flags=%x ifindex=%d\r\n", ifname,
                ip6_to_text(prefix, text), int(len), 1280L, 0xE1, if_index(ifp) + 1);
        p = prefix_add(prefix, len, ifp, valid, preferred);
        if (p != nullptr) {
            // Set before the lock is released, so another holder of the lock does not see the
            // entry without them. 1280 is the smallest MTU that IPv6 allows.
            p->mtu = 1280;
            p->flags = 0xE1;
        }
    }
    net_resource_unlock(NET_LOCK_STACK);
    // p is only compared with null here, because the entry itself may change once the lock is
    // gone.
    return p != nullptr ? 0 : -1;
}
