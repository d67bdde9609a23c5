// The "coap" row's commands: sessions, connections (UDP, DTLS with
// credentials prepared from flash files, NIDD), messages and their header
// fields, and sending with the first block of a block-wise upload.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "coap_demo_state.h"
#include "dss_netapp.h"
#include "multi_app.h"
#include "net_ssl.h"
#include "net_text.h"
#include "socket.h"
#include "zvapi_fs.h"

namespace coap_demo {

// One slot for each app id, shared by the console commands and the callbacks that run on the
// "coap" task. Commands change a slot's fields under AppLock. coap_command refuses an id of
// COAP_DEMO_APPS or more before a command indexes this array.
AppState g_apps[COAP_DEMO_APPS];
// The message id of the last send_message with "-m", one cell for each app. The address of the
// cell goes into the send parameters, so it lies in static storage and remains valid after the
// command has returned.
uint16_t g_msg_id_cells[COAP_DEMO_APPS];

namespace {

// The mutexes are made on first use, and g_lock_ready tells which of them exist. g_lock_setup
// guards that making, so two tasks that meet on a new app id do not both initialise its mutex.
zvrt_mutex g_locks[COAP_DEMO_APPS];
bool g_lock_ready[COAP_DEMO_APPS];
zvrt_mutex g_lock_setup;
bool g_lock_setup_ready;

// Returns the app's mutex unlocked, making it first when needed. The id must already be checked,
// since it indexes both arrays here.
zvrt_mutex *lock_of(uint32_t app) {
    if (!g_lock_setup_ready) {
        // The first command of the demo runs before any callback can.
        zvrt_mutex_init(&g_lock_setup);
        g_lock_setup_ready = true;
    }
    zvrt_mutex_lock(&g_lock_setup);
    if (!g_lock_ready[app]) {
        zvrt_mutex_init(&g_locks[app]);
        g_lock_ready[app] = true;
    }
    // The setup lock goes back before AppLock waits for the app's own mutex. A task that waits for
    // one app therefore does not hold up tasks working on another.
    zvrt_mutex_unlock(&g_lock_setup);
    return &g_locks[app];
}

}  // namespace

// Holds the app's mutex for the life of the object. The code here opens short inner scopes with it
// and does not take it twice for one app; helpers called with it held, such as reset_block_state,
// take no lock themselves.
AppLock::AppLock(uint32_t app) : mutex_(lock_of(app)) { zvrt_mutex_lock(mutex_); }
AppLock::~AppLock() { zvrt_mutex_unlock(mutex_); }

// Zeroes the state from uri_path to the end of the struct, while fields declared before uri_path
// keep their values. The order of the fields in AppState therefore decides what a reset loses, and
// a new field must be placed with that in mind. The caller holds the app's lock.
void reset_block_state(AppState &a) {
    const size_t from = offsetof(AppState, uri_path);
    memset(reinterpret_cast<uint8_t *>(&a) + from, 0, sizeof a - from);
}

}  // namespace coap_demo

using namespace coap_demo;
using multi_app::WordsRelease;

namespace {

// Size of each name buffer with its ending zero, so a name has at most 63 characters.
constexpr uint32_t kNameSize = 64;
const char kCertPem[] = "/datatx/ssl/client-cert.pem";
const char kKeyPem[] = "/datatx/ssl/client-key.pem";
const char kPskFile[] = "/datatx/ssl/1234_server.psk";
// The name under which the converted certificate and key are stored, and also the name the
// connection is given. Both uses must take this same constant, or the connection would look for a
// file that was not written.
const char kCertName[] = "client-cert.bin";
// The CA list that vouches for a server in certificate mode: the one the
// HTTP client's "https://" connections load, stored by the credential
// commands. A connection without it trusts no server.
const char kCaListName[] = "ca_list.bin";
// Used twice in the same way as kCertName: for storing the converted table and for naming it to
// the connection.
const char kPskName[] = "1234_psk.bin";

// The first text may be null and then matches nothing, so a word past the end can be compared
// directly. The second must be a real string.
bool same(const char *a, const char *b) { return a != nullptr && strcmp(a, b) == 0; }

// The words of one subcommand.
struct Words {
    // The accessors below check their index against this count and answer false, null or 0 past
    // it. An option loop can therefore ask about word i + 1 without a check of its own, even when
    // the option is the last word.
    uint32_t count;
    // Borrowed from the caller of coap_command. The texts are not copied, so what must outlive the
    // command has to be copied out.
    zvcli_parameter *p;
    bool has(uint32_t i) const { return i < count; }
    const char *text(uint32_t i) const { return i < count ? p[i].text : nullptr; }
    // True only when the console read the word as a number. value() does not look at that flag, so
    // code that needs a real number asks here first, which also tells a given 0 from a missing
    // word.
    bool numeric(uint32_t i) const { return i < count && p[i].value_valid != 0; }
    int32_t value(uint32_t i) const { return i < count ? p[i].value : 0; }
};

// The four credential names a connection takes: the certificate and its
// CA list, the PSK table; the fourth is not used.
struct CredentialNames {
    char *cert;
    // The CA list's name, set in certificate mode together with cert; psk is set in PSK mode
    // instead. Names that do not belong to the mode stay null.
    char *second;
    char *psk;
    char *fourth;
};

// Leaves the struct empty after freeing, so a second call only frees null pointers. The fourth
// name is not freed because nothing here sets it.
void release_names(CredentialNames &n) {
    coap_free(n.cert);
    coap_free(n.second);
    coap_free(n.psk);
    n = CredentialNames{};
}

// Returns a zero-terminated copy that the caller gives back with coap_free, or null when memory is
// short. The buffer is zeroed and strncpy stops one byte before its end, so a text that is too
// long is cut but still terminated.
char *new_name(const char *text) {
    auto *name = static_cast<char *>(coap_malloc(kNameSize));
    if (name == nullptr) return nullptr;
    memset(name, 0, kNameSize);
    strncpy(name, text, kNameSize - 1);
    return name;
}

}  // namespace

