// The customer module's file calls over the application file interface.
#include "blv_modfile.h"

#include <cstring>
#include <initializer_list>

#include "efs.h"
#include "zvapi_fs.h"
#include "zvapi_fs_lock.h"

namespace {

// One code can stand for several causes: kNoSpace is also the answer when the suspend switch is
// already in the state asked for.
constexpr uint32_t kBadArgument = 1, kTruncateFailed = 3, kNoSpace = 4, kExists = 5, kMissing = 6,
                   kBadDescriptor = 7, kNameTooLong = 8, kUnsupportedMode = 9, kNotRegular = 10,
                   kCloseFailed = 11, kRefused = 16, kOther = 255;

// One row of a translation table: an interface status and the module result it becomes.
struct Code {
    zvapi_FS_status status;
    uint32_t code;
};

// The file interface's status as a module result: the row that names it,
// 255 for any other failure.
uint32_t code_of(zvapi_FS_status status, std::initializer_list<Code> rows) {
    // Success is settled before the rows are searched, so no table needs a row for it.
    if (status == ZVAPI_FS_OK) return 0;
    for (const Code &r : rows)
        if (r.status == status) return r.code;
    return kOther;
}

// The rows most calls share (open, read, write, rename, length).
constexpr Code kCommon[] = {
    {-150004, kNoSpace},      {-150014, kNoSpace},      {-150013, kExists},       {-150002, kBadArgument},
    {-150006, kBadArgument},  {-150007, kBadArgument},  {-150012, kBadArgument},  {-150010, kNameTooLong},
    {-150001, kRefused},      {-150003, kRefused},      {-150008, kRefused},      {-150009, kRefused},
};

// With with_descriptor set, -150018 becomes "bad descriptor". Calls that work on a path pass
// false, and for them that status falls through to 255.
uint32_t common_code(zvapi_FS_status status, bool with_descriptor) {
    if (status == ZVAPI_FS_OK) return 0;
    if (with_descriptor && status == -150018) return kBadDescriptor;
    for (const Code &r : kCommon)
        if (r.status == status) return r.code;
    return kOther;
}

// Reads or writes size * count bytes in partial transfers, each continuing
// right after the last, until all are moved or a transfer moves nothing.
template <typename Transfer>
uint32_t transfer_all(uint32_t size, uint32_t *count, Transfer &&step) {
    // Nothing to move is a success that leaves *count as it was. The test on size also protects
    // the division by size at the end.
    if (size == 0 || *count == 0) return 0;
    // The product is formed in 64 bits: 0x10000 elements of 0x10000 bytes would wrap to 0 in 32.
    // The limit is the largest int32_t, the type in which a transfer reports what it moved.
    const uint64_t want64 = uint64_t(size) * *count;
    if (want64 > 0x7FFFFFFFu) return kBadArgument;
    const uint32_t want = uint32_t(want64);
    uint32_t done = 0;
    while (done < want) {
        int32_t moved = 0;
        const zvapi_FS_status st = step(done, want - done, &moved);
        // On an error *count is not updated: it still holds the number asked for, even if earlier
        // steps moved bytes.
        if (st != ZVAPI_FS_OK) return common_code(st, true);
        // No progress without an error, such as a read at the end of the file, ends the loop as a
        // success with a smaller count.
        if (moved <= 0) break;
        // The count below is in whole elements: with size 4 and 30 bytes moved it becomes 7, and
        // the 2 bytes left over are not reported although they were transferred.
        done += uint32_t(moved);
    }
    *count = done / size;
    return 0;
}

// The suspend switch's own guard around a modifying call made directly on
// the file system.
class Guard {
public:
    // Enters the file interface for the lifetime of the object. A nonzero answer means entry was
    // refused, and then the destructor must not leave what was never entered. Copying is deleted
    // because a copy would leave a second time.
    Guard() : refused_(zvapi_FS_enter() != 0) {}
    ~Guard() {
        if (!refused_) zvapi_FS_leave();
    }
    bool refused() const { return refused_; }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

private:
    bool refused_;
};

}  // namespace

