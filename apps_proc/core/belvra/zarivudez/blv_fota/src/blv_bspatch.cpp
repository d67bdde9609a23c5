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
#include "blv_bspatch_core.h"

namespace blv_fota::bspatch_core {

namespace {

// Rebuilds an image by adding patch bytes to old bytes and inserting new ones, as a list of
// control numbers directs. The entry point at the end checks the patch header through a
// short-lived handle, then opens the patch again beside the old partition and the output and hands
// them to the apply loop. That loop decompresses three streams that share one patch source, each
// keeping its own position, and passes finished pieces to the output in rising order. A failure
// returns -1, and pieces already written to the destination are not undone.
constexpr uint32_t kPiece = 2048;

// bsdiff's 8-byte sign-and-magnitude numbers; only the low four magnitude
// bytes count. Kept in 64 bits so that no sum of them wraps.
int64_t number_at(const uint8_t *b) {
    // Little-endian: bytes 05 00 00 00 00 00 00 80 give magnitude 5 with the sign bit set in the
    // last byte, so -5. The result stays within plus or minus 4294967295.
    const int64_t magnitude = int64_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                                      uint32_t(b[3]) << 24);
    return (b[7] & 0x80) != 0 ? -magnitude : magnitude;
}

// One of the patch's three bzip2 streams: the compressed bytes limited to
// the stream's extent in the patch.
class Stream {
public:
    explicit Stream(Source &patch) : patch_(patch) {}
    // The reader holds a pointer to this object as its callback context and is closed by the
    // destructor, so a copy would share the reader and close it twice.
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    ~Stream() { zv_bz2_reader_close(reader_); }
    bool open(int64_t at, int64_t length) {
        at_ = at;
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
        // Asks for one byte more than the data needs: 0 means a proper end, while a spare byte or
        // an error makes this false.
        uint8_t b;
        return zv_bz2_read(reader_, &b, 1) == 0;
    }

private:
    static int64_t source(void *ctx, uint8_t *buf, uint32_t n) {
        auto *s = static_cast<Stream *>(ctx);
        // Clips each request to what is left of this stream, so the decompressor cannot run on
        // into the next one. With 100 bytes left and 4096 asked, it gets 100, then 0 as end of
        // input.
        const uint32_t want = uint32_t(std::min<int64_t>(n, s->left_));
        if (want == 0) return 0;
        const int64_t got = s->patch_.read_at(s->at_, buf, want);
        if (got > 0) {
            // Only bytes really delivered are counted, so a short read continues at the right
            // place. Keeping the position here lets the three streams take turns on one source.
            s->left_ -= got;
            s->at_ += got;
        }
        return got;
    }
    Source &patch_;
    zv_bz2_reader *reader_ = nullptr;
    int64_t at_ = 0;
    int64_t left_ = 0;
};

// Both pieces are freed on every way out of the apply loop. Either allocation may fail on its own,
// so the user must check both pointers before use.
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

}  // namespace

// Fills the header before judging it, so its fields may be used only after true is returned. The
// sizes sit at offsets 8, 16, 24 and 32 behind the 8-byte magic.
bool parse_header(const uint8_t b[kHeader], int64_t patch_size, Header *h) {
    h->patch_size = patch_size;
    h->control = number_at(b + 8);
    h->difference = number_at(b + 16);
    h->new_size = number_at(b + 24);
    h->old_size = number_at(b + 32);
    // The control and difference extents must fit in the patch behind the header. This also
    // guarantees that the remainder, which becomes the extra stream, has no negative length.
    if (memcmp(b, "BSDIFF40", 8) != 0 || h->control < 0 || h->difference < 0 || h->new_size < 0 ||
        h->old_size < 0 || h->new_size > INT32_MAX || kHeader + h->control + h->difference > h->patch_size) {
        blv_printf("Corrupt patch\r\n");
        return false;
    }
    return true;
}

