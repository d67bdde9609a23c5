// The host's file access: the handlers of subsystem 62 and plain command
// 89 over the public file calls, the protected-path check, the wire error
// codes, the host's file and directory tables, the plain transfers and the
// cache that makes a retransmitted request harmless.
//
// Each handler reads its request only inside the packet's length and
// writes its response into a caller's buffer (fs_diag_handle); the table
// handlers (fs_diag_tables.cpp) copy it into a response packet.
#include "fs_diag.h"
#include "fs_diag_internal.h"

#include <string.h>

#include <string_view>

#include "core_region.h"
#include "diag.h"
#include "efs.h"
#include "efs_image_job.h"
#include "err.h"
#include "fs_efs2.h"
#include "fs_factory.h"
#include "fs_path.h"
#include "fs_util.h"
#include "msg.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace {

// Longer requests are refused with a length error before a handler sees them.
constexpr uint32_t kMaxRequest = 16384;
// As large as the longest accepted request, so an accepted request fits the cache. If kMaxRequest
// alone grew, cache_store would drop the longer ones and their repeats would run again.
constexpr uint32_t kMaxCachedRequest = 16384;
// Size of the data buffers on the stack in cmd_read and get_common. A read that asks for more is
// cut to this, a get that asks for more is refused.
constexpr uint32_t kReadMax = 1024;
constexpr uint32_t kPlainPathMax = 60;     // with its NUL
// The most file data carried by one request or response of a plain transfer.
constexpr uint32_t kPlainChunk = 256;
constexpr uint32_t kPlainListMax = 255;
constexpr uint32_t kExtendedError = 28;
constexpr const char *kFile = "fs_diag";
constexpr const char kMarker[] = "/.efs_private/made_golden_copy";
// Start values of the ten words that cmd_hello exchanges: six limits that the host can only lower,
// three words taken over from the host, and a mask that is ANDed with the host's.
constexpr uint32_t kParamInit[10] = {0x100000, 0x100000, 0x100000, 0x100000, 0x100000, 0x100000, 1, 1, 1, 0};

// Diagnostic error packets.
constexpr uint8_t kErrAccess = 19;
constexpr uint8_t kErrParam = 20;
constexpr uint8_t kErrLength = 21;
constexpr uint8_t kErrLocked = 71;

// One open directory of the host. The path is kept because going back to an earlier entry means
// opening the directory again.
struct HostDir {
    EFSDIR *it;
    int32_t position;   // entries read since the open
    char path[EFS_PATH_MAX + 1];
};

// The one plain transfer in progress, a read or a write. The descriptor is -1 when there is none,
// so a cleared record is not enough: its 0 could be a real descriptor, and transfer_reset sets -1
// after clearing.
struct Transfer {
    int fd;
    // The sequence number that the next request must carry.
    uint8_t expected;
    bool writing;
    uint32_t done;
    uint32_t total;
    char name[kPlainPathMax];
};

// The directory that plain_next walks from one request to the next. A null iterator means that no
// walk is open.
struct PlainIter {
    EFSDIR *it;
    char path[kPlainPathMax];
};

// What outlives one request. Static storage starts as zeros, which is wrong for the descriptor
// fields, so ensure_ready must run before anything else uses it.
struct State {
    uint32_t params[10];
    // Indexed by the host's slot number; the value is the file system's descriptor, or -1 for a
    // free slot. The host never sees the descriptor itself.
    int files[FS_DIAG_MAX_FILES];
    HostDir dirs[FS_DIAG_MAX_DIRS];
    Transfer xfer;
    PlainIter iter;
    uint8_t cached_req[kMaxCachedRequest];
    // 0 means that nothing is cached.
    uint32_t cached_req_len;
    uint8_t cached_rsp[FS_DIAG_RSP_MAX];
    uint32_t cached_rsp_len;
    bool ready;
};
State g;

// ---- reading the request and writing the response ---------------------------------------------
struct Req {
    // Points at the caller's packet, which is not copied. A number that would run past the end
    // reads as 0, so a handler must check the length itself where a missing field has to be told
    // from a zero.
    const uint8_t *p;
    uint32_t n;
    uint32_t u8(uint32_t at) const { return at < n ? p[at] : 0; }
    uint32_t u16(uint32_t at) const { return at + 2 <= n ? uint32_t(p[at] | p[at + 1] << 8) : 0; }
    uint32_t u32(uint32_t at) const {
        return at + 4 <= n ? uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 |
                                 uint32_t(p[at + 3]) << 24
                           : 0;
    }
    int32_t i32(uint32_t at) const { return int32_t(u32(at)); }
    // Two little-endian halves, the low one first.
    uint64_t u64(uint32_t at) const { return uint64_t(u32(at)) | uint64_t(u32(at + 4)) << 32; }
    // The NUL-terminated string at at, ending inside the packet; null if
    // it does not.
    const char *str(uint32_t at, uint32_t *next = nullptr) const {
        if (at >= n) return nullptr;
        const void *z = memchr(p + at, 0, n - at);
        if (z == nullptr) return nullptr;
        // The offset just behind the NUL, where a second string may begin.
        if (next) *next = uint32_t(static_cast<const uint8_t *>(z) - p) + 1;
        return reinterpret_cast<const char *>(p + at);
    }
};

// Builds the response in the caller's buffer. A write that does not fit adds nothing and clears
// ok, which stays cleared, so handlers need no checks of their own: fs_diag_handle looks at it
// once at the end and sends no response.
struct Rsp {
    uint8_t *b;
    uint32_t cap;
    uint32_t len;
    bool ok = true;
    void u8(uint32_t v) {
        if (len + 1 > cap) {
            ok = false;
            return;
        }
        b[len++] = uint8_t(v);
    }
    // Numbers go out low byte first, and each wider one is built from two of the next smaller.
    void u16(uint32_t v) {
        u8(v);
        u8(v >> 8);
    }
    void u32(uint32_t v) {
        u16(v);
        u16(v >> 16);
    }
    void u64(uint64_t v) {
        u32(uint32_t(v));
        u32(uint32_t(v >> 32));
    }
    void bytes(const void *p, uint32_t n) {
        if (len + n > cap) {
            ok = false;
            return;
        }
        if (n) memcpy(b + len, p, n);
        len += n;
    }
    void zeros(uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) u8(0);
    }
    // The NUL is sent as well.
    void str(const char *s) { bytes(s, uint32_t(strlen(s)) + 1); }
};

// What a handler decides: a response (in the Rsp), an error packet, or
// nothing.
struct Out {
    // 0 means that the response stands; another value is the code of the error packet, and what
    // was written to the Rsp is then dropped.
    uint8_t error;
};
constexpr Out kOk{0};
constexpr Out err(uint8_t code) { return Out{code}; }

uint32_t wire(int32_t e) { return fs_diag_errno(e); }
// Reads the error number of the last file call, so it must be called before another file call can
// change it.
uint32_t last_wire() { return wire(efs_errno); }

// ---- host tables --------------------------------------------------------------------------------
void close_all() {
    // Relies on free slots holding -1. On a state that ensure_ready has not set up, it would close
    // descriptor 0 once for each slot.
    for (int &fd : g.files) {
        if (fd >= 0) efs_close(fd);
        fd = -1;
    }
    for (HostDir &d : g.dirs) {
        if (d.it) efs_closedir(d.it);
        d = HostDir{};
    }
}

// Ends the transfer and closes its file. Closing may change efs_errno, so callers that report an
// error work out its status first.
void transfer_reset() {
    if (g.xfer.fd >= 0) efs_close(g.xfer.fd);
    g.xfer = Transfer{};
    g.xfer.fd = -1;
}

void iter_reset() {
    if (g.iter.it) efs_closedir(g.iter.it);
    g.iter = PlainIter{};
}

// Sets up the state once, at the first request or reset, without closing anything: what stood
// there before is taken as meaningless.
void ensure_ready() {
    if (g.ready) return;
    memcpy(g.params, kParamInit, sizeof g.params);
    for (int &fd : g.files) fd = -1;
    for (HostDir &d : g.dirs) d = HostDir{};
    g.xfer = Transfer{};
    g.xfer.fd = -1;
    g.iter = PlainIter{};
    g.cached_req_len = g.cached_rsp_len = 0;
    g.ready = true;
}

// Gives -1 both for a slot number out of range and for a free slot, so callers have one test for a
// bad handle.
int host_fd(int32_t slot) {
    if (slot < 0 || slot >= int32_t(FS_DIAG_MAX_FILES)) return -1;
    return g.files[slot];
}

// A path copied with its trailing "/" taken off (the root stays "/").
void without_trailing_slash(const char *in, char (&out)[EFS_PATH_MAX + 2]) {
    // At most EFS_PATH_MAX + 1 characters are copied, and the buffer has one byte more for the
    // NUL. A path that is too long therefore stays too long, and the access check refuses it
    // instead of passing a cut one.
    const size_t n = strnlen(in, EFS_PATH_MAX + 1);
    memcpy(out, in, n);
    out[n] = '\0';
    size_t len = n;
    while (len > 1 && out[len - 1] == '/') out[--len] = '\0';
}

// ---- subsystem commands ---------------------------------------------------------------------------
void errno_only(Rsp &r, int ok) { r.u32(ok == 0 ? 0 : last_wire()); }

