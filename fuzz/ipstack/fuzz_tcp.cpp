// TCP segments as a data link hands them in, inside a sound IPv4 header to
// 10.0.2.15:80 from 10.0.2.2:7000, into a connection set up in any state
// (a listener, or a connection with data queued both ways and selective
// acknowledgement agreed): arbitrary flags, options (lengths of 0, 1 or past
// the header), data offsets, windows, urgent pointers and SACK blocks
// anywhere in the sequence space. Nothing crashes or reads past a buffer;
// once the connection is closed every pool has its free count of before.
//
// Input: byte 0 the state (0..10); byte 1 flags (0x1 fix the TCP checksum,
// 0x2 sequence relative to what the connection expects, 0x4 acknowledgement
// relative to its unacknowledged data, 0x8 a second segment follows the
// first at its end); byte 2 where to split the frame; the rest the TCP
// header and data.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_ipstack_sockets.h"
#include "fuzz_kernel_thread.h"
#include "ip4.h"
#include "kernel_boot.h"
#include "socket.h"
#include "tcp_internal.h"
#include "zvrt_mem.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace tcpi;

uint32_t g_free[PK_MAX_POOLS];
uint32_t g_mbufs;

uint32_t n32(uint32_t host) { return __builtin_bswap32(host); }

uint32_t fold(uint32_t s) { return fuzz_ipstack_fold(s); }
uint32_t add(const uint8_t *p, size_t n, uint32_t s) { return fuzz_ipstack_sum(p, n, s); }

bool set_up() {
    if (!fuzz_ipstack_sockets_up()) return false;
    tcp_globals_init();
    netif_addr_info info{};
    info.family = NET_AF_INET;
    info.addr.v4 = n32(0x0A00020Fu);
    info.gateway.v4 = n32(0x0A000202u);
    info.subnet_mask = n32(0xFFFFFF00u);
    if (netif_config_addrs("rmnet_data1", &info, 1500) != 0) return false;
    for (uint32_t i = 0; i < pk_pool_count(); ++i) {
        pk_pool_info p;
        pk_pool_info_get(i, &p);
        g_free[i] = p.free;
    }
    g_mbufs = uint32_t(mbuf_freeq()->len);
    return true;
}

// A connection of port 80 with 10.0.2.2:7000 in the state asked for.
socket *connection(int32_t state) {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    socket *so = so_make(SO_AF_INET, SOCK_STREAM_T, 0);
    if (so == nullptr) {
        net_resource_unlock(NET_LOCK_STACK);
        return nullptr;
    }
    so->options |= SO_OPT_SACK;
    tcp_ctl *tp = ctl_of(so);
    tp->lhost = n32(0x0A00020Fu);
    tp->lport = 80;
    tp->state = state;
    if (state == LISTEN) {
        so->options |= SO_OPT_ACCEPTCONN;
        tp->backlog = 2;
    } else {
        tp->fhost = n32(0x0A000202u);
        tp->fport = 7000;
        tp->ifp = if_by_index(1);
        tp->iss = 1000;
        tp->snd_una = 1001;
        tp->snd_nxt = tp->snd_max = 1001 + 3000;
        tp->snd_wnd = 8000;
        tp->irs = 5000;
        tp->rcv_nxt = tp->rcv_adv = 5001;
        tp->maxseg = 1460;
        tp->flags |= TF_SACK;
        tp->rxt_timer = tp->rxtcur;
        if (state == SYN_SENT || state == SYN_RECEIVED) tp->snd_una = tp->snd_nxt = tp->snd_max = 1000;
        if (state >= ESTABLISHED) {
            so->state |= SS_ISCONNECTED;
            static uint8_t data[4000];
            sbs_append(&so->snd, data, sizeof data, kSendReserve);
            sbs_append(&so->rcv, data, 100, kRecvReserve);
        }
        if (state >= FIN_WAIT_1 && state != CLOSE_WAIT) tp->flags |= TF_SENTFIN;
    }
    net_resource_unlock(NET_LOCK_STACK);
    return so;
}

void inject(const Bytes &frame, size_t cut) { fuzz_ipstack_inject(frame, cut, if_by_index(1), 0x0800); }

Bytes datagram(Bytes tcp, uint8_t flags, uint32_t seq, uint32_t ack) {
    if (tcp.size() >= 20) {
        tcp[0] = 0x1B, tcp[1] = 0x58;   // 7000
        tcp[2] = 0, tcp[3] = 80;
        if (flags & 0x2) {
            const uint32_t s = seq + (uint32_t(tcp[4]) << 8 | tcp[5]) - 0x8000;
            tcp[4] = uint8_t(s >> 24), tcp[5] = uint8_t(s >> 16), tcp[6] = uint8_t(s >> 8), tcp[7] = uint8_t(s);
        }
        if (flags & 0x4) {
            const uint32_t a = ack + (uint32_t(tcp[8]) << 8 | tcp[9]) - 0x8000;
            tcp[8] = uint8_t(a >> 24), tcp[9] = uint8_t(a >> 16), tcp[10] = uint8_t(a >> 8), tcp[11] = uint8_t(a);
        }
    }
    const uint8_t src[4] = {10, 0, 2, 2}, dst[4] = {10, 0, 2, 15};
    if ((flags & 0x1) && tcp.size() >= 20) {
        tcp[16] = tcp[17] = 0;
        const uint32_t s = add(src, 4, 0) + add(dst, 4, 0) + 6 + uint32_t(tcp.size());
        const uint16_t c = uint16_t(~fold(add(tcp.data(), tcp.size(), s)));
        tcp[16] = uint8_t(c >> 8);
        tcp[17] = uint8_t(c);
    }
    return fuzz_ipstack_ipv4(src, dst, 6, tcp);
}

void close_all() {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    // every connection and the sockets it made, as a stack reset leaves them
    while (ctl_list() != nullptr) {
        tcp_ctl *tp = ctl_list();
        if (tp->so != nullptr) tp->so->state |= SS_NOFDREF;
        tcp_ctl_close(tp);
    }
    while (socket_list() != nullptr) so_close(socket_list());
    net_resource_unlock(NET_LOCK_STACK);
}

void handle(const uint8_t *data, size_t size) {
    if (size < 3) return;
    const int32_t state = int32_t(data[0] % 11);
    const uint8_t flags = data[1];
    const Bytes tcp(data + 3, data + size);
    if (tcp.size() + 20 > 65535) return;
    socket *so = connection(state == CLOSED ? LISTEN : state);
    if (so == nullptr) __builtin_trap();
    const Bytes d = datagram(tcp, flags, 5001, 1001);
    inject(d, data[2]);
    if ((flags & 0x8) && tcp.size() >= 20) {
        // the same again one segment further on
        tcp_ctl *tp = ctl_of(so);
        inject(datagram(tcp, flags, tp != nullptr ? tp->rcv_nxt + 1460 : 9000, tp != nullptr ? tp->snd_una : 1001), 0);
    }
    close_all();
    fuzz_ipstack_release_and_check_pools(g_free);
    if (uint32_t(mbuf_freeq()->len) != g_mbufs) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4000) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