extern "C" {

void *coap_malloc(uint32_t size) { return malloc(size); }
void coap_free(void *ptr) { free(ptr); }

// For callers that do not hold the app's lock, since it takes the lock itself. An id out of range
// is ignored.
void coap_reset_block_state(uint32_t app_id) {
    if (app_id >= COAP_DEMO_APPS) return;
    AppLock held(app_id);
    reset_block_state(g_apps[app_id]);
}

// Finds the app a session handle belongs to by searching the slots, or gives -1. A handle of 0 is
// excluded explicitly, because unused slots also hold 0 and would otherwise match.
int32_t get_appid(zvapi_Coap_Session_Hdl_t session) {
    for (uint32_t i = 0; i < COAP_DEMO_APPS; ++i)
        if (session != 0 && g_apps[i].session == session) return int32_t(i);
    return -1;
}

void Coap_Event_Callback(zvapi_Coap_Session_Hdl_t, uint32_t, int32_t, void *) {
    COAP_PRINTF("Coap_Event_Callback called\n");
}

// Reads a whole file into a new buffer. On 0 the caller owns *buffer and gives it back with
// free(); on -1 both outputs are left as they were and there is nothing to free.
int32_t coap_read_efs_file(const char *path, uint8_t **buffer, uint32_t *length) {
    int32_t fd = -1;
    if (zvapi_FS_Open(path, ZVAPI_FS_O_RDONLY, &fd) != ZVAPI_FS_OK) {
        COAP_PRINTF("COAP_LOG : Opening EFS file %s failed\n", path);
        return -1;
    }
    efs_stat_info st{};
    if (zvapi_FS_Stat_With_Handle(fd, &st) != ZVAPI_FS_OK) {
        COAP_PRINTF("COAP_LOG : Reading EFS file %s failed\n", path);
        zvapi_FS_Close(fd);
        return -1;
    }
    // The four extra bytes stay zero, so text such as PEM is terminated in memory. They are not
    // counted in the length: a 100-byte file gets a 104-byte buffer and a length of 100.
    auto *buf = static_cast<uint8_t *>(calloc(1, size_t(st.st_size) + 4));
    if (buf == nullptr) {
        COAP_PRINTF("COAP_LOG : calloc failed \n");
        zvapi_FS_Close(fd);
        return -1;
    }
    int32_t got = 0;
    zvapi_FS_Read(fd, buf, st.st_size, &got);
    zvapi_FS_Close(fd);
    // The result of the read is judged by the byte count alone, so an empty file is an error too.
    if (got <= 0) {
        free(buf);
        COAP_PRINTF("COAP_LOG : Reading EFS file error\n");
        return -1;
    }
    *buffer = buf;
    *length = st.st_size;
    return 0;
}

// Reads the client certificate and its key from their fixed paths, converts them and stores both
// under one name. It returns 0, -1 for a refused argument or an unreadable file, or the store's
// own error code.
int32_t coap_ssl_check_and_store_certs(int kind, const char *name) {
    if (name == nullptr) {
        COAP_PRINTF(" coap_ssl_check_and_store_certs : returned ZVAPI_ERROR : file_name == NULL \n");
        return -1;
    }
    if (kind != net_ssl::SSL_CERTIFICATE_TYPE) {
        COAP_PRINTF("coap_ssl_check_and_store_certs : type != ZVAPI_NET_SSL_CERTIFICATE_E\n ");
        return -1;
    }
    uint8_t *cert = nullptr, *key = nullptr;
    uint32_t cert_len = 0, key_len = 0;
    if (coap_read_efs_file(kCertPem, &cert, &cert_len) != 0) {
        COAP_PRINTF(" coap_ssl_check_and_store_certs : TS_CLIENT_CERT_PEM != ZVAPI_OK\n");
        return -1;
    }
    if (coap_read_efs_file(kKeyPem, &key, &key_len) != 0) {
        COAP_PRINTF(" coap_ssl_check_and_store_certs : TS_CLIENT_CERT_KEY_PEM != ZVAPI_OK\n");
        // The certificate is already in memory when the key turns out to be unreadable, so it has
        // to be freed on this path.
        free(cert);
        return -1;
    }
    // The record only points at the two buffers, so they are freed after the conversion and not
    // before.
    net_ssl::zvapi_Net_SSL_Cert_Info_t info{};
    info.type = uint8_t(net_ssl::SSL_CERTIFICATE_TYPE);
    info.info.cert.cert_Buf = cert;
    info.info.cert.cert_Size = cert_len;
    info.info.cert.key_Buf = key;
    info.info.cert.key_Size = key_len;
    const int rc = net_ssl::SSL_cert_convert_and_store(&info, name);
    // The key is a secret: its copy is wiped before it goes back.
    memset(key, 0, key_len);
    free(cert);
    free(key);
    if (rc == 0) {
        COAP_PRINTF("coap_ssl_check_and_store_certs : Loaded Cert and Key successfully\n");
        return 0;
    }
    COAP_PRINTF("coap_ssl_check_and_store_certs : Failed to store %s : %d\n", name, rc);
    return rc;
}

}  // extern "C"

// Prepares the TLS settings and credential names for one security mode and stores the credentials
// that mode needs. On 0 the caller owns the names and must call release_names; on an error they
// are already released, so the caller can simply return. A mode that is neither certificate nor
// PSK gets the common settings and no names.
int32_t coap_configure_ssl(uint8_t mode, net_ssl::zvapi_Net_SSL_Config_t *cfg, CredentialNames *names) {
    if (cfg == nullptr || names == nullptr) {
        COAP_PRINTF(" coap_configure_ssl :returned ZVAPI_ERROR : reason cfg == NULL || ssl_cfg == NULL\n");
        return -1;
    }
    memset(cfg, 0, sizeof *cfg);
    *names = CredentialNames{};
    cfg->protocol = 0xED;
    cfg->verify.domain = 0;
    cfg->verify.time_validity = 1;
    cfg->verify.send_alert = 1;
    cfg->max_frag_len = 2048;
    // Both lists are copied over the start of cfg->cipher as raw bytes, so that array must hold at
    // least eight 16-bit entries. The PSK list has seven, and the entry after it stays 0 from the
    // memset above.
    static const uint16_t kCert[8] = {0xC0AE, 0xC030, 0xC024, 0xC031, 0xC023, 0xC00F, 0xC030, 0xC024};
    static const uint16_t kPsk[7] = {0xC0A8, 0x008C, 0x008D, 0x00A8, 0x00A9, 0x00AE, 0x00AF};
    if (mode == COAP_SEC_CERTIFICATE) {
        memcpy(cfg->cipher, kCert, sizeof kCert);
        COAP_PRINTF(" sec_mode == ZVAPI_COAP_MODE_CERTIFICATE ");
        // The names are allocated before the store is touched, so a lack of memory leaves the
        // stored credentials as they were. release_names copes with one of the two being null.
        names->cert = new_name(kCertName);
        names->second = new_name(kCaListName);
        if (names->cert == nullptr || names->second == nullptr) {
            COAP_PRINTF(" coap_configure_ssl : returned ZVAPI_ERROR : mode %d -> ssl_cfg->psk == NULL\n", int(mode));
            release_names(*names);
            return -1;
        }
        // The PEM files are read and stored again for each connection in this mode, so replaced
        // files take effect with the next create_connection. The CA list is only named here and
        // not written.
        if (coap_ssl_check_and_store_certs(net_ssl::SSL_CERTIFICATE_TYPE, kCertName) != 0) {
            COAP_PRINTF(" coap_configure_ssl : returned ZVAPI_ERROR : mode %d -> coap_ssl_check_and_store_certs != "
                        "ZVAPI_OK\n",
                        int(mode));
            release_names(*names);
            return -1;
        }
        return 0;
    }
    // The remaining mode needs no credentials, so the common settings are the whole result.
    if (mode != COAP_SEC_PSK) return 0;
    memcpy(cfg->cipher, kPsk, sizeof kPsk);
    COAP_PRINTF(" sec_mode == ZVAPI_COAP_MODE_PSK ");
    names->psk = new_name(kPskName);
    if (names->psk == nullptr) {
        COAP_PRINTF(" coap_configure_ssl : returned ZVAPI_ERROR : mode %d -> ssl_cfg->psk == NULL\n", int(mode));
        return -1;
    }
    uint8_t *psk = nullptr;
    uint32_t psk_len = 0;
    if (coap_read_efs_file(kPskFile, &psk, &psk_len) != 0) {
        release_names(*names);
        return -1;
    }
    // The PSK file takes the same road as the certificate, but as a table with a single buffer.
    // psk stays allocated until the store has returned.
    net_ssl::zvapi_Net_SSL_Cert_Info_t info{};
    info.type = uint8_t(net_ssl::SSL_PSK_TABLE_TYPE);
    info.info.psk_Tbl.psk_Buf = psk;
    info.info.psk_Tbl.psk_Size = psk_len;
    const int rc = net_ssl::SSL_cert_convert_and_store(&info, kPskName);
    memset(psk, 0, psk_len);
    free(psk);
    if (rc == 0) {
        COAP_PRINTF("LWM2M_LOG: Client Cert or PSK stored successfully\n");
        return 0;
    }
    COAP_PRINTF(" coap_configure_ssl : returned ZVAPI_ERROR : mode %d -> zvapi_Net_SSL_Cert_Convert_And_Store != "
                "ZVAPI_OK\n",
                int(mode));
    release_names(*names);
    return -1;
}