// The length is the 4-byte header and ten words. The answer carries the values held before this
// request changes them. The host's open files and directories are closed, so handles from an
// earlier session no longer work.
Out cmd_hello(const Req &q, Rsp &r) {
    if (q.n != 44) return err(kErrLength);
    for (uint32_t v : g.params) r.u32(v);
    close_all();
    for (int i = 0; i < 6; ++i) {
        const uint32_t host = q.u32(4 + 4 * i);
        // The smaller value wins: 0x100000 here and 0x2000 from the host leave 0x2000. A later
        // hello with a larger value does not raise it again; fs_diag_reset does.
        if (host < g.params[i]) g.params[i] = host;
    }
    for (int i = 6; i < 9; ++i) g.params[i] = q.u32(4 + 4 * i);
    // ANDed, so a bit stays set only when both sides have it.
    g.params[9] &= q.u32(40);
    return kOk;
}

Out cmd_query(const Req &q, Rsp &r) {
    if (q.n != 4) return err(kErrLength);
    for (uint32_t v : {256u, 256u, 0u, 0u, 50u, 36u}) r.u32(v);
    return kOk;
}

// The path is checked here for each kind of access that the flags imply, because the later reads
// and writes name only a slot and make no path check.
Out cmd_open(const Req &q, Rsp &r) {
    if (q.n < 13) return err(kErrLength);
    const uint32_t flags = q.u32(4), mode = q.u32(8);
    const char *path = q.str(12);
    if (!path) return err(kErrParam);
    // The low two bits hold the access mode; the other flags are tested one by one.
    const uint32_t acc = flags & 3u;
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_OPEN)) return err(kErrAccess);
    if ((acc == EFS_O_RDONLY || acc == EFS_O_RDWR) && !fs_diag_access_allowed(path, FS_DIAG_OP_READ))
        return err(kErrAccess);
    // Create, truncate and append count as writing even when the access mode is read-only, since
    // they can change the file system without a write call.
    if ((acc == EFS_O_WRONLY || acc == EFS_O_RDWR || (flags & (EFS_O_CREAT | EFS_O_TRUNC | EFS_O_APPEND))) &&
        !fs_diag_access_allowed(path, FS_DIAG_OP_WRITE))
        return err(kErrAccess);
    int32_t slot = -1;
    // The slot is found before the file is opened, so a full table cannot leave an open descriptor
    // that no slot owns.
    for (uint32_t i = 0; i < FS_DIAG_MAX_FILES; ++i)
        if (g.files[i] < 0) {
            slot = int32_t(i);
            break;
        }
    if (slot < 0) {
        // A failure of the command itself still travels as a normal response, with -1 as the
        // handle and the reason behind it; error packets are kept for malformed or refused
        // requests.
        r.u32(uint32_t(-1));
        r.u32(FS_DIAG_ENOFILESLOT);
        return kOk;
    }
    const int fd = efs_open(path, flags, mode);
    if (fd < 0) {
        r.u32(uint32_t(-1));
        r.u32(last_wire());
        return kOk;
    }
    g.files[slot] = fd;
    r.u32(uint32_t(slot));
    r.u32(0);
    return kOk;
}

Out cmd_close(const Req &q, Rsp &r) {
    if (q.n != 8) return err(kErrLength);
    const int32_t slot = q.i32(4);
    const int fd = host_fd(slot);
    if (fd < 0) {
        r.u32(wire(EFS_EBADF));
        return kOk;
    }
    // The slot is freed before the close and stays free whatever the close returns.
    g.files[slot] = -1;
    errno_only(r, efs_close(fd));
    return kOk;
}

Out cmd_read(const Req &q, Rsp &r) {
    if (q.n != 16) return err(kErrLength);
    const int32_t slot = q.i32(4);
    uint32_t count = q.u32(8);
    const uint32_t offset = q.u32(12);
    // Slot and offset are echoed first, on failure too, so the host can match the answer to its
    // request.
    r.u32(uint32_t(slot));
    r.u32(offset);
    const int fd = host_fd(slot);
    if (fd < 0) {
        r.u32(uint32_t(-1));
        r.u32(wire(EFS_EBADF));
        return kOk;
    }
    // A request for 4096 bytes gets 1024 at most; the count in the answer tells the host where to
    // go on.
    if (count > kReadMax) count = kReadMax;
    uint8_t data[kReadMax];
    int32_t n = -1;
    // Each read seeks to the offset in the request, so a repeated one gives the same bytes without
    // the help of the cache.
    if (efs_lseek64(fd, offset, EFS_SEEK_SET) >= 0) n = efs_read(fd, data, count);
    r.u32(uint32_t(n));
    r.u32(n < 0 ? last_wire() : 0);
    if (n > 0) r.bytes(data, uint32_t(n));
    return kOk;
}

Out cmd_write(const Req &q, Rsp &r) {
    if (q.n < 13) return err(kErrLength);
    const int32_t slot = q.i32(4);
    const uint32_t offset = q.u32(8);
    r.u32(uint32_t(slot));
    r.u32(offset);
    const int fd = host_fd(slot);
    if (fd < 0) {
        r.u32(0);
        r.u32(wire(EFS_EBADF));
        return kOk;
    }
    const uint8_t *data = q.p + 12;
    // What follows the 12 bytes of header, slot and offset is data; the minimum length of 13 means
    // at least one byte.
    const uint32_t n = q.n - 12;
    uint32_t done = 0;
    int failed = 0;
    if (efs_lseek64(fd, offset, EFS_SEEK_SET) < 0) failed = 1;
    // The file system may take fewer bytes than offered, so the rest is offered again until it is
    // all written or a call fails.
    while (!failed && done < n) {
        const int32_t w = efs_write(fd, data + done, n - done);
        if (w <= 0) {
            failed = 1;
            break;
        }
        done += uint32_t(w);
    }
    // If 100 of 300 bytes were written before the failure, the host gets 100 together with the
    // error; -1 is sent only when nothing was written.
    r.u32(failed && done == 0 ? uint32_t(-1) : done);
    r.u32(failed ? last_wire() : 0);
    return kOk;
}

Out cmd_symlink(const Req &q, Rsp &r) {
    // The two strings lie back to back, so the second can be looked for only once the first is
    // known to end inside the packet.
    uint32_t next = 0;
    const char *target = q.str(4, &next);
    const char *link = target ? q.str(next) : nullptr;
    if (!target || !link) return err(kErrParam);
    if (!fs_diag_access_allowed(target, FS_DIAG_OP_SYMLINK) || !fs_diag_access_allowed(link, FS_DIAG_OP_SYMLINK))
        return err(kErrAccess);
    const int rc = efs_symlink(target, link);
    // A link that exists already counts as success, so a repeated request is answered like the
    // first. What the existing link points to is not compared.
    r.u32(rc == 0 || efs_errno == EFS_EEXIST ? 0 : last_wire());
    return kOk;
}

Out cmd_readlink(const Req &q, Rsp &r) {
    const char *path = q.str(4);
    if (!path) return err(kErrParam);
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_READLINK)) return err(kErrAccess);
    char text[EFS_PATH_MAX + 1];
    // Asks for one byte less than the buffer holds, which leaves room for the NUL added below.
    const int n = efs_readlink(path, text, EFS_PATH_MAX);
    if (n < 0) {
        r.u32(last_wire());
        // On failure an empty string keeps the answer in the same shape.
        r.u8(0);
        return kOk;
    }
    text[n] = '\0';
    r.u32(0);
    r.str(text);
    return kOk;
}

Out cmd_unlink(const Req &q, Rsp &r) {
    const char *path = q.str(4);
    if (!path) return err(kErrParam);
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_UNLINK)) return err(kErrAccess);
    const int rc = efs_unlink(path);
    // A file that is already gone counts as success, so repeating the request does no harm.
    r.u32(rc == 0 || efs_errno == EFS_ENOENT ? 0 : last_wire());
    return kOk;
}

Out cmd_mkdir(const Req &q, Rsp &r) {
    if (q.n < 7) return err(kErrLength);
    const uint32_t mode = q.u16(4);
    const char *raw = q.str(6);
    if (!raw) return err(kErrParam);
    char path[EFS_PATH_MAX + 2];
    without_trailing_slash(raw, path);
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_MKDIR)) return err(kErrAccess);
    // An existing directory is removed first so that the mkdir can make it anew with the mode
    // asked for. The result is ignored: if the removal fails, the host sees what the mkdir
    // returns.
    if (efs_is_directory(path)) (void)efs_rmdir(path);
    errno_only(r, efs_mkdir(path, mode));
    return kOk;
}

Out cmd_rmdir(const Req &q, Rsp &r) {
    const char *raw = q.str(4);
    if (!raw) return err(kErrParam);
    char path[EFS_PATH_MAX + 2];
    without_trailing_slash(raw, path);
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_RMDIR)) return err(kErrAccess);
    const int rc = efs_rmdir(path);
    // As with unlink, a directory that is already gone counts as success.
    r.u32(rc == 0 || efs_errno == EFS_ENOENT ? 0 : last_wire());
    return kOk;
}

