// The "ssl" row: a TLS object per demo application and role, its
// credentials loaded from the store and its connection configured from
// option words; the option parser is shared with "httpc sslconfig".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "multi_app.h"
#include "ssl_demo.h"
#include "ssl_demo_print.h"

using namespace net_ssl;
using multi_app::WordsRelease;
using ssl_demo::same;

namespace {

// These two numbers are passed to SSL_obj_new and, less one, pick the column of g_contexts. Zero
// stays free to mean that no role was recognised.
constexpr int kServer = 1, kClient = 2;
constexpr size_t kDomainMax = 64;
constexpr uint32_t kCiphersMax = 8;
// Longest session name kept, without its terminator; buffers for it need 255 bytes.
constexpr size_t kSessionNameMax = 254;
// These defaults double as "not given": apply_extended sends a lifetime or timer only when it
// differs from them, so typing 86400 or 60 explicitly has the same effect as leaving the option
// out.
constexpr uint32_t kDefaultLifetime = 86400, kDefaultConnTimer = 60;
// Marks a one-byte extended option that was not given. The settings 0 and 1 both have to be sent,
// so neither could serve as the mark; a typed 255 counts as unset.
constexpr uint8_t kUnset8 = 255;

// The column is the role less one, so the server of application 1 is g_contexts[1][0]. An entry
// whose object is 0 is not started, and ssl_start, ssl_stop, ssl_config and ssl_add_cert all
// decide by that.
ssl_demo_context g_contexts[2][2];   // [application][server, client]
bool g_cleared_once = false;

// One row maps a cipher word to its suite number. No row may use number 0, because
// ssl_demo_cipher_number returns 0 for an unknown word.
struct Cipher {
    const char *name;   // after "ZVAPI_NET_"
    uint16_t number;
};

constexpr Cipher kCiphers[] = {
    {"TLS_PSK_WITH_RC4_128_SHA", 0x008A},
    {"TLS_PSK_WITH_3DES_EDE_CBC_SHA", 0x008B},
    {"TLS_PSK_WITH_AES_128_CBC_SHA", 0x008C},
    {"TLS_PSK_WITH_AES_256_CBC_SHA", 0x008D},
    {"TLS_PSK_WITH_AES_128_GCM_SHA256", 0x00A8},
    {"TLS_PSK_WITH_AES_256_GCM_SHA384", 0x00A9},
    {"TLS_PSK_WITH_AES_128_CBC_SHA256", 0x00AE},
    {"TLS_PSK_WITH_AES_256_CBC_SHA384", 0x00AF},
    {"TLS_PSK_WITH_AES_128_CCM_8", 0xC0A8},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D},
    {"TLS_RSA_WITH_AES_256_CBC_SHA256", 0x003D},
    {"TLS_DHE_RSA_WITH_AES_128_CBC_SHA256", 0x0067},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035},
    {"TLS_DHE_RSA_WITH_AES_256_CBC_SHA", 0x0039},
    {"TLS_DHE_RSA_WITH_AES_256_CBC_SHA256", 0x006B},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F},
    {"TLS_DHE_RSA_WITH_AES_128_CBC_SHA", 0x0033},
    {"TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCC15},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCC14},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B},
    {"TLS_ECDH_ECDSA_WITH_AES_256_CBC_SHA", 0xC005},
    {"TLS_DHE_RSA_WITH_AES_128_GCM_SHA256", 0x009E},
    {"TLS_DHE_RSA_WITH_AES_256_GCM_SHA384", 0x009F},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A},
    {"TLS_ECDH_RSA_WITH_AES_128_CBC_SHA", 0xC00E},
    {"TLS_ECDH_RSA_WITH_AES_256_CBC_SHA", 0xC00F},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384", 0xC024},
    {"TLS_ECDH_ECDSA_WITH_AES_128_CBC_SHA256", 0xC025},
    {"TLS_ECDH_ECDSA_WITH_AES_256_CBC_SHA384", 0xC026},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CCM_8", 0xC0AE},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384", 0xC028},
    {"TLS_ECDH_RSA_WITH_AES_128_CBC_SHA256", 0xC029},
    {"TLS_ECDH_RSA_WITH_AES_256_CBC_SHA384", 0xC02A},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C},
    {"TLS_ECDH_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02D},
    {"TLS_ECDH_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02E},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030},
    {"TLS_ECDH_RSA_WITH_AES_128_GCM_SHA256", 0xC031},
    {"TLS_ECDH_RSA_WITH_AES_256_GCM_SHA384", 0xC032},
    {"TLS_RSA_WITH_AES_128_CCM", 0xC09C},
    {"TLS_RSA_WITH_AES_256_CCM", 0xC09D},
    {"TLS_DHE_RSA_WITH_AES_128_CCM", 0xC09E},
    {"TLS_DHE_RSA_WITH_AES_256_CCM", 0xC09F},
    {"TLS_RSA_WITH_AES_128_CCM_8", 0xC0A0},
    {"TLS_RSA_WITH_AES_256_CCM_8", 0xC0A1},
    {"TLS_DHE_RSA_WITH_AES_128_CCM_8", 0xC0A2},
    {"TLS_DHE_RSA_WITH_AES_256_CCM_8", 0xC0A3},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCC13},
    {"TLS_ECDH_ECDSA_WITH_AES_128_CBC_SHA", 0xC004},
};
// Adding or removing a cipher row stops the build until this count is changed with it.
static_assert(sizeof kCiphers / sizeof kCiphers[0] == 57, "57 cipher words");

