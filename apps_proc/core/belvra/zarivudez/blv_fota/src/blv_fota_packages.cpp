// The package list, the version order and the joint header of the
// firmware-update session.
#include "blv_fota_packages.h"

#include <stdlib.h>
#include <string.h>

#include "blv_delta.h"
#include "blv_print.h"
#include "fw_env.h"
#include "md5.h"

namespace {

// Ranks one character for the non-digit runs in verrevcmp. "~" ranks below the end of the text, so
// 1.0~rc1 comes before 1.0. The end and digits rank 0, letters rank by their code, and other
// characters get 256 added so that they come after the letters.
int order(char c) {
    if (c == '~') return -1;
    if (c == '\0' || (c >= '0' && c <= '9')) return 0;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return c;
    return int(static_cast<unsigned char>(c)) + 256;
}

bool digit(char c) { return c >= '0' && c <= '9'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One line's value after the key at key (in [line, end)), cut to cap - 1.
void take_value(const char *key, const char *end, char *out, size_t cap) {
    // Skips the key's own text up to its ":", then the blanks after it. A key with nothing behind
    // it gives an empty value. The value stops at the first blank, which also drops the "\r" of a
    // CRLF line.
    const char *p = key;
    while (p < end && *p != ':' && *p != ' ') ++p;
    if (p < end) ++p;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    size_t n = 0;
    while (p + n < end && !blank(p[n])) ++n;
    // One byte is kept for the NUL, so cap must be at least 1; with cap 16, a value of 20
    // characters keeps its first 15.
    n = n < cap - 1 ? n : cap - 1;
    memcpy(out, p, n);
    out[n] = '\0';
}

// A decimal count; 0 when it is none or does not fit 32 bits.
uint32_t take_number(const char *key, const char *end) {
    char text[16];
    take_value(key, end, text, sizeof text);
    uint64_t v = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (!digit(*p)) return 0;
        v = v * 10 + uint64_t(*p - '0');
        // Tested after each digit, so v is at most 4294967295 before the next multiplication and
        // cannot wrap in 64 bits. 4294967295 is taken, 4294967296 gives 0.
        if (v > UINT32_MAX) return 0;
    }
    return uint32_t(v);
}

// Finds key anywhere in the line, not just at its start. It is bounded by end alone, so the text
// needs no NUL.
const char *find(const char *line, const char *end, const char *key) {
    const size_t k = strlen(key);
    for (const char *p = line; p + k <= end; ++p)
        if (memcmp(p, key, k) == 0) return p;
    return nullptr;
}

struct KindName {
    const char *name;
    int32_t kind;
};
constexpr KindName kKinds[] = {{"APPS", BLV_FOTA_KIND_APPS},
                               {"MODEM", BLV_FOTA_KIND_MODEM},
                               {"LLOS", BLV_FOTA_KIND_LLOS},
                               {"DELTA_APPS", BLV_FOTA_KIND_DELTA_APPS},
                               {"DELTA_MODEM", BLV_FOTA_KIND_DELTA_MODEM},
                               {"DELTA_LLOS", BLV_FOTA_KIND_DELTA_LLOS}};

// Holds only while the delta kinds are consecutive values, with DELTA_APPS the lowest and
// DELTA_LLOS the highest.
bool is_delta(int32_t kind) { return kind >= BLV_FOTA_KIND_DELTA_APPS && kind <= BLV_FOTA_KIND_DELTA_LLOS; }

// The full and the delta package of a component share one stored version. The default serves both
// LLOS kinds, so an unknown kind must be ruled out before the call.
const char *stored_name(int32_t kind) {
    switch (kind) {
    case BLV_FOTA_KIND_APPS:
    case BLV_FOTA_KIND_DELTA_APPS: return "apps_version";
    case BLV_FOTA_KIND_MODEM:
    case BLV_FOTA_KIND_DELTA_MODEM: return "modem_version";
    default: return "llos_version";
    }
}

// The text before its first "-", and whether there was one.
struct Cut {
    char s[BLV_FOTA_VERSION_MAX];
    bool dash;
    explicit Cut(const char *v) {
        size_t n = 0;
        while (v[n] != '\0' && v[n] != '-' && n + 1 < sizeof s) ++n;
        // Searched in the whole text, so a dash beyond the buffer's length still counts.
        // "1.2.3-abc" gives s "1.2.3" and dash true; "none" is kept whole with dash false.
        dash = strchr(v, '-') != nullptr;
        memcpy(s, v, n);
        s[n] = '\0';
    }
};

}  // namespace

