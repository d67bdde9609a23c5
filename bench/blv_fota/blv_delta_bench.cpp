// Delta upgrades over 4 MiB, each as a multiple of the baseline measured in
// the same run, copying the same 4 MiB from one partition to another through
// partition streams: applying a bsdiff patch (made by the bsdiff command)
// from "apps" into "apps_1" ("x_copy"), and decompressing a 4 MiB second-layer
// region from "zvdsp" into "zvdsp_1" ("x_copy"), and the same for a first-layer
// region of 4 MiB of streams.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "blv_delta.h"
#include "blv_fenwa.h"
#include "blv_fenwa2_codec.h"
#include "blv_fenwa_codec.h"
#include "blv_ffile.h"
#include "efs.h"
#include "efs_task_testing.h"
#include "fs_device_testing.h"
#include "ftl_testing.h"
#include "fw_env.h"
#include "fw_env_testing.h"
#include "md5.h"
#include "zvapi_fs.h"
#include "smoke_iterations.h"

// Builds its inputs in host memory: a patch from the bsdiff command, or a compressed region from a
// layer's Encoder with a blv_fenwa_meta record that says where the parts lie. Inside the device
// fixture, put_stream and put_file store them; each iteration then times the upgrade step and,
// with the benchmark's own clock paused, copy_4mib between the same two partitions. Both
// decompression benchmarks go through decompress_vs_copy and differ in the region, the record and
// the layer function they hand it.
extern "C" void blv_fota_pool_testing_forget(void);

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kBytes = 4u << 20;
constexpr uint32_t kPage = 2048;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A nonzero offset opens the stream in mode "a" and must be confirmed by ffseek's return value.
// The result is true only if all bytes were written and the close succeeded.
bool put_stream(const char *partition, const Bytes &b, long at = 0) {
    FFILE *f = ffopen(partition, at == 0 ? "w" : "a");
    bool ok = f != nullptr && (at == 0 || ffseek(f, at, 0) == at) && ffwrite(b.data(), 1, b.size(), f) == b.size();
    // ffclose stands first so that the stream is closed even after a failed step; with the
    // operands swapped, && would skip it.
    if (f != nullptr) ok = ffclose(f) == 0 && ok;
    return ok;
}

bool put_file(const char *path, const Bytes &b) {
    int32_t fd = -1;
    if (zvapi_FS_Open(path, ZVAPI_FS_O_WRONLY | ZVAPI_FS_O_CREAT | ZVAPI_FS_O_TRUNC, &fd) != 0) return false;
    size_t done = 0;
    while (done < b.size()) {
        int32_t w = 0;
        // A write may take fewer bytes than asked, so the loop continues from done. Stopping at
        // zero bytes keeps it from spinning forever, and the size comparison at the end then
        // returns false.
        if (zvapi_FS_Write(fd, b.data() + done, uint32_t(b.size() - done), &w) != 0 || w <= 0) break;
        done += size_t(w);
    }
    zvapi_FS_Close(fd);
    return done == b.size();
}

// The partition-to-partition copy of 4 MiB the results are measured against.
double copy_4mib(const char *from, const char *to) {
    Bytes piece(kPage);
    const auto t0 = std::chrono::steady_clock::now();
    FFILE *in = ffopen(from, "r"), *out = ffopen(to, "w");
    // 4 MiB / 2048 makes 2048 pieces. If either stream did not open, nothing is copied and only
    // the one that did open is closed.
    for (uint32_t at = 0; in && out && at < kBytes; at += kPage) {
        ffread(piece.data(), 1, kPage, in);
        ffwrite(piece.data(), 1, kPage, out);
    }
    if (in) ffclose(in);
    if (out) ffclose(out);
    return seconds_since(t0);
}

Bytes image_like(uint32_t seed) {
    Bytes b(kBytes);
    // Of every three 64-byte runs, the first varies quickly with the seed and the other two hold i
    // / 7, which repeats each value seven times. With seed 3, byte 3 is 3 * 3 + 0 = 9, while byte
    // 70 is 70 / 7 = 10.
    for (uint32_t i = 0; i < kBytes; ++i) b[i] = uint8_t((i / 64) % 3 ? i / 7 : i * seed + i / 4096);
    return b;
}

