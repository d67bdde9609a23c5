// fenwa2fota: the second layer's region of the modem static image
// decompressed into the inactive slot's scratch area, and compressed again
// from there with the target image's parameters.
#include <string.h>

#include "blv_delta.h"
#include "blv_fenwa.h"
#include "blv_fenwa2_codec.h"
#include "blv_fenwa_io.h"

namespace {

using namespace blv_fota::fenwa2;
using namespace blv_fota::fenwa_io;

constexpr uint32_t kChunk = 16384;
// The uncompressed second layer and its recompressed form are both written here, so the second
// replaces the first.
constexpr uint32_t kRegionAt = 0x680000;

// Reads the data area and the index whole, then decodes the blocks in order and writes them chunk
// by chunk. Entry 4 is registered at the very end, with the digest that patch_one checks the
// patch's base against.
int decompress(const char *meta_file, const char *source, const char *dest) {
    blv_fenwa_meta m;
    if (!read_meta(meta_file, &m)) return -1;
    const uint32_t blocks = m.f2_size / kBlock;
    // The index must cover every block and both areas lie in the source.
    if (m.f2_size == 0 || m.f2_size % kBlock != 0 || uint64_t(m.f2_index_len) < uint64_t(blocks) * kEntry ||
        m.f2_data_len == 0) {
        blv_printf("Error initializing before decompression\r\n");
        return -1;
    }
    PoolBuf data(m.f2_data_len), index(m.f2_index_len), chunk(kChunk);
    if (data.p == nullptr || index.p == nullptr || chunk.p == nullptr) {
        blv_printf("malloc failed\r\n");
        return -1;
    }
    {
        Stream in(source, "r");
        if (in.f == nullptr) {
            blv_printf("open %s failed\r\n", source);
            return -1;
        }
        // Both areas are measured against the partition before either is read, and dest is not
        // opened until both are in memory.
        if (!region_fits(in.f, m.f2_data_pos, m.f2_data_len) || !region_fits(in.f, m.f2_index_pos, m.f2_index_len) ||
            partition_read_at(data.p, m.f2_data_pos, m.f2_data_len, in.f) != 0 ||
            partition_read_at(index.p, m.f2_index_pos, m.f2_index_len, in.f) != 0) {
            blv_printf("fenwa2_decompress_read_comp_data failed\r\n");
            return -1;
        }
    }
    Stream out(dest, "a");
    if (!open_at(out, dest, kRegionAt, m.f2_size)) return -1;
    md5_context c;
    md5_init(&c);
    for (uint32_t at = 0; at < m.f2_size; at += kChunk) {
        const uint32_t n = m.f2_size - at < kChunk ? m.f2_size - at : kChunk;
        // The block number is at / kBlock, which is exact because kChunk has to be a multiple of
        // kBlock. An f2_size of 40960 takes chunks of 16384, 16384 and 8192 bytes.
        const int err = decode_blocks(m.f2_seed, data.p, m.f2_data_len, index.p, m.f2_index_len, at / kBlock,
                                      n / kBlock, chunk.p);
        if (err != kOk) {
            blv_printf("fenwa2 decompress error %d\r\n", err);
            return -1;
        }
        if (!write_all(out.f, chunk.p, n, &c)) return -1;
    }
    if (!out.close()) return -1;
    uint8_t md[16];
    md5_final(md, &c);
    return blv_fenwa_file_set(4, "old_fenwa2uncomp.bin", dest, md, kRegionAt, m.f2_size);
}

// Encodes the patched second layer with the target meta's parameters into separate memory buffers,
// then writes them out as one region. The part argument is both the input and the output
// partition.
int compress(const char *meta_file, const char *part) {
    blv_fenwa_meta m;
    if (!read_meta(meta_file, &m)) return -1;
    Params p{};
    memcpy(p.seed, m.f2_seed, sizeof p.seed);
    memcpy(p.slots, m.f2_slots, sizeof p.slots);
    memcpy(p.caps, m.f2_list_cap, sizeof p.caps);
    p.size = m.f2_size;
    // These sizes follow from the parameters alone, so the buffers can be allocated before a block
    // has been encoded.
    const uint64_t data_len = data_area_size(p), lists_len = lists_size(p);
    const uint64_t index_len = uint64_t(p.size / kBlock) * kEntry;
    const bool seeded = p.seed[0] | p.seed[1] | p.seed[2] | p.seed[3];
    PoolBuf data(data_len), index(index_len), lists(lists_len), trailer(kTrailer), chunk(kChunk);
    if (!seeded || p.size == 0 || p.size % kBlock != 0 || data.p == nullptr || index.p == nullptr ||
        (lists_len > 0 && lists.p == nullptr) || trailer.p == nullptr) {
        blv_printf("fenwa2 compress init failed\r\n");
        return -1;
    }
    if (chunk.p == nullptr) {
        blv_printf("malloc failed\r\n");
        return -1;
    }
    // Done before the encoder gets the buffer, so index bytes it does not set reach the partition
    // as 0xff.
    memset(index.p, 0xff, size_t(index_len));
    Encoder enc(p, data.p, index.p, lists.p, trailer.p);
    const blv_fenwa_file *uncomp = blv_fenwa_file_get(4);
    {
        Stream in(part, "r");
        if (in.f == nullptr || !region_fits(in.f, uncomp->position, p.size)) {
            blv_printf("open %s failed\r\n", part);
            return -1;
        }
        for (uint32_t at = 0; at < p.size; at += kChunk) {
            const uint32_t n = p.size - at < kChunk ? p.size - at : kChunk;
            // The whole input is consumed before the output is opened, because decompress placed
            // it at kRegionAt, where the result is written as well.
            if (partition_read_at(chunk.p, uncomp->position + at, n, in.f) != 0) return -1;
            for (uint32_t b = 0; b < n; b += kBlock) {
                const int err = enc.add(chunk.p + b);
                if (err != kOk) {
                    blv_printf("fenwa2 compress error %d\r\n", err);
                    return -1;
                }
            }
        }
    }
    // Must follow the last add and come before the buffers are written out.
    if (enc.finish() != kOk) {
        blv_printf("fenwa2 compress error %d\r\n", int(kListFull));
        return -1;
    }
    // The gap between the data area and the index, as the target places it.
    const int64_t gap = int64_t(m.f2_index_pos) - int64_t(m.f2_data_pos) - int64_t(m.f2_data_len);
    PoolBuf zeros(gap > 0 ? uint64_t(gap) : 0);
    if (gap > 0 && zeros.p == nullptr) {
        blv_printf("dummy buf malloc failed\r\n");
        return -1;
    }
    // The sum covers the pieces in the order they are written below: data, padding, index, lists,
    // trailer. A piece added to one place must be added to the other, since total is also the
    // registered size.
    const uint64_t total = data_len + uint64_t(gap > 0 ? gap : 0) + index_len + lists_len + kTrailer;
    Stream out(part, "a");
    if (!open_at(out, part, kRegionAt, total)) return -1;
    md5_context c;
    md5_init(&c);
    if (!write_all(out.f, data.p, uint32_t(data_len), &c) ||
        (gap > 0 && !write_all(out.f, zeros.p, uint32_t(gap), &c)) ||
        !write_all(out.f, index.p, uint32_t(index_len), &c) || !write_all(out.f, lists.p, uint32_t(lists_len), &c) ||
        !write_all(out.f, trailer.p, kTrailer, &c) || !out.close())
        return -1;
    uint8_t md[16];
    md5_final(md, &c);
    // overwrite_regions takes position and size from entry 5 when it copies the region into the
    // static image at the second offset word.
    return blv_fenwa_file_set(5, "fenwa2comp.bin", part, md, kRegionAt, uint32_t(total));
}

}  // namespace

// Takes the same arguments as fenwafota; for compress the source must be non-null but dest serves
// as both input and output.
extern "C" int fenwa2fota(const char *action, const char *meta, const char *source, const char *dest) {
    const bool de = action != nullptr && strcmp(action, "decompress") == 0;
    const bool co = action != nullptr && strcmp(action, "compress") == 0;
    if ((!de && !co) || meta == nullptr || source == nullptr || dest == nullptr) {
        blv_printf("fenwa2 unsupport action: %s\r\n", action ? action : "");
        blv_printf("usage: fenwa2fota (compress | decompress) metafile inputfile outputfile\r\n");
        return -1;
    }
    return de ? decompress(meta, source, dest) : compress(meta, dest);
}
