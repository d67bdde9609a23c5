// A file store in RAM for the unit tests of components below the file
// system (the device mapper, the serial layer, the diagnostic task, the USB
// settings, the application file interface ...), which link the public
// file interface's header but not the file system: programs link the real
// calls (the part efs_flash).
//
// A few files, enough for the callers that store a settings file whole
// (put) and read it back whole (get), for those that read and write
// through descriptors, and for the application file interface's names,
// status records and listings. The same rules as the real calls for paths,
// create and sizes; directories are names of their own whose parents need
// not exist (a path is a node's whole name, with or without its leading
// "/"), and nothing survives the test. One error number serves every
// thread. Symbolic links are nodes too: once one exists, paths are walked
// name by name and links followed.
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <string_view>

#include "efs.h"
#include "efs_pending_testing.h"
#include "zvrt_guard.h"

namespace {

constexpr uint32_t kFiles = 32;   // a TLS client with its credential store and its own files
constexpr uint32_t kFileMax = 4u << 20;   // a downloaded 4 MiB firmware package fits
constexpr int kDescriptors = 8;

struct File {
    bool used;
    char name[EFS_PATH_MAX + 1];
    uint16_t mode;   // type and permissions
    uint32_t size;
    uint8_t *data;   // kFileMax bytes, mapped when the slot is first taken
};

struct Descriptor {
    bool used;
    File *file;
    uint32_t position;
    uint32_t flags;
};

constexpr int kIterators = 5;

}  // namespace

// A listing of one directory: its name (empty for the root) and the next
// node to look at.
struct efs_dir {
    bool used;
    char prefix[EFS_PATH_MAX + 1];
    uint32_t next;
    efs_dir_entry entry;
};

namespace {

struct Store {
    int32_t error;
    uint32_t write_most;  // bytes one write call takes; 0: any
    File files[kFiles];
    Descriptor fds[kDescriptors];
    efs_dir dirs[kIterators];
};
Store g;

File *find(std::string_view name);

bool links_present() {
    for (const File &f : g.files)
        if (f.used && (f.mode & EFS_S_IFMT) == EFS_S_IFLNK) return true;
    return false;
}

// With links in the store, a path is walked name by name: "." and ".."
// taken, links followed (a final one only with follow_last; at most 8),
// into one of two buffers that stay valid for the next call.
int32_t walk(std::string_view path, bool follow_last, std::string_view *out) {
    thread_local char result[2][EFS_PATH_MAX + 1];
    thread_local int turn = 0;
    char *res = result[turn ^= 1];
    std::string rest(path);
    std::string cur;
    int links = 0;
    for (;;) {
        size_t at = rest.find_first_not_of('/');
        if (at == std::string::npos) break;
        size_t end = rest.find('/', at);
        if (end == std::string::npos) end = rest.size();
        const std::string name = rest.substr(at, end - at);
        rest.erase(0, end);
        if (name == ".") continue;
        if (name == "..") {
            const size_t cut = cur.rfind('/');
            cur.erase(cut == std::string::npos ? 0 : cut);
            continue;
        }
        const size_t before = cur.size();
        cur += (cur.empty() ? "" : "/") + name;
        const bool last = rest.find_first_not_of('/') == std::string::npos;
        const File *f = find(cur);
        if (f == nullptr || (f->mode & EFS_S_IFMT) != EFS_S_IFLNK || (last && !follow_last)) continue;
        if (++links > 8) return EFS_ELOOP;
        const std::string target(reinterpret_cast<const char *>(f->data), f->size);
        cur.erase(target.empty() || target[0] != '/' ? before : 0);
        rest = target + "/" + rest;
        if (rest.size() > EFS_PATH_MAX) return EFS_ENAMETOOLONG;
    }
    if (cur.size() > EFS_PATH_MAX) return EFS_ENAMETOOLONG;
    if (cur.empty()) return EFS_EINVAL;   // the root is not a file
    std::memcpy(res, cur.data(), cur.size());
    res[cur.size()] = '\0';
    *out = std::string_view(res, cur.size());
    return EFS_ENOERR;
}

// The path without its leading slashes, or an error number.
int32_t file_name(const char *path, std::string_view *out, bool follow_last = true) {
    if (path == nullptr || path[0] == '\0') return EFS_EINVAL;
    const size_t length = strnlen(path, EFS_PATH_MAX + 1);
    if (length > EFS_PATH_MAX) return EFS_ENAMETOOLONG;
    std::string_view name(path, length);
    // "." and ".." are taken as the file system takes them: never a name
    // of their own ("/safe/.." is the root, not an entry in "/safe").
    const bool dots = name == "." || name == ".." || name.find("/.") != std::string_view::npos ||
                      name.substr(0, 2) == "./" || name.substr(0, 3) == "../";
    if (dots || links_present()) return walk(name, follow_last, out);
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (name.empty()) return EFS_EINVAL;   // the root is not a file
    *out = name;
    return EFS_ENOERR;
}

File *find(std::string_view name) {
    for (File &f : g.files)
        if (f.used && name == f.name) return &f;
    return nullptr;
}

int fail(int32_t error) {
    g.error = error;
    return -1;
}

// A slot's bytes are mapped on its first use and kept: only the pages a
// test writes are ever touched. As a static array the store (128 MiB) was
// scanned page by page by the leak checker at every test program's exit,
// most of a short program's time under the sanitizers.
bool map_data(File &f) {
    if (f.data != nullptr) return true;
    void *at = mmap(nullptr, kFileMax, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) return false;
    f.data = static_cast<uint8_t *>(at);
    return true;
}

File *take_free_file(std::string_view name, uint16_t mode = EFS_S_IFREG | 0644) {
    for (File &f : g.files)
        if (!f.used) {
            if (!map_data(f)) return nullptr;
            std::memcpy(f.name, name.data(), name.size());
            f.name[name.size()] = '\0';
            f.size = 0;
            f.mode = mode;
            f.used = true;
            return &f;
        }
    return nullptr;
}

Descriptor *descriptor(int fd) {
    if (fd < 0 || fd >= kDescriptors || !g.fds[fd].used) return nullptr;
    return &g.fds[fd];
}

bool open_on(const File *f) {
    for (const Descriptor &d : g.fds)
        if (d.used && d.file == f) return true;
    return false;
}

}  // namespace

