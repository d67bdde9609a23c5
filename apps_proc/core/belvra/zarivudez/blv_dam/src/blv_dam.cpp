// Customer module loading: the skip prompt, the image checks and the
// module manager's load, mapping and start.
#include "blv_dam.h"

#include <cstdlib>
#include <cstring>

#include "blv_modfile.h"
#include "blv_print.h"
#include "blv_uart.h"
#include "cms.h"
#include "efs.h"
#include "txm_module.h"
#include "txm_module_load.h"
#include "zv_sig.h"

namespace {

constexpr uint32_t kSkipWaitMs = 1000;
constexpr char kCarriageReturn = 13;
constexpr uint32_t kSignatureMax = 1024, kKeyMax = 8192;

// The whole small file (a key, a signature) into buffer: its length, or -1
// when it is missing, empty or larger than size.
int32_t read_small(const char *path, uint8_t *buffer, uint32_t size) {
    efs_stat_info st{};
    if (efs_stat(path, &st) != 0 || st.st_size == 0 || st.st_size > size) return -1;
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) return -1;
    uint32_t got = 0;
    while (got < st.st_size) {
        const int32_t n = efs_read(fd, buffer + got, uint32_t(st.st_size) - got);
        if (n <= 0) break;
        got += uint32_t(n);
    }
    efs_close(fd);
    return got == st.st_size ? int32_t(got) : -1;
}

int read_image(void *arg, uint8_t *buffer, size_t size) {
    const int fd = *static_cast<int *>(arg);
    return int(efs_read(fd, buffer, uint32_t(size)));
}

// With a signing key configured, the image's detached signature must verify.
bool signature_accepted(const char *path) {
    char key_path[CMS_VALUE_MAX] = {};
    if (cms_get_str(BLV_DAM_CONF, BLV_DAM_SIGN_KEY_SETTING, key_path) != 0 || key_path[0] == '\0') {
        blv_printf("Warning: %s is not signed (no signing key configured)\r\n", path);
        return true;
    }
    // The value runs to the end of its line.
    key_path[strcspn(key_path, "\r\n")] = '\0';
    auto *key = static_cast<uint8_t *>(std::malloc(kKeyMax));
    uint8_t signature[kSignatureMax];
    char signature_path[EFS_PATH_MAX + 8];
    bool ok = false;
    const int32_t key_len = key != nullptr ? read_small(key_path, key, kKeyMax) : -1;
    if (key_len < 0) {
        blv_printf("Error: dam signing key %s is not readable\r\n", key_path);
    } else if (std::strlen(path) + sizeof BLV_DAM_SIGNATURE_SUFFIX > sizeof signature_path) {
        blv_printf("Error: dam signature path too long\r\n");
    } else {
        std::strcpy(signature_path, path);
        std::strcat(signature_path, BLV_DAM_SIGNATURE_SUFFIX);
        const int32_t sig_len = read_small(signature_path, signature, sizeof signature);
        const int fd = sig_len > 0 ? efs_open(path, EFS_O_RDONLY, 0) : -1;
        if (sig_len <= 0) {
            blv_printf("Error: %s has no signature\r\n", path);
        } else if (fd < 0) {
            blv_printf("Error: dam file is not exist\r\n");
        } else {
            int handle = fd;
            ok = zv_sig::verify_sha256(key, size_t(key_len), read_image, &handle, signature, size_t(sig_len)) == 0;
            efs_close(fd);
            if (!ok) blv_printf("Error: %s signature is not valid\r\n", path);
        }
    }
    std::free(key);
    return ok;
}

bool version_ok(int fd) {
    if (efs_lseek(fd, int32_t(BLV_DAM_VERSION_OFFSET), EFS_SEEK_SET) != int32_t(BLV_DAM_VERSION_OFFSET)) {
        blv_printf("Error: can't seek dam file\r\n");
        return false;
    }
    char text[5] = {};
    if (efs_read(fd, text, 4) != 4) {
        blv_printf("Error: can't read dam file\r\n");
        return false;
    }
    // The text may sit anywhere in the four bytes, after NULs too.
    if (std::strstr(text, "1.0") == nullptr && std::strstr(text + 1, "1.0") == nullptr) {
        blv_printf("Error: dam: version info mismatch\r\n");
        return false;
    }
    return true;
}

// Undoes a load whose later step failed.
int give_up(txm_module_instance *m) {
    txm_module_manager_unload(m);
    std::free(m);
    return -1;
}

}  // namespace

extern "C" {

int blv_dam_load(const char *name, const char *path, int version_check, uint32_t open_flags) {
    if (name == nullptr || path == nullptr) return -1;
    const int fd = efs_open(path, open_flags, 0);
    if (fd < 0) {
        blv_printf("Error: dam file is not exist\r\n");
        return -1;
    }
    const bool checked = !version_check || version_ok(fd);
    efs_close(fd);
    if (!checked || !signature_accepted(path)) return -1;
    auto *m = static_cast<txm_module_instance *>(std::calloc(1, sizeof(txm_module_instance)));
    if (m == nullptr) {
        blv_printf("Error: fail malloc for module instance\r\n");
        return -1;
    }
    int32_t rc = txm_module_manager_file_load(m, name, 0, path);
    if (rc != 0) {
        blv_printf("txm_module_manager_file_load failed: %x\r\n", unsigned(rc));
        std::free(m);
        return -1;
    }
    // An image in ELF form runs only once the secure world accepted it.
    if (m->secure != nullptr && (rc = zvrt_txm_module_secure_release(m)) != 0) {
        blv_printf("zvrt_txm_module_secure_release failed: %d\r\n", int(rc));
        return give_up(m);
    }
    // Protection, and the module's region mapped into its own address space
    // and the kernel's.
    if ((rc = zvrt_txm_module_map_memory(m)) != 0) {
        blv_printf("zvrt_txm_module_manager_setup_module_mmu failed: %d\r\n", int(rc));
        return give_up(m);
    }
    if ((rc = int32_t(txm_module_manager_start(m))) != 0) {
        blv_printf("txm_module_manager_start failed: %d\r\n", int(rc));
        zvrt_txm_module_unmap_memory(m);
        return give_up(m);
    }
    // The instance stays for the module's life.
    return 0;
}

int blv_customer_app_load(void) {
    blv_printf("Press Enter within 1 second to keep the customer application from loading\r\n");
    char c = 0;
    if (blv_uart_rx(&c, 1, kSkipWaitMs) == 1 && c == kCarriageReturn) {
        blv_printf("Key pressed: the customer application is not loaded\r\n");
        return -1;
    }
    static const char *const kImages[] = {BLV_DAM_CUSTOM_ROM, BLV_DAM_SYSTEM_ROM};
    const char *chosen = nullptr;
    for (const char *path : kImages) {
        if (at_verify(path) == 1) {
            blv_printf("Checksum correct -> load %s\r\n", path);
            chosen = path;
            break;
        }
        blv_printf("Missing or checksum error -> skip %s\r\n", path);
    }
    if (chosen == nullptr) return -1;
    return blv_dam_load(BLV_DAM_MODULE_NAME, chosen, 0, EFS_O_RDONLY) == 0 ? 0 : -1;
}

}  // extern "C"
