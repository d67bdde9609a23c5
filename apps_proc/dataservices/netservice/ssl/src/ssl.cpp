// TLS objects and connections by handle, their configuration and the
// extended options. Slot tables and handle maps change under net lock 11;
// what a connection shares with the receive path changes under lock 4.
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include "net_text.h"
#include "socket.h"
#include "ssl_internal.h"
#include "ssl_tzcrypto_services.h"

namespace net_ssl {
namespace {

// Callers hold random 32-bit handles; a map turns a handle into a slot number, and the slot's
// table entry holds the object or connection pointer. SSL_obj_new comes first, SSL_con_new then
// counts the connection on its object, and SSL_fd_set ties the connection to a socket. The
// configuration calls look a handle up under the TLS lock, let that lock go, and change the engine
// under the stack lock. Teardown runs the other way: con_release lowers the object's count, and
// SSL_obj_free refuses while the count is above zero.
struct MapEntry {
    uint32_t slot;   // 1..10, 0 free
    uint32_t handle;
};

// Slot n lives at index n - 1 of obj or con. Map rows are found by searching, so go by a row's
// slot field and not by its position.
struct Tables {
    std::atomic<SslObj *> obj[kSlots]{};
    std::atomic<SslCon *> con[kSlots]{};
    MapEntry obj_map[kSlots]{};
    MapEntry con_map[kSlots]{};
    bool made = false;
};
Tables g;

// Unlocks on each return path of the scope that holds it. Copying is deleted because a copy would
// unlock the same lock a second time.
struct LockGuard {
    uint32_t idx;
    explicit LockGuard(uint32_t i) : idx(i) { net_resource_lock(idx, NET_WAIT_FOREVER); }
    ~LockGuard() { net_resource_unlock(idx); }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;
};

// Draws a non-zero handle not in the map; 0 when the map is full or the
// random source fails.
uint32_t draw_handle(const MapEntry *map) {
    int used = 0;
    for (int i = 0; i < kSlots; ++i) used += map[i].slot != 0;
    // map_put does nothing when no row is free, so a full map has to be refused here, or the new
    // handle would never resolve.
    if (used == kSlots) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Random ID-Mapping is full!!! %d\n", used);
        return 0;
    }
    for (;;) {
        uint32_t h = 0;
        const int rc = ssl_tz_get_prng_data(sizeof h, reinterpret_cast<uint8_t *>(&h));
        if (rc != 0) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "SSL: get random value for SSL object failure %d\n", rc);
            return 0;
        }
        // Zero is the failure answer of the calls that return handles, and map_slot refuses it, so
        // it is drawn again.
        if (h == 0) continue;
        bool taken = false;
        // With a repeated handle, map_slot would find only the first of the two rows and map_drop
        // would clear both.
        for (int i = 0; i < kSlots; ++i) taken = taken || (map[i].slot != 0 && map[i].handle == h);
        if (!taken) return h;
    }
}

// Fills the first free row and changes nothing if there is none; callers draw the handle under the
// same hold of the lock, which has already ruled that out.
void map_put(MapEntry *map, uint32_t slot, uint32_t handle) {
    for (int i = 0; i < kSlots; ++i)
        if (map[i].slot == 0) {
            map[i] = {slot, handle};
            return;
        }
}

void map_drop(MapEntry *map, uint32_t handle) {
    for (int i = 0; i < kSlots; ++i)
        if (map[i].slot != 0 && map[i].handle == handle) map[i] = {0, 0};
}

// Answers the slot number from 1, or 0 for an unknown handle. The range check keeps the callers'
// index, slot - 1, inside the tables.
int map_slot(const MapEntry *map, uint32_t handle) {
    if (handle == 0) return 0;
    for (int i = 0; i < kSlots; ++i)
        if (map[i].slot != 0 && map[i].handle == handle) return map[i].slot >= 1 && map[i].slot <= kSlots ? int(map[i].slot) : 0;
    return 0;
}

// Gives the lowest free slot counted from 1, so 0 can mean that the table is full.
int free_slot(const std::atomic<SslCon *> *t) {
    for (int i = 0; i < kSlots; ++i)
        if (t[i].load() == nullptr) return i + 1;
    return 0;
}

