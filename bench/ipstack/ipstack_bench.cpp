// The IP stack's packet buffers against plain baselines measured in the
// same run: pk_alloc + pk_free against the system heap's allocate + free
// of the same size (counter x_heap: time of the pools / time of the heap),
// and pk_cksum over a 3-buffer 1,500-byte chain against a plain sum over
// one contiguous copy of the bytes (counter x_flat); IPv4 forwarding of a
// 64- and a 1,500-byte datagram from one data interface to another, from
// the driver's hand-over through the demultiplexer, IPv4 input and the
// route to the other link's send, against copying the same bytes twice
// with net_memcpy (counter x_copy2: time per forwarded datagram / time of
// the two copies); a 64- and a 1,400-byte datagram sent and received
// between two UDP sockets of the stack over lo0 against a Linux UDP socket
// pair over 127.0.0.1 (counter x_linux: time of the stack / time of Linux).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ip4.h"
#include "ipstack.h"
#include "ipstack_internal.h"
#include "kernel_boot.h"
#include "zvrt_mem.h"
#include "memheap.h"
#include "net_port.h"
#include "net_text.h"
#include "netbuf.h"
#include "netif.h"
#include "rmnet_bam.h"
#include "sim_chip.h"
#include "sim_kernel.h"
#include "socket.h"
#include "udp_linux_pair.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Ctx {
    benchmark::State *state;
    void (*body)(benchmark::State &);
};

void on_kernel(benchmark::State &state, void (*body)(benchmark::State &)) {
    Ctx ctx{&state, body};
    sim_chip_init(nullptr);
    sim_kernel_run(
        SIM_CLOCK_VIRTUAL, [](void *p) {
            auto *c = static_cast<Ctx *>(p);
            zvrt_thread_lists_init();
            // each run is a fresh chip and heap: the stack forgets the last one
            ipstack_internal::port_reset_for_tests();
            ipstack_internal::mbuf_reset_for_tests();
            ipstack_internal::pk_reset_for_tests();
            net_locks_create();
            if (pk_pools_create(ip_pool_table, 3) != 0) {
                c->state->SkipWithError("no pools");
                return;
            }
            c->body(*c->state);
        },
        &ctx, 10);
}

void alloc_free(benchmark::State &state) {
    const uint32_t size = uint32_t(state.range(0));
    const auto t0 = Clock::now();
    // The pointers go through volatile locals, not DoNotOptimize: under
    // AddressSanitizer its memory form handed the local's own (fake-stack)
    // address on to the free.
    for (auto _ : state) {
        netbuf *volatile b = pk_alloc(size, 1);
        pk_free(b);
    }
    const double pools = seconds_since(t0);
    const auto t1 = Clock::now();
    for (int64_t i = 0; i < int64_t(state.iterations()); ++i) {
        void *volatile p = sys_malloc(size);
        sys_free(p);
    }
    const double heap = seconds_since(t1);
    state.counters["x_heap"] = heap > 0 ? pools / heap : 0;
    state.SetItemsProcessed(int64_t(state.iterations()));
}

