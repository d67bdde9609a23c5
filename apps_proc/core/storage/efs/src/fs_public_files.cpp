// Whole files and trees over the public calls: put and get (item files,
// or a file written under "<name>$" and renamed over the name), parent
// directories, recursive delete, MD5 sums.
#include <string.h>

#include "efs.h"
#include "efs_task.h"
#include "fs_profile.h"
#include "fs_public_internal.h"
#include "md5.h"

using fs_public::bad_path;
using fs_public::fail;

namespace {

// The temporary name of a put: the path with "$" appended, or its last
// character replaced by "$" when the path is 256 characters long.
void temporary_name(const char *path, size_t length, char (&out)[EFS_PATH_MAX + 1]) {
    memcpy(out, path, length);
    if (length == EFS_PATH_MAX) {
        out[length - 1] = '$';
        out[length] = '\0';
    } else {
        out[length] = '$';
        out[length + 1] = '\0';
    }
}

// Writes all of data through fd: true when every byte went.
bool write_all(int fd, const void *data, uint32_t length) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t done = 0;
    while (done < length) {
        const int32_t n = efs_write(fd, p + done, length - done);
        if (n <= 0) return false;
        done += uint32_t(n);
    }
    return true;
}

// Reads up to length bytes through fd: the count, or -1 on an error.
int read_all(int fd, void *buffer, uint32_t length) {
    uint8_t *p = static_cast<uint8_t *>(buffer);
    uint32_t done = 0;
    while (done < length) {
        const int32_t n = efs_read(fd, p + done, length - done);
        if (n < 0) return -1;
        if (n == 0) break;
        done += uint32_t(n);
    }
    return int(done);
}

// The temporary name renamed onto the path; on failure the temporary name
// goes and the rename's error number stays.
int rename_over(const char *temp, const char *path) {
    if (efs_rename(temp, path) == 0) return 0;
    const int32_t e = efs_errno;
    efs_unlink(temp);
    return fail(e);
}

int core_put(const char *path, const void *data, uint32_t length, uint32_t flags, uint32_t mode) {
    const size_t len = strnlen(path, EFS_PATH_MAX + 1);
    if (len > EFS_PATH_MAX) return fail(EFS_ENAMETOOLONG);
    fs_public::OpAndGlobal held;
    char temp[EFS_PATH_MAX + 1];
    temporary_name(path, len, temp);
    if (efs_raw_put(path, data, length, flags, mode) == 0) return 0;
    int32_t error = efs_errno;
    if (error == EFS_EEXIST) {
        // A file or another node holds the name: the item is made under the
        // temporary name and takes the name's place whole; data too large
        // for an item goes as a file, below.
        efs_unlink(temp);
        if (efs_raw_put(temp, data, length, EFS_O_CREAT, mode) == 0) return rename_over(temp, path);
        error = efs_errno;
        efs_unlink(temp);
        if (error != EFS_ESIZE) return fail(error);
    }
    switch (error) {
    case EFS_ESIZE: {
        // Too large for an item: a file under the temporary name, renamed
        // onto the name once every byte is written.
        const int fd = efs_open(temp, 578, mode);
        if (fd < 0) return -1;
        const bool written = write_all(fd, data, length);
        const int32_t e = efs_errno;
        efs_close(fd);
        if (!written) {
            efs_unlink(temp);
            return fail(e);
        }
        return rename_over(temp, path);
    }
    default: return fail(error);
    }
}

// The directories above the final name: 0 when they all exist.
int make_parents(const char *path) {
    char work[EFS_PATH_MAX + 1];
    const size_t len = strlen(path);
    memcpy(work, path, len + 1);
    // Backwards, cutting at each "/", until a directory is made or exists.
    size_t made = 0;
    int32_t error = 0;   // no directory above the name: nothing to make
    for (size_t i = len; i-- > 0;) {
        if (work[i] != '/' || i == 0) continue;
        work[i] = '\0';
        const int r = efs_mkdir(work, 0777);
        work[i] = '/';
        if (r == 0) {
            made = i;
            error = 0;
            break;
        }
        error = efs_errno;
        if (error != EFS_ENOENT) break;
    }
    if (error == EFS_EEXIST) return 0;
    if (error != 0) return fail(error);
    // Forwards from there: every further directory.
    for (size_t i = made + 1; i < len; ++i) {
        if (work[i] != '/') continue;
        work[i] = '\0';
        const int r = efs_mkdir(work, 0777);
        work[i] = '/';
        if (r != 0 && efs_errno != EFS_EEXIST) return -1;
    }
    return 0;
}