int free_slot(const std::atomic<SslObj *> *t) {
    for (int i = 0; i < kSlots; ++i)
        if (t[i].load() == nullptr) return i + 1;
    return 0;
}

// 19200 counts make one millisecond: a counter of 1920000 reads as 100.
uint64_t clock_ms(void *) { return osport_counter() / 19200u; }

bool is_literal(const char *name) {
    uint8_t a[16];
    return ipstack::inet_pton(2, name, a) == 0 || ipstack::inet_pton(3, name, a) == 0;
}

}  // namespace

// The lock covers the lookup only. The caller must see to it that the object is not freed while it
// uses the pointer.
SslObj *obj_find(uint32_t handle) {
    LockGuard l(NET_LOCK_TLS);
    const int s = map_slot(g.obj_map, handle);
    return s == 0 ? nullptr : g.obj[s - 1].load();
}

SslCon *con_find(uint32_t handle) {
    LockGuard l(NET_LOCK_TLS);
    const int s = map_slot(g.con_map, handle);
    return s == 0 ? nullptr : g.con[s - 1].load();
}

// Fits the random source to the callback that SSL_con_new gives the engine, with each failure
// turned into -1.
int ssl_random(void *, uint8_t *out, size_t len) {
    return ssl_tz_get_prng_data(uint32_t(len), out) == 0 ? 0 : -1;
}

// Without a socket the answer is 1280, which is why SSL_fd_set asks again once the family is
// known.
uint16_t ssl_protocol_frag(const SslCon *c) { return c->so != nullptr && c->so->family == SO_AF_INET ? 1460 : 1280; }

int SSL_init() {
    // the folders are made again each start: an existing one is fine
    if (ssl_store_init() != 0) {
        MSG_LOG(MSG_LVL_ERROR, "SSL Cert Store Init failed");
        MSG_LOG(MSG_LVL_ERROR, "SSL: Init failed\n");
        return -1;
    }
    LockGuard l(NET_LOCK_TLS);
    for (auto &e : g.obj_map) e = {0, 0};
    for (auto &e : g.con_map) e = {0, 0};
    g.made = true;
    return 0;
}

// The slot and the handle are secured before anything is allocated, and the tables change last, so
// a failure on the way leaves no entry to undo. All of it runs under one hold of the lock, which
// keeps the chosen slot free until it is filled.
zvapi_Net_SSL_Obj_Hdl_t SSL_obj_new(int role) {
    MSG_LOG(MSG_LVL_LOW, "SSL_obj_new ");
    LockGuard l(NET_LOCK_TLS);
    const int slot = free_slot(g.obj);
    const uint32_t h = slot == 0 ? 0 : draw_handle(g.obj_map);
    if (h == 0) {
        MSG_LOG(MSG_LVL_ERROR, "SSL_obj_new failure, not get random object handle ");
        return 0;
    }
    auto *o = new (std::nothrow) SslObj;
    if (o != nullptr) {
        // Only the low two bits count, and whatever is not the server role becomes a client: 1 and
        // 5 give a server, 0, 2 and 3 a client.
        o->role = (role & 3) == SSL_SERVER_ROLE ? SSL_SERVER_ROLE : SSL_CLIENT_ROLE;
        MSG_LOG(MSG_LVL_LOW, "TlsEngine_constructor ");
        o->eng = zv_tls::context_new(o->role == SSL_SERVER_ROLE ? zv_tls::kRoleServer : zv_tls::kRoleClient);
    }
    if (o == nullptr || o->eng == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "SSL: obj context allocation failed\n");
        delete o;
        return 0;
    }
    g.obj[slot - 1].store(o);
    map_put(g.obj_map, uint32_t(slot), h);
    return h;
}

