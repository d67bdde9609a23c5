// The patch applier: a bsdiff patch against an old image read by position
// from a raw partition, the new image written to a file, a partition or a
// buffer, never more than two 2048-byte pieces held.
#include <string.h>

#include <algorithm>

#include "blv_delta.h"
#include "blv_ffile.h"
#include "blv_print.h"
#include "memheap.h"
#include "zv_bz2.h"

namespace {

constexpr uint32_t kPiece = 2048;
constexpr uint32_t kHeader = 40;

// bsdiff's 8-byte sign-and-magnitude numbers; only the low four magnitude
// bytes count. Kept in 64 bits so that no sum of them wraps.
int64_t number_at(const uint8_t *b) {
    const int64_t magnitude = int64_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                                      uint32_t(b[3]) << 24);
    return (b[7] & 0x80) != 0 ? -magnitude : magnitude;
}

// One of the patch's three bzip2 streams: its own handle on the patch file,
// the compressed bytes limited to the stream's extent.
class Stream {
public:
    Stream() = default;
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    ~Stream() {
        zv_bz2_reader_close(reader_);
        if (file_ != nullptr) delta_fclose(file_);
    }
    bool open(const char *path, int64_t at, int64_t length) {
        file_ = delta_fopen(path, "rb");
        if (file_ == nullptr || delta_fseek(file_, at, 0) != at) {
            blv_printf("seeko (%s, %lld) failed\r\n", path, static_cast<long long>(at));
            return false;
        }
        left_ = length;
        reader_ = zv_bz2_reader_open(&Stream::source, this, 1);
        if (reader_ == nullptr) {
            blv_printf("BZ2_bzReadOpen failed, bz2err = %d\r\n", -3);
            return false;
        }
        return true;
    }
    // Exactly n bytes, or false.
    bool read(uint8_t *out, uint32_t n) { return zv_bz2_read(reader_, out, n) == int64_t(n); }
    // Whether the stream ends here, whole (its end marker and check read).
    bool at_end() {
        uint8_t b;
        return zv_bz2_read(reader_, &b, 1) == 0;
    }

private:
    static int64_t source(void *ctx, uint8_t *buf, uint32_t n) {
        auto *s = static_cast<Stream *>(ctx);
        const uint32_t want = uint32_t(std::min<int64_t>(n, s->left_));
        if (want == 0) return 0;
        const int64_t got = delta_fread(buf, 1, want, s->file_);
        if (got > 0) s->left_ -= got;
        return got;
    }
    blv_delta_file *file_ = nullptr;
    zv_bz2_reader *reader_ = nullptr;
    int64_t left_ = 0;
};

struct Header {
    int64_t control = 0, difference = 0, new_size = 0, old_size = 0, patch_size = 0;
};

// The 40-byte header, checked against the patch's own size.
bool read_header(const char *patch, Header *h) {
    blv_delta_file *f = delta_fopen(patch, "rb");
    if (f == nullptr) {
        blv_printf("open %s failed\r\n", patch);
        return false;
    }
    uint8_t b[kHeader];
    const bool got = delta_fread(b, 1, kHeader, f) == kHeader;
    h->patch_size = delta_fsize(f);
    if (delta_fclose(f) != 0) {
        blv_printf("close %s failed\r\n", patch);
        return false;
    }
    if (!got) {
        blv_printf("read %s failed\r\n", patch);
        return false;
    }
    h->control = number_at(b + 8);
    h->difference = number_at(b + 16);
    h->new_size = number_at(b + 24);
    h->old_size = number_at(b + 32);
    if (memcmp(b, "BSDIFF40", 8) != 0 || h->control < 0 || h->difference < 0 || h->new_size < 0 ||
        h->old_size < 0 || h->new_size > INT32_MAX ||
        kHeader + h->control + h->difference > h->patch_size) {
        blv_printf("Corrupt patch\r\n");
        return false;
    }
    return true;
}

// Where the new image goes.
class Output {
public:
    Output(int mode, void *dst, uint32_t dst_size) : mode_(mode), dst_(dst), dst_size_(dst_size) {}
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    ~Output() { close(); }
    bool open() {
        if (mode_ == BSPATCH_TO_FILE) file_ = delta_fopen(name(), "w");
        if (mode_ == BSPATCH_TO_PARTITION) part_ = ffopen(name(), "w");
        if (mode_ != BSPATCH_TO_BUFFER && file_ == nullptr && part_ == nullptr) {
            blv_printf("open %s failed\r\n", name());
            return false;
        }
        return true;
    }
    bool put(const uint8_t *p, uint32_t n, int64_t at) {
        switch (mode_) {
        case BSPATCH_TO_FILE: return delta_fwrite(p, 1, n, file_) == int64_t(n);
        case BSPATCH_TO_PARTITION: return ffwrite(p, 1, n, part_) == n;
        default:
            if (at < 0 || at + n > dst_size_) return false;
            memcpy(static_cast<uint8_t *>(dst_) + at, p, n);
            return true;
        }
    }
    bool close() {
        bool ok = true;
        if (file_ != nullptr) ok = delta_fclose(file_) == 0;
        if (part_ != nullptr) ok = ffclose(part_) == 0 && ok;
        file_ = nullptr;
        part_ = nullptr;
        return ok;
    }
    const char *name() const { return mode_ == BSPATCH_TO_BUFFER ? "buffer" : static_cast<const char *>(dst_); }

private:
    int mode_;
    void *dst_;
    uint32_t dst_size_;
    blv_delta_file *file_ = nullptr;
    FFILE *part_ = nullptr;
};

