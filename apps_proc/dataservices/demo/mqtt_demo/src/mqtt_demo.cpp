// The "mqtt" row: a context per application over the MQTT client
// interface; the connection settings gathered from the "connect" words.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "demo_utils.h"
#include "multi_app.h"
#include "mqtt_demo.h"
#include "net_text.h"
#include "socket.h"

using namespace net_ssl;
using multi_app::WordsRelease;

#define MQTT_PRINTF(...) zvcli_printf(nullptr, __VA_ARGS__)

namespace {

// One byte goes to the terminator, so a message or topic holds up to 65334 characters.
constexpr uint32_t kMsgMax = 65335;   // the message and topic buffers
constexpr int32_t kLinger = 128, kTcpDelAck = 8193;
constexpr uint16_t kBindPort = 3434;
// Each flag is 1 shifted by the number of the extended option it stands for: 1 is option 0, 2 is
// option 1, 4 is option 2. mqtt_start_connect relies on this when it walks the options.
constexpr uint8_t kHasSecMode = 1, kHasPsk = 2, kHasPassHeader = 4;

struct Options {
    uint8_t flags;
    uint8_t sec_mode;
    // Points at the psk_table array of the same App, or is null when no table was named or, for a
    // TLS connection, its file was not found.
    const char *psk_table;
    uint32_t pass_header;
};

// The state of one application, indexed by app_id. cfg holds raw pointers into the text arrays
// beside it, so an App must stay where it is: a copy's cfg would still point into the original.
struct App {
    // 0 means that there is no context; every command but "connect" refuses to run then.
    zvapi_Net_MQTT_Hdl_t ctx;
    uint32_t broker_port;
    uint32_t tls;
    uint32_t allow_unsub_pub;
    // Set by "-e": 1 for "-e 1" and 128 for any other use. "connect" doesn't reset it, so
    // "lasterror" goes on using the last choice.
    uint8_t err_selector;
    Options options;
    // Survives from one "connect" to the next, unlike the other texts, until another "-i" replaces
    // it.
    char client_id[128];
    char will_topic[MQTT_DEMO_TEXT];
    char will_message[MQTT_DEMO_TEXT];
    char psk_table[MQTT_DEMO_TEXT];
    char username[32];
    char password[32];
    zvapi_Net_MQTT_Config_t cfg;
};

// The two default client ids must differ: an MQTT broker drops an existing connection when another
// client connects with the same id.
App g_apps[2] = {{0, 1883, 0, 0, 0, {}, "mqtt_test_client 0", {}, {}, {}, {}, {}, {}},
                 {0, 1883, 0, 0, 0, {}, "mqtt_test_client 1", {}, {}, {}, {}, {}, {}}};
// Shared by both applications and raised at each connection attempt, so that two attempts in a row
// don't ask for the same local port.
uint16_t g_local_port = 3433;
// Kept outside App, so a value given with "-tcpdelack" applies to later connections of both
// applications until it is set to 0 or less.
int32_t g_tcp_delack;
// One buffer for both applications: a new message replaces the old one, whichever context it came
// in on.
char g_last_msg[MQTT_DEMO_MSG_BUF];
// Set by mqtt_message_cb when headers were asked for and cleared by "deserialize", which has
// nothing to parse while it is 0.
uint8_t g_deserialize_pending;

// A null first argument simply doesn't match; the second must be a real string.
bool same(const char *a, const char *b) { return a != nullptr && strcmp(a, b) == 0; }
// Swaps between host and network order on a little-endian processor: 1883 is 0x075B and becomes
// 0x5B07.
uint16_t bswap16(uint16_t v) { return uint16_t(v << 8 | v >> 8); }

// Copies at most cap - 1 characters and terminates.
void copy_text(char *dst, size_t cap, const char *src) {
    // The search stops at cap - 1, so the terminator has room: a 32-byte array keeps 31
    // characters. cap must be at least 1, since 0 would wrap to a huge limit, and src must not be
    // null.
    const size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

void print_no_connection() { MQTT_PRINTF("No MQTT Connection, Please do MQTT connection first \n"); }

// An address text into a socket address record of its family (sockaddr_in
// or sockaddr_in6); false when it is none.
bool address_of(const char *text, uint16_t port, uint8_t out[36]) {
    // Clears the full record, so the bytes behind the shorter IPv4 form are zero.
    memset(out, 0, 36);
    so_sockaddr_in a4{};
    // This stack's inet_pton is taken to succeed with 0, not with 1 as the POSIX function does.
    if (ipstack::inet_pton(SO_AF_INET, text, &a4.addr) == 0) {
        a4.family = SO_AF_INET;
        a4.port = bswap16(port);
        memcpy(out, &a4, sizeof a4);
        return true;
    }
    so_sockaddr_in6 a6{};
    if (ipstack::inet_pton(SO_AF_INET6, text, a6.addr) == 0) {
        a6.family = SO_AF_INET6;
        a6.port = bswap16(port);
        memcpy(out, &a6, sizeof a6);
        return true;
    }
    return false;
}

bool is_address(const char *text) {
    // 16 bytes hold an IPv6 address, the larger of the two forms; the result itself is thrown
    // away.
    uint8_t a[16];
    return text != nullptr && (ipstack::inet_pton(SO_AF_INET, text, a) == 0 || ipstack::inet_pton(SO_AF_INET6, text, a) == 0);
}

uint16_t family_of(const uint8_t rec[36]) {
    uint16_t f;
    // Both socket address records begin with the 16-bit family. It is copied out because a byte
    // array needn't be aligned for a 16-bit read.
    memcpy(&f, rec, 2);
    return f;
}

void destroy_context(App &a) {
    // The handle is cleared only when the destroy succeeded. If it fails, the commands still see a
    // context and "destroy" can be tried again.
    if (zvapi_Net_MQTT_Destroy(a.ctx) == 0) a.ctx = 0;
}

// Expects cfg and options as mqtt_cli_connect left them. It creates the context, sets options and
// callbacks on it and connects last, so that the callbacks are in place for the first event.
// Failures are only printed; the caller isn't told.
void mqtt_start_connect(uint32_t app) {
    App &a = g_apps[app];
    if (zvapi_Net_MQTT_New(&a.ctx) != 0) {
        MQTT_PRINTF("Context not created\n");
        return;
    }
    for (int32_t opt = 0; opt <= 5; ++opt) {
        // Only bits 0 to 2 are ever set in this program part, so options 3 to 5 are passed over
        // here.
        if ((a.options.flags & (1u << opt)) == 0) continue;
        const void *value = nullptr;
        uint32_t len = 0;
        if (opt == 0) {
            value = &a.options.sec_mode;
            len = 1;
        } else if (opt == 1) {
            // The flag can be set while the pointer is null: mqtt_cli_connect clears the pointer
            // when the table's file is not found but leaves the flag.
            if (a.options.psk_table == nullptr) continue;
            value = a.options.psk_table;
            // The length is passed along with the name and doesn't count the terminator.
            len = uint32_t(strlen(a.options.psk_table));
        } else if (opt == 2) {
            value = &a.options.pass_header;
            len = 4;
        }
        // An option that is refused is reported and the connection goes on without it, unlike a
        // failure of the unsubscribed-publish setting below.
        if (zvapi_Net_MQTT_Set_Extended_Config_Option(a.ctx, opt, value, len) != 0) MQTT_PRINTF("set option failure\n");
        else MQTT_PRINTF("set option %d succesfully\n", int(opt));
    }
    zvapi_Net_MQTT_Set_Connect_Callback(a.ctx, mqtt_connect_cb);
    zvapi_Net_MQTT_Set_Subscribe_Callback(a.ctx, mqtt_subscribe_cb);
    zvapi_Net_MQTT_Set_Message_Callback(a.ctx, mqtt_message_cb);
    zvapi_Net_MQTT_Set_Publish_Callback(a.ctx, mqtt_publish_cb);
    if (a.allow_unsub_pub != 0) {
        const int32_t rc = zvapi_Net_MQTT_Allow_Unsub_Publish(a.ctx, 1);
        if (rc != 0) {
            MQTT_PRINTF("zvapi_Net_MQTT_Allow_Unsub_Publish returned error %d\n", int(rc));
            // The context exists by now, so leaving early has to destroy it; otherwise the other
            // commands would take it for a usable connection.
            destroy_context(a);
            return;
        }
    }
    // The local end: any address of the remote's family, the next port.
    const uint16_t family = family_of(a.cfg.remote);
    memset(a.cfg.local, 0, sizeof a.cfg.local);
    // Filled only for the line that reports the remote address; the connection itself uses
    // cfg.remote.
    char text[64] = "";
    if (family == SO_AF_INET6) {
        so_sockaddr_in6 l{};
        l.family = SO_AF_INET6;
        l.port = bswap16(g_local_port);
        memcpy(a.cfg.local, &l, sizeof l);
        so_sockaddr_in6 r;
        memcpy(&r, a.cfg.remote, sizeof r);
        ipstack::inet_ntop(SO_AF_INET6, r.addr, text, sizeof text);
    } else {
        so_sockaddr_in l{};
        l.family = SO_AF_INET;
        l.port = bswap16(g_local_port);
        memcpy(a.cfg.local, &l, sizeof l);
        so_sockaddr_in r;
        memcpy(&r, a.cfg.remote, sizeof r);
        copy_text(text, sizeof text, ip4_addr_to_str_static(r.addr));
    }
    MQTT_PRINTF("IP address for remote : %s  Port: %d\n", text, int(a.broker_port));
    // Raised before the result is known, so a failed attempt uses up its port too.
    ++g_local_port;
    MQTT_PRINTF("Connecting...\n");
    // 0 means that the call was accepted; the reason code of the connection itself arrives through
    // mqtt_connect_cb.
    const int32_t rc = zvapi_Net_MQTT_Connect(a.ctx, &a.cfg);
    if (rc == 0) {
        MQTT_PRINTF("MQTT Connect Successfull\n");
        return;
    }
    MQTT_PRINTF("MQTT Connect Error type %d\n", int(rc));
    MQTT_PRINTF("MQTT Connect Failed\n");
    // The counter has already moved on, so after a failed first attempt on 3433 the stored record
    // shows 3434. Bytes 2 and 3 hold the port in both address forms.
    const uint16_t port = bswap16(g_local_port);
    memcpy(a.cfg.local + 2, &port, 2);
    // Brings ctx back to 0, so that later commands report that there is no connection.
    destroy_context(a);
    demo_sleep_ms(50);
}

int32_t value_or(const zvcli_parameter &p, bool *numeric) {
    *numeric = p.value_valid != 0;
    // Returned even when the word was no number, so a caller must look at *numeric before using
    // it.
    return p.value;
}

// Gathers the words into cfg and options and hands over to mqtt_start_connect. It returns 2 for a
// bad argument, but 0 after the usage text, after a refused first address and after a failed
// connection.
int32_t mqtt_cli_connect(uint32_t count, zvcli_parameter *params, uint32_t app) {
    App &a = g_apps[app];
    a.broker_port = 1883;
    a.tls = 0;
    a.allow_unsub_pub = 0;
    if (count < 2) {
        MQTT_PRINTF("Usage: [-app <app_id>] connect [-h <ip>] [-p <port>] [-k <time>] [-q <Qos>] [-e <get extended "
                    "config>] [-r <retain>] [-C <clean session>] [--will-topic <topic>][--will-message <message>] [-i "
                    "<Client_Id>] [-u <username>] [-P <password>] [-s <ssl_enabled 0/1>]");
        MQTT_PRINTF(" [-a <allow_unsub_pub 0/1>] [-nb <non-blocking 0/1>] [-ct <connack time out in sec.>] [-l "
                    "<linger time in secs>] [-secmode <security_mode>] [-psk <psk_table>] [-time <time_validity "
                    "0/1>], [-tcpdelack <ms>] [-header<pass_hdr>]MQTT CLI Connect command\n");
        return 0;
    }
    // Only the second word is tested, so "-h" and its address have to come first: with "-i name"
    // in front, "name" is tested and the command is refused.
    if (!is_address(params[1].text)) {
        MQTT_PRINTF("Invalid Ipv4/Ipv6 Address Usage : MQTT_CLI_Start ServerIP\n");
        return 0;
    }
    zvapi_Net_MQTT_Config_t &cfg = a.cfg;
    memset(&cfg, 0, sizeof cfg);
    // Security mode, table and header setting start afresh with each "connect", so none carries
    // over from an earlier connection.
    a.options = Options{};
    a.will_topic[0] = a.will_message[0] = a.psk_table[0] = a.username[0] = a.password[0] = 0;
    // These defaults stand unless an option below replaces them.
    cfg.keepalive_duration = 60;
    cfg.clean_session = 1;
    cfg.will_qos = 1;
    cfg.connack_timed_out_sec = 60;
    // Linger 0 and security mode 0 are values a user may give, so whether they were given is kept
    // apart from the value.
    bool host_given = false, linger_given = false, sec_given = false;
    int32_t linger = 0, time_valid = 0;
    const char *host_text = nullptr;
    // There is no step in the loop head: an unknown word moves i by one, an option by two, and the
    // will message by as many words as it takes.
    for (uint32_t i = 0; i < count;) {
        const char *w = params[i].text;
        const bool has_value = i + 1 < count;
        const char *v = has_value ? params[i + 1].text : nullptr;
        bool num = false;
        const int32_t n = has_value ? value_or(params[i + 1], &num) : 0;
        // Handled ahead of the other options because it takes several words and not one.
        if (same(w, "--will-message")) {
            if (!has_value) {
                MQTT_PRINTF("Will Message is too short\n");
                return 2;
            }
            // The words up to the next option, each followed by a space;
            // what does not fit the 64-character message is cut.
            size_t len = 0;
            bool cut = false;
            ++i;
            // A message word can't begin with '-', as that ends the message. For example
            // "--will-message going down -q 1" stores "going down " with its closing space, 11
            // characters.
            for (; i < count && params[i].text[0] != '-'; ++i) {
                for (const char *p = params[i].text;; ++p) {
                    // The terminator of a word is turned into the space that follows it, and the
                    // inner loop then ends.
                    const char ch = *p != 0 ? *p : ' ';
                    // At most 63 characters are kept, leaving room for the terminator. The break
                    // leaves only the inner loop; the outer one still runs past the remaining
                    // words, so that parsing resumes at the next option.
                    if (len + 1 >= sizeof a.will_message) {
                        cut = true;
                        break;
                    }
                    a.will_message[len++] = ch;
                    if (*p == 0) break;
                }
            }
            a.will_message[len] = 0;
            if (cut) MQTT_PRINTF("Will message cut to %d characters\n", int(len));
            cfg.will_message = reinterpret_cast<const uint8_t *>(a.will_message);
            cfg.will_message_len = uint32_t(len);
            MQTT_PRINTF("will_message: %s\n", a.will_message);
            // i already stands on the next option, so it must not be moved again.
            continue;
        }
        // The words that make the loop step over a value. A new option needs an entry here as well
        // as its branch below, or its branch is never reached.
        static const char *const kOptions[] = {"-h", "-A", "-p", "-k", "-q", "-e", "-r", "-C", "--will-topic", "-i",
                                               "-u", "-P", "-s", "-a", "-nb", "-time", "-ct", "-l", "-secmode", "-psk",
                                               "-tcpdelack", "-header"};
        bool option = false;
        for (const char *o : kOptions) option = option || same(w, o);
        if (!option) {
            ++i;
            continue;
        }
        // The next word is taken as the value whatever it looks like: "-u -P x" sets the user name
        // to "-P" and then skips "x". For an option in last place, i passes count and the loop
        // ends.
        i += 2;
        if (same(w, "--will-topic")) {
            if (!has_value) {
                MQTT_PRINTF("Topic Name is too short\n");
                return 2;
            }
            copy_text(a.will_topic, sizeof a.will_topic, v);
            cfg.will_topic = reinterpret_cast<const uint8_t *>(a.will_topic);
            cfg.will_topic_len = uint32_t(strlen(a.will_topic));
        } else if (same(w, "-i")) {
            // "-i" as the last word empties the id, which is then sent with length 0.
            if (has_value) copy_text(a.client_id, sizeof a.client_id, v);
            else a.client_id[0] = 0;
        } else if (same(w, "-e")) {
            a.err_selector = has_value && num && n == 1 ? 1 : 128;
        } else if (!has_value) {
            // a value-less "-h", "-A", "-u", "-P" or other option changes nothing
        } else if (same(w, "-h")) {
            // The port is left at 0 because "-p" may still follow; it is filled in after the loop.
            if (!address_of(v, 0, cfg.remote)) {
                MQTT_PRINTF("Not an IPv4/6 address of host\n");
                return 2;
            }
            host_given = true;
            host_text = v;
        } else if (same(w, "-A")) {
            if (!address_of(v, kBindPort, cfg.local)) {
                MQTT_PRINTF("Not an IPv4/6 address for bind\n");
                return 2;
            }
        } else if (same(w, "-u")) {
            MQTT_PRINTF("-u is matched\n");
            copy_text(a.username, sizeof a.username, v);
            MQTT_PRINTF("Username is copied\n");
        } else if (same(w, "-P")) {
            copy_text(a.password, sizeof a.password, v);
        } else if (same(w, "-psk")) {
            copy_text(a.psk_table, sizeof a.psk_table, v);
            // The pointer and its flag are set together, and the pointer goes to the copy in App,
            // not to the command word.
            a.options.psk_table = a.psk_table;
            a.options.flags |= kHasPsk;
        } else if (!num) {
            // options that want a number ignore another word
        } else if (same(w, "-p")) {
            a.broker_port = uint32_t(n);
        } else if (same(w, "-k")) {
            cfg.keepalive_duration = uint16_t(n);
        } else if (same(w, "-q")) {
            cfg.will_qos = uint8_t(n);
        } else if (same(w, "-r")) {
            if (n > 1) {
                MQTT_PRINTF("Retain Can not be %d\n", int(n));
                return 2;
            }
            // cfg was zeroed, so 0 needs no action here.
            if (n == 1) cfg.will_retained = 1;
        } else if (same(w, "-C")) {
            if (n > 1) {
                MQTT_PRINTF("Clean Session Can not be %d\n", int(n));
                return 2;
            }
            // A clean session is the default, so only 0 changes anything.
            if (n == 0) {
                cfg.clean_session = 0;
                MQTT_PRINTF("Clean_session: %d\n", 0);
            }
        } else if (same(w, "-s")) {
            a.tls = uint32_t(n);
        } else if (same(w, "-a")) {
            a.allow_unsub_pub = uint32_t(n);
        } else if (same(w, "-nb")) {
            cfg.nonblocking_connect = n != 0 ? 1 : 0;
        } else if (same(w, "-time")) {
            time_valid = uint8_t(n);
        } else if (same(w, "-ct")) {
            // A time-out below one second is refused, so 0 can't be used to mean "no limit".
            if (n < 1) {
                MQTT_PRINTF("Not a valide time out value\n");
                return 2;
            }
            cfg.connack_timed_out_sec = uint32_t(n);
        } else if (same(w, "-l")) {
            // 0 is a valid linger time and is passed on; only negative values are refused.
            if (n < 0) {
                MQTT_PRINTF("Not a valide linger timer value \n");
                return 2;
            }
            linger = n;
            linger_given = true;
        } else if (same(w, "-secmode")) {
            if (n < 0) {
                MQTT_PRINTF("Not a valide security mode value \n");
                return 2;
            }
            a.options.sec_mode = uint8_t(n);
            a.options.flags |= kHasSecMode;
            sec_given = true;
        } else if (same(w, "-tcpdelack")) {
            g_tcp_delack = n;
        } else if (same(w, "-header")) {
            a.options.pass_header = uint32_t(n);
        }
    }
    const size_t id_len = strnlen(a.client_id, sizeof a.client_id - 1);
    // The id is copied without a terminator and travels with its length, at most 127 characters.
    memcpy(cfg.client_id, a.client_id, id_len);
    cfg.client_id_len = uint32_t(id_len);
    // The early address check looks at the second word whatever the first one is, so "-h" itself
    // can still be absent here.
    if (!host_given) return 2;
    (void)host_text;
    const bool psk = a.psk_table[0] != 0;
    // A table and security mode 1 must come together. "-psk" without "-secmode" fails because the
    // mode is still 0, and "-secmode 1" without "-psk" fails too. This runs before the default
    // mode is filled in below.
    if ((psk && a.options.sec_mode != 1) || (sec_given && a.options.sec_mode == 1 && !psk)) {
        MQTT_PRINTF("need to set both security mode and psk correctly\n");
        return 2;
    }
    uint16_t port_n = bswap16(uint16_t(a.broker_port));
    // The port follows the 2-byte family in both address forms, so one write serves IPv4 and IPv6.
    // 1883 is stored as the bytes 07 5B.
    memcpy(cfg.remote + 2, &port_n, 2);
    // Without a name the pointer stays null and the length 0 from the memset above; the password
    // is treated the same way.
    if (a.username[0] != 0) {
        cfg.username = reinterpret_cast<const uint8_t *>(a.username);
        cfg.username_len = uint32_t(strlen(a.username));
    }
    if (a.password[0] != 0) {
        cfg.password = reinterpret_cast<const uint8_t *>(a.password);
        cfg.password_len = uint32_t(strlen(a.password));
    }
    // From here on the mode flag is set in every case, so the security mode is always passed to
    // the context.
    if (!sec_given) {
        a.options.sec_mode = 2;
        a.options.flags |= kHasSecMode;
    }
    // Only the value 1 asks for headers; mqtt_message_cb tests for the same value.
    if (a.options.pass_header == 1) a.options.flags |= kHasPassHeader;
    // The socket options live until the connection started.
    zvapi_Net_MQTT_Sock_Opt_t opts[2] = {};
    // On/off switch followed by the time, the layout of the usual linger option.
    int32_t linger_value[2] = {1, linger};
    uint32_t n_opts = 0;
    // The options in use are packed from the front, so sock_options_cnt is right with none, one or
    // both.
    if (linger_given) opts[n_opts++] = {-1, kLinger, linger_value, sizeof linger_value};
    if (g_tcp_delack > 0) {
        MQTT_PRINTF("Settin TCP DEL ACK with value %d\n", int(g_tcp_delack));
        opts[n_opts++] = {-1, kTcpDelAck, &g_tcp_delack, sizeof g_tcp_delack};
    }
    cfg.sock_options_cnt = n_opts;
    cfg.sock_options = n_opts > 0 ? opts : nullptr;
    // Port 8883, the registered port for MQTT over TLS, turns TLS on even without "-s 1".
    if (a.tls == 1 || a.broker_port == 8883) {
        // A file that isn't found leaves its pointer null and the connection is tried without it;
        // nothing is refused at this point.
        cfg.ca_list = Is_SSL_cert_file_exist("ts_sdk_list.bin", SSL_CA_LIST_TYPE) == 0 ? "ts_sdk_list.bin" : nullptr;
        cfg.cert = Is_SSL_cert_file_exist("ts_sdk_crt.bin", SSL_CERTIFICATE_TYPE) == 0 ? "ts_sdk_crt.bin" : nullptr;
        if (a.options.psk_table != nullptr && Is_SSL_cert_file_exist(a.options.psk_table, SSL_PSK_TABLE_TYPE) != 0)
            a.options.psk_table = nullptr;
        zvapi_Net_SSL_Config_t &t = cfg.ssl_cfg;
        t.protocol = 0x33;
        static const uint16_t kCert[8] = {0xC030, 0xC024, 0xC031, 0xC023, 0xC00F, 0xC00E, 0xC030, 0xC024};
        static const uint16_t kPsk[8] = {0x008C, 0x008D, 0x00A8, 0x00A9, 0x00AE, 0x00AF, 0, 0};
        // The cipher list follows the security mode. Any mode other than 1 or 2 leaves it zeroed
        // by the memset above.
        if (a.options.sec_mode == 2) memcpy(t.cipher, kCert, sizeof kCert);
        else if (a.options.sec_mode == 1) memcpy(t.cipher, kPsk, sizeof kPsk);
        t.verify.time_validity = uint8_t(time_valid);
        t.max_frag_len = 4096;
    }
    mqtt_start_connect(app);
    // opts and linger_value live in this function's frame, while cfg stays readable through
    // mqtt_demo_config, so the pointer must not outlast the call.
    cfg.sock_options = nullptr;
    cfg.sock_options_cnt = 0;
    return 0;
}

// The value word after an option, or null when the option is last.
const char *value_after(uint32_t count, zvcli_parameter *params, uint32_t i) {
    return i + 1 < count ? params[i + 1].text : nullptr;
}

// The publish itself (mqtt_publish) is the end of this command.
int32_t mqtt_cli_publish(uint32_t count, zvcli_parameter *params, uint32_t app) {
    App &a = g_apps[app];
    if (a.ctx == 0) {
        print_no_connection();
        return 0;
    }
    // The words after "publish" are counted: "-t a -m hi" makes four and only prints the usage;
    // adding "-q 1" makes six and goes through.
    if (count < 5) {
        MQTT_PRINTF("Usage: [-app <app_id>] publish [-t <topic>] [-m <message>] [-q <QoS>] [-r <state>], MQTT CLI "
                    "Publish command\n");
        return 0;
    }
    // Zeroed memory is an empty string, so a publish without "-m" sends a message of length 0.
    auto *msg = static_cast<char *>(calloc(1, kMsgMax));
    if (msg == nullptr) {
        MQTT_PRINTF("malloc failed while allocating 65535 bytes for the msg\n");
        return 0;
    }
    char topic[MQTT_DEMO_TEXT] = "";
    int32_t qos = 0, retain = 0;
    // -1 means carry on. Any other value ends the loop, skips the publish and is returned, with
    // the buffer still freed at the end.
    int32_t result = -1;
    for (uint32_t i = 0; i < count && result < 0; ++i) {
        const char *w = params[i].text;
        const char *v = value_after(count, params, i);
        if (same(w, "-t")) {
            if (v == nullptr) {
                MQTT_PRINTF("Topic is required to publish\n");
                result = 2;
            } else copy_text(topic, sizeof topic, v);
        } else if (same(w, "-m")) {
            // Takes one word only, unlike the will message: after "-m hello world" the message is
            // "hello" and "world" is skipped.
            if (v != nullptr) copy_text(msg, kMsgMax, v);
        } else if (same(w, "-q")) {
            if (v == nullptr) MQTT_PRINTF("Default QoS will be considered\n");
            else if (params[i + 1].value_valid != 0) qos = params[i + 1].value;
        } else if (same(w, "-r")) {
            if (v == nullptr) {
                MQTT_PRINTF("Retain value is required \n");
                result = 2;
            } else if (params[i + 1].value_valid != 0) {
                retain = params[i + 1].value;
                // Unlike a missing value, which gives 2, a retain value above 1 ends the command
                // with 0.
                if (retain > 1) {
                    MQTT_PRINTF("Value of Retain can not be more than 1\n");
                    result = 0;
                }
            }
        } else continue;
        // Steps over the option's value; the continue above avoids this for words that are no
        // option.
        ++i;
    }
    if (result < 0) {
        MQTT_PRINTF("Published trying...\n");
        uint16_t id = 0;
        // A failed publish is only printed and the command still returns 0. Without "-t" the topic
        // passed is the empty string.
        const int32_t rc = zvapi_Net_MQTT_Publish(a.ctx, reinterpret_cast<const uint8_t *>(topic),
                                                  reinterpret_cast<const uint8_t *>(msg), int32_t(strlen(msg)), qos,
                                                  retain != 0 ? 1 : 0, &id);
        if (rc != 0) {
            MQTT_PRINTF("MQTT Publish Error type %d\n", int(rc));
            MQTT_PRINTF("MQTT Publish Failed\n");
        } else MQTT_PRINTF("Published Successfull Message_id %d\n", int(id));
        result = 0;
    }
    free(msg);
    return result;
}

// "subscribe" and "unsubscribe" (mqtt_cli_unsubscribe); the calls of the
// client interface at its end are mqtt_subscribe and mqtt_unsubscribe.
int32_t mqtt_cli_subscribe(uint32_t count, zvcli_parameter *params, uint32_t app, bool subscribe) {
    App &a = g_apps[app];
    if (a.ctx == 0) {
        print_no_connection();
        return 0;
    }
    // "-t a" is enough to unsubscribe, while subscribing needs at least three words after the
    // command.
    if (count < (subscribe ? 3u : 2u)) {
        MQTT_PRINTF(subscribe ? "Usage: [-app <app_id>] subscribe [-t <topic>] [-q <QoS>],  MQTT CLI Subscribe command\n"
                              : "Usage: [-app <app_id>] subscribe [-t <topic>],  MQTT CLI Un-Subscribe command\n");
        return 0;
    }
    char *topic = nullptr;
    int32_t qos = 0;
    int32_t result = -1;
    for (uint32_t i = 0; i < count && result < 0; ++i) {
        const char *w = params[i].text;
        const char *v = value_after(count, params, i);
        if (same(w, "-t")) {
            if (v == nullptr) {
                MQTT_PRINTF("Topic is required\n");
                result = 2;
                break;
            }
            // A repeated "-t" replaces the earlier topic, so its buffer is released first; on the
            // first pass topic is null and free does nothing.
            free(topic);
            topic = static_cast<char *>(calloc(1, kMsgMax));
            if (topic == nullptr) {
                MQTT_PRINTF("malloc failed while allocating MAX_SUB_LEN bytes for the topic\n");
                result = 0;
                break;
            }
            copy_text(topic, kMsgMax, v);
        } else if (subscribe && same(w, "-q")) {
            if (v == nullptr) MQTT_PRINTF("Default QoS will be considered\n");
            else if (params[i + 1].value_valid != 0) qos = params[i + 1].value;
        } else continue;
        ++i;
    }
    if (result < 0) {
        // topic is still null when no "-t" was given, and the empty string is passed in its place.
        const uint8_t *t = reinterpret_cast<const uint8_t *>(topic != nullptr ? topic : "");
        MQTT_PRINTF(subscribe ? "subscribing...\n" : "Unsubscribing...\n");
        const int32_t rc = subscribe ? zvapi_Net_MQTT_Subscribe(a.ctx, t, qos) : zvapi_Net_MQTT_Unsubscribe(a.ctx, t);
        if (rc != 0) {
            MQTT_PRINTF(subscribe ? "MQTT Subscribe Error type %d\n" : "MQTT Unsubscribe Error type %d\n", int(rc));
            MQTT_PRINTF(subscribe ? "MQTT Subscribe Failed\n" : "MQTT Unsubscribe Failed\n");
        } else MQTT_PRINTF(subscribe ? "Subscribe Successfull\n" : "Unsubscribe Successfull\n");
        result = 0;
    }
    // The paths that left the loop early also end here, with topic either null or still owned.
    free(topic);
    return result;
}

// "disconnect" (reporting as mqtt_disconnect) and "destroy" (mqtt_cli_destroy).
int32_t mqtt_cli_disconnect(uint32_t app, bool destroy) {
    App &a = g_apps[app];
    if (a.ctx == 0) {
        print_no_connection();
        return 1;
    }
    // Disconnecting comes first because it needs the handle. The context is then destroyed
    // whatever the result, and rc is kept for the report.
    const int32_t rc = zvapi_Net_MQTT_Disconnect(a.ctx);
    destroy_context(a);
    if (rc != 0) {
        // The error number is the only difference between the two commands; both return 0 even
        // when the disconnect failed, and 1 only without a context.
        if (!destroy) MQTT_PRINTF("MQTT Disconnect Error type %d\n", int(rc));
        MQTT_PRINTF("MQTT Disconnect Failed\n");
    } else MQTT_PRINTF("Disconnect Successfull\n");
    return 0;
}

int32_t mqtt_cli_deserialize(uint32_t app) {
    App &a = g_apps[app];
    if (a.ctx == 0) {
        print_no_connection();
        return 1;
    }
    // Works once for each message: the flag and the text are cleared below even when parsing
    // fails, so a second "deserialize" prints nothing until another message has come in.
    if (g_deserialize_pending == 1) {  // mqtt_deserialize_publish
        zvapi_Net_MQTT_Topic_t topic{};
        zvapi_Net_MQTT_Publish_Header_t h{};
        const int32_t rc = zvapi_Net_MQTT_Deserialize_Publish_Header(
            a.ctx, reinterpret_cast<const uint8_t *>(g_last_msg), uint32_t(strlen(g_last_msg)), &topic, &h);
        if (rc != 0) MQTT_PRINTF("\n zvapi_Net_MQTT_Deserialize_Publish_Header() returned error");
        else {
            MQTT_PRINTF("\n DUP =%d  Retain = %d  qos =%d  ", int(h.dup), int(h.retained), int(h.qos));
            // The payload is printed by its length, since it needn't be terminated.
            MQTT_PRINTF("\n payload =%.*s  payload_len = %d  id =%d \n ", int(h.payload_len),
                        h.payload != nullptr ? reinterpret_cast<const char *>(h.payload) : "", int(h.payload_len),
                        int(h.msg_id));
        }
        g_deserialize_pending = 0;
        memset(g_last_msg, 0, sizeof g_last_msg);
    }
    return 0;
}

int32_t mqtt_cli_lasterror(uint32_t app) {
    App &a = g_apps[app];
    if (a.ctx == 0) {
        print_no_connection();
        return 1;
    }
    zvapi_Net_MQTT_Error_t e{};
    // Which error is asked for depends on err_selector, as the last "-e" of this application left
    // it.
    if (zvapi_Net_MQTT_Get_Last_Error(a.ctx, a.err_selector, &e, sizeof e) != 0)
        MQTT_PRINTF("MQTT Get Last error Code failed Failed\n");
    else MQTT_PRINTF("The Last error category is %d Last error code is %d", int(e.category), int(e.code));
    return 0;
}

// Application 1 is chosen only when the handle is its own and not also that of application 0; an
// unknown handle counts as application 0. It works during the connect call as well, because the
// handle was stored when the context was created.
uint32_t app_of(zvapi_Net_MQTT_Hdl_t ctx) { return g_apps[1].ctx == ctx && g_apps[0].ctx != ctx ? 1 : 0; }

}  // namespace

extern "C" {

const zvapi_Net_MQTT_Config_t *mqtt_demo_config(uint32_t app_id) { return app_id < 2 ? &g_apps[app_id].cfg : nullptr; }
const char *mqtt_demo_last_message(void) { return g_last_msg; }

void mqtt_connect_cb(zvapi_Net_MQTT_Hdl_t ctx, int32_t reason) {
    const int app = int(app_of(ctx));
    MQTT_PRINTF("REASON = %d\n", int(reason));
    // Reasons 4 to 8 carry the texts of the MQTT CONNACK return codes 1 to 5 in the same order,
    // each raised by 3. Any other non-zero reason is printed as a plain failure.
    switch (reason) {
    case 0: MQTT_PRINTF("App %d : MQTT Connected\n", app); break;
    case 4: MQTT_PRINTF("App %d : MQTT Connection Refused- Unacceptable proocol version\n", app); break;
    case 5: MQTT_PRINTF("App %d : MQTT Connection Refused- Identifier rejected\n", app); break;
    case 6: MQTT_PRINTF("App %d : MQTT Connection Refused- Server unavailable\n", app); break;
    case 7: MQTT_PRINTF("App %d : MQTT Connection Refused- Malformed user name or password\n", app); break;
    case 8: MQTT_PRINTF("App %d : MQTT Connection Refused- Unauthorized client\n", app); break;
    default: MQTT_PRINTF("App %d : MQTT Connection failed\n", app); break;
    }
}

void mqtt_subscribe_cb(zvapi_Net_MQTT_Hdl_t ctx, int32_t reason, const uint8_t *topic) {
    MQTT_PRINTF("App %d : Subscribe Callback: topic %s reason %d\n", int(app_of(ctx)),
                topic != nullptr ? reinterpret_cast<const char *>(topic) : "", int(reason));
}

void mqtt_message_cb(zvapi_Net_MQTT_Hdl_t ctx, int32_t reason, const uint8_t *topic, int32_t topic_len,
                     const uint8_t *msg, int32_t msg_len) {
    const uint32_t app = app_of(ctx);
    memset(g_last_msg, 0, sizeof g_last_msg);
    // A null message or a length of 0 or less counts as empty, which also keeps a negative length
    // from turning into a huge unsigned one.
    uint32_t n = msg != nullptr && msg_len > 0 ? uint32_t(msg_len) : 0;
    // Keeps the last byte for the terminator: of a 1500-byte message, 999 bytes are stored.
    if (n > sizeof g_last_msg - 1) {
        MQTT_PRINTF("App %d : Message of %d bytes cut to %d\n", int(app), int(msg_len), int(sizeof g_last_msg - 1));
        n = sizeof g_last_msg - 1;
    }
    if (n > 0) memcpy(g_last_msg, msg, n);
    // The topic is printed by its length because it needn't be terminated; the message is printed
    // from the terminated copy.
    const int tl = topic != nullptr && topic_len > 0 ? int(topic_len) : 0;
    MQTT_PRINTF("App %d : Message Callback: topic-%.*s  msg-%s  reason %d msg_length %d\n", int(app), tl,
                topic != nullptr ? reinterpret_cast<const char *>(topic) : "", g_last_msg, int(reason), int(msg_len));
    // Only an application that connected with "-header 1" makes the kept message ready for
    // "deserialize".
    if (g_apps[app].options.pass_header == 1) g_deserialize_pending = 1;
}

void mqtt_publish_cb(zvapi_Net_MQTT_Hdl_t ctx, int32_t kind, int32_t qos, uint16_t msg_id) {
    // The numbers are MQTT control packet types: 4 PUBACK, 5 PUBREC, 7 PUBCOMP. Type 6, PUBREL,
    // falls under "INVALID".
    const char *k = kind == 4 ? "PUBACK" : kind == 5 ? "PUBREC" : kind == 7 ? "PUBCOMP" : "INVALID";
    MQTT_PRINTF("App %d : Publish Callback type %s, QOS %d msg Id %d\n", int(app_of(ctx)), k, int(qos), int(msg_id));
}

int32_t mqtt_command(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    // Declared ahead of the first check so that it covers every way out, refused commands
    // included.
    WordsRelease release(count, params);
    // app_id indexes g_apps without a further check in the command functions, so a value above 1
    // has to stop here.
    if (count < 1 || params == nullptr || app_id > 1) return 2;
    const char *cmd = params[0].text;
    const uint32_t n = count - 1;
    // The command functions see only the words after the command name, so their params[0] is the
    // first option.
    zvcli_parameter *rest = params + 1;
    if (same(cmd, "connect")) return mqtt_cli_connect(n, rest, app_id);
    if (same(cmd, "publish")) return mqtt_cli_publish(n, rest, app_id);
    if (same(cmd, "subscribe")) return mqtt_cli_subscribe(n, rest, app_id, true);
    if (same(cmd, "unsubscribe")) return mqtt_cli_subscribe(n, rest, app_id, false);
    if (same(cmd, "disconnect")) return mqtt_cli_disconnect(app_id, false);
    if (same(cmd, "destroy")) return mqtt_cli_disconnect(app_id, true);
    if (same(cmd, "deserialize")) return mqtt_cli_deserialize(app_id);
    if (same(cmd, "lasterror")) return mqtt_cli_lasterror(app_id);
    return 2;
}

}  // extern "C"
