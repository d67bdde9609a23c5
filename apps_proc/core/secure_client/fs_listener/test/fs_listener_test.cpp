// The file-system listeners on the flash file system, driven by the secure
// world's test application: its steps are raw requests laid out here from
// the command tables (not from the listener's code), and the answers are
// the listener's response windows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "byteorder.h"
#include "dalsys.h"
#include "diag_test_util.h"
#include "efs.h"
#include "efs_task_testing.h"
#include "fs_device_testing.h"
#include "fs_listener.h"
#include "fs_listener_testing.h"
#include "sim_tz.h"
#include "sim_tz_image.h"
#include "zvrt.h"
#include "zvrt_test_util.h"
#include "zvseecom.h"
#include "zvseecom_testing.h"
#include "zvtee_invoke.h"

namespace {

using sim_tz::TestAnswer;
using sim_tz::TestStep;

// Checks the listeners from the secure world's side: raw request bytes go into a signed test
// application, which is loaded and invoked, and the answers are compared along with what the flash
// file system then holds. The request builders lay out the bytes, step and file add the listener
// and the part of the response to bring back, and run or run_ok carries the list out in order.
// Every test body runs inside with_listeners, which sets up and tears down the environment. Tokens
// outlive the application that got them, so a test opens in one run and uses the token in the
// next.
constexpr xo_ticks kTenMs = 192000;
constexpr uint32_t kFileId = 10, kStorageId = 0x7000;

// ---- requests, from the command tables ---------------------------------------------------

using Bytes = std::vector<uint8_t>;

// The zero fill matters: it terminates the paths that put_path copies in and clears the fields a
// builder leaves alone.
Bytes request(uint32_t cmd, size_t size) {
    Bytes b(size, 0);
    le32_put(b.data(), cmd);
    return b;
}

// Copies neither a terminator nor checks the room, so the path must be shorter than its field and
// the buffer already zeroed.
void put_path(Bytes &b, size_t at, const std::string &path) { std::memcpy(b.data() + at, path.data(), path.size()); }

// 264 bytes are the command word, 256 bytes of path from byte 4, and the flags at byte 260.
Bytes open_req(const std::string &path, uint32_t flags) {
    Bytes b = request(514, 264);
    put_path(b, 4, path);
    le32_put(b.data() + 260, flags);
    return b;
}
// Reads, seeks, closes and directory reads share this 16-byte shape; words a command has no use
// for stay 0.
Bytes fd_req(uint32_t cmd, uint32_t fd, uint32_t a = 0, uint32_t c = 0) {
    Bytes b = request(cmd, 16);
    le32_put(b.data() + 4, fd);
    le32_put(b.data() + 8, a);
    le32_put(b.data() + 12, c);
    return b;
}
// The data field always takes 8000 bytes, so the count sits at 8008 however short the data is. The
// count is passed apart from the data so that a test can claim more than is there.
Bytes write_req(uint32_t fd, const Bytes &data, uint32_t count) {
    Bytes b = request(520, 8012);
    le32_put(b.data() + 4, fd);
    std::memcpy(b.data() + 8, data.data(), std::min<size_t>(data.size(), 8000));
    le32_put(b.data() + 8008, count);
    return b;
}
Bytes path_req(uint32_t cmd, const std::string &path) {
    Bytes b = request(cmd, 260);
    put_path(b, 4, path);
    return b;
}
// The token is 64 bits wide here, unlike in fd_req, which makes the request 4 + 8 = 12 bytes.
Bytes dir_close_req(uint64_t token) {
    Bytes b = request(539, 12);
    le64_put(b.data() + 4, token);
    return b;
}
// The header is 4 + 256 + 3 * 4 = 272 bytes and the data follows it directly. The count is not
// tied to the data's size, so the two can be made to disagree.
Bytes storage_req(uint32_t cmd, const std::string &path, uint32_t offset, uint32_t count, uint32_t backup,
                  const Bytes &data = {}) {
    Bytes b = request(cmd, 272 + data.size());
    put_path(b, 4, path);
    le32_put(b.data() + 260, offset);
    le32_put(b.data() + 264, count);
    le32_put(b.data() + 268, backup);
    if (!data.empty()) std::memcpy(b.data() + 272, data.data(), data.size());
    return b;
}

// The offset and length pick the window of the response that comes back as the answer. The default
// of 8 bytes covers the first two words, which for most commands are the command number and the
// result.
TestStep step(uint32_t listener, Bytes req, uint32_t offset = 0, uint32_t length = 8) {
    TestStep s;
    s.listener = listener;
    s.request = std::move(req);
    s.answer_offset = offset;
    s.answer_length = length;
    return s;
}
TestStep file(Bytes req, uint32_t offset = 0, uint32_t length = 8) { return step(kFileId, std::move(req), offset, length); }

// Without the last term the bytes would repeat every 256, as 256 * 7 is a multiple of 256. With it
// byte 256 is one more than byte 0, so a block copied to the wrong place shows up.
Bytes pattern(size_t n, uint32_t seed) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + seed + (i >> 8));
    return v;
}

