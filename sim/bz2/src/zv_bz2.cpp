/*
 * Pulls compressed bytes from the caller's source in blocks of up to 4096 and has libbz2 decode
 * them straight into the caller's buffer. The reader holds unread input and the end and failure
 * flags between calls, so a stream can be read in pieces. Once a read fails, later ones fail
 * without touching the source again.
 */
#include "zv_bz2.h"

#include <bzlib.h>

#include <new>

struct zv_bz2_reader {
    bz_stream s{};
    zv_bz2_source source = nullptr;
    void *ctx = nullptr;
    bool source_end = false;
    bool stream_end = false;
    bool failed = false;
    char in[4096];
};

zv_bz2_reader *zv_bz2_reader_open(zv_bz2_source source, void *ctx, int small) {
    if (source == nullptr) return nullptr;
    auto *r = new (std::nothrow) zv_bz2_reader;
    if (r == nullptr) return nullptr;
    r->source = source;
    r->ctx = ctx;
    // A failed init leaves no libbz2 state to end, so deleting the reader is enough.
    if (BZ2_bzDecompressInit(&r->s, 0, small ? 1 : 0) != BZ_OK) {
        delete r;
        return nullptr;
    }
    return r;
}

int64_t zv_bz2_read(zv_bz2_reader *r, uint8_t *out, uint32_t n) {
    if (r == nullptr || r->failed || (out == nullptr && n > 0)) return -1;
    r->s.next_out = reinterpret_cast<char *>(out);
    r->s.avail_out = n;
    while (r->s.avail_out > 0 && !r->stream_end) {
        if (r->s.avail_in == 0 && !r->source_end) {
            const int64_t got = r->source(r->ctx, reinterpret_cast<uint8_t *>(r->in), sizeof r->in);
            if (got < 0 || got > int64_t(sizeof r->in)) {
                r->failed = true;
                return -1;
            }
            if (got == 0) r->source_end = true;
            r->s.next_in = r->in;
            r->s.avail_in = uint32_t(got);
        }
        // With the source ended and no input left, libbz2 may still hold decoded bytes. Only a
        // call that leaves avail_out unchanged proves the stream was cut short.
        const uint32_t before = r->s.avail_out;
        const int rc = BZ2_bzDecompress(&r->s);
        if (rc == BZ_STREAM_END) {
            r->stream_end = true;
        } else if (rc != BZ_OK || (r->source_end && r->s.avail_in == 0 && r->s.avail_out == before)) {
            // Corrupt, or the source ended inside the stream.
            r->failed = true;
            return -1;
        }
    }
    return int64_t(n - r->s.avail_out);
}

void zv_bz2_reader_close(zv_bz2_reader *r) {
    if (r == nullptr) return;
    BZ2_bzDecompressEnd(&r->s);
    delete r;
}
