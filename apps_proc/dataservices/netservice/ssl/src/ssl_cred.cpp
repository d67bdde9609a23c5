// Credentials by name: conversion to the stored forms, storing, deleting
// (with the session files made with them), listing, and loading into TLS
// objects.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "efs.h"
#include "ssl_internal.h"

namespace net_ssl {
namespace {

// Filler for the end of a certificate form. The padding loop starts at index 0 and needs at most
// seven bytes, so the last entry is not reached.
constexpr uint8_t kPad[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Appends the low 32 bits of n, lowest byte first, which is the order take_part reads a length in.
void put32(std::vector<uint8_t> *v, size_t n) {
    for (int i = 0; i < 4; ++i) v->push_back(uint8_t(n >> (8 * i)));
}

// The volatile pointer keeps the compiler from dropping these writes as dead stores just before
// the memory is freed.
void wipe(std::vector<uint8_t> &v) {
    volatile uint8_t *p = v.data();
    for (size_t i = 0; i < v.size(); ++i) p[i] = 0;
}

// Deletes "<name>_<session>.session" files of the kind's folder.
void delete_sessions(int kind, const char *name) {
    char dir[64];
    // The one-letter name makes the path end in exactly one character after the folder, so cutting
    // that character leaves the folder.
    if (ssl_cert_path("x", kind, dir, sizeof dir) != 0) return;
    dir[strlen(dir) - 1] = 0;   // the folder, its "/" kept
    EFSDIR *d = efs_opendir(std::string(dir, strlen(dir) - 1).c_str());
    if (d == nullptr) return;
    // Names are gathered first and the files deleted after the directory is closed, so the folder
    // does not change while it is being read.
    std::vector<std::string> gone;
    const size_t n = strlen(name);
    while (efs_dir_entry *e = efs_readdir(d)) {
        const size_t len = strlen(e->d_name);
        // The 9 is the "_" plus the eight characters of ".session". For the name "web",
        // "web_a.session" has 13 characters, at least 3 + 9, and matches.
        if (len >= n + 9 && strncmp(e->d_name, name, n) == 0 && e->d_name[n] == '_' &&
            strcmp(e->d_name + len - 8, ".session") == 0)
            gone.emplace_back(e->d_name);
    }
    efs_closedir(d);
    for (const std::string &f : gone) {
        const std::string path = std::string(dir) + f;
        ssl_cert_cache_forget(path.c_str());
        efs_unlink(path.c_str());
    }
}

// Callback for certs_to_der; arg is the vector to extend. Each certificate becomes a part that
// take_part can read back: 300 bytes of DER are preceded by 2C 01 00 00.
void add_der(void *arg, const uint8_t *der, size_t n) {
    auto *v = static_cast<std::vector<uint8_t> *>(arg);
    put32(v, n);
    v->insert(v->end(), der, der + n);
}

const char *pem_error(int code) {
    switch (code) {
    case -2999: return "Key parsing";
    case -2991: return "Certificate and Key are not related,";
    case -2990: return "Unrecognized certificate format,";
    default: return "Internal";
    }
}

}  // namespace

// Null data deletes the credential, and any other pointer stores len bytes encrypted. Deleting
// also drops the cached plaintext, so a later load does not get the old bytes.
int ssl_store_cert_file(const char *name, int kind, const uint8_t *data, uint32_t len) {
    if (name == nullptr) return -2;
    char path[256];
    if (ssl_cert_path(name, kind, path, sizeof path) != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "SSL_cert_store: Invalid abs path for the file name:%s type:%d", name, kind);
        return -1;
    }
    if (data == nullptr) {
        ssl_cert_cache_forget(path);
        const int rc = efs_unlink(path);
        if (rc != 0) MSG_LOG(MSG_LVL_ERROR, "Unable to delete EFS file name");
        // Runs even when the unlink failed; the result reports only the unlink.
        delete_sessions(kind, name);
        return rc == 0 ? 0 : -1;
    }
    return ssl_store_encrypt_file(path, data, len);
}

// Builds the plaintext form for the type, then stores it under the name. Nothing is written until
// the whole input has converted, so bad input leaves an existing credential as it was. Returns -2
// for bad arguments, -8 for an unknown type and -1 for failed conversion.
int SSL_cert_convert_and_store(const zvapi_Net_SSL_Cert_Info_t *info, const char *name) {
    if (info == nullptr || name == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid input parameters!");
        return -2;
    }
    std::vector<uint8_t> form;
    switch (info->type) {
    case SSL_CERTIFICATE_TYPE: {
        const auto &c = info->info.cert;
        if (c.cert_Buf == nullptr || c.key_Buf == nullptr) return -2;
        std::vector<uint8_t> certs;
        int code = 0;
        if (zv_tls::certs_to_der(c.cert_Buf, c.cert_Size, add_der, &certs) != 0) code = -2990;
        std::vector<uint8_t> key(8192);
        size_t key_len = 0;
        if (code == 0) {
            // The offset of 4 skips the length prefix add_der wrote, so the key is compared with
            // the DER itself.
            const int k = zv_tls::key_to_der(c.key_Buf, c.key_Size, certs.data() + 4, certs.size() - 4, key.data(),
                                             key.size(), &key_len);
            code = k == 0 ? 0 : k == -2 ? -2991 : -2999;
        }
        if (code != 0) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Converting client certificate failed - %s\n", pem_error(code));
            wipe(key);
            return -1;
        }
        form = certs;
        put32(&form, key_len);
        form.insert(form.end(), key.begin(), key.begin() + key_len);
        wipe(key);
        // Pads to a multiple of 8. A 1000-byte certificate and a 121-byte key give 4 + 1000 + 4 +
        // 121 = 1129 bytes, so seven are added to reach 1136. ssl_form_cert reads two parts and
        // ignores what follows.
        for (size_t i = 0; form.size() % 8 != 0; ++i) form.push_back(kPad[i]);
        break;
    }
    case SSL_CA_LIST_TYPE: {
        const auto &l = info->info.ca_List;
        if (l.ca_Cnt < 1 || l.ca_Cnt > 10) return -2;
        for (uint32_t i = 0; i < l.ca_Cnt; ++i) {
            const zvapi_Net_SSL_CA_Info_t *ca = l.ca_Info[i];
            // One bad entry rejects the whole list. The parts are joined without padding, because
            // ssl_form_ca_list refuses a form with bytes left over.
            if (ca == nullptr || ca->ca_Buf == nullptr || zv_tls::certs_to_der(ca->ca_Buf, ca->ca_Size, add_der, &form) != 0) {
                MSG_LOG(MSG_LVL_ERROR, "Converting to certificate authority list failed!\n");
                return -1;
            }
        }
        break;
    }
    case SSL_PSK_TABLE_TYPE: {
        const auto &t = info->info.psk_Tbl;
        if (t.psk_Buf == nullptr || ssl_psk_parse(reinterpret_cast<const char *>(t.psk_Buf), t.psk_Size, &form) != 0)
            return -1;
        break;
    }
    case SSL_DI_CERT_TYPE:
        if (info->info.di.di_Buf == nullptr || info->info.di.di_Size == 0) return -2;
        form.assign(info->info.di.di_Buf, info->info.di.di_Buf + info->info.di.di_Size);
        break;
    default:
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Certificate type %d not supported\n", int(info->type));
        return -8;
    }
    const int rc = ssl_store_cert_file(name, info->type, form.data(), uint32_t(form.size()));
    wipe(form);
    // A resumed handshake keeps the verdict of the first one, so sessions made with the replaced
    // credential must go.
    if (rc == 0) delete_sessions(info->type, name);
    return rc;
}

