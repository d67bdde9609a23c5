// Application file interface: the public file calls with this interface's
// encodings and results, modifying calls under the suspend switch.
#include <cstring>
#include <iterator>

#include "zvapi_fs.h"

namespace {

// Wraps the efs_* calls: flags, permissions and seek origins are translated on the way in, and a
// negative result is turned into a status through the caller's efs_errno on the way out. Calls
// that modify, and those that open or close, run as a lambda inside guarded, which brackets them
// with zvapi_FS_enter and zvapi_FS_leave. Reads, seeks, status queries and directory steps go
// straight through. The translation tables are constant, so the state shared between calls is
// efs_errno and the suspend switch.
struct ErrorCode {
    int32_t error;
    zvapi_FS_status code;
};
// Error 1013 also maps to -150003, the value returned while suspended, so that status alone does
// not tell a caller that the call never ran.
constexpr ErrorCode kCodes[] = {
    {0, 0},           {4, -150015},     {5, -2},          {6, -3},          {1001, -150001},
    {1002, -7},       {1006, -12},      {1009, -150002},  {1013, -150003},  {1016, -6},
    {1018, -150004},  {1019, -150005},  {1020, -150006},  {1021, -150007},  {1024, -150008},
    {1026, -150009},  {1028, -150010},  {1029, -150011},  {1036, -150012},  {1039, -150013},
    {1040, -150014},  {1110, -9},       {1116, -150016},  {1122, -150017},  {0x8000, -150018},
};

struct Bit {
    uint32_t from, to;
};
// ZVAPI_FS_O_RDONLY has no row: flags 0x00 and 0x01 both map to 0.
constexpr Bit kOpenBits[] = {
    {ZVAPI_FS_O_WRONLY, EFS_O_WRONLY}, {ZVAPI_FS_O_RDWR, EFS_O_RDWR},   {ZVAPI_FS_O_CREAT, EFS_O_CREAT},
    {ZVAPI_FS_O_EXCL, EFS_O_EXCL},     {ZVAPI_FS_O_TRUNC, EFS_O_TRUNC}, {ZVAPI_FS_O_APPEND, EFS_O_APPEND},
};
// For example, 0x04B (0x001, 0x002, 0x008 and 0x040) becomes 0400 + 0200 + 0040 + 0004 = 0644.
constexpr Bit kModeBits[] = {
    {ZVAPI_FS_IRUSR, 0400}, {ZVAPI_FS_IWUSR, 0200}, {ZVAPI_FS_IXUSR, 0100},  {ZVAPI_FS_IRGRP, 0040},
    {ZVAPI_FS_IWGRP, 0020}, {ZVAPI_FS_IXGRP, 0010}, {ZVAPI_FS_IROTH, 0004},  {ZVAPI_FS_IWOTH, 0002},
    {ZVAPI_FS_IXOTH, 0001}, {ZVAPI_FS_ISUID, 04000}, {ZVAPI_FS_ISGID, 02000}, {ZVAPI_FS_ISVTX, 01000},
};

// Bits without a row in the table are dropped silently rather than refused.
uint32_t map_bits(const Bit *table, size_t n, uint32_t v) {
    uint32_t out = 0;
    for (size_t i = 0; i < n; ++i)
        if (v & table[i].from) out |= table[i].to;
    return out;
}

// The call's result: 0, or the code of the caller's error number.
zvapi_FS_status result_of(int64_t r) { return r < 0 ? zvapi_FS_status_of(efs_errno) : ZVAPI_FS_OK; }

// A modifying call, between enter and leave; -150003 while suspended.
template <typename F>
zvapi_FS_status guarded(F call) {
    // A refused enter is not paired with a leave, and the call does not run, so the caller's out
    // parameters keep their old values.
    if (zvapi_FS_enter() != 0) return ZVAPI_FS_SUSPENDED;
    // The status is worked out inside the call, so efs_errno is read before zvapi_FS_leave runs.
    const zvapi_FS_status s = call();
    zvapi_FS_leave();
    return s;
}

zvapi_FS_status open_with(const char *path, uint32_t flags, uint32_t mode, int32_t *handle) {
    // Checked ahead of the guard, so a null handle gives -2 even while file access is suspended.
    if (handle == nullptr) return ZVAPI_FS_INVALID;
    return guarded([&] {
        *handle = efs_open(path, zvapi_FS_open_flags(flags), mode);
        return result_of(*handle);
    });
}

}  // namespace