bool is_dot(const char *name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

}  // namespace

extern "C" {

int efs_put(const char *path, const void *data, uint32_t length, uint32_t flags, uint32_t mode) {
    if (bad_path(path) || (data == nullptr && length != 0)) return fail(EFS_EINVAL);
    if (!fs_public::locks_ready()) return fail(EFS_ENODEV);
    efs_profile_record profile;
    {
        fs_public::Global held;
        efs_profile_begin(&profile, EFS_PROFILE_PUT);
        efs_profile_start(&profile);
    }
    int r = core_put(path, data, length, flags, mode);
    if (r != 0 && efs_errno == EFS_ENOENT && (flags & EFS_O_AUTODIR) && efs_mkdir_parents(path) == 0)
        r = core_put(path, data, length, flags, mode);
    const int32_t e = r == 0 ? 0 : efs_errno;
    {
        fs_public::Global held;
        efs_profile_stop(&profile);
        efs_profile_add_number(&profile, length);
        efs_profile_add_number(&profile, flags);
        efs_profile_add_number(&profile, mode);
        efs_profile_add_number(&profile, uint32_t(e));
        efs_profile_add_string(&profile, path);
        efs_profile_end(&profile);
    }
    if (r != 0) efs_errno = e;
    return r;
}

int efs_get(const char *path, void *buffer, uint32_t length) {
    if (bad_path(path) || (buffer == nullptr && length != 0)) return fail(EFS_EINVAL);
    if (!fs_public::locks_ready()) return fail(EFS_ENODEV);
    efs_profile_record profile;
    {
        fs_public::Global held;
        efs_profile_begin(&profile, EFS_PROFILE_GET);
        efs_profile_start(&profile);
    }
    int r = efs_raw_get(path, buffer, length);
    if (r < 0 && efs_errno == EFS_EINVAL) {
        // Not an item: a regular file of exactly length bytes.
        efs_stat_info st;
        if (efs_stat(path, &st) != 0) {
            r = -1;
        } else if ((st.st_mode & EFS_S_IFMT) != EFS_S_IFREG) {
            r = fail(EFS_EINVAL);
        } else if (st.st_size != length) {
            r = fail(EFS_ESIZE);
        } else {
            const int fd = efs_open(path, EFS_O_RDONLY, 0);
            r = fd < 0 ? -1 : read_all(fd, buffer, length);
            if (fd >= 0) {
                const int32_t e = efs_errno;
                efs_close(fd);
                efs_errno = e;
            }
        }
    }
    const int32_t e = r < 0 ? efs_errno : 0;
    {
        fs_public::Global held;
        efs_profile_stop(&profile);
        efs_profile_add_number(&profile, length);
        efs_profile_add_number(&profile, uint32_t(e));
        efs_profile_add_string(&profile, path);
        efs_profile_end(&profile);
    }
    if (r < 0) efs_errno = e;
    return r;
}

int efs_get_sized(const char *path, void *buffer, uint32_t length) {
    if (bad_path(path) || (buffer == nullptr && length != 0)) return fail(EFS_EINVAL);
    efs_stat_info st;
    efs_statvfs_info vfs;
    if (efs_stat(path, &st) != 0 || efs_statvfs(path, &vfs) != 0) return -1;
    if (st.st_size > length || length > vfs.f_maxwrite) return fail(EFS_ESIZE);
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) return -1;
    const int r = read_all(fd, buffer, st.st_size);
    const int32_t e = efs_errno;
    efs_close(fd);
    efs_errno = e;
    return r;
}

