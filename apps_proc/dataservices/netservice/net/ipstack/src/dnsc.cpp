// The DNS client: servers and query records per data-call interface, the
// query on the caller's thread (each query waits on its own event, so a
// reply to another query never ends it), the replies from the UDP layer,
// and the ageing of the records.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "dnsc.h"
#include "ipstack_internal.h"
#include "net_text.h"
#include "netif.h"
#include "socket.h"

namespace {

// Wait for one server, not for a whole query: with three servers configured and none replying, a
// caller blocks for about 3 x 2000 ms.
constexpr uint32_t kDefaultTimeoutMs = 2000;
// A longer TTL is cut to 24 hours so that expiry stays within half the tick counter's range. Past
// that span a signed comparison would take a distant expiry for one already reached.
constexpr uint32_t kMaxTtl = 86400;   // the stack clock's signed span is about 31 hours
constexpr uint32_t kMsgRoom = 460;    // a query fits one 512-byte packet buffer
constexpr int kMaxHops = 32;          // compression pointers followed per name

// One question and what came back for it. dnsc_query allocates it zeroed and links it, the
// interface's list owns it, and free_record releases it. rcode and error are separate: a reply
// that is rejected sets error but leaves rcode at 255 unless the server itself sent a failure
// code.
struct Record {
    Record *next;
    uint32_t send_time, expiry;
    // retry counts finished waits and also picks the next server. lport is in host byte order;
    // together with id it ties a reply to this record.
    uint16_t retry, lport, id, replies;
    uint8_t error;                    // 0, 2 not a response, 3 opcode, 4 no answers, 5 bad, 6 class, 7 A length
    int32_t rcode;                    // 255 pending
    uint16_t type;
    uint16_t n4, n6;
    // Addresses are kept as they came off the wire, in network byte order. n4 and n6 count the
    // filled entries of the two arrays.
    uint32_t v4[DNSC_ANSWERS];
    uint8_t v6[DNSC_ANSWERS][16];
    // name is the name as asked, official the owner name of the first usable answer, and host the
    // text of a PTR answer. Lookups match name or official.
    char name[DNSC_NAME_LEN];
    char official[DNSC_NAME_LEN];
    char host[DNSC_NAME_LEN];
    socket *so;                       // open while a caller waits for the reply
    osport_event *waiter;             // the waiting caller's own event
};

struct Client {
    Record *lists[DNSC_IFACES];
    // A slot with family 0 is free. Deletion can leave holes, so nservers is a count of occupied
    // slots and not the end of the used range.
    dnsc_server servers[DNSC_IFACES][DNSC_SERVERS];
    uint32_t nservers[DNSC_IFACES];
    uint32_t nrecords;
    uint32_t timeout_ms;
    uint32_t stats[6];
};

// Indexes into Client::stats. kAccepted counts resource records of the three supported types met
// while walking replies, so one reply can raise it several times.
enum Stat { kErrors, kQueries, kReplies, kAccepted };

Client *g_client = nullptr;
uint32_t g_generation = 0;   // a removed and re-made client is another one

// Holds the client's lock for a scope. dnsc_send_query lets the lock go and takes it again beneath
// such a guard, so it has to return with the lock held on every path or the destructor would
// release a lock it does not own.
struct DnsLock {
    DnsLock() { net_resource_lock(NET_LOCK_DNSC, NET_WAIT_FOREVER); }
    ~DnsLock() { net_resource_unlock(NET_LOCK_DNSC); }
    DnsLock(const DnsLock &) = delete;
    DnsLock &operator=(const DnsLock &) = delete;
};

uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void wr16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

bool iface_ok(int iface) { return iface >= 0 && iface < DNSC_IFACES; }

void close_record_socket(Record *r) {
    if (r->so != nullptr) {
        (void)t_close(r->so);
        r->so = nullptr;
    }
}

// The record must already be unlinked. The waiter's event lives on the waiting caller's stack, so
// it is set rather than freed. The caller needs the client's lock before it can look at anything,
// and by then the record is off the list and is not touched again.
void free_record(Client *c, Record *r) {
    close_record_socket(r);
    if (r->waiter != nullptr) osport_event_set(r->waiter, 0x1);
    net_free(r);
    if (c->nrecords > 0) --c->nrecords;
}

// Unlinks and frees every record of a list for which drop(record) holds.
template <typename Drop>
void delete_where(Client *c, int iface, Drop drop) {
    // pp points at the link that leads to the current record, so the head and the middle of the
    // list unlink the same way. After a removal pp stays put, because the link already names the
    // next record.
    for (Record **pp = &c->lists[iface]; *pp != nullptr;) {
        Record *r = *pp;
        if (drop(r)) {
            *pp = r->next;
            free_record(c, r);
        } else {
            pp = &r->next;
        }
    }
}

// Compares addresses only and never reads through rec, so it can be asked about a record that may
// have been freed while the lock was let go.
bool listed(const Client *c, int iface, const Record *rec) {
    for (const Record *r = c->lists[iface]; r != nullptr; r = r->next)
        if (r == rec) return true;
    return false;
}

void copy_out(const Record *r, dnsc_answer *out) {
    if (out == nullptr) return;
    memset(out, 0, sizeof *out);
    out->rcode = r->rcode;
    out->type = r->type;
    out->n4 = r->n4;
    out->n6 = r->n6;
    memcpy(out->v4, r->v4, sizeof out->v4);
    memcpy(out->v6, r->v6, sizeof out->v6);
    memcpy(out->official, r->official, sizeof out->official);
    memcpy(out->host, r->host, sizeof out->host);
    // ttl_left stays 0 from the memset when the record holds no address or its expiry has passed.
    // The due test comes first because the unsigned difference would otherwise wrap to a huge
    // value.
    const uint32_t now = stack_ticks();
    if ((r->n4 > 0 || r->n6 > 0) && !stack_ticks_due(r->expiry, now))
        out->ttl_left = (r->expiry - now) / STACK_TICKS_PER_SEC;
}

bool is_alnum(char ch) { return isalnum(static_cast<unsigned char>(ch)) != 0; }

// ---- lookup and send ------------------------------------------------------------
int lookup_locked(Client *c, const char *name, dnsc_answer *out, int type, int iface) {
    // The first match decides, and new records go in at the head, so the newest one wins. out is
    // filled before the result is judged, so a caller gets the record's contents even along with
    // an error code.
    for (const Record *r = c->lists[iface]; r != nullptr; r = r->next) {
        if (r->id == 0) continue;
        if (!name_caseequal(r->name, name) && !(r->official[0] != 0 && name_caseequal(r->official, name))) continue;
        if (type != DNSC_TYPE_ANY && r->type != type) continue;
        copy_out(r, out);
        if (r->rcode == 0) return 0;
        // A stored server failure gives the same code as a name that is not listed, so dnsc_query
        // does not reuse it and asks again.
        if (r->rcode >= 1 && r->rcode <= 5) return DNSC_ERR_BAD_NAME;
        // A query still waiting for its first reply counts as not found. A second caller for the
        // same name therefore sends a query of its own rather than sharing this one.
        if (r->rcode == 255 && r->replies == 0) return DNSC_ERR_BAD_NAME;
        return DNSC_ERR_NO_ANSWER;
    }
    MSG_LOG(MSG_LVL_LOW, "if not found , return error \n");
    return DNSC_ERR_BAD_NAME;
}

// Callback for net_random_unique. Ids need to be unique only within one interface's list, since
// that is the list upcall_locked searches.
int id_in_use(uint32_t id, void *ctx) {
    const auto *list = static_cast<const Record *>(ctx);
    for (const Record *r = list; r != nullptr; r = r->next)
        if (r->id == id) return 1;
    return 0;
}

// The name as DNS labels behind p; the bytes written, or 0 when it does
// not fit in room.
uint32_t dnsc_encode_name(const char *name, uint8_t *p, uint32_t room) {
    // For "ab.com" the bytes are 2 a b 3 c o m 0, so 8 is returned. One trailing dot changes
    // nothing, while an empty label, as in "a..b", gives 0.
    uint32_t at = 0;
    const char *s = name;
    while (*s != 0) {
        const char *dot = strchr(s, '.');
        const uint32_t n = dot != nullptr ? uint32_t(dot - s) : uint32_t(strlen(s));
        // 63 is the longest label DNS allows; larger values in the length byte would set its top
        // two bits, which mark a pointer. The >= keeps one byte back for the closing zero.
        if (n == 0 || n > 63 || at + 1 + n >= room) return 0;
        p[at++] = uint8_t(n);
        memcpy(p + at, s, n);
        at += n;
        s += n;
        if (*s == '.') ++s;
    }
    if (at + 1 > room) return 0;
    p[at++] = 0;
    return at;
}

// The k-th occupied slot of the interface, counting round again.
const dnsc_server *server_for(const Client *c, int iface, uint32_t k, uint32_t *slot_out) {
    // Holes are skipped, so k counts servers and not slots. With slots 0 and 2 occupied and k = 3,
    // want is 3 % 2 = 1, which passes over slot 0 and picks slot 2.
    uint32_t occupied = 0;
    for (const dnsc_server &s : c->servers[iface])
        if (s.family != 0) ++occupied;
    if (occupied == 0) return nullptr;
    uint32_t want = k % occupied;
    for (uint32_t i = 0; i < DNSC_SERVERS; ++i) {
        if (c->servers[iface][i].family == 0) continue;
        if (want-- == 0) {
            *slot_out = i;
            return &c->servers[iface][i];
        }
    }
    return nullptr;
}

// The record's socket of the server's family, bound on the interface's
// address so the query leaves from it; its port becomes the record's.
int open_socket(Record *r, const dnsc_server &srv, int iface) {
    // Successive servers of one family share the socket, so the port stays the same from try to
    // try. A change of family needs a new socket, which asks for the port already in lport.
    if (r->so != nullptr && r->so->family == srv.family) return 0;
    close_record_socket(r);
    socket *so = t_socket(srv.family, SOCK_DGRAM_T, 0);
    if (so == nullptr) return DNSC_ERR_TOO_LONG;
    int rc;
    if (srv.family == SO_AF_INET6) {
        so_sockaddr_in6 a{};
        a.family = SO_AF_INET6;
        // lport is 0 on the first try, which leaves the choice of port to the stack; t_getsockname
        // below reads back what was chosen.
        a.port = __builtin_bswap16(r->lport);
        rc = t_bind(so, &a, sizeof a);
    } else {
        so_sockaddr_in a{};
        a.family = SO_AF_INET;
        a.port = __builtin_bswap16(r->lport);
        char ifname[16];
        snprintf(ifname, sizeof ifname, "rmnet_data%d", iface);
        // The stack's lock is taken while the client's lock is held. Code that takes both must
        // keep this order or the two can deadlock. If the interface is not found the address stays
        // 0 and the bind is not tied to one.
        net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
        const netif *ifp = if_find(ifname);
        a.addr = ifp != nullptr ? ifp->n_ipaddr : 0;
        net_resource_unlock(NET_LOCK_STACK);
        rc = t_bind(so, &a, sizeof a);
    }
    uint8_t name[SO_ADDR_RECORD] = {};
    uint32_t len = sizeof name;
    if (rc != 0 || t_getsockname(so, name, &len) != 0) {
        (void)t_close(so);
        return DNSC_ERR_TOO_LONG;
    }
    // The port sits behind the two-byte family in both address forms, in network order. lport has
    // to be right before the query goes out, because upcall_locked compares it with the reply's
    // destination port.
    uint16_t port;
    memcpy(&port, name + 2, 2);
    r->lport = __builtin_bswap16(port);
    r->so = so;
    return 0;
}

int send_datagram(Record *r, const dnsc_server &srv) {
    uint8_t msg[kMsgRoom];
    memset(msg, 0, 12);
    wr16(msg, r->id);
    wr16(msg + 2, 0x0100);   // recursion desired
    wr16(msg + 4, 1);
    // The room excludes the 12-byte header in front of the name and the 4 bytes of type and class
    // behind it, which are written without a further check.
    const uint32_t n = dnsc_encode_name(r->name, msg + 12, kMsgRoom - 12 - 4);
    if (n == 0) return DNSC_ERR_TOO_LONG;
    wr16(msg + 12 + n, r->type);
    wr16(msg + 14 + n, 1);
    const int32_t len = int32_t(16 + n);
    int32_t sent;
    if (srv.family == SO_AF_INET6) {
        so_sockaddr_in6 to{};
        to.family = SO_AF_INET6;
        to.port = __builtin_bswap16(53);
        memcpy(to.addr, srv.v6, 16);
        to.scope_id = srv.scope_id;
        sent = t_sendto(r->so, msg, len, 0, &to, sizeof to);
    } else {
        so_sockaddr_in to{};
        to.family = SO_AF_INET;
        to.port = __builtin_bswap16(53);
        to.addr = srv.v4;
        sent = t_sendto(r->so, msg, len, 0, &to, sizeof to);
    }
    return sent == len ? 0 : -1;
}

// Sends the record's query to its servers in turn, each time waiting (the
// client's lock let go) for the reply or the time-out. Called and left
// with the lock held; the record may be gone on return (the client was
// removed or flushed meanwhile): *gone says so.
int dnsc_send_query(Record *r, int iface, bool *gone) {
    // Client and generation are remembered here because the lock is let go below. The pointer
    // alone would not do: a new client may be allocated at the old one's address.
    Client *c = g_client;
    const uint32_t generation = g_generation;
    int rc = 0;
    osport_event ev{};
    if (osport_event_build(&ev) != 0) return DNSC_ERR_TOO_LONG;
    for (;;) {
        uint32_t slot = 0;
        // Chosen afresh in each round, since servers can be added or deleted while the lock is let
        // go. When none is left the loop ends.
        const dnsc_server *srv = server_for(c, iface, r->retry, &slot);
        if (srv == nullptr) {
            rc = DNSC_ERR_NOT_READY;
            break;
        }
        if (r->error == 4 && r->retry > 0 && slot == 0) break;
        const dnsc_server server = *srv;
        if ((rc = open_socket(r, server, iface)) != 0) break;
        r->send_time = stack_ticks();
        rc = send_datagram(r, server);
        // Set before the lock is let go. dns_upcall needs the same lock, so even a reply that
        // comes at once finds the waiter in place; without it the reply would match no record.
        r->waiter = &ev;
        // Widened to 64 bits before the multiplication so that a long time-out cannot overflow. It
        // is read in each round, so a changed time-out applies from the next wait.
        const uint64_t wait = uint64_t(c->timeout_ms) * NET_COUNTS_PER_MS;
        net_resource_unlock(NET_LOCK_DNSC);
        const int woken = osport_event_wait(&ev, int64_t(wait));
        net_resource_lock(NET_LOCK_DNSC, NET_WAIT_FOREVER);
        // r must not be read until this test has passed. On failure free_record has already closed
        // the socket, so the event is all that is left to release.
        if (g_client != c || g_generation != generation || !listed(c, iface, r)) {
            *gone = true;
            osport_event_destroy(&ev);
            return DNSC_ERR_GONE;
        }
        // Cleared under the lock before ev goes out of scope, so that neither a reply nor
        // free_record can set an event that no longer exists.
        r->waiter = nullptr;
        ++r->retry;
        // Only a time-out moves on to the next server. A reply wakes the caller even when
        // check_reply rejected it, and that ends the query. With two servers, retry goes 0, 1, 2
        // and the loop stops at 2.
        if (woken || r->rcode != 255 || r->retry >= c->nservers[iface]) break;
    }
    close_record_socket(r);
    osport_event_destroy(&ev);
    osport_task_wake(ip_event_dnstick());
    return rc;
}

// ---- replies ------------------------------------------------------------------------
// Skips (and decodes into text, when given) the name at off; the offset
// behind it, or -1 when it runs out of the message or loops.
int32_t getoffset(const uint8_t *msg, uint32_t len, uint32_t off, char *text, uint32_t cap) {
    // after is fixed at the first pointer or at the closing zero, whichever comes first. The name
    // may go on elsewhere in the message, but the record's next field follows that spot.
    int32_t after = -1;
    uint32_t out = 0;
    int hops = 0;
    if (text != nullptr && cap > 0) text[0] = 0;
    for (;;) {
        if (off >= len) {
            MSG_LOG(MSG_LVL_ERROR, "getoffset : got_out_of_bound_dns_string");
            return -1;
        }
        const uint8_t n = msg[off];
        if (n == 0) {
            if (after < 0) after = int32_t(off + 1);
            break;
        }
        if ((n & 0xC0) == 0xC0) {
            // A pointer may lead back to itself or to an earlier pointer, so the hop limit is what
            // ends such a loop.
            if (off + 1 >= len || ++hops > kMaxHops) {
                MSG_LOG(MSG_LVL_ERROR, "getoffset : got_out_of_bound_string");
                return -1;
            }
            if (after < 0) after = int32_t(off + 2);
            // The low 6 bits of the first byte and the whole second byte form the offset: C0 0C
            // gives 0 << 8 | 12 = 12, the first name behind the header.
            off = uint32_t(n & 0x3F) << 8 | msg[off + 1];
            continue;
        }
        if ((n & 0xC0) != 0 || off + 1 + n > len) {
            MSG_LOG(MSG_LVL_ERROR, "getoffset : got_out_of_bound_string");
            return -1;
        }
        if (text != nullptr) {
            // The 2 covers the dot in front of the label and the closing zero. A name too long for
            // the buffer fails the whole walk instead of being cut short.
            if (out + n + 2 > cap) return -1;
            if (out > 0) text[out++] = '.';
            memcpy(text + out, msg + off + 1, n);
            out += n;
            text[out] = 0;
        }
        off += 1 + n;
    }
    return after;
}

// dnc_copyin
void store_answer(Record *r, uint16_t type, const uint8_t *data, uint16_t dlen, uint32_t ttl) {
    bool stored = false;
    if (type == DNSC_TYPE_A && dlen == 4 && r->n4 < DNSC_ANSWERS) {
        memcpy(&r->v4[r->n4++], data, 4);
        stored = true;
    } else if (type == DNSC_TYPE_AAAA && dlen == 16 && r->n6 < DNSC_ANSWERS) {
        memcpy(r->v6[r->n6++], data, 16);
        stored = true;
    } else if (type == DNSC_TYPE_PTR) {
        // label lengths become dots; compression inside the data is not followed
        const uint32_t n = dlen < DNSC_NAME_LEN - 1 ? dlen : DNSC_NAME_LEN - 1;
        uint32_t i = 0;
        // The leading length and the final zero turn into dots as well: 3 n s 1 3 c o m 0 is
        // stored as ".ns1.com.".
        for (; i < n; ++i) r->host[i] = data[i] < 32 ? '.' : char(data[i]);
        r->host[i] = 0;
        stored = true;
    }
    // A record has a single expiry, so the last stored answer sets it for all of them. With TTLs
    // of 300 and then 60, both addresses age after 60 seconds.
    if (stored) r->expiry = stack_ticks() + (ttl < kMaxTtl ? ttl : kMaxTtl) * STACK_TICKS_PER_SEC;
}

// Walks every record of a reply, bounded by the datagram; 0 or an error state.
uint8_t parse_records(Client *c, Record *r, const uint8_t *msg, uint32_t len) {
    const uint32_t counts[4] = {rd16(msg + 4), rd16(msg + 6), rd16(msg + 8), rd16(msg + 10)};
    // The addresses start afresh with each walk, so a later reply replaces what an earlier
    // rejected one had left instead of adding to it.
    r->n4 = r->n6 = 0;
    uint32_t off = 12;
    bool first_answer = true;
    char owner[DNSC_NAME_LEN];
    for (int section = 0; section < 4; ++section) {
        for (uint32_t i = 0; i < counts[section]; ++i) {
            const int32_t next = getoffset(msg, len, off, owner, sizeof owner);
            if (next < 0) {
                MSG_LOG(MSG_LVL_ERROR, "dns_upcall : getoffset returned error");
                return 5;
            }
            off = uint32_t(next);
            if (off + 4 > len) return 5;
            const uint16_t type = rd16(msg + off), klass = rd16(msg + off + 2);
            if (klass != 1) return 6;
            off += 4;
            // A question has no TTL or data, only name, type and class. For "ab.com" it takes 8 +
            // 4 bytes, so the first answer starts at 12 + 12 = 24.
            if (section == 0) continue;
            // A message that ends inside a record still returns 0, so the answers gathered before
            // the cut are kept.
            if (off + 6 > len) return 0;
            const uint32_t ttl = rd32(msg + off);
            const uint16_t dlen = rd16(msg + off + 4);
            off += 6;
            if (off + dlen > len) return 0;   // data past the datagram ends the walk
            const uint8_t *data = msg + off;
            off += dlen;
            if (type != DNSC_TYPE_A && type != DNSC_TYPE_AAAA && type != DNSC_TYPE_PTR) continue;
            if (type == DNSC_TYPE_A && dlen != 4) return 7;
            ++c->stats[kAccepted];
            if (section == 1) {
                // CNAME records were passed over above, so for an alias this saves the name that
                // owns the address and not the name asked. Records of the later sections are
                // stored only when their owner equals it.
                if (first_answer) {   // dnc_savename
                    memcpy(r->official, owner, sizeof owner);
                    first_answer = false;
                }
                store_answer(r, type, data, dlen, ttl);
            } else if (!first_answer && name_caseequal(owner, r->official)) {
                store_answer(r, type, data, dlen, ttl);
            }
        }
    }
    return 0;
}

// Checks a reply and stores its answers in r: 0 or an error state (the
// server's code, when not 0, is stored too). msg holds exactly len bytes.
uint8_t check_reply(Client *c, Record *r, const uint8_t *msg, uint32_t len) {
    if (len < 12) return 5;
    const uint16_t flags = rd16(msg + 2), answers = rd16(msg + 6);
    const uint8_t rcode = flags & 0x0F;
    if ((flags & 0x8000) == 0) return 2;
    if (((flags >> 11) & 0x0F) != 0) return 3;
    // The server's code goes into rcode while the return value only says that the reply gave no
    // answer. For an unknown name that is rcode 3 with error 5.
    if (rcode != 0) {
        // a server's failure (a name error above all) is its answer, with
        // or without records
        r->rcode = rcode;
        return 5;
    }
    if (answers == 0) return 4;
    uint8_t error = parse_records(c, r, msg, len);
    // a reply whose records held nothing usable is no answer
    if (error == 0 && r->n4 == 0 && r->n6 == 0 && r->host[0] == 0) error = 4;
    if (error == 0) r->rcode = 0;
    return error;
}

int upcall_locked(Client *c, netbuf *pkt, uint16_t dport) {
    ++c->stats[kReplies];
    if (pkt->total_len <= 18) return NET_ERR_BAD_HEADER;
    int iface = pkt->net != nullptr ? dnsc_iface_index(pkt->net->name) : 0;
    // Packets without an interface, or from one that dnsc_iface_index does not know, are matched
    // against the first list.
    if (iface < 0) iface = 0;
    uint8_t head[2];
    if (pkt_chain_read_at(pkt, 0, head, 2) != 2) return NET_ERR_BAD_HEADER;
    const uint16_t id = rd16(head);
    // Id, port and a present waiter must all agree. A reply that comes after its caller gave up
    // matches nothing and is reported as not ours.
    Record *r = c->lists[iface];
    while (r != nullptr && !(r->id == id && r->lport == dport && r->waiter != nullptr)) r = r->next;
    if (r == nullptr) return NET_NOT_MINE;
    ++r->replies;
    // The first good reply stands. A duplicate that arrives before the caller has run is counted
    // but does not overwrite the answer.
    if (r->rcode == 0) return 0;
    // one flat copy of the datagram: the walk reads it at any offset
    const uint32_t len = pkt->total_len < 65535u ? pkt->total_len : 65535u;
    auto *msg = static_cast<uint8_t *>(net_zalloc(len));
    if (msg == nullptr) return NET_ERR_NO_MEMORY;
    if (pkt_chain_read_at(pkt, 0, msg, int32_t(len)) != int32_t(len)) {
        net_free(msg);
        return NET_ERR_BAD_HEADER;
    }
    const uint8_t error = check_reply(c, r, msg, len);
    net_free(msg);
    if (error != 0) {
        r->error = error;
        ++c->stats[kErrors];
    }
    if (r->waiter != nullptr) osport_event_set(r->waiter, 0x1);
    return 0;
}

}  // namespace