int apply(Source &patch, const Header &h, Source &old, int64_t old_offset, Sink &out) {
    Stream control(patch), difference(patch), extra(patch);
    // The compressed streams lie back to back after the header: control, difference, extra. The
    // extra stream has no stored length and takes the rest of the patch.
    const int64_t diff_at = kHeader + h.control;
    const int64_t extra_at = diff_at + h.difference;
    if (!control.open(kHeader, h.control) || !difference.open(diff_at, h.difference) ||
        !extra.open(extra_at, h.patch_size - extra_at))
        return -1;
    // The old image lies within its source; its bytes are only ever read
    // from [start, limit).
    const int64_t start = std::max<int64_t>(old_offset, 0);
    const int64_t limit = old_offset + h.old_size;
    if (limit > old.size()) {
        blv_printf("Corrupt patch\r\n");
        return -1;
    }
    Buffers buf;
    if (buf.a == nullptr || buf.b == nullptr) {
        blv_printf("malloc error\r\n");
        return -1;
    }
    int64_t old_pos = start;
    int64_t new_pos = 0;
    // A triple may produce no output at all, so the loop ends either by reaching the new size or
    // by the control stream running dry, which is an error.
    while (new_pos < h.new_size) {
        uint8_t triple[24];
        if (!control.read(triple, 24)) {
            blv_printf("1_Corrupt patch\r\n");
            return -1;
        }
        // With add 3000, copy 100 and step -500, the loop writes 2048 and 952 summed bytes, then
        // 100 extra bytes. The new position grows by 3100, the old one by 2500.
        const int64_t add = number_at(triple);
        const int64_t copy = number_at(triple + 8);
        const int64_t step = number_at(triple + 16);
        // Checked before any byte of the run is written, so output never passes the size promised
        // in the header.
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
            // The old position may lie outside the old image, since steps are signed. Only the
            // overlap is read and summed; the other difference bytes go out unchanged, as if the
            // old bytes were zero. With limit 100, position 90 and n 20, ten bytes are summed and
            // ten pass through.
            const int64_t lo = std::max(old_pos, start);
            const int64_t hi = std::min(old_pos + n, limit);
            if (lo < hi) {
                if (old.read_at(lo, buf.a, uint32_t(hi - lo)) != hi - lo) {
                    blv_printf("Read old_file failed\r\n");
                    return -1;
                }
                // The two buffers start at different old positions, hence the two indexes. The sum
                // wraps at 256: 250 plus 10 gives 4.
                for (int64_t i = lo; i < hi; ++i) buf.b[i - old_pos] = uint8_t(buf.b[i - old_pos] + buf.a[i - lo]);
            }
            if (!out.put(buf.b, n, new_pos)) {
                blv_printf("wirte %s failed\r\n", out.name());
                return -1;
            }
            done += n;
            new_pos += n;
            // Advances by the whole piece even where the old image was clipped, keeping old and
            // new positions in step.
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
        // Counts from the end of the add run, as the copy run leaves the old position alone. A
        // negative step goes back to reuse earlier old bytes.
        old_pos += step;
    }
    // Every stream must end where its data does: a stream cut short or
    // carrying more is a corrupt patch, whatever was written.
    if (!control.at_end() || !difference.at_end() || !extra.at_end()) {
        blv_printf("Corrupt patch\r\n");
        return -1;
    }
    return 0;
}

}  // namespace blv_fota::bspatch_core