uint16_t flat_sum(const uint8_t *p, size_t n) {
    uint64_t s = 0;
    size_t i = 0;
    for (; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
    if (i < n) s += uint32_t(p[i]) << 8;
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return uint16_t(s);
}

void chain_cksum(benchmark::State &state) {
    // 1,500 bytes over three buffers, the middle one of odd length
    const uint32_t lens[3] = {499, 501, 500};
    netbuf *head = nullptr, *tail = nullptr;
    std::vector<uint8_t> flat;
    uint8_t v = 1;
    for (uint32_t n : lens) {
        netbuf *b = pk_alloc(n, 1);
        for (uint32_t i = 0; i < n; ++i) b->data[i] = v++;
        b->len = n;
        flat.insert(flat.end(), b->data, b->data + n);
        if (head == nullptr) {
            head = b;
        } else {
            tail->next = b;
            b->prev = tail;
        }
        tail = b;
    }
    head->total_len = 1500;
    if (pk_cksum(head, 0, 0) != flat_sum(flat.data(), flat.size())) state.SkipWithError("sums differ");
    const auto t0 = Clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(pk_cksum(head, 0, 0));
    const double chain = seconds_since(t0);
    const auto t1 = Clock::now();
    for (int64_t i = 0; i < int64_t(state.iterations()); ++i) {
        benchmark::DoNotOptimize(flat.data());
        benchmark::DoNotOptimize(flat_sum(flat.data(), flat.size()));
    }
    const double plain = seconds_since(t1);
    state.counters["x_flat"] = plain > 0 ? chain / plain : 0;
    state.SetBytesProcessed(int64_t(state.iterations()) * 1500);
    pk_free(head);
}

uint64_t g_forwarded;
// The second link's send: what the stack forwards ends here.
int link_sink(netbuf *pkt) {
    ++g_forwarded;
    pk_free(pkt);
    return 0;
}

uint32_t n32(uint32_t host) { return __builtin_bswap32(host); }

void configure(const char *name, uint32_t addr) {
    netif_addr_info info{};
    info.family = NET_AF_INET;
    info.addr.v4 = n32(addr);
    info.subnet_mask = n32(0xFFFFFF00u);
    netif_config_addrs(name, &info, 1500);
}

// Two data interfaces, 10.1.2.7/24 and 10.1.3.1/24, with IPv4 started.
bool two_links() {
    ipstack_internal::if_reset();
    ipstack_internal::ip4_reset_for_tests();
    for (int i = 0; i < 6; ++i) {
        auto *ifp = static_cast<netif *>(net_zalloc(sizeof(netif)));
        if (ifp == nullptr) return false;
        ipstack_internal::if_append(ifp);
    }
    for (int i = 0; i < 4; ++i) rmnet_bam_init(i);
    loopback_init(4);
    ipstack_internal::if_count_set(5);
    ipstack_internal::if_start_all();
    if (ip_start() != 0) return false;
    configure("rmnet_data0", 0x0A010207u);
    configure("rmnet_data1", 0x0A010301u);
    if_find("rmnet_data1")->pkt_send = link_sink;
    return true;
}

std::vector<uint8_t> udp_datagram(uint32_t size) {
    std::vector<uint8_t> d(size, 0xA5);
    const uint8_t h[20] = {0x45, 0, uint8_t(size >> 8), uint8_t(size), 0, 1, 0, 0, 64, 17, 0, 0,
                           10, 1, 2, 9, 10, 1, 3, 9};
    std::memcpy(d.data(), h, 20);
    uint32_t s = 0;
    for (int i = 0; i < 20; i += 2) s += uint32_t(h[i] << 8 | h[i + 1]);
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    d[10] = uint8_t(~s >> 8);
    d[11] = uint8_t(~s);
    return d;
}

void forward(benchmark::State &state) {
    if (!two_links()) {
        state.SkipWithError("no interfaces");
        return;
    }
    const uint32_t size = uint32_t(state.range(0));
    const std::vector<uint8_t> d = udp_datagram(size);
    netif *in = if_find("rmnet_data0");
    g_forwarded = 0;
    const auto t0 = Clock::now();
    for (auto _ : state) {
        netbuf *b = pk_alloc(size, 1);
        net_memcpy(b->data, d.data(), size);
        b->len = b->total_len = size;
        b->net = in;
        b->type = __builtin_bswap16(NET_TYPE_IP4);
        net_rcvdq_put(b);
        pktdemux();
    }
    const double stack = seconds_since(t0);
    if (g_forwarded != uint64_t(state.iterations())) state.SkipWithError("not every datagram was forwarded");
    std::vector<uint8_t> a(size), c(size);
    const auto t1 = Clock::now();
    for (int64_t i = 0; i < int64_t(state.iterations()); ++i) {
        net_memcpy(a.data(), d.data(), size);
        benchmark::DoNotOptimize(a.data());
        net_memcpy(c.data(), a.data(), size);
        benchmark::DoNotOptimize(c.data());
    }
    const double copies = seconds_since(t1);
    state.counters["x_copy2"] = copies > 0 ? stack / copies : 0;
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// Two sockets of the stack on lo0: the datagram goes out through UDP and
// IPv4 output to the loopback, back in through the demultiplexer, IPv4 and
// UDP input into the receiver's buffer, and is read from there.
void udp_loop(benchmark::State &state) {
    // the secure world's draws need the memory map (they fail here: ports
    // are taken in order)
    zvrt_mem_init(0x81900000u);
    (void)zvrt_heap_region_init();
    if (!two_links() || sock_desc_table_init(4) != 0) {
        state.SkipWithError("no interfaces");
        return;
    }
    configure("lo0", 0x7F000001u);
    socket *tx = t_socket(SO_AF_INET, SOCK_DGRAM_T, 0), *rx = t_socket(SO_AF_INET, SOCK_DGRAM_T, 0);
    so_sockaddr_in to{};
    to.family = SO_AF_INET;
    to.port = __builtin_bswap16(7000);
    to.addr = n32(0x7F000001u);
    so_sockaddr_in any = to;
    any.addr = 0;
    if (tx == nullptr || rx == nullptr || t_bind(rx, &any, sizeof any) != 0) {
        state.SkipWithError("no sockets");
        return;
    }
    const uint32_t size = uint32_t(state.range(0));
    std::vector<uint8_t> out(size, 0x5A), in(size + 16);
    int64_t failed = 0;
    const auto t0 = Clock::now();
    for (auto _ : state) {
        if (t_sendto(tx, out.data(), int32_t(size), 0, &to, sizeof to) != int32_t(size)) ++failed;
        pktdemux();
        if (t_recvfrom(rx, in.data(), int32_t(in.size()), SO_MSG_DONTWAIT, nullptr, nullptr) != int32_t(size))
            ++failed;
    }
    const double stack = seconds_since(t0);
    t_close(tx);
    t_close(rx);
    sock_desc_table_free();
    if (failed != 0) {
        state.SkipWithError("a datagram did not come round");
        return;
    }
    const double linux_pair = linux_udp_pair_seconds(size, int64_t(state.iterations()));
    state.counters["x_linux"] = linux_pair > 0 ? stack / linux_pair : 0;
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_PkAllocFree(benchmark::State &state) { on_kernel(state, alloc_free); }
BENCHMARK(BM_PkAllocFree)->Arg(100)->Arg(1500);

void BM_PkCksumChain(benchmark::State &state) { on_kernel(state, chain_cksum); }
BENCHMARK(BM_PkCksumChain);

void BM_Ip4Forward(benchmark::State &state) { on_kernel(state, forward); }
BENCHMARK(BM_Ip4Forward)->Arg(64)->Arg(1500);

void BM_UdpLoopback(benchmark::State &state) { on_kernel(state, udp_loop); }
BENCHMARK(BM_UdpLoopback)->Arg(64)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();
