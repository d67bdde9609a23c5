// Start-up of the IP stack from its configuration files.
#include <stdlib.h>
#include <string.h>

#include "dhcps.h"
#include "dnsc.h"
#include "dsm.h"
#include "dsm_pool.h"
#include "dsm_queue.h"
#include "efs.h"
#include "ip6.h"
#include "ip_port.h"
#include "ipstack_internal.h"
#include "socket.h"
#include "mbuf.h"
#include "memheap.h"
#include "net_console.h"
#include "net_ssl.h"
#include "net_utils.h"
#include "net_zvapi.h"
#include "rmnet_bam.h"
#include "sio.h"
#include "ulog_core.h"
#include "zvapi_cli.h"
#include "zvapi_dispatch.h"
#include "zvflog.h"

using namespace ipstack_internal;

// Brings the IP stack up in a fixed order and keeps the settings and buffers that outlive
// start-up. data_quillstackinit is the entry: it makes the locks, then run_sequence takes the
// module table through its passes, fills in the interfaces, binds the call ranges, opens logs and
// console and runs the start hooks. A negative result ends that sequence and is logged, while a
// failed allocation of an interface or pool panics. The steps share the record g, which the
// getters at the end read. Small files under /datatx set the socket count, TCP tick, ICMP switch
// and console, and a missing one does not stop start-up.
extern "C" const pk_pool_row ip_pool_table[3] = {{16, 128}, {30, 512}, {32, 2020}};

namespace {

// Each log pool is 50000 bytes cut into 5000-byte items, so it holds ten at most.
constexpr uint32_t kLogPoolBytes = 50000, kLogItem = 5000, kLogDne = 5000;
constexpr uint32_t kConsoleQueue = 262144, kConsolePool = 262144, kConsoleItem = 512;
constexpr sio_port_id kConsolePort = 0x0101;

// Queues and pools are embedded here and their addresses go to the dsm and sio calls, so the
// record needs static storage and must not be moved or copied while the stack runs. The
// initialisers are the settings in force until the configuration files have been read.
struct State {
    uint8_t stack_up, started, suspend_on_create;
    uint32_t tcp_tick = NET_TCP_TICK_DEFAULT;
    bool icmp4 = true, icmp6 = true;
    sio_stream_id console = SIO_NO_STREAM;
    dsm_watermark console_wm;
    q_head console_q;
    dsm_pool console_pool;
    uint8_t *console_block;
    dsm_pool log_pools[2];
    uint8_t *log_blocks[2];
    dsm_watermark log_wm[2];
    q_head log_q[2];
    ulog_handle tx_log;
};
State g;

// ---- the four modules ------------------------------------------------------
int netmain_pre_init(int) {
    g.started = 0;
    mbuf_queues_clear();
    rcvdq_clear();
    return 0;
}
int netmain_init(int) { return ip_stack_tasks_start(); }
int netmain_cleanup(int) { return 0; }
int netmain_start(int, const ip_module *) {
    // the tasks run from creation (suspend-on-create is 0); resume is
    // harmless for running tasks
    const zvrt_thread all[] = {ip_task_netmain_get(), ip_task_ping_get(),    ip_task_tcptick_get(),
                               ip_task_timertick_get(), ip_task_ipfrag_get(), ip_task_arpnat_get(),
                               ip_task_dnsproxy_get(), ip_task_dnstick_get()};
    if (g.suspend_on_create)
        for (zvrt_thread t : all) osport_task_resume(t);
    return 0;
}
// Stands in as pre-init or init for modules with nothing to do: both passes call it with 0, so it
// returns 0, which means success.
int pass_arg(int arg) { return arg; }
int ipv6_init(int) {
    const int rc = ip6_init_all();
    if (rc < 0) MSG_LOG(MSG_LVL_ERROR, "\n***  Unable to initialize IPv6 ***\n\n");
    return rc;
}
int dhcps_module_start(int, const ip_module *) { return dhcps_start(); }

struct NetmainParams {
    uint16_t prio_netmain, prio_others;
    uint32_t stack;
};
const NetmainParams kNetmainParams = {IP_NETMAIN_PRIO_CREATE, IP_TASK_PRIO_CREATE, IP_TASK_STACK};
const uint8_t kIpv6Params[2] = {8, 8};

// Row order is run order in every pass, and a null hook is skipped.
const ip_module kModules[] = {
    {netmain_pre_init, netmain_init, netmain_start, netmain_cleanup, nullptr, nullptr, "netmain", "1", &kNetmainParams},
    {pass_arg, ipv6_init, nullptr, nullptr, nullptr, nullptr, "ipv6", "1", kIpv6Params},
    {pass_arg, pass_arg, nullptr, nullptr, nullptr, nullptr, "NAT", "1", nullptr},
    {pass_arg, pass_arg, dhcps_module_start, nullptr, nullptr, nullptr, "DHCP server", "1", nullptr},
};

// ---- the interface table -----------------------------------------------------
struct IfRow {
    int (*prepare)(int slot);
    uint32_t addr, mask, gw;   // host order
    uint16_t flags;
};
// A row's position is its interface index, since create_interfaces walks the table from slot 0.
// Inserting or moving a row renumbers the ones after it.
const IfRow kIfTable[NETIF_SLOTS] = {
    {rmnet_bam_init, 0, 0, 0, 0},
    {rmnet_bam_init, 0, 0, 0, 0},
    {rmnet_bam_init, 0, 0, 0, 0},
    {rmnet_bam_init, 0, 0, 0, 0},
    {loopback_init, 0x7F000001u, 0, 0, 0},
    {ecm_netif_init, 0xC0A8E101u, 0xFFFFFF00u, 0, 0},
};

// ---- configuration files ---------------------------------------------------------
// Reads up to cap bytes of a file; -1 when it cannot be read.
int read_file(const char *path, char *buf, uint32_t cap) {
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) return -1;
    const int32_t n = efs_read(fd, buf, cap);
    efs_close(fd);
    // 0 means an empty file. No terminating zero is added, so a caller that wants a string must
    // clear its buffer and leave a byte spare.
    return n < 0 ? -1 : int(n);
}