// An unknown handle answers 0, so freeing the same handle twice is no error; -1 means that
// connections are still counted on the object.
int SSL_obj_free(zvapi_Net_SSL_Obj_Hdl_t obj) {
    LockGuard l(NET_LOCK_TLS);
    const int s = map_slot(g.obj_map, obj);
    if (s == 0) return 0;
    SslObj *o = g.obj[s - 1].load();
    // the engine's context may not go while connections use it
    if (o->cons > 0) return -1;
    // Releasing the last reference wipes and frees the cached plaintext, so the context that was
    // loaded from it goes first.
    zv_tls::context_free(o->eng);
    for (const CacheRef &r : o->refs) ssl_cert_cache_release(r.cache, r.data);
    delete o;
    g.obj[s - 1].store(nullptr);
    map_drop(g.obj_map, obj);
    return 0;
}

// Every failure answers 0: unknown object, no free slot, wrong protocol, no handle, or no memory.
zvapi_Net_SSL_Con_Hdl_t SSL_con_new(zvapi_Net_SSL_Obj_Hdl_t obj, int protocol) {
    MSG_LOG(MSG_LVL_LOW, "SSL_con_new ");
    LockGuard l(NET_LOCK_TLS);
    const int os = map_slot(g.obj_map, obj);
    if (os == 0) return 0;
    SslObj *o = g.obj[os - 1].load();
    const int slot = free_slot(g.con);
    if (slot == 0) return 0;
    if (protocol != SSL_TLS_PROTOCOL && protocol != SSL_DTLS_PROTOCOL) {
        MSG_LOG(MSG_LVL_ERROR, "SSL_con_new failure, invalid protocol");
        return 0;
    }
    const uint32_t h = draw_handle(g.con_map);
    if (h == 0) {
        MSG_LOG(MSG_LVL_ERROR, "SSL_con_new failure, not get random object handle ");
        return 0;
    }
    auto *c = new (std::nothrow) SslCon;
    if (c == nullptr) return 0;
    MSG_LOG(MSG_LVL_LOW, protocol == SSL_DTLS_PROTOCOL ? "TlsEngine_DTLS_createCon" : "TlsEngine_createCon ");
    c->eng = zv_tls::con_new(o->eng, protocol == SSL_DTLS_PROTOCOL ? zv_tls::kDtls : zv_tls::kTls, ssl_random, nullptr,
                             clock_ms, nullptr);
    // Both failures are caught before the object's count and the tables change, so only the
    // connection itself has to be undone.
    if (c->eng == nullptr || osport_event_build(&c->ev) != 0) {
        zv_tls::con_free(c->eng);
        delete c;
        return 0;
    }
    c->handle = h;
    c->obj = o;
    c->protocol = protocol;
    if (o->role == SSL_CLIENT_ROLE && protocol == SSL_TLS_PROTOCOL) {
        // asked of the server in the hello; without its answer 16384 holds
        c->max_frag_len = 1024;
        c->neg_off = 0;
        // Code 2 stands for 1024 bytes, as in SSL_configure, so the request agrees with
        // max_frag_len above.
        zv_tls::con_set_mfl(c->eng, 2);
    } else if (protocol == SSL_TLS_PROTOCOL) {
        c->max_frag_len = 16384;
        c->neg_off = 1;
    } else {
        // No socket is bound yet, so this gives 1280; SSL_fd_set raises it to 1460 on an IPv4
        // socket.
        c->max_frag_len = ssl_protocol_frag(c);
        c->neg_off = 1;
    }
    // Counted only once nothing can fail any more. The count holds off SSL_obj_free and the
    // loading of certificates and device-identity references.
    ++o->cons;
    g.con[slot - 1].store(c);
    map_put(g.con_map, uint32_t(slot), h);
    return h;
}

// Takes the connection out of the table and the map first, so con_find cannot hand it out while
// its parts are freed below. The pointer is dead when this returns.
void con_release(SslCon *c) {
    {
        LockGuard l(NET_LOCK_TLS);
        for (int i = 0; i < kSlots; ++i)
            if (g.con[i].load() == c) g.con[i].store(nullptr);
        map_drop(g.con_map, c->handle);
        --c->obj->cons;
    }
    zv_tls::con_free(c->eng);
    osport_event_destroy(&c->ev);
    delete[] c->sni;
    delete c;
}

