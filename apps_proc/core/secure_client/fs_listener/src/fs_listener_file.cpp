// The file listener's commands: POSIX-like file calls of the secure world
// done on the application file interface. Requests are little-endian
// fields read a byte at a time (the request area gives no alignment).
#include <cstdio>
#include <cstring>

#include "byteorder.h"
#include "fs_listener_internal.h"

namespace fs_listener {

namespace {

// The first word of a request. 533 has no name here and ends in the default case of file_request,
// with a log line.
enum Command : uint32_t {
    kOpen = 514,
    kOpenAt = 515,
    kUnlinkAt = 516,
    kFcntl = 517,
    kCreate = 518,
    kRead = 519,
    kWrite = 520,
    kClose = 521,
    kLseek = 522,
    kLink = 523,
    kUnlink = 524,
    kRmdir = 525,
    kFstat = 526,
    kLstat = 527,
    kMkdir = 528,
    kTestdir = 529,
    kTelldir = 530,
    kRemove = 531,
    kChownMod = 532,
    kSync = 534,
    kRename = 535,
    kFreeSize = 536,
    kDirOpen = 537,
    kDirRead = 538,
    kDirClose = 539,
    kGetErrno = 540,
    kEnd = 541,
};

constexpr uint32_t kPlain = 8;
// A zero word, 8000 data bytes and the count: 4 + 8000 + 4.
constexpr uint32_t kReadResponse = 8008;
constexpr uint32_t kStatResponse = 104;
constexpr uint32_t kFreeResponse = 16;
constexpr uint32_t kDirOpenResponse = 12;
// The name field starts at 23 and takes 256 bytes, which puts the result at 279 and the end at
// 283.
constexpr uint32_t kDirReadResponse = 283;
constexpr uint32_t kTestdirMax = 128;
constexpr uint32_t kPartitionMax = 254;
constexpr uint32_t kPermissionWord = 7;   // owner read, write, execute
constexpr uint32_t kCreateFlags = 42;     // write only, create, truncate

// POSIX open flags to the file interface's.
struct Bit {
    uint32_t posix, iface;
};
// Bits without a row are dropped silently, and read only is simply no access bit. 0x241 becomes
// write only, create and truncate.
constexpr Bit kOpenBits[] = {
    {0x1, ZVAPI_FS_O_WRONLY}, {0x2, ZVAPI_FS_O_RDWR},   {0x40, ZVAPI_FS_O_CREAT},
    {0x80, ZVAPI_FS_O_EXCL},  {0x200, ZVAPI_FS_O_TRUNC}, {0x400, ZVAPI_FS_O_APPEND},
};
// 0644 becomes owner read and write, group read and others read; bits above 0777 are dropped.
constexpr Bit kModeBits[] = {
    {0400, ZVAPI_FS_IRUSR}, {0200, ZVAPI_FS_IWUSR}, {0100, ZVAPI_FS_IXUSR},
    {040, ZVAPI_FS_IRGRP},  {020, ZVAPI_FS_IWGRP},  {010, ZVAPI_FS_IXGRP},
    {04, ZVAPI_FS_IROTH},   {02, ZVAPI_FS_IWOTH},   {01, ZVAPI_FS_IXOTH},
};

template <size_t N>
uint32_t map_bits(const Bit (&table)[N], uint32_t v) {
    uint32_t out = 0;
    for (const Bit &b : table)
        if (v & b.posix) out |= b.iface;
    return out;
}

// Directory entry types as the secure world knows them.
constexpr uint8_t kTypeUnknown = 0, kTypeDir = 4, kTypeFile = 8, kTypeLink = 10;

// A mode of 0 gives the unknown type, which dir_read uses when it cannot find an entry's mode.
uint8_t type_of(uint32_t mode) {
    switch (mode & EFS_S_IFMT) {
    case EFS_S_IFDIR: return kTypeDir;
    case EFS_S_IFREG: return kTypeFile;
    case 0xA000u: return kTypeLink;
    default: return kTypeUnknown;
    }
}

// The plain answer: {command id or 0, result}.
uint32_t answer(uint8_t *resp, uint32_t id, int32_t result) {
    le32_put(resp, id);
    le32_put(resp + 4, uint32_t(result));
    return kPlain;
}

// Success leaves the last error as it was, so the secure world should read it only after a failed
// result.
int32_t result_of(zvapi_FS_status s) { return s == ZVAPI_FS_OK ? 0 : failed(s); }

int32_t bad_descriptor() {
    last_error_set(kEbadf);
    return -1;
}

int32_t bad_path() {
    last_error_set(kEnametoolong);
    return -1;
}

// ---- commands ----------------------------------------------------------------------

uint32_t open_file(const uint8_t *req, uint32_t len, uint8_t *resp, uint32_t id) {
    char path[kPathField];
    // The path takes bytes 4 to 259 and one more word follows, hence 264. A request too short for
    // that word is answered like a bad path.
    if (!path_field(req, len, 4, path) || len < 264) return answer(resp, id == kOpen ? uint32_t(kOpen) : 0u, bad_path());
    // The same word carries open flags for kOpen and permission bits for kCreate, whose flags are
    // fixed.
    const uint32_t word = le32_get(req + 260);
    uint32_t flags, perms;
    if (id == kOpen) {
        flags = map_bits(kOpenBits, word);
        perms = kPermissionWord;
    } else {
        flags = kCreateFlags;
        perms = map_bits(kModeBits, word);
    }
    // Parents are made only when the file itself may be created; a plain open of a missing path
    // leaves the file system unchanged.
    if (flags & ZVAPI_FS_O_CREAT) make_parents(path);
    int32_t fd = -1;
    const zvapi_FS_status s = zvapi_FS_Open_With_Mode(path, flags, perms, &fd);
    int32_t result;
    if (s != ZVAPI_FS_OK || fd < 0) {
        // A good status with a negative descriptor still has to fail, so it is given an error
        // status of its own.
        result = failed(s != ZVAPI_FS_OK ? s : ZVAPI_FS_UNMAPPED_ERROR);
    } else {
        const uint32_t token = fd_token_new(fd);
        if (token == 0) {
            // Without a token nobody could name this descriptor again, so it is closed here.
            zvapi_FS_Close(fd);
            last_error_set(24);   // too many open files
            result = -1;
        } else {
            result = int32_t(token);
            // A successful open is the one command here that clears the last error.
            last_error_set(0);
        }
    }
    // kOpen gets its own id back in the first word, kCreate gets 0.
    return answer(resp, id == kOpen ? uint32_t(kOpen) : 0u, result);
}

uint32_t read_file(const uint8_t *req, uint32_t len, uint8_t *resp) {
    le32_put(resp, 0);
    int32_t fd = -1;
    int32_t total = 0;
    if (len < 12 || !fd_of(le32_get(req + 4), &fd)) {
        total = bad_descriptor();
    } else {
        // A request for 10,000 bytes is cut to 8000, the size of the data field in the answer.
        const uint32_t want = le32_get(req + 8) < kMaxIo ? le32_get(req + 8) : kMaxIo;
        // Repeats after short reads until the wanted count is reached or a read brings nothing,
        // which is the end of the file and no error.
        while (uint32_t(total) < want) {
            int32_t n = 0;
            const zvapi_FS_status s = zvapi_FS_Read(fd, resp + 4 + total, want - uint32_t(total), &n);
            if (s != ZVAPI_FS_OK) {
                // The -1 replaces the count of bytes already read, though their data stays in the
                // answer; the break keeps -1 from reaching the unsigned loop test.
                total = failed(s);
                break;
            }
            if (n <= 0) break;
            total += n;
        }
    }
    // The count sits behind the full data field, at 8004, however little was read.
    le32_put(resp + 4 + kMaxIo, uint32_t(total));
    return kReadResponse;
}

uint32_t write_file(const uint8_t *req, uint32_t len, uint8_t *resp) {
    int32_t fd = -1;
    // Token at 4, data at 8, count at 8008: the request must be 8012 bytes long even for a small
    // write.
    if (len < 8 + kMaxIo + 4 || !fd_of(le32_get(req + 4), &fd)) return answer(resp, 0, bad_descriptor());
    // The data field holds 8000 bytes: no more is written.
    const uint32_t want = le32_get(req + 8 + kMaxIo) < kMaxIo ? le32_get(req + 8 + kMaxIo) : kMaxIo;
    int32_t total = 0;
    while (uint32_t(total) < want) {
        int32_t n = 0;
        const zvapi_FS_status s = zvapi_FS_Write(fd, req + 8 + total, want - uint32_t(total), &n);
        // Earlier pieces may already be in the file; the answer is -1 all the same and does not
        // tell how many.
        if (s != ZVAPI_FS_OK) return answer(resp, 0, failed(s));
        // A write that takes nothing ends the loop, so the answer is a short count and the last
        // error is not touched.
        if (n <= 0) break;
        total += n;
    }
    return answer(resp, 0, total);
}

uint32_t close_file(const uint8_t *req, uint32_t len, uint8_t *resp) {
    int32_t fd = -1;
    // The token is given up before the close, so it is dead even if closing fails, and a second
    // close with it gets kEbadf.
    if (len < 8 || !fd_token_free(le32_get(req + 4), &fd)) return answer(resp, 0, bad_descriptor());
    return answer(resp, 0, result_of(zvapi_FS_Close(fd)));
}

uint32_t seek_file(const uint8_t *req, uint32_t len, uint8_t *resp) {
    int32_t fd = -1;
    if (len < 16 || !fd_of(le32_get(req + 4), &fd)) return answer(resp, 0, bad_descriptor());
    // Signed, so that seeks from the current position or the end can go backwards.
    const int32_t offset = int32_t(le32_get(req + 8));
    static constexpr uint32_t kOrigins[] = {ZVAPI_FS_SEEK_SET, ZVAPI_FS_SEEK_CUR, ZVAPI_FS_SEEK_END};
    const uint32_t whence = le32_get(req + 12);
    // Must come before whence is used as the index into the three origins.
    if (whence > 2) {
        last_error_set(kEinval);
        return answer(resp, 0, -1);
    }
    int64_t pos = -1;
    const zvapi_FS_status s = zvapi_FS_Seek(fd, offset, kOrigins[whence], &pos);
    if (s != ZVAPI_FS_OK) return answer(resp, 0, failed(s));
    // The answer has 32 bits for the position, so one past 2,147,483,647 is reported as an error,
    // although the seek itself has been done.
    if (pos > 0x7FFFFFFF) {
        last_error_set(kEinval);
        return answer(resp, 0, -1);
    }
    return answer(resp, 0, int32_t(pos));
}

// The 104-byte stat answer: the record's fields widened, the result last.
uint32_t stat_answer(uint8_t *resp, const efs_stat_info &st, int32_t result) {
    le64_put(resp, st.st_dev);
    le64_put(resp + 8, st.st_ino);
    le32_put(resp + 16, st.st_mode);
    le32_put(resp + 20, st.st_nlink);
    le32_put(resp + 24, st.st_uid);
    le32_put(resp + 28, st.st_gid);
    le64_put(resp + 32, st.st_rdev);
    le64_put(resp + 40, st.st_size);
    le32_put(resp + 48, st.st_blksize);
    le64_put(resp + 56, st.st_blocks);
    le64_put(resp + 64, st.st_atime);
    le64_put(resp + 72, st.st_mtime);
    le64_put(resp + 80, st.st_ctime);
    le32_put(resp + kStatResponse - 4, uint32_t(result));
    return kStatResponse;
}

uint32_t fstat_file(const uint8_t *req, uint32_t len, uint8_t *resp) {
    efs_stat_info st{};
    int32_t fd = -1;
    if (len < 8 || !fd_of(le32_get(req + 4), &fd)) return stat_answer(resp, st, bad_descriptor());
    const zvapi_FS_status s = zvapi_FS_Stat_With_Handle(fd, &st);
    // Drops whatever a failed call may have filled in, so a failure carries a zero record.
    if (s != ZVAPI_FS_OK) st = efs_stat_info{};
    return stat_answer(resp, st, result_of(s));
}

uint32_t lstat_path(const uint8_t *req, uint32_t len, uint8_t *resp) {
    efs_stat_info st{};
    char path[kPathField];
    if (!path_field(req, len, 4, path)) return stat_answer(resp, st, bad_path());
    const zvapi_FS_status s = zvapi_FS_Stat(path, &st);
    if (s != ZVAPI_FS_OK) st = efs_stat_info{};
    return stat_answer(resp, st, result_of(s));
}

uint32_t make_dir(const uint8_t *req, uint32_t len, uint8_t *resp) {
    char path[kPathField];
    if (!path_field(req, len, 4, path)) return answer(resp, kMkdir, bad_path());
    // Missing parents are made too, but only the last directory's result is answered.
    make_parents(path);
    return answer(resp, kMkdir, result_of(zvapi_FS_Mk_Dir(path, 0x1FF)));
}

uint32_t test_dir(const uint8_t *req, uint32_t len, uint8_t *resp) {
    char path[kPathField];
    // Stricter than the path field: at most 127 characters are accepted.
    if (!path_field(req, len, 4, path) || strlen(path) >= kTestdirMax) return answer(resp, kTestdir, bad_path());
    efs_stat_info st{};
    const zvapi_FS_status s = zvapi_FS_Stat(path, &st);
    if (s != ZVAPI_FS_OK) return answer(resp, kTestdir, failed(s));
    // Something that exists but is no directory gives -1 without setting the last error.
    return answer(resp, kTestdir, (st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR ? 0 : -1);
}

// Both commands remove a directory with all its contents; dir_only matters just for other objects,
// which are then refused instead of unlinked.
uint32_t remove_path(const uint8_t *req, uint32_t len, uint8_t *resp, bool dir_only) {
    char path[kPathField];
    if (!path_field(req, len, 4, path) || path[0] == '\0') return answer(resp, 0, bad_path());
    efs_stat_info st{};
    zvapi_FS_status s = zvapi_FS_Stat(path, &st);
    if (s != ZVAPI_FS_OK) return answer(resp, 0, failed(s));
    if ((st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR) s = remove_tree(path);
    else s = dir_only ? zvapi_FS_status_of(EFS_ENOTDIR) : zvapi_FS_Unlink(path);
    return answer(resp, 0, result_of(s));
}

uint32_t rename_path(const uint8_t *req, uint32_t len, uint8_t *resp) {
    char from[kPathField], to[kPathField];
    // The two path fields lie at 4 and 260, so the request needs 516 bytes.
    if (!path_field(req, len, 4, from) || !path_field(req, len, 4 + kPathField, to))
        return answer(resp, kRename, bad_path());
    return answer(resp, kRename, result_of(zvapi_FS_Rename(from, to)));
}

uint32_t free_size(const uint8_t *req, uint32_t len, uint8_t *resp) {
    char name[kPathField];
    le32_put(resp, 0);
    if (!path_field(req, len, 4, name) || strlen(name) >= kPartitionMax) {
        le32_put(resp + 4, uint32_t(bad_path()));
        return kFreeResponse;
    }
    char path[kPathField + 1];
    // The name comes without its leading slash; at most 253 characters are accepted, so the joined
    // path fits.
    snprintf(path, sizeof path, "/%s", name);
    efs_statvfs_info vfs{};
    const zvapi_FS_status s = zvapi_FS_Statvfs(path, &vfs);
    le32_put(resp + 4, uint32_t(result_of(s)));
    // Widened before multiplying: 4096-byte blocks times 2,000,000 free ones is 8,192,000,000,
    // more than 32 bits hold.
    le64_put(resp + 8, s == ZVAPI_FS_OK ? uint64_t(vfs.f_bsize) * vfs.f_bavail : 0);
    return kFreeResponse;
}

// Answers the id, the token and a result: -4 for a bad path, which leaves the last error alone, or
// -3 with the last error set. The token is 0 unless the open succeeded.
uint32_t dir_open(const uint8_t *req, uint32_t len, uint8_t *resp) {
    le32_put(resp, kDirOpen);
    char path[kPathField];
    int32_t result = 0;
    uint32_t token = 0;
    if (!path_field(req, len, 4, path) || strlen(path) >= kPathField - 1) {
        result = -4;
    } else {
        zvapi_FS_Iter_Handle it = nullptr;
        const zvapi_FS_status s = zvapi_FS_Iter_Open(path, &it);
        if (s != ZVAPI_FS_OK || it == nullptr) {
            failed(s != ZVAPI_FS_OK ? s : ZVAPI_FS_UNMAPPED_ERROR);
            result = -3;
        } else if ((token = iter_token_new(it, path)) == 0) {
            zvapi_FS_Iter_Close(it);
            last_error_set(24);
            result = -3;
        }
    }
    le32_put(resp + 4, token);
    le32_put(resp + 8, uint32_t(result));
    return kDirOpenResponse;
}

// Brings one entry per request. At the end of the directory the result is 0 and the word at 4
// stays 0; with an entry that word is 1. Dot entries are passed on, unlike in remove_tree.
uint32_t dir_read(const uint8_t *req, uint32_t len, uint8_t *resp) {
    le32_put(resp, kDirRead);
    zvapi_FS_Iter_Handle it = nullptr;
    char dir[kPathField];
    if (len < 8 || !iter_of(le32_get(req + 4), &it, dir)) {
        // -2 marks an unknown token or a short request, and the last error is not set.
        le32_put(resp + kDirReadResponse - 4, uint32_t(-2));
        return kDirReadResponse;
    }
    zvapi_FS_Dir_Entry e{};
    const zvapi_FS_status s = zvapi_FS_Iter_Next(it, &e);
    int32_t result = 0;
    if (s != ZVAPI_FS_OK) {
        result = failed(s);
    } else if (e.name[0] != '\0') {
        le32_put(resp + 4, 1);
        uint32_t mode = e.stat.st_mode;
        if (!(e.stat_mask & (1u << 3))) {
            // The entry did not bring its mode: the listener asks itself.
            char full[kPathField + ZVAPI_FS_DIR_ENTRY_NAME_LEN + 2];
            snprintf(full, sizeof full, "%s/%s", dir, e.name);
            efs_stat_info st{};
            mode = zvapi_FS_Stat(full, &st) == ZVAPI_FS_OK ? st.st_mode : 0;
        }
        resp[22] = type_of(mode);
        // Copies at most 255 bytes without a NUL, so byte 278 at the latest is still zero from the
        // cleared area and ends the name.
        std::memcpy(resp + 23, e.name, strnlen(e.name, kPathField - 1));
    }
    le32_put(resp + kDirReadResponse - 4, uint32_t(result));
    return kDirReadResponse;
}

uint32_t dir_close(const uint8_t *req, uint32_t len, uint8_t *resp) {
    zvapi_FS_Iter_Handle it = nullptr;
    // The token field is 64 bits wide here, while dir_read takes 32. Reading it whole refuses a
    // value with high bits set instead of cutting it to some other token, and a short request
    // becomes token 0.
    const uint64_t token = len >= 12 ? le64_get(req + 4) : 0;
    if (token == 0 || token > 0xFFFFFFFFu || !iter_token_free(uint32_t(token), &it)) return answer(resp, kDirClose, -2);
    return answer(resp, kDirClose, result_of(zvapi_FS_Iter_Close(it)));
}

}  // namespace

uint32_t file_request(const uint8_t *req, uint32_t len, uint8_t *resp, bool *end) {
    *end = false;
    // A request too short for an id becomes 0, which is no command and gets the default answer of
    // -1.
    const uint32_t id = len >= 4 ? le32_get(req) : 0;
    switch (id) {
    case kOpen:
    case kCreate:
        return open_file(req, len, resp, id);
    case kRead:
        return read_file(req, len, resp);
    case kWrite:
        return write_file(req, len, resp);
    case kClose:
        return close_file(req, len, resp);
    case kLseek:
        return seek_file(req, len, resp);
    case kRmdir:
        return remove_path(req, len, resp, true);
    case kRemove:
        return remove_path(req, len, resp, false);
    case kFstat:
        return fstat_file(req, len, resp);
    case kLstat:
        return lstat_path(req, len, resp);
    case kMkdir:
        return make_dir(req, len, resp);
    case kTestdir:
        return test_dir(req, len, resp);
    case kChownMod:
        // Owners and modes have no meaning on this file system: nothing is
        // run or changed.
        return answer(resp, 0, 0);
    case kRename:
        return rename_path(req, len, resp);
    case kFreeSize:
        return free_size(req, len, resp);
    case kDirOpen:
        return dir_open(req, len, resp);
    case kDirRead:
        return dir_read(req, len, resp);
    case kDirClose:
        return dir_close(req, len, resp);
    case kGetErrno:
        // Reading does not clear the value, and since both listeners share it, a storage failure
        // can show up here.
        return answer(resp, kGetErrno, last_error());
    case kEnd:
        *end = true;
        return answer(resp, 0, 0);
    case kOpenAt:
    case kUnlinkAt:
    case kFcntl:
    case kLink:
    case kUnlink:
    case kTelldir:
    case kSync:
        // Known commands that are not offered: refused without a log line and without setting the
        // last error.
        return answer(resp, 0, -1);
    default:
        MSG_LOG(MSG_LVL_ERROR, "file command %d is not found!, returning ERROR!\n", int(id));
        return answer(resp, 0, -1);
    }
}

}  // namespace fs_listener
