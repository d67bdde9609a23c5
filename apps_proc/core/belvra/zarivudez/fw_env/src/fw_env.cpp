// The environment over the raw flash partition "env": copy 0 in its first
// erase block, copy 1 in the next, each rewritten whole (erase, then its
// pages) by a set.
#include <cstdarg>
#include <cstring>

#include "blv_print.h"
#include "fw_env.h"
#include "md5.h"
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

// Builds of this firmware before this environment kept the variables in
// another form: one page per copy, "ZVENV1\0\0", a sequence number, an MD5
// word over the sequence and the records, then the same "name=value"
// records from byte 16. A run directory written by such a build holds no
// valid copy here; its newest copy is taken over once (the slot selections
// in it decide which slots boot), written as the copy whose block does not
// hold that older copy, so a cut while writing leaves it to convert again.
constexpr char kOlderMagic[8] = {'Z', 'V', 'E', 'N', 'V', '1', 0, 0};
constexpr uint32_t kOlderHead = 16;

uint32_t older_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// True when the block is a whole copy of the older form with well-formed
// records ("name=value", the name not empty), read from its first page.
bool older_copy(const uint8_t *b, uint32_t *sequence) {
    if (std::memcmp(b, kOlderMagic, sizeof kOlderMagic) != 0) return false;
    md5_context c;
    uint8_t d[16];
    md5_init(&c);
    md5_update(&c, b + 8, 4);
    md5_update(&c, b + kOlderHead, FW_ENV_SIZE - kOlderHead);
    md5_final(d, &c);
    if (older_le32(d) != older_le32(b + 12)) return false;
    for (uint32_t at = kOlderHead; at < FW_ENV_SIZE && b[at] != 0;) {
        const void *z = std::memchr(b + at, 0, FW_ENV_SIZE - at);
        const void *eq = std::memchr(b + at, '=', FW_ENV_SIZE - at);
        if (z == nullptr || eq == nullptr || eq >= z || eq == b + at) return false;
        at = uint32_t(static_cast<const uint8_t *>(z) - b) + 1;
    }
    *sequence = older_le32(b + 8);
    return true;
}

void convert_older_copy() {
    uint8_t *raw = static_cast<uint8_t *>(sys_malloc(3 * FW_ENV_SIZE));
    if (raw == nullptr) return;
    uint8_t *copy[2] = {raw, raw + FW_ENV_SIZE}, *out = raw + 2 * FW_ENV_SIZE;
    bool older[2] = {false, false};
    uint32_t sequence[2] = {0, 0};
    bool current = false;
    for (int i = 0; i < 2; ++i) {
        std::memset(copy[i], 0xFF, FW_ENV_SIZE);
        if (flash_read(i, copy[i], FW_ENV_SIZE) != FW_ENV_SIZE) continue;
        current = current || older_le32(copy[i]) == fw_env_crc32(copy[i] + FW_ENV_HEADER, FW_ENV_SIZE - FW_ENV_HEADER);
        older[i] = older_copy(copy[i], &sequence[i]);
    }
    if (!current && (older[0] || older[1])) {
        const int newest = older[0] && older[1] ? (int32_t(sequence[1] - sequence[0]) > 0 ? 1 : 0) : (older[0] ? 0 : 1);
        // Counter 0, then the records as they were; the older area is the
        // shorter, so the list end stays.
        std::memset(out, 0, FW_ENV_SIZE);
        std::memcpy(out + FW_ENV_HEADER, copy[newest] + kOlderHead, FW_ENV_SIZE - kOlderHead);
        const uint32_t crc = fw_env_crc32(out + FW_ENV_HEADER, FW_ENV_SIZE - FW_ENV_HEADER);
        for (int k = 0; k < 4; ++k) out[k] = uint8_t(crc >> (8 * k));
        if (flash_write(newest ^ 1, out, FW_ENV_SIZE) == FW_ENV_SIZE)
            blv_printf("fw_env: converted the environment of an earlier build\r\n");
    }
    sys_free(raw);
}

}  // namespace

extern "C" {

int fw_env_init(void) {
    g_flash.ops = fw_env_ops{FW_ENV_SIZE, kDefault, sizeof kDefault, sys_malloc, sys_free, &g_flash.lock,
                             lock_init, lock_take, lock_give, flash_read, flash_write, fw_env_crc32, env_print};
    convert_older_copy();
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
