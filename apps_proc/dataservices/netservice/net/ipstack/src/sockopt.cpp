// Socket options: the option bits, buffer limits and time-outs, blocking,
// linger, the TLS hooks, the raw address filter, and the per-socket
// multicast options with the IPv4 and IPv6 group memberships. The option
// number alone selects the option; the level is not looked at here.
#include <string.h>

#include "ip4.h"
#include "ip6.h"
#include "ipstack_internal.h"
#include "net_text.h"
#include "raw.h"
#include "socket.h"
#include "tcp.h"

// Applies and reads back per-socket settings, and keeps the multicast group memberships a socket
// holds. so_setopt and so_getopt sort by option number: stream-only numbers go on to the TCP code,
// multicast ones to a setter per address family, and the rest change the socket record directly.
// Multicast settings live in a record allocated on first use and freed once it is back at its
// defaults, so readers take a missing record to mean those defaults. IPv6 group records sit on one
// global list, shared by sockets through a reference count. A membership holds one reference,
// which must be given back before the socket's record is freed.
struct mcast_member {
    uint8_t family;          // 2 or 3
    ip_group *g4;
    ip6_mcast_addr *g6;
};

// One record serves both families: options 10 and 81 write the same ttl, 11 and 82 the same loop,
// 9 and 80 the same interface. Entries 0 to count - 1 of members are in use without gaps, and the
// two families may be mixed there.
struct mcast_opts {
    netif *ifp;              // outgoing interface, none by default
    uint8_t ttl;             // time to live or hop limit, 1 by default
    uint8_t loop;            // 1 by default
    uint16_t count;
    mcast_member members[SO_MCAST_MAX];
};