// ---- the client's life ----------------------------------------------------------------
extern "C" int dnsc_init(void) {
    DnsLock lock;
    if (g_client != nullptr) return 0;
    // Zeroed memory is the valid starting state: empty lists, free server slots and counters at 0.
    // Only the time-out needs a value.
    auto *c = static_cast<Client *>(net_zalloc(sizeof(Client)));
    if (c == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "DNSC init : dnscstate alloc failed");
        return -1;
    }
    c->timeout_ms = kDefaultTimeoutMs;
    g_client = c;
    ++g_generation;
    MSG_LOG(MSG_LVL_HIGH, "DNSC init : DNSC Initialized");
    return 0;
}

extern "C" void dnsc_deinit(void) {
    DnsLock lock;
    Client *c = g_client;
    if (c == nullptr) return;
    // Callers still waiting are woken as their records are freed. They block on the lock held
    // here, then see the changed client or generation and return DNSC_ERR_GONE.
    for (int i = 0; i < DNSC_IFACES; ++i) delete_where(c, i, [](const Record *) { return true; });
    g_client = nullptr;
    ++g_generation;
    net_free(c);
    MSG_LOG(MSG_LVL_HIGH, "DNSC deinit : DNSC De-Initialized");
}

extern "C" int dnsc_exists(void) {
    DnsLock lock;
    return g_client != nullptr ? 1 : 0;
}

