// Hand-over of a server account's credentials to the sealed credential
// store: from the Security instance (written by a bootstrap server or an
// application), else from the provisioning files under "/datatx/ssl/"
// (DER, then PEM), else what the store already holds. A file is deleted
// only once the store took its content; no key byte is logged.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "efs.h"
#include "lwm2m_client.h"
#include "lwm2m_connection.h"
#include "lwm2m_core.h"
#include "lwm2m_log.h"
#include "lwm2m_security_object.h"
#include "net_ssl.h"

using namespace net_ssl;

namespace {

constexpr const char *kDir = LWM2M_SSL_FILE_DIR;

// The pointer from lwm2m_client_app() is dereferenced unchecked, so the client app has to exist by
// then. Only the certificate branch of lwm2m_ssl_security_store gets here.
const lwm2m_client_cfg_t &cfg() { return lwm2m_client_app()->cfg_info; }

// fmt has to hold exactly one %hu conversion. The longest name built here, "65535_server_cert", is
// 17 characters and fits the buffer easily.
std::string format_id(const char *fmt, uint16_t id) {
    char b[64];
    std::snprintf(b, sizeof b, fmt, id);
    return b;
}

std::string bin_name(const std::string &name) { return name + ".bin"; }

// Taking the array by reference keeps sizeof at 64, so a longer name is cut and still terminated.
// The field receives the name with ".bin", as the store knows it.
void set_name(char (&field)[64], const std::string &name) {
    std::snprintf(field, sizeof field, "%s", bin_name(name).c_str());
}

// The store call answers 0 for a file that exists, hence the comparison that turns it into a bool.
bool exists_in_store(const std::string &stored, int kind) { return Is_SSL_cert_file_exist(stored.c_str(), kind) == 0; }

// Builds the store record of a kind over the buffers given and stores it.
int store_buffers(const std::string &name, int kind, const std::vector<uint8_t> &data, const std::vector<uint8_t> &key) {
    // Both records start zeroed, so fields a kind does not use stay null or 0. They only point
    // into the caller's vectors, which must outlive the store call.
    zvapi_Net_SSL_Cert_Info_t info{};
    zvapi_Net_SSL_CA_Info_t ca{};
    info.type = uint8_t(kind);
    switch (kind) {
    case SSL_CERTIFICATE_TYPE:
        info.info.cert.cert_Buf = data.data();
        info.info.cert.cert_Size = uint32_t(data.size());
        info.info.cert.key_Buf = key.data();
        info.info.cert.key_Size = uint32_t(key.size());
        break;
    case SSL_CA_LIST_TYPE:
        ca.ca_Buf = data.data();
        ca.ca_Size = uint32_t(data.size());
        info.info.ca_List.ca_Cnt = 1;
        // ca is declared outside the switch because the record keeps its address until the call at
        // the end of the function.
        info.info.ca_List.ca_Info[0] = &ca;
        break;
    case SSL_PSK_TABLE_TYPE:
        info.info.psk_Tbl.psk_Buf = data.data();
        info.info.psk_Tbl.psk_Size = uint32_t(data.size());
        break;
    case SSL_DI_CERT_TYPE:
        info.info.di.di_Buf = data.data();
        info.info.di.di_Size = uint32_t(data.size());
        break;
    default:
        break;
    }
    // Pass the bare name: the callee appends ".bin" itself.
    return lwm2m_ssl_convert_and_store(name.c_str(), &info);
}

std::vector<uint8_t> copy_of(const uint8_t *p, uint16_t n) {
    return p == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(p, p + n);
}

// Wipes a buffer that held key material before it is freed.
void wipe(std::vector<uint8_t> &v) {
    // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
    // about to be freed. The loop must come before clear(), which sets the size to 0.
    volatile uint8_t *p = v.data();
    for (size_t i = 0; i < v.size(); i++) p[i] = 0;
    v.clear();
}

// "|identity|:" and two lower-case hex digits per key byte.
std::vector<uint8_t> psk_text(const uint8_t *id, uint16_t id_len, const uint8_t *key, uint16_t key_len) {
    // Identity "ab" with key bytes 1f a0 gives "|ab|:1fa0": 2 identity bytes, 3 separators and 4
    // digits, 9 bytes in all.
    std::vector<uint8_t> t;
    // Reserving the exact final size also means the vector never reallocates, which would leave a
    // partial copy of the key in freed memory that wipe() cannot reach.
    t.reserve(size_t(id_len) + 3 + size_t(key_len) * 2);
    t.push_back('|');
    t.insert(t.end(), id, id + id_len);
    t.push_back('|');
    t.push_back(':');
    static const char kHex[] = "0123456789abcdef";
    for (uint16_t i = 0; i < key_len; i++) {
        t.push_back(uint8_t(kHex[key[i] >> 4]));
        t.push_back(uint8_t(kHex[key[i] & 15]));
    }
    return t;
}

}  // namespace

