// The calls of the host's file access that the file store in RAM does not
// have: owners, limits and jobs are refused with EFS_EPERM; paths are made
// canonical by walking them through the store, its links followed; the
// protected directories are "/.efs_private" and "/safe".
#include <string.h>

#include <string>
#include <vector>

#include "core_region.h"
#include "efs.h"
#include "efs_image_job.h"
#include "fs_factory.h"
#include "fs_path.h"
#include "fuzz_fs_diag_env.h"

namespace {

int g_locked;
// Set by an accepted image job request and cleared by the next status call, so at most one job is
// pending at a time.
int g_pending;
// The count passed to core_region_cb_register has to match this array's length.
const char *const kPrivate[] = {"/.efs_private", "/safe"};

// Callers that return a pointer write "return refuse(e), nullptr", which sets efs_errno first and
// then yields null.
int refuse(int32_t e) {
    efs_errno = e;
    return -1;
}

int private_check(const char *, uint32_t) { return 0; }

}  // namespace

// Runs at the start of each fuzz input in the same process, so both flags and the region
// registration are set anew and nothing carries over from the input before.
void fuzz_fs_diag_env_reset(int locked) {
    g_locked = locked;
    g_pending = 0;
    core_region_reset();
    core_region_cb_register(kPrivate, 2, private_check);
}