// For a fragment length of 1024 and an mtu of 1500 the need is 1024 + 5 + 1500 + 320 = 2849 bytes;
// the 5 is the TLS record header.
void ssl_fit_receive_buffer(SslCon *c) {
    // the receive buffer holds a whole record besides a segment in flight
    const uint32_t need = uint32_t(c->max_frag_len) + 5u + c->mtu + 320u;
    // The limit is only ever raised, so a larger one set on the socket before stays.
    if (c->so != nullptr && c->so->rcv.hiwat < need) sb_set_limit(&c->so->rcv, need);
}

int SSL_fd_set(zvapi_Net_SSL_Con_Hdl_t con, int32_t fd) {
    SslCon *c = con_find(con);
    if (c == nullptr) return -2;
    LockGuard l(NET_LOCK_STACK);
    socket *so = sock_desc_to_socket(fd);
    // A socket serves one connection at a time; binding it again to the same connection is
    // allowed.
    if (so == nullptr || so_valid(so) != 0 || (so->ssl_con != nullptr && so->ssl_con != c)) return -2;
    // When the connection moves to another socket, the old one must lose its back pointer, or its
    // input would still reach this connection.
    if (c->so != nullptr && c->so != so) c->so->ssl_con = nullptr;
    so->ssl_con = c;
    c->so = so;
    c->fd = fd;
    // 1280 is taken as the default set before the socket was known: it becomes 1460 on IPv4, while
    // a configured 1000 stays.
    if (c->protocol == SSL_DTLS_PROTOCOL && c->neg_off) c->max_frag_len = c->max_frag_len == 1280 ? ssl_protocol_frag(c) : c->max_frag_len;
    ssl_fit_receive_buffer(c);
    // Comes last because it needs the socket bound and the fragment length and buffer settled. A
    // failure answers -2 and leaves the binding in place.
    return ssl_take_early_bytes(c) == 0 ? 0 : -2;
}

// The parts are applied in order, and an error returns at once: what came before it stays in
// effect. The answers are -2 for a refused value, -3 for no memory and -1 when the engine refuses
// the server name.
int SSL_configure(zvapi_Net_SSL_Con_Hdl_t con, const zvapi_Net_SSL_Config_t *cfg) {
    SslCon *c = con_find(con);
    if (c == nullptr || cfg == nullptr) return -2;
    LockGuard l(NET_LOCK_STACK);
    const bool client = c->obj->role == SSL_CLIENT_ROLE;
    if (cfg->protocol != 0 && client) {
        const bool ok = c->protocol == SSL_TLS_PROTOCOL ? cfg->protocol >= 0x31 && cfg->protocol <= 0x33
                                                          : cfg->protocol == 0xEF || cfg->protocol == 0xED;
        if (!ok) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "SSL: unsupported protocol[%d] and protocol version[0x%x]", c->protocol,
                            cfg->protocol);
            return -2;
        }
        // TLS 0x31 to 0x33 give 1 to 3; for DTLS, 0xED gives 3 and 0xEF gives 2.
        const int minor = c->protocol == SSL_TLS_PROTOCOL ? cfg->protocol - 0x30 : (cfg->protocol == 0xED ? 3 : 2);
        if (zv_tls::con_set_version(c->eng, minor) != 0) return -2;
    }
    for (uint16_t s : cfg->cipher) {
        if (s == 0) continue;
        if (zv_tls::con_add_suite(c->eng, s) != 0) return -2;
        // The connection's own list grows over repeated calls and stops at eight entries.
        if (c->suites_n < 8) c->suites[c->suites_n++] = s;
    }
    if (cfg->max_frag_len != 0) {
        // A client that negotiates may ask only for the four sizes that have a code, so 1500 is
        // refused here. With negotiation disabled, or on a server, other lengths pass and are
        // capped below.
        if (client && !cfg->max_frag_len_neg_disable) {
            const uint16_t v = cfg->max_frag_len;
            const int code = v == 512 ? 1 : v == 1024 ? 2 : v == 2048 ? 3 : v == 4096 ? 4 : 0;
            if (code == 0) return -2;
            zv_tls::con_set_mfl(c->eng, code);
        }
        if (client) c->neg_off = cfg->max_frag_len_neg_disable != 0;
        // Code 0 takes back the request for 1024 that SSL_con_new made.
        if (client && c->neg_off) zv_tls::con_set_mfl(c->eng, 0);
        c->max_frag_len = cfg->max_frag_len > 16384 ? 16384 : cfg->max_frag_len;
    }
    if (cfg->sni_name_size != 0 && cfg->sni_name != nullptr) {
        if (!client) return -2;
        // The given size does not count a terminator, so the copy gets one byte more for it.
        char *name = new (std::nothrow) char[cfg->sni_name_size + 1u];
        if (name == nullptr) return -3;
        memcpy(name, cfg->sni_name, cfg->sni_name_size);
        name[cfg->sni_name_size] = 0;
        if (is_literal(name)) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "SNI name should not be IPv4/v6 literal %s\n", name);
            delete[] name;
            return -2;
        }
        if (zv_tls::con_set_sni(c->eng, name) != 0) {
            delete[] name;
            return -1;
        }
        // The old name goes only after the engine took the new one; a refused name leaves the
        // connection's name as it was.
        delete[] c->sni;
        c->sni = name;
    }
    // The whole policy is replaced on each successful call, so a caller that changes only another
    // setting must pass its policy again or its checks are switched off.
    c->verify = cfg->verify;
    return 0;
}