namespace {

// Makes the app's session from defaults and options. If there is already one it is kept, the
// options are ignored and the result is 0; other timings need delete_session first.
int32_t create_session(const Words &w, uint32_t app) {
    AppState &a = g_apps[app];
    if (a.session != 0) {
        COAP_PRINTF("create_session : Session on app id %d already exists with session_handle %lu ", int(app),
                    static_cast<unsigned long>(a.session));
        return 0;
    }
    // The five options with their values make ten words, so eleven or more cannot be a valid
    // command.
    if (w.count >= 11) {
        COAP_PRINTF("Usage: create_session [-app <app_id>] [-a <ack_random_factor>] [-m <max_retransmit>] [-M "
                    "<max_age>] [-ml <max_latency>] [-t <transaction_timeout>] , COAP CLI create_session command\n ");
        return 0;
    }
    zvapi_Coap_Session_Info_t info{};
    info.user_data = nullptr;
    // Four retransmissions, a 2 second timeout, a factor of 1.5 and 100 seconds of latency are
    // CoAP's standard transmission defaults. An option replaces just its own value.
    info.max_retransmissions = 4;
    info.ack_timeout_s = 2;
    info.ack_random_factor = 1.5;
    info.max_latency_s = 100;
    // The maximum age travels in this field, both the default here and the value of "-M".
    info.unused_2 = COAP_MAX_AGE_DEFAULT;
    info.request_cb = coap_handle_session_cb;
    for (uint32_t i = 0; i < w.count; ++i) {
        const char *o = w.text(i);
        if (same(o, "-a") && w.has(i + 1)) {
            // Console values are whole numbers, so "-a 2" gives 2.0 and a fraction such as 1.5 can
            // only come from the default.
            info.ack_random_factor = double(w.value(i + 1));
            ++i;
        } else if (w.numeric(i + 1) && (same(o, "-m") || same(o, "-M") || same(o, "-ml") || same(o, "-t"))) {
            const uint32_t v = uint32_t(w.value(i + 1));
            if (same(o, "-m")) info.max_retransmissions = v;
            else if (same(o, "-M")) info.unused_2 = v;
            else if (same(o, "-ml")) info.max_latency_s = v;
            else info.ack_timeout_s = v;
            // Steps over the value so that it is not read as an option. When the value is not
            // numeric this branch is not taken, and the next word is then looked at on its own.
            ++i;
        }
    }
    zvapi_Coap_Session_Hdl_t handle = 0;
    if (zvapi_Coap_Create_Session(&handle, &info) != 0) return 1;
    {
        AppLock held(app);
        // The handle is recorded before the event callback is registered. If the registration
        // fails, the session is still known to the app and delete_session can destroy it.
        a.session = handle;
    }
    if (zvapi_Coap_Register_Event(handle, Coap_Event_Callback) != 0) {
        COAP_PRINTF("create_session : zvapi_Coap_Register_Event returned error ");
        return 1;
    }
    if (a.session == 0) {
        COAP_PRINTF("create_session : Session on app id %d not created ", int(app));
        return 1;
    }
    COAP_PRINTF("create_session : Session on app id %d created successfully with session_handle %lu ", int(app),
                static_cast<unsigned long>(a.session));
    return 0;
}

// Tells the family of a literal address; host names are not looked up. This inet_pton reports
// success with 0, unlike the POSIX function, which returns 1. The parsed bytes are dropped, and
// *family is written only on success.
bool address_family(const char *text, uint16_t *family) {
    uint8_t addr[16];
    if (text == nullptr) return false;
    if (ipstack::inet_pton(SO_AF_INET, text, addr) == 0) {
        *family = COAP_FAMILY_IPV4;
        return true;
    }
    if (ipstack::inet_pton(SO_AF_INET6, text, addr) == 0) {
        *family = COAP_FAMILY_IPV6;
        return true;
    }
    return false;
}

// Collects the options in cfg, prepares credentials if the mode wants them, then asks the session
// for the connection. Options are applied as they come, and some depend on earlier ones: "-i"
// needs "-p 1" before it, and "-t" needs "-r 1". A bad option value mostly gives 2, a failed step
// 1.
int32_t create_connection(const Words &w, uint32_t app) {
    AppState &a = g_apps[app];
    if (w.count == 0) {
        COAP_PRINTF("Usage: create_connection [-app <app_id>] [-m <sec mode> 0 MODE_PSK|1 MODE_CERTIFICATE|2 MODE_NON "
                    "SEC] [-psk <psk_key id> e.g 1234_psk.bin(default) | 101_psk.bin , only for psk mode] [-p "
                    "<protocol> |0 UDP|1 NIDD] [-i <handle_index for non ip >] [-s <source ip>] [-sp <source port>] "
                    "[-d <server ip>] [-dp <server port>][-r <resumption enable> 0|1] [-t <resumption timout>] , "
                    "COAP CLI create_connection command\n ");
        return 0;
    }
    // An app has one connection at a time, and it needs a session to belong to.
    if (a.session == 0 || a.connection_created != 0) {
        COAP_PRINTF("create_connection : either coap handle is NULL or connection already exists\n");
        return 1;
    }
    coap_connection_config cfg{};
    cfg.sec_mode = COAP_SEC_NONE;
    cfg.transport = 1;
    // CoAP's standard port for plain UDP. It stays the default in the secured modes as well, so a
    // server on another port has to be named with "-dp".
    cfg.peer_port = 5683;
    cfg.family = COAP_FAMILY_IPV4;
    for (uint32_t i = 0; i < w.count; ++i) {
        const char *o = w.text(i);
        const bool num = w.numeric(i + 1);
        const int32_t v = w.value(i + 1);
        if (same(o, "-m")) {
            if (!num || v < 0 || v > 2) {
                COAP_PRINTF("Not a valid security mode value\n");
                return 2;
            }
            // Translates the console's numbering to the interface's: 0 is PSK, 1 certificate and 2
            // no security.
            static const uint8_t kModes[3] = {COAP_SEC_PSK, COAP_SEC_CERTIFICATE, COAP_SEC_NONE};
            cfg.sec_mode = kModes[v];
        } else if (same(o, "-p")) {
            if (!num || v < 0 || v > 1) {
                COAP_PRINTF("Not a valid protocol value");
                return 2;
            }
            // The interface counts transports from 1, so "-p 0" gives 1 for UDP and "-p 1" gives 2
            // for NIDD.
            cfg.transport = uint8_t(v + 1);
            if (v == 1) {
                cfg.family = COAP_FAMILY_NONIP;
                COAP_PRINTF("connection_params.proto =  ZVAPI_COAP_PROTOCOL_NIDD\n");
            }
        } else if (same(o, "-i")) {
            if (cfg.family != COAP_FAMILY_NONIP || !num) {
                COAP_PRINTF("Invalid handle index value or protocol is UDP\n");
                return 2;
            }
            // Console indexes start at 1 and the lookup at 0, so "-i 3" asks for entry 2. Zero and
            // negative values count as 1. Above 20 the lookup is not tried and the handle counts
            // as missing.
            const int32_t index = v > 0 ? v : 1;
            const uint32_t handle = index <= 20 ? dss_netapp_get_handle(app, uint32_t(index - 1)) : 0;
            if (handle == 0) {
                COAP_PRINTF("handle at the given index %d is NULL\n", int(index));
                return 2;
            }
            // The field is a pointer, but what it carries is the numeric call handle, not an
            // address to read from.
            cfg.nonip_call_handle = reinterpret_cast<void *>(uintptr_t(handle));
            COAP_PRINTF(" create_connection call handle fot nonip : %p\n", cfg.nonip_call_handle);
        } else if (same(o, "-s") || same(o, "-d")) {
            uint16_t family = 0;
            if (!address_family(w.text(i + 1), &family)) {
                COAP_PRINTF(same(o, "-s") ? "Not a valid IPv4/IPv6 address of source\n"
                                          : "Not a valid IPv4/IPv6 address of destination\n");
                return 2;
            }
            // The host texts are borrowed from the command's words, which last until the
            // connection call has returned.
            if (same(o, "-s")) cfg.local_host = w.text(i + 1);
            else cfg.peer_host = w.text(i + 1);
            // An address must not turn a non-IP connection back into an IP one. With UDP, the last
            // address given decides the family.
            if (cfg.family != COAP_FAMILY_NONIP) cfg.family = family;
        } else if (same(o, "-sp") || same(o, "-dp")) {
            if (num) (same(o, "-sp") ? cfg.local_port : cfg.peer_port) = uint16_t(v);
        } else if (same(o, "-r")) {
            if (!num || v < 0 || v > 1) {
                COAP_PRINTF("Invalid Resumption enable value");
                return 2;
            }
            cfg.resumption_enabled = uint8_t(v);
            if (v == 1) COAP_PRINTF(" Resumption enable value %d\n", int(v));
        } else if (same(o, "-t")) {
            // Without an earlier "-r 1" the timeout is skipped without a message. A timeout of 0
            // is refused, since resumption was asked for.
            if (cfg.resumption_enabled != 0 && num) {
                if (v == 0) {
                    COAP_PRINTF(" Invalid Resumption enable value timeout %d\n", int(v));
                    return 1;
                }
                cfg.resumption_timeout_s = v;
                COAP_PRINTF(" Resumption enable value timeout %d\n", int(v));
            }
        } else {
            continue;   // another word is skipped alone
        }
        ++i;   // the option's value
    }
    // Declared outside the branch below because cfg keeps a pointer to it, which must still be
    // valid at the connection call. The names live equally long.
    net_ssl::zvapi_Net_SSL_Config_t tls{};
    CredentialNames names{};
    if (cfg.sec_mode == COAP_SEC_PSK || cfg.sec_mode == COAP_SEC_CERTIFICATE) {
        COAP_PRINTF("Calling coap_configure_ssl for mode = %d ", int(cfg.sec_mode));
        // No release is needed when this fails, because coap_configure_ssl has already given its
        // names back.
        if (coap_configure_ssl(cfg.sec_mode, &tls, &names) != 0) {
            COAP_PRINTF("coap_configure_ssl returned error");
            return 1;
        }
        cfg.tls_config = &tls;
        cfg.cert_name = names.cert;
        cfg.ca_list_name = names.second;
        cfg.psk_name = names.psk;
    } else if (cfg.sec_mode != COAP_SEC_NONE) {
        COAP_PRINTF("sec_Mode entered is not supported ");
        return 1;
    }
    // A NIDD connection is addressed by its call handle and needs no host. The credentials are
    // already prepared at this point, so this exit has to release the names.
    if (cfg.peer_host == nullptr && cfg.family != COAP_FAMILY_NONIP) {
        COAP_PRINTF(" destination host cannot be NULL !!\n ");
        release_names(names);
        return 1;
    }
    // The session keeps its own copies of the names and the configuration.
    const int rc = zvapi_Coap_Create_Connection(a.session, &cfg);
    // Done before the result is looked at, so success and failure both give the names back.
    release_names(names);
    if (rc != 0) {
        COAP_PRINTF("zvapi_Coap_Create_Connection returned error !!\n");
        return 1;
    }
    COAP_PRINTF("zvapi_Coap_Create_Connection returned success !!\n ");
    AppLock held(app);
    a.connection_created = 1;
    return 0;
}

// Starts a new exchange: it drops a message that is still held, clears the block-wise state and
// builds an empty message of the chosen type and method. set_header and send_message then work on
// that message.
int32_t init_message(const Words &w, uint32_t app) {
    AppState &a = g_apps[app];
    if (a.session == 0) {
        COAP_PRINTF("init_message : coapcli_hndle[app_id] == NULL ");
        return 1;
    }
    // One or two options, each with its value, make two to four words.
    if (w.count < 2 || w.count > 4) {
        COAP_PRINTF("Usage: init_message [-app <app_id>] [-t msg type | 0 CON | 1 NON CON |2 ACK | 3 RST ] [-m "
                    "coap_method_type | 1 GET |2 POST | 3 PUT |4 DELETE] , COAP CLI init_message command\n ");
        return 1;
    }
    uint8_t type = COAP_TYPE_CON, method = kCodeGet, non = 0;
    // The transaction callback belongs to confirmable messages. The other three types are sent
    // with a null callback.
    coap_transaction_cb callback = coap_handle_transaction_cb;
    for (uint32_t i = 0; i < w.count; ++i) {
        const char *o = w.text(i);
        if (same(o, "-t")) {
            if (!w.numeric(i + 1)) {
                COAP_PRINTF(" init_message invalid message type value ");
                return 2;
            }
            const int32_t v = w.value(i + 1);
            // Zero is already the default, confirmable, and a number outside the four types is
            // ignored, so both leave the settings above as they are.
            if (v >= COAP_TYPE_NON && v <= COAP_TYPE_RST) {
                type = uint8_t(v);
                non = v == COAP_TYPE_NON ? 1 : 0;
                callback = nullptr;
            }
            ++i;
        } else if (same(o, "-m")) {
            const int32_t v = w.value(i + 1);
            if (!w.numeric(i + 1) || v < 0 || v > 4) {
                COAP_PRINTF("Not a valid method_type value");
                return 2;
            }
            // "-m 0" is accepted and keeps GET. The numbers 1 to 4 are CoAP's own codes for GET,
            // POST, PUT and DELETE and need no translation.
            if (v != 0) method = uint8_t(v);
            ++i;
        }
    }
    // The old message is taken out of the slot under the lock and freed after the lock is
    // released. Other tasks thus find either a valid message or null, and the library is not
    // called with the lock held.
    zvapi_Coap_Packet_t *old = nullptr;
    {
        AppLock held(app);
        // Comes before the assignments below, so the reset cannot wipe the values chosen for the
        // new message.
        reset_block_state(a);
        a.send_info = zvapi_Coap_Message_Params_t{};
        a.send_info.callback = callback;
        a.non_confirmable = non;
        a.method = method;
        old = a.message;
        a.message = nullptr;
    }
    // A message made earlier and never sent goes back first.
    if (old != nullptr) zvapi_Coap_Free_Message(a.session, old);
    zvapi_Coap_Packet_t *m = nullptr;
    const int rc = zvapi_Coap_Init_Message(a.session, &m, type, method);
    if (rc != 0) {
        COAP_PRINTF(" zvapi_Coap_Init_Message returned error with return response = %d\n", rc);
        return 1;
    }
    COAP_PRINTF("Init_message executed successfully with return response = %d\n", rc);
    if (m == nullptr) {
        COAP_PRINTF("Init_message executed successfully but messageP[%d] is NULL \n", int(app));
        return 1;
    }
    AppLock held(app);
    // The slot is filled only now. After a failed init it stays null, and set_header, get_header
    // and send_message refuse to work.
    a.message = m;
    return 0;
}

// The interface's header type a console value selects; -1: unchanged.
int32_t header_type_of(int32_t console, bool for_get) {
    // Negative numbers and 12 select nothing, so the caller keeps the type it already has.
    if (console < 0 || console == 12) return -1;
    if (console == 10) return ZVAPI_COAP_SIZE1;
    if (console == 11) return ZVAPI_COAP_SIZE2;
    // These two can be set but not read back through get_header.
    if (for_get && (console == 6 || console == 7)) return -1;
    // Other numbers pass through unchanged, so option numbers such as 80, 120 and 258 can be typed
    // directly.
    return console;
}

bool is_put_or_post(uint8_t m) { return m == kCodePut || m == kCodePost; }

// Sets one header field of the message being built. "-t" has to come before "-v", because the type
// decides how the value is read. "-l" is applied after the loop and can stand anywhere.
int32_t set_header(const Words &w, uint32_t app) {
    AppState &a = g_apps[app];
    {
        AppLock held(app);
        // Cleared by each call, even one that fails later, and set again only when a block header
        // is accepted. For a block-wise upload the Block1 header must therefore be the last one
        // set before send_message.
        a.block1_size = 0;
        a.block2_size = 0;
    }
    if (w.count < 4) {
        COAP_PRINTF("Usage: set_header [-app <app_id>] [-t <header type >] [-v <value>] [-l <length>] , COAP CLI "
                    "setheader command\n ");
        return 1;
    }
    if (a.session == 0 || a.message == nullptr) {
        COAP_PRINTF("set_header : coapcli_hndle[app_id] == NULL\n");
        return 1;
    }
    int32_t type = 0;
    // Four forms of value follow: text, a 4-byte number, the bytes of an extended option, and a
    // block. The type decides which of them the library call gets.
    const char *text = nullptr;   // a text value
    uint32_t text_len = 0;
    uint32_t number = 0;          // the 4-byte value
    uint8_t ext[4] = {};          // an extended option's number value
    const uint8_t *ext_value = nullptr;
    uint32_t len = 0;
    zvapi_Coap_Block_t block{};
    bool block_value = false;
    int32_t given_len = -1;
    for (uint32_t i = 0; i < w.count; ++i) {
        const char *o = w.text(i);
        const bool has = w.has(i + 1);
        const bool num = w.numeric(i + 1);
        const int32_t v = w.value(i + 1);
        if (same(o, "-t")) {
            if (num) {
                const int32_t t = header_type_of(v, false);
                if (t >= 0) type = t;
                if (v == 0) {
                    // Choosing type 0 forgets the kept path at once, so that a shorter new path
                    // leaves no tail of the old one behind.
                    AppLock held(app);
                    memset(a.uri_path, 0, sizeof a.uri_path);
                    a.uri_path_len = 0;
                }
            }
        } else if (same(o, "-v")) {
            // The last value given is the one applied: a length raised
            // later measures it, not an earlier one.
            text = nullptr;
            text_len = 0;
            ext_value = nullptr;
            if (type == ZVAPI_COAP_BLOCK2 || type == ZVAPI_COAP_BLOCK1) {
                // A block size on a message of another method is refused
                // rather than read as a record out of the text.
                const bool fits = type == ZVAPI_COAP_BLOCK2 ? a.method == kCodeGet : is_put_or_post(a.method);
                // Block2 is accepted with GET and Block1 with PUT or POST, and both need a numeric
                // size.
                if (!num || !fits) {
                    COAP_PRINTF(type == ZVAPI_COAP_BLOCK2 ? " init_message invalid  block2_header_val.size value "
                                                          : " init_message invalid  block1_header_val.size value ");
                    return 2;
                }
                // The upload or download begins at block 0. "More blocks follow" starts as 0 and
                // may be raised below when "-l" is given.
                block = zvapi_Coap_Block_t{0, 0, uint16_t(v), 0};
                block_value = true;
                len = 12;
            } else if (type == ZVAPI_COAP_CONTENT_FORMAT || type == ZVAPI_COAP_OBSERVE || type == ZVAPI_COAP_SIZE1 ||
                       type == ZVAPI_COAP_SIZE2) {
                number = uint32_t(v);
                len = 4;
            } else if (type > ZVAPI_COAP_SIZE2 && num) {
                COAP_PRINTF("set_header : header val %s\n", w.text(i + 1));
                COAP_PRINTF("set_header : header val %d\n", int(v));
                const uint32_t u = uint32_t(v);
                // CoAP sends numbers with the highest byte first and in few bytes; here one, two
                // or four are used. For 300, which is 0x012C, len is 2, and the loop shifts by 8
                // and then by 0, giving 0x01 and 0x2C.
                len = u <= 0xFF ? 1 : u <= 0xFFFF ? 2 : 4;
                for (uint32_t k = 0; k < len; ++k) ext[k] = uint8_t(u >> (8 * (len - 1 - k)));
                // Points into this function's own array, so the value must be handed over before
                // the function returns.
                ext_value = ext;
            } else if (has) {
                text = w.text(i + 1);
                text_len = uint32_t(strlen(text));
                len = text_len;
            }
        } else if (same(o, "-l")) {
            // Zero, negative and non-numeric lengths count as not given.
            if (num && v > 0) given_len = v;
        } else {
            continue;
        }
        ++i;
    }
    if (given_len >= 0) {
        // A length raises the value's length, but never past the value
        // itself: the call reads no further than the text.
        if (uint32_t(given_len) > len) len = text != nullptr ? text_len : len;
        if (type == ZVAPI_COAP_URI_PATH) {
            AppLock held(app);
            // This length decides how much of the path is kept in the app's state once the header
            // is accepted: "-v sensor -l 4" keeps "sens". Without "-l" the earlier length stays,
            // and if that is 0 no path is kept.
            a.uri_path_len = uint16_t(std::min<uint32_t>(uint32_t(given_len), text_len));
        }
        // With a PUT, giving any positive "-l" marks the first block as one that others follow.
        // The number itself does not matter here.
        if (type == ZVAPI_COAP_BLOCK1 && a.method == kCodePut) block.more = 1;
        if (type == ZVAPI_COAP_OBSERVE) {
            AppLock held(app);
            // For Observe the "-l" value is not a length. It is kept as the limit for
            // observe_count, which starts again from 0.
            a.observe_limit = uint16_t(given_len);
            a.observe_count = 0;
        }
    }
    int rc = 0;
    if (type > ZVAPI_COAP_SIZE2) {
        // A numeric value goes out as the bytes built above, anything else as its text.
        const uint8_t *value = ext_value != nullptr ? ext_value : reinterpret_cast<const uint8_t *>(text);
        if (zvapi_Coap_Set_Header_Ext(a.session, a.message, uint16_t(type), value, uint16_t(len)) != 0) {
            COAP_PRINTF("zvapi_Coap_Set_Header_Ext returned error\n");
            return 1;
        }
        return 0;
    }
    if (type == ZVAPI_COAP_BLOCK1 || type == ZVAPI_COAP_BLOCK2) {
        // A block type without "-v" has no size to send, so it is refused rather than sent as an
        // empty block.
        if (!block_value) {
            COAP_PRINTF("zvapi_Coap_Set_Header returned error\n");
            return 1;
        }
        rc = zvapi_Coap_Set_Header(a.session, a.message, uint8_t(type), &block, 12);
        if (rc == 0) {
            // The size is remembered only once the message has accepted the header, because
            // send_message takes a nonzero block1_size as the sign to split the payload.
            AppLock held(app);
            (type == ZVAPI_COAP_BLOCK1 ? a.block1_size : a.block2_size) = block.size;
        }
    } else if (type == ZVAPI_COAP_CONTENT_FORMAT || type == ZVAPI_COAP_OBSERVE || type == ZVAPI_COAP_CODE ||
               type == ZVAPI_COAP_SIZE1 || type == ZVAPI_COAP_SIZE2) {
        if (type == ZVAPI_COAP_CODE) number = 0;
        rc = zvapi_Coap_Set_Header(a.session, a.message, uint8_t(type), &number, 4);
    } else {
        if (type == ZVAPI_COAP_URI_HOST && text != nullptr) {
            AppLock held(app);
            // The host is copied into the app's state and passed on from there, so the pointer
            // given to the library outlives the command's words. A host longer than the buffer is
            // cut to leave room for the ending zero.
            len = std::min<uint32_t>(len, sizeof a.uri_host - 1);
            memcpy(a.uri_host, text, len);
            a.uri_host[len] = 0;
            text = a.uri_host;
        }
        rc = zvapi_Coap_Set_Header(a.session, a.message, uint8_t(type), text, len);
        if (rc == 0 && type == ZVAPI_COAP_URI_PATH && text != nullptr) {
            AppLock held(app);
            // The ending zero is written at index uri_path_len, so the array needs one byte more
            // than COAP_DEMO_URI_PATH. A length of 0 or one above the limit keeps no path.
            if (a.uri_path_len >= 1 && a.uri_path_len <= COAP_DEMO_URI_PATH) {
                // The stored length may be an earlier command's: the copy
                // reaches no further than this text.
                a.uri_path_len = uint16_t(std::min<uint32_t>(a.uri_path_len, text_len));
                memcpy(a.uri_path, text, a.uri_path_len);
                a.uri_path[a.uri_path_len] = 0;
            }
        }
    }
    if (rc != 0) {
        COAP_PRINTF("zvapi_Coap_Set_Header returned error\n");
        return 1;
    }
    return 0;
}

constexpr size_t kJoinedSize = 100;

// Prints the options found for one extended number. The library hands over a linked list, which
// belongs to this function until it is freed at the end.
int32_t get_extended(AppState &a, int32_t type) {
    coap_unknown_option *list = nullptr;
    if (zvapi_Coap_Get_Header_Ext(a.session, a.message, &list, uint16_t(type), 0) != 0) {
        COAP_PRINTF("get_header returned error for header type = %d\n ", int(type));
        return 1;
    }
    COAP_PRINTF("get_header returned success for header type = %d\n ", int(type));
    char joined[kJoinedSize] = "";
    size_t used = 0;
    for (coap_unknown_option *o = list; o != nullptr; o = o->next) {
        if (o->number == 258) {
            uint32_t v = 0;
            // The reverse of what set_header builds: the bytes 0x01 and 0x2C give 1, then 1 * 256
            // + 44 = 300. More than four bytes would not fit, so the rest are left out.
            for (uint16_t k = 0; k < o->len && k < 4; ++k) v = v << 8 | o->value[k];
            COAP_PRINTF("get_header returned success for header type = %d\n ", int(o->number));
            COAP_PRINTF("get_header : header val %d\n", int(v));
        } else if (o->number == 80) {
            COAP_PRINTF("get_header returned success for header type = %d\n ", int(o->number));
            // Option values carry a length and are not relied on to end with a zero, hence the
            // precision in the format.
            COAP_PRINTF("get_header : header val %.*s\n", int(o->len), reinterpret_cast<const char *>(o->value));
        } else if (o->number == 120) {
            // Joined with "&" up to the text's size.
            if (used > 0 && used + 1 < kJoinedSize) joined[used++] = '&';
            // One byte is kept back for the ending zero, so used stays at 99 or below and the
            // subtraction cannot wrap. Values "a=1" and "b=2" give "a=1&b=2"; what no longer fits
            // is cut.
            const size_t n = std::min<size_t>(o->len, kJoinedSize - 1 - used);
            memcpy(joined + used, o->value, n);
            used += n;
            joined[used] = 0;
        }
    }
    COAP_PRINTF("get_header : header val %s\n", joined);
    coap_unknown_options_free(list, nullptr);
    return 0;
}

// Reads a field back from the message still being built. After send_message has handed a message
// over or freed it, there is nothing to read until the slot holds a message again.
int32_t get_header(const Words &w, uint32_t app) {
    AppState &a = g_apps[app];
    if (w.count == 0) {
        COAP_PRINTF("Usage: get_header [-app <app_id>] [-t <header type >] , COAP CLI setheader command\n ");
        return 0;
    }
    if (a.session == 0 || a.message == nullptr) {
        COAP_PRINTF("set_header : coapcli_hndle[app_id] == NULL \n");
        return 1;
    }
    int32_t type = 0;
    for (uint32_t i = 0; i < w.count; ++i) {
        if (same(w.text(i), "-t")) {
            if (w.numeric(i + 1)) {
                const int32_t t = header_type_of(w.value(i + 1), true);
                if (t >= 0) type = t;
            }
            ++i;
        }
    }
    if (type == ZVAPI_COAP_ACCEPT || type == ZVAPI_COAP_URI_HOST) {
        COAP_PRINTF("get_header : undefined header type = %d\n ", int(type));
        return 1;
    }
    if (type > ZVAPI_COAP_SIZE2) return get_extended(a, type);
    uint32_t length = 0;
    // The library writes the form that fits the type: a pointer for texts, a block record for the
    // block options, otherwise a number. The switch below must read the same member.
    union {
        void *ptr;
        uint32_t number;
        zvapi_Coap_Block_t block;
    } value{};
    if (zvapi_Coap_Get_Header(a.session, a.message, uint8_t(type), &value, &length) != 0) {
        COAP_PRINTF("get_header returned error for header type = %d\n ", int(type));
        return 1;
    }
    COAP_PRINTF("get_header returned success for header type = %d\n ", int(type));
    switch (type) {
    case ZVAPI_COAP_URI_PATH:
    case ZVAPI_COAP_URI_QUERY:
    case ZVAPI_COAP_TOKEN:
    case ZVAPI_COAP_LOCATION_PATH:
        COAP_PRINTF("get_header : header value = %.*s\n ", int(length),
                    value.ptr != nullptr ? static_cast<const char *>(value.ptr) : "");
        COAP_PRINTF("get_header : header length = %d\n ", int(length));
        // The path, query and location texts were handed over to this function and are freed here.
        // The token's pointer is not, so it must not be freed.
        if (type != ZVAPI_COAP_TOKEN) coap_mem_free(nullptr, value.ptr);
        break;
    case ZVAPI_COAP_BLOCK1:
    case ZVAPI_COAP_BLOCK2:
        COAP_PRINTF("get_header : num = %d , more = %d , size =%d\n", int(value.block.num), int(value.block.more),
                    int(value.block.size));
        COAP_PRINTF("get_header : header length = %d\n ", int(length));
        break;
    default:
        COAP_PRINTF("get_header : header value = %d\n ", int(value.number));
        COAP_PRINTF("get_header : header length = %d\n ", int(length));
        break;
    }
    return 0;
}

void print_send_usage() {
    COAP_PRINTF("Usage: send_message [-app <app_id>] [-m <mid> max 16 bit unsigned int] [-t <token id>] [-l <token "
                "length>] [-p <payload>] [-L <payload length>]");
}

// Sends the held message, with an optional id, token and payload. When a block1_size is set, only
// the first block goes out here, and the whole payload is kept in the app's state for the rest of
// the upload.
int32_t send_message(const Words &w, uint32_t app) {
    AppState &a = g_apps[app];
    if (w.count == 0) {
        print_send_usage();
        return 0;
    }
    if (a.session == 0 || a.message == nullptr || a.connection_created == 0) {
        COAP_PRINTF("send_message  : coap hndl == NULL or init_message not called or  connection not created\n");
        return 1;
    }
    // A working copy, so that the id and token of this send do not stay in the app's state. The
    // callback chosen by init_message comes along with it.
    zvapi_Coap_Message_Params_t info;
    {
        AppLock held(app);
        a.send_info.msg_id_out = nullptr;
        a.send_info.token = nullptr;
        a.send_info.token_len = 0;
        info = a.send_info;
    }
    const char *payload = nullptr;
    // "-p" alone sends a payload of length 0; "-L" has to say how many bytes of the text to send.
    int32_t payload_len = 0;
    // -1 means "-l" was not given, and the token's whole text then counts.
    int32_t token_len = -1;
    for (uint32_t i = 0; i < w.count; ++i) {
        const char *o = w.text(i);
        const bool num = w.numeric(i + 1);
        const int32_t v = w.value(i + 1);
        if (same(o, "-m")) {
            if (!num || v < 0 || v > 0xFFFF) {
                COAP_PRINTF("Invalid Message id value");
                return 2;
            }
            g_msg_id_cells[app] = uint16_t(v);
            info.msg_id_out = &g_msg_id_cells[app];
        } else if (same(o, "-t")) {
            if (!w.has(i + 1)) {
                print_send_usage();
                return 2;
            }
            info.token = reinterpret_cast<const uint8_t *>(w.text(i + 1));
        } else if (same(o, "-l")) {
            if (!num || v < 0) {
                COAP_PRINTF("Invalid token length value");
                return 2;
            }
            token_len = v;
        } else if (same(o, "-p")) {
            if (!w.has(i + 1)) {
                COAP_PRINTF("Invalid payload string value");
                return 2;
            }
            payload = w.text(i + 1);
        } else if (same(o, "-L")) {
            if (!num || v < 0) {
                COAP_PRINTF("Invalid payload length value");
                return 2;
            }
            payload_len = v;
            COAP_PRINTF("payload length value payload_length %d ", int(v));
        } else {
            continue;
        }
        ++i;
    }
    // The token's length reaches no further than its text.
    if (info.token != nullptr) {
        const size_t n = strlen(reinterpret_cast<const char *>(info.token));
        // With the token "abcd", "-l 2" gives 2, "-l 9" gives 4, and no "-l" gives 4. The 255
        // keeps the result within its single byte.
        info.token_len = uint8_t(std::min<size_t>(token_len >= 0 ? size_t(token_len) : n, std::min<size_t>(n, 255)));
    } else if (token_len >= 0) {
        info.token_len = uint8_t(std::min(token_len, 255));
    }
    // A payload length reaches no further than the text nor the upload
    // buffer.
    if (payload_len > 0 && (payload == nullptr || size_t(payload_len) > strlen(payload) ||
                            uint32_t(payload_len) > COAP_DEMO_BUFFER)) {
        print_send_usage();
        return 2;
    }
    // Only multiples of 16 start a block-wise upload. With a size of 100, for example, the whole
    // payload goes out in one message.
    const bool blockwise = a.block1_size != 0 && a.block1_size % 16 == 0;
    // The bytes the first block carries: none without a payload, so that
    // the bytes put never pass the upload's total.
    uint16_t first_len = 0;
    char *block = nullptr;
    if (payload != nullptr) {
        const uint8_t *data = reinterpret_cast<const uint8_t *>(payload);
        uint32_t len = uint32_t(payload_len);
        if (blockwise) {
            // With a block size of 512 and a payload of 1200 bytes, the first block has 512 and
            // block1_total becomes 1200. A payload of 300 bytes fits in one block and gives 300.
            first_len = uint16_t(std::min<uint32_t>(a.block1_size, len));
            // The extra byte stays zero, so the block can be printed as a string below.
            block = static_cast<char *>(coap_malloc(uint32_t(first_len) + 1));
            if (block == nullptr) return 1;
            memset(block, 0, size_t(first_len) + 1);
            {
                AppLock held(app);
                memcpy(a.block1_buf, payload, len);
                a.block1_total = uint16_t(len);
                memcpy(block, a.block1_buf, first_len);
            }
            COAP_PRINTF("send_message : total send_block1_buffer[app_id] = %.*s , payload_len %d\n", int(len), payload,
                        int(len));
            COAP_PRINTF("send_message :total_buffer_len_to_put = %d , new payload_len %d\n", int(len), int(first_len));
            COAP_PRINTF("send_message :  payload block1 or packet 1 = %s\n", block);
            data = reinterpret_cast<const uint8_t *>(block);
            len = first_len;
        }
        if (zvapi_Coap_Set_Payload(a.session, a.message, data, len) != 0) {
            // block is null for a plain send, and freeing null does nothing.
            coap_free(block);
            return 1;
        }
    }
    // Kept in a local, and its type read now, because a confirmable message may already be freed
    // by the time the send returns. After the send, m may be touched only where this function
    // still owns it.
    zvapi_Coap_Packet_t *m = a.message;
    const bool confirmable = m->type == COAP_TYPE_CON;
    const bool non = m->type == COAP_TYPE_NON;
    // The bytes put are recorded before the send: the reply may come on the
    // "coap" task before the send returns.
    uint16_t put_before = 0;
    if (blockwise) {
        AppLock held(app);
        put_before = a.block1_put;
        a.block1_put = first_len;
    }
    const int rc = zvapi_Coap_Send_Message(a.session, m, &info);
    coap_free(block);
    int32_t result = 0;
    if (rc != 0) {
        if (blockwise) {
            AppLock held(app);
            // Nothing went out, so the count goes back to what it was before this attempt.
            a.block1_put = put_before;
        }
        COAP_PRINTF("zvapi_Coap_Send_Message returned error");
        result = 1;
    } else {
        COAP_PRINTF("zvapi_Coap_Send_Message returned success");
    }
    // No reply will free a non-confirmable message, so it is freed here whether the send worked or
    // not. Another send needs a new init_message.
    if (non) {
        {
            AppLock held(app);
            a.message = nullptr;
        }
        zvapi_Coap_Free_Message(a.session, m);
    } else if (confirmable && rc == 0) {
        // The transaction owns the message now and frees it with the reply.
        AppLock held(app);
        // A confirmable message whose send failed stays in the slot, so the command can be
        // repeated. Acknowledgements and resets stay there as well, until init_message or
        // delete_session frees them.
        a.message = nullptr;
    }
    return result;
}

// The state changes only after the library has closed the connection; on failure it still counts
// as open. The lock is already held for the reset, which is why the variant without a lock is
// called.
int32_t close_connection(AppState &a, uint32_t app) {
    if (zvapi_Coap_Close_Connection(a.session) != 0) return 1;
    COAP_PRINTF("zvapi_Coap_Close_Connection returned success\n");
    AppLock held(app);
    a.connection_created = 0;
    reset_block_state(a);
    return 0;
}

int32_t coap_disconnect(const Words &, uint32_t app) {
    AppState &a = g_apps[app];
    if (a.session != 0 && a.connection_created != 0) return close_connection(a, app);
    COAP_PRINTF("coap_disconnect : either coap handle on app_id %d doensn't exists or connection isn't created\n",
                int(app));
    // The block-wise state is cleared even when there is nothing to disconnect, though the command
    // still reports failure.
    coap_reset_block_state(app);
    return 1;
}

// Takes things down in the reverse order of their making: connection, message, session. Freeing
// the message needs the session's handle, so it has to come before the destroy. If the connection
// cannot be closed, the session is kept.
int32_t delete_session(const Words &, uint32_t app) {
    AppState &a = g_apps[app];
    if (a.session == 0) {
        COAP_PRINTF("session handle on app id %d doesnot exists\n", int(app));
        return 0;
    }
    if (a.connection_created != 0) {
        COAP_PRINTF("closing connection before deleting session .....\n");
        if (close_connection(a, app) != 0) return 1;
    }
    zvapi_Coap_Packet_t *held_message = nullptr;
    {
        AppLock held(app);
        held_message = a.message;
        a.message = nullptr;
    }
    if (held_message != nullptr) zvapi_Coap_Free_Message(a.session, held_message);
    if (zvapi_Coap_Destroy_Session(a.session) != 0) {
        COAP_PRINTF("zvapi_Coap_Destroy_Session ! = ZVAPI_OK\n");
        return 1;
    }
    {
        AppLock held(app);
        // Cleared only after a successful destroy, so a failed delete can be tried again. From
        // here on the slot is free for create_session.
        a.session = 0;
    }
    COAP_PRINTF("zvapi_Coap_Destroy_Session == ZVAPI_OK\n");
    return 0;
}

void print_usage() {
    COAP_PRINTF("[-app <app_id>] create_session [-a <ack_random_factor>] [-m <max_retransmit>] [-M <max_age>] [-ml "
                "<max_latency>] [-t <transaction_timeout>] \n");
    COAP_PRINTF("[-app <app_id>] create_connection  [-m <sec mode> 0 MODE_PSK|1 MODE_CERTIFICATE|2 MODE_NON SEC]  "
                "[-p <protocol> |0 UDP|1 NIDD] [-i <handle_index for non ip >]\n");
    COAP_PRINTF("[-s <source ip>] [-sp <source port>] [-d <server ip>] [-dp <server port>][-r <resumption enable> "
                "0|1] [-t <resumption timout>]\n");
    COAP_PRINTF("[-app <app_id>] init_message [-t msg type | 0 CON | 1 NON CON | 2 ACK | 3 RST ] [-m "
                "coap_method_type | 1 GET |2 POST | 3 PUT |4 DELETE]\n");
    COAP_PRINTF("[-app <app_id>] set_header  [-t <header type >] [-v <value>] [-l <length>]\n");
    COAP_PRINTF("[-app <app_id>] get_header  [-t <header type >] \n");
    COAP_PRINTF("[-app <app_id>] send_message [-m <mid> max 16 bit unsigned int] [-t <token id>] [-l <token "
                "length>] [-p <payload>] [-L <payload length>]\n");
    COAP_PRINTF("[-app <app_id>] disconnect \n");
    COAP_PRINTF("[-app <app_id>] delete_session \n");
}

}  // namespace