struct Protocol {
    const char *word;
    uint16_t value;
};
// ssl_protocol_kind lists the same five values in its switch. A protocol added here must be added
// there too, or its kind comes out as 0.
constexpr Protocol kProtocols[] = {
    {"TLS1.0", 0x31}, {"TLS1.1", 0x32}, {"TLS1.2", 0x33}, {"DTLS1.0", 0xEF}, {"DTLS1.2", 0xED},
};

// In ssl_parse_config_args, the options from session to reneg_ext share the default branch, which
// ignores them for a server. A new option without its own case lands there as well.
enum class Opt {
    protocol, time, alert, domain, cipher, max_frag_len, neg_disable, sni, session, lifetime, conn_timer, alert_epoch0,
    secure_reneg, reneg_ext, none
};
constexpr struct {
    const char *name;
    Opt opt;
} kOptions[] = {
    {"protocol", Opt::protocol},
    {"time", Opt::time},
    {"alert", Opt::alert},
    {"domain", Opt::domain},
    {"cipher", Opt::cipher},
    {"max_frag_len", Opt::max_frag_len},
    {"neg_disable", Opt::neg_disable},
    {"sni", Opt::sni},
    {"extcfgsession", Opt::session},
    {"extcfgsesslifetime", Opt::lifetime},
    {"extcfgconntimer", Opt::conn_timer},
    {"extcfgalertwithepoch0", Opt::alert_epoch0},
    {"extcfgenforcesecurereneg", Opt::secure_reneg},
    {"extcfgenablerenegextension", Opt::reneg_ext},
};

// An option is named by the beginning of its word.
Opt option_of(const char *word) {
    // Only the length of the table's name is compared, so "timeout" is taken as "time". The first
    // matching row wins, so a new name that begins with an existing one has to stand before it.
    // "extcfgsession" and "extcfgsesslifetime" part at their eleventh letter and do not clash.
    for (const auto &o : kOptions)
        if (strncmp(word, o.name, strlen(o.name)) == 0) return o.opt;
    return Opt::none;
}

// "1" sets, "0" clears; anything else is refused.
bool flag_value(const char *value, uint8_t *out) {
    // On a refused value *out is left as it was and the caller gives up the whole parse.
    if (same(value, "1")) *out = 1;
    else if (same(value, "0")) *out = 0;
    else {
        SSL_DEMO_PRINTF("ERROR: Invalid option: %s\n", value);
        return false;
    }
    return true;
}

// Reading stops at the first character that is not a digit, and text without leading digits gives
// 0: "12ab" is 12, "0x10" is 0. No error is reported, so callers cannot tell a typed 0 from a
// wrong word.
uint32_t decimal(const char *text) { return uint32_t(strtoul(text, nullptr, 10)); }