// The offset counts from the start of the step's window, not of the whole response. The signed
// type lets failures be compared with -1.
int32_t word_at(const TestAnswer &a, size_t at) { return int32_t(le32_get(a.bytes.data() + at)); }

bool is_dir(const char *path) {
    efs_stat_info st{};
    return efs_stat(path, &st) == 0 && (st.st_mode & EFS_S_IFMT) == EFS_S_IFDIR;
}

// Returns what could be read, so a missing file and an empty one both give an empty vector. The
// loop is there because one efs_read may return less than was asked.
Bytes read_all(const char *path) {
    efs_stat_info st{};
    if (efs_stat(path, &st) != 0) return {};
    Bytes b(st.st_size);
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    uint32_t got = 0;
    while (fd >= 0 && got < b.size()) {
        const int n = efs_read(fd, b.data() + got, uint32_t(b.size() - got));
        if (n <= 0) break;
        got += uint32_t(n);
    }
    if (fd >= 0) efs_close(fd);
    b.resize(got);
    return b;
}

// A failed assertion here returns from this helper alone; the calling test goes on.
void write_all(const char *path, const Bytes &data) {
    const int fd = efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    uint32_t done = 0;
    while (done < data.size()) {
        const int n = efs_write(fd, data.data() + done, uint32_t(data.size() - done));
        ASSERT_GT(n, 0);
        done += uint32_t(n);
    }
    efs_close(fd);
}

// ---- the chip ---------------------------------------------------------------------------

// The flash file system with its task, the secure-call client, the secure
// environment started as start-up starts it ("zvseecom_init").
template <typename F>
void with_listeners(F body) {
    fs_device_testing::Options o;
    fs_device_testing::run(o, [&](fs_device_testing::Fixture &) {
        ASSERT_TRUE(efs_task_testing::start());
        // Capture begins before the secure environment starts, so that the tests can later search
        // the messages with drain_texts.
        diag_test::capture_f3();
        ASSERT_TRUE(fs_listener_test::secure_environment_up());
        // A fatal assertion inside the body returns only from the body, so the shutdown below
        // still runs.
        body();
        fs_listener_test::secure_environment_down();
    });
}

// The steps as a test application of their own (requests of any size fit
// in its image), run once through its object: the invocation's result.
int32_t run(const std::vector<TestStep> &steps, std::vector<TestAnswer> *answers, bool keep_image = false) {
    // Counts on across all tests in the process, so each run has a name and an image path of its
    // own: fsl1, fsl2 and so on.
    static int serial = 0;
    const std::string name = "fsl" + std::to_string(++serial);
    const std::string path = "/firmware/image/" + name + ".sec";
    const Bytes img = zvseecom_test::signed_image(name, sim_tz::ImageKind::test_application, sim_tz::test_steps(steps));
    write_all(path.c_str(), img);
    zvtee_object ctl{}, app{};
    int32_t r = zvtee_get_app_object(path.c_str(), &ctl, &app);
    if (r == ZVTEE_OK) {
        Bytes out(4096 - 32);
        zvtee_arg a[1] = {};
        a[0].b = {out.data(), out.size()};
        r = zvtee_object_invoke(app, 0, a, ZVTEE_COUNTS(0, 1, 0, 0));
        // The answers are parsed only when the invocation returned 0, and a caller that wants just
        // the result passes null.
        if (r == 0 && answers) {
            EXPECT_TRUE(sim_tz::parse_test_answers(out.data(), a[0].b.size, *answers));
            EXPECT_EQ(answers->size(), steps.size());
        }
    }
    zvtee_object_release(app);
    zvtee_object_release(ctl);
    // Removing the image changes the free space, so a test that measures it keeps the image.
    if (!keep_image) efs_unlink(path.c_str());
    return r;
}

