// The environment over the raw flash partition "env": copy 0 in its first
// erase block, copy 1 in the next, each rewritten whole (erase, then its
// pages) by a set.
#include <cstdarg>
#include <cstring>

#include "blv_print.h"
#include "fw_env.h"
#include "memheap.h"
#include "zvapi_ftl.h"
#include "fw_env_state.h"
#include "zvrt.h"

namespace fw_env_internal {
FlashEnvState g_flash;
}  // namespace fw_env_internal

namespace {

constexpr uint32_t kLockBit = 1u;   // the binary token of the lock group

// "factory=1", "boot_select=0", "modem_select=0", the list end and the
// zero after it: the 41 bytes every tool of this environment expects.
constexpr char kDefault[] = "factory=1\0boot_select=0\0modem_select=0\0\0";
static_assert(sizeof kDefault == 41);

using fw_env_internal::g_flash;

int lock_init(void *lock) {
    auto *s = static_cast<zvrt_signal *>(lock);
    if (g_flash.lock_made) return 0;   // a restart of the core keeps its lock
    if (zvrt_signal_init_default(s) != 0) {
        blv_printf("Error: fail to create lock for fw_env\r\n");
        return -1;
    }
    if (zvrt_signal_set(s, kLockBit) != 0) {
        blv_printf("Error: fail to init lock for fw_env\r\n");
        return -1;
    }
    g_flash.lock_made = true;
    return 0;
}

int lock_take(void *lock) {
    zvrt_signal_wait(static_cast<zvrt_signal *>(lock), kLockBit, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
    return 0;
}

int lock_give(void *lock) { return zvrt_signal_set(static_cast<zvrt_signal *>(lock), kLockBit) == 0 ? 0 : -1; }

// The partition open with its geometry and a page buffer, closed at the end.
class Partition {
public:
    Partition() {
        int32_t rc = zvapi_FTL_Open(&h_, FW_ENV_PARTITION);
        if (rc != ZVAPI_FTL_OK) {
            blv_printf("Error: zvapi_FTL_Open(): %d\r\n", int(rc));
            h_ = nullptr;
            return;
        }
        rc = zvapi_FTL_Get_info(h_, &info_);
        if (rc != ZVAPI_FTL_OK) {
            blv_printf("Error: zvapi_FTL_Get_info(): %d\r\n", int(rc));
            return;
        }
        page_ = info_.lpa_size_in_kbytes * 1024u;
        pages_per_block_ = info_.lpa_size_in_kbytes ? info_.erase_block_size_in_kbytes / info_.lpa_size_in_kbytes : 0;
        if (page_ == 0 || pages_per_block_ == 0 || info_.erase_block_count < 2) return;
        // Two pages, one page-aligned buffer inside them.
        raw_ = static_cast<uint8_t *>(sys_malloc(2 * page_));
        if (raw_ != nullptr) buf_ = raw_ + (page_ - uintptr_t(raw_) % page_) % page_;
        ok_ = raw_ != nullptr;
    }
    ~Partition() {
        sys_free(raw_);
        if (h_ != nullptr) {
            const int32_t rc = zvapi_FTL_Close(&h_);
            if (rc != ZVAPI_FTL_OK) blv_printf("Error: zvapi_FTL_Close(): %d\r\n", int(rc));
        }
    }
    Partition(const Partition &) = delete;
    Partition &operator=(const Partition &) = delete;

    bool opened() const { return h_ != nullptr && page_ != 0 && pages_per_block_ != 0; }
    bool ok() const { return ok_; }
    zvapi_FTL_handle handle() const { return h_; }
    uint32_t page() const { return page_; }
    uint32_t pages_per_block() const { return pages_per_block_; }
    uint8_t *buffer() const { return buf_; }

private:
    zvapi_FTL_handle h_ = nullptr;
    zvapi_FTL_info info_{};
    uint32_t page_ = 0, pages_per_block_ = 0;
    uint8_t *raw_ = nullptr, *buf_ = nullptr;
    bool ok_ = false;
};

uint32_t flash_read(int idx, void *out, uint32_t size) {
    Partition p;
    if (!p.opened()) return 0;
    if (!p.ok()) {
        blv_printf("Error: fail to malloc lpa buffer\r\n");
        return 0;
    }
    uint32_t done = 0;
    for (uint32_t i = 0; done < size && i < p.pages_per_block(); ++i) {
        const int32_t rc = zvapi_FTL_Read_lpa(p.handle(), uint32_t(idx) * p.pages_per_block() + i, 1, p.buffer());
        if (rc != ZVAPI_FTL_OK) {
            blv_printf("Error: zvapi_FTL_Read_lpa(): %d\r\n", int(rc));
            return 0;
        }
        const uint32_t n = size - done < p.page() ? size - done : p.page();
        std::memcpy(static_cast<uint8_t *>(out) + done, p.buffer(), n);
        done += n;
    }
    return done;
}

uint32_t flash_write(int idx, const void *in, uint32_t size) {
    Partition p;
    if (!p.opened()) return 0;
    if (!p.ok()) {
        blv_printf("Error: fail to malloc lpa buffer\n");
        return 0;
    }
    int32_t rc = zvapi_FTL_Erase_block(p.handle(), uint32_t(idx), 1);
    if (rc != ZVAPI_FTL_OK) {
        blv_printf("Error: zvapi_FTL_Erase_block(): %d\r\n", int(rc));
        return 0;
    }
    uint32_t done = 0;
    for (uint32_t i = 0; done < size && i < p.pages_per_block(); ++i) {
        const uint32_t n = size - done < p.page() ? size - done : p.page();
        std::memset(p.buffer(), 0xFF, p.page());
        std::memcpy(p.buffer(), static_cast<const uint8_t *>(in) + done, n);
        rc = zvapi_FTL_Write_lpa(p.handle(), uint32_t(idx) * p.pages_per_block() + i, 1, p.buffer());
        if (rc != ZVAPI_FTL_OK) {
            blv_printf("Error: zvapi_FTL_Write_lpa(): %d\r\n", int(rc));
            return 0;
        }
        done += n;
    }
    return done;
}

int env_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int env_print(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = blv_vprintf(fmt, ap);
    va_end(ap);
    // A line of the environment ends "\n\r" on the console.
    const size_t len = std::strlen(fmt);
    if (len > 0 && fmt[len - 1] == '\n') blv_printf("\r");
    return n;
}

}  // namespace

extern "C" {

int fw_env_init(void) {
    g_flash.ops = fw_env_ops{FW_ENV_SIZE, kDefault, sizeof kDefault, sys_malloc, sys_free, &g_flash.lock,
                             lock_init, lock_take, lock_give, flash_read, flash_write, fw_env_crc32, env_print};
    if (fw_env_core_init(&g_flash.ops) != 0) return -1;
    const struct {
        const char *name, *value;
    } defaults[] = {{"factory", "1"}, {"boot_select", "0"}, {"modem_select", "0"}};
    for (const auto &d : defaults) {
        char value[4];
        if (fw_getenv(d.name, value, sizeof value)[0] == '\0') fw_setenv(d.name, d.value);
    }
    return 0;
}

}  // extern "C"