extern "C" {

int diag_get_security_lock(void) { return g_locked; }

// Works on the text alone and never asks the store, so links stay unresolved, unlike in walk().
// "/a/./b//../c" collects a and b, drops b at "..", adds c and gives "/a/c"; ".." at the root
// stays there, and a relative "a" becomes "/a".
char *fs_path_normalize(const char *path, char *out, uint32_t out_length) {
    if (path == nullptr || out == nullptr) return refuse(EFS_EINVAL), nullptr;
    if (path[0] == '\0') return refuse(EFS_ENOENT), nullptr;
    if (strnlen(path, 257) > 256) return refuse(EFS_ENAMETOOLONG), nullptr;
    std::vector<std::string> parts;
    std::string cur;
    // The terminator is handled like a slash, so the last name is stored before the loop ends.
    for (const char *p = path;; ++p) {
        if (*p == '/' || *p == '\0') {
            if (cur == "..") {
                if (!parts.empty()) parts.pop_back();
            } else if (!cur.empty() && cur != ".") {
                parts.push_back(cur);
            }
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    std::string r;
    for (const std::string &s : parts) r += "/" + s;
    if (r.empty()) r = "/";
    // The extra one is the terminator: "/a/b" needs an out_length of at least 5.
    if (r.size() + 1 > out_length) return refuse(EFS_ENAMETOOLONG), nullptr;
    memcpy(out, r.c_str(), r.size() + 1);
    return out;
}

}  // extern "C"

namespace {

// The path walked as the file system's lookup walks it: each name looked up,
// links followed (at most 8); with may_be_new a missing last name is kept.
char *walk(const char *path, char *out, bool may_be_new) {
    if (path == nullptr || out == nullptr) return refuse(EFS_EINVAL), nullptr;
    if (path[0] == '\0') return refuse(EFS_ENOENT), nullptr;
    if (strnlen(path, 257) > 256) return refuse(EFS_ENAMETOOLONG), nullptr;
    std::string rest(path), cur;
    int links = 0;
    for (;;) {
        const size_t at = rest.find_first_not_of('/');
        if (at == std::string::npos) break;
        size_t end = rest.find('/', at);
        if (end == std::string::npos) end = rest.size();
        const std::string name = rest.substr(at, end - at);
        rest.erase(0, end);
        // Trailing slashes do not count as a further name, so in "/d/new/" the name new is still
        // the last.
        const bool last = rest.find_first_not_of('/') == std::string::npos;
        if (name == ".") continue;
        if (name == "..") {
            // cur has its links resolved already, so ".." after a link leads to the parent of the
            // link's target, not of the link.
            cur.erase(cur.rfind('/') == std::string::npos ? 0 : cur.rfind('/'));
            continue;
        }
        const size_t before = cur.size();
        cur += "/" + name;
        efs_stat_info st;
        if (efs_lstat(cur.c_str(), &st) != 0) {
            // The name is already in cur, so the result is the path to be made. This also holds
            // after a link whose target is missing: the target's path comes out, not the link's.
            if (may_be_new && last) break;
            return nullptr;
        }
        if ((st.st_mode & EFS_S_IFMT) != EFS_S_IFLNK) continue;
        // Eight links pass and the ninth is refused, which also ends a cycle of links.
        if (++links > 8) return refuse(EFS_ELOOP), nullptr;
        char text[257];
        // One byte of text is held back for the terminator written below.
        const int n = efs_readlink(cur.c_str(), text, sizeof text - 1);
        if (n < 0) return nullptr;
        text[n] = '\0';
        // A relative target starts from the directory holding the link, so only the link's own
        // name is cut off; an absolute one starts again from the root.
        cur.erase(text[0] == '/' ? 0 : before);
        rest = std::string(text) + "/" + rest;
        if (rest.size() > 256) return refuse(EFS_ENAMETOOLONG), nullptr;
    }
    if (cur.empty()) cur = "/";
    // out comes without a length: the caller's buffer must hold FS_PATH_CANONICAL_SIZE bytes.
    if (cur.size() + 1 > FS_PATH_CANONICAL_SIZE) return refuse(EFS_ENAMETOOLONG), nullptr;
    memcpy(out, cur.c_str(), cur.size() + 1);
    return out;
}

}  // namespace

extern "C" {

char *fs_path_canonical(const char *path, char *out) { return walk(path, out, false); }
char *fs_path_canonical_new(const char *path, char *out) { return walk(path, out, true); }

int efs_is_directory(const char *path) {
    efs_stat_info st;
    return efs_stat(path, &st) == 0 && (st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR;
}
int efs_truncate(const char *path, int32_t length) { return efs_truncate64(path, length); }
int efs_ftruncate(int, int32_t) { return refuse(EFS_EPERM); }
int efs_chmod(const char *, uint32_t) { return refuse(EFS_EPERM); }
int efs_chown(const char *, int32_t, int32_t) { return refuse(EFS_EPERM); }
int efs_get_device_info(const char *, void *) { return refuse(EFS_EPERM); }
int efs_limit_set_a(const char *, uint32_t, uint32_t) { return refuse(EFS_EPERM); }
int efs_limit_set_b(const char *, uint32_t, uint32_t) { return refuse(EFS_EPERM); }
int efs_limit_get(const char *, uint32_t, uint32_t *) { return refuse(EFS_EPERM); }
int efs_control_a(const char *) { return refuse(EFS_EPERM); }
// The digest is a fixed fill, not a hash; only whether the path can be found decides the result.
int efs_md5sum(const char *path, uint8_t digest[EFS_MD5_DIGEST_LEN]) {
    efs_stat_info st;
    if (efs_stat(path, &st) != 0) return -1;
    memset(digest, 0x5A, EFS_MD5_DIGEST_LEN);
    return 0;
}
// Tries the path as a file, then as a directory, without descending into it; on failure efs_errno
// is what efs_rmdir left.
int efs_deltree(const char *path) {
    if (efs_unlink(path) == 0) return 0;
    return efs_rmdir(path);
}
int efs_sync_no_wait(const char *, uint32_t *token) {
    *token = 0;
    return 0;
}
int efs_sync_get_status(const char *, uint32_t, uint32_t *status) {
    *status = 1;
    return 0;
}
int efs_make_golden_copy(const char *) { return refuse(EFS_EPERM); }
int efs_golden_copy_marker(void) {
    // protected_untouched() in the fuzz target skips this file name, so the two must change
    // together.
    static const char kMarker[] = "/.efs_private/made_golden_copy";
    efs_stat_info st;
    if (efs_stat(kMarker, &st) == 0) return 0;
    efs_mkdir("/.efs_private", 0755);
    efs_put(kMarker, "\1\0\0\0", 4, EFS_O_CREAT, 0444);
    return 1;
}
int efs_image_job_request(const char *path, uint32_t kind) {
    // Checked before the pending job, so a bad request gets EFS_EINVAL even while a job is pending
    // and leaves that job alone.
    if (path == nullptr || kind < 1 || kind > 4) return refuse(EFS_EINVAL);
    if (g_pending) return refuse(EFS_EALREADY);
    g_pending = 1;
    return 0;
}
// A request is reported as running once and as done from then on; after that first status call a
// new request is accepted again. The path is only checked for null, not compared with the
// requested one.
int efs_image_job_status(const char *path, uint32_t *state) {
    if (path == nullptr || state == nullptr) return refuse(EFS_EINVAL);
    *state = g_pending ? EFS_IMAGE_JOB_RUNNING : EFS_IMAGE_JOB_DONE;
    g_pending = 0;
    return 0;
}

}  // extern "C"