// Pads the list to one answer for each step and each answer to at least 8 bytes. After a failed
// run the tests can then still read words 0 and 4, and see zeros instead of reading out of bounds.
std::vector<TestAnswer> run_ok(const std::vector<TestStep> &steps) {
    std::vector<TestAnswer> a;
    EXPECT_EQ(run(steps, &a), 0);
    a.resize(steps.size());
    for (TestAnswer &x : a) x.bytes.resize(std::max<size_t>(x.bytes.size(), 8));
    return a;
}

// ---- files -----------------------------------------------------------------------------

TEST(FsListener, OpenWithCreateMakesTheParentsAndReadsReturnAtMost8000Bytes) {
    with_listeners([] {
        const Bytes data = pattern(3000, 1);
        // open, write, seek back, read some; the token comes first.
        std::vector<TestAnswer> a = run_ok({file(open_req("a/b/c", 0x42))});
        ASSERT_EQ(word_at(a[0], 0), 514);
        // The token is needed to build the next requests, which is why the open has a run to
        // itself.
        const uint32_t fd = uint32_t(word_at(a[0], 4));
        ASSERT_GT(int32_t(fd), 0);
        EXPECT_TRUE(is_dir("a"));
        EXPECT_TRUE(is_dir("a/b"));
        // A read's answer has its data from byte 4 and its count after the 8000-byte data field,
        // at 8004. The file is read twice with a seek between, so that one window shows the data
        // and the other the count.
        a = run_ok({file(write_req(fd, data, 3000)), file(fd_req(522, fd, 0, 0)), file(fd_req(519, fd, 10000), 0, 104),
                    file(fd_req(522, fd, 0, 0)), file(fd_req(519, fd, 10000), 8004, 4), file(fd_req(521, fd))});
        EXPECT_EQ(word_at(a[0], 4), 3000);
        EXPECT_EQ(word_at(a[1], 4), 0);
        EXPECT_EQ(Bytes(a[2].bytes.begin() + 4, a[2].bytes.begin() + 104), Bytes(data.begin(), data.begin() + 100));
        EXPECT_EQ(word_at(a[4], 0), 3000);   // the count: the file's end
        EXPECT_EQ(word_at(a[5], 4), 0);
        EXPECT_EQ(read_all("a/b/c"), data);
        // A 10,000-byte request of a longer file gets 8,000; the next the rest.
        write_all("/long", pattern(12000, 2));
        a = run_ok({file(open_req("/long", 0)), });
        const uint32_t fd2 = uint32_t(word_at(a[0], 4));
        a = run_ok({file(fd_req(519, fd2, 10000), 8004, 4), file(fd_req(519, fd2, 10000), 8004, 4),
                    file(fd_req(519, fd2, 10000), 8004, 4), file(fd_req(521, fd2))});
        EXPECT_EQ(word_at(a[0], 0), 8000);
        EXPECT_EQ(word_at(a[1], 0), 4000);
        // At the end of the file the count is 0, not -1: running out of data is no failure.
        EXPECT_EQ(word_at(a[2], 0), 0);
        // Holds only because both tokens were closed in the runs above.
        EXPECT_EQ(fs_listener_testing_open_count(), 0u);
    });
}

