// The storage listener's commands: storage objects read and written at an
// offset, a write optionally keeping the old file as "<path>.bak" first.
// Request: {u32 command, path[256], u32 offset, u32 count, u32 backup, the
// data}; fields read a byte at a time.
#include <cstdio>
#include <cstring>

#include "byteorder.h"
#include "fs_listener_internal.h"

namespace fs_listener {

namespace {

enum : uint32_t { kRead = 0, kWrite = 1, kRemove = 2, kRename = 3 };

constexpr uint32_t kOffsetAt = 4 + kPathField;
constexpr uint32_t kCountAt = kOffsetAt + 4;
constexpr uint32_t kBackupAt = kCountAt + 4;
constexpr uint32_t kDataAt = kBackupAt + 4;                   // 272
constexpr uint32_t kMaxWrite = kStorageArea - kDataAt;         // 12,016
constexpr uint32_t kReadHeader = 12;
constexpr uint32_t kMaxRead = kStorageArea - kReadHeader;      // 12,276
constexpr uint32_t kCopyPiece = 4096;
constexpr char kBackupSuffix[] = ".bak";
constexpr uint32_t kObjectPermissions = ZVAPI_FS_IRUSR | ZVAPI_FS_IWUSR;

uint32_t answer8(uint8_t *resp, int32_t result) {
    le32_put(resp, 0);
    le32_put(resp + 4, uint32_t(result));
    return 8;
}

// The errno value of a failure, also kept as the last error.
int32_t error_of(zvapi_FS_status s) {
    const int32_t e = errno_of(s);
    last_error_set(e);
    return e;
}

// An errno value of this side's own, also kept as the last error.
int32_t error_value(int32_t e) {
    last_error_set(e);
    return e;
}

// A request that does not hold together: -1, nothing done.
int32_t refuse(int32_t e) {
    last_error_set(e);
    return -1;
}

// Opens and positions at offset: 0 with the descriptor, or the errno value.
int32_t open_at(const char *path, uint32_t flags, uint32_t offset, int32_t *fd) {
    zvapi_FS_status s = zvapi_FS_Open_With_Mode(path, flags, kObjectPermissions, fd);
    if (s != ZVAPI_FS_OK) return error_of(s);
    int64_t pos = -1;
    s = zvapi_FS_Seek(*fd, offset, ZVAPI_FS_SEEK_SET, &pos);
    if (s == ZVAPI_FS_OK && pos == int64_t(offset)) return 0;
    zvapi_FS_Close(*fd);
    return s != ZVAPI_FS_OK ? error_of(s) : error_value(kEinval);
}

// The old file's bytes as "<path>.bak", made and emptied first; nothing for
// a file that is not there.
int32_t backup(const char *path) {
    int32_t from = -1;
    if (zvapi_FS_Open(path, ZVAPI_FS_O_RDONLY, &from) != ZVAPI_FS_OK) return 0;
    char bak[kPathField];
    if (snprintf(bak, sizeof bak, "%s%s", path, kBackupSuffix) >= int(sizeof bak)) {
        // A cut name would be another file's.
        zvapi_FS_Close(from);
        return refuse(kEnametoolong);
    }
    int32_t to = -1;
    zvapi_FS_status s = zvapi_FS_Open_With_Mode(bak, ZVAPI_FS_O_WRONLY | ZVAPI_FS_O_CREAT | ZVAPI_FS_O_TRUNC,
                                                kObjectPermissions, &to);
    if (s != ZVAPI_FS_OK) {
        zvapi_FS_Close(from);
        return error_of(s);
    }
    static uint8_t piece[kCopyPiece];   // one storage listener thread
    int32_t result = 0;
    for (;;) {
        int32_t n = 0;
        s = zvapi_FS_Read(from, piece, kCopyPiece, &n);
        if (s != ZVAPI_FS_OK) {
            result = error_of(s);
            break;
        }
        if (n <= 0) break;
        int32_t done = 0;
        while (done < n) {
            int32_t w = 0;
            s = zvapi_FS_Write(to, piece + done, uint32_t(n - done), &w);
            if (s != ZVAPI_FS_OK || w <= 0) break;
            done += w;
        }
        if (done < n) {
            result = s != ZVAPI_FS_OK ? error_of(s) : error_value(kEnospc);
            break;
        }
    }
    zvapi_FS_Close(to);
    zvapi_FS_Close(from);
    return result;
}

uint32_t read_object(const uint8_t *req, uint8_t *resp, const char *path) {
    le32_put(resp, 0);
    // The answer holds at most 12,276 bytes.
    const uint32_t count = le32_get(req + kCountAt) < kMaxRead ? le32_get(req + kCountAt) : kMaxRead;
    int32_t fd = -1;
    int32_t err = open_at(path, ZVAPI_FS_O_RDONLY, le32_get(req + kOffsetAt), &fd);
    const bool opened = err == 0;
    uint32_t total = 0;
    while (err == 0 && total < count) {
        int32_t n = 0;
        const zvapi_FS_status s = zvapi_FS_Read(fd, resp + kReadHeader + total, count - total, &n);
        if (s != ZVAPI_FS_OK) err = error_of(s);
        else if (n <= 0) break;
        else total += uint32_t(n);
    }
    if (opened) zvapi_FS_Close(fd);
    if (err != 0) {
        total = 0;
        std::memset(resp + kReadHeader, 0, kMaxRead);
    }
    le32_put(resp + 4, uint32_t(err));
    le32_put(resp + 8, total);
    return kStorageArea;
}

uint32_t write_object(const uint8_t *req, uint32_t len, uint8_t *resp, const char *path) {
    le32_put(resp, 0);
    const uint32_t count = le32_get(req + kCountAt);
    const bool keep_old = le32_get(req + kBackupAt) != 0;
    int32_t err = 0;
    uint32_t total = 0;
    if (count > kMaxWrite || count > len - kDataAt) {
        err = refuse(kEinval);   // past its data field: nothing written
    } else if (keep_old && strlen(path) + sizeof kBackupSuffix > kPathField) {
        err = refuse(kEnametoolong);
    } else if (keep_old && (err = backup(path)) != 0) {
        // The old bytes could not be kept: the object stays as it is.
    } else {
        int32_t fd = -1;
        err = open_at(path, ZVAPI_FS_O_RDWR | ZVAPI_FS_O_CREAT, le32_get(req + kOffsetAt), &fd);
        const bool opened = err == 0;
        while (err == 0 && total < count) {
            int32_t n = 0;
            const zvapi_FS_status s = zvapi_FS_Write(fd, req + kDataAt + total, count - total, &n);
            if (s != ZVAPI_FS_OK) err = error_of(s);
            else if (n <= 0) err = error_value(kEnospc);
            else total += uint32_t(n);
        }
        if (opened) zvapi_FS_Close(fd);
    }
    if (err != 0) total = 0;
    le32_put(resp + 4, uint32_t(err));
    le32_put(resp + 8, total);
    return 12;
}

}  // namespace

uint32_t storage_request(const uint8_t *req, uint32_t len, uint8_t *resp) {
    if (len < kDataAt) return answer8(resp, refuse(kEinval));
    const uint32_t id = le32_get(req);
    char path[kPathField];
    const bool has_path = path_field(req, len, 4, path);
    switch (id) {
    case kRead:
        if (!has_path) {
            le32_put(resp, 0);
            le32_put(resp + 4, uint32_t(refuse(kEnametoolong)));
            return kStorageArea;
        }
        return read_object(req, resp, path);
    case kWrite:
        if (!has_path) {
            le32_put(resp, 0);
            le32_put(resp + 4, uint32_t(refuse(kEnametoolong)));
            return 12;
        }
        return write_object(req, len, resp, path);
    case kRemove:
        if (!has_path) return answer8(resp, refuse(kEnametoolong));
        if (const zvapi_FS_status s = zvapi_FS_Unlink(path); s != ZVAPI_FS_OK) return answer8(resp, error_of(s));
        return answer8(resp, 0);
    case kRename: {
        char to[kPathField];
        if (!has_path || !path_field(req, len, 4 + kPathField, to)) return answer8(resp, refuse(kEnametoolong));
        if (const zvapi_FS_status s = zvapi_FS_Rename(path, to); s != ZVAPI_FS_OK) return answer8(resp, error_of(s));
        return answer8(resp, 0);
    }
    default:
        return answer8(resp, -1);
    }
}

}  // namespace fs_listener