// The whole word is compared here, whereas ssl_config settles for the first three characters.
// Callers must rule out 0 before they index with role - 1.
int role_of(const char *word) {
    if (same(word, "server")) return kServer;
    if (same(word, "client")) return kClient;
    return 0;
}

void print_config_usage() { ssl_print_config_ext_usage("\nssl config <server|client>"); }

int32_t ssl_start(uint32_t count, zvcli_parameter *params, uint32_t app) {
    // The words are given back when this object leaves scope, on whichever return is taken. That
    // is why the messages further down can still print params[0].text.
    WordsRelease release(count, params);
    if (count < 1) {
        SSL_DEMO_PRINTF("\nUsage: ssl [-app <app_id>] start <server|client>\n");
        return 1;
    }
    // The wipe belongs to the first start only. Repeating it would zero the handles of a role
    // already running, for example the server's when the client is started after it.
    if (!g_cleared_once) {
        g_cleared_once = true;
        memset(g_contexts[app], 0, sizeof g_contexts[app]);
    }
    const int role = role_of(params[0].text);
    if (role == 0) {
        SSL_DEMO_PRINTF("\nUsage: ssl [-app <app_id>] start <server|client>\n");
        return 1;
    }
    ssl_demo_context &c = g_contexts[app][role - 1];
    // Each application and role holds one object. Going on here would overwrite the handle that
    // ssl_stop needs to free the old one.
    if (c.object != 0) {
        SSL_DEMO_PRINTF("ERROR: one SSL context only!\r\n");
        return 1;
    }
    SSL_DEMO_PRINTF("\nUsage: zvapi_Net_SSL_Obj_New\n");
    // The SNI name is a heap block reached only through the configuration, so it has to be freed
    // before the memset below erases the pointer.
    ssl_demo_config_release(&c.config);
    memset(&c, 0, sizeof c);
    c.role = uint8_t(role);
    c.object = SSL_obj_new(role);
    if (c.object == 0) {
        SSL_DEMO_PRINTF("ERROR: Unable to create SSL context\r\n");
        return 1;
    }
    memset(&c.config, 0, sizeof c.config);
    SSL_DEMO_PRINTF("SSL %s started\r\n", params[0].text);
    return 0;
}

// Undoes ssl_start and ssl_config in reverse: the connection is shut down first, then the object
// it was made from is freed, then the SNI name. Both handles return to 0, which lets a later
// ssl_start pass its check.
int32_t ssl_stop(uint32_t count, zvcli_parameter *params, uint32_t app) {
    WordsRelease release(count, params);
    // params[0] is read only when there is at least one word; a missing word and an unknown one
    // both end in the usage text.
    const int role = count < 1 ? 0 : role_of(params[0].text);
    if (role == 0) {
        SSL_DEMO_PRINTF("\nUsage: ssl [-app <app_id>] stop <server|client>\n");
        return 1;
    }
    ssl_demo_context &c = g_contexts[app][role - 1];
    if (c.object == 0 || c.role != role) {
        SSL_DEMO_PRINTF("ERROR: SSL %s not started\r\n", params[0].text);
        return 1;
    }
    if (c.connection != 0) {
        SSL_shutdown(c.connection);
        c.connection = 0;
    }
    SSL_obj_free(c.object);
    c.object = 0;
    ssl_demo_config_release(&c.config);
    SSL_DEMO_PRINTF("SSL %s stopped\r\n", params[0].text);
    return 0;
}

// Holds the extended options between parsing and applying. They have no place in the stored
// configuration, so they last for one ssl_config call, and each field starts at the value that
// means "not given".
struct Extended {
    char session[kSessionNameMax + 1] = {};
    uint32_t lifetime = kDefaultLifetime;
    uint32_t conn_timer = kDefaultConnTimer;
    uint8_t alert_epoch0 = kUnset8;
    uint8_t secure_reneg = kUnset8;
    uint8_t reneg_ext = kUnset8;
};

