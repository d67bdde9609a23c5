// The factory image: the reader's stream out of a running file system, the
// loader's adoption of an image written raw onto an erased partition, and
// the images it refuses.
#include <gtest/gtest.h>

#include <map>
#include <new>

#include "byteorder.h"
#include "fs_efs2_test_util.h"
#include "fs_factory_reader.h"
#include "fs_pm.h"
#include "zv_power_cut.h"

using namespace efs2_testing;
using fs_device_testing::Fixture;

namespace {

// Bytes per page, pages per block, and the bytes one raw_read call delivers; four chunks make a
// page.
constexpr uint32_t P = 2048, kPpb = 64, kChunk = FS_FACTORY_CHUNK;

struct Tree {
    std::map<Bytes, Bytes> files;
    std::vector<Bytes> dirs;
};

// The sizes run from 5 bytes to 256 KiB, and one name has 200 bytes, too long for a short key.
// Parents come before children in dirs because fill creates them in that order.
Tree sample() {
    Tree t;
    t.dirs = {"d", "d/e", "d/e/f"};
    t.files["top"] = "hello";
    t.files["d/small"] = pattern(300, 2);
    t.files["d/e/big"] = pattern(100 * 1024, 3);
    t.files["d/e/bigger"] = pattern(256 * 1024, 5);
    t.files["d/e/f/" + Bytes(200, 'n')] = pattern(5000, 4);
    return t;
}

void fill(Fs &fs, const Tree &t) {
    for (const Bytes &d : t.dirs) {
        const size_t slash = d.rfind('/');
        // walk returns a reference, while fs.root is only borrowed from the mount. The comma
        // expression takes an extra one, so that the Ref's release balances in both cases.
        Ref parent(slash == Bytes::npos ? (vnode_ref(fs.root), fs.root) : walk(fs.root, d.substr(0, slash)));
        ASSERT_EQ(mkdir(parent.v, slash == Bytes::npos ? d : d.substr(slash + 1)), 0) << d;
    }
    for (const auto &[path, data] : t.files) {
        const size_t slash = path.rfind('/');
        Ref parent(slash == Bytes::npos ? (vnode_ref(fs.root), fs.root) : walk(fs.root, path.substr(0, slash)));
        Ref f(create(parent.v, slash == Bytes::npos ? path : path.substr(slash + 1)));
        ASSERT_TRUE(f) << path;
        ASSERT_EQ(write_all(f.v, 0, data), int64_t(data.size())) << path;
    }
}

// Checks that everything in the tree is there, but not that nothing else is; callers needing that
// also compare the length of a listing.
void expect_tree(Fs &fs, const Tree &t) {
    for (const Bytes &d : t.dirs) {
        Ref v(walk(fs.root, d));
        ASSERT_TRUE(v) << d;
        // The mask keeps the file type bits of the mode, and 0040000 is the type of a directory.
        EXPECT_EQ(stat_of(v.v).st_mode & 0170000, 0040000u) << d;
    }
    for (const auto &[path, data] : t.files) {
        Ref v(walk(fs.root, path));
        ASSERT_TRUE(v) << path;
        EXPECT_EQ(read_all(v.v, 0, data.size() + 1), data) << path;
    }
}

// The image of the mounted file system, chunk by chunk.
std::vector<Bytes> stream(Fs &fs) {
    std::vector<Bytes> chunks;
    // The request carries the reader's position between calls; zeroed, it starts at the header, so
    // each call of this function yields a whole image.
    fs_factory_request r = {};
    char chunk[kChunk];
    for (;;) {
        EXPECT_EQ(fs.root->ops->raw_read(fs.root, &r, chunk), 0);
        // The reader signals the end by returning to its header state. What that last call left in
        // the buffer is not part of the image and is dropped.
        if (r.state == FS_FACTORY_HEADER) break;
        chunks.emplace_back(chunk, sizeof chunk);
        // A bound for a reader that never reaches its end, so the test fails on the count instead
        // of hanging.
        if (chunks.size() > 1000000) break;
    }
    return chunks;
}

Bytes joined(const std::vector<Bytes> &chunks) {
    Bytes all;
    for (const Bytes &c : chunks) all += c;
    return all;
}

// One page buffer on a 128-byte boundary. The release has to name the same alignment as the
// allocation.
struct Aligned {
    uint8_t *p;
    Aligned() : p(static_cast<uint8_t *>(::operator new(P, std::align_val_t(128)))) {}
    ~Aligned() { ::operator delete(p, std::align_val_t(128)); }
};

// The image written raw into the partition, page after page, skipping the
// bad blocks; bad: blocks marked bad first.
void write_raw(const Bytes &image, const std::vector<uint32_t> &bad) {
    fs_device_t dev = fs_device_open(FS_DEVICE_KIND_NAND, 0);
    ASSERT_NE(dev, nullptr);
    // Marked before the first write, so the loop below finds these blocks bad and steps over them.
    for (uint32_t b : bad) ASSERT_EQ(fs_device_mark_block_bad(dev, b), 0);
    Aligned buf;
    uint32_t page = 0;
    // at counts through the image and page through the flash, and they part by 64 pages at each
    // bad block: with block 1 bad, image page 64 lands on flash page 128. The image must be a
    // whole number of pages, since each turn copies a full one.
    for (size_t at = 0; at < image.size(); at += P, ++page) {
        while (page % kPpb == 0 && fs_device_bad_block_check(dev, page / kPpb) == FS_DEVICE_BAD_BLOCK) page += kPpb;
        memcpy(buf.p, image.data() + at, P);
        ASSERT_EQ(fs_device_write_page(dev, page, buf.p, 0), 0);
    }
    fs_device_close(dev);
}

TEST(FactoryImage, TheReaderEmitsTheHeaderThreeZeroChunksThenFourChunksPerUsedPage) {
    fs_device_testing::run({}, [](Fixture &) {
        Fs fs;
        fill(fs, sample());
        fs_buffer *b = &fs_buffer_object;
        const uint32_t total = b->ops->get_special(b, FS_SPECIAL_TOTAL);
        std::vector<uint32_t> used;
        // Logical page 0 is left out here, and the chunk count below confirms that the reader does
        // not emit it.
        for (uint32_t l = 1; l < total; ++l)
            if (!fs_buffer_page_is_free(b, l)) used.push_back(l);
        const std::vector<Bytes> chunks = stream(fs);
        // One page's worth of chunks for the header and its zeros, then four per used page: 10
        // used pages would make 44 chunks.
        ASSERT_EQ(chunks.size(), 4 + 4 * used.size());
        const auto *h = reinterpret_cast<const uint8_t *>(chunks[0].data());
        EXPECT_EQ(le32_get(h + FS_FACTORY_OFF_MAGIC1), FS_FACTORY_MAGIC1);
        EXPECT_EQ(le32_get(h + FS_FACTORY_OFF_MAGIC2), FS_FACTORY_MAGIC2);
        EXPECT_EQ(le16_get(h + FS_FACTORY_OFF_VERSION), 4u);
        EXPECT_EQ(le16_get(h + FS_FACTORY_OFF_SUPER_VERSION), 45u);
        EXPECT_EQ(le32_get(h + FS_FACTORY_OFF_PPB), kPpb);
        EXPECT_EQ(le32_get(h + FS_FACTORY_OFF_PAGE_SIZE), P);
        EXPECT_EQ(le32_get(h + FS_FACTORY_OFF_BLOCKS), 64u);
        EXPECT_EQ(le32_get(h + FS_FACTORY_OFF_TOTAL), total);
        for (uint32_t i = 0; i < FS_FACTORY_SPECIALS; ++i)
            EXPECT_EQ(le32_get(h + FS_FACTORY_OFF_SPECIALS + 4 * i), b->ops->get_special(b, i)) << i;
        // Whatever follows the last special in the header chunk must be zero, so stray buffer
        // contents cannot slip into an image.
        for (size_t at = FS_FACTORY_OFF_SPECIALS + 4 * FS_FACTORY_SPECIALS; at < kChunk; ++at) EXPECT_EQ(h[at], 0) << at;
        for (int i = 1; i < 4; ++i) EXPECT_EQ(chunks[i], Bytes(kChunk, '\0')) << i;
        // Every used page in ascending order, as the page manager holds it.
        Aligned page;
        for (size_t i = 0; i < used.size(); ++i) {
            fs_pm_object.ops->read(&fs_pm_object, used[i], page.p);
            const Bytes want(reinterpret_cast<const char *>(page.p), P);
            // The first used page is in chunks 4 to 7, the second in 8 to 11, and so on.
            EXPECT_EQ(chunks[4 + 4 * i] + chunks[5 + 4 * i] + chunks[6 + 4 * i] + chunks[7 + 4 * i], want) << used[i];
        }
        // A second stream starts over from the header.
        EXPECT_EQ(stream(fs).size(), chunks.size());
    });
}

TEST(FactoryImage, AnUnknownReaderStateIsRefused) {
    fs_device_testing::run({}, [](Fixture &) {
        Fs fs;
        fs_factory_request r = {};
        r.state = 7;
        char chunk[kChunk];
        EXPECT_EQ(fs.root->ops->raw_read(fs.root, &r, chunk), -5);
    });
}

// Four fixtures in turn: the first fills a partition and streams its image, the second writes that
// image raw to another flash, the third mounts it and checks the adoption down to the page tables,
// and the fourth mounts again to see that the result lasts.
TEST(FactoryImage, AnImageOfAWrittenRawIntoAnErasedBWithABadBlockIsAdoptedAtBsFirstMount) {
    const Tree t = sample();
    Bytes image;
    uint32_t free_a = 0, total = 0;
    fs_device_testing::run({}, [&](Fixture &) {
        Fs fs;
        fill(fs, t);
        free_a = free_pages(fs.root);
        total = fs_buffer_object.ops->get_special(&fs_buffer_object, FS_SPECIAL_TOTAL);
        image = joined(stream(fs));
    });
    ASSERT_GT(image.size() / P, 2 * kPpb);   // the bad block lies inside the image
    zv_test::FlashImage b;
    // Block 1 is pages 64 to 127, so the image fills block 0 and goes on at page 128.
    fs_device_testing::run(fs_device_testing::on(b.path()), [&](Fixture &) { write_raw(image, {1}); });
    fs_device_testing::run(fs_device_testing::on(b.path()), [&](Fixture &) {
        Fs fs;
        ASSERT_EQ(fs.mounted, 0);
        // Tells adoption from formatting: a mount that had formatted the partition would leave
        // this set.
        EXPECT_FALSE(fs_pm_object.fresh);
        expect_tree(fs, t);
        EXPECT_EQ(list(fs.root).size(), 4u);   // ".", "..", "d", "top"
        EXPECT_EQ(free_pages(fs.root), free_a);
        // The page manager's own view: every used logical page maps to the
        // image page it came from, and back.
        fs_pm *pm = &fs_pm_object;
        fs_ptable *pt = &pm->ptable;
        Aligned page;
        // Image page 0 is the header with its zero chunks, so the used logical pages start at
        // image page 1.
        uint32_t image_page = 1;
        // The first used page in the image is read as a bitmap with one bit per logical page,
        // where a set bit means free.
        const uint8_t *bitmap = reinterpret_cast<const uint8_t *>(image.data()) + P;
        for (uint32_t l = 1; l < total; ++l) {
            // Logical page 37 is bit 5 of the second 32-bit word. Free pages have no copy in the
            // image, so image_page must not advance for them.
            if ((le32_get(bitmap + 4 * (l / 32)) >> (l % 32) & 1u) != 0) continue;
            const int32_t phys = pt->ops->get_forward(pt, l);
            ASSERT_GE(phys, 0) << l;
            EXPECT_NE(uint32_t(phys) / kPpb, 1u) << l;   // not in the bad block
            uint32_t group = 99;
            EXPECT_EQ(pt->ops->get_reverse(pt, uint32_t(phys), &group), int32_t(l)) << l;
            pm->ops->read(pm, l, page.p);
            EXPECT_EQ(Bytes(reinterpret_cast<const char *>(page.p), P), image.substr(size_t(image_page) * P, P)) << l;
            ++image_page;
        }
        // Every image page was claimed by a used logical page, with none left over and none short.
        EXPECT_EQ(size_t(image_page) * P, image.size());
        // It goes on as any file system: a change, kept.
        Ref f(create(fs.root, "after"));
        ASSERT_EQ(write_all(f.v, 0, pattern(9000, 9)), 9000);
    });
    // The second mount starts from the superblock the first wrote.
    fs_device_testing::run(fs_device_testing::on(b.path()), [&](Fixture &) {
        Fs fs;
        ASSERT_EQ(fs.mounted, 0);
        EXPECT_FALSE(fs_pm_object.fresh);
        expect_tree(fs, t);
        // The write made after adoption has to survive too; reading 9001 bytes shows that the file
        // ends at 9000.
        Ref f(walk(fs.root, "after"));
        ASSERT_TRUE(f);
        EXPECT_EQ(read_all(f.v, 0, 9001), pattern(9000, 9));
    });
}

// A header the loader must refuse: the partition stays as it was and the
// start formats.
struct BadHeader {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
    const char *name;
    // Byte position of the field in the header chunk.
    uint32_t offset;
    uint32_t value;
    // True for a 32-bit field, false for a 16-bit one, of which only the low half of value is
    // stored.
    bool wide;
};

class FactoryImageRefused : public ::testing::TestWithParam<BadHeader> {};

TEST_P(FactoryImageRefused, LeavesThePartitionUntouchedAndTheStartFormats) {
    Bytes image;
    fs_device_testing::run({}, [&](Fixture &) {
        Fs fs;
        fill(fs, sample());
        image = joined(stream(fs));
    });
    auto *h = reinterpret_cast<uint8_t *>(image.data());
    // Only this one field is changed in an otherwise genuine image, so the refusal can be put down
    // to it.
    if (GetParam().wide) le32_put(h + GetParam().offset, GetParam().value);
    else le16_put(h + GetParam().offset, uint16_t(GetParam().value));
    zv_test::FlashImage b;
    fs_device_testing::run(fs_device_testing::on(b.path()), [&](Fixture &) {
        // With no bad blocks marked, image page p sits on flash page p, which the comparison below
        // relies on.
        write_raw(image, {});
        fs_device_t dev = fs_device_open(FS_DEVICE_KIND_NAND, 0);
        ASSERT_NE(dev, nullptr);
        Aligned sp, buf;
        // The loader is called directly, not through a mount, so the test fills in the superblock
        // state itself.
        fs_super s = {};
        s.page = sp.p;
        s.dev = dev;
        // 64 pages per block are 2 to the power of 6; the mask clears the page-in-block bits,
        // taking page 130 to 128.
        s.block_shift = 6;
        s.block_mask = ~0u << 6;
        s.super_blocks = 8;
        s.total_pages = 64 * kPpb;
        s.expected_version = FS_SUPER_VERSION;
        s.current = -1;
        EXPECT_EQ(fs_factory_load(&s, dev), -1);
        // Nothing written: the image pages are as written, the rest erased.
        for (uint32_t p = 0; p < 64 * kPpb; ++p) {
            if (p < image.size() / P) {
                ASSERT_EQ(fs_device_read_page(dev, p, buf.p, 0, 0), 0);
                ASSERT_EQ(memcmp(buf.p, image.data() + size_t(p) * P, P), 0) << p;
            } else {
                ASSERT_EQ(fs_device_is_erased(dev, p), 1) << p;
            }
        }
        fs_device_close(dev);
        // The same flash, image still on it, now goes through an ordinary mount, which must
        // succeed by formatting.
        Fs fs;
        ASSERT_EQ(fs.mounted, 0);
        EXPECT_TRUE(fs_pm_object.fresh);
        EXPECT_EQ(list(fs.root).size(), 2u);   // "." and ".."
    });
}

// Each case spoils one field. 4000 logical pages are still fewer than the partition's 4096
// physical ones, so a comparison with the raw page count alone would let that case through.
INSTANTIATE_TEST_SUITE_P(Cases, FactoryImageRefused,
                         ::testing::Values(BadHeader{"WrongMagic", FS_FACTORY_OFF_MAGIC2, 0x12345678u, true},
                                           BadHeader{"SuperblockVersion46", FS_FACTORY_OFF_SUPER_VERSION, 46, false},
                                           BadHeader{"OtherPageSize", FS_FACTORY_OFF_PAGE_SIZE, 4096, true},
                                           BadHeader{"OtherBlockCount", FS_FACTORY_OFF_BLOCKS, 128, true},
                                           BadHeader{"MoreLogicalPagesThanFit", FS_FACTORY_OFF_TOTAL, 4000, true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
