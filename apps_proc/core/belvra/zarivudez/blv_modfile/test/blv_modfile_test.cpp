// The module file calls over the application file interface on a file
// store in RAM: open modes, partial reads, seeks, the image checksum and
// the suspend switch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blv_modfile.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "zv_kernel_test.h"
#include "zvapi_fs_lock.h"

namespace {

// Runs the module file calls against a RAM file store inside the test kernel and compares their
// numeric results and side effects. Test bodies go through with_files, which empties the store and
// sets up the file system lock before the body runs, so paths such as "/f" can be reused without
// leftovers. put and size_of use the efs_ calls directly, which keeps preparation and checking
// apart from the at_ calls under test. Results are compared as plain numbers, so a changed code
// shows up here.
template <typename F>
void with_files(F &&body) {
    zv_test::run_in_kernel([&] {
        efs_pending_reset();
        zvapi_FS_lock_init();
        body();
    });
}

// Writes the file whole, replacing what was there. An ASSERT here leaves only this helper, not the
// calling test, which then goes on and fails at its own checks. Empty bytes skip the write and
// still leave an empty file.
void put(const char *path, const std::vector<uint8_t> &bytes) {
    const int fd = efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0666);
    ASSERT_GE(fd, 0) << path;
    if (!bytes.empty()) {
        ASSERT_EQ(efs_write(fd, bytes.data(), uint32_t(bytes.size())), int32_t(bytes.size()));
    }
    efs_close(fd);
}

// Gives -1 when the stat fails, so a missing path cannot be mistaken for an empty file, which
// gives 0.
int64_t size_of(const char *path) {
    efs_stat_info st{};
    return efs_stat(path, &st) == 0 ? int64_t(st.st_size) : -1;
}

TEST(ModuleFileApi, OpenModesFollowTheFilesExistence) {
    with_files([] {
        put("/f", {1, 2, 3});
        efs_mkdir("/dir", 0777);
        struct Case {
            const char *path;
            uint8_t mode;
            uint32_t result;
        };
        // The rows run in order on one store. An unsupported mode gives 9 whether or not the path
        // exists, while create gives 5 on an existing file and read or read-write gives 6 on a
        // missing one. "/g" and "/h" must not exist beforehand: their rows show that create and
        // append both make a new file.
        const Case cases[] = {
            {"/f", AT_FILE_CREATE, 5},       {"/missing", AT_FILE_READ, 6}, {"/missing", AT_FILE_READWRITE, 6},
            {"/f", AT_FILE_UNSUPPORTED, 9}, {"/missing", AT_FILE_UNSUPPORTED, 9}, {"/dir", AT_FILE_READ, 10},
            {"/f", AT_FILE_READ, 0},        {"/g", AT_FILE_CREATE, 0},     {"/h", AT_FILE_APPEND, 0},
        };
        for (const Case &c : cases) {
            // Starts each row at -1, so a successful open must really store a descriptor to pass
            // the check below.
            int32_t fd = -1;
            EXPECT_EQ(at_fopen(&fd, c.path, c.mode), c.result) << c.path << " mode " << int(c.mode);
            if (c.result == 0) {
                EXPECT_GE(fd, 0);
                EXPECT_EQ(at_fclose(fd), 0u);
            }
        }
        int32_t fd = -1;
        EXPECT_EQ(at_fopen(nullptr, "/f", AT_FILE_READ), 1u);
        EXPECT_EQ(at_fopen(&fd, nullptr, AT_FILE_READ), 1u);
    });
}

