// The credential store: certificates with keys, CA lists, PSK tables and
// device-identity certificates under "/datatx/private/ssl/", each file
// sealed by the secure world's key manager. Every sealing takes a fresh
// 12-byte nonce that is stored in front of the sealed bytes, so no two
// files (nor two versions of one) share a nonce under the device's key.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "efs.h"
#include "memheap.h"
#include "ssl_internal.h"
#include "ssl_km_ta.h"
#include "ssl_tzcrypto_services.h"

namespace net_ssl {
namespace {

constexpr const char *kRoot = "/datatx/private/ssl/";
// Indexed by the credential kind, 1 to 4; entry 0 is a null pointer that ssl_cert_path's range
// check keeps out of use.
constexpr const char *kFolders[5] = {nullptr, "/datatx/private/ssl/certs/", "/datatx/private/ssl/ca_lists/",
                                     "/datatx/private/ssl/psk_table/", "/datatx/private/ssl/di_certs/"};
constexpr const char *kBlobPath = "/datatx/private/ssl/keyblob/takey.blob";
constexpr uint32_t kMode = 0777;

struct Store {
    std::vector<uint8_t> blob;   // the key blob as the secure world made it
    uint32_t invalid_blobs = 0;  // invalid-blob answers since start-up
};
// Sealing and opening use this state under TlsLock. An empty blob means that none is loaded yet,
// so the failure paths clear it to let the next call try again.
Store g_store;

struct TlsLock {
    TlsLock() { net_resource_lock(NET_LOCK_TLS, NET_WAIT_FOREVER); }
    ~TlsLock() { net_resource_unlock(NET_LOCK_TLS); }
    // A copy would release the lock a second time in its destructor.
    TlsLock(const TlsLock &) = delete;
    TlsLock &operator=(const TlsLock &) = delete;
};

void wipe(std::vector<uint8_t> &v) {
    volatile uint8_t *p = v.data();
    for (size_t i = 0; i < v.size(); ++i) p[i] = 0;
    v.clear();
}

// The size comes from efs_stat and a shorter read is an error. An empty file succeeds with an
// empty vector, so callers check the size themselves.
int read_file(const char *path, std::vector<uint8_t> *out) {
    efs_stat_info st{};
    if (efs_stat(path, &st) != 0) return -1;
    out->assign(st.st_size, 0);
    if (st.st_size == 0) return 0;
    return efs_get(path, out->data(), st.st_size) == int(st.st_size) ? 0 : -1;
}

int generate_blob() {
    uint8_t *blob = nullptr;
    uint32_t len = 0;
    MSG_LOG(MSG_LVL_HIGH, "SSL_cert_store: Generating new Key blob");
    if (ssl_km_ta_generate_key_blob(&blob, &len) != 0 || blob == nullptr) return -1;
    g_store.blob.assign(blob, blob + len);
    sys_free(blob);
    // A blob that could not be written is dropped from memory too. Otherwise files would be sealed
    // under a blob that is gone after a restart.
    if (efs_put(kBlobPath, g_store.blob.data(), uint32_t(g_store.blob.size()), EFS_O_CREAT | EFS_O_TRUNC, kMode) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "SSL_cert_store: Unable to store Key blob into EFS");
        g_store.blob.clear();
        return -1;
    }
    MSG_LOG(MSG_LVL_HIGH, "SSL_cert_store: Successfully genereated Keyblob");
    return 0;
}

// Lock 11 held.
int ssl_store_keyblob_load() {
    // A blob is generated only when efs_stat finds no file. One that exists but reads badly or
    // empty is an error and stays in place, not replaced by a new one.
    if (!g_store.blob.empty()) return 0;
    efs_stat_info st{};
    if (efs_stat(kBlobPath, &st) != 0) return generate_blob();
    if (read_file(kBlobPath, &g_store.blob) != 0 || g_store.blob.empty()) {
        MSG_LOG(MSG_LVL_ERROR, "SSL_cert_store: Reading keyblob from EFS failed failed!");
        g_store.blob.clear();
        return -1;
    }
    return 0;
}

// Copies the key manager's output into *out, then zeroes and frees the buffer it came in. A
// success without output leaves *out as it was, which is why the callers test for an empty result.
int crypt(uint32_t mode, const uint8_t nonce[12], const uint8_t *data, uint32_t len, std::vector<uint8_t> *out) {
    uint8_t *o = nullptr;
    uint32_t olen = 0;
    const int rc = ssl_km_ta_crypt(g_store.blob.data(), uint32_t(g_store.blob.size()), mode, nonce, data, len, &o, &olen);
    if (rc == 0 && o != nullptr) out->assign(o, o + olen);
    if (o != nullptr) {
        memset(o, 0, olen);
        sys_free(o);
    }
    return rc;
}

}  // namespace

int ssl_store_init() {
    MSG_LOG(MSG_LVL_LOW, "ssl init\n");
    // Parents stand before their children, because each folder is made by a single efs_mkdir.
    // Folders that exist are passed over, so running this again is harmless.
    const char *dirs[] = {"/datatx/", "/datatx/private/", kRoot, kFolders[1], kFolders[2], kFolders[4], kFolders[3],
                          "/datatx/private/ssl/keyblob/"};
    for (const char *folder : dirs) {
        const std::string d(folder, strlen(folder) - 1);   // without its "/"
        efs_stat_info st{};
        if (efs_stat(d.c_str(), &st) == 0) continue;
        if (efs_mkdir(d.c_str(), kMode) != 0) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Unable to create %s folder. efs_errno %d", folder, int(efs_errno));
            return -1;
        }
    }
    return 0;
}

