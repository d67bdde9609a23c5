// STAND-IN FOR THE FLASH FILE SYSTEM, until the file-system task and its
// public file interface are built: they replace this file, and no caller
// changes.
//
// A few whole files in RAM, enough for the callers that store a settings
// file whole (put) and read it back whole (get). The same rules as the real
// calls for paths, create and sizes; no directories (a path names a file at
// the root, with or without its leading "/"), and nothing survives a reset:
// the real file system keeps its files in the run directory's flash image.
// One error number serves every thread.
#include <cstring>
#include <string_view>

#include "efs.h"
#include "zvrt_guard.h"

namespace {

constexpr uint32_t kFiles = 8;
constexpr uint32_t kFileMax = 4096;

struct File {
    bool used;
    char name[EFS_PATH_MAX + 1];
    uint32_t size;
    uint8_t data[kFileMax];
};

struct Store {
    int32_t error;
    File files[kFiles];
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

}  // namespace

extern "C" {

int32_t *efs_errno_address(void) { return &g.error; }

int efs_put(const char *path, const void *data, uint32_t length, uint32_t flags, uint32_t) {
    std::string_view name;
    if (const int32_t e = file_name(path, &name); e != EFS_ENOERR) return fail(e);
    if (data == nullptr && length != 0) return fail(EFS_EINVAL);
    zvrt::IntLock held;
    File *f = find(name);
    if (f == nullptr) {
        if ((flags & EFS_O_CREAT) == 0) return fail(EFS_ENOENT);
        for (File &free : g.files)
            if (!free.used) {
                f = &free;
                break;
            }
    }
    if (f == nullptr || length > kFileMax) return fail(EFS_ENOSPC);
    if (!f->used) {
        std::memcpy(f->name, name.data(), name.size());
        f->name[name.size()] = '\0';
        f->used = true;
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
    f->used = false;
    return 0;
}

}  // extern "C"