// Walks both texts in turns of a non-digit run, ranked by order(), and a number compared by value.
// The result is negative, 0 or positive; null counts as an empty text.
extern "C" int verrevcmp(const char *a, const char *b) {
    if (a == nullptr) a = "";
    if (b == nullptr) b = "";
    while (*a != '\0' || *b != '\0') {
        int first_diff = 0;
        while ((*a != '\0' && !digit(*a)) || (*b != '\0' && !digit(*b))) {
            const int ac = order(*a), bc = order(*b);
            // No non-digit ranks 0, so when one side is at its end or at a digit and the other is
            // not, this returns before either pointer can step past its NUL.
            if (ac != bc) return ac - bc;
            ++a, ++b;
        }
        while (*a == '0') ++a;
        while (*b == '0') ++b;
        // With leading zeros gone, the longer number is the larger, and the first differing digit
        // decides only between equal lengths. For 1.9 and 1.10, first_diff is 8, but b still has a
        // digit left, so the result is -1.
        while (digit(*a) && digit(*b)) {
            if (first_diff == 0) first_diff = *a - *b;
            ++a, ++b;
        }
        if (digit(*a)) return 1;
        if (digit(*b)) return -1;
        if (first_diff != 0) return first_diff;
    }
    return 0;
}

// Returns the number of packages in the text, even beyond cap, so a call with no array and cap 0
// gives the size to allocate. Lines before the first package are ignored.
extern "C" uint32_t blv_fota_packages_from_text(const char *text, uint32_t len, blv_fota_package *out,
                                                uint32_t cap) {
    uint32_t count = 0;
    blv_fota_package *cur = nullptr;
    for (const char *line = text, *stop = text + len; line < stop;) {
        const char *end = line;
        while (end < stop && *end != '\n') ++end;
        if (const char *k = find(line, end, "Package:")) {
            // A package that does not fit leaves cur null, so its lines are passed over instead of
            // landing in the package before it.
            cur = count < cap ? &out[count] : nullptr;
            ++count;
            if (cur != nullptr) {
                // Keys that the text leaves out stay empty or 0.
                memset(cur, 0, sizeof *cur);
                cur->server_size = -1;
                take_value(k, end, cur->name, sizeof cur->name);
            }
        } else if (cur != nullptr) {
            const char *k;
            if ((k = find(line, end, "Version:")) != nullptr)
                take_value(k, end, cur->version, sizeof cur->version);
            else if ((k = find(line, end, "PKG_URL:")) != nullptr)
                take_value(k, end, cur->url, sizeof cur->url);
            else if ((k = find(line, end, "PKG_LEN:")) != nullptr)
                cur->size = take_number(k, end);
            else if ((k = find(line, end, "MD5_SUM:")) != nullptr)
                take_value(k, end, cur->md5, sizeof cur->md5);
            else if ((k = find(line, end, "isForce:")) != nullptr)
                cur->force = take_number(k, end) != 0;
            else if ((k = find(line, end, "OLD_VER:")) != nullptr)
                take_value(k, end, cur->base_version, sizeof cur->base_version);
            else if ((k = find(line, end, "NEW_VER:")) != nullptr)
                take_value(k, end, cur->target_version, sizeof cur->target_version);
        }
        line = end < stop ? end + 1 : stop;
    }
    return count;
}