extern "C" {

// On success the caller owns *data and releases it with free(). On failure past the argument
// check, *data is null and *length is 0. An empty file counts as success, with a non-null buffer
// and length 0.
int m2m_cert_read_from_EFS_file(const char *path, uint8_t **data, uint32_t *length) {
    if (path == nullptr || data == nullptr || length == nullptr) return -1;
    *data = nullptr;
    *length = 0;
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) {
        LWM2M_LOG_ERROR("Opening EFS file %s failed", path);
        return -1;
    }
    efs_stat_info st{};
    if (efs_fstat(fd, &st) != 0) {
        LWM2M_LOG_ERROR("Reading EFS file %s failed", path);
        efs_close(fd);
        return -1;
    }
    const uint32_t size = uint32_t(st.st_size);
    // The 4 extra zeroed bytes keep the request above zero for an empty file and leave the content
    // followed by zeros. They are not counted in *length.
    auto *buf = static_cast<uint8_t *>(std::calloc(1, size_t(size) + 4));
    if (buf == nullptr) {
        LWM2M_LOG_ERROR("calloc failed");
        efs_close(fd);
        return -1;
    }
    uint32_t got = 0;
    // One read may deliver less than asked for, so reading goes on behind the bytes already
    // received until the size is reached or a call yields nothing.
    while (got < size) {
        const int32_t n = efs_read(fd, buf + got, size - got);
        if (n <= 0) break;
        got += uint32_t(n);
    }
    efs_close(fd);
    if (size != 0 && got == 0) {
        LWM2M_LOG_ERROR("Reading EFS file error");
        std::free(buf);
        return -1;
    }
    *data = buf;
    *length = got;
    return 0;
}

int lwm2m_ssl_convert_and_store(const char *name, const void *record) {
    const auto *info = static_cast<const zvapi_Net_SSL_Cert_Info_t *>(record);
    if (name == nullptr || info == nullptr || info->type < SSL_CERTIFICATE_TYPE || info->type > SSL_DI_CERT_TYPE) {
        LWM2M_LOG_ERROR("lwm2m_ssl_convert_and_store failied ret=%d", -1);
        return -1;
    }
    const std::string stored = bin_name(name);
    LWM2M_LOG_INFO("lwm2m_ssl_convert_and_store %s", stored.c_str());
    return SSL_cert_convert_and_store(info, stored.c_str());
}

// Returns 0 only when the store accepted the content. key_file matters for SSL_CERTIFICATE_TYPE
// alone; other kinds ignore it, so it may be null or name a file that does not exist.
int lwm2m_ssl_convert_and_store_from_file(int kind, const char *file, const char *key_file, const char *name) {
    if (file == nullptr || name == nullptr) return -1;
    LWM2M_LOG_INFO("Read Cert/PSK from %s", file);
    uint8_t *data = nullptr;
    uint32_t len = 0;
    if (m2m_cert_read_from_EFS_file(file, &data, &len) != 0) return -1;
    std::vector<uint8_t> d(data, data + len), k;
    std::memset(data, 0, len);
    std::free(data);
    if (kind == SSL_CERTIFICATE_TYPE) {
        if (key_file == nullptr) return -1;
        LWM2M_LOG_INFO("Read Key from %s", key_file);
        if (m2m_cert_read_from_EFS_file(key_file, &data, &len) != 0) {
            wipe(d);
            return -1;
        }
        // data and len are reused for the key, which works because the certificate already sits in
        // d and its buffer was freed.
        k.assign(data, data + len);
        std::memset(data, 0, len);
        std::free(data);
    }
    const int rc = store_buffers(name, kind, d, k);
    wipe(d);
    wipe(k);
    // Leaving here on a store error keeps the files in place, so a later call can try them again.
    if (rc != 0) return rc;
    efs_unlink(file);
    if (kind == SSL_CERTIFICATE_TYPE) efs_unlink(key_file);
    return 0;
}

