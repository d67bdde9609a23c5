// PENDING: the device application's firmware environment is not built yet;
// this keeps the variables in the "env" partition in a simple form of its
// own (one page, written alternately to the partition's first two blocks
// with a sequence number and a digest, so a write cut short leaves the last
// whole copy) and caches the selections on first read. Tests (inside their
// chip) forget it and simulate a reset through blv_env_pending_testing.h.
// The environment's own component replaces this file.
#include "fw_env.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "blv_env_pending_testing.h"
#include "byteorder.h"
#include "md5.h"
#include "zvapi_ftl.h"
#include "zvrt_guard.h"

namespace {

constexpr const char *kPartition = "env";
constexpr uint32_t kPage = 2048;
constexpr uint32_t kHead = 16;    // "ZVENV1\0\0", sequence, digest word
constexpr char kMagic[8] = {'Z', 'V', 'E', 'N', 'V', '1', 0, 0};

struct EnvState {
    zvrt::LazyMutex lock;
    bool loaded = false;
    uint32_t sequence = 0;
    std::map<std::string, std::string> vars;
    int boot_select = -1;    // -1: not read since the last start
    int modem_select = -1;
};

EnvState &env() {
    static EnvState s;
    return s;
}

// Over the sequence number and the variables (not the word that holds it).
uint32_t digest_word(const uint8_t *page) {
    md5_context c;
    uint8_t d[16];
    md5_init(&c);
    md5_update(&c, page + 8, 4);
    md5_update(&c, page + kHead, kPage - kHead);
    md5_final(d, &c);
    return le32_get(d);
}

// The variables of one stored copy; false when it is not a whole copy.
bool parse_copy(const uint8_t *page, uint32_t *seq, std::map<std::string, std::string> *out) {
    if (memcmp(page, kMagic, 8) != 0) return false;
    if (digest_word(page) != le32_get(page + 12)) return false;
    *seq = le32_get(page + 8);
    out->clear();
    uint32_t at = kHead;
    while (at < kPage && page[at] != 0) {
        const char *rec = reinterpret_cast<const char *>(page + at);
        const size_t len = strnlen(rec, kPage - at);
        if (at + len >= kPage) return false;
        const char *eq = static_cast<const char *>(memchr(rec, '=', len));
        if (eq == nullptr) return false;
        (*out)[std::string(rec, size_t(eq - rec))] = std::string(eq + 1, size_t(rec + len - eq - 1));
        at += uint32_t(len) + 1;
    }
    return true;
}

void load(EnvState &s) {
    if (s.loaded) return;
    s.loaded = true;
    zvapi_FTL_handle h = nullptr;
    if (zvapi_FTL_Open(&h, kPartition) != 0) return;
    zvapi_FTL_info info{};
    static uint8_t page[kPage] __attribute__((aligned(kPage)));
    if (zvapi_FTL_Get_info(h, &info) == 0 && info.lpa_size_in_kbytes * 1024 == kPage && info.erase_block_count >= 2) {
        const uint32_t per_block = info.erase_block_size_in_kbytes / info.lpa_size_in_kbytes;
        bool have = false;
        for (uint32_t b = 0; b < 2; ++b) {
            std::map<std::string, std::string> vars;
            uint32_t seq = 0;
            if (zvapi_FTL_Read_lpa(h, b * per_block, 1, page) != 0 || !parse_copy(page, &seq, &vars)) continue;
            if (!have || int32_t(seq - s.sequence) > 0) {
                s.vars = vars;
                s.sequence = seq;
                have = true;
            }
        }
    }
    zvapi_FTL_Close(&h);
}

// Writes the variables as the next copy; false when they do not fit a page
// or the partition refused them (the variables stay as they were set).
bool store(EnvState &s) {
    static uint8_t page[kPage] __attribute__((aligned(kPage)));
    memset(page, 0, kPage);
    uint32_t at = kHead;
    for (const auto &[name, value] : s.vars) {
        const size_t n = name.size() + 1 + value.size() + 1;
        if (at + n >= kPage) return false;
        memcpy(page + at, name.data(), name.size());
        page[at + name.size()] = '=';
        memcpy(page + at + name.size() + 1, value.data(), value.size());
        at += uint32_t(n);
    }
    const uint32_t seq = s.sequence + 1;
    memcpy(page, kMagic, 8);
    le32_put(page + 8, seq);
    le32_put(page + 12, digest_word(page));
    zvapi_FTL_handle h = nullptr;
    if (zvapi_FTL_Open(&h, kPartition) != 0) return false;
    zvapi_FTL_info info{};
    bool ok = zvapi_FTL_Get_info(h, &info) == 0 && info.lpa_size_in_kbytes * 1024 == kPage &&
              info.erase_block_count >= 2;
    if (ok) {
        // The other block than the last copy's: a cut leaves that one whole.
        const uint32_t per_block = info.erase_block_size_in_kbytes / info.lpa_size_in_kbytes;
        const uint32_t block = seq % 2;
        ok = zvapi_FTL_Erase_block(h, block, 1) == 0 && zvapi_FTL_Write_lpa(h, block * per_block, 1, page) == 0;
    }
    zvapi_FTL_Close(&h);
    if (ok) s.sequence = seq;
    return ok;
}

int selection(const char *name, int &cache) {
    if (cache < 0) {
        char v[8];
        cache = fw_getenv(name, v, sizeof v) == 0 && strcmp(v, "1") == 0 ? 1 : 0;
    }
    return cache;
}

}  // namespace