// Returns 0 with a null list when the file names no package, so callers must look at count. A list
// handed out is released with blv_fota_packages_free.
extern "C" int blv_fota_parse_packages(const char *path, blv_fota_package **out, uint32_t *count) {
    *out = nullptr;
    *count = 0;
    blv_delta_file *f = delta_fopen(path, "rb");
    const int64_t size = f != nullptr ? delta_fsize(f) : -1;
    // Must come before the read, because the buffer below holds just this many bytes. A file of
    // the full size is fine: the text is passed with its length and needs no NUL.
    if (size > int64_t(BLV_FOTA_LIST_MAX)) {
        blv_printf("[FOTA] %03d: Maximum %d bytes supported as Packages file size\r\n", __LINE__,
                   int(BLV_FOTA_LIST_MAX));
        delta_fclose(f);
        return -1;
    }
    char text[BLV_FOTA_LIST_MAX];
    // A failed open has size -1, and testing that first keeps the null f away from the seek and
    // the read.
    if (size < 0 || delta_fseek(f, 0, 0) != 0 || delta_fread(text, 1, size_t(size), f) != size) {
        blv_printf("[FOTA] %03d: Read upgrade_info %s failed!\r\n", __LINE__, path);
        if (f != nullptr) delta_fclose(f);
        return -1;
    }
    delta_fclose(f);
    const uint32_t n = blv_fota_packages_from_text(text, uint32_t(size), nullptr, 0);
    if (n == 0) return 0;
    auto *p = static_cast<blv_fota_package *>(calloc(n, sizeof(blv_fota_package)));
    if (p == nullptr) {
        blv_printf("[FOTA] %03d: Package info memory alloc failed\r\n", __LINE__);
        return -1;
    }
    blv_fota_packages_from_text(text, uint32_t(size), p, n);
    *out = p;
    *count = n;
    return 0;
}

extern "C" void blv_fota_packages_free(blv_fota_package *p) { free(p); }

// Sets kind and state for the packages and returns 2 when one is to be installed, 3 when none is,
// and 0 as soon as a delta does not fit the stored version.
extern "C" int blv_fota_check_packages(blv_fota_package *pkgs, uint32_t count) {
    bool install = false;
    for (uint32_t i = 0; i < count; ++i) {
        blv_fota_package &p = pkgs[i];
        p.kind = BLV_FOTA_KIND_UNKNOWN;
        for (const KindName &k : kKinds)
            if (strcmp(p.name, k.name) == 0) p.kind = k.kind;
        if (p.kind == BLV_FOTA_KIND_UNKNOWN) {
            p.state = BLV_FOTA_PKG_SKIP;
            blv_printf("[FOTA] %03d: Unknow package: [%s]\r\n", __LINE__, p.name);
            continue;
        }
        const bool delta = is_delta(p.kind);
        char stored_text[BLV_FOTA_VERSION_MAX];
        fw_getenv(stored_name(p.kind), stored_text, sizeof stored_text);
        const Cut mine(delta ? p.target_version : p.version), stored(stored_text);
        // Without a dash the package's version is not compared, and its state stays as it came in.
        if (!mine.dash) continue;
        if (!stored.dash) {
            if (p.kind == BLV_FOTA_KIND_LLOS || p.kind == BLV_FOTA_KIND_DELTA_LLOS) {
                p.state = BLV_FOTA_PKG_INSTALL;
                install = true;
                blv_printf("[FOTA] %03d: [%s] will force upgrade: from [%s] to [%s]\r\n", __LINE__, p.name,
                           stored_text, delta ? p.target_version : p.version);
            }
            continue;
        }
        // Only the parts before the dash count: stored 1.2-a and offered 1.3-b compare as 1.2 and
        // 1.3.
        const int cmp = verrevcmp(mine.s, stored.s);
        // Force lets a full package in at the same or a lower version, but a delta to the version
        // already stored is skipped even when forced.
        if ((delta && cmp == 0) || (!p.force && cmp <= 0)) {
            p.state = BLV_FOTA_PKG_SKIP;
            blv_printf("[FOTA] %03d: [%s] package is up-to-date\r\n", __LINE__, p.name);
            continue;
        }
        p.state = BLV_FOTA_PKG_INSTALL;
        blv_printf("[FOTA] %03d: [%s] %s from [%s] to [%s]\r\n", __LINE__, p.name,
                   p.force ? "will force upgrade:" : "is available:", stored_text,
                   delta ? p.target_version : p.version);
        if (delta && stored_text[0] != '\0') {
            const Cut base(p.base_version);
            // The base must be the same text, not just an equal version: 1.02 and 1.2 are equal to
            // verrevcmp but differ here.
            if (base.dash && strcmp(base.s, stored.s) != 0) {
                p.state = BLV_FOTA_PKG_SKIP;
                blv_printf("[FOTA] %03d: [%s] old version [%s] is not match [%s]\r\n", __LINE__, p.name,
                           p.base_version, stored_text);
                return 0;
            }
        }
        install = true;
    }
    return install ? 2 : 3;
}