// Reads at most 10 bytes into 11 zeroed ones, so strtol always finds a terminator. A missing,
// empty or non-numeric file gives 0.
int32_t read_socket_count() {
    char buf[11] = {};
    if (read_file("/datatx/max_socket_supported", buf, 10) <= 0) return 0;
    return int32_t(strtol(buf, nullptr, 10));
}

void read_tcp_tick() {
    char buf[32];
    const int n = read_file("/datatx/config_tcp_tick_sleep_time", buf, sizeof buf);
    g.tcp_tick = NET_TCP_TICK_DEFAULT;
    if (n <= 0) return;
    // every byte counts as a digit; the sum stops growing once it is out of
    // range, so a long file cannot overflow it
    int64_t v = 0;
    // For "25" v goes 2, then 25. The range test runs before each step, so v is at most 10000 when
    // multiplied and ends only slightly above 100000 at worst.
    for (int i = 0; i < n && v <= 10000 && v >= -10000; ++i) v = v * 10 + (buf[i] - '0');
    // Outside 10 to 10000 milliseconds the default set above stays.
    if (v >= 10 && v <= 10000) g.tcp_tick = uint32_t(v) * NET_COUNTS_PER_MS;
}

void read_icmp_switch() {
    char c = 0;
    // Only a first byte of '1' turns the errors off, and it does so for both IP versions. Anything
    // else leaves the flags as they were.
    if (read_file("/datatx/disable_icmp_redir", &c, 1) == 1 && c == '1') g.icmp4 = g.icmp6 = false;
}