// The extended options given, in their order, on a new connection; false
// after the first refused one (printed).
bool apply_extended(uint32_t con, const Extended &x) {
    // Each row carries the option number, whether it was given, where its value lies and how many
    // bytes it has. The pointers lead into x, which outlives the loop. The session name is passed
    // with its length, not counting the terminator, so "abc" goes with size 3.
    struct {
        int number;
        bool given;
        const void *value;
        uint32_t size;
        const char *fail;
    } const steps[] = {
        {0, x.session[0] != 0, x.session, uint32_t(strlen(x.session)),
         "ERROR: SSL ExtendConfig-SessionName configure failed (%d)\n"},
        {1, x.lifetime != kDefaultLifetime, &x.lifetime, 4, "ERROR: SSL ExtendConfig-lifetime configure failed (%d)\n"},
        {2, x.conn_timer != kDefaultConnTimer, &x.conn_timer, 4,
         "ERROR: SSL ExtendConfig-Connection Timeout configure failed (%d)\n"},
        {8, x.alert_epoch0 != kUnset8, &x.alert_epoch0, 1,
         "ERROR: SSL ExtendConfig- Config DTLS to handle alert with invalid epoch failed (%d)\n"},
        {10, x.secure_reneg != kUnset8, &x.secure_reneg, 1,
         "ERROR: SSL ExtendConfig- Enforce server secure renegotiation failed (%d)\n"},
        {11, x.reneg_ext != kUnset8, &x.reneg_ext, 1,
         "ERROR: SSL ExtendConfig- Enable Renegotiation_Info extension failed (%d)\n"},
    };
    for (const auto &s : steps) {
        // An option left at its default is not sent, so the TLS layer's own setting stays in
        // force.
        if (!s.given) continue;
        const int rc = SSL_Set_Extended_Option(con, s.number, s.value, s.size);
        if (rc < 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            // The format comes from the table, hence the silenced warning. Every fail text must
            // keep exactly one %d, for rc.
            SSL_DEMO_PRINTF(s.fail, rc);
#pragma GCC diagnostic pop
            // Options set before the refused one stay set on the connection; nothing is rolled
            // back.
            return false;
        }
    }
    return true;
}

// Parses the words into the stored configuration, creates the connection on the first accepted
// call, and hands the configuration to SSL_configure. Later calls reuse the connection, so they
// can change ordinary settings but not the TLS or DTLS kind, and extended options given then are
// parsed but not applied.
int32_t ssl_config(uint32_t count, zvcli_parameter *params, uint32_t app) {
    WordsRelease release(count, params);
    if (count < 1) {
        print_config_usage();
        return 1;
    }
    // The role is told by its first three characters here.
    const char *word = params[0].text;
    // "serv" or "clientX" is accepted here, though ssl_start would refuse both.
    int role = 0;
    if (strncmp(word, "ser", 3) == 0) role = kServer;
    else if (strncmp(word, "cli", 3) == 0) role = kClient;
    if (role == 0) {
        print_config_usage();
        return 1;
    }
    ssl_demo_context &c = g_contexts[app][role - 1];
    if (c.object == 0) {
        SSL_DEMO_PRINTF("ERROR: SSL %s not started\n", word);
        return 1;
    }
    // The flag stays 0 on each refusal up to the point where the words are accepted, because the
    // parser has by then replaced the old settings.
    c.config_valid = 0;
    // The parser zeroes the configuration, so the old protocol has to be saved before it runs.
    const uint16_t before = c.config.protocol;
    Extended x;
    // The role word is skipped, leaving the option words. Whatever is kept from them is copied, so
    // the configuration holds no pointer into words that are released on return.
    if (ssl_parse_config_args(count - 1, params + 1, &c.config, role == kServer, x.session, &x.lifetime, &x.conn_timer,
                              &x.alert_epoch0, &x.secure_reneg, &x.reneg_ext) != 0) {
        // The connection keeps its protocol: a refused configuration does
        // not make the next one a change of kind.
        if (c.connection != 0) c.config.protocol = before;
        return 1;
    }
    // The kind was fixed when the connection was created. From TLS1.2 (0x33), TLS1.0 (0x31) is
    // accepted because both are TLS, while DTLS1.2 (0xED) is refused and 0x33 is put back.
    if (c.connection != 0) {
        // A configuration naming no protocol keeps the connection's kind.
        if (c.config.protocol != 0 && ssl_protocol_kind(c.config.protocol) != ssl_protocol_kind(before)) {
            SSL_DEMO_PRINTF("ERROR: Trying to switch between TLS to DTLS or vice versa!\r\n");
            SSL_DEMO_PRINTF("ERROR: Stop current SSL session and start new session with new Protocol.\r\n");
            c.config.protocol = before;
            print_config_usage();
            return 1;
        }
        if (c.config.protocol == 0) c.config.protocol = before;
    } else {
        c.connection = SSL_con_new(c.object, ssl_protocol_kind(c.config.protocol));
        if (c.connection == 0) {
            SSL_DEMO_PRINTF("ERROR: SSL configure failed (Unable to create SSL context)\r\n");
            return 1;
        }
        // Extended options go onto the new connection before SSL_configure is called on it.
        if (!apply_extended(c.connection, x)) return 1;
    }
    // Set before SSL_configure, so 1 says that the words were accepted, not that the TLS layer
    // took them.
    c.config_valid = 1;
    const int rc = SSL_configure(c.connection, &c.config);
    if (rc < 0) {
        SSL_DEMO_PRINTF("ERROR: SSL configure failed (%d)\n", rc);
        return 1;
    }
    SSL_DEMO_PRINTF("SSL %s configuration changed\n", word);
    return 0;
}