extern "C" int blv_fota_joint_header_parse(const uint8_t *bytes, uint32_t size, blv_joint_header *out) {
    // Size is checked against both limits before anything is copied. After a later failure out may
    // already hold the fixed part, so it counts only when the result is 0.
    if (bytes == nullptr || size < BLV_JOINT_HEADER_MIN || size > BLV_JOINT_HEADER_MAX) return -1;
    memset(out, 0, sizeof *out);
    memcpy(out, bytes, BLV_JOINT_HEADER_MIN);
    if (out->header_version != 1) {
        blv_printf("[FOTA] %03d: joint image header version not supported\r\n", __LINE__);
        return -1;
    }
    static const char kMagic[16] = "#BELVRA JOINT#";
    // One byte longer than the field, so a version that fills it without a NUL still ends for
    // strlen.
    char text[sizeof out->version + 1] = {};
    memcpy(text, out->version, sizeof out->version);
    uint8_t md[16];
    md5_context c;
    md5_init(&c);
    md5_update(&c, reinterpret_cast<const uint8_t *>(text), uint32_t(strlen(text)));
    md5_final(md, &c);
    // The magic is compared over 16 bytes, its zero padding included, and the check is the first 4
    // bytes of the version text's MD5. The count is limited before it is multiplied, so a count of
    // 3 needs 24 bytes after the fixed part.
    if (memcmp(out->magic, kMagic, sizeof kMagic) != 0 || memcmp(out->check, md, 4) != 0 ||
        out->count > BLV_JOINT_MAX_ENTRIES || BLV_JOINT_HEADER_MIN + 8u * out->count > size)
        return -1;
    memcpy(out->entries, bytes + BLV_JOINT_HEADER_MIN, 8u * out->count);
    return 0;
}

extern "C" int blv_fota_joint_header_read(const char *file, blv_joint_header *out) {
    blv_delta_file *f = delta_fopen(file, "rb");
    const int64_t size = f != nullptr ? delta_fsize(f) : -1;
    uint8_t buf[BLV_JOINT_HEADER_MAX];
    // The size limits come first: they keep a failed open, with size -1, from reaching the seek
    // and keep the read within buf.
    const bool ok = size >= int64_t(BLV_JOINT_HEADER_MIN) && size <= int64_t(BLV_JOINT_HEADER_MAX) &&
                    delta_fseek(f, 0, 0) == 0 && delta_fread(buf, 1, size_t(size), f) == size;
    if (f != nullptr) delta_fclose(f);
    return ok ? blv_fota_joint_header_parse(buf, uint32_t(size), out) : -1;
}
