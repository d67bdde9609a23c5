// Canonical and normalised paths. The resolving walk keeps the unparsed
// rest of the path at the end of a scratch buffer of its own, so that a
// link's text can be put in front of it and the walk simply goes on.
#include "fs_path.h"

#include <string.h>

#include <string_view>

#include "efs.h"
#include "fs_public_internal.h"

using fs_public::fail;
using fs_public::Global;

namespace {

constexpr uint32_t kMaxLinks = 8;
constexpr size_t kScratch = EFS_PATH_MAX + 1;

char *fail_null(int32_t error) {
    (void)fail(error);
    return nullptr;
}

// The common checks of a path: its error, or 0.
int32_t check_path(const char *path) {
    if (path == nullptr) return EFS_EINVAL;
    if (path[0] == '\0') return EFS_ENOENT;
    if (strnlen(path, kScratch) >= kScratch) return EFS_ENAMETOOLONG;
    return 0;
}

// The result being built in the caller's buffer.
struct Result {
    char *out;
    uint32_t size;   // bytes, the NUL included
    uint32_t length = 0;

    // Appends "/" and name; false when it would not fit with its NUL.
    bool append(std::string_view name, bool slash = true) {
        const uint64_t need = uint64_t(length) + (slash ? 1 : 0) + name.size() + 1;
        if (need > size) return false;
        if (slash) out[length++] = '/';
        memcpy(out + length, name.data(), name.size());
        length += uint32_t(name.size());
        out[length] = '\0';
        return true;
    }
    // Back to before the last "/name".
    void drop_last() {
        while (length > 0 && out[length - 1] != '/') --length;
        if (length > 0) --length;
        out[length] = '\0';
    }
    void clear() {
        length = 0;
        out[0] = '\0';
    }
    // An empty result is the root.
    bool finish() {
        if (length == 0) return append("", true);
        return true;
    }
};

// Walks path through the file system into res. With may_be_new, a last
// name that does not exist (also the one a link ends in) is kept as it is:
// the result is what a create would make.
char *resolve_locked(const char *path, Result &res, bool follow_last, bool may_be_new = false) {
    // The rest of the path occupies scratch[pos, kScratch - 1).
    char scratch[kScratch];
    const size_t n = strlen(path);
    size_t pos = kScratch - 1 - n;
    memcpy(scratch + pos, path, n);
    scratch[kScratch - 1] = '\0';
    uint32_t links = 0;
    res.clear();
    for (;;) {
        while (scratch[pos] == '/') ++pos;
        if (scratch[pos] == '\0') break;
        size_t end = pos;
        while (scratch[end] != '/' && scratch[end] != '\0') ++end;
        const std::string_view name(scratch + pos, end - pos);
        pos = end;
        const uint32_t before = res.length;
        if (!res.append(name)) return fail_null(EFS_ENAMETOOLONG);
        efs_stat_info st;
        if (efs_lstat(res.out, &st) != 0) {
            size_t next = pos;
            while (scratch[next] == '/') ++next;
            const bool last = scratch[next] == '\0';
            if (!(may_be_new && last && efs_errno == EFS_ENOENT && name != "." && name != "..")) return nullptr;
            break;   // the name a create would make
        }
        if (name == ".") {
            res.length = before;
            res.out[before] = '\0';
            continue;
        }
        if (name == "..") {
            res.length = before;
            res.out[before] = '\0';
            res.drop_last();
            continue;
        }
        size_t next = pos;
        while (scratch[next] == '/') ++next;
        const bool last = scratch[next] == '\0';
        switch (st.st_mode & EFS_S_IFMT) {
        case EFS_S_IFREG:
        case EFS_S_IFITM:
            if (!last) return fail_null(EFS_ENOTDIR);
            break;
        case EFS_S_IFDIR:
            break;
        case EFS_S_IFLNK: {
            if (last && !follow_last) break;
            if (++links > kMaxLinks) return fail_null(EFS_ELOOP);
            char text[EFS_PATH_MAX];
            const int len = efs_readlink(res.out, text, sizeof text);
            if (len < 0) return nullptr;
            if (size_t(len) >= EFS_PATH_MAX || size_t(len) > pos) return fail_null(EFS_ENAMETOOLONG);
            pos -= size_t(len);
            memcpy(scratch + pos, text, size_t(len));
            res.length = before;
            res.out[before] = '\0';
            if (len > 0 && text[0] == '/') res.clear();
            break;
        }
        default:
            return fail_null(EFS_ENOENT);
        }
    }
    if (!res.finish()) return fail_null(EFS_ENAMETOOLONG);
    return res.out;
}

}  // namespace

extern "C" char *fs_path_resolve(const char *path, char *out, uint32_t out_length, int follow_last_link) {
    if (path == nullptr || out == nullptr) return fail_null(EFS_EINVAL);
    if (const int32_t e = check_path(path); e != 0) return fail_null(e);
    if (!fs_public::locks_ready()) return fail_null(EFS_ENODEV);
    if (out_length == 0) return fail_null(EFS_ENAMETOOLONG);
    Global held;
    Result res{out, out_length};
    return resolve_locked(path, res, follow_last_link != 0);
}

extern "C" char *fs_path_canonical(const char *path, char *out) {
    if (path == nullptr || out == nullptr) return fail_null(EFS_EINVAL);
    return fs_path_resolve(path, out, FS_PATH_CANONICAL_SIZE, 1);
}

extern "C" char *fs_path_canonical_new(const char *path, char *out) {
    if (path == nullptr || out == nullptr) return fail_null(EFS_EINVAL);
    if (const int32_t e = check_path(path); e != 0) return fail_null(e);
    if (!fs_public::locks_ready()) return fail_null(EFS_ENODEV);
    Global held;
    Result res{out, FS_PATH_CANONICAL_SIZE};
    return resolve_locked(path, res, true, true);
}

extern "C" char *fs_path_normalize(const char *path, char *out, uint32_t out_length) {
    if (path == nullptr || out == nullptr) return fail_null(EFS_EINVAL);
    if (const int32_t e = check_path(path); e != 0) return fail_null(e);
    if (out_length == 0) return fail_null(EFS_ENAMETOOLONG);
    Result res{out, out_length};
    res.clear();
    const bool absolute = path[0] == '/';
    const std::string_view p(path);
    size_t at = 0;
    while (at < p.size()) {
        while (at < p.size() && p[at] == '/') ++at;
        if (at >= p.size()) break;
        size_t end = p.find('/', at);
        if (end == std::string_view::npos) end = p.size();
        const std::string_view name = p.substr(at, end - at);
        at = end;
        if (name == ".") continue;
        if (name == "..") {
            res.drop_last();
            continue;
        }
        if (!res.append(name, absolute || res.length > 0)) return fail_null(EFS_ENAMETOOLONG);
    }
    if (!res.finish()) return fail_null(EFS_ENAMETOOLONG);
    return res.out;
}