Out cmd_opendir(const Req &q, Rsp &r) {
    const char *path = q.str(4);
    if (!path) return err(kErrParam);
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_OPENDIR)) return err(kErrAccess);
    if (strlen(path) > EFS_PATH_MAX) {
        r.u32(0);
        r.u32(wire(EFS_ENAMETOOLONG));
        return kOk;
    }
    HostDir *slot = nullptr;
    uint32_t handle = 0;
    for (uint32_t i = 0; i < FS_DIAG_MAX_DIRS; ++i)
        if (g.dirs[i].it == nullptr) {
            slot = &g.dirs[i];
            // Handles are the index plus 1, because 0 in the answer means failure.
            handle = i + 1;
            break;
        }
    if (!slot) {
        r.u32(0);
        r.u32(FS_DIAG_ENODIRSLOT);
        return kOk;
    }
    EFSDIR *d = efs_opendir(path);
    if (!d) {
        r.u32(0);
        r.u32(last_wire());
        return kOk;
    }
    slot->it = d;
    slot->position = 0;
    // Fits, since longer paths were turned away above.
    strcpy(slot->path, path);
    r.u32(handle);
    r.u32(0);
    return kOk;
}

// Always writes the same six words, zeros without a stat record, so that the name behind them
// stays at a fixed offset.
void readdir_fields(Rsp &r, uint32_t type, const efs_stat_info *st) {
    r.u32(type);
    r.u32(st ? st->st_mode : 0);
    r.u32(st ? st->st_size : 0);
    r.u32(st ? st->st_atime : 0);
    r.u32(st ? st->st_mtime : 0);
    r.u32(st ? st->st_ctime : 0);
}

// The host names the entry it wants by number, counting from 1. With five entries read, a request
// for 6 reads one more, while one for 3 or for 5 opens the directory again and reads from the
// start. That makes a repeated request return the same entry, provided the directory has not
// changed.
Out cmd_readdir(const Req &q, Rsp &r) {
    if (q.n != 12) return err(kErrLength);
    const uint32_t handle = q.u32(4);
    const int32_t seq = q.i32(8);
    r.u32(handle);
    r.u32(uint32_t(seq));
    HostDir *d = handle >= 1 && handle <= FS_DIAG_MAX_DIRS ? &g.dirs[handle - 1] : nullptr;
    // Each failure sends the error, empty stat fields and an empty name, the same layout as a
    // found entry.
    const auto fail = [&](uint32_t e) {
        r.u32(e);
        readdir_fields(r, 0, nullptr);
        r.u8(0);
        return kOk;
    };
    if (!d || !d->it) return fail(FS_DIAG_EBADDIR);
    if (seq < 1) return fail(FS_DIAG_EBADSEQ);
    if (d->position >= seq) {
        efs_closedir(d->it);
        d->it = efs_opendir(d->path);
        d->position = 0;
        // Without an iterator the slot counts as free, so the record is cleared and the host's
        // handle is no longer valid.
        if (!d->it) {
            const uint32_t e = last_wire();
            *d = HostDir{};
            return fail(e);
        }
    }
    efs_dir_entry *e = nullptr;
    while (d->position < seq) {
        // A null entry means either the end of the directory or a failure. Clearing the error
        // number first lets the code below tell the two apart.
        efs_errno = 0;
        e = efs_readdir(d->it);
        if (!e) break;
        ++d->position;
    }
    if (!e) {
        // The end of the directory: no name.
        return fail(efs_errno == 0 ? 0 : last_wire());
    }
    const size_t dl = strlen(d->path);
    const bool slash = dl > 0 && d->path[dl - 1] == '/';
    // Counts the joining slash only when the directory path does not end in one, as with the root.
    // The check guards the copies into the fixed buffer below.
    if (dl + (slash ? 0 : 1) + strlen(e->d_name) > EFS_PATH_MAX) return fail(FS_DIAG_ETOOLONG);
    char full[EFS_PATH_MAX + 1];
    strcpy(full, d->path);
    if (!slash) strcat(full, "/");
    strcat(full, e->d_name);
    efs_stat_info st;
    r.u32(0);
    // An entry whose stat fails is still sent by name, with type 15 and zero fields, so one bad
    // entry does not stop the listing.
    if (efs_lstat(full, &st) != 0) {
        readdir_fields(r, 15, nullptr);
    } else {
        // lstat does not follow links, so a link shows up as type 2 whatever it points to. Item
        // files are reported as plain files, type 0.
        const uint32_t t = st.st_mode & EFS_S_IFMT;
        const uint32_t type = t == EFS_S_IFDIR ? 1 : (t == EFS_S_IFREG || t == EFS_S_IFITM) ? 0 : t == EFS_S_IFLNK ? 2 : 15;
        readdir_fields(r, type, &st);
    }
    r.str(e->d_name);
    return kOk;
}

Out cmd_closedir(const Req &q, Rsp &r) {
    if (q.n != 8) return err(kErrLength);
    const uint32_t handle = q.u32(4);
    HostDir *d = handle >= 1 && handle <= FS_DIAG_MAX_DIRS ? &g.dirs[handle - 1] : nullptr;
    if (!d || !d->it) {
        r.u32(FS_DIAG_EBADDIR);
        return kOk;
    }
    // The slot is cleared even if the close fails, as it cannot be used again.
    const int rc = efs_closedir(d->it);
    *d = HostDir{};
    errno_only(r, rc);
    return kOk;
}

Out cmd_rename(const Req &q, Rsp &r) {
    uint32_t next = 0;
    const char *from = q.str(4, &next);
    const char *to = from ? q.str(next) : nullptr;
    if (!from || !to) return err(kErrParam);
    // A rename touches both names, so both must be allowed.
    if (!fs_diag_access_allowed(from, FS_DIAG_OP_RENAME) || !fs_diag_access_allowed(to, FS_DIAG_OP_RENAME))
        return err(kErrAccess);
    errno_only(r, efs_rename(from, to));
    return kOk;
}

// Seven words in a fixed order, with zeros behind the error on failure; cmd_stat and cmd_fstat
// share it.
void stat_fields(Rsp &r, int rc, const efs_stat_info &st) {
    r.u32(rc == 0 ? 0 : last_wire());
    r.u32(rc == 0 ? st.st_mode : 0);
    r.u32(rc == 0 ? st.st_size : 0);
    // Only the low byte of the link count is sent, though it takes a whole word.
    r.u32(rc == 0 ? st.st_nlink & 0xFFu : 0);
    r.u32(rc == 0 ? st.st_atime : 0);
    r.u32(rc == 0 ? st.st_mtime : 0);
    r.u32(rc == 0 ? st.st_ctime : 0);
}

Out cmd_stat(const Req &q, Rsp &r) {
    const char *path = q.str(4);
    if (!path) return err(kErrParam);
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_STAT)) return err(kErrAccess);
    efs_stat_info st{};
    stat_fields(r, efs_stat(path, &st), st);
    return kOk;
}

// A shorter answer than cmd_stat gives: size and link count are not sent, so stat_fields cannot be
// used here.
Out cmd_lstat(const Req &q, Rsp &r) {
    const char *path = q.str(4);
    if (!path) return err(kErrParam);
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_LSTAT)) return err(kErrAccess);
    efs_stat_info st{};
    const int rc = efs_lstat(path, &st);
    r.u32(rc == 0 ? 0 : last_wire());
    r.u32(rc == 0 ? st.st_mode : 0);
    r.u32(rc == 0 ? st.st_atime : 0);
    r.u32(rc == 0 ? st.st_mtime : 0);
    r.u32(rc == 0 ? st.st_ctime : 0);
    return kOk;
}

Out cmd_fstat(const Req &q, Rsp &r) {
    if (q.n != 8) return err(kErrLength);
    const int fd = host_fd(q.i32(4));
    efs_stat_info st{};
    if (fd < 0) {
        r.u32(wire(EFS_EBADF));
        // The six words that would follow the error in stat_fields, so both failure paths give the
        // same length.
        r.zeros(24);
        return kOk;
    }
    stat_fields(r, efs_fstat(fd, &st), st);
    return kOk;
}

Out cmd_chmod(const Req &q, Rsp &r) {
    if (q.n < 7) return err(kErrLength);
    const uint32_t mode = q.u16(4);
    const char *path = q.str(6);
    if (!path) return err(kErrParam);
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_CHMOD)) return err(kErrAccess);
    errno_only(r, efs_chmod(path, mode));
    return kOk;
}

Out cmd_statvfs(const Req &q, Rsp &r) {
    const char *path = q.str(4);
    if (!path) return err(kErrParam);
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_STATVFS)) return err(kErrAccess);
    efs_statvfs_info v{};
    const int rc = efs_statvfs(path, &v);
    // Cleared again after a failure, in case the call filled in part of the record.
    if (rc != 0) v = efs_statvfs_info{};
    r.u32(rc == 0 ? 0 : last_wire());
    for (uint32_t x : {v.f_fsid, 0u, 0u, v.f_bsize, v.f_blocks, v.f_bavail, v.f_bfree, 0u, 0u, 0u}) r.u32(x);
    return kOk;
}

Out cmd_refused20(const Req &q, Rsp &r) {
    if (q.n < 6) return err(kErrLength);
    const char *path = q.str(5);
    if (!path) return err(kErrParam);
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_CMD20)) return err(kErrAccess);
    // The request is still checked for form and access first; one that passes is always answered
    // with an invalid-argument error.
    r.u32(wire(EFS_EINVAL));
    return kOk;
}

// The extended error response (code 28): errno, then the request's first
// 32 bytes at most.
void extended_error(const Req &q, Rsp &r, uint32_t e) {
    // Goes back over the 4 header bytes that fs_diag_handle has already written, because here code
    // 28 takes the place of the command number. A bare 4-byte request gives 8 + 4 = 12 bytes.
    r.len = 0;
    r.u8(q.u8(0));
    r.u8(q.u8(1));
    r.u16(kExtendedError);
    r.u32(e);
    r.bytes(q.p, q.n < 32 ? q.n : 32);
}

