// The Net rows' work on an in-process stack: each row's edge cases as a
// table of words, result and printed text; ping answered by the modem's
// packet network; the socket tests over the stack's loopback.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "ip_port.h"
#include "ipstack_testing.h"
#include "net_demo.h"
#include "net_port.h"
#include "packet_net.h"
#include "packet_net_exchange.h"
#include "tcp.h"
#include "time_svc.h"
#include "zvapi_dnsc.h"
#include "zvcli.h"

namespace {

using ipstack_test::run;
using ipstack_test::wait_ms;

// Runs the network command functions inside the in-process stack and checks their return codes and
// printed text. Short commands are called directly through call with a Words list; commands that
// wait or loop run as a Work on a task of their own while the test polls done. Printed text
// reaches observe, which gathers it in g_out and can abort a running command once the text in
// g_abort_on shows up. A test of commands therefore installs the observer first, clears the text
// before a command and removes the observer at the end. Further tests check the hardware address
// and the copy of the time service's target record.
uint32_t ip4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

// The interface's address as a data call leaves it.
void configure(const char *name, uint32_t addr, uint32_t mask, uint32_t gw) {
    netif_addr_info info{};
    info.family = NET_AF_INET;
    // The stack wants network byte order. ip4(10, 0, 2, 15) is 0x0A00020F with the first octet on
    // top; swapped it is 0x0F02000A, which little-endian memory holds as 0A 00 02 0F.
    info.addr.v4 = __builtin_bswap32(addr);
    info.gateway.v4 = __builtin_bswap32(gw);
    info.subnet_mask = __builtin_bswap32(mask);
    // A failed ASSERT returns from configure alone, so the calling test goes on with the failure
    // recorded and its later checks may fail as a result.
    ASSERT_EQ(netif_config_addrs(name, &info, 1500), 0) << name;
}

// What the rows print.
std::mutex g_out_lock;
// Text printed since the last clear_out, without carriage returns. Read and write it under
// g_out_lock, because a Work prints from another task while the test looks at it.
std::string g_out;
// The abort of the looping rows when this text has been printed (a user's
// Ctrl-C as soon as it shows); the loops run without a pause, so the test
// does not get to act itself.
std::string g_abort_on;

// The lock is held to the end, including the abort call. std::mutex is not recursive, so nothing
// called from here may print through the console, or the task would block on itself.
void observe(const char *text, uint32_t length, void *) {
    std::lock_guard<std::mutex> held(g_out_lock);
    // With this environment variable set, the raw text also goes to stderr, which shows how far a
    // hanging test came.
    if (getenv("NET_DEMO_TEST_TRACE") != nullptr) fwrite(text, 1, length, stderr);
    // each print ends in a carriage return of the console's
    for (uint32_t i = 0; i < length; ++i)
        if (text[i] != '\r') g_out += text[i];
    // The search covers all the text gathered so far, so a phrase split over two prints is still
    // found. Once found, each further print aborts again until the text is cleared or g_abort_on
    // is emptied.
    if (!g_abort_on.empty() && g_out.find(g_abort_on) != std::string::npos) net_abort_command();
}
// Returns a copy, so the caller can search it without the lock while a command keeps printing.
std::string out() {
    std::lock_guard<std::mutex> held(g_out_lock);
    return g_out;
}
void clear_out() {
    std::lock_guard<std::mutex> held(g_out_lock);
    g_out.clear();
}

// Words as the console hands them to a work function: heap texts with
// their integer values.
struct Words {
    // The entries own heap texts through raw pointers. A copied Words would free the same texts
    // twice, so build it in place and hand out data() instead.
    std::vector<zvcli_parameter> p;
    explicit Words(const std::vector<std::string> &words) {
        for (const std::string &w : words) {
            // The text must come from malloc, as strdup's does, because it is released with free.
            zvcli_parameter q{strdup(w.c_str()), 0, 0};
            // A word that is no integer is still passed on, with value_valid telling the command
            // so; the "-c x" run relies on this.
            q.value_valid = zvcli_parse_integer(q.text, &q.value);
            p.push_back(q);
        }
    }
    // Frees what the command left. A text the command released has a null pointer by then, and
    // free ignores null.
    ~Words() {
        for (auto &q : p) free(q.text);
    }
    // An empty vector's data() need not be null, so a command without words gets an explicit null
    // pointer.
    zvcli_parameter *data() { return p.empty() ? nullptr : p.data(); }
    bool all_released() const {
        for (const auto &q : p)
            if (q.text != nullptr) return false;
        return true;
    }
};

using work_fn = int32_t (*)(uint32_t, zvcli_parameter *, uint32_t);

// Runs the command on the calling task, so it suits commands that end by themselves. The app
// number selects whose socket options and server port a command works with.
int32_t call(work_fn fn, const std::vector<std::string> &words, uint32_t app = 0) {
    Words w(words);
    const int32_t rc = fn(uint32_t(w.p.size()), w.data(), app);
    // The command owns the texts it is given: it has to free each one and null its pointer on
    // early error returns too, which the table's many refusals exercise.
    EXPECT_TRUE(w.all_released());
    return rc;
}

// The result must match exactly, while a printed text need only occur somewhere in the output:
// "Min RTT" passes whatever numbers follow it.
struct Case {
    const char *what;
    work_fn fn;
    std::vector<std::string> words;
    int32_t result;
    const char *printed;   // "" : nothing at all
};

// One character more than the 48 bytes that the command's refusal names as its limit.
const std::string k49(49, 'a');

// The cases share one stack and run in table order, so state carries over: "resolve before start"
// has to stand before "sta", which starts the DNS client, and the socket options set near the end
// are checked after the loop.
TEST(NetRows, EdgeCasesOfEachRow) {
    const Case cases[] = {
        {"ping without words", ping_command, {}, 2, ""},
        {"count 0: only the statistics", ping_command, {"10.0.2.2", "-c", "0"}, 0,
         "Min RTT 2147483647 ms Avg RTT 0 ms Max RTT 0 ms\n"},
        {"size above 65535", ping_command, {"10.0.2.2", "-s", "65536"}, 1, "Size should be <= 65535\n"},
        {"size -1", ping_command, {"10.0.2.2", "-s", "-1", "-c", "0"}, 1, "Size should be <= 65535\n"},
        {"size 65535 accepted", ping_command, {"10.0.2.2", "-s", "65535", "-c", "0"}, 0, "Min RTT"},
        {"unparsable source", ping3_command, {"10.0.2.2", "-B", "nope"}, 1, ""},
        {"link-local ping6 without -I", ping6_command, {"fe80::1"}, 1,
         "Error: The specified IPv6 address is either multicast or link-local, please specify source interface "
         "name using the -I option\n"},
        {"multicast ping6_3 without -I", ping6_3_command, {"ff02::1"}, 1, "multicast or link-local"},
        {"link-local with -I goes on", ping6_command, {"fe80::1", "-I", "rmnet_data0", "-c", "0"}, 0, "Min RTT"},
        {"unresolvable v4 host", ping_command, {"no.such.host"}, 1, "Cannot resolve no.such.host\n"},
        {"toggle 7", cat4_toggle_command, {"7"}, 0, " Invalid argument"},
        {"toggle 2", cat4_toggle_command, {"2"}, 0, ""},
        {"route6 length 0", route6_command, {"add", "rmnet_data0", "2001:db8::", "0", "::1"}, 1,
         "Invalid Mask Length\n"},
        {"route without words", route_command, {}, 2, "route [-app <app id: 0/1>] /show/add/del command\n"},
        {"route show with a name but no destination", route_command, {"show", "rmnet_data0"}, 1,
         "Bad Input Address"},
        {"route bad mask", route_command, {"add", "rmnet_data0", "10.9.0.0", "x", "10.0.2.2"}, 1,
         "Invalid subnet mask\n"},
        {"addsvr of 49 characters", dnsc_command, {"addsvr", k49, "rmnet_data0"}, 1,
         "address cannot be more then 48 bytes\n"},
        {"addsvr on a bad interface", dnsc_command, {"addsvr", "10.0.2.3", "eth0"}, 1, "Invalid Interface name\n\n"},
        {"del is delsvr", dnsc_command, {"del", "rmnet_data0", "x"}, 1, "Invalid server id\n\n"},
        {"unknown subcommand", dnsc_command, {"frob"}, 2, "Invalid subcommand: frob\n"},
        {"resolve before start", dnsc_command, {"resolve", "h", "rmnet_data0"}, 1, "DNS client is not started yet.\n"},
        {"sta is start", dnsc_command, {"sta"}, 0, "setting timeout value = 2000ms\n"},
        {"hostbyname v5", dnsc_command, {"hostbyname", "h", "rmnet_data0", "v5"}, 0, ""},
        {"settimeout not an integer", dnsc_command, {"settimeout", "x"}, 1, "Invalid settimeout integer value\n"},
        {"profile set 4", profile_command, {"set", "4"}, 1, ""},
        {"profile show", profile_command, {"show"}, 0, ""},
        {"profile custom short", profile_command, {"custom", "2", "128", "4"}, 2, ""},
        {"profile get", profile_command, {"get"}, 0, " \n Profile : "},
        {"ifconfig two words", ifconfig_command, {"a", "b"}, 2, ""},
        {"ifconfig of an unknown interface", ifconfig_command, {"nosuch0"}, 1, "nosuch0 does not exist\n"},
        {"ifconfig bad mask", ifconfig_command, {"rmnet_data0", "10.0.2.16", "255.x"}, 1, "Invalid subnet mask\n"},
        {"autoipv4", autoipv4_command, {"rmnet_data0"}, 1, "Auto IPv4 failed\n"},
        {"prefix bad", prefix_command, {"rmnet_data0", "zz", "64", "1", "2"}, 1, "Invalid IPv6 prefix\n"},
        {"sack 2", set_sock_opt_command, {"-e", "2"}, 1, ""},
        {"sack 1 and irt 3000", set_sock_opt_command, {"-e", "1", "-i", "3000"}, 0,
         "Going to set: \n  IRT = 3000\n  MR = 0\n  OT = 0\n  MSS = 0 DELACK 0 \n"},
        {"server with one word", server_command, {"127.0.0.1"}, 2, ""},
        {"udpserver of no family yet", udpserver_command, {"v5", "127.0.0.1", "127.0.0.1"}, 1,
         "Server started with socket -1 Socket creation error: "},
    };
    run([&] {
        configure("rmnet_data0", ip4(10, 0, 2, 15), 0xFFFFFF00, ip4(10, 0, 2, 2));
        zvcli_output_observer_set(observe, nullptr);
        for (const Case &c : cases) {
            // Without this, an earlier case's text could satisfy this one or spoil a case that
            // expects silence.
            clear_out();
            EXPECT_EQ(call(c.fn, c.words, 1), c.result) << c.what << "\n" << out();
            // Silence needs its own comparison, since searching for an empty string succeeds in
            // any output.
            if (c.printed[0] == 0) EXPECT_EQ(out(), "") << c.what;
            else EXPECT_NE(out().find(c.printed), std::string::npos) << c.what << "\n" << out();
        }
        // the row's checks pass for 128
        clear_out();
        // 128 is the longest IPv6 prefix, the upper counterpart of the refused length 0. Just the
        // absence of the mask message is checked, not the command's result.
        call(route6_command, {"add", "rmnet_data0", "2001:db8::", "128", "::1"});
        EXPECT_EQ(out().find("Invalid Mask Length"), std::string::npos) << out();
        clear_out();
        EXPECT_EQ(call(ifconfig_command, {"rmnet_data0"}), 0);
        EXPECT_NE(out().find("rmnet_data0:\n"), std::string::npos) << out();
        // These are the values configure set, back in dotted form; the mask 0xFFFFFF00 reads
        // 255.255.255.0.
        EXPECT_NE(out().find(" IPv4: 10.0.2.15  Subnet Mask: 255.255.255.0  Default Gateway: 10.0.2.2\n"),
                  std::string::npos)
            << out();
        clear_out();
        EXPECT_EQ(call(ifconfig_command, {}), 0);
        EXPECT_NE(out().find("rmnet_data0:\n"), std::string::npos) << out();
        // The table ran with application 1, so "-e 1 -i 3000" must show up there, while
        // application 0 keeps an irt of 0: the options are held per application.
        EXPECT_EQ(net_demo_sock_options(1)->irt, 3000);
        EXPECT_EQ(net_demo_sock_options(1)->sack, 1);
        EXPECT_EQ(net_demo_sock_options(0)->irt, 0);
        EXPECT_EQ(bench_us_delay_flag, 1);
        // Stops the DNS client that the "sta" case started, so that it does not run on into other
        // tests.
        zvapi_Net_DNSc_Command(ZVAPI_DNSC_STOP);
        zvcli_output_observer_set(nullptr, nullptr);
    });
}

// A work function on a task of its own, as on a demo application task.
struct Work {
    // A Work must outlive its task, which reads the words and writes rc and done through g_work.
    // Tests poll done before the object goes out of scope.
    work_fn fn;
    Words words;
    uint32_t app;
    // Written by the task and polled by the test; volatile makes the polling loop read it again on
    // each pass.
    volatile bool done = false;
    // No command here is expected to return 99, so a Work that did not finish fails the result
    // check.
    int32_t rc = 99;
    Work(work_fn f, const std::vector<std::string> &w, uint32_t a = 0) : fn(f), words(w), app(a) {}
};
// There is one slot, so one Work at a time: starting another before the first is done would
// redirect the first task's results.
Work *g_work;

void work_entry(void *) {
    g_work->rc = g_work->fn(uint32_t(g_work->words.p.size()), g_work->words.data(), g_work->app);
    // Set last, because the test reads rc as soon as it sees done.
    g_work->done = true;
}

void start(Work &w) {
    // Stored before the task is created, since the new task may run at once and reads g_work
    // first.
    g_work = &w;
    zvrt_thread t = nullptr;
    ASSERT_EQ(osport_task_create(work_entry, 16384, "Multi Thread 0", 10, &t), 0);
}

// Counts overlapping matches too, as the search resumes one character after the last hit: "aa"
// occurs twice in "aaa".
size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(NetRows, AbortDuringThePauseStopsThePingWithItsStatistics) {
    run([] {
        configure("rmnet_data0", ip4(10, 1, 2, 7), 0xFFFFFF00, ip4(10, 1, 2, 1));
        zvcli_output_observer_set(observe, nullptr);
        clear_out();
        // "-c x" keeps the count 1; the second run asks for 5 and is stopped
        Work one(ping_command, {"10.1.2.9", "-c", "x"});
        start(one);
        // Waits in steps of 100 ms, at most 100 of them, so a hanging command fails the checks
        // below instead of blocking the test.
        for (int i = 0; i < 100 && !one.done; ++i) wait_ms(100);
        EXPECT_EQ(one.rc, 0);
        // Exactly one timeout shows that the unusable count "x" left the default of 1 in place.
        EXPECT_EQ(occurrences(out(), "Request timed out\n"), 1u) << out();
        // 2147483647 is the largest int32_t: without a reply the minimum still shows it, and
        // average and maximum stay 0.
        EXPECT_NE(out().find("Min RTT 2147483647 ms Avg RTT 0 ms Max RTT 0 ms\n"), std::string::npos) << out();

        clear_out();
        Work five(ping_command, {"10.1.2.9", "-c", "5"});
        start(five);
        // Waiting for the first timeout places the abort between two requests, in the pause,
        // rather than before the ping has begun.
        for (int i = 0; i < 100 && occurrences(out(), "Request timed out") < 1; ++i) wait_ms(50);
        EXPECT_EQ(net_abort_command(), 0);
        EXPECT_EQ(net_quit_requested(), 1u);
        for (int i = 0; i < 100 && !five.done; ++i) wait_ms(100);
        EXPECT_EQ(five.rc, 0);
        // A second timeout is tolerated, as a request may already be under way when the abort
        // arrives. Without the abort there would be five.
        EXPECT_LT(occurrences(out(), "Request timed out"), 3u) << out();
        EXPECT_NE(out().find("Min RTT"), std::string::npos) << out();
        zvcli_output_observer_set(nullptr, nullptr);
    });
}

TEST(NetRows, ServerTestsExchangeNumberedMessagesOverTheLoopback) {
    run([] {
        zvcli_output_observer_set(observe, nullptr);
        const struct {
            work_fn fn;
            std::vector<std::string> words;
        } tests[] = {{server_command, {"127.0.0.1", "127.0.0.1"}},
                     {udpserver_command, {"v4", "127.0.0.1", "127.0.0.1"}},
                     {server6_command, {"::1", "::1"}},
                     {udpserver_command, {"v6", "::1", "::1"}}};
        // The port before the first server run; the loop below counts on from it.
        uint32_t port = net_demo_server_port(0);
        EXPECT_EQ(port, 1025u);
        EXPECT_EQ(net_demo_server_port(1), 0u);
        for (const auto &t : tests) {
            clear_out();
            // Set after clear_out, or the previous run's text would match at the first print and
            // stop the new server at once.
            g_abort_on = "Recv Data: Hello Server 3\n";
            Work w(t.fn, t.words);
            start(w);
            for (int i = 0; i < 200 && !w.done; ++i) wait_ms(10);
            ASSERT_TRUE(w.done) << out();
            // An abort is the normal way for these servers to end, so the result is still 0.
            EXPECT_EQ(w.rc, 0);
            const std::string o = out();
            // The three lines are searched as one string, so they must come in order with no other
            // print between them.
            EXPECT_NE(o.find("Recv Data: Hello Server 1\nRecv Data: Hello Server 2\nRecv Data: Hello Server 3\n"),
                      std::string::npos)
                << o;
            // Each server run moves the port up by one: 1026 after the first run, 1029 after the
            // fourth. The TCP, UDP, IPv4 and IPv6 commands share this one counter.
            EXPECT_EQ(net_demo_server_port(0), ++port);
            wait_ms(100);   // the client sees the flag and closes
        }
        // The phrase is global, so leaving it set would let output of a later test trigger an
        // abort.
        g_abort_on.clear();
        zvcli_output_observer_set(nullptr, nullptr);
    });
}

TEST(NetRows, ABindFailurePrintsTheSocketsOwnError) {
    run([] {
        zvcli_output_observer_set(observe, nullptr);
        clear_out();
        // an address of no interface
        EXPECT_EQ(call(server_command, {"10.200.0.1", "127.0.0.1"}), 1);
        EXPECT_NE(out().find("Address binding error: "), std::string::npos) << out();
        // The text after the colon must name a real error. "No error" or "Success" would mean the
        // error was read from somewhere other than the failed socket.
        EXPECT_EQ(out().find("No error"), std::string::npos) << out();
        EXPECT_EQ(out().find("Success"), std::string::npos) << out();
        zvcli_output_observer_set(nullptr, nullptr);
    });
}

TEST(NetRowsPacketNet, PingOfTheGatewayGetsThreeReplies) {
    packet_net::PacketNet net;
    packet_net_exchange::Inbox inbox;
    packet_net_exchange::collect(net, inbox);
    ASSERT_TRUE(net.up(0));
    run([&] {
        configure("rmnet_data0", ip4(10, 0, 2, 15), 0xFFFFFF00, ip4(10, 0, 2, 2));
        zvcli_output_observer_set(observe, nullptr);
        clear_out();
        ipstack_test::Link link("rmnet_data0");
        Work w(ping_command, {"10.0.2.2", "-c", "3"});
        // The ping needs its own task because this one has to carry the packets between the stack
        // and the packet network in the meantime.
        start(w);
        // Passes packets both ways until the ping is done, for at most 20 seconds.
        ASSERT_TRUE(packet_net_exchange::exchange(
            net, link, inbox, [&] { return bool(w.done); }, std::chrono::milliseconds(20000), 3));
        EXPECT_EQ(w.rc, 0);
        EXPECT_EQ(occurrences(out(), "64 bytes from 10.0.2.2: seq="), 3u) << out();
        EXPECT_NE(out().find("Min RTT "), std::string::npos) << out();
        EXPECT_NE(out().find(" Avg RTT "), std::string::npos) << out();
        zvcli_output_observer_set(nullptr, nullptr);
    });
    // The inbox is declared after net and so destroyed before it; net must have no output left by
    // then.
    net.set_output(nullptr);
}

}  // namespace

