// The TLS calls of user modules (66227..66246) and the network buffers of
// the service range (66211..66213). Every module pointer, also those inside
// the records a module passes (the configuration's server name, the
// credential records), is checked against the module's memory and copied
// into kernel memory before the TLS layer sees it; results are copied back
// after the call. The layer never holds a module address.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "net_ssl.h"
#include "net_zvapi.h"
#include "txm_module.h"
#include "zvrt_guard.h"
#include "zvapi_module_mem.h"

namespace {

using namespace net_ssl;
using zvapi_mod::Args;
using zvapi_mod::copy_in;
using zvapi_mod::copy_out;
using zvapi_mod::in_module;
using zvapi_mod::text_in;

constexpr uint32_t kNameMax = 63;          // a credential name
constexpr uint32_t kPassMax = 255;         // a key's pass phrase
constexpr uint32_t kSniMax = 255;          // a host name
constexpr uint32_t kCredMax = 64 * 1024;   // one credential's text or bytes
constexpr uint32_t kDataMax = 65535;       // one read or write
constexpr uint32_t kOptionMax = 256;       // an extended option's value

// The configuration record as a module lays it out: the server name is a
// 32-bit module address.
struct ModuleConfig {
    uint16_t protocol;
    uint16_t cipher[8];
    zvapi_Net_SSL_Verify_Policy_t verify;
    uint8_t pad;
    uint16_t max_frag_len;
    uint16_t max_frag_len_neg_disable;
    uint16_t sni_name_size;
    uint32_t sni_name;
};
static_assert(sizeof(ModuleConfig) == 96, "the module's configuration record");
static_assert(offsetof(ModuleConfig, verify) == 18 && offsetof(ModuleConfig, max_frag_len) == 86 &&
                  offsetof(ModuleConfig, sni_name_size) == 90 && offsetof(ModuleConfig, sni_name) == 92,
              "the module's configuration fields");

// A credential to convert and store, as a module passes it: the kind and
// the module address of the kind's record.
struct ModuleCertInfo {
    uint8_t type;
    uint8_t pad[3];
    uint32_t record;
};
static_assert(sizeof(ModuleCertInfo) == 8, "kind and record address");
struct ModuleCert {   // kind 1
    uint32_t cert, cert_size, key, key_size, pass;
};
struct ModuleBlob {   // kinds 3 and 4: length, then the bytes' address
    uint32_t size, buf;
};
struct ModuleCa {     // one entry of a kind-2 list: the text's address, then its length
    uint32_t buf, size;
};
constexpr uint32_t kCaMax = 10;

// [va, va + len) of the module copied into a kernel buffer; false when it
// is empty, too long or not the module's.
bool bytes_in(uint32_t va, uint32_t len, uint32_t max, std::vector<uint8_t> *out) {
    if (len == 0 || len > max || !in_module(va, len)) return false;
    out->resize(len);
    return copy_in(out->data(), va, len);
}

void wipe(std::vector<uint8_t> &v) {
    volatile uint8_t *p = v.data();
    for (size_t i = 0; i < v.size(); ++i) p[i] = 0;
}

// The kernel's credential record with its buffers; key bytes do not stay
// in the heap after the call.
struct CertIn {
    zvapi_Net_SSL_Cert_Info_t info{};
    std::vector<uint8_t> a, b;
    std::string pass;
    std::array<std::vector<uint8_t>, kCaMax> cas;
    std::array<zvapi_Net_SSL_CA_Info_t, kCaMax> ca_infos{};
    ~CertIn() {
        wipe(a);
        wipe(b);
        std::fill(pass.begin(), pass.end(), '\0');
    }
    bool load(uint32_t va) {
        ModuleCertInfo m;
        if (!zvapi_mod::read(va, &m)) return false;
        info.type = m.type;
        switch (m.type) {
        case SSL_CERTIFICATE_TYPE: {
            ModuleCert c;
            if (!zvapi_mod::read(m.record, &c) || !bytes_in(c.cert, c.cert_size, kCredMax, &a) ||
                !bytes_in(c.key, c.key_size, kCredMax, &b))
                return false;
            if (c.pass != 0 && !text_in(c.pass, kPassMax, &pass)) return false;
            info.info.cert = {a.data(), uint32_t(a.size()), b.data(), uint32_t(b.size()),
                              c.pass != 0 ? pass.c_str() : nullptr};
            return true;
        }
        case SSL_CA_LIST_TYPE: {
            uint32_t count = 0;
            if (!zvapi_mod::read(m.record, &count) || count < 1 || count > kCaMax) return false;
            uint32_t entries[kCaMax];
            if (!copy_in(entries, m.record + 4, count * 4)) return false;
            info.info.ca_List.ca_Cnt = count;
            for (uint32_t i = 0; i < count; ++i) {
                ModuleCa e;
                if (!zvapi_mod::read(entries[i], &e) || !bytes_in(e.buf, e.size, kCredMax, &cas[i])) return false;
                ca_infos[i] = {cas[i].data(), uint32_t(cas[i].size())};
                info.info.ca_List.ca_Info[i] = &ca_infos[i];
            }
            return true;
        }
        case SSL_PSK_TABLE_TYPE:
        case SSL_DI_CERT_TYPE: {
            ModuleBlob t;
            if (!zvapi_mod::read(m.record, &t) || !bytes_in(t.buf, t.size, kCredMax, &a)) return false;
            if (m.type == SSL_PSK_TABLE_TYPE) info.info.psk_Tbl = {uint32_t(a.size()), a.data()};
            else info.info.di = {uint32_t(a.size()), a.data()};
            return true;
        }
        default:
            // the layer answers an unknown kind itself
            return true;
        }
    }
};

int32_t configure(const Args &a) {
    ModuleConfig m;
    if (!zvapi_mod::read(a[1], &m)) return -1;
    zvapi_Net_SSL_Config_t cfg{};
    cfg.protocol = m.protocol;
    memcpy(cfg.cipher, m.cipher, sizeof cfg.cipher);
    cfg.verify = m.verify;
    cfg.max_frag_len = m.max_frag_len;
    cfg.max_frag_len_neg_disable = m.max_frag_len_neg_disable;
    std::vector<uint8_t> sni;
    if (m.sni_name_size != 0 && m.sni_name != 0) {
        if (m.sni_name_size > kSniMax) return -2;
        if (!bytes_in(m.sni_name, m.sni_name_size, kSniMax, &sni)) return -1;
        sni.push_back(0);
        cfg.sni_name_size = m.sni_name_size;
        cfg.sni_name = reinterpret_cast<const char *>(sni.data());
    }
    return SSL_configure(a[0], &cfg);
}

int32_t name_and(uint32_t va, std::string *name) { return text_in(va, kNameMax, name) ? 0 : -1; }

int32_t cert_store(const Args &a) {
    std::string name;
    if (name_and(a[0], &name) != 0) return -1;
    const int kind = int(uint8_t(a[1]));
    if (a[2] == 0) return ssl_store_cert_file(name.c_str(), kind, nullptr, 0);
    std::vector<uint8_t> data;
    if (a[3] == 0 || a[3] > kCredMax) return -2;
    if (!bytes_in(a[2], a[3], kCredMax, &data)) return -1;
    const int rc = ssl_store_cert_file(name.c_str(), kind, data.data(), uint32_t(data.size()));
    wipe(data);
    return rc;
}

int32_t cert_list(const Args &a) {
    char names[10][64] = {};
    if (!in_module(a[1], sizeof names)) return -1;
    const int rc = SSL_cert_list(int(uint8_t(a[0])), names);
    return copy_out(a[1], names, sizeof names) ? rc : -1;
}

int32_t tls_read(const Args &a) {
    const int32_t len = int32_t(a[2]);
    if (len < 1) return -2;
    const uint32_t n = std::min<uint32_t>(uint32_t(len), kDataMax);
    if (!in_module(a[1], n)) return -1;
    std::vector<uint8_t> buf(n);
    const int rc = SSL_read(a[0], buf.data(), int32_t(n));
    if (rc > 0 && !copy_out(a[1], buf.data(), uint32_t(rc))) return -1;
    return rc;
}

int32_t tls_write(const Args &a) {
    const int32_t len = int32_t(a[2]);
    if (len < 1) return -2;
    std::vector<uint8_t> buf;
    if (!bytes_in(a[1], std::min<uint32_t>(uint32_t(len), kDataMax), kDataMax, &buf)) return -1;
    return SSL_write(a[0], buf.data(), int32_t(buf.size()));
}

int32_t extended_option(const Args &a) {
    const uint32_t len = a[3];
    if (a[2] == 0 || len == 0 || len > kOptionMax) return -2;
    uint8_t value[kOptionMax];
    if (!copy_in(value, a[2], len)) return -1;
    return SSL_Set_Extended_Option(a[0], int(uint8_t(a[1])), value, len);
}

// 66242: (object, name, identifier record out).
int32_t load_get_identifier(const Args &a) {
    std::string name;
    if (a[1] == 0 || a[2] == 0) return -2;
    if (name_and(a[1], &name) != 0 || !in_module(a[2], sizeof(zvapi_Net_SSL_Identifier_t))) return -1;
    zvapi_Net_SSL_Identifier_t id{};
    const int rc = SSL_cert_load_get_identifier(a[0], &id, name.c_str());
    if (rc == 0 && !copy_out(a[2], &id, sizeof id)) return -1;
    return rc;
}

int32_t convert_and_store(const Args &a) {
    std::string name;
    if (a[0] == 0 || a[1] == 0) return -2;
    CertIn in;
    if (!in.load(a[0]) || name_and(a[1], &name) != 0) return -1;
    return SSL_cert_convert_and_store(&in.info, name.c_str());
}

}  // namespace