extern "C" {

int32_t *efs_errno_address(void) { return &g.error; }

int efs_put(const char *path, const void *data, uint32_t length, uint32_t flags, uint32_t) {
    std::string_view name;
    if (const int32_t e = file_name(path, &name); e != EFS_ENOERR) return fail(e);
    if (data == nullptr && length != 0) return fail(EFS_EINVAL);
    zvrt::IntLock held;
    File *f = find(name);
    if (length > kFileMax) return fail(EFS_ENOSPC);
    if (f == nullptr) {
        if ((flags & EFS_O_CREAT) == 0) return fail(EFS_ENOENT);
        f = take_free_file(name);
        if (f == nullptr) return fail(EFS_ENOSPC);
    }
    if (length != 0) std::memcpy(f->data, data, length);
    f->size = length;
    return 0;
}

int efs_get(const char *path, void *buffer, uint32_t length) {
    std::string_view name;
    if (const int32_t e = file_name(path, &name); e != EFS_ENOERR) return fail(e);
    if (buffer == nullptr && length != 0) return fail(EFS_EINVAL);
    zvrt::IntLock held;
    const File *f = find(name);
    if (f == nullptr) return fail(EFS_ENOENT);
    if (f->size != length) return fail(EFS_ESIZE);
    if (length != 0) std::memcpy(buffer, f->data, length);
    return int(length);
}

int efs_unlink(const char *path) {
    std::string_view name;
    if (const int32_t e = file_name(path, &name, false); e != EFS_ENOERR) return fail(e);
    zvrt::IntLock held;
    File *f = find(name);
    if (f == nullptr) return fail(EFS_ENOENT);
    if ((f->mode & EFS_S_IFMT) == EFS_S_IFDIR) return fail(EFS_EPERM);
    // An open file keeps its contents for its descriptors until they close.
    if (!open_on(f)) f->used = false;
    else f->name[0] = '\0';
    return 0;
}

int efs_open(const char *path, uint32_t flags, uint32_t mode) {
    std::string_view name;
    if (const int32_t e = file_name(path, &name); e != EFS_ENOERR) return fail(e);
    zvrt::IntLock held;
    File *f = find(name);
    if (f != nullptr && (flags & EFS_O_CREAT) && (flags & EFS_O_EXCL)) return fail(EFS_EEXIST);
    if (f == nullptr) {
        if ((flags & EFS_O_CREAT) == 0) return fail(EFS_ENOENT);
        f = take_free_file(name, uint16_t(EFS_S_IFREG | (mode & EFS_S_PERMS)));
        if (f == nullptr) return fail(EFS_ENOSPC);
    }
    if ((f->mode & EFS_S_IFMT) == EFS_S_IFDIR && (flags & 3u) != EFS_O_RDONLY) return fail(EFS_EISDIR);
    for (int fd = 0; fd < kDescriptors; ++fd) {
        if (g.fds[fd].used) continue;
        if (flags & EFS_O_TRUNC) f->size = 0;
        g.fds[fd] = Descriptor{true, f, 0, flags};
        return fd;
    }
    return fail(EFS_EMFILE);
}

int32_t efs_read(int fd, void *buffer, uint32_t count) {
    zvrt::IntLock held;
    Descriptor *d = descriptor(fd);
    if (d == nullptr || (d->flags & 3u) == EFS_O_WRONLY) return fail(EFS_EBADF);
    if (buffer == nullptr && count != 0) return fail(EFS_EINVAL);
    const uint32_t left = d->position < d->file->size ? d->file->size - d->position : 0;
    const uint32_t n = count < left ? count : left;
    if (n != 0) std::memcpy(buffer, d->file->data + d->position, n);
    d->position += n;
    return int32_t(n);
}

int32_t efs_write(int fd, const void *buffer, uint32_t count) {
    zvrt::IntLock held;
    Descriptor *d = descriptor(fd);
    if (d == nullptr || (d->flags & 3u) == EFS_O_RDONLY) return fail(EFS_EBADF);
    if (buffer == nullptr && count != 0) return fail(EFS_EINVAL);
    File *f = d->file;
    if (d->flags & EFS_O_APPEND) d->position = f->size;
    if (d->position >= kFileMax && count != 0) return fail(EFS_ENOSPC);
    const uint32_t room = kFileMax - d->position;
    uint32_t n = count < room ? count : room;
    if (g.write_most != 0 && n > g.write_most) n = g.write_most;
    if (d->position > f->size) std::memset(f->data + f->size, 0, d->position - f->size);
    if (n != 0) std::memcpy(f->data + d->position, buffer, n);
    d->position += n;
    if (d->position > f->size) f->size = d->position;
    return int32_t(n);
}

int32_t efs_lseek(int fd, int32_t offset, int whence) {
    zvrt::IntLock held;
    Descriptor *d = descriptor(fd);
    if (d == nullptr) return fail(EFS_EBADF);
    int64_t from;
    switch (whence) {
    case EFS_SEEK_SET: from = 0; break;
    case EFS_SEEK_CUR: from = d->position; break;
    case EFS_SEEK_END: from = d->file->size; break;
    default: return fail(EFS_EINVAL);
    }
    const int64_t to = from + offset;
    if (to < 0 || to > int64_t(kFileMax)) return fail(EFS_EINVAL);
    d->position = uint32_t(to);
    return int32_t(to);
}

int efs_close(int fd) {
    zvrt::IntLock held;
    Descriptor *d = descriptor(fd);
    if (d == nullptr) return fail(EFS_EBADF);
    File *f = d->file;
    *d = Descriptor{};
    // A file unlinked while open goes when its last descriptor closes.
    if (f->name[0] == '\0' && !open_on(f)) f->used = false;
    return 0;
}

int64_t efs_lseek64(int fd, int64_t offset, int whence) {
    zvrt::IntLock held;
    Descriptor *d = descriptor(fd);
    if (d == nullptr) return fail(EFS_EBADF);
    int64_t from;
    switch (whence) {
    case EFS_SEEK_SET: from = 0; break;
    case EFS_SEEK_CUR: from = d->position; break;
    case EFS_SEEK_END: from = d->file->size; break;
    default: return fail(EFS_EINVAL);
    }
    const int32_t high = int32_t(uint64_t(offset) >> 32);
    if (high != 0 && high != -1) return fail(EFS_EINVAL);
    const int64_t to = from + offset;
    if (to < 0 || to > int64_t(kFileMax)) return fail(EFS_EINVAL);
    d->position = uint32_t(to);
    return to;
}

int efs_truncate64(const char *path, int64_t length) {
    std::string_view name;
    if (const int32_t e = file_name(path, &name); e != EFS_ENOERR) return fail(e);
    if ((uint64_t(length) >> 32) != 0) return fail(EFS_EINVAL);
    zvrt::IntLock held;
    File *f = find(name);
    if (f == nullptr) return fail(EFS_ENOENT);
    if ((f->mode & EFS_S_IFMT) == EFS_S_IFDIR) return fail(EFS_EISDIR);
    if (length > int64_t(kFileMax)) return fail(EFS_ENOSPC);
    if (uint32_t(length) > f->size) std::memset(f->data + f->size, 0, uint32_t(length) - f->size);
    f->size = uint32_t(length);
    return 0;
}

int efs_ftruncate64(int fd, int64_t length) {
    zvrt::IntLock held;
    Descriptor *d = descriptor(fd);
    if (d == nullptr) return fail(EFS_EBADF);
    if ((d->flags & 3u) == EFS_O_RDONLY || (uint64_t(length) >> 32) != 0) return fail(EFS_EINVAL);
    File *f = d->file;
    if (length > int64_t(kFileMax)) return fail(EFS_ENOSPC);
    if (uint32_t(length) > f->size) std::memset(f->data + f->size, 0, uint32_t(length) - f->size);
    f->size = uint32_t(length);
    return 0;
}

}  // extern "C"