namespace {

// Holds one record per pair of interface and group, however many sockets have joined it.
ip6_mcast_addr *g_groups6 = nullptr;

// Negative, unlike the SOE_ codes returned beside it; so_error_map turns -10 into SOE_INVAL.
constexpr int kNullValue = -10;

// These numbers are passed to tcp_setopt and tcp_getopt unchanged, after the caller has checked
// that the socket is a stream.
bool tcp_only(int option) {
    switch (option) {
    case 4096: case 4112: case 8193: case 8194: case 8195: case 8196: case 8197: case 8198: case 8199: case 8200:
    case 8201: case 8208:
        return true;
    default:
        return false;
    }
}

// 4116, 4117 and 4120 act without reading a value; 17 hands the null on to raw_filter_set.
bool may_be_null(int option) { return option == 17 || option == 4116 || option == 4117 || option == 4120; }

// The value as a 32-bit word (the caller's length must hold one).
bool word(const void *value, uint32_t len, int32_t *out) {
    if (len < 4) return false;
    // Copied bytewise, so the caller's value needs no alignment. A longer value is accepted and
    // its first four bytes count.
    memcpy(out, value, 4);
    return true;
}
void put_word(void *value, uint32_t *len, int32_t v) {
    memcpy(value, &v, 4);
    if (len != nullptr) *len = 4;
}

// Gets the record, making it on first use; null means no memory. The zeroed allocation already
// gives no interface and no members, so only ttl and loop need setting.
mcast_opts *mcast_of(socket *so) {
    if (so->mcast == nullptr) {
        so->mcast = static_cast<mcast_opts *>(net_zalloc(sizeof(mcast_opts)));
        if (so->mcast != nullptr) so->mcast->ttl = so->mcast->loop = 1;
    }
    return so->mcast;
}

// A record at its defaults holds nothing worth keeping.
void mcast_trim(socket *so) {
    // Runs at the end of both multicast setters, after failures too, so a refused first call
    // leaves no record behind. It may free the record, so a pointer from mcast_of must not be used
    // afterwards.
    const mcast_opts *m = so->mcast;
    if (m != nullptr && m->ifp == nullptr && m->ttl == 1 && m->loop == 1 && m->count == 0) {
        net_free(so->mcast);
        so->mcast = nullptr;
    }
}

// Gives back the group reference, then closes the gap so the used entries stay contiguous. With
// count 3 and i 0, two entries move down, count becomes 2 and slot 2 is zeroed. i must be below
// count.
void member_drop(mcast_opts *m, uint16_t i) {
    if (m->members[i].family == SO_AF_INET)
        ip_group_leave(m->members[i].g4);
    else
        ip6_mcast_drop(m->members[i].g6);
    memmove(&m->members[i], &m->members[i + 1], (m->count - i - 1) * sizeof(mcast_member));
    --m->count;
    memset(&m->members[m->count], 0, sizeof(mcast_member));
}

// Address 0 picks the first interface that takes multicast. A given address must match exactly and
// the multicast flag is not looked at, so callers test it themselves where it matters.
netif *if_of_ip4(uint32_t addr) {
    for (netif *i = if_list(); i != nullptr; i = i->next)
        if (addr == 0 ? (i->n_flags & NF_MCAST) != 0 : i->n_ipaddr == addr) return i;
    return nullptr;
}

bool class_d(uint32_t group) { return (__builtin_bswap32(group) >> 28) == 0xE; }

int mcast4_set(socket *so, int option, const void *value, uint32_t len) {
    int32_t v = 0;
    // Joining (12) and leaving (13) take two words, the group and then the interface's address;
    // the other options take one word. Short values are refused before a record is made.
    if (option == 12 || option == 13) {
        if (len < 8) return SOE_INVAL;
    } else if (!word(value, len, &v)) {
        return SOE_INVAL;
    }
    mcast_opts *m = mcast_of(so);
    if (m == nullptr) return SOE_NOBUFS;
    int err = 0;
    switch (option) {
    case 9:
        if (v == 0) {
            m->ifp = nullptr;
        } else {
            netif *ifp = if_of_ip4(uint32_t(v));
            if (ifp == nullptr || (ifp->n_flags & NF_MCAST) == 0)
                err = SOE_ADDRNOTAVAIL;
            else
                m->ifp = ifp;
        }
        break;
    case 10:
        m->ttl = uint8_t(v);
        break;
    case 11:
        if (v != 0 && v != 1)
            err = SOE_INVAL;
        else
            m->loop = uint8_t(v);
        break;
    case 12:
    case 13: {
        uint32_t rec[2];
        memcpy(rec, value, 8);
        const uint32_t group = rec[0];
        if (!class_d(group)) {
            err = SOE_INVAL;
            break;
        }
        netif *ifp = if_of_ip4(rec[1]);
        // Leaving does not ask for the multicast flag, so a membership can still be dropped by
        // interface address after the flag has gone.
        if (ifp == nullptr || (option == 12 && (ifp->n_flags & NF_MCAST) == 0)) {
            err = SOE_ADDRNOTAVAIL;
            break;
        }
        // At most one entry can match, because a second join of the same group on the same
        // interface is refused below.
        int at = -1;
        for (uint16_t i = 0; i < m->count; ++i)
            if (m->members[i].family == SO_AF_INET && m->members[i].g4->group == group && m->members[i].g4->ifp == ifp)
                at = i;
        if (option == 13) {
            if (at < 0)
                err = SOE_ADDRNOTAVAIL;
            else
                member_drop(m, uint16_t(at));
            break;
        }
        // The order matters: a repeated join reports SOE_ADDRINUSE even when the table is full,
        // and the room is checked before ip_group_join so that no group is joined without a slot
        // to hold it.
        if (at >= 0) {
            err = SOE_ADDRINUSE;
        } else if (m->count >= SO_MCAST_MAX) {
            err = SOE_TOOMANY;
        } else if (ip_group *g = ip_group_join(group, ifp); g == nullptr) {
            err = SOE_NOBUFS;
        } else {
            m->members[m->count++] = mcast_member{SO_AF_INET, g, nullptr};
        }
        break;
    }
    default:
        err = SOE_OPNOTSUPP;
    }
    mcast_trim(so);
    return err;
}

// Same pattern as mcast4_set, but the single-word values are checked before mcast_of, so a bad one
// never allocates.
int mcast6_set(socket *so, int option, const void *value, uint32_t len) {
    int32_t v = 0;
    // Joining (83) and leaving (84) take 20 bytes: the 16-byte group, then a 4-byte interface
    // index.
    if (option == 83 || option == 84) {
        if (len < 20) return SOE_INVAL;
    } else if (!word(value, len, &v)) {
        return SOE_INVAL;
    }
    if (option == 81 && (v < -1 || v > 255)) return SOE_INVAL;
    if (option == 82 && v != 0 && v != 1) return SOE_INVAL;
    netif *named = nullptr;
    // Index 0 leaves named null, which clears the chosen interface.
    if (option == 80 && v != 0) {
        named = so_scope_if(uint32_t(v));
        if (v < 0 || named == nullptr) return SOE_INVAL;
    }
    mcast_opts *m = mcast_of(so);
    if (m == nullptr) return SOE_NOBUFS;
    int err = 0;
    switch (option) {
    case 80:
        m->ifp = named;
        break;
    case 81:
        // -1 asks for the default, 1; 0 to 255 are stored as given.
        m->ttl = uint8_t(v == -1 ? 1 : v);
        break;
    case 82:
        m->loop = uint8_t(v);
        break;
    // Only 83 and 84 get here, as so_setopt passes no other numbers beyond 80 to 82.
    default: {
        uint8_t group[16];
        uint32_t index;
        memcpy(group, value, 16);
        memcpy(&index, static_cast<const uint8_t *>(value) + 16, 4);
        netif *ifp = so_scope_if(index);
        if (index == 0) {   // the first interface that takes groups
            for (netif *i = if_list(); i != nullptr && ifp == nullptr; i = i->next)
                if (i->n_flags & NF_MCAST) ifp = i;
        }
        int at = -1;
        for (uint16_t i = 0; i < m->count; ++i)
            if (m->members[i].family == SO_AF_INET6 && memcmp(m->members[i].g6->addr, group, 16) == 0 &&
                m->members[i].g6->ifp == ifp)
                at = i;
        // Leaving is settled before the prefix and flag checks, which concern joining only. A null
        // ifp matches no entry, since ip6_mcast_add refuses to make a record without an interface.
        if (option == 84) {
            if (at < 0)
                err = SOE_ADDRNOTAVAIL;
            else
                member_drop(m, uint16_t(at));
        } else if (group[0] != 0xFF) {
            err = SOE_INVAL;
        } else if (ifp == nullptr || (ifp->n_flags & NF_MCAST) == 0) {
            err = SOE_ADDRNOTAVAIL;
        } else if (at >= 0) {
            err = SOE_ADDRINUSE;
        } else if (m->count >= SO_MCAST_MAX) {
            err = SOE_TOOMANY;
        } else if (ip6_mcast_addr *g = ip6_mcast_add(ifp, group); g == nullptr) {
            err = SOE_NOBUFS;
        } else {
            m->members[m->count++] = mcast_member{SO_AF_INET6, nullptr, g};
        }
    }
    }
    mcast_trim(so);
    return err;
}

// Time-outs: {seconds, microseconds} to stack ticks, and back to ms.
int timeo_set(uint32_t *timeo, const void *value, uint32_t len) {
    // The result is in stack ticks, and {0, 0} gives 0, which sb_deadline reads as no deadline.
    if (len < 8) return SOE_INVAL;
    int32_t tv[2];
    memcpy(tv, value, 8);
    if (tv[0] < 0 || tv[1] < 0) return SOE_INVAL;
    // Worked out in double so that large second counts cannot wrap: {2, 500000} gives 2.5 times
    // STACK_TICKS_PER_SEC. The result is capped before the cast, because converting a double
    // beyond the range of uint32_t is undefined.
    const double ticks = double(tv[0]) * STACK_TICKS_PER_SEC + double(tv[1]) / 1000000.0 * STACK_TICKS_PER_SEC;
    *timeo = ticks > 4294967295.0 ? 0xFFFFFFFFu : uint32_t(ticks);
    return 0;
}

int filter_set(socket *so, const void *value) {
    // so_make keeps a raw socket's protocol as given, so only one made with protocol 255 passes;
    // one made with 0 does not.
    if (so->type != SOCK_RAW_T || so->proto_num != 255) return kNullValue;
    return raw_filter_set(so, static_cast<const so_addr_list *>(value));
}

}  // namespace

