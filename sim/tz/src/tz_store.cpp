// The secure world's storage: secure/ in the run directory (mode 0700), or
// a folder of this process's own (removed at exit) when the chip has no run
// directory. It holds the device key (created on first use) and the public
// key trusted for secure application images.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "sim_tz.h"
#include "sim_tz_image.h"
#include "tz_internal.h"
#include "tz_store.h"

namespace sim_tz {

namespace {

struct Store {
    std::mutex mu;
    std::string dir;          // empty until known
    bool own = false;         // a folder of this process's own
    bool key_loaded = false;
    uint8_t device_key[32] = {};
};

Store &store() {
    static Store *s = new Store;
    return *s;
}

void remove_own_dir() {
    Store &s = store();
    if (!s.own || s.dir.empty()) return;
    for (const char *f : {"device.key", kTrustedKeyFile, kSigningKeyFile}) unlink((s.dir + "/" + f).c_str());
    rmdir(s.dir.c_str());
}

// The folder, made when first needed. Called with the lock held.
const std::string *folder(Store &s) {
    if (!s.dir.empty()) return &s.dir;
    char tmpl[64];
    snprintf(tmpl, sizeof tmpl, "/tmp/zv_secure.%d.XXXXXX", int(getpid()));
    if (mkdtemp(tmpl) == nullptr) return nullptr;
    s.dir = tmpl;
    s.own = true;
    static bool registered = false;
    if (!registered) {
        registered = true;
        atexit(remove_own_dir);
    }
    return &s.dir;
}

bool read_exact(const std::string &path, uint8_t *out, size_t len) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    while (got < len) {
        const ssize_t n = read(fd, out + got, len - got);
        if (n <= 0) break;
        got += size_t(n);
    }
    uint8_t extra;
    const bool exact = got == len && read(fd, &extra, 1) == 0;
    close(fd);
    return exact;
}

}  // namespace

int storage_start(const char *run_dir) {
    Store &s = store();
    std::lock_guard<std::mutex> g(s.mu);
    if (s.own && !s.dir.empty() && run_dir != nullptr) remove_own_dir();
    s.key_loaded = false;
    std::memset(s.device_key, 0, sizeof s.device_key);
    if (run_dir == nullptr) {
        if (!s.own) s.dir.clear();
        return 0;
    }
    s.own = false;
    s.dir = std::string(run_dir) + "/secure";
    if (mkdir(s.dir.c_str(), 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "secure world: cannot create %s: %s\n", s.dir.c_str(), strerror(errno));
        return -1;
    }
    if (chmod(s.dir.c_str(), 0700) != 0) {
        fprintf(stderr, "secure world: cannot protect %s: %s\n", s.dir.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

bool device_key(uint8_t out[32]) {
    Store &s = store();
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.key_loaded) {
        const std::string *dir = folder(s);
        if (dir == nullptr) return false;
        const std::string path = *dir + "/device.key";
        if (!read_exact(path, s.device_key, sizeof s.device_key)) {
            // A new device: a key of its own, written once, readable by its
            // owner only. A short or damaged key file is not replaced.
            if (access(path.c_str(), F_OK) == 0) return false;
            if (!random_bytes(s.device_key, sizeof s.device_key)) return false;
            const std::string tmp = path + ".new";
            const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            bool ok = fd >= 0 && write(fd, s.device_key, sizeof s.device_key) == ssize_t(sizeof s.device_key);
            if (fd >= 0) ok = fsync(fd) == 0 && ok, close(fd);
            if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
                unlink(tmp.c_str());
                std::memset(s.device_key, 0, sizeof s.device_key);
                return false;
            }
        }
        s.key_loaded = true;
    }
    std::memcpy(out, s.device_key, sizeof s.device_key);
    return true;
}

std::string image_key_path() {
    Store &s = store();
    std::lock_guard<std::mutex> g(s.mu);
    const std::string *dir = folder(s);
    return dir ? *dir + "/" + kTrustedKeyFile : std::string();
}

std::string image_public_key_path() { return image_key_path(); }

std::string image_private_key_path() {
    Store &s = store();
    std::lock_guard<std::mutex> g(s.mu);
    const std::string *dir = folder(s);
    return dir ? *dir + "/" + kSigningKeyFile : std::string();
}

// Images must be signed by the key trusted for images; without one nothing
// is taken.
int32_t verify_image(const uint8_t *signed_part, uint32_t len, const uint8_t *sig, uint32_t sig_len) {
    constexpr int32_t kNotTrusted = 5;
    const std::string key = image_key_path();
    if (key.empty() || sig_len == 0) return kNotTrusted;
    return verify_signature(key, signed_part, len, sig, sig_len) == 0 ? 0 : kNotTrusted;
}

// The firmware's images are checked against the same trusted key: the
// firmware hands over the digest it made of the image and the signature.
int32_t check_firmware_signature(uint32_t digest_pa, uint32_t sig_pa, uint32_t sig_len, uint32_t *verdict) {
    if (sig_len == 0 || sig_len > kImageMaxSignature) return -3;
    const uint8_t *digest = phys(digest_pa, 32), *sig = phys(sig_pa, sig_len);
    if (digest == nullptr || sig == nullptr) return -3;
    const std::string key = image_key_path();
    const int r = key.empty() ? -1 : verify_digest(key, digest, sig, sig_len);
    *verdict = r == 0 ? 0 : r == 1 ? 1 : 2;
    return 0;
}

std::string storage_dir() {
    Store &s = store();
    std::lock_guard<std::mutex> g(s.mu);
    const std::string *dir = folder(s);
    return dir ? *dir : std::string();
}

}  // namespace sim_tz