TEST(FsListener, WritesTakeAtMostTheir8000DataBytes) {
    with_listeners([] {
        std::vector<TestAnswer> a = run_ok({file(open_req("/w", 0x242))});
        const uint32_t fd = uint32_t(word_at(a[0], 4));
        // The count says more than the data field holds.
        a = run_ok({file(write_req(fd, pattern(8000, 3), 20000)), file(fd_req(521, fd))});
        // The count of 20000 is cut to the 8000 bytes of the data field. Going further would have
        // put the request's own count word, which follows the data, into the file.
        EXPECT_EQ(word_at(a[0], 4), 8000);
        EXPECT_EQ(read_all("/w"), pattern(8000, 3));
    });
}

TEST(FsListener, FailuresLeaveTheMappedErrno) {
    with_listeners([] {
        write_all("/f", pattern(10, 4));
        ASSERT_EQ(efs_mkdir("/d", 0755), 0);
        struct Case {
            Bytes req;
            int32_t errno_value;
        };
        // POSIX values: ENOENT 2, EEXIST 17, ENOTDIR 20.
        const Case cases[] = {
            {open_req("/missing", 0), 2},
            {open_req("/f", 0xC0), 17},           // create, exclusive
            {path_req(528, "/d"), 17},
            {path_req(525, "/f"), 20},
            {path_req(531, "/missing/x"), 2},
        };
        for (const Case &c : cases) {
            // Command 540 returns the errno that the step before it left, so the two go in one run
            // with nothing between them.
            std::vector<TestAnswer> a = run_ok({file(c.req), file(request(540, 4))});
            const uint32_t cmd = le32_get(c.req.data());
            EXPECT_EQ(word_at(a[0], 4), -1) << cmd;
            EXPECT_EQ(word_at(a[1], 0), 540);
            EXPECT_EQ(word_at(a[1], 4), c.errno_value) << cmd;
        }
        // lstat's answer ends with its result.
        std::vector<TestAnswer> a = run_ok({file(path_req(527, "/missing"), 100, 4), file(path_req(527, "/f"), 0, 104)});
        // Both checks look at the same word of the response. The first step's window begins at
        // byte 100, so the word is at 0; the second's begins at 0, so it is at 100.
        EXPECT_EQ(word_at(a[0], 0), -1);
        EXPECT_EQ(word_at(a[1], 100), 0);
        EXPECT_EQ(le64_get(a[1].bytes.data() + 40), 10u);                       // the size
        EXPECT_EQ(le32_get(a[1].bytes.data() + 16) & EFS_S_IFMT, EFS_S_IFREG);  // the mode
    });
}