// ---- IPv6 group records ---------------------------------------------------------------------
extern "C" ip6_mcast_addr *ip6_mcast_find(const uint8_t group[16], const netif *ifp) {
    for (ip6_mcast_addr *g = g_groups6; g != nullptr; g = g->next)
        if (g->ifp == ifp && memcmp(g->addr, group, 16) == 0) return g;
    return nullptr;
}

// Each successful call takes one reference, to be returned through ip6_mcast_drop. Null stands for
// a bad argument or no memory; mcast6_set rules out the former beforehand and so reports
// SOE_NOBUFS.
extern "C" ip6_mcast_addr *ip6_mcast_add(netif *ifp, const uint8_t group[16]) {
    if (ifp == nullptr || group == nullptr || group[0] != 0xFF) return nullptr;
    if (ip6_mcast_addr *g = ip6_mcast_find(group, ifp)) {
        ++g->refs;
        return g;
    }
    auto *g = static_cast<ip6_mcast_addr *>(net_zalloc(sizeof(ip6_mcast_addr)));
    if (g == nullptr) return nullptr;
    memcpy(g->addr, group, 16);
    g->ifp = ifp;
    g->refs = 1;
    g->next = g_groups6;
    g_groups6 = g;
    // The interface is told only when a record is new, not on further references, and the record
    // is already on the list by then.
    if (ifp->n_mcastlist != nullptr) ifp->n_mcastlist(g);
    return g;
}