// For name "5_cert" the first attempt uses "5_cert.der" and "5_cert_key.der" under kDir. Any
// failure, be it a missing file or a refusal by the store, moves on to the PEM pair and then to
// the stored entry. A successful DER import leaves the PEM files untouched.
int lwm2m_ssl_read_cert_and_key(const char *name, int kind) {
    if (name == nullptr) return -1;
    for (const char *ext : {"der", "pem"}) {
        char file[128], key[128];
        std::snprintf(file, sizeof file, "%s%s.%s", kDir, name, ext);
        std::snprintf(key, sizeof key, "%s%s_key.%s", kDir, name, ext);
        if (lwm2m_ssl_convert_and_store_from_file(kind, file, key, name) == 0) return 0;
    }
    const std::string stored = bin_name(name);
    if (exists_in_store(stored, kind)) {
        LWM2M_LOG_INFO("use existing cert %s (since no Cert in AFS)", stored.c_str());
        return 0;
    }
    LWM2M_LOG_ERROR("Cert %s not found in both AFS and Security", stored.c_str());
    return -1;
}

// Identity and key must both be set in the instance to be used; otherwise the provisioning file is
// tried. A null instance is allowed and merely skips recording the name.
int lwm2m_ssl_psk_cert_store(security_instance_t *instance, uint16_t id) {
    const std::string name = format_id("%hu_psk", id);
    int rc;
    if (instance != nullptr && instance->publicIdentity != nullptr && instance->secretKey != nullptr) {
        LWM2M_LOG_INFO("PSK Client initiated bootstrapping for ServerID: %d", id);
        std::vector<uint8_t> text =
            psk_text(instance->publicIdentity, instance->publicIdLen, instance->secretKey, instance->secretKeyLen);
        rc = store_buffers(name, SSL_PSK_TABLE_TYPE, text, {});
        wipe(text);
    } else {
        LWM2M_LOG_INFO("PSK Factory Bootstrapping for ServerID: %d", id);
        char file[128];
        std::snprintf(file, sizeof file, "%s%hu_server.psk", kDir, id);
        rc = lwm2m_ssl_convert_and_store_from_file(SSL_PSK_TABLE_TYPE, file, nullptr, name.c_str());
        // Any failure with the file ends up here, so an account whose file was consumed by an
        // earlier call still succeeds through the stored entry.
        if (rc != 0) {
            const std::string stored = bin_name(name);
            LWM2M_LOG_INFO("Reading PSK File %s from the sec location", stored.c_str());
            rc = exists_in_store(stored, SSL_PSK_TABLE_TYPE) ? 0 : -1;
        }
    }
    if (rc != 0) {
        LWM2M_LOG_ERROR("Client PSK(%s.bin) not available", name.c_str());
        return -1;
    }
    LWM2M_LOG_INFO("Client PSK(%s.bin) available", name.c_str());
    if (instance != nullptr) set_name(instance->credentialName, name);
    return 0;
}

// Works like the PSK variant, but the identity field carries the client certificate and the secret
// key field its private key. The fallback to files and store lies in lwm2m_ssl_read_cert_and_key.
int lwm2m_ssl_cert_store(security_instance_t *instance, uint16_t id) {
    const std::string name = format_id("%hu_cert", id);
    int rc;
    if (instance != nullptr && instance->publicIdentity != nullptr && instance->secretKey != nullptr) {
        LWM2M_LOG_INFO("Client Certificate Mode on client Initiated bootstrapping ");
        std::vector<uint8_t> cert = copy_of(instance->publicIdentity, instance->publicIdLen);
        std::vector<uint8_t> key = copy_of(instance->secretKey, instance->secretKeyLen);
        rc = store_buffers(name, SSL_CERTIFICATE_TYPE, cert, key);
        // Only the private key is wiped, since a certificate is public data.
        wipe(key);
    } else {
        rc = lwm2m_ssl_read_cert_and_key(name.c_str(), SSL_CERTIFICATE_TYPE);
    }
    if (rc != 0) {
        LWM2M_LOG_ERROR("Client Cert(%s.bin) store failed", name.c_str());
        return -1;
    }
    LWM2M_LOG_INFO("Client Cert(%s.bin) available", name.c_str());
    if (instance != nullptr) set_name(instance->credentialName, name);
    return 0;
}

