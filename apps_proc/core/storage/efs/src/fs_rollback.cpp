// Rollback files: the transaction's begin, the saving of old bytes before
// an overwrite, its end, and the replay of interrupted transactions at
// start-up. Everything goes through the public file calls under the
// operation lock.
#include "fs_rollback.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "efs.h"
#include "efs_task.h"
#include "fs_public_internal.h"

namespace {

// Keeps on the flash what is needed to undo an unfinished change to a target file.
// fs_rollback_begin makes a numbered entry in FS_ROLLBACK_DIR: a header with the target's path, or
// a symbolic link when the target does not exist yet. fs_rollback_save appends old bytes as
// records chained from newest to oldest, with the chain's head kept in the header at byte 20.
// fs_rollback_end deletes the entry, which makes the change final; entries still present when
// fs_rollback_replay runs are undone. A range has to be saved before it is overwritten.
constexpr char kMagic[16] = {'R', '/', 'O', '/', 'L', '/', 'L', '/', 'B', '/', 'A', '/', 'C', '/', 'K', '/'};
constexpr uint32_t kCopy = 1024;
constexpr int kTries = 6;

// One instance serves all transactions, so link and copy may only be used under the operation
// lock; two copies at once would mix their bytes.
struct State {
    uint32_t counter;
    char link[EFS_PATH_MAX + 1];
    uint8_t copy[kCopy];
};
State g;

struct OpLock {
    OpLock() { fs_op_lock(); }
    ~OpLock() { fs_op_unlock(); }
};

// Stores the low 16 bits, low byte first, whatever the processor's own order: 0x1234 becomes 34
// 12. The higher bits are dropped, which put32 relies on for its lower half.
void put16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}
uint32_t get16(const uint8_t *p) { return uint32_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t *p) { return get16(p) | get16(p + 2) << 16; }

void name_of(uint32_t number, char (&out)[64]) {
    snprintf(out, sizeof out, FS_ROLLBACK_DIR "/%08lX.rbk", static_cast<unsigned long>(number));
}

// All or nothing: short reads are continued, and reaching the end of the file before n bytes
// counts as failure.
bool read_at(int fd, uint32_t at, void *buf, uint32_t n) {
    if (efs_lseek64(fd, at, EFS_SEEK_SET) != int64_t(at)) return false;
    uint32_t done = 0;
    while (done < n) {
        const int32_t r = efs_read(fd, static_cast<uint8_t *>(buf) + done, n - done);
        if (r <= 0) return false;
        done += uint32_t(r);
    }
    return true;
}

// A negative at means go on from the descriptor's present position. A write that takes 0 bytes
// fails, so the loop cannot spin.
bool write_at(int fd, int64_t at, const void *buf, uint32_t n) {
    if (at >= 0 && efs_lseek64(fd, at, EFS_SEEK_SET) != at) return false;
    uint32_t done = 0;
    while (done < n) {
        const int32_t w = efs_write(fd, static_cast<const uint8_t *>(buf) + done, n - done);
        if (w <= 0) return false;
        done += uint32_t(w);
    }
    return true;
}

// Copies n bytes from (from, at_from) to (to, at_to) through the copy
// buffer.
bool copy_bytes(int from, uint32_t at_from, int to, int64_t at_to, uint32_t n) {
    if (at_to >= 0 && efs_lseek64(to, at_to, EFS_SEEK_SET) != at_to) return false;
    uint32_t done = 0;
    while (done < n) {
        // 2500 bytes go as pieces of 1024, 1024 and 452. The destination is positioned only once,
        // so the two descriptors must not share a file position.
        const uint32_t piece = n - done < kCopy ? n - done : kCopy;
        if (!read_at(from, at_from + done, g.copy, piece)) return false;
        if (!write_at(to, -1, g.copy, piece)) return false;
        done += piece;
    }
    return true;
}