extern "C" {

int fw_getenv(const char *name, char *out, size_t size) {
    if (out != nullptr && size > 0) out[0] = '\0';
    if (name == nullptr) return -1;
    EnvState &s = env();
    zvrt::MutexGuard held(s.lock.get());
    load(s);
    auto it = s.vars.find(name);
    if (it == s.vars.end()) return -1;
    if (out != nullptr && size > 0) snprintf(out, size, "%s", it->second.c_str());
    return 0;
}

int fw_getenv_int(const char *name, int def) {
    char v[24];
    if (fw_getenv(name, v, sizeof v) != 0 || v[0] == '\0') return def;
    char *end = nullptr;
    const long n = strtol(v, &end, 10);
    return *end == '\0' ? int(n) : def;
}

int fw_setenv(const char *name, const char *value) {
    if (name == nullptr || name[0] == '\0' || strchr(name, '=') != nullptr) return -1;
    EnvState &s = env();
    zvrt::MutexGuard held(s.lock.get());
    load(s);
    const std::map<std::string, std::string> before = s.vars;
    if (value == nullptr) s.vars.erase(name);
    else s.vars[name] = value;
    if (s.vars == before) return 0;
    if (!store(s)) {
        s.vars = before;
        return -1;
    }
    return 0;
}

int fw_setenv_int(const char *name, int value) {
    char v[16];
    snprintf(v, sizeof v, "%d", value);
    return fw_setenv(name, v);
}

int blv_boot_select_get(void) { return selection("boot_select", env().boot_select); }
int blv_modem_select_get(void) { return selection("modem_select", env().modem_select); }

int blv_image_upgrading_pending(void) {
    char v[40];
    return fw_getenv("image_upgrading", v, sizeof v) == 0 && v[0] != '\0' ? 1 : 0;
}

}  // extern "C"

void blv_env_pending_forget() {
    EnvState &s = env();
    {
        zvrt::MutexGuard held(s.lock.get());
        s.vars.clear();
        s.loaded = false;
        s.sequence = 0;
    }
    // The mutex belongs to this chip's kernel; the next chip makes its own.
    zvrt_mutex_destroy(&s.lock.mutex);
    s.lock.ready = false;
    blv_env_pending_reboot();
}

void blv_env_pending_reboot() {
    env().boot_select = -1;
    env().modem_select = -1;
}