// Drops the records but keeps servers, time-out and counters. The generation does not change, so a
// waiting query learns of the flush from its record missing in the list.
extern "C" void dnsc_flush(void) {
    DnsLock lock;
    if (g_client == nullptr) return;
    for (int i = 0; i < DNSC_IFACES; ++i) delete_where(g_client, i, [](const Record *) { return true; });
}

extern "C" int dnsc_active(void) {
    // The lock is only tried, so the caller never blocks. A busy lock means someone is using the
    // client and is reported as active.
    if (net_resource_lock(NET_LOCK_DNSC, NET_TRY_ONCE) != 0) return 1;
    const int active = g_client != nullptr && g_client->nrecords > 0 ? 1 : 0;
    net_resource_unlock(NET_LOCK_DNSC);
    return active;
}

extern "C" void dnsc_tick(void) {
    if (net_resource_lock(NET_LOCK_DNSC, NET_TRY_ONCE) != 0) return;
    Client *c = g_client;
    if (c != nullptr) {
        const uint32_t now = stack_ticks();
        // a record a caller still waits on stays; an answer stays until it
        // expires; everything else (failures of any code, no answer) goes
        for (int i = 0; i < DNSC_IFACES; ++i)
            delete_where(c, i, [now](const Record *r) {
                // The waiter test protects a record whose caller has let the lock go in
                // dnsc_send_query. Freeing it here would end that query with DNSC_ERR_GONE.
                if (r->id == 0 || r->waiter != nullptr) return false;
                if (r->rcode == 3) return true;
                return !(r->rcode == 0 && (r->n4 > 0 || r->n6 > 0)) || stack_ticks_due(r->expiry, now);
            });
    }
    net_resource_unlock(NET_LOCK_DNSC);
}