Out cmd_device_info(const Req &q, Rsp &r) {
    if (q.n < 4) return err(kErrLength);
    efs2_device_info info{};
    if (efs_get_device_info("/", &info) != 0) {
        extended_error(q, r, last_wire());
        return kOk;
    }
    // The name is sent by its string length, so it must end inside its array.
    info.name[sizeof info.name - 1] = '\0';
    r.u32((info.kind & 0xFFu) == 2 ? 0 : FS_DIAG_ENOTNAND);
    for (uint32_t x : {info.block_count, info.pages_per_block, info.page_size, info.spare_size, info.maker_id,
                       info.device_id})
        r.u32(x);
    r.u8(1);
    r.str(info.name);
    return kOk;
}

// Commands 26 and 38: a host length, the open flags, the data and the
// path behind it. The length must be whole and the data and the path
// must lie inside the packet.
Out put_common(const Req &q, uint32_t at_length, uint32_t at_data, Rsp &r) {
    const int32_t length = q.i32(at_length);
    const uint32_t flags = q.u32(at_length + 4);
    // With the data at 12 and a length of 100, the packet must be longer than 112 bytes, which
    // leaves at least one byte for the path. The sum is taken in 64 bits so that a huge length
    // cannot wrap round and pass.
    if (length < 0 || uint64_t(at_data) + uint32_t(length) >= q.n) return err(kErrLength);
    const char *path = q.str(at_data + uint32_t(length));
    if (!path) return err(kErrParam);
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_WRITE)) return err(kErrAccess);
    errno_only(r, efs_put(path, q.p + at_data, uint32_t(length), flags, 0777));
    return kOk;
}

Out cmd_put(const Req &q, Rsp &r) {
    if (q.n < 14) return err(kErrLength);
    return put_common(q, 4, 12, r);
}

// The sequenced and the plain form differ only in where the path lies and in whether the number at
// offset 12 is echoed, here after the count and the error.
Out get_common(const Req &q, uint32_t at_length, uint32_t at_path, bool seq, Rsp &r) {
    const int32_t length = q.i32(at_length);
    const char *path = q.str(at_path);
    if (!path) return err(kErrParam);
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_READ)) return err(kErrAccess);
    uint8_t data[kReadMax];
    int n = -1;
    // Unlike cmd_read, too large a length is an error and not cut down. The error number is set by
    // hand so that last_wire reports it below.
    if (length < 0 || uint32_t(length) > kReadMax) efs_errno = EFS_EINVAL;
    else n = efs_get(path, data, uint32_t(length));
    r.u32(uint32_t(n));
    r.u32(n < 0 ? last_wire() : 0);
    if (seq) r.u16(q.u16(12));
    if (n > 0) r.bytes(data, uint32_t(n));
    return kOk;
}

Out cmd_get(const Req &q, Rsp &r) {
    if (q.n < 13) return err(kErrLength);
    return get_common(q, 4, 12, false, r);
}

Out cmd_device_item(const Req &q, Rsp &r) {
    if (q.n < 13) return err(kErrLength);
    const uint32_t kind = q.u32(4), selector = q.u32(8);
    efs2_device_info info{};
    if (efs_get_device_info("/", &info) != 0) {
        extended_error(q, r, last_wire());
        return kOk;
    }
    info.name[sizeof info.name - 1] = '\0';
    // The first word of the answer tells what follows: 1 for a string, 0 for a number.
    if (kind == 0) {
        r.u32(1);
        r.str(info.name);
        return kOk;
    }
    // A kind not listed below is answered with this value and no error.
    uint32_t value = 0xFFFFFFFFu;
    switch (kind) {
    case 1:
        if (selector > 1) {
            extended_error(q, r, FS_DIAG_EBADQUERY);
            return kOk;
        }
        value = selector ? info.device_id : info.maker_id;
        break;
    case 2: value = info.block_count; break;
    case 3: value = info.word7; break;
    case 4: value = info.pages_per_block; break;
    case 5: value = info.page_size; break;
    case 6: value = info.word8; break;
    default: break;
    }
    r.u32(0);
    r.u32(value);
    return kOk;
}

Out cmd_chown(const Req &q, Rsp &r) {
    if (q.n < 13) return err(kErrLength);
    const char *path = q.str(12);
    if (!path) return err(kErrParam);
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_OPEN)) return err(kErrAccess);
    errno_only(r, efs_chown(path, q.i32(4), q.i32(8)));
    return kOk;
}

Out cmd_echo(const Req &q, Rsp &r) {
    if (q.n < 31) return err(kErrLength);
    const char *path = q.str(30);
    if (!path) return err(kErrParam);
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_OPEN)) return err(kErrAccess);
    r.u8(0);
    // Copies bytes 4 to 30 straight from the packet, without the bounds checks of Req; the minimum
    // length of 31 is what keeps the copy inside.
    r.bytes(q.p + 4, 27);
    return kOk;
}

Out cmd_const32(const Req &q, Rsp &r) {
    if (q.n != 4) return err(kErrLength);
    r.zeros(118);
    return kOk;
}

Out cmd_const33(const Req &q, Rsp &) {
    if (q.n != 4) return err(kErrLength);
    return kOk;
}

Out cmd_limit_set(const Req &q, Rsp &r, bool a) {
    if (q.n < 13) return err(kErrLength);
    const char *path = q.str(12);
    if (!path) return err(kErrParam);
    if (!fs_diag_access_allowed(path, a ? FS_DIAG_OP_LIMIT_A : FS_DIAG_OP_LIMIT_B)) return err(kErrAccess);
    errno_only(r, a ? efs_limit_set_a(path, q.u32(4), q.u32(8)) : efs_limit_set_b(path, q.u32(4), q.u32(8)));
    return kOk;
}

Out cmd_limit_get(const Req &q, Rsp &r) {
    if (q.n < 9) return err(kErrLength);
    const char *path = q.str(8);
    if (!path) return err(kErrParam);
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_LIMIT_GET)) return err(kErrAccess);
    uint32_t v[3] = {0, 0, 0};
    const int rc = efs_limit_get(path, q.u32(4), v);
    r.u32(rc == 0 ? 0 : last_wire());
    // The three words are sent on failure too, as zeros.
    for (uint32_t x : v) r.u32(rc == 0 ? x : 0);
    return kOk;
}

// Sequenced commands: the u16 sequence number at 4, echoed first.
Out cmd_deltree(const Req &q, Rsp &r) {
    if (q.n < 7) return err(kErrLength);
    const char *path = q.str(6);
    if (!path) return err(kErrParam);
    r.u16(q.u16(4));
    char canon[FS_PATH_CANONICAL_SIZE];
    // An empty string cannot match the prefix, so a path that does not resolve is refused below
    // like one outside the tree.
    if (!fs_path_canonical(path, canon)) canon[0] = '\0';
    static const char kPrefix[] = "/public/";
    // The resolved path must begin with the 8 characters of the prefix and go on after them, so
    // the tree's own root cannot be deleted.
    if (strncmp(canon, kPrefix, sizeof kPrefix - 1) != 0 || strlen(canon) <= sizeof kPrefix - 1) {
        r.u32(wire(EFS_EPERM));
        return kOk;
    }
    // Deletes the string that was just checked, not the one from the packet, so check and action
    // cannot mean different places.
    errno_only(r, efs_deltree(canon));
    return kOk;
}

Out cmd_put_seq(const Req &q, Rsp &r) {
    if (q.n < 16) return err(kErrLength);
    const int32_t length = q.i32(4);
    // The same rule as in put_common, but with the data at 14, behind the flags at 8 and the
    // sequence number at 12.
    if (length < 0 || uint64_t(14) + uint32_t(length) >= q.n) return err(kErrLength);
    const char *path = q.str(14 + uint32_t(length));
    if (!path) return err(kErrParam);
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_WRITE)) return err(kErrAccess);
    r.u16(q.u16(12));
    errno_only(r, efs_put(path, q.p + 14, uint32_t(length), q.u32(8), 0777));
    return kOk;
}

Out cmd_get_seq(const Req &q, Rsp &r) {
    if (q.n < 15) return err(kErrLength);
    return get_common(q, 4, 14, true, r);
}

Out cmd_truncate(const Req &q, Rsp &r) {
    if (q.n < 11) return err(kErrLength);
    const char *path = q.str(10);
    if (!path) return err(kErrParam);
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_TRUNCATE)) return err(kErrAccess);
    r.u16(q.u16(4));
    // The length at offset 6 is not aligned to four bytes, which is harmless because Req puts
    // numbers together byte by byte.
    errno_only(r, efs_truncate(path, q.i32(6)));
    return kOk;
}

Out cmd_ftruncate(const Req &q, Rsp &r) {
    if (q.n < 14) return err(kErrLength);
    r.u16(q.u16(4));
    const int fd = host_fd(q.i32(10));
    if (fd < 0) {
        r.u32(wire(EFS_EBADF));
        return kOk;
    }
    errno_only(r, efs_ftruncate(fd, q.i32(6)));
    return kOk;
}