// Every early return leaves the console closed, because the real port is published only in the
// last line, once stream and pool both exist.
void console_open() {
    // closed until this start-up opens it (a port of an earlier start is gone)
    console_port_set(0xFFFF, nullptr);
    efs_stat_info st{};
    if (efs_stat("/datatx/zvcli_config", &st) != 0 || st.st_size == 0) {
        MSG_LOG(MSG_LVL_HIGH, "CONSOLE_PRINTF: access /datatx/zvcli_config failure");
        return;
    }
    // The extra byte is for the terminator written after the read.
    char *buf = static_cast<char *>(sys_malloc(st.st_size + 1));
    if (buf == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "CONSOLE_PRINTF:  malloc memory failure for read config file!!");
        return;
    }
    const int fd = efs_open("/datatx/zvcli_config", EFS_O_RDONLY, 0);
    if (fd < 0) {
        MSG_LOG(MSG_LVL_ERROR, "CONSOLE_PRINTF: filehandle NULL!!");
        sys_free(buf);
        return;
    }
    const int32_t n = efs_read(fd, buf, st.st_size);
    efs_close(fd);
    buf[n > 0 ? n : 0] = 0;
    const bool on = n > 0 && buf[0] == '1';
    sys_free(buf);
    if (!on) {
        MSG_LOG(MSG_LVL_HIGH, "CONSOLE_PRINTF: Config Value not set as 1");
        return;
    }
    dsm_queue_init(&g.console_wm, kConsoleQueue, &g.console_q);
    g.console_wm.low_mark = g.console_wm.high_mark = kConsoleQueue;
    sio_open_record rec{};
    rec.port_id = kConsolePort;
    rec.stream_mode = 4;
    rec.tx_queue = &g.console_wm;
    rec.rx_bitrate = rec.tx_bitrate = 17;
    rec.rx_cb = [](dsm_item **) {};
    g.console = sio_open(&rec);
    if (g.console == SIO_NO_STREAM) {
        MSG_LOG(MSG_LVL_ERROR, "CONSOLE_PRINTF: Sio Port Open Failed\n");
        return;
    }
    MSG_LOG(MSG_LVL_HIGH, "CONSOLE_PRINTF: Initialized\n");
    g.console_block = static_cast<uint8_t *>(sys_malloc(kConsolePool));
    if (g.console_block == nullptr) net_panic("net alloc");
    DSM_INIT_POOL(&g.console_pool, g.console_block, kConsolePool, kConsoleItem, 0, 0x4E43);
    console_port_set(uint16_t(g.console), &g.console_pool);
}

void log_pools_init() {
    for (int i = 0; i < 2; ++i) {
        g.log_blocks[i] = static_cast<uint8_t *>(sys_malloc(kLogPoolBytes));
        if (g.log_blocks[i] == nullptr) net_panic("net alloc");
        DSM_INIT_POOL(&g.log_pools[i], g.log_blocks[i], kLogPoolBytes, kLogItem, 0, 0x4E50u + uint32_t(i));
        dsm_queue_init(&g.log_wm[i], kLogDne, &g.log_q[i]);
        // Runs once, in the first round, after the first pool is ready. A failure is only logged.
        if (i == 0 && net_utils_init() != 0)
            MSG_LOG(MSG_LVL_ERROR, "Intialization of user space address list failed\n");
    }
}

struct Range {
    uint32_t first, count;
    zvapi_handler handler;
};

// A failed registration does not stop the loop: the remaining ranges are still tried, and the -1
// then ends start-up. Ranges must not overlap; for example 66167 with count 30 ends at 66196, and
// the next begins at 66197.
int bind_ranges() {
    const Range ranges[] = {
        {66332, 2, zvapi_modpool_dispatch}, {66197, 30, zvapi_netsvc_dispatch},
        {66167, 30, zvapi_socket_dispatch}, {66247, 20, zvapi_dns_dispatch},
        {66227, 20, zvapi_ssl_dispatch},    {66336, 2, zvflog_module_call_handler},
        {66388, 5, zvflog_module_call_handler},
        {CLI_APP_MODULE_FIRST_ID, CLI_APP_MODULE_ID_COUNT, cli_app_module_dispatch},
    };
    int rc = 0;
    for (const Range &r : ranges)
        if (zvapi_dispatch_register(r.first, r.count, r.handler) != 0) rc = -1;
    return rc;
}

void tls_notify(void *, int) { osport_task_wake(ip_event_netmain()); }

// Works in two passes: all slots are first allocated, zeroed and appended, so that if_by_index can
// find them, then the table rows fill them in order.
int create_interfaces() {
    for (uint32_t i = 0; i < NETIF_SLOTS; ++i) {
        auto *ifp = static_cast<netif *>(sys_malloc(sizeof(netif)));
        if (ifp == nullptr) net_panic("net alloc");
        memset(ifp, 0, sizeof *ifp);
        if_append(ifp);
    }
    uint32_t count = 0;
    for (const IfRow &row : kIfTable) {
        // The first row that cannot be prepared ends the table, and the interface count covers
        // only the rows before it. The result is still 0, so start-up goes on with fewer
        // interfaces.
        if (row.prepare(int(count)) < 0) break;
        netif *ifp = if_by_index(int(count));
        // The table is in host order and the netif fields in network order: 0x7F000001 is stored
        // as 0x0100007F.
        ifp->n_ipaddr = __builtin_bswap32(row.addr);
        ifp->snmask = 0;
        // Needs the address already stored and the mask cleared. A row with its own mask then
        // overrides the default; the loopback row, whose mask is 0, keeps it.
        if_default_mask(int(count));
        if (row.mask != 0) ifp->snmask = __builtin_bswap32(row.mask);
        ifp->n_defgw = __builtin_bswap32(row.gw);
        ifp->n_flags |= row.flags;
        if_count_set(++count);
    }
    return 0;
}