TEST(ModuleFileApi, ReplaceEmptiesAnExistingFileAndAppendKeepsIt) {
    with_files([] {
        put("/f", {1, 2, 3});
        int32_t fd = -1;
        ASSERT_EQ(at_fopen(&fd, "/f", AT_FILE_REPLACE), 0u);
        // Measured while the descriptor is still open: the open itself empties the file, not a
        // later write or the close.
        EXPECT_EQ(size_of("/f"), 0);
        at_fclose(fd);
        put("/a", {1, 2});
        ASSERT_EQ(at_fopen(&fd, "/a", AT_FILE_APPEND), 0u);
        const uint8_t more[] = {3};
        // The count goes in as elements wanted and comes back as elements written. With the two
        // bytes already in "/a", one more must give 3.
        uint32_t count = 1;
        EXPECT_EQ(at_fwrite(more, 1, &count, fd), 0u);
        EXPECT_EQ(count, 1u);
        at_fclose(fd);
        EXPECT_EQ(size_of("/a"), 3);
    });
}

TEST(ModuleFileApi, ReadCountsWholeElements) {
    with_files([] {
        std::vector<uint8_t> bytes(25);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
        put("/f", bytes);
        int32_t fd = -1;
        ASSERT_EQ(at_fopen(&fd, "/f", AT_FILE_READ), 0u);
        uint8_t buf[30] = {};
        // Ten elements of 3 bytes ask for 30 bytes, the size of buf, but the file holds 25. The
        // count comes back as 25 / 3 = 8 whole elements, yet the 25th byte is delivered too, as
        // the comparison of all 25 shows.
        uint32_t count = 10;
        EXPECT_EQ(at_fread(buf, 3, &count, fd), 0u);
        EXPECT_EQ(count, 8u);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 25), bytes);
        // Size or count 0 changes nothing; a null buffer zeroes the count.
        count = 4;
        EXPECT_EQ(at_fread(buf, 0, &count, fd), 0u);
        EXPECT_EQ(count, 4u);
        EXPECT_EQ(at_fread(nullptr, 1, &count, fd), 1u);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(at_fread(buf, 1, nullptr, fd), 1u);
        // An unknown descriptor is a bad argument and leaves the count.
        count = 3;
        EXPECT_EQ(at_fread(buf, 1, &count, 999), 1u);
        EXPECT_EQ(count, 3u);
        at_fclose(fd);
    });
}

TEST(ModuleFileApi, SeekTellAndLength) {
    with_files([] {
        put("/f", std::vector<uint8_t>(40, 7));
        int32_t fd = -1;
        ASSERT_EQ(at_fopen(&fd, "/f", AT_FILE_READWRITE), 0u);
        uint32_t at = 0;
        // Origins 0 and 4 are both refused as bad arguments. The position is then traced through
        // the good ones: 10 from the start, minus 4 gives 6, and one before the end of 40 bytes
        // gives 39.
        EXPECT_EQ(at_fseek(fd, 0, 0), 1u);
        EXPECT_EQ(at_fseek(fd, 4, 0), 1u);
        EXPECT_EQ(at_fseek(fd, AT_SEEK_START, 10), 0u);
        EXPECT_EQ(at_fseek(fd, AT_SEEK_CURRENT, -4), 0u);
        EXPECT_EQ(at_ftell(fd, &at), 0u);
        EXPECT_EQ(at, 6u);
        EXPECT_EQ(at_fseek(fd, AT_SEEK_END, -1), 0u);
        EXPECT_EQ(at_ftell(fd, &at), 0u);
        EXPECT_EQ(at, 39u);
        EXPECT_EQ(at_ftell(fd, nullptr), 1u);
        // Cuts the file while the position stands at 39, beyond the new end. The length is read by
        // path after the close and must be 5.
        EXPECT_EQ(at_ftruncate(fd, 5), 0u);
        at_fclose(fd);
        uint32_t length = 0;
        EXPECT_EQ(at_fgetLength("/f", &length), 0u);
        EXPECT_EQ(length, 5u);
        EXPECT_NE(at_fgetLength("/missing", &length), 0u);
        EXPECT_EQ(at_fgetLength("/f", nullptr), 1u);
    });
}