int efs_is_directory(const char *path) {
    efs_stat_info st;
    const int32_t e = efs_errno;
    const bool dir = efs_stat(path, &st) == 0 && (st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR;
    efs_errno = e;
    return dir ? 1 : 0;
}

int efs_mkdir_parents(const char *path) {
    if (bad_path(path)) return fail(EFS_EINVAL);
    if (strnlen(path, EFS_PATH_MAX + 1) > EFS_PATH_MAX) return fail(EFS_ENAMETOOLONG);
    if (!fs_public::locks_ready()) return fail(EFS_ENODEV);
    fs_public::OpAndGlobal held;
    return make_parents(path);
}

int efs_deltree(const char *path) {
    if (bad_path(path)) return fail(EFS_EINVAL);
    const size_t start_len = strnlen(path, EFS_PATH_MAX + 1);
    if (start_len > EFS_PATH_MAX) return fail(EFS_ENAMETOOLONG);
    if (!fs_public::locks_ready()) return fail(EFS_ENODEV);
    fs_public::OpAndGlobal held;
    efs_stat_info st;
    if (efs_lstat(path, &st) != 0) return -1;
    if ((st.st_mode & EFS_S_IFMT) != EFS_S_IFDIR) return efs_unlink(path);
    // Emptied from the deepest directory up, without recursion. The first
    // failure ends the walk: what could not go stays, with its error
    // number (an open file answers EFS_EBUSY).
    char work[EFS_PATH_MAX + 1];
    memcpy(work, path, start_len + 1);
    size_t len = start_len;
    while (len > 1 && work[len - 1] == '/') work[--len] = '\0';
    const size_t top = len;
    for (;;) {
        EFSDIR *dir = efs_opendir(work);
        if (dir == nullptr) return -1;
        char child[EFS_PATH_MAX + 1];
        bool descend = false, removed = false;
        for (;;) {
            efs_errno = 0;
            const efs_dir_entry *e = efs_readdir(dir);
            if (e == nullptr) {
                if (efs_errno != 0) {
                    const int32_t err = efs_errno;
                    efs_closedir(dir);
                    return fail(err);
                }
                break;
            }
            if (is_dot(e->d_name)) continue;
            const size_t name_len = strlen(e->d_name);
            const bool slash = len > 0 && work[len - 1] != '/';
            if (len + (slash ? 1 : 0) + name_len > EFS_PATH_MAX) {
                efs_closedir(dir);
                return fail(EFS_ENAMETOOLONG);
            }
            memcpy(child, work, len);
            size_t at = len;
            if (slash) child[at++] = '/';
            memcpy(child + at, e->d_name, name_len + 1);
            efs_closedir(dir);
            if (efs_lstat(child, &st) != 0) return -1;
            if ((st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR) {
                memcpy(work, child, at + name_len + 1);
                len = at + name_len;
                descend = true;
            } else {
                if (efs_unlink(child) != 0) return -1;
                removed = true;
            }
            break;
        }
        // A directory read afresh after each change: no listing is kept
        // across a removal.
        if (descend || removed) continue;
        efs_closedir(dir);
        if (efs_rmdir(work) != 0) return -1;
        if (len == top) return 0;
        while (len > 0 && work[len - 1] != '/') --len;
        while (len > 1 && work[len - 1] == '/') --len;
        work[len] = '\0';
    }
}

int efs_md5sum(const char *path, uint8_t digest[EFS_MD5_DIGEST_LEN]) {
    if (bad_path(path) || digest == nullptr) return fail(EFS_EINVAL);
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) return -1;
    md5_context ctx;
    md5_init(&ctx);
    uint8_t chunk[64];
    for (;;) {
        const int32_t n = efs_read(fd, chunk, sizeof chunk);
        if (n < 0) {
            const int32_t e = efs_errno;
            efs_close(fd);
            return fail(e);
        }
        if (n == 0) break;
        md5_update(&ctx, chunk, uint32_t(n));
    }
    efs_close(fd);
    md5_final(digest, &ctx);
    return 0;
}

}  // extern "C"