struct Buffers {
    uint8_t *a = static_cast<uint8_t *>(sys_malloc(kPiece));
    uint8_t *b = static_cast<uint8_t *>(sys_malloc(kPiece));
    Buffers() = default;
    Buffers(const Buffers &) = delete;
    Buffers &operator=(const Buffers &) = delete;
    ~Buffers() {
        if (a != nullptr) sys_free(a);
        if (b != nullptr) sys_free(b);
    }
};

struct OldImage {
    FFILE *f = nullptr;
    ~OldImage() {
        if (f != nullptr) ffclose(f);
    }
};

int apply(const char *old_partition, int64_t old_offset, Output &out, const char *patch, const Header &h) {
    Stream control, difference, extra;
    const int64_t diff_at = kHeader + h.control;
    const int64_t extra_at = diff_at + h.difference;
    if (!control.open(patch, kHeader, h.control) || !difference.open(patch, diff_at, h.difference) ||
        !extra.open(patch, extra_at, h.patch_size - extra_at))
        return -1;
    OldImage old;
    old.f = ffopen(old_partition, "r");
    if (old.f == nullptr) {
        blv_printf("open %s failed\r\n", old_partition);
        return -1;
    }
    // The old image lies within the partition; its bytes are only ever read
    // from [start, limit).
    const int64_t start = std::max<int64_t>(old_offset, 0);
    const int64_t limit = old_offset + h.old_size;
    if (limit > int64_t(ffsize(old.f))) {
        blv_printf("Corrupt patch\r\n");
        return -1;
    }
    if (!out.open()) return -1;
    Buffers buf;
    if (buf.a == nullptr || buf.b == nullptr) {
        blv_printf("malloc error\r\n");
        return -1;
    }
    int64_t old_pos = start;
    int64_t new_pos = 0;
    while (new_pos < h.new_size) {
        uint8_t triple[24];
        if (!control.read(triple, 24)) {
            blv_printf("1_Corrupt patch\r\n");
            return -1;
        }
        const int64_t add = number_at(triple);
        const int64_t copy = number_at(triple + 8);
        const int64_t step = number_at(triple + 16);
        if (add < 0 || new_pos + add > h.new_size) {
            blv_printf("2_Corrupt patch\r\n");
            return -1;
        }
        for (int64_t done = 0; done < add;) {
            const uint32_t n = uint32_t(std::min<int64_t>(kPiece, add - done));
            if (!difference.read(buf.b, n)) {
                blv_printf("3_Corrupt patch\r\n");
                return -1;
            }
            const int64_t lo = std::max(old_pos, start);
            const int64_t hi = std::min(old_pos + n, limit);
            if (lo < hi) {
                if (ffseek(old.f, long(lo), 0) != long(lo)) {
                    blv_printf("seeko fd_old failed\r\n");
                    return -1;
                }
                if (ffread(buf.a, 1, size_t(hi - lo), old.f) != size_t(hi - lo)) {
                    blv_printf("Read old_file failed\r\n");
                    return -1;
                }
                for (int64_t i = lo; i < hi; ++i) buf.b[i - old_pos] = uint8_t(buf.b[i - old_pos] + buf.a[i - lo]);
            }
            if (!out.put(buf.b, n, new_pos)) {
                blv_printf("wirte %s failed\r\n", out.name());
                return -1;
            }
            done += n;
            new_pos += n;
            old_pos += n;
        }
        if (copy < 0 || new_pos + copy > h.new_size) {
            blv_printf("4_Corrupt patch\r\n");
            return -1;
        }
        for (int64_t done = 0; done < copy;) {
            const uint32_t n = uint32_t(std::min<int64_t>(kPiece, copy - done));
            if (!extra.read(buf.b, n)) {
                blv_printf("5_Corrupt patch\r\n");
                return -1;
            }
            if (!out.put(buf.b, n, new_pos)) {
                blv_printf("wirte %s failed \r\n", out.name());
                return -1;
            }
            done += n;
            new_pos += n;
        }
        old_pos += step;
    }
    // Every stream must end where its data does: a stream cut short or
    // carrying more is a corrupt patch, whatever was written.
    if (!control.at_end() || !difference.at_end() || !extra.at_end()) {
        blv_printf("Corrupt patch\r\n");
        return -1;
    }
    if (!out.close()) {
        blv_printf("wirte %s failed\r\n", out.name());
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" int bspatch(const char *old_partition, int64_t old_offset, void *dst, uint32_t dst_size,
                       const char *patch, int mode) {
    if (old_partition == nullptr || dst == nullptr || patch == nullptr || mode < BSPATCH_TO_FILE ||
        mode > BSPATCH_TO_BUFFER) {
        blv_printf("usage: bspatch old_partition new_dst delta_file output_to_afs\n");
        return -1;
    }
    Header h;
    if (!read_header(patch, &h)) return -1;
    // A buffer must be known to hold the new image before a byte goes in.
    if (mode == BSPATCH_TO_BUFFER && (dst_size == 0 || int64_t(dst_size) < h.new_size)) {
        blv_printf("buffer size(%d) is smaller than newsize(%d)\r\n", int(dst_size), int(h.new_size));
        return -1;
    }
    Output out(mode, dst, dst_size);
    return apply(old_partition, old_offset, out, patch, h);
}