extern "C" int32_t zvapi_ssl_dispatch(NET_ZVAPI_HANDLER_ARGS) {
    const Args a{{word0, word1, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9}};
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "zvapi_SSL_Handler %d %d %d ", int(id), int(a[0]), int(a[1]));
    std::string name;
    switch (id) {
    case 66227: return int32_t(SSL_obj_new(int(a[0])));
    case 66228: return int32_t(SSL_con_new(a[0], int(uint8_t(a[1]))));
    case 66229: return configure(a);
    case 66230: return name_and(a[0], &name) != 0 ? -1 : ssl_store_cert_file(name.c_str(), uint8_t(a[1]), nullptr, 0);
    case 66231: return cert_store(a);
    case 66232: return name_and(a[2], &name) != 0 ? -1 : SSL_cert_load(a[0], uint8_t(a[1]), name.c_str());
    case 66233: return cert_list(a);
    case 66234: return SSL_fd_set(a[0], int32_t(a[1]));
    case 66235: return SSL_accept(a[0]);
    case 66236: return SSL_connect(a[0]);
    case 66237: return SSL_shutdown(a[0]);
    case 66238: return SSL_obj_free(a[0]);
    case 66239: return tls_read(a);
    case 66240: return tls_write(a);
    case 66241: return convert_and_store(a);
    case 66242: return load_get_identifier(a);
    case 66243: return name_and(a[0], &name) != 0 ? -1 : Is_SSL_cert_file_exist(name.c_str(), uint8_t(a[1]));
    case 66244: return extended_option(a);
    default: return -1;
    }
}