extern "C" int dnsc_record_count(int iface) {
    DnsLock lock;
    if (g_client == nullptr || !iface_ok(iface)) return 0;
    int n = 0;
    for (const Record *r = g_client->lists[iface]; r != nullptr; r = r->next) ++n;
    return n;
}

// ---- names ------------------------------------------------------------------------------
extern "C" int dnsc_iface_index(const char *ifname) {
    if (ifname == nullptr) return -1;
    static const char *const kNames[DNSC_IFACES] = {"rmnet_data0", "rmnet_data1", "rmnet_data2", "rmnet_data3"};
    for (int i = 0; i < DNSC_IFACES; ++i)
        if (strcmp(ifname, kNames[i]) == 0) return i;
    return -1;
}

extern "C" int dnc_validate_hostname(const char *name) {
    if (name == nullptr) return 0;
    const size_t len = strnlen(name, 256);
    if (len >= 256 || len == 0) return 0;
    uint8_t addr[16];
    // inet_pton returns 0 on success here, so a text that parses as an address is refused: it
    // needs no lookup.
    if (ipstack::inet_pton(2, name, addr) == 0) {
        MSG_LOG(MSG_LVL_LOW, "Numeric IPv4 Address \n");
        return 0;
    }
    if (ipstack::inet_pton(3, name, addr) == 0) {
        MSG_LOG(MSG_LVL_LOW, "Numeric IPv6 Address \n");
        return 0;
    }
    if (!is_alnum(name[0])) return 0;
    uint32_t label = 0;
    for (size_t i = 0; i < len; ++i) {
        const char ch = name[i];
        // name[i - 1] exists because the first character has already passed the letter-or-digit
        // test. "a..b" fails at its first dot and "a-.b" fails on the hyphen before it, while
        // "a.b." passes.
        if (ch == '.') {
            // a label ends with a letter or digit; a dot is followed by one or ends the name
            if (!is_alnum(name[i - 1])) return 0;
            if (i + 1 < len && !is_alnum(name[i + 1])) return 0;
            label = 0;
            continue;
        }
        if (!is_alnum(ch) && ch != '-') return 0;
        if (++label > 63) return 0;
    }
    if (!is_alnum(name[len - 1]) && name[len - 1] != '.') return 0;
    if (len == 255 && name[len - 1] != '.') return 0;
    MSG_LOG(MSG_LVL_LOW, " dnc_validate_hostname execution success \n");
    return 1;
}