Out cmd_statvfs_full(const Req &q, Rsp &r) {
    if (q.n < 7) return err(kErrLength);
    const char *path = q.str(6);
    if (!path) return err(kErrParam);
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_STATVFS)) return err(kErrAccess);
    r.u16(q.u16(4));
    efs_statvfs_info v{};
    const int rc = efs_statvfs(path, &v);
    if (rc != 0) v = efs_statvfs_info{};
    r.u32(rc == 0 ? 0 : last_wire());
    for (uint32_t x : {v.f_fsid, 0u, 0u, v.f_bsize, v.f_blocks, v.f_bavail, v.f_bfree, v.f_extra[5], 0u, 0u,
                       v.f_maxwrite})
        r.u32(x);
    for (int i = 2; i <= 7; ++i) r.u32(v.f_extra[i]);
    r.u32(v.f_extra_flags[0]);
    r.u32(v.f_extra_flags[1]);
    return kOk;
}

Out cmd_md5(const Req &q, Rsp &r) {
    if (q.n < 7) return err(kErrLength);
    const char *path = q.str(6);
    if (!path) return err(kErrParam);
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_MD5)) return err(kErrAccess);
    r.u16(q.u16(4));
    uint8_t digest[EFS_MD5_DIGEST_LEN] = {};
    const int rc = efs_md5sum(path, digest);
    r.u32(rc == 0 ? 0 : last_wire());
    // A failed call may have written part of a digest; the host gets zeros instead.
    if (rc != 0) memset(digest, 0, sizeof digest);
    r.bytes(digest, sizeof digest);
    return kOk;
}

// Refuses several commands with one body. A nonzero exact length allows that length only and looks
// for no path, as for command 46 with 10 bytes; otherwise the minimum applies and a path must
// stand at 6. The pad adds zeros behind the error, 48 of them for command 47.
Out cmd_refused_seq(const Req &q, Rsp &r, uint32_t exact, uint32_t min, uint32_t pad) {
    if ((exact && q.n != exact) || (!exact && q.n < min)) return err(kErrLength);
    if (!exact && !q.str(6)) return err(kErrParam);
    r.u16(q.u16(4));
    r.u32(wire(EFS_EPERM));
    r.zeros(pad);
    return kOk;
}

Out cmd_control_a(const Req &q, Rsp &r) {
    if (q.n < 7) return err(kErrLength);
    const char *path = q.str(6);
    if (!path) return err(kErrParam);
    r.u16(q.u16(4));
    const int rc = efs_control_a(path);
    // The result travels in 16 bits: -1 becomes 0xFFFF and is followed by the error number, while
    // 5 stays 5 and is followed by 0.
    const uint32_t result = rc < 0 ? 0xFFFFu : uint32_t(rc) & 0xFFFFu;
    r.u16(result);
    r.u32(result & 0x8000u ? (rc < 0 ? last_wire() : 0) : 0);
    return kOk;
}

Out cmd_sync_start(const Req &q, Rsp &r) {
    if (q.n < 7) return err(kErrLength);
    const char *path = q.str(6);
    if (!path) return err(kErrParam);
    r.u16(q.u16(4));
    uint32_t token = 0;
    if (efs_sync_no_wait(path, &token) != 0) {
        r.u32(0);
        r.u32(last_wire());
        return kOk;
    }
    uint32_t status = 0;
    // Asks for the status once right after the start. If it is already 1, the host gets 306 in
    // place of 0 next to the token and need not ask again.
    const bool done = efs_sync_get_status(path, token, &status) == 0 && status == 1;
    r.u32(token);
    r.u32(done ? 306 : 0);
    return kOk;
}

Out cmd_sync_status(const Req &q, Rsp &r) {
    if (q.n < 11) return err(kErrLength);
    const char *path = q.str(10);
    if (!path) return err(kErrParam);
    r.u16(q.u16(4));
    uint32_t status = 0;
    const int rc = efs_sync_get_status(path, q.u32(6), &status);
    r.u8(rc == 0 ? status : 0);
    r.u32(rc == 0 ? 0 : last_wire());
    return kOk;
}

Out cmd_truncate64(const Req &q, Rsp &r) {
    if (q.n < 15) return err(kErrLength);
    const char *path = q.str(14);
    if (!path) return err(kErrParam);
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_TRUNCATE64)) return err(kErrAccess);
    r.u16(q.u16(4));
    errno_only(r, efs_truncate64(path, int64_t(q.u64(6))));
    return kOk;
}

Out cmd_ftruncate64(const Req &q, Rsp &r) {
    if (q.n != 18) return err(kErrLength);
    r.u16(q.u16(4));
    const int fd = host_fd(q.i32(14));
    if (fd < 0) {
        r.u32(wire(EFS_EBADF));
        return kOk;
    }
    errno_only(r, efs_ftruncate64(fd, int64_t(q.u64(6))));
    return kOk;
}

// Fixed layout: sequence number at 4, origin at 6, 64-bit offset at 10 and slot at 18, which ends
// at 22.
Out cmd_lseek64(const Req &q, Rsp &r) {
    if (q.n != 22) return err(kErrLength);
    r.u16(q.u16(4));
    const int fd = host_fd(q.i32(18));
    if (fd < 0) {
        r.u32(wire(EFS_EBADF));
        r.u64(0);
        return kOk;
    }
    const int64_t at = efs_lseek64(fd, int64_t(q.u64(10)), q.i32(6));
    r.u32(at < 0 ? last_wire() : 0);
    // On failure the position is sent as 0, so the answer has the same length either way.
    r.u64(at < 0 ? 0 : uint64_t(at));
    return kOk;
}

Out cmd_golden(const Req &q, Rsp &r) {
    if (q.n < 7) return err(kErrLength);
    const char *path = q.str(6);
    if (!path) return err(kErrParam);
    r.u16(q.u16(4));
    // This error stands when the marker call below does not give leave.
    uint32_t e = wire(EFS_EPERM);
    if (efs_golden_copy_marker()) {
        if (efs_make_golden_copy(path) == 0) {
            e = 0;
        } else {
            // Read before the unlink, whose own result could replace the error number. The marker
            // is then removed so that the host can ask again.
            e = last_wire();
            (void)efs_unlink(kMarker);
        }
    }
    r.u32(e);
    return kOk;
}

Out cmd_image_job(const Req &q, Rsp &r) {
    if (q.n < 8) return err(kErrLength);
    const char *path = q.str(7);
    if (!path) return err(kErrParam);
    const uint32_t kind = q.u8(6);
    MSG_LOG(MSG_LVL_MED, "fs_diag: image job %d asked", kind);
    r.u16(q.u16(4));
    uint32_t accepted = 0, e = wire(EFS_EPERM);
    if (efs_golden_copy_marker()) {
        if (efs_image_job_request(path, kind) == 0) {
            // The job has only been accepted here; the host learns how it went through
            // cmd_image_status.
            accepted = 1;
            e = 0;
        } else {
            e = last_wire();
            (void)efs_unlink(kMarker);
        }
    }
    r.u8(accepted);
    r.u32(e);
    return kOk;
}

Out cmd_image_status(const Req &q, Rsp &r) {
    if (q.n < 7) return err(kErrLength);
    const char *path = q.str(6);
    if (!path) return err(kErrParam);
    r.u16(q.u16(4));
    uint32_t state = 0;
    const int rc = efs_image_job_status(path, &state);
    // An invalid argument means that there is no state to report, so the answer carries state 0
    // and the marker is left alone.
    if (rc != 0 && efs_errno == EFS_EINVAL) {
        r.u8(0);
        r.u32(last_wire());
        return kOk;
    }
    // Taken before the unlink below, which may change the error number.
    const uint32_t e = rc == 0 ? 0 : last_wire();
    // A failed job gives the one-time marker back, so that the host may
    // try again.
    if (state == EFS_IMAGE_JOB_DONE && rc != 0) (void)efs_unlink(kMarker);
    r.u8(state);
    r.u32(e);
    return kOk;
}

// Lists commands whose answer is kept for a repeated request. A second run of an open would take
// another slot, and a second close would fail with a bad handle. Read, write and readdir are not
// listed: their requests carry the offset or the entry number.
bool cacheable(uint32_t cmd) {
    switch (cmd) {
    case 2: case 3: case 6: case 8: case 9: case 10: case 11: case 13: case 14: case 37: case 40: case 41:
    case 44: case 45: case 48: case 49: case 50: case 51: case 52: case 53: case 57: case 58:
        return true;
    default: return false;
    }
}