// Puts the target back as the rollback file at path remembers it.
void restore(const char *path) {
    const int rb = efs_open(path, EFS_O_RDONLY, 0);
    if (rb < 0) return;
    uint8_t h[FS_ROLLBACK_HEADER_SIZE];
    const uint32_t plen = read_at(rb, 0, h, sizeof h) ? get16(h + 38) : 0;
    // An unreadable header gives a path length of 0 and is turned away here with the other
    // mismatches, before the target is touched.
    if (plen == 0 || plen > EFS_PATH_MAX || memcmp(h, kMagic, sizeof kMagic) != 0 || get16(h + 16) != 1 ||
        get16(h + 18) != 0 || !read_at(rb, FS_ROLLBACK_HEADER_SIZE, g.link, plen)) {
        efs_close(rb);
        return;
    }
    g.link[plen] = '\0';
    const std::string target(g.link);
    const uint32_t initial = get32(h + 24);
    efs_stat_info st;
    // The length comes back before the bytes: a target that grew from 100 to 300 bytes is cut to
    // 100 again.
    if (efs_stat(target.c_str(), &st) == 0 && st.st_size != initial &&
        efs_truncate(target.c_str(), int32_t(initial)) != 0) {
        efs_close(rb);
        return;
    }
    const int fd = efs_open(target.c_str(), EFS_O_RDWR, 0);
    if (fd < 0) {
        efs_close(rb);
        return;
    }
    // Newest record first, so that the oldest bytes of a range come back
    // last.
    uint32_t at = get32(h + 20);
    // Offset 0 is the header's place and never a record's, so it can mark the end of the chain.
    while (at != 0) {
        uint8_t rec[FS_ROLLBACK_RECORD_SIZE];
        if (!read_at(rb, at, rec, sizeof rec)) break;
        const uint32_t link = get32(rec), offset = get32(rec + 4), length = get32(rec + 8);
        // Records are appended, so each one links to a lower offset. A link that does not go down
        // ends the walk, which could otherwise loop for ever.
        if (link >= at) break;
        if (!copy_bytes(rb, at + FS_ROLLBACK_RECORD_SIZE, fd, offset, length)) break;
        at = link;
    }
    efs_close(fd);
    efs_close(rb);
}

}  // namespace

