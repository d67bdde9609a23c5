// The Net group: its table, its registration, the rows' queueing, the abort
// flag of the looping rows, the ping family and the benchmark toggle row.
#include "net_demo.h"

#include <stdio.h>
#include <string.h>

#include "blv_shell.h"
#include "demo_utils.h"
#include "multi_app.h"
#include "net_demo_state.h"
#include "net_info.h"
#include "net_text.h"
#include "zvapi_dnsc.h"
#include "zvcli.h"

// Turns console words into queued commands and carries out the ping and toggle commands. A queued
// row's handler goes through queue_row, which tags the split command with an id and a row number;
// net_group_register has by then bound each id to its work function through kNetWork. The four
// ping commands meet in ping_family, which parses, resolves the host and then loops over single
// echoes. Looping work polls net_quit_flag, which net_abort_command raises and the next ping or
// server test clears. The handle in this state must be stored before NET_PRINTF output can reach
// the group.
net_demo_state_t net_demo_state = {nullptr, 0, 0, {1025, 0}, {0, 0}, {nullptr, nullptr}};

using net_demo::int_value;
using ipstack::inet_addr;
using ipstack::inet_ntop;
using ipstack::inet_pton;
using net_demo::WordsRelease;

namespace {

// Declared ahead of its definition because the two depend on each other: queue_row needs the
// table's address, and the table's entries are handlers that call queue_row.
extern const zvcli_command_row kNetRows[NET_DEMO_ROWS];

// Queues the row's command to the application(s) its "-app" options name.
int32_t queue_row(uint32_t count, zvcli_parameter *params, uint8_t cmd_id, uint32_t row) {
    // The split describes the command for the application or applications chosen. A null result
    // means the words could not be parsed, so nothing is queued and the row answers 1.
    multi_app_split *split = multi_app_parse_app_option(count, params, 0);
    if (split == nullptr) {
        NET_PRINTF("Unable to parse given command");
        return 1;
    }
    // The id selects the work function, so it has to match an entry of kNetWork. An id without an
    // entry there would be queued with no function from this table bound to it.
    split->cmd_id = cmd_id;
    split->row_table = kNetRows;
    // Row numbers in the queue start four above the table index: ping at index 0 is queued as row
    // 4, and coap at index 24 as row 28. The template argument is the plain index, so the offset
    // is added in this one place.
    split->row_number = row + 4;
    return multi_app_queue_split_cmd(split);
}

// Makes one plain function per row, since the console's handler signature has no room for an id or
// an index. Both numbers are fixed at compile time; row_handler<13, 11> queues httpc with id 13
// and table index 11.
template <uint8_t CmdId, uint32_t Row>
int32_t row_handler(uint32_t count, zvcli_parameter *params) {
    return queue_row(count, params, CmdId, Row);
}

// Position matters here: the Row argument of each handler must equal the entry's index in this
// array. Inserting a row in the middle means renumbering those after it, including the numbers
// passed by benchrx_command_handler (9) and benchtx_command_handler (10). Ids are independent of
// position; server6 sits at index 13 with id 15. The benchquit and txprofile rows name their
// functions directly, do not pass through queue_row, and so have no id. The last field is the
// abort callback, set for the rows whose work loops and null where there is none.
const zvcli_command_row kNetRows[NET_DEMO_ROWS] = {
    {row_handler<1, 0>, 0, "ping",
     "[-app <app id: 0/1>] <host> [-c <count>] [-s <size>] [-w <timeout (in ms)>] [-B <source ip address>]",
     "IPv4 ping", net_abort_command},
    {row_handler<2, 1>, 0, "autoipv4", "[-app <app id: 0/1>] <interface name>", "Get IPv4 link-local address",
     nullptr},
    {row_handler<3, 2>, 0, "ifconfig",
     "[-app <app id: 0/1>] [<interface name>]\n            [-app <app id: 0/1>] ifconfig [{wlan0|wlan1} <ipv4addr> "
     "<subnetmask> <default gateway>]",
     "Display/configure a network interface", nullptr},
    {row_handler<4, 3>, 0, "ping6",
     "[-app <app id: 0/1>] <host> [-c <count>] [-s <size>] [-I <interface name>] [-w <timeout (in ms)>] [-B <source "
     "ip address>]",
     "IPv6 ping", net_abort_command},
    {row_handler<5, 4>, 0, "prefix",
     "[-app <app id: 0/1>] <interface name> <ipv6addr> <prefixlen> <prefix_lifetime> <valid_lifetime>",
     "Set IPv6 router prefix", nullptr},
    {row_handler<6, 5>, 0, "dnsc",
     "[-app <app id: 0/1>] [start|stop]\n   [-app <app id: 0/1>] [addsvr <server> <Interface Name> <id>]\n   [-app <app "
     "id: 0/1>] [delsvr <Interface Name> <id>]\n   [-app <app id: 0/1>] [get_svr_id <server> <Interface Name>]\n   "
     "[-app <app id: 0/1>] [resolve <host> <Interface Name> [v4|v6]]...[-app <app id: 0/1>] [hostbyname <host_name> "
     "<Interface name> [v4|v6]]",
     "Perform DNS client operations", nullptr},
    {row_handler<7, 6>, 0, "profile",
     "[-app <app id: 0/1>] custom <pool_size> <buf_size> <num_buf> <buf_size> <num_buf>\n[-app <app id: 0/1>] set "
     "[1=performance, 2=best effort, 3=memory optimizied]\n[-app <app id>: 0/1] show\n",
     "Update netbuf pool", nullptr},
    // cert_command_handler
    {row_handler<8, 7>, 0, "cert", "[-app <app id: 0/1>] <store|delete|list|get|convert>\n",
     "Perform certificate management operations\nType command name to get more info on usage. For example \"cert "
     "store\".\n",
     nullptr},
    // ssl_command_handler
    {row_handler<9, 8>, 0, "ssl", "[-app <app id: 0/1>] <start|stop|config|cert>\n",
     "Perform SSL operations\nType command name to get more info on usage. For example \"ssl start\".\n", nullptr},
    {benchrx_command_handler, 0, "benchrx",
     "[-app <app id: 0/1>] {tcp|udp|ssl|raw} <port> [{v4|v6} [<multicast IP> [<exclude list size> [{0|1|2} "
     "[<server_addr> [<hdrincl>]]]]]]",
     "Run the receive traffic test, <Port> is reused as socket protocol, <mulitcase IP> is reused as local address "
     "for raw socket",
     nullptr},
    {benchtx_command_handler, 0, "benchtx",
     "[-app <app id: 0/1>] <Rx IP> <port> {tcp|udp|ssl|raw} <msg size> {0|1} {<time to TX (sec)>|<num of msg to TX>} "
     "<delay between msg (ms)> [{v4|v6} [<Tx IP> [<hdrincl>]]]\n",
     "For raw socket <port> is used as socket protocol number\ne.g. benchtx fe80::865d:d7ff:fe40:3498 wlan1 2390 udp "
     "1400 1 100 0 v6\n     benchtx 2001:db8:85a3:8d3:1319:8a2e:370:734 2390 udp 1400 0 30 5 v6\n     benchtx "
     "192.168.1.100 2390 tcp 500 0 30 0",
     nullptr},
    // httpc_command_handler
    {row_handler<13, 11>, 0, "httpc", "[-app <app id: 0/1>] [start|stop|connect|disconnect|get|post|put|patch]\n",
     "Perform HTTP Client operations\n Type command name to get more info on usage. For example \"httpc\".\n",
     nullptr},
    {row_handler<14, 12>, 0, "server", "[-app <app id: 0/1>] <server ip> <client ip>", "TCP IPv4 server-client",
     net_abort_command},
    {row_handler<15, 13>, 0, "server6", "[-app <app id: 0/1>] <server ip> <client ip>", "TCP IPv6 server-client",
     net_abort_command},
    {row_handler<16, 14>, 0, "udpserver", "[-app <app id: 0/1>] <v4|v6> <server ip> <client ip>",
     "UDP server-client", net_abort_command},
    {row_handler<17, 15>, 0, "route", " ", " ", nullptr},
    {row_handler<18, 16>, 0, "route6", " ", " ", nullptr},
    {benchquit_command, 0, "benchquit", "[-app <app id: 0/1>] <rx|tx>", "Quit benchrx/benchtx", nullptr},
    // mqtt_command_handler
    {row_handler<19, 18>, 0, "mqtt",
     "[-app <app id: 0/1>] [connect|subscribe|unsubscribe|publish|disconnect|deserialize|destroy|lasterror]\n",
     "Perform MQTT Client operations\n Type command name to get more info on usage. For example \"mqtt\".\n",
     nullptr},
    {cpu_profile_command, 0, "txprofile",
     "[start|status|reset] [all | specific thread name[e.g zvcli,mqtt,netmain...]]\n",
     "Perform CPU profile Client operations\n Type command name to get more info on usage. For example "
     "\"txprofile\".\n",
     cpu_profile_abort},
    // device_info_command_handler
    {row_handler<86, 20>, 0, "devinfo",
     "[-app <app id: 0/1>] [init|init2|get1|get2|release|release2|reset|reset2]\n[get "
     "<lte|lac|mode|ciot|m1|nb1|acq|model|base|roam|imei|imsi|os|manu|bat_stat|percent|iccid|time|4g|srv|mnc>]\n",
     "[get "
     "<cell|rccs|emms|rsrq|pci|earfcn|chip|power|sim|psm|active|net|bearer|build|mcc|mdn|tac|app_priority|loaded_tech>"
     "]\n[set <mode|ciot|m1|nb1|acq|psm|active|ps_attach|ps_detach|app_priority>]\nPerform Device Info Client "
     "operations\n Type command name to get more info on usage. For example \"devinfo\".\n",
     nullptr},
    {row_handler<87, 21>, 0, "ping3",
     "[-app <app id: 0/1>] <host> [-c <count>] [-s <size>] [-w <timeout (in ms)>] [-B <source ip address>] [-t <Time "
     "To Live>]",
     "IPv4 ping", net_abort_command},
    {row_handler<88, 22>, 0, "ping6_3",
     "[-app <app id: 0/1>] <host> [-c <count>] [-s <size>] [-I <interface name>] [-w <timeout (in ms)>] [-B <source "
     "ip address>] [-t <Time To Live>]",
     "IPv6 ping", net_abort_command},
    {row_handler<105, 23>, 0, "set_sock_opt",
     "[-app <app.id: 0/1] [-e<enable/disable sack>] [-i <irt>] [-m <max_rxt>] [-o <overall_timer>] [-s <mss>] "
     "\n[-k<keep_alive>] [-a <keep_idle>] [-t <keep_intvl>] [-c <keep_cnt>] [-r<rcv_buf>] [-b<snd_buf>] [-d<benchtx_sleep "
     "in ms>][-l<linger>][-z delayacktime]",
     "set socket option", nullptr},
    // coap_command_handler
    {row_handler<106, 24>, 0, "coap",
     "[-app <app id: 0/1>] "
     "[create_session|create_connection|init_message|set_header|send_message|disconnect|delete_session]\n",
     "Perform COAP Client operations\n Type command name to get more info on usage. For example \"coap\".\n",
     nullptr},
    {row_handler<107, 25>, 0, "0/1-Disable/Enable CAT4 Benchtool    2/3- Enable/disable us_delay\n", " ", " ",
     nullptr},
};

// The row count and the array share NET_DEMO_ROWS, so the constant has to grow with the table. A
// count larger than the list of initializers would leave zero-filled rows at the end, with null
// names and handlers.
const zvcli_command_group kNetGroup = {"Net", NET_DEMO_ROWS, kNetRows};

// Binds the ids given in the row table to the functions that do the work. The ids have gaps, so
// this is a list of pairs and not an array indexed by id. A new queued row needs an entry both
// here and in kNetRows, with the same id.
const struct {
    uint8_t id;
    multi_app_work_fn fn;
} kNetWork[] = {
    {1, ping_command},        {2, autoipv4_command},   {3, ifconfig_command},   {4, ping6_command},
    {5, prefix_command},      {6, dnsc_command},       {7, profile_command},    {8, cert_command},
    {9, ssl_command},         {10, benchrx_command},   {11, benchtx_command},   {13, httpc_command},
    {14, server_command},     {15, server6_command},   {16, udpserver_command}, {17, route_command},
    {18, route6_command},     {19, mqtt_command},      {86, devinfo_command},   {87, ping3_command},
    {88, ping6_3_command},    {105, set_sock_opt_command}, {106, coap_command}, {107, cat4_toggle_command},
};

// ---- the ping family -----------------------------------------------------------------------

enum class PingMember { v4, v6, v4_ttl, v6_ttl };

// Upper limit for -s, inclusive: 65535 is accepted and 65536 is refused.
constexpr uint32_t kPingSizeMax = 65535;

// Settings of one ping command, preset to what applies when an option is absent: one echo of 64
// bytes with a 1000 ms timeout. The options flag picks the echo function: it is raised by -w, -B
// and -t, while -c, -s and -I leave the plain calls in use. The timeout and the ttl are passed on
// in options mode alone. The ifname pointer borrows the command word's text and is not a copy, so
// it must not outlive the words.
struct PingArgs {
    uint32_t count = 1;
    uint32_t size = 64;
    uint32_t timeout_ms = 1000;
    bool options = false;
    uint8_t src[16] = {};
    bool has_src = false;
    const char *ifname = nullptr;
    uint8_t ttl = 64;
};

// These two predicates split the four members along separate axes, address family and time-to-live
// support. Shared code asks them instead of listing members, so a new member has to be added here
// first.
bool is_v6(PingMember m) { return m == PingMember::v6 || m == PingMember::v6_ttl; }
bool has_ttl(PingMember m) { return m == PingMember::v4_ttl || m == PingMember::v6_ttl; }

// Options after the host: 0 go on, 1 end with that result.
int parse_ping_options(PingMember m, uint32_t count, zvcli_parameter *params, PingArgs *a) {
    // The stack's family numbers are 2 for IPv4 and 3 for IPv6. The same pair is used for text
    // conversion, name resolution and socket creation.
    const int family = is_v6(m) ? 3 : 2;
    // Word 0 is the host, so the scan starts at 1.
    for (uint32_t i = 1; i < count; ++i) {
        const char *w = params[i].text != nullptr ? params[i].text : "";
        // The IPv6 members alone know -I and the ttl members alone know -t. For the others such a
        // word is skipped like any unknown one, and its value is then skipped in the next pass.
        const bool known = strcmp(w, "-c") == 0 || strcmp(w, "-s") == 0 || strcmp(w, "-w") == 0 ||
                           strcmp(w, "-B") == 0 || (is_v6(m) && strcmp(w, "-I") == 0) ||
                           (has_ttl(m) && strcmp(w, "-t") == 0);
        // Unknown words and an option that is the last word, with no value after it, are passed
        // over without an error. This test also guarantees that the read of the next word stays
        // inside the array.
        if (!known || i + 1 >= count) continue;
        // The value is consumed whatever it looks like. In "host -c -s 100" the word -s is taken
        // as the value of -c, is no integer and leaves the count at 1; 100 is then skipped as
        // unknown, so the size stays 64.
        zvcli_parameter &v = params[++i];
        int32_t n = 0;
        const bool is_int = int_value(v, &n);
        if (strcmp(w, "-c") == 0) {
            if (is_int) a->count = uint32_t(n);
        } else if (strcmp(w, "-s") == 0) {
            if (is_int) {
                // Comparing as unsigned also catches negative input: -1 becomes 4294967295, which
                // is above the limit.
                if (uint32_t(n) > kPingSizeMax) {
                    NET_PRINTF("Size should be <= %d\n", int(kPingSizeMax));
                    return 1;
                }
                a->size = uint32_t(n);
            }
        } else if (strcmp(w, "-w") == 0) {
            if (is_int) a->timeout_ms = uint32_t(n);
            a->options = true;
        } else if (strcmp(w, "-B") == 0) {
            // This inet_pton answers 0 for success, unlike the POSIX function of that name, which
            // answers 1. A source address that does not parse, or that belongs to the other
            // family, ends the command without a line of its own.
            if (v.text == nullptr || inet_pton(family, v.text, a->src) != 0) return 1;
            a->has_src = true;
            a->options = true;
        } else if (strcmp(w, "-I") == 0) {
            // Leaves the options flag alone because the plain IPv6 call takes the interface name
            // as an argument too.
            a->ifname = v.text;
        } else {
            // The final branch can be nothing but -t, as the other known words were handled above.
            // The options flag goes up even when the value is no integer, and the echo then uses
            // the member's default ttl.
            if (is_int) a->ttl = uint8_t(n);
            a->options = true;
        }
    }
    return 0;
}

// Running round-trip figures of one command. The minimum starts at the largest signed 32-bit value
// so that the first reply replaces it. Replies of 10, 20 and 33 ms give minimum 10, maximum 33 and
// average 63 / 3 = 21, as the division drops the fraction.
struct PingStats {
    uint32_t min = 2147483647u, max = 0, sum = 0, replies = 0;
    void add(uint32_t ms) {
        if (ms < min) min = ms;
        if (ms > max) max = ms;
        sum += ms;
        ++replies;
    }
    void print() const {
        // The average is guarded because a run in which every echo failed still prints its
        // statistics, with replies at 0.
        NET_PRINTF("Min RTT %ld ms Avg RTT %ld ms Max RTT %ld ms\n", long(min), long(replies ? sum / replies : 0),
                   long(max));
    }
};

// The options and result records of one echo, zero-filled; false (and
// the line) without memory.
template <typename Opts, typename Res>
bool alloc_records(Opts **o, Res **r) {
    *o = static_cast<Opts *>(calloc(1, sizeof(Opts)));
    *r = static_cast<Res *>(calloc(1, sizeof(Res)));
    // Both records are needed. If one allocation failed, the other is freed here, and freeing a
    // null pointer does nothing, so callers have nothing to clean up after a false result.
    if (*o != nullptr && *r != nullptr) return true;
    free(*o), free(*r);
    NET_PRINTF("Failed to allocate memory\n");
    return false;
}

// One echo in options mode: 0 go on, 1 end without statistics.
int ping_with_options(PingMember m, const uint8_t dst[16], const char *dst_text, const PingArgs &a, uint32_t seq,
                      uint32_t start, PingStats *stats) {
    // The four branches differ in record types and in the call they make, but each copies its
    // outcome into these locals and frees both records. The reporting below can then be shared and
    // holds no pointer into freed memory.
    int rc = 0;
    int32_t type = 0, code = 0;
    uint8_t ttl = 0;
    char text[128] = "";
    if (m == PingMember::v4) {
        zvapi_ping_opts *o = nullptr;
        zvapi_ping_result *r = nullptr;
        if (!alloc_records(&o, &r)) return 1;
        // An IPv4 address occupies the first four bytes of the 16-byte buffer. The bytes are
        // copied as they stand, without a swap, so they keep the order inet_pton or the resolver
        // produced.
        memcpy(&o->dst, dst, 4);
        o->src = 0;
        if (a.has_src) memcpy(&o->src, a.src, 4);
        o->size = a.size;
        o->timeout_ms = a.timeout_ms;
        rc = zvapi_Net_Ping_With_Result(o, r);
        type = r->type, code = r->code;
        memcpy(text, r->text, sizeof text);
        free(o), free(r);
    } else if (m == PingMember::v6) {
        zvapi_ping6_opts *o = nullptr;
        zvapi_ping_result *r = nullptr;
        if (!alloc_records(&o, &r)) return 1;
        memcpy(o->dst, dst, 16);
        if (a.has_src) memcpy(o->src, a.src, 16);
        o->size = a.size;
        o->timeout_ms = a.timeout_ms;
        // Null when -I was not given. ping_family has by then refused multicast and link-local
        // targets without an interface.
        o->ifname = a.ifname;
        rc = zvapi_Net_Ping6_With_Result(o, r);
        type = r->type, code = r->code;
        memcpy(text, r->text, sizeof text);
        free(o), free(r);
    } else if (m == PingMember::v4_ttl) {
        zvapi_ping_opts_mask *o = nullptr;
        zvapi_ping_result_ttl *r = nullptr;
        if (!alloc_records(&o, &r)) return 1;
        o->mask = 0x1F;
        memcpy(&o->dst, dst, 4);
        // Without -B the source stays zero from the zero-filled allocation; the IPv6 branches rely
        // on the same.
        if (a.has_src) memcpy(&o->src, a.src, 4);
        o->size = a.size;
        o->timeout_ms = a.timeout_ms;
        o->ttl = a.ttl;
        rc = zvapi_Net_Ping_With_Options(o, r);
        type = r->type, code = r->code, ttl = r->ttl;
        memcpy(text, r->text, sizeof text);
        free(o), free(r);
    } else {
        zvapi_ping6_opts_mask *o = nullptr;
        zvapi_ping_result_ttl *r = nullptr;
        if (!alloc_records(&o, &r)) return 1;
        o->mask = 0x3F;
        memcpy(o->dst, dst, 16);
        if (a.has_src) memcpy(o->src, a.src, 16);
        o->size = a.size;
        o->timeout_ms = a.timeout_ms;
        o->ifname = a.ifname;
        // IPv6 calls this value the hop limit; it is filled from the same ttl field, which
        // ping_family presets to 255 for this member.
        o->hop_limit = a.ttl;
        rc = zvapi_Net_Ping6_With_Options(o, r);
        type = r->type, code = r->code, ttl = r->ttl;
        memcpy(text, r->text, sizeof text);
        free(o), free(r);
    }
    // The text was copied as a fixed block of 128 bytes, so the last byte is forced to zero before
    // %s reads it.
    text[sizeof text - 1] = 0;
    if (rc != 0) {
        // Positive types are ICMP errors and come with a text, -2 is a failed bind to the -B
        // address, and -1 is a timeout. Any other type, such as 0 in a result that was left
        // zero-filled, prints no line.
        if (type >= 1) {
            if (m == PingMember::v4) NET_PRINTF("ICMP Error is %s \n", text);
            else if (m == PingMember::v6) NET_PRINTF("ICMP Error is %s\n", text);
            else if (m == PingMember::v4_ttl) NET_PRINTF("ICMP Error is %s type %d and code %d\n", text, int(type), int(code));
            else NET_PRINTF("ICMP Error is %s type %d and code %d \n", text, int(type), int(code));
        } else if (type == -2) {
            NET_PRINTF("Bind failed for provided src. \n");
        } else if (type == -1) {
            NET_PRINTF("Request timed out\n");
        }
        // A failed echo does not end the command: the next sequence number is tried, and the
        // failure shows in the statistics by its absence.
        return 0;
    }
    // Unsigned subtraction stays right when the millisecond counter wraps: from 4294967290 to 10
    // gives 16 ms.
    const uint32_t ms = demo_uptime_ms(nullptr) - start;
    stats->add(ms);
    if (has_ttl(m))
        NET_PRINTF("%d bytes from %s: seq=%d time=%u ms ttl=%d\n", int(a.size), dst_text, int(seq), unsigned(ms), int(ttl));
    else
        NET_PRINTF("%d bytes from %s: seq=%d time=%u ms\n", int(a.size), dst_text, int(seq), unsigned(ms));
    return 0;
}

// One echo in plain mode: 0 go on, 1 end without statistics.
int ping_plain(PingMember m, const uint8_t dst[16], const char *dst_text, const PingArgs &a, uint32_t seq,
               uint32_t start, PingStats *stats) {
    // Without -w, -B or -t the stack is called directly with address and size, so there are no
    // records to allocate and the return code is all that explains a failure.
    int rc;
    if (is_v6(m)) {
        rc = zvapi_Net_Ping6(dst, a.size, a.ifname);
    } else {
        uint32_t d = 0;
        memcpy(&d, dst, 4);
        rc = zvapi_Net_Ping(d, a.size);
    }
    if (rc == 0) {
        const uint32_t ms = demo_uptime_ms(nullptr) - start;
        stats->add(ms);
        if (is_v6(m)) NET_PRINTF("%d bytes from %s: seq=%d time=%u ms\n", int(a.size), dst_text, int(seq), unsigned(ms));
        else NET_PRINTF("%d bytes from %s: seq=%d time=%u ms \n", int(a.size), dst_text, int(seq), unsigned(ms));
        return 0;
    }
    // The two families report failure differently. For IPv4 one code means a bad address and ends
    // the run, while every other failure counts as a timeout and the run goes on. For IPv6 the
    // code 1 is the timeout and everything else ends the run.
    if (!is_v6(m)) {
        if (rc == -20021) {
            NET_PRINTF("Invalid IP address\n");
            return 1;
        }
        NET_PRINTF("Request timed out\n");
        return 0;
    }
    if (rc == 1) {
        NET_PRINTF("Request timed out\n");
        return 0;
    }
    NET_PRINTF("PING failed\n");
    return 1;
}

// Runs a whole ping command for any member. It answers 2 when there are no words, 1 when parsing,
// resolving or an echo ends the run, and 0 after the statistics are printed. Timeouts still give
// 0, because a lost reply is a result and not an error of the command.
int32_t ping_family(PingMember m, uint32_t count, zvcli_parameter *params) {
    WordsRelease release(count, params);
    PingArgs a;
    if (has_ttl(m)) a.ttl = is_v6(m) ? 255 : 64;
    // Clears an abort left over from an earlier command, which would otherwise stop this run
    // before its first echo.
    net_demo_state.net_quit_flag = 0;
    if (count == 0 || params == nullptr) return 2;
    if (parse_ping_options(m, count, params, &a) != 0) return 1;

    const int family = is_v6(m) ? 3 : 2;
    const char *host = params[0].text != nullptr ? params[0].text : "";
    uint8_t dst[16] = {};
    char dst_text[48] = "";
    // The host is first tried as a literal address and goes to the resolver when that fails. The
    // "Ping host (address)" line is printed for resolved names alone, where the address is news to
    // the user.
    if (inet_pton(family, host, dst) != 0) {
        ip46addr addr{};
        // The wanted family goes in with the record, so the resolver is asked for an address that
        // fits the member; the matching half of the union is read afterwards.
        addr.type = uint16_t(family);
        if (zvapi_Net_DNSc_Reshost(host, &addr) != 0) {
            if (is_v6(m)) NET_PRINTF("Invalid IP address\n");
            else NET_PRINTF("Cannot resolve %s\n", host);
            return 1;
        }
        if (is_v6(m)) memcpy(dst, addr.a.addr6, 16);
        else memcpy(dst, &addr.a.addr4, 4);
        // 16 bytes hold the longest dotted IPv4 text, 15 characters and the terminator; the
        // 48-byte buffer is large enough for any IPv6 text.
        inet_ntop(family, dst, dst_text, is_v6(m) ? 48 : 16);
        NET_PRINTF("Ping %s (%s):\n", host, dst_text);
    } else {
        inet_ntop(family, dst, dst_text, is_v6(m) ? 48 : 16);
    }
    // Multicast (first byte FF) and link-local addresses exist on every link, so the address alone
    // does not tell which interface to send on. The link-local test compares the first 64 bits:
    // fe80::1 is refused without -I, while 2001:db8::1 passes.
    if (is_v6(m) && a.ifname == nullptr) {
        static const uint8_t kLinkLocal[8] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0};
        if (dst[0] == 0xFF || memcmp(dst, kLinkLocal, 8) == 0) {
            NET_PRINTF("Error: The specified IPv6 address is either multicast or link-local, please specify source "
                       "interface name using the -I option\n");
            return 1;
        }
    }