void print_cert_usage() {
    SSL_DEMO_PRINTF("\nUsage: ssl cert <server|client> <cert|ca_list|psk_table|di_cert> <name> \r\n This adds a "
                    "certificate or CA list to either SSL server or client. \r\n      where <name> = name of file to "
                    "load from FLASH. A default certificate or CA list will be added if <name> is omitted.\r\n");
}

int32_t ssl_add_cert(uint32_t count, zvcli_parameter *params, uint32_t app) {
    WordsRelease release(count, params);
    // Fewer than two words are treated like an unknown role, which guarantees that params[1]
    // exists below.
    const int role = count < 2 ? 0 : role_of(params[0].text);
    if (role == 0) {
        print_cert_usage();
        return 1;
    }
    const ssl_demo_context &c = g_contexts[app][role - 1];
    if (c.object == 0) {
        SSL_DEMO_PRINTF(role == kServer ? "ERROR: SSL server not started\r\n" : "ERROR: SSL client not started\r\n");
        return 1;
    }
    // Zero stands for an unrecognised kind. The count test further down also guards the read of
    // params[2].
    int kind = 0;
    if (same(params[1].text, "cert")) kind = SSL_CERTIFICATE_TYPE;
    else if (same(params[1].text, "ca_list")) kind = SSL_CA_LIST_TYPE;
    else if (same(params[1].text, "psk_table")) kind = SSL_PSK_TABLE_TYPE;
    else if (same(params[1].text, "di_cert")) kind = SSL_DI_CERT_TYPE;
    if (kind == 0 || count < 3) {
        print_cert_usage();
        return 1;
    }
    const char *name = params[2].text;
    // The TLS layer loads certificates, CA lists and PSK tables; a
    // device-identity certificate is not loadable into an object here.
    if (kind == SSL_DI_CERT_TYPE || SSL_cert_load(c.object, kind, name) < 0) {
        SSL_DEMO_PRINTF("ERROR: Unable to load %s from FLASH\r\n", name);
        return 1;
    }
    SSL_DEMO_PRINTF("%s loaded from FLASH\r\n", name);
    return 0;
}

}  // namespace

// Gives other sources access to the same static entry the commands work on. The pointer stays
// valid for the life of the program, but the entry may be unstarted, so its object has to be
// checked. An application above 1 or an unknown role gives nullptr.
ssl_demo_context *ssl_demo_context_of(uint32_t app_id, int role) {
    if (app_id > 1 || (role != kServer && role != kClient)) return nullptr;
    return &g_contexts[app_id][role - 1];
}