int run_sequence() {
    int rc = 0;
    for (const ip_module &m : kModules)
        if (m.pre_init != nullptr && m.pre_init(0) != 0) break;
    for (bool again = true; again;) {
        again = false;
        for (const ip_module &m : kModules) {
            const int r = m.init != nullptr ? m.init(0) : 0;
            // A result of 3 asks for another pass, which calls every module's init again from the
            // top, so an init hook must bear being repeated. A negative result ends start-up at
            // once.
            if (r == 3) again = true;
            if (r < 0) return r;
        }
    }
    if ((rc = create_interfaces()) < 0) return rc;
    rcvdq_clear();
    if (pk_pools_create(ip_pool_table, 3) != 0) return -1;
    if ((rc = rmnet_bam_open()) < 0) return rc;
    if ((rc = ecm_netif_register()) < 0) return rc;
    if_start_all();
    if ((rc = bind_ranges()) < 0) return rc;
    net_locks_create();
    zvapi_socket_table_size_set(read_socket_count());
    // The table is sized from the value read back from the setter's side, not from the raw file
    // number.
    if ((rc = sock_desc_table_init(int32_t(zvapi_socket_table_size()))) < 0) return rc;
    if (ulog_realtime_init(&g.tx_log, "NET_TX_INFO", 8096, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS) != 0)
        MSG_LOG(MSG_LVL_ERROR, "NET_TX_INFO log not made");
    log_pools_init();
    console_open();
    console_printf("QUILLSTACKINIT done\n");
    if ((rc = ip_port_post_init()) < 0) return rc;
    // Set before the start hooks, so ip_stack_up already answers 1 while they run.
    g.stack_up = 1;
    for (const ip_module &m : kModules)
        if (m.start != nullptr && (rc = m.start(0, &m)) != 0) return rc < 0 ? rc : 0;
    ssl_stack_notify_set(tls_notify);
    return 0;
}

}  // namespace

// If ip_port_pre_init fails, run_sequence is skipped. The DNS proxy, the started flag and the two
// settings files are handled whatever the result, so ip_stack_started tells that start-up has
// finished, not that it succeeded.
extern "C" void data_quillstackinit(void) {
    g.stack_up = g.started = g.suspend_on_create = 0;
    if_reset();
    // The packet pools are used under lock 2 from the first one on, and the
    // tasks made by the init pass take locks at once: the locks exist first.
    net_locks_create();
    int rc = ip_port_pre_init();
    if (rc >= 0) rc = run_sequence();
    if (rc < 0) MSG_LOG(MSG_LVL_ERROR, "IP stack start-up failed: %d", rc);
    (void)dns_proxy_init();
    g.started = 1;
    // Tasks made in the init pass may ask for the tick period before this point; on a first start
    // they get the default.
    read_tcp_tick();
    read_icmp_switch();
}

extern "C" uint8_t ip_stack_up(void) { return g.stack_up; }
// The first log block doubles as the sign that the pool exists: the answer is null until
// log_pools_init has allocated it.
extern "C" dsm_pool *net_packet_log_pool(void) { return g.log_blocks[0] != nullptr ? &g.log_pools[0] : nullptr; }
extern "C" uint8_t ip_stack_started(void) { return g.started; }
extern "C" uint32_t net_tcp_tick_period(void) { return g.tcp_tick; }
extern "C" int net_icmp4_errors_enabled(void) { return g.icmp4 ? 1 : 0; }
extern "C" int net_icmp6_errors_enabled(void) { return g.icmp6 ? 1 : 0; }
extern "C" uint16_t net_console_stream(void) { return uint16_t(g.console); }

namespace ipstack_internal {
// Tests start the stack more than once in one process: back to load state.
void init_reset_for_tests() { g = State{}; }
}  // namespace ipstack_internal