int SSL_cert_load(zvapi_Net_SSL_Obj_Hdl_t obj, int kind, const char *name) {
    if (kind < SSL_CERTIFICATE_TYPE || kind > SSL_PSK_TABLE_TYPE) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Invalid Cert Type: %d", kind);
        return -2;
    }
    char path[256];
    if (name == nullptr || ssl_cert_path(name, kind, path, sizeof path) != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "SSL_cert_load:Invalid abs path for the file name:%s type:%d", name ? name : "", kind);
        return -1;
    }
    SslObj *o = obj_find(obj);
    if (o == nullptr) return -2;
    // A PSK and certificates exclude each other on one object, whichever is loaded first.
    if (kind != SSL_PSK_TABLE_TYPE && o->has_psk) return -8;
    if (kind == SSL_PSK_TABLE_TYPE && (o->has_ca || o->has_certs)) return -8;
    // The object's own certificate cannot be loaded while it has live connections; CA lists and
    // PSKs have no such limit here.
    if (kind == SSL_CERTIFICATE_TYPE && o->cons > 0) return -4;
    // shared with every object that loads the name; held until the object goes
    const uint8_t *data = nullptr;
    size_t size = 0;
    // From here on a cache reference is held, so each later path must release it or hand it to the
    // object.
    if (ssl_cert_cache_get(kind, path, &data, &size) != 0) return -4;
    // Stays -4 when the stored form does not parse, which leads to the release below.
    int rc = -4;
    if (kind == SSL_CERTIFICATE_TYPE) {
        CertForm f;
        if (ssl_form_cert(data, size, &f))
            rc = ssl_obj_use_cert(obj, f.cert, uint32_t(f.cert_len), f.key, uint32_t(f.key_len));
    } else if (kind == SSL_CA_LIST_TYPE) {
        // The parser takes a plain function pointer, so the lambda can capture nothing and its
        // state travels through arg.
        struct Adding {
            uint32_t obj;
            int rc;
        } adding{obj, 0};
        const int n = ssl_form_ca_list(data, size, [](void *arg, const uint8_t *der, size_t len) {
            auto *a = static_cast<Adding *>(arg);
            // The first failure sticks: later certificates are still walked but no longer added.
            if (a->rc == 0) a->rc = ssl_obj_add_ca_der(a->obj, der, uint32_t(len));
        }, &adding);
        rc = n > 0 ? adding.rc : -4;
    } else {
        // the table's first entry is the identity and key the connections offer
        PskEntry e;
        if (ssl_form_psk_first(data, size, &e))
            rc = ssl_obj_use_psk(obj, e.id, uint32_t(e.id_len), e.key, uint32_t(e.key_len));
    }
    if (rc != 0) {
        ssl_cert_cache_release(kind, data);
    } else {
        // The object now owns the reference, which keeps data valid until the object goes.
        o->refs.push_back({kind, data});
        char *keep = kind == SSL_CERTIFICATE_TYPE ? o->cert_path : kind == SSL_CA_LIST_TYPE ? o->ca_path : o->psk_path;
        // The first certificate's path is kept, while a CA list or PSK path is replaced by the
        // latest load. Loading certificates "a" then "b" leaves cert_path at "a".
        if (kind != SSL_CERTIFICATE_TYPE || keep[0] == 0) memcpy(keep, path, sizeof path);
    }
    return rc;
}