// Zero means no kind, both for an unknown value and for a configuration that named no protocol;
// ssl_config therefore tests for protocol 0 before it compares kinds.
int ssl_protocol_kind(uint16_t protocol) {
    switch (protocol) {
    case 0x31: case 0x32: case 0x33: return SSL_TLS_PROTOCOL;
    case 0xED: case 0xEF: return SSL_DTLS_PROTOCOL;
    default: return 0;
    }
}

uint16_t ssl_demo_cipher_number(const char *word) {
    static constexpr char kPrefix[] = "ZVAPI_NET_";
    // sizeof counts the terminator, so 10 characters are compared and then skipped.
    if (word == nullptr || strncmp(word, kPrefix, sizeof kPrefix - 1) != 0) return 0;
    // The rest must match in full, since several names begin with another:
    // "ZVAPI_NET_TLS_RSA_WITH_AES_128_CBC_SHA" gives 0x002F, and the same word ending in SHA256
    // gives 0x003C.
    for (const Cipher &c : kCiphers)
        if (strcmp(word + sizeof kPrefix - 1, c.name) == 0) return c.number;
    return 0;
}

// Frees the SNI name and clears pointer and size, so a second call does no harm. The name must
// have come from malloc, as it does in ssl_parse_config_args.
void ssl_demo_config_release(zvapi_Net_SSL_Config_t *cfg) {
    if (cfg == nullptr) return;
    free(const_cast<char *>(cfg->sni_name));
    cfg->sni_name = nullptr;
    cfg->sni_name_size = 0;
}