namespace {

using namespace blv_fota::bspatch_core;

// The patch file, read by position through one delta file handle.
class PatchFile : public Source {
public:
    explicit PatchFile(const char *path) : f_(delta_fopen(path, "rb")) {}
    ~PatchFile() override { close(); }
    bool ok() const { return f_ != nullptr; }
    bool close() {
        // Clearing the handle makes a second close harmless, so the destructor can follow an
        // explicit close. Closing with no handle counts as success.
        const bool closed = f_ == nullptr || delta_fclose(f_) == 0;
        f_ = nullptr;
        return closed;
    }
    int64_t read_at(int64_t at, uint8_t *buf, uint32_t n) override {
        // Seeks before every read because the streams' reads are interleaved on this one handle.
        if (delta_fseek(f_, at, 0) != at) return -1;
        return delta_fread(buf, 1, n, f_);
    }
    int64_t size() override { return delta_fsize(f_); }

private:
    blv_delta_file *f_;
};

// The old image's raw partition.
class OldPartition : public Source {
public:
    explicit OldPartition(const char *name) : f_(ffopen(name, "r")) {}
    ~OldPartition() override {
        if (f_ != nullptr) ffclose(f_);
    }
    bool ok() const { return f_ != nullptr; }
    int64_t read_at(int64_t at, uint8_t *buf, uint32_t n) override {
        // The seek takes a long, which may be 32 bits wide, so larger positions are refused before
        // the cast could change them.
        if (at > INT32_MAX || ffseek(f_, long(at), 0) != long(at)) {
            blv_printf("seeko fd_old failed\r\n");
            return -1;
        }
        return int64_t(ffread(buf, 1, n, f_));
    }
    int64_t size() override { return ffsize(f_); }

private:
    FFILE *f_;
};

// Where the new image goes: a file, a partition or a buffer.
class Output : public Sink {
public:
    Output(int mode, void *dst, uint32_t dst_size) : mode_(mode), dst_(dst), dst_size_(dst_size) {}
    ~Output() override { close(); }
    bool open() {
        if (mode_ == BSPATCH_TO_FILE) file_ = delta_fopen(name(), "w");
        if (mode_ == BSPATCH_TO_PARTITION) part_ = ffopen(name(), "w");
        if (mode_ != BSPATCH_TO_BUFFER && file_ == nullptr && part_ == nullptr) {
            blv_printf("open %s failed\r\n", name());
            return false;
        }
        return true;
    }
    // The file and partition cases ignore the position and simply append, so callers must pass
    // pieces in order and without gaps. Only the buffer case places bytes by position, with the
    // bound computed in 64 bits.
    bool put(const uint8_t *p, uint32_t n, int64_t at) override {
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
        // The close comes before the test of the earlier result, so the partition is closed
        // whatever happened to the file.
        if (part_ != nullptr) ok = ffclose(part_) == 0 && ok;
        file_ = nullptr;
        part_ = nullptr;
        return ok;
    }
    const char *name() const override {
        // The destination pointer is a name in the file and partition modes but raw memory in
        // buffer mode, where it must not be printed as a string.
        return mode_ == BSPATCH_TO_BUFFER ? "buffer" : static_cast<const char *>(dst_);
    }

private:
    int mode_;
    void *dst_;
    uint32_t dst_size_;
    blv_delta_file *file_ = nullptr;
    FFILE *part_ = nullptr;
};

}  // namespace

extern "C" int bspatch(const char *old_partition, int64_t old_offset, void *dst, uint32_t dst_size,
                       const char *patch, int mode) {
    if (old_partition == nullptr || dst == nullptr || patch == nullptr || mode < BSPATCH_TO_FILE ||
        mode > BSPATCH_TO_BUFFER) {
        blv_printf("usage: bspatch old_partition new_dst delta_file output_to_afs\n");
        return -1;
    }
    Header h;
    {
        PatchFile p(patch);
        if (!p.ok()) {
            blv_printf("open %s failed\r\n", patch);
            return -1;
        }
        uint8_t b[kHeader];
        const bool got = p.read_at(0, b, kHeader) == kHeader;
        const int64_t size = p.size();
        if (!p.close()) {
            blv_printf("close %s failed\r\n", patch);
            return -1;
        }
        if (!got) {
            blv_printf("read %s failed\r\n", patch);
            return -1;
        }
        if (!parse_header(b, size, &h)) return -1;
    }
    // A buffer must be known to hold the new image before a byte goes in.
    if (mode == BSPATCH_TO_BUFFER && (dst_size == 0 || int64_t(dst_size) < h.new_size)) {
        blv_printf("buffer size(%d) is smaller than newsize(%d)\r\n", int(dst_size), int(h.new_size));
        return -1;
    }
    PatchFile p(patch);
    if (!p.ok()) {
        blv_printf("seeko (%s, %lld) failed\r\n", patch, static_cast<long long>(kHeader));
        return -1;
    }
    OldPartition old(old_partition);
    if (!old.ok()) {
        blv_printf("open %s failed\r\n", old_partition);
        return -1;
    }
    // Made here as well as in the apply loop so that a mismatched old partition is found before
    // the output is opened.
    if (old_offset + h.old_size > old.size()) {
        blv_printf("Corrupt patch\r\n");
        return -1;
    }
    Output out(mode, dst, dst_size);
    if (!out.open() || apply(p, h, old, old_offset, out) != 0) return -1;
    // Closed explicitly because the destructor drops the result, and a failed close must not be
    // reported as a finished image.
    if (!out.close()) {
        blv_printf("wirte %s failed\r\n", out.name());
        return -1;
    }
    return 0;
}