extern "C" int32_t coap_command(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    // Declared first, so it is destroyed after the chosen command has returned, whichever way the
    // function ends. The commands borrow the texts of these words while they run.
    WordsRelease release(count, params);
    if (params == nullptr || count == 0) {
        print_usage();
        return 0;
    }
    // The one check of the app id for the commands below, which index g_apps without looking
    // again.
    if (app_id >= COAP_DEMO_APPS) return 2;
    using Fn = int32_t (*)(const Words &, uint32_t);
    static const struct {
        const char *word;
        Fn fn;
    } kCommands[] = {{"create_session", create_session}, {"create_connection", create_connection},
                     {"init_message", init_message},     {"set_header", set_header},
                     {"get_header", get_header},         {"send_message", send_message},
                     {"disconnect", coap_disconnect},    {"delete_session", delete_session}};
    // Drops the command word. When it was the only one, the count is 0 and the pointer past it is
    // not read.
    const Words rest{count - 1, params + 1};
    for (const auto &c : kCommands)
        if (same(params[0].text, c.word)) return c.fn(rest, app_id);
    // An unknown command word gives the same code as a bad argument.
    return 2;
}

// Copies the app's state in one go under the lock, so the counters and texts in the view belong
// together. With a bad id or no target nothing is written.
extern "C" void coap_demo_view_of(uint32_t app_id, coap_demo_view *out) {
    if (out == nullptr || app_id >= COAP_DEMO_APPS) return;
    AppLock held(app_id);
    const AppState &a = g_apps[app_id];
    *out = coap_demo_view{};
    out->session = a.session;
    out->connection_created = a.connection_created;
    // Only the pointer is copied. The message still belongs to the app or its transaction and may
    // be freed after the view is taken.
    out->message = a.message;
    out->block1_total = a.block1_total;
    out->block1_put = a.block1_put;
    out->block1_size = a.block1_size;
    out->block1_num = a.block1_num;
    out->block2_received = a.block2_received;
    out->block2_size = a.block2_size;
    out->block2_next = a.block2_next;
    out->downlink_received = a.downlink_received;
    out->downlink_next = a.downlink_next;
    out->observe_limit = a.observe_limit;
    out->observe_count = a.observe_count;
    out->observe_first_id = a.observe_first_id;
    out->observe_cancelled = a.observe_cancelled;
    // The sizes come from the view's arrays, so the arrays in AppState must be at least as long.
    memcpy(out->uri_path, a.uri_path, sizeof out->uri_path);
    memcpy(out->block2_text, a.block2_buf, sizeof out->block2_text);
    memcpy(out->downlink_text, a.downlink_buf, sizeof out->downlink_text);
}

// Sets the demo back to its state at start. It only forgets: sessions are not destroyed and
// messages are not freed, so those must be dealt with before. It takes no lock and makes the
// mutexes count as not yet created, so no command or callback may be running.
extern "C" void coap_demo_forget(void) {
    for (AppState &a : g_apps) memset(&a, 0, sizeof a);
    for (bool &r : coap_demo::g_lock_ready) r = false;
    coap_demo::g_lock_setup_ready = false;
}
