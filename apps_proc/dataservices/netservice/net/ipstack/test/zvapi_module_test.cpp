// The network interfaces as a user module reaches them: a module (a host
// program in the module runtime, loaded and started by the module manager
// from the built-in test module's image) makes its calls through the
// kernel-call page on the IP stack of a test chip. Every pointer it passes
// is one of its own addresses; the calls answer into its memory.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include <unistd.h>

#include "ip4_test_util.h"
#include "modmgr_testing.h"
#include "my_module_layout.h"
#include "packet_net.h"
#include "packet_net_echo.h"
#include "packet_net_exchange.h"
#include "sim_module_rt.h"
#include "socket.h"
#include "zv_build_file.h"
#include "zvapi_dispatch.h"
#include "net_utils.h"
#include "zvapi_version.h"
#include "zvrt_mem.h"
#include "zv_test_ports.h"

namespace {

using namespace my_module;
using namespace ip4_test;
using ipstack_test::settle;

// Module addresses the calls use.
constexpr uint32_t kBlock = kScratch;             // the argument block
constexpr uint32_t kAddr = kScratch + 0x40;       // a socket address
constexpr uint32_t kLen = kScratch + 0x60;        // a length word
constexpr uint32_t kValue = kScratch + 0x80;      // an option value
constexpr uint32_t kOut = kScratch + 0x100;       // bytes to send
constexpr uint32_t kIn = kScratch + 0x900;        // bytes received

constexpr uint32_t kMe = 0x0A00020F;     // 10.0.2.15
constexpr uint32_t kPeer = 0x0A000202;   // 10.0.2.2

modmgr_test::Commands g_commands;
uint32_t start(const uint32_t *, uint32_t) { g_commands.serve(); }
const sim_module_function kFunctions[] = {
    {kShell, sim_module_lib_shell},
    {kStart, start},
    {kCallbackLoop, sim_module_lib_callback_loop},
};
const sim_module_program kProgram = {"netapp", kFunctions, 3};

int32_t call(uint32_t id, uint32_t w0, uint32_t w1, std::vector<uint32_t> more = {}) {
    return modmgr_test::call_with_block(kBlock, id, w0, w1, std::move(more));
}
// A call made by the module, its result.
int32_t as_module(uint32_t id, uint32_t w0, uint32_t w1, std::vector<uint32_t> more = {}) {
    int32_t rc = 0x7FFFFFFF;
    g_commands.run([&] { rc = call(id, w0, w1, std::move(more)); });
    return rc;
}
void put(uint32_t va, const void *p, uint32_t n) {
    g_commands.run([&] { module_write(va, p, n); });
}
Bytes get(uint32_t va, uint32_t n) {
    Bytes b(n);
    g_commands.run([&] { module_read(va, b.data(), n); });
    return b;
}
void put_addr(uint32_t addr, uint16_t port) {
    so_sockaddr_in to{};
    to.family = SO_AF_INET;
    to.port = __builtin_bswap16(port);
    to.addr = n32(addr);
    put(kAddr, &to, sizeof to);
}
// The module binds its socket to a port (any address) and a datagram from
// the peer for that port comes in on the link.
void bind_and_receive(int32_t fd, uint16_t port, const Bytes &payload) {
    put_addr(0, port);
    ASSERT_EQ(as_module(66168, uint32_t(fd), kAddr, {sizeof(so_sockaddr_in)}), 0);
    Link link("rmnet_data0");
    ASSERT_TRUE(link.inject(udp4_datagram(kPeer, kMe, Udp{4000, port}, payload), 0x0800));
    settle();
}

// The stack on a test chip with the module manager and the module started;
// the body gets the module's instance.
void run(const std::function<void(txm_module_instance &)> &body) {
    ipstack_test::run([&] {
        modmgr_test::watch_exceptions();
        modmgr_test::start_manager();
        sim_module_program_register(&kProgram);
        g_commands.reset();
        std::ifstream f(MY_MODULE_UDOM, std::ios::binary);
        const std::vector<uint8_t> image(std::istreambuf_iterator<char>(f), {});
        static txm_module_instance module;
        modmgr_test::start_module(&module, "netapp", image);
        if (testing::Test::HasFatalFailure()) return;
        ASSERT_GT(module.data_end, kIn + 0x800);
        configure("rmnet_data0", kMe, 0xFFFFFF00, kPeer);
        body(module);
        txm_module_manager_stop(&module);
    });
}

using packet_net_exchange::collect;
using packet_net_exchange::exchange;
using packet_net_exchange::Inbox;

TEST(ZvapiModule, AModulesUdpEchoThroughTheModemsPacketNetworkLandsInItsMemory) {
    const uint16_t port = zv_test_port_base();
    packet_net_test::Echo echo(port);
    ASSERT_TRUE(echo.running()) << "socat on port " << port;
    packet_net::PacketNet net;
    Inbox inbox;
    collect(net, inbox);
    ASSERT_TRUE(net.up(0));
    run([&](txm_module_instance &) {
        Link link("rmnet_data0");
        const int32_t fd = as_module(66167, SO_AF_INET, SOCK_DGRAM_T, {0});
        ASSERT_GT(fd, 0);
        for (const uint32_t size : {64u, 1400u}) {
            Bytes out(size);
            for (uint32_t i = 0; i < size; ++i) out[i] = uint8_t(i * 11 + size);
            put(kOut, out.data(), size);
            put_addr(kPeer, port);
            EXPECT_EQ(as_module(66178, uint32_t(fd), kOut, {size, 0, kAddr, sizeof(so_sockaddr_in)}), int32_t(size));
            const int32_t from_len = 16;
            put(kLen, &from_len, 4);
            int32_t got = -1;
            EXPECT_TRUE(exchange(net, link, inbox, [&] {
                got = as_module(66176, uint32_t(fd), kIn, {0x800, SO_MSG_DONTWAIT, kAddr + 0x10, kLen});
                return got > 0;
            })) << size;
            ASSERT_EQ(got, int32_t(size));
            EXPECT_EQ(get(kIn, size), out);
            so_sockaddr_in from{};
            const Bytes f = get(kAddr + 0x10, sizeof from);
            memcpy(&from, f.data(), sizeof from);
            EXPECT_EQ(from.addr, n32(kPeer));
            EXPECT_EQ(__builtin_bswap16(from.port), port);
            int32_t len = 0;
            memcpy(&len, get(kLen, 4).data(), 4);
            EXPECT_EQ(len, 16);
        }
        EXPECT_EQ(as_module(66174, uint32_t(fd), 0), 0);
    });
    net.set_output(nullptr);
}

TEST(ZvapiModule, RefusalsOfTheSocketAndServiceRanges) {
    run([](txm_module_instance &module) {
        // a raw socket of every protocol: not for modules, allowed in the image
        const uint32_t before = socket_count();
        EXPECT_EQ(as_module(66167, SO_AF_INET, SOCK_RAW_T, {255}), -1);
        EXPECT_EQ(socket_count(), before);
        const int32_t raw = zvapi_socket(SO_AF_INET, SOCK_RAW_T, 255);
        EXPECT_GT(raw, 0);
        EXPECT_EQ(zvapi_socketclose(raw), 0);

        const int32_t fd = as_module(66167, SO_AF_INET, SOCK_DGRAM_T, {0});
        ASSERT_GT(fd, 0);
        const uint32_t value = 1, len = 4;
        put(kValue, &value, 4);
        put(kLen, &len, 4);
        for (const uint32_t option : {17u, 4119u, 4121u}) {
            EXPECT_EQ(as_module(66172, uint32_t(fd), 0xFFFF, {option, kValue, 4}), -1) << option;
            EXPECT_EQ(as_module(66173, uint32_t(fd), 0xFFFF, {option, kValue, kLen}), -1) << option;
        }
        // an option the stack has is still served
        EXPECT_EQ(as_module(66172, uint32_t(fd), 0xFFFF, {SO_OPT_REUSEADDR, kValue, 4}), 0);

        // unused numbers of the ranges
        for (const uint32_t id : {66199u, 66214u, 66226u})
            EXPECT_EQ(as_module(id, 0, 0), -1) << id;
        EXPECT_EQ(as_module(66188, 0, 0), -1);

        // a receive buffer in kernel memory or crossing the module's end:
        // refused before the stack is asked, the datagram still there
        bind_and_receive(fd, 5000, Bytes(32, 0x5A));
        const uint32_t tail = module.data_end + 1 - 16;
        const Bytes fill(16, 0xEE);
        put(tail, fill.data(), 16);
        EXPECT_EQ(as_module(66176, uint32_t(fd), ZVRT_MEM_DATA_BASE, {32, SO_MSG_DONTWAIT, 0, 0}), -1);
        EXPECT_EQ(as_module(66177, uint32_t(fd), tail, {32, SO_MSG_DONTWAIT}), -1);
        EXPECT_EQ(get(tail, 16), fill);
        // an address word outside the module for the sender's address
        EXPECT_EQ(as_module(66176, uint32_t(fd), kIn, {32, SO_MSG_DONTWAIT, kAddr, ZVRT_MEM_DATA_BASE}), -1);
        EXPECT_EQ(as_module(66177, uint32_t(fd), kIn, {64, SO_MSG_DONTWAIT}), 32);
        EXPECT_EQ(get(kIn, 32), Bytes(32, 0x5A));
        EXPECT_EQ(as_module(66174, uint32_t(fd), 0), 0);
    });
}

// A descriptor set is the module's: descriptors in, descriptors out, and
// select answers which of them are ready.
TEST(ZvapiModule, DescriptorSetsAndSelectWorkOnTheModulesDescriptors) {
    run([](txm_module_instance &) {
        const int32_t a = as_module(66167, SO_AF_INET, SOCK_DGRAM_T, {0});
        const int32_t b = as_module(66167, SO_AF_INET, SOCK_DGRAM_T, {0});
        ASSERT_GT(a, 0);
        ASSERT_GT(b, 0);
        constexpr uint32_t kSet = kValue;
        EXPECT_EQ(as_module(66181, kSet, 0), 0);
        EXPECT_EQ(as_module(66183, uint32_t(a), kSet), 0);
        EXPECT_EQ(as_module(66183, uint32_t(b), kSet), 0);
        EXPECT_EQ(as_module(66184, uint32_t(b), kSet), 1);
        bind_and_receive(b, 5001, Bytes(8, 1));
        EXPECT_EQ(as_module(66180, kSet, 0, {0, 10}), 1);
        EXPECT_EQ(as_module(66184, uint32_t(b), kSet), 1);
        EXPECT_EQ(as_module(66184, uint32_t(a), kSet), 0);
        const Bytes words = get(kSet, 8);
        uint32_t count, first;
        memcpy(&count, words.data(), 4);
        memcpy(&first, words.data() + 4, 4);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(int32_t(first), b);
        EXPECT_EQ(as_module(66182, uint32_t(b), kSet), 0);
        EXPECT_EQ(as_module(66184, uint32_t(b), kSet), 0);
        // a set outside the module
        EXPECT_EQ(as_module(66181, ZVRT_MEM_DATA_BASE, 0), -1);
        EXPECT_EQ(as_module(66174, uint32_t(a), 0), 0);
        EXPECT_EQ(as_module(66174, uint32_t(b), 0), 0);
    });
}

// The version table read by a module: the record lands in its memory.
TEST(ZvapiModule, AModuleReadsTheInterfaceVersions) {
    run([](txm_module_instance &) {
        register_zvapi_version_handler_txm();
        const Bytes fill(sizeof(zvapi_version), 0xEE);
        put(kValue, fill.data(), uint32_t(fill.size()));
        EXPECT_EQ(as_module(66383, 5, kValue), -1);
        EXPECT_EQ(get(kValue, uint32_t(fill.size())), fill);
        EXPECT_EQ(as_module(66383, 0x100, kValue), 0);   // the category is its low byte
        zvapi_version v{};
        memcpy(&v, get(kValue, sizeof v).data(), sizeof v);
        EXPECT_EQ(v.major, 1);
        EXPECT_EQ(v.minor, 14);
        EXPECT_EQ(v.patch, 0);
        EXPECT_STREQ(v.text, "1.14.0");
        EXPECT_EQ(as_module(66384, 0, kValue), -1);
        EXPECT_EQ(as_module(66383, 0, ZVRT_MEM_DATA_BASE), -1);
        // from the image
        EXPECT_EQ(ver_get_kernel_version(2, &v), 0);
        EXPECT_STREQ(v.text, "1.3.0");
        EXPECT_EQ(ver_get_kernel_version(0, nullptr), -1);
    });
}

// A module's pool under its client handle and type: its own address in,
// the same address out; a kernel client's pool never reaches a module.
TEST(ZvapiModule, AModuleRegistersAndReadsItsPool) {
    run([](txm_module_instance &) {
        EXPECT_EQ(as_module(66332, 0x51, 11, {kValue, 0}), -2);
        EXPECT_EQ(as_module(66332, 0x51, 8, {ZVRT_MEM_DATA_BASE, 0}), -1);
        EXPECT_EQ(as_module(66332, 0x51, 8, {kValue, 5}), 0);
        EXPECT_EQ(as_module(66333, 0x51, 0x108, {kLen}), 0);   // the type is its low byte
        uint32_t pool = 0;
        memcpy(&pool, get(kLen, 4).data(), 4);
        EXPECT_EQ(pool, kValue);
        ASSERT_NE(net_shm_region_find(0x51, 8), nullptr);
        EXPECT_EQ(net_shm_region_find(0x51, 8)->value, 5u);
        EXPECT_EQ(as_module(66333, 0x51, 3, {kLen}), -1);
        EXPECT_EQ(as_module(66333, 0x51, 8, {ZVRT_MEM_DATA_BASE}), -1);
        static TX_BYTE_POOL kernel_pool;
        static net_shm_pool kernel_shm = {&kernel_pool};
        ASSERT_EQ(net_shm_region_register(0x52, 8, &kernel_shm, 0), 0);
        EXPECT_EQ(as_module(66333, 0x52, 8, {kLen}), -1);
        EXPECT_EQ(net_shm_region_del(net_shm_list_get(), 0x51, 8), 0);
        EXPECT_EQ(as_module(66333, 0x51, 8, {kLen}), -1);
    });
}

// A flood for a module that does not read: 30 datagrams of 1,000 bytes
// (within the socket's receive room) wait whole, and the module then reads
// each into its memory byte for byte, in order, with nothing dropped.
TEST(ZvapiModule, DatagramsWaitingForAPausedModuleArriveWholeAndInOrder) {
    run([](txm_module_instance &) {
        const int32_t fd = as_module(66167, SO_AF_INET, SOCK_DGRAM_T, {0});
        ASSERT_GT(fd, 0);
        put_addr(0, 5002);
        ASSERT_EQ(as_module(66168, uint32_t(fd), kAddr, {sizeof(so_sockaddr_in)}), 0);
        udp_stats before;
        udp_stats_get(&before);
        constexpr int kCount = 30;
        constexpr uint32_t kSize = 1000;
        auto payload = [](int n) {
            Bytes b(kSize);
            for (uint32_t i = 0; i < kSize; ++i) b[i] = uint8_t(i * 7 + n * 31);
            return b;
        };
        {
            Link link("rmnet_data0");
            for (int n = 0; n < kCount; ++n)
                ASSERT_TRUE(link.inject(udp4_datagram(kPeer, kMe, Udp{4000, 5002}, payload(n)), 0x0800)) << n;
            settle();
        }
        for (int n = 0; n < kCount; ++n) {
            ASSERT_EQ(as_module(66177, uint32_t(fd), kIn, {0x800, SO_MSG_DONTWAIT}), int32_t(kSize)) << n;
            EXPECT_EQ(get(kIn, kSize), payload(n)) << n;
        }
        EXPECT_EQ(as_module(66177, uint32_t(fd), kIn, {0x800, SO_MSG_DONTWAIT}), -1);
        udp_stats after;
        udp_stats_get(&after);
        EXPECT_EQ(after.in_errors, before.in_errors);
        EXPECT_EQ(after.in - before.in, uint32_t(kCount));
        EXPECT_EQ(as_module(66174, uint32_t(fd), 0), 0);
        EXPECT_EQ(ipstack_test::buffers_out(), 0u);
    });
}

}  // namespace