// ---- network buffers -------------------------------------------------------------------------
// A module never sees a kernel address: it gets a token for its buffer,
// and each call finds the buffer by token, owner and the flags it was made
// with (a packet buffer freed as a heap block would break the heap).
namespace {

constexpr int kModuleBufs = 32;
constexpr uint32_t kBufMax = 64 * 1024;

struct ModuleBuf {
    void *buf = nullptr;
    const txm_module_instance *owner = nullptr;
    uint32_t flags = 0;
    uint32_t token = 0;
};

struct ModuleBufs {
    ModuleBuf slot[kModuleBufs];
    uint32_t next = 0;   // the generation part of the tokens
};
ModuleBufs g_bufs;
zvrt::LazyMutex g_bufs_mu;

ModuleBuf *buf_find(uint32_t token, uint32_t flags) {
    const uint32_t i = (token & 0xFFu) - 1u;
    if (token == 0 || i >= uint32_t(kModuleBufs)) return nullptr;
    ModuleBuf &b = g_bufs.slot[i];
    if (b.buf == nullptr || b.token != token || b.owner != txm_module_current() || b.flags != (flags & 3u)) return nullptr;
    return &b;
}

int32_t buf_alloc(uint32_t size, uint32_t flags) {
    if (size > kBufMax || txm_module_current() == nullptr) return 0;
    zvrt::MutexGuard l(g_bufs_mu.get());
    for (int i = 0; i < kModuleBufs; ++i) {
        ModuleBuf &b = g_bufs.slot[i];
        if (b.buf != nullptr) continue;
        void *p = zvapi_Net_Buf_Alloc(size, flags);
        if (p == nullptr) return 0;
        g_bufs.next = (g_bufs.next + 1) & 0x7FFFFFu;
        b = {p, txm_module_current(), flags & 3u, (std::max(g_bufs.next, 1u) << 8) | uint32_t(i + 1)};
        return int32_t(b.token);
    }
    return 0;
}

int32_t buf_free(uint32_t token, uint32_t flags) {
    zvrt::MutexGuard l(g_bufs_mu.get());
    ModuleBuf *b = buf_find(token, flags);
    if (b == nullptr) return -1;
    const int32_t rc = zvapi_Net_Buf_Free(b->buf, b->flags);
    *b = ModuleBuf{};
    return rc;
}

int32_t buf_update(const Args &a) {
    std::vector<uint8_t> data;
    if (!bytes_in(a[2], a[3], kBufMax, &data)) return -1;
    zvrt::MutexGuard l(g_bufs_mu.get());
    ModuleBuf *b = buf_find(a[0], a[4]);
    if (b == nullptr) return -1;
    return zvapi_Net_Buf_Update(b->buf, a[1], data.data(), uint32_t(data.size()), b->flags);
}

}  // namespace

namespace zvapi_mod {

int32_t netbuf_call(uint32_t id, const Args &a) {
    switch (id) {
    case 66211: return buf_alloc(a[0], a[1]);
    case 66212: return buf_free(a[0], a[1]);
    case 66213: return buf_update(a);
    default: return -1;
    }
}

}  // namespace zvapi_mod
