// Start-up from the configuration files: interfaces, pools, tasks, module
// ranges and the configuration values.
#include <gtest/gtest.h>

#include <string.h>

#include "ipstack.h"
#include "ipstack_testing.h"
#include "net_port.h"
#include "net_zvapi.h"
#include "netif.h"
#include "tcp.h"
#include "zvapi_dispatch.h"

namespace {

using ipstack_test::Options;
using ipstack_test::run;

// Turns a number written in reading order into network byte order on a little-endian machine:
// 0x7F000001 becomes 0x0100007F, which lies in memory as 7F 00 00 01.
uint32_t be(uint32_t host) { return __builtin_bswap32(host); }

TEST(IpStackStart, MakesSixInterfacesAndThreePools) {
    run([] {
        EXPECT_EQ(ip_stack_started(), 1);
        EXPECT_EQ(ip_stack_up(), 1);
        EXPECT_EQ(if_count(), 6u);
        // The data interfaces take indexes 0 to 3, ahead of lo0 at 4 and ecm5 at 5. They start
        // down and without an address, since only a later configuration brings them up.
        for (int i = 0; i < 4; ++i) {
            netif *r = if_by_index(i);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(std::string(r->name), "rmnet_data" + std::to_string(i));
            EXPECT_EQ(r->mib.ifType, NETIF_TYPE_RAWIP);
            EXPECT_EQ(r->mib.ifAdminStatus, NETIF_DOWN);
            EXPECT_EQ(r->n_flags, NF_NBPROT | NF_IPV6);
            EXPECT_EQ(r->mtu, 1500);
            EXPECT_EQ(r->n_ipaddr, 0u);
        }
        netif *lo = if_find("lo0");
        ASSERT_EQ(lo, if_by_index(4));
        EXPECT_EQ(lo->n_ipaddr, be(0x7F000001));
        EXPECT_EQ(lo->snmask, be(0xFF000000));
        EXPECT_EQ(lo->mib.ifAdminStatus, NETIF_UP);
        EXPECT_EQ(lo->n_flags, NF_NBPROT | NF_IPV6);
        netif *ecm = if_find("ecm5");
        ASSERT_EQ(ecm, if_by_index(5));
        EXPECT_EQ(ecm->n_ipaddr, be(0xC0A8E101));
        EXPECT_EQ(ecm->snmask, be(0xFFFFFF00));
        // The subnet broadcast is the address with all host bits set; the mask leaves the low byte
        // to hosts, so 01 becomes FF.
        EXPECT_EQ(ecm->subnet_bc, be(0xC0A8E1FF));
        EXPECT_EQ(ecm->mib.ifType, NETIF_TYPE_ETHER);
        EXPECT_EQ(ecm->n_hal, 6);
        EXPECT_EQ(ecm->n_flags, NF_IEEE48 | NF_IPV6 | NF_ETHER);
        EXPECT_EQ(if_index(ecm), 5);
        EXPECT_EQ(if_find("rmnet_data9"), nullptr);
        EXPECT_EQ(if_max_mtu(), 1500);
        // The longest link header is that of Ethernet: two addresses of 6 bytes and a type of 2.
        EXPECT_EQ(if_max_lnh(), 14);

        const struct { const char *name; uint32_t size, count; } pools[] = {
            {"Q0128", 128, 16}, {"Q0512", 512, 30}, {"Q2020", 2020, 32}};
        // Asserted before the loop, which reads exactly three entries.
        ASSERT_EQ(pk_pool_count(), 3u);
        for (uint32_t i = 0; i < 3; ++i) {
            pk_pool_info p;
            ASSERT_EQ(pk_pool_info_get(i, &p), 0);
            EXPECT_STREQ(p.name, pools[i].name);
            EXPECT_EQ(p.size, pools[i].size);
            EXPECT_EQ(p.count, pools[i].count);
            // All buffers are free, so start-up itself keeps none.
            EXPECT_EQ(p.free, pools[i].count);
        }
        // the stack's segment lifetime was shortened before anything else
        EXPECT_EQ(tcp_msl, 4);
    });
}

TEST(IpStackStart, TheEightTasksRunAtTheirPriorities) {
    run([] {
        // The table holds the getters and not the handles, so each handle is read only after the
        // wait below, when the tasks have had time to start.
        const struct { zvrt_thread (*get)(); const char *name; int prio; } tasks[] = {
            {ip_task_tcptick_get, "tcp tick", 36},     {ip_task_netmain_get, "netmain", 37},
            {ip_task_ping_get, "ping", 38},            {ip_task_timertick_get, "timer tick", 39},
            {ip_task_dnstick_get, "dnstick", 41},      {ip_task_ipfrag_get, "Ip Frag tick", 42},
            {ip_task_dnsproxy_get, "dns_proxy", 43},   {ip_task_arpnat_get, "arp_nat tick", 51},
        };
        ipstack_test::wait_ms(5);
        for (const auto &t : tasks) {
            zvrt_thread h = t.get();
            // A missing task ends the test here, before its null handle would be passed on to the
            // priority query.
            ASSERT_NE(h, nullptr) << t.name;
            EXPECT_EQ(zvrt_thread_get_priority(h), t.prio) << t.name;
        }
    });
}

TEST(IpStackStart, ModuleRangesAreBoundToTheirHandlers) {
    run([] {
        uint32_t block[ZVAPI_ARG_WORDS] = {};
        // ends of each range, and numbers nothing serves in them, answer -1
        // (the TLS range's first number makes an object: its unserved 66245)
        const uint32_t bound[] = {66332, 66333, 66197, 66226, 66167, 66196, 66260, 66266,
                                  66245, 66246, 66336, 66337, 66388, 66392};
        // The dispatcher counts from its own first number, so each absolute number has that base
        // taken off before the call.
        for (uint32_t id : bound)
            EXPECT_EQ(zvapi_dispatch_call(id - ZVAPI_DISPATCH_FIRST_ID, 0, 0, block), -1) << id;
        // the DNS client's first number asks whether it runs: not yet
        EXPECT_EQ(zvapi_dispatch_call(66247 - ZVAPI_DISPATCH_FIRST_ID, 0, 0, block), 0);
        // a start-up that found them bound cannot bind them twice
        EXPECT_EQ(zvapi_dispatch_register(66167, 1, zvapi_socket_dispatch), -1);
    });
}

TEST(IpStackStart, ConfigurationFilesGiveTheirValues) {
    // The tick period is the number of milliseconds times 19200: 10 by default gives 192000, and
    // 50 gives 960000. Values outside 10 to 10000 fall back to the default, as do socket counts
    // outside 1 to 74. The two numbers are read differently: the socket count skips leading blanks
    // and stops at the first non-digit, while the tick time takes in every character. A line end
    // has code 10 and '0' has 48, so "50" with a line end becomes 500 + (10 - 48) = 462.
    const struct { const char *file; const char *content; uint32_t sockets; uint32_t tick; bool icmp; } cases[] = {
        {nullptr, nullptr, 20, 192000, true},
        {"/datatx/max_socket_supported", "74", 74, 192000, true},
        {"/datatx/max_socket_supported", "1", 1, 192000, true},
        {"/datatx/max_socket_supported", "75", 20, 192000, true},
        {"/datatx/max_socket_supported", "-3", 20, 192000, true},
        {"/datatx/max_socket_supported", "0", 20, 192000, true},
        {"/datatx/max_socket_supported", "  12xyz", 12, 192000, true},
        {"/datatx/config_tcp_tick_sleep_time", "50", 20, 960000, true},
        {"/datatx/config_tcp_tick_sleep_time", "10000", 20, 192000000, true},
        {"/datatx/config_tcp_tick_sleep_time", "9", 20, 192000, true},
        {"/datatx/config_tcp_tick_sleep_time", "10001", 20, 192000, true},
        {"/datatx/config_tcp_tick_sleep_time", "0", 20, 192000, true},
        {"/datatx/config_tcp_tick_sleep_time", "50\n", 20, 462 * 19200, true},   // the line end counts as a digit
        {"/datatx/config_tcp_tick_sleep_time", "99999999999999999999999999999999", 20, 192000, true},
        {"/datatx/disable_icmp_redir", "1\n", 20, 192000, false},
        {"/datatx/disable_icmp_redir", "0", 20, 192000, true},
        {"/datatx/disable_icmp_redir", "", 20, 192000, true},
    };
    for (const auto &c : cases) {
        Options o;
        // The first row adds no file at all, which gives the built-in defaults.
        if (c.file != nullptr) o.files[c.file] = c.content;
        // Every row needs a start-up of its own, because the files are read while the stack
        // starts.
        run(o, [&] {
            const std::string what = c.file ? std::string(c.file) + "=" + c.content : "no file";
            EXPECT_EQ(zvapi_socket_table_size(), c.sockets) << what;
            EXPECT_EQ(net_tcp_tick_period(), c.tick) << what;
            EXPECT_EQ(net_icmp4_errors_enabled(), c.icmp ? 1 : 0) << what;
            // One file governs the errors of both IP versions, so the two switches always have to
            // agree.
            EXPECT_EQ(net_icmp6_errors_enabled(), c.icmp ? 1 : 0) << what;
            // Whatever a file holds, even an empty or oversized value, the stack must still come
            // up.
            EXPECT_EQ(ip_stack_started(), 1) << what;
        });
    }
}

TEST(IpStackStart, TheConsolePortStaysClosedUnlessAskedFor) {
    // A setting other than "1" leaves the port closed, whether it is zero, empty or another
    // number.
    for (const char *content : {"0", "", "2"}) {
        Options o;
        o.files["/datatx/zvcli_config"] = content;
        // 0xFFFF stands for no open console stream.
        run(o, [] { EXPECT_EQ(net_console_stream(), 0xFFFF); });
    }
    // "1" asks for it; without a UART driver on this chip the open fails
    // and the stack starts all the same
    Options o;
    o.files["/datatx/zvcli_config"] = "1";
    run(o, [] {
        // The same value as when the port was never asked for, so the stream alone does not tell a
        // failed open from a disabled console.
        EXPECT_EQ(net_console_stream(), 0xFFFF);
        EXPECT_EQ(ip_stack_started(), 1);
    });
}

}  // namespace
