// The buffered streams: the table streams (32 slots, an optional caller's
// buffer) and the ring streams (a ring of file-system blocks, optionally
// written by a second thread), both with optional rollback protection.
#include "efs_stream.h"

#include <string.h>

#include "efs.h"
#include "err.h"
#include "fs_public_internal.h"
#include "fs_rollback.h"
#include "fs_startup_entries.h"
#include "memheap.h"

namespace {

// Buffers file access in two independent ways. Table streams live in fixed slots, each under its
// own mutex, and collect bytes in a caller's buffer that serves either read-ahead or pending
// writes. Ring streams are allocated at open; writes enter the ring at head and ring_drain moves
// them to the file from tail, on the calling thread or on a consumer thread woken by a shared
// signal. Both kinds can open a rollback transaction first, save old bytes before replacing them,
// and end it only after a clean close. efs_fs_streams_init has to run before a stream is opened.
constexpr const char *kFile = "fs_stream";
constexpr uint32_t kTableMagic = 0x279B0D00u;
constexpr uint32_t kRingMagic = 0x279B3F1Au;
// Sets both a new ring's size and the largest single write of a drain: with blocks of 4096 bytes,
// 65536 bytes.
constexpr uint32_t kRingBlocks = 16;
constexpr uint32_t kRingMax = 0x100000u;

// kInUse keeps a taken slot's flags from being 0, which is the mark of a free slot.
enum : uint16_t { kRead = 0x01, kWrite = 0x02, kAppend = 0x04, kRollback = 0x08, kBuffered = 0x10, kInUse = 0x20 };
// The allowed bits record what the open mode permits; the enabled bits are the ones reads and
// writes test, and a failed seek clears them.
enum : uint32_t { kReadAllowed = 0x02, kWriteAllowed = 0x04, kReadEnabled = 0x08, kWriteEnabled = 0x10 };

using fs_public::fail;

}  // namespace

// The stream's position is base + cursor, not the descriptor's own position. While dirty, the
// first cursor bytes of buf wait to be written at base; while clean, buf holds count bytes read
// from base on. Without a buffer, cursor stays 0 and base alone is the position.
struct efs_efile {
    uint32_t magic;
    uint32_t base;     // file position of the buffer's first byte
    uint32_t count;    // bytes valid (reading) or pending (writing)
    uint32_t cursor;
    uint32_t bufsize;
    uint8_t *buf;
    int fd;
    uint16_t flags;
    bool dirty;        // the buffer holds bytes not yet written
    // Sticky: once it is set, usable refuses reads and writes until the slot is taken anew.
    int32_t error;
    fs_rollback_handle rb;
    // Made once by efs_fs_streams_init and kept across reuse of the slot, so take_slot leaves it
    // alone.
    fs_os_mutex mutex;
};

// head and tail count modulo twice the size, so that equal values mean empty and a distance of
// size means full. Writing moves head and draining moves tail, which gives each index one owner
// under a hand-off; other code sets both together, once the ring has been emptied.
struct efs_fs_stream {
    uint32_t magic;
    int fd;
    uint32_t flags;
    uint32_t error;
    // The caller's position, which includes bytes still in the ring: the descriptor stands behind
    // it by that many bytes.
    uint32_t pos;
    fs_os_thread producer;
    uint32_t producer_bits;
    fs_os_thread consumer;
    uint32_t consumer_bits;
    uint32_t head;
    uint32_t tail;
    uint32_t size;
    uint32_t block;
    uint8_t *ring;
    bool rollback;
    fs_rollback_handle rb;
};