// Reads option and value pairs into cfg and returns 0, or 1 at the first refused word, leaving in
// cfg what was read so far. On entry cfg must be zeroed or hold an earlier result, because its SNI
// pointer is freed first. The extended outputs may be null and are written only when their option
// appears, so the caller sets their defaults.
int ssl_parse_config_args(uint32_t count, zvcli_parameter *params, zvapi_Net_SSL_Config_t *cfg, int is_server,
                          char *session_name, uint32_t *lifetime, uint32_t *conn_timer, uint8_t *alert_epoch0,
                          uint8_t *enforce_secure_reneg, uint8_t *enable_reneg_ext) {
    if (cfg == nullptr) return 1;
    ssl_demo_config_release(cfg);   // a configuration replaced releases its SNI name
    memset(cfg, 0, sizeof *cfg);
    uint32_t ciphers = 0;
    uint32_t i = 0;
    while (i < count) {
        const char *word = params[i].text != nullptr ? params[i].text : "";
        // A last word without a partner is refused before it is looked up, so this also catches an
        // unknown word at the end.
        if (i + 1 == count) {
            SSL_DEMO_PRINTF("What is value of %s?\n", word);
            return 1;
        }
        const Opt opt = option_of(word);
        if (opt == Opt::none) {
            // An unknown word is passed over alone, and the word after it is tried as an option.
            // "foo protocol TLS1.2" therefore still sets the protocol, while "foo TLS1.2" ends in
            // the question about a missing value.
            ++i;
            continue;
        }
        const char *value = params[i + 1].text != nullptr ? params[i + 1].text : "";
        i += 2;
        switch (opt) {
        case Opt::protocol: {
            // The warning does not stop the parse: the version is stored for a server too.
            if (is_server)
                SSL_DEMO_PRINTF("Warning: Server uses only protocol type (DTLS/TLS) and ignores version (1.1, 1.2, ...).\n");
            bool known = false;
            for (const Protocol &p : kProtocols)
                if (same(value, p.word)) {
                    cfg->protocol = p.value;
                    known = true;
                }
            if (!known) {
                SSL_DEMO_PRINTF("ERROR: Invalid protocol: %s\n", value);
                return 1;
            }
            break;
        }
        case Opt::time:
            if (!flag_value(value, &cfg->verify.time_validity)) return 1;
            break;
        case Opt::alert:
            if (!flag_value(value, &cfg->verify.send_alert)) return 1;
            break;
        case Opt::domain:
            if (same(value, "0")) {
                cfg->verify.domain = 0;
                cfg->verify.match_name[0] = 0;
                break;
            }
            cfg->verify.domain = 1;
            // The terminator is copied as well, so 63 characters are the longest name accepted.
            if (strlen(value) >= kDomainMax) {
                SSL_DEMO_PRINTF("ERROR: %s too long (max %d chars)\n", value, int(kDomainMax));
                return 1;
            }
            memcpy(cfg->verify.match_name, value, strlen(value) + 1);
            break;
        case Opt::cipher: {
            // The limit is checked before the word is looked up, so after eight accepted ciphers
            // even an unknown one is refused. Until then unknown words use up no place: one bad
            // word and eight good ones fit, provided the bad one does not come last.
            if (ciphers >= kCiphersMax) {
                SSL_DEMO_PRINTF("ERROR: Too many cipher options %d (max %d)\r\n", int(ciphers + 1), int(kCiphersMax));
                return 1;
            }
            const uint16_t n = ssl_demo_cipher_number(value);
            if (n == 0) SSL_DEMO_PRINTF("Warning: Ignoring invalid cipher: %s\n", value);
            else cfg->cipher[ciphers++] = n;
            break;
        }
        // The number is cut to 16 bits without a message, so 65536 becomes 0.
        case Opt::max_frag_len: cfg->max_frag_len = uint16_t(decimal(value)); break;
        case Opt::neg_disable: cfg->max_frag_len_neg_disable = uint16_t(decimal(value)); break;
        case Opt::sni: {
            if (is_server) {
                SSL_DEMO_PRINTF("Warning: ignoring SNI option, this only valid for clients\n");
                break;
            }
            // A repeated sni option replaces the earlier name, which would leak if it were not
            // freed here.
            ssl_demo_config_release(cfg);
            // The length is capped at 65535 so that it fits the 16-bit size field. The copy has no
            // terminator; readers must go by sni_name_size. An empty value still gets a one-byte
            // block, since malloc(0) may return null and would look like a failure.
            const size_t n = strnlen(value, 0xFFFF);
            char *name = static_cast<char *>(malloc(n > 0 ? n : 1));
            if (name == nullptr) {
                SSL_DEMO_PRINTF("Error: unable to allocate memory for password\n");
                return 1;
            }
            memcpy(name, value, n);
            cfg->sni_name = name;
            cfg->sni_name_size = uint16_t(n);
            break;
        }
        default:
            // The value was already consumed with its option, so a server skips the pair and
            // parsing goes on with the next option. The same warning text serves all six extended
            // options.
            if (is_server) {
                SSL_DEMO_PRINTF("Warning: ignoring extcfgsession option, this only valid for clients\n");
                break;
            }
            switch (opt) {
            case Opt::session:
                if (session_name != nullptr) {
                    // A longer name is cut to 254 characters without a message, and the terminator
                    // then takes byte 255 of the caller's buffer.
                    const size_t n = strnlen(value, kSessionNameMax);
                    memcpy(session_name, value, n);
                    session_name[n] = 0;
                }
                break;
            case Opt::lifetime: if (lifetime != nullptr) *lifetime = decimal(value); break;
            case Opt::conn_timer: if (conn_timer != nullptr) *conn_timer = decimal(value); break;
            // The number is cut to 8 bits, so 256 arrives as 0.
            case Opt::alert_epoch0: if (alert_epoch0 != nullptr) *alert_epoch0 = uint8_t(decimal(value)); break;
            case Opt::secure_reneg:
                if (enforce_secure_reneg != nullptr) *enforce_secure_reneg = uint8_t(decimal(value));
                break;
            case Opt::reneg_ext: if (enable_reneg_ext != nullptr) *enable_reneg_ext = uint8_t(decimal(value)); break;
            default: break;
            }
        }
    }
    return 0;
}