int lwm2m_ssl_di_cert_store(security_instance_t *instance, uint16_t id) {
    const std::string name = format_id("%hu_server_cert", id);
    int rc;
    if (instance != nullptr && instance->serverPublicKey != nullptr) {
        LWM2M_LOG_INFO("Server Certificate Mode client Initiated bootstrapping");
        // The temporary vectors live until the end of this statement, so the record's pointers
        // stay valid throughout the store call.
        rc = store_buffers(name, SSL_DI_CERT_TYPE, copy_of(instance->serverPublicKey, instance->serverPublicKeyLen), {});
    } else {
        rc = lwm2m_ssl_read_cert_and_key(name.c_str(), SSL_DI_CERT_TYPE);
    }
    if (rc != 0) {
        LWM2M_LOG_ERROR("DI Cert(%s.bin) store failed", name.c_str());
        return -1;
    }
    LWM2M_LOG_INFO("DI Cert(%s.bin) available", name.c_str());
    // This fills serverCertName, not credentialName, so the client certificate stored afterwards
    // for the same instance does not overwrite it.
    if (instance != nullptr) set_name(instance->serverCertName, name);
    return 0;
}

// The account's own list, such as "5_ca_list", takes precedence over the shared one. The instance
// is not used, and no name is written back to it.
int lwm2m_ssl_ca_list_store(security_instance_t *, uint16_t id) {
    const std::string name = format_id("%hu_ca_list", id);
    if (lwm2m_ssl_read_cert_and_key(name.c_str(), SSL_CA_LIST_TYPE) == 0) return 0;
    return lwm2m_ssl_read_cert_and_key(LWM2M_SHARED_CA_LIST, SSL_CA_LIST_TYPE);
}

// Mode 1 covers bootstrap servers only, mode 2 all others, mode 3 both; any other mode gives 0.
// For example, mode 2 with is_bootstrap 0 yields 1, and with is_bootstrap 1 yields 0.
int lwm2m_rootca_applies(uint8_t rootca_mode, uint8_t is_bootstrap) {
    return (rootca_mode == 1 && is_bootstrap == 1) || (rootca_mode == 2 && is_bootstrap != 1) || rootca_mode == 3;
}

int lwm2m_ssl_security_store(security_instance_t *instance, uint16_t id) {
    const lwm2m_connection_stand_in *h = lwm2m_connection_stand_in_hook;
    // An installed hook replaces the whole function and runs before the null check, so it can
    // receive a null instance.
    if (h != nullptr && h->security_store != nullptr) return h->security_store(instance, id);
    if (instance == nullptr) return -1;
    switch (instance->securityMode) {
    case LWM2M_SECURITY_MODE_PSK:
        return lwm2m_ssl_psk_cert_store(instance, id);
    case LWM2M_SECURITY_MODE_CERT: {
        // What verifies the server is stored first, either a CA list or the server's own
        // certificate. If that fails, the client certificate and key are not touched.
        const int rc = lwm2m_rootca_applies(cfg().rootca_support_mode, instance->isBootstrap)
                           ? lwm2m_ssl_ca_list_store(instance, id)
                           : lwm2m_ssl_di_cert_store(instance, id);
        if (rc != 0) {
            LWM2M_LOG_ERROR("RootCA or DI Cert store failed Mode:%d ShortID:%d", int(cfg().rootca_support_mode), id);
            return rc;
        }
        return lwm2m_ssl_cert_store(instance, id);
    }
    default:
        LWM2M_LOG_ERROR("Security Mode: %d is not supported", int(instance->securityMode));
        return -1;
    }
}

}  // extern "C"