// ---- queries ------------------------------------------------------------------------------
extern "C" int dnsc_lookup(const char *name, dnsc_answer *out, int type, int iface) {
    DnsLock lock;
    if (g_client == nullptr || name == nullptr || !iface_ok(iface)) return DNSC_ERR_BAD_NAME;
    return lookup_locked(g_client, name, out, type, iface);
}

extern "C" int dnsc_query(const char *name, int type, dnsc_answer *out, int iface) {
    // Held until return except while dnsc_send_query waits, so the cache check, the choice of id
    // and the linking of the record are one step to other threads.
    DnsLock lock;
    Client *c = g_client;
    if (c == nullptr || !iface_ok(iface) || c->nservers[iface] == 0) return DNSC_ERR_NOT_READY;
    if (!dnc_validate_hostname(name)) {
        MSG_LOG(MSG_LVL_ERROR, "Not valid hostname \n");
        return DNSC_ERR_BAD_NAME;
    }
    if (type != DNSC_TYPE_A && type != DNSC_TYPE_AAAA && type != DNSC_TYPE_PTR) return DNSC_ERR_BAD_NAME;
    const int cached = lookup_locked(c, name, out, type, iface);
    // An answer from the list, or a record that was replied to without a result, is returned
    // without sending anything. DNSC_ERR_BAD_NAME means nothing usable is stored and leads on to a
    // new query.
    if (cached == 0 || cached == DNSC_ERR_NO_ANSWER) return cached;
    // The validator lets a 255-character name with a closing dot through; this turns it away. The
    // same error code also covers a failed allocation and a failed choice of id.
    if (strlen(name) >= 255) return DNSC_ERR_TOO_LONG;
    auto *r = static_cast<Record *>(net_zalloc(sizeof(Record)));
    if (r == nullptr) return DNSC_ERR_TOO_LONG;
    uint32_t id = 0;
    // The range starts at 1 because lookups and dnsc_tick skip records with id 0.
    if (net_random_unique(1, 65535, id_in_use, c->lists[iface], &id) != 0) {
        net_free(r);
        return DNSC_ERR_TOO_LONG;
    }
    r->id = uint16_t(id);
    r->rcode = 255;
    r->type = uint16_t(type);
    strncpy(r->name, name, sizeof r->name - 1);
    r->next = c->lists[iface];
    c->lists[iface] = r;
    ++c->nrecords;
    ++c->stats[kQueries];
    bool gone = false;
    const int sent = dnsc_send_query(r, iface, &gone);
    // r may already be freed here, so this comes before any use of it.
    if (gone || g_client != c) return DNSC_ERR_GONE;
    // Any value but 255 is a final result: 0 with answers, or the server's own failure code, which
    // is returned as it is. The record stays listed until dnsc_tick drops it.
    if (r->rcode != 255) {
        copy_out(r, out);
        return r->rcode;
    }
    (void)sent;
    MSG_LOG(MSG_LVL_HIGH, "####DNS#### retries %d servers %d e %d \n", r->retry, c->nservers[iface], r->error);
    if (r->n4 == 0 && r->n6 == 0) {
        // nothing to keep: the name is asked again next time
        MSG_LOG(MSG_LVL_HIGH, "####DNS#### calling dns del\n");
        delete_where(c, iface, [r](const Record *x) { return x == r; });
    }
    return DNSC_ERR_NO_ANSWER;
}