namespace {

struct Tables {
    efs_efile slots[EFS_EFILE_MAX];
    fs_os_mutex table_mutex;
    bool made;
    uint32_t block;
    fs_os_signal signal;
    efs_fs_stream *writer;   // the one stream with a hand-off
};
Tables g;

struct Lock {
    fs_os_mutex *m;
    explicit Lock(fs_os_mutex *mutex) : m(mutex) { fs_osal_mutex_lock(m); }
    ~Lock() { fs_osal_mutex_unlock(m); }
};

// ---- table streams -----------------------------------------------------------------------------
struct Mode {
    uint32_t open_flags;
    uint16_t access;
    bool rollback;
};

// Looks at up to three characters after the first, in either order, so "r+u" and "ru+" mean the
// same. Other characters there are ignored.
bool parse_table_mode(const char *mode, Mode *out) {
    if (mode == nullptr) return false;
    bool plus = false, u = false;
    for (int i = 1; i < 4 && mode[0] && mode[i]; ++i) {
        if (mode[i] == '+') plus = true;
        else if (mode[i] == 'u') u = true;
    }
    switch (mode[0]) {
    case 'r': *out = {plus ? 2u : 0u, uint16_t(plus ? kRead | kWrite : kRead), u}; return true;
    case 'w': *out = {plus ? 578u : 577u, uint16_t(plus ? kRead | kWrite : kWrite), u}; return true;
    case 'a': *out = {plus ? 1090u : 1089u, uint16_t((plus ? kRead | kWrite : kWrite) | kAppend), u}; return true;
    default: return false;
    }
}

// Finding and marking a slot happen under one lock, so two opens cannot get the same one. The
// access bits follow in open_common, once the mode is known.
efs_efile *take_slot() {
    Lock held(&g.table_mutex);
    for (efs_efile &s : g.slots)
        if (s.flags == 0) {
            s.flags = kInUse;
            s.magic = kTableMagic;
            s.base = s.count = s.cursor = s.bufsize = 0;
            s.buf = nullptr;
            s.fd = -1;
            s.dirty = false;
            s.error = 0;
            s.rb = fs_rollback_handle{0, -1};
            return &s;
        }
    return nullptr;
}

void free_slot(efs_efile *s) {
    Lock held(&g.table_mutex);
    // Without its magic the slot fails table_valid, so a pointer kept after the close is refused
    // until the slot is taken again.
    s->magic = 0;
    s->flags = 0;
    s->fd = -1;
}

bool table_valid(efs_efile *s) {
    if (s == nullptr || !g.made) return false;
    // The address is tested before a field is read: it must lie inside the slot array and exactly
    // on the start of a slot.
    const uintptr_t p = reinterpret_cast<uintptr_t>(s), lo = reinterpret_cast<uintptr_t>(&g.slots[0]);
    if (p < lo || p >= lo + sizeof g.slots || (p - lo) % sizeof(efs_efile) != 0) return false;
    return s->magic == kTableMagic && (s->flags & kInUse);
}

// Writes n bytes at pos, saving the bytes they replace first when the
// stream is protected; the bytes written, or -1.
int64_t write_at(efs_efile *s, uint32_t pos, const uint8_t *data, uint32_t n) {
    // An appending stream ignores pos and writes at the file's present end, wherever the stream
    // was moved before.
    if (s->flags & kAppend) {
        const int64_t end = efs_lseek64(s->fd, 0, EFS_SEEK_END);
        if (end < 0) return -1;
        pos = uint32_t(end);
    }
    // The save has to succeed first. If it fails, nothing is written and the sticky error stops
    // later reads and writes.
    if ((s->flags & kRollback) && fs_rollback_save(s->rb.fd, s->fd, n, pos) != 0) {
        s->error = EFS_EROLLBACK;
        efs_errno = EFS_EROLLBACK;
        return -1;
    }
    if (efs_lseek64(s->fd, pos, EFS_SEEK_SET) != int64_t(pos)) return -1;
    uint32_t done = 0;
    while (done < n) {
        const int32_t w = efs_write(s->fd, data + done, n - done);
        if (w <= 0) break;
        done += uint32_t(w);
    }
    if (done == 0 && n != 0) return -1;
    return done;
}

// Returns fewer than n bytes at the end of the file. An error after some bytes also returns those
// bytes, and -1 is left for a read that got none.
int64_t read_at(efs_efile *s, uint32_t pos, uint8_t *data, uint32_t n) {
    if (efs_lseek64(s->fd, pos, EFS_SEEK_SET) != int64_t(pos)) return -1;
    uint32_t done = 0;
    while (done < n) {
        const int32_t r = efs_read(s->fd, data + done, n - done);
        if (r < 0) return done == 0 ? -1 : done;
        if (r == 0) break;
        done += uint32_t(r);
    }
    return done;
}

// Writes what the buffer holds: 0, or 0x8000 when fewer bytes went.
int flush_locked(efs_efile *s) {
    if (!s->dirty) {
        // Read-ahead is dropped, the position kept.
        s->base += s->cursor;
        // With base 4096, cursor 10 and count 512, base is now 4106 and the next read starts there
        // in the file.
        s->count = s->cursor = 0;
        return 0;
    }
    const uint32_t n = s->cursor;
    const int64_t w = n ? write_at(s, s->base, s->buf, n) : 0;
    // A failed or short write leaves base, cursor and dirty unchanged, so the bytes stay pending
    // in the buffer.
    if (w != int64_t(n)) return EFS_EF_FLUSH_FAILED;
    s->base += n;
    s->count = s->cursor = 0;
    s->dirty = false;
    return 0;
}

// The stream for an operation needing access bits, locked; null (with
// the sticky error) otherwise.
bool usable(efs_efile *s, uint16_t need) {
    // An operation the mode does not permit sets the sticky error as well: a write to a read-only
    // stream also makes its later reads fail.
    if (s->error != 0 || !(s->flags & need)) {
        s->error = EFS_EBADF;
        efs_errno = EFS_EBADF;
        return false;
    }
    return true;
}

int seek_locked(efs_efile *s, int64_t offset, int whence, uint64_t limit) {
    // Pending bytes belong at the old base, so they must go out before base changes.
    if (s->dirty && flush_locked(s) != 0) return -1;
    int64_t at;
    switch (whence) {
    case EFS_SEEK_SET: at = offset; break;
    // Counts from the caller's position; the descriptor may already stand further on because of
    // read-ahead.
    case EFS_SEEK_CUR: at = int64_t(s->base) + s->cursor + offset; break;
    case EFS_SEEK_END: {
        const int64_t end = efs_lseek64(s->fd, 0, EFS_SEEK_END);
        if (end < 0) return -1;
        at = end + offset;
        break;
    }
    default: return fail(EFS_EINVAL);
    }
    if (at < 0 || uint64_t(at) > limit) return fail(EFS_EINVAL);
    // A stream that cannot write keeps its read-ahead when the new position lies within it: with
    // base 1000 and count 200, a seek to 1150 only sets cursor to 150.
    if (!(s->flags & kWrite) && uint64_t(at) >= s->base && uint64_t(at) <= uint64_t(s->base) + s->count) {
        s->cursor = uint32_t(at - s->base);
        return 0;
    }
    s->count = s->cursor = 0;
    // The descriptor is not moved here, because read_at and write_at seek to their own position
    // each time.
    s->base = uint32_t(at);
    return 0;
}

EFS_EFILE *open_common(int fd_in, const char *path, const char *mode) {
    Mode m;
    efs_efile *s = take_slot();
    if (s == nullptr) {
        fail(EFS_EMFILE);
        return nullptr;
    }
    // Protection needs a path to record, so a stream over a given descriptor cannot ask for it.
    if (!parse_table_mode(mode, &m) || (fd_in >= 0 && m.rollback)) {
        free_slot(s);
        fail(EFS_EINVAL);
        return nullptr;
    }
    Lock held(&s->mutex);
    uint32_t flags = m.open_flags;
    if (m.rollback) {
        if (fs_rollback_begin(path, &s->rb) != 0) {
            free_slot(s);
            fail(EFS_EROLLBACK);
            return nullptr;
        }
        // The file's old bytes are saved before a truncating open empties
        // it, so that a stop before the close brings them back; the bytes
        // an overwrite replaces are read through the stream's descriptor.
        if (flags & EFS_O_TRUNC) flags &= ~EFS_O_TRUNC;
        // Saving reads old bytes through this same descriptor, so even a write-only mode is opened
        // for reading too.
        flags = (flags & ~3u) | EFS_O_RDWR;
    }
    int fd = fd_in;
    if (fd < 0) fd = efs_open(path, flags, 0660);
    if (fd < 0) {
        const int32_t e = efs_errno;
        // Nothing has changed in the file yet, so the transaction is simply dropped. For an
        // unprotected stream the number is 0 and this does nothing.
        fs_rollback_end(&s->rb);
        free_slot(s);
        fail(e);
        return nullptr;
    }
    // Does the truncation held back above: the whole old content is saved first, and then the file
    // is emptied.
    if (m.rollback && (m.open_flags & EFS_O_TRUNC)) {
        efs_stat_info st;
        if (efs_fstat(fd, &st) != 0 || (st.st_size != 0 && fs_rollback_save(s->rb.fd, fd, st.st_size, 0) != 0) ||
            efs_ftruncate(fd, 0) != 0) {
            efs_close(fd);
            fs_rollback_end(&s->rb);
            free_slot(s);
            fail(EFS_EROLLBACK);
            return nullptr;
        }
    }
    // A descriptor handed in may stand anywhere in its file; the stream goes on from there.
    const int64_t at = efs_lseek64(fd, 0, EFS_SEEK_CUR);
    s->fd = fd;
    s->base = at < 0 ? 0 : uint32_t(at);
    s->flags = uint16_t(kInUse | m.access | (m.rollback ? kRollback : 0));
    return s;
}

// ---- ring streams --------------------------------------------------------------------------------
bool ring_valid(efs_fs_stream *s) { return s != nullptr && s->magic == kRingMagic; }

// Adding twice the size first keeps the unsigned difference from wrapping below zero. With size
// 16, head 3 and tail 30 it gives (3 + 32 - 30) % 32 = 5 bytes.
uint32_t ring_used(const efs_fs_stream *s) { return (s->head + 2 * s->size - s->tail) % (2 * s->size); }

// Writes at the descriptor's own position without seeking, so that position must match the byte at
// tail. Calls that move the descriptor therefore empty the ring first.
void ring_drain(efs_fs_stream *s) {
    const bool handoff = g.writer == s;
    while (s->tail != s->head) {
        const uint32_t idx = s->tail % s->size;
        uint32_t n = ring_used(s);
        if (n > kRingBlocks * s->block) n = kRingBlocks * s->block;
        // One write cannot cross the ring's physical end, so waiting bytes that wrap round go out
        // in two turns of the loop.
        if (n > s->size - idx) n = s->size - idx;
        const int32_t w = efs_write(s->fd, s->ring + idx, n);
        if (w <= 0) {
            // The producer is woken on failure as well; it may be waiting for room that will not
            // come, and it checks error when it wakes.
            s->error = 1;
            if (handoff) fs_osal_signal_set(s->producer, &g.signal, s->producer_bits);
            return;
        }
        // Moves by what the file took, so the rest of a short write is sent in the next turn.
        s->tail = (s->tail + uint32_t(w)) % (2 * s->size);
        if (handoff) fs_osal_signal_set(s->producer, &g.signal, s->producer_bits);
    }
}

// Until the ring is empty (or the stream failed).
void ring_wait_empty(efs_fs_stream *s) {
    // Without a hand-off the calling thread writes the bytes itself. With one, only the consumer
    // drains, and the producer asks it and waits.
    if (g.writer != s) {
        ring_drain(s);
        return;
    }
    fs_osal_signal_set(s->consumer, &g.signal, s->consumer_bits);
    while (s->head != s->tail && !s->error) {
        fs_osal_signal_wait(&g.signal, s->producer_bits);
        // Cleared before the ring is looked at again, so a signal that arrives after the look
        // still ends the next wait.
        fs_osal_signal_clear(s->producer, &g.signal, s->producer_bits);
        if (s->head != s->tail && !s->error) fs_osal_signal_set(s->consumer, &g.signal, s->consumer_bits);
    }
}

// Takes "r" and "w" but no append mode. '+' and 'u' or 'U' may stand anywhere after the first
// letter.
bool parse_ring_mode(const char *mode, uint32_t *flags, uint32_t *allowed, bool *rollback) {
    if (mode == nullptr || mode[0] == '\0') return false;
    const bool plus = strchr(mode + 1, '+') != nullptr;
    *rollback = strchr(mode + 1, 'u') != nullptr || strchr(mode + 1, 'U') != nullptr;
    switch (mode[0]) {
    case 'r':
        *flags = plus ? 2 : 0;
        *allowed = plus ? kReadAllowed | kWriteAllowed : kReadAllowed;
        return true;
    case 'w':
        *flags = plus ? 578 : 577;
        *allowed = plus ? kReadAllowed | kWriteAllowed : kWriteAllowed;
        return true;
    default: return false;
    }
}

// Adds the enabled bit for each allowed one: 0x02 gives 0x0A, and 0x06 gives 0x1E.
uint32_t enabled_from(uint32_t allowed) {
    return allowed | (allowed & kReadAllowed ? uint32_t(kReadEnabled) : 0u) | (allowed & kWriteAllowed ? uint32_t(kWriteEnabled) : 0u);
}

EFS_FS_STREAM *ring_open(int fd_in, const char *path, const char *mode) {
    uint32_t flags = 0, allowed = 0;
    bool rollback = false;
    // A block size of 0 means efs_fs_streams_init has not run, and no ring could be sized.
    if (!parse_ring_mode(mode, &flags, &allowed, &rollback) || g.block == 0 || (fd_in >= 0 && rollback)) {
        fail(EFS_EINVAL);
        return nullptr;
    }
    fs_rollback_handle rb{0, -1};
    int fd = fd_in;
    {
        // Held from the transaction's begin through the truncation, so another holder of the
        // global lock cannot come between saving the old bytes and emptying the file.
        fs_public::Global held;
        if (rollback) {
            if (fs_rollback_begin(path, &rb) != 0) {
                fail(EFS_EROLLBACK);
                return nullptr;
            }
            if (flags & EFS_O_TRUNC) flags &= ~EFS_O_TRUNC;
            flags = (flags & ~3u) | EFS_O_RDWR;
        }
        if (fd < 0) fd = efs_open(path, flags, 0755);
        if (fd < 0) {
            const int32_t e = efs_errno;
            fs_rollback_end(&rb);
            fail(e);
            return nullptr;
        }
        if (rollback && path != nullptr && mode[0] == 'w') {
            efs_stat_info st;
            if (efs_fstat(fd, &st) != 0 || (st.st_size != 0 && fs_rollback_save(rb.fd, fd, st.st_size, 0) != 0) ||
                efs_ftruncate(fd, 0) != 0) {
                efs_close(fd);
                fs_rollback_end(&rb);
                fail(EFS_EROLLBACK);
                return nullptr;
            }
        }
    }
    auto *s = static_cast<efs_fs_stream *>(sys_malloc(sizeof(efs_fs_stream)));
    const uint32_t size = kRingBlocks * g.block;
    uint8_t *ring = s ? static_cast<uint8_t *>(sys_malloc(size)) : nullptr;
    if (s == nullptr || ring == nullptr) {
        if (s) sys_free(s);
        // Only a descriptor opened here is closed; one passed in stays with the caller when the
        // open fails.
        if (fd_in < 0) efs_close(fd);
        fs_rollback_end(&rb);
        fail(EFS_ENOMEM);
        return nullptr;
    }
    const int64_t at = efs_lseek64(fd, 0, EFS_SEEK_CUR);
    *s = efs_fs_stream{};
    s->magic = kRingMagic;
    s->fd = fd;
    s->flags = enabled_from(allowed);
    s->pos = at < 0 ? 0 : uint32_t(at);
    s->size = size;
    s->block = g.block;
    s->ring = ring;
    // Starting at the position's offset within its block lines ring blocks up with file blocks. At
    // position 5000 with blocks of 4096, both indexes start at 904.
    s->head = s->tail = s->pos % g.block;
    s->rollback = rollback;
    s->rb = rb;
    return s;
}

// The bytes of a read or write of count items of size: 0 for nothing to do,
// or with EINVAL for no buffer or more than 32 bits of bytes.
uint32_t transfer_bytes(const void *buffer, uint32_t size, uint32_t count) {
    if (count == 0 || size == 0) return 0;
    // Multiplied in 64 bits, since 65536 items of 65536 bytes would come out as 0 in 32.
    const uint64_t total = uint64_t(size) * count;
    if (buffer == nullptr || total > 0xFFFFFFFFu) {
        fail(EFS_EINVAL);
        return 0;
    }
    return uint32_t(total);
}

}  // namespace

