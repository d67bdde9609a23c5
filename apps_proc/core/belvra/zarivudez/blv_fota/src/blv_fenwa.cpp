// fenwafota: the first layer's region of the modem static image
// decompressed into its three components (high stream, low stream,
// dictionaries) in the inactive slot's scratch area, and compressed again
// from there into the target image's layout.
#include <string.h>

#include <algorithm>

#include "blv_fenwa.h"
#include "blv_fenwa_codec.h"
#include "blv_fenwa_io.h"

namespace {

using namespace blv_fota::fenwa1;
using namespace blv_fota::fenwa_io;

constexpr uint32_t kOutChunk = 8192;     // output bytes per step
constexpr uint32_t kPairsPerStep = 128;  // 16384 high and 8192 low bytes

// The section [pos, pos + len) lies in [from, to).
bool inside(uint32_t pos, uint32_t len, uint64_t from, uint64_t to) {
    return pos >= from && uint64_t(pos) + len <= to;
}

// The meta record's first-layer fields agree with each other: whole pairs,
// three whole tables, streams the pairs can carry.
bool meta_sound(const blv_fenwa_meta &m) {
    // high_size may reach pairs_len and low_size half of it, so rounding either up to whole lines
    // or pairs still stays inside the pairs section when decompress reads it.
    return m.pairs_len > 0 && m.pairs_len % kPair == 0 && m.dict_len == kDictBytes && m.high_size <= m.pairs_len &&
           m.low_size <= m.pairs_len / 2 && m.high_ovf_len % 4 == 0 &&
           uint64_t(m.ovf1_len) + m.ovf2_len < kNoPointer;
}

// The region from the line pairs to the end of the last section, and every
// section inside it.
uint64_t region_len(const blv_fenwa_meta &m) {
    // With pairs_pos 0x1000, last_pos 0x9000 and last_len 0x200 the end is 0x9200 and the result
    // 0x8200. A result of 0 stands for an invalid layout, which compress treats as a failure.
    const uint64_t end = uint64_t(m.last_pos) + m.last_len;
    if (end <= m.pairs_pos) return 0;
    const uint32_t secs[][2] = {{m.pairs_pos, m.pairs_len}, {m.ovf1_pos, m.ovf1_len}, {m.ovf2_pos, m.ovf2_len},
                                {m.high_ovf_pos, m.high_ovf_len}, {m.dict_pos, m.dict_len}};
    for (const auto &s : secs)
        if (!inside(s[0], s[1], m.pairs_pos, end)) return 0;
    return end - m.pairs_pos;
}

// Closes the running digest and records the component with it; patch_one later compares that
// digest with the patch's base. The caller must have closed its output without error first.
bool register_component(uint32_t id, const char *name, const char *dest, md5_context *c, uint32_t size) {
    uint8_t md[16];
    md5_final(md, c);
    const blv_fenwa_file *f = blv_fenwa_file_get(id);
    if (blv_fenwa_file_set(id, name, dest, md, 0, size) != 0) return false;
    // Component 2 needs no check here because its size is fixed at kDictBytes.
    if (id < 2 && blv_fenwa_size_fits(f->position, size, blv_fenwa_file_get(id + 1)->position) != 0) {
        blv_printf("fenwa size overhead\r\n");
        return false;
    }
    return true;
}

// Loads the dictionaries and overflow sections whole, then walks the line pairs twice in chunks,
// once for the high stream and once for the low one. The dictionaries are copied last. Each
// component is registered after its own output is complete, so an error midway leaves the later
// entries unregistered.
int decompress(const char *meta_file, const char *source, const char *dest) {
    blv_fenwa_meta m;
    if (!read_meta(meta_file, &m)) return -1;
    if (!meta_sound(m)) {
        blv_printf("fenwa1 meta record is not valid\r\n");
        return -1;
    }
    Stream in(source, "r");
    if (in.f == nullptr) {
        blv_printf("open %s failed\r\n", source);
        return -1;
    }
    const uint64_t area_len = uint64_t(m.ovf1_len) + m.ovf2_len;
    PoolBuf dict(kDictBytes), words(m.high_ovf_len), area(area_len), lines(2 * kOutChunk), out(kOutChunk);
    // The overflow sections may be empty, and for a length of 0 a null buffer is accepted; the
    // other buffers are required.
    if (dict.p == nullptr || (m.high_ovf_len > 0 && words.p == nullptr) || (area_len > 0 && area.p == nullptr) ||
        lines.p == nullptr || out.p == nullptr)
        return -1;
    const uint32_t secs[][2] = {{m.dict_pos, m.dict_len}, {m.high_ovf_pos, m.high_ovf_len}, {m.ovf1_pos, m.ovf1_len},
                                {m.ovf2_pos, m.ovf2_len}, {m.pairs_pos, m.pairs_len}};
    // All five sections are checked against the source before the first read, so a bad range is
    // found before dest is touched.
    for (const auto &s : secs)
        if (!region_fits(in.f, s[0], s[1])) {
            blv_printf("FileRead error: requested %d B, returned %d B\r\n", int(s[1]), 0);
            return -1;
        }
    // The second overflow section is placed straight behind the first in area, so that the low
    // stream decoder sees one continuous block.
    if (partition_read_at(dict.p, m.dict_pos, kDictBytes, in.f) != 0 ||
        (m.high_ovf_len > 0 && partition_read_at(words.p, m.high_ovf_pos, m.high_ovf_len, in.f) != 0) ||
        (m.ovf1_len > 0 && partition_read_at(area.p, m.ovf1_pos, m.ovf1_len, in.f) != 0) ||
        (m.ovf2_len > 0 && partition_read_at(area.p + m.ovf1_len, m.ovf2_pos, m.ovf2_len, in.f) != 0))
        return -1;

    const blv_fenwa_file *files[3] = {blv_fenwa_file_get(0), blv_fenwa_file_get(1), blv_fenwa_file_get(2)};
    // High stream: line i of the pairs is block i.
    {
        Stream o(dest, "a");
        if (!open_at(o, dest, files[0]->position, m.high_size)) return -1;
        md5_context c;
        md5_init(&c);
        for (uint32_t at = 0; at < m.high_size; at += kOutChunk) {
            // Decoding works on whole lines, so the read is rounded up while just n bytes are
            // written. With 64-byte lines and a high_size of 8300, the second step has n 108 and
            // lined 128: two lines are decoded and 108 bytes kept.
            const uint32_t n = std::min(kOutChunk, m.high_size - at), lined = (n + kLine - 1) / kLine * kLine;
            if (partition_read_at(lines.p, uint64_t(m.pairs_pos) + at, lined, in.f) != 0) return -1;
            for (uint32_t b = 0; b < lined; b += kLine) {
                const int err = decode_high(lines.p + b, dict.p, words.p, m.high_ovf_len, out.p + b);
                if (err != kOk) {
                    blv_printf("fenwa1 decompress error %d at line %u\r\n", err, unsigned((at + b) / kLine));
                    return -1;
                }
            }
            if (!write_all(o.f, out.p, n, &c)) return -1;
        }
        if (!o.close() || !register_component(0, "old_high.bin", dest, &c, m.high_size)) return -1;
    }
    // Low stream: pair k gives block k.
    {
        Stream o(dest, "a");
        if (!open_at(o, dest, files[1]->position, m.low_size)) return -1;
        md5_context c;
        md5_init(&c);
        // The third value is the length of the first overflow section in lines, which marks where
        // the second one begins inside the joined area.
        const Area a{area.p, uint32_t(area_len), m.ovf1_len / kLine};
        for (uint32_t at = 0; at < m.low_size; at += kOutChunk / 2) {
            const uint32_t n = std::min(kOutChunk / 2, m.low_size - at), pairs = (n + kLine - 1) / kLine;
            // A pair is two lines long and yields one line of output, hence the doubled offset:
            // output byte 4096 comes from pairs_pos + 8192.
            if (partition_read_at(lines.p, uint64_t(m.pairs_pos) + uint64_t(at) * 2, pairs * kPair, in.f) != 0)
                return -1;
            for (uint32_t k = 0; k < pairs; ++k) {
                const int err = decode_low(lines.p + size_t(k) * kPair, dict.p, a, out.p + size_t(k) * kLine);
                if (err != kOk) {
                    // Adding at / kLine turns the index within the chunk into the pair's number in
                    // the whole section.
                    blv_printf("fenwa1 decompress error %d at pair %u\r\n", err, unsigned(at / kLine + k));
                    return -1;
                }
            }
            if (!write_all(o.f, out.p, n, &c)) return -1;
        }
        if (!o.close() || !register_component(1, "old_low.bin", dest, &c, m.low_size)) return -1;
    }
    // The dictionaries as they are.
    Stream o(dest, "a");
    if (!open_at(o, dest, files[2]->position, kDictBytes)) return -1;
    md5_context c;
    md5_init(&c);
    if (!write_all(o.f, dict.p, kDictBytes, &c) || !o.close()) return -1;
    return register_component(2, "old_dict.bin", dest, &c, kDictBytes) ? 0 : -1;
}

// Reads a component in steps: bytes past its size are zeros.
struct Input {
    Stream s;
    uint64_t pos, size, at = 0;
    Input(const char *part, const blv_fenwa_file *f) : s(part, "r"), pos(f->position), size(f->size) {}
    // With a size of 20000 and steps of 16384, the first call reads a full step, the second reads
    // 3616 bytes and leaves 12768 zeros, and a third reads nothing and still succeeds.
    bool next(uint8_t *buf, uint32_t n) {
        memset(buf, 0, n);
        const uint64_t have = at < size ? std::min<uint64_t>(n, size - at) : 0;
        at += n;
        return have == 0 || partition_read_at(buf, int64_t(pos + at - n), uint32_t(have), s.f) == 0;
    }
};

// Rebuilds the first layer's region in memory exactly as the target meta lays it out, each section
// at its position minus pairs_pos. Input and output share the partition part, so the region is
// written after the components have been read completely.
int compress(const char *meta_file, const char *part) {
    blv_fenwa_meta m;
    if (!read_meta(meta_file, &m)) return -1;
    const uint64_t len = meta_sound(m) ? region_len(m) : 0;
    const uint32_t pairs = m.pairs_len / kPair;
    PoolBuf region(len), scratch(Encoder::scratch_bytes(pairs)), high(kPairsPerStep * kPair),
        low(kPairsPerStep * kLine);
    // Encoder::finish gets the two overflow sections as a single run starting at ovf1_pos, which
    // works if the second begins exactly where the first ends.
    const bool adjacent = uint64_t(m.ovf1_pos) + m.ovf1_len == m.ovf2_pos;
    if (len == 0 || !adjacent || region.p == nullptr || scratch.p == nullptr || high.p == nullptr ||
        low.p == nullptr) {
        blv_printf("Failed to initialize FENWA compressor...\r\n");
        return -1;
    }
    const blv_fenwa_file *f0 = blv_fenwa_file_get(0), *f1 = blv_fenwa_file_get(1), *f2 = blv_fenwa_file_get(2);
    // The sizes come from the component table, so this tests the patched components against the
    // pairs the target has room for.
    if (f0->size > m.pairs_len || f1->size > m.pairs_len / 2) {
        blv_printf("Failed to initialize FENWA compressor...\r\n");
        return -1;
    }
    // The dictionaries are loaded straight into their final place in the region. This has to
    // happen before the encoder is built, since it is given this pointer.
    uint8_t *dict = region.p + (m.dict_pos - m.pairs_pos);
    {
        Stream d(part, "r");
        if (d.f == nullptr || !region_fits(d.f, f2->position, kDictBytes) ||
            partition_read_at(dict, f2->position, kDictBytes, d.f) != 0) {
            blv_printf("Error: open %s failed\r\n", part);
            return -1;
        }
    }
    Input hi(part, f0), lo(part, f1);
    if (hi.s.f == nullptr || lo.s.f == nullptr) {
        blv_printf("Error: open %s failed\r\n", part);
        return -1;
    }
    if (!region_fits(hi.s.f, f0->position, f0->size) || !region_fits(lo.s.f, f1->position, f1->size)) {
        blv_printf("fenwa_compress_core failed...\r\n");
        return -1;
    }
    Encoder enc(dict, scratch.p, pairs, region.p + (m.high_ovf_pos - m.pairs_pos), m.high_ovf_len / 4);
    for (uint32_t k = 0; k < pairs; k += kPairsPerStep) {
        const uint32_t n = std::min(kPairsPerStep, pairs - k);
        // Both streams advance by the same number of pairs, so pair k is formed from matching
        // places in each. A stream shorter than its share of the pairs is filled up with zeros.
        if (!hi.next(high.p, n * kPair) || !lo.next(low.p, n * kLine)) {
            blv_printf("fenwa_compress_core failed...\r\n");
            return -1;
        }
        for (uint32_t i = 0; i < n; ++i) {
            const int err = enc.add_pair(high.p + size_t(i) * kPair, low.p + size_t(i) * kLine,
                                         region.p + size_t(k + i) * kPair);
            if (err != kOk) {
                blv_printf("fenwa1 compress error %d\r\n", err);
                return -1;
            }
        }
    }
    uint32_t region1 = 0, used = 0;
    const int err = enc.finish(region.p, region.p + (m.ovf1_pos - m.pairs_pos), m.ovf1_len + m.ovf2_len, &region1,
                               &used);
    // A total that fits is not enough: the part belonging to the first section must also stay
    // within ovf1_len, or it would reach into the second.
    if (err != kOk || region1 > m.ovf1_len) {
        blv_printf("fenwa1 compress error %d\r\n", err != kOk ? err : int(kAreaFull));
        return -1;
    }
    const blv_fenwa_file *f3 = blv_fenwa_file_get(3);
    // The region has to end before entry 4, the place of the uncompressed second layer.
    if (blv_fenwa_size_fits(f3->position, uint32_t(len), blv_fenwa_file_get(4)->position) != 0) {
        blv_printf("fenwa size overhead\r\n");
        return -1;
    }
    Stream out(part, "a");
    if (!open_at(out, part, f3->position, len)) return -1;
    md5_context c;
    md5_init(&c);
    if (!write_all(out.f, region.p, uint32_t(len), &c) || !out.close()) return -1;
    uint8_t md[16];
    md5_final(md, &c);
    // overwrite_regions reads entry 3 back and puts it into the static image at the first offset
    // word.
    return blv_fenwa_file_set(3, "fenwa1comp.bin", part, md, 0, uint32_t(len));
}

}  // namespace

// Dispatches on the action word and refuses null arguments. Compress reads and writes dest; source
// must still be given but is not used there.
extern "C" int fenwafota(const char *action, const char *meta, const char *source, const char *dest) {
    const bool de = action != nullptr && strcmp(action, "decompress") == 0;
    const bool co = action != nullptr && strcmp(action, "compress") == 0;
    if ((!de && !co) || meta == nullptr || source == nullptr || dest == nullptr) {
        blv_printf("fenwa1 unsupport action: %s\r\n", action ? action : "");
        blv_printf("usage: fenwafota (compress | decompress) metafile inputfile outputfile\r\n");
        return -1;
    }
    return de ? decompress(meta, source, dest) : compress(meta, dest);
}