TEST(FsListener, DirectoriesAreListedThenEndAndTheirTokensGoStale) {
    with_listeners([] {
        ASSERT_EQ(efs_mkdir("/list", 0755), 0);
        ASSERT_EQ(efs_mkdir("/list/sub", 0755), 0);
        write_all("/list/one", pattern(5, 5));
        Bytes open = path_req(537, "/list");
        // This answer has three words: the command, the iterator's token and the result.
        std::vector<TestAnswer> a = run_ok({file(open, 0, 12)});
        EXPECT_EQ(word_at(a[0], 0), 537);
        const uint32_t it = uint32_t(word_at(a[0], 4));
        EXPECT_NE(it, 0u);
        EXPECT_EQ(word_at(a[0], 8), 0);
        std::vector<TestStep> reads;
        // The directory has two entries, or four if the dot entries are listed, so six reads run
        // past the end either way.
        for (int i = 0; i < 6; ++i) reads.push_back(file(fd_req(538, it), 0, 283));
        reads.push_back(file(dir_close_req(it)));
        // The same close a second time, and then a read, to show that the token died with the
        // first close.
        reads.push_back(file(dir_close_req(it)));
        reads.push_back(file(fd_req(538, it), 0, 283));
        a = run_ok(reads);
        std::vector<std::pair<std::string, uint8_t>> seen;
        size_t ends = 0;
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(word_at(a[i], 0), 538);
            EXPECT_EQ(word_at(a[i], 279), 0);
            // The end of the listing is a zero word at byte 4 while the result at 279 stays 0, so
            // it cannot be mistaken for an error.
            if (word_at(a[i], 4) == 0) {
                ++ends;
                continue;
            }
            // The name starts at byte 23 and is read up to its NUL; the entry's type is the single
            // byte before it.
            const std::string name(reinterpret_cast<const char *>(a[i].bytes.data() + 23));
            if (name != "." && name != "..") seen.emplace_back(name, a[i].bytes[22]);
        }
        // The test relies on no listing order, so the entries are sorted before they are compared.
        std::sort(seen.begin(), seen.end());
        // A regular file has type 8 and a directory type 4.
        EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint8_t>>{{"one", 8}, {"sub", 4}}));
        EXPECT_GE(ends, 1u);
        EXPECT_EQ(word_at(a[6], 0), 539);
        EXPECT_EQ(word_at(a[6], 4), 0);
        EXPECT_EQ(word_at(a[7], 4), -2);     // closed already
        EXPECT_EQ(word_at(a[8], 279), -2);   // a stale iterator
        // A path that does not open; a zero token.
        a = run_ok({file(path_req(537, "/nothing"), 0, 12), file(dir_close_req(0))});
        // An open that fails gives token 0 and the result -3, while a token that matches nothing
        // gives -2.
        EXPECT_EQ(word_at(a[0], 4), 0);
        EXPECT_EQ(word_at(a[0], 8), -3);
        EXPECT_EQ(word_at(a[1], 4), -2);
    });
}

TEST(FsListener, RemoveAndRmdirTakeWholeTreesAndRenameMoves) {
    with_listeners([] {
        ASSERT_EQ(efs_mkdir("/t", 0755), 0);
        ASSERT_EQ(efs_mkdir("/t/u", 0755), 0);
        ASSERT_EQ(efs_mkdir("/t/u/v", 0755), 0);
        write_all("/t/a", pattern(3, 1));
        write_all("/t/u/b", pattern(3, 2));
        write_all("/t/u/v/c", pattern(3, 3));
        write_all("/r", pattern(3, 4));
        // Command 528 has to make /m and /m/n as well, since neither exists yet. The last step
        // aims the directory removal at a plain file.
        std::vector<TestAnswer> a = run_ok({file(path_req(525, "/t")), file(path_req(528, "/m/n/o")),
                                            file(path_req(529, "/m/n/o")), file(path_req(529, "/r"))});
        EXPECT_EQ(word_at(a[0], 4), 0);
        efs_stat_info st;
        EXPECT_NE(efs_stat("/t", &st), 0);
        EXPECT_EQ(word_at(a[1], 0), 528);
        EXPECT_EQ(word_at(a[1], 4), 0);
        EXPECT_EQ(word_at(a[2], 0), 529);
        EXPECT_EQ(word_at(a[2], 4), 0);
        EXPECT_EQ(word_at(a[3], 4), -1);   // a file is no directory
        // A rename carries two 256-byte paths after the command, at bytes 4 and 260, which makes
        // 516 bytes.
        Bytes ren = request(535, 516);
        put_path(ren, 4, "/r");
        put_path(ren, 260, "/m/r2");
        // The rename goes first, so /m holds a file when 531 takes it away. Afterwards neither the
        // old name nor the new tree may be left.
        a = run_ok({file(ren), file(path_req(531, "/m"))});
        EXPECT_EQ(word_at(a[0], 0), 535);
        EXPECT_EQ(word_at(a[0], 4), 0);
        EXPECT_EQ(word_at(a[1], 4), 0);
        EXPECT_NE(efs_stat("/m", &st), 0);
        EXPECT_NE(efs_stat("/r", &st), 0);
    });
}