extern "C" {

zvapi_FS_status zvapi_FS_status_of(int32_t error_number) {
    for (const ErrorCode &c : kCodes)
        if (c.error == error_number) return c.code;
    return ZVAPI_FS_UNMAPPED_ERROR;
}

uint32_t zvapi_FS_open_flags(uint32_t flags) { return map_bits(kOpenBits, std::size(kOpenBits), flags); }

uint32_t zvapi_FS_mode(uint32_t permissions) { return map_bits(kModeBits, std::size(kModeBits), permissions); }

zvapi_FS_status zvapi_FS_Open(const char *path, uint32_t flags, int32_t *handle) {
    return open_with(path, flags, 0666, handle);
}

zvapi_FS_status zvapi_FS_Open_With_Mode(const char *path, uint32_t flags, uint32_t permissions,
                                        int32_t *handle) {
    return open_with(path, flags, zvapi_FS_mode(permissions), handle);
}

zvapi_FS_status zvapi_FS_Read(int32_t handle, void *buffer, uint32_t count, int32_t *bytes_read) {
    if (bytes_read == nullptr) return ZVAPI_FS_INVALID;
    *bytes_read = efs_read(handle, buffer, count);
    return result_of(*bytes_read);
}

zvapi_FS_status zvapi_FS_Write(int32_t handle, const void *buffer, uint32_t count,
                               int32_t *bytes_written) {
    if (bytes_written == nullptr) return ZVAPI_FS_INVALID;
    return guarded([&] {
        *bytes_written = efs_write(handle, buffer, count);
        return result_of(*bytes_written);
    });
}

zvapi_FS_status zvapi_FS_Close(int32_t handle) {
    // While suspended efs_close is not reached, so the descriptor stays open and the caller has to
    // close it again later.
    return guarded([&] { return result_of(efs_close(handle)); });
}

zvapi_FS_status zvapi_FS_Seek(int32_t handle, int64_t offset, uint32_t origin, int64_t *position) {
    if (position == nullptr) return ZVAPI_FS_INVALID;
    // Both bits together (0x06) are refused before *position is written; bits other than these two
    // are ignored, so 0x01 seeks from the start.
    if ((origin & ZVAPI_FS_SEEK_CUR) && (origin & ZVAPI_FS_SEEK_END)) return ZVAPI_FS_INVALID;
    const int whence = (origin & ZVAPI_FS_SEEK_CUR) ? EFS_SEEK_CUR
                       : (origin & ZVAPI_FS_SEEK_END) ? EFS_SEEK_END
                                                      : EFS_SEEK_SET;
    *position = efs_lseek64(handle, offset, whence);
    // result_of takes 64 bits, so a position such as 0x80000000 stays positive and is not mistaken
    // for a failure.
    return result_of(*position);
}

zvapi_FS_status zvapi_FS_Truncate(const char *path, int64_t length) {
    return guarded([&] { return result_of(efs_truncate64(path, length)); });
}

zvapi_FS_status zvapi_FS_Rename(const char *old_path, const char *new_path) {
    return guarded([&] { return result_of(efs_rename(old_path, new_path)); });
}

zvapi_FS_status zvapi_FS_Mk_Dir(const char *path, uint32_t permissions) {
    return guarded([&] { return result_of(efs_mkdir(path, zvapi_FS_mode(permissions))); });
}

zvapi_FS_status zvapi_FS_Rm_Dir(const char *path) {
    return guarded([&] { return result_of(efs_rmdir(path)); });
}

zvapi_FS_status zvapi_FS_Unlink(const char *path) {
    return guarded([&] { return result_of(efs_unlink(path)); });
}

zvapi_FS_status zvapi_FS_Stat(const char *path, efs_stat_info *stat) { return result_of(efs_stat(path, stat)); }

zvapi_FS_status zvapi_FS_Stat_With_Handle(int32_t handle, efs_stat_info *stat) {
    return result_of(efs_fstat(handle, stat));
}

zvapi_FS_status zvapi_FS_Statvfs(const char *path, efs_statvfs_info *statvfs) {
    return result_of(efs_statvfs(path, statvfs));
}

zvapi_FS_status zvapi_FS_Iter_Open(const char *path, zvapi_FS_Iter_Handle *iterator) {
    if (iterator == nullptr) return ZVAPI_FS_INVALID;
    return guarded([&] {
        EFSDIR *dir = efs_opendir(path);
        *iterator = dir;
        // Failure shows here as a null pointer rather than a negative number, so result_of does
        // not fit; *iterator is then null.
        return dir != nullptr ? ZVAPI_FS_OK : zvapi_FS_status_of(efs_errno);
    });
}

zvapi_FS_status zvapi_FS_Iter_Next(zvapi_FS_Iter_Handle iterator, zvapi_FS_Dir_Entry *entry) {
    if (entry == nullptr) return ZVAPI_FS_INVALID;
    const int32_t saved = efs_errno;
    // efs_readdir returns null both at the end and on failure. Clearing the error number first
    // tells them apart: still zero afterwards means the end. The saved value is put back except on
    // failure, so zvapi_FS_Last_Error keeps reporting an earlier error across successful steps.
    efs_errno = EFS_ENOERR;
    const efs_dir_entry *e = efs_readdir(static_cast<EFSDIR *>(iterator));
    // Clearing the whole record also supplies the name's terminating NUL and leaves no stale bytes
    // behind a short name, and it covers the failure path too.
    std::memset(entry, 0, sizeof *entry);
    if (e != nullptr) {
        efs_errno = saved;
        static_assert(sizeof e->d_name <= sizeof entry->name);
        // At most sizeof d_name - 1 bytes are copied, so at least one zero byte remains in
        // entry->name even if d_name has no NUL.
        std::memcpy(entry->name, e->d_name, strnlen(e->d_name, sizeof e->d_name - 1));
        entry->stat = e->d_stat;
        entry->stat_mask = e->d_stat_mask;
        return ZVAPI_FS_OK;
    }
    if (efs_errno != EFS_ENOERR) return zvapi_FS_status_of(efs_errno);
    // The end of the directory: the caller sees an empty name.
    efs_errno = saved;
    return ZVAPI_FS_OK;
}

zvapi_FS_status zvapi_FS_Iter_Close(zvapi_FS_Iter_Handle iterator) {
    if (iterator == nullptr) return ZVAPI_FS_INVALID;
    // When suspended, the directory is left open and the iterator must be closed again.
    return guarded([&] { return result_of(efs_closedir(static_cast<EFSDIR *>(iterator))); });
}

// Reading the error number does not clear it, so repeated calls give the same code until another
// file call changes it.
zvapi_FS_status zvapi_FS_Last_Error(void) { return zvapi_FS_status_of(efs_errno); }

}  // extern "C"