extern "C" int in46_reshost(const char *name, int type, dnsc_answer *out, int iface) {
    if (name == nullptr || !dnsc_exists()) {
        MSG_LOG(MSG_LVL_ERROR, "in46_reshost : DNSC not initialized or DNS servers not set ");
        return DNSC_ERR_BAD_NAME;
    }
    MSG_LOG(MSG_LVL_HIGH, "in46_reshost : Resolving DNS for %s", name);
    char copy[DNSC_NAME_LEN + 1];
    const size_t len = strnlen(name, DNSC_NAME_LEN);
    if (len >= DNSC_NAME_LEN) return DNSC_ERR_TOO_LONG;
    memcpy(copy, name, len + 1);
    // Stored names are compared as text, so "host.com." and "host.com" have to become the same
    // string to share a record. A lone "." is left as it is and fails the validation.
    if (len > 1 && copy[len - 1] == '.') copy[len - 1] = 0;   // the root is implied
    const int rc = dnsc_query(copy, type, out, iface);
    if (rc == DNSC_ERR_NOT_READY)
        MSG_LOG(MSG_LVL_ERROR, "in46_reshost : DNSC not initialized or DNS servers not set ");
    if (rc == 0)
        MSG_LOG(MSG_LVL_HIGH, "in46_reshost : DNS Resolution successfull for %s", copy);
    else if (rc == DNSC_ERR_NO_ANSWER)
        MSG_LOG(MSG_LVL_ERROR, "in46_reshost : DNS timeout");
    else
        MSG_LOG(MSG_LVL_ERROR, "in46_reshost : DNS error, rcode = %d\n", rc);
    // Callers get one code for a missing client and for an interface without servers, matching the
    // early return above.
    return rc == DNSC_ERR_NOT_READY ? DNSC_ERR_BAD_NAME : rc;
}