TEST(FsListener, FreeSpaceIsBlockSizeTimesAvailableBlocks) {
    with_listeners([] {
        std::vector<TestAnswer> a;
        // Calls run directly because run_ok would delete the image, and the blocks that frees
        // would make the later efs_statvfs disagree with the answer.
        ASSERT_EQ(run({file(path_req(536, ""), 0, 16)}, &a, true), 0);
        // Fatal, because the checks below index the first answer.
        ASSERT_EQ(a.size(), 1u);
        // Nothing was written since (the application's image stays).
        efs_statvfs_info vfs{};
        ASSERT_EQ(efs_statvfs("/", &vfs), 0);
        EXPECT_EQ(word_at(a[0], 4), 0);
        EXPECT_EQ(le64_get(a[0].bytes.data() + 8), uint64_t(vfs.f_bsize) * vfs.f_bavail);
    });
}

TEST(FsListener, Command541IsAnsweredThenTheFileListenerEnds) {
    with_listeners([] {
        std::vector<TestAnswer> a = run_ok({file(open_req("/left-open", 0x42)), file(request(541, 4))});
        // Word 0 is 0 here, where the other file commands repeat their number.
        EXPECT_EQ(word_at(a[1], 0), 0);
        EXPECT_EQ(word_at(a[1], 4), 0);
        // The answer can arrive before the listener has gone, so this polls for up to 50 sleeps of
        // ten milliseconds, about half a second.
        for (int i = 0; i < 50 && sim_tz::listeners().size() == 2; ++i) zvrt_sleep(kTenMs);
        // Its registration went with it; the storage listener stays. What it
        // held open is closed.
        ASSERT_EQ(sim_tz::listeners().size(), 1u);
        EXPECT_EQ(sim_tz::listeners()[0].id, kStorageId);
        EXPECT_EQ(fs_listener_testing_open_count(), 0u);
        // A later request is refused at once instead of waiting for ever.
        EXPECT_EQ(run({file(request(540, 4))}, nullptr), ZVSEECOM_EINVALID);
        EXPECT_TRUE([] {
            for (const std::string &t : diag_test::drain_texts())
                if (t.find("Listener Svc 10 does not exist") != std::string::npos) return true;
            return false;
        }());
    });
}

// ---- storage objects -----------------------------------------------------------------------

TEST(FsListener, AStorageWriteWithBackupKeepsTheOldBytesAndNoneForAMissingFile) {
    with_listeners([] {
        // The lengths differ so that the second write covers only bytes 100 to 799 of the first
        // one's 5000.
        const Bytes first = pattern(5000, 6), second = pattern(700, 7);
        std::vector<TestAnswer> a = run_ok({step(kStorageId, storage_req(1, "/x", 0, 5000, 0, first), 0, 12),
                                            step(kStorageId, storage_req(1, "/x", 100, 700, 1, second), 0, 12),
                                            step(kStorageId, storage_req(1, "/y", 0, 700, 1, second), 0, 12),
                                            step(kStorageId, storage_req(0, "/x", 100, 700, 0), 0, 12 + 700)});
        EXPECT_EQ(word_at(a[0], 4), 0);
        EXPECT_EQ(word_at(a[0], 8), 5000);
        EXPECT_EQ(word_at(a[1], 8), 700);
        // The backup is the whole file as it stood before the second write, not just the 700 bytes
        // replaced. The first write asked for none.
        EXPECT_EQ(read_all("/x.bak"), first);
        Bytes now = first;
        // Bytes 0 to 99 and 800 to 4999 must survive, so a write at an offset may not truncate the
        // file.
        std::copy(second.begin(), second.end(), now.begin() + 100);
        EXPECT_EQ(read_all("/x"), now);
        EXPECT_EQ(word_at(a[2], 8), 700);
        efs_stat_info st;
        // Asking for a backup of a file that does not exist yet is no error: the write succeeds
        // and no backup appears.
        EXPECT_NE(efs_stat("/y.bak", &st), 0);
        EXPECT_EQ(word_at(a[3], 4), 0);
        EXPECT_EQ(word_at(a[3], 8), 700);
        EXPECT_EQ(Bytes(a[3].bytes.begin() + 12, a[3].bytes.end()), second);
        // Remove and rename answer the errno or 0.
        Bytes ren = storage_req(3, "/x", 0, 0, 0);
        // The second path takes the place of the offset, count and backup words, so the 272-byte
        // request grows to 4 + 2 * 256 bytes. Those words were 0, which leaves the path
        // terminated.
        ren.resize(516);
        put_path(ren, 260, "/z");
        a = run_ok({step(kStorageId, ren), step(kStorageId, storage_req(2, "/x.bak", 0, 0, 0)),
                    step(kStorageId, storage_req(2, "/x.bak", 0, 0, 0)), step(kStorageId, storage_req(9, "/z", 0, 0, 0)),
                    step(kStorageId, storage_req(0, "/none", 0, 10, 0), 0, 12)});
        EXPECT_EQ(word_at(a[0], 4), 0);
        EXPECT_EQ(read_all("/z"), now);
        EXPECT_EQ(word_at(a[1], 4), 0);
        // The storage listener puts the errno in the answer itself, where the file listener
        // answers -1 and keeps the errno for command 540.
        EXPECT_EQ(word_at(a[2], 4), 2);    // gone already: ENOENT
        EXPECT_EQ(word_at(a[3], 4), -1);   // no such command
        EXPECT_EQ(word_at(a[4], 4), 2);
        EXPECT_EQ(word_at(a[4], 8), 0);
    });
}