    PingStats stats;
    // A count of 0 sends nothing and goes straight to the statistics.
    for (uint32_t seq = 1; a.count != 0 && seq <= a.count; ++seq) {
        const uint32_t start = demo_uptime_ms(nullptr);
        // Checked after the one-second pause of the previous pass, so an abort during the pause
        // prevents the next echo. The break leads to the statistics, which cover the replies
        // received so far.
        if (net_demo_state.net_quit_flag != 0) break;
        const int end = a.options ? ping_with_options(m, dst, dst_text, a, seq, start, &stats)
                                  : ping_plain(m, dst, dst_text, a, seq, start, &stats);
        if (end != 0) return 1;
        // No pause follows the last echo: a count of 3 sleeps twice.
        if (seq != a.count) demo_sleep_ms(1000);
    }
    stats.print();
    return 0;
}

}  // namespace

extern "C" zvcli_group_handle net_group_register(void) {
    // The work functions are bound before the rows become visible, so a command typed right after
    // registration finds its function.
    for (const auto &w : kNetWork) multi_app_work_set(w.id, w.fn);
    // The handle is stored at once because the calls below, and every NET_PRINTF, read it from the
    // shared state.
    net_demo_state.handle = blv_shell_register_group(nullptr, &kNetGroup);
    devinfo_demo_print_group_set(net_demo_state.handle);
    // The profiler receives the address of the flag and not its value, so it sees later aborts.
    cpu_profile_attach(net_demo_state.handle, &net_demo_state.net_quit_flag);
    if (net_demo_state.handle != nullptr) NET_PRINTF("Net Registered\n");
    return net_demo_state.handle;
}