// The 4-byte header already stands in the response, so handlers add only what follows it.
Out run_subsys(uint32_t cmd, const Req &q, Rsp &r) {
    switch (cmd) {
    case 0: return cmd_hello(q, r);
    case 1: return cmd_query(q, r);
    case 2: return cmd_open(q, r);
    case 3: return cmd_close(q, r);
    case 4: return cmd_read(q, r);
    case 5: return cmd_write(q, r);
    case 6: return cmd_symlink(q, r);
    case 7: return cmd_readlink(q, r);
    case 8: return cmd_unlink(q, r);
    case 9: return cmd_mkdir(q, r);
    case 10: return cmd_rmdir(q, r);
    case 11: return cmd_opendir(q, r);
    case 12: return cmd_readdir(q, r);
    case 13: return cmd_closedir(q, r);
    case 14: return cmd_rename(q, r);
    case 15: return cmd_stat(q, r);
    case 16: return cmd_lstat(q, r);
    case 17: return cmd_fstat(q, r);
    case 18: return cmd_chmod(q, r);
    case 19: return cmd_statvfs(q, r);
    case 20: return cmd_refused20(q, r);
    case 21: return cmd_device_info(q, r);
    case 26: return cmd_put(q, r);
    case 27: return cmd_get(q, r);
    case 29: return cmd_device_item(q, r);
    case 30: return cmd_chown(q, r);
    case 31: return cmd_echo(q, r);
    case 32: return cmd_const32(q, r);
    case 33: return cmd_const33(q, r);
    case 34: return cmd_limit_set(q, r, true);
    case 35: return cmd_limit_set(q, r, false);
    case 36: return cmd_limit_get(q, r);
    case 37: return cmd_deltree(q, r);
    case 38: return cmd_put_seq(q, r);
    case 39: return cmd_get_seq(q, r);
    case 40: return cmd_truncate(q, r);
    case 41: return cmd_ftruncate(q, r);
    case 42: return cmd_statvfs_full(q, r);
    case 43: return cmd_md5(q, r);
    case 44: return cmd_refused_seq(q, r, 0, 7, 0);
    case 45: return cmd_control_a(q, r);
    case 46: return cmd_refused_seq(q, r, 10, 0, 0);
    case 47: return cmd_refused_seq(q, r, 0, 7, 48);
    case 48: return cmd_sync_start(q, r);
    case 49: return cmd_sync_status(q, r);
    case 50: return cmd_truncate64(q, r);
    case 51: return cmd_ftruncate64(q, r);
    case 52: return cmd_lseek64(q, r);
    case 53: return cmd_golden(q, r);
    case 57: return cmd_image_job(q, r);
    case 58: return cmd_image_status(q, r);
    default: return err(kErrParam);   // not registered: never reaches here from the service
    }
}

// ---- plain command 89 ---------------------------------------------------------------------------------
// A counted path at at: u8 L (1..60, its NUL included), then L bytes ending
// in the NUL. The end of the path in *next.
enum class PathResult { kOk, kBadLength, kBadPath };
// For the path "/a" the packet holds the byte 3 and then '/', 'a' and NUL. The outputs are set
// only on success.
PathResult counted_path(const Req &q, uint32_t at, const char **path, uint32_t *next) {
    if (at >= q.n) return PathResult::kBadLength;
    const uint32_t l = q.u8(at);
    if (l == 0 || l > kPlainPathMax) return PathResult::kBadPath;
    // The count must fit the packet before the bytes it covers are looked at.
    if (at + 1 + l > q.n) return PathResult::kBadLength;
    const char *p = reinterpret_cast<const char *>(q.p + at + 1);
    // The NUL has to be the last counted byte and the only one; a path with a NUL in the middle is
    // refused.
    if (p[l - 1] != '\0' || strlen(p) != l - 1) return PathResult::kBadPath;
    *path = p;
    *next = at + 1 + l;
    return PathResult::kOk;
}

// A request that is exactly a counted path after the sub-operation (plus
// extra bytes before it).
Out only_path(const Req &q, uint32_t at, const char **path) {
    uint32_t next = 0;
    switch (counted_path(q, at, path, &next)) {
    case PathResult::kBadLength: return err(kErrLength);
    case PathResult::kBadPath: return err(kErrParam);
    case PathResult::kOk: break;
    }
    // Bytes left over behind the path make the length wrong.
    return next == q.n ? kOk : err(kErrLength);
}

// Plain answers start with command, sub-operation and status. The handlers write this head
// themselves, since fs_diag_handle copies a header for subsystem commands only.
void plain_head(Rsp &r, uint32_t sub, uint32_t status) {
    r.u8(FS_DIAG_PLAIN_CMD);
    r.u8(sub);
    r.u8(status);
}

uint8_t status_of(int rc, int kind) { return rc == 0 ? 0 : fs_diag_status(efs_errno, kind); }

Out plain_mkdir_rmdir(const Req &q, Rsp &r, uint32_t sub) {
    const char *path = nullptr;
    if (Out o = only_path(q, 2, &path); o.error) return o;
    if (!fs_diag_access_allowed(path, sub == 0 ? FS_DIAG_OP_MKDIR : FS_DIAG_OP_RMDIR)) return err(kErrAccess);
    plain_head(r, sub, status_of(sub == 0 ? efs_mkdir(path, 0700) : efs_rmdir(path), FS_DIAG_STATUS_A));
    return kOk;
}

// The type of an entry of dir: from its own stat record when it carries
// the mode, else from efs_stat. 0 when it cannot be told.
uint32_t entry_type(const char *full, const efs_dir_entry *e) {
    // Uses the type that came with the entry when its mask says the mode is valid, which saves a
    // stat call.
    if (e->d_stat_mask & 0x8u) return e->d_stat.st_mode & EFS_S_IFMT;
    efs_stat_info st;
    if (efs_stat(full, &st) != 0) return 0;
    return st.st_mode & EFS_S_IFMT;
}

// "dir/name" into out when it has at most 59 characters.
bool join_short(const char *dir, const char *name, char (&out)[kPlainPathMax]) {
    const size_t dl = strlen(dir);
    const bool slash = dl > 0 && dir[dl - 1] == '/';
    const size_t total = dl + (slash ? 0 : 1) + strlen(name);
    if (total > kPlainPathMax - 1) return false;
    strcpy(out, dir);
    if (!slash) strcat(out, "/");
    strcat(out, name);
    return true;
}

// The answer is the whole list or none. A name that is too long, an entry of unknown type or a
// full buffer ends the walk, and the host gets status 8 instead of a list with gaps.
Out plain_list(const Req &q, Rsp &r, uint32_t sub) {
    const char *path = nullptr;
    if (Out o = only_path(q, 2, &path); o.error) return o;
    if (!fs_diag_access_allowed(path, sub == 2 ? FS_DIAG_OP_LIST_DIRS : FS_DIAG_OP_LIST_FILES))
        return err(kErrAccess);
    EFSDIR *d = efs_opendir(path);
    if (!d) {
        plain_head(r, sub, fs_diag_status(efs_errno, FS_DIAG_STATUS_A));
        return kOk;
    }
    const uint32_t want = sub == 2 ? EFS_S_IFDIR : EFS_S_IFREG;
    char list[kPlainListMax];
    // Item files are files to the host too.
    const auto wanted = [&](uint32_t t) { return t == want || (want == EFS_S_IFREG && t == EFS_S_IFITM); };
    uint32_t used = 0, count = 0;
    bool stopped = false;
    // The first two entries are dropped by position, without looking at their names; plain_next
    // does the same.
    for (int skip = 0; skip < 2; ++skip) (void)efs_readdir(d);
    while (efs_dir_entry *e = efs_readdir(d)) {
        char full[kPlainPathMax];
        if (!join_short(path, e->d_name, full)) {
            stopped = true;
            break;
        }
        const uint32_t t = entry_type(full, e);
        if (t == 0) {
            stopped = true;
            break;
        }
        if (!wanted(t)) continue;
        const uint32_t l = uint32_t(strlen(full)) + 1;
        // With 250 bytes used, a path that takes 6 with its NUL would make 256, one more than the
        // list may hold.
        if (used + l > kPlainListMax) {
            stopped = true;
            break;
        }
        memcpy(list + used, full, l);
        used += l;
        ++count;
    }
    efs_closedir(d);
    if (stopped) {
        plain_head(r, sub, 8);
        return kOk;
    }
    plain_head(r, sub, 0);
    r.u16(count);
    r.u16(used);
    r.bytes(list, used);
    // One more NUL closes the list; an empty list gets a second one.
    r.u8(0);
    if (used == 0) r.u8(0);
    return kOk;
}

// Goes from 255 back to 1, because 0 marks the first request of a transfer.
uint8_t next_seq(uint8_t s) { return s == 255 ? 1 : uint8_t(s + 1); }

// One chunk of the file being read: seq, more, (size), n, data.
Out plain_read_chunk(Rsp &r, bool first) {
    uint8_t data[kPlainChunk];
    // A file of 600 bytes goes out as 256, 256 and 88, with the more flag at 1, 1 and 0.
    const uint32_t want = g.xfer.total - g.xfer.done < kPlainChunk ? g.xfer.total - g.xfer.done : kPlainChunk;
    uint32_t got = 0;
    while (got < want) {
        const int32_t n = efs_read(g.xfer.fd, data + got, want - got);
        if (n <= 0) {
            // No data before the expected end means that the file became shorter since its size
            // was taken. The read itself set no error, so one is supplied for the status.
            if (n == 0) efs_errno = EFS_EBADF;
            // Worked out before transfer_reset, because closing the file may change the error
            // number.
            const uint8_t st = fs_diag_status(efs_errno, FS_DIAG_STATUS_B);
            transfer_reset();
            plain_head(r, 4, st);
            return kOk;
        }
        got += uint32_t(n);
    }
    g.xfer.done += got;
    const bool more = g.xfer.done < g.xfer.total;
    plain_head(r, 4, 0);
    r.u8(g.xfer.expected);
    r.u8(more ? 1 : 0);
    if (first) r.u32(g.xfer.total);
    r.u16(got);
    r.bytes(data, got);
    // The number moves on only while more is to come; after the last chunk the file is closed and
    // a further request is refused.
    if (more) g.xfer.expected = next_seq(g.xfer.expected);
    else transfer_reset();
    return kOk;
}