// ---- bad input ------------------------------------------------------------------------------

TEST(FsListener, BadRequestsChangeNothing) {
    with_listeners([] {
        write_all("/keep", pattern(64, 8));
        const Bytes kept = read_all("/keep");
        // 532 with a command in its owner: answered 0, nothing run.
        Bytes chown = request(532, 1024);
        put_path(chown, 4, "/keep");
        // Were this text ever run as a command it would leave a file named pwned, which the end of
        // the test looks for.
        const char owner[] = "x; touch pwned";
        std::memcpy(chown.data() + 300, owner, sizeof owner);
        // A path with no NUL in its 256 bytes.
        Bytes no_nul = open_req("/", 0x42);
        // Fills the path field to its last byte, so the flags follow with no terminator between
        // and only a bounded search stops in time.
        std::memset(no_nul.data() + 4, 'p', 256);
        Bytes no_nul_storage = storage_req(1, "", 0, 4, 0, pattern(4, 1));
        std::memset(no_nul_storage.data() + 4, 'q', 256);
        // A path ".bak" would push past 256.
        const std::string long_path = "/" + std::string(252, 'l');
        // The storage write and read both ask for 20000 bytes, but the write is refused whole
        // while the read is cut short. The long path has 253 characters and would fit by itself;
        // with the four of its backup suffix it comes to 257.
        std::vector<TestAnswer> a = run_ok({
            file(chown),
            step(kStorageId, storage_req(1, "/keep", 0, 20000, 0, pattern(64, 9)), 0, 12),
            step(kStorageId, storage_req(0, "/keep", 0, 20000, 0), 0, 12),
            file(no_nul),
            step(kStorageId, no_nul_storage, 0, 12),
            step(kStorageId, storage_req(1, long_path, 0, 4, 1, pattern(4, 2)), 0, 12),
            file(request(999, 4)),
            file(fd_req(522, 12345, 0, 7)),
        });
        EXPECT_EQ(word_at(a[0], 4), 0);
        EXPECT_EQ(word_at(a[1], 4), -1);
        EXPECT_EQ(word_at(a[1], 8), 0);
        EXPECT_EQ(word_at(a[2], 4), 0);
        // The limit is the storage area of 0x3000, or 12288, bytes less the 12 that come before
        // the data.
        EXPECT_EQ(word_at(a[2], 8), 64);     // at most 12,276 asked: the file's 64
        EXPECT_EQ(word_at(a[3], 4), -1);
        EXPECT_EQ(word_at(a[4], 4), -1);
        EXPECT_EQ(word_at(a[5], 4), -1);
        EXPECT_EQ(word_at(a[6], 4), -1);
        // The low half of 12345 points at slot index 12344, far beyond the 32 descriptor slots.
        EXPECT_EQ(word_at(a[7], 4), -1);
        EXPECT_EQ(read_all("/keep"), kept);
        efs_stat_info st;
        // Also tries the long path, since a write refused over its backup name must not have
        // created the file itself.
        for (const char *p : {"/pwned", "pwned", "/keep/pwned", long_path.c_str()}) EXPECT_NE(efs_stat(p, &st), 0) << p;
        bool not_found = false;
        for (const std::string &t : diag_test::drain_texts())
            not_found = not_found || t.find("file command 999 is not found!, returning ERROR!") != std::string::npos;
        EXPECT_TRUE(not_found);
    });
}