// For callers that have no use for the extended options: these words are still recognised and
// consumed with their values, but the values are dropped.
int ssl_parse_config_args_basic(uint32_t count, zvcli_parameter *params, zvapi_Net_SSL_Config_t *cfg, int is_server) {
    return ssl_parse_config_args(count, params, cfg, is_server, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The head is printed before the common options and the tail after them, which lets the two usage
// texts below share one list.
void ssl_print_config_usage(const char *head, const char *tail) {
    SSL_DEMO_PRINTF("\n%s [protocol <protocol>] [time 0|1] [domain 0|<name>] [alert 0|1] [cipher <cipher>] "
                    "[max_frag_len <bytes>] [neg_disable 0|1] [sni <name>] %s\n\n",
                    head, tail);
}

void ssl_print_config_where(void) {
    SSL_DEMO_PRINTF("\n   where:\n");
    SSL_DEMO_PRINTF("   protocol <protocol> = select protocol: TLS1.0, TLS1.1, TLS1.2, DTLS1.0, DTLS1.2\n\n");
    SSL_DEMO_PRINTF("   time 0|1            = disable|enable certificate time validation (optional)\n\n");
    SSL_DEMO_PRINTF("   domain 0|<name>     = disable|enable validation of peer's domain name against <name>\n\n");
    SSL_DEMO_PRINTF("   alert 0|1           = disable|enable sending of SSL alert if certificate validation fails.\n\n");
    SSL_DEMO_PRINTF("   cipher <cipher>     = select <cipher> (enum name) suite to use, can be repeated 8 times "
                    "(optional)\n\n");
    SSL_DEMO_PRINTF("   max_frag_len <bytes>= max fragment length in bytes\n\n");
    SSL_DEMO_PRINTF("   neg_disable 0|1     = disable maximum fragment length negotiation\n\n");
    SSL_DEMO_PRINTF("   sni sni_Name   = configure name for server name indication (SNI)\n\n");
}

void ssl_print_config_ext_usage(const char *head) {
    ssl_print_config_usage(head, "[extcfgsession <name>] [extcfgsesslifetime <lifetime>]");
    ssl_print_config_where();
    SSL_DEMO_PRINTF("   extcfgsession      session_Name     = configure session name\n\n");
    SSL_DEMO_PRINTF("   extcfgsesslifetime session_lifetime = configure session lifetime\n\n");
    SSL_DEMO_PRINTF("   extcfgconntimer    connect_timeout  = configure connection timer\n\n");
    SSL_DEMO_PRINTF("   extcfgalertwithepoch0        handle_alert_with_epoch0  = After handshake done, DTLS whether "
                    "handle alert if epoch is 0\n\n");
    SSL_DEMO_PRINTF("   extcfgenforcesecurereneg     enforce_secure_reneg      = whether enforce server to must "
                    "support secure renegotiation\n\n");
    SSL_DEMO_PRINTF("   extcfgenablerenegextension   enable_reneg_extension    = whether enable using of "
                    "renegotiation_info extension in stead of SCSV\n\n");
}

void ssl_print_sslconfig_usage(const char *head) {
    ssl_print_config_usage(head, "");
    ssl_print_config_where();
}

// Picks the handler by the first word and passes on the rest. It returns 2 when the call or the
// subcommand is not recognised, otherwise the handler's 0 or 1. The application number is checked
// here because the handlers index g_contexts with it unchecked.
extern "C" int32_t ssl_command(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    if (count < 1 || params == nullptr || app_id > 1) {
        WordsRelease release(count, params);
        return 2;
    }
    using Fn = int32_t (*)(uint32_t, zvcli_parameter *, uint32_t);
    Fn fn = nullptr;
    if (same(params[0].text, "start")) fn = ssl_start;
    else if (same(params[0].text, "stop")) fn = ssl_stop;
    else if (same(params[0].text, "config")) fn = ssl_config;
    else if (same(params[0].text, "cert")) fn = ssl_add_cert;
    // The first word is freed only after the comparisons that read it. The handler releases just
    // the words passed to it, so this one has to be dealt with here.
    free(params[0].text);
    params[0].text = nullptr;
    if (fn == nullptr) {
        // With no handler to take them over, the remaining words are released here.
        WordsRelease release(count - 1, params + 1);
        return 2;
    }
    return fn(count - 1, params + 1, app_id);
}