extern "C" {

int fs_rollback_begin(const char *target, fs_rollback_handle *out) {
    if (target == nullptr || out == nullptr) return fs_public::fail(EFS_EINVAL);
    const size_t plen = strnlen(target, EFS_PATH_MAX + 1);
    if (plen == 0 || plen > EFS_PATH_MAX) return fs_public::fail(EFS_EINVAL);
    OpLock held;
    efs_stat_info st;
    // Only ENOENT means a missing target. Another lstat error counts as existing, and the efs_stat
    // below then reports the failure.
    const bool exists = !(efs_lstat(target, &st) != 0 && efs_errno == EFS_ENOENT);
    if (exists && efs_stat(target, &st) != 0) return -1;
    char name[64] = "";
    uint32_t number = 0;
    bool found = false;
    for (int i = 0; i < kTries && !found; ++i) {
        // Number 0 marks an ended handle, so the counter skips it when it wraps from 0xFFFFFFFF.
        if (++g.counter == 0) ++g.counter;
        number = g.counter;
        name_of(number, name);
        efs_stat_info x;
        found = efs_lstat(name, &x) != 0;
    }
    if (!found) return fs_public::fail(EFS_EEXIST);
    if (!exists) {
        // The link's text is the target's path, which tells the replay which new file to delete.
        // No old bytes exist, so the handle's descriptor is -1 and fs_rollback_save does nothing.
        if (efs_symlink(target, name) != 0) {
            const int32_t e = efs_errno;
            efs_unlink(name);
            return fs_public::fail(e);
        }
        *out = fs_rollback_handle{number, -1};
        return 0;
    }
    const int fd = efs_open(name, EFS_O_RDWR | EFS_O_CREAT, 0666);
    if (fd < 0) return -1;
    uint8_t h[FS_ROLLBACK_HEADER_SIZE] = {};
    memcpy(h, kMagic, sizeof kMagic);
    put16(h + 16, 1);
    put32(h + 20, 0);
    put32(h + 24, st.st_size);
    put32(h + 28, st.st_atime);
    put32(h + 32, st.st_mtime);
    put16(h + 38, uint32_t(plen));
    // The path goes directly behind the header, at the offset where restore reads it.
    if (!write_at(fd, 0, h, sizeof h) || !write_at(fd, -1, target, uint32_t(plen))) {
        const int32_t e = efs_errno;
        efs_close(fd);
        efs_unlink(name);
        return fs_public::fail(e == 0 ? EFS_ENOSPC : e);
    }
    *out = fs_rollback_handle{number, fd};
    return 0;
}

int fs_rollback_save(int32_t rollback_fd, int target_fd, uint32_t length, uint32_t offset) {
    if (rollback_fd < 0) return 0;
    OpLock held;
    uint8_t w[8];
    if (!read_at(rollback_fd, 20, w, sizeof w)) return -1;
    const uint32_t head = get32(w), initial = get32(w + 4);
    if (offset >= initial || length == 0) return 0;
    // Bytes past the initial size need no saving, because restore cuts them off. With an initial
    // size of 1000, offset 900 and length 300, n is 100.
    uint32_t n = length < initial - offset ? length : initial - offset;
    // Only bytes the target still has can be saved (a truncating open
    // saved the whole file before it emptied it).
    efs_stat_info st;
    if (efs_fstat(target_fd, &st) != 0) return -1;
    if (offset >= st.st_size) return 0;
    if (n > st.st_size - offset) n = st.st_size - offset;
    const int64_t end = efs_lseek64(rollback_fd, 0, EFS_SEEK_END);
    if (end < 0 || end > 0xFFFFFFFFll) return -1;
    uint8_t rec[FS_ROLLBACK_RECORD_SIZE];
    put32(rec, head);
    put32(rec + 4, offset);
    put32(rec + 8, n);
    if (!write_at(rollback_fd, end, rec, sizeof rec)) return -1;
    if (!copy_bytes(target_fd, offset, rollback_fd, -1, n)) return -1;
    // The head moves only after the record and its bytes are written. A stop before this leaves
    // the header on the previous record, and the partial one is never reached.
    put32(w, uint32_t(end));
    if (!write_at(rollback_fd, 20, w, 4)) return -1;
    // The copy moved the target's position; it goes back to where the caller's overwrite is to
    // start.
    if (efs_lseek64(target_fd, offset, EFS_SEEK_SET) != int64_t(offset)) return -1;
    return 0;
}

void fs_rollback_end(fs_rollback_handle *h) {
    if (h == nullptr || h->number == 0) return;
    OpLock held;
    if (h->fd >= 0) efs_close(h->fd);
    char name[64];
    name_of(h->number, name);
    efs_unlink(name);
    h->fd = -1;
    // A cleared number turns a second call on the same handle into a no-op.
    h->number = 0;
}

int fs_rollback_replay(void) {
    g.counter = 0;
    efs_stat_info st;
    // Something else under this name would keep the directory from being made.
    if (efs_lstat(FS_ROLLBACK_DIR, &st) == 0 && (st.st_mode & EFS_S_IFMT) != EFS_S_IFDIR) efs_unlink(FS_ROLLBACK_DIR);
    if (efs_mkdir(FS_ROLLBACK_DIR, 0755) != 0 && efs_errno != EFS_EEXIST) return efs_errno;
    EFSDIR *d = efs_opendir(FS_ROLLBACK_DIR);
    if (d == nullptr) return efs_errno;
    OpLock held;
    // The names first: the entries are deleted as they are replayed.
    std::vector<std::string> names;
    while (efs_dir_entry *e = efs_readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    efs_closedir(d);
    for (const std::string &n : names) {
        const std::string path = std::string(FS_ROLLBACK_DIR "/") + n;
        if (efs_lstat(path.c_str(), &st) != 0) continue;
        if ((st.st_mode & EFS_S_IFMT) == EFS_S_IFLNK) {
            const int l = efs_readlink(path.c_str(), g.link, EFS_PATH_MAX);
            if (l > 0) {
                g.link[l] = '\0';
                efs_unlink(g.link);
            }
        } else if (st.st_size >= FS_ROLLBACK_HEADER_SIZE) {
            restore(path.c_str());
        }
        // The entry goes only after its undo, so a stop in between repeats the undo at the next
        // start with the same outcome.
        efs_unlink(path.c_str());
    }
    return 0;
}

}  // extern "C"