// Only the last reference removes the record. It is unlinked before the interface is told and
// freed after, so the callback gets a readable record that ip6_mcast_find no longer returns.
extern "C" void ip6_mcast_drop(ip6_mcast_addr *g) {
    if (g == nullptr) return;
    if (g->refs > 1) {
        --g->refs;
        return;
    }
    for (ip6_mcast_addr **pp = &g_groups6; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == g) {
            *pp = g->next;
            break;
        }
    if (g->ifp != nullptr && g->ifp->n_mcastlist != nullptr) g->ifp->n_mcastlist(g);
    net_free(g);
}

// ---- memberships as input asks ----------------------------------------------------------------
extern "C" int so_mcast_member4(const socket *so, uint32_t group, const netif *ifp) {
    if (so == nullptr || so->mcast == nullptr) return 0;
    for (uint16_t i = 0; i < so->mcast->count; ++i) {
        const mcast_member &mm = so->mcast->members[i];
        if (mm.family == SO_AF_INET && mm.g4->group == group && (ifp == nullptr || mm.g4->ifp == ifp)) return 1;
    }
    return 0;
}

extern "C" int so_mcast_member6(const socket *so, const uint8_t group[16], const netif *ifp) {
    if (so == nullptr || so->mcast == nullptr) return 0;
    for (uint16_t i = 0; i < so->mcast->count; ++i) {
        const mcast_member &mm = so->mcast->members[i];
        if (mm.family == SO_AF_INET6 && memcmp(mm.g6->addr, group, 16) == 0 && (ifp == nullptr || mm.g6->ifp == ifp))
            return 1;
    }
    return 0;
}

extern "C" netif *so_mcast_if(const socket *so) { return so->mcast != nullptr ? so->mcast->ifp : nullptr; }

// Called by sofree. Dropping from the end means member_drop has no entries to move.
extern "C" void so_mcast_free(socket *so) {
    if (so->mcast == nullptr) return;
    while (so->mcast->count > 0) member_drop(so->mcast, uint16_t(so->mcast->count - 1));
    net_free(so->mcast);
    so->mcast = nullptr;
}