int SSL_Set_Extended_Option(zvapi_Net_SSL_Con_Hdl_t con, int option, const void *value, uint32_t len) {
    SslCon *c = con_find(con);
    if (c == nullptr || value == nullptr) return -2;
    LockGuard l(NET_LOCK_STACK);
    uint32_t v32 = 0;
    // Options 1 to 3 read a four-byte word, options 8, 10 and 11 a single byte. The word is copied
    // out because the caller's pointer need not be aligned.
    const bool word = len >= 4;
    if (word) memcpy(&v32, value, 4);
    const uint8_t v8 = len >= 1 ? *static_cast<const uint8_t *>(value) : 0;
    switch (option) {
    case 0: {
        const char *t = static_cast<const char *>(value);
        // The length must include the terminator: "abc" with length 3 is refused, with length 4 it
        // is stored.
        const size_t n = strnlen(t, len);
        if (n == len || n >= sizeof c->session_name) return -2;   // unterminated within len, or too long
        memcpy(c->session_name, t, n + 1);
        return 0;
    }
    case 1:
        if (!word || v32 > 86400) return -2;
        c->lifetime = v32;
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "SSL_Set_Extended_Option/session-lifetime: %d\n", int(v32));
        return 0;
    case 2:
        if (!word || v32 < 1 || v32 > 60) return -2;
        // Given in seconds from 1 to 60 and kept in milliseconds, so 60 is stored as 60000.
        c->hs_timeout_ms = v32 * 1000u;
        return 0;
    case 3:
        if (!word || v32 > 1) return -2;
        c->no_close_notify = uint8_t(v32);
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "SSL_Set_Extended_Option/disable_close_notify: %d\n", int(v32));
        return 0;
    case 8:
        if (len < 1 || v8 > 1 || c->protocol != SSL_DTLS_PROTOCOL) return -2;
        c->alert_epoch0 = v8;
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "SSL_Set_Extended_Option/handle_alert_with_epoch0: %d", v8);
        return 0;
    case 10:
        if (len < 1 || v8 > 1) return -2;
        c->enforce_reneg = v8;
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "SSL_Set_Extended_Option/enforce_secure_reneg: %d", v8);
        return 0;
    case 11:
        if (len < 1 || v8 > 1) return -2;
        c->reneg_ext = v8;
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "SSL_Set_Extended_Option/enable_reneg_extension: %d", v8);
        return 0;
    default:
        return -2;
    }
}

