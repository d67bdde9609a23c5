// The raw IP tests: raw packets of a chosen protocol to a host, a raw
// receive socket bound to a local address, and the exclude lists of
// capture sockets (option 17 at level 0) they set and read back.
#include <stdlib.h>
#include <string.h>

#include "bench_internal.h"
#include "demo_utils.h"
#include "efs.h"
#include "net_ssl.h"
#include "net_text.h"
#include "raw.h"
#include "socket.h"

using net_ssl::zvapi_Net_Buf_Alloc;
using net_ssl::zvapi_Net_Buf_Free;

namespace {

// Sends hand-built raw IP packets, receives raw packets on a bound socket, and sets and reads back
// the exclude lists of such sockets. Transmitting opens and binds a socket, loads a list from a
// file, then rebuilds and sends one buffer until the count, the duration or a stop ends it.
// Receiving branches on its mode: 0 walks through a fixed series of socket checks, 1 receives, and
// 2 also rewrites the list at intervals. The list routines find their socket through the context,
// so main_sock must be stored before they are called. Lists are linked nodes that are built,
// handed to the option and freed within one call.
constexpr int32_t kLevelIp = 0;
constexpr int32_t kLevelSocket = -1;
constexpr int32_t kOptHeaderIncluded = 2;
constexpr int32_t kOptExcludeList = 17;
constexpr int32_t kOptReceiveTimeout = 4102;
// Size of the receive test's single buffer, which also holds the outgoing probe of the error check
// (49 bytes at most).
constexpr uint32_t kRxBuffer = 4096;
constexpr uint32_t kToggleMs = 30000;
constexpr const char *kList4 = "/datatx/ipv4_exclude_list";
constexpr const char *kList6 = "/datatx/ipv6_exclude_list";

// Swaps unconditionally, so it gives network order on a little-endian host: 80 is 0x0050, becomes
// 0x5000 and lies in memory as 00 50. Applying it again restores the number.
uint16_t to_net16(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }

void put16(uint8_t *p, uint32_t v) {
    // Stores byte by byte, so the result is big-endian on any host: 5001 is 0x1389 and is written
    // as 13 89. Bits above the low 16 are dropped.
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void stars(int n) {
    // n may be at most 71, because the terminator needs the last of the 72 bytes; the callers here
    // use 64 and 52.
    char line[72];
    memset(line, '*', size_t(n));
    line[n] = 0;
    BENCH_PRINTF("%s\n", line);
}

// A UDP header 5001 -> 80 of that length at p, then the fill bytes.
void udp_and_fill(uint8_t *p, uint32_t udp_len, uint32_t fill_len, char fill) {
    put16(p, 5001);
    put16(p + 2, 80);
    // The length counts the 8 header bytes as well as the fill, so callers pass a fill_len of
    // udp_len - 8. Bytes 6 and 7, the checksum, are not written and stay 0 only because both tests
    // clear the buffer beforehand.
    put16(p + 4, udp_len);
    memset(p + 8, fill, fill_len);
}

// A socket address of either family.
struct RawAddr {
    so_sockaddr_in v4{};
    so_sockaddr_in6 v6{};
    bool is6 = false;
    // Points into this object, so the RawAddr must outlive the socket call that uses it. ptr and
    // len choose by the same flag and have to be passed together.
    const void *ptr() const { return is6 ? static_cast<const void *>(&v6) : static_cast<const void *>(&v4); }
    int32_t len() const { return is6 ? int32_t(sizeof v6) : int32_t(sizeof v4); }
};

// addr must already be in network order and is stored as it is; the port is fixed at 80.
RawAddr raw_addr4(uint32_t addr) {
    RawAddr a;
    a.v4.family = 2;
    a.v4.port = to_net16(80);
    a.v4.addr = addr;
    return a;
}

RawAddr raw_addr6(const uint8_t *addr, uint16_t port, uint32_t scope) {
    RawAddr a;
    a.is6 = true;
    a.v6.family = 3;
    // Takes the port in host order and swaps it here, unlike the address bytes, which are copied
    // as they stand.
    a.v6.port = to_net16(port);
    memcpy(a.v6.addr, addr, 16);
    a.v6.scope_id = scope;
    return a;
}

int32_t sock_of(const bench_context *ctx, uint32_t target) { return target == 1 ? ctx->data_sock : ctx->main_sock; }

// One record at the head of the list; false without memory.
bool push4(bench_exclude_node **head, uint32_t addr) {
    // The node comes zeroed, so only family and address need filling. When memory runs out the
    // list so far is untouched and still belongs to the caller.
    auto *n = static_cast<bench_exclude_node *>(net_zalloc(sizeof(bench_exclude_node)));
    if (n == nullptr) return false;
    n->addr.in.family = 2;
    n->addr.in.addr = addr;
    // Adding at the head reverses the order: the address pushed last is the first one printed.
    n->next = *head;
    *head = n;
    return true;
}

bool push6(bench_exclude_node **head, const uint8_t *addr) {
    auto *n = static_cast<bench_exclude_node *>(net_zalloc(sizeof(bench_exclude_node)));
    if (n == nullptr) return false;
    n->addr.in6.family = 3;
    memcpy(n->addr.in6.addr, addr, 16);
    n->next = *head;
    *head = n;
    return true;
}

// The next address of a made-up list: the last byte up by one, carrying
// into the byte before it past 255.
void next_address(uint8_t *a, size_t n) {
    // A byte that wraps to 0 lets the loop go on to the byte before it: an address ending in 10,
    // 255 becomes 11, 0. An address of all 255 bytes wraps round to all zeros.
    for (size_t i = n; i-- > 0;)
        if (++a[i] != 0) return;
}

// The family's pieces of the exclude-list builder.
struct Family {
    bool is6;
    const char *file;
    // Starting capacity of the line buffer. The longest IPv6 text of 39 characters needs 41 bytes
    // with its line end and terminator, the longest IPv4 text of 15 needs 17.
    uint32_t line_size;
    const char *name;     // "IPv4" / "IPv6"
    uint32_t first_break; // a line end after this many kept addresses ...
    uint32_t every;       // ... and every so many after
};
constexpr Family kFamily4 = {false, kList4, 18, "IPv4", 4, 5};
constexpr Family kFamily6 = {true, kList6, 41, "IPv6", 3, 4};

// With first 4 and every 5 the line ends fall after entries 4, 9 and 14. Testing n >= first
// beforehand keeps the unsigned subtraction from wrapping.
bool break_after(uint32_t n, uint32_t first, uint32_t every) { return n >= first && (n - first) % every == 0; }

// The list from the family's file: 0, 1 without memory, 2 no file, 3 a bad line.
int list_from_file(const Family &f, const uint8_t *server, uint32_t print_all, uint32_t include_server,
                   bench_exclude_node **head) {
    const int fd = efs_open(f.file, 0, 0);
    if (fd < 0) {
        BENCH_PRINTF("Not find exclude list configure file\n");
        return 2;
    }
    BENCH_PRINTF("Build exclude list from config file, to %sinclude server address:\n", include_server ? " " : "not ");
    // line and capacity are both passed by address to the reader, so the buffer may change during
    // the loop; the free at the end must use the current pointer.
    uint32_t capacity = f.line_size;
    char *line = static_cast<char *>(malloc(capacity));
    // Without a line buffer the loop is skipped, but control still reaches the clean-up, which
    // closes the file.
    int rc = line == nullptr ? 1 : 0;
    bool server_seen = false;
    uint32_t kept = 0;
    const size_t alen = f.is6 ? 16 : 4;
    while (rc == 0) {
        const int32_t n = demo_read_line(&line, &capacity, fd);
        // A negative answer ends the list normally, with rc still 0.
        if (n < 0) break;
        // The line end has to go before parsing; the last line of a file may not have one.
        if (n > 0 && line[n - 1] == '\n') line[n - 1] = 0;
        uint8_t addr[16] = {};
        if (ipstack::inet_pton(f.is6 ? 3 : 2, line, addr) != 0) {
            BENCH_PRINTF("\nIncorrect %s address %s\n", f.name, line);
            rc = 3;
            break;
        }
        // Compares 4 or 16 bytes in network order, according to the family. The server's address
        // is either skipped or noted as seen, so that it is not added a second time after the
        // loop.
        if (memcmp(addr, server, alen) == 0) {
            if (!include_server) {
                BENCH_PRINTF(" > same as server address, skip it");
                continue;
            }
            server_seen = true;
        }
        if (!(f.is6 ? push6(head, addr) : push4(head, *reinterpret_cast<const uint32_t *>(addr)))) {
            // The nodes already pushed stay in the caller's list; set_list frees them when it sees
            // a nonzero answer.
            rc = 1;
            break;
        }
        // Counts only addresses that went into the list, so skipped ones do not shift the line
        // breaks.
        ++kept;
        if (print_all) {
            BENCH_PRINTF(" > %s", line);
            if (break_after(kept, f.first_break, f.every)) BENCH_PRINTF("\n");
        }
    }
    // A list that must include the server gets it here if the file did not name it. It is pushed
    // last and so becomes the first node.
    if (rc == 0 && include_server && !server_seen) {
        if (!(f.is6 ? push6(head, server) : push4(head, *reinterpret_cast<const uint32_t *>(server)))) rc = 1;
        else BENCH_PRINTF(" > To include server address, add it");
    }
    free(line);
    efs_close(fd);
    return rc;
}

// count made-up addresses from the server's (itself first when included).
int list_made_locally(const Family &f, const uint8_t *server, uint32_t count, uint32_t include_server,
                      bench_exclude_node **head) {
    BENCH_PRINTF("Build exclude list locally, to %sinclude server address:\n", include_server ? " " : "not ");
    const size_t alen = f.is6 ? 16 : 4;
    uint8_t a[16] = {};
    memcpy(a, server, alen);
    // With a server ending in 10 and a count of 3, the list holds 10, 11 and 12 when the server is
    // included and 11, 12 and 13 when it is not. A count of 0 gives an empty list, which is how
    // the error check sets one.
    if (!include_server) next_address(a, alen);
    for (uint32_t i = 0; i < count; ++i) {
        // Copied byte for byte, so the value keeps network order as push4 expects.
        uint32_t v4 = 0;
        memcpy(&v4, a, 4);
        if (!(f.is6 ? push6(head, a) : push4(head, v4))) return 1;
        next_address(a, alen);
    }
    return 0;
}

int set_list(bench_context *ctx, const Family &f, const uint8_t *server, uint32_t count, uint32_t print_all,
             uint32_t include_server, uint32_t from_file, uint32_t target) {
    bench_exclude_node *head = nullptr;
    const int rc = from_file ? list_from_file(f, server, print_all, include_server, &head)
                             : list_made_locally(f, server, count, include_server, &head);
    // Code 2 means that the file could not be opened; no node exists yet, so there is nothing to
    // free.
    if (rc == 2) return rc;
    BENCH_PRINTF(" > End.\n");
    if (rc != 0) {
        bench_free_exclude_list(&head);
        return rc;
    }
    BENCH_PRINTF(f.is6 ? "\t To set " : "    To set ");
    if (f.is6) bench_print_ipv6_exclude_list(head, print_all);
    else bench_print_ipv4_exclude_list(head, print_all);
    // The option takes the head pointer itself with a length of 0, and an empty list is passed as
    // null. The nodes are released right after the call whatever it answered.
    const int32_t set = zvapi_setsockopt(sock_of(ctx, target), kLevelIp, kOptExcludeList, head, 0);
    bench_free_exclude_list(&head);
    return set;
}

int get_list(bench_context *ctx, bool is6, uint32_t print_all, uint32_t target) {
    bench_exclude_node *head = nullptr;
    // The option answers with a pointer to a list, not with the addresses, so the length is that
    // of a pointer. The returned nodes are freed here after printing.
    int32_t len = int32_t(sizeof head);
    const int32_t rc = zvapi_getsockopt(sock_of(ctx, target), kLevelIp, kOptExcludeList, &head, &len);
    if (rc == 0) {
        BENCH_PRINTF("    Geted ");
        if (is6) bench_print_ipv6_exclude_list(head, print_all);
        else bench_print_ipv4_exclude_list(head, print_all);
    }
    bench_free_exclude_list(&head);
    return rc;
}

void print_list(const bench_exclude_node *head, uint32_t print_all, bool is6) {
    BENCH_PRINTF("exclude list:");
    uint32_t total = 0;
    // The length is counted first because the short form must recognise the last entry.
    for (const bench_exclude_node *n = head; n != nullptr; n = n->next) ++total;
    // Large enough for the longest IPv6 text, which takes 46 bytes with its terminator.
    char text[48];
    auto entry = [&](const bench_exclude_node *n) {
        if (is6) ipstack::inet_ntop(3, n->addr.in6.addr, text, sizeof text);
        else ipstack::inet_ntop(2, &n->addr.in.addr, text, sizeof text);
        BENCH_PRINTF(" > %s", text);
    };
    uint32_t i = 0;
    for (const bench_exclude_node *n = head; n != nullptr; n = n->next) {
        ++i;
        if (print_all) {
            entry(n);
            // Line ends come after entries 3, 8 and 13 for IPv4 and after 3, 7 and 11 for IPv6.
            if (break_after(i, 3, is6 ? 4 : 5)) BENCH_PRINTF("\n");
        } else if (i == 1 || i == total) {
            if (i == total && total > 2) BENCH_PRINTF(" > ......");
            entry(n);
        }
    }
    BENCH_PRINTF(" > list end, total length %d.\n", int(total));
}

// The family's exclude list on the socket (target 1 the data socket).
int set_exclude(bench_context *ctx, bool is6, const uint8_t *server, uint32_t count, uint32_t include_server,
                uint32_t from_file, uint32_t target) {
    // server must point to 16 bytes for IPv6 and 4 for IPv4, in network order. The print_all
    // setting comes from the receive parameters, so this wrapper is for the receive test.
    return is6 ? bench_set_ipv6_exclude_list(ctx, server, count, ctx->rx.print_all, include_server, from_file, target)
               : bench_set_ipv4_exclude_list(ctx, *reinterpret_cast<const uint32_t *>(server), count,
                                             ctx->rx.print_all, include_server, from_file, target);
}

int get_exclude(bench_context *ctx, bool is6, uint32_t target) {
    return is6 ? bench_get_ipv6_exclude_list(ctx, ctx->rx.print_all, target)
               : bench_get_ipv4_exclude_list(ctx, ctx->rx.print_all, target);
}

// The header bytes a raw packet of the family starts with.
uint32_t header_bytes(bool is6, uint32_t hdr_incl) { return hdr_incl ? (is6 ? 48 : 28) : 8; }

}  // namespace

// ---- packets ------------------------------------------------------------------------------------
int32_t bench_raw_header_bytes(bool is6, uint32_t hdr_incl) { return int32_t(header_bytes(is6, hdr_incl)); }

int32_t bench_build_raw_ipv4(bench_context *ctx, uint32_t hdr_incl, uint32_t probe) {
    // The probe is 20 + 8 + 21 = 49 bytes with the IP header and 8 + 21 = 29 without. A transmit
    // packet has the size given on the command line, headers included.
    const uint32_t size = probe ? (hdr_incl ? 49 : 29) : ctx->tx.size;
    // The minimum size keeps the subtractions below from wrapping: with the header, size - 28 must
    // not go under 0.
    if (ctx->buffer == nullptr || size < header_bytes(false, hdr_incl)) return -1;
    uint8_t *p = ctx->buffer;
    const char fill = probe ? 'E' : 'T';
    // Without the header option the packet starts at its UDP header, and the IP header is left to
    // the stack.
    if (!hdr_incl) {
        udp_and_fill(p, size, size - 8, fill);
        return int32_t(size);
    }
    // Version 4 with a header of five 32-bit words, which is 20 bytes and puts the UDP header at p
    // + 20.
    p[0] = 0x45;
    p[1] = 0x10;
    // Total length including the IP header. For a size of 100 this holds 100, the UDP length is 80
    // and the fill is 72 bytes.
    put16(p + 2, size);
    put16(p + 4, 0x56CE);
    p[6] = p[7] = 0;
    p[8] = 255;
    // For raw tests the port field carries the IP protocol number, which belongs in this byte. The
    // same number is given to the socket when it is created.
    p[9] = uint8_t(probe ? ctx->rx.port : ctx->tx.port);
    p[10] = p[11] = 0;
    const uint32_t src = probe ? ctx->rx.local4 : ctx->tx.source4;
    // The probe goes to the loopback address, swapped so that it lies in memory in network order
    // on a little-endian host.
    const uint32_t dst = probe ? __builtin_bswap32(0x7F000001u) : ctx->tx.remote4;
    memcpy(p + 12, &src, 4);
    memcpy(p + 16, &dst, 4);
    udp_and_fill(p + 20, size - 20, size - 28, fill);
    return int32_t(size);
}

int32_t bench_build_raw_ipv6(bench_context *ctx, uint32_t hdr_incl, uint32_t probe) {
    // The probe is 40 + 8 + 1 = 49 bytes with the IPv6 header and 8 + 1 = 9 without.
    const uint32_t size = probe ? (hdr_incl ? 49 : 9) : ctx->tx.size;
    if (ctx->buffer == nullptr || size < header_bytes(true, hdr_incl)) return -1;
    uint8_t *p = ctx->buffer;
    const char fill = probe ? 'E' : 'T';
    if (!hdr_incl) {
        udp_and_fill(p, size, size - 8, fill);
        return int32_t(size);
    }
    static const uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    p[0] = 0x60;
    p[1] = p[2] = p[3] = 0;
    // Unlike the IPv4 total length, the IPv6 payload length leaves out the 40-byte header: a size
    // of 100 gives 60 here, a UDP length of 60 and 52 fill bytes.
    put16(p + 4, size - 40);
    // Next header, again the raw protocol number kept in the port field; the byte after it is the
    // hop limit.
    p[6] = uint8_t(probe ? ctx->rx.port : ctx->tx.port);
    p[7] = 7;
    memcpy(p + 8, probe ? ctx->rx.local6 : ctx->tx.source6, 16);
    memcpy(p + 24, probe ? kLoop6 : ctx->tx.remote6, 16);
    udp_and_fill(p + 40, size - 40, size - 48, fill);
    return int32_t(size);
}

// ---- exclude lists ------------------------------------------------------------------------------
int bench_set_ipv4_exclude_list(bench_context *ctx, uint32_t server, uint32_t count, uint32_t print_all,
                                uint32_t include_server, uint32_t from_file, uint32_t target) {
    uint8_t s[4];
    // Keeps the bytes in network order, so that the shared builder can count upwards from the last
    // octet for both families.
    memcpy(s, &server, 4);
    return set_list(ctx, kFamily4, s, count, print_all, include_server, from_file, target);
}

int bench_set_ipv6_exclude_list(bench_context *ctx, const uint8_t *server, uint32_t count, uint32_t print_all,
                                uint32_t include_server, uint32_t from_file, uint32_t target) {
    static const uint8_t kNone[16] = {};
    // A null server is treated as sixteen zero bytes, because the builder reads the address
    // without checking the pointer.
    return set_list(ctx, kFamily6, server != nullptr ? server : kNone, count, print_all, include_server, from_file,
                    target);
}

int bench_get_ipv4_exclude_list(bench_context *ctx, uint32_t print_all, uint32_t target) {
    return get_list(ctx, false, print_all, target);
}

int bench_get_ipv6_exclude_list(bench_context *ctx, uint32_t print_all, uint32_t target) {
    return get_list(ctx, true, print_all, target);
}

void bench_print_ipv4_exclude_list(const bench_exclude_node *list, uint32_t print_all) {
    print_list(list, print_all, false);
}

void bench_print_ipv6_exclude_list(const bench_exclude_node *list, uint32_t print_all) {
    print_list(list, print_all, true);
}

void bench_free_exclude_list(bench_exclude_node **head) {
    // Accepts a null pointer, and sets the caller's head to null afterwards so that a freed list
    // is not used again.
    if (head == nullptr) return;
    so_addr_list_free(*head);
    *head = nullptr;
}

void process_raw_ip_rx_data(const uint8_t *data, uint32_t length) {
    BENCH_PRINTF("process_raw_ip_rx_data in\n");
    if (data == nullptr) {
        BENCH_PRINTF("Null RAW IP DATA received from the stack\n");
        return;
    }
    BENCH_PRINTF("RAW IP DATA received from the stack, it is: ");
    for (uint32_t i = 0; i < length; ++i) BENCH_PRINTF("%02x", unsigned(data[i]));
    BENCH_PRINTF("\n");
}

void bench_print_addr16(const uint8_t *a) {
    BENCH_PRINTF("{ ");
    for (int i = 0; i < 16; ++i) BENCH_PRINTF("%02x ", unsigned(a[i]));
    BENCH_PRINTF("}");
}

// ---- raw transmit -------------------------------------------------------------------------------
void bench_raw_tx(bench_context *ctx, uint32_t app) {
    bench_app_state &st = bench_apps[app];
    bench_tx_params &tx = ctx->tx;
    const bool is6 = st.ipv6 != 0;
    st.tx_stop = 0;
    const RawAddr remote = is6 ? raw_addr6(tx.remote6, tx.port, tx.scope_id) : raw_addr4(tx.remote4);
    const RawAddr source = is6 ? raw_addr6(tx.source6, tx.port, tx.scope_id) : raw_addr4(tx.source4);
    stars(64);
    BENCH_PRINTF("IOT RAW TX Test\n");
    stars(64);
    BENCH_PRINTF("Remote IP addr: %s\n", tx.remote_text);
    BENCH_PRINTF("Socket protocol number: %d\n", int(tx.port));
    BENCH_PRINTF("Message size: %d\n", int(tx.size));
    BENCH_PRINTF("Number of messages: %d\n", int(tx.count));
    BENCH_PRINTF("Delay in ms: %d\n", int(tx.delay));
    BENCH_PRINTF("hdrincl: %d\n", int(tx.hdr_incl));
    BENCH_PRINTF("Press Ctrl+C to terminate test\n");
    stars(64);

    const int32_t fd = zvapi_socket(is6 ? 3 : 2, SOCK_RAW_T, tx.port);
    if (fd == -1) {
        BENCH_PRINTF("Socket creation failed\n");
        return;
    }
    // Stored before the exclude-list calls below, which find the socket through target 0, the main
    // socket.
    ctx->main_sock = fd;
    if (zvapi_bind(fd, source.ptr(), source.len()) != 0) {
        BENCH_PRINTF("ERROR: Socket bind error.\n");
        zvapi_socketclose(fd);
        return;
    }
    const int32_t incl = int32_t(tx.hdr_incl);
    if (zvapi_setsockopt(fd, kLevelIp, kOptHeaderIncluded, &incl, 4) != 0) {
        BENCH_PRINTF("Setting header include socket option failed \n");
        zvapi_socketclose(fd);
        return;
    }
    static const uint8_t kNoServer[16] = {};
    // The arguments ask for the list from the file, without the server and in short print. The
    // all-zero server means that a zero address in the file is skipped. A failure here is
    // reported, and the test carries on without the list.
    const int listed = is6 ? bench_set_ipv6_exclude_list(ctx, kNoServer, 0, 0, 0, 1, 0)
                           : bench_set_ipv4_exclude_list(ctx, 0, 0, 0, 0, 1, 0);
    if (listed != 0) {
        BENCH_PRINTF("Fail to set exclude list.\n");
    } else {
        BENCH_PRINTF("Init exclude list: \n");
        if (is6) bench_get_ipv6_exclude_list(ctx, 0, 0);
        else bench_get_ipv4_exclude_list(ctx, 0, 0);
    }

    BENCH_PRINTF("Sending RAW Data \n");
    ctx->first = bench_now();
    ctx->last = ctx->first;
    uint32_t positive = 0;
    bool over = false;
    while (!over && st.tx_stop.load() == 0) {
        // Allocates on the first pass only; later messages reuse the buffer. Without memory it
        // tries again every 100 ms, and a stop during that wait leaves through the full ending
        // with results, close and the completed line.
        while (ctx->buffer == nullptr) {
            ctx->buffer = static_cast<uint8_t *>(zvapi_Net_Buf_Alloc(tx.size, 0));
            if (ctx->buffer != nullptr) break;
            if (st.tx_stop.load() == 0) demo_sleep_ms(100);
            if (st.tx_stop.load() != 0) {
                bench_print_results(ctx, tx.kind);
                zvapi_socketclose(fd);
                bench_print_completed();
                return;
            }
        }
        // Cleared for each message, since the builders do not write the UDP checksum bytes and
        // rely on finding 0 there.
        memset(ctx->buffer, 0, tx.size);
        if (is6) bench_build_raw_ipv6(ctx, tx.hdr_incl, 0);
        else bench_build_raw_ipv4(ctx, tx.hdr_incl, 0);
        int32_t sent = 0;
        // Repeats the same packet until it goes out whole, a stop arrives or the test is over; the
        // outer loop then builds the next one.
        do {
            sent = zvapi_sendto(fd, ctx->buffer, int32_t(tx.size), 0, remote.ptr(), remote.len());
            if (sent == int32_t(tx.size)) {
                // Only a send of the full size counts as a packet, so failed or partial sends do
                // not use up the message count.
                ++ctx->packets;
            } else {
                const int32_t err = zvapi_errno(fd);
                BENCH_PRINTF("Failed on a call to zvapi_sendto, send_bytes=%d, errno=%d\n", int(sent), int(err));
                // These error codes are taken as a closed socket and end the whole test. After any
                // other error the loop waits 30 ms and then tries the same packet again.
                if (err == 0 || err == 9 || err == 13 || err == 24) {
                    BENCH_PRINTF("Socket got closed, errno=%d\n", int(err));
                    over = true;
                    break;
                }
                if (err != 1)
                    BENCH_PRINTF("Failed on a call to zvapi_sendto, send_bytes=%d, errno=%d\n", int(sent), int(err));
                demo_sleep_ms(30);
            }
            ctx->last = bench_now();
            if (ctx->packets != 0 && ctx->packets % 500 == 0 && sent == int32_t(tx.size)) BENCH_PRINTF(".");
            BENCH_PRINTF("App %d: %d send_bytes = %d\n", int(app), int(ctx->packets), int(sent));
            // With a delay of 10 the pause is 10 ms, but 998 ms whenever the packet count is a
            // multiple of 10. A count of 0, before anything has gone out, also falls on the long
            // pause. The outer test for 0 keeps the remainder from dividing by zero.
            if (tx.delay != 0) demo_sleep_ms(ctx->packets % tx.delay == 0 ? 998 : tx.delay);
            if (sent > 0) {
                ctx->bytes += uint64_t(sent);
                ++positive;
            }
            // Checked after each attempt, so a count of 0 still sends one packet, and a duration
            // test ends on time even when its sends keep failing.
            if ((tx.mode == 1 && ctx->packets >= tx.count) || (tx.mode == 0 && bench_is_test_over(ctx) != 0)) {
                over = true;
                break;
            }
        } while (sent < int32_t(tx.size) && st.tx_stop.load() == 0);
    }
    if (ctx->buffer != nullptr) zvapi_Net_Buf_Free(ctx->buffer, 0);
    ctx->buffer = nullptr;
    BENCH_PRINTF("\nSent %u packets, %llu bytes to %s %d (%u)\n", unsigned(ctx->packets),
                 (unsigned long long)ctx->bytes, tx.remote_text, int(tx.port), unsigned(ctx->packets - positive));
    bench_print_results(ctx, tx.kind);
    zvapi_socketclose(fd);
    bench_print_completed();
}

// ---- raw receive --------------------------------------------------------------------------------
namespace {

// The word is in network order but printed as a number, so on a little-endian host the octets
// appear in reverse.
void print_addr_word(uint32_t addr) { BENCH_PRINTF("%lx", (unsigned long)addr); }

// The five error-check steps on the unbound main socket.
void error_check(bench_context *ctx, bool is6, const uint8_t *server, const RawAddr &local, uint32_t from_file) {
    bench_rx_params &rx = ctx->rx;
    BENCH_PRINTF(is6 ? "Step 1: set and get IPv6 exclude list with normal address:\n"
                     : "Step 1: set and get exclude list with normal address:\n");
    // The steps print the result codes for reading and go on whatever they are. When the exclude
    // size is 0 the list comes from the file, otherwise it is counted up from the server address,
    // which is itself included.
    BENCH_PRINTF("    Exclude List set result %d \n", set_exclude(ctx, is6, server, rx.exclude_size, 1, from_file, 0));
    BENCH_PRINTF("    Exclude List get result %d \n", get_exclude(ctx, is6, 0));

    BENCH_PRINTF(is6 ? "Step 2: set invalid IPv6 address:\n" : "Step 2: set invalid address:\n");
    static const uint8_t kZero[16] = {};
    // Makes five addresses starting at the all-zero one, so their last bytes run from 0 to 4.
    BENCH_PRINTF("    Exclude List set result %d \n", set_exclude(ctx, is6, kZero, 5, 1, 0, 0));
    BENCH_PRINTF("    Exclude List get result %d \n", get_exclude(ctx, is6, 0));

    BENCH_PRINTF("Step 3: set empty exclude list:\n");
    BENCH_PRINTF("    Before set:\n");
    BENCH_PRINTF("    Exclude List get result %d \n", get_exclude(ctx, is6, 0));
    // A count of 0, made locally, passes a null list to the option; the reads before and after it
    // show the effect.
    BENCH_PRINTF("    Set empty exclude List result %d \n", set_exclude(ctx, is6, server, 0, 0, 0, 0));
    BENCH_PRINTF("    After set:\n");
    BENCH_PRINTF("    Exclude List get result %d \n", get_exclude(ctx, is6, 0));

    BENCH_PRINTF("Step 4: before bind, call socket function:\n");
    const int32_t fd = ctx->main_sock;
    zv_fd_set set;
    zvapi_fd_zero(&set);
    BENCH_PRINTF("    Call zvapi_fd_set() result %d \n", int(zvapi_fd_set(fd, &set)));
    // Overwrites the start of the receive buffer with the probe and keeps its length for the send.
    // The buffer was cleared when it was allocated, so the UDP checksum bytes are 0.
    const int32_t probe = is6 ? bench_build_raw_ipv6(ctx, rx.hdr_incl, 1) : bench_build_raw_ipv4(ctx, rx.hdr_incl, 1);
    static const uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const RawAddr loop = is6 ? raw_addr6(kLoop6, rx.port, 0) : raw_addr4(__builtin_bswap32(0x7F000001u));
    BENCH_PRINTF("    Call zvapi_send_to() result %d \n",
                 int(zvapi_sendto(fd, ctx->buffer, probe, 0, loop.ptr(), loop.len())));
    uint8_t from[28] = {};
    int32_t flen = sizeof from;
    // bench_raw_rx has set a receive timeout on this socket, so the call comes back even if no
    // packet arrives.
    BENCH_PRINTF("    Call zvapi_recv_from() result %d \n",
                 int(zvapi_recv_from(fd, ctx->buffer, int32_t(kRxBuffer), 0, from, &flen)));

    BENCH_PRINTF("Step 5: Two RAW socket coexist:\n");
    if (is6) {
        BENCH_PRINTF("    Main Socket to bind address: ");
        bench_print_addr16(rx.local6);
        BENCH_PRINTF("\n");
        // The IPv6 branch prints the bind result and goes on, while the IPv4 branch gives up the
        // rest of the step when the bind fails.
        BENCH_PRINTF("    Call zvapi_bind() result %d \n", int(zvapi_bind(fd, local.ptr(), local.len())));
        so_sockaddr_in6 got{};
        int32_t glen = sizeof got;
        BENCH_PRINTF("    Call zvapi_getsockname() result %d \n", int(zvapi_getsockname(fd, &got, &glen)));
        BENCH_PRINTF("    Geted socket address: ");
        bench_print_addr16(got.addr);
        BENCH_PRINTF("\n");
    } else {
        if (zvapi_bind(fd, local.ptr(), local.len()) != 0) {
            BENCH_PRINTF("ERROR: Socket bind error.\n");
            return;
        }
        BENCH_PRINTF("    Main RAW socket binded to ");
        print_addr_word(rx.local4);
        BENCH_PRINTF("\n");
    }
    static const struct {
        const char *title;
        int32_t protocol;
    } kSecond[] = {{"    1. Coexist with 255_RAW_Socket:\n", 255}, {"    2. Coexist with !255_RAW_Socket:\n", 112}};
    // Each second socket is bound to the same local address as the main one, which is still open,
    // and is closed before the next is created. A failed creation skips to the next protocol
    // number.
    for (const auto &s : kSecond) {
        BENCH_PRINTF("%s", s.title);
        const int32_t second = zvapi_socket(is6 ? 3 : 2, SOCK_RAW_T, s.protocol);
        if (second == -1) {
            BENCH_PRINTF("ERROR: 2nd Socket creation error.\n");
            continue;
        }
        BENCH_PRINTF("        2nd RAW socket: protocol number is %d\n", int(s.protocol));
        const int32_t bound = zvapi_bind(second, local.ptr(), local.len());
        if (is6) {
            BENCH_PRINTF("        2nd RAW socket call bind to ");
            bench_print_addr16(rx.local6);
            BENCH_PRINTF(" , result %d \n", int(bound));
        } else {
            BENCH_PRINTF("        2nd RAW socket call bind to %lx, result %d \n", (unsigned long)rx.local4, int(bound));
        }
        BENCH_PRINTF("        2nd RAW socket call close, result %d\n", int(zvapi_socketclose(second)));
    }
}

void print_server(const char *v4_format, const char *v6_lead, bool is6, const bench_rx_params &rx) {
    if (is6) {
        // v6_lead is printed as plain text, but v4_format is used as the format itself and must
        // contain exactly one %lx.
        BENCH_PRINTF("%s", v6_lead);
        bench_print_addr16(rx.server6);
        BENCH_PRINTF("\n");
    } else {
        BENCH_PRINTF(v4_format, (unsigned long)rx.server4);
    }
}

// Mode 2's switch of the list every 30 s: false ends the period.
bool toggle(bench_context *ctx, bool is6, const uint8_t *server, uint32_t from_file, uint32_t *since,
            uint32_t *count) {
    const uint32_t now = demo_uptime_ms(nullptr);
    // A since of 0 means that the interval has not started, so the first call records the time.
    // The caller keeps the value across receive periods.
    if (*since == 0) *since = now == 0 ? 1 : now;
    // Unsigned subtraction stays right when the uptime counter wraps: from 0xFFFFF000 to
    // 0x00007000 it gives 0x8000, or 32768 ms, which is over the limit.
    if (now - *since <= kToggleMs) return true;
    *since = now;
    ++*count;
    // Despite its name, a true let_in puts the server on the exclude list. The test starts with
    // the server off the list, so odd switches add it and even ones remove it again.
    const bool let_in = (*count & 1) != 0;
    if (let_in)
        print_server("Update exclude list to include %lx.\n", "Update exclude list to include server address: ", is6,
                     ctx->rx);
    else
        print_server("Update exclude list to not include %lx.\n",
                     "Update exclude list to not include server address: ", is6, ctx->rx);
    if (set_exclude(ctx, is6, server, ctx->rx.exclude_size, let_in ? 1 : 0, from_file, 0) != 0) {
        BENCH_PRINTF("ERROR: set exclude list error.\n");
        // The caller then ends the receive period and prints its results; unless a stop has been
        // asked for, a new period begins.
        return false;
    }
    get_exclude(ctx, is6, 0);
    return true;
}

}  // namespace

void bench_raw_rx(bench_context *ctx, uint32_t app) {
    // Needs the local address and the modes already checked by benchrx_run. The order is list
    // first, then bind, then receive, and mode 0 leaves before the bind because its steps work on
    // an unbound socket.
    bench_app_state &st = bench_apps[app];
    bench_rx_params &rx = ctx->rx;
    const bool is6 = st.ipv6 != 0;
    ctx->buffer = static_cast<uint8_t *>(zvapi_Net_Buf_Alloc(kRxBuffer, 0));
    if (ctx->buffer == nullptr) {
        BENCH_PRINTF("Out of memory error\n");
        return;
    }
    memset(ctx->buffer, 0, kRxBuffer);
    st.rx_stop = 0;
    const RawAddr local = is6 ? raw_addr6(rx.local6, 80, 0) : raw_addr4(rx.local4);
    const uint8_t *server = is6 ? rx.server6 : reinterpret_cast<const uint8_t *>(&rx.server4);
    // An exclude size of 0 selects the list file as the source.
    const uint32_t from_file = rx.exclude_size == 0 ? 1 : 0;
    // Closes the socket, if there is one, and frees the buffer; every return from here on must go
    // through it. completed only decides whether the closing line is printed.
    auto end = [&](int32_t fd, bool completed) {
        if (fd != -1) zvapi_socketclose(fd);
        if (completed) bench_print_completed();
        zvapi_Net_Buf_Free(ctx->buffer, 0);
        ctx->buffer = nullptr;
    };

    const int32_t fd = zvapi_socket(is6 ? 3 : 2, SOCK_RAW_T, rx.port);
    if (fd == -1) {
        BENCH_PRINTF("ERROR: Socket creation error.\n");
        end(fd, false);
        return;
    }
    ctx->main_sock = fd;
    // Two 32-bit words, seconds and fraction, which make up the 8 bytes passed below: a timeout of
    // one second.
    const int32_t timeout[2] = {1, 0};
    if (zvapi_setsockopt(fd, kLevelSocket, kOptReceiveTimeout, timeout, 8) != 0) {
        BENCH_PRINTF("setsockopt failed \n");
        end(fd, false);
        return;
    }
    const int32_t incl = int32_t(rx.hdr_incl);
    // A failure is only reported here, whereas the transmit test ends on it.
    if (zvapi_setsockopt(fd, kLevelIp, kOptHeaderIncluded, &incl, 4) != 0)
        BENCH_PRINTF("Setting IP Header Include socket option failed \n");

    stars(52);
    BENCH_PRINTF(" RAW RX Test\n");
    stars(52);
    BENCH_PRINTF("Test mode is %d\n", int(rx.raw_mode));
    if (is6) {
        BENCH_PRINTF("Main RAW socket: protocol number is %d, will bind to addr ", int(rx.port));
        bench_print_addr16(rx.local6);
        BENCH_PRINTF("but not bind yet\n");
    } else {
        BENCH_PRINTF("Main RAW socket: protocol number is %d, will bind to addr %lx, but not bind yet\n", int(rx.port),
                     (unsigned long)rx.local4);
    }
    BENCH_PRINTF("hdrincl: %d\n", int(rx.hdr_incl));
    BENCH_PRINTF("Press 21 rx to termintate test\n");
    stars(52);

    if (rx.raw_mode == 0) {
        error_check(ctx, is6, server, local, from_file);
        end(fd, true);
        return;
    }
    if (set_exclude(ctx, is6, server, rx.exclude_size, 0, from_file, 0) == 0) {
        print_server("Init exclude list to not include server address %lx.\n",
                     "Init exclude list to not include server address ", is6, rx);
        get_exclude(ctx, is6, 0);
    } else {
        BENCH_PRINTF("Fail to set exclude list.\n");
        // Mode 2 consists of changing this list, so it cannot go on without it; mode 1 goes on to
        // receive.
        if (rx.raw_mode == 2) {
            end(fd, true);
            return;
        }
    }
    if (zvapi_bind(fd, local.ptr(), local.len()) != 0) {
        BENCH_PRINTF("ERROR: Socket bind error.\n");
        end(fd, true);
        return;
    }

    // Kept outside the period loop, so the call number and the switching of the list continue
    // across periods, while bytes and packets start again at 0.
    uint32_t calls = 0, toggled_at = 0, toggles = 0;
    uint8_t from[28] = {};
    while (st.rx_stop.load() == 0) {
        BENCH_PRINTF("Waiting\n");
        ctx->bytes = 0;
        ctx->packets = 0;
        for (;;) {
            zv_fd_set rd;
            // select overwrites the set with the sockets that are ready, so it is rebuilt on every
            // pass.
            zvapi_fd_zero(&rd);
            if (zvapi_fd_set(fd, &rd) < 0) {
                BENCH_PRINTF("zvapi_fd_set() failed \n");
                end(fd, false);
                return;
            }
            // The limited wait brings the loop round even without traffic, so that toggle can run
            // and rx_stop is noticed.
            const int32_t n = zvapi_select(&rd, nullptr, nullptr, 500);
            // A failed select ends only this period: the results are printed and the outer loop
            // starts another unless a stop has been asked for.
            if (n < 0) break;
            if (rx.raw_mode == 2 && !toggle(ctx, is6, server, from_file, &toggled_at, &toggles)) break;
            if (n > 0 && zvapi_fd_isset(fd, &rd)) {
                // Reset before each call, because the receive writes the sender's address length
                // back into it.
                int32_t flen = sizeof from;
                const int32_t got = zvapi_recv_from(fd, ctx->buffer, int32_t(kRxBuffer), 0, from, &flen);
                BENCH_PRINTF("RAW socket seletcted, recevied %d\n", int(got));
                ++calls;
                if (got > 0) {
                    ctx->bytes += uint64_t(got);
                    ++ctx->packets;
                    if (is6) {
                        BENCH_PRINTF("App %d: %d, one packet receive %d bytes, from address: ", int(app), int(calls),
                                     int(got));
                        // In the stored address the port lies at offset 2, an IPv4 address at 4
                        // and an IPv6 address at 8. The reads below use these same offsets.
                        bench_print_addr16(from + 8);
                        BENCH_PRINTF("\n");
                    } else {
                        uint32_t sender = 0;
                        memcpy(&sender, from + 4, 4);
                        BENCH_PRINTF("App %d: %d, one packet receive %d bytes, from address %lx\n", int(app),
                                     int(calls), int(got), (unsigned long)sender);
                    }
                    // Dumps packets 1, 101, 201 and so on of a period in hex, which keeps the
                    // output readable.
                    if (ctx->packets % 100 == 1) process_raw_ip_rx_data(ctx->buffer, uint32_t(got));
                    // Timing starts at the first packet, so the idle wait before it does not lower
                    // the throughput.
                    if (ctx->packets == 1) ctx->first = bench_now();
                }
            }
            if (st.rx_stop.load() != 0) break;
        }
        ctx->last = bench_now();
        char text[48] = {};
        uint16_t port = 0;
        // from still holds the last sender, so the summary names that one even if several hosts
        // sent packets. The port is copied in network order and swapped back for printing.
        memcpy(&port, from + 2, 2);
        if (is6) ipstack::inet_ntop(3, from + 8, text, sizeof text);
        else ipstack::inet_ntop(2, from + 4, text, sizeof text);
        BENCH_PRINTF("Received %d packets, from %s:%d,\n", int(ctx->packets), text, int(to_net16(port)));
        bench_print_results(ctx, rx.kind);
    }
    end(fd, true);
}
