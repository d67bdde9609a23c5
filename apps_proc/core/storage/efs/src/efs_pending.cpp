// STAND-IN FOR THE FLASH FILE SYSTEM, until the file-system task and its
// public file interface are built: they replace this file, and no caller
// changes.
//
// A few files in RAM, enough for the callers that store a settings file
// whole (put) and read it back whole (get), and for those that read and
// write through descriptors. The same rules as the real calls for paths,
// create and sizes; no directories (a path is a file's whole name, with or
// without its leading "/"), and nothing survives a reset: the real file
// system keeps its files in the run directory's flash image. One error
// number serves every thread.
#include <cstring>
#include <string_view>

#include "efs.h"
#include "efs_pending_testing.h"
#include "zvrt_guard.h"

namespace {

constexpr uint32_t kFiles = 16;
constexpr uint32_t kFileMax = 16384;
constexpr int kDescriptors = 8;

struct File {
    bool used;
    char name[EFS_PATH_MAX + 1];
    uint32_t size;
    uint8_t data[kFileMax];
};

struct Descriptor {
    bool used;
    File *file;
    uint32_t position;
    uint32_t flags;
};

struct Store {
    int32_t error;
    File files[kFiles];
    Descriptor fds[kDescriptors];
};
Store g;

// The path without its leading slashes, or an error number.
int32_t file_name(const char *path, std::string_view *out) {
    if (path == nullptr || path[0] == '\0') return EFS_EINVAL;
    const size_t length = strnlen(path, EFS_PATH_MAX + 1);
    if (length > EFS_PATH_MAX) return EFS_ENAMETOOLONG;
    std::string_view name(path, length);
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

File *take_free_file(std::string_view name) {
    for (File &f : g.files)
        if (!f.used) {
            std::memcpy(f.name, name.data(), name.size());
            f.name[name.size()] = '\0';
            f.size = 0;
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
    if (const int32_t e = file_name(path, &name); e != EFS_ENOERR) return fail(e);
    zvrt::IntLock held;
    File *f = find(name);
    if (f == nullptr) return fail(EFS_ENOENT);
    // An open file keeps its contents for its descriptors until they close.
    if (!open_on(f)) f->used = false;
    else f->name[0] = '\0';
    return 0;
}

int efs_open(const char *path, uint32_t flags, uint32_t) {
    std::string_view name;
    if (const int32_t e = file_name(path, &name); e != EFS_ENOERR) return fail(e);
    zvrt::IntLock held;
    File *f = find(name);
    if (f != nullptr && (flags & EFS_O_CREAT) && (flags & EFS_O_EXCL)) return fail(EFS_EEXIST);
    if (f == nullptr) {
        if ((flags & EFS_O_CREAT) == 0) return fail(EFS_ENOENT);
        f = take_free_file(name);
        if (f == nullptr) return fail(EFS_ENOSPC);
    }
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
    const uint32_t n = count < room ? count : room;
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

void efs_pending_reset(void) {
    zvrt::IntLock held;
    g.error = EFS_ENOERR;
    for (File &f : g.files) f.used = false;
    for (Descriptor &d : g.fds) d = Descriptor{};
}

}  // extern "C"