// The benchmark's rows queue to the demo tasks like the others.
extern "C" int32_t benchrx_command_handler(uint32_t count, zvcli_parameter *params) {
    // Id 10 and index 9 must agree with kNetWork and with this row's place in kNetRows. These two
    // handlers are written out with C linkage, where the other queued rows use row_handler.
    return queue_row(count, params, 10, 9);
}
extern "C" int32_t benchtx_command_handler(uint32_t count, zvcli_parameter *params) {
    return queue_row(count, params, 11, 10);
}

// Raises the flag and returns at once; the running loop notices it at its next check. There is one
// flag for both applications, so an abort reaches the looping work of either.
extern "C" int net_abort_command(void) {
    net_demo_state.net_quit_flag = 1;
    return 0;
}

// The profiler's loops stop on the same flag.
extern "C" int cpu_profile_abort(void) { return net_abort_command(); }

// Lets loops without access to the shared state poll for an abort. The answer stays nonzero until
// a ping or a socket test starts and clears the flag.
extern "C" uint32_t net_quit_requested(void) { return net_demo_state.net_quit_flag; }

// The application id is left unnamed here and in the other ping commands, because nothing in
// ping_family is kept per application.
extern "C" int32_t ping_command(uint32_t count, zvcli_parameter *params, uint32_t) {
    return ping_family(PingMember::v4, count, params);
}
extern "C" int32_t ping6_command(uint32_t count, zvcli_parameter *params, uint32_t) {
    return ping_family(PingMember::v6, count, params);
}
extern "C" int32_t ping3_command(uint32_t count, zvcli_parameter *params, uint32_t) {
    return ping_family(PingMember::v4_ttl, count, params);
}
extern "C" int32_t ping6_3_command(uint32_t count, zvcli_parameter *params, uint32_t) {
    return ping_family(PingMember::v6_ttl, count, params);
}

// Sets one of two independent switches from a single number. The pairs run in opposite directions:
// 1 sets and 0 clears the first flag, while 2 sets and 3 clears the delay flag. Any other number
// changes neither and prints a message, yet the command still answers 0.
extern "C" int32_t cat4_toggle_command(uint32_t count, zvcli_parameter *params, uint32_t) {
    WordsRelease release(count, params);
    if (count == 0 || params == nullptr) return 2;
    switch (params[0].value) {
        case 1: net_demo_state.cat4_benchtool_flag = 1; break;
        case 0: net_demo_state.cat4_benchtool_flag = 0; break;
        case 2: bench_us_delay_flag = 1; break;
        case 3: bench_us_delay_flag = 0; break;
        default: NET_PRINTF(" Invalid argument"); break;
    }
    return 0;
}