extern "C" {

void efs_fs_streams_init(uint32_t block_size) {
    // Zero needs its own test, because it passes the power-of-two one.
    if (block_size == 0 || (block_size & (block_size - 1)) != 0) ERR_FATAL_IN(kFile, block_size, 0, 0);
    // The mutexes and the signal are made once; a later call only resets the tables and the block
    // size.
    if (!g.made) {
        fs_osal_mutex_init(&g.table_mutex);
        for (efs_efile &s : g.slots) fs_osal_mutex_init(&s.mutex);
        fs_osal_signal_init(&g.signal);
        g.made = true;
    }
    Lock held(&g.table_mutex);
    // Streams left from an earlier start are dropped without a flush or a close, and their old
    // pointers no longer pass table_valid.
    for (efs_efile &s : g.slots) {
        s.magic = 0;
        s.flags = 0;
        s.fd = -1;
    }
    g.block = block_size;
    g.writer = nullptr;
}

EFS_EFILE *efs_efopen(const char *path, const char *mode) {
    if (fs_public::bad_path(path)) {
        fail(EFS_EINVAL);
        return nullptr;
    }
    if (!g.made) {
        fail(EFS_ENODEV);
        return nullptr;
    }
    return open_common(-1, path, mode);
}

EFS_EFILE *efs_efdopen(int fd, const char *mode) {
    if (fd < 0 || !g.made) {
        fail(fd < 0 ? EFS_EBADF : EFS_ENODEV);
        return nullptr;
    }
    // On success the stream owns the descriptor and efs_efclose closes it; on failure it stays
    // open for the caller.
    return open_common(fd, nullptr, mode);
}

uint32_t efs_efread(void *buffer, uint32_t size, uint32_t count, EFS_EFILE *s) {
    if (!table_valid(s)) {
        fail(EFS_EBADF);
        return 0;
    }
    Lock held(&s->mutex);
    if (!usable(s, kRead)) return 0;
    const uint32_t n = transfer_bytes(buffer, size, count);
    if (n == 0) return 0;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    uint32_t done = 0;
    // The buffer serves one direction at a time, and the read may need the very bytes that are
    // pending.
    if (s->dirty && flush_locked(s) != 0) return 0;
    if (s->flags & kBuffered) {
        const uint32_t have = s->count > s->cursor ? s->count - s->cursor : 0;
        const uint32_t k = have < n ? have : n;
        memcpy(out, s->buf + s->cursor, k);
        s->cursor += k;
        done = k;
        const uint32_t rest = n - done;
        if (rest > 0) {
            const uint64_t p = uint64_t(s->base) + s->cursor;
            const uint64_t end = p + rest;
            // The distance from p to the end of the block in which the request ends, or 0 when it
            // ends exactly on a block boundary. For p 100, rest 50 and blocks of 4096 it is 3996,
            // cut to 512 by a buffer of that size.
            uint64_t gap = end % g.block == 0 ? 0 : (end / g.block + 1) * g.block - p;
            if (gap > s->bufsize) gap = s->bufsize;
            // Reads ahead only if that brings at least twice what is asked. A gap of 512 serves a
            // rest of 50 through the buffer, while a rest of 300 is read straight to the caller.
            if (gap < 2ull * rest) {
                const int64_t r = read_at(s, uint32_t(p), out + done, rest);
                if (r > 0) done += uint32_t(r);
                s->base = uint32_t(p) + (r > 0 ? uint32_t(r) : 0);
                s->count = s->cursor = 0;
            } else {
                const int64_t r = read_at(s, uint32_t(p), s->buf, uint32_t(gap));
                s->base = uint32_t(p);
                s->count = r > 0 ? uint32_t(r) : 0;
                s->cursor = 0;
                // Near the end of the file the buffer may hold less than was asked for, or nothing
                // after a failed read.
                const uint32_t c = s->count < rest ? s->count : rest;
                memcpy(out + done, s->buf, c);
                s->cursor = c;
                done += c;
            }
        }
    } else {
        const int64_t r = read_at(s, s->base, out, n);
        if (r > 0) {
            done = uint32_t(r);
            s->base += done;
        }
    }
    // Counts whole items only: 10 bytes read with size 4 return 2, though the position moved by
    // 10.
    return done / size;
}

uint32_t efs_efwrite(const void *buffer, uint32_t size, uint32_t count, EFS_EFILE *s) {
    if (!table_valid(s)) {
        fail(EFS_EBADF);
        return 0;
    }
    Lock held(&s->mutex);
    if (!usable(s, kWrite)) return 0;
    const uint32_t n = transfer_bytes(buffer, size, count);
    if (n == 0) return 0;
    const uint8_t *in = static_cast<const uint8_t *>(buffer);
    uint32_t done = 0;
    if (s->flags & kBuffered) {
        if (!s->dirty && (s->count != 0 || s->cursor != 0)) {
            // Read-ahead gives way to the write at the current position.
            s->base += s->cursor;
            s->count = s->cursor = 0;
        }
        // A partly filled buffer is topped up first to keep the bytes in order. An empty one is
        // passed over when the data is larger than it.
        if (s->cursor > 0 || n <= s->bufsize - s->cursor) {
            const uint32_t room = s->bufsize - s->cursor;
            const uint32_t k = n < room ? n : room;
            memcpy(s->buf + s->cursor, in, k);
            s->cursor += k;
            s->count = s->cursor;
            s->dirty = true;
            done = k;
            // With 500 of 512 bytes filled and 1000 more to write, 12 go in and the full buffer is
            // flushed; the other 988 then go straight to the file.
            if (s->cursor == s->bufsize && flush_locked(s) != 0) return done / size;
        }
        const uint32_t rest = n - done;
        // The buffer is empty whenever bytes are left here, so a small rest can start again at its
        // first byte.
        if (rest > 0 && rest < s->bufsize) {
            memcpy(s->buf, in + done, rest);
            s->cursor = s->count = rest;
            s->dirty = true;
            done += rest;
        } else if (rest > 0) {
            const int64_t w = write_at(s, s->base, in + done, rest);
            if (w < 0) return s->error == EFS_EROLLBACK ? 0 : done / size;
            s->base += uint32_t(w);
            done += uint32_t(w);
        }
    } else {
        const int64_t w = write_at(s, s->base, in, n);
        if (w < 0) return 0;
        s->base += uint32_t(w);
        done = uint32_t(w);
    }
    return done / size;
}

int efs_efflush(EFS_EFILE *s) {
    if (s == nullptr) {
        // A null stream flushes the slots open for writing, one at a time under its own mutex. A
        // failure is remembered and the remaining slots are still tried.
        int rc = 0;
        for (efs_efile &x : g.slots)
            if (table_valid(&x) && (x.flags & kWrite)) {
                Lock held(&x.mutex);
                if (flush_locked(&x) != 0) rc = EFS_EF_FLUSH_FAILED;
            }
        return rc;
    }
    if (!table_valid(s)) {
        fail(EFS_EBADF);
        return EFS_EF_FLUSH_FAILED;
    }
    Lock held(&s->mutex);
    // A read-only stream has nothing to write, and its read-ahead is kept.
    if (!(s->flags & kWrite)) return 0;
    return flush_locked(s);
}

int efs_efclose(EFS_EFILE *s) {
    if (!table_valid(s)) {
        fail(EFS_EBADF);
        return EFS_EF_FLUSH_FAILED;
    }
    int rc = 0;
    {
        Lock held(&s->mutex);
        if ((s->flags & kWrite) && s->dirty && flush_locked(s) != 0) rc = EFS_EF_FLUSH_FAILED;
        // The file is closed before the transaction is decided, so that a failing close also
        // counts as lost bytes.
        if (efs_close(s->fd) != 0) rc = EFS_EF_FLUSH_FAILED;
        // Only a stream whose bytes all reached the file ends its
        // transaction: otherwise the next start puts the file back.
        if (rc == 0 || !(s->flags & kRollback)) fs_rollback_end(&s->rb);
        else if (s->rb.fd >= 0) efs_close(s->rb.fd);
    }
    free_slot(s);
    return rc;
}

int efs_efseek(EFS_EFILE *s, int32_t offset, int whence) {
    if (!table_valid(s)) return fail(EFS_EBADF);
    Lock held(&s->mutex);
    return seek_locked(s, offset, whence, 0x7FFFFFFFull);
}

int efs_efseek64(EFS_EFILE *s, int64_t offset, int whence) {
    if (!table_valid(s)) return fail(EFS_EBADF);
    // The upper half must be plain sign extension or zero: an offset of 0x100000000 gives 1 and is
    // refused.
    const int32_t high = int32_t(uint64_t(offset) >> 32);
    if (high != 0 && high != -1) return fail(EFS_EINVAL);
    Lock held(&s->mutex);
    return seek_locked(s, offset, whence, 0xFFFFFFFFull);
}

int32_t efs_eftell(EFS_EFILE *s) {
    if (!table_valid(s)) return fail(EFS_EBADF);
    Lock held(&s->mutex);
    const uint64_t at = uint64_t(s->base) + s->cursor;
    // Positions from 0x80000000 on do not fit the signed result; efs_eftell64 reports those.
    return at > 0x7FFFFFFFu ? fail(EFS_EINVAL) : int32_t(at);
}

int64_t efs_eftell64(EFS_EFILE *s) {
    if (!table_valid(s)) return fail(EFS_EBADF);
    Lock held(&s->mutex);
    return int64_t(s->base) + s->cursor;
}

int efs_esetvbuf(EFS_EFILE *s, char *buffer, int mode, uint32_t size) {
    if (!table_valid(s)) return fail(EFS_EBADF);
    if (mode < EFS_IOFBF || mode > EFS_IONBF) return fail(EFS_EINVAL);
    Lock held(&s->mutex);
    // Pending bytes live in the old buffer and have to reach the file before it is let go.
    if (flush_locked(s) != 0) return -1;
    if (mode == EFS_IOFBF && buffer != nullptr && size != 0) {
        // The memory stays the caller's and must last until the stream is closed or given another
        // buffer. Other modes, a null buffer or size 0 make the stream unbuffered.
        s->buf = reinterpret_cast<uint8_t *>(buffer);
        s->bufsize = size;
        s->flags |= kBuffered;
    } else {
        s->buf = nullptr;
        s->bufsize = 0;
        s->flags &= uint16_t(~kBuffered);
    }
    s->count = s->cursor = 0;
    return 0;
}

int efs_efileno(EFS_EFILE *s) {
    if (!table_valid(s)) return fail(EFS_EBADF);
    return s->fd;
}

// ---- ring streams ----------------------------------------------------------------------------------
fs_os_signal *efs_fs_stream_signal(void) { return &g.signal; }

EFS_FS_STREAM *efs_fs_fopen(const char *path, const char *mode) {
    if (fs_public::bad_path(path)) {
        fail(EFS_EINVAL);
        return nullptr;
    }
    return ring_open(-1, path, mode);
}

EFS_FS_STREAM *efs_fs_fdopen(int fd, const char *mode) {
    if (fd < 0) {
        fail(EFS_EBADF);
        return nullptr;
    }
    return ring_open(fd, nullptr, mode);
}

uint32_t efs_fs_fread(void *buffer, uint32_t size, uint32_t count, EFS_FS_STREAM *s) {
    if (!ring_valid(s)) {
        fail(EFS_EINVAL);
        return 0;
    }
    if (!(s->flags & kReadEnabled) || s->error) {
        fail(EFS_EBADF);
        return 0;
    }
    const uint32_t total = transfer_bytes(buffer, size, count);
    if (total == 0) return 0;
    // Reads go straight to the file and not through the ring, so bytes written earlier must be
    // there first.
    ring_wait_empty(s);
    if (s->error) {
        fail(EFS_EBADF);
        return 0;
    }
    uint32_t done = 0;
    if (efs_lseek64(s->fd, s->pos, EFS_SEEK_SET) == int64_t(s->pos)) {
        while (done < total) {
            const int32_t r = efs_read(s->fd, static_cast<uint8_t *>(buffer) + done, total - done);
            if (r <= 0) break;
            done += uint32_t(r);
        }
    }
    s->pos += done;
    // The ring is empty here, so both indexes can be lined up with the new position's block
    // offset.
    s->head = s->tail = s->pos % s->block;
    return done / size;
}

uint32_t efs_fs_fwrite(const void *buffer, uint32_t size, uint32_t count, EFS_FS_STREAM *s) {
    if (!ring_valid(s)) {
        fail(EFS_EINVAL);
        return 0;
    }
    if (!(s->flags & kWriteEnabled) || s->error) {
        fail(EFS_EBADF);
        return 0;
    }
    const bool handoff = g.writer == s;
    // Only the producer may move head under a hand-off, and it is also the thread that the drain's
    // signal wakes.
    if (handoff && fs_osal_thread_self() != s->producer) {
        fail(EFS_EPERM);
        return 0;
    }
    const uint32_t total = transfer_bytes(buffer, size, count);
    if (total == 0) return 0;
    if (s->rollback) {
        // The file's position must be the stream's for the old bytes to be
        // read where this write goes.
        ring_wait_empty(s);
        if (s->error || efs_lseek64(s->fd, s->pos, EFS_SEEK_SET) != int64_t(s->pos) ||
            fs_rollback_save(s->rb.fd, s->fd, total, s->pos) != 0) {
            fail(EFS_EROLLBACK);
            return 0;
        }
    }
    const uint8_t *in = static_cast<const uint8_t *>(buffer);
    uint32_t done = 0;
    while (done < total) {
        // A full ring is emptied by the consumer under a hand-off, or else on this thread. The
        // error test ends the wait when the file takes no more.
        while (ring_used(s) == s->size && !s->error) {
            if (handoff) {
                fs_osal_signal_set(s->consumer, &g.signal, s->consumer_bits);
                fs_osal_signal_wait(&g.signal, s->producer_bits);
                fs_osal_signal_clear(s->producer, &g.signal, s->producer_bits);
            } else {
                ring_drain(s);
            }
        }
        if (s->error) return 0;
        const uint32_t idx = s->head % s->size;
        uint32_t k = s->size - ring_used(s);
        if (k > total - done) k = total - done;
        // With size 65536, 60000 bytes used, idx 65000 and 10000 to write, 5536 are free but only
        // 536 fit before the ring's end. The next turn copies 5000 from index 0.
        if (k > s->size - idx) k = s->size - idx;
        if (k > s->size) ERR_FATAL_IN(kFile, k, s->size, 0);
        memcpy(s->ring + idx, in + done, k);
        // head moves only after the bytes are in place, because the consumer takes what lies
        // before it as ready to write.
        s->head = (s->head + k) % (2 * s->size);
        s->pos += k;
        done += k;
        if (handoff) fs_osal_signal_set(s->consumer, &g.signal, s->consumer_bits);
    }
    return done / size;
}

void efs_fs_drain(EFS_FS_STREAM *s) {
    // The consumer thread's part of a hand-off: to be called when its bits are set. It writes
    // until the ring is empty or the file fails.
    if (ring_valid(s)) ring_drain(s);
}

int efs_fs_fclose(EFS_FS_STREAM *s) {
    if (!ring_valid(s)) return fail(EFS_EINVAL);
    int rc = 0;
    // After an error the ring would not empty, so its bytes are given up and the close reports -1.
    if (!s->error) ring_wait_empty(s);
    if (s->error) rc = -1;
    if (g.writer == s) g.writer = nullptr;
    if (efs_close(s->fd) != 0) rc = -1;
    // A stream that lost bytes keeps its transaction: the next start puts
    // the file back as it was.
    if (rc == 0 || !s->rollback) fs_rollback_end(&s->rb);
    else if (s->rb.fd >= 0) efs_close(s->rb.fd);
    s->magic = 0;
    sys_free(s->ring);
    sys_free(s);
    return rc;
}

int efs_fs_fseek(EFS_FS_STREAM *s, int32_t offset, int whence) {
    if (!ring_valid(s)) return fail(EFS_EINVAL);
    if (s->error) return fail(EFS_EBADF);
    ring_wait_empty(s);
    // The emptied ring leaves the descriptor at the stream's position, so a relative seek counts
    // from where the caller expects.
    const int32_t at = s->error ? -1 : efs_lseek(s->fd, offset, whence);
    if (at < 0) {
        // A failed seek ends the stream's use: later reads, writes and seeks answer EBADF, and
        // only the close remains useful.
        s->flags &= ~(kReadEnabled | kWriteEnabled);
        s->error = 1;
        return -1;
    }
    s->flags = enabled_from(s->flags & (kReadAllowed | kWriteAllowed));
    s->pos = uint32_t(at);
    s->head = s->tail = s->pos % s->block;
    return 0;
}

int32_t efs_fs_ftell(EFS_FS_STREAM *s) {
    if (!ring_valid(s)) return fail(EFS_EINVAL);
    return int32_t(s->pos);
}

uint32_t efs_fs_free_space(EFS_FS_STREAM *s) { return ring_valid(s) ? s->size - ring_used(s) : 0; }

int efs_fs_setvbuf(EFS_FS_STREAM *s, int mode, char *buffer, uint32_t size) {
    // Only the ring's size can be changed; the memory is allocated here. A power of two no smaller
    // than a block is also a whole number of blocks, which the index alignment needs.
    if (!ring_valid(s) || mode != 0 || buffer != nullptr || size < s->block || size > kRingMax ||
        (size & (size - 1)) != 0)
        return fail(EFS_EINVAL);
    // Allocated before the old ring is touched, so a lack of memory leaves the stream as it was.
    auto *ring = static_cast<uint8_t *>(sys_malloc(size));
    if (ring == nullptr) return fail(EFS_ENOMEM);
    // The old ring's bytes must be written before its memory is freed.
    ring_wait_empty(s);
    sys_free(s->ring);
    s->ring = ring;
    s->size = size;
    s->head = s->tail = s->pos % s->block;
    return 0;
}

int efs_fs_set_writer(EFS_FS_STREAM *s, fs_os_thread producer, uint32_t producer_bits, fs_os_thread consumer,
                      uint32_t consumer_bits) {
    if (!ring_valid(s)) return fail(EFS_EINVAL);
    // There is one hand-off at a time for the whole module; the present one has to be cleared
    // first.
    if (g.writer != nullptr) return -1;
    // Both threads use the same signal, so shared bits would let one side take the other's
    // wake-up.
    if (producer_bits == 0 || consumer_bits == 0 || (producer_bits & consumer_bits)) return fail(EFS_EINVAL);
    // Earlier bytes are written while this thread still does its own draining.
    ring_drain(s);
    s->producer = producer;
    s->producer_bits = producer_bits;
    s->consumer = consumer;
    s->consumer_bits = consumer_bits;
    // Set last: from here on the drain and the writes use the threads and bits stored above.
    g.writer = s;
    return 0;
}

int efs_fs_clear_writer(EFS_FS_STREAM *s) {
    if (!ring_valid(s)) return fail(EFS_EINVAL);
    // Empties the ring while the consumer is still known. The hand-off is then ended before its
    // threads and bits are cleared, so a drain does not signal a null thread.
    ring_wait_empty(s);
    if (g.writer == s) g.writer = nullptr;
    s->producer = s->consumer = nullptr;
    s->producer_bits = s->consumer_bits = 0;
    return 0;
}

int efs_fs_fileno(EFS_FS_STREAM *s) { return ring_valid(s) ? s->fd : fail(EFS_EINVAL); }

}  // extern "C"