// ---- servers ---------------------------------------------------------------------------------
extern "C" int zvapi_Net_IPv6_Get_Scope_ID(const char *ifname, uint32_t *scope_id);

extern "C" int dnsc_add_server_slot(int iface, uint32_t slot, const char *text) {
    DnsLock lock;
    Client *c = g_client;
    if (c == nullptr || !iface_ok(iface) || text == nullptr || c->nservers[iface] >= DNSC_SERVERS) {
        MSG_LOG(MSG_LVL_ERROR,
                "ZVAPI DNSC add server : dnscstatep not initialized or max servers limit on iface reached");
        return -1;
    }
    dnsc_server *slots = c->servers[iface];
    // 0xFFFF asks for the first free slot. If there is none, slot ends at DNSC_SERVERS and the
    // next test refuses it.
    if (slot == 0xFFFF)
        for (slot = 0; slot < DNSC_SERVERS && slots[slot].family != 0; ++slot) {
        }
    if (slot >= DNSC_SERVERS || slots[slot].family != 0) {
        MSG_LOG(MSG_LVL_ERROR, "ZVAPI DNSC add server : Max server limit reached");
        return -1;
    }
    char addr_text[64];
    // Text after a '%' names the interface and is cut off before parsing. It is used only when the
    // address proves to be link-local.
    const char *pct = strchr(text, '%');
    const size_t alen = pct != nullptr ? size_t(pct - text) : strlen(text);
    if (alen >= sizeof addr_text) {
        MSG_LOG(MSG_LVL_ERROR, "DNSC add server : Invalid ip address");
        return NET_ERR_INVALID_ADDR;
    }
    memcpy(addr_text, text, alen);
    addr_text[alen] = 0;
    uint32_t v4 = 0;
    uint8_t v6[16];
    uint32_t in_use4 = 0, in_use6 = 0;
    for (const dnsc_server *s = slots; s != slots + DNSC_SERVERS; ++s) {
        if (s->family == 2) ++in_use4;
        if (s->family == 3) ++in_use6;
    }
    dnsc_server server{};
    if (ipstack::inet_pton(2, addr_text, &v4) == 0) {
        const uint32_t h = __builtin_bswap32(v4);
        // Compared in host order so the top bits come first: all zeros, broadcast and multicast
        // are refused. A top nibble of 0xE means a first octet of 224 to 239.
        if (h == 0 || h == 0xFFFFFFFFu || (h >> 28) == 0xE) {
            MSG_LOG(MSG_LVL_ERROR, "DNSC add server : Invalid ipv4 dns address");
            return NET_ERR_INVALID_ADDR;
        }
        for (const dnsc_server *s = slots; s != slots + DNSC_SERVERS; ++s)
            if (s->family == 2 && s->v4 == v4) {
                MSG_LOG(MSG_LVL_ERROR, "DNSC add server : server is already added");
                return -12;
            }
        // Each family may take at most half the slots, so one cannot crowd out the other. The
        // duplicate test runs first, so a repeated address gives -12 even when its family is full.
        if (in_use4 >= DNSC_SERVERS / 2) {
            MSG_LOG(MSG_LVL_ERROR, "DNSC add server : max v4 server limit reached");
            return -20024;
        }
        server.family = 2;
        server.v4 = v4;
    } else if (ipstack::inet_pton(3, addr_text, v6) == 0) {
        static const uint8_t kZero[16] = {}, kOnes[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        if (v6[0] == 0xFF || memcmp(v6, kZero, 16) == 0 || memcmp(v6, kOnes, 16) == 0) {
            MSG_LOG(MSG_LVL_ERROR, "DNSC add server : Invalid ipv6 dns address");
            return NET_ERR_INVALID_ADDR;
        }
        server.family = 3;
        memcpy(server.v6, v6, 16);
        static const uint8_t kLinkLocal[8] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0};
        if (memcmp(v6, kLinkLocal, 8) == 0) {
            // a link-local server is reached only through a named interface
            if (pct == nullptr || zvapi_Net_IPv6_Get_Scope_ID(pct + 1, &server.scope_id) != 0) {
                MSG_LOG(MSG_LVL_ERROR, "DNSC add server : Cannot get scope id");
                return -20022;
            }
        }
        for (const dnsc_server *s = slots; s != slots + DNSC_SERVERS; ++s)
            if (s->family == 3 && memcmp(s->v6, v6, 16) == 0) {
                MSG_LOG(MSG_LVL_ERROR, "DNSC add server : svr is already added");
                return -12;
            }
        if (in_use6 >= DNSC_SERVERS / 2) {
            MSG_LOG(MSG_LVL_ERROR, "DNSC add server : max v6 server limit reached");
            return -20024;
        }
    } else {
        MSG_LOG(MSG_LVL_ERROR, "DNSC add server : Invalid ip address");
        return NET_ERR_INVALID_ADDR;
    }
    // The slot is written only after every check has passed, so a refused address leaves the table
    // and the count unchanged.
    slots[slot] = server;
    ++c->nservers[iface];
    return 0;
}