namespace {

TEST(IpPort, HardwareAddressFromTheVendorPrefixAndTheUniqueId) {
    run([] {
        EXPECT_EQ(tcp_msl, 4);
        uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
        // Interface 1 is refused with -1, and the next check proves that the caller's buffer was
        // left as it was.
        EXPECT_EQ(ip_port_mac_addr_get(1, mac), -1);
        EXPECT_EQ(memcmp(mac, "\x01\x02\x03\x04\x05\x06", 6), 0);
        uint8_t id[8] = {};
        // Lengths 0 and 9 read nothing and return 0; 8, the full size of the id, is accepted and
        // returned as the number of bytes.
        EXPECT_EQ(ip_port_unique_id_read(id, 0), 0);
        EXPECT_EQ(ip_port_unique_id_read(id, 9), 0);
        EXPECT_EQ(ip_port_unique_id_read(id, 8), 8);
        EXPECT_EQ(ip_port_mac_addr_get(0, mac), 0);
        // locally administered, then the id's first three bytes
        EXPECT_EQ(mac[0], 0x02);
        EXPECT_EQ(mac[1], 0x00);
        EXPECT_EQ(mac[2], 0x00);
        // The last three bytes of the address are the first three of the id, so id must have been
        // read before this comparison.
        EXPECT_EQ(memcmp(mac + 3, id, 3), 0);
        // The array began zeroed, so a non-zero byte shows that the read really filled it.
        EXPECT_NE(memcmp(id, "\0\0\0\0\0\0\0\0", 8), 0);
    });
}

}  // namespace