// bsdiff's patch of old into new with the old size inserted at 32.
Bytes bsdiff(const Bytes &old_image, const Bytes &new_image) {
    char dir[] = "/tmp/blv_delta_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) return {};
    const std::string d = dir;
    // The temporary ofstream is destroyed at the end of the statement, which flushes and closes
    // the file before the command reads it.
    std::ofstream(d + "/old", std::ios::binary).write(reinterpret_cast<const char *>(old_image.data()), kBytes);
    std::ofstream(d + "/new", std::ios::binary).write(reinterpret_cast<const char *>(new_image.data()), kBytes);
    Bytes p;
    if (system(("bsdiff " + d + "/old " + d + "/new " + d + "/patch").c_str()) == 0) {
        std::ifstream f(d + "/patch", std::ios::binary);
        p.assign(std::istreambuf_iterator<char>(f), {});
    }
    system(("rm -rf " + d).c_str());
    // Covers a failed command as well as a short file: the insertion below needs the 32 bytes of
    // the classic bsdiff header in front of it. The empty result makes the caller stop with "no
    // patch".
    if (p.size() < 32) return {};
    Bytes size(8, 0);
    // Lowest byte first: 4 MiB is 0x400000, so size[2] is 0x40 and the other seven bytes are 0.
    for (int i = 0; i < 8; ++i) size[i] = uint8_t(uint64_t(kBytes) >> (8 * i));
    p.insert(p.begin() + 32, size.begin(), size.end());
    return p;
}

// A part file of the given type: the record, padded, then its header page.
Bytes part_file(const void *record, uint32_t n, uint8_t type) {
    // The record must fit in one page, so n may be at most 2048; the bytes after it stay 0xff.
    Bytes data(kPage, 0xff);
    memcpy(data.data(), record, n);
    Bytes page(kPage, 0);
    memcpy(page.data(), "#BELVRA#", 8);
    const uint32_t len = kPage;
    memcpy(&page[8], &len, 4);
    page[13] = type;
    md5_context c;
    md5_init(&c);
    // The digest covers the whole padded page, in line with the length of 2048 stored at offset 8,
    // not just the n bytes of the record.
    md5_update(&c, data.data(), kPage);
    md5_final(&page[64], &c);
    data.insert(data.end(), page.begin(), page.end());
    return data;
}