// A pre-shared key and certificates exclude each other on one object: -8 reports the clash, -2 an
// unknown object, -4 a refusal by the engine. The flag is set only after the engine accepted the
// data.
int ssl_obj_use_ca(uint32_t obj, const uint8_t *data, uint32_t len) {
    SslObj *o = obj_find(obj);
    if (o == nullptr) return -2;
    if (o->has_psk) return -8;
    LockGuard l(NET_LOCK_STACK);
    if (zv_tls::context_set_ca(o->eng, data, len) != 0) return -4;
    o->has_ca = true;
    return 0;
}

int ssl_obj_add_ca_der(uint32_t obj, const uint8_t *der, uint32_t len) {
    SslObj *o = obj_find(obj);
    if (o == nullptr) return -2;
    if (o->has_psk) return -8;
    LockGuard l(NET_LOCK_STACK);
    if (zv_tls::context_add_ca_der(o->eng, der, len) != 0) return -4;
    o->has_ca = true;
    return 0;
}

// The other side of the exclusion: a CA or an own certificate already loaded bars the key.
int ssl_obj_use_psk(uint32_t obj, const uint8_t *id, uint32_t id_len, const uint8_t *key, uint32_t key_len) {
    SslObj *o = obj_find(obj);
    if (o == nullptr) return -2;
    if (o->has_ca || o->has_certs) return -8;
    LockGuard l(NET_LOCK_STACK);
    if (zv_tls::context_set_psk(o->eng, id, id_len, key, key_len) != 0) return -4;
    o->has_psk = true;
    return 0;
}

int ssl_obj_use_cert(uint32_t obj, const uint8_t *cert, uint32_t cert_len, const uint8_t *key, uint32_t key_len) {
    SslObj *o = obj_find(obj);
    if (o == nullptr) return -2;
    if (o->has_psk) return -8;
    // An own certificate cannot be added once a connection exists, a limit that the CA and key
    // calls do not have.
    if (o->cons > 0) return -4;
    LockGuard l(NET_LOCK_STACK);
    if (zv_tls::context_add_cert(o->eng, cert, cert_len, key, key_len) != 0) return -4;
    o->has_certs = true;
    return 0;
}

namespace {

// The credential's name: the last part of its path, "-" for none.
const char *cred_name(const char *path) {
    if (path[0] == 0) return "-";
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

void SSL_describe(void (*line)(const char *text, void *ctx), void *ctx) {
    char text[900];   // three paths' last parts at their longest
    LockGuard l(NET_LOCK_TLS);
    for (const MapEntry &e : g.obj_map) {
        if (e.slot == 0) continue;
        const SslObj *o = g.obj[e.slot - 1].load();
        if (o == nullptr) continue;
        snprintf(text, sizeof text, "object 0x%08x role %s connections %d cert %s ca %s psk %s\n", unsigned(e.handle),
                 o->role == SSL_SERVER_ROLE ? "server" : "client", o->cons, cred_name(o->cert_path),
                 cred_name(o->ca_path), cred_name(o->psk_path));
        // The callback runs with the TLS lock held and gets a buffer that the next line
        // overwrites, so it must copy what it wants to keep.
        line(text, ctx);
    }
    for (const MapEntry &e : g.con_map) {
        if (e.slot == 0) continue;
        const SslCon *c = g.con[e.slot - 1].load();
        if (c == nullptr) continue;
        // A connection keeps its object's pointer and not the handle, so the handle is searched
        // for; 0 is printed if none is found.
        uint32_t obj = 0;
        for (const MapEntry &o : g.obj_map)
            if (o.slot != 0 && g.obj[o.slot - 1].load() == c->obj) obj = o.handle;
        snprintf(text, sizeof text, "connection 0x%08x object 0x%08x protocol %s socket %d result %d\n",
                 unsigned(e.handle), unsigned(obj), c->protocol == SSL_DTLS_PROTOCOL ? "dtls" : "tls", int(c->fd),
                 int(c->last));
        line(text, ctx);
    }
}

}  // namespace net_ssl

// The stack gets SSL_init's result unchanged, so a credential store that fails to start fails the
// layer.
extern "C" int ssl_stack_init(void) { return net_ssl::SSL_init(); }
extern "C" void ssl_stack_notify_set(ssl_stack_notify_fn) {}