TEST(FsListener, DescriptorsOpenedElsewhereAndStaleTokensReachNothing) {
    with_listeners([] {
        write_all("/mine", pattern(32, 10));
        const Bytes before = read_all("/mine");
        // This side's own descriptor: its number, and guesses near it.
        const int fd = efs_open("/mine", EFS_O_RDWR, 0);
        ASSERT_GE(fd, 0);
        std::vector<TestStep> steps;
        // The real number and 1 have generation 0, which no slot is given. 0x10001 is what slot 0
        // would hand out first, 0x7FFF0001 carries the last generation, and 0xFFFFFFFF has an
        // index past the table.
        for (uint32_t guess : {uint32_t(fd), 0u, 1u, 0x10001u, 0x7FFF0001u, 0xFFFFFFFFu}) {
            steps.push_back(file(write_req(guess, pattern(32, 11), 32)));
            steps.push_back(file(request(540, 4)));
            steps.push_back(file(fd_req(521, guess)));
        }
        std::vector<TestAnswer> a = run_ok(steps);
        // Each guess made three steps: the write, the errno it left, and the close.
        for (size_t i = 0; i < a.size(); i += 3) {
            EXPECT_EQ(word_at(a[i], 4), -1);
            EXPECT_EQ(word_at(a[i + 1], 4), 9);   // EBADF
            EXPECT_EQ(word_at(a[i + 2], 4), -1);
        }
        // Success here shows that none of the guessed closes reached this descriptor.
        EXPECT_EQ(efs_close(fd), 0);   // still this side's
        EXPECT_EQ(read_all("/mine"), before);
        // A closed token stays dead even when its slot is taken again.
        a = run_ok({file(open_req("/mine", 0))});
        const uint32_t t1 = uint32_t(word_at(a[0], 4));
        a = run_ok({file(fd_req(521, t1)), file(open_req("/mine", 0)), file(fd_req(519, t1, 4), 8004, 4)});
        const uint32_t t2 = uint32_t(word_at(a[1], 4));
        EXPECT_NE(t1, t2);
        // The lowest free slot is taken first, so the second open lands where the first one was,
        // for example 0x10001 and then 0x20001.
        EXPECT_EQ(t1 & 0xFFFFu, t2 & 0xFFFFu);   // the same slot, another generation
        EXPECT_EQ(word_at(a[2], 0), -1);
        run_ok({file(fd_req(521, t2))});
    });
}

TEST(FsListener, StoppingClosesWhatTheSecureWorldLeftOpen) {
    with_listeners([] {
        std::vector<TestAnswer> a =
            run_ok({file(open_req("/o1", 0x42)), file(open_req("/o2", 0x42)), file(path_req(537, "/"), 0, 12)});
        // Two descriptors and one iterator. They are still open although the application that
        // asked for them has been released, so it falls to the stop to close them.
        EXPECT_EQ(fs_listener_testing_open_count(), 3u);
        fs_listener_stop();
        EXPECT_EQ(fs_listener_testing_open_count(), 0u);
        EXPECT_TRUE(sim_tz::listeners().empty());
        // Started again, both serve.
        ASSERT_EQ(fs_listener_start(), 0);
        // Checks that a stop leaves nothing behind that would keep either listener from
        // registering again.
        EXPECT_EQ(sim_tz::listeners().size(), 2u);
        a = run_ok({file(request(540, 4))});
        EXPECT_EQ(word_at(a[0], 0), 540);
    });
}

}  // namespace