TEST(ModuleFileApi, RenameRemoveAndExistence) {
    with_files([] {
        put("/f", {1});
        efs_mkdir("/dir", 0777);
        // Three answers: 1 for a file, -1 for a directory and 0 for a missing or null path. A
        // caller testing only for nonzero would take a directory for a file.
        EXPECT_EQ(file_exist("/f"), 1);
        EXPECT_EQ(file_exist("/dir"), -1);
        EXPECT_EQ(file_exist("/missing"), 0);
        EXPECT_EQ(file_exist(nullptr), 0);
        EXPECT_EQ(at_rename("/f", "/g"), 0u);
        EXPECT_EQ(file_exist("/g"), 1);
        EXPECT_EQ(at_rename(nullptr, "/g"), 1u);
        EXPECT_EQ(at_remove("/g"), 0u);
        EXPECT_EQ(file_exist("/g"), 0);
        EXPECT_NE(at_remove("/g"), 0u);
        EXPECT_EQ(at_remove(nullptr), 1u);
    });
}

TEST(ModuleFileApi, VerifyChecksTheTrailingSum) {
    with_files([] {
        struct Case {
            std::vector<uint8_t> bytes;
            uint32_t valid;
        };
        // The last four bytes hold the sum, low byte first. With nothing before them they must
        // equal the seed, so the first row fixes it at 0x00010000; a payload of 0x05 needs
        // 0x00010005. The fourth row differs only in the highest sum byte, and the fifth is too
        // short to hold a sum.
        const Case cases[] = {
            {{0x00, 0x00, 0x01, 0x00}, 1},
            {{0x05, 0x05, 0x00, 0x01, 0x00}, 1},
            {{0x06, 0x05, 0x00, 0x01, 0x00}, 0},
            {{0x05, 0x05, 0x00, 0x01, 0x01}, 0},
            {{0x00, 0x01, 0x00}, 0},
            {{}, 0},
        };
        for (const Case &c : cases) {
            put("/v", c.bytes);
            EXPECT_EQ(at_verify("/v"), c.valid) << c.bytes.size();
        }
        // A large image: the sum runs over every byte but the last four.
        std::vector<uint8_t> image(5000);
        uint32_t sum = AT_VERIFY_SEED;
        // The assignment happens first, so the sum adds the byte as stored, already cut to 8 bits,
        // and not the wider i * 31 + 7.
        for (size_t i = 0; i < image.size(); ++i) sum += image[i] = uint8_t(i * 31 + 7);
        for (int i = 0; i < 4; ++i) image.push_back(uint8_t(sum >> (8 * i)));
        put("/v", image);
        EXPECT_EQ(at_verify("/v"), 1u);
        EXPECT_EQ(at_verify("/missing"), 0u);
        EXPECT_EQ(at_verify(nullptr), 0u);
    });
}

TEST(ModuleFileApi, SuspendingRefusesChangesUntilResumed) {
    with_files([] {
        // The switch does not nest: resuming when not suspended and suspending twice both give 4,
        // and a single unlock ends it.
        EXPECT_EQ(at_fs_islock(), 0u);
        EXPECT_EQ(at_fs_unlock(), 4u);
        EXPECT_EQ(at_fs_lock(), 0u);
        EXPECT_EQ(at_fs_islock(), 1u);
        EXPECT_EQ(at_fs_lock(), 4u);
        int32_t fd = -1;
        // The refused create must leave no file behind, and file_exist still answers while changes
        // are suspended. The same open succeeds after the unlock, so only the switch stood in its
        // way.
        EXPECT_EQ(at_fopen(&fd, "/new", AT_FILE_CREATE), 16u);
        EXPECT_EQ(file_exist("/new"), 0);
        EXPECT_EQ(at_fs_unlock(), 0u);
        EXPECT_EQ(at_fs_islock(), 0u);
        EXPECT_EQ(at_fopen(&fd, "/new", AT_FILE_CREATE), 0u);
        at_fclose(fd);
    });
}

}  // namespace