extern "C" {

int file_exist(const char *path) {
    if (path == nullptr) return 0;
    efs_stat_info st{};
    // Any failed stat gives 0, not only that of a missing file.
    if (zvapi_FS_Stat(path, &st) != ZVAPI_FS_OK) return 0;
    return (st.st_mode & EFS_S_IFMT) == EFS_S_IFREG ? 1 : -1;
}

// Sorts out arguments, mode and the kind of thing at path before anything is opened or removed.
// *descriptor is written only on success, so a caller's value survives a failure.
uint32_t at_fopen(int32_t *descriptor, const char *path, uint8_t mode) {
    if (descriptor == nullptr || path == nullptr) return kBadArgument;
    // Refuses every value from 5 up, which is why the default branch of the switch below can only
    // mean append.
    if (mode >= AT_FILE_UNSUPPORTED) return kUnsupportedMode;
    const int kind = file_exist(path);
    // Something that exists but is not a regular file is refused in every mode, so from here kind
    // is 0 or 1.
    if (kind < 0) return kNotRegular;
    uint32_t flags = 0;
    switch (mode) {
    case AT_FILE_READ:
    case AT_FILE_READWRITE:
        if (kind == 0) return kMissing;
        flags = mode == AT_FILE_READ ? ZVAPI_FS_O_RDONLY : ZVAPI_FS_O_RDWR;
        break;
    case AT_FILE_CREATE:
        if (kind == 1) return kExists;
        flags = ZVAPI_FS_O_RDWR | ZVAPI_FS_O_CREAT | ZVAPI_FS_O_TRUNC;
        break;
    case AT_FILE_REPLACE:
        // The old file is unlinked, not merely truncated. If that fails the call stops here and
        // the old content stays.
        if (kind == 1) {
            const zvapi_FS_status st = zvapi_FS_Unlink(path);
            if (st != ZVAPI_FS_OK) return common_code(st, false);
        }
        flags = ZVAPI_FS_O_RDWR | ZVAPI_FS_O_CREAT | ZVAPI_FS_O_TRUNC;
        break;
    default:   // append
        // An existing file is opened for appending and must not be truncated. A missing one is
        // created, and O_TRUNC has nothing to remove there.
        flags = kind == 1 ? ZVAPI_FS_O_RDWR | ZVAPI_FS_O_APPEND
                          : ZVAPI_FS_O_RDWR | ZVAPI_FS_O_CREAT | ZVAPI_FS_O_TRUNC;
        break;
    }
    int32_t fd = -1;
    const zvapi_FS_status st = zvapi_FS_Open(path, flags, &fd);
    if (st == ZVAPI_FS_OK) *descriptor = fd;
    return common_code(st, false);
}

uint32_t at_fclose(int32_t descriptor) {
    // Has its own rows because -150001 means "close failed" here, while kCommon turns it into
    // "refused".
    return code_of(zvapi_FS_Close(descriptor),
                   {{-150018, kBadDescriptor}, {-150003, kRefused}, {-150002, kBadArgument}, {-150001, kCloseFailed}});
}

uint32_t at_fread(void *buffer, uint32_t size, uint32_t *count, int32_t descriptor) {
    if (count == nullptr) return kBadArgument;
    // A null buffer reports zero elements moved, so a caller that looks only at the count is not
    // misled.
    if (buffer == nullptr) {
        *count = 0;
        return kBadArgument;
    }
    auto *bytes = static_cast<uint8_t *>(buffer);
    // The offset at moves only the place in memory. The file position advances by itself with each
    // read, so partial reads join up without a seek.
    return transfer_all(size, count, [&](uint32_t at, uint32_t n, int32_t *moved) {
        return zvapi_FS_Read(descriptor, bytes + at, n, moved);
    });
}

uint32_t at_fwrite(const void *data, uint32_t size, uint32_t *count, int32_t descriptor) {
    if (count == nullptr) return kBadArgument;
    if (data == nullptr) {
        *count = 0;
        return kBadArgument;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    return transfer_all(size, count, [&](uint32_t at, uint32_t n, int32_t *moved) {
        return zvapi_FS_Write(descriptor, bytes + at, n, moved);
    });
}

// Translates the module's origins, 1 to 3, into the interface's constants. Anything else, 0
// included, is a bad argument and leaves the position alone.
uint32_t at_fseek(int32_t descriptor, uint8_t origin, int32_t offset) {
    uint32_t whence = 0;
    switch (origin) {
    case AT_SEEK_START: whence = ZVAPI_FS_SEEK_SET; break;
    case AT_SEEK_END: whence = ZVAPI_FS_SEEK_END; break;
    case AT_SEEK_CURRENT: whence = ZVAPI_FS_SEEK_CUR; break;
    default: return kBadArgument;
    }
    int64_t position = 0;
    // Status -150011 has no row in kCommon, so the seek calls bring their own table. The new
    // position is not returned; at_ftell gives it.
    return code_of(zvapi_FS_Seek(descriptor, int64_t(offset), whence, &position),
                   {{-150003, kRefused}, {-150011, kRefused}, {-150002, kBadArgument}});
}

uint32_t at_ftell(int32_t descriptor, uint32_t *position) {
    if (position == nullptr) return kBadArgument;
    int64_t at = 0;
    // Seeking by 0 from the current position moves nothing and yields the position. Only its low
    // 32 bits are handed on.
    const uint32_t rc = code_of(zvapi_FS_Seek(descriptor, 0, ZVAPI_FS_SEEK_CUR, &at),
                                {{-150003, kRefused}, {-150011, kRefused}, {-150002, kBadArgument}});
    if (rc == 0) *position = uint32_t(uint64_t(at));
    return rc;
}

uint32_t at_rename(const char *old_path, const char *new_path) {
    if (old_path == nullptr || new_path == nullptr) return kBadArgument;
    return common_code(zvapi_FS_Rename(old_path, new_path), false);
}

uint32_t at_fgetLength(const char *path, uint32_t *size) {
    if (path == nullptr || size == nullptr) return kBadArgument;
    efs_stat_info st{};
    // Takes the size from a stat, so the file need not be open; *size is left alone on failure.
    const uint32_t rc = common_code(zvapi_FS_Stat(path, &st), false);
    if (rc == 0) *size = uint32_t(st.st_size);
    return rc;
}

uint32_t at_remove(const char *path) {
    if (path == nullptr) return kBadArgument;
    // These rows differ from kCommon: -150018 is named, while -150004, -150006, -150007 and
    // -150010 have no row and give 255.
    return code_of(zvapi_FS_Unlink(path),
                   {{-150018, kBadDescriptor}, {-150014, kNoSpace}, {-150013, kExists}, {-150002, kBadArgument},
                    {-150012, kBadArgument}, {-150001, kRefused}, {-150003, kRefused}, {-150008, kRefused},
                    {-150009, kRefused}});
}

uint32_t at_ftruncate(int32_t descriptor, uint32_t length) {
    // Held until the function returns, so the truncation below finishes before the interface is
    // left. A refused entry and a failed truncation both give 3.
    const Guard guard;
    if (guard.refused()) return kTruncateFailed;
    return efs_ftruncate64(descriptor, int64_t(length)) == 0 ? 0 : kTruncateFailed;
}

uint32_t at_fs_lock(void) {
    // Suspending twice is refused with 4, so a second caller learns that it did not take the
    // switch. Success needs both the suspend call's 0 and a state that reads as suspended
    // afterwards.
    if (zvapi_FS_is_suspended()) return kNoSpace;
    return zvapi_FS_suspend() == 0 && zvapi_FS_is_suspended() ? 0 : kNoSpace;
}

uint32_t at_fs_unlock(void) {
    // The mirror of at_fs_lock: resuming when nothing is suspended is refused with 4.
    if (!zvapi_FS_is_suspended()) return kNoSpace;
    return zvapi_FS_resume() == 0 ? 0 : kNoSpace;
}

uint32_t at_fs_islock(void) { return zvapi_FS_is_suspended() ? 1 : 0; }

uint32_t at_verify(const char *path) {
    if (path == nullptr) return 0;
    int32_t fd = -1;
    if (zvapi_FS_Open(path, ZVAPI_FS_O_RDONLY, &fd) != ZVAPI_FS_OK) return 0;
    uint32_t valid = 0;
    int64_t size = 0, at = 0;
    uint8_t tail[4] = {};
    int32_t got = 0;
    // Each step runs only if the one before succeeded: find the size, read the last four bytes, go
    // back to the start. A failure or a file under four bytes leaves valid at 0 and still reaches
    // the close.
    if (zvapi_FS_Seek(fd, 0, ZVAPI_FS_SEEK_END, &size) == ZVAPI_FS_OK && size >= 4 &&
        zvapi_FS_Seek(fd, size - 4, ZVAPI_FS_SEEK_SET, &at) == ZVAPI_FS_OK &&
        zvapi_FS_Read(fd, tail, 4, &got) == ZVAPI_FS_OK && got == 4 &&
        zvapi_FS_Seek(fd, 0, ZVAPI_FS_SEEK_SET, &at) == ZVAPI_FS_OK) {
        // Each byte is widened to uint32_t before its shift; as a promoted int, a last byte of
        // 0x80 or more shifted by 24 would not fit.
        const uint32_t stored = uint32_t(tail[0]) | uint32_t(tail[1]) << 8 | uint32_t(tail[2]) << 16 |
                                uint32_t(tail[3]) << 24;
        // For the bytes 01 02 03 the sum is 0x10000 + 6 = 0x10006, so the file must end in 06 00
        // 01 00. A file of just the four bytes 00 00 01 00 is valid as well.
        uint32_t sum = AT_VERIFY_SEED;
        int64_t left = size - 4;
        uint8_t chunk[512];
        bool whole = true;
        while (left > 0) {
            // Never reads into the stored sum: for a 1000-byte file left starts at 996, giving
            // reads of 512 and 484 bytes.
            const uint32_t want = left < int64_t(sizeof chunk) ? uint32_t(left) : uint32_t(sizeof chunk);
            int32_t n = 0;
            // A short read is fine, since left shrinks by what arrived. An error or an empty read
            // before left reaches 0 means the sum is incomplete, and whole keeps it from being
            // accepted.
            if (zvapi_FS_Read(fd, chunk, want, &n) != ZVAPI_FS_OK || n <= 0) {
                whole = false;
                break;
            }
            for (int32_t i = 0; i < n; ++i) sum += chunk[i];
            left -= n;
        }
        valid = whole && sum == stored ? 1 : 0;
    }
    zvapi_FS_Close(fd);
    return valid;
}

}  // extern "C"