// Fills up to ten names and returns how many, 0 for an empty folder, -1 if it cannot be opened.
// Rows past the count are left untouched.
int SSL_cert_list(int kind, char names[10][64]) {
    if (names == nullptr || kind < 1 || kind > 4) {
        MSG_LOG(MSG_LVL_ERROR, "Cert List is Null.");
        return -2;
    }
    char dir[64];
    if (ssl_cert_path("x", kind, dir, sizeof dir) != 0) return -2;
    dir[strlen(dir) - 1] = 0;   // the folder, its "/" kept
    EFSDIR *d = efs_opendir(std::string(dir, strlen(dir) - 1).c_str());
    if (d == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Opening EFS folder failed");
        return -1;
    }
    int count = 0;
    while (efs_dir_entry *e = efs_readdir(d)) {
        if (count == 10) break;
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        efs_stat_info st{};
        // a small credential is kept as an item file: it is one of them too
        if (efs_stat((std::string(dir) + e->d_name).c_str(), &st) != 0) continue;
        const uint32_t type = st.st_mode & EFS_S_IFMT;
        if (type != EFS_S_IFREG && type != EFS_S_IFITM) continue;
        // a longer name is cut to fit
        const size_t n = strnlen(e->d_name, 63);
        memcpy(names[count], e->d_name, n);
        names[count][n] = 0;
        ++count;
    }
    efs_closedir(d);
    return count;
}

// Returns 0 when the file exists, so the result must not be used as a boolean. It only stats the
// path; whether the content can be decrypted is not checked.
int Is_SSL_cert_file_exist(const char *name, int kind) {
    if (name == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid file name or path ");
        return -2;
    }
    char path[256];
    if (ssl_cert_path(name, kind, path, sizeof path) != 0) return -1;
    efs_stat_info st{};
    return efs_stat(path, &st) == 0 ? 0 : -1;
}

}  // namespace net_ssl
