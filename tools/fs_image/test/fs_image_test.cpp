// fs_image: a packed host tree, written into a fresh run directory's flash
// image, mounts with the same tree and bytes; write refuses a partition
// that is not erased, an image larger than the partition and what is not
// an image, changing nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include "zv_build_file.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fs_device_testing.h"
#include "fs_efs2_test_util.h"
#include "fs_image.h"
#include "fs_vnode.h"

namespace {

using namespace efs2_testing;

namespace fsys = std::filesystem;

constexpr uint32_t kFirstBlock = 352;
// Comes to 160 blocks, the count synthetic_image puts in its header for write to compare.
constexpr uint32_t kBlocks = 512 - kFirstBlock;   // "0:EFS2APPS" runs to the end of the part

struct TempDir {
    fsys::path path;
    TempDir() {
        // The process id and the object's address keep test processes running side by side, and
        // several objects in one of them, apart. Leftovers under the same name are removed before
        // use.
        path = fsys::temp_directory_path() / ("fs_image_test." + std::to_string(getpid()) + "." +
                                               std::to_string(reinterpret_cast<uintptr_t>(this)));
        fsys::remove_all(path);
        fsys::create_directories(path);
    }
    ~TempDir() { fsys::remove_all(path); }
};

void put(const fsys::path &p, const Bytes &data) {
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // tool reads it.
    std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

// A fresh run directory's flash image, as the launcher makes it.
void fresh_flash(const fsys::path &p) {
    std::string error;
    // A fatal assertion returns without a value, so this helper has to be void.
    ASSERT_TRUE(sim_nand::make_fresh_file(p, sim_nand::Geometry(), &error)) << error;
}

// Runs the built program through the shell and appends stdout and stderr together to *output;
// callers that reuse the string clear it first. Gives the exit status, or -1 when the program
// could not be started or did not exit normally.
int run_tool(const std::string &args, std::string *output) {
    const std::string cmd = std::string(FS_IMAGE_BIN) + " " + args + " 2>&1";
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) output->append(buf, n);
    const int status = pclose(f);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const Bytes kLongName(200, 'L');

// Goes through both commands of the real program, then mounts the flash file they produced, so the
// two halves are checked against each other and against the file system.
TEST(FsImage, APackedTreeWrittenIntoAFreshFlashImageMountsWithTheSameTreeAndBytes) {
    TempDir t;
    const fsys::path tree = t.path / "tree";
    fsys::create_directories(tree / "etc" / "conf" / "deep");
    fsys::create_directories(tree / "empty");
    put(tree / "top.txt", "top level\n");
    // Larger than the packer's buffer: 102400 bytes take four reads, the last of 4096 bytes.
    put(tree / "etc" / "big.bin", pattern(100 * 1024, 7));
    put(tree / "etc" / "conf" / kLongName, pattern(777, 8));
    // An empty file must still be created, although the packer has no bytes to write for it.
    put(tree / "etc" / "conf" / "deep" / "zero", "");
    std::string out;
    ASSERT_EQ(run_tool("pack " + tree.string() + " " + (t.path / "image").string(), &out), 0) << out;
    const fsys::path flash = t.path / "flash.bin";
    fresh_flash(flash);
    out.clear();
    ASSERT_EQ(run_tool("write " + (t.path / "image").string() + " " + flash.string(), &out), 0) << out;
    EXPECT_NE(out.find("pages written"), std::string::npos) << out;

    const std::string flash_path = flash.string();
    fs_device_testing::Options o = fs_device_testing::on(flash_path);
    // The device covers just the partition, with the same number of blocks as the image was packed
    // for.
    o.blocks = kBlocks;
    fs_device_testing::run(o, [&](fs_device_testing::Fixture &) {
        Fs fs;
        ASSERT_EQ(fs.mounted, 0);
        EXPECT_EQ(names(fs.root), (std::vector<Bytes>{"empty", "etc", "top.txt"}));
        const std::map<Bytes, Bytes> files = {{"top.txt", "top level\n"},
                                              {"etc/big.bin", pattern(100 * 1024, 7)},
                                              {"etc/conf/" + kLongName, pattern(777, 8)},
                                              {"etc/conf/deep/zero", ""}};
        for (const auto &[path, data] : files) {
            Ref v(walk(fs.root, path));
            ASSERT_TRUE(v) << path;
            // Asks for one byte more than expected, so a file that came out too long fails too.
            // For the empty file that means asking for one byte and getting none.
            EXPECT_EQ(read_all(v.v, 0, data.size() + 1), data) << path;
        }
        Ref empty(walk(fs.root, "empty"));
        ASSERT_TRUE(empty);
        EXPECT_TRUE(names(empty.v).empty());
    });
}

TEST(FsImage, PackRefusesWhatIsNotADirectoryAndWriteWhatIsNotAnImage) {
    TempDir t;
    put(t.path / "file", "x");
    std::string out;
    // Status 1 is a command that failed, 2 a command line that was not understood.
    EXPECT_EQ(run_tool("pack " + (t.path / "file").string() + " " + (t.path / "image").string(), &out), 1);
    EXPECT_NE(out.find("is not a directory"), std::string::npos) << out;
    // Holds because pack_file opens its output only after packing has succeeded.
    EXPECT_FALSE(fsys::exists(t.path / "image"));
    out.clear();
    // Three arguments pass the count check, so this reaches the choice of command and fails on the
    // unknown word.
    EXPECT_EQ(run_tool("frobnicate a b", &out), 2);
    EXPECT_NE(out.find("usage"), std::string::npos);
}

// An image header for the module's part, and pages pages in all.
std::vector<uint8_t> synthetic_image(uint32_t pages) {
    // Only the header words set below are meaningful; the rest is filler. No pages gives an empty
    // vector, which write refuses for its size.
    std::vector<uint8_t> image(size_t(pages) * 2048, 0x5A);
    if (pages == 0) return image;
    const uint32_t words[] = {0x34856787u, 0x92347759u};
    memcpy(&image[0], words, 8);
    // These lie at offset 8, between the two leading words and the geometry; write does not look
    // at them.
    const uint16_t versions[] = {4, 45};
    memcpy(&image[8], versions, 4);
    const uint32_t geometry[] = {64, 2048, kBlocks};
    // Puts pages per block at offset 12, page size at 16 and the partition's blocks at 20, where
    // write reads them.
    memcpy(&image[12], geometry, 12);
    return image;
}

Bytes partition_bytes(const sim_nand::Array &a) {
    Bytes all;
    // A raw page is 2048 bytes and 64 of spare, so the comparison also notices a change in the
    // spare area alone. The whole partition is 160 * 64 = 10240 such pages.
    std::vector<uint8_t> raw(2112);
    for (uint32_t p = kFirstBlock * 64; p < 512 * 64; ++p) {
        a.read(p, 0, raw.data(), uint32_t(raw.size()));
        all.append(reinterpret_cast<const char *>(raw.data()), raw.size());
    }
    return all;
}

struct Refusal {
    const char *name;
    uint32_t pages;
    bool dirty;             // a page of the partition programmed first
    const char *message;
};

class FsImageWriteRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(FsImageWriteRefuses, WithAClearMessageChangingNothing) {
    sim_nand::Array a;
    sim_nand::make_fresh(a);
    if (GetParam().dirty) {
        const uint8_t byte = 0x12;
        // Page 3 of partition block 40 lies far beyond the ten pages this case would write, so the
        // refusal shows that the entire partition is checked and not just the target pages.
        a.program((kFirstBlock + 40) * 64 + 3, 100, &byte, 1);
    }
    const Bytes before = partition_bytes(a);
    std::string message;
    EXPECT_EQ(fs_image::write(synthetic_image(GetParam().pages), a, &message), -1);
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
    EXPECT_EQ(partition_bytes(a), before);
}

// The second case has as many pages as the partition has in all, 160 * 64 = 10240. It is too large
// only because bad blocks hold none, so it fails the count of good pages and no earlier check.
INSTANTIATE_TEST_SUITE_P(
    Cases, FsImageWriteRefuses,
    ::testing::Values(Refusal{"NotErased", 10, true, "is not erased"},
                      Refusal{"LargerThanThePartition", kBlocks * 64, false, "is larger than"},
                      Refusal{"EmptyFile", 0, false, "not a factory image"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FsImage, WriteSkipsTheBadBlocksOfThePartition) {
    sim_nand::Array a;
    sim_nand::make_fresh(a);   // partition block 65 is bad from the factory
    // 66 blocks of pages: the first 65 land in partition blocks 0 to 64, and the last has to pass
    // over 65 into 66.
    const std::vector<uint8_t> image = synthetic_image(66 * 64);
    std::string message;
    ASSERT_EQ(fs_image::write(image, a, &message), 0) << message;
    EXPECT_TRUE(sim_nand::marked_bad(a, kFirstBlock + 65));
    std::vector<uint8_t> raw(2112), main(2048), spare(16);
    a.read((kFirstBlock + 66) * 64, 0, raw.data(), 2112);
    // The page must decode without error, which shows that it was stored with matching ECC.
    ASSERT_EQ(sim_nand::page_decode(a.geometry(), raw.data(), main.data(), spare.data()), 0);
    EXPECT_EQ(memcmp(main.data(), &image[size_t(65) * 64 * 2048], 2048), 0);
    // One block bad means one block further and no more: partition block 67 stays erased.
    EXPECT_TRUE(a.page_erased((kFirstBlock + 67) * 64));
}

}  // namespace