// Sequence 0 opens a file by path, and other numbers ask for the next chunk. An exact repeat of
// the last request is answered from the cache and does not get here, so a wrong number means that
// host and service have lost step, and the transfer is dropped.
Out plain_read(const Req &q, Rsp &r) {
    if (q.n < 3) return err(kErrLength);
    const uint8_t seq = uint8_t(q.u8(2));
    if (seq != 0) {
        if (q.n != 3) {
            transfer_reset();
            return err(kErrLength);
        }
        if (g.xfer.fd < 0 || g.xfer.writing || seq != g.xfer.expected) {
            transfer_reset();
            return err(kErrParam);
        }
        return plain_read_chunk(r, false);
    }
    // A new read ends the old transfer even if the new request then turns out to be malformed.
    transfer_reset();
    const char *path = nullptr;
    if (Out o = only_path(q, 3, &path); o.error) return o;
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_READ)) return err(kErrAccess);
    efs_stat_info st;
    int fd = -1;
    // The size must be known before the open, and a failed stat skips the open; either way the
    // error number is that of the call that failed.
    if (efs_stat(path, &st) != 0 || (fd = efs_open(path, EFS_O_RDONLY, 0)) < 0) {
        plain_head(r, 4, fs_diag_status(efs_errno, FS_DIAG_STATUS_B));
        return kOk;
    }
    g.xfer.fd = fd;
    g.xfer.writing = false;
    g.xfer.expected = 0;
    g.xfer.done = 0;
    // Fixed at the start: data added to the file during the transfer is not sent.
    g.xfer.total = st.st_size;
    strcpy(g.xfer.name, path);
    return plain_read_chunk(r, true);
}

// Writes one request's data into the file being written.
Out plain_write_data(const Req &q, Rsp &r, uint8_t seq, bool more, uint32_t at_n) {
    const uint32_t n = q.u16(at_n);
    if (n > kPlainChunk) {
        transfer_reset();
        return err(kErrParam);
    }
    // The data must reach exactly to the end of the packet.
    if (at_n + 2 + n != q.n) {
        transfer_reset();
        return err(kErrLength);
    }
    // The host announced the total in its first request. With 300 announced and 256 written, 100
    // more would make 356, so the transfer is ended with an invalid-argument status.
    if (uint64_t(g.xfer.done) + n > g.xfer.total) {
        transfer_reset();
        plain_head(r, 5, fs_diag_status(EFS_EINVAL, FS_DIAG_STATUS_B));
        r.u8(seq);
        return kOk;
    }
    const uint8_t *data = q.p + at_n + 2;
    uint32_t done = 0;
    while (done < n) {
        const int32_t w = efs_write(g.xfer.fd, data + done, n - done);
        if (w <= 0) {
            // A write that takes nothing is treated as a full file system; without this the loop
            // could go on for ever or report an old error.
            if (w == 0) efs_errno = EFS_ENOSPC;
            const uint8_t st = fs_diag_status(efs_errno, FS_DIAG_STATUS_B);
            transfer_reset();
            plain_head(r, 5, st);
            r.u8(seq);
            return kOk;
        }
        done += uint32_t(w);
    }
    g.xfer.done += n;
    plain_head(r, 5, 0);
    r.u8(seq);
    // The host's flag ends the transfer, not the announced total, so a file may finish shorter
    // than announced.
    if (more) g.xfer.expected = next_seq(g.xfer.expected);
    else transfer_reset();
    return kOk;
}

Out plain_write(const Req &q, Rsp &r) {
    if (q.n < 3) return err(kErrLength);
    const uint8_t seq = uint8_t(q.u8(2));
    if (seq != 0) {
        if (q.n < 6) {
            transfer_reset();
            return err(kErrLength);
        }
        if (g.xfer.fd < 0 || !g.xfer.writing || seq != g.xfer.expected) {
            transfer_reset();
            return err(kErrParam);
        }
        // In a continuation the more flag is at 3, the data length at 4 and the data from 6, hence
        // the minimum of 6 bytes.
        return plain_write_data(q, r, seq, q.u8(3) != 0, 4);
    }
    // First: 0, more, overwrite, u32 total, 4 unused, counted path, u16 n, data.
    if (q.n < 14) return err(kErrLength);
    const char *path = nullptr;
    uint32_t next = 0;
    switch (counted_path(q, 13, &path, &next)) {
    case PathResult::kBadLength: return err(kErrLength);
    case PathResult::kBadPath: return err(kErrParam);
    case PathResult::kOk: break;
    }
    // Behind the path there must still be room for the two-byte data length.
    if (next + 2 > q.n) return err(kErrLength);
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_WRITE)) return err(kErrAccess);
    // Only now is an older transfer dropped: a first request that is malformed or not allowed
    // leaves it running, unlike in plain_read.
    transfer_reset();
    const bool overwrite = q.u8(4) == 1;
    const int fd = efs_open(path, overwrite ? 577 : 193, 0644);
    if (fd < 0) {
        plain_head(r, 5, fs_diag_status(efs_errno, FS_DIAG_STATUS_B));
        r.u8(0);
        return kOk;
    }
    g.xfer.fd = fd;
    g.xfer.writing = true;
    g.xfer.expected = 0;
    g.xfer.done = 0;
    g.xfer.total = q.u32(5);
    strcpy(g.xfer.name, path);
    // The first request carries data as well; its length stands right behind the path, where next
    // points.
    return plain_write_data(q, r, 0, q.u8(3) != 0, next);
}

Out plain_unlink(const Req &q, Rsp &r) {
    const char *path = nullptr;
    if (Out o = only_path(q, 2, &path); o.error) return o;
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_PLAIN_UNLINK)) return err(kErrAccess);
    // Unlike subsystem command 8, a missing file is reported here, as status 6.
    plain_head(r, 6, status_of(efs_unlink(path), FS_DIAG_STATUS_B));
    return kOk;
}

Out plain_stat(const Req &q, Rsp &r) {
    const char *path = nullptr;
    if (Out o = only_path(q, 2, &path); o.error) return o;
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_PLAIN_STAT)) return err(kErrAccess);
    efs_stat_info st;
    if (efs_stat(path, &st) != 0) {
        plain_head(r, 7, fs_diag_status(efs_errno, FS_DIAG_STATUS_B));
        return kOk;
    }
    plain_head(r, 7, 0);
    r.u16(0xFF);
    r.u8(0);
    r.u8(0);
    // Times are sent as seconds since the GPS epoch; an earlier one would wrap round, so it is
    // sent as 0.
    r.u32(st.st_ctime > FS_TIME_GPS_EPOCH ? st.st_ctime - FS_TIME_GPS_EPOCH : 0);
    r.u32(st.st_size);
    return kOk;
}

Out plain_setattr(const Req &q, Rsp &r) {
    const char *path = nullptr;
    if (q.n < 11) return err(kErrLength);
    if (Out o = only_path(q, 10, &path); o.error) return o;
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_PLAIN_SETATTR)) return err(kErrAccess);
    plain_head(r, 8, 0);
    return kOk;
}

// Sequence 0 opens the directory and other numbers carry on from where the last request stopped.
// The number is only echoed and does not pick an entry, and the path of a later request is checked
// for form but not used.
Out plain_next(const Req &q, Rsp &r, uint32_t sub) {
    if (q.n < 7) return err(kErrLength);
    const uint32_t seq = q.u32(2);
    const char *path = nullptr;
    if (Out o = only_path(q, 6, &path); o.error) return o;
    if (seq == 0) {
        if (!fs_diag_access_allowed(path, FS_DIAG_OP_ITERATE)) return err(kErrAccess);
        iter_reset();
        g.iter.it = efs_opendir(path);
        if (!g.iter.it) {
            plain_head(r, sub, fs_diag_status(efs_errno, FS_DIAG_STATUS_A));
            return kOk;
        }
        strcpy(g.iter.path, path);
        for (int skip = 0; skip < 2; ++skip) (void)efs_readdir(g.iter.it);
    }
    // Reached when a walk is continued that was never started, or that has already come to its
    // end.
    if (!g.iter.it) {
        plain_head(r, sub, fs_diag_status(EFS_EBADF, FS_DIAG_STATUS_A));
        return kOk;
    }
    const uint32_t want = sub == 10 ? EFS_S_IFDIR : EFS_S_IFREG;
    while (efs_dir_entry *e = efs_readdir(g.iter.it)) {
        char full[kPlainPathMax];
        // An entry that cannot be joined or examined is passed over, so the walk goes on to the
        // next usable one.
        if (!join_short(g.iter.path, e->d_name, full)) continue;
        efs_stat_info st;
        if (efs_stat(full, &st) != 0) continue;
        const uint32_t t = st.st_mode & EFS_S_IFMT;
        if (t != want && !(want == EFS_S_IFREG && t == EFS_S_IFITM)) continue;
        plain_head(r, sub, 0);
        r.u32(seq);
        r.u16(0xFF);
        r.u8(0);
        r.u8(0);
        r.u32(0);
        r.u32(st.st_size);
        r.u32(st.st_blocks * st.st_blksize);
        // Two lengths let the host split the path: for "/a/b" in "/a" they are 3 and 4, so the
        // name starts at offset 3. The path follows without a NUL.
        r.u8(uint32_t(strlen(g.iter.path)) + 1);
        r.u8(uint32_t(strlen(full)));
        r.bytes(full, uint32_t(strlen(full)));
        return kOk;
    }
    // At the end the directory is closed, so the host has to begin again with sequence 0.
    iter_reset();
    plain_head(r, sub, 28);
    return kOk;
}