// ---- the options ------------------------------------------------------------------------------
extern "C" int so_setopt(socket *so, int, int option, const void *value, uint32_t len) {
    if (so == nullptr) return kNullValue;
    if (value == nullptr && !may_be_null(option)) return kNullValue;
    if (tcp_only(option)) {
        if (so->type != SOCK_STREAM_T) return SOE_INVAL;
        return tcp_setopt(so, option, value, len);
    }
    int32_t v = 0;
    switch (option) {
    // For these the option number is itself the bit in so->options, so so_getopt can mask with the
    // same number.
    case 1: case 4: case 8: case 256: case 512: case 0x4000:
        if (!word(value, len, &v)) return SOE_INVAL;
        if (v != 0)
            so->options |= uint32_t(option);
        else
            so->options &= ~uint32_t(option);
        return 0;
    // Can be read through so_getopt but not set.
    case 16: case 32:
        return SOE_NOPROTOOPT;
    case 2:
        if (!word(value, len, &v)) return SOE_INVAL;
        if (v != 0)
            so->options |= SO_OPT_OWN_HEADER;
        else
            so->options &= ~SO_OPT_OWN_HEADER;
        return 0;
    case 9: case 10: case 11: case 12: case 13:
        return mcast4_set(so, option, value, len);
    case 17:
        return filter_set(so, value);
    case 80: case 81: case 82: case 83: case 84:
        return mcast6_set(so, option, value, len);
    // The value is {on or off, time}. The time is stored even when lingering is turned off.
    case 128: {
        if (len < 8) return SOE_INVAL;
        int32_t l[2];
        memcpy(l, value, 8);
        so->linger = uint16_t(l[1]);
        MSG_LOG(MSG_LVL_LOW, "linger_time = %d", so->linger);
        // a stream socket's connection keeps its own copy for its close
        if (so->type == SOCK_STREAM_T) tcp_linger_set(so, so->linger);
        if (l[0] != 0)
            so->options |= SO_OPT_LINGER;
        else
            so->options &= ~SO_OPT_LINGER;
        return 0;
    }
    case 4097:
    case 4098:
        if (!word(value, len, &v)) return SOE_INVAL;
        // For example, 4000 sets hiwat 4000 and mbmax 8000, while 10000 gets mbmax 16384, the cap.
        // Records already queued stay, even if they exceed a lowered limit.
        sb_set_limit(option == 4097 ? &so->snd : &so->rcv, uint32_t(v));
        if (option == 4097 && so->snd.flags & SB_WAIT) sb_wakeup(so, &so->snd);   // room may have appeared
        return 0;
    case 4101:
        return timeo_set(&so->snd.timeo, value, len);
    case 4102:
        return timeo_set(&so->rcv.timeo, value, len);
    // Read-only: so_getopt answers these.
    case 4103: case 4104: case 4113: case 4114: case 4115:
        return SOE_NOPROTOOPT;
    // 4116 and 4117 switch non-blocking mode on and off by number alone; 4118 does the same from
    // its value.
    case 4116:
        so->state |= SS_NBIO;
        return 0;
    case 4117:
        so->state &= uint16_t(~SS_NBIO);
        return 0;
    case 4118:
        if (!word(value, len, &v)) return SOE_INVAL;
        if (v != 0)
            so->state |= SS_NBIO;
        else
            so->state &= uint16_t(~SS_NBIO);
        return 0;
    // The value is the function's address itself, not a pointer to a variable holding it, and len
    // is not consulted. The same holds for 4121.
    case 4119:
        if (so->type != SOCK_STREAM_T) return SOE_INVAL;
        so->stream_tls_hook = reinterpret_cast<so_tls_stream_hook_fn>(const_cast<void *>(value));
        return 0;
    case 4120:
        // Waits go back to the event the socket created and owns, which sofree deletes.
        so->wait_ev = so->own_ev;
        return 0;
    case 4121:
        if (so->type != SOCK_DGRAM_T) return SOE_INVAL;
        so->dgram_tls_hook = reinterpret_cast<so_tls_dgram_hook_fn>(const_cast<void *>(value));
        return 0;
    default:
        return SOE_NOPROTOOPT;
    }
}