extern "C" int dnsc_del_server_slot(int iface, uint32_t slot) {
    DnsLock lock;
    Client *c = g_client;
    if (c == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "ZVAPI DNSC del server : dnscstatep not initialized");
        return -1;
    }
    if (!iface_ok(iface) || slot >= DNSC_SERVERS) return -1;
    // Deleting a free slot succeeds without effect. The test keeps nservers equal to the number of
    // occupied slots.
    if (c->servers[iface][slot].family != 0) {
        c->servers[iface][slot] = dnsc_server{};
        --c->nservers[iface];
    }
    return 0;
}

extern "C" int dnsc_server_list(int iface, dnsc_server out[DNSC_SERVERS]) {
    DnsLock lock;
    if (g_client == nullptr || !iface_ok(iface) || out == nullptr) return -1;
    memcpy(out, g_client->servers[iface], sizeof g_client->servers[iface]);
    return 0;
}

extern "C" int dnsc_timeout_set(uint32_t ms) {
    DnsLock lock;
    if (g_client == nullptr || ms < 500 || ms > 65535) return -1;
    g_client->timeout_ms = ms;
    return 0;
}

extern "C" uint32_t dnsc_timeout_get(void) {
    DnsLock lock;
    return g_client != nullptr ? g_client->timeout_ms : 0;
}

extern "C" void dnsc_stats_get(uint32_t out[6]) {
    DnsLock lock;
    if (out == nullptr) return;
    if (g_client != nullptr)
        memcpy(out, g_client->stats, sizeof g_client->stats);
    else
        memset(out, 0, 6 * sizeof(uint32_t));
}

extern "C" void dnsc_stats_clear(void) {
    DnsLock lock;
    if (g_client != nullptr) memset(g_client->stats, 0, sizeof g_client->stats);
}

// Runs the reply checks on a throwaway client and record, so it needs no lock and leaves the live
// client alone. For a server code of 3 it returns 5 with rcode 3 in out; a reply rejected for its
// form leaves rcode at 255.
extern "C" int dnsc_reply_parse(const uint8_t *msg, uint32_t len, dnsc_answer *out) {
    if (msg == nullptr) return -1;
    Client c{};
    Record r{};
    r.rcode = 255;
    const uint8_t error = check_reply(&c, &r, msg, len);
    copy_out(&r, out);
    return error;
}

// The lock is held through the whole handling, so the matched record cannot be freed while its
// answers are stored. NET_NOT_MINE tells the caller that no client or waiting query claims the
// packet.
extern "C" int dns_upcall(netbuf *pkt, const void *, uint16_t dport) {
    if (pkt == nullptr) return NET_NOT_MINE;
    DnsLock lock;
    if (g_client == nullptr) return NET_NOT_MINE;
    return upcall_locked(g_client, pkt, dport);
}

namespace ipstack_internal {
void dnsc_reset_for_tests() { g_client = nullptr; }
}  // namespace ipstack_internal