int ssl_cert_path(const char *name, int kind, char *out, size_t cap) {
    if (kind < 1 || kind > 4) {
        MSG_LOG(MSG_LVL_ERROR, "SSL_cert_get_abs_path: Invalid EFS type");
        return -1;
    }
    // strnlen stops after 64 bytes, so a name without a terminator there gives 64 and is refused
    // before strchr and strcmp read it. The longest name accepted has 63 characters.
    const size_t n = name != nullptr ? strnlen(name, 64) : 0;
    // a name is one file of the kind's folder: no separators, no dot names
    if (n == 0 || n > 63 || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        MSG_LOG(MSG_LVL_ERROR, "SSL_cert_get_abs_path: Invalid EFS file name or path ");
        return -1;
    }
    const int w = snprintf(out, cap, "%s%s", kFolders[kind], name);
    // A path that did not fit into cap is an error, not a cut name.
    return w > 0 && size_t(w) < cap ? 0 : -1;
}

// Draws the nonce into the first 12 bytes of the file image, seals the data under the lock,
// appends the sealed bytes and writes the file once the lock is released. A failure before the
// write leaves the old file in place.
int ssl_store_encrypt_file(const char *path, const uint8_t *data, uint32_t len) {
    // whoever loads the name after this write reads the new file
    ssl_cert_cache_forget(path);
    std::vector<uint8_t> file(SSL_KM_NONCE_SIZE);
    std::vector<uint8_t> sealed;
    {
        TlsLock l;
        if (ssl_store_keyblob_load() != 0) {
            MSG_LOG(MSG_LVL_ERROR, "Cert Key genreation failed");
            return -1;
        }
        if (ssl_tz_get_prng_data(SSL_KM_NONCE_SIZE, file.data()) != 0) {
            MSG_LOG(MSG_LVL_ERROR, "SSL_cert_store: Unable to generate TA nonce ");
            return -1;
        }
        int rc = crypt(SSL_KM_ENCRYPT, file.data(), data, len, &sealed);
        if (rc == SSL_KM_EINVALID_BLOB) {
            ++g_store.invalid_blobs;
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Invalid KeyBlob(No.%d)", int(g_store.invalid_blobs));
            // Only the first invalid-blob answer since start-up replaces the blob; a later one
            // fails the call, so the blob cannot be regenerated over and over. The count goes up
            // even if the generation then fails.
            if (g_store.invalid_blobs != 1) return -1;
            g_store.blob.clear();
            efs_unlink(kBlobPath);
            if (generate_blob() != 0) {
                MSG_LOG(MSG_LVL_ERROR, "Cert Key genreation failed");
                return -1;
            }
            MSG_LOG(MSG_LVL_HIGH, "KeyBlob re-generated, re-run encrypt");
            // The nonce drawn above serves the second attempt as well, since the first one left
            // nothing in sealed.
            rc = crypt(SSL_KM_ENCRYPT, file.data(), data, len, &sealed);
        }
        if (rc != 0) {
            MSG_LOG(MSG_LVL_ERROR, "SSL_cert_store: Certificate encrypt error");
            return -1;
        }
    }
    if (sealed.empty()) {
        MSG_LOG(MSG_LVL_ERROR, "SSL_cert_store: Key blob is not available");
        return -1;
    }
    file.insert(file.end(), sealed.begin(), sealed.end());
    if (efs_put(path, file.data(), uint32_t(file.size()), EFS_O_CREAT | EFS_O_TRUNC, kMode) != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "SSL_cert_store: Unable to store file into EFS. error_no%d ", int(efs_errno));
        return -1;
    }
    return 0;
}

// Splits the file as ssl_store_encrypt_file wrote it: the nonce in front, then the sealed bytes
// with their tag. The file is read before the lock is taken; the lock covers the blob and the key
// manager call.
int ssl_store_decrypt_file(const char *path, std::vector<uint8_t> *plain) {
    std::vector<uint8_t> file;
    if (read_file(path, &file) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "SSL_cert_store: Reading EFS file failed");
        return -1;
    }
    // A file of just nonce and tag would carry no data, so at least one byte more is required.
    if (file.size() <= SSL_KM_NONCE_SIZE + SSL_KM_TAG_SIZE) return -1;
    TlsLock l;
    if (ssl_store_keyblob_load() != 0) return -1;
    if (crypt(SSL_KM_DECRYPT, file.data(), file.data() + SSL_KM_NONCE_SIZE, uint32_t(file.size() - SSL_KM_NONCE_SIZE),
              plain) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "SSL_cert_store: Certificate decryption error");
        return -1;
    }
    if (plain->empty()) return -1;
    return 0;
}

// Forgets the loaded blob, so the next use reads it from its file again. With keep_count the
// invalid-blob count survives, and the next such answer is then treated as a repeated one.
void ssl_store_reset_for_tests(bool keep_count) {
    wipe(g_store.blob);
    if (!keep_count) g_store.invalid_blobs = 0;
}

void ssl_store_reset_for_tests() { ssl_store_reset_for_tests(false); }

}  // namespace net_ssl