void BM_BspatchPartitionToPartition4MiB(benchmark::State &state) {
    const Bytes old_image = image_like(3);
    Bytes new_image = image_like(3);
    // Only the 64 KiB from 1 MiB on differ between the two images, so the patch describes one
    // local change.
    for (uint32_t i = 1u << 20; i < (1u << 20) + 65536; ++i) new_image[i] ^= 0x5A;
    const Bytes patch = bsdiff(old_image, new_image);
    fs_device_testing::run({}, [&](fs_device_testing::Fixture &) {
        if (!efs_task_testing::start()) return state.SkipWithError("no file system");
        efs_mkdir("/belvra_cfg", 0755);
        efs_mkdir("/belvra_fw", 0755);
        if (patch.empty() || !put_stream("apps0", old_image) || !put_file("/belvra_fw/patch", patch))
            return state.SkipWithError("no patch");
        double patch_s = 0, base_s = 0;
        for (auto _ : state) {
            const auto t0 = std::chrono::steady_clock::now();
            const int rc = bspatch("apps0", 0, const_cast<char *>("apps1"), 0, "/belvra_fw/patch", BSPATCH_TO_PARTITION);
            patch_s += seconds_since(t0);
            if (rc != 0) {
                state.SkipWithError("patch failed");
                break;
            }
            state.PauseTiming();
            // The copy overwrites the partition that was just patched and leaves the old image in
            // apps0 for the next iteration.
            base_s += copy_4mib("apps0", "apps1");
            state.ResumeTiming();
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
        state.counters["x_copy"] = base_s > 0 ? patch_s / base_s : 0;
        ftl_testing::forget();
    });
}
BENCHMARK(BM_BspatchPartitionToPartition4MiB)->Iterations(zv_bench::iterations(2))->Unit(benchmark::kMillisecond);

// A compressed region (source, from the start of "zvdsp") decompressed by
// a layer's command into "zvdsp_1", against copying 4 MiB between them.
void decompress_vs_copy(benchmark::State &state, const Bytes &source, const blv_fenwa_meta &m,
                        int (*layer)(const char *, const char *, const char *, const char *)) {
    fs_device_testing::run({}, [&](fs_device_testing::Fixture &) {
        if (!efs_task_testing::start()) return state.SkipWithError("no file system");
        efs_mkdir("/belvra_cfg", 0755);
        efs_mkdir("/belvra_fw", 0755);
        if (!put_stream("modem0", source) || !put_file("/belvra_fw/delta_modem_old_meta", part_file(&m, sizeof m, 17)))
            return state.SkipWithError("no region");
        double decode_s = 0, base_s = 0;
        for (auto _ : state) {
            // Called before each decompression and ahead of t0, so its cost stays out of decode_s.
            blv_fenwa_file_init();
            const auto t0 = std::chrono::steady_clock::now();
            const int rc = layer("decompress", "/belvra_fw/delta_modem_old_meta", "modem0", "modem1");
            decode_s += seconds_since(t0);
            if (rc != 0) {
                state.SkipWithError("decompress failed");
                break;
            }
            state.PauseTiming();
            base_s += copy_4mib("modem0", "modem1");
            state.ResumeTiming();
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
        state.counters["x_copy"] = base_s > 0 ? decode_s / base_s : 0;
        blv_fota_pool_testing_forget();
        ftl_testing::forget();
    });
}

void BM_Fenwa2Decompress4MiB(benchmark::State &state) {
    using namespace blv_fota::fenwa2;
    const uint32_t blocks = kBytes / kBlock;
    Params p{};
    const uint32_t seed[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    memcpy(p.seed, seed, sizeof seed);
    p.slots[0] = blocks, p.slots[1] = blocks, p.slots[2] = blocks / 4, p.slots[3] = blocks / 4;
    for (uint32_t &c : p.caps) c = blocks;
    p.size = kBytes;
    Bytes region = image_like(5);
    // p has to be complete by here, because the sizes of the data area and the lists are computed
    // from it.
    Bytes data(data_area_size(p)), index(size_t(blocks) * kEntry, 0xff), lists(lists_size(p)), trailer(64);
    // The encoder gets raw pointers into these four vectors, so they must keep their storage until
    // finish has run.
    Encoder e(p, data.data(), index.data(), lists.data(), trailer.data());
    for (uint32_t b = 0; b < blocks; ++b) e.add(region.data() + size_t(b) * kBlock);
    e.finish();
    blv_fenwa_meta m{};
    // Positions are offsets from the start of the source: zeros fill the first 1 MiB, the data
    // area follows, then the index directly behind it. The lists and the trailer are not copied
    // into the source.
    m.f2_data_pos = 0x100000;
    m.f2_data_len = uint32_t(data.size());
    m.f2_index_pos = m.f2_data_pos + m.f2_data_len;
    m.f2_index_len = uint32_t(index.size());
    m.f2_size = kBytes;
    // Must equal p.seed, the seed the region was encoded with.
    memcpy(m.f2_seed, seed, sizeof seed);
    Bytes source(m.f2_index_pos + m.f2_index_len, 0);
    memcpy(&source[m.f2_data_pos], data.data(), data.size());
    memcpy(&source[m.f2_index_pos], index.data(), index.size());
    decompress_vs_copy(state, source, m, fenwa2fota);
}
BENCHMARK(BM_Fenwa2Decompress4MiB)->Iterations(zv_bench::iterations(2))->Unit(benchmark::kMillisecond);

// A first-layer region of 4 MiB of streams (high and low together), words
// mostly from the dictionaries, some raw, decompressed from "zvdsp" into
// "zvdsp_1" ("x_copy").
void BM_Fenwa1Decompress4MiB(benchmark::State &state) {
    using namespace blv_fota::fenwa1;
    // low_size is whatever the high stream leaves over, so the two sizes add up to exactly 4 MiB.
    const uint32_t pairs = 21846, high_size = pairs * kPair, low_size = kBytes - high_size;
    Bytes dict(kDictBytes);
    for (uint32_t i = 0; i < kDictBytes; i += 4) {
        // The product wraps modulo 2^32 and the shift keeps its top 17 bits. Word 0 is 0; at i = 4
        // the product wraps to 2027808452, which gives 61883.
        const uint32_t w = (i * 2654435761u) >> 15;
        memcpy(&dict[i], &w, 4);
    }
    // Words: a table entry with its squeezed bits in place, every ninth raw.
    Bytes streams(size_t(pairs) * (kPair + kLine), 0);
    for (uint32_t i = 0, x = 7; i < streams.size(); i += 4) {
        x = x * 1103515245u + 12345u;
        // t picks one of three tables lying end to end in dict, and e a word within that table.
        const uint32_t t = (x >> 8) % 3, e = (x >> 12) % kTableWords;
        uint32_t w = 0;
        memcpy(&w, &dict[4 * (t * kTableWords + e)], 4);
        uint64_t v = w;
        for (uint32_t k = 0; k < kSqueeze[t].count; ++k) {
            const uint32_t p = kSqueeze[t].pos[k];
            // Opens a one-bit gap at p: the bits below stay, the rest move up by one, and a bit of
            // x fills the gap. With v = 1011 in binary, p = 2 and a 0 bit, the result is 10011. An
            // inserted bit keeps its place only while later positions are higher.
            v = (v & ((uint64_t(1) << p) - 1)) | uint64_t((x >> (k % 8)) & 1) << p | (v >> p) << (p + 1);
        }
        // Words 0, 9, 18 and so on take the generator's value unchanged; the others are cut back
        // to 32 bits after the insertions in 64.
        w = (i / 4) % 9 == 0 ? x : uint32_t(v);
        memcpy(&streams[i], &w, 4);
    }
    // The high parts of all pairs come first in the buffer and the low parts follow, so pair k is
    // found by its own stride in each half.
    const uint8_t *high = streams.data(), *low = streams.data() + size_t(pairs) * kPair;
    Bytes scratch(Encoder::scratch_bytes(pairs)), words(4 * kMaxHighWords), section(size_t(pairs) * kPair),
        area(size_t(pairs) * kLine);
    Encoder e(dict.data(), scratch.data(), pairs, words.data(), kMaxHighWords);
    for (uint32_t k = 0; k < pairs; ++k)
        e.add_pair(high + size_t(k) * kPair, low + size_t(k) * kLine, section.data() + size_t(k) * kPair);
    uint32_t region1 = 0, used = 0;
    // finish fills area up to its given size and reports two lengths: region1 for the first
    // overflow region and used for both together.
    if (e.finish(section.data(), area.data(), uint32_t(area.size()), &region1, &used) != kOk)
        return state.SkipWithError("no region");
    blv_fenwa_meta m{};
    // The parts lie back to back. With region1 = 300 and used = 500, the first overflow takes 300
    // bytes after the pairs, the second the next 200, and the high words start 500 bytes after the
    // pairs, at four bytes each.
    m.pairs_pos = 0, m.pairs_len = uint32_t(section.size());
    m.ovf1_pos = m.pairs_len, m.ovf1_len = region1;
    m.ovf2_pos = m.ovf1_pos + region1, m.ovf2_len = used - region1;
    m.high_ovf_pos = m.ovf1_pos + used, m.high_ovf_len = 4 * e.high_words();
    m.dict_pos = m.high_ovf_pos + m.high_ovf_len, m.dict_len = kDictBytes;
    m.last_pos = m.dict_pos + kDictBytes;
    m.high_size = high_size, m.low_size = low_size;
    // The parts must be appended in the order of the positions above; the finished source is then
    // exactly m.last_pos bytes long.
    Bytes source = section;
    source.insert(source.end(), area.begin(), area.begin() + used);
    source.insert(source.end(), words.begin(), words.begin() + m.high_ovf_len);
    source.insert(source.end(), dict.begin(), dict.end());
    decompress_vs_copy(state, source, m, fenwafota);
}
BENCHMARK(BM_Fenwa1Decompress4MiB)->Iterations(zv_bench::iterations(2))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