// On input *len is the room at value, on success it is the size written. A null len counts as room
// for one word.
extern "C" int so_getopt(socket *so, int, int option, void *value, uint32_t *len) {
    if (so == nullptr || value == nullptr) return kNullValue;
    if (tcp_only(option)) {
        if (so->type != SOCK_STREAM_T) return SOE_INVAL;
        if (option == 4096) return SOE_NOPROTOOPT;
        return tcp_getopt(so, option, value, len);
    }
    // every answer but the lists and linger is one word
    const uint32_t room = len != nullptr ? *len : 4;
    const mcast_opts *m = so->mcast;
    int32_t v;
    switch (option) {
    case 1: case 4: case 8: case 16: case 32: case 256: case 512: case 0x4000:
        // Returns the bit as it stands, not 1: option 256 reads 256 when set.
        v = int32_t(so->options & uint32_t(option));
        break;
    case 2:
        v = (so->options & SO_OPT_OWN_HEADER) ? 1 : 0;
        break;
    case 9:
        v = m != nullptr && m->ifp != nullptr ? int32_t(m->ifp->n_ipaddr) : 0;
        break;
    case 10:
    case 81:
        v = m != nullptr ? m->ttl : 1;
        break;
    case 11:
    case 82:
        v = m != nullptr ? m->loop : 1;
        break;
    case 12: case 13:
        return SOE_OPNOTSUPP;
    case 17: {
        if (so->type != SOCK_RAW_T || so->proto_num != 255) return kNullValue;
        // On success the caller receives a pointer to the list, not its contents, and the list is
        // then the caller's to release. When there is no room for the pointer it is released here.
        so_addr_list *list = nullptr;
        const int rc = raw_filter_list(so, &list);
        if (rc != 0) return rc;
        if (room < sizeof(void *)) {
            so_addr_list_free(list);
            return SOE_INVAL;
        }
        memcpy(value, &list, sizeof list);
        if (len != nullptr) *len = sizeof list;
        return 0;
    }
    case 80:
        // Counted from one, so that 0 can mean no interface chosen.
        v = m != nullptr && m->ifp != nullptr ? if_index(m->ifp) + 1 : 0;
        break;
    case 83: case 84:
        return SOE_INVAL;
    case 128: {
        if (room < 8) return SOE_INVAL;
        // The first word is the SO_OPT_LINGER bit, so callers should test it for nonzero rather
        // than for 1.
        const int32_t l[2] = {int32_t(so->options & SO_OPT_LINGER), so->linger};
        memcpy(value, l, 8);
        if (len != nullptr) *len = 8;
        return 0;
    }
    case 4097:
        v = int32_t(so->snd.hiwat);
        break;
    case 4098:
        v = int32_t(so->rcv.hiwat);
        break;
    case 4101:
        // Reads back in milliseconds though it is set as seconds and microseconds: {5, 0} returns
        // 5000. The 64-bit product keeps large tick counts from wrapping.
        v = int32_t(uint64_t(so->snd.timeo) * 1000u / STACK_TICKS_PER_SEC);
        break;
    case 4102:
        v = int32_t(uint64_t(so->rcv.timeo) * 1000u / STACK_TICKS_PER_SEC);
        break;
    case 4103:
        // Reading takes the error: a second read gives 0, and a later sorecv no longer reports it.
        v = so_error_map(so->error);
        so->error = 0;
        break;
    case 4104:
        v = so->type;
        break;
    case 4113: {
        // a protocol that passes addresses holds one record per datagram
        uint32_t held = so->rcv.cc;
        // cc also counts SO_ADDR_RECORD for each addressed record. With one 100-byte datagram
        // queued, cc is SO_ADDR_RECORD + 100 and the answer is 100. Non-IP sockets lack flag 0x2,
        // and their bare records carry no such charge.
        if ((so->protocol->flags & 0x2u) && so->rcv.head != nullptr && held >= SO_ADDR_RECORD) held -= SO_ADDR_RECORD;
        v = int32_t(held);
        break;
    }
    case 4114:
        v = int32_t(so->snd.cc);
        break;
    case 4115: {
        // sockets without a connection's interface report the first one's
        const netif *ifp = if_list();
        v = ifp != nullptr ? int32_t(ifp->n_ipaddr) : 0;
        break;
    }
    case 4118:
        v = (so->state & SS_NBIO) ? 1 : 0;
        break;
    default:
        return SOE_NOPROTOOPT;
    }
    // Shared end of the one-word answers; the list and linger cases have checked their own room
    // and returned.
    if (room < 4) return SOE_INVAL;
    put_word(value, len, v);
    return 0;
}

namespace ipstack_internal {
// socket_protocols_init calls this at each start. The records are forgotten, not freed, because
// their memory went with the previous start.
void sockopt_reset_for_tests() { g_groups6 = nullptr; }
}  // namespace ipstack_internal