namespace {

void fill_stat(const File *f, efs_stat_info *out) {
    *out = efs_stat_info{};
    out->st_ino = uint32_t(f - g.files) + 2;
    out->st_mode = f->mode;
    out->st_nlink = 1;
    out->st_size = f->size;
    out->st_blksize = 2048;
    out->st_blocks = (f->size + 2047) / 2048;
}

// The node of a path, or the root (null node, true); false: none.
bool node(const char *path, File **out, int32_t *error, bool follow_last = true) {
    *out = nullptr;
    if (path != nullptr && path[0] != '\0' && strnlen(path, EFS_PATH_MAX + 1) <= EFS_PATH_MAX) {
        std::string_view p(path);
        while (!p.empty() && p.front() == '/') p.remove_prefix(1);
        if (p.empty() || p == ".") return true;
    }
    std::string_view name;
    if ((*error = file_name(path, &name, follow_last)) != EFS_ENOERR) return false;
    *out = find(name);
    *error = EFS_ENOENT;
    return *out != nullptr;
}

bool is_dir(const File *f) { return f == nullptr || (f->mode & EFS_S_IFMT) == EFS_S_IFDIR; }

// name lies directly in the directory named prefix (empty: the root).
bool child_of(std::string_view prefix, std::string_view name, std::string_view *leaf) {
    if (!prefix.empty()) {
        if (name.size() <= prefix.size() + 1 || name.substr(0, prefix.size()) != prefix ||
            name[prefix.size()] != '/')
            return false;
        name.remove_prefix(prefix.size() + 1);
    }
    if (name.empty() || name.find('/') != std::string_view::npos) return false;
    *leaf = name;
    return true;
}

bool has_children(std::string_view prefix) {
    std::string_view leaf;
    for (const File &f : g.files)
        if (f.used && f.name[0] != '\0' && child_of(prefix, f.name, &leaf)) return true;
    return false;
}

}  // namespace