namespace {

TEST(IpPort, TheTimeServicesTargetRecordIsCopiedWhole) {
    time_target_config.os_kind = 3;
    time_target_config.processor_kind = 0x1234;
    time_target_config.features[38] = 1;
    time_target_config_t copy;
    // The filler makes bytes that were not copied differ from the source. memcmp compares padding
    // too, so the copy has to be of the whole record, not field by field.
    memset(&copy, 0xEE, sizeof copy);
    time_target_config_copy(&copy);
    EXPECT_EQ(memcmp(&copy, &time_target_config, sizeof copy), 0);
    // A null destination must be tolerated; the test passes this point simply by not crashing.
    time_target_config_copy(nullptr);
    time_nop();
    // The record is global, so it is zeroed again for whatever runs next.
    time_target_config = time_target_config_t{};
}

// Static IPv4 routes through the route table: added, listed with their
// interface, deleted; a route on an unknown interface is refused.
TEST(NetRows, RoutesAddedListedAndDeleted) {
    run([&] {
        configure("rmnet_data0", ip4(10, 0, 2, 15), 0xFFFFFF00, ip4(10, 0, 2, 2));
        zvcli_output_observer_set(observe, nullptr);
        // The order matters: the listing needs the route added before it, and the second delete is
        // refused because the first one has removed the route. The IPv6 rows follow the same add,
        // list, delete sequence.
        const Case cases[] = {
            {"add", route_command, {"add", "rmnet_data0", "192.168.7.0", "255.255.255.0", "10.0.2.2"}, 0, ""},
            {"list", route_command, {"show"}, 0, "rmnet_data0      192.168.7.0      255.255.255.0      10.0.2.2\n"},
            {"unknown interface", route_command, {"add", "nope0", "192.168.8.0", "255.255.255.0", "10.0.2.2"}, 1,
             "Route Command UnSuccessful"},
            {"delete", route_command, {"del", "rmnet_data0", "192.168.7.0", "255.255.255.0", "10.0.2.2"}, 0, ""},
            {"delete again", route_command, {"del", "rmnet_data0", "192.168.7.0", "255.255.255.0", "10.0.2.2"}, 1,
             "Route Command UnSuccessful"},
            {"IPv6 route on an unknown interface", route6_command, {"add", "nope0", "2001:db8::", "64", "fe80::1"},
             1, "Route Command UnSuccessful"},
            {"IPv6 route added", route6_command, {"add", "rmnet_data0", "2001:db8::", "64", "fe80::1"}, 0, ""},
            {"IPv6 routes listed", route6_command, {"show"}, 0, "rmnet_data0             2001:DB8::             64               FE80::1             1"},
            {"IPv6 route deleted", route6_command, {"del", "rmnet_data0", "2001:db8::", "64", "fe80::1"}, 0, ""},
        };
        for (const Case &c : cases) {
            clear_out();
            EXPECT_EQ(call(c.fn, c.words), c.result) << c.what << "\n" << out();
            if (c.printed[0] == 0) EXPECT_EQ(out(), "") << c.what;
            else EXPECT_NE(out().find(c.printed), std::string::npos) << c.what << "\n" << out();
        }
        clear_out();
        EXPECT_EQ(call(route_command, {"show"}), 0);
        // The output was cleared just before, so the address could come only from this listing,
        // and its absence shows the route is gone.
        EXPECT_EQ(out().find("192.168.7.0"), std::string::npos) << out();
        zvcli_output_observer_set(nullptr, nullptr);
    });
}

}  // namespace