Out plain_free(const Req &q, Rsp &r) {
    if (q.n != 2) return err(kErrLength);
    efs_statvfs_info v{};
    if (efs_statvfs("/", &v) != 0) {
        plain_head(r, 12, fs_diag_status(efs_errno, FS_DIAG_STATUS_A));
        return kOk;
    }
    plain_head(r, 12, 0);
    // Multiplied in 64 bits and then capped: 2,000,000 blocks of 4096 bytes are 8,192,000,000,
    // which does not fit the 32-bit field and goes out as 0xFFFFFFFF.
    const uint64_t bytes = uint64_t(v.f_bavail) * v.f_bsize;
    r.u32(bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(bytes));
    return kOk;
}

Out plain_refused(const Req &q, Rsp &r) {
    const char *path = nullptr;
    if (Out o = only_path(q, 2, &path); o.error) return o;
    if (!fs_diag_access_allowed(path, FS_DIAG_OP_PLAIN13)) return err(kErrAccess);
    plain_head(r, 13, 1);
    return kOk;
}

Out run_plain(const Req &q, Rsp &r) {
    if (q.n < 2) return err(kErrLength);
    const uint32_t sub = q.u8(1);
    switch (sub) {
    case 0: case 1: return plain_mkdir_rmdir(q, r, sub);
    case 2: case 3: return plain_list(q, r, sub);
    case 4: return plain_read(q, r);
    case 5: return plain_write(q, r);
    case 6: return plain_unlink(q, r);
    case 7: return plain_stat(q, r);
    case 8: return plain_setattr(q, r);
    case 10: case 11: return plain_next(q, r, sub);
    case 12: return plain_free(q, r);
    case 13: return plain_refused(q, r);
    default: return err(kErrParam);
    }
}

// Only one exchange is kept, and every byte of the request must be the same. The sequence number
// inside many requests is what sets a new one apart from a repeat.
bool cache_hit(const Req &q) {
    return g.cached_req_len != 0 && g.cached_req_len == q.n && memcmp(g.cached_req, q.p, q.n) == 0;
}

void cache_store(const Req &q, const Rsp &r) {
    // What does not fit is not kept, and the older entry goes too, so that it cannot answer a
    // later request.
    if (q.n > kMaxCachedRequest || r.len > FS_DIAG_RSP_MAX) {
        g.cached_req_len = g.cached_rsp_len = 0;
        return;
    }
    memcpy(g.cached_req, q.p, q.n);
    g.cached_req_len = q.n;
    memcpy(g.cached_rsp, r.b, r.len);
    g.cached_rsp_len = r.len;
}

void cache_clear() { g.cached_req_len = g.cached_rsp_len = 0; }

}  // namespace

// Starts afresh without closing anything: open descriptors and directories are simply forgotten.
// fs_diag_reset is the call that closes them.
void fs_diag_forget() {
    g.ready = false;
    ensure_ready();
}

extern "C" {

void fs_diag_reset(void) {
    // Must come first: on a state that was never set up, the zeros in the file table would pass
    // for open descriptors.
    ensure_ready();
    close_all();
    transfer_reset();
    iter_reset();
    cache_clear();
    memcpy(g.params, kParamInit, sizeof g.params);
}

// Each handler with a path asks here or applies a rule of its own. A null, empty, overlong or
// unresolvable path is refused, so handlers need not test for these themselves.
int fs_diag_access_allowed(const char *path, uint32_t op) {
    if (path == nullptr) return 0;
    const size_t n = strnlen(path, EFS_PATH_MAX + 1);
    if (n == 0 || n > EFS_PATH_MAX) return 0;
    // Resolving the path makes file calls that may change the error number, so the caller's value
    // is put back on both ways out.
    const int32_t saved = efs_errno;
    // Decided on what the call will reach: every link followed, also a
    // final one whose target is not there yet (a create goes through it).
    char canon[FS_PATH_CANONICAL_SIZE];
    if (fs_path_canonical_new(path, canon) == nullptr) {
        efs_errno = saved;
        return 0;
    }
    efs_errno = saved;
    return core_region_access_check(canon, op) != 0;
}

// Turns the file system's error numbers into those the host knows. Three are mapped by hand, a
// listed group loses its offset of 1000, so that 1002 would go out as 2, and other values pass
// unchanged.
uint32_t fs_diag_errno(int32_t e) {
    switch (e) {
    case EFS_EINVAL: return 22;
    case EFS_ENOMEM: return 12;
    case EFS_ESIZE: return 34;
    default: break;
    }
    // The file system's POSIX-like numbers travel as the POSIX values.
    switch (e) {
    case EFS_EPERM: case EFS_ENOENT: case EFS_EEXIST: case EFS_EBADF: case EFS_EACCES:
    case EFS_EALREADY: case EFS_EXDEV: case EFS_ENODEV: case EFS_ENOTDIR: case EFS_EISDIR:
    case EFS_EMFILE: case EFS_EBUSY: case EFS_ENOSPC: case EFS_ESPIPE: case EFS_ENAMETOOLONG:
    case EFS_ENOTEMPTY: case EFS_ELOOP: case EFS_ETIMEDOUT: case EFS_ESTALE: case EFS_EDQUOT:
        return uint32_t(e - 1000);
    default: return uint32_t(e);
    }
}

// Turns an error into the one-byte status of the plain commands. The two columns belong to two
// groups of commands that number the same error differently: a missing file is 8 in the first and
// 6 in the second. An error without a row gives 1.
uint8_t fs_diag_status(int32_t e, int kind) {
    struct Row {
        int32_t e;
        uint8_t a, b;
    };
    static constexpr Row kRowsTable[] = {
        {EFS_EINVAL, 11, 11},   {EFS_EPERM, 12, 12},    {EFS_ENOENT, 8, 6},     {EFS_EEXIST, 7, 5},
        {EFS_EBADF, 1, 3},      {EFS_EACCES, 8, 6},     {EFS_EALREADY, 2, 2},   {EFS_ENOTDIR, 8, 8},
        {EFS_EISDIR, 6, 6},     {EFS_EMFILE, 1, 26},    {EFS_EBUSY, 1, 4},      {EFS_ENOSPC, 24, 22},
        {EFS_ENAMETOOLONG, 1, 13}, {EFS_ENOTEMPTY, 9, 1}, {0x8000, 1, 19}};
    // The kind comes from the code and not from the host, so a wrong one is a programming error.
    if (kind != FS_DIAG_STATUS_A && kind != FS_DIAG_STATUS_B) ERR_FATAL_IN(kFile, uint32_t(kind), 0, 0);
    for (const Row &row : kRowsTable)
        if (row.e == e) return kind == FS_DIAG_STATUS_A ? row.a : row.b;
    return 1;
}

// Returns the length of the response. 0 means that there is none, and the error byte then says
// whether an error packet is due or nothing is to be sent. The order of steps matters: form and
// lock are checked before the cache, and the cache before the handler.
uint32_t fs_diag_handle(const void *req, uint32_t length, uint8_t *rsp, uint32_t cap, uint8_t *error) {
    uint8_t scratch_error = 0;
    // Lets the code below store an error without testing the pointer each time.
    if (error == nullptr) error = &scratch_error;
    *error = 0;
    if (req == nullptr || rsp == nullptr || length == 0) return 0;
    ensure_ready();
    const Req q{static_cast<const uint8_t *>(req), length};
    Rsp r{rsp, cap, 0};
    const uint32_t code = q.u8(0);
    Out o = kOk;
    bool cache = false;
    if (code == DIAGPKT_SUBSYS_CMD) {
        if (q.n < 4 || q.u8(1) != FS_DIAG_SUBSYS_ID) {
            *error = kErrLength;
            return 0;
        }
        // Comes before the cache lookup, so a locked device does not hand out a stored answer
        // either.
        if (diag_get_security_lock()) {
            *error = kErrLocked;
            return 0;
        }
        if (q.n > kMaxRequest) {
            *error = kErrLength;
            return 0;
        }
        const uint32_t cmd = q.u16(2);
        cache = cacheable(cmd);
        // Another command in between shows that the host got its last answer. The same bytes sent
        // again later are then a new request and must run.
        if (!cache) cache_clear();
        if (cache && cache_hit(q)) {
            // A stored answer that does not fit the caller's buffer is not sent in part.
            if (g.cached_rsp_len > cap) return 0;
            memcpy(rsp, g.cached_rsp, g.cached_rsp_len);
            return g.cached_rsp_len;
        }
        r.bytes(q.p, 4);
        o = run_subsys(cmd, q, r);
    } else if (code == FS_DIAG_PLAIN_CMD) {
        // The lock covers the plain command as well as the subsystem one.
        if (diag_get_security_lock()) {
            *error = kErrLocked;
            return 0;
        }
        if (q.n > kMaxRequest || q.n < 2) {
            *error = kErrLength;
            return 0;
        }
        const uint32_t sub = q.u8(1);
        // Chunks of a transfer move the file position, so running a repeated one again would skip
        // or double data.
        cache = sub == 4 || sub == 5;
        if (!cache) cache_clear();
        if (cache && cache_hit(q)) {
            if (g.cached_rsp_len > cap) return 0;
            memcpy(rsp, g.cached_rsp, g.cached_rsp_len);
            return g.cached_rsp_len;
        }
        o = run_plain(q, r);
    } else {
        *error = kErrParam;
        return 0;
    }
    // Errors are not stored, so a refused request that comes again is checked again.
    if (o.error) {
        *error = o.error;
        return 0;
    }
    if (!r.ok) return 0;   // larger than the caller's buffer: no response
    if (cache) cache_store(q, r);
    return r.len;
}

}  // extern "C"