extern "C" {

namespace {
int stat_of(const char *path, efs_stat_info *out, bool follow_last) {
    if (out == nullptr) return fail(EFS_EINVAL);
    zvrt::IntLock held;
    File *f = nullptr;
    int32_t e = EFS_ENOERR;
    if (!node(path, &f, &e, follow_last)) return fail(e);
    if (f == nullptr) {
        *out = efs_stat_info{};
        out->st_ino = 1;
        out->st_mode = EFS_S_IFDIR | 0755;
        out->st_nlink = 2;
        out->st_blksize = 2048;
        return 0;
    }
    fill_stat(f, out);
    return 0;
}
}  // namespace

int efs_stat(const char *path, efs_stat_info *out) { return stat_of(path, out, true); }
int efs_lstat(const char *path, efs_stat_info *out) { return stat_of(path, out, false); }

// A link is a node whose data is the target's text.
int efs_symlink(const char *target, const char *path) {
    std::string_view name;
    if (target == nullptr) return fail(EFS_EINVAL);
    const size_t n = strnlen(target, EFS_PATH_MAX + 1);
    if (n == 0 || n > EFS_PATH_MAX) return fail(n == 0 ? EFS_ENOENT : EFS_ENAMETOOLONG);
    if (const int32_t e = file_name(path, &name, false); e != EFS_ENOERR) return fail(e);
    zvrt::IntLock held;
    if (find(name) != nullptr) return fail(EFS_EEXIST);
    File *f = take_free_file(name, EFS_S_IFLNK | 0777);
    if (f == nullptr) return fail(EFS_ENOSPC);
    std::memcpy(f->data, target, n);
    f->size = uint32_t(n);
    return 0;
}

int efs_readlink(const char *path, char *buffer, uint32_t length) {
    std::string_view name;
    if (buffer == nullptr) return fail(EFS_EINVAL);
    if (const int32_t e = file_name(path, &name, false); e != EFS_ENOERR) return fail(e);
    zvrt::IntLock held;
    const File *f = find(name);
    if (f == nullptr) return fail(EFS_ENOENT);
    if ((f->mode & EFS_S_IFMT) != EFS_S_IFLNK) return fail(EFS_EINVAL);
    const uint32_t n = f->size < length ? f->size : length;
    std::memcpy(buffer, f->data, n);
    return int(n);
}

int efs_fstat(int fd, efs_stat_info *out) {
    if (out == nullptr) return fail(EFS_EINVAL);
    zvrt::IntLock held;
    Descriptor *d = descriptor(fd);
    if (d == nullptr) return fail(EFS_EBADF);
    fill_stat(d->file, out);
    return 0;
}

int efs_statvfs(const char *path, efs_statvfs_info *out) {
    if (out == nullptr) return fail(EFS_EINVAL);
    zvrt::IntLock held;
    File *f = nullptr;
    int32_t e = EFS_ENOERR;
    if (!node(path, &f, &e)) return fail(e);
    uint32_t used = 0;
    for (const File &n : g.files) used += n.used ? 1 : 0;
    *out = efs_statvfs_info{};
    out->f_bsize = 2048;
    out->f_blocks = kFiles * (kFileMax / 2048);
    out->f_bfree = out->f_bavail = (kFiles - used) * (kFileMax / 2048);
    out->f_ffree = out->f_favail = 0x1000000;
    out->f_namemax = EFS_PATH_MAX_NAME;
    out->f_maxwrite = kFileMax;
    return 0;
}

int efs_mkdir(const char *path, uint32_t mode) {
    std::string_view name;
    if (const int32_t e = file_name(path, &name); e != EFS_ENOERR) return fail(e);
    zvrt::IntLock held;
    if (find(name) != nullptr) return fail(EFS_EEXIST);
    if (take_free_file(name, uint16_t(EFS_S_IFDIR | (mode & EFS_S_PERMS))) == nullptr) return fail(EFS_ENOSPC);
    return 0;
}

// Permissions change; owners are not kept in RAM. Weak: a program that
// answers these itself (the host file access's fuzz target) keeps its own.
__attribute__((weak)) int efs_chmod(const char *path, uint32_t mode) {
    zvrt::IntLock held;
    File *f = nullptr;
    int32_t e = EFS_ENOERR;
    if (!node(path, &f, &e)) return fail(e);
    f->mode = uint16_t((f->mode & ~EFS_S_PERMS) | (mode & EFS_S_PERMS));
    return 0;
}

__attribute__((weak)) int efs_chown(const char *path, int32_t, int32_t) {
    zvrt::IntLock held;
    File *f = nullptr;
    int32_t e = EFS_ENOERR;
    return node(path, &f, &e) ? 0 : fail(e);
}

int efs_rmdir(const char *path) {
    std::string_view name;
    if (const int32_t e = file_name(path, &name); e != EFS_ENOERR) return fail(EFS_EINVAL);
    zvrt::IntLock held;
    File *f = find(name);
    if (f == nullptr) return fail(EFS_ENOENT);
    if (!is_dir(f)) return fail(EFS_ENOTDIR);
    if (has_children(name)) return fail(EFS_ENOTEMPTY);
    f->used = false;
    return 0;
}

int efs_rename(const char *old_path, const char *new_path) {
    std::string_view from, to;
    if (const int32_t e = file_name(old_path, &from, false); e != EFS_ENOERR) return fail(e);
    if (const int32_t e = file_name(new_path, &to, false); e != EFS_ENOERR) return fail(e);
    zvrt::IntLock held;
    File *f = find(from);
    if (f == nullptr) return fail(EFS_ENOENT);
    if (from == to) return 0;
    if (File *t = find(to); t != nullptr) {
        if (open_on(t)) return fail(EFS_EBUSY);
        if (is_dir(t) != is_dir(f)) return fail(is_dir(t) ? EFS_EISDIR : EFS_ENOTDIR);
        if (is_dir(t) && has_children(to)) return fail(EFS_ENOTEMPTY);
        t->used = false;
    }
    std::memcpy(f->name, to.data(), to.size());
    f->name[to.size()] = '\0';
    return 0;
}

EFSDIR *efs_opendir(const char *path) {
    zvrt::IntLock held;
    File *f = nullptr;
    int32_t e = EFS_ENOERR;
    if (!node(path, &f, &e)) {
        fail(e);
        return nullptr;
    }
    if (!is_dir(f)) {
        fail(EFS_ENOTDIR);
        return nullptr;
    }
    for (efs_dir &d : g.dirs) {
        if (d.used) continue;
        d = efs_dir{};
        d.used = true;
        if (f != nullptr) std::memcpy(d.prefix, f->name, strnlen(f->name, EFS_PATH_MAX));
        return &d;
    }
    fail(EFS_EMFILE);
    return nullptr;
}

efs_dir_entry *efs_readdir(EFSDIR *dir) {
    zvrt::IntLock held;
    if (dir == nullptr || !dir->used) {
        fail(EFS_EINVAL);
        return nullptr;
    }
    std::string_view leaf;
    while (dir->next < kFiles) {
        const File &f = g.files[dir->next++];
        if (!f.used || f.name[0] == '\0' || !child_of(dir->prefix, f.name, &leaf)) continue;
        dir->entry = efs_dir_entry{};
        std::memcpy(dir->entry.d_name, leaf.data(), leaf.size());
        return &dir->entry;
    }
    std::memset(&dir->entry, 0, sizeof(uint32_t));
    return nullptr;
}

int efs_closedir(EFSDIR *dir) {
    zvrt::IntLock held;
    if (dir == nullptr || !dir->used) return fail(EFS_EINVAL);
    *dir = efs_dir{};
    return 0;
}

int efs_write_file(const char *path, const void *buffer, uint32_t length) {
    return efs_put(path, buffer, length, EFS_O_CREAT | EFS_O_TRUNC | EFS_O_AUTODIR, 0644) == 0 ? 0 : -1;
}

int efs_read_file(const char *path, void *buffer, uint32_t length) {
    return efs_get(path, buffer, length) == int(length) ? 0 : -1;
}

void efs_pending_set_write_most(uint32_t bytes) {
    zvrt::IntLock held;
    g.write_most = bytes;
}

void efs_pending_reset(void) {
    zvrt::IntLock held;
    g.error = EFS_ENOERR;
    g.write_most = 0;
    for (File &f : g.files) f.used = false;
    for (Descriptor &d : g.fds) d = Descriptor{};
    for (efs_dir &d : g.dirs) d = efs_dir{};
}

}  // extern "C"
